// The algorithm registry and the selection table drawn from it: every TYPE
// word with its code, title, usage line and table cells, each cell a
// non-blocking and a blocking form with the process counts it runs on and the
// scratch it allocates. The parser, the header, the refusals, the memory
// estimate, the tests' routine lists, the fuzz target and (through the file
// the build writes, gather_registry) the sweep all read it here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gather/routines.h"
#include "gather/run_config.h"

using VectorRoutine = VectorRoutineType*;
using RedscatRoutine = RedscatRoutineType*;
using VectorRecorder = VectorRecorderType*;
using RedscatRecorder = RedscatRecorderType*;

// Which process counts a routine can run on.
enum class ProcessRule {
  kAny,
  kPowerOfTwo,              // 2, 4, 8, ...
  kPowerOfTwoUnlessLinear,  // as kPowerOfTwo when pipeVariant is not 1
};

// The most doubles a routine allocates on entry, on any process, for n
// elements on p processes: vectors x n + results x n x p + blocks x (n / p + 1).
// The few ints some routines add (p or so) are left out.
struct ScratchNeed {
  int vectors = 0;
  int results = 0;
  int blocks = 0;
};

constexpr std::int64_t scratchDoubles(ScratchNeed need, std::int64_t n, int p) {
  return need.vectors * n + need.results * n * p + need.blocks * (n / p + 1);
}

// One routine: exactly one of vector and redscat is set (by the column), and
// the recorder of the same kind beside it, except for the library's own
// collectives, which have none.
struct Collective {
  const char* name;
  VectorRoutine vector;
  RedscatRoutine redscat;
  ProcessRule rule;
  VectorRecorder recordVector;
  RedscatRecorder recordRedscat;
  ScratchNeed scratch{};
  // It reads pipeVariant, so the two words of its row run different routines.
  bool readsPipeVariant = false;
};

struct TableCell {
  Collective nonBlocking;
  Collective blocking;
};

// A word of the command line's TYPE position.
struct TypeWord {
  const char* word;          // nullptr for a row's absent second word
  std::int32_t pipeVariant;  // what the word sets pipeVariant to
  const char* usage;         // its line in the usage text, or nullptr for none
  const char* variant;       // what a second word selects, named in refusals
};

// One algorithm: a row of the registry.
struct Algorithm {
  std::int32_t code;  // the run configuration's type
  const char* title;  // the title line is this, one blank and the operation's title
  std::array<TypeWord, 2> words;
  std::array<TableCell, kOperationCount> cells;
};

// One OPERATION word, indexed by its code.
struct Operation {
  const char* word;   // "redscat"
  const char* title;  // "Reduce-Scatter", the end of the title line
  const char* name;   // "reduce-scatter", in messages
};

using Registry = std::array<Algorithm, kAlgorithmCount>;
using SelectionTable = std::array<std::array<TableCell, kOperationCount>, kAlgorithmCount>;

// In the order of the usage text, which is not the order of the codes.
extern const Registry algorithms;
extern const std::array<Operation, kOperationCount> operations;
// The registry's cells by type (row) and operation (column).
extern const SelectionTable selectionTable;

// The row whose code is type.
const Algorithm& algorithmOf(int type);

// The TYPE word as the parser matched it: its row and word.
struct TypeMatch {
  const Algorithm* algorithm;
  const TypeWord* word;
};
// The registry's match for word, or {nullptr, nullptr}; case matters.
TypeMatch findTypeWord(std::string_view word);

// Every TYPE word with its row, in the registry's order.
std::vector<TypeMatch> typeWords();

// The word that type and pipeVariant came from ("pipe2" for type 6, variant 0).
const TypeWord& typeWordOf(int type, int pipeVariant);

// The routine that type, operation and blockingSend pick.
const Collective& selectRoutine(const SelectionTable& table, const RunConfig* config);

// The rule a routine applies with this pipeVariant: kAny or kPowerOfTwo.
ProcessRule effectiveRule(const Collective& routine, int pipeVariant);

// What a rule asks for, as refusals say it ("a power-of-two number of processes
// of at least 2"); empty for kAny.
const char* processRuleText(ProcessRule rule);

// Whether the routine can run on size processes with this configuration.
bool admitsProcessCount(const Collective& routine, const RunConfig* config, int size);

// Calls the routine with the contract's arguments; recvCounts is used by
// reduce-scatter routines only.
int invoke(const Collective& routine, const double* input, double* result, const RunConfig* config,
           int rank, int size, const int* recvCounts);

// "Recursive-Halving Reduce" and the like, the title line of the header.
std::string routineTitle(int type, int operation);
