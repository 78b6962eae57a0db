#include "predict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "gather/driver.h"
#include "gather/selection.h"

namespace {

// processArgs on the words of a gather command line.
bool parseWords(std::vector<std::string> words, RunConfig* config) {
  words.insert(words.begin(), {"gather", "-p"});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // Rank 1: the parser prints its blank line on process 0 only.
  return processArgs(static_cast<int>(argv.size()), argv.data(), config, 1) == 0;
}

double usPerElement(double nanoseconds) {
  return nanoseconds / 1000.0;
}

// The network without its one-pair tables: no contention counted.
NetworkModel withoutContention(NetworkModel net) {
  net.eagerTransferOnePair.clear();
  net.rendezvousTransferOnePair.clear();
  return net;
}

}  // namespace

bool configFor(const CellKey& key, RunConfig* config, std::string* error) {
  RunConfig scratch{};
  if (!parseWords({key.type, "gather"}, &scratch)) {
    *error = "unknown TYPE word '" + key.type + "'";
    return false;
  }
  if (!parseWords({"ring", key.operation}, &scratch)) {
    *error = "unknown OPERATION word '" + key.operation + "'";
    return false;
  }
  if (config == nullptr) return true;
  std::vector<std::string> words;
  if (key.blocking) words.push_back("-b");
  words.insert(words.end(), {key.type, key.operation});
  parseWords(words, config);
  config->numElements = static_cast<std::int32_t>(
      std::min<long>(key.elements, std::numeric_limits<std::int32_t>::max()));
  return true;
}

namespace {

// Rounds of a barrier of p processes (partners rank xor 2^k, k < ceil(log2 p))
// that cross hosts under net's placement, and those that stay inside hosts.
std::pair<int, int> barrierRounds(const NetworkModel& net, int processes) {
  int across = 0, inside = 0;
  for (int distance = 1; distance < processes; distance *= 2) {
    bool crosses = false;
    for (int r = 0; r < processes && !crosses; ++r) {
      const int partner = r ^ distance;
      crosses = partner < processes &&
                hostOf(net, r, processes) != hostOf(net, partner, processes);
    }
    ++(crosses ? across : inside);
  }
  return {across, inside};
}

}  // namespace

double barrierFor(const PredictSettings& settings, int processes) {
  if (settings.barrierProcesses < 2) return settings.barrierUs;
  const NetworkModel& net = settings.network;
  if (!net.inside.empty()) {
    NetworkModel measured = net;
    measured.ranksPerHost = settings.barrierRanksPerHost;
    measured.roundRobin = settings.barrierRoundRobin;
    const auto [acrossThen, insideThen] = barrierRounds(measured, settings.barrierProcesses);
    NetworkModel predicted = net;
    predicted.ranksPerHost = settings.ranksPerHost;
    const auto [acrossNow, insideNow] = barrierRounds(predicted, processes);
    const NetworkModel& host = net.inside.front();
    const double insideRound = host.latencyUs + host.sendOverheadUs + host.recvOverheadUs;
    if (acrossThen > 0) {
      const double acrossRound =
          std::max(0.0, settings.barrierUs - insideThen * insideRound) / acrossThen;
      return acrossNow * acrossRound + insideNow * insideRound;
    }
  }
  return settings.barrierUs * std::log2(static_cast<double>(processes)) /
         std::log2(static_cast<double>(settings.barrierProcesses));
}

double rateFor(const CacheRates& rates, const PredictSettings& settings, double workingSetBytes,
               int processes) {
  const bool shared = std::min(settings.ranksPerHost, processes) > 1;
  const bool inCache = workingSetBytes <= settings.cacheBytes;
  if (shared) return inCache ? rates.allInCache : rates.allOutOfCache;
  return inCache ? rates.inCache : rates.outOfCache;
}

CellResult CellPredictor::predict(const CellKey& key, const PredictSettings& settings) {
  CellResult result;
  RunConfig config{};
  std::string error;
  if (!configFor(key, &config, &error)) {
    result.note = error;
    result.failed = true;
    return result;
  }
  const int p = key.processes;
  if (key.elements > std::numeric_limits<std::int32_t>::max() ||
      sizeProblem(&config, p).has_value()) {
    result.note = "n x p exceeds a 32-bit count";
    return result;
  }
  if (!admitsProcessCount(selectRoutine(selectionTable, &config), &config, p)) {
    result.note = "the routine cannot run on " + std::to_string(p) + " processes";
    return result;
  }
  const long n = key.elements;
  std::vector<int> recvCounts;
  if (config.operation == kRedscat) recvCounts.assign(p, static_cast<int>(n / p));

  const double recordStarted = threadCpuSeconds();
  set_.reset(p);
  for (int rank = 0; rank < p; ++rank) {
    schedule_.clear();
    if (!recordSchedule(&config, rank, p, recvCounts.data(), &schedule_)) {
      result.note = "the library's collective has no schedule to replay";
      return result;
    }
    if (rank == 0 && double(schedule_.size()) * p > settings.maxRecordedEvents) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "too large to replay: about %.2g events (%zu on process 0), more than "
                    "the limit of %.2g",
                    double(schedule_.size()) * p, schedule_.size(), settings.maxRecordedEvents);
      result.note = text;
      return result;
    }
    if (!set_.append(schedule_, &error)) {
      result.note = "faulty schedule: " + error;
      result.failed = true;
      return result;
    }
  }

  result.recordSeconds = threadCpuSeconds() - recordStarted;
  result.recorded = set_.recordedCount();

  // A process's working set: its largest buffer, the whole result of an
  // all-gather, one vector of n otherwise (no message, copy or addition is longer).
  const double bytes = 8.0 * (config.operation == kGather ? double(n) * p : double(n));
  const std::vector<ComputeRates> rates{
      {usPerElement(rateFor(settings.copy, settings, bytes, p)),
       usPerElement(rateFor(settings.add, settings, bytes, p))}};
  const double started = threadCpuSeconds();
  // Contention is counted among the processes of one host, or across the
  // network when every process has a host of its own (the links and switches
  // are what they share then); a job of several hosts with several processes
  // each is timed by the shared tables alone.
  // With two levels each counts its own (a host's transfers inside it, the
  // links' among themselves).
  const bool contended = !settings.network.inside.empty() || settings.ranksPerHost >= p ||
                         settings.ranksPerHost == 1;
  NetworkModel net = contended ? settings.network : withoutContention(settings.network);
  net.ranksPerHost = settings.ranksPerHost;
  const Replay replay = simulator_.run(set_, net, rates);
  result.replaySeconds = threadCpuSeconds() - started;
  result.events = replay.events;
  if (!replay.ok) {
    result.note = replay.error;
    result.failed = true;
    return result;
  }
  result.predictedMs = (replay.finishUs + barrierFor(settings, p)) / 1000.0;
  return result;
}

std::string csvNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}
