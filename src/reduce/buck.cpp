// Bucket all-reduce: p even blocks travel around the ring, one per message;
// p - 1 steps add the passing partial sums, p - 1 more pass the finished
// blocks on.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int buckReduce(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  IntScratch blockCounts = allocateIntScratch(size, rank);
  IntScratch blockOffsets = allocateIntScratch(size, rank);
  evenSplit(n, size, blockCounts.data(), blockOffsets.data());
  // One block at most: the largest block, plus a spare element.
  auto send = mode.scratch(n / size + 1, rank);
  auto recv = mode.scratch(n / size + 1, rank);

  const int right = rightNeighbour(rank, size);
  const int left = leftNeighbour(rank, size);
  for (int i = 0; i < 2 * (size - 1); ++i) {
    // The block that arrives in one step is the one sent in the next.
    const int s = wrap(rank - i, size);
    const int t = wrap(rank - i - 1, size);
    // The blocking form tags every message 0, the non-blocking form the step.
    const int tag = Mode::kBlocking ? 0 : i;
    mode.copy(send.data(), result + blockOffsets[s], blockCounts[s]);
    mode.exchange(send.data(), blockCounts[s], right, recv.data(), blockCounts[t], left, tag,
                  ringSendsFirst(rank));
    if (i < size - 1) {
      mode.add(result + blockOffsets[t], recv.data(), blockCounts[t]);
    } else {
      mode.copy(result + blockOffsets[t], recv.data(), blockCounts[t]);
    }
  }

  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kLeading);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(buck_reduce, b_buck_reduce, buckReduce)
