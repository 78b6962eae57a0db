/*
 * Fills a RunConfig in one pass over argv: defaults first, then the options, then the last two
 * words as TYPE and OPERATION. The helpers report an error by returning false, and processArgs
 * folds these into one verdict without stopping, so a bad word does not keep later ones from being
 * applied. The usage text is built separately and takes its TYPE lines from the registry.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "gather/run_config.h"
#include "gather/selection.h"

namespace {

// A type or operation of -1 matches no code; it stays when the word is not recognised, and the
// parse then returns 1.
constexpr RunConfig kDefaults = {
    .numElements = 1000,
    .numIterations = 10,
    .type = -1,
    .operation = -1,
    .blockingSend = 0,
    .numSteps = 1,
    .stepSize = 0,
    .printable = 0,
    .printResult = 0,
    .doComputations = 0,
    .elementTen = 0,
    .printRank = 0,
    .verifyRoutine = 0,
    .pipeVariant = 1,
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a digit string (0 for the empty string). False when a character
// is not a digit or the value does not fit a signed 32-bit integer.
bool parseDigits(std::string_view digits, std::int32_t* value) {
  // The 64-bit total is tested after each digit, so a long string cannot overflow it: 2147483648
  // gives 214748364 after nine digits, then a value one above the limit. A rejected number leaves
  // *value as it was.
  std::int64_t v = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<std::int32_t>::max()) return false;
  }
  *value = static_cast<std::int32_t>(v);
  return true;
}

// "-t#x#": step size from the digits before the first x, step count from the
// digits after the last x. Without any x the step count is undefined, which
// counts as an error.
bool parseTimeSteps(std::string_view body, RunConfig* config) {
  const auto first = body.find('x');
  if (first == std::string_view::npos) return false;
  const auto last = body.rfind('x');
  // Covers only the stretch between the outer x's, since parseDigits checks both ends: 5x9x3 gives
  // step size 5 and count 3, and the 9 is checked but dropped.
  for (std::size_t i = first; i < last; ++i) {
    if (body[i] != 'x' && !isDigit(body[i])) return false;
  }
  // Locals keep the pair together: if either number is rejected, neither field changes.
  std::int32_t stepSize = 0;
  std::int32_t numSteps = 0;
  if (!parseDigits(body.substr(0, first), &stepSize)) return false;
  if (!parseDigits(body.substr(last + 1), &numSteps)) return false;
  config->stepSize = stepSize;
  config->numSteps = numSteps;
  return true;
}

// One option argument; false when it is erroneous.
bool parseOption(std::string_view arg, RunConfig* config) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const std::string_view body = arg.substr(2);
  switch (arg[1]) {
    case 'b':
      config->blockingSend = 1;
      return true;
    case 'c':
      // Shown in the header only: nothing else reads it.
      config->doComputations = 1;
      return true;
    case 'p':
      config->printable = 1;
      return true;
    case 'r':
      config->elementTen = 1;
      return true;
    case 'v':
      config->verifyRoutine = 1;
      return true;
    case 'e':
      return parseDigits(body, &config->numElements);
    case 'i':
      return parseDigits(body, &config->numIterations);
    case 'o':
      // Set before the digits are parsed; a bare -o has an empty body, which parses as rank 0.
      config->printResult = 1;
      return parseDigits(body, &config->printRank);
    case 't':
      return parseTimeSteps(body, config);
    default:
      return false;
  }
}

}  // namespace

int processArgs(int argc, char** argv, RunConfig* config, int rank) {
  // Returns before config is written, so the caller's contents remain.
  if (argc <= 2) return 1;
  *config = kDefaults;
  bool error = false;

  const int typeIndex = argc - 2;
  for (int i = 1; i < typeIndex; ++i) {
    if (!parseOption(argv[i], config)) error = true;
  }

  const TypeMatch match = findTypeWord(argv[typeIndex]);
  if (match.word != nullptr) {
    config->type = match.algorithm->code;
    config->pipeVariant = match.word->pipeVariant;
  } else {
    error = true;
  }

  // Must follow the option loop, which settles printable; an error found so far does not suppress
  // the line.
  if (config->printable == 0 && rank == 0) std::printf("\n");

  const std::string_view operationWord = argv[argc - 1];
  bool operationFound = false;
  // The index is stored as the operation code, so the operations table must be in OperationCode
  // order.
  for (int op = 0; op < kOperationCount; ++op) {
    if (operationWord == operations[op].word) {
      config->operation = op;
      operationFound = true;
    }
  }
  if (!operationFound) error = true;

  return error ? 1 : 0;
}

void argErr() {
  std::string text =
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
      "TYPE:\n";
  // Words with a null usage are left out of the list.
  for (const TypeMatch& t : typeWords()) {
    if (t.word->usage != nullptr) text += std::string(t.word->word) + ": " + t.word->usage + "\n";
  }
  text +=
      "\n"
      "OPERATION:\n"
      "gather: All-Gather\n"
      "reduce: All-Reduce\n"
      "redscat: Reduce-Scatter\n"
      "\n";
  std::fputs(text.c_str(), stdout);
}
