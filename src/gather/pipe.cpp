// Pipelined all-gather: p one-to-all distributions in rank order, each either
// linear (the owner sends to everyone) or along a binomial tree.
#include <mpi.h>

#include <vector>

#include "common/forms.h"
#include "common/message_mode.h"
#include "common/print.h"
#include "common/scratch.h"
#include "gather/partition.h"
#include "gather/routines.h"

namespace {

// The owner's sends of one linear distribution, in increasing rank order. The
// non-blocking form posts them all before it waits on any, so the receivers
// are served in parallel; requests has room for size - 1 of them.
template <class Mode>
void sendToEveryone(const double* block, int n, int owner, int size, MPI_Request* requests) {
  if constexpr (Mode::kBlocking) {
    for (int j = 0; j < size; ++j) {
      if (j != owner) Mode::send(block, n, j, 0);
    }
  } else {
    int posted = 0;
    for (int j = 0; j < size; ++j) {
      if (j != owner) MPI_Isend(block, n, MPI_DOUBLE, j, 0, MPI_COMM_WORLD, &requests[posted++]);
    }
    for (int k = 0; k < posted; ++k) MPI_Wait(&requests[k], MPI_STATUS_IGNORE);
  }
}

template <class Mode>
int pipeGather(const double* input, double* result, const RunConfig* config, int rank, int size) {
  const int n = config->numElements;
  const long blockLength = n;
  // The blocking form always distributes linearly; the tree needs size a
  // power of two, at least 2.
  const bool tree = !Mode::kBlocking && config->pipeVariant != 1;
  // Incoming blocks land here; tree senders stage the block here too.
  Scratch transit = allocateScratch(n, rank);
  std::vector<MPI_Request> requests(tree || Mode::kBlocking ? 0 : size - 1);
  copyElements(result + rank * blockLength, input, n);

  for (int owner = 0; owner < size; ++owner) {
    double* block = result + owner * blockLength;
    if (!tree) {
      if (rank == owner) {
        sendToEveryone<Mode>(input, n, owner, size, requests.data());
      } else {
        Mode::recv(transit.data(), n, owner, 0);
        copyElements(block, transit.data(), n);
      }
      continue;
    }
    // Holders are the processes at relative rank a multiple of 2b; each hands
    // the block to the process b further on.
    const int relative = wrap(rank - owner, size);
    for (int b = size / 2; b >= 1; b /= 2) {
      if (relative % (2 * b) == 0) {
        copyElements(transit.data(), block, n);
        Mode::send(transit.data(), n, wrap(rank + b, size), 0);
      } else if (relative % (2 * b) == b) {
        Mode::recv(transit.data(), n, wrap(rank - b, size), 0);
        copyElements(block, transit.data(), n);
      }
    }
  }

  if (printsAtPrintRank(config, rank)) printBlocks(result, n, size, ElementFormat::kSpaced);
  return 0;
}

}  // namespace

GATHER_VECTOR_FORMS(pipe_gather, b_pipe_gather, pipeGather)
