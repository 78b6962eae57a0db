// Result print-out of every built routine: which process prints, the element
// format, one line or one line per block, and only the own block of a
// reduce-scatter. The expected layout of all 39 routines is written here as
// data; the expected text is computed from the known result values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gather/selection.h"
#include "mpi_support.h"

namespace {

enum class Printer { kRankZero, kPrintRank };
enum class Lines { kOne, kPerBlock };

struct PrintLayout {
  Printer printer;
  const char* element;  // " %f " or " %f"
  Lines lines;
};

constexpr PrintLayout kZeroSpacedOne{Printer::kRankZero, " %f ", Lines::kOne};
constexpr PrintLayout kRankSpacedBlocks{Printer::kPrintRank, " %f ", Lines::kPerBlock};
constexpr PrintLayout kRankSpacedOne{Printer::kPrintRank, " %f ", Lines::kOne};
constexpr PrintLayout kRankLeadingOne{Printer::kPrintRank, " %f", Lines::kOne};

const std::map<std::string, PrintLayout> kLayouts = {
    {"ring_gather", kZeroSpacedOne},       {"b_ring_gather", kZeroSpacedOne},
    {"fan_gather", kZeroSpacedOne},        {"b_fan_gather", kZeroSpacedOne},
    {"b_bidir_gather", kZeroSpacedOne},    {"bidir_gather", kRankSpacedBlocks},
    {"rec_gather", kRankSpacedBlocks},     {"b_rec_gather", kRankSpacedBlocks},
    {"buck_gather", kRankSpacedBlocks},    {"b_buck_gather", kRankSpacedBlocks},
    {"pipe_gather", kRankSpacedBlocks},    {"b_pipe_gather", kRankSpacedBlocks},
    {"mpi_gather", kRankSpacedBlocks},

    {"ring_reduce", kRankSpacedOne},       {"b_ring_reduce", kRankSpacedOne},
    {"fan_reduce", kRankSpacedOne},        {"b_fan_reduce", kRankSpacedOne},
    {"bidir_reduce", kRankSpacedOne},      {"b_bidir_reduce", kRankSpacedOne},
    {"rec_reduce", kRankLeadingOne},       {"b_rec_reduce", kRankLeadingOne},
    {"buck_reduce", kRankLeadingOne},      {"b_buck_reduce", kRankLeadingOne},
    {"pipe_reduce", kRankLeadingOne},      {"b_pipe_reduce", kRankLeadingOne},
    {"mpi_reduce", kRankLeadingOne},

    {"ring_redscat", kRankSpacedOne},      {"b_ring_redscat", kRankSpacedOne},
    {"fan_redscat", kRankSpacedOne},       {"b_fan_redscat", kRankSpacedOne},
    {"bidir_redscat", kRankSpacedOne},     {"b_bidir_redscat", kRankSpacedOne},
    {"pipe_redscat", kRankSpacedOne},      {"b_pipe_redscat", kRankSpacedOne},
    {"rec_redscat", kRankLeadingOne},      {"b_rec_redscat", kRankLeadingOne},
    {"buck_redscat", kRankLeadingOne},     {"b_buck_redscat", kRankLeadingOne},
    {"mpi_redscat", kRankLeadingOne},
};

// Printed on every process at every call of the tree variant of the
// pipelined reduce-scatter, before any result.
constexpr const char* kProgressLine = "Got to point 2\n";

std::string formatted(const char* element, double value, int count) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, element, value);
  std::string text;
  for (int i = 0; i < count; ++i) text += buffer;
  return text;
}

// What process rank prints in one call with the driver's inputs (2^rank).
std::string expectedText(const RoutineCase& c, const PrintLayout& layout, const RunConfig& config,
                         int rank, int size, const std::vector<int>& recvCounts) {
  std::string text;
  if (c.type == kPipe && c.operation == kRedscat && !c.blocking && c.pipeVariant != 1) {
    text += kProgressLine;
  }
  if (!config.printResult) return text;
  const int printer = layout.printer == Printer::kRankZero ? 0 : config.printRank;
  if (rank != printer) return text;
  const int n = config.numElements;
  double sum = 0.0;
  for (int q = 0; q < size; ++q) sum += std::pow(2.0, q);
  switch (c.operation) {
    case kGather:
      for (int q = 0; q < size; ++q) {
        text += formatted(layout.element, std::pow(2.0, q), n);
        if (layout.lines == Lines::kPerBlock) text += "\n";
      }
      if (layout.lines == Lines::kOne) text += "\n";
      break;
    case kReduce:
      text += formatted(layout.element, sum, n) + "\n";
      break;
    default:
      text += formatted(layout.element, sum, recvCounts[rank]) + "\n";
      break;
  }
  return text;
}

TEST(PrintLayouts, NameEveryRoutineOfTheTable) {
  std::set<std::string> names;
  for (const auto& row : selectionTable) {
    for (const TableCell& cell : row) {
      for (const Collective* c : {&cell.nonBlocking, &cell.blocking}) {
        names.insert(c->name);
        EXPECT_EQ(kLayouts.count(c->name), 1u) << c->name;
      }
    }
  }
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(kLayouts.size(), 39u);
}

class EveryRoutinePrints : public testing::TestWithParam<RoutineCase> {
 protected:
  // A failure on any process fails the test on every process, so that the
  // report of process 0 names it too.
  void TearDown() override { EXPECT_TRUE(allProcesses(!HasFailure())) << "failed on another process"; }
};

TEST_P(EveryRoutinePrints, FromTheRightProcessInTheRightForm) {
  const RoutineCase& c = GetParam();
  const int rank = worldRank();
  const int size = worldSize();
  RunConfig probe = defaultConfig(c.type, c.operation, 1, c.blocking);
  probe.pipeVariant = c.pipeVariant;
  const Collective& routine = selectRoutine(selectionTable, &probe);
  if (!admitsProcessCount(routine, &probe, size)) GTEST_SKIP() << "not for " << size;
  const auto layout = kLayouts.find(routine.name);
  if (layout == kLayouts.end()) {
    ADD_FAILURE() << "no print layout for " << routine.name;
    return;
  }

  struct Setting {
    int printResult;
    int printRank;
    int n;
    bool unequalCounts;  // reduce-scatter counts 1, 2, 3, 1, ... instead of n / p
  };
  // The last process prints; then a printRank naming no process; then an
  // empty vector; then no printing at all. 2p + 1 elements leave a
  // reduce-scatter tail that must not be printed; with unequal counts the
  // printing process prints its own count, not n / p.
  const std::vector<Setting> settings = {{1, size - 1, 2 * size + 1, false},
                                         {1, size, 3, false},
                                         {1, size - 1, 0, false},
                                         {0, size - 1, 5, false},
                                         {1, size - 1, 4 * size + 2, true}};
  for (const Setting& s : settings) {
    SCOPED_TRACE("printResult " + std::to_string(s.printResult) + ", printRank " +
                 std::to_string(s.printRank) + ", n " + std::to_string(s.n) +
                 (s.unequalCounts ? ", unequal counts" : "") + ", rank " + std::to_string(rank));
    RunConfig config = probe;
    config.numElements = s.n;
    config.printResult = s.printResult;
    config.printRank = s.printRank;
    const long resultLength = c.operation == kGather ? static_cast<long>(s.n) * size : s.n;
    std::vector<double> input(s.n, std::pow(2.0, rank));
    std::vector<double> result(resultLength, -1.0);
    std::vector<int> recvCounts(size, s.n / size);
    if (s.unequalCounts) {
      for (int q = 0; q < size; ++q) recvCounts[q] = q % 3 + 1;  // sums to at most 2p
    }
    const std::string printed = captureStdout([&] {
      invoke(routine, input.data(), result.data(), &config, rank, size, recvCounts.data());
    });
    EXPECT_EQ(printed, expectedText(c, layout->second, config, rank, size, recvCounts));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryRoutinePrints, testing::ValuesIn(allRoutineCases()),
                         caseName);

}  // namespace
