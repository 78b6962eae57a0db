// Ring all-gather: whole blocks travel once around the ring; in each of
// p - 1 steps every process passes the block it received last to its right
// neighbour and receives the next one from its left.
//
// Cost = (p - 1) alpha + (p - 1) n beta + (p + 1) n delta
// (delta: the own block into the result and into the forwarding vector, and
// each received block from the receive vector into the result).
//
//   step k (p = 4)   rank 0      rank 1      rank 2      rank 3
//   k = 1            gets b3     gets b0     gets b1     gets b2
//   k = 2            gets b2     gets b3     gets b0     gets b1
//   k = 3            gets b1     gets b2     gets b3     gets b0
//
// After step k the result holds blocks rank - k .. rank. Tag k is the step.
// Blocking form: process 0 receives before it sends, every other process
// sends first, so the ring never waits on itself.
#include <utility>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int ringGather(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size) {
  const long n = config->numElements;
  auto forward = mode.scratch(n, rank);
  auto received = mode.scratch(n, rank);
  mode.copy(forward.data(), input, n);
  mode.copy(result + rank * n, input, n);

  const int right = rightNeighbour(rank, size);
  const int left = leftNeighbour(rank, size);
  for (int k = 1; k < size; ++k) {
    // forward holds block rank - k + 1; block rank - k arrives.
    mode.exchange(forward.data(), n, right, received.data(), n, left, k, ringSendsFirst(rank));
    mode.copy(result + wrap(rank - k, size) * n, received.data(), n);
    std::swap(forward, received);
  }

  if (printsAtRankZero(config, rank)) printLine(result, size * n, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(ring_gather, b_ring_gather, ringGather)
