// Fan-in/fan-out all-reduce: whole vectors are summed up a binomial tree to
// process 0 and the total is sent back down the same tree.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/routines.h"
#include "passes/fan_pass.h"

namespace {

template <class Mode>
int fanReduce(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
              int size) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  if (size > 1) {
    auto received = mode.scratch(n, rank);
    // Parent first, then the children from the farthest in.
    for (int d = fanIn(mode, result, received.data(), n, rank, size); d >= 2; d /= 2) {
      const int h = d / 2;
      if (rank % d == 0 && rank + h < size) {
        mode.send(result, n, rank + h, 0);
      } else if (rank - h >= 0 && (rank - h) % d == 0) {
        mode.recv(result, n, rank - h, 0);
      }
    }
  }
  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(fan_reduce, b_fan_reduce, fanReduce)
