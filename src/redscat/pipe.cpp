// Pipelined reduce-scatter: p reductions in block order, each either a linear
// collection at the block's owner or a binomial tree rooted at it.
#include <cstdio>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

template <class Mode>
int pipeRedscat(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
                int size, const int* recvCounts) {
  // The blocking form always collects linearly.
  const bool tree = !Mode::kBlocking && config->pipeVariant != 1;
  IntScratch displs = allocateIntScratch(size, rank);
  displacements(recvCounts, size, displs.data());
  auto outgoing = mode.scratch(config->numElements, rank);
  auto received = mode.scratch(config->numElements, rank);
  const int own = recvCounts[rank];
  mode.copy(result, input + displs[rank], own);

  if (!tree) {
    // Walking the (owner, sender) pairs in order: this process sends block i
    // to every owner i below it, collects its own block from everyone in rank
    // order, then sends to the owners above it.
    const auto sendBlock = [&](int owner) {
      mode.copy(outgoing.data(), input + displs[owner], recvCounts[owner]);
      mode.send(outgoing.data(), recvCounts[owner], owner, 0);
    };
    for (int owner = 0; owner < rank; ++owner) sendBlock(owner);
    for (int sender = 0; sender < size; ++sender) {
      if (sender == rank) continue;
      mode.recv(received.data(), own, sender, 0);
      mode.add(result, received.data(), own);
    }
    for (int owner = rank + 1; owner < size; ++owner) sendBlock(owner);
  } else {
    // The tree form's progress line: part of its output on every process
    // (the print-out tests expect it), so it stays a bare printf; a recording
    // has no output.
    if constexpr (Mode::kMovesData) {
      std::printf("Got to point %d\n", 2);
      std::fflush(stdout);
    }
    if (size > 1) {
      for (int owner = 0; owner < size; ++owner) {
        const int count = recvCounts[owner];
        const int relative = wrap(rank - owner, size);
        // outgoing holds the partial sum of this process's subtree of the
        // owner's tree.
        mode.copy(outgoing.data(), input + displs[owner], count);
        for (int h = 1;; h *= 2) {
          if ((relative / h) % 2 == 1) {
            mode.send(outgoing.data(), count, wrap(rank - h, size), 0);
            break;
          }
          if (relative + h < size) {
            mode.recv(received.data(), count, wrap(rank + h, size), 0);
            mode.add(outgoing.data(), received.data(), count);
          }
          if (relative == 0 && 2 * h >= size) {
            mode.copy(result, outgoing.data(), count);
            break;
          }
        }
      }
    }
  }

  if (printsAtPrintRank(config, rank)) printLine(result, own, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_REDSCAT_FORMS(pipe_redscat, b_pipe_redscat, pipeRedscat)
