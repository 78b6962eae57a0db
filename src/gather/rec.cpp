// Recursive-halving all-gather: every block is cut into p sub-blocks. Partners
// at distances 1, 2, ..., p/2 swap halves of their sub-block range, doubling
// the blocks held and halving the range, until each process holds one
// sub-block of every block; partners at p/2, ..., 1 then swap whole ranges
// across all blocks until every process holds everything.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

// The elements of a run of consecutive sub-blocks within one block.
struct Run {
  long offset;
  long length;
};

class SubBlocks {
 public:
  SubBlocks(int n, int size, int rank)
      : counts_(allocateIntScratch(size, rank)), offsets_(allocateIntScratch(size, rank)) {
    evenSplit(n, size, counts_.data(), offsets_.data());
  }
  // Sub-blocks first .. first + width - 1 (width >= 1).
  Run run(int first, int width) const {
    const int last = first + width - 1;
    return {offsets_[first], offsets_[last] + counts_[last] - offsets_[first]};
  }

 private:
  IntScratch counts_;
  IntScratch offsets_;
};

// Sends run out of blocks sendBlock .. sendBlock + blocks - 1 and receives run
// in of blocks recvBlock .. recvBlock + blocks - 1, both packed block after
// block, each block's run one contiguous copy.
template <class Mode>
void swapRuns(Mode& mode, double* result, long n, double* send, double* recv, PairPartner pair,
              int blocks, int sendBlock, Run out, int recvBlock, Run in) {
  for (int j = 0; j < blocks; ++j) {
    mode.copy(send + j * out.length, result + (sendBlock + j) * n + out.offset, out.length);
  }
  mode.exchange(send, static_cast<int>(blocks * out.length), pair.partner, recv,
                static_cast<int>(blocks * in.length), pair.partner, 0, pair.lower);
  for (int j = 0; j < blocks; ++j) {
    mode.copy(result + (recvBlock + j) * n + in.offset, recv + j * in.length, in.length);
  }
}

template <class Mode>
int recGather(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
              int size) {
  const long n = config->numElements;
  const SubBlocks split(config->numElements, size, rank);
  auto send = mode.scratch(size * n, rank);
  auto recv = mode.scratch(size * n, rank);
  mode.copy(result + rank * n, input, n);

  // Held: sub-blocks lo .. lo + 2h - 1 of blocks g .. g + d - 1.
  int lo = 0;
  int g = rank;
  for (int d = 1; d < size; d *= 2) {
    const int h = size / (2 * d);
    const PairPartner pair = pairPartner(rank, d);
    if (pair.lower) {
      swapRuns(mode, result, n, send.data(), recv.data(), pair, d, g, split.run(lo, h), g + d,
               split.run(lo + h, h));
      lo += h;
    } else {
      swapRuns(mode, result, n, send.data(), recv.data(), pair, d, g, split.run(lo + h, h), g - d,
               split.run(lo, h));
      g -= d;
    }
  }

  // Held: sub-blocks lo .. lo + w - 1 of every block.
  int w = 1;
  for (int d = size / 2; d >= 1; d /= 2, w *= 2) {
    const PairPartner pair = pairPartner(rank, d);
    const int from = pair.lower ? lo - w : lo + w;
    swapRuns(mode, result, n, send.data(), recv.data(), pair, size, 0, split.run(lo, w), 0,
             split.run(from, w));
    if (pair.lower) lo -= w;
  }

  if (printsAtPrintRank(config, rank)) {
    printBlocks(result, config->numElements, size, ElementFormat::kSpaced);
  }
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(rec_gather, b_rec_gather, recGather)
