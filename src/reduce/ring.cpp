// Ring all-reduce: whole vectors travel around the ring, p - 1 steps.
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
