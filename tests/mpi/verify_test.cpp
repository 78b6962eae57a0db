// What verification reports about a wrong result: the first difference, on
// the failing process only, and a verdict on every process. The routines under
// test are the library's, spoiled on the last process.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "gather/routines.h"
#include "gather/selection.h"
#include "gather/verify.h"
#include "mpi_support.h"

namespace {

// Deliberately wrong baselines: the library's result, spoiled on the last
// process in one of these ways.
enum class Fault {
  kThirdOneLess,   // element 2 one less than it should be
  kAllOneMore,     // every element one more
  kLastUnwritten,  // the last compared element left as the caller had it
  kWritesNothing,  // nothing written, on every process
};

Fault gFault = Fault::kThirdOneLess;

long comparedCount(int operation, long n, int size, const int* recvCounts, int rank) {
  if (operation == kGather) return n * size;
  if (operation == kReduce) return n;
  return recvCounts[rank];
}

void spoil(const double* correct, double* result, long compared, int rank, int size) {
  if (gFault == Fault::kWritesNothing) return;
  const bool target = rank == size - 1;
  for (long i = 0; i < compared; ++i) {
    if (target && gFault == Fault::kLastUnwritten && i == compared - 1) continue;
    double value = correct[i];
    if (target && gFault == Fault::kAllOneMore) value += 1.0;
    if (target && gFault == Fault::kThirdOneLess && i == 2) value -= 1.0;
    result[i] = value;
  }
}

int wrongGather(const double* input, double* result, const RunConfig* config, int rank,
                int size) {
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
  spoil(correct.data(), result, recvCounts[rank], rank, size);
  return 0;
}

SelectionTable withWrongBaselines() {
  SelectionTable table = selectionTable;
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
  // Reference first, then the tested element.
  const char* const wrongValue = R"((\d+)\.000000 != (\d+)\.000000\n)";
  const char* const unwritten = R"(\d+\.000000 != -?nan\n)";
  const std::vector<FaultCase> cases = {
      {"gather, third element", kGather, Fault::kThirdOneLess, 3, wrongValue},
      {"reduce, third element", kReduce, Fault::kThirdOneLess, 5, wrongValue},
      {"redscat, third element", kRedscat, Fault::kThirdOneLess, 3 * size + 1, wrongValue},
      {"gather, every element", kGather, Fault::kAllOneMore, 4, wrongValue},
      {"reduce, every element", kReduce, Fault::kAllOneMore, 4, wrongValue},
      {"redscat, every element", kRedscat, Fault::kAllOneMore, 2 * size, wrongValue},
      {"gather, last unwritten", kGather, Fault::kLastUnwritten, 3, unwritten},
      {"reduce, last unwritten", kReduce, Fault::kLastUnwritten, 3, unwritten},
      {"redscat, last unwritten", kRedscat, Fault::kLastUnwritten, 2 * size + 1, unwritten},
      {"redscat, fewer elements than processes", kRedscat, Fault::kWritesNothing, -1, ""},
  };
  const SelectionTable table = withWrongBaselines();
  for (const FaultCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.what) + " on rank " + std::to_string(rank));
    gFault = tc.fault;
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
    if (m.size() == 3) {
      const double reference = std::stod(m[1]);
      const double tested = std::stod(m[2]);
      EXPECT_EQ(tested - reference, tc.fault == Fault::kAllOneMore ? 1.0 : -1.0) << printed;
    }
  }
  EXPECT_TRUE(allProcesses(!HasFailure())) << "failed on another process";
}

}  // namespace
