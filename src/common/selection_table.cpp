#include "gather/partition.h"
#include "gather/routines.h"
#include "gather/selection.h"

namespace {

constexpr Collective vec(const char* name, VectorRoutine fn, ProcessRule rule = ProcessRule::kAny) {
  return {name, fn, nullptr, rule};
}
constexpr Collective rs(const char* name, RedscatRoutine fn, ProcessRule rule = ProcessRule::kAny) {
  return {name, nullptr, fn, rule};
}
constexpr ProcessRule kPow2 = ProcessRule::kPowerOfTwo;

}  // namespace

// clang-format off
const SelectionTable selectionTable = {{
  /* ring  */ {{{vec("ring_gather", ring_gather), vec("b_ring_gather", b_ring_gather)},
                {vec("ring_reduce", ring_reduce), vec("b_ring_reduce", b_ring_reduce)},
                {rs("ring_redscat", ring_redscat), rs("b_ring_redscat", b_ring_redscat)}}},
  /* fan   */ {{{vec("fan_gather", fan_gather), vec("b_fan_gather", b_fan_gather)},
                {vec("fan_reduce", fan_reduce), vec("b_fan_reduce", b_fan_reduce)},
                {rs("fan_redscat", fan_redscat), rs("b_fan_redscat", b_fan_redscat)}}},
  /* bidir */ {{{vec("bidir_gather", bidir_gather, kPow2), vec("b_bidir_gather", b_bidir_gather, kPow2)},
                {vec("bidir_reduce", bidir_reduce, kPow2), vec("b_bidir_reduce", b_bidir_reduce, kPow2)},
                {rs("bidir_redscat", bidir_redscat, kPow2), rs("b_bidir_redscat", b_bidir_redscat, kPow2)}}},
  /* rec   */ {{{vec("rec_gather", rec_gather, kPow2), vec("b_rec_gather", b_rec_gather, kPow2)},
                {vec("rec_reduce", rec_reduce, kPow2), vec("b_rec_reduce", b_rec_reduce, kPow2)},
                {rs("rec_redscat", rec_redscat, kPow2), rs("b_rec_redscat", b_rec_redscat, kPow2)}}},
  /* buck  */ {{{vec("buck_gather", buck_gather), vec("b_buck_gather", b_buck_gather)},
                {vec("buck_reduce", buck_reduce), vec("b_buck_reduce", b_buck_reduce)},
                {rs("buck_redscat", buck_redscat), rs("b_buck_redscat", b_buck_redscat)}}},
  /* mpi   */ {{{vec("mpi_gather", mpi_gather), vec("mpi_gather", mpi_gather)},
                {vec("mpi_reduce", mpi_reduce), vec("mpi_reduce", mpi_reduce)},
                {rs("mpi_redscat", mpi_redscat), rs("mpi_redscat", mpi_redscat)}}},
  /* pipe  */ {{{vec("pipe_gather", pipe_gather, ProcessRule::kPowerOfTwoUnlessLinear), vec("b_pipe_gather", b_pipe_gather)},
                {vec("pipe_reduce", pipe_reduce), vec("b_pipe_reduce", b_pipe_reduce)},
                {rs("pipe_redscat", pipe_redscat), rs("b_pipe_redscat", b_pipe_redscat)}}},
}};
// clang-format on

const Collective& selectRoutine(const SelectionTable& table, const RunConfig* config) {
  const TableCell& cell = table[config->type][config->operation];
  return config->blockingSend ? cell.blocking : cell.nonBlocking;
}

bool admitsProcessCount(const Collective& routine, const RunConfig* config, int size) {
  switch (routine.rule) {
    case ProcessRule::kAny:
      return size >= 1;
    case ProcessRule::kPowerOfTwo:
      return size >= 2 && isPowerOfTwo(size);
    case ProcessRule::kPowerOfTwoUnlessLinear:
      return config->pipeVariant == 1 || (size >= 2 && isPowerOfTwo(size));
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

const char* routineTitle(int type, int operation) {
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
