// The fan-in pass, shared by the fan all-reduce and the fan reduce-scatter:
// both sum whole vectors up the same binomial tree rooted at process 0 before
// their fan-outs part ways.
#pragma once

#include "common/message_mode.h"
#include "common/scratch.h"

// Sums whole vectors of n elements up the tree; result holds this process's
// partial sum on entry and its subtree's sum on return (the total at process
// 0). received is scratch of n elements. size must be at least 2. Returns the
// distance the fan-out starts from: 2 * lowestSetBit(rank), or the smallest
// power of two >= size at process 0.
template <class Mode>
int fanIn(Mode& mode, double* result, double* received, int n, int rank, int size) {
  for (int d = 1;; d *= 2) {
    if ((rank / d) % 2 == 1) {
      mode.send(result, n, rank - d, 0);
      return 2 * d;
    }
    if (rank + d < size) {
      mode.recv(received, n, rank + d, 0);
      mode.add(result, received, n);
    }
    if (rank == 0 && 2 * d >= size) return 2 * d;
  }
}
