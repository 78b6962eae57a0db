// The library's own collective, MPI_Allreduce: its messages and their cost are the
// MPI library's choice, so there is nothing here to record.
#include <mpi.h>

#include "common/print.h"
#include "gather/routines.h"

int mpi_reduce(const double* input, double* result, const RunConfig* config, int rank,
               int /*size*/) {
  const int n = config->numElements;
  MPI_Allreduce(input, result, n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  if (printsAtPrintRank(config, rank)) printLine(result, n, ElementFormat::kLeading);
  return 0;
}
