// Bidirectional-exchange all-gather: partners at distance 1, 2, 4, ... swap
// everything gathered so far, doubling each process's group of blocks per step.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

// size is a power of two, at least 2.
template <class Mode>
int bidirGather(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                int size) {
  const long n = config->numElements;
  auto outgoing = mode.scratch(size * n, rank);
  auto received = mode.scratch(size * n, rank);
  mode.copy(result + rank * n, input, n);

  int first = rank;  // this process holds blocks first .. first + d - 1
  for (int d = 1, tag = 0; d < size; d *= 2, ++tag) {
    const PairPartner pair = pairPartner(rank, d);
    const long count = d * n;
    mode.copy(outgoing.data(), result + first * n, count);
    mode.exchange(outgoing.data(), static_cast<int>(count), pair.partner, received.data(),
                  static_cast<int>(count), pair.partner, tag, pair.lower);
    if (!pair.lower) first -= d;
    mode.copy(result + (pair.lower ? first + d : first) * n, received.data(), count);
  }

  if constexpr (Mode::kBlocking) {
    if (printsAtRankZero(config, rank)) printLine(result, size * n, ElementFormat::kSpaced);
  } else {
    if (printsAtPrintRank(config, rank)) {
      printBlocks(result, static_cast<int>(n), size, ElementFormat::kSpaced);
    }
  }
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(bidir_gather, b_bidir_gather, bidirGather)
