// The link shaper of the test cluster (scripts/cluster.sh): one process that
// delays, and optionally drops, the frames of every host link, in both
// directions. Each link is a pair of tap devices it makes in the switch
// namespace: A joins the host's side of the link, B the cluster's bridge; a
// frame read from one is written to the other once its delay has passed.
//
// One process with a thread per core, each serving its share of the links
// from one epoll set and one timer, costs a read and a write per frame. A user-
// space filter per link (and a hub before it) cost four processes woken per
// frame, about 70 us of CPU: at 64 hosts a step of a ring, one frame per
// link and its acknowledgement, kept three cores busy for longer than the
// step's latency.
//
// Usage: gather_shaper [--delay-us D] [--jitter-us J] [--loss-pct P]
//                          [--threads T] [--stats FILE] --ready FILE A:B...
//   --delay-us   each frame leaves D us after it came (default 0)
//   --jitter-us  and up to J us more, uniformly at random; a frame never
//                overtakes the one before it on its way
//   --loss-pct   drop a frame with probability P percent, each way
//   --threads    threads (default: the cores this process may run on)
//   --stats      write counters there every second (key=value lines)
//   --ready      written once every tap exists (the shaper's pid)
// Runs until it is ended (SIGTERM); its taps go with it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 65536 + 64;
// Frames a direction holds at most (a switch's buffer): beyond, new ones drop.
constexpr std::size_t kQueueFrames = 20000;
// Frames read from one tap per turn, so that one busy link starves no other.
constexpr int kReadsPerTurn = 64;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "gather_shaper: %s\n", message.c_str());
  std::exit(1);
}

std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Settings {
  std::int64_t delayNs = 0;
  std::int64_t jitterNs = 0;
  double lossFraction = 0;
  int threads = 0;
  std::string stats;
  std::string ready;
  std::vector<std::pair<std::string, std::string>> links;
};

double number(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= 0) || value > 1e9) {
    fail(std::string(option) + " '" + text + "': give a non-negative number");
  }
  return value;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int k = 1; k < argc; ++k) {
    const std::string option = argv[k];
    const bool valued = option == "--delay-us" || option == "--jitter-us" ||
                        option == "--loss-pct" || option == "--threads" ||
                        option == "--stats" || option == "--ready";
    if (valued && k + 1 >= argc) fail(option + " needs a value");
    if (option == "--delay-us") {
      s.delayNs = static_cast<std::int64_t>(number(argv[k], argv[k + 1]) * 1000);
    } else if (option == "--jitter-us") {
      s.jitterNs = static_cast<std::int64_t>(number(argv[k], argv[k + 1]) * 1000);
    } else if (option == "--loss-pct") {
      s.lossFraction = number(argv[k], argv[k + 1]) / 100;
      if (s.lossFraction > 1) fail("--loss-pct: give a percentage from 0 to 100");
    } else if (option == "--threads") {
      s.threads = static_cast<int>(number(argv[k], argv[k + 1]));
      if (s.threads < 1 || s.threads > 256) fail("--threads: give 1 to 256");
    } else if (option == "--stats") {
      s.stats = argv[k + 1];
    } else if (option == "--ready") {
      s.ready = argv[k + 1];
    } else {
      const auto colon = option.find(':');
      if (option.rfind("--", 0) == 0 || colon == std::string::npos || colon == 0 ||
          colon + 1 == option.size() || colon >= IFNAMSIZ || option.size() - colon > IFNAMSIZ) {
        fail("'" + option + "': give links as A:B, two tap names");
      }
      s.links.emplace_back(option.substr(0, colon), option.substr(colon + 1));
      continue;
    }
    ++k;
  }
  if (s.ready.empty()) fail("--ready FILE is needed");
  if (s.links.empty()) fail("no links given (A:B...)");
  if (s.threads == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    s.threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  if (s.threads > static_cast<int>(s.links.size())) s.threads = static_cast<int>(s.links.size());
  return s;
}

int makeTap(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot open /dev/net/tun: " + std::string(std::strerror(errno)));
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    fail("cannot make tap " + name + ": " + std::strerror(errno));
  }
  return fd;
}

struct Frame {
  std::int64_t due;
  std::vector<unsigned char> bytes;
};

// Frames on their way from one tap to the other.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Frame> queue;
  std::int64_t lastDue = 0;
};

// One set per thread, each on cache lines of its own, so that counting a frame
// writes no line another thread counts on; the stats sum them.
struct alignas(64) Counters {
  std::atomic<std::uint64_t> frames{0};    // written on, after their delay
  std::atomic<std::uint64_t> dropped{0};   // by --loss-pct
  std::atomic<std::uint64_t> overflow{0};  // a full queue
  std::atomic<std::uint64_t> late{0};      // written more than 100 us after their time
  std::atomic<std::int64_t> maxLateNs{0};
};

class Worker {
 public:
  Worker(const Settings& settings, Counters& counters, unsigned seed)
      : settings_(settings), counters_(counters), random_(seed) {}

  void add(int a, int b) {
    directions_.push_back(Direction{a, b, {}, 0});
    directions_.push_back(Direction{b, a, {}, 0});
  }

  void run() {
    // Timers as precise as the kernel gives them: the default slack of 50 us
    // would add to every delay.
    prctl(PR_SET_TIMERSLACK, 1UL);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0) fail("cannot make an epoll set or a timer");
    watch(timer_, -1);
    for (std::size_t d = 0; d < directions_.size(); ++d) watch(directions_[d].from, static_cast<int>(d));
    std::vector<epoll_event> events(64);
    for (;;) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) fail("epoll_wait: " + std::string(std::strerror(errno)));
      for (int k = 0; k < n; ++k) {
        const int d = static_cast<int>(events[k].data.u64) - 1;
        if (d < 0) {
          std::uint64_t expirations;
          while (read(timer_, &expirations, sizeof expirations) > 0) {}
        } else {
          receive(directions_[static_cast<std::size_t>(d)]);
        }
      }
      send();
    }
  }

 private:
  void watch(int fd, int direction) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(direction + 1);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0) fail("cannot watch a tap");
  }

  void receive(Direction& d) {
    for (int k = 0; k < kReadsPerTurn; ++k) {
      const ssize_t got = read(d.from, buffer_.data(), buffer_.size());
      if (got <= 0) return;
      const std::int64_t now = nowNs();
      if (settings_.lossFraction > 0 && unit_(random_) < settings_.lossFraction) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (d.queue.size() >= kQueueFrames) {
        counters_.overflow.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::int64_t due = now + settings_.delayNs;
      if (settings_.jitterNs > 0) due += static_cast<std::int64_t>(unit_(random_) * settings_.jitterNs);
      // In order, as on a wire.
      due = std::max(due, d.lastDue);
      d.lastDue = due;
      d.queue.push_back(Frame{due, std::vector<unsigned char>(buffer_.begin(), buffer_.begin() + got)});
    }
  }

  // Writes every frame whose time has come, then sets the timer for the next.
  void send() {
    const std::int64_t now = nowNs();
    std::int64_t next = 0;
    for (Direction& d : directions_) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        const Frame& frame = d.queue.front();
        const std::int64_t late = now - frame.due;
        // A tap that is down or full loses the frame, as a wire would.
        if (write(d.to, frame.bytes.data(), frame.bytes.size()) < 0 && errno != EAGAIN && errno != EIO) {
          fail("cannot write to a tap: " + std::string(std::strerror(errno)));
        }
        counters_.frames.fetch_add(1, std::memory_order_relaxed);
        if (late > 100000) counters_.late.fetch_add(1, std::memory_order_relaxed);
        // This thread is the only writer of its counters.
        if (late > counters_.maxLateNs.load(std::memory_order_relaxed)) {
          counters_.maxLateNs.store(late, std::memory_order_relaxed);
        }
        d.queue.pop_front();
      }
      if (!d.queue.empty() && (next == 0 || d.queue.front().due < next)) next = d.queue.front().due;
    }
    itimerspec when{};
    if (next != 0) {
      when.it_value.tv_sec = next / 1000000000;
      when.it_value.tv_nsec = next % 1000000000;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  const Settings& settings_;
  Counters& counters_;
  std::vector<Direction> directions_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(kFrameBytes);
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  int epoll_ = -1;
  int timer_ = -1;
};

void writeFile(const std::string& path, const std::string& text) {
  const std::string partial = path + ".part";
  FILE* f = std::fopen(partial.c_str(), "w");
  if (f == nullptr) fail("cannot write " + partial);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  if (std::rename(partial.c_str(), path.c_str()) != 0) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  std::vector<Counters> counters(static_cast<std::size_t>(settings.threads));
  std::vector<Worker> workers;
  workers.reserve(counters.size());
  std::random_device seed;
  for (Counters& c : counters) workers.emplace_back(settings, c, seed());
  for (std::size_t k = 0; k < settings.links.size(); ++k) {
    const int a = makeTap(settings.links[k].first);
    const int b = makeTap(settings.links[k].second);
    workers[k % workers.size()].add(a, b);
  }
  writeFile(settings.ready, std::to_string(getpid()) + "\n");
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back([&w] { w.run(); });
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (settings.stats.empty()) continue;
    std::uint64_t frames = 0, dropped = 0, overflow = 0, late = 0;
    std::int64_t maxLateNs = 0;
    for (const Counters& c : counters) {
      frames += c.frames.load();
      dropped += c.dropped.load();
      overflow += c.overflow.load();
      late += c.late.load();
      maxLateNs = std::max(maxLateNs, c.maxLateNs.load());
    }
    writeFile(settings.stats,
              "frames=" + std::to_string(frames) + "\ndropped=" + std::to_string(dropped) +
                  "\noverflow=" + std::to_string(overflow) +
                  "\nlate_over_100us=" + std::to_string(late) +
                  "\nmax_late_us=" + std::to_string(maxLateNs / 1000) +
                  "\nthreads=" + std::to_string(settings.threads) + "\n");
  }
}
