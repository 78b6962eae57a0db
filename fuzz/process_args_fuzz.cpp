// libFuzzer target for the command-line parser. The input is a command line,
// one word per line (the program name is added in front). Every parse is
// checked against the invariants of a valid configuration and against a
// straightforward reference parser written from the option rules (the TYPE
// words it takes from the registry, as the parser does), and the parser's
// output on process 0 must be exactly its one blank line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gather/run_config.h"
#include "gather/selection.h"

namespace {

[[noreturn]] void disagree(const char* what, const std::vector<std::string>& words) {
  std::fprintf(stderr, "process_args_fuzz: %s for the command line:", what);
  for (const std::string& w : words) std::fprintf(stderr, " [%s]", w.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

// ---- Reference parser: the rules, one at a time, no shared code ----

bool allDigits(const char* s) {
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Value of a digit string; false when it exceeds a signed 32-bit integer.
bool digitValue(const char* s, std::size_t length, std::int32_t* out) {
  long long value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > 2147483647LL) return false;
  }
  *out = static_cast<std::int32_t>(value);
  return true;
}

int referenceParse(int argc, char** argv, RunConfig* c) {
  if (argc <= 2) return 1;
  *c = RunConfig{1000, 10, -1, -1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  int result = 0;
  for (int i = 1; i < argc - 2; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') {
      result = 1;
      continue;
    }
    const char* rest = a + 2;
    const std::size_t restLength = std::strlen(rest);
    switch (a[1]) {
      case 'b': c->blockingSend = 1; break;
      case 'c': c->doComputations = 1; break;
      case 'p': c->printable = 1; break;
      case 'r': c->elementTen = 1; break;
      case 'v': c->verifyRoutine = 1; break;
      case 'e':
        if (!allDigits(rest) || !digitValue(rest, restLength, &c->numElements)) result = 1;
        break;
      case 'i':
        if (!allDigits(rest) || !digitValue(rest, restLength, &c->numIterations)) result = 1;
        break;
      case 'o':
        c->printResult = 1;
        if (!allDigits(rest) || !digitValue(rest, restLength, &c->printRank)) result = 1;
        break;
      case 't': {
        // Digits and x only; step size before the first x, step count after
        // the last. Without an x the step count is undefined: an error here.
        const char* firstX = std::strchr(rest, 'x');
        const char* lastX = std::strrchr(rest, 'x');
        bool ok = firstX != nullptr;
        for (const char* p = rest; *p; ++p) {
          if (*p != 'x' && (*p < '0' || *p > '9')) ok = false;
        }
        std::int32_t stepSize = 0;
        std::int32_t numSteps = 0;
        if (ok) {
          ok = digitValue(rest, firstX - rest, &stepSize) &&
               digitValue(lastX + 1, std::strlen(lastX + 1), &numSteps);
        }
        if (ok) {
          c->stepSize = stepSize;
          c->numSteps = numSteps;
        } else {
          result = 1;
        }
        break;
      }
      default: result = 1;
    }
  }
  const std::string type = argv[argc - 2];
  bool typeFound = false;
  for (const TypeMatch& t : typeWords()) {
    if (type == t.word->word) {
      c->type = t.algorithm->code;
      c->pipeVariant = t.word->pipeVariant;
      typeFound = true;
    }
  }
  if (!typeFound) result = 1;
  const std::string operation = argv[argc - 1];
  if (operation == "gather") {
    c->operation = 0;
  } else if (operation == "reduce") {
    c->operation = 1;
  } else if (operation == "redscat") {
    c->operation = 2;
  } else {
    result = 1;
  }
  return result;
}

bool isFlag(std::int32_t value) { return value == 0 || value == 1; }

void checkInvariants(const RunConfig& c, const std::vector<std::string>& words) {
  if (!isFlag(c.blockingSend) || !isFlag(c.printable) || !isFlag(c.printResult) ||
      !isFlag(c.doComputations) || !isFlag(c.elementTen) || !isFlag(c.verifyRoutine)) {
    disagree("a flag field outside 0/1", words);
  }
  if (c.type < 0 || c.type >= kAlgorithmCount) disagree("type outside the codes", words);
  if (c.operation < 0 || c.operation > 2) disagree("operation outside 0..2", words);
  if (c.numElements < 0 || c.numIterations < 0 || c.numSteps < 0 || c.stepSize < 0 ||
      c.printRank < 0) {
    disagree("a negative digit field", words);
  }
  const TypeMatch match = findTypeWord(words[words.size() - 2]);
  if (match.word == nullptr || c.type != match.algorithm->code) {
    disagree("a type that is not its word's code", words);
  }
  if (c.pipeVariant != match.word->pipeVariant) disagree("pipeVariant not its word's", words);
}

// The parser's standard output goes to a file, so its one blank line can be
// checked.
int captured = -1;

std::string takeOutput() {
  std::fflush(stdout);
  std::string text;
  char buffer[256];
  lseek(captured, 0, SEEK_SET);
  ssize_t got;
  while ((got = read(captured, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  if (ftruncate(captured, 0) != 0) std::abort();
  lseek(captured, 0, SEEK_SET);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/gather-fuzz-stdout.XXXXXX";
  captured = mkstemp(path);
  if (captured < 0) std::abort();
  unlink(path);
  std::fflush(stdout);
  dup2(captured, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"gather"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(word);
  if (words.size() > 64) return -1;  // not worth exploring

  // Each word as the program sees it: a C string, cut at an embedded NUL.
  std::vector<std::string> seen;
  std::vector<char*> argv;
  for (const std::string& w : words) seen.push_back(std::string(w.c_str()));
  for (std::string& w : seen) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(seen.size());

  RunConfig parsed;
  std::memset(&parsed, 0x5a, sizeof parsed);
  const int result = processArgs(argc, argv.data(), &parsed, 1);
  if (!takeOutput().empty()) disagree("output on a process other than 0", seen);

  RunConfig atZero;
  std::memset(&atZero, 0x5a, sizeof atZero);
  const int resultAtZero = processArgs(argc, argv.data(), &atZero, 0);
  const std::string output = takeOutput();
  if (resultAtZero != result) disagree("a different verdict on process 0", seen);

  RunConfig expected;
  std::memset(&expected, 0x5a, sizeof expected);
  const int expectedResult = referenceParse(argc, argv.data(), &expected);
  if (result != 0 && result != 1) disagree("a result other than 0 or 1", seen);
  if (result != expectedResult) disagree("a verdict the reference parser does not share", seen);

  // One blank line on process 0 once the TYPE word is read, unless -p.
  const bool blankLine = argc > 2 && expected.printable == 0;
  if (output != (blankLine ? "\n" : "")) disagree("output other than the one blank line", seen);

  if (result == 0) {
    checkInvariants(parsed, seen);
    if (!(parsed == expected)) {
      disagree("fields the reference parser does not share", seen);
    }
    if (!(parsed == atZero)) {
      disagree("different fields on process 0", seen);
    }
  }
  return 0;
}
