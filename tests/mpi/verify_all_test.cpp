// Every routine the selection table holds, in every form and pipeline variant,
// on every process count its rule admits: verification against the library,
// and the result for the driver's own inputs checked against known values.
// Cells still unbuilt are skipped, so new routines are covered as they land.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gather/selection.h"
#include "gather/verify.h"
#include "mpi_support.h"

namespace {

struct RoutineCase {
  int type;
  int operation;
  bool blocking;
  int pipeVariant;
};

std::vector<RoutineCase> allRoutineCases() {
  std::vector<RoutineCase> cases;
  for (int type = 0; type < kAlgorithmCount; ++type) {
    for (int op = 0; op < kOperationCount; ++op) {
      for (bool blocking : {false, true}) {
        if (type == kMpi && blocking) continue;  // the baselines have one form
        for (int variant : {1, 0}) {
          if (variant == 0 && type != kPipe) continue;
          cases.push_back({type, op, blocking, variant});
        }
      }
    }
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<RoutineCase>& info) {
  const char* const words[] = {"ring", "fan", "bidir", "rec", "buck", "mpi", "pipe"};
  const char* const ops[] = {"gather", "reduce", "redscat"};
  const RoutineCase& c = info.param;
  return std::string(c.blocking ? "b_" : "") + words[c.type] +
         (c.type == kPipe && c.pipeVariant == 0 ? "2" : "") + "_" + ops[c.operation];
}

RunConfig configFor(const RoutineCase& c, int numElements) {
  RunConfig config = defaultConfig(c.type, c.operation, numElements, c.blocking);
  config.pipeVariant = c.pipeVariant;
  return config;
}

// What the reduce-scatter routines guarantee beyond their own block.
enum class Tail {
  kUndefined,
  kWholeSum,    // the all-reduce's sum at the same indices
  kCallerFill,  // untouched
};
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
  // Skips, on every process alike, routines not built or not allowed here.
  bool runnable() {
    const RunConfig config = configFor(GetParam(), 1);
    const Collective& routine = selectRoutine(selectionTable, &config);
    if (routine.vector == nullptr && routine.redscat == nullptr) return false;
    return admitsProcessCount(routine, &config, worldSize());
  }
};

std::vector<int> sizesFor(int size) {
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
    EXPECT_EQ(verdict, 0) << "n = " << n << " on rank " << rank << ": " << printed;
  }
}

TEST_P(EveryRoutine, DriverInputsGiveKnownResults) {
  if (!runnable()) GTEST_SKIP() << "not built or not for " << worldSize() << " processes";
  const int rank = worldRank();
  const int size = worldSize();
  const RoutineCase& c = GetParam();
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
      std::vector<double> result(resultLength, -1.0);
      std::vector<int> recvCounts(size, n / size);
      captureStdout([&] {
        invoke(routine, input.data(), result.data(), &config, rank, size, recvCounts.data());
      });

      long wrong = 0;
      long firstWrong = -1;
      auto check = [&](long i, double want) {
        if (result[i] != want && wrong++ == 0) firstWrong = i;
      };
      switch (c.operation) {
        case kGather:
          for (long i = 0; i < resultLength; ++i) check(i, valueOf(static_cast<int>(i / n)));
          break;
        case kReduce:
          for (long i = 0; i < n; ++i) check(i, sum);
          break;
        default: {
          const long own = n / size;
          for (long i = 0; i < own; ++i) check(i, sum);
          const Tail tail = redscatTail(c.type);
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

INSTANTIATE_TEST_SUITE_P(Table, EveryRoutine, testing::ValuesIn(allRoutineCases()), caseName);

}  // namespace
