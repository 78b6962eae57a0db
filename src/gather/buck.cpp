// Bucket all-gather: every block is cut into p sub-blocks; in each of
// 2(p - 1) steps a process passes one sub-block index of up to p - 1
// consecutive blocks to its right-hand neighbour.
//
// Cost (p dividing n) = 2(p - 1) alpha + (p - 1)(3p - 2) / (2p) n beta
//                       + (n + 2 x elements sent) delta
// step i carries min(i + 1, p - 1) sub-blocks of n / p, so sending costs about
// 3/2 (p - 1) n; delta: the own block into the result, and every message
// packed into the send vector and unpacked from the receive vector.
//
// After step i a process also holds sub-block rank - 1 - i of the
// m = min(i + 1, p - 1) blocks rank - 1 .. rank - m. Tag i is the step.
// Blocking form: process 0 receives first, every other process sends first.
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
