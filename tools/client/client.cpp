// gather_client: a plain MPI application, timing one collective the way an
// application calls it, so that a tuned environment (a rules file, transport
// settings) can be proven on a program that has nothing of the harness: only
// MPI and the C++ standard library, MPI_COMM_WORLD, doubles, the library's
// own choice of algorithm.
//
//   mpirun -np P gather_client [--calls N] [--seconds S] OPERATION ELEMENTS...
//
// OPERATION: gather (MPI_Allgather of ELEMENTS per process), reduce
// (MPI_Allreduce of ELEMENTS, sum) or redscat (MPI_Reduce_scatter of ELEMENTS
// into P equal blocks of ELEMENTS / P, sum), each size given once. Size after
// size, N timed calls (default 200) after a few untimed ones, each between two
// barriers; with --seconds, a size's timed calls stop once they have taken S
// seconds by process 0's clock (at least one call). On process 0 one CSV row
// per size:
//   operation,elements,processes,calls,best_us,median_us
// Errors: one line on standard error, exit status 2.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageStatus = 2;
constexpr int kDefaultCalls = 200;
constexpr int kWarmUpCalls = 5;
// Timed calls a size's times are reserved for: --calls where it is smaller.
// With --seconds, --calls is only the most and may be far more than memory
// holds; the rare run beyond grows the vector between calls.
constexpr int kReservedCalls = 1 << 16;
constexpr const char* kUsage =
    "usage: gather_client [--calls N] [--seconds S] OPERATION ELEMENTS... (OPERATION: gather,"
    " reduce or redscat)";

struct Options {
  int calls = kDefaultCalls;
  double seconds = 0;  // 0: no cap
  std::string operation;
  std::vector<long> sizes;
};

// A positive whole number, or 0 for anything else.
int positive(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || error != std::errc() ||
      stop != end || value < 1) {
    return 0;
  }
  return value;
}

// A positive number of seconds, or 0 for anything else.
double positiveSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || error != std::errc() ||
      stop != end || !(value > 0)) {
    return 0;
  }
  return value;
}

// The problem with the command line, or "" when it is fine.
std::string parse(int argc, char** argv, Options* options) {
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--calls") {
      if (i + 1 >= argc) return "--calls needs a value";
      options->calls = positive(argv[++i]);
      if (options->calls == 0)
        return "--calls must be a whole number of at least 1, not '" + std::string(argv[i]) + "'";
    } else if (arg == "--seconds") {
      if (i + 1 >= argc) return "--seconds needs a value";
      options->seconds = positiveSeconds(argv[++i]);
      if (options->seconds == 0)
        return "--seconds must be a number of seconds above 0, not '" + std::string(argv[i]) +
               "'";
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option '" + std::string(arg) + "' (" + kUsage + ")";
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() < 2) return std::string("OPERATION and ELEMENTS are needed (") + kUsage + ")";
  options->operation = words[0];
  if (options->operation != "gather" && options->operation != "reduce" &&
      options->operation != "redscat") {
    return "unknown OPERATION '" + options->operation + "' (choose gather, reduce or redscat)";
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    const long elements = positive(words[i]);
    if (elements == 0) {
      return "ELEMENTS must be a whole number of at least 1, not '" + std::string(words[i]) + "'";
    }
    // The rows are read by size: a second row of one would hide the first.
    if (std::find(options->sizes.begin(), options->sizes.end(), elements) != options->sizes.end())
      return "ELEMENTS " + std::to_string(elements) + " is given twice";
    options->sizes.push_back(elements);
  }
  return "";
}

// Whether process 0, whose clock decides for every process, has seen S seconds
// pass since started.
bool timeIsUp(double started, double seconds) {
  int up = MPI_Wtime() - started >= seconds ? 1 : 0;
  MPI_Bcast(&up, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return up != 0;
}

// Elements of one process's result.
long resultLength(const std::string& operation, long elements, int processes) {
  if (operation == "gather") return elements * processes;
  if (operation == "redscat") return elements / processes;
  return elements;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int processes = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &processes);

  Options options;
  std::string problem = parse(argc, argv, &options);
  for (const long n : options.sizes) {
    const long out = resultLength(options.operation, n, processes);
    if (problem.empty() && out > INT_MAX) {
      problem = std::to_string(n) + " elements on " + std::to_string(processes) +
                " processes need a result of " + std::to_string(out) +
                " elements, more than a signed 32-bit count holds";
    }
  }
  if (!problem.empty()) {
    if (rank == 0) std::fprintf(stderr, "gather_client: %s\n", problem.c_str());
    MPI_Finalize();
    return kUsageStatus;
  }

  if (rank == 0) std::printf("operation,elements,processes,calls,best_us,median_us\n");
  for (const long n : options.sizes) {
    const long out = resultLength(options.operation, n, processes);
    std::vector<double> input(n, 1.0);
    std::vector<double> result(std::max(out, 1L));
    const std::vector<int> counts(processes, static_cast<int>(n / processes));
    std::vector<double> seconds;
    seconds.reserve(std::min(options.calls, kReservedCalls));
    double timedFrom = 0;
    const double warmFrom = MPI_Wtime();
    for (int i = 0; i < kWarmUpCalls + options.calls; ++i) {
      // With --seconds, the untimed calls too end once they have taken S (after
      // the first): calls that long leave nothing cold.
      if (i > 0 && i < kWarmUpCalls && options.seconds > 0 &&
          timeIsUp(warmFrom, options.seconds)) {
        i = kWarmUpCalls;
      }
      if (i == kWarmUpCalls) timedFrom = MPI_Wtime();
      if (i > kWarmUpCalls && options.seconds > 0 && timeIsUp(timedFrom, options.seconds)) break;
      MPI_Barrier(MPI_COMM_WORLD);
      const double start = MPI_Wtime();
      if (options.operation == "gather") {
        MPI_Allgather(input.data(), static_cast<int>(n), MPI_DOUBLE, result.data(),
                      static_cast<int>(n), MPI_DOUBLE, MPI_COMM_WORLD);
      } else if (options.operation == "reduce") {
        MPI_Allreduce(input.data(), result.data(), static_cast<int>(n), MPI_DOUBLE, MPI_SUM,
                      MPI_COMM_WORLD);
      } else {
        MPI_Reduce_scatter(input.data(), result.data(), counts.data(), MPI_DOUBLE, MPI_SUM,
                           MPI_COMM_WORLD);
      }
      MPI_Barrier(MPI_COMM_WORLD);
      if (i >= kWarmUpCalls) seconds.push_back(MPI_Wtime() - start);
    }
    if (rank == 0) {
      std::printf("%s,%ld,%d,%zu,%.3f,%.3f\n", options.operation.c_str(), n, processes,
                  seconds.size(), *std::min_element(seconds.begin(), seconds.end()) * 1e6,
                  median(seconds) * 1e6);
    }
  }
  std::fflush(stdout);
  MPI_Finalize();
  return 0;
}
