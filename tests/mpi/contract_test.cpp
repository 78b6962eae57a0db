// The contract every routine of the selection table owes, checked on every
// routine (both forms, both pipeline variants) at the job's process count
// wherever the routine's rule admits it. One input generator and one table of
// sizes and reduce-scatter count layouts serve every routine; each call must
// give the library collective's result and the value known in closed form,
// write nothing past its result vector, leave its input and recvCounts alone,
// and keep what its algorithm leaves beyond a reduce-scatter block.
//
// The sizes hold fewer elements than processes (empty blocks and zero-element
// messages), sizes no process count divides, and messages past the 4 KiB
// shared-memory eager limit, where a blocking exchange in the wrong order
// waits forever until the test's timeout.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "gather/selection.h"
#include "gather/verify.h"
#include "mpi_support.h"

namespace {

// The one input generator: whole numbers, different on every process and at
// every index. Every order of addition gives the exact sum, so results
// compare bit for bit, and an element or block from the wrong process or
// index shows.
constexpr double kRankStride = 1048576.0;  // above every index used here
double inputValue(int rank, long i) {
  return (rank + 1) * kRankStride + static_cast<double>(i);
}
double sumAt(int size, long i) {
  return kRankStride * size * (size + 1) / 2 + static_cast<double>(size) * i;
}

// One call's vector length and reduce-scatter counts.
struct Layout {
  std::string name;
  int n;
  std::vector<int> counts;
};

Layout evenQuotient(int n, int size) {
  return {"n = " + std::to_string(n) + ", n / p each", n, std::vector<int>(size, n / size)};
}

// counts, then slack elements that belong to no block.
Layout withSlack(const char* name, std::vector<int> counts, int slack) {
  const int n = std::accumulate(counts.begin(), counts.end(), 0) + slack;
  return {std::string(name) + ", n = " + std::to_string(n), n, std::move(counts)};
}

// Sizes as the driver calls the routines: 0; fewer elements than processes;
// a size no count divides; 1000, the default; 1003; and 5003, where even an
// eighth of the vector is past the eager limit.
std::vector<Layout> driverLayouts(int size) {
  std::set<int> sizes = {0, 1, 3, 2 * size + 1, 1000, 1003, 5003};
  if (size > 1) sizes.insert(size - 1);
  std::vector<Layout> layouts;
  for (int n : sizes) layouts.push_back(evenQuotient(n, size));
  return layouts;
}

// Counts a caller of a reduce-scatter routine may pass besides the driver's:
// unequal, zero, and summing to less than n.
std::vector<Layout> redscatLayouts(int size) {
  std::vector<Layout> layouts = driverLayouts(size);
  auto counts = [size](auto countOf) {
    std::vector<int> c(size);
    for (int q = 0; q < size; ++q) c[q] = countOf(q);
    return c;
  };
  // With eight processes, process 0 of a halving sends 9 elements and
  // receives 7 in the first step.
  constexpr int kPattern[] = {1, 2, 3, 1, 2, 1, 3, 3};
  const auto unequal = counts([&](int q) { return kPattern[q % 8]; });
  layouts.push_back(withSlack("unequal, filling the vector", unequal, 0));
  layouts.push_back(withSlack("unequal, 5 elements in no block", unequal, 5));
  layouts.push_back(withSlack("staggered", counts([](int q) { return (3 * q + 1) % 5; }), 3));
  layouts.push_back(
      withSlack("zeros between others", counts([](int q) { return q % 3 == 1 ? 0 : q + 2; }), 3));
  layouts.push_back(withSlack(
      "zeros first and last", counts([size](int q) { return q == 0 || q == size - 1 ? 0 : 4; }),
      2));
  layouts.push_back(withSlack("every count zero", counts([](int) { return 0; }), 4));
  layouts.push_back(withSlack("first takes all", counts([](int q) { return q == 0 ? 1003 : 0; }), 6));
  layouts.push_back(
      withSlack("last takes all", counts([size](int q) { return q == size - 1 ? 1003 : 0; }), 0));
  layouts.push_back(withSlack(
      "large unequal past the eager limit, some empty",
      counts([](int q) { return q % 3 == 2 ? 0 : 600 * (q % 3 + 1) + q; }), 7));
  layouts.push_back(withSlack("large, every third empty from the first",
                              counts([](int q) { return (q % 3) * 400; }), 5));
  return layouts;
}

// What a reduce-scatter routine leaves past its own block.
enum class Tail {
  kUndefined,
  kWholeSum,      // the all-reduce's sum at the same indices
  kCallerFilled,  // untouched
};
Tail redscatTail(int type) {
  switch (type) {
    case kRing:
    case kBidir:
      return Tail::kWholeSum;
    case kPipe:
      return Tail::kCallerFilled;
    default:
      return Tail::kUndefined;
  }
}

// Filled into the result before the call: no element equals it, so an
// element the routine never wrote cannot pass.
const double kUnwritten = std::numeric_limits<double>::quiet_NaN();
// Filled past the result's end: any change there is a write out of bounds.
constexpr double kGuard = -12345.5;

RunConfig configFor(const RoutineCase& c, int numElements) {
  RunConfig config = defaultConfig(c.type, c.operation, numElements, c.blocking);
  config.pipeVariant = c.pipeVariant;
  return config;
}

// First index in [from, to) where the result is not want(i), or -1.
template <class Want>
long firstWrong(const std::vector<double>& result, long from, long to, Want want) {
  for (long i = from; i < to; ++i) {
    if (!(result[i] == want(i))) return i;
  }
  return -1;
}

class Contract : public testing::TestWithParam<RoutineCase> {
 protected:
  // A failure on any process fails the test on every process, so that the
  // report of process 0 names it too.
  void TearDown() override {
    EXPECT_TRUE(allProcesses(!HasFailure())) << "failed on another process";
  }

  // The routine, or nullptr (alike on every process) where its rule refuses
  // this many processes.
  const Collective* routine() const {
    const RunConfig config = configFor(GetParam(), 1);
    const Collective& r = selectRoutine(selectionTable, &config);
    return admitsProcessCount(r, &config, worldSize()) ? &r : nullptr;
  }

  // One call on layout, checked on this process.
  void check(const Collective& routine, const Layout& layout) {
    const RoutineCase& c = GetParam();
    const int rank = worldRank();
    const int size = worldSize();
    const int n = layout.n;
    SCOPED_TRACE(std::string(routine.name) + ", " + layout.name + ", rank " +
                 std::to_string(rank) + " of " + std::to_string(size));

    std::vector<double> input(n);
    for (long i = 0; i < n; ++i) input[i] = inputValue(rank, i);
    const std::vector<double> original = input;
    std::vector<int> counts = layout.counts;
    const long length = c.operation == kGather ? static_cast<long>(n) * size : n;
    long compared = length;

    // The library's result, and the known one.
    std::vector<double> reference(std::max(length, 1L));
    std::vector<double> known(length);
    switch (c.operation) {
      case kGather:
        MPI_Allgather(input.data(), n, MPI_DOUBLE, reference.data(), n, MPI_DOUBLE,
                      MPI_COMM_WORLD);
        for (long i = 0; i < length; ++i) known[i] = inputValue(static_cast<int>(i / n), i % n);
        break;
      case kReduce:
        MPI_Allreduce(input.data(), reference.data(), n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        for (long i = 0; i < n; ++i) known[i] = sumAt(size, i);
        break;
      default: {
        MPI_Reduce_scatter(input.data(), reference.data(), counts.data(), MPI_DOUBLE, MPI_SUM,
                           MPI_COMM_WORLD);
        compared = counts[rank];
        const long offset = std::accumulate(counts.begin(), counts.begin() + rank, 0L);
        for (long j = 0; j < compared; ++j) known[j] = sumAt(size, offset + j);
        break;
      }
    }

    const long guard = std::max(length, 16L);
    std::vector<double> result(length + guard, kGuard);
    std::fill(result.begin(), result.begin() + length, kUnwritten);
    // The tree reduce-scatter prints a progress line on every call; keep it
    // out of the log (its text is pinned with the print-outs).
    const RunConfig config = configFor(c, n);
    captureStdout([&] {
      invoke(routine, input.data(), result.data(), &config, rank, size, counts.data());
    });

    const long againstLibrary =
        firstWrong(result, 0, compared, [&](long i) { return reference[i]; });
    EXPECT_EQ(againstLibrary, -1) << "got " << result[std::max(againstLibrary, 0L)]
                                  << ", library " << reference[std::max(againstLibrary, 0L)];
    const long againstKnown = firstWrong(result, 0, compared, [&](long i) { return known[i]; });
    EXPECT_EQ(againstKnown, -1) << "got " << result[std::max(againstKnown, 0L)] << ", want "
                                << known[std::max(againstKnown, 0L)];

    if (c.operation == kRedscat) {
      switch (redscatTail(c.type)) {
        case Tail::kWholeSum:
          EXPECT_EQ(firstWrong(result, compared, n, [&](long i) { return sumAt(size, i); }), -1)
              << "the whole sum past the own block";
          break;
        case Tail::kCallerFilled:
          EXPECT_TRUE(std::all_of(result.begin() + compared, result.begin() + n,
                                  [](double v) { return std::isnan(v); }))
              << "elements past the own block written";
          break;
        case Tail::kUndefined:
          break;
      }
    }
    const long overwritten =
        std::count_if(result.begin() + length, result.end(), [](double v) { return v != kGuard; });
    EXPECT_EQ(overwritten, 0) << "elements written past the result vector";
    EXPECT_EQ(input, original) << "input changed";
    EXPECT_EQ(counts, layout.counts) << "recvCounts changed";
  }
};

TEST_P(Contract, EveryLayoutGivesTheLibrarysAndTheKnownResult) {
  const Collective* r = routine();
  if (r == nullptr) GTEST_SKIP() << "not for " << worldSize() << " processes";
  const int size = worldSize();
  const bool redscat = GetParam().operation == kRedscat;
  for (const Layout& layout : redscat ? redscatLayouts(size) : driverLayouts(size)) {
    check(*r, layout);
  }
}

// Through verify, as -v runs it: its own pseudo-random inputs and counts.
// With fewer elements than processes a reduce-scatter compares nothing.
TEST_P(Contract, PassesVerification) {
  const Collective* r = routine();
  if (r == nullptr) GTEST_SKIP() << "not for " << worldSize() << " processes";
  const int rank = worldRank();
  const int size = worldSize();
  for (int n : {1003, size - 1}) {
    const RunConfig config = configFor(GetParam(), n);
    int verdict = -1;
    const std::string printed = captureStdout([&] { verdict = verify(&config, rank, size); });
    EXPECT_EQ(verdict, 0) << "n = " << n << " on rank " << rank << ": " << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Contract, testing::ValuesIn(allRoutineCases()), caseName);

}  // namespace
