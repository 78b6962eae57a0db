#include "common/scratch.h"

#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

void allocationFailed(std::size_t count, std::size_t elementSize, int rank) {
  std::fprintf(stderr, "gather: process %d cannot allocate %zu elements (%zu bytes)\n", rank, count,
               count * elementSize);
  std::fflush(stderr);
  std::fflush(stdout);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::abort();
}

namespace {
template <class Vector>
Vector allocate(std::size_t count, int rank) {
  try {
    return Vector(count);
  } catch (const std::bad_alloc&) {
    allocationFailed(count, sizeof(typename Vector::value_type), rank);
  } catch (const std::length_error&) {
    allocationFailed(count, sizeof(typename Vector::value_type), rank);
  }
}
}  // namespace

Scratch allocateScratch(std::size_t count, int rank) {
  return allocate<Scratch>(count, rank);
}

IntScratch allocateIntScratch(std::size_t count, int rank) {
  return allocate<IntScratch>(count, rank);
}
