// Bidirectional-exchange all-reduce: log2 p pairwise swaps of the whole vector.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "gather/routines.h"
#include "passes/bidir_pass.h"

namespace {

// The shared pass does all the communication and leaves the full sum in result on every process;
// size must be a power of two, at least 2, for its pairing.
template <class Mode>
int bidirReduce(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                int size) {
  const int n = config->numElements;
  // Size 8 takes three exchanges, at distances 1, 2 and 4.
  bidirAllreduce(mode, input, result, n, rank, size);
  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(bidir_reduce, b_bidir_reduce, bidirReduce)
