// Synchronous-send shim: preloaded into every rank, it makes each MPI_Send
// wait for its matching receive (MPI_Ssend), as a send above the eager limit
// does. A blocking schedule that relies on the library buffering a message
// then hangs instead of passing by luck at small sizes.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

extern "C" int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
                        MPI_Comm comm) {
  return PMPI_Ssend(buf, count, datatype, dest, tag, comm);
}

// Looked up by the programs that rely on the shim, so that a run without it
// fails instead of passing for the wrong reason.
extern "C" __attribute__((visibility("default"))) const int gather_ssend_shim_loaded = 1;
