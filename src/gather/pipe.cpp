// Pipelined all-gather: p one-to-all distributions in rank order, each either
// linear (the owner sends to everyone) or along a binomial tree.
#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

// The owner's sends of one linear distribution, in increasing rank order. The
// non-blocking form posts them all before it waits on any, so the receivers
// are served in parallel; sends has room for size - 1 of them.
template <class Mode>
void sendToEveryone(Mode& mode, const double* block, int n, int owner, int size,
                    typename Mode::Sends& sends) {
  for (int j = 0; j < size; ++j) {
    if (j != owner) mode.postSend(sends, block, n, j, 0);
  }
  mode.completeSends(sends);
}

template <class Mode>
int pipeGather(Mode& mode, const double* input, double* result, const RunConfig* config, int rank,
               int size) {
  const int n = config->numElements;
  const long blockLength = n;
  // The blocking form always distributes linearly; the tree needs size a
  // power of two, at least 2.
  const bool tree = !Mode::kBlocking && config->pipeVariant != 1;
  // Incoming blocks land here; tree senders stage the block here too.
  auto transit = mode.scratch(n, rank);
  auto sends = mode.sends(tree ? 0 : size - 1);
  mode.copy(result + rank * blockLength, input, n);

  for (int owner = 0; owner < size; ++owner) {
    double* block = result + owner * blockLength;
    if (!tree) {
      if (rank == owner) {
        sendToEveryone(mode, input, n, owner, size, sends);
      } else {
        mode.recv(transit.data(), n, owner, 0);
        mode.copy(block, transit.data(), n);
      }
      continue;
    }
    // Holders are the processes at relative rank a multiple of 2b; each hands
    // the block to the process b further on.
    const int relative = wrap(rank - owner, size);
    for (int b = size / 2; b >= 1; b /= 2) {
      if (relative % (2 * b) == 0) {
        mode.copy(transit.data(), block, n);
        mode.send(transit.data(), n, wrap(rank + b, size), 0);
      } else if (relative % (2 * b) == b) {
        mode.recv(transit.data(), n, wrap(rank - b, size), 0);
        mode.copy(block, transit.data(), n);
      }
    }
  }

  if (printsAtPrintRank(config, rank)) printBlocks(result, n, size, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(pipe_gather, b_pipe_gather, pipeGather)
