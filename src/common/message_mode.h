// Message-mode policies. Every algorithm writes its data flow once, templated
// on the mode object it is handed, and does every message, copy, addition and
// scratch allocation through it. A mode is a form (non-blocking or blocking:
// how messages are ordered and completed) over a port (what a message, a copy
// or an addition is): the MPI port moves real data, the recording port
// (common/recording_mode.h) writes the schedule of events instead.
#pragma once

#include <mpi.h>

#include <vector>

#include "common/scratch.h"

// The real port: MPI on MPI_COMM_WORLD, MPI_DOUBLE elements, real scratch.
// Stateless, so a mode over it costs nothing beyond the calls themselves.
struct MpiPort {
  using Request = MPI_Request;
  using Buffer = Scratch;
  // Whether the data is really there: the pipelined reduce-scatter's progress
  // line is printed only then.
  static constexpr bool kMovesData = true;

  static void startSend(const double* buf, int count, int dest, int tag, Request* request) {
    MPI_Isend(buf, count, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD, request);
  }
  static void startRecv(double* buf, int count, int source, int tag, Request* request) {
    MPI_Irecv(buf, count, MPI_DOUBLE, source, tag, MPI_COMM_WORLD, request);
  }
  static void wait(Request* request) { MPI_Wait(request, MPI_STATUS_IGNORE); }
  static void blockingSend(const double* buf, int count, int dest, int tag) {
    MPI_Send(buf, count, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD);
  }
  static void blockingRecv(double* buf, int count, int source, int tag) {
    MPI_Recv(buf, count, MPI_DOUBLE, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }

  static Buffer scratch(std::size_t count, int rank) { return allocateScratch(count, rank); }
  static void copy(double* dst, const double* src, long count) { copyElements(dst, src, count); }
  static void add(double* acc, const double* add, long count) { addInto(acc, add, count); }
  static void moveToFront(double* result, long from, long count) {
    ::moveToFront(result, from, count);
  }
};

// Non-blocking form: MPI_Isend, MPI_Irecv, then MPI_Wait on each request
// before any buffer involved is touched again.
template <class Port>
struct NonBlockingForm : Port {
  static constexpr bool kBlocking = false;
  using Port::Port;

  // Sends to dest and receives from source in one step. sendFirst is the order
  // the blocking form needs; posting both requests makes it irrelevant here.
  void exchange(const double* sendBuf, int sendCount, int dest, double* recvBuf, int recvCount,
                int source, int tag, bool /*sendFirst*/) {
    typename Port::Request sendRequest;
    typename Port::Request recvRequest;
    this->startSend(sendBuf, sendCount, dest, tag, &sendRequest);
    this->startRecv(recvBuf, recvCount, source, tag, &recvRequest);
    this->wait(&sendRequest);
    this->wait(&recvRequest);
  }

  void send(const double* buf, int count, int dest, int tag) {
    typename Port::Request request;
    this->startSend(buf, count, dest, tag, &request);
    this->wait(&request);
  }

  void recv(double* buf, int count, int source, int tag) {
    typename Port::Request request;
    this->startRecv(buf, count, source, tag, &request);
    this->wait(&request);
  }

  // Sends that are all posted before any is completed, so the receivers are
  // served in parallel: room for `capacity` of them.
  struct Sends {
    std::vector<typename Port::Request> requests;
    int posted = 0;
  };
  Sends sends(int capacity) { return Sends{std::vector<typename Port::Request>(capacity), 0}; }
  void postSend(Sends& sends, const double* buf, int count, int dest, int tag) {
    this->startSend(buf, count, dest, tag, &sends.requests[sends.posted++]);
  }
  // Waits on the posted sends in the order they were posted.
  void completeSends(Sends& sends) {
    for (int k = 0; k < sends.posted; ++k) this->wait(&sends.requests[k]);
    sends.posted = 0;
  }
};

// Blocking form: MPI_Send and MPI_Recv, ordered by the caller so that no
// cycle of processes waits on a send that needs its receive first.
template <class Port>
struct BlockingForm : Port {
  static constexpr bool kBlocking = true;
  using Port::Port;

  void exchange(const double* sendBuf, int sendCount, int dest, double* recvBuf, int recvCount,
                int source, int tag, bool sendFirst) {
    if (sendFirst) {
      send(sendBuf, sendCount, dest, tag);
      recv(recvBuf, recvCount, source, tag);
    } else {
      recv(recvBuf, recvCount, source, tag);
      send(sendBuf, sendCount, dest, tag);
    }
  }

  void send(const double* buf, int count, int dest, int tag) {
    this->blockingSend(buf, count, dest, tag);
  }

  void recv(double* buf, int count, int source, int tag) {
    this->blockingRecv(buf, count, source, tag);
  }

  // A posted send is a blocking send, made at once and in posting order;
  // there is nothing left to complete.
  struct Sends {};
  Sends sends(int /*capacity*/) { return {}; }
  void postSend(Sends& /*sends*/, const double* buf, int count, int dest, int tag) {
    send(buf, count, dest, tag);
  }
  void completeSends(Sends& /*sends*/) {}
};

using NonBlocking = NonBlockingForm<MpiPort>;
using Blocking = BlockingForm<MpiPort>;

// In a ring only process 0 receives before it sends.
inline bool ringSendsFirst(int rank) {
  return rank != 0;
}
