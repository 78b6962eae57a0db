// The replay of the routines' own recorded schedules (gather_predict's path):
// times that follow from each algorithm's structure, and the blocking forms'
// safety when every send waits for its receive.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
  r = predictCell("reduce", "tree", false, 4, 10, s);
  EXPECT_EQ(r.note, "unknown TYPE word 'tree'");
  EXPECT_TRUE(r.failed);
}

}  // namespace
