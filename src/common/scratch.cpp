#include "common/scratch.h"

#include <malloc.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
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

void keepReleasedMemoryMapped() {
  // Serve every block from the heap rather than from its own mapping, and
  // never trim the heap's top back to the kernel.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

namespace {

inline __attribute__((always_inline)) void addLoop(double* __restrict acc,
                                                   const double* __restrict add, long count) {
  for (long k = 0; k < count; ++k) acc[k] = acc[k] + add[k];
}

__attribute__((target("avx2"))) void addWithAvx2(double* __restrict acc,
                                                 const double* __restrict add, long count) {
  addLoop(acc, add, count);
}

void addBaseline(double* __restrict acc, const double* __restrict add, long count) {
  addLoop(acc, add, count);
}

}  // namespace

// The same loop built for AVX2 and for the baseline, chosen once by the CPU:
// the sums then run at the full vector width of machines that have it.
void addInto(double* __restrict acc, const double* __restrict add, long count) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    addWithAvx2(acc, add, count);
  } else {
    addBaseline(acc, add, count);
  }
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
