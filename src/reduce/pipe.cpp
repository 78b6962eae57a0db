// Pipelined all-reduce: the running sum travels up the chain 0, 1, ..., p - 1;
// the total goes from p - 1 to 0 and on along the chain to p - 2.
//
// Cost per process: at most 2 alpha + 2n beta + n gamma + n delta
// (process r in 1 .. p - 1 adds once; processes 0 .. p - 3 send twice, into
// each chain, p - 2 and p - 1 once; delta: the input into the result). The call
// takes 2(p - 1) message steps, the chain's length twice.
//
// After link r of the first chain process r holds the sum of inputs 0 .. r;
// after the second chain reaches it, the total. Every message carries tag 0:
// a process receives at most once from each partner in each chain, and in
// chain order. Blocking form: chain order, a process passes a message on only
// after it has arrived.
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
