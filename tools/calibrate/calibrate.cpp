// Measures the figures the cost model needs on the machine (or cluster) it runs
// on: point-to-point latency, overheads, gap and per-byte times around the eager
// limit between processes 0 and 1, the steps of a routine (every process at
// once, one pair, and between hosts along a ring), between hosts one message
// after the links idle (a token bucket's rate and burst), the routines' own copy
// and addition kernels, alone and on every process at once, and the barrier
// that closes each timed call. Process 0 writes the raw measurements as JSON;
// scripts/gathertools/model/fit.py turns them into the model profile.
//
//   mpirun -np P gather_calibrate --raw FILE [--quick]
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/scratch.h"
#include "search.h"

namespace {

constexpr int kTag = 7;
constexpr int kNoteTag = 9;  // tells the receiver that a timed send begins
constexpr int kMaxBytes = 8 << 20;

struct Options {
  std::string raw;
  bool quick = false;
  int libraryEagerLimit = 0;  // the library's own parameter, bytes; 0 if not given
};

// One process's view of the processes it measures with: the whole job, or with
// several processes per host one level of it (a process per host, or the
// processes of one host). `speaks` on the process that reports progress.
struct Job {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int size = 1;
  bool quick = false;
  bool speaks = false;
  int* step = nullptr;
  int steps = 0;
};

void progress(Job* job, const char* what) {
  ++*job->step;
  if (job->speaks) {
    std::fprintf(stderr, "calibrate: [%d/%d] %s\n", *job->step, job->steps, what);
    std::fflush(stderr);
  }
}

void spinFor(double seconds) {
  const double until = MPI_Wtime() + seconds;
  while (MPI_Wtime() < until) {
  }
}

// The middle of a sample (the mean of the two middle values for an even count).
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double shortest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// The statistic the harness reports, applied to a sample: the shortest of each
// group of ten consecutive repetitions, and the median of those minima, so that
// a figure is as robust to one disturbed group as the sweep's median of minima.
// A timed call is the latest of many messages, so a typical message sets it,
// not the luckiest one: every point-to-point figure and the barrier use this.
double medianOfMinima(const std::vector<double>& values) {
  constexpr std::size_t kGroup = 10;
  if (values.size() < kGroup) return shortest(values);
  std::vector<double> minima;
  for (std::size_t at = 0; at + kGroup <= values.size(); at += kGroup) {
    minima.push_back(*std::min_element(values.begin() + at, values.begin() + at + kGroup));
  }
  return median(minima);
}

// One measurement between processes 0 and 1, repeated: `prepare` runs on
// every process before the barrier that opens each repetition (a receive posted
// ahead), then `zero` and `one` are what processes 0 and 1 do, each returning
// the seconds it timed or a negative number; the first `warmup` repetitions
// are not kept. Returns the times the timing process kept, in order.
template <class Prepare, class Zero, class One>
std::vector<double> pairRepetitions(const Job* job, int warmup, int repetitions, Prepare prepare,
                                    Zero zero, One one) {
  std::vector<double> times;
  for (int k = -warmup; k < repetitions; ++k) {
    prepare();
    MPI_Barrier(job->comm);
    const double seconds = job->rank == 0 ? zero() : job->rank == 1 ? one() : -1.0;
    if (k >= 0 && seconds >= 0) times.push_back(seconds);
  }
  return times;
}

// The figure process `root` computed from its times, on every process.
template <class Statistic>
double fromProcess(int root, const Job* job, Statistic statistic,
                   const std::vector<double>& times) {
  double result = job->rank == root ? statistic(times) : 0.0;
  MPI_Bcast(&result, 1, MPI_DOUBLE, root, job->comm);
  return result;
}

// Half the round trip of a blocking ping-pong between processes 0 and 1, in
// seconds (median of minima); every process takes part in the barrier between
// repetitions.
double pingPong(Job* job, std::vector<double>* buffer, int bytes, int repetitions) {
  const int count = bytes / 8;
  const std::vector<double> times = pairRepetitions(
      job, 3, repetitions, [] {},
      [&] {
        const double start = MPI_Wtime();
        MPI_Send(buffer->data(), count, MPI_DOUBLE, 1, kTag, job->comm);
        MPI_Recv(buffer->data(), count, MPI_DOUBLE, 1, kTag, job->comm, MPI_STATUS_IGNORE);
        return 0.5 * (MPI_Wtime() - start);
      },
      [&] {
        MPI_Recv(buffer->data(), count, MPI_DOUBLE, 0, kTag, job->comm, MPI_STATUS_IGNORE);
        MPI_Send(buffer->data(), count, MPI_DOUBLE, 0, kTag, job->comm);
        return -1.0;
      });
  return job->rank == 0 ? medianOfMinima(times) : 0.0;
}

// Keeps calling into the library for `delay` seconds (probing a tag nothing
// uses), so that it progresses what arrives without any receive posted.
void progressFor(MPI_Comm comm, double delay) {
  const double until = MPI_Wtime() + delay;
  int flag = 0;
  while (MPI_Wtime() < until) MPI_Iprobe(0, kTag + 1, comm, &flag, MPI_STATUS_IGNORE);
}

// How long a blocking MPI_Send of `bytes` on process 0 takes when process 1
// posts its receive only `delay` seconds after a note that process 0 sends
// just before the send. Meanwhile process 1 either computes (makes no MPI
// call) or, with `progressing`, keeps calling into MPI without posting the
// receive: a send that returns then but not otherwise waits only for the
// receiver's library to take the message, not for the receive itself.
// The time runs from before the note, so a send that waits for its receive
// takes at least the delay, however the two processes were scheduled: a
// shorter time proves that the message went eagerly. A longer one proves
// nothing, since process 0 may have lost its core for that long. Seconds,
// on every process.
double noticedSend(Job* job, std::vector<double>* buffer, int bytes, double delay, bool progressing) {
  const int count = bytes / 8;
  const std::vector<double> times = pairRepetitions(
      job, 0, 1, [] {},
      [&] {
        const double start = MPI_Wtime();
        MPI_Send(buffer->data(), 0, MPI_DOUBLE, 1, kNoteTag, job->comm);
        MPI_Send(buffer->data(), count, MPI_DOUBLE, 1, kTag, job->comm);
        return MPI_Wtime() - start;
      },
      [&] {
        MPI_Recv(buffer->data(), 0, MPI_DOUBLE, 0, kNoteTag, job->comm, MPI_STATUS_IGNORE);
        if (progressing) {
          progressFor(job->comm, delay);
        } else {
          spinFor(delay);
        }
        MPI_Recv(buffer->data(), count, MPI_DOUBLE, 0, kTag, job->comm, MPI_STATUS_IGNORE);
        return -1.0;
      });
  return fromProcess(0, job, shortest, times);
}

// How long process 1's MPI_Recv takes when it is posted `delay` seconds after
// process 0's blocking MPI_Send of `bytes` (above the eager limit), process 1
// calling into the library meanwhile: what is left of a rendezvous once its
// request has long arrived (over TCP the first fragment came with it; on
// shared memory the receiver's single copy). Seconds, median of minima, on
// every process.
double lateReceive(Job* job, std::vector<double>* buffer, int bytes, double delay,
                   int repetitions) {
  const int count = bytes / 8;
  const std::vector<double> times = pairRepetitions(
      job, 1, repetitions, [] {},
      [&] {
        MPI_Send(buffer->data(), count, MPI_DOUBLE, 1, kTag, job->comm);
        return -1.0;
      },
      [&] {
        progressFor(job->comm, delay);
        const double start = MPI_Wtime();
        MPI_Recv(buffer->data(), count, MPI_DOUBLE, 0, kTag, job->comm, MPI_STATUS_IGNORE);
        return MPI_Wtime() - start;
      });
  return fromProcess(1, job, medianOfMinima, times);
}

// How long process 0's blocking MPI_Send of `bytes` (above the eager limit)
// takes when process 1 posted its receive before the barrier: the handshake
// and as much of the transfer as the sender waits for. Between hosts the send
// returns once its data is in the kernel's socket buffer, long before it
// arrives; on one host it waits for the receiver's copy. Seconds, median of
// minima, on every process.
double postedSend(Job* job, std::vector<double>* buffer, int bytes, int repetitions) {
  const int count = bytes / 8;
  MPI_Request request = MPI_REQUEST_NULL;
  const std::vector<double> times = pairRepetitions(
      job, 1, repetitions,
      [&] {
        if (job->rank == 1) {
          MPI_Irecv(buffer->data(), count, MPI_DOUBLE, 0, kTag, job->comm, &request);
        }
      },
      [&] {
        const double start = MPI_Wtime();
        MPI_Send(buffer->data(), count, MPI_DOUBLE, 1, kTag, job->comm);
        return MPI_Wtime() - start;
      },
      [&] {
        MPI_Wait(&request, MPI_STATUS_IGNORE);
        return -1.0;
      });
  return fromProcess(0, job, medianOfMinima, times);
}

// One message of `bytes` from process 0 to process 1 after the links have
// been idle, answered by one double: the round trip in seconds on process 0.
// First process 0 waits `idle`, so that a link that meters its rate by a
// token bucket has refilled it: a message that fits the bucket crosses at
// the link's own speed, a longer one at the metered rate beyond the bucket.
double idleTransfer(Job* job, std::vector<double>* buffer, int bytes, double idle) {
  const int count = bytes / 8;
  const std::vector<double> times = pairRepetitions(
      job, 0, 1, [] {},
      [&] {
        spinFor(idle);
        const double start = MPI_Wtime();
        MPI_Send(buffer->data(), count, MPI_DOUBLE, 1, kTag, job->comm);
        MPI_Recv(buffer->data(), 1, MPI_DOUBLE, 1, kTag, job->comm, MPI_STATUS_IGNORE);
        return MPI_Wtime() - start;
      },
      [&] {
        MPI_Recv(buffer->data(), count, MPI_DOUBLE, 0, kTag, job->comm, MPI_STATUS_IGNORE);
        MPI_Send(buffer->data(), 1, MPI_DOUBLE, 0, kTag, job->comm);
        return -1.0;
      });
  return job->rank == 0 ? times.front() : 0.0;
}

// idleTransfer at every size, in `rounds` rounds over all of them (upwards,
// then downwards), each after `gap` or twice the size's last round trip,
// whichever is longer. Each size's figure is the shortest of its rounds:
// nothing makes a message cross a metered link sooner than its tokens allow,
// while a process that lost its core to other work makes it later, by whole
// scheduling slices on a busy machine, and busy spells last a while, so a
// size's rounds are spread over the whole stage. Seconds, process 0.
std::vector<double> idleTransfers(Job* job, std::vector<double>* buffer,
                                  const std::vector<int>& sizes, double gap, int rounds) {
  std::vector<double> shortestTimes(sizes.size(), 1e300);
  idleTransfer(job, buffer, sizes.front(), gap);  // opens the connection
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::size_t at = round % 2 ? sizes.size() - 1 - k : k;
      double wait = std::max(gap, shortestTimes[at] < 1e300 ? 2 * shortestTimes[at] : 0.0);
      MPI_Bcast(&wait, 1, MPI_DOUBLE, 0, job->comm);
      const double seconds = idleTransfer(job, buffer, sizes[at], wait);
      shortestTimes[at] = std::min(shortestTimes[at], seconds);
    }
  }
  return shortestTimes;
}

// One size the search tried: the shortest of its sends' times and how many it made.
struct SendPoint {
  int bytes;
  double seconds;
  int tries;
};

// Whether a blocking send of `bytes` returns before its receive is posted:
// up to `tries` sends, ended by the first that proves it. Keeps the size's
// shortest time in `points`.
bool returnsEarly(Job* job, std::vector<double>* buffer, int bytes, double delay, bool progressing,
                  int tries, std::vector<SendPoint>* points) {
  auto point = std::find_if(points->begin(), points->end(),
                            [bytes](const SendPoint& p) { return p.bytes == bytes; });
  if (point == points->end()) {
    points->push_back({bytes, 1e300, 0});
    point = points->end() - 1;
  }
  for (int k = 0; k < tries; ++k) {
    const double seconds = noticedSend(job, buffer, bytes, delay, progressing);
    point->seconds = std::min(point->seconds, seconds);
    ++point->tries;
    if (seconds < delay) return true;
  }
  return false;
}

// The eager limit with the receiver computing or progressing
// (calibration::findSendLimit), each size's sends kept in `points`.
int findSendLimit(Job* job, std::vector<double>* buffer, double delay, bool progressing, int bound,
                  std::vector<SendPoint>* points) {
  return calibration::findSendLimit(
      [&](int bytes, int tries) {
        return returnsEarly(job, buffer, bytes, delay, progressing, tries, points);
      },
      bound, kMaxBytes, job->quick ? 3 : 5, job->quick ? 8 : 15);
}

// Sizes for the ping-pong: powers of two and their 1.5-fold from 8 bytes up,
// plus the sizes just around the eager limit, so that both fits have points
// near the jump.
std::vector<int> pingPongSizes(const std::vector<int>& limits, bool quick) {
  std::set<int> sizes;
  const int largest = quick ? (1 << 20) : kMaxBytes;
  for (int bytes = 8; bytes <= largest; bytes *= 2) {
    for (int quarters : {4, 5, 6, 7}) {
      const int size = bytes / 4 * quarters / 8 * 8;
      if (size >= 8 && size <= largest) sizes.insert(size);
    }
  }
  for (int limit : limits) {
    for (int bytes : {limit - 8, limit, limit + 8, limit * 2}) {
      if (bytes >= 8 && bytes <= largest) sizes.insert(bytes);
    }
  }
  return {sizes.begin(), sizes.end()};
}

int pingPongRepetitions(int bytes, bool quick) {
  const int target = quick ? 60 : 200;
  if (bytes <= 65536) return target;
  return std::max(20, target * 65536 / bytes);
}

// Every process exchanging `bytes` with its pair partner (rank ^ 1) at once,
// both directions posted together (MPI_Isend, MPI_Irecv, MPI_Waitall), as most
// routines' steps do; memory bandwidth is then shared by all transfers.
// Seconds for one exchange on process 0, median of minima.
double concurrentExchange(Job* job, std::vector<double>* buffer, std::vector<double>* incoming,
                          int bytes, int repetitions) {
  const int count = bytes / 8;
  const int partner = job->rank ^ 1;
  std::vector<double> times;
  for (int k = -3; k < repetitions; ++k) {
    MPI_Barrier(job->comm);
    if (partner >= job->size) continue;
    const double start = MPI_Wtime();
    MPI_Request requests[2];
    MPI_Isend(buffer->data(), count, MPI_DOUBLE, partner, kTag, job->comm, &requests[0]);
    MPI_Irecv(incoming->data(), count, MPI_DOUBLE, partner, kTag, job->comm, &requests[1]);
    MPI_Waitall(2, requests, MPI_STATUSES_IGNORE);
    if (k >= 0) times.push_back(MPI_Wtime() - start);
  }
  return job->rank == 0 ? medianOfMinima(times) : 0.0;
}

constexpr int kRelaySteps = 8;

// The same exchange as a routine's steps make it: kRelaySteps of them back to
// back, each sending on what the one before received. What moves was just
// written by its sender, into a buffer its partner has just read, which
// between cores costs up to three times the untouched buffers of the plain
// exchange; and the skew of the barrier's exit is spread over the steps.
// Seconds per step on process 0, median of minima.
// With kOnePair only processes 0 and 1 relay, the others wait at the barrier:
// the same steps without the rest of the host competing for its memory.
// With kRotating the partner of step k is rank ^ 2^(k mod lg p), as in the
// exchanges' steps (a process without that partner sits the step out): between
// hosts every partner is a connection of its own, whose window a routine's
// step finds as the call before left it, not warmed by the step before.
// With kRing every process sends to its right and receives from its left, as
// the ring's and the bucket's steps do: between hosts the answer to a
// rendezvous request then shares the sender's incoming link with another
// process's data, where in an exchange it follows its partner's own.
enum class RelayPairs { kFixed, kOnePair, kRotating, kRing };

double relaySteps(Job* job, std::vector<double>* buffer, std::vector<double>* incoming,
                  int bytes, int repetitions, RelayPairs pairs) {
  const int count = bytes / 8;
  const bool rotate = pairs == RelayPairs::kRotating;
  const bool ring = pairs == RelayPairs::kRing;
  const int partner =
      pairs == RelayPairs::kOnePair && job->rank >= 2 ? job->size : job->rank ^ 1;
  const int right = (job->rank + 1) % job->size;
  const int left = (job->rank + job->size - 1) % job->size;
  int distances = 1;  // lg p, at least 1
  while (rotate && (2 << distances) <= job->size) ++distances;
  std::vector<double> times;
  for (int k = -2; k < std::max(10, repetitions / 4); ++k) {
    MPI_Barrier(job->comm);
    if (!rotate && !ring && partner >= job->size) continue;
    const double start = MPI_Wtime();
    for (int step = 0; step < kRelaySteps; ++step) {
      const int peer = rotate ? job->rank ^ (1 << (step % distances)) : partner;
      const int to = ring ? right : peer;
      const int from = ring ? left : peer;
      if (to >= job->size) continue;
      MPI_Request requests[2];
      MPI_Isend(buffer->data(), count, MPI_DOUBLE, to, kTag, job->comm, &requests[0]);
      MPI_Irecv(incoming->data(), count, MPI_DOUBLE, from, kTag, job->comm, &requests[1]);
      MPI_Waitall(2, requests, MPI_STATUSES_IGNORE);
      std::swap(*buffer, *incoming);
    }
    if (k >= 0) times.push_back((MPI_Wtime() - start) / kRelaySteps);
  }
  return job->rank == 0 ? medianOfMinima(times) : 0.0;
}

// The ping-pong's step in [low, high] (calibration::findJump), each time the
// median of minima of `repetitions` round trips; process 0 decides.
calibration::Jump findPingPongJump(Job* job, std::vector<double>* buffer, int low, int high,
                                   int repetitions) {
  return calibration::findJump(
      [&](int bytes) { return pingPong(job, buffer, bytes, repetitions); },
      [job](bool flag) {
        int value = flag;
        MPI_Bcast(&value, 1, MPI_INT, 0, job->comm);
        return value != 0;
      },
      low, high);
}

struct Overheads {
  double send = 0;   // blocking eager MPI_Send, receive already posted
  double isend = 0;  // posting MPI_Isend
  double recv = 0;   // MPI_Recv of a message that has already arrived
};

Overheads measureOverheads(Job* job, std::vector<double>* buffer, double settle) {
  const int repetitions = job->quick ? 100 : 400;
  std::vector<double> send, isend, recv;
  for (int k = -3; k < repetitions; ++k) {
    // Send with the receive posted before the barrier.
    MPI_Request request;
    if (job->rank == 1) MPI_Irecv(buffer->data(), 1, MPI_DOUBLE, 0, kTag, job->comm, &request);
    MPI_Barrier(job->comm);
    if (job->rank == 0) {
      double start = MPI_Wtime();
      MPI_Send(buffer->data(), 1, MPI_DOUBLE, 1, kTag, job->comm);
      if (k >= 0) send.push_back(MPI_Wtime() - start);
      start = MPI_Wtime();
      MPI_Isend(buffer->data(), 1, MPI_DOUBLE, 1, kTag, job->comm, &request);
      if (k >= 0) isend.push_back(MPI_Wtime() - start);
      MPI_Wait(&request, MPI_STATUS_IGNORE);
    } else if (job->rank == 1) {
      MPI_Wait(&request, MPI_STATUS_IGNORE);
      MPI_Recv(buffer->data(), 1, MPI_DOUBLE, 0, kTag, job->comm, MPI_STATUS_IGNORE);
    }
    // Receive of a message sent before the barrier, given time to arrive.
    if (job->rank == 0) MPI_Send(buffer->data(), 1, MPI_DOUBLE, 1, kTag, job->comm);
    MPI_Barrier(job->comm);
    if (job->rank == 1) {
      spinFor(settle);
      const double start = MPI_Wtime();
      MPI_Recv(buffer->data(), 1, MPI_DOUBLE, 0, kTag, job->comm, MPI_STATUS_IGNORE);
      if (k >= 0) recv.push_back(MPI_Wtime() - start);
    }
  }
  Overheads result;
  if (job->rank == 0) {
    result.send = medianOfMinima(send);
    result.isend = medianOfMinima(isend);
  }
  double received = job->rank == 1 ? medianOfMinima(recv) : 0.0;
  MPI_Bcast(&received, 1, MPI_DOUBLE, 1, job->comm);
  result.recv = received;
  return result;
}

struct Stream {
  int messages = 0;
  double seconds = 0;  // from the first send to the acknowledgement of the last
};

// A stream of small blocking sends from 0 to 1 into receives posted ahead,
// closed by an empty acknowledgement: (time - one round trip) / messages is
// the least interval between injections.
Stream measureStream(Job* job, std::vector<double>* buffer) {
  Stream stream;
  stream.messages = job->quick ? 200 : 1000;
  const int rounds = job->quick ? 5 : 15;
  std::vector<double> times;
  std::vector<MPI_Request> requests(stream.messages);
  for (int round = -1; round < rounds; ++round) {
    if (job->rank == 1) {
      for (int m = 0; m < stream.messages; ++m) {
        MPI_Irecv(buffer->data() + m, 1, MPI_DOUBLE, 0, kTag, job->comm, &requests[m]);
      }
    }
    MPI_Barrier(job->comm);
    if (job->rank == 0) {
      const double start = MPI_Wtime();
      for (int m = 0; m < stream.messages; ++m) {
        MPI_Send(buffer->data() + m, 1, MPI_DOUBLE, 1, kTag, job->comm);
      }
      MPI_Recv(buffer->data(), 0, MPI_DOUBLE, 1, kTag, job->comm, MPI_STATUS_IGNORE);
      if (round >= 0) times.push_back(MPI_Wtime() - start);
    } else if (job->rank == 1) {
      MPI_Waitall(stream.messages, requests.data(), MPI_STATUSES_IGNORE);
      MPI_Send(buffer->data(), 0, MPI_DOUBLE, 0, kTag, job->comm);
    }
  }
  if (job->rank == 0) stream.seconds = shortest(times);
  return stream;
}

// Keeps the compiler from dropping kernel calls whose results are not read.
volatile double sink;

enum class Kernel { kCopy, kAdd };

struct KernelPoint {
  long count;
  double nsOne;   // process 0's figure
  double nsMean;  // the mean over the processes that ran
};

// Nanoseconds per element of one kernel on `count` elements, from batches of
// calls on the same two vectors (so a small pair stays in cache); with
// `together`, every process runs it at the same time, otherwise process 0 alone.

KernelPoint timeKernel(Job* job, Kernel kernel, long count, bool together) {
  const bool runs = together || job->rank == 0;
  Scratch a(runs ? count : 1), b(runs ? count : 1);
  std::fill(a.begin(), a.end(), 1.0);
  std::fill(b.begin(), b.end(), 1e-3);
  const long perBatch = job->quick ? (1L << 21) : (1L << 23);
  const long calls = std::max(1L, perBatch / count);
  const int batches = job->quick ? 3 : 7;
  std::vector<double> times;
  for (int batch = -1; batch < batches; ++batch) {
    MPI_Barrier(job->comm);
    if (!runs) continue;
    const double start = MPI_Wtime();
    for (long call = 0; call < calls; ++call) {
      if (kernel == Kernel::kCopy) {
        copyElements(a.data(), b.data(), count);
      } else {
        addInto(a.data(), b.data(), count);
      }
    }
    const double seconds = MPI_Wtime() - start;
    sink = a[count / 2];
    if (batch >= 0) times.push_back(seconds * 1e9 / (static_cast<double>(calls) * count));
  }
  double mine = runs ? median(times) : 0.0;
  double sum = 0;
  MPI_Reduce(&mine, &sum, 1, MPI_DOUBLE, MPI_SUM, 0, job->comm);
  return {count, mine, sum / (together ? job->size : 1)};
}

// On the first q processes: a barrier, the clock, `inRow` barriers, the clock;
// seconds per barrier, median of minima, after `warmup` unkept repetitions.
double timedBarriers(Job* job, int q, int inRow, int warmup, int repetitions) {
  MPI_Comm comm;
  MPI_Comm_split(job->comm, job->rank < q ? 0 : 1, job->rank, &comm);
  std::vector<double> times;
  if (job->rank < q) {
    for (int k = -warmup; k < repetitions; ++k) {
      MPI_Barrier(comm);
      const double start = MPI_Wtime();
      for (int b = 0; b < inRow; ++b) MPI_Barrier(comm);
      if (k >= 0) times.push_back((MPI_Wtime() - start) / inRow);
    }
  }
  MPI_Comm_free(&comm);
  MPI_Barrier(job->comm);
  return job->rank == 0 ? medianOfMinima(times) : 0.0;
}

// The driver's timed interval around an empty call: barrier, clock, barrier,
// clock.
double emptyTimedCall(Job* job, int q) {
  return timedBarriers(job, q, 1, 10, job->quick ? 100 : 500);
}

// Ten barriers back to back, per barrier. Each costs its whole critical path,
// as the closing barrier does after the last process finishes a call; the
// empty timed call shows between hosts mostly where process 0 happened to
// leave the opening barrier (from microseconds to a latency, by placement and
// launch).
double backToBackBarrier(Job* job, int q) {
  return timedBarriers(job, q, 10, 2, job->quick ? 20 : 50);
}

// Hosts: processes that share a processor name and a network namespace (the
// test cluster's hosts are namespaces of one machine and all share its name).
// Hosts are numbered in the order of their first process, and a process's local
// rank is its place among its host's processes in rank order.
struct Hosts {
  int count = 1;
  int index = 0;       // this process's host
  int local = 0;       // this process's place on its host
  int localCount = 1;  // processes on this process's host
  int fewest = 1;      // processes on the host that has fewest
  std::vector<std::vector<int>> ranks;  // per host, its processes in rank order
};

Hosts findHosts(Job* job) {
  char name[MPI_MAX_PROCESSOR_NAME] = {};
  int length = 0;
  MPI_Get_processor_name(name, &length);
  char netns[64] = {};
  const ssize_t got = readlink("/proc/self/ns/net", netns, sizeof netns - 1);
  if (got > 0 && length + 1 + got < MPI_MAX_PROCESSOR_NAME) {
    name[length] = ' ';
    std::memcpy(name + length + 1, netns, static_cast<std::size_t>(got));
  }
  std::vector<char> all(static_cast<std::size_t>(job->size) * MPI_MAX_PROCESSOR_NAME);
  MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                MPI_CHAR, job->comm);
  std::vector<std::string> names;
  std::vector<int> members;
  Hosts hosts;
  for (int r = 0; r < job->size; ++r) {
    const std::string host(&all[static_cast<std::size_t>(r) * MPI_MAX_PROCESSOR_NAME]);
    const auto at = std::find(names.begin(), names.end(), host);
    const int index = static_cast<int>(at - names.begin());
    if (at == names.end()) {
      names.push_back(host);
      members.push_back(0);
    }
    if (r == job->rank) {
      hosts.index = index;
      hosts.local = members[index];
    }
    ++members[index];
    hosts.ranks.resize(names.size());
    hosts.ranks[index].push_back(r);
  }
  hosts.count = static_cast<int>(names.size());
  hosts.localCount = members[hosts.index];
  hosts.fewest = *std::min_element(members.begin(), members.end());
  return hosts;
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int k = 1; k < argc; ++k) {
    const std::string word = argv[k];
    if (word == "--quick") {
      options->quick = true;
    } else if (word == "--raw" && k + 1 < argc) {
      options->raw = argv[++k];
    } else if (word == "--raw") {
      *error = "--raw needs a file name";
      return false;
    } else if (word == "--library-eager-limit") {
      const char* value = k + 1 < argc ? argv[++k] : "";
      char* end = nullptr;
      errno = 0;
      const long bytes = std::strtol(value, &end, 10);
      if (!std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || errno != 0 ||
          bytes < 16 || bytes > kMaxBytes) {
        *error = "--library-eager-limit needs a number of bytes from 16 to " +
                 std::to_string(kMaxBytes) + ", not '" + value + "'";
        return false;
      }
      options->libraryEagerLimit = static_cast<int>(bytes);
    } else {
      *error = "unknown option '" + word + "'";
      return false;
    }
  }
  if (options->raw.empty()) {
    *error = "--raw FILE is required";
    return false;
  }
  return true;
}

// Barriers are timed over the first q processes: 2, 4, 8, ... and the whole job.
std::vector<int> barrierCounts(int size) {
  std::vector<int> counts;
  for (int q = 2; q < size; q *= 2) counts.push_back(q);
  counts.push_back(size);
  return counts;
}

// The "barrier" and "barrier_back_to_back" tables: [[processes, us], ...].
void writeBarriers(FILE* out, const std::vector<int>& counts, const std::vector<double>& barriers,
                   const std::vector<double>& inRow) {
  for (const auto& [name, values] :
       {std::pair{"barrier", &barriers}, std::pair{"barrier_back_to_back", &inRow}}) {
    std::fprintf(out, ",\n  \"%s\": [", name);
    for (std::size_t k = 0; k < values->size(); ++k) {
      std::fprintf(out, "%s[%d, %.6g]", k ? ", " : "", counts[k], (*values)[k] * 1e6);
    }
    std::fprintf(out, "]");
  }
}

void writeKernelCurve(FILE* out, const std::vector<KernelPoint>& points, bool together) {
  std::fprintf(out, "[");
  for (std::size_t k = 0; k < points.size(); ++k) {
    std::fprintf(out, "%s[%ld, %.6g]", k ? ", " : "", points[k].count,
                 together ? points[k].nsMean : points[k].nsOne);
  }
  std::fprintf(out, "]");
}

}  // namespace

// A routine's step across a cluster of several processes per host, timed
// three ways at each size, every process at once and kRelaySteps steps back to
// back as in the relay: with its link partner only (its place on the next host,
// host index xor 1), with its host partner only (place xor 1 on its own host),
// and with both at once (the two exchanges posted together): what the links
// and a host each cost, and what one costs while the other is busy. Seconds per
// step on process 0, median of minima.
struct LevelSteps {
  std::vector<std::pair<int, double>> link, host, both;
};

LevelSteps levelSteps(Job* job, const Hosts& hosts, std::vector<double>* buffer,
                      const std::vector<int>& sizes) {
  auto partnerOn = [&](int host, int local) {
    if (host >= hosts.count || local >= static_cast<int>(hosts.ranks[host].size())) return -1;
    return hosts.ranks[host][local];
  };
  const int linkPartner = partnerOn(hosts.index ^ 1, hosts.local);
  const int hostPartner = partnerOn(hosts.index, hosts.local ^ 1);
  std::vector<double> incoming(buffer->size()), other(buffer->size());
  LevelSteps result;
  for (int bytes : sizes) {
    const int count = bytes / 8;
    const int repetitions = std::max(10, pingPongRepetitions(bytes, job->quick) / 4);
    for (int mode = 0; mode < 3; ++mode) {
      const int peers[2] = {mode != 1 ? linkPartner : -1, mode != 0 ? hostPartner : -1};
      std::vector<double> times;
      for (int k = -2; k < repetitions; ++k) {
        MPI_Barrier(job->comm);
        const double start = MPI_Wtime();
        for (int step = 0; step < kRelaySteps; ++step) {
          MPI_Request requests[4];
          int posted = 0;
          for (int which = 0; which < 2; ++which) {
            if (peers[which] < 0) continue;
            std::vector<double>* into = which == 0 ? &incoming : &other;
            MPI_Isend(buffer->data(), count, MPI_DOUBLE, peers[which], kTag, job->comm,
                      &requests[posted++]);
            MPI_Irecv(into->data(), count, MPI_DOUBLE, peers[which], kTag, job->comm,
                      &requests[posted++]);
          }
          MPI_Waitall(posted, requests, MPI_STATUSES_IGNORE);
          // What comes next is sent on from what just came in, as in the relay.
          std::swap(*buffer, peers[0] >= 0 ? incoming : other);
        }
        if (k >= 0) times.push_back((MPI_Wtime() - start) / kRelaySteps);
      }
      const double seconds = job->rank == 0 ? medianOfMinima(times) : 0.0;
      (mode == 0 ? result.link : mode == 1 ? result.host : result.both).emplace_back(bytes, seconds);
    }
  }
  return result;
}

// The figures of one level of the job (all of it, one process per host, or the
// processes of one host), measured on job->comm across `hosts` hosts; `out`, on
// the process that writes, takes them as one JSON object.
void measureLevel(Job* job, const Options& options, int hosts, FILE* out) {
  std::vector<long> kernelCounts;
  for (long count = 256; count <= (options.quick ? (1L << 21) : (1L << 23)); count *= 2) {
    kernelCounts.push_back(count);
  }
  const std::vector<int> barrierSizes = barrierCounts(job->size);
    std::vector<double> buffer(kMaxBytes / 8, 1.0);

  progress(job, "small-message round trip");
  const double smallTrip = pingPong(job, &buffer, 8, job->quick ? 50 : 200);
  // The delays below follow the shortest trip: a process that lost its core
  // for a while must not stretch them.
  double trip = 0;
  {
    std::vector<double> trips;
    for (int k = 0; k < 20; ++k) trips.push_back(pingPong(job, &buffer, 8, 1));
    trip = job->rank == 0 ? shortest(trips) : 0.0;
  }
  MPI_Bcast(&trip, 1, MPI_DOUBLE, 0, job->comm);
  // Long against the round trip and the skew of the barrier's exit, so that a
  // late receive is posted after its message's request arrived.
  const double delay = std::max(200e-6, 10 * trip);
  // The receiver's wait before it posts the receive of a send under test:
  // only an eager send that lost its core for that long fails to show it
  // returns early, so it is long against a scheduling slice of a busy
  // machine, not only against the round trip.
  const double patience = std::max(5e-3, 20 * trip);

  progress(job, "blocking send's return time by size (finds the eager limit)");
  std::vector<SendPoint> idlePoints, progressPoints;
  const int bound = options.libraryEagerLimit;
  const int idleLimit = findSendLimit(job, &buffer, patience, false, bound, &idlePoints);
  const int progressLimit = findSendLimit(job, &buffer, patience, true, bound, &progressPoints);
  for (auto* points : {&idlePoints, &progressPoints}) {
    std::sort(points->begin(), points->end(),
              [](const SendPoint& x, const SendPoint& y) { return x.bytes < y.bytes; });
  }

  progress(job, "ping-pong across the eager limit");
  std::vector<std::pair<int, double>> pingPongPoints;
  for (int bytes : pingPongSizes({idleLimit, progressLimit}, job->quick)) {
    pingPongPoints.emplace_back(
        bytes, pingPong(job, &buffer, bytes, pingPongRepetitions(bytes, job->quick)));
  }

  // The jump is looked for within a factor of two below the library's
  // parameter, or else around the send's finding; a ping-pong takes at most
  // about 20 ms, however long the links.
  calibration::Jump jump;
  {
    const int reference = bound > 0 ? bound : progressLimit;
    const int low = std::max(8, reference / 2 / 8 * 8);
    const int high = bound > 0 ? bound / 8 * 8 + 8 : std::min(kMaxBytes, 2 * progressLimit);
    const int repetitions =
        std::max(5, static_cast<int>(std::min(job->quick ? 20.0 : 40.0, 10e-3 / std::max(trip, 1e-9))));
    if (high > low && reference < kMaxBytes) {
      jump = findPingPongJump(job, &buffer, low, high, repetitions);
    }
  }

  progress(job, hosts > 1 ? "every process exchanging with a partner at once, and along a ring"
                         : "every process exchanging with a partner at once");
  std::vector<std::pair<int, double>> exchangePoints, relayPoints, onePairPoints, ringPoints;
  {
    std::vector<double> incoming(buffer.size());
    std::set<int> sizes;
    for (int bytes = 8; bytes <= (job->quick ? (1 << 20) : kMaxBytes); bytes *= 2) {
      sizes.insert(bytes);
    }
    for (int bytes : {progressLimit, progressLimit + 8}) {
      if (bytes <= (job->quick ? (1 << 20) : kMaxBytes)) sizes.insert(bytes);
    }
    for (int bytes : sizes) {
      exchangePoints.emplace_back(
          bytes, concurrentExchange(job, &buffer, &incoming, bytes,
                                    pingPongRepetitions(bytes, job->quick)));
      const int repetitions = pingPongRepetitions(bytes, job->quick);
      relayPoints.emplace_back(
          bytes, relaySteps(job, &buffer, &incoming, bytes, repetitions,
                            hosts > 1 ? RelayPairs::kRotating : RelayPairs::kFixed));
      if (job->size > 2) {
        onePairPoints.emplace_back(
            bytes, relaySteps(job, &buffer, &incoming, bytes, repetitions, RelayPairs::kOnePair));
      }
      if (hosts > 1 && bytes > progressLimit) {
        ringPoints.emplace_back(
            bytes, relaySteps(job, &buffer, &incoming, bytes, repetitions, RelayPairs::kRing));
      }
    }
  }

  progress(job, "rendezvous sends: receives posted long after, and before");
  std::vector<std::pair<int, double>> latePoints, postedPoints;
  {
    // The sends into posted receives go to the largest size even when quick:
    // between hosts a send returns once its data is in the socket buffer, and
    // a message larger than the buffer waits for the rest to drain, which only
    // the largest sizes show.
    std::set<int> sizes{progressLimit + 8};
    for (int bytes = 16; bytes <= kMaxBytes; bytes *= 2) {
      if (bytes > progressLimit) sizes.insert(bytes);
    }
    for (int bytes : sizes) {
      if (bytes > kMaxBytes) continue;
      postedPoints.emplace_back(bytes, postedSend(job, &buffer, bytes, job->quick ? 5 : 20));
      if (job->quick && bytes > (1 << 20)) continue;
      // Long enough for the message's request (and over TCP its first fragment)
      // to have arrived: four one-way trips of the largest ping-pong size up to
      // it (process 0 has the ping-pong's figures).
      double oneWay = 0;
      for (const auto& [size, seconds] : pingPongPoints) {
        if (size <= bytes) oneWay = seconds;
      }
      double wait = std::max(delay, 4 * oneWay);
      MPI_Bcast(&wait, 1, MPI_DOUBLE, 0, job->comm);
      latePoints.emplace_back(bytes, lateReceive(job, &buffer, bytes, wait, job->quick ? 5 : 20));
    }
  }

  progress(job, hosts > 1 ? "one message after the links idle"
                           : "one message after the links idle: one host, skipped");
  std::vector<std::pair<int, double>> afterIdlePoints;
  if (hosts > 1) {
    // Each repetition waits for the links to idle: a few rounds over powers of
    // two and their 1.5-fold up to the largest size.
    const int largest = job->quick ? (1 << 20) : kMaxBytes;
    std::vector<int> sizes;
    for (int bytes = 8; bytes <= largest; bytes *= 2) {
      for (int size : {bytes, bytes >= 16 ? bytes / 2 * 3 : 0}) {
        if (size != 0 && size <= largest) sizes.push_back(size);
      }
    }
    const std::vector<double> times = idleTransfers(job, &buffer, sizes, 20e-3, 7);
    for (std::size_t k = 0; k < sizes.size(); ++k) afterIdlePoints.emplace_back(sizes[k], times[k]);
  }

  progress(job, "send and receive overheads");
  const Overheads overheads = measureOverheads(job, &buffer, std::max(20e-6, 4 * trip));

  progress(job, "stream of small messages (gap)");
  const Stream stream = measureStream(job, &buffer);

  progress(job, "copy kernel, one process");
  std::vector<KernelPoint> copyOne, copyAll, addOne, addAll;
  for (long count : kernelCounts) copyOne.push_back(timeKernel(job, Kernel::kCopy, count, false));
  progress(job, "copy kernel, all processes at once");
  for (long count : kernelCounts) copyAll.push_back(timeKernel(job, Kernel::kCopy, count, true));
  progress(job, "addition kernel, one process");
  for (long count : kernelCounts) addOne.push_back(timeKernel(job, Kernel::kAdd, count, false));
  progress(job, "addition kernel, all processes at once");
  for (long count : kernelCounts) addAll.push_back(timeKernel(job, Kernel::kAdd, count, true));

  progress(job, "barrier around an empty timed call, and barriers back to back");
  std::vector<double> barriers, inRow;
  for (int q : barrierSizes) {
    barriers.push_back(emptyTimedCall(job, q));
    inRow.push_back(backToBackBarrier(job, q));
  }

  if (out) {
    char version[MPI_MAX_LIBRARY_VERSION_STRING] = {};
    int length = 0;
    MPI_Get_library_version(version, &length);
    std::string mpi(version);
    mpi = mpi.substr(0, mpi.find_first_of(",\n"));
    for (char& c : mpi) {
      if (c == '"' || c == '\\') c = '\'';
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // MPICH's string has tabs
    }
    while (!mpi.empty() && mpi.back() == ' ') mpi.pop_back();
    std::fprintf(out, "{\n  \"mpi\": \"%s\",\n  \"processes\": %d,\n  \"hosts\": %d,\n",
                 mpi.c_str(), job->size, hosts);
    std::fprintf(out, "  \"quick\": %s,\n  \"wtick_us\": %.6g,\n", job->quick ? "true" : "false",
                 MPI_Wtick() * 1e6);
    std::fprintf(out, "  \"small_round_trip_us\": %.6g,\n", 2 * smallTrip * 1e6);
    std::fprintf(out, "  \"send_return\": {\"receiver_delay_us\": %.9g", patience * 1e6);
    if (bound > 0) std::fprintf(out, ", \"library_eager_limit_bytes\": %d", bound);
    for (const auto& [name, limit, points] :
         {std::tuple{"computing", idleLimit, &idlePoints},
          std::tuple{"progressing", progressLimit, &progressPoints}}) {
      std::fprintf(out, ",\n    \"%s\": {\"limit_bytes\": %d, \"points\": [", name, limit);
      for (std::size_t k = 0; k < points->size(); ++k) {
        std::fprintf(out, "%s[%d, %.9g]", k ? ", " : "", (*points)[k].bytes,
                     (*points)[k].seconds * 1e6);
      }
      std::fprintf(out, "], \"tries\": [");
      for (std::size_t k = 0; k < points->size(); ++k) {
        std::fprintf(out, "%s[%d, %d]", k ? ", " : "", (*points)[k].bytes, (*points)[k].tries);
      }
      std::fprintf(out, "]}");
    }
    std::fprintf(out, "},\n  \"ping_pong_jump_bytes\": %d,\n", jump.bytes);
    std::fprintf(out, "  \"ping_pong_jump\": {\"window\": [%d, %d], \"clear\": %s", jump.low,
                 jump.high, jump.clear ? "true" : "false");
    for (const auto& [name, rounds] :
         {std::pair{"below_us", &jump.below}, std::pair{"above_us", &jump.above}}) {
      std::fprintf(out, ", \"%s\": [", name);
      for (std::size_t k = 0; k < rounds->size(); ++k) {
        std::fprintf(out, "%s%.6g", k ? ", " : "", (*rounds)[k] * 1e6);
      }
      std::fprintf(out, "]");
    }
    std::fprintf(out, "},\n  \"ping_pong\": [");
    for (std::size_t k = 0; k < pingPongPoints.size(); ++k) {
      std::fprintf(out, "%s[%d, %.6g]", k ? ", " : "", pingPongPoints[k].first,
                   pingPongPoints[k].second * 1e6);
    }
    std::fprintf(out, "],\n  \"exchange\": [");
    for (std::size_t k = 0; k < exchangePoints.size(); ++k) {
      std::fprintf(out, "%s[%d, %.6g]", k ? ", " : "", exchangePoints[k].first,
                   exchangePoints[k].second * 1e6);
    }
    for (const auto& [name, points] : {std::pair{"relay", &relayPoints},
                                       std::pair{"relay_one_pair", &onePairPoints},
                                       std::pair{"relay_ring", &ringPoints},
                                       std::pair{"late_receive", &latePoints},
                                       std::pair{"posted_send", &postedPoints},
                                       std::pair{"idle_round_trip", &afterIdlePoints}}) {
      std::fprintf(out, "],\n  \"%s\": [", name);
      for (std::size_t k = 0; k < points->size(); ++k) {
        std::fprintf(out, "%s[%d, %.6g]", k ? ", " : "", (*points)[k].first,
                     (*points)[k].second * 1e6);
      }
    }
    std::fprintf(out,
                 "],\n  \"send_overhead_us\": %.6g,\n  \"isend_overhead_us\": %.6g,\n"
                 "  \"recv_overhead_us\": %.6g,\n",
                 overheads.send * 1e6, overheads.isend * 1e6, overheads.recv * 1e6);
    std::fprintf(out, "  \"stream\": {\"messages\": %d, \"bytes\": 8, \"total_us\": %.6g},\n",
                 stream.messages, stream.seconds * 1e6);
    std::fprintf(out, "  \"kernels\": {\n    \"copy\": {\"one\": ");
    writeKernelCurve(out, copyOne, false);
    std::fprintf(out, ", \"all\": ");
    writeKernelCurve(out, copyAll, true);
    std::fprintf(out, "},\n    \"add\": {\"one\": ");
    writeKernelCurve(out, addOne, false);
    std::fprintf(out, ", \"all\": ");
    writeKernelCurve(out, addAll, true);
    std::fprintf(out, "}\n  }");
    writeBarriers(out, barrierSizes, barriers, inRow);
    std::fprintf(out, "\n}");
  }
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  Job job;
  MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &job.size);
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, &options, &error) || job.size < 2) {
    if (job.rank == 0) {
      std::fprintf(stderr, "gather_calibrate: %s\n",
                   error.empty() ? "needs at least 2 processes" : error.c_str());
    }
    MPI_Finalize();
    return 2;
  }
  job.quick = options.quick;
  // Process 0 opens the output first, so that a bad path fails before any measuring.
  FILE* out = nullptr;
  int opened = 1;
  if (job.rank == 0) {
    out = std::fopen(options.raw.c_str(), "w");
    if (!out) {
      std::fprintf(stderr, "gather_calibrate: cannot write %s: %s\n", options.raw.c_str(),
                   std::strerror(errno));
      opened = 0;
    }
  }
  MPI_Bcast(&opened, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (!opened) {
    MPI_Finalize();
    return 1;
  }

  job.speaks = job.rank == 0;
  int step = 0;
  job.step = &step;
  const Hosts hosts = findHosts(&job);
  const bool twoLevel = hosts.count > 1 && job.size > hosts.count;
  if (twoLevel && hosts.fewest < 2) {
    if (job.rank == 0) {
      std::fprintf(stderr, "gather_calibrate: with more processes than hosts every host needs at "
                           "least 2 (one has %d): place them evenly\n", hosts.fewest);
      std::fclose(out);
    }
    MPI_Finalize();
    return 2;
  }
  if (!twoLevel) {
    job.steps = 13;
    measureLevel(&job, options, hosts.count, out);
  } else {
    // Two levels: the links, measured by one process per host (the others
    // waiting, as a host's idle processes do), then every host's own processes
    // among themselves, all hosts at once; then a step on both kinds of pair
    // together, and the barrier of the whole job.
    job.steps = 2 * 13 + 2;
    MPI_Comm linkComm, hostComm;
    MPI_Comm_split(MPI_COMM_WORLD, hosts.local == 0 ? 0 : MPI_UNDEFINED, job.rank, &linkComm);
    MPI_Comm_split(MPI_COMM_WORLD, hosts.index, job.rank, &hostComm);
    if (out) {
      std::fprintf(out, "{\n  \"processes\": %d,\n  \"hosts\": %d,\n  \"quick\": %s,\n",
                   job.size, hosts.count, job.quick ? "true" : "false");
      std::fprintf(out, "  \"levels\": {\n  \"link\": ");
    }
    for (const MPI_Comm comm : {linkComm, hostComm}) {
      if (comm != MPI_COMM_NULL) {
        Job level = job;
        level.comm = comm;
        MPI_Comm_rank(comm, &level.rank);
        MPI_Comm_size(comm, &level.size);
        measureLevel(&level, options, comm == linkComm ? hosts.count : 1,
                     job.rank == 0 ? out : nullptr);
      } else {
        step += 13;
      }
      MPI_Barrier(MPI_COMM_WORLD);
      if (out) std::fprintf(out, comm == linkComm ? ",\n  \"host\": " : "},\n");
    }
    if (linkComm != MPI_COMM_NULL) MPI_Comm_free(&linkComm);
    MPI_Comm_free(&hostComm);

    progress(&job, "a step with the link partner, the host partner, and both at once");
    std::vector<double> buffer(kMaxBytes / 8, 1.0);
    std::vector<int> sizes;
    for (int bytes = 8; bytes <= (job.quick ? (1 << 20) : kMaxBytes); bytes *= 4) {
      sizes.push_back(bytes);
    }
    const LevelSteps steps = levelSteps(&job, hosts, &buffer, sizes);

    progress(&job, "barrier of the whole job: around an empty timed call, and back to back");
    const std::vector<int> barrierSizes = barrierCounts(job.size);
    std::vector<double> barriers, inRow;
    for (int q : barrierSizes) {
      barriers.push_back(emptyTimedCall(&job, q));
      inRow.push_back(backToBackBarrier(&job, q));
    }
    if (out) {
      std::fprintf(out, "  \"level_steps\": {");
      for (const auto& [name, points] : {std::pair{"link", &steps.link},
                                         std::pair{"host", &steps.host},
                                         std::pair{"both", &steps.both}}) {
        std::fprintf(out, "%s\"%s\": [", name == std::string("link") ? "" : ", ", name);
        for (std::size_t k = 0; k < points->size(); ++k) {
          std::fprintf(out, "%s[%d, %.6g]", k ? ", " : "", (*points)[k].first,
                       (*points)[k].second * 1e6);
        }
        std::fprintf(out, "]");
      }
      std::fprintf(out, "}");
      writeBarriers(out, barrierSizes, barriers, inRow);
      std::fprintf(out, "\n}");
    }
  }
  if (out) {
    std::fprintf(out, "\n");
    const bool written = std::fclose(out) == 0;
    if (!written) std::fprintf(stderr, "gather_calibrate: cannot write %s\n", options.raw.c_str());
    opened = written;
  }
  MPI_Bcast(&opened, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Finalize();
  return opened ? 0 : 1;
}
