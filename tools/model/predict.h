// Predicting one cell (operation, type, form, processes, elements): the
// routine's schedules are recorded for every process with the recording
// message mode, replayed by the simulator, and the closing barrier added.
#pragma once

#include <cstdint>
#include <string>

#include "gather/run_config.h"
#include "gather/schedule.h"
#include "simulator.h"

inline constexpr int kMaxPredictedProcesses = 65536;

// Nanoseconds per element of one kernel (copy or add).
struct CacheRates {
  double inCache = 0;
  double outOfCache = 0;
  double allInCache = 0;     // every process of a host running it at once
  double allOutOfCache = 0;
};

struct PredictSettings {
  NetworkModel network;
  double cacheBytes = 0;
  CacheRates copy;
  CacheRates add;
  double barrierUs = 0;      // the closing barrier at barrierProcesses
  int barrierProcesses = 1;
  // With two levels: how the barrier's processes were placed (ranks per host,
  // round-robin or in blocks), so that its rounds between hosts can be told
  // from those inside one.
  int barrierRanksPerHost = 1;
  bool barrierRoundRobin = false;
  int ranksPerHost = 1;
  // Cells whose schedules would hold more recorded events than this are
  // refused (estimated from process 0's), rather than taking hours.
  double maxRecordedEvents = 1e10;
};

struct CellKey {
  std::string operation;  // OPERATION word
  std::string type;       // TYPE word
  bool blocking = false;
  int processes = 1;
  long elements = 0;
};

struct CellResult {
  double predictedMs = 0;
  std::int64_t recorded = 0;  // events recorded
  std::int64_t events = 0;    // events replayed (runs of copies and additions merged)
  double recordSeconds = 0;   // CPU time recording and packing
  double replaySeconds = 0;   // CPU time replaying
  std::string note;  // why there is no prediction; empty when there is one
  bool failed = false;  // the note is a fault (deadlock, faulty schedule), not a refusal
};

// The run configuration of the cell, read by the program's own parser. False
// with one line in *error for an unknown TYPE or OPERATION word; config may
// be null to only check the words.
bool configFor(const CellKey& key, RunConfig* config, std::string* error);

// The closing barrier on p processes: barrierUs scaled by log2(p) over
// log2(barrierProcesses), unscaled when calibrated on a single process. With
// two levels a round (partners rank xor 2^k) costs a round between hosts where
// any pair of it crosses hosts under the placement, else one inside a host
// (the host level's L + o_s + o_r): barrierUs less its inside rounds, per round
// between hosts of the measured placement, times those of the one predicted.
double barrierFor(const PredictSettings& settings, int processes);

// The copy or add rate of a process whose working set is workingSetBytes.
double rateFor(const CacheRates& rates, const PredictSettings& settings, double workingSetBytes,
               int processes);

// Reuses its schedule memory from cell to cell; one per thread.
class CellPredictor {
 public:
  CellResult predict(const CellKey& key, const PredictSettings& settings);
  // Replays the schedules in set_ as recorded for key; exposed for tests.
  const ScheduleSet& lastSet() const { return set_; }

 private:
  Schedule schedule_;
  ScheduleSet set_;
  Simulator simulator_;
};

std::string csvNumber(double value);
std::string csvField(const std::string& text);
