// Per-process event schedules of the hand-written routines: the messages,
// copies and additions one process performs in one call, in order. They are
// recorded by running the routine's own data flow under a recording message
// mode, without MPI and without touching any data, so that tools (the
// schedule simulator, the cost model) replay exactly what the routines do.
#pragma once

#include <cstdint>
#include <vector>

#include "gather/run_config.h"

enum class EventKind : std::uint8_t {
  kSend,   // blocking send (MPI_Send) of count elements to peer
  kRecv,   // blocking receive (MPI_Recv) of count elements from peer
  kIsend,  // non-blocking send (MPI_Isend); starts request `request`
  kIrecv,  // non-blocking receive (MPI_Irecv); starts request `request`
  kWait,   // MPI_Wait on request `request`
  kCopy,   // count elements copied in memory
  kAdd,    // count elements added into an accumulator
};

struct Event {
  EventKind kind;
  int peer;     // sends and receives: the other process; -1 otherwise
  int tag;      // sends and receives: the message tag; 0 otherwise
  int request;  // kIsend, kIrecv, kWait: the request, numbered from 0 per process; -1 otherwise
  long count;   // elements (doubles) sent, received, copied or added
};

using Schedule = std::vector<Event>;

// Records the schedule of process `rank` of `size` for the routine that
// config's type, operation, blockingSend and pipeVariant select, at
// config->numElements elements per process (printing off). recvCounts holds
// the reduce-scatter counts (size entries) and is ignored by the other
// operations. Returns false, leaving schedule empty, for the library's own
// collectives, whose messages are not the harness's to record, and for a
// process count (or rank) the routine is not defined for.
//
// Copies and additions of no elements are not events (the routines' kernels
// do nothing for them). schedule is cleared first and keeps its capacity, so
// recording rank after rank into one Schedule allocates only while it grows.
// No data is touched and no MPI call is made: the vectors are reserved
// address space that cannot be accessed. The process aborts with one line on
// standard error if even the address space cannot be reserved.
bool recordSchedule(const RunConfig* config, int rank, int size, const int* recvCounts,
                    Schedule* schedule);
