// The ring all-reduce pass, shared by the ring all-reduce and the ring
// reduce-scatter (which sends the same messages and then selects its block).
//
// Cost = (p - 1) alpha + (p - 1) n beta + (p - 1) n gamma + n delta
//
// After step k the result holds x_r + x_(r-1) + ... + x_(r-k), and the
// forwarding vector x_(r-k), which step k + 1 sends on. Tags: steps 1 and 2
// both carry tag 0, step k >= 3 tag k - 1 (0, 0, 2, 3, ..., p - 2): the
// numbering this harness has always used; messages match anyway, since a
// process hears from its left neighbour only, in step order. Blocking form:
// process 0 receives first, every other process sends first.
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
