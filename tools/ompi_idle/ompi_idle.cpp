// Idle shim for Open MPI ranks on the test cluster (scripts/cluster.sh run
// preloads it into every rank of a cluster up with --waiting sleep): a waiting
// rank sleeps instead of spinning.
//
// With mpi_yield_when_idle (scripts/mpi.env) Open MPI calls sched_yield on every
// progress turn that found nothing to do. The rank stays runnable, so a host of
// the test cluster that waits costs a core like one that works: 100 ranks on
// 2 cores took 244 ms per step of a 1-element ring (a latency is 2 ms) against
// 5.7 ms with this shim; on 10 cores 128 ranks took as long either way, and over
// links without delay the sleeps cost more than they spare. Here each yield is a
// sleep of an eighth of the time since the rank's sockets last had something
// for it (poll, through which Open MPI's event loop watches them), from
// 5 us up to GATHER_IDLE_MAX_US (default 200): a wait of W ends at most W/8,
// and at most the longest sleep, after its message came, and a waiting rank
// wakes a few thousand times a second. Nothing else of the rank changes.
#include <dlfcn.h>
#include <sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::int64_t kShortestNs = 5000;

std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::int64_t longestNs() {
  static const std::int64_t longest = [] {
    const char* text = std::getenv("GATHER_IDLE_MAX_US");
    const long long us = text != nullptr ? std::atoll(text) : 200;
    return us > 0 ? us * 1000 : 200000;
  }();
  return longest;
}

using Poll = int (*)(pollfd*, nfds_t, int);

Poll realPoll() {
  static const auto next = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return next;
}

// When this thread's sockets last had something for it.
thread_local std::int64_t lastActivityNs = 0;

// Sleeps as long as asked: the kernel's default slack of 50 us would add to
// every wake-up.
__attribute__((constructor)) void preciseTimers() { prctl(PR_SET_TIMERSLACK, 1000UL); }

}  // namespace

extern "C" {

int poll(pollfd* fds, nfds_t count, int timeout) {
  const int ready = realPoll()(fds, count, timeout);
  if (ready > 0) lastActivityNs = nowNs();
  return ready;
}

int sched_yield() {
  std::int64_t sleepNs = (nowNs() - lastActivityNs) / 8;
  if (sleepNs < kShortestNs) sleepNs = kShortestNs;
  if (sleepNs > longestNs()) sleepNs = longestNs();
  const timespec pause{0, static_cast<long>(sleepNs)};
  nanosleep(&pause, nullptr);
  return 0;
}

}  // extern "C"
