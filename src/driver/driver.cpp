/*
 * Carries a benchmark run from the command line to the exit status. runGather parses the
 * arguments, selects one routine, refuses the run if the process count, the element counts or the
 * host's memory do not suit it, verifies the routine on request and then times it at each size.
 * The refusals are judged at the largest size the run will reach, so they must come before the
 * timing loop, which advances numElements in the shared config. Several steps are collective MPI
 * calls, so the processes have to take the same path through them.
 */
#include "gather/driver.h"

#include <mpi.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/scratch.h"
#include "gather/verify.h"

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
// Starting value of the minimum. Processes other than 0 measure nothing and return it unchanged.
constexpr double kUntouchedBest = 2147483647.0;

// The largest element count one vector or message of the operation holds.
std::int64_t largestCount(int operation, std::int64_t n, int size) {
  // An all-gather result holds one block per process: 1000 elements on 4 processes make 4000. The
  // 64-bit n keeps the product wide until it has been checked.
  return operation == kGather ? n * size : n;
}

std::int64_t largestSize(const RunConfig* config) {
  // The last size, which is the largest while stepSize is not negative: 1000 elements stepped by
  // 500 over 3 sizes gives 1000 + 500 * 2 = 2000. The brace widens the multiplication to 64 bits.
  return config->numElements + std::int64_t{config->stepSize} * (sizeCount(config) - 1);
}

// Bytes of memory available to new allocations on this host, or -1 if unknown.
std::int64_t availableBytes() {
  // If the file cannot be opened the loop body never runs and the result is -1, which
  // memoryProblem takes as no reason to refuse.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return -1;
}

// Processes of the job that share this host's memory.
int processesOnHost() {
  MPI_Comm host;
  // Collective over the whole job, so every process must get here, including those whose host has
  // plenty of memory.
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host);
  int count = 1;
  MPI_Comm_size(host, &count);
  MPI_Comm_free(&host);
  return count;
}

// Refuses a run whose vectors would not fit this host's memory, before the
// first page is touched: filling them would wake the out-of-memory killer
// rather than fail cleanly. Every process learns the same verdict.
bool memoryFits(const RunConfig* config, const Collective& routine, int rank, int size) {
  const std::int64_t available = availableBytes();
  const int sharing = processesOnHost();
  const auto problem = memoryProblem(config, routine, size, available, sharing);
  int shortHere = problem ? 1 : 0;
  int shortAnywhere = 0;
  // The maximum turns a shortage on one host into a refusal everywhere. Without it some processes
  // would leave while the rest waited for them in a later collective call.
  MPI_Allreduce(&shortHere, &shortAnywhere, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (shortAnywhere && rank == 0) {
    std::fprintf(stderr, "%s\n", memoryLine(config, routine, size, available, sharing).c_str());
  }
  return shortAnywhere == 0;
}

void printHeader(const RunConfig* c) {
  std::printf("%s\n", routineTitle(c->type, c->operation).c_str());
  std::printf(
      "Number of Elements: %d\nNumber of Iterations: %d\nType: %d\nOperation: %d\n"
      "Number of Steps: %d\nStep Size: %d\nPrint?: %d\nPrint Result?: %d\n"
      "Do Computations?: %d\nElement in 10?: %d\nBlocking Send?: %d\nVerify Routine?: %d\n",
      c->numElements, c->numIterations, c->type, c->operation, c->numSteps, c->stepSize,
      c->printable, c->printResult, c->doComputations, c->elementTen, c->blockingSend,
      c->verifyRoutine);
  std::fflush(stdout);
}

// Times numIterations calls at the current size; the shortest interval on
// process 0, in seconds.
double timeOneSize(const Collective& routine, RunConfig* config, int rank, int size,
                   double element) {
  const long n = config->numElements;
  const long resultLength = config->operation == kGather ? n * size : n;
  Scratch input = allocateScratch(n, rank);
  Scratch result = allocateScratch(resultLength, rank);
  std::vector<int> recvCounts;
  // Stays empty for the other operations, whose routines are not passed it by invoke.
  if (config->operation == kRedscat) recvCounts.assign(size, static_cast<int>(n / size));

  double best = kUntouchedBest;
  for (int i = 0; i < config->numIterations; ++i) {
    // Both vectors are refilled before the clock starts, so the first touch of their uninitialised
    // memory is not timed.
    std::fill(input.begin(), input.end(), element);
    std::fill(result.begin(), result.end(), -1.0);
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = rank == 0 ? MPI_Wtime() : 0.0;
    invoke(routine, input.data(), result.data(), config, rank, size, recvCounts.data());
    // Process 0 cannot pass this barrier until every process has finished its call, so its
    // interval covers the slowest one, plus the cost of the barrier.
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
      const double elapsed = MPI_Wtime() - start;
      if (elapsed < best) best = elapsed;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> sizeProblem(const RunConfig* config, int size) {
  const std::int64_t largest = largestSize(config);
  if (largest > kMaxCount) {
    return "gather: stepping " + std::to_string(config->numElements) + " elements by " +
           std::to_string(config->stepSize) + " for " + std::to_string(sizeCount(config)) +
           " sizes reaches " + std::to_string(largest) +
           " elements, more than a signed 32-bit count holds";
  }
  // A size that fits by itself can still fail here: 1000000000 elements gathered on 4 processes
  // need 4000000000, above the limit of 2147483647. The check above also keeps this product within
  // 64 bits.
  const std::int64_t count = largestCount(config->operation, largest, size);
  if (count > kMaxCount) {
    return "gather: " + std::to_string(largest) + " elements on " + std::to_string(size) +
           " processes need " + operations[config->operation].name + " vectors of " +
           std::to_string(count) + " elements, more than a signed 32-bit count holds";
  }
  return std::nullopt;
}

std::int64_t peakBytes(const RunConfig* config, const Collective& routine, int size) {
  // For an all-gather of 1000 elements on 4 processes, input and result take 1000 + 4000 doubles
  // and verifying adds 4000, so 9000 doubles or 72000 bytes before the routine's scratch.
  const std::int64_t n = largestSize(config);
  const std::int64_t resultLength = largestCount(config->operation, n, size);
  // The driver's input and result, the routine's scratch and, while verifying,
  // the library's reference result beside the routine's.
  const std::int64_t doubles = n + resultLength + scratchDoubles(routine.scratch, n, size) +
                               (config->verifyRoutine ? resultLength : 0);
  return doubles * static_cast<std::int64_t>(sizeof(double));
}

std::optional<std::string> memoryProblem(const RunConfig* config, const Collective& routine,
                                         int size, std::int64_t available, int sharing) {
  const std::int64_t need = peakBytes(config, routine, size);
  // Each process on the host gets an equal share: with 16 GiB available and 4 processes, a need of
  // up to 4 GiB passes, equality included.
  if (available < 0 || need <= available / sharing) return std::nullopt;
  return memoryLine(config, routine, size, available, sharing);
}

std::string memoryLine(const RunConfig* config, const Collective& routine, int size,
                       std::int64_t available, int sharing) {
  const std::int64_t need = peakBytes(config, routine, size);
  char line[256];
  // Text beyond 255 characters is cut off rather than written past the buffer.
  std::snprintf(line, sizeof line,
                "gather: %" PRId64
                " elements on %d processes need about %.2f GiB per process, "
                "more than the memory available to the %d processes on a host (%.2f GiB)",
                largestSize(config), size, need / 1073741824.0, sharing, available / 1073741824.0);
  return line;
}

int runGather(int argc, char** argv, const SelectionTable& table) {
  keepReleasedMemoryMapped();
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  RunConfig config{};
  // Each process parses for itself and leaves on its own result; only process 0 prints.
  const bool argumentError = processArgs(argc, argv, &config, rank) != 0;
  if (rank == 0) {
    if (argumentError) {
      argErr();
    } else if (config.printable == 0) {
      printHeader(&config);
    }
    std::fflush(stdout);
  }
  if (argumentError) {
    MPI_Finalize();
    return 1;
  }

  // Refusals that every process reaches alike, before any message is sent.
  const Collective& routine = selectRoutine(table, &config);
  // The order matters. The first two checks depend only on the configuration and process count, so
  // all processes agree on whether to enter memoryFits, which communicates. sizeProblem also
  // bounds the counts that the memory estimate multiplies.
  bool refused = false;
  if (!admitsProcessCount(routine, &config, size)) {
    if (rank == 0) {
      // Only the tree variant of a routine with two variants is restricted;
      // say so, or "pipe2" would read as a refusal of the routine "pipe" runs.
      std::string variant;
      if (routine.rule == ProcessRule::kPowerOfTwoUnlessLinear) {
        const TypeWord& word = typeWordOf(config.type, config.pipeVariant);
        variant = std::string(" with ") + word.variant + " (" + word.word + ")";
      }
      std::fprintf(stderr, "gather: %s (%s)%s needs %s, not %d\n", routine.name,
                   routineTitle(config.type, config.operation).c_str(), variant.c_str(),
                   processRuleText(effectiveRule(routine, config.pipeVariant)), size);
    }
    refused = true;
  } else if (const auto problem = sizeProblem(&config, size)) {
    if (rank == 0) std::fprintf(stderr, "%s\n", problem->c_str());
    refused = true;
  } else if (!memoryFits(&config, routine, rank, size)) {
    refused = true;
  }
  if (refused) {
    MPI_Finalize();
    return 1;
  }

  if (config.verifyRoutine) {
    if (verify(&config, rank, size, table) != 0) {
      std::fflush(stdout);
      // Ends the whole job, so a non-zero result on one process is enough. stdout is flushed first
      // because an abort may discard buffered output.
      MPI_Abort(MPI_COMM_WORLD, 1);
      return 1;
    }
    if (rank == 0 && config.printable == 0) std::printf("Subroutine verified correct!\n");
    std::fflush(stdout);
  }

  // Powers of two make each process's share of a sum distinguishable: 4 processes contribute 1 + 2
  // + 4 + 8 = 15, and a missing or repeated share changes the total.
  const double element = config.elementTen ? 10.0 : std::pow(2.0, rank);
  const std::int32_t sizes = sizeCount(&config);
  for (std::int32_t step = 0;; ++step) {
    const double best = timeOneSize(routine, &config, rank, size, element);
    if (rank == 0) {
      std::printf(config.printable ? "%d %f\n" : "Time taken for %d elements is %fms\n",
                  config.numElements, best * 1000.0);
      std::fflush(stdout);
    }
    // Testing at the bottom times at least one size and leaves numElements at the last size timed,
    // the one largestSize computed beforehand.
    if (step + 1 >= sizes) break;
    config.numElements += config.stepSize;
  }

  MPI_Finalize();
  return 0;
}
