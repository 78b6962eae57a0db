// Defines the public forms of a routine, non-blocking and blocking, and its
// two recording entry points, all as instantiations of its one data flow,
// which takes the mode object first and then the routine's own parameters.
#pragma once

#include "common/message_mode.h"
#include "common/recording_mode.h"
#include "gather/routines.h"

// Given ring_gather and b_ring_gather, this defines those two functions plus ring_gather_record
// and b_ring_gather_record, the names routines.h declares. Each call builds its own mode object
// and returns what flow returns. The ARGUMENTS are plain names that must match those in
// PARAMETERS, and schedule reaches the flow only through the mode. The flag given to Recording
// must agree with the form: false beside NonBlocking, true beside Blocking.
#define GATHER_FORMS_(nonBlockingName, blockingName, flow, PARAMETERS, ARGUMENTS) \
  int nonBlockingName(PARAMETERS) {                                               \
    NonBlocking mode;                                                             \
    return flow(mode, ARGUMENTS);                                                 \
  }                                                                               \
  int blockingName(PARAMETERS) {                                                  \
    Blocking mode;                                                                \
    return flow(mode, ARGUMENTS);                                                 \
  }                                                                               \
  int nonBlockingName##_record(Schedule* schedule, PARAMETERS) {                  \
    Recording<false> mode(schedule);                                              \
    return flow(mode, ARGUMENTS);                                                 \
  }                                                                               \
  int blockingName##_record(Schedule* schedule, PARAMETERS) {                     \
    Recording<true> mode(schedule);                                               \
    return flow(mode, ARGUMENTS);                                                 \
  }

// The parameter list is passed on as a macro name, so its commas appear only after the arguments
// have been separated and it still counts as one argument.
#define GATHER_VECTOR_FORMS(nonBlockingName, blockingName, flow)               \
  GATHER_FORMS_(nonBlockingName, blockingName, flow, GATHER_VECTOR_PARAMETERS, \
                GATHER_VECTOR_ARGUMENTS)
// The flow given here must also accept recvCounts, as its last parameter.
#define GATHER_REDSCAT_FORMS(nonBlockingName, blockingName, flow)               \
  GATHER_FORMS_(nonBlockingName, blockingName, flow, GATHER_REDSCAT_PARAMETERS, \
                GATHER_REDSCAT_ARGUMENTS)
