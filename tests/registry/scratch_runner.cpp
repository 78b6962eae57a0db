// Checks the registry's scratch need of every hand-written routine against
// the most memory the routine really holds at once: operator new is replaced
// here to count the bytes allocated during one call. Process 0 prints one
// line per routine and size that is off, and the job exits 1 if any is.
//
// A need too small lets the memory refusal pass runs that then exhaust the
// host; one too large refuses runs that fit.
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "gather/run_config.h"
#include "gather/selection.h"

namespace {

// The count lives here because operator new has nowhere else to put it; it
// counts only while a routine runs.
struct Count {
  bool on = false;
  std::int64_t live = 0;
  std::int64_t peak = 0;
};
Count count;

// Every block carries its size and whether it was counted in front of it.
constexpr std::size_t kHeader = 16;

}  // namespace

void* operator new(std::size_t bytes) {
  auto* block = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  auto* header = reinterpret_cast<std::int64_t*>(block);
  header[0] = static_cast<std::int64_t>(bytes);
  header[1] = count.on ? 1 : 0;
  if (count.on) {
    count.live += header[0];
    if (count.live > count.peak) count.peak = count.live;
  }
  return block + kHeader;
}

namespace {

void release(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  auto* header = reinterpret_cast<std::int64_t*>(block);
  if (header[1] != 0) count.live -= header[0];
  std::free(block);
}

}  // namespace

void operator delete(void* pointer) noexcept {
  release(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept {
  release(pointer);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  // Index vectors, request lists and the like: a few ints or pointers per process.
  const std::int64_t slack = 256 + 48 * static_cast<std::int64_t>(size);
  int off = 0;
  int checked = 0;
  for (const TypeMatch& t : typeWords()) {
    if (t.algorithm->code == kMpi) continue;  // the library's scratch is its own
    for (int operation = 0; operation < kOperationCount; ++operation) {
      for (int blocking = 0; blocking < 2; ++blocking) {
        for (int n : {1000, 1003}) {
          RunConfig config{};
          config.numElements = n;
          config.numIterations = 1;
          config.numSteps = 1;
          config.type = t.algorithm->code;
          config.operation = operation;
          config.blockingSend = blocking;
          config.pipeVariant = t.word->pipeVariant;
          const Collective& routine = selectRoutine(selectionTable, &config);
          if (!admitsProcessCount(routine, &config, size)) continue;

          std::vector<double> input(n, 1.0 + rank);
          std::vector<double> result(operation == kGather ? n * size : n);
          std::vector<int> recvCounts(size, n / size);
          MPI_Barrier(MPI_COMM_WORLD);
          count = {true, 0, 0};
          invoke(routine, input.data(), result.data(), &config, rank, size, recvCounts.data());
          count.on = false;

          std::int64_t peak = 0;
          MPI_Allreduce(&count.peak, &peak, 1, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
          const std::int64_t need =
              scratchDoubles(routine.scratch, n, size) * static_cast<std::int64_t>(sizeof(double));
          ++checked;
          if (peak > need + slack || peak < need - slack) {
            ++off;
            if (rank == 0) {
              std::printf("OFF %s (%s) at %d elements on %d processes: holds %lld bytes, the "
                          "registry says %lld\n",
                          routine.name, t.word->word, n, size, static_cast<long long>(peak),
                          static_cast<long long>(need));
            }
          }
        }
      }
    }
  }
  if (rank == 0) {
    std::printf("%d of %d routine calls hold the scratch the registry says\n", checked - off,
                checked);
  }
  std::fflush(stdout);
  MPI_Finalize();
  return off == 0 && checked > 0 ? 0 : 1;
}
