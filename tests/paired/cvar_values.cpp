// Prints "NAME=VALUE" for each integer control variable named on the command
// line, as the MPI library set it from its environment at start-up: the
// tests launch it with a variable set to one of its algorithm names and so
// learn the number the library itself gives that name.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <cstdio>

int main(int argc, char** argv) {
  int provided = 0;
  MPI_T_init_thread(MPI_THREAD_SINGLE, &provided);
  MPI_Init(&argc, &argv);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int index = 0;
    int count = 0;
    int value = 0;
    MPI_T_cvar_handle handle;
    if (MPI_T_cvar_get_index(argv[i], &index) != MPI_SUCCESS ||
        MPI_T_cvar_handle_alloc(index, nullptr, &handle, &count) != MPI_SUCCESS) {
      std::fprintf(stderr, "cvar_values: no control variable %s\n", argv[i]);
      status = 2;
      continue;
    }
    if (MPI_T_cvar_read(handle, &value) != MPI_SUCCESS) status = 2;
    std::printf("%s=%d\n", argv[i], value);
    MPI_T_cvar_handle_free(&handle);
  }
  MPI_T_finalize();
  MPI_Finalize();
  return status;
}
