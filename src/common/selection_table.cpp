#include "gather/partition.h"
#include "gather/routines.h"
#include "gather/selection.h"

namespace {

constexpr Collective vec(const char* name, VectorRoutine fn, VectorRecorder record,
                         ScratchNeed scratch, ProcessRule rule = ProcessRule::kAny,
                         bool readsPipeVariant = false) {
  return {name, fn, nullptr, rule, record, nullptr, scratch, readsPipeVariant};
}
constexpr Collective rs(const char* name, RedscatRoutine fn, RedscatRecorder record,
                        ScratchNeed scratch, ProcessRule rule = ProcessRule::kAny,
                        bool readsPipeVariant = false) {
  return {name, nullptr, fn, rule, nullptr, record, scratch, readsPipeVariant};
}
// A hand-written routine: its name, itself and the recorder its forms macro
// defines beside it.
#define HAND_WRITTEN(routine) #routine, routine, routine##_record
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
   {{{vec(HAND_WRITTEN(ring_gather), kTwoVectors), vec(HAND_WRITTEN(b_ring_gather), kTwoVectors)},
     {vec(HAND_WRITTEN(ring_reduce), kTwoVectors), vec(HAND_WRITTEN(b_ring_reduce), kTwoVectors)},
     {rs(HAND_WRITTEN(ring_redscat), kTwoVectors), rs(HAND_WRITTEN(b_ring_redscat), kTwoVectors)}}}},
  // pipe2 runs the same cells with pipeVariant 0: the routines that read it
  // distribute (all-gather) or reduce (reduce-scatter) over a tree instead.
  {kPipe, "Pipeline", {word("pipe", "Pipelined"), {"pipe2", 0, nullptr, "the tree distribution"}},
   {{{vec(HAND_WRITTEN(pipe_gather), kVector, ProcessRule::kPowerOfTwoUnlessLinear, true),
      vec(HAND_WRITTEN(b_pipe_gather), kVector)},
     {vec(HAND_WRITTEN(pipe_reduce), kVector), vec(HAND_WRITTEN(b_pipe_reduce), kVector)},
     {rs(HAND_WRITTEN(pipe_redscat), kTwoVectors, ProcessRule::kAny, true),
      rs(HAND_WRITTEN(b_pipe_redscat), kTwoVectors)}}}},
  {kFan, "Fan-in Fan-out", {word("fan", "Fan-in/Fan-out"), kNoWord},
   {{{vec(HAND_WRITTEN(fan_gather), kResult), vec(HAND_WRITTEN(b_fan_gather), kResult)},
     {vec(HAND_WRITTEN(fan_reduce), kVector), vec(HAND_WRITTEN(b_fan_reduce), kVector)},
     {rs(HAND_WRITTEN(fan_redscat), kTwoVectors), rs(HAND_WRITTEN(b_fan_redscat), kTwoVectors)}}}},
  {kBidir, "Bi-Directional", {word("bidir", "Bidirectional Exchange"), kNoWord},
   {{{vec(HAND_WRITTEN(bidir_gather), kTwoResults, kPow2), vec(HAND_WRITTEN(b_bidir_gather), kTwoResults, kPow2)},
     {vec(HAND_WRITTEN(bidir_reduce), kVector, kPow2), vec(HAND_WRITTEN(b_bidir_reduce), kVector, kPow2)},
     {rs(HAND_WRITTEN(bidir_redscat), kVector, kPow2), rs(HAND_WRITTEN(b_bidir_redscat), kVector, kPow2)}}}},
  {kRec, "Recursive-Halving", {word("rec", "Recursive Halving"), kNoWord},
   {{{vec(HAND_WRITTEN(rec_gather), kTwoResults, kPow2), vec(HAND_WRITTEN(b_rec_gather), kTwoResults, kPow2)},
     {vec(HAND_WRITTEN(rec_reduce), kTwoVectors, kPow2), vec(HAND_WRITTEN(b_rec_reduce), kTwoVectors, kPow2)},
     {rs(HAND_WRITTEN(rec_redscat), kTwoVectors, kPow2), rs(HAND_WRITTEN(b_rec_redscat), kTwoVectors, kPow2)}}}},
  {kBuck, "Bucket", {word("buck", "Bucket"), kNoWord},
   {{{vec(HAND_WRITTEN(buck_gather), kTwoResults), vec(HAND_WRITTEN(b_buck_gather), kTwoResults)},
     {vec(HAND_WRITTEN(buck_reduce), kTwoBlocks), vec(HAND_WRITTEN(b_buck_reduce), kTwoBlocks)},
     {rs(HAND_WRITTEN(buck_redscat), kTwoVectors), rs(HAND_WRITTEN(b_buck_redscat), kTwoVectors)}}}},
  // The library's collectives have one form, whatever blockingSend says.
  {kMpi, "MPI", {word("mpi", "MPI_Reduceall"), kNoWord},
   {{{vec("mpi_gather", mpi_gather, nullptr, kLibraryResult), vec("mpi_gather", mpi_gather, nullptr, kLibraryResult)},
     {vec("mpi_reduce", mpi_reduce, nullptr, kLibraryVector), vec("mpi_reduce", mpi_reduce, nullptr, kLibraryVector)},
     {rs("mpi_redscat", mpi_redscat, nullptr, kLibraryVector), rs("mpi_redscat", mpi_redscat, nullptr, kLibraryVector)}}}},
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
