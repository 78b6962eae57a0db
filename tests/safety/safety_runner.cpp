// Runs and verifies every blocking form at a small and a large size in one
// job. Started with the synchronous-send shim preloaded, so that every
// MPI_Send waits for its receive: a blocking schedule that needs the library
// to buffer a message hangs here (and the test's timeout fails it) instead of
// passing at small sizes. Process 0 prints one line per routine and size;
// the job exits 1 if any result was wrong.
#include <dlfcn.h>
#include <mpi.h>

#include <cstdio>
#include <string>

#include "gather/run_config.h"
#include "gather/selection.h"
#include "gather/verify.h"

namespace {

constexpr int kSizes[] = {3, 10000};

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  // Without the shim this run would prove nothing.
  if (dlsym(RTLD_DEFAULT, "gather_ssend_shim_loaded") == nullptr) {
    if (rank == 0) std::fprintf(stderr, "safety_runner: the synchronous-send shim is not loaded\n");
    MPI_Finalize();
    return 1;
  }

  int failures = 0;
  // Every TYPE word but the library's, which has no blocking form.
  for (const TypeMatch& w : typeWords()) {
    if (w.algorithm->code == kMpi) continue;
    for (int operation = 0; operation < kOperationCount; ++operation) {
      for (int n : kSizes) {
        RunConfig config{};
        config.numElements = n;
        config.numIterations = 1;
        config.numSteps = 1;
        config.type = w.algorithm->code;
        config.operation = operation;
        config.blockingSend = 1;
        config.verifyRoutine = 1;
        config.pipeVariant = w.word->pipeVariant;
        const Collective& routine = selectRoutine(selectionTable, &config);
        const std::string label = std::string("-b ") + w.word->word + " " +
                                  operations[operation].word + " -e" + std::to_string(n);
        if (!admitsProcessCount(routine, &config, size)) continue;
        const int wrong = verify(&config, rank, size);
        int anyWrong = 0;
        MPI_Allreduce(&wrong, &anyWrong, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        failures += anyWrong;
        if (rank == 0) std::printf("%s %s (%s)\n", anyWrong ? "FAILED" : "verified",
                                   label.c_str(), routine.name);
        std::fflush(stdout);
      }
    }
  }
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
