#include "simulator.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint8_t kIdle = 0;
constexpr std::uint8_t kPending = 1;
constexpr std::uint8_t kDone = 2;
constexpr std::int64_t kMaxRequest = std::numeric_limits<std::int32_t>::max() - 1;
// The packed kinds: EventKind's messages and waits, and one for a run of
// copies and additions.
constexpr std::uint32_t kCompute = 7;

const char* kindWord(EventKind kind) {
  switch (kind) {
    case EventKind::kSend: return "send";
    case EventKind::kRecv: return "recv";
    case EventKind::kIsend: return "isend";
    case EventKind::kIrecv: return "irecv";
    case EventKind::kWait: return "wait";
    case EventKind::kCopy: return "copy";
    case EventKind::kAdd: return "add";
  }
  return "?";
}


bool usesRequest(EventKind kind) {
  return kind == EventKind::kIsend || kind == EventKind::kIrecv || kind == EventKind::kWait;
}

// Later items first out of std::push_heap's max-heap: earliest time, then
// the lowest event index, so that ties replay in an order that does not
// depend on the order the replay happened to push them in.
bool later(const auto& a, const auto& b) {
  return a.time > b.time || (a.time == b.time && a.order > b.order);
}

// A table's time at `bytes`: straight between measured sizes, the first time
// below them, L + bytes x G without a table.
double tableUs(const std::vector<TransferPoint>& table, double bytes, double latencyUs,
               double perByte) {
  if (table.empty()) return latencyUs + bytes * perByte;
  const auto above = std::upper_bound(table.begin(), table.end(), bytes,
                                      [](double b, const TransferPoint& p) { return b < p.bytes; });
  if (above == table.begin()) return table.front().us;
  const TransferPoint& low = *(above - 1);
  if (above == table.end()) {
    // Beyond the largest measured size at the rate the table ends with: the
    // line's per-byte figure is fitted over all sizes, and the largest
    // messages can move at a rate of their own (a network's forwarding under
    // load, a transport's pipelining).
    if (table.size() < 2) return low.us + (bytes - low.bytes) * perByte;
    const TransferPoint& before = *(above - 2);
    return low.us + (bytes - low.bytes) * (low.us - before.us) / (low.bytes - before.bytes);
  }
  return low.us + (bytes - low.bytes) * (above->us - low.us) / (above->bytes - low.bytes);
}

}  // namespace

double transferUs(const NetworkModel& net, double bytes, bool rendezvous, double inFlight) {
  const double perByte = rendezvous ? net.rendezvousUsPerByte : net.eagerUsPerByte;
  const double shared = tableUs(rendezvous ? net.rendezvousTransfer : net.eagerTransfer, bytes,
                                net.latencyUs, perByte);
  const auto& alone = rendezvous ? net.rendezvousTransferOnePair : net.eagerTransferOnePair;
  if (alone.empty() || inFlight <= 0 || net.concurrentTransfers <= 2) return shared;
  // One pair has two transfers in flight, the shared tables concurrentTransfers.
  const double share = std::clamp((inFlight - 2) / (net.concurrentTransfers - 2), 0.0, 1.0);
  const double one = tableUs(alone, bytes, net.latencyUs, perByte);
  return one + share * (shared - one);
}

int hostOf(const NetworkModel& net, int rank, int processes) {
  const int perHost = std::max(1, net.ranksPerHost);
  if (!net.roundRobin) return rank / perHost;
  const int hosts = (processes + perHost - 1) / perHost;
  return rank % hosts;
}

double TokenBucket::take(double time, double bytes, double bytesPerUs, double burstBytes) {
  tat = std::max(tat, time) + bytes / bytesPerUs;
  return std::max(0.0, tat - burstBytes / bytesPerUs - time);
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void ScheduleSet::reset(int size) {
  size_ = size;
  events_.clear();
  begin_.assign(1, 0);
  slots_.clear();
  slotOf_.clear();
  recorded_ = 0;
}

bool ScheduleSet::append(const Schedule& events, std::string* error) {
  const int rank = appended();
  if (rank >= size_) {
    *error = "more schedules than the " + std::to_string(size_) + " processes";
    return false;
  }
  const std::size_t first = events_.size();
  std::int32_t slots = 0;
  freeSlots_.clear();
  auto refuse = [&](std::size_t i, const Event& e, const char* fault) {
    *error = "process " + std::to_string(rank) + " event " + std::to_string(i) + ": " + fault +
             " (" + kindWord(e.kind) + ", peer " + std::to_string(e.peer) + ", tag " +
             std::to_string(e.tag) + ", request " + std::to_string(e.request) + ", count " +
             std::to_string(e.count) + ")";
    events_.resize(first);
    slotOf_.clear();
    return false;
  };
  // A run of copies and additions costs the sum of its parts: one event,
  // split only where a sum outgrows 32 bits.
  std::uint64_t copied = 0;
  std::uint64_t added = 0;
  auto flushCompute = [&] {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    while (copied > 0 || added > 0) {
      const std::uint64_t c = std::min(copied, kMost);
      const std::uint64_t a = std::min(added, kMost);
      events_.push_back(Packed{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(a), 0,
                               kCompute});
      copied -= c;
      added -= a;
    }
  };
  const Event* const all = events.data();
  const std::size_t total = events.size();
  for (std::size_t i = 0; i < total; ++i) {
    // Runs of copies and additions are most of some schedules (p^2 sub-block
    // copies a process in the bucket all-gather): a tight loop for them.
    long least = 0;
    for (; i < total && (all[i].kind == EventKind::kCopy || all[i].kind == EventKind::kAdd); ++i) {
      const long c = all[i].count;
      (all[i].kind == EventKind::kCopy ? copied : added) += static_cast<std::uint64_t>(c);
      least = std::min(least, c);
    }
    if (least < 0) {
      std::size_t bad = i;
      while (all[--bad].count >= 0) {
      }
      return refuse(bad, all[bad], "count out of range");
    }
    if (i == total) break;
    const Event& e = all[i];
    if (static_cast<unsigned>(e.kind) > static_cast<unsigned>(EventKind::kAdd)) {
      return refuse(i, e, "unknown event kind");
    }
    if (e.count < 0 || e.count > std::numeric_limits<std::uint32_t>::max()) {
      return refuse(i, e, "count out of range");
    }
    const auto count = static_cast<std::uint32_t>(e.count);
    flushCompute();
    const bool message = e.kind != EventKind::kWait;
    if (message && (e.peer < 0 || e.peer >= size_)) return refuse(i, e, "peer outside the processes");
    if (message && e.tag < 0) return refuse(i, e, "negative tag");
    std::uint32_t slot = 0;
    if (usesRequest(e.kind)) {
      // Request numbers become slots that are reused once waited for, so that
      // a process needs only as many as it has requests in flight.
      if (e.request < 0 || e.request > kMaxRequest) return refuse(i, e, "request out of range");
      const auto number = static_cast<std::size_t>(e.request);
      if (number >= slotOf_.size()) slotOf_.resize(number + 1, -1);
      if (e.kind == EventKind::kWait) {
        if (slotOf_[number] < 0) return refuse(i, e, "the request is not active");
        slot = static_cast<std::uint32_t>(slotOf_[number]);
        freeSlots_.push_back(slotOf_[number]);
        slotOf_[number] = -1;
      } else {
        if (slotOf_[number] >= 0) return refuse(i, e, "request still active");
        std::int32_t taken = slots;
        if (freeSlots_.empty()) {
          ++slots;
        } else {
          taken = freeSlots_.back();
          freeSlots_.pop_back();
        }
        slotOf_[number] = taken;
        slot = static_cast<std::uint32_t>(taken);
      }
    }
    events_.push_back(Packed{count, message ? static_cast<std::uint32_t>(e.peer) : 0,
                             message ? e.tag : 0,
                             static_cast<std::uint32_t>(e.kind) | (slot << 3)});
  }
  flushCompute();
  for (std::size_t number = 0; number < slotOf_.size(); ++number) {
    if (slotOf_[number] >= 0) {
      *error = "process " + std::to_string(rank) + " ends with request " + std::to_string(number) +
               " not waited for";
      events_.resize(first);
      slotOf_.clear();
      return false;
    }
  }
  recorded_ += static_cast<std::int64_t>(events.size());
  begin_.push_back(static_cast<std::int64_t>(events_.size()));
  if (rank == 0) {
    // Processes' schedules are alike in length: room for all at once spares
    // the copies (and the doubled peak memory) of growing one by one.
    const std::size_t guess = events_.size() * static_cast<std::size_t>(size_) / 8 * 9;
    if (guess > events_.capacity()) events_.reserve(guess);
  }
  // The request slots and one for the blocking calls.
  slots_.push_back(slots + 1);
  return true;
}

void Simulator::Queue::remove(Pending* p) {
  p->peer = -1;
  --live;
  while (head < items.size() && items[head].peer < 0) ++head;
  if (head == items.size()) {
    items.clear();
    head = 0;
  } else if (head > 64 && 2 * head > items.size()) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

const Simulator::Pending* Simulator::Queue::front() const {
  for (std::size_t i = head; i < items.size(); ++i) {
    if (items[i].peer >= 0) return &items[i];
  }
  return nullptr;
}

void Simulator::push(double time, std::int64_t order, std::int32_t id) {
  heap_.push_back(Item{time, static_cast<std::uint64_t>(order), id});
  std::push_heap(heap_.begin(), heap_.end(), [](const Item& a, const Item& b) { return later(a, b); });
}

void Simulator::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

std::string Simulator::describe(int rank, std::int64_t index) const {
  const ScheduleSet::Packed& e = set_->events_[index];
  std::string text = "process " + std::to_string(rank) + " at event " +
                     std::to_string(index - set_->begin_[rank]) + " of its replay (";
  if ((e.kindSlot & 7) == kCompute) {
    return text + "copy " + std::to_string(e.count) + ", add " + std::to_string(e.aux) + ")";
  }
  const auto kind = static_cast<EventKind>(e.kindSlot & 7);
  text += kindWord(kind);
  if (kind != EventKind::kWait) {
    const bool sends = kind == EventKind::kSend || kind == EventKind::kIsend;
    text += std::string(sends ? " to " : " from ") + std::to_string(e.aux) + ", tag " +
            std::to_string(e.tag) + ", " + std::to_string(e.count) + " elements";
  }
  return text + ")";
}

Replay Simulator::run(const ScheduleSet& set, const NetworkModel& net,
                      const std::vector<ComputeRates>& rates) {
  net_ = net;
  net_.ranksPerHost = std::max(1, net.ranksPerHost);
  inFlight_.clear();
  // With the one-pair tables, contention takes two replays: the first, at the
  // shared tables, gives every message's time in flight and so the number of
  // transfers overlapping it; the second times each message by that number.
  auto contended = [](const NetworkModel& level) {
    return level.concurrentTransfers > 2 &&
           (!level.eagerTransferOnePair.empty() || !level.rendezvousTransferOnePair.empty());
  };
  const bool contention =
      contended(net) || (!net.inside.empty() && contended(net.inside.front()));
  recordFlights_ = contention;
  flights_.clear();
  Replay first = replayOnce(set, rates);
  recordFlights_ = false;
  if (!contention || !first.ok) return first;
  countInFlight();
  Replay second = replayOnce(set, rates);
  second.events += first.events;
  return second;
}

// The number of transfers in flight over each recorded flight, time-weighted:
// a sweep over the flights' starts and ends, with the running integral of the
// count at every edge.
void Simulator::countInFlight() {
  inFlight_.assign(set_->events_.size(), 0.0f);
  // Each group's flights counted among themselves (one group, -1, unless the
  // network has two levels).
  std::sort(flights_.begin(), flights_.end(),
            [](const Flight& a, const Flight& b) { return a.group < b.group; });
  std::vector<Flight> all;
  all.swap(flights_);
  for (std::size_t first = 0; first < all.size();) {
    std::size_t last = first;
    while (last < all.size() && all[last].group == all[first].group) ++last;
    flights_.assign(all.begin() + static_cast<std::ptrdiff_t>(first),
                    all.begin() + static_cast<std::ptrdiff_t>(last));
    countGroupInFlight();
    first = last;
  }
  flights_.swap(all);
}

// countInFlight for the flights of one group, in flights_.
void Simulator::countGroupInFlight() {
  std::vector<std::pair<double, int>> edges;
  edges.reserve(2 * flights_.size());
  for (const Flight& f : flights_) {
    edges.emplace_back(f.start, 1);
    edges.emplace_back(f.end, -1);
  }
  std::sort(edges.begin(), edges.end());  // an end before a start at the same time
  std::vector<double> times, integral, counts;
  times.reserve(edges.size());
  integral.reserve(edges.size());
  counts.reserve(edges.size());
  double area = 0;
  int count = 0;
  for (const auto& [time, delta] : edges) {
    if (!times.empty()) area += count * (time - times.back());
    count += delta;
    times.push_back(time);
    integral.push_back(area);
    counts.push_back(count);
  }
  // The last edge at or before t (every flight starts at an edge).
  auto edgeAt = [&](double t) {
    return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) -
                                    times.begin() - 1);
  };
  auto areaAt = [&](double t) {
    const std::size_t k = edgeAt(t);
    return integral[k] + counts[k] * (t - times[k]);
  };
  for (const Flight& f : flights_) {
    const double span = f.end - f.start;
    const double k = span > 0 ? (areaAt(f.end) - areaAt(f.start)) / span : counts[edgeAt(f.start)];
    inFlight_[f.index] = static_cast<float>(std::max(1.0, k));
  }
}

// How much later than the transfer figures say a message between hosts
// arrives: its sender's token bucket, where the links meter; and for a
// rendezvous transfer (replayed in time order, unlike eager messages) its
// receiving host's link: a bucket again where the links have them (the far end
// meters too), else one transfer's bytes after another at the rendezvous
// per-byte figure, as when several hosts send to one at once.
double Simulator::linkWait(int sender, int receiver, double start, double bytes,
                           bool rendezvous) {
  if (ingress_.empty()) return 0.0;
  const int from = host_[sender];
  const int to = host_[receiver];
  if (from == to) return 0.0;
  const double rate = net_.bucketBytesPerUs;
  const double burst = net_.bucketBurstBytes;
  double wait = rate > 0 ? egress_[from].take(start, bytes, rate, burst) : 0.0;
  if (!rendezvous) return wait;
  if (rate > 0) return std::max(wait, ingress_[to].take(start, bytes, rate, burst));
  if (net_.rendezvousUsPerByte > 0) {
    const double own = bytes * net_.rendezvousUsPerByte;
    const double queued = ingress_[to].take(start, bytes, 1.0 / net_.rendezvousUsPerByte, 0.0);
    wait = std::max(wait, queued - own);
  }
  return wait;
}

// The one-way table's figure for a rendezvous send at sendIndex from sender to
// receiver between hosts, or 0: the receive next to the send in the sender's
// schedule (after it in a non-blocking step or a blocking send-first one,
// before it where the receive comes first) is from a process on a third host.
double Simulator::oneWayUs(std::int64_t sendIndex, int sender, int receiver, double bytes) const {
  const std::vector<TransferPoint>& table = net_.rendezvousOneWay;
  const int host = host_[sender];
  if (table.empty() || host == host_[receiver]) return 0.0;
  for (const std::int64_t k : {sendIndex + 1, sendIndex - 1}) {
    if (k < set_->begin_[sender] || k >= set_->begin_[sender + 1]) continue;
    const ScheduleSet::Packed& e = set_->events_[k];
    const auto kind = e.kindSlot & 7;
    if (kind != static_cast<std::uint32_t>(EventKind::kRecv) &&
        kind != static_cast<std::uint32_t>(EventKind::kIrecv)) {
      continue;
    }
    const int source = static_cast<int>(e.aux);
    const bool third = source != receiver && host_[source] != host;
    return third ? tableUs(table, std::min(bytes, table.back().bytes), 0.0, 0.0) : 0.0;
  }
  return 0.0;
}

double Simulator::arrivalAfter(double start, double bytes, bool rendezvous, std::int64_t index,
                               int sender, int receiver) {
  const double inFlight = inFlight_.empty() ? 0.0 : inFlight_[index];
  const NetworkModel& net = level(sender, receiver);
  const double arrival = start + transferUs(net, bytes, rendezvous, inFlight);
  if (recordFlights_) {
    const std::int32_t group = &net == &net_ ? -1 : host_[sender];
    flights_.push_back(Flight{start, arrival, index, group});
  }
  return arrival;
}

Replay Simulator::replayOnce(const ScheduleSet& set, const std::vector<ComputeRates>& rates) {
  Replay replay;
  const int size = set.size();
  if (set.appended() != size) {
    replay.error = "the set holds " + std::to_string(set.appended()) + " schedules for " +
                   std::to_string(size) + " processes";
    return replay;
  }
  if (rates.size() != 1 && rates.size() != static_cast<std::size_t>(size)) {
    replay.error = "compute rates for " + std::to_string(rates.size()) + " processes, not " +
                   std::to_string(size);
    return replay;
  }
  set_ = &set;
  error_.clear();
  replayed_ = 0;
  heap_.clear();
  transfers_.clear();
  freeTransfers_.clear();
  procs_.resize(size);
  posted_.resize(std::max<std::size_t>(posted_.size(), size));
  unexpected_.resize(std::max<std::size_t>(unexpected_.size(), size));
  std::int32_t slots = 0;
  for (int r = 0; r < size; ++r) {
    procs_[r] = Process{0.0, 0.0, set.begin_[r], set.begin_[r + 1], -1, slots, 0, false,
                        rates.size() == 1 ? rates[0] : rates[r]};
    slots += set.slots_[r];
    posted_[r].clear();
    unexpected_[r].clear();
  }
  requests_.assign(slots, Request{0.0, kIdle, 0.0});
  // Links between hosts: a job on one host has none.
  const int hosts = (size + net_.ranksPerHost - 1) / net_.ranksPerHost;
  host_.resize(size);
  for (int r = 0; r < size; ++r) host_[r] = hostOf(net_, r, size);
  egress_.assign(hosts > 1 ? hosts : 0, TokenBucket{});
  ingress_.assign(hosts > 1 ? hosts : 0, TokenBucket{});
  for (int r = 0; r < size; ++r) push(0.0, procs_[r].pc, r);

  while (!heap_.empty() && error_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), [](const Item& a, const Item& b) { return later(a, b); });
    const Item item = heap_.back();
    heap_.pop_back();
    if (item.id >= 0) {
      runProcess(item.id);
    } else {
      runTransfer(item.time, -(item.id + 1));
    }
  }
  replay.events = replayed_;
  if (!error_.empty()) {
    replay.error = error_;
    return replay;
  }

  int blocked = 0;
  int first = -1;
  for (int r = 0; r < size; ++r) {
    if (!procs_[r].finished) {
      if (first < 0) first = r;
      ++blocked;
    }
  }
  if (blocked > 0) {
    replay.error = "deadlock: no process can progress; " + std::to_string(blocked) + " of " +
                   std::to_string(size) + " blocked, first " +
                   describe(first, procs_[first].pc - 1);
    return replay;
  }
  for (int r = 0; r < size; ++r) {
    if (const Pending* unreceived = unexpected_[r].front()) {
      const Pending& p = *unreceived;
      replay.error = "process " + std::to_string(p.peer) + " sent a message to process " +
                     std::to_string(r) + " (tag " + std::to_string(p.tag) +
                     ") that is never received";
      return replay;
    }
    const Process& proc = procs_[r];
    replay.finishUs = std::max(replay.finishUs, proc.now);
  }
  replay.ok = true;
  return replay;
}

void Simulator::runProcess(int rank) {
  Process& proc = procs_[rank];
  const ScheduleSet::Packed* events = set_->events_.data();
  const std::int32_t blockingSlot = proc.slotBase + set_->slots_[rank] - 1;
  while (proc.pc < proc.end) {
    // Keep simulated time order while the injector's order depends on it:
    // let anything due earlier go first.
    if ((proc.unstarted > 0 || strict_) && !heap_.empty() &&
        later(Item{proc.now, static_cast<std::uint64_t>(proc.pc), rank}, heap_.front())) {
      push(proc.now, proc.pc, rank);
      return;
    }
    const ScheduleSet::Packed& e = events[proc.pc++];
    ++replayed_;
    if ((e.kindSlot & 7) == kCompute) {
      proc.now += e.count * proc.rates.copyUsPerElement + e.aux * proc.rates.addUsPerElement;
      continue;
    }
    const auto kind = static_cast<EventKind>(e.kindSlot & 7);
    const std::int32_t slot = usesRequest(kind)
                                  ? proc.slotBase + static_cast<std::int32_t>(e.kindSlot >> 3)
                                  : blockingSlot;
    switch (kind) {
      case EventKind::kCopy:
      case EventKind::kAdd:
        break;
      case EventKind::kSend:
      case EventKind::kIsend:
      case EventKind::kRecv:
      case EventKind::kIrecv: {
        Request& request = requests_[slot];
        if (request.state != kIdle) {
          fail(describe(rank, proc.pc - 1) + ": request still active");
          return;
        }
        const bool sends = kind == EventKind::kSend || kind == EventKind::kIsend;
        request = Request{0.0, kPending,
                          sends ? 0.0 : level(static_cast<int>(e.aux), rank).recvOverheadUs};
        const double bytes = 8.0 * e.count;
        if (sends) {
          deliverSend(rank, static_cast<int>(e.aux), e.tag, slot, bytes);
        } else {
          postRecv(rank, static_cast<int>(e.aux), e.tag, slot, bytes);
        }
        if (!error_.empty()) return;
        if ((kind == EventKind::kSend || kind == EventKind::kRecv) && !wait(proc, slot)) return;
        break;
      }
      case EventKind::kWait:
        if (requests_[slot].state == kIdle) {
          fail(describe(rank, proc.pc - 1) + ": the request is not active");
          return;
        }
        if (!wait(proc, slot)) return;
        break;
    }
  }
  proc.finished = true;
}

// Completes the wait at once if the request is done; otherwise blocks the
// process on it and returns false.
bool Simulator::wait(Process& proc, std::int32_t slot) {
  Request& request = requests_[slot];
  if (request.state == kDone) {
    proc.now = std::max(proc.now, request.time) + request.recvOverheadUs;
    request.state = kIdle;
    return true;
  }
  proc.waitingOn = slot;
  return false;
}

void Simulator::complete(int rank, std::int32_t slot, double time) {
  Process& proc = procs_[rank];
  Request& request = requests_[slot];
  request.time = time;
  request.state = kDone;
  if (proc.waitingOn == slot) {
    proc.waitingOn = -1;
    wait(proc, slot);
    push(proc.now, proc.pc, rank);
  }
}

void Simulator::deliverSend(int source, int dest, int tag, std::int32_t sendSlot, double bytes) {
  Process& sender = procs_[source];
  Queue& posted = posted_[dest];
  Pending* match = posted.find(source, tag);
  if (match != nullptr && bytes > match->bytes) {
    fail("process " + std::to_string(source) + " sends " + std::to_string(bytes / 8) +
         " elements to process " + std::to_string(dest) + " (tag " + std::to_string(tag) +
         "), more than its receive takes (" + std::to_string(match->bytes / 8) + ")");
    return;
  }
  const NetworkModel& net = level(source, dest);
  if (bytes <= net.eagerLimitBytes) {
    const double inject = std::max(sender.now + net.sendOverheadUs, sender.nextInject);
    sender.nextInject = inject + std::max(net.gapUs, bytes * net.eagerUsPerByte);
    sender.now = inject;
    const double arrival = arrivalAfter(inject, bytes, false, sender.pc - 1, source, dest) +
                           linkWait(source, dest, inject, bytes, false);
    complete(source, sendSlot, inject);
    if (match != nullptr) {
      const std::int32_t recvSlot = match->slot;
      posted.remove(match);
      complete(dest, recvSlot, arrival);
    } else {
      unexpected_[dest].push(Pending{source, tag, -1, false, bytes, arrival, 0});
    }
    return;
  }
  sender.now += net.sendOverheadUs;
  ++sender.unstarted;
  if (match != nullptr) {
    const Pending recv = *match;
    posted.remove(match);
    startTransfer(std::max(sender.now, recv.time), sender.pc - 1, source, dest, sendSlot,
                  recv.slot, bytes, false);
  } else {
    unexpected_[dest].push(Pending{source, tag, sendSlot, true, bytes, sender.now, sender.pc - 1});
  }
}

void Simulator::postRecv(int rank, int source, int tag, std::int32_t recvSlot, double bytes) {
  Queue& unexpected = unexpected_[rank];
  Pending* match = unexpected.find(source, tag);
  if (match == nullptr) {
    posted_[rank].push(Pending{source, tag, recvSlot, false, bytes, procs_[rank].now, 0});
    return;
  }
  const Pending send = *match;
  unexpected.remove(match);
  if (send.bytes > bytes) {
    fail("process " + std::to_string(source) + " sends " + std::to_string(send.bytes / 8) +
         " elements to process " + std::to_string(rank) + " (tag " + std::to_string(tag) +
         "), more than its receive takes (" + std::to_string(bytes / 8) + ")");
    return;
  }
  if (send.rendezvous) {
    const double now = procs_[rank].now;
    const NetworkModel& net = level(source, rank);
    const bool late = !net.rendezvousLate.empty() && now >= send.time + net.latencyUs;
    startTransfer(std::max(send.time, now), send.index, source, rank, send.slot, recvSlot,
                  send.bytes, late);
  } else {
    complete(rank, recvSlot, send.time);
  }
}

void Simulator::startTransfer(double ready, std::int64_t sendIndex, int sender, int receiver,
                              std::int32_t sendSlot, std::int32_t recvSlot, double bytes,
                              bool late) {
  std::int32_t index;
  if (freeTransfers_.empty()) {
    index = static_cast<std::int32_t>(transfers_.size());
    transfers_.push_back({});
  } else {
    index = freeTransfers_.back();
    freeTransfers_.pop_back();
  }
  transfers_[index] = Transfer{sender, receiver, sendSlot, recvSlot, bytes, sendIndex, late};
  const double startUp = (late ? 0.0 : level(sender, receiver).rendezvousHandshakeUs) +
                         oneWayUs(sendIndex, sender, receiver, bytes);
  push(ready + startUp, sendIndex, -(index + 1));
}

void Simulator::runTransfer(double time, std::int32_t index) {
  const Transfer t = transfers_[index];
  freeTransfers_.push_back(index);
  Process& sender = procs_[t.sender];
  --sender.unstarted;
  const NetworkModel& net = level(t.sender, t.receiver);
  const double start = std::max(time, sender.nextInject);
  sender.nextInject = start + std::max(net.gapUs, t.bytes * net.rendezvousUsPerByte);
  const double arrival =
      (t.late ? start + tableUs(net.rendezvousLate, t.bytes, 0.0, net.rendezvousUsPerByte)
              : arrivalAfter(start, t.bytes, true, t.index, t.sender, t.receiver)) +
      linkWait(t.sender, t.receiver, start, t.bytes, true);
  // The send table was measured into receives posted before the send, from the
  // transfer's start; a late receive's transfer starts at its posting, and its
  // sender learns of it one latency later (the receiver's answer to the request).
  double sent = arrival;
  if (!net.rendezvousSend.empty()) {
    const double told = t.late ? start + net.latencyUs : start;
    sent = std::min(arrival,
                    told + tableUs(net.rendezvousSend, t.bytes, 0.0, net.rendezvousUsPerByte));
  }
  complete(t.sender, t.sendSlot, sent);
  complete(t.receiver, t.recvSlot, arrival);
}
