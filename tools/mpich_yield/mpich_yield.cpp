// Yield shim for MPICH's UCX device: preloaded into every rank, it wraps
// ucp_worker_progress, the call MPICH's progress loop makes on every turn
// while a process waits, and gives the core away when the turn found no
// work. Oversubscribed (more ranks than cores) a waiting rank otherwise spins
// through its whole time slice while the rank it waits for cannot run;
// MPICH 4.0 has no setting of its own for this.
#include <dlfcn.h>
#include <sched.h>

extern "C" {

struct ucp_worker;
using ProgressFunction = unsigned (*)(ucp_worker*);

unsigned ucp_worker_progress(ucp_worker* worker) {
  static const auto next =
      reinterpret_cast<ProgressFunction>(dlsym(RTLD_NEXT, "ucp_worker_progress"));
  if (next == nullptr) return 0;
  const unsigned events = next(worker);
  if (events == 0) sched_yield();
  return events;
}

}  // extern "C"
