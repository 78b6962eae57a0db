// A deliberately unsafe pairwise exchange: both processes send first. With a
// small message it completes only because the library buffers the send; with
// every send made synchronous it must hang. The safety tests run it both ways,
// which shows that the synchronous-send runs can fail.
#include <mpi.h>

#include <cstdio>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int partner = 1 - rank;
  double out[4] = {1.0 * rank, 2.0, 3.0, 4.0};
  double in[4] = {};
  if (rank == 0) {
    std::printf("exchange started\n");
    std::fflush(stdout);
  }
  MPI_Send(out, 4, MPI_DOUBLE, partner, 0, MPI_COMM_WORLD);
  MPI_Recv(in, 4, MPI_DOUBLE, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  if (rank == 0) std::printf("exchange completed\n");
  MPI_Finalize();
  return in[0] == 1.0 * partner ? 0 : 1;
}
