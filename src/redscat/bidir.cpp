// Bidirectional-exchange reduce-scatter: the bidir all-reduce on whole
// vectors, then the own block moves to the front.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"
#include "passes/bidir_pass.h"

namespace {

template <class Mode>
int bidirRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                 int size, const int* recvCounts) {
  bidirAllreduce(mode, input, result, config->numElements, rank, size);
  mode.moveToFront(result, sumCounts(recvCounts, 0, rank), recvCounts[rank]);
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kSpaced);
  }
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(bidir_redscat, b_bidir_redscat, bidirRedscat)
