// LogGP replay of per-process schedules: predicts how long one call of a
// routine takes on a modelled network and processor from the messages, copies
// and additions every process performs (gather/schedule.h).
//
// Every process starts at time 0. Times are in microseconds.
// - A send call (Send or Isend) costs its caller o_s. Injections of one
//   process are at least max(g, bytes x G) apart: a send waits for that gap.
// - Eager (bytes <= eager limit): injected at max(call + o_s, gap), arrives
//   at inject + L + bytes x G_eager; the send (or its request) completes at
//   the injection.
// - Rendezvous: posted at call + o_s; the transfer starts the handshake time
//   after the later of that and the matching receive's posting (and not
//   before the sender's gap allows), arrives L + bytes x G_rendezvous later;
//   the send and its receive both complete at the arrival.
// - A receive (Recv, or the Wait of an Irecv) ends at max(call, arrival) +
//   o_r, the one place o_r is charged; posting an Irecv costs nothing.
// - A Wait on a send request ends at max(call, completion).
// - Copies and additions cost count x the process's rate.
// - Messages match per (source, destination, tag) in posting order.
// - Between hosts a rendezvous transfer also waits for its receiving host's
//   link, which carries one transfer after another; where the links meter by
//   token buckets, each host's outgoing and incoming data waits for tokens.
// The sender's gap is claimed in simulated time order (eager sends at their
// call, rendezvous transfers when they start). Everything else follows from
// the events' order alone (messages match by their order per channel), so a
// process runs ahead of the others' simulated time except while one of its
// rendezvous transfers has yet to start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gather/schedule.h"

// A measured transfer time: a message of `bytes` arrives `us` after its
// injection (what L + bytes x G says in the linear model).
struct TransferPoint {
  double bytes;
  double us;
};

struct NetworkModel {
  double latencyUs = 0;
  double sendOverheadUs = 0;
  double recvOverheadUs = 0;
  double gapUs = 0;
  double eagerLimitBytes = 0;
  double eagerUsPerByte = 0;
  double rendezvousUsPerByte = 0;
  double rendezvousHandshakeUs = 0;
  // Measured transfer times by size, ascending, for messages up to the eager
  // limit and above it. Where given they replace L + bytes x G: linear between
  // points, the first point's time below it, the last point's time plus the
  // per-byte figure beyond it. A straight line over eight bytes to megabytes
  // misses the cache levels and the transport's internal switches by up to 2x.
  std::vector<TransferPoint> eagerTransfer;
  std::vector<TransferPoint> rendezvousTransfer;
  // The same measured with one pair of processes moving data while the rest of
  // the host is idle, where the tables above had `concurrentTransfers` in
  // flight at once (every process of a host sending). Where given, a
  // transfer's time lies between the two by how many transfers overlap it
  // (counted over its time in flight, itself included): a tree or a chain
  // moves its messages with most of the host idle, an exchange step with all
  // of it busy.
  std::vector<TransferPoint> eagerTransferOnePair;
  std::vector<TransferPoint> rendezvousTransferOnePair;
  double concurrentTransfers = 0;
  // Measured from a receive's posting to the arrival, for a rendezvous whose
  // receive is posted after its request arrived (L after the send): what is
  // left of the protocol then (over TCP the first fragment came with the
  // request; on shared memory the receiver's own copy) rather than the whole
  // handshake and transfer. Empty: the handshake and transfer as always.
  std::vector<TransferPoint> rendezvousLate;
  // Measured from a rendezvous transfer's start to its send's completion,
  // where that comes before the arrival (between hosts a send returns once
  // its data is in the socket buffer). A late receive's transfer starts at its
  // posting, and the table then counts from one latency later, when the
  // receiver's answer reaches the sender. Empty: the send completes with the
  // arrival. The sender's injector stays busy for bytes x G either way.
  std::vector<TransferPoint> rendezvousSend;
  // The extra start-up of a rendezvous between hosts whose sender receives from
  // a third process on another host in the same step (a ring's or a chain's
  // step: the receive posted next to the send): the receiver's answer then
  // shares the sender's incoming link with that process's data, where an
  // exchange's answer follows its partner's own. Measured by size; the largest
  // size's figure beyond it. Empty: none.
  std::vector<TransferPoint> rendezvousOneWay;
  // A link that meters each host's outgoing data by a token bucket: bursts of
  // up to bucketBurstBytes leave at once, beyond that bucketBytesPerUs. A
  // message between hosts arrives the bucket's wait later than the transfer
  // figures above say (they are the link's own speed then); the bucket is full
  // when the call starts. Messages within a host pass no bucket. Zero rate: no
  // bucket.
  double bucketBytesPerUs = 0;
  double bucketBurstBytes = 0;
  // Hosts hold ranksPerHost ranks each: consecutive ones (blocks, as a
  // launcher's --map-by slot places them), or with roundRobin dealt over the
  // ceil(p / ranksPerHost) hosts, rank r on host r mod that (--map-by node).
  int ranksPerHost = 1;
  bool roundRobin = false;
  // With one entry, the figures of a message between two processes of one host
  // (a profile of two levels): this model's own then price the messages
  // between hosts only, and each level counts its own transfers in flight
  // (those of one host inside it, those of all links between hosts). Empty:
  // this model prices every message.
  std::vector<NetworkModel> inside;
};

// The host of `rank` among `processes` placed as `net` says.
int hostOf(const NetworkModel& net, int rank, int processes);

// A host's token bucket as a theoretical emptying time: `tat` is when the
// bucket would be full again with nothing more sent. With no burst, a link that
// carries one message's bytes after another.
struct TokenBucket {
  double tat = 0;
  // How long the last byte of a message of `bytes` offered at `time` waits
  // for tokens; takes them.
  double take(double time, double bytes, double bytesPerUs, double burstBytes);
};

// Injection to arrival of a message of `bytes`, eager or rendezvous, with
// `inFlight` transfers overlapping it (0: as many as the shared tables had).
double transferUs(const NetworkModel& net, double bytes, bool rendezvous, double inFlight = 0);

// Per-element costs of one process, in microseconds.
struct ComputeRates {
  double copyUsPerElement = 0;
  double addUsPerElement = 0;
};

// The schedules of all processes of one call, packed for the replay
// (16 bytes an event, one array for all processes; a run of copies and
// additions is one event, and request numbers become reusable slots).
class ScheduleSet {
 public:
  // Starts a new set of `size` processes; memory is kept for reuse.
  void reset(int size);
  // Appends the schedule of the next process (rank order). Returns false with
  // one line in *error for an event the replay cannot represent (a peer
  // outside the processes, a negative tag, count or request).
  bool append(const Schedule& events, std::string* error);

  int size() const { return size_; }
  int appended() const { return static_cast<int>(begin_.size()) - 1; }
  std::int64_t eventCount() const { return static_cast<std::int64_t>(events_.size()); }
  // Events appended, as recorded (the replay merges runs of copies and additions).
  std::int64_t recordedCount() const { return recorded_; }

 private:
  friend class Simulator;
  struct Packed {
    std::uint32_t count;     // messages: elements; a compute run: elements copied
    std::uint32_t aux;       // messages: the peer; a compute run: elements added
    std::int32_t tag;
    std::uint32_t kindSlot;  // kind in the low 3 bits, the request slot above
  };
  int size_ = 0;
  std::vector<Packed> events_;
  std::vector<std::int64_t> begin_;   // appended() + 1 offsets into events_
  std::vector<std::int32_t> slots_;   // request slots a process needs
  std::int64_t recorded_ = 0;
  std::vector<std::int32_t> slotOf_;     // request number -> slot, while appending
  std::vector<std::int32_t> freeSlots_;
};

struct Replay {
  bool ok = false;
  std::string error;        // one line when !ok: a deadlock or a faulty schedule
  double finishUs = 0;      // latest finish over all processes
  std::int64_t events = 0;  // events replayed
};

// CPU time of the calling thread in seconds: replay speed measured on a
// shared machine, where wall-clock time counts other people's work too.
double threadCpuSeconds();

// Replays sets; keeps its working memory between runs.
class Simulator {
 public:
  // rates holds one entry per process, or a single entry for all.
  Replay run(const ScheduleSet& set, const NetworkModel& net,
             const std::vector<ComputeRates>& rates);
  // Every process keeps to simulated time order, as if running ahead were
  // not allowed: the same results, slower; for checking the replay.
  void setStrictTimeOrder(bool strict) { strict_ = strict; }

 private:
  struct Process {
    double now;
    double nextInject;
    std::int64_t pc;
    std::int64_t end;
    std::int32_t waitingOn;  // request slot, or -1
    std::int32_t slotBase;
    std::int32_t unstarted;  // rendezvous sends whose transfer has not started
    bool finished;
    ComputeRates rates;
  };
  struct Request {
    double time;
    std::uint8_t state;  // kIdle, kPending, kDone
    double recvOverheadUs; // a receive's o_r at its level; 0 for a send
  };
  // A send that has no receive yet, or a receive that has no send yet.
  struct Pending {
    std::int32_t peer;
    std::int32_t tag;
    std::int32_t slot;  // the request slot of the side that is waiting
    bool rendezvous;
    double bytes;
    double time;  // eager send: arrival; rendezvous send or receive: posting
    std::int64_t index;  // rendezvous send: its event's index in the set
  };
  // Pendings of one receiver in posting order. Matched entries are marked
  // (peer -1) and dropped once at the front, so that taking one from the
  // middle of a long queue moves nothing.
  struct Queue {
    std::vector<Pending> items;
    std::size_t head = 0;
    std::size_t live = 0;
    void clear() {
      items.clear();
      head = live = 0;
    }
    void push(const Pending& p) {
      items.push_back(p);
      ++live;
    }
    Pending* find(int source, int tag) {
      for (std::size_t i = head; i < items.size(); ++i) {
        if (items[i].peer == source && items[i].tag == tag) return &items[i];
      }
      return nullptr;
    }
    void remove(Pending* p);
    const Pending* front() const;
  };
  struct Transfer {
    std::int32_t sender;
    std::int32_t receiver;
    std::int32_t sendSlot;
    std::int32_t recvSlot;
    double bytes;
    std::int64_t index;  // the send's event index
    bool late;           // its receive came after the request: rendezvousLate applies
  };
  // A message's time in flight, from the first of the two replays that
  // contention takes.
  struct Flight {
    double start;
    double end;
    std::int64_t index;
    std::int32_t group;  // the transfers it is counted among: a host's, or -1 the links'
  };
  struct Item {
    double time;
    std::uint64_t order;  // the index of the process's next event, or of the transfer's send
    std::int32_t id;      // >= 0 a process to run, < 0 transfer -(id + 1)
  };

  Replay replayOnce(const ScheduleSet& set, const std::vector<ComputeRates>& rates);
  void countInFlight();
  void countGroupInFlight();
  double arrivalAfter(double start, double bytes, bool rendezvous, std::int64_t index, int sender,
                      int receiver);
  // The figures that price a message from `a` to `b`, and the host of a rank.
  const NetworkModel& level(int a, int b) const {
    return net_.inside.empty() || host_[a] != host_[b] ? net_ : net_.inside.front();
  }
  double linkWait(int sender, int receiver, double start, double bytes, bool rendezvous);
  double oneWayUs(std::int64_t sendIndex, int sender, int receiver, double bytes) const;
  void push(double time, std::int64_t order, std::int32_t id);
  void runProcess(int rank);
  bool wait(Process& proc, std::int32_t slot);
  void complete(int rank, std::int32_t slot, double time);
  void deliverSend(int source, int dest, int tag, std::int32_t sendSlot, double bytes);
  void postRecv(int rank, int source, int tag, std::int32_t recvSlot, double bytes);
  void startTransfer(double ready, std::int64_t sendIndex, int sender, int receiver,
                     std::int32_t sendSlot, std::int32_t recvSlot, double bytes, bool late);
  void runTransfer(double time, std::int32_t index);
  void fail(std::string message);
  std::string describe(int rank, std::int64_t index) const;

  const ScheduleSet* set_ = nullptr;
  NetworkModel net_;
  std::vector<Process> procs_;
  std::vector<Request> requests_;
  std::vector<Queue> posted_;      // per receiver: receives without a send
  std::vector<Queue> unexpected_;  // per receiver: sends without a receive
  std::vector<Transfer> transfers_;
  std::vector<std::int32_t> freeTransfers_;
  std::vector<Item> heap_;
  bool strict_ = false;
  bool recordFlights_ = false;
  std::vector<Flight> flights_;
  std::vector<std::int32_t> host_;    // per process: its host
  std::vector<TokenBucket> egress_;   // per host: its outgoing link
  std::vector<TokenBucket> ingress_;  // per host: its incoming link
  std::vector<float> inFlight_;  // per event index: transfers overlapping the send's message
  std::int64_t replayed_ = 0;
  std::string error_;
};
