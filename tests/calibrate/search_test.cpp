// The calibration's searches for the eager limit on synthetic series: the
// sends' search against sends that lose their core (the faults seen on busy
// machines), and the ping-pong's jump against noisy times and slow spells.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search.h"

namespace {

constexpr int kLargest = 8 << 20;

// Blocking sends on a machine whose eager limit is `limit`: a size above it
// never returns early; one up to it does, except in the first `lost(bytes)`
// sends of that size, whose process lost its core for longer than the wait.
struct Sends {
  int limit;
  std::function<int(int)> lost;
  std::map<int, int> made;  // sends per size
  int largestTried = 0;

  bool operator()(int bytes, int tries) {
    largestTried = std::max(largestTried, bytes);
    for (int k = 0; k < tries; ++k) {
      const int send = made[bytes]++;
      if (bytes <= limit && send >= lost(bytes)) return true;
    }
    return false;
  }
};

constexpr int kTries = 3;
constexpr int kConfirmations = 8;

struct LimitCase {
  std::string name;
  int limit;
  int bound;
  std::function<int(int)> lost;
};

TEST(SendLimitSearch, FindsTheLimitThroughSendsThatLostTheirCore) {
  const int vader = 32712;  // the shared-memory limit under a 32 KiB setting
  const std::vector<LimitCase> cases = {
      {"quiet", vader, 32768, [](int) { return 0; }},
      {"quiet, no parameter", vader, 0, [](int) { return 0; }},
      // One size just below the limit loses every send of the bisection's tries
      // (32632 was found so); the size before the limit itself as well.
      {"one size near the limit", vader, 32768, [](int b) { return b == 32640 ? kTries : 0; }},
      {"the limit itself", vader, 32768, [](int b) { return b == vader ? kTries : 0; }},
      // Every send that loops in the library loses its core first (264 was found so).
      {"every size above 256", vader, 32768, [](int b) { return b > 256 ? kTries : 0; }},
      {"a scan size", vader, 32768, [](int b) { return b == 4096 ? kTries : 0; }},
      // The boundary may lose all but one of the tries it gets in all.
      {"the boundary's every try but one", vader, 32768,
       [](int b) { return b == vader ? kTries + kConfirmations - 1 : 0; }},
      {"between hosts", 65488, 65536, [](int b) { return b % 3 == 0 ? kTries : 0; }},
      // The parameter does not hold: the search goes on above it.
      {"a parameter below the limit", 39992, 32768, [](int) { return 0; }},
      {"a limit far below the parameter", 4040, 32768, [](int b) { return b > 2048 ? kTries : 0; }},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sends sends{c.limit, c.lost, {}, 0};
    EXPECT_EQ(calibration::findSendLimit(std::ref(sends), c.bound, kLargest, kTries,
                                         kConfirmations),
              c.limit);
  }
}

TEST(SendLimitSearch, TheLibrarysParameterBoundsTheScan) {
  // A parameter of 60000 bytes that counts a 56-byte header: the scan stops at
  // the parameter and one double, where without it it doubles to 65536.
  Sends bounded{59944, [](int) { return 0; }, {}, 0};
  EXPECT_EQ(calibration::findSendLimit(std::ref(bounded), 60000, kLargest, kTries, kConfirmations),
            59944);
  EXPECT_EQ(bounded.largestTried, 60008);
  Sends unbounded{59944, [](int) { return 0; }, {}, 0};
  EXPECT_EQ(calibration::findSendLimit(std::ref(unbounded), 0, kLargest, kTries, kConfirmations),
            59944);
  EXPECT_EQ(unbounded.largestTried, 65536);
  // A size that waits is believed only after the confirmations as well.
  EXPECT_EQ(unbounded.made[59952], kTries + kConfirmations);
}

TEST(SendLimitSearch, EdgesOfTheRange) {
  Sends everything{kLargest, [](int) { return 0; }, {}, 0};
  EXPECT_EQ(calibration::findSendLimit(std::ref(everything), 0, kLargest, kTries, kConfirmations),
            kLargest);
  Sends nothing{0, [](int) { return 0; }, {}, 0};
  EXPECT_EQ(calibration::findSendLimit(std::ref(nothing), 0, kLargest, kTries, kConfirmations), 0);
  Sends smallest{8, [](int) { return 0; }, {}, 0};
  EXPECT_EQ(calibration::findSendLimit(std::ref(smallest), 4096, kLargest, kTries, kConfirmations),
            8);
}

// A ping-pong's one-way times: a line, plus a handshake above `limit` (none
// when 0), each measurement off by up to `noise` (relative), and every
// `spell`-th measurement three times as slow (a process that lost its core
// for most of one measurement; sparse enough to hit at most two of a
// decision's fifteen and one of the judgement's eighteen).
struct PingPong {
  int limit;
  double noise;
  int spell;
  std::minstd_rand random{12345};
  int count = 0;

  double operator()(int bytes) {
    const double line = 0.8 + 2.2e-4 * bytes + (limit > 0 && bytes > limit ? 2.0 : 0.0);
    std::uniform_real_distribution<double> off(1 - noise, 1 + noise);
    ++count;
    return line * off(random) * (spell > 0 && count % spell == 0 ? 3.0 : 1.0);
  }
};

TEST(PingPongJump, FindsAndJudgesTheStepThroughNoise) {
  struct JumpCase {
    std::string name;
    int limit;
    double noise;
    int spell;
    int low, high;
    int bytes;  // expected; 0: no clear step
  };
  const std::vector<JumpCase> cases = {
      {"quiet", 32712, 0.0, 0, 16384, 32776, 32712},
      {"3% noise", 32712, 0.03, 0, 16384, 32776, 32712},
      {"3% noise and slow spells", 32712, 0.03, 19, 16384, 32776, 32712},
      {"a window around the sends' finding", 65488, 0.03, 0, 32744, 130976, 65488},
      {"no step", 0, 0.03, 0, 16384, 32776, 0},
      {"the step outside the window", 4040, 0.03, 0, 16384, 32776, 0},
  };
  for (const JumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    PingPong pingPong{c.limit, c.noise, c.spell};
    const calibration::Jump jump =
        calibration::findJump(std::ref(pingPong), [](bool flag) { return flag; }, c.low, c.high);
    EXPECT_EQ(jump.clear, c.bytes > 0);
    if (c.bytes > 0) {
      EXPECT_EQ(jump.bytes, c.bytes);
    }
    EXPECT_EQ(jump.below.size(), 9u);
    EXPECT_EQ(jump.above.size(), 9u);
  }
}

// Each decision's five rounds time a straight line, but for the middle size of
// the first `above` rounds, which lies just above the chord, and of the others,
// which lies just below it: every decision is a vote of `above` to 5 - above.
struct Votes {
  int above;
  int calls = 0;

  double operator()(int bytes) {
    const int round = calls / 3 % 5;
    const bool middle = calls % 3 == 1;
    ++calls;
    const double line = 1.0 + 1e-4 * bytes;
    if (!middle) return line;
    return line + (round < above ? 1e-3 : -1e-3);
  }
};

TEST(PingPongJump, ThreeRoundsOfFiveDecide) {
  // Three rounds that put the middle above the chord move the upper end down,
  // every time, so that the window closes on its lower end; two move the
  // lower end up, and it closes on the upper.
  const int low = 16384, high = 32768;
  for (const auto& [above, bytes] : std::vector<std::pair<int, int>>{{3, low}, {2, high - 8}}) {
    SCOPED_TRACE(above);
    Votes votes{above};
    std::vector<bool> decisions;
    const calibration::Jump jump = calibration::findJump(
        std::ref(votes),
        [&decisions, &votes](bool flag) {
          // Only the bisection's decisions: the judgement's comes after 18 more times.
          if (votes.calls % 15 == 0) decisions.push_back(flag);
          return flag;
        },
        low, high);
    EXPECT_EQ(jump.bytes, bytes);
    ASSERT_FALSE(decisions.empty());
    EXPECT_EQ(std::count(decisions.begin(), decisions.end(), above >= 3),
              static_cast<long>(decisions.size()));
  }
}

}  // namespace
