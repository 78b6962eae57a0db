// Recursive-halving reduce-scatter: partners r XOR p/2, ..., r XOR 1 split
// their shared range of blocks; each hands over the half holding the other's
// block and adds in the half it keeps, until only its own block is left.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int recRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size, const int* recvCounts) {
  const int n = config->numElements;
  mode.copy(result, input, n);
  IntScratch displs = allocateIntScratch(size, rank);
  displacements(recvCounts, size, displs.data());
  auto send = mode.scratch(n, rank);
  auto recv = mode.scratch(n, rank);

  // Shared range: blocks lo .. lo + 2d - 1; the kept half holds block rank.
  int lo = 0;
  for (int d = size / 2; d >= 1; d /= 2) {
    const PairPartner pair = pairPartner(rank, d);
    const int kept = pair.lower ? lo : lo + d;
    const int sent = pair.lower ? lo + d : lo;
    const int sendCount = sumCounts(recvCounts, sent, sent + d);
    const int keepCount = sumCounts(recvCounts, kept, kept + d);
    mode.copy(send.data(), result + displs[sent], sendCount);
    mode.exchange(send.data(), sendCount, pair.partner, recv.data(), keepCount, pair.partner, 0,
                  pair.lower);
    mode.add(result + displs[kept], recv.data(), keepCount);
    lo = kept;
  }

  mode.moveToFront(result, displs[rank], recvCounts[rank]);
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kLeading);
  }
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(rec_redscat, b_rec_redscat, recRedscat)
