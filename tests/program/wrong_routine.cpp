// The gather program with a routine of the tests' own in the ring all-gather
// cell of its table (both forms), for the program tests:
//
//   gather_wrong_routine ROUTINE [OPTIONS...] ring gather
//
// ROUTINE is one of
//   wrong-element   the ring all-gather with its third element one less on
//                   process 1;
//   swapped-blocks  the ring all-gather with blocks 0 and 1 swapped on the
//                   last process, invisible when every process has the same
//                   input;
//   timed-calls     the library's all-gather, after which the last process
//                   sleeps 600, 40 and 300 ms in the first, second and third
//                   call (and so on, round and round) and the others do not;
//   late-start      the library's all-gather, where process 1 leaves every
//                   MPI_Barrier that follows a call of the routine 300 ms
//                   late: it reaches the next call late, which an interval
//                   that starts after the opening barrier must not count.
#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "gather/driver.h"
#include "gather/routines.h"

namespace {

// This program's own state, one process each: which routine runs, and, for
// the timed routines, how far the run has got.
const char* gRoutine = "";
int gCalls = 0;
bool gReturnedSinceBarrier = false;

bool is(const char* name) { return std::strcmp(gRoutine, name) == 0; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int wrongElement(const double* input, double* result, const RunConfig* config, int rank,
                 int size) {
  ring_gather(input, result, config, rank, size);
  if (rank == 1 && static_cast<long>(config->numElements) * size > 2) result[2] -= 1.0;
  return 0;
}

int swappedBlocks(const double* input, double* result, const RunConfig* config, int rank,
                  int size) {
  ring_gather(input, result, config, rank, size);
  const long n = config->numElements;
  if (rank == size - 1 && size > 1) {
    for (long i = 0; i < n; ++i) std::swap(result[i], result[n + i]);
  }
  return 0;
}

int timedCalls(const double* input, double* result, const RunConfig* config, int rank, int size) {
  constexpr int kMs[] = {600, 40, 300};
  const int call = gCalls++;
  mpi_gather(input, result, config, rank, size);
  // After the exchange, so that only the closing barrier makes process 0
  // wait for it.
  if (rank == size - 1 && size > 1) sleepMs(kMs[call % 3]);
  return 0;
}

int lateStart(const double* input, double* result, const RunConfig* config, int rank, int size) {
  mpi_gather(input, result, config, rank, size);
  gReturnedSinceBarrier = true;
  return 0;
}

}  // namespace

// Seen by the driver in place of the library's barrier (the library's own
// calls do not come through here).
extern "C" int MPI_Barrier(MPI_Comm comm) {
  const int status = PMPI_Barrier(comm);
  if (is("late-start") && gReturnedSinceBarrier) {
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 1) sleepMs(300);
  }
  gReturnedSinceBarrier = false;
  return status;
}

int main(int argc, char** argv) {
  const std::pair<const char*, VectorRoutine> routines[] = {{"wrong-element", wrongElement},
                                                            {"swapped-blocks", swappedBlocks},
                                                            {"timed-calls", timedCalls},
                                                            {"late-start", lateStart}};
  VectorRoutine chosen = nullptr;
  for (const auto& [name, routine] : routines) {
    if (argc > 1 && std::strcmp(argv[1], name) == 0) {
      gRoutine = name;
      chosen = routine;
    }
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "usage: %s wrong-element|swapped-blocks|timed-calls|late-start "
                         "[OPTIONS...] TYPE OPERATION\n", argv[0]);
    return 2;
  }
  SelectionTable table = selectionTable;
  const Collective collective = {gRoutine, chosen, nullptr, ProcessRule::kAny};
  table[kRing][kGather] = {collective, collective};

  // The driver sees its usual command line, without the routine's name.
  std::vector<char*> words = {argv[0]};
  words.insert(words.end(), argv + 2, argv + argc);
  words.push_back(nullptr);
  return runGather(argc - 1, words.data(), table);
}
