// The bidirectional-exchange pass, shared by the bidir all-reduce and the
// bidir reduce-scatter (which sends the same messages and then selects its
// block).
#pragma once

#include "common/message_mode.h"
#include "common/scratch.h"
#include "gather/partition.h"

// Partners at distance 1, 2, 4, ... swap their whole partial sums; result
// ends with the sum of all n-element inputs. size is a power of two, at least 2.
template <class Mode>
void bidirAllreduce(Mode& mode, const double* input, double* result, int n, int rank, int size) {
  auto received = mode.scratch(n, rank);
  mode.copy(result, input, n);
  for (int d = 1, tag = 0; d < size; d *= 2, ++tag) {
    const PairPartner pair = pairPartner(rank, d);
    mode.exchange(result, n, pair.partner, received.data(), n, pair.partner, tag, pair.lower);
    mode.add(result, received.data(), n);
  }
}
