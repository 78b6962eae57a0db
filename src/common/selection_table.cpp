#include "gather/partition.h"
#include "gather/routines.h"
#include "gather/selection.h"

namespace {

constexpr Collective vec(const char* name, VectorRoutine fn, ScratchNeed scratch,
                         ProcessRule rule = ProcessRule::kAny, bool readsPipeVariant = false) {
  return {name, fn, nullptr, rule, scratch, readsPipeVariant};
}
constexpr Collective rs(const char* name, RedscatRoutine fn, ScratchNeed scratch,
                        ProcessRule rule = ProcessRule::kAny, bool readsPipeVariant = false) {
  return {name, nullptr, fn, rule, scratch, readsPipeVariant};
}
constexpr ProcessRule kPow2 = ProcessRule::kPowerOfTwo;

// Scratch by the vectors each routine allocates on entry (see its file).
constexpr ScratchNeed kVector{.vectors = 1};
constexpr ScratchNeed kTwoVectors{.vectors = 2};
constexpr ScratchNeed kResult{.results = 1};
constexpr ScratchNeed kTwoResults{.results = 2};
constexpr ScratchNeed kTwoBlocks{.blocks = 2};
// The library's collectives keep their scratch to themselves; assume one
// vector of the largest length they handle.
constexpr ScratchNeed kLibraryVector = kVector;
constexpr ScratchNeed kLibraryResult = kResult;

constexpr TypeWord word(const char* text, const char* usage) {
  return {text, 1, usage, nullptr};
}
constexpr TypeWord kNoWord{nullptr, 1, nullptr, nullptr};

// One row per algorithm, in the order the usage text lists them. Adding an
// algorithm: its three routine files, their declarations and one row here.
// clang-format off
constexpr Registry kRegistry = {{
  {kRing, "Ring", {word("ring", "Ring"), kNoWord},
   {{{vec("ring_gather", ring_gather, kTwoVectors), vec("b_ring_gather", b_ring_gather, kTwoVectors)},
     {vec("ring_reduce", ring_reduce, kTwoVectors), vec("b_ring_reduce", b_ring_reduce, kTwoVectors)},
     {rs("ring_redscat", ring_redscat, kTwoVectors), rs("b_ring_redscat", b_ring_redscat, kTwoVectors)}}}},
  // pipe2 runs the same cells with pipeVariant 0: the routines that read it
  // distribute (all-gather) or reduce (reduce-scatter) over a tree instead.
  {kPipe, "Pipeline", {word("pipe", "Pipelined"), {"pipe2", 0, nullptr, "the tree distribution"}},
   {{{vec("pipe_gather", pipe_gather, kVector, ProcessRule::kPowerOfTwoUnlessLinear, true),
      vec("b_pipe_gather", b_pipe_gather, kVector)},
     {vec("pipe_reduce", pipe_reduce, kVector), vec("b_pipe_reduce", b_pipe_reduce, kVector)},
     {rs("pipe_redscat", pipe_redscat, kTwoVectors, ProcessRule::kAny, true),
      rs("b_pipe_redscat", b_pipe_redscat, kTwoVectors)}}}},
  {kFan, "Fan-in Fan-out", {word("fan", "Fan-in/Fan-out"), kNoWord},
   {{{vec("fan_gather", fan_gather, kResult), vec("b_fan_gather", b_fan_gather, kResult)},
     {vec("fan_reduce", fan_reduce, kVector), vec("b_fan_reduce", b_fan_reduce, kVector)},
     {rs("fan_redscat", fan_redscat, kTwoVectors), rs("b_fan_redscat", b_fan_redscat, kTwoVectors)}}}},
  {kBidir, "Bi-Directional", {word("bidir", "Bidirectional Exchange"), kNoWord},
   {{{vec("bidir_gather", bidir_gather, kTwoResults, kPow2), vec("b_bidir_gather", b_bidir_gather, kTwoResults, kPow2)},
     {vec("bidir_reduce", bidir_reduce, kVector, kPow2), vec("b_bidir_reduce", b_bidir_reduce, kVector, kPow2)},
     {rs("bidir_redscat", bidir_redscat, kVector, kPow2), rs("b_bidir_redscat", b_bidir_redscat, kVector, kPow2)}}}},
  {kRec, "Recursive-Halving", {word("rec", "Recursive Halving"), kNoWord},
   {{{vec("rec_gather", rec_gather, kTwoResults, kPow2), vec("b_rec_gather", b_rec_gather, kTwoResults, kPow2)},
     {vec("rec_reduce", rec_reduce, kTwoVectors, kPow2), vec("b_rec_reduce", b_rec_reduce, kTwoVectors, kPow2)},
     {rs("rec_redscat", rec_redscat, kTwoVectors, kPow2), rs("b_rec_redscat", b_rec_redscat, kTwoVectors, kPow2)}}}},
  {kBuck, "Bucket", {word("buck", "Bucket"), kNoWord},
   {{{vec("buck_gather", buck_gather, kTwoResults), vec("b_buck_gather", b_buck_gather, kTwoResults)},
     {vec("buck_reduce", buck_reduce, kTwoBlocks), vec("b_buck_reduce", b_buck_reduce, kTwoBlocks)},
     {rs("buck_redscat", buck_redscat, kTwoVectors), rs("b_buck_redscat", b_buck_redscat, kTwoVectors)}}}},
  // The library's collectives have one form, whatever blockingSend says.
  {kMpi, "MPI", {word("mpi", "MPI_Reduceall"), kNoWord},
   {{{vec("mpi_gather", mpi_gather, kLibraryResult), vec("mpi_gather", mpi_gather, kLibraryResult)},
     {vec("mpi_reduce", mpi_reduce, kLibraryVector), vec("mpi_reduce", mpi_reduce, kLibraryVector)},
     {rs("mpi_redscat", mpi_redscat, kLibraryVector), rs("mpi_redscat", mpi_redscat, kLibraryVector)}}}},
}};
// clang-format on

constexpr bool codesCoverTheTable(const Registry& registry) {
  std::array<int, kAlgorithmCount> seen{};
  for (const Algorithm& a : registry) {
    if (a.code < 0 || a.code >= kAlgorithmCount) return false;
    ++seen[a.code];
  }
  for (int count : seen) {
    if (count != 1) return false;
  }
  return true;
}
static_assert(codesCoverTheTable(kRegistry), "every type code has exactly one registry row");

constexpr SelectionTable tableOf(const Registry& registry) {
  SelectionTable table{};
  for (const Algorithm& a : registry) table[a.code] = a.cells;
  return table;
}

}  // namespace

const Registry algorithms = kRegistry;
const std::array<Operation, kOperationCount> operations = {{
    {"gather", "All-Gather", "all-gather"},
    {"reduce", "Reduce", "all-reduce"},
    {"redscat", "Reduce-Scatter", "reduce-scatter"},
}};
const SelectionTable selectionTable = tableOf(kRegistry);

const Algorithm& algorithmOf(int type) {
  for (const Algorithm& a : algorithms) {
    if (a.code == type) return a;
  }
  return algorithms[0];
}

TypeMatch findTypeWord(std::string_view text) {
  for (const TypeMatch& t : typeWords()) {
    if (text == t.word->word) return t;
  }
  return {nullptr, nullptr};
}

std::vector<TypeMatch> typeWords() {
  std::vector<TypeMatch> all;
  for (const Algorithm& a : algorithms) {
    for (const TypeWord& w : a.words) {
      if (w.word != nullptr) all.push_back({&a, &w});
    }
  }
  return all;
}

const TypeWord& typeWordOf(int type, int pipeVariant) {
  const Algorithm& a = algorithmOf(type);
  for (const TypeWord& w : a.words) {
    if (w.word != nullptr && w.pipeVariant == pipeVariant) return w;
  }
  return a.words[0];
}

const Collective& selectRoutine(const SelectionTable& table, const RunConfig* config) {
  const TableCell& cell = table[config->type][config->operation];
  return config->blockingSend ? cell.blocking : cell.nonBlocking;
}

ProcessRule effectiveRule(const Collective& routine, int pipeVariant) {
  if (routine.rule == ProcessRule::kPowerOfTwoUnlessLinear) {
    return pipeVariant == 1 ? ProcessRule::kAny : ProcessRule::kPowerOfTwo;
  }
  return routine.rule;
}

const char* processRuleText(ProcessRule rule) {
  return rule == ProcessRule::kAny ? "" : "a power-of-two number of processes of at least 2";
}

bool admitsProcessCount(const Collective& routine, const RunConfig* config, int size) {
  switch (effectiveRule(routine, config->pipeVariant)) {
    case ProcessRule::kAny:
      return size >= 1;
    case ProcessRule::kPowerOfTwo:
    case ProcessRule::kPowerOfTwoUnlessLinear:
      return size >= 2 && isPowerOfTwo(size);
  }
  return false;
}

int invoke(const Collective& routine, const double* input, double* result, const RunConfig* config,
           int rank, int size, const int* recvCounts) {
  if (routine.redscat != nullptr) {
    return routine.redscat(input, result, config, rank, size, recvCounts);
  }
  return routine.vector(input, result, config, rank, size);
}

std::string routineTitle(int type, int operation) {
  return std::string(algorithmOf(type).title) + " " + operations[operation].title;
}
