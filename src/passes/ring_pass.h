// The ring all-reduce pass, shared by the ring all-reduce and the ring
// reduce-scatter (which sends the same messages and then selects its block).
#pragma once

#include <utility>

#include "common/message_mode.h"
#include "common/scratch.h"
#include "gather/partition.h"

// Whole input vectors travel around the ring; result ends with the sum, formed
// as ((x_r + x_(r-1)) + x_(r-2)) + ...
template <class Mode>
void ringAllreduce(Mode& mode, const double* input, double* result, long n, int rank, int size) {
  mode.copy(result, input, n);
  if (size == 1) return;
  auto forward = mode.scratch(n, rank);
  auto received = mode.scratch(n, rank);
  const int right = rightNeighbour(rank, size);
  const int left = leftNeighbour(rank, size);
  for (int k = 1; k < size; ++k) {
    // Steps 1 and 2 both carry tag 0, step k >= 3 tag k - 1. Step 1 sends the
    // input itself; later steps pass on what arrived in the step before.
    const int tag = k <= 2 ? 0 : k - 1;
    const double* outgoing = k == 1 ? input : forward.data();
    mode.exchange(outgoing, n, right, received.data(), n, left, tag, ringSendsFirst(rank));
    mode.add(result, received.data(), n);
    std::swap(forward, received);
  }
}
