// recordSchedule without MPI: every rank of a job recorded in one process.
// The recorded messages are compared with the traced real calls by
// test_recorded.py; here the schedules of whole jobs, up to 4096 processes,
// must be consistent (every send meets its receive, every request completes
// once) and sum as the results need.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "capture.h"
#include "gather/run_config.h"
#include "gather/schedule.h"

namespace {

struct Routine {
  int type;
  int operation;
  bool blocking;
  int pipeVariant;
};

std::string describe(const Routine& r) {
  static const char* kTypes[] = {"ring", "fan", "bidir", "rec", "buck", "mpi", "pipe"};
  static const char* kOperations[] = {"gather", "reduce", "redscat"};
  return std::string(r.blocking ? "b_" : "") + kTypes[r.type] + "_" + kOperations[r.operation] +
         (r.type == kPipe && r.pipeVariant != 1 ? " (pipe2)" : "");
}

// Every hand-written routine: both forms, and pipe with either variant.
std::vector<Routine> handWritten() {
  std::vector<Routine> routines;
  for (int type = 0; type < kAlgorithmCount; ++type) {
    if (type == kMpi) continue;
    for (int operation = 0; operation < kOperationCount; ++operation) {
      for (bool blocking : {false, true}) {
        routines.push_back({type, operation, blocking, 1});
        if (type == kPipe) routines.push_back({type, operation, blocking, 0});
      }
    }
  }
  return routines;
}

bool definedFor(const Routine& r, int p) {
  const bool powerOfTwo = p >= 2 && std::has_single_bit(static_cast<unsigned>(p));
  if (r.type == kBidir || r.type == kRec) return powerOfTwo;
  if (r.type == kPipe && r.operation == kGather && !r.blocking && r.pipeVariant != 1) {
    return powerOfTwo;
  }
  return true;
}

RunConfig configFor(const Routine& r, int n) {
  RunConfig config{};
  config.numElements = n;
  config.numIterations = 1;
  config.type = r.type;
  config.operation = r.operation;
  config.blockingSend = r.blocking ? 1 : 0;
  config.pipeVariant = r.pipeVariant;
  return config;
}

// Unequal reduce-scatter counts that leave 3 elements of n unused (n >= 3),
// as the schedule tests use.
std::vector<int> unequalCounts(int p, int n) {
  std::vector<int> counts(p, 0);
  int left = n - 3;
  for (int q = 0; q < p && left > 0; ++q) {
    counts[q] = std::min(left, 1 + q % 3);
    left -= counts[q];
  }
  counts[p - 1] += left;
  return counts;
}

// Every rank's schedule; empty when the routine declines the job.
std::vector<Schedule> recordJob(const RunConfig& config, int p, const std::vector<int>& counts) {
  std::vector<Schedule> job(p);
  for (int rank = 0; rank < p; ++rank) {
    if (!recordSchedule(&config, rank, p, counts.data(), &job[rank])) return {};
  }
  return job;
}

// What breaks the rules of messages in a whole job's schedules.
std::vector<std::string> messageFaults(const std::vector<Schedule>& job, bool blocking) {
  const int p = static_cast<int>(job.size());
  std::vector<std::string> faults;
  // (sender, receiver, tag) -> element counts in order, sent and received.
  std::map<std::tuple<int, int, int>, std::vector<long>> sent;
  std::map<std::tuple<int, int, int>, std::vector<long>> received;
  for (int rank = 0; rank < p; ++rank) {
    std::set<int> inFlight;
    int started = 0;
    for (const Event& e : job[rank]) {
      const bool isSend = e.kind == EventKind::kSend || e.kind == EventKind::kIsend;
      const bool isRecv = e.kind == EventKind::kRecv || e.kind == EventKind::kIrecv;
      const bool nonBlocking =
          e.kind == EventKind::kIsend || e.kind == EventKind::kIrecv || e.kind == EventKind::kWait;
      if ((isSend || isRecv || nonBlocking) && nonBlocking == blocking) {
        faults.push_back("rank " + std::to_string(rank) + ": a call of the other form");
      }
      if (isSend || isRecv) {
        if (e.peer < 0 || e.peer >= p || e.peer == rank) {
          faults.push_back("rank " + std::to_string(rank) + ": peer " + std::to_string(e.peer));
          continue;
        }
        auto& list = isSend ? sent[{rank, e.peer, e.tag}] : received[{e.peer, rank, e.tag}];
        list.push_back(e.count);
      }
      if (e.kind == EventKind::kIsend || e.kind == EventKind::kIrecv) {
        if (e.request != started++) faults.push_back("requests not numbered in start order");
        inFlight.insert(e.request);
      } else if (e.kind == EventKind::kWait) {
        if (inFlight.erase(e.request) != 1) {
          faults.push_back("rank " + std::to_string(rank) + ": wait on request " +
                           std::to_string(e.request) + ", not in flight");
        }
      } else if (e.request != -1) {
        faults.push_back("rank " + std::to_string(rank) + ": a request on a blocking event");
      }
    }
    if (!inFlight.empty()) {
      faults.push_back("rank " + std::to_string(rank) + ": requests never completed");
    }
  }
  if (sent != received) faults.push_back("sends and receives do not pair up");
  return faults;
}

long total(const std::vector<Schedule>& job, EventKind kind) {
  long sum = 0;
  for (const Schedule& schedule : job) {
    for (const Event& e : schedule) {
      if (e.kind == kind) sum += e.count;
    }
  }
  return sum;
}

// The additions the whole job must make: p - 1 per element of the sum for a
// routine that forms each sum once, p - 1 per element at every process for
// the ring and log2 p at every process for the bidirectional exchange, which
// both sum the whole vector everywhere; none for an all-gather. summed is n
// or, for the reduce-scatters that sum only the blocks, the sum of counts.
long expectedAdditions(const Routine& r, int p, long n, long summed) {
  if (r.operation == kGather) return 0;
  switch (r.type) {
    case kRing:
      return static_cast<long>(p) * (p - 1) * n;
    case kBidir:
      return static_cast<long>(p) * std::countr_zero(static_cast<unsigned>(p)) * n;
    case kFan:
    case kRec:
    case kBuck:
    case kPipe:
      return (p - 1) * (r.operation == kRedscat && r.type != kFan ? summed : n);
    default:
      return -1;
  }
}

TEST(RecordSchedule, DeclinesWhatItCannotRecord) {
  const struct {
    const char* what;
    Routine routine;
    int p;
    int rank;
    bool recorded;
  } cases[] = {
      {"library all-gather", {kMpi, kGather, false, 1}, 4, 0, false},
      {"library all-reduce", {kMpi, kReduce, true, 1}, 4, 0, false},
      {"library reduce-scatter", {kMpi, kRedscat, false, 1}, 4, 0, false},
      {"bidir on 3 processes", {kBidir, kReduce, false, 1}, 3, 0, false},
      {"rec on 1 process", {kRec, kGather, true, 1}, 1, 0, false},
      {"tree pipe all-gather on 6", {kPipe, kGather, false, 0}, 6, 0, false},
      {"linear pipe all-gather on 6", {kPipe, kGather, false, 1}, 6, 0, true},
      {"blocking pipe2 all-gather on 6 (always linear)", {kPipe, kGather, true, 0}, 6, 0, true},
      {"rank beyond the job", {kRing, kGather, false, 1}, 4, 4, false},
      {"ring on 1 process", {kRing, kReduce, false, 1}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunConfig config = configFor(c.routine, 10);
    const std::vector<int> counts(c.p, 10 / c.p);
    Schedule schedule{{EventKind::kCopy, -1, 0, -1, 1}};  // must be cleared either way
    EXPECT_EQ(recordSchedule(&config, c.rank, c.p, counts.data(), &schedule), c.recorded);
    if (!c.recorded) {
      EXPECT_TRUE(schedule.empty());
    }
  }
}

// Whole jobs at the process counts of the traced tests and well beyond.
TEST(RecordSchedule, WholeJobsPairUpAndSumAsTheResultsNeed) {
  for (const Routine& r : handWritten()) {
    // A job's events grow as p log p for fan and bidir, as p^2 (log p) for
    // the others: the largest jobs only for the first.
    const bool logarithmic = r.type == kFan || r.type == kBidir;
    const std::vector<int> processCounts = logarithmic
                                               ? std::vector<int>{1, 2, 3, 4, 7, 8, 64, 4096}
                                               : std::vector<int>{1, 2, 3, 4, 5, 8, 13, 64};
    for (int p : processCounts) {
      if (!definedFor(r, p)) continue;
      for (int n : {0, 3, 2 * p + 5, 1000}) {
        const bool unequal = r.operation == kRedscat && n >= 3;
        const std::vector<int> counts = unequal ? unequalCounts(p, n) : std::vector<int>(p, n / p);
        SCOPED_TRACE(describe(r) + " p=" + std::to_string(p) + " n=" + std::to_string(n));
        const RunConfig config = configFor(r, n);
        const std::vector<Schedule> job = recordJob(config, p, counts);
        ASSERT_EQ(static_cast<int>(job.size()), p);
        const std::vector<std::string> faults = messageFaults(job, r.blocking);
        EXPECT_TRUE(faults.empty()) << faults.front();
        const long summed = std::accumulate(counts.begin(), counts.end(), 0L);
        EXPECT_EQ(total(job, EventKind::kAdd), expectedAdditions(r, p, n, summed));
        if (r.operation == kGather) {
          // Every process must obtain the p - 1 blocks it does not own.
          for (int rank = 0; rank < p; ++rank) {
            long in = 0;
            for (const Event& e : job[rank]) {
              if (e.kind == EventKind::kRecv || e.kind == EventKind::kIrecv) in += e.count;
            }
            EXPECT_GE(in, static_cast<long>(p - 1) * n) << "rank " << rank;
          }
        }
      }
    }
  }
}

// Recording writes nothing, not even the tree reduce-scatter's progress line
// or a requested print-out, and touches no data (its vectors would fault).
TEST(RecordSchedule, PrintsNothing) {
  for (const Routine& r : handWritten()) {
    SCOPED_TRACE(describe(r));
    RunConfig config = configFor(r, 8);
    config.printResult = 1;
    const std::vector<int> counts(4, 2);
    bool recorded = false;
    const std::string out = captureStdout([&] {
      Schedule schedule;
      recorded = recordSchedule(&config, 0, 4, counts.data(), &schedule);
    });
    EXPECT_TRUE(recorded);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
