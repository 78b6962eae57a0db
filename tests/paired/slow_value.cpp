// A library preloaded into the ranks of an MPICH job (LD_PRELOAD) that makes
// one value of MPIR_CVAR_ALLREDUCE_INTRA_ALGORITHM slow: every MPI_Allreduce
// made while the variable holds $GATHER_SLOW_VALUE sleeps $GATHER_SLOW_US
// microseconds first. The value is read through MPI_T at each call, as the
// library reads it, so a program's times show whether it wrote each
// candidate's value before that candidate's calls.
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct Slow {
  bool ready = false;
  int value = -1;
  long microseconds = 0;
  MPI_T_cvar_handle handle = MPI_T_CVAR_HANDLE_NULL;
};

Slow& slow() {
  static Slow state;
  if (!state.ready) {
    state.ready = true;
    const char* value = std::getenv("GATHER_SLOW_VALUE");
    const char* microseconds = std::getenv("GATHER_SLOW_US");
    if (value == nullptr || microseconds == nullptr) return state;
    state.value = std::atoi(value);
    state.microseconds = std::atol(microseconds);
    int provided = 0;
    int index = 0;
    int count = 0;
    MPI_T_init_thread(MPI_THREAD_SINGLE, &provided);
    if (MPI_T_cvar_get_index("MPIR_CVAR_ALLREDUCE_INTRA_ALGORITHM", &index) != MPI_SUCCESS ||
        MPI_T_cvar_handle_alloc(index, nullptr, &state.handle, &count) != MPI_SUCCESS) {
      std::fprintf(stderr, "slow_value: no MPIR_CVAR_ALLREDUCE_INTRA_ALGORITHM\n");
      std::abort();
    }
  }
  return state;
}

}  // namespace

extern "C" int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype,
                             MPI_Op op, MPI_Comm comm) {
  Slow& state = slow();
  int value = -2;
  if (state.handle != MPI_T_CVAR_HANDLE_NULL &&
      MPI_T_cvar_read(state.handle, &value) == MPI_SUCCESS && value == state.value) {
    timespec pause{state.microseconds / 1000000, state.microseconds % 1000000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  return PMPI_Allreduce(sendbuf, recvbuf, count, datatype, op, comm);
}
