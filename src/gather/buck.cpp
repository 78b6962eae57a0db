// Bucket all-gather: every block is cut into p sub-blocks; in each of
// 2(p - 1) steps a process passes one sub-block index of up to p - 1
// consecutive blocks to its right-hand neighbour.
#include <algorithm>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int buckGather(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size) {
  const long n = config->numElements;
  IntScratch counts = allocateIntScratch(size, rank);
  IntScratch offsets = allocateIntScratch(size, rank);
  evenSplit(config->numElements, size, counts.data(), offsets.data());
  auto send = mode.scratch(size * n, rank);
  auto recv = mode.scratch(size * n, rank);
  mode.copy(result + rank * n, input, n);

  const int right = rightNeighbour(rank, size);
  const int left = leftNeighbour(rank, size);
  for (int i = 0; i < 2 * (size - 1); ++i) {
    const int blocks = std::min(i + 1, size - 1);
    // Out: sub-block rank - i of blocks rank, rank - 1, ...; everything in it
    // is the own block or arrived in the step before. In: the left-hand
    // neighbour's message, shifted down by one.
    const int outSub = wrap(rank - i, size);
    const int inSub = wrap(rank - 1 - i, size);
    const long outLength = counts[outSub];
    const long inLength = counts[inSub];
    for (int t = 0; t < blocks; ++t) {
      mode.copy(send.data() + t * outLength, result + wrap(rank - t, size) * n + offsets[outSub],
                outLength);
    }
    mode.exchange(send.data(), static_cast<int>(blocks * outLength), right, recv.data(),
                  static_cast<int>(blocks * inLength), left, i, ringSendsFirst(rank));
    for (int t = 0; t < blocks; ++t) {
      mode.copy(result + wrap(rank - 1 - t, size) * n + offsets[inSub], recv.data() + t * inLength,
                inLength);
    }
  }

  if (printsAtPrintRank(config, rank)) {
    printBlocks(result, config->numElements, size, ElementFormat::kSpaced);
  }
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(buck_gather, b_buck_gather, buckGather)
