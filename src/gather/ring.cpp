// Ring all-gather: whole blocks travel once around the ring, p - 1 steps.
#include <utility>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

// Each step passes on the block that arrived in the step before, while result only collects
// copies, so every process ends with all blocks in rank order. With size 1 the loop does not run
// and the own block is already the whole answer.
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
    // Rank 1 of 4 fills blocks 0, 3 and 2 in steps 1 to 3; wrap turns rank - k = -1 into 3.
    mode.copy(result + wrap(rank - k, size) * n, received.data(), n);
    std::swap(forward, received);
  }

  if (printsAtRankZero(config, rank)) printLine(result, size * n, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(ring_gather, b_ring_gather, ringGather)
