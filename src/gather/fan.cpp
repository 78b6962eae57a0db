// Fan-in/fan-out all-gather: blocks are collected up a binomial tree to
// process 0, whose complete result is then broadcast down the same tree.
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
