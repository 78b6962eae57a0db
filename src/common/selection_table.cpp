/*
 * Maps a run configuration to one routine and calls it. selectRoutine indexes the table by type
 * and operation and takes the blocking or non-blocking entry, admitsProcessCount tests that
 * entry's rule against the process count, and invoke calls through its function pointer. vec and
 * rs each set one of the two routine pointers and null the other, and invoke relies on that to
 * tell the two signatures apart.
 */
#include "gather/partition.h"
#include "gather/routines.h"
#include "gather/selection.h"

namespace {

// The initialiser is positional, so a member added to or moved within Collective must be mirrored
// here and in rs. Leaving out the rule admits any process count.
constexpr Collective vec(const char* name, VectorRoutine fn, VectorRecorder record,
                         ProcessRule rule = ProcessRule::kAny) {
  return {name, fn, nullptr, rule, record, nullptr};
}
constexpr Collective rs(const char* name, RedscatRoutine fn, RedscatRecorder record,
                        ProcessRule rule = ProcessRule::kAny) {
  return {name, nullptr, fn, rule, nullptr, record};
}
// A hand-written routine: its name, itself and the recorder its forms macro
// defines beside it.
#define HAND_WRITTEN(routine) #routine, routine, routine##_record
constexpr ProcessRule kPow2 = ProcessRule::kPowerOfTwo;

}  // namespace

// clang-format off
const SelectionTable selectionTable = {{
  /* ring  */ {{{vec(HAND_WRITTEN(ring_gather)), vec(HAND_WRITTEN(b_ring_gather))},
                {vec(HAND_WRITTEN(ring_reduce)), vec(HAND_WRITTEN(b_ring_reduce))},
                {rs(HAND_WRITTEN(ring_redscat)), rs(HAND_WRITTEN(b_ring_redscat))}}},
  /* fan   */ {{{vec(HAND_WRITTEN(fan_gather)), vec(HAND_WRITTEN(b_fan_gather))},
                {vec(HAND_WRITTEN(fan_reduce)), vec(HAND_WRITTEN(b_fan_reduce))},
                {rs(HAND_WRITTEN(fan_redscat)), rs(HAND_WRITTEN(b_fan_redscat))}}},
  /* bidir */ {{{vec(HAND_WRITTEN(bidir_gather), kPow2), vec(HAND_WRITTEN(b_bidir_gather), kPow2)},
                {vec(HAND_WRITTEN(bidir_reduce), kPow2), vec(HAND_WRITTEN(b_bidir_reduce), kPow2)},
                {rs(HAND_WRITTEN(bidir_redscat), kPow2), rs(HAND_WRITTEN(b_bidir_redscat), kPow2)}}},
  /* rec   */ {{{vec(HAND_WRITTEN(rec_gather), kPow2), vec(HAND_WRITTEN(b_rec_gather), kPow2)},
                {vec(HAND_WRITTEN(rec_reduce), kPow2), vec(HAND_WRITTEN(b_rec_reduce), kPow2)},
                {rs(HAND_WRITTEN(rec_redscat), kPow2), rs(HAND_WRITTEN(b_rec_redscat), kPow2)}}},
  /* buck  */ {{{vec(HAND_WRITTEN(buck_gather)), vec(HAND_WRITTEN(b_buck_gather))},
                {vec(HAND_WRITTEN(buck_reduce)), vec(HAND_WRITTEN(b_buck_reduce))},
                {rs(HAND_WRITTEN(buck_redscat)), rs(HAND_WRITTEN(b_buck_redscat))}}},
  /* mpi   */ {{{vec("mpi_gather", mpi_gather, nullptr), vec("mpi_gather", mpi_gather, nullptr)},
                {vec("mpi_reduce", mpi_reduce, nullptr), vec("mpi_reduce", mpi_reduce, nullptr)},
                {rs("mpi_redscat", mpi_redscat, nullptr), rs("mpi_redscat", mpi_redscat, nullptr)}}},
  /* pipe  */ {{{vec(HAND_WRITTEN(pipe_gather), ProcessRule::kPowerOfTwoUnlessLinear), vec(HAND_WRITTEN(b_pipe_gather))},
                {vec(HAND_WRITTEN(pipe_reduce)), vec(HAND_WRITTEN(b_pipe_reduce))},
                {rs(HAND_WRITTEN(pipe_redscat)), rs(HAND_WRITTEN(b_pipe_redscat))}}},
}};
// clang-format on

const Collective& selectRoutine(const SelectionTable& table, const RunConfig* config) {
  // Neither index is checked, so type and operation must already be in range. The result refers
  // into the table, which has to outlive it. In the mpi row both forms name the same routine, so
  // blockingSend changes nothing there.
  const TableCell& cell = table[config->type][config->operation];
  return config->blockingSend ? cell.blocking : cell.nonBlocking;
}

bool admitsProcessCount(const Collective& routine, const RunConfig* config, int size) {
  switch (routine.rule) {
    case ProcessRule::kAny:
      return size >= 1;
    case ProcessRule::kPowerOfTwo:
      // One process is refused although 1 is a power of two: 8 passes, while 1 and 6 do not.
      return size >= 2 && isPowerOfTwo(size);
    case ProcessRule::kPowerOfTwoUnlessLinear:
      // Variant 1 skips the test, so it runs on 6 processes where another variant is refused.
      return config->pipeVariant == 1 || (size >= 2 && isPowerOfTwo(size));
  }
  return false;
}

int invoke(const Collective& routine, const double* input, double* result, const RunConfig* config,
           int rank, int size, const int* recvCounts) {
  // Only the redscat signature takes recvCounts; for a vector routine it is dropped, so its value
  // does not matter there.
  if (routine.redscat != nullptr) {
    return routine.redscat(input, result, config, rank, size, recvCounts);
  }
  return routine.vector(input, result, config, rank, size);
}

const char* routineTitle(int type, int operation) {
  // Rows and columns follow the same type and operation order as selectionTable, so a new
  // algorithm needs its row at the same position in both.
  static constexpr const char* kTitles[kAlgorithmCount][kOperationCount] = {
      {"Ring All-Gather", "Ring Reduce", "Ring Reduce-Scatter"},
      {"Fan-in Fan-out All-Gather", "Fan-in Fan-out Reduce", "Fan-in Fan-out Reduce-Scatter"},
      {"Bi-Directional All-Gather", "Bi-Directional Reduce", "Bi-Directional Reduce-Scatter"},
      {"Recursive-Halving All-Gather", "Recursive-Halving Reduce",
       "Recursive-Halving Reduce-Scatter"},
      {"Bucket All-Gather", "Bucket Reduce", "Bucket Reduce-Scatter"},
      {"MPI All-Gather", "MPI Reduce", "MPI Reduce-Scatter"},
      {"Pipeline All-Gather", "Pipeline Reduce", "Pipeline Reduce-Scatter"},
  };
  return kTitles[type][operation];
}
