// Every routine the selection table holds, in every form and pipeline variant,
// on every process count its rule admits: verification against the library,
// and the result for the driver's own inputs checked against known values.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <regex>
#include <cstdio>
#include <string>
#include <vector>

#include "gather/routines.h"
#include "gather/selection.h"
#include "gather/verify.h"
#include "mpi_support.h"

namespace {

RunConfig configFor(const RoutineCase& c, int numElements) {
  RunConfig config = defaultConfig(c.type, c.operation, numElements, c.blocking);
  // defaultConfig sets variant 1, so without this line the cases for the other pipeline variant
  // would repeat the first one.
  config.pipeVariant = c.pipeVariant;
  return config;
}

// What the reduce-scatter routines guarantee beyond their own block.
enum class Tail {
  kUndefined,
  kWholeSum,    // the all-reduce's sum at the same indices
  kCallerFill,  // untouched
};
// Applies only to indices from the own block's end up to n. Types that fall to the default get no
// check there, because their routines promise nothing about those elements.
Tail redscatTail(int type) {
  switch (type) {
    case kRing:
    case kBidir:
      return Tail::kWholeSum;
    case kPipe:
      return Tail::kCallerFill;
    default:
      return Tail::kUndefined;
  }
}

class EveryRoutine : public testing::TestWithParam<RoutineCase> {
 protected:
  // A failure on any process fails the test on every process, so that the
  // report of process 0 names it too.
  void TearDown() override { EXPECT_TRUE(allProcesses(!HasFailure())) << "failed on another process"; }

  // Skips, on every process alike, routines not allowed here.
  bool runnable() {
    // The single element is a placeholder: type, form, variant and process count are what matter
    // for skipping, and they are the same on every process.
    const RunConfig config = configFor(GetParam(), 1);
    const Collective& routine = selectRoutine(selectionTable, &config);
    return admitsProcessCount(routine, &config, worldSize());
  }
};

std::vector<int> sizesFor(int size) {
  // 1003 is divisible by no process count from 2 to 8, whereas 1000 splits evenly over 2, 4, 5 or
  // 8. On one process size - 1 would only repeat the 0, hence the condition below.
  std::vector<int> sizes = {0, 1003, 1000};
  if (size > 1) sizes.push_back(size - 1);  // fewer elements than processes
  return sizes;
}

TEST_P(EveryRoutine, VerifiesAgainstTheLibrary) {
  if (!runnable()) GTEST_SKIP() << "not built or not for " << worldSize() << " processes";
  const int rank = worldRank();
  const int size = worldSize();
  for (int n : sizesFor(size)) {
    const RunConfig config = configFor(GetParam(), n);
    int verdict = -1;
    // The pipelined tree reduce-scatter prints a progress line on every call;
    // keep it out of the log, but show whatever a failing check printed.
    const std::string printed = captureStdout([&] { verdict = verify(&config, rank, size); });
    // Each process checks its own verdict. EXPECT keeps a failing process in the loop, so it still
    // joins the collective calls for the remaining sizes.
    EXPECT_EQ(verdict, 0) << "n = " << n << " on rank " << rank << ": " << printed;
  }
}

TEST_P(EveryRoutine, DriverInputsGiveKnownResults) {
  if (!runnable()) GTEST_SKIP() << "not built or not for " << worldSize() << " processes";
  const int rank = worldRank();
  const int size = worldSize();
  const RoutineCase& c = GetParam();
  // Powers of two expose which contribution is lost: four processes sum to 15, and without rank 2
  // to 11. With 10.0 everywhere the sum is 40 and reveals only how many contributions arrived.
  for (bool elementTen : {false, true}) {
    for (int n : {1003, 10, size > 1 ? size - 1 : 1}) {
      SCOPED_TRACE("n = " + std::to_string(n) + (elementTen ? " with 10.0" : " with 2^rank"));
      const RunConfig config = configFor(c, n);
      const Collective& routine = selectRoutine(selectionTable, &config);
      auto valueOf = [&](int q) { return elementTen ? 10.0 : std::pow(2.0, q); };
      double sum = 0.0;
      for (int q = 0; q < size; ++q) sum += valueOf(q);

      const long resultLength = c.operation == kGather ? static_cast<long>(n) * size : n;
      std::vector<double> input(n, valueOf(rank));
      // No input or sum is negative, so -1.0 marks elements the routine never wrote. The
      // kCallerFill check also relies on finding it unchanged.
      std::vector<double> result(resultLength, -1.0);
      // 1003 elements on four processes give 250 each and a tail of 3; size - 1 elements give 0
      // each, so the whole vector is tail.
      std::vector<int> recvCounts(size, n / size);
      captureStdout([&] {
        invoke(routine, input.data(), result.data(), &config, rank, size, recvCounts.data());
      });

      long wrong = 0;
      long firstWrong = -1;
      auto check = [&](long i, double want) {
        // The increment runs only on a mismatch and yields the old count, so every mismatch is
        // counted but only the first one records its index.
        if (result[i] != want && wrong++ == 0) firstWrong = i;
      };
      switch (c.operation) {
        case kGather:
          // i / n is the rank whose block holds index i: with n = 10, index 25 lies in block 2 and
          // must be 4.0 for the 2^rank inputs.
          for (long i = 0; i < resultLength; ++i) check(i, valueOf(static_cast<int>(i / n)));
          break;
        case kReduce:
          for (long i = 0; i < n; ++i) check(i, sum);
          break;
        default: {
          const long own = n / size;
          for (long i = 0; i < own; ++i) check(i, sum);
          const Tail tail = redscatTail(c.type);
          // Testing tail in the loop condition skips the loop entirely for kUndefined. With 10
          // elements on four processes, own is 2 and indices 2 to 9 are the tail.
          for (long i = own; i < n && tail != Tail::kUndefined; ++i) {
            check(i, tail == Tail::kWholeSum ? sum : -1.0);
          }
          break;
        }
      }
      EXPECT_EQ(wrong, 0) << "on rank " << rank << ", first at " << firstWrong << ": "
                          << (firstWrong >= 0 ? result[firstWrong] : 0.0);
      long changed = 0;
      for (double x : input) changed += x != valueOf(rank) ? 1 : 0;
      EXPECT_EQ(changed, 0) << "input elements changed on rank " << rank;
    }
  }
}

// Deliberately wrong baselines: the library's result, spoiled on the last
// process in one of these ways.
enum class Fault {
  kThirdOneLess,   // element 2 one less than it should be
  kAllOneMore,     // every element one more
  kLastUnwritten,  // the last compared element left as the caller had it
  kWritesNothing,  // nothing written, on every process
};

// A global because the wrong routines must match the library's function signatures, which leave no
// room for a fault argument. The test sets it before each verify call, on every process alike.
Fault gFault = Fault::kThirdOneLess;

// recvCounts is read only for a reduce-scatter, so a gather or reduce may pass nullptr.
long comparedCount(int operation, long n, int size, const int* recvCounts, int rank) {
  if (operation == kGather) return n * size;
  if (operation == kReduce) return n;
  return recvCounts[rank];
}

void spoil(const double* correct, double* result, long compared, int rank, int size) {
  if (gFault == Fault::kWritesNothing) return;
  const bool target = rank == size - 1;
  for (long i = 0; i < compared; ++i) {
    // Leaves the element as the caller filled it; with three compared elements that is index 2.
    // The test expects this fill to print as nan.
    if (target && gFault == Fault::kLastUnwritten && i == compared - 1) continue;
    double value = correct[i];
    if (target && gFault == Fault::kAllOneMore) value += 1.0;
    // Has an effect only when more than two elements are compared, so the cases using this fault
    // must choose n accordingly.
    if (target && gFault == Fault::kThirdOneLess && i == 2) value -= 1.0;
    result[i] = value;
  }
}

int wrongGather(const double* input, double* result, const RunConfig* config, int rank,
                int size) {
  // The library result goes into a buffer of its own, so the caller's result receives only what
  // spoil writes and can keep unwritten elements.
  std::vector<double> correct(static_cast<long>(config->numElements) * size);
  mpi_gather(input, correct.data(), config, rank, size);
  spoil(correct.data(), result, comparedCount(kGather, config->numElements, size, nullptr, rank),
        rank, size);
  return 0;
}

int wrongReduce(const double* input, double* result, const RunConfig* config, int rank,
                int size) {
  std::vector<double> correct(config->numElements);
  mpi_reduce(input, correct.data(), config, rank, size);
  spoil(correct.data(), result, config->numElements, rank, size);
  return 0;
}

int wrongRedscat(const double* input, double* result, const RunConfig* config, int rank,
                 int size, const int* recvCounts) {
  std::vector<double> correct(config->numElements);
  mpi_redscat(input, correct.data(), config, rank, size, recvCounts);
  // Only the own block is copied; elements behind it keep the caller's fill on every process.
  spoil(correct.data(), result, recvCounts[rank], rank, size);
  return 0;
}

SelectionTable withWrongBaselines() {
  // A copy, so the replaced baseline row is visible only to the verify calls that are handed this
  // table.
  SelectionTable table = selectionTable;
  // A routine fills one of the two function slots: the first for gather and reduce, the second for
  // reduce-scatter with its counts. The other stays null.
  const Collective gather = {"wrong_gather", wrongGather, nullptr, ProcessRule::kAny};
  const Collective reduce = {"wrong_reduce", wrongReduce, nullptr, ProcessRule::kAny};
  const Collective redscat = {"wrong_redscat", nullptr, wrongRedscat, ProcessRule::kAny};
  table[kMpi][kGather] = {gather, gather};
  table[kMpi][kReduce] = {reduce, reduce};
  table[kMpi][kRedscat] = {redscat, redscat};
  return table;
}

struct FaultCase {
  const char* what;
  int operation;
  Fault fault;
  int n;  // at p processes; negative: p - 1
  // What the spoiled process prints; the others print nothing. Empty: no
  // process reports a difference.
  const char* report;
};

TEST(Verify, ReportsTheFirstDifferenceOnTheFailingProcessOnly) {
  const int rank = worldRank();
  const int size = worldSize();
  // The two groups capture the values around the inequality sign, reference first and tested value
  // second, for the subtraction further down.
  const char* const oneLess = R"((\d+)\.000000 != (\d+)\.000000\n)";
  const char* const oneMore = R"((\d+)\.000000 != (\d+)\.000000\n)";
  const char* const unwritten = R"(\d+\.000000 != -?nan\n)";
  const std::vector<FaultCase> cases = {
      {"gather, third element", kGather, Fault::kThirdOneLess, 3, oneLess},
      {"reduce, third element", kReduce, Fault::kThirdOneLess, 5, oneLess},
      {"redscat, third element", kRedscat, Fault::kThirdOneLess, 3 * size + 1, oneLess},
      {"gather, every element", kGather, Fault::kAllOneMore, 4, oneMore},
      {"reduce, every element", kReduce, Fault::kAllOneMore, 4, oneMore},
      {"redscat, every element", kRedscat, Fault::kAllOneMore, 2 * size, oneMore},
      {"gather, last unwritten", kGather, Fault::kLastUnwritten, 3, unwritten},
      {"reduce, last unwritten", kReduce, Fault::kLastUnwritten, 3, unwritten},
      {"redscat, last unwritten", kRedscat, Fault::kLastUnwritten, 2 * size + 1, unwritten},
      {"redscat, fewer elements than processes", kRedscat, Fault::kWritesNothing, -1, ""},
  };
  const SelectionTable table = withWrongBaselines();
  for (const FaultCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.what) + " on rank " + std::to_string(rank));
    gFault = tc.fault;
    // With p - 1 elements the quotient n / p is 0, so every own block is empty and even a routine
    // that writes nothing must pass.
    const int n = tc.n < 0 ? size - 1 : tc.n;
    const RunConfig config = defaultConfig(kMpi, tc.operation, n);
    int verdict = -1;
    const std::string printed =
        captureStdout([&] { verdict = verify(&config, rank, size, table); });
    const bool reports = rank == size - 1 && tc.report[0] != '\0';
    EXPECT_EQ(verdict, reports ? 1 : 0);
    if (!reports) {
      EXPECT_EQ(printed, "");
      continue;
    }
    const std::string line2 =
        "The subroutine has produced an error in process " + std::to_string(rank) + "!\n";
    std::smatch m;
    EXPECT_TRUE(std::regex_match(printed, m, std::regex(std::string(tc.report) + line2)))
        << printed;
    // Size 3 means the whole match plus two groups. The nan pattern has no groups and a failed
    // match leaves m empty, so neither reaches std::stod.
    if (m.size() == 3) {
      const double reference = std::stod(m[1]);
      const double tested = std::stod(m[2]);
      EXPECT_EQ(tested - reference, tc.fault == Fault::kAllOneMore ? 1.0 : -1.0) << printed;
    }
  }
  // This test has no fixture whose TearDown would share failures, so it does so itself, after the
  // loop in which every process takes part.
  EXPECT_TRUE(allProcesses(!HasFailure())) << "failed on another process";
}

INSTANTIATE_TEST_SUITE_P(Table, EveryRoutine, testing::ValuesIn(allRoutineCases()), caseName);

}  // namespace
