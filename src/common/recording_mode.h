// The recording port: a routine's data flow run over it appends one Event per
// message, wait, copy and addition to a schedule instead of calling MPI or
// touching data. Its buffers are reserved address space with no access, so
// pointer arithmetic stays well defined and any real access to the data
// faults: a copy or addition that bypassed the mode could not go unnoticed.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "common/message_mode.h"
#include "gather/schedule.h"

// count doubles of address space, reserved and never accessible (at least one
// page, so even an empty reservation has an address). Nothing is committed.
// When the address space runs out it prints one line and aborts.
class Reservation {
 public:
  Reservation() = default;
  Reservation(std::size_t count, int rank);
  Reservation(Reservation&& other) noexcept : base_(other.base_), bytes_(other.bytes_) {
    other.base_ = nullptr;
    other.bytes_ = 0;
  }
  Reservation& operator=(Reservation&& other) noexcept {
    swap(other);
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  double* data() const { return static_cast<double*>(base_); }
  void swap(Reservation& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(bytes_, other.bytes_);
  }
  friend void swap(Reservation& a, Reservation& b) noexcept { a.swap(b); }

 private:
  void* base_ = nullptr;
  std::size_t bytes_ = 0;
};

class RecordPort {
 public:
  using Request = int;
  using Buffer = Reservation;
  static constexpr bool kMovesData = false;

  explicit RecordPort(Schedule* schedule) : schedule_(schedule) {}

  void startSend(const double* /*buf*/, int count, int dest, int tag, Request* request) {
    *request = nextRequest_++;
    schedule_->push_back({EventKind::kIsend, dest, tag, *request, count});
  }
  void startRecv(double* /*buf*/, int count, int source, int tag, Request* request) {
    *request = nextRequest_++;
    schedule_->push_back({EventKind::kIrecv, source, tag, *request, count});
  }
  void wait(Request* request) { schedule_->push_back({EventKind::kWait, -1, 0, *request, 0}); }
  void blockingSend(const double* /*buf*/, int count, int dest, int tag) {
    schedule_->push_back({EventKind::kSend, dest, tag, -1, count});
  }
  void blockingRecv(double* /*buf*/, int count, int source, int tag) {
    schedule_->push_back({EventKind::kRecv, source, tag, -1, count});
  }

  static Buffer scratch(std::size_t count, int rank) { return Reservation(count, rank); }
  // Copies and additions of no elements do nothing, so they are not events;
  // nor is a move of the block that is already at the front.
  void copy(double* /*dst*/, const double* /*src*/, long count) { note(EventKind::kCopy, count); }
  void add(double* /*acc*/, const double* /*add*/, long count) { note(EventKind::kAdd, count); }
  void moveToFront(double* /*result*/, long from, long count) {
    if (from > 0) note(EventKind::kCopy, count);
  }

 private:
  void note(EventKind kind, long count) {
    if (count > 0) schedule_->push_back({kind, -1, 0, -1, count});
  }

  Schedule* schedule_;
  int nextRequest_ = 0;
};

// Records what the non-blocking (kBlocking false) or the blocking form does.
template <bool kBlocking>
using Recording =
    std::conditional_t<kBlocking, BlockingForm<RecordPort>, NonBlockingForm<RecordPort>>;
