// Message-mode policies. Every algorithm writes its data flow once, templated
// on one of these, and its two public forms are instantiations of it.
#pragma once

#include <mpi.h>

// Non-blocking form: MPI_Isend, MPI_Irecv, then MPI_Wait on each request
// before any buffer involved is touched again.
struct NonBlocking {
  static constexpr bool kBlocking = false;

  // Sends to dest and receives from source in one step. sendFirst is the order
  // the blocking form needs; posting both requests makes it irrelevant here.
  static void exchange(const double* sendBuf, int sendCount, int dest, double* recvBuf,
                       int recvCount, int source, int tag, bool /*sendFirst*/) {
    MPI_Request sendRequest;
    MPI_Request recvRequest;
    MPI_Isend(sendBuf, sendCount, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD, &sendRequest);
    MPI_Irecv(recvBuf, recvCount, MPI_DOUBLE, source, tag, MPI_COMM_WORLD, &recvRequest);
    MPI_Wait(&sendRequest, MPI_STATUS_IGNORE);
    MPI_Wait(&recvRequest, MPI_STATUS_IGNORE);
  }

  static void send(const double* buf, int count, int dest, int tag) {
    MPI_Request request;
    MPI_Isend(buf, count, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD, &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
  }

  static void recv(double* buf, int count, int source, int tag) {
    MPI_Request request;
    MPI_Irecv(buf, count, MPI_DOUBLE, source, tag, MPI_COMM_WORLD, &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
  }
};

// Blocking form: MPI_Send and MPI_Recv, ordered by the caller so that no
// cycle of processes waits on a send that needs its receive first.
struct Blocking {
  static constexpr bool kBlocking = true;

  static void exchange(const double* sendBuf, int sendCount, int dest, double* recvBuf,
                       int recvCount, int source, int tag, bool sendFirst) {
    if (sendFirst) {
      send(sendBuf, sendCount, dest, tag);
      recv(recvBuf, recvCount, source, tag);
    } else {
      recv(recvBuf, recvCount, source, tag);
      send(sendBuf, sendCount, dest, tag);
    }
  }

  static void send(const double* buf, int count, int dest, int tag) {
    MPI_Send(buf, count, MPI_DOUBLE, dest, tag, MPI_COMM_WORLD);
  }

  static void recv(double* buf, int count, int source, int tag) {
    MPI_Recv(buf, count, MPI_DOUBLE, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
};

// In a ring only process 0 receives before it sends.
inline bool ringSendsFirst(int rank) {
  return rank != 0;
}
