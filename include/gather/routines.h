// The 39 collective routines. Each returns 0; the input vector is only read.
#pragma once

#include "gather/run_config.h"

#define GATHER_DECLARE_VECTOR_ROUTINE(name) \
  int name(const double* input, double* result, const RunConfig* config, int rank, int size)
#define GATHER_DECLARE_REDSCAT_ROUTINE(name)                                                 \
  int name(const double* input, double* result, const RunConfig* config, int rank, int size, \
           const int* recvCounts)

// All-gather: result holds size blocks of numElements, block q from process q.
GATHER_DECLARE_VECTOR_ROUTINE(ring_gather);
GATHER_DECLARE_VECTOR_ROUTINE(b_ring_gather);
GATHER_DECLARE_VECTOR_ROUTINE(fan_gather);
GATHER_DECLARE_VECTOR_ROUTINE(b_fan_gather);
GATHER_DECLARE_VECTOR_ROUTINE(bidir_gather);
GATHER_DECLARE_VECTOR_ROUTINE(b_bidir_gather);
GATHER_DECLARE_VECTOR_ROUTINE(rec_gather);
GATHER_DECLARE_VECTOR_ROUTINE(b_rec_gather);
GATHER_DECLARE_VECTOR_ROUTINE(buck_gather);
GATHER_DECLARE_VECTOR_ROUTINE(b_buck_gather);
GATHER_DECLARE_VECTOR_ROUTINE(pipe_gather);
GATHER_DECLARE_VECTOR_ROUTINE(b_pipe_gather);
GATHER_DECLARE_VECTOR_ROUTINE(mpi_gather);

// All-reduce: result element i is the sum of every process's input element i.
GATHER_DECLARE_VECTOR_ROUTINE(ring_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(b_ring_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(fan_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(b_fan_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(bidir_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(b_bidir_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(rec_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(b_rec_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(buck_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(b_buck_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(pipe_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(b_pipe_reduce);
GATHER_DECLARE_VECTOR_ROUTINE(mpi_reduce);

// Reduce-scatter: the first recvCounts[rank] result elements hold this
// process's block of the sum.
GATHER_DECLARE_REDSCAT_ROUTINE(ring_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(b_ring_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(fan_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(b_fan_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(bidir_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(b_bidir_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(rec_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(b_rec_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(buck_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(b_buck_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(pipe_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(b_pipe_redscat);
GATHER_DECLARE_REDSCAT_ROUTINE(mpi_redscat);
