// Defines the two public forms of a routine, non-blocking and blocking, as
// instantiations of its data flow templated on the message mode.
#pragma once

#include "common/message_mode.h"
#include "gather/routines.h"

#define GATHER_VECTOR_FORMS(nonBlockingName, blockingName, flow)                              \
  int nonBlockingName(const double* input, double* result, const RunConfig* config, int rank, \
                      int size) {                                                             \
    return flow<NonBlocking>(input, result, config, rank, size);                              \
  }                                                                                           \
  int blockingName(const double* input, double* result, const RunConfig* config, int rank,    \
                   int size) {                                                                \
    return flow<Blocking>(input, result, config, rank, size);                                 \
  }

#define GATHER_REDSCAT_FORMS(nonBlockingName, blockingName, flow)                             \
  int nonBlockingName(const double* input, double* result, const RunConfig* config, int rank, \
                      int size, const int* recvCounts) {                                      \
    return flow<NonBlocking>(input, result, config, rank, size, recvCounts);                  \
  }                                                                                           \
  int blockingName(const double* input, double* result, const RunConfig* config, int rank,    \
                   int size, const int* recvCounts) {                                         \
    return flow<Blocking>(input, result, config, rank, size, recvCounts);                     \
  }
