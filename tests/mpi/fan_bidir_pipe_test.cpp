// Fan-in/fan-out, bidirectional-exchange and pipelined routines, called through
// the selection table as the driver calls them and checked against the library
// collectives. Inputs are whole numbers that differ per process and per
// element, so every order of summation gives the exact sum and a misplaced
// element shows. Every call also prints its result at a printRank that moves
// from call to call (sometimes naming no process), and the text must match the
// layout the routine owes, element for element.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "gather/partition.h"
#include "gather/routines.h"
#include "gather/selection.h"
#include "mpi_support.h"

namespace {

constexpr const char* kProgressLine = "Got to point 2\n";

// One routine as the command line selects it.
struct Form {
  int type;
  int operation;
  bool blocking;
  int pipeVariant;  // 1 for the word pipe, 0 for pipe2
};

std::vector<Form> formsOf(int operation) {
  std::vector<Form> forms;
  for (int type : {kFan, kBidir, kPipe}) {
    for (bool blocking : {false, true}) {
      forms.push_back({type, operation, blocking, 1});
      if (type == kPipe) forms.push_back({type, operation, blocking, 0});
    }
  }
  return forms;
}

// The bidirectional exchange and the tree distribution of the non-blocking
// pipelined all-gather; the blocking pipe2 all-gather runs linearly anywhere.
bool needsPowerOfTwo(const Form& f) {
  return f.type == kBidir ||
         (f.type == kPipe && f.operation == kGather && !f.blocking && f.pipeVariant != 1);
}

bool printsProgress(const Form& f) {
  return f.type == kPipe && f.operation == kRedscat && !f.blocking && f.pipeVariant != 1;
}

struct PrintLayout {
  bool atRankZero;  // whatever printRank says
  bool perBlock;    // one line per all-gather block, else one line in all
  const char* element;
};

PrintLayout layoutOf(const Form& f) {
  if (f.operation == kGather) {
    if (f.type == kFan || (f.type == kBidir && f.blocking)) return {true, false, " %f "};
    return {false, true, " %f "};
  }
  if (f.operation == kReduce && f.type == kPipe) return {false, false, " %f"};
  return {false, false, " %f "};
}

// What process rank prints in one call whose correct result is values, cut
// into blocks equal blocks.
std::string expectedText(const Form& f, const RunConfig& config, int rank,
                         const std::vector<double>& values, int blocks) {
  std::string text = printsProgress(f) ? kProgressLine : "";
  const PrintLayout layout = layoutOf(f);
  if (config.printResult == 0 || rank != (layout.atRankZero ? 0 : config.printRank)) return text;
  const std::size_t blockLength = values.size() / blocks;
  char element[64];
  for (int b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < blockLength; ++i) {
      std::snprintf(element, sizeof element, layout.element, values[b * blockLength + i]);
      text += element;
    }
    if (layout.perBlock) text += "\n";
  }
  if (!layout.perBlock) text += "\n";
  return text;
}

RunConfig configFor(const Form& f, int n, int call, int size) {
  RunConfig config = defaultConfig(f.type, f.operation, n, f.blocking);
  config.pipeVariant = f.pipeVariant;
  config.printResult = 1;
  config.printRank = call % (size + 1);
  return config;
}

// The table's routine for the form, or nullptr where it may not run on size
// processes; the table must admit exactly the counts the algorithm serves.
const Collective* runnable(const Form& f, const RunConfig& config, int size) {
  const Collective& routine = selectRoutine(selectionTable, &config);
  const bool runs = !needsPowerOfTwo(f) || (size >= 2 && isPowerOfTwo(size));
  EXPECT_EQ(admitsProcessCount(routine, &config, size), runs) << routine.name;
  return runs ? &routine : nullptr;
}

std::string where(const Collective& routine, const Form& f, int n, int rank) {
  return std::string(routine.name) + (f.type == kPipe ? " pipeVariant " : "") +
         (f.type == kPipe ? std::to_string(f.pipeVariant) : "") + " n=" + std::to_string(n) +
         " rank " + std::to_string(rank);
}

double inputValue(int rank, long i) {
  return static_cast<double>((rank + 1) * 4096 + (7 * i + 3 * rank) % 1000);
}

std::vector<double> inputOf(int rank, int n) {
  std::vector<double> input(n);
  for (int i = 0; i < n; ++i) input[i] = inputValue(rank, i);
  return input;
}

// Sizes: empty, fewer elements than processes, not divisible by the count,
// and messages past the shared-memory eager limit, where a blocking schedule
// in the wrong order hangs until the test's timeout.
std::vector<int> sizesFor(int size) {
  const std::set<int> sizes = {0, 1, std::max(size - 1, 0), 2 * size + 1, 1003};
  return {sizes.begin(), sizes.end()};
}

const double kUnwritten = std::numeric_limits<double>::quiet_NaN();

long firstDifference(const double* actual, const double* expected, long count) {
  for (long i = 0; i < count; ++i) {
    if (!(actual[i] == expected[i])) return i;
  }
  return -1;
}

class FanBidirPipe : public testing::Test {
 protected:
  // A failure on any process fails the test everywhere, so process 0's
  // report names it.
  void TearDown() override {
    EXPECT_TRUE(allProcesses(!HasFailure())) << "failed on another process";
  }
};

TEST_F(FanBidirPipe, AllGatherHoldsEveryBlockAndWritesNothingPastTheResult) {
  const int rank = worldRank();
  const int size = worldSize();
  // What the driver leaves in the result, and what sits past its end. A
  // fan-in message from near the top of the tree carries stale positions that
  // process 0 must drop rather than store past block size - 1.
  constexpr double kStale = -1.0;
  constexpr double kGuard = -12345.5;
  int call = 0;
  for (const Form& f : formsOf(kGather)) {
    for (int n : sizesFor(size)) {
      RunConfig config = configFor(f, n, call++, size);
      const Collective* routine = runnable(f, config, size);
      if (routine == nullptr) continue;
      SCOPED_TRACE(where(*routine, f, n, rank));
      const long total = static_cast<long>(size) * n;
      const std::vector<double> input = inputOf(rank, n);
      std::vector<double> expected(total);
      MPI_Allgather(input.data(), n, MPI_DOUBLE, expected.data(), n, MPI_DOUBLE, MPI_COMM_WORLD);
      std::vector<double> work = input;
      std::vector<double> buffer(total + std::max(total, 8L), kGuard);
      std::fill(buffer.begin(), buffer.begin() + total, kStale);
      const std::string printed = captureStdout(
          [&] { invoke(*routine, work.data(), buffer.data(), &config, rank, size, nullptr); });
      const long bad = firstDifference(buffer.data(), expected.data(), total);
      EXPECT_EQ(bad, -1) << "block " << (n > 0 ? bad / n : 0) << " element "
                         << (n > 0 ? bad % n : 0);
      const long overwritten =
          std::count_if(buffer.begin() + total, buffer.end(), [](double v) { return v != kGuard; });
      EXPECT_EQ(overwritten, 0) << "elements written past the result vector";
      EXPECT_EQ(work, input) << "input changed";
      EXPECT_EQ(printed, expectedText(f, config, rank, expected, size));
    }
  }
}

TEST_F(FanBidirPipe, AllReduceHoldsTheSumEverywhere) {
  const int rank = worldRank();
  const int size = worldSize();
  int call = 0;
  for (const Form& f : formsOf(kReduce)) {
    for (int n : sizesFor(size)) {
      RunConfig config = configFor(f, n, call++, size);
      const Collective* routine = runnable(f, config, size);
      if (routine == nullptr) continue;
      SCOPED_TRACE(where(*routine, f, n, rank));
      const std::vector<double> input = inputOf(rank, n);
      std::vector<double> expected(n);
      MPI_Allreduce(input.data(), expected.data(), n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      std::vector<double> work = input;
      std::vector<double> result(n, kUnwritten);
      const std::string printed = captureStdout(
          [&] { invoke(*routine, work.data(), result.data(), &config, rank, size, nullptr); });
      EXPECT_EQ(firstDifference(result.data(), expected.data(), n), -1);
      EXPECT_EQ(work, input) << "input changed";
      EXPECT_EQ(printed, expectedText(f, config, rank, expected, 1));
    }
  }
}

// A vector length and reduce-scatter counts for a process count.
struct CountLayout {
  const char* name;
  int n;
  std::vector<int> counts;
};

CountLayout withSlack(const char* name, std::vector<int> counts, int slack) {
  const int n = std::accumulate(counts.begin(), counts.end(), 0) + slack;
  return {name, n, std::move(counts)};
}

std::vector<CountLayout> countLayouts(int size) {
  std::vector<CountLayout> layouts;
  for (int n : {0, 2 * size + 1, 1003}) {
    layouts.push_back({"n / p each", n, std::vector<int>(size, n / size)});
  }
  std::vector<int> staggered(size);
  std::vector<int> large(size);
  std::vector<int> lastTakesAll(size, 0);
  for (int q = 0; q < size; ++q) {
    staggered[q] = (3 * q + 1) % 5;  // 1 4 2 0 3 1 4 2
    large[q] = (q % 3) * 400;        // 0 400 800 0 ...: past the eager limit
  }
  lastTakesAll[size - 1] = 1003;
  layouts.push_back(withSlack("staggered", staggered, 3));
  layouts.push_back(withSlack("large, zeros", large, 5));
  layouts.push_back(withSlack("last takes all", lastTakesAll, 0));
  layouts.push_back(withSlack("all zero", std::vector<int>(size, 0), 4));
  return layouts;
}

TEST_F(FanBidirPipe, ReduceScatterMatchesTheLibraryOnUnequalCounts) {
  const int rank = worldRank();
  const int size = worldSize();
  int call = 0;
  for (const Form& f : formsOf(kRedscat)) {
    for (const CountLayout& layout : countLayouts(size)) {
      const int n = layout.n;
      RunConfig config = configFor(f, n, call++, size);
      const Collective* routine = runnable(f, config, size);
      if (routine == nullptr) continue;
      SCOPED_TRACE(where(*routine, f, n, rank) + ", counts " + layout.name);
      const int own = layout.counts[rank];
      const std::vector<double> input = inputOf(rank, n);
      std::vector<int> counts = layout.counts;
      std::vector<double> expected(std::max(own, 1));
      MPI_Reduce_scatter(input.data(), expected.data(), counts.data(), MPI_DOUBLE, MPI_SUM,
                         MPI_COMM_WORLD);
      expected.resize(own);
      std::vector<double> work = input;
      std::vector<double> result(n, kUnwritten);
      const std::string printed = captureStdout([&] {
        invoke(*routine, work.data(), result.data(), &config, rank, size, counts.data());
      });
      EXPECT_EQ(firstDifference(result.data(), expected.data(), own), -1);
      if (f.type == kPipe) {
        // The pipelined routines write the own block only.
        EXPECT_TRUE(std::all_of(result.begin() + own, result.end(), [](double v) {
          return std::isnan(v);
        })) << "elements past the own block written";
      }
      EXPECT_EQ(work, input) << "input changed";
      EXPECT_EQ(counts, layout.counts) << "recvCounts changed";
      EXPECT_EQ(printed, expectedText(f, config, rank, expected, 1));
    }
  }
}

TEST_F(FanBidirPipe, OnlyTheTreeReduceScatterPrintsItsProgressLineOncePerCall) {
  const int rank = worldRank();
  const int size = worldSize();
  struct Case {
    const char* name;
    RedscatRoutine routine;
    int pipeVariant;
    bool progress;
  };
  const Case cases[] = {{"pipe_redscat", pipe_redscat, 0, true},
                        {"pipe_redscat", pipe_redscat, 1, false},
                        {"b_pipe_redscat", b_pipe_redscat, 0, false},
                        {"b_pipe_redscat", b_pipe_redscat, 1, false}};
  constexpr int kCalls = 3;
  const int n = 2 * size;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " pipeVariant " + std::to_string(c.pipeVariant) + " rank " +
                 std::to_string(rank));
    RunConfig config = defaultConfig(kPipe, kRedscat, n, c.routine == b_pipe_redscat);
    config.pipeVariant = c.pipeVariant;
    const std::vector<double> input = inputOf(rank, n);
    std::vector<double> result(n);
    std::vector<int> counts(size, 2);
    const std::string printed = captureStdout([&] {
      for (int k = 0; k < kCalls; ++k) {
        c.routine(input.data(), result.data(), &config, rank, size, counts.data());
      }
    });
    std::string expected;
    for (int k = 0; c.progress && k < kCalls; ++k) expected += kProgressLine;
    EXPECT_EQ(printed, expected);
  }
}

}  // namespace
