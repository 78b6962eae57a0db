// Schedules recorded from the routines' own data flows (gather/schedule.h).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/recording_mode.h"
#include "gather/schedule.h"
#include "gather/selection.h"

// Maps the range with PROT_NONE, so it supplies distinct addresses but no usable memory: any read
// or write through them faults.
Reservation::Reservation(std::size_t count, int rank) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Compares by division because the product could wrap: with 8-byte doubles and a 64-bit size,
  // 2^61 elements would come out as 0 bytes.
  const bool fits = count <= (std::numeric_limits<std::size_t>::max() - page) / sizeof(double);
  // At least one page is mapped, since mmap rejects a length of zero; a count of 0 therefore still
  // gets an address of its own.
  const std::size_t bytes = fits && count * sizeof(double) > page ? count * sizeof(double) : page;
  void* base =
      fits ? mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
           : MAP_FAILED;
  if (base == MAP_FAILED) {
    std::fprintf(stderr,
                 "gather: recording process %d cannot reserve address space for %zu elements\n",
                 rank, count);
    std::fflush(stderr);
    std::abort();
  }
  base_ = base;
  bytes_ = bytes;
}

Reservation::~Reservation() {
  if (base_ != nullptr) munmap(base_, bytes_);
}

bool recordSchedule(const RunConfig* config, int rank, int size, const int* recvCounts,
                    Schedule* schedule) {
  // Cleared before the checks, so a false return leaves an empty schedule, not the previous one.
  schedule->clear();
  const Collective& routine = selectRoutine(selectionTable, config);
  if (routine.recordVector == nullptr && routine.recordRedscat == nullptr) return false;
  if (!admitsProcessCount(routine, config, size) || rank < 0 || rank >= size) return false;

  // Printing is switched off in a copy, which leaves the caller's configuration unchanged.
  RunConfig quiet = *config;
  quiet.printResult = 0;
  const std::size_t n = config->numElements > 0 ? static_cast<std::size_t>(config->numElements) : 0;
  // The contract's vectors: the input, and a result of size blocks for an
  // all-gather and of one vector otherwise.
  const Reservation input(n, rank);
  const Reservation result(config->operation == kGather ? n * static_cast<std::size_t>(size) : n,
                           rank);
  // Only this form takes recvCounts; it wins if both recorders are set.
  if (routine.recordRedscat != nullptr) {
    routine.recordRedscat(schedule, input.data(), result.data(), &quiet, rank, size, recvCounts);
  } else {
    routine.recordVector(schedule, input.data(), result.data(), &quiet, rank, size);
  }
  return true;
}
