// The replay of the routines' own recorded schedules (gather_predict's path):
// times that follow from each algorithm's structure, and the blocking forms'
// safety when every send waits for its receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gather/schedule.h"
#include "predict.h"

namespace {

// Only the wire latency costs anything: a call takes its number of latency
// steps, in microseconds.
PredictSettings latencyOnly() {
  PredictSettings s;
  s.network.latencyUs = 1.0;
  s.network.eagerLimitBytes = 1e18;
  return s;
}

CellResult predictCell(const char* op, const char* type, bool blocking, int p, long n,
                       const PredictSettings& settings) {
  CellPredictor predictor;
  return predictor.predict(CellKey{op, type, blocking, p, n}, settings);
}

struct StepsCase {
  const char* operation;
  const char* type;
  int (*steps)(int p);
};

int ringSteps(int p) { return p - 1; }
int log2Steps(int p) { return static_cast<int>(std::lround(std::log2(p))); }
int treeSteps(int p) { return 2 * log2Steps(p); }

class LatencySteps : public ::testing::TestWithParam<StepsCase> {};

// One element, compute and bandwidth free: a ring all-reduce takes p - 1
// latency steps, bidirectional exchange log2 p, fan-in/fan-out 2 log2 p.
TEST_P(LatencySteps, OneElementTakesTheAlgorithmsStepCount) {
  for (int p : {2, 4, 8, 32, 128}) {
    const CellResult r = predictCell(GetParam().operation, GetParam().type, false, p, 1,
                                     latencyOnly());
    ASSERT_TRUE(r.note.empty()) << r.note;
    EXPECT_DOUBLE_EQ(r.predictedMs * 1000.0, GetParam().steps(p)) << "p = " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, LatencySteps,
                         ::testing::Values(StepsCase{"reduce", "ring", ringSteps},
                                           StepsCase{"reduce", "bidir", log2Steps},
                                           StepsCase{"reduce", "fan", treeSteps},
                                           StepsCase{"gather", "ring", ringSteps},
                                           StepsCase{"gather", "bidir", log2Steps}),
                         [](const auto& info) {
                           return std::string(info.param.type) + "_" + info.param.operation;
                         });

// Bandwidth only (1 us per byte, nothing else): the ring all-gather moves
// p - 1 blocks of n elements through every process, one after the other.
TEST(Recorded, RingAllGatherMovesPMinusOneBlocks) {
  PredictSettings s;
  s.network.eagerLimitBytes = 1e18;
  s.network.eagerUsPerByte = 1.0;
  const CellResult r = predictCell("gather", "ring", false, 8, 100, s);
  ASSERT_TRUE(r.note.empty()) << r.note;
  // Per step: the message arrives 800 us after its injection; the next
  // injection waits for the gap of 800 us per message, so steps do not overlap.
  EXPECT_DOUBLE_EQ(r.predictedMs * 1000.0, 7 * 800.0);
}

// The closing barrier is added once, scaled by log2 p from the calibrated count.
TEST(Recorded, BarrierScalesWithLog2P) {
  PredictSettings s = latencyOnly();
  s.barrierUs = 6.0;
  s.barrierProcesses = 4;
  const CellResult r = predictCell("reduce", "bidir", false, 16, 1, s);
  ASSERT_TRUE(r.note.empty()) << r.note;
  EXPECT_DOUBLE_EQ(r.predictedMs * 1000.0, 4 + 6.0 * 4 / 2);
}

// Two levels: a barrier measured at 16 processes round-robin on 8 hosts has
// three rounds between hosts (xor 1, 2, 4) and one inside (xor 8): 3 x 100 + 1
// inside round (L 1 + o_s 0.5 + o_r 0.5 = 2) = 302. At 32 processes it costs
// 100 a round between hosts and 2 one inside:
// - 8 hosts x 4 round-robin: 1, 2, 4 between, 8, 16 inside: 304;
// - 8 x 4 in blocks: 1, 2 inside, 4, 8, 16 between: 304;
// - 16 x 2 in blocks: 1 inside, 2 to 16 between: 402;
// - 32 x 1: every round between hosts: 500.
TEST(Recorded, BarrierOfTwoLevelsCountsItsRoundsBetweenHosts) {
  struct Case {
    int ranksPerHost;
    bool roundRobin;
    double barrierUs;
  };
  const Case cases[] = {{4, true, 304}, {4, false, 304}, {2, false, 402}, {1, false, 500}};
  for (const Case& c : cases) {
    PredictSettings s;
    s.barrierUs = 302;
    s.barrierProcesses = 16;
    s.barrierRanksPerHost = 2;
    s.barrierRoundRobin = true;
    s.ranksPerHost = c.ranksPerHost;
    s.network.roundRobin = c.roundRobin;
    NetworkModel host;
    host.latencyUs = 1;
    host.sendOverheadUs = 0.5;
    host.recvOverheadUs = 0.5;
    s.network.inside.push_back(host);
    EXPECT_DOUBLE_EQ(barrierFor(s, 32), c.barrierUs)
        << c.ranksPerHost << " per host, round-robin " << c.roundRobin;
  }
}

// Every send a rendezvous (eager limit 0): the blocking forms are ordered so
// that they still complete, and the non-blocking ones post both sides first.
TEST(Recorded, EveryRoutineCompletesWhenSendsWaitForTheirReceive) {
  PredictSettings s;
  s.network.latencyUs = 1.0;
  s.network.rendezvousUsPerByte = 0.01;
  s.network.rendezvousHandshakeUs = 0.5;
  for (const char* op : {"gather", "reduce", "redscat"}) {
    for (const char* type : {"ring", "fan", "bidir", "rec", "buck", "pipe", "pipe2"}) {
      for (bool blocking : {false, true}) {
        for (int p : {2, 3, 4, 8}) {
          const CellResult r = predictCell(op, type, blocking, p, 24, s);
          if (r.note.find("cannot run") != std::string::npos) continue;
          EXPECT_TRUE(r.note.empty()) << op << " " << type << (blocking ? " blocking" : "")
                                      << " p = " << p << ": " << r.note;
          EXPECT_GT(r.predictedMs, 0.0);
        }
      }
    }
  }
}

// Running ahead of the others' simulated time (allowed while a process has
// no rendezvous transfer waiting to start) gives the same times as keeping
// every process in time order, on every routine, eager and rendezvous.
TEST(Recorded, RunningAheadChangesNoTime) {
  NetworkModel net{1.5, 0.3, 0.4, 0.7, 200, 0.002, 0.001, 2.0};
  const std::vector<ComputeRates> rates{{0.0003, 0.0005}};
  Simulator ahead;
  Simulator strict;
  strict.setStrictTimeOrder(true);
  ScheduleSet set;
  Schedule schedule;
  std::string error;
  int compared = 0;
  for (const char* op : {"gather", "reduce", "redscat"}) {
    for (const char* type : {"ring", "fan", "bidir", "rec", "buck", "pipe", "pipe2"}) {
      for (bool blocking : {false, true}) {
        for (int p : {3, 4, 8, 16}) {
          for (long n : {3L, 50L, 700L}) {
            RunConfig config{};
            ASSERT_TRUE(configFor(CellKey{op, type, blocking, p, n}, &config, &error)) << error;
            std::vector<int> counts(p, static_cast<int>(n / p));
            set.reset(p);
            bool recorded = true;
            for (int rank = 0; rank < p && recorded; ++rank) {
              recorded = recordSchedule(&config, rank, p, counts.data(), &schedule);
              if (recorded) ASSERT_TRUE(set.append(schedule, &error)) << error;
            }
            if (!recorded) continue;  // not defined on p processes
            const Replay a = ahead.run(set, net, rates);
            const Replay b = strict.run(set, net, rates);
            ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
            EXPECT_DOUBLE_EQ(a.finishUs, b.finishUs)
                << op << " " << type << (blocking ? " blocking" : "") << " p = " << p
                << " n = " << n;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 300);
}

// With a free network a call costs its copies and additions alone, at the rate
// its working set (n x 8 bytes for an all-reduce) and the host sharing pick.
TEST(Recorded, ComputeRatesFollowTheWorkingSetAndTheHost) {
  struct Case {
    long n;
    int ranksPerHost;
    double copyNs;  // the rate that must apply
    double addNs;
  };
  const Case cases[] = {
      {1000, 1, 1, 10},     // 8000 bytes: in cache
      {1001, 1, 2, 20},     // 8008 bytes: out of cache
      {1000, 4, 3, 30},     // in cache, every process of the host at once
      {1001, 4, 4, 40},     // out of cache, all at once
  };
  PredictSettings s = latencyOnly();
  s.network.latencyUs = 0;
  s.cacheBytes = 8000;
  s.copy = CacheRates{1, 2, 3, 4};
  s.add = CacheRates{10, 20, 30, 40};
  for (const Case& c : cases) {
    s.ranksPerHost = c.ranksPerHost;
    const int p = 4;
    RunConfig config{};
    std::string error;
    ASSERT_TRUE(configFor(CellKey{"reduce", "ring", false, p, c.n}, &config, &error));
    double slowest = 0;
    Schedule schedule;
    for (int rank = 0; rank < p; ++rank) {
      ASSERT_TRUE(recordSchedule(&config, rank, p, nullptr, &schedule));
      double ns = 0;
      for (const Event& e : schedule) {
        if (e.kind == EventKind::kCopy) ns += e.count * c.copyNs;
        if (e.kind == EventKind::kAdd) ns += e.count * c.addNs;
      }
      slowest = std::max(slowest, ns);
    }
    ASSERT_GT(slowest, 0);
    const CellResult r = predictCell("reduce", "ring", false, p, c.n, s);
    ASSERT_TRUE(r.note.empty()) << r.note;
    EXPECT_NEAR(r.predictedMs * 1e6, slowest, 1e-6 * slowest)
        << "n = " << c.n << ", " << c.ranksPerHost << " per host";
  }
}

TEST(Recorded, RefusedCells) {
  const PredictSettings s = latencyOnly();
  CellResult r = predictCell("gather", "ring", false, 4, 1L << 30, s);
  EXPECT_EQ(r.note, "n x p exceeds a 32-bit count");
  EXPECT_FALSE(r.failed);
  r = predictCell("reduce", "ring", false, 4, 1L << 30, s);
  EXPECT_TRUE(r.note.empty()) << r.note;
  r = predictCell("reduce", "bidir", false, 6, 10, s);
  EXPECT_EQ(r.note, "the routine cannot run on 6 processes");
  r = predictCell("reduce", "mpi", false, 4, 10, s);
  EXPECT_NE(r.note.find("no schedule"), std::string::npos) << r.note;
  PredictSettings small = s;
  small.maxRecordedEvents = 100;
  r = predictCell("gather", "buck", false, 8, 64, small);
  EXPECT_EQ(r.note.rfind("too large to replay: about ", 0), 0u) << r.note;
  EXPECT_FALSE(r.failed);
  r = predictCell("reduce", "tree", false, 4, 10, s);
  EXPECT_EQ(r.note, "unknown TYPE word 'tree'");
  EXPECT_TRUE(r.failed);
}

}  // namespace
