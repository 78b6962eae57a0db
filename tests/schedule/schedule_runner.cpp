// Runs many routine calls in one MPI job for the schedule tests, each call
// marked for the message tracer by MPI_Pcontrol(1) before and MPI_Pcontrol(0)
// after it, so one launch per process count serves the whole table.
//
// Usage: schedule_runner CASEFILE STATUSFILE [RECORDDIR]. Each line of
// CASEFILE is one call:
//   LABEL TYPE OPERATION BLOCKING PIPEVARIANT N [COUNT...]
// with the codes of the run configuration; the reduce-scatter counts default
// to N / p each. TYPE -1 selects one of the broken routines below by LABEL,
// which the tests use to show that the checks catch them. Process 0 writes one
// line per case to STATUSFILE, "case INDEX LABEL ran|refused", flushed as the
// case ends and closed before MPI_Finalize. Not to standard output: the
// launcher merges the processes' output as it reads it, so a busy launcher
// can put another process's lines (pipe2's progress line) inside one of them.
//
// With RECORDDIR every process also records its own schedule of each case
// with recordSchedule, inside a second marked window of its own (which must
// stay free of MPI calls), and writes it to RECORDDIR/record.RANK: a line
// "case INDEX recorded|none" and then one line per event,
// "KIND PEER TAG REQUEST COUNT", KIND named as the tracer names the calls.
#include <mpi.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gather/run_config.h"
#include "gather/schedule.h"
#include "gather/selection.h"

namespace {

struct Case {
  std::string label;
  RunConfig config{};
  std::vector<int> counts;
};

// ---- Broken routines: each breaks one rule the schedule tests check ----

// The non-blocking ring all-gather with every tag one too high.
int wrongTagRing(const double* input, double* result, const RunConfig* config, int rank, int size) {
  const int n = config->numElements;
  std::vector<double> forward(input, input + n);
  std::vector<double> received(n);
  for (int k = 1; k < size; ++k) {
    MPI_Request requests[2];
    MPI_Isend(forward.data(), n, MPI_DOUBLE, (rank + 1) % size, k + 1, MPI_COMM_WORLD,
              &requests[0]);
    MPI_Irecv(received.data(), n, MPI_DOUBLE, (rank + size - 1) % size, k + 1, MPI_COMM_WORLD,
              &requests[1]);
    MPI_Wait(&requests[0], MPI_STATUS_IGNORE);
    MPI_Wait(&requests[1], MPI_STATUS_IGNORE);
    forward.swap(received);
  }
  (void)result;
  return 0;
}

// The blocking ring all-gather in which process 0 sends first like the others
// (completes only because small messages are buffered).
int sendFirstRing(const double* input, double* result, const RunConfig* config, int rank,
                  int size) {
  const int n = config->numElements;
  std::vector<double> forward(input, input + n);
  std::vector<double> received(n);
  for (int k = 1; k < size; ++k) {
    MPI_Send(forward.data(), n, MPI_DOUBLE, (rank + 1) % size, k, MPI_COMM_WORLD);
    MPI_Recv(received.data(), n, MPI_DOUBLE, (rank + size - 1) % size, k, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    forward.swap(received);
  }
  (void)result;
  return 0;
}

// A ring all-gather built on calls outside the contract.
int foreignCallsRing(const double* input, double* result, const RunConfig* config, int rank,
                     int size) {
  const int n = config->numElements;
  int me = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &me);
  std::vector<double> forward(input, input + n);
  std::vector<double> received(n);
  for (int k = 1; k < size; ++k) {
    MPI_Sendrecv(forward.data(), n, MPI_DOUBLE, (rank + 1) % size, k, received.data(), n,
                 MPI_DOUBLE, (rank + size - 1) % size, k, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    forward.swap(received);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  (void)result;
  return 0;
}

// A ring whose send and receive share one buffer while both are in flight.
int sharedBufferRing(const double* input, double* result, const RunConfig* config, int rank,
                     int size) {
  const int n = config->numElements;
  std::vector<double> buffer(input, input + n);
  for (int k = 1; k < size; ++k) {
    MPI_Request requests[2];
    MPI_Isend(buffer.data(), n, MPI_DOUBLE, (rank + 1) % size, k, MPI_COMM_WORLD, &requests[0]);
    MPI_Irecv(buffer.data(), n, MPI_DOUBLE, (rank + size - 1) % size, k, MPI_COMM_WORLD,
              &requests[1]);
    MPI_Wait(&requests[0], MPI_STATUS_IGNORE);
    MPI_Wait(&requests[1], MPI_STATUS_IGNORE);
  }
  (void)result;
  return 0;
}

// Requests a broken routine returned without completing; the runner completes
// them after the traced window, so the job still ends cleanly.
std::vector<MPI_Request> leftovers;
std::vector<std::vector<double>> leftoverBuffers;

// A ring whose last receive is still in flight when it returns.
int unwaitedRing(const double* input, double* result, const RunConfig* config, int rank, int size) {
  const int n = config->numElements;
  std::vector<double> forward(input, input + n);
  for (int k = 1; k < size; ++k) {
    std::vector<double> received(n);
    MPI_Request requests[2];
    MPI_Isend(forward.data(), n, MPI_DOUBLE, (rank + 1) % size, k, MPI_COMM_WORLD, &requests[0]);
    MPI_Irecv(received.data(), n, MPI_DOUBLE, (rank + size - 1) % size, k, MPI_COMM_WORLD,
              &requests[1]);
    MPI_Wait(&requests[0], MPI_STATUS_IGNORE);
    if (k + 1 < size) {
      MPI_Wait(&requests[1], MPI_STATUS_IGNORE);
      forward.swap(received);
    } else {
      leftovers.push_back(requests[1]);
      leftoverBuffers.push_back(std::move(received));
    }
  }
  (void)result;
  return 0;
}

VectorRoutine brokenRoutine(const std::string& label) {
  if (label == "wrong_tag_ring") return wrongTagRing;
  if (label == "send_first_ring") return sendFirstRing;
  if (label == "foreign_calls_ring") return foreignCallsRing;
  if (label == "shared_buffer_ring") return sharedBufferRing;
  if (label == "unwaited_ring") return unwaitedRing;
  return nullptr;
}

std::vector<Case> readCases(const char* path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Case c;
    RunConfig& config = c.config;
    config.numIterations = 1;
    config.numSteps = 1;
    if (!(fields >> c.label >> config.type >> config.operation >> config.blockingSend >>
          config.pipeVariant >> config.numElements)) {
      continue;
    }
    int count = 0;
    while (fields >> count) c.counts.push_back(count);
    cases.push_back(c);
  }
  return cases;
}

const char* kindName(EventKind kind) {
  switch (kind) {
    case EventKind::kSend:
      return "send";
    case EventKind::kRecv:
      return "recv";
    case EventKind::kIsend:
      return "isend";
    case EventKind::kIrecv:
      return "irecv";
    case EventKind::kWait:
      return "wait";
    case EventKind::kCopy:
      return "copy";
    case EventKind::kAdd:
      return "add";
  }
  return "unknown";
}

// Records this process's schedule of one case, in a marked window of its own.
void record(const Case& c, std::size_t index, int rank, int size, const std::vector<int>& counts,
            std::FILE* out) {
  Schedule schedule;
  MPI_Pcontrol(1);
  const bool recorded = recordSchedule(&c.config, rank, size, counts.data(), &schedule);
  MPI_Pcontrol(0);
  std::fprintf(out, "case %zu %s\n", index, recorded ? "recorded" : "none");
  for (const Event& e : schedule) {
    std::fprintf(out, "%s %d %d %d %ld\n", kindName(e.kind), e.peer, e.tag, e.request, e.count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (argc != 3 && argc != 4) {
    if (rank == 0) std::fprintf(stderr, "usage: schedule_runner CASEFILE STATUSFILE [RECORDDIR]\n");
    MPI_Finalize();
    return 2;
  }
  std::FILE* statusFile = nullptr;
  if (rank == 0) {
    statusFile = std::fopen(argv[2], "w");
    if (statusFile == nullptr) {
      std::fprintf(stderr, "schedule_runner: cannot write %s\n", argv[2]);
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  }
  std::FILE* recordFile = nullptr;
  if (argc == 4) {
    const std::string path = std::string(argv[3]) + "/record." + std::to_string(rank);
    recordFile = std::fopen(path.c_str(), "w");
    if (recordFile == nullptr) {
      std::fprintf(stderr, "schedule_runner: cannot write %s\n", path.c_str());
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  }

  const std::vector<Case> cases = readCases(argv[1]);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const long n = c.config.numElements;
    std::vector<double> input(n, 1.0 + rank);
    std::vector<double> result(n * size + 1, -1.0);
    std::vector<int> counts = c.counts;
    if (counts.empty()) counts.assign(size, static_cast<int>(n / size));
    counts.resize(size, 0);

    const char* status = "ran";
    Collective routine{};
    if (c.config.type < 0) {
      routine = {c.label.c_str(), brokenRoutine(c.label), nullptr, ProcessRule::kAny, nullptr,
                 nullptr};
    } else {
      routine = selectRoutine(selectionTable, &c.config);
    }
    if (!admitsProcessCount(routine, &c.config, size)) {
      status = "refused";
    }

    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Pcontrol(1);
    if (std::string(status) == "ran") {
      invoke(routine, input.data(), result.data(), &c.config, rank, size, counts.data());
    }
    MPI_Pcontrol(0);
    for (MPI_Request& request : leftovers) MPI_Wait(&request, MPI_STATUS_IGNORE);
    leftovers.clear();
    leftoverBuffers.clear();
    if (recordFile != nullptr && c.config.type >= 0) {
      record(c, index, rank, size, counts, recordFile);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
      std::fprintf(statusFile, "case %zu %s %s\n", index, c.label.c_str(), status);
      std::fflush(statusFile);
    }
  }
  std::fflush(stdout);
  int written = 1;
  if (recordFile != nullptr && std::fclose(recordFile) != 0) written = 0;
  if (statusFile != nullptr && std::fclose(statusFile) != 0) written = 0;
  if (!written) std::fprintf(stderr, "schedule_runner: cannot finish writing on process %d\n", rank);
  MPI_Finalize();
  return written ? 0 : 1;
}
