// Ring reduce-scatter: the ring all-reduce on the whole vector, then the own
// block moves to the front.
//
// Cost = (p - 1) alpha + (p - 1) n beta + (p - 1) n gamma + (n + m) delta
// (a whole-vector all-reduce; delta: the input into the result and the own
// block moved to the front, m = recvCounts[rank], 0 at process 0 where it is
// there already). See
// passes/ring_pass.h for the steps and tags.
#include "common/forms.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"
#include "passes/ring_pass.h"

namespace {

template <class Mode>
int ringRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                int size, const int* recvCounts) {
  ringAllreduce(mode, input, result, config->numElements, rank, size);
  IntScratch displs = allocateIntScratch(size, rank);
  displacements(recvCounts, size, displs.data());
  mode.moveToFront(result, displs[rank], recvCounts[rank]);
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kSpaced);
  }
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(ring_redscat, b_ring_redscat, ringRedscat)
