// The calibration's two searches for the eager limit, apart from how a size
// is measured, so that tests can drive them with synthetic, noisy series.
#pragma once

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

namespace calibration {

// The largest message (a whole number of doubles) for which
// `returnsEarly(bytes, tries)` holds: whether a blocking send of that size
// returned before its receive was posted in one of up to `tries` sends. A
// doubling scan, then bisection between the largest size that returned early
// and the smallest that did not. Only an early return is a proof (a send that
// waits for its receive cannot return before it), while a size that did not
// return early may only have lost its core each time: so the smallest size
// left above the limit is tried `confirmations` times more before it is
// believed, and if it returns early after all the search goes on above it.
// With the library's own eager-limit parameter (`bound`, bytes; 0 if unknown)
// the scan goes no further than the parameter and one double (it may count a
// header or not) unless that size too returns early. Returns `largest` when
// every size up to it returned early.
template <class ReturnsEarly>
int findSendLimit(ReturnsEarly returnsEarly, int bound, int largest, int tries,
                  int confirmations) {
  std::vector<int> scan;
  const int cap = bound > 0 ? std::min(largest, bound / 8 * 8 + 8) : largest;
  for (int bytes = 8; bytes < cap; bytes *= 2) scan.push_back(bytes);
  scan.push_back(cap);
  for (int bytes = 16; bytes <= largest; bytes *= 2) {
    if (bytes > cap) scan.push_back(bytes);
  }
  int eager = 0;
  std::set<int> waiting;  // sizes above `eager` that have not returned early
  std::size_t next = 0;
  while (true) {
    while (waiting.empty() && next < scan.size()) {
      const int bytes = scan[next++];
      if (bytes <= eager) continue;
      if (returnsEarly(bytes, tries)) {
        eager = bytes;
      } else {
        waiting.insert(bytes);
      }
    }
    if (waiting.empty()) return largest;
    int upper = *waiting.begin();
    while (upper - eager > 8) {
      const int middle = (eager + upper) / 16 * 8;
      if (returnsEarly(middle, tries)) {
        eager = middle;
      } else {
        waiting.insert(middle);
        upper = middle;
      }
    }
    if (!returnsEarly(upper, confirmations)) return eager;
    eager = upper;
    waiting.erase(upper);
  }
}

// The protocol switch as a ping-pong shows it, a cross-check of the sends'
// finding: within a window [low, high] that holds the switch, the largest
// size (a whole number of doubles) whose time lies below the chord between
// the window's ends (past the switch a size lies above it by most of the
// step), by bisection. Each decision is the majority of five rounds that
// each time the two ends and the middle together, so that a slow spell
// moves all three and two slow measurements among the fifteen cannot turn it.
// Then the step is judged: nine rounds of the size found and the next
// double (8 bytes more cost nothing measurable without a switch), clear when
// the upper's rounds are all slower than the lower's but for one outlier on
// each side; without a step that happens by chance in 0.2% of judgements.
// `time(bytes)` is one measurement; `agreed(flag)` makes a decision every
// process's (the processes that did not time take the timing one's).
struct Jump {
  int low = 0, high = 0;
  int bytes = 0;
  bool clear = false;
  std::vector<double> below, above;  // the judging rounds
};

template <class Time, class Agreed>
Jump findJump(Time time, Agreed agreed, int low, int high) {
  Jump jump;
  jump.low = low;
  jump.high = high;
  int below = low, above = high;
  while (above - below > 8) {
    const int middle = (below + above) / 16 * 8;
    int votes = 0;
    for (int round = 0; round < 5; ++round) {
      const double tLow = time(below);
      const double tMiddle = time(middle);
      const double tHigh = time(above);
      const double chord = tLow + (tHigh - tLow) * (middle - below) / (above - below);
      if (tMiddle > chord) ++votes;
    }
    if (agreed(votes >= 3)) {
      above = middle;
    } else {
      below = middle;
    }
  }
  jump.bytes = below;
  for (int round = 0; round < 9; ++round) {
    jump.below.push_back(time(below));
    jump.above.push_back(time(below + 8));
  }
  std::vector<double> lower = jump.below, upper = jump.above;
  std::sort(lower.begin(), lower.end());
  std::sort(upper.begin(), upper.end());
  jump.clear = agreed(upper[1] > lower[lower.size() - 2]);
  return jump;
}

}  // namespace calibration
