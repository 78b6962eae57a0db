// Bucket reduce-scatter: the blocks travel around the ring, one per message;
// block b starts at process b + 1, gains each process's contribution on the
// way and arrives complete at process b after p - 1 steps.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int buckRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                int size, const int* recvCounts) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  IntScratch displs = allocateIntScratch(size, rank);
  displacements(recvCounts, size, displs.data());
  auto send = mode.scratch(n, rank);
  auto recv = mode.scratch(n, rank);

  const int right = rightNeighbour(rank, size);
  const int left = leftNeighbour(rank, size);
  for (int i = 0; i < size - 1; ++i) {
    // The block that arrives and is added to in one step is sent in the next;
    // the last one to arrive is block rank.
    const int s = wrap(rank - 1 - i, size);
    const int t = wrap(rank - 2 - i, size);
    mode.copy(send.data(), result + displs[s], recvCounts[s]);
    mode.exchange(send.data(), recvCounts[s], right, recv.data(), recvCounts[t], left, i,
                  ringSendsFirst(rank));
    mode.add(result + displs[t], recv.data(), recvCounts[t]);
  }

  mode.moveToFront(result, displs[rank], recvCounts[rank]);
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kLeading);
  }
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(buck_redscat, b_buck_redscat, buckRedscat)
