// The driver's decisions that need no MPI job: which runs it refuses for their
// sizes, how many sizes it measures, the titles it prints and the shape of the
// selection table it calls through.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gather/driver.h"
#include "gather/selection.h"

namespace {

RunConfig sized(int operation, int numElements, int stepSize = 0, int numSteps = 1) {
  RunConfig c{};
  c.numElements = numElements;
  c.numIterations = 10;
  c.type = kMpi;
  c.operation = operation;
  c.numSteps = numSteps;
  c.stepSize = stepSize;
  c.pipeVariant = 1;
  return c;
}

struct SizeCase {
  const char* what;
  RunConfig config;
  int processes;
  // Empty when the run fits; otherwise texts the message must contain.
  std::vector<std::string> mentions;
};

const std::vector<SizeCase> kSizeCases = {
    {"all-gather filling the count exactly", sized(kGather, 268435455), 8, {}},
    {"all-gather one block too many", sized(kGather, 268435456), 8,
     {"268435456", "8 processes", "2147483648"}},
    {"all-gather of 300000000 on 8", sized(kGather, 300000000), 8, {"300000000", "8 processes"}},
    {"all-gather of the largest count on one process", sized(kGather, 2147483647), 1, {}},
    {"all-gather of the largest count on two", sized(kGather, 2147483647), 2,
     {"2147483647", "2 processes"}},
    {"all-reduce counts n alone", sized(kReduce, 2147483647), 8, {}},
    {"reduce-scatter counts n alone", sized(kRedscat, 2147483647), 8, {}},
    {"stepping up to the largest count", sized(kReduce, 2147483547, 100, 2), 4, {}},
    {"stepping one past the largest count", sized(kReduce, 2147483548, 100, 2), 4,
     {"2147483548", "100", "2147483648"}},
    {"stepping far beyond 64 bits of product", sized(kReduce, 1, 2147483647, 2147483647), 1,
     {"2147483647"}},
    {"no step taken with zero steps", sized(kReduce, 2147483647, 2147483647, 0), 2, {}},
    {"no step taken with one step", sized(kGather, 1000, 2147483647, 1), 2, {}},
    {"all-gather whose last size overflows the result",
     sized(kGather, 100000000, 100000000, 3), 8, {"300000000", "8 processes"}},
    {"all-gather whose last size just fits", sized(kGather, 100000000, 100000000, 3), 7, {}},
    {"empty vectors", sized(kGather, 0), 8, {}},
};

TEST(SizeProblem, RefusesCountsBeyondThirtyTwoBits) {
  for (const SizeCase& tc : kSizeCases) {
    SCOPED_TRACE(tc.what);
    const auto problem = sizeProblem(&tc.config, tc.processes);
    EXPECT_EQ(problem.has_value(), !tc.mentions.empty());
    if (problem) {
      for (const std::string& m : tc.mentions) EXPECT_NE(problem->find(m), std::string::npos) << *problem << " lacks " << m;
      EXPECT_EQ(problem->find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(SizeCount, AtLeastOneSize) {
  const std::vector<std::pair<int, int>> stepsToSizes = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {100, 100}};
  for (auto [steps, sizes] : stepsToSizes) {
    const RunConfig c = sized(kReduce, 10, 5, steps);
    EXPECT_EQ(sizeCount(&c), sizes) << steps;
  }
}

TEST(RoutineTitle, EveryTypeAndOperation) {
  const char* const titles[kAlgorithmCount][kOperationCount] = {
      {"Ring All-Gather", "Ring Reduce", "Ring Reduce-Scatter"},
      {"Fan-in Fan-out All-Gather", "Fan-in Fan-out Reduce", "Fan-in Fan-out Reduce-Scatter"},
      {"Bi-Directional All-Gather", "Bi-Directional Reduce", "Bi-Directional Reduce-Scatter"},
      {"Recursive-Halving All-Gather", "Recursive-Halving Reduce",
       "Recursive-Halving Reduce-Scatter"},
      {"Bucket All-Gather", "Bucket Reduce", "Bucket Reduce-Scatter"},
      {"MPI All-Gather", "MPI Reduce", "MPI Reduce-Scatter"},
      {"Pipeline All-Gather", "Pipeline Reduce", "Pipeline Reduce-Scatter"},
  };
  for (int type = 0; type < kAlgorithmCount; ++type) {
    for (int op = 0; op < kOperationCount; ++op) {
      EXPECT_STREQ(routineTitle(type, op), titles[type][op]) << type << "/" << op;
    }
  }
}

// The table's cells: names in the right places, the right kind of function
// pointer for the column, and the process rules the algorithms need.
TEST(SelectionTable, CellsHoldTheirRoutines) {
  const char* const words[kAlgorithmCount] = {"ring", "fan", "bidir", "rec", "buck", "mpi", "pipe"};
  const char* const ops[kOperationCount] = {"gather", "reduce", "redscat"};
  for (int type = 0; type < kAlgorithmCount; ++type) {
    for (int op = 0; op < kOperationCount; ++op) {
      SCOPED_TRACE(std::string(words[type]) + " " + ops[op]);
      const TableCell& cell = selectionTable[type][op];
      const std::string base = std::string(words[type]) + "_" + ops[op];
      EXPECT_EQ(cell.nonBlocking.name, base);
      EXPECT_EQ(cell.blocking.name, type == kMpi ? base : "b_" + base);
      for (const Collective* c : {&cell.nonBlocking, &cell.blocking}) {
        // Never both kinds; an unbuilt cell has neither.
        if (op == kRedscat) {
          EXPECT_EQ(c->vector, nullptr);
        } else {
          EXPECT_EQ(c->redscat, nullptr);
        }
      }
      const bool powerOfTwo = type == kBidir || type == kRec;
      EXPECT_EQ(cell.blocking.rule, powerOfTwo ? ProcessRule::kPowerOfTwo : ProcessRule::kAny);
      const ProcessRule nonBlockingRule =
          powerOfTwo ? ProcessRule::kPowerOfTwo
          : (type == kPipe && op == kGather) ? ProcessRule::kPowerOfTwoUnlessLinear
                                             : ProcessRule::kAny;
      EXPECT_EQ(cell.nonBlocking.rule, nonBlockingRule);
    }
  }
  // The baselines have one form.
  for (int op = 0; op < kOperationCount; ++op) {
    const TableCell& cell = selectionTable[kMpi][op];
    EXPECT_EQ(cell.nonBlocking.vector, cell.blocking.vector);
    EXPECT_EQ(cell.nonBlocking.redscat, cell.blocking.redscat);
    EXPECT_TRUE(cell.nonBlocking.vector != nullptr || cell.nonBlocking.redscat != nullptr);
  }
}

TEST(SelectionTable, BlockingSendPicksTheForm) {
  RunConfig c = sized(kReduce, 10);
  c.type = kRing;
  c.blockingSend = 0;
  EXPECT_STREQ(selectRoutine(selectionTable, &c).name, "ring_reduce");
  c.blockingSend = 1;
  EXPECT_STREQ(selectRoutine(selectionTable, &c).name, "b_ring_reduce");
  c.type = kPipe;
  c.operation = kRedscat;
  c.pipeVariant = 0;
  EXPECT_STREQ(selectRoutine(selectionTable, &c).name, "b_pipe_redscat");
}

TEST(AdmitsProcessCount, RulesOverOneToSixteen) {
  const std::set<int> powers = {2, 4, 8, 16};
  for (int size = 1; size <= 16; ++size) {
    for (int variant : {0, 1}) {
      RunConfig c = sized(kGather, 10);
      c.pipeVariant = variant;
      const Collective any{"any", nullptr, nullptr, ProcessRule::kAny};
      const Collective pow2{"pow2", nullptr, nullptr, ProcessRule::kPowerOfTwo};
      const Collective unlessLinear{"pipe", nullptr, nullptr, ProcessRule::kPowerOfTwoUnlessLinear};
      const bool isPow2 = powers.count(size) == 1;
      EXPECT_TRUE(admitsProcessCount(any, &c, size)) << size;
      EXPECT_EQ(admitsProcessCount(pow2, &c, size), isPow2) << size;
      EXPECT_EQ(admitsProcessCount(unlessLinear, &c, size), variant == 1 || isPow2)
          << size << " variant " << variant;
    }
  }
}

}  // namespace
