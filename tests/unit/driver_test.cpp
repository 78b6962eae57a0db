// The driver's decisions that need no MPI job: which runs it refuses for their
// sizes and their memory, how many sizes it measures, the titles it prints and
// the registry and selection table it calls through.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gather/driver.h"
#include "gather/selection.h"

namespace {

// Fills in what the size checks read and leaves the rest zero, so blockingSend and verifyRoutine
// are off. The default arguments describe a run of one size: with numSteps 1 no increment is added
// to numElements. The type is kMpi until a test overwrites it.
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

// One row of the size table. The mentions list doubles as the verdict: an empty list expects the
// run to be accepted, so a row expecting a refusal must name at least one text.
struct SizeCase {
  const char* what;
  RunConfig config;
  int processes;
  // Empty when the run fits; otherwise texts the message must contain.
  std::vector<std::string> mentions;
};

// The rows sit on both sides of 2147483647. An all-gather is judged by n times the processes:
// 268435455 x 8 = 2147483640 fits, one more element gives 2147483648. The other operations are
// judged by n alone. With steps the last size counts, n + stepSize x (numSteps - 1): 2147483547 +
// 100 fits, 2147483548 + 100 does not. In the three-step rows the last size is 300000000, which
// fits on 7 processes (2100000000) but not on 8 (2400000000).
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
    // Compares the verdict in both directions, so a needless refusal fails just as a missed one
    // does.
    EXPECT_EQ(problem.has_value(), !tc.mentions.empty());
    // A row whose refusal is missing has already failed above; this guard keeps the text checks
    // from dereferencing an empty optional.
    if (problem) {
      for (const std::string& m : tc.mentions) EXPECT_NE(problem->find(m), std::string::npos) << *problem << " lacks " << m;
      EXPECT_EQ(problem->find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(SizeCount, AtLeastOneSize) {
  // Pairs of numSteps and the expected number of sizes. Zero steps still measures the starting
  // size, so 0 and 1 both give 1; from there on the two numbers agree.
  const std::vector<std::pair<int, int>> stepsToSizes = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {100, 100}};
  for (auto [steps, sizes] : stepsToSizes) {
    const RunConfig c = sized(kReduce, 10, 5, steps);
    EXPECT_EQ(sizeCount(&c), sizes) << steps;
  }
}

TEST(RoutineTitle, EveryTypeAndOperation) {
  // Rows are indexed by type code and columns by operation code, so the order here has to follow
  // the numeric codes. Renumbering an algorithm or operation means moving its titles as well.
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
      EXPECT_EQ(routineTitle(type, op), titles[type][op]) << type << "/" << op;
    }
  }
}

// The table's cells: names in the right places, the right kind of function
// pointer for the column, and the process rules the algorithms need.
TEST(SelectionTable, CellsHoldTheirRoutines) {
  // Both lists are indexed by code, like the table itself. Joined with an underscore they give the
  // expected routine name, for example "ring_gather" for type 0 and operation 0.
  const char* const words[kAlgorithmCount] = {"ring", "fan", "bidir", "rec", "buck", "mpi", "pipe"};
  const char* const ops[kOperationCount] = {"gather", "reduce", "redscat"};
  for (int type = 0; type < kAlgorithmCount; ++type) {
    for (int op = 0; op < kOperationCount; ++op) {
      SCOPED_TRACE(std::string(words[type]) + " " + ops[op]);
      const TableCell& cell = selectionTable[type][op];
      const std::string base = std::string(words[type]) + "_" + ops[op];
      EXPECT_EQ(cell.nonBlocking.name, base);
      // The blocking form carries the prefix "b_", as in "b_ring_gather". The MPI row is the
      // exception: both of its forms share the plain name.
      EXPECT_EQ(cell.blocking.name, type == kMpi ? base : "b_" + base);
      // Checks that the pointer of the wrong kind is null for the column. It does not demand that
      // the right one is set, so a cell without a routine passes here.
      for (const Collective* c : {&cell.nonBlocking, &cell.blocking}) {
        // Never both kinds; an unbuilt cell has neither.
        if (op == kRedscat) {
          EXPECT_EQ(c->vector, nullptr);
        } else {
          EXPECT_EQ(c->redscat, nullptr);
        }
      }
      const bool powerOfTwo = type == kBidir || type == kRec;
      // Blocking forms depend on the algorithm alone: kBidir and kRec need a power of two, the
      // others take any count. The pipe all-gather differs only in its non-blocking form, which is
      // why that rule is worked out separately below.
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
    EXPECT_STREQ(cell.nonBlocking.name, cell.blocking.name);
    EXPECT_EQ(cell.nonBlocking.vector, cell.blocking.vector);
    EXPECT_EQ(cell.nonBlocking.redscat, cell.blocking.redscat);
    // The loop above accepts a cell with two null pointers, so this line is what proves that each
    // baseline has a routine to call.
    EXPECT_TRUE(cell.nonBlocking.vector != nullptr || cell.nonBlocking.redscat != nullptr);
  }
}

// Switches one config between forms without rebuilding it. The last step also sets pipeVariant to
// 0 and still expects the ordinary "b_pipe_redscat", so the variant does not change which cell is
// picked.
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

// Every word the registry holds parses to its row's code and pipeVariant, and
// the refusal's word lookup leads back to it.
TEST(Registry, EveryTypeWordParsesToItsRow) {
  // Gathers the words across all rows. A failed insert exposes a word listed twice, and the final
  // comparison exposes one that is missing or unexpected, which also stops the loop from passing
  // on an empty registry.
  std::set<std::string> seen;
  for (const Algorithm& a : algorithms) {
    // Compares addresses, not contents: the lookup has to return the registry's own row and not a
    // copy of it.
    EXPECT_EQ(&algorithmOf(a.code), &a);
    for (const TypeWord& w : a.words) {
      // A row can have fewer words than slots; a null word marks an unused slot and is skipped.
      if (w.word == nullptr) continue;
      SCOPED_TRACE(w.word);
      EXPECT_TRUE(seen.insert(w.word).second) << "a word of two rows";
      // processArgs takes writable char pointers, so the words live in local strings that outlast
      // the call, and argv ends in a null pointer that the count of 3 leaves out.
      std::string program = "gather";
      std::string type = w.word;
      std::string operation = "reduce";
      char* argv[] = {program.data(), type.data(), operation.data(), nullptr};
      RunConfig c{};
      // Parses as process 1, because process 0 would print a blank line into the test output.
      // ASSERT stops the test here, since the fields below mean nothing after a failed parse.
      ASSERT_EQ(processArgs(3, argv, &c, 1), 0);
      EXPECT_EQ(c.type, a.code);
      EXPECT_EQ(c.pipeVariant, w.pipeVariant);
      EXPECT_STREQ(typeWordOf(c.type, c.pipeVariant).word, w.word);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ring", "fan", "bidir", "rec", "buck", "mpi", "pipe",
                                          "pipe2"}));
  EXPECT_EQ(findTypeWord("Ring").word, nullptr);
  EXPECT_EQ(findTypeWord("pipe3").word, nullptr);
  EXPECT_EQ(findTypeWord("").word, nullptr);
}

TEST(AdmitsProcessCount, RulesOverOneToSixteen) {
  // 1 is left out on purpose: the power-of-two rule is expected to refuse a single process.
  const std::set<int> powers = {2, 4, 8, 16};
  for (int size = 1; size <= 16; ++size) {
    for (int variant : {0, 1}) {
      RunConfig c = sized(kGather, 10);
      c.pipeVariant = variant;
      // The three routines carry null function pointers, as the decision rests on the rule, the
      // config and the process count, and nothing is invoked.
      const Collective any{"any", nullptr, nullptr, ProcessRule::kAny};
      const Collective pow2{"pow2", nullptr, nullptr, ProcessRule::kPowerOfTwo};
      const Collective unlessLinear{"pipe", nullptr, nullptr, ProcessRule::kPowerOfTwoUnlessLinear};
      const bool isPow2 = powers.count(size) == 1;
      EXPECT_TRUE(admitsProcessCount(any, &c, size)) << size;
      EXPECT_EQ(admitsProcessCount(pow2, &c, size), isPow2) << size;
      // With pipeVariant 1 the third rule admits any count; with 0 it falls back to powers of two.
      // On 6 processes variant 1 is therefore admitted and variant 0 refused.
      EXPECT_EQ(admitsProcessCount(unlessLinear, &c, size), variant == 1 || isPow2)
          << size << " variant " << variant;
    }
  }
}

// ---- The memory refusal ----

RunConfig routineConfig(int type, int operation, int numElements, bool verify = false) {
  // Starts from a run of one size and replaces the kMpi type, so that the selection table yields
  // the routine whose scratch is being counted.
  RunConfig c = sized(operation, numElements);
  c.type = type;
  c.verifyRoutine = verify ? 1 : 0;
  return c;
}

// The 1 is widened before the shift, which keeps this and the products built from it in 64 bits; 2
// * kGiB would already overflow a 32-bit int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

struct MemoryCase {
  const char* what;
  RunConfig config;
  int processes;
  // Bytes available on the whole host, not per process; -1 stands for an unknown amount, and then
  // nothing is refused.
  std::int64_t available;
  // How many processes divide the available bytes. The ring all-gather needs 11 x 10^7 doubles,
  // 880000000 bytes: alone it fits in 1 GiB, but with two sharing, each has 536870912 bytes and
  // the run is refused.
  int sharing;
  bool refused;
};

// 10^7 elements on 8 processes: an all-gather result is 80 million doubles,
// 0.6 GiB. A routine with scratch of two vectors needs n + np + 2n doubles
// (0.8 GiB), one with two results n + 3np (1.9 GiB).
const std::vector<MemoryCase> kMemoryCases = {
    {"ring all-gather: two vectors of scratch fit", routineConfig(kRing, kGather, 10000000), 8,
     kGiB, 1, false},
    {"bidir all-gather: two results of scratch do not", routineConfig(kBidir, kGather, 10000000),
     8, kGiB, 1, true},
    {"pipe all-gather: one vector of scratch", routineConfig(kPipe, kGather, 10000000), 8,
     kGiB, 1, false},
    {"fan all-gather: one result of scratch", routineConfig(kFan, kGather, 10000000), 8,
     2 * kGiB, 1, false},
    {"fan all-gather on less", routineConfig(kFan, kGather, 10000000), 8, kGiB, 1, true},
    {"verifying adds the reference result", routineConfig(kRing, kGather, 10000000, true), 8,
     kGiB, 1, true},
    {"the host's memory is shared by its processes", routineConfig(kRing, kGather, 10000000), 8,
     kGiB, 2, true},
    {"eight on a host, each with an eighth", routineConfig(kRing, kReduce, 10000000), 8,
     8 * 4 * 10000000 * std::int64_t{8}, 8, false},
    {"eight on a host, one double short each", routineConfig(kRing, kReduce, 10000000), 8,
     8 * (4 * 10000000 * std::int64_t{8}) - 1, 8, true},
    {"bucket all-reduce: two blocks of scratch", routineConfig(kBuck, kReduce, 80000000), 8,
     2 * 640000000 + 2 * (10000001 * std::int64_t{8}), 1, false},
    {"unknown memory refuses nothing", routineConfig(kBidir, kGather, 100000000), 8, -1, 1,
     false},
};

TEST(MemoryProblem, CountsTheSelectedRoutinesScratch) {
  for (const MemoryCase& tc : kMemoryCases) {
    SCOPED_TRACE(tc.what);
    // The routine comes from the real selection table, so a changed scratch figure there shows up
    // as a changed verdict here.
    const Collective& routine = selectRoutine(selectionTable, &tc.config);
    const auto problem =
        memoryProblem(&tc.config, routine, tc.processes, tc.available, tc.sharing);
    // The limit itself is allowed. The ring all-reduce needs 4 x 10^7 x 8 = 320000000 bytes per
    // process, so eight on a host fit in exactly 2560000000 bytes and are refused with one byte
    // less.
    EXPECT_EQ(problem.has_value(), tc.refused)
        << peakBytes(&tc.config, routine, tc.processes) << " bytes needed";
  }
}

TEST(MemoryProblem, TheRefusalNamesSizeProcessesAndMemory) {
  const RunConfig c = routineConfig(kBidir, kGather, 10000000);
  const Collective& routine = selectRoutine(selectionTable, &c);
  // Four processes share the host here but eight run in the job. The message must keep the two
  // counts apart, and it quotes the host's whole 1.00 GiB, not a quarter of it.
  const auto problem = memoryProblem(&c, routine, 8, kGiB, 4);
  ASSERT_TRUE(problem.has_value());
  // n + np + 2np doubles: 10^7 x 25 x 8 bytes.
  EXPECT_EQ(*problem,
            "gather: 10000000 elements on 8 processes need about 1.86 GiB per process, more than "
            "the memory available to the 4 processes on a host (1.00 GiB)");
}

TEST(MemoryProblem, TheLargestSizeCounts) {
  RunConfig c = routineConfig(kRing, kReduce, 1000, false);
  // Eleven steps add ten increments to the first size: 1000 + 10 x 1000000 = 10001000 elements.
  // Counting only the starting size would give 32000 bytes instead of 320032000.
  c.stepSize = 1000000;
  c.numSteps = 11;
  const Collective& routine = selectRoutine(selectionTable, &c);
  // 10^7 + 1000 elements, four vectors of them.
  EXPECT_EQ(peakBytes(&c, routine, 4), 4 * 10001000 * std::int64_t{8});
}

}  // namespace
