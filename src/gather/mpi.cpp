// The library's own collective, MPI_Allgather: its messages and their cost are the
// MPI library's choice, so there is nothing here to record.
#include <mpi.h>

#include "common/print.h"
#include "gather/routines.h"

int mpi_gather(const double* input, double* result, const RunConfig* config, int rank, int size) {
  const int n = config->numElements;
  MPI_Allgather(input, n, MPI_DOUBLE, result, n, MPI_DOUBLE, MPI_COMM_WORLD);
  if (printsAtPrintRank(config, rank)) printBlocks(result, n, size, ElementFormat::kSpaced);
  return 0;
}
