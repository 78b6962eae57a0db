// gather_predict: records the schedules of routines with the recording
// message mode and replays them under the LogGP model, one CSV row per
// (operation, type, form, processes, elements) on standard output.
// scripts/predict.py drives it from a model profile.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gather/driver.h"
#include "gather/run_config.h"
#include "gather/selection.h"
#include "predict.h"

namespace {

constexpr const char* kUsage =
    "usage: gather_predict NETWORK COMPUTE [--barrier-us X --barrier-processes P\n"
    "         [--barrier-ranks-per-host N --barrier-map-by node|slot]]\n"
    "         (--operations LIST --types LIST --forms LIST --np LIST --sizes LIST | --cells FILE)\n"
    "         [--ranks-per-host N [--map-by node|slot]] [--max-events N] [--jobs N] [--stats]\n"
    "  NETWORK: --latency-us --send-overhead-us --recv-overhead-us --gap-us\n"
    "           --eager-limit-bytes --eager-us-per-byte --rendezvous-us-per-byte\n"
    "           --rendezvous-handshake-us (all required)\n"
    "           [--eager-transfer-us B:US,... --rendezvous-transfer-us B:US,...]\n"
    "           measured transfer times by size, ascending, in place of L + bytes x G\n"
    "           [--eager-transfer-one-pair-us B:US,... --rendezvous-transfer-one-pair-us\n"
    "           B:US,... --concurrent-transfers N] the same with one pair moving data,\n"
    "           where the tables above had N transfers in flight\n"
    "           [--rendezvous-late-us B:US,...] from a late receive's posting to the arrival\n"
    "           [--rendezvous-send-us B:US,...] from a transfer's start to its send's return\n"
    "           [--rendezvous-one-way-us B:US,...] extra start-up of a ring's step between hosts\n"
    "           [--token-bucket-bytes-per-us R --token-bucket-burst-bytes B] each host's\n"
    "           outgoing data metered by a token bucket (full at the start)\n"
    "  --host-OPTION: any NETWORK option, prefixed: the figures of messages between processes\n"
    "           of one host (two levels; the NETWORK options then hold between hosts); the\n"
    "           required ones all or none\n"
    "  --map-by: node deals ranks round-robin over the hosts, slot (default) fills each\n"
    "           host with --ranks-per-host ranks before the next\n"
    "  COMPUTE: --cache-bytes B --copy-ns IN,OUT,ALL_IN,ALL_OUT --add-ns IN,OUT,ALL_IN,ALL_OUT\n"
    "  --cells FILE: one cell a line, OPERATION,TYPE,FORM,PROCESSES,ELEMENTS ('-' for stdin)\n";

// Callers rely on this not returning: they go on to use the value they have just checked. It is
// reached only while the command line and cell list are read, before the CSV header is printed, so
// a rejected command line leaves standard output empty.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "gather_predict: %s\n", message.c_str());
  std::exit(1);
}

// Empty words are dropped, so "1,,2," gives "1" and "2", and empty text gives no words at all.
// Callers that need a fixed number of fields must check the count themselves.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the end of the text closes the last word. For "a,b" the commas found
    // are 1 and then 3, and start = 4 ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) words.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return words;
}

// The whole text must be consumed, so "1.5x" is refused, as are leading blanks. from_chars also
// accepts "inf" and "nan"; the isfinite test is what turns them away, since nan would pass the
// comparison with 0.
double number(const std::string& option, std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0) {
    die(option + ": '" + std::string(text) + "' is not a non-negative number");
  }
  return value;
}

// Accepts plain integers only: "1e3" stops at the 'e' and is refused, although number takes it as
// 1000. A value too large for a long is reported through ec.
long whole(const std::string& option, std::string_view text, long least) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < least) {
    die(option + ": '" + std::string(text) + "' is not a whole number of at least " +
        std::to_string(least));
  }
  return value;
}

// The count is checked after empty words are dropped, so "1,2,,3" is three numbers. A caller may
// index the result up to count - 1.
std::vector<double> numbers(const std::string& option, std::string_view text, std::size_t count) {
  std::vector<double> values;
  for (const std::string& word : split(text)) values.push_back(number(option, word));
  if (values.size() != count) {
    die(option + ": give " + std::to_string(count) + " comma-separated numbers");
  }
  return values;
}

// BYTES:US pairs with the sizes strictly ascending and the times not falling.
std::vector<TransferPoint> transferTable(const std::string& option, std::string_view text) {
  std::vector<TransferPoint> table;
  for (const std::string& word : split(text)) {
    const std::size_t colon = word.find(':');
    // Only the first colon splits the word; in "8:1:2" the time would be "1:2", which number
    // refuses.
    if (colon == std::string::npos) die(option + ": '" + word + "' is not BYTES:US");
    const TransferPoint point{number(option, std::string_view(word).substr(0, colon)),
                              number(option, std::string_view(word).substr(colon + 1))};
    // The replay interpolates between neighbouring points and divides by the difference of their
    // sizes, so equal sizes would divide by zero. Falling times would give a negative slope, which
    // is also carried on beyond the last point. "0:1,100:3" passes and gives 2 us at 50 bytes.
    if (!table.empty() && (point.bytes <= table.back().bytes || point.us < table.back().us)) {
      die(option + ": '" + word + "' does not follow the point before it (sizes ascending, "
          "times not falling)");
    }
    table.push_back(point);
  }
  // The simulator reads an empty table as one that was not given, so text such as "," must not
  // slip through as a table.
  if (table.empty()) die(option + ": give at least one BYTES:US point");
  return table;
}

// The limit is applied while the value is still a long, which makes the later narrowing to int in
// cell lossless.
long processCount(const std::string& option, const std::string& word) {
  const long p = whole(option, word, 1);
  if (p > kMaxPredictedProcesses) {
    die(option + ": " + word + " processes is more than the " +
        std::to_string(kMaxPredictedProcesses) + " the replay takes");
  }
  return p;
}

// Checks the words now, so that a misspelt one stops the program before any replay. The element
// count has no upper limit here: the predictor answers one beyond 32 bits with a refused row, and
// the other cells still run.
CellKey cell(const std::string& operation, const std::string& type, const std::string& form,
             long processes, long elements) {
  if (form != "non-blocking" && form != "blocking") {
    die("unknown form '" + form + "' (choose from non-blocking, blocking)");
  }
  CellKey key{operation, type, form == "blocking", static_cast<int>(processes), elements};
  std::string error;
  if (!configFor(key, nullptr, &error)) die(error);
  return key;
}

std::vector<CellKey> readCells(const std::string& path) {
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) die("cannot read " + path);
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::vector<CellKey> cells;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped, but a header line is not: its form column would fail the check in
    // cell.
    if (line.empty()) continue;
    const std::vector<std::string> f = split(line);
    // An empty field vanishes in split, so "a,b,blocking,,5" has four fields and is refused
    // instead of shifting the later ones.
    if (f.size() != 5) die("--cells: '" + line + "' is not OPERATION,TYPE,FORM,PROCESSES,ELEMENTS");
    cells.push_back(cell(f[0], f[1], f[2], processCount("--cells", f[3]), whole("--cells", f[4], 0)));
  }
  return cells;
}

struct Options {
  PredictSettings settings;
  std::vector<CellKey> cells;
  int jobs = 1;
  bool stats = false;
};

Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> operations, types, forms;
  std::vector<long> processes, sizes;
  NetworkModel& net = options.settings.network;
  NetworkModel inside;
  struct Required {
    const char* name;
    double* target;
    bool seen;
  };
  // The NETWORK options of one level: its required figures, tables and the rest.
  struct Level {
    NetworkModel* net;
    std::vector<Required> figures;
    std::vector<std::pair<const char*, std::vector<TransferPoint>*>> tables;
    bool any = false;
  };
  auto levelOf = [](NetworkModel* m) {
    return Level{m,
                 {{"--latency-us", &m->latencyUs, false},
                  {"--send-overhead-us", &m->sendOverheadUs, false},
                  {"--recv-overhead-us", &m->recvOverheadUs, false},
                  {"--gap-us", &m->gapUs, false},
                  {"--eager-limit-bytes", &m->eagerLimitBytes, false},
                  {"--eager-us-per-byte", &m->eagerUsPerByte, false},
                  {"--rendezvous-us-per-byte", &m->rendezvousUsPerByte, false},
                  {"--rendezvous-handshake-us", &m->rendezvousHandshakeUs, false}},
                 {{"--eager-transfer-us", &m->eagerTransfer},
                  {"--rendezvous-transfer-us", &m->rendezvousTransfer},
                  {"--eager-transfer-one-pair-us", &m->eagerTransferOnePair},
                  {"--rendezvous-transfer-one-pair-us", &m->rendezvousTransferOnePair},
                  {"--rendezvous-late-us", &m->rendezvousLate},
                  {"--rendezvous-send-us", &m->rendezvousSend},
                  {"--rendezvous-one-way-us", &m->rendezvousOneWay}}};
  };
  Level levels[] = {levelOf(&net), levelOf(&inside)};
  levels[0].figures.push_back({"--cache-bytes", &options.settings.cacheBytes, false});
  bool haveCopy = false, haveAdd = false;
  std::string cellsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--stats") {
      options.stats = true;
      continue;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) die(option + " needs a value (see --help)");
    const std::string value = argv[++i];
    bool known = false;
    const bool host = option.rfind("--host-", 0) == 0;
    Level& level = levels[host ? 1 : 0];
    const std::string word = host ? "--" + option.substr(7) : option;
    for (Required& r : level.figures) {
      if (word == r.name) {
        *r.target = number(option, value);
        r.seen = known = true;
      }
    }
    for (const auto& [name, table] : level.tables) {
      if (word == name) {
        *table = transferTable(option, value);
        known = true;
      }
    }
    if (!known && word == "--concurrent-transfers") {
      level.net->concurrentTransfers = number(option, value);
      known = true;
    }
    level.any = level.any || known;
    if (known) continue;
    if (host) die("unknown option " + option + " (see --help)");
    if (option == "--copy-ns" || option == "--add-ns") {
      const std::vector<double> v = numbers(option, value, 4);
      CacheRates& rates = option == "--copy-ns" ? options.settings.copy : options.settings.add;
      rates = CacheRates{v[0], v[1], v[2], v[3]};
      (option == "--copy-ns" ? haveCopy : haveAdd) = true;
    } else if (option == "--token-bucket-bytes-per-us") {
      net.bucketBytesPerUs = number(option, value);
    } else if (option == "--token-bucket-burst-bytes") {
      net.bucketBurstBytes = number(option, value);
    } else if (option == "--barrier-us") {
      options.settings.barrierUs = number(option, value);
    } else if (option == "--barrier-processes") {
      options.settings.barrierProcesses = static_cast<int>(whole(option, value, 1));
    } else if (option == "--barrier-ranks-per-host") {
      options.settings.barrierRanksPerHost = static_cast<int>(whole(option, value, 1));
    } else if (option == "--barrier-map-by") {
      if (value != "node" && value != "slot") {
        die("--barrier-map-by: '" + value + "' is not node (round-robin) or slot (blocks)");
      }
      options.settings.barrierRoundRobin = value == "node";
    } else if (option == "--ranks-per-host") {
      options.settings.ranksPerHost = static_cast<int>(whole(option, value, 1));
    } else if (option == "--map-by") {
      if (value != "node" && value != "slot") {
        die("--map-by: '" + value + "' is not node (round-robin) or slot (blocks)");
      }
      net.roundRobin = value == "node";
    } else if (option == "--max-events") {
      options.settings.maxRecordedEvents = number(option, value);
    } else if (option == "--jobs") {
      options.jobs = static_cast<int>(whole(option, value, 1));
    } else if (option == "--operations") {
      operations = split(value);
    } else if (option == "--types") {
      types = split(value);
    } else if (option == "--forms") {
      forms = split(value);
    } else if (option == "--np") {
      for (const std::string& w : split(value)) processes.push_back(processCount(option, w));
    } else if (option == "--cells") {
      cellsFile = value;
    } else if (option == "--sizes") {
      for (const std::string& w : split(value)) sizes.push_back(whole(option, w, 0));
    } else {
      die("unknown option " + option + " (see --help)");
    }
  }
  for (const Level& level : levels) {
    if (&level != &levels[0] && !level.any) continue;
    for (const Required& r : level.figures) {
      if (!r.seen) {
        die(std::string("missing ") + (&level == &levels[0] ? "--" : "--host-") +
            (r.name + 2) + " (see --help)");
      }
    }
  }
  if (levels[1].any) net.inside.push_back(inside);
  if (!haveCopy) die("missing --copy-ns (see --help)");
  if (!haveAdd) die("missing --add-ns (see --help)");
  if (net.bucketBurstBytes > 0 && net.bucketBytesPerUs <= 0) {
    die("--token-bucket-burst-bytes needs a positive --token-bucket-bytes-per-us");
  }
  if (!cellsFile.empty()) {
    options.cells = readCells(cellsFile);
    return options;
  }
  const std::pair<const char*, bool> lists[] = {
      {"--operations", operations.empty()}, {"--types", types.empty()},
      {"--forms", forms.empty()},           {"--np", processes.empty()},
      {"--sizes", sizes.empty()}};
  for (const auto& [what, empty] : lists) {
    if (empty) die(std::string("missing ") + what + " or --cells (see --help)");
  }
  for (const std::string& op : operations) {
    for (const std::string& type : types) {
      for (const std::string& form : forms) {
        for (long p : processes) {
          for (long n : sizes) options.cells.push_back(cell(op, type, form, p, n));
        }
      }
    }
  }
  return options;
}

}  // namespace

// The workers share the cell list by claiming indices from next. The options are read-only from
// here on; results, done, printed and the totals are touched by workers only with the mutex held.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::size_t total = options.cells.size();
  std::vector<CellResult> results(total);
  std::vector<char> done(total, 0);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::size_t printed = 0;
  std::int64_t events = 0;
  std::int64_t recorded = 0;
  double replaySeconds = 0;
  double recordSeconds = 0;
  const auto started = std::chrono::steady_clock::now();

  // Printed before any worker exists, so no row can come ahead of the header.
  std::printf("operation,type,form,processes,elements,predicted_ms,events,status,note\n");
  std::fflush(stdout);
  auto worker = [&] {
    // Each worker needs its own predictor, because predict overwrites the schedules and simulator
    // state held inside it.
    CellPredictor predictor;
    // The atomic increment hands each index to one worker, whichever is free. Each worker
    // overshoots once before stopping: five cells and two workers leave next at 7.
    for (std::size_t i = next++; i < total; i = next++) {
      CellResult result = predictor.predict(options.cells[i], options.settings);
      // Taken only after the prediction, so the replays run in parallel and just the bookkeeping
      // and printing are serialised.
      std::lock_guard<std::mutex> lock(mutex);
      events += result.events;
      recorded += result.recorded;
      replaySeconds += result.replaySeconds;
      recordSeconds += result.recordSeconds;
      results[i] = std::move(result);
      // If cell 2 finishes first it waits here unprinted. The worker that completes cell 0 prints
      // row 0, and the one that then completes cell 1 prints rows 1 and 2.
      done[i] = 1;
      // Rows in the order asked for, each as soon as it and all before it are done.
      while (printed < total && done[printed]) {
        const CellKey& key = options.cells[printed];
        const CellResult& r = results[printed];
        // The failed flag counts only beside a note. Refused and failed rows leave predicted_ms
        // empty, though a failed replay can still show the events it got through.
        const char* status = r.note.empty() ? "ok" : r.failed ? "failed" : "refused";
        // The strings made by csvNumber and csvField live until the end of this statement, so
        // their c_str pointers must not be moved into variables before it.
        std::printf("%s,%s,%s,%d,%ld,%s,%lld,%s,%s\n", key.operation.c_str(), key.type.c_str(),
                    key.blocking ? "blocking" : "non-blocking", key.processes, key.elements,
                    r.note.empty() ? csvNumber(r.predictedMs).c_str() : "",
                    static_cast<long long>(r.events), status, csvField(r.note).c_str());
        ++printed;
      }
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> threads;
  // The main thread is a worker too, so --jobs 4 starts three threads and --jobs 1 starts none.
  for (int j = 1; j < options.jobs; ++j) threads.emplace_back(worker);
  worker();
  // The threads hold references to main's locals and add to the totals read below, so they must
  // all have ended first.
  for (std::thread& t : threads) t.join();

  if (options.stats) {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The CPU seconds are summed over all workers and can exceed the wall clock. Cells that were
    // timed twice for contention count the events of both replays. Standard error keeps this out
    // of the CSV.
    std::fprintf(stderr,
                 "gather_predict: %zu cells: %lld events recorded in %.3f s CPU (recording and "
                 "packing), %lld replayed in %.3f s CPU (%.1f million events/s); %.3f s wall "
                 "clock\n",
                 total, static_cast<long long>(recorded), recordSeconds,
                 static_cast<long long>(events), replaySeconds,
                 replaySeconds > 0 ? events / replaySeconds / 1e6 : 0.0, wall);
  }
  // Failed cells do not change the exit status; they show only in the status column.
  return 0;
}
