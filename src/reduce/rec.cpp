// Recursive-halving all-reduce: a reduce-scatter by recursive halving over p
// even blocks (distances 1, 2, ..., p/2), then an all-gather by recursive
// doubling over the same pairs in reverse. Only the halves being handed over
// travel.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int recReduce(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
              int size) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  IntScratch blockCounts = allocateIntScratch(size, rank);
  IntScratch blockOffsets = allocateIntScratch(size, rank);
  evenSplit(n, size, blockCounts.data(), blockOffsets.data());
  auto send = mode.scratch(n, rank);
  auto recv = mode.scratch(n, rank);

  // Own range: blocks lo .. lo + 2 * half - 1, halved every step.
  int lo = 0;
  int half = size / 2;
  int d = 1;
  for (;;) {
    const PairPartner pair = pairPartner(rank, d);
    const int sent = pair.lower ? lo : lo + half;
    const int kept = pair.lower ? lo + half : lo;
    const int sendCount = sumCounts(blockCounts.data(), sent, sent + half);
    const int keepCount = sumCounts(blockCounts.data(), kept, kept + half);
    mode.copy(send.data(), result + blockOffsets[sent], sendCount);
    mode.exchange(send.data(), sendCount, pair.partner, recv.data(), keepCount, pair.partner, 0,
                  pair.lower);
    mode.add(result + blockOffsets[kept], recv.data(), keepCount);
    lo = kept;
    if (half == 1) break;
    half /= 2;
    d *= 2;
  }

  // Own range: blocks lo .. lo + half - 1, complete; doubled every step.
  for (;;) {
    const PairPartner pair = pairPartner(rank, d);
    const int theirs = pair.lower ? lo - half : lo + half;
    const int sendCount = sumCounts(blockCounts.data(), lo, lo + half);
    const int recvCount = sumCounts(blockCounts.data(), theirs, theirs + half);
    mode.copy(send.data(), result + blockOffsets[lo], sendCount);
    mode.exchange(send.data(), sendCount, pair.partner, recv.data(), recvCount, pair.partner, 0,
                  pair.lower);
    mode.copy(result + blockOffsets[theirs], recv.data(), recvCount);
    if (half == size / 2) break;
    if (pair.lower) lo = theirs;
    half *= 2;
    d /= 2;
  }

  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kLeading);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(rec_reduce, b_rec_reduce, recReduce)
