// Fan-in/fan-out all-gather: blocks are collected up a binomial tree to
// process 0, whose complete result is then broadcast down the same tree.
//
// Cost at process 0 (L = ceil(lg p)): L alpha + L p n beta + p n delta
// (it sends the whole p n result to each of its L children; delta: its own
// block, and the (p - 1) n elements it receives, copied into place). Process
// r > 0 sends its subtree's d n elements once (d its lowest set bit) and the
// p n result to each of its children. The call takes 2L message steps, up
// the tree and down.
//
// After fan-in step j (distance d = 2^j) a process whose bit d is clear
// holds the blocks rank .. rank + 2d - 1 (those below p) at positions 0 ..
// 2d - 1 of its result.
// Fan-in step j carries tag j; the fan-out carries tag L, one past them.
// Blocking form: tree order, a process sends only after all its receives.
#include <algorithm>
#include <bit>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int fanGather(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
              int size) {
  const long n = config->numElements;
  const int total = static_cast<int>(size * n);
  // During the fan-in position t of the result holds block rank + t, so only
  // process 0 has the final layout; the fan-out overwrites everyone else's.
  mode.copy(result, input, n);
  if (size > 1) {
    auto received = mode.scratch(total, rank);
    for (int d = 1, tag = 0; d < size; d *= 2, ++tag) {
      if ((rank & d) != 0) {
        mode.send(result, static_cast<int>(d * n), rank - d, tag);
        break;  // every process but 0 sends once and then waits for the fan-out
      }
      if (rank + d < size) {
        mode.recv(received.data(), static_cast<int>(d * n), rank + d, tag);
        // A sender near the top fills fewer than d positions with blocks;
        // what would land at position size or beyond is dropped.
        mode.copy(result + d * n, received.data(), (std::min(2 * d, size) - d) * n);
      }
    }

    const int top = ceilPowerOfTwo(size);
    const int fanOutTag = std::countr_zero(static_cast<unsigned>(top));  // the fan-in's steps
    for (int d = top; d >= 2; d /= 2) {
      const int h = d / 2;
      if (rank % d == 0 && rank + h < size) {
        mode.send(result, total, rank + h, fanOutTag);
      } else if (rank - h >= 0 && (rank - h) % d == 0) {
        mode.recv(result, total, rank - h, fanOutTag);
      }
    }
  }
  if (printsAtRankZero(config, rank)) printLine(result, total, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(fan_gather, b_fan_gather, fanGather)
