#include "gather/verify.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "common/scratch.h"

void vError(int rank) {
  std::printf("The subroutine has produced an error in process %d!\n", rank);
}

int verify(const RunConfig* config, int rank, int size) {
  return verify(config, rank, size, selectionTable);
}

int verify(const RunConfig* config, int rank, int size, const SelectionTable& table) {
  const long n = config->numElements;
  const int operation = config->operation;

  // Each element is the first number drawn after seeding with the one before.
  // The rank is mixed into the first seed so that processes started in the
  // same second still hold different inputs: with identical inputs a routine
  // that put the wrong process's block in place would go unnoticed.
  Scratch input = allocateScratch(n, rank);
  std::srand(static_cast<unsigned>(std::time(nullptr)) + 7919u * static_cast<unsigned>(rank));
  for (long i = 0; i < n; ++i) {
    const int drawn = std::rand();
    input[i] = drawn;
    std::srand(static_cast<unsigned>(drawn));
  }

  const long resultLength = operation == kGather ? n * size : n;
  Scratch reference = allocateScratch(resultLength, rank);
  // NaN never compares equal, so an element the routine fails to write is
  // always reported rather than matching by chance.
  Scratch tested = allocateScratch(resultLength, rank);
  std::fill(tested.begin(), tested.end(), std::numeric_limits<double>::quiet_NaN());
  std::vector<int> recvCounts;
  long compared = resultLength;
  switch (operation) {
    case kGather:
      MPI_Allgather(input.data(), n, MPI_DOUBLE, reference.data(), n, MPI_DOUBLE, MPI_COMM_WORLD);
      break;
    case kReduce:
      MPI_Allreduce(input.data(), reference.data(), n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      break;
    default:
      recvCounts.assign(size, static_cast<int>(n / size));
      MPI_Reduce_scatter(input.data(), reference.data(), recvCounts.data(), MPI_DOUBLE, MPI_SUM,
                         MPI_COMM_WORLD);
      compared = recvCounts[rank];
      break;
  }

  invoke(selectRoutine(table, config), input.data(), tested.data(), config, rank, size,
         recvCounts.data());
  MPI_Barrier(MPI_COMM_WORLD);

  for (long i = 0; i < compared; ++i) {
    if (!(reference[i] == tested[i])) {
      std::printf("%f != %f\n", reference[i], tested[i]);
      vError(rank);
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}
