// Command-line parsing: one table of command lines with the fields or the
// error they give, and whether process 0 prints the blank line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "gather/run_config.h"

namespace {

// The defaults every valid command line starts from, written out here rather
// than taken from the parser.
RunConfig defaults() {
  // Type and operation start at -1, meaning not chosen yet, so the tweak of a valid table row has
  // to set both. pipeVariant starts at 1, and only the rows using the word pipe2 change it to 0.
  RunConfig c{};
  c.numElements = 1000;
  c.numIterations = 10;
  c.type = -1;
  c.operation = -1;
  c.blockingSend = 0;
  c.numSteps = 1;
  c.stepSize = 0;
  c.printable = 0;
  c.printResult = 0;
  c.doComputations = 0;
  c.elementTen = 0;
  c.printRank = 0;
  c.verifyRoutine = 0;
  c.pipeVariant = 1;
  return c;
}

// A config no parse would produce, to see whether the parser touched it.
RunConfig sentinel() {
  // The values are positional, one for each of the fourteen fields. A field added to RunConfig
  // needs another -77 here; otherwise it would start at its own default and a parser writing that
  // same value would go unnoticed.
  return {-77, -77, -77, -77, -77, -77, -77, -77, -77, -77, -77, -77, -77, -77};
}

// Field by field for the message; the comparison covers every field, also
// one added later.
void expectSameConfig(const RunConfig& want, const RunConfig& got) {
  // This comparison decides; the lines below it show which field differs and both its values. If
  // it fails alone, the differing field is missing from the list below.
  EXPECT_TRUE(want == got);
  EXPECT_EQ(want.numElements, got.numElements);
  EXPECT_EQ(want.numIterations, got.numIterations);
  EXPECT_EQ(want.type, got.type);
  EXPECT_EQ(want.operation, got.operation);
  EXPECT_EQ(want.blockingSend, got.blockingSend);
  EXPECT_EQ(want.numSteps, got.numSteps);
  EXPECT_EQ(want.stepSize, got.stepSize);
  EXPECT_EQ(want.printable, got.printable);
  EXPECT_EQ(want.printResult, got.printResult);
  EXPECT_EQ(want.doComputations, got.doComputations);
  EXPECT_EQ(want.elementTen, got.elementTen);
  EXPECT_EQ(want.printRank, got.printRank);
  EXPECT_EQ(want.verifyRoutine, got.verifyRoutine);
  EXPECT_EQ(want.pipeVariant, got.pipeVariant);
}

// What one call of the parser leaves behind: its return value (0 for a valid line, 1 for an
// error), the config it wrote into and the text it sent to standard output.
struct Parsed {
  int result;
  RunConfig config;
  std::string printed;
};

// Parses the words (program name prepended) as process rank would.
Parsed parse(const std::vector<std::string>& words, int rank) {
  // The strings own the characters that argv points to. The vector must have its final size before
  // any pointer is taken, since growing it can move the strings and leave the pointers dangling.
  std::vector<std::string> storage = {"gather"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  // Ends the array with a null pointer as main's argv does. The count passed below comes from
  // storage, so it does not include this entry.
  argv.push_back(nullptr);

  // Starts from the sentinel and not from the defaults, so a valid line passes only if the parser
  // sets the default fields itself, and an early rejection can be seen to have written nothing.
  Parsed parsed{0, sentinel(), {}};
  // The lambda works by reference: the result and the config land directly in parsed, while the
  // captured text is returned and stored once the call is over.
  parsed.printed = captureStdout([&] {
    parsed.result =
        processArgs(static_cast<int>(storage.size()), argv.data(), &parsed.config, rank);
  });
  return parsed;
}

using Tweak = std::function<void(RunConfig&)>;

// One command line without the program name, and what it should give. Rejected lines carry a null
// tweak, because their config is not compared.
struct ParseCase {
  std::vector<std::string> words;
  // Also decides whether expect may be called: calling an empty std::function throws, so a row
  // marked valid has to supply one.
  bool valid;
  // Applied to the defaults to give the expected config of a valid line.
  Tweak expect;
  // Whether process 0 prints the blank line.
  bool blankLine;
};

// Builds the trace label that identifies a failing row, for example "[-e10 ring gather]". Words
// over 40 characters are cut and end in "...", which keeps the 5000-digit arguments from flooding
// the output.
std::string describe(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words)
    s += (s.empty() ? "" : " ") + (w.size() > 40 ? w.substr(0, 40) + "..." : w);
  return "[" + s + "]";
}

// Parentheses matter here: they ask for 5000 copies of '1', while braces would make a string of
// two characters. This constant and the next must stay above kCases, which reads them while it is
// being initialized; globals in one file are set up from top to bottom.
const std::string kLongDigits(5000, '1');
// As long as the string above but worth only 7. Together they show that a number is refused for
// its value and not for its length: the ones overflow, the leading zeros do no harm.
const std::string kLongZerosThenSeven = std::string(5000, '0') + "7";

// clang-format off
const std::vector<ParseCase> kCases = {
    // The words themselves.
    {{"ring", "gather"}, true, [](RunConfig& c) { c.type = 0; c.operation = 0; }, true},
    {{"fan", "reduce"}, true, [](RunConfig& c) { c.type = 1; c.operation = 1; }, true},
    {{"bidir", "redscat"}, true, [](RunConfig& c) { c.type = 2; c.operation = 2; }, true},
    {{"rec", "gather"}, true, [](RunConfig& c) { c.type = 3; c.operation = 0; }, true},
    {{"buck", "reduce"}, true, [](RunConfig& c) { c.type = 4; c.operation = 1; }, true},
    {{"mpi", "redscat"}, true, [](RunConfig& c) { c.type = 5; c.operation = 2; }, true},
    {{"pipe", "redscat"}, true, [](RunConfig& c) { c.type = 6; c.operation = 2; }, true},
    {{"pipe2", "redscat"}, true,
     [](RunConfig& c) { c.type = 6; c.operation = 2; c.pipeVariant = 0; }, true},
    {{"Ring", "gather"}, false, nullptr, true},
    {{"ring", "Gather"}, false, nullptr, true},
    {{"pipe3", "gather"}, false, nullptr, true},
    {{"ring", "foo"}, false, nullptr, true},
    {{"foo", "gather"}, false, nullptr, true},
    {{"-p", "foo", "gather"}, false, nullptr, false},
    // An option after the TYPE word makes it the TYPE word, and the type an option.
    {{"ring", "-e10", "gather"}, false, nullptr, true},

    // Number options; a later option overrides an earlier one.
    {{"-e100", "-i5", "-t100x3", "rec", "reduce"}, true,
     [](RunConfig& c) {
       // Of "-t100x3", the part before the x is the step size and the part after it the number of
       // steps. The options may come in any order, but they stand before the two words.
       c.numElements = 100; c.numIterations = 5; c.stepSize = 100; c.numSteps = 3;
       c.type = 3; c.operation = 1;
     },
     true},
    {{"-e10", "-e20", "ring", "gather"}, true,
     [](RunConfig& c) { c.numElements = 20; c.type = 0; c.operation = 0; }, true},
    {{"-e", "-i", "ring", "gather"}, true,
     [](RunConfig& c) { c.numElements = 0; c.numIterations = 0; c.type = 0; c.operation = 0; },
     true},
    {{"-e12a", "ring", "gather"}, false, nullptr, true},
    {{"-e-5", "ring", "gather"}, false, nullptr, true},
    {{"-i1.5", "ring", "gather"}, false, nullptr, true},
    {{"-e 5", "ring", "gather"}, false, nullptr, true},
    {{"-o", "ring", "gather"}, true,
     [](RunConfig& c) { c.printResult = 1; c.printRank = 0; c.type = 0; c.operation = 0; }, true},
    {{"-o3", "ring", "gather"}, true,
     [](RunConfig& c) { c.printResult = 1; c.printRank = 3; c.type = 0; c.operation = 0; }, true},
    {{"-o3", "-o", "ring", "gather"}, true,
     [](RunConfig& c) { c.printResult = 1; c.printRank = 0; c.type = 0; c.operation = 0; }, true},
    {{"-o3z", "ring", "gather"}, false, nullptr, true},

    // Digit strings at and beyond the signed 32-bit range.
    {{"-e2147483647", "-i2147483647", "-o2147483647", "mpi", "reduce"}, true,
     [](RunConfig& c) {
       // 2147483647 is the largest signed 32-bit value and must be stored unchanged in all three
       // fields. The rows that follow go past it, beginning with 2147483648, and must be refused
       // instead of wrapping around.
       c.numElements = 2147483647; c.numIterations = 2147483647;
       c.printResult = 1; c.printRank = 2147483647; c.type = 5; c.operation = 1;
     },
     true},
    {{"-e2147483648", "mpi", "reduce"}, false, nullptr, true},
    {{"-i4294967296", "mpi", "reduce"}, false, nullptr, true},
    {{"-o99999999999999999999", "mpi", "reduce"}, false, nullptr, true},
    {{"-t2147483647x2147483647", "mpi", "reduce"}, true,
     [](RunConfig& c) { c.stepSize = 2147483647; c.numSteps = 2147483647; c.type = 5; c.operation = 1; },
     true},
    {{"-t2147483648x1", "mpi", "reduce"}, false, nullptr, true},
    {{"-t1x2147483648", "mpi", "reduce"}, false, nullptr, true},

    // The time-step forms.
    {{"-tx4", "ring", "gather"}, true,
     [](RunConfig& c) { c.stepSize = 0; c.numSteps = 4; c.type = 0; c.operation = 0; }, true},
    {{"-t5x", "ring", "gather"}, true,
     [](RunConfig& c) { c.stepSize = 5; c.numSteps = 0; c.type = 0; c.operation = 0; }, true},
    {{"-t1x2x3", "ring", "gather"}, true,
     [](RunConfig& c) { c.stepSize = 1; c.numSteps = 3; c.type = 0; c.operation = 0; }, true},
    {{"-tx", "ring", "gather"}, true,
     [](RunConfig& c) { c.stepSize = 0; c.numSteps = 0; c.type = 0; c.operation = 0; }, true},
    {{"-t5y2", "ring", "gather"}, false, nullptr, true},
    {{"-t1xyx3", "ring", "gather"}, false, nullptr, true},
    {{"-t1x2z", "ring", "gather"}, false, nullptr, true},
    {{"-t100", "ring", "gather"}, false, nullptr, true},
    {{"-t", "ring", "gather"}, false, nullptr, true},

    // Flags look only at their letter.
    {{"-bogus", "ring", "gather"}, true,
     [](RunConfig& c) { c.blockingSend = 1; c.type = 0; c.operation = 0; }, true},
    {{"-verbose", "ring", "gather"}, true,
     [](RunConfig& c) { c.verifyRoutine = 1; c.type = 0; c.operation = 0; }, true},
    {{"-cx", "-r7", "ring", "gather"}, true,
     [](RunConfig& c) { c.doComputations = 1; c.elementTen = 1; c.type = 0; c.operation = 0; },
     true},
    {{"-print", "ring", "gather"}, true,
     [](RunConfig& c) { c.printable = 1; c.type = 0; c.operation = 0; }, false},
    {{"-b", "-c", "-p", "-r", "-v", "pipe2", "gather"}, true,
     [](RunConfig& c) {
       // Sets five flags at once to show that they do not disturb each other. pipeVariant 0 comes
       // from the word pipe2, and the row expects no blank line because -p is among the flags.
       c.blockingSend = 1; c.doComputations = 1; c.printable = 1; c.elementTen = 1;
       c.verifyRoutine = 1; c.type = 6; c.operation = 0; c.pipeVariant = 0;
     },
     false},
    {{"-x", "ring", "gather"}, false, nullptr, true},
    {{"-B", "ring", "gather"}, false, nullptr, true},
    {{"-", "ring", "gather"}, false, nullptr, true},
    {{"", "ring", "gather"}, false, nullptr, true},
    {{"5", "ring", "gather"}, false, nullptr, true},
    {{"-e5", "b", "ring", "gather"}, false, nullptr, true},
    // An error does not stop the parse: a later -p still silences the blank line.
    {{"-x", "-p", "ring", "gather"}, false, nullptr, false},

    // Very long arguments.
    {{"-e" + kLongDigits, "ring", "gather"}, false, nullptr, true},
    {{"-e" + kLongZerosThenSeven, "ring", "gather"}, true,
     [](RunConfig& c) { c.numElements = 7; c.type = 0; c.operation = 0; }, true},
    {{"-b" + kLongDigits, "ring", "gather"}, true,
     [](RunConfig& c) { c.blockingSend = 1; c.type = 0; c.operation = 0; }, true},
    {{"-t" + kLongDigits + "x3", "ring", "gather"}, false, nullptr, true},
    {{"-t1" + std::string(5000, 'x') + "3", "ring", "gather"}, true,
     [](RunConfig& c) { c.stepSize = 1; c.numSteps = 3; c.type = 0; c.operation = 0; }, true},
    {{kLongDigits, "ring", "gather"}, false, nullptr, true},
    {{"ring" + kLongDigits, "gather"}, false, nullptr, true},
    {{"ring", "gather" + kLongDigits}, false, nullptr, true},
};
// clang-format on

TEST(ProcessArgs, CommandLineTable) {
  for (const ParseCase& tc : kCases) {
    SCOPED_TRACE(describe(tc.words));
    // Rank 1 stands for the processes other than 0. The result and the config must be the same on
    // both, as all processes have to agree on whether to run; only the printed text may differ.
    for (int rank : {0, 1}) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      const Parsed parsed = parse(tc.words, rank);
      EXPECT_EQ(parsed.result, tc.valid ? 0 : 1);
      // The blank line depends on -p and not on validity: most rejected lines still expect it from
      // process 0, while process 1 is expected to print nothing for any row.
      EXPECT_EQ(parsed.printed, rank == 0 && tc.blankLine ? "\n" : "");
      // A rejected line may leave the config partly filled, since parsing goes on after an error,
      // so the fields are compared only for valid lines.
      if (tc.valid) {
        // The expected config is built afresh for each rank, so a tweak applied in one round
        // cannot carry over into the next.
        RunConfig want = defaults();
        tc.expect(want);
        expectSameConfig(want, parsed.config);
      }
    }
  }
}

// Fewer than two words: rejected before anything is set or printed.
TEST(ProcessArgs, FewerThanTwoWordsTouchNothing) {
  // With the program name in front, these lines give an argument count of 1 or 2, less than the 3
  // needed for a type and an operation. A lone "-p" or a lone correct word is turned away just the
  // same.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{}, {"gather"}, {"-p"}, {"ring"}}) {
    SCOPED_TRACE(describe(words));
    // Parsed as process 0, the one that could print, so the empty output below really shows that
    // the rejection comes before the blank line.
    const Parsed parsed = parse(words, 0);
    EXPECT_EQ(parsed.result, 1);
    EXPECT_EQ(parsed.printed, "");
    // The order is expected first, actual second, as in the helper's parameters. Getting the
    // sentinel back shows that not even the defaults were written, unlike a valid line, which
    // starts from them.
    expectSameConfig(sentinel(), parsed.config);
  }
}

// The usage text, byte for byte.
TEST(ArgErr, PrintsTheUsageText) {
  // The comparison is exact, so details that look like slips count too: the space after "Verify
  // routine" and the empty line at the end are part of the expected text. A change to the usage
  // text has to be repeated here.
  const char* const expected =
      "Error in Input!\n"
      "\n"
      "Format: gather [OPTIONS...] TYPE OPERATION\n"
      "OPTIONS:\n"
      "-e#: Number of Elements\n"
      "-i#: Number of Iterations\n"
      "-t#x#: Use Time Steps, Size of Increment, Number of Increments\n"
      "-p: Create a printable format\n"
      "-o: Print results\n"
      "-c: Intersperse with computation\n"
      "-r: Use values of 10 as input elements\n"
      "-b: Use blocking send/recv\n"
      "-v: Verify routine \n"
      "\n"
      "TYPE:\n"
      "ring: Ring\n"
      "pipe: Pipelined\n"
      "fan: Fan-in/Fan-out\n"
      "bidir: Bidirectional Exchange\n"
      "rec: Recursive Halving\n"
      "buck: Bucket\n"
      "mpi: MPI_Reduceall\n"
      "\n"
      "OPERATION:\n"
      "gather: All-Gather\n"
      "reduce: All-Reduce\n"
      "redscat: Reduce-Scatter\n"
      "\n";
  // argErr is handed over as the function to run, not called here, so that its output is produced
  // while the capture is active.
  EXPECT_EQ(captureStdout(argErr), expected);
}

}  // namespace
