// Scratch vectors and the element-wise kernels the algorithms share.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// An allocator that leaves elements uninitialised: scratch is always written
// before it is read, so zero-filling it would only cost time in the call.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

using Scratch = std::vector<double, UninitialisedAllocator<double>>;
using IntScratch = std::vector<int, UninitialisedAllocator<int>>;

// Allocates count elements. When memory runs out it prints one line naming the
// rank and the size and ends the job with MPI_Abort.
Scratch allocateScratch(std::size_t count, int rank);
IntScratch allocateIntScratch(std::size_t count, int rank);

// Makes released scratch stay mapped in this process. Every routine allocates
// its scratch on entry and releases it before it returns; by default glibc
// hands large blocks straight back to the kernel, so each timed call would
// fault in fresh zeroed pages for its scratch. Call once, before timing.
void keepReleasedMemoryMapped();

// Ends the job after an allocation of count elements of elementSize bytes failed.
[[noreturn]] void allocationFailed(std::size_t count, std::size_t elementSize, int rank);

inline void copyElements(double* dst, const double* src, long count) {
  if (count > 0) std::memcpy(dst, src, static_cast<std::size_t>(count) * sizeof(double));
}

// acc[k] = acc[k] + add[k]: own partial sum plus the received one.
void addInto(double* __restrict acc, const double* __restrict add, long count);

// result[j] = result[from + j] for j in 0 .. count - 1; from >= 0, so the
// forward copy is safe where the ranges overlap.
inline void moveToFront(double* result, long from, long count) {
  if (count > 0 && from > 0) {
    std::memmove(result, result + from, static_cast<std::size_t>(count) * sizeof(double));
  }
}
