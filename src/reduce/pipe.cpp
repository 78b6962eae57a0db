// Pipelined all-reduce: the running sum travels up the chain 0, 1, ..., p - 1;
// the total goes from p - 1 to 0 and on along the chain to p - 2.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int pipeReduce(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  if (size > 1) {
    auto received = mode.scratch(n, rank);
    // Each process takes part in at most two links of each chain, in chain
    // order, so it acts on those directly.
    if (rank > 0) {
      mode.recv(received.data(), n, rank - 1, 0);
      mode.add(result, received.data(), n);
    }
    if (rank < size - 1) mode.send(result, n, rank + 1, 0);

    if (rank == size - 1) {
      mode.send(result, n, 0, 0);
    } else {
      mode.recv(result, n, rank == 0 ? size - 1 : rank - 1, 0);
      if (rank + 1 < size - 1) mode.send(result, n, rank + 1, 0);
    }
  }
  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kLeading);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(pipe_reduce, b_pipe_reduce, pipeReduce)
