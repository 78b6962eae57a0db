// Yield shim for MPICH's UCX device: preloaded into every rank, it wraps
// ucp_worker_progress, the call MPICH's progress loop makes on every turn
// while a process waits, and gives the core away when the turn found no
// work. Oversubscribed (more ranks than cores) a waiting rank otherwise spins
// through its whole time slice while the rank it waits for cannot run;
// MPICH 4.0 has no setting of its own for this.
//
// It also keeps MPI_Finalize from hanging over UCX's TCP transport. MPICH 4.0
// closes every endpoint (ucp_disconnect_nb, flushing it), progresses until all
// closes are done and then waits in the launcher's barrier, reading its PMI
// socket. Over TCP a flush asks the peer for an acknowledgement (a zero-length
// PUT request), which the peer sends only from its own progress: a peer that
// finished its closes first sits in the barrier's read and never answers, and
// the rank that asked spins forever (seen in 2 to 80 % of launches of 8 ranks
// on 4 hosts, rising with the machine's load). So while a rank that has begun
// closing waits for its PMI socket, the shim keeps progressing its worker.
#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

extern "C" {

struct ucp_worker;
struct ucp_ep;
using ProgressFunction = unsigned (*)(ucp_worker*);
using DisconnectFunction = void* (*)(ucp_ep*);
using DestroyFunction = void (*)(ucp_worker*);
using ReadFunction = ssize_t (*)(int, void*, size_t);

}  // extern "C"

namespace {

// What the finalize guard knows of the rank: the worker MPICH progresses, and
// whether it has begun closing its endpoints. Written by the rank's thread,
// read also by UCX's own thread, whose reads pass through the wrapper.
struct Finalizing {
  std::atomic<ucp_worker*> worker{nullptr};
  std::atomic<bool> closing{false};
};

Finalizing& finalizing() {
  static Finalizing state;
  return state;
}

ProgressFunction realProgress() {
  static const auto next =
      reinterpret_cast<ProgressFunction>(dlsym(RTLD_NEXT, "ucp_worker_progress"));
  return next;
}

// The launcher's PMI socket (PMI_FD from hydra or Slurm), or -1.
int pmiSocket() {
  static const int fd = [] {
    const char* text = std::getenv("PMI_FD");
    return text != nullptr ? std::atoi(text) : -1;
  }();
  return fd;
}

}  // namespace

extern "C" {

unsigned ucp_worker_progress(ucp_worker* worker) {
  const ProgressFunction next = realProgress();
  if (next == nullptr) return 0;
  finalizing().worker.store(worker);
  const unsigned events = next(worker);
  if (events == 0) sched_yield();
  return events;
}

void* ucp_disconnect_nb(ucp_ep* endpoint) {
  static const auto next =
      reinterpret_cast<DisconnectFunction>(dlsym(RTLD_NEXT, "ucp_disconnect_nb"));
  finalizing().closing.store(true);
  return next(endpoint);
}

void ucp_worker_destroy(ucp_worker* worker) {
  static const auto next =
      reinterpret_cast<DestroyFunction>(dlsym(RTLD_NEXT, "ucp_worker_destroy"));
  // No progress on a worker that is gone.
  ucp_worker* expected = worker;
  finalizing().worker.compare_exchange_strong(expected, nullptr);
  next(worker);
}

ssize_t read(int fd, void* buffer, size_t count) {
  static const auto next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  Finalizing& state = finalizing();
  if (fd >= 0 && fd == pmiSocket() && state.closing.load()) {
    // Progress every millisecond until the barrier's answer is there; a
    // closed or failed socket ends the wait too, for the read to report it.
    pollfd socket{fd, POLLIN, 0};
    ucp_worker* worker = state.worker.load();
    const ProgressFunction progress = realProgress();
    while (worker != nullptr && progress != nullptr && poll(&socket, 1, 1) == 0) {
      progress(worker);
      worker = state.worker.load();
    }
  }
  return next(fd, buffer, count);
}

}  // extern "C"
