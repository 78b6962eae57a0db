// Ring all-reduce: whole vectors travel around the ring, p - 1 steps; each
// process adds every vector that passes through it.
//
// Cost = (p - 1) alpha + (p - 1) n beta + (p - 1) n gamma + n delta
// (the whole vector is summed at every process; delta: the input into the
// result. See passes/ring_pass.h for the steps and tags.)
#include "common/forms.h"
#include "common/print.h"
#include "gather/routines.h"
#include "passes/ring_pass.h"

namespace {

template <class Mode>
int ringReduce(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size) {
  const int n = config->numElements;
  ringAllreduce(mode, input, result, n, rank, size);
  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(ring_reduce, b_ring_reduce, ringReduce)
