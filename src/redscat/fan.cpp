// Fan-in/fan-out reduce-scatter: the fan all-reduce's fan-in, then each parent
// hands a child only the run of blocks of the child's subtree, so every
// process ends with its own block at the front of its result.
#include <algorithm>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"
#include "passes/fan_pass.h"

namespace {

template <class Mode>
int fanRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size, const int* recvCounts) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  if (size > 1) {
    // One entry past the last block, so a run's length is a difference.
    IntScratch displs = allocateIntScratch(size + 1, rank);
    displacements(recvCounts, size, displs.data());
    displs[size] = displs[size - 1] + recvCounts[size - 1];
    auto outgoing = mode.scratch(n, rank);
    auto received = mode.scratch(n, rank);

    // Below process 0 the result holds this subtree's run from element 0,
    // so block q lies at displs[q] - displs[rank].
    for (int d = fanIn(mode, result, received.data(), n, rank, size); d >= 2; d /= 2) {
      const int h = d / 2;
      if (rank % d == 0 && rank + h < size) {
        const int child = rank + h;
        const int count = displs[std::min(rank + d, size)] - displs[child];
        mode.copy(outgoing.data(), result + (displs[child] - displs[rank]), count);
        mode.send(outgoing.data(), count, child, 0);
      } else if (rank - h >= 0 && (rank - h) % d == 0) {
        const int count = displs[std::min(rank + h, size)] - displs[rank];
        mode.recv(received.data(), count, rank - h, 0);
        mode.copy(result, received.data(), count);
      }
    }
  }
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kSpaced);
  }
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(fan_redscat, b_fan_redscat, fanRedscat)
