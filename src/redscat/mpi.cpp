// The library's own collective, MPI_Reduce_scatter: its messages and their cost are the
// MPI library's choice, so there is nothing here to record.
#include <mpi.h>

#include "common/print.h"
#include "gather/routines.h"

int mpi_redscat(const double* input, double* result, const RunConfig* config, int rank,
                int /*size*/, const int* recvCounts) {
  MPI_Reduce_scatter(input, result, recvCounts, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  if (printsAtPrintRank(config, rank)) {
    printLine(result, recvCounts[rank], ElementFormat::kLeading);
  }
  return 0;
}
