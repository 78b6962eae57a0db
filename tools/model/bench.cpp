// Replay speed on synthetic schedules of the two shapes that dominate: a ring
// (p - 1 steps of isend, irecv, two waits and a copy on every process) and a
// linear distribution (every process sends to all others in turn, p^2 messages).
//   gather_sim_bench [P...]   (default 1024 4096)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simulator.h"

namespace {

// Step k sends to rank + 1 with tag k and receives from rank - 1 with the same tag, so the
// messages of different steps cannot be confused. Each step takes two fresh request numbers: step
// 1 uses 0 and 1, step 2 uses 2 and 3. With p = 1 the schedule stays empty.
void ring(int p, int rank, long count, Schedule* s) {
  s->clear();
  for (int step = 1; step < p; ++step) {
    const int request = 2 * (step - 1);
    s->push_back({EventKind::kIsend, (rank + 1) % p, step, request, count});
    s->push_back({EventKind::kIrecv, (rank + p - 1) % p, step, request + 1, count});
    s->push_back({EventKind::kWait, -1, 0, request, 0});
    s->push_back({EventKind::kWait, -1, 0, request + 1, 0});
    s->push_back({EventKind::kCopy, -1, 0, -1, count});
  }
}

// Request numbers keep rising through the whole schedule; ScheduleSet::append folds them into
// reusable slots. A receiver has one request in flight at a time, while the owner holds p - 1 at
// once.
void linear(int p, int rank, long count, Schedule* s) {
  s->clear();
  int request = 0;
  for (int owner = 0; owner < p; ++owner) {
    if (owner == rank) {
      // Remembers where this turn's sends begin, so that the waits cover exactly those. Rank 2 of
      // 4 arrives here with request 2, sends on 2, 3 and 4, and receives from owner 3 on request
      // 5.
      const int first = request;
      for (int j = 0; j < p; ++j) {
        if (j != rank) s->push_back({EventKind::kIsend, j, 0, request++, count});
      }
      for (int r = first; r < request; ++r) s->push_back({EventKind::kWait, -1, 0, r, 0});
    } else {
      s->push_back({EventKind::kIrecv, owner, 0, request, count});
      s->push_back({EventKind::kWait, -1, 0, request++, 0});
      s->push_back({EventKind::kCopy, -1, 0, -1, count});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  NetworkModel net{2.0, 0.5, 0.5, 0.2, 4096, 0.0003, 0.0001, 1.0, {}, {}, {}, {}, 0, {}, {}, {}, 0, 0, 1, false, {}};
  const std::vector<ComputeRates> rates{{0.0005, 0.001}};
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1024, 4096};
  ScheduleSet set;
  Simulator simulator;
  Schedule schedule;
  std::string error;
  for (int p : counts) {
    for (const char* shape : {"ring", "linear"}) {
      for (long count : {1L, 100000L}) {
        const double t0 = threadCpuSeconds();
        set.reset(p);
        for (int rank = 0; rank < p; ++rank) {
          (shape[0] == 'r' ? ring : linear)(p, rank, count, &schedule);
          if (!set.append(schedule, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
          }
        }
        const double t1 = threadCpuSeconds();
        const Replay replay = simulator.run(set, net, rates);
        const double t2 = threadCpuSeconds();
        if (!replay.ok) {
          std::fprintf(stderr, "%s\n", replay.error.c_str());
          return 1;
        }
        const double build = t1 - t0;
        const double run = t2 - t1;
        std::printf("%-6s p=%-5d count=%-6ld %10lld events: build+pack %.3f s, replay %.3f s CPU, "
                    "%.1f million events/s, predicted %.1f us\n",
                    shape, p, count, static_cast<long long>(replay.events), build, run,
                    replay.events / run / 1e6, replay.finishUs);
      }
    }
  }
  return 0;
}
