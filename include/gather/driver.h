// The benchmark driver: one process's whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gather/run_config.h"
#include "gather/selection.h"

// main() of the gather program, with the selection table as a parameter so
// that tests can run the real driver on routines of their own.
int runGather(int argc, char** argv, const SelectionTable& table);

// Why the run's sizes cannot be carried out on size processes (a counted
// element total beyond a signed 32-bit count, or numElements overflowing while
// stepping), or nothing when every size fits.
std::optional<std::string> sizeProblem(const RunConfig* config, int size);

// Bytes one process holds at once at the run's largest size: the driver's
// vectors, the selected routine's scratch (from the registry) and, with -v,
// the verification's second result.
std::int64_t peakBytes(const RunConfig* config, const Collective& routine, int size);

// The refusal line when sharing processes of one host, each needing
// peakBytes, do not fit in the available bytes; nothing when they fit or
// available is unknown (negative).
std::optional<std::string> memoryProblem(const RunConfig* config, const Collective& routine,
                                         int size, std::int64_t available, int sharing);

// The refusal line itself, whatever the verdict.
std::string memoryLine(const RunConfig* config, const Collective& routine, int size,
                       std::int64_t available, int sharing);

// Number of sizes the run measures (at least one).
inline std::int32_t sizeCount(const RunConfig* config) {
  return config->numSteps > 1 ? config->numSteps : 1;
}
