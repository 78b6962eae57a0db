// The 39 collective routines. Each returns 0; the input vector is only read.
#pragma once

#include "gather/run_config.h"
#include "gather/schedule.h"

// The parameters of the two routine kinds, spelled once: the function types
// below, the routines' declarations and the definitions of their forms
// (src/common/forms.h) all use them.
#define GATHER_VECTOR_PARAMETERS \
  const double* input, double* result, const RunConfig* config, int rank, int size
#define GATHER_VECTOR_ARGUMENTS input, result, config, rank, size
#define GATHER_REDSCAT_PARAMETERS GATHER_VECTOR_PARAMETERS, const int* recvCounts
#define GATHER_REDSCAT_ARGUMENTS GATHER_VECTOR_ARGUMENTS, recvCounts

// All-gather and all-reduce routines; reduce-scatter routines.
using VectorRoutineType = int(GATHER_VECTOR_PARAMETERS);
using RedscatRoutineType = int(GATHER_REDSCAT_PARAMETERS);
// A routine's recording entry point: the same data flow, appending its events
// to *schedule instead of sending or touching data (see gather/schedule.h).
using VectorRecorderType = int(Schedule* schedule, GATHER_VECTOR_PARAMETERS);
using RedscatRecorderType = int(Schedule* schedule, GATHER_REDSCAT_PARAMETERS);

// A hand-written routine and its recording entry point, name##_record.
#define GATHER_DECLARE_VECTOR_ROUTINE(name) \
  VectorRoutineType name;                   \
  VectorRecorderType name##_record
#define GATHER_DECLARE_REDSCAT_ROUTINE(name) \
  RedscatRoutineType name;                   \
  RedscatRecorderType name##_record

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
VectorRoutineType mpi_gather;  // the library's; nothing to record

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
VectorRoutineType mpi_reduce;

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
RedscatRoutineType mpi_redscat;
