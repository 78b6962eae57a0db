// Ring reduce-scatter: the ring all-reduce, then the own block moves to the front.
#include "common/forms.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"
#include "passes/ring_pass.h"

namespace {

// The shared pass leaves the sum of the whole vectors in result on every process, so result needs
// room for numElements elements although only the first recvCounts[rank] count as output.
template <class Mode>
int ringRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                int size, const int* recvCounts) {
  ringAllreduce(mode, input, result, config->numElements, rank, size);
  IntScratch displs = allocateIntScratch(size, rank);
  displacements(recvCounts, size, displs.data());
  // With counts 2, 3, 1, rank 1 moves elements 2 to 4 down to 0 to 2, so source and destination
  // can overlap.
  mode.moveToFront(result, displs[rank], recvCounts[rank]);
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kSpaced);
  }
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(ring_redscat, b_ring_redscat, ringRedscat)
