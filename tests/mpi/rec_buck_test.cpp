// Recursive-halving and bucket routines called directly, checked against the
// library collective on inputs that differ per process and per element.
// Inputs are whole numbers, so every order of summation gives the exact sum
// and results compare bit for bit. Sizes cover empty vectors, fewer elements
// than processes (empty sub-blocks and zero-element messages), sizes no
// process count divides (partners send different counts) and sizes whose
// every message is past the shared-memory eager limit, where a blocking
// exchange in the wrong order would hang until the test's timeout.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "gather/partition.h"
#include "gather/routines.h"
#include "gather/selection.h"
#include "mpi_support.h"

namespace {

struct VectorCase {
  // Doubles as the test name through the generator lambda below, so it may hold only letters,
  // digits and underscores and must not occur twice in one suite.
  const char* name;
  VectorRoutine routine;
  int type;
  bool blocking;
};

// Separate from VectorCase because a reduce-scatter routine takes the receive counts as an
// additional argument.
struct RedscatCase {
  const char* name;
  RedscatRoutine routine;
  int type;
  bool blocking;
};

// Recursive halving is defined for power-of-two process counts from 2 up.
bool admits(int type, int size) { return type != kRec || (size >= 2 && isPowerOfTwo(size)); }

// 0; fewer elements than 2..8 processes; 1003 and 5003, which no count from
// 2 to 8 divides; with 5003 even an eighth of the vector is over 4 KiB.
const std::vector<int> kSizes = {0, 1, 3, 7, 1003, 5003};

// The remainder stays below 1000 while ranks lie 4096 apart, so no two processes hold a common
// value and a block from the wrong process shows up. Element 2 of process 1 is 8192 + (14 + 3) %
// 1000 = 8209.
double inputValue(int rank, int i) {
  return static_cast<double>((rank + 1) * 4096 + (7 * i + 3 * rank) % 1000);
}

std::vector<double> inputOf(int rank, int n) {
  std::vector<double> input(n);
  for (int i = 0; i < n; ++i) input[i] = inputValue(rank, i);
  return input;
}

// Filled into result vectors so that an element the routine never wrote
// cannot compare equal to anything.
const double kUnwritten = std::numeric_limits<double>::quiet_NaN();

// Index of the first of count elements that differ, or -1.
long firstDifference(const double* actual, const double* expected, long count) {
  for (long i = 0; i < count; ++i) {
    // A NaN equals nothing, so an element still holding kUnwritten is reported like a wrong value.
    if (!(actual[i] == expected[i])) return i;
  }
  return -1;
}

std::string where(const char* name, int n, int rank) {
  return std::string(name) + " n=" + std::to_string(n) + " rank " + std::to_string(rank);
}

class RecBuckGather : public testing::TestWithParam<VectorCase> {};

TEST_P(RecBuckGather, EveryProcessHoldsEveryBlock) {
  const VectorCase& c = GetParam();
  const int rank = worldRank();
  const int size = worldSize();
  // The decision rests on the process count alone, so all processes skip together and none is left
  // waiting in a collective call.
  if (!admits(c.type, size)) GTEST_SKIP() << c.name << " needs a power of two >= 2";
  for (int n : kSizes) {
    SCOPED_TRACE(where(c.name, n, rank));
    const std::vector<double> input = inputOf(rank, n);
    // Widening n before the multiplication keeps the product out of int arithmetic.
    std::vector<double> expected(static_cast<std::size_t>(n) * size);
    MPI_Allgather(input.data(), n, MPI_DOUBLE, expected.data(), n, MPI_DOUBLE, MPI_COMM_WORLD);
    // The routine works on a copy. If it wrote through its input pointer, work would change while
    // input kept the original values, which the last check of the loop detects.
    std::vector<double> work = input;
    std::vector<double> result(expected.size(), kUnwritten);
    RunConfig config = defaultConfig(c.type, kGather, n, c.blocking);
    c.routine(work.data(), result.data(), &config, rank, size);
    // The index runs over all blocks laid end to end: with n = 1003, index 2007 is element 1 of
    // block 2. For n = 0 nothing is compared and the result is -1; the n > 0 tests in the message
    // keep it from dividing by zero.
    const long bad = firstDifference(result.data(), expected.data(), expected.size());
    EXPECT_EQ(bad, -1) << "block " << (n > 0 ? bad / n : 0) << " element "
                       << (n > 0 ? bad % n : 0) << ": got " << (bad >= 0 ? result[bad] : 0)
                       << ", library " << (bad >= 0 ? expected[bad] : 0);
    EXPECT_EQ(work, input) << "input changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RecBuckGather,
    testing::Values(VectorCase{"rec_gather", rec_gather, kRec, false},
                    VectorCase{"b_rec_gather", b_rec_gather, kRec, true},
                    VectorCase{"buck_gather", buck_gather, kBuck, false},
                    VectorCase{"b_buck_gather", b_buck_gather, kBuck, true}),
    [](const testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

class RecBuckReduce : public testing::TestWithParam<VectorCase> {};

TEST_P(RecBuckReduce, EveryProcessHoldsTheSum) {
  const VectorCase& c = GetParam();
  const int rank = worldRank();
  const int size = worldSize();
  if (!admits(c.type, size)) GTEST_SKIP() << c.name << " needs a power of two >= 2";
  for (int n : kSizes) {
    SCOPED_TRACE(where(c.name, n, rank));
    const std::vector<double> input = inputOf(rank, n);
    std::vector<double> expected(n);
    // The all-reduce serves as reference because the routines must leave the complete sum on every
    // process, not just on one root.
    MPI_Allreduce(input.data(), expected.data(), n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    std::vector<double> work = input;
    std::vector<double> result(n, kUnwritten);
    RunConfig config = defaultConfig(c.type, kReduce, n, c.blocking);
    c.routine(work.data(), result.data(), &config, rank, size);
    const long bad = firstDifference(result.data(), expected.data(), n);
    EXPECT_EQ(bad, -1) << "element " << bad << ": got " << (bad >= 0 ? result[bad] : 0) << ", library "
                       << (bad >= 0 ? expected[bad] : 0);
    EXPECT_EQ(work, input) << "input changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RecBuckReduce,
    testing::Values(VectorCase{"rec_reduce", rec_reduce, kRec, false},
                    VectorCase{"b_rec_reduce", b_rec_reduce, kRec, true},
                    VectorCase{"buck_reduce", buck_reduce, kBuck, false},
                    VectorCase{"b_buck_reduce", b_buck_reduce, kBuck, true}),
    [](const testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

// A vector length and the reduce-scatter counts for a process count.
struct Layout {
  // May exceed the sum of counts; the elements beyond that sum belong to no process's block.
  int n;
  // One entry per process, indexed by rank.
  std::vector<int> counts;
};

struct CountsCase {
  // Used only in the failure trace, so unlike the routine names it may contain spaces and commas.
  const char* name;
  // A function rather than a finished Layout, since the process count is known only once MPI is
  // running. The lambdas in the table capture nothing and therefore convert to this pointer type.
  Layout (*layout)(int size);
};

int sumOf(const std::vector<int>& counts) { return std::accumulate(counts.begin(), counts.end(), 0); }

Layout withSlack(std::vector<int> counts, int slack) {
  // Must be computed before the return statement moves counts away. Four unequal counts 1, 2, 3, 1
  // with slack 5 give n = 12.
  const int n = sumOf(counts) + slack;
  return {n, std::move(counts)};
}

// Integer division leaves a tail in no block: 7 elements on three processes give counts 2, 2, 2
// and one spare element. With fewer elements than processes, such as 3 on four, every count is 0
// while n stays 3.
Layout evenSplitOf(int n, int size) { return {n, std::vector<int>(size, n / size)}; }

// 1, 2, 3, 1, 2, 1, 3, 3: for eight processes process 0 sends 9 elements
// and receives 7 in the first halving step.
std::vector<int> unequal(int size) {
  static constexpr int kPattern[] = {1, 2, 3, 1, 2, 1, 3, 3};
  std::vector<int> counts(size);
  for (int q = 0; q < size; ++q) counts[q] = kPattern[q % 8];
  return counts;
}

const CountsCase kCountsCases[] = {
    {"unequal, filling the vector", [](int size) { return withSlack(unequal(size), 0); }},
    {"unequal, five elements in no block", [](int size) { return withSlack(unequal(size), 5); }},
    {"zero counts between others",
     [](int size) {
       std::vector<int> counts(size);
       // Four processes get 2, 0, 4, 5, so an empty block lies between filled ones; with the slack
       // of 3, n is 14.
       for (int q = 0; q < size; ++q) counts[q] = q % 3 == 1 ? 0 : q + 2;
       return withSlack(counts, 3);
     }},
    {"zero counts first and last",
     [](int size) {
       std::vector<int> counts(size, 4);
       // With one process front and back are the same entry, and with two processes no block has
       // elements. From three processes on the inner blocks keep their 4 elements.
       counts.front() = 0;
       counts.back() = 0;
       return withSlack(counts, 2);
     }},
    {"every count zero", [](int size) { return withSlack(std::vector<int>(size, 0), 4); }},
    {"large unequal, one block empty",
     [](int size) {
       std::vector<int> counts(size);
       // Four processes get 600, 1201, 0 and 603 elements. Adding q keeps the counts of different
       // processes from being equal, apart from the empty ones.
       for (int q = 0; q < size; ++q) counts[q] = q % 3 == 2 ? 0 : 600 * (q % 3 + 1) + q;
       return withSlack(counts, 7);
     }},
    {"even split of 0", [](int size) { return evenSplitOf(0, size); }},
    {"even split of 3", [](int size) { return evenSplitOf(3, size); }},
    {"even split of 7", [](int size) { return evenSplitOf(7, size); }},
    {"even split of 1003", [](int size) { return evenSplitOf(1003, size); }},
    {"even split of 5003", [](int size) { return evenSplitOf(5003, size); }},
};

class RecBuckRedscat : public testing::TestWithParam<RedscatCase> {};

TEST_P(RecBuckRedscat, EveryProcessHoldsItsBlockOfTheSum) {
  const RedscatCase& c = GetParam();
  const int rank = worldRank();
  const int size = worldSize();
  if (!admits(c.type, size)) GTEST_SKIP() << c.name << " needs a power of two >= 2";
  for (const CountsCase& counts : kCountsCases) {
    const Layout layout = counts.layout(size);
    const int n = layout.n;
    // Can be 0. The comparison is then empty, but the run still shows that the routine returns and
    // leaves its input and counts alone.
    const int own = layout.counts[rank];
    SCOPED_TRACE(where(c.name, n, rank) + ", " + counts.name);
    const std::vector<double> input = inputOf(rank, n);
    std::vector<double> expected(own);
    MPI_Reduce_scatter(input.data(), expected.data(), layout.counts.data(), MPI_DOUBLE, MPI_SUM,
                       MPI_COMM_WORLD);
    std::vector<double> work = input;
    // Sized for the whole vector, not just the own block. What the routine leaves behind the first
    // own elements is not checked here.
    std::vector<double> result(n, kUnwritten);
    // Passed as a copy for the same reason as work: the counts are compared with the layout after
    // the call.
    std::vector<int> recvCounts = layout.counts;
    RunConfig config = defaultConfig(c.type, kRedscat, n, c.blocking);
    c.routine(work.data(), result.data(), &config, rank, size, recvCounts.data());
    // The own block is expected at the start of result, not at its offset within the full vector,
    // so both sides are compared from index 0.
    const long bad = firstDifference(result.data(), expected.data(), own);
    EXPECT_EQ(bad, -1) << "element " << bad << " of " << own << ": got "
                       << (bad >= 0 ? result[bad] : 0) << ", library "
                       << (bad >= 0 ? expected[bad] : 0);
    EXPECT_EQ(work, input) << "input changed";
    EXPECT_EQ(recvCounts, layout.counts) << "recvCounts changed";
  }
}

// With unequal counts the printing process prints its own count of elements,
// not n / p.
TEST_P(RecBuckRedscat, PrintsTheOwnBlockOnly) {
  const RedscatCase& c = GetParam();
  const int rank = worldRank();
  const int size = worldSize();
  if (!admits(c.type, size)) GTEST_SKIP() << c.name << " needs a power of two >= 2";
  // On four processes this gives n = 9 and n / p = 2, while the printing process owns 1 element;
  // on eight, n = 18 and n / p = 2 against 3 owned. Printing n / p elements would therefore fail
  // in both cases.
  const Layout layout = withSlack(unequal(size), 2);
  const int n = layout.n;
  const std::vector<double> input = inputOf(rank, n);
  std::vector<double> expected(layout.counts[rank]);
  MPI_Reduce_scatter(input.data(), expected.data(), layout.counts.data(), MPI_DOUBLE, MPI_SUM,
                     MPI_COMM_WORLD);
  std::vector<double> result(n, kUnwritten);
  std::vector<int> recvCounts = layout.counts;
  RunConfig config = defaultConfig(c.type, kRedscat, n, c.blocking);
  config.printResult = 1;
  config.printRank = size - 1;
  // Only the routine call is captured. The library reference above and the checks below stay
  // outside, so printed holds nothing but the routine's own output.
  const std::string printed = captureStdout(
      [&] { c.routine(input.data(), result.data(), &config, rank, size, recvCounts.data()); });
  // Stays empty on every process but the last, so output from a process that should be silent
  // fails the comparison too.
  std::string want;
  if (rank == size - 1) {
    char buffer[64];
    for (double v : expected) {
      std::snprintf(buffer, sizeof buffer, " %f", v);
      want += buffer;
    }
    want += "\n";
  }
  EXPECT_EQ(printed, want) << c.name << " rank " << rank;
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RecBuckRedscat,
    testing::Values(RedscatCase{"rec_redscat", rec_redscat, kRec, false},
                    RedscatCase{"b_rec_redscat", b_rec_redscat, kRec, true},
                    RedscatCase{"buck_redscat", buck_redscat, kBuck, false},
                    RedscatCase{"b_buck_redscat", b_buck_redscat, kBuck, true}),
    [](const testing::TestParamInfo<RedscatCase>& info) { return std::string(info.param.name); });

}  // namespace
