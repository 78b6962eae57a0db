// The run configuration and the command-line parser that fills it.
#pragma once

#include <cstdint>

// Every setting of one run. All processes parse the same command line and so
// hold identical copies; only numElements changes after the parse (between
// sizes).
struct RunConfig {
  std::int32_t numElements;
  std::int32_t numIterations;
  std::int32_t type;
  std::int32_t operation;
  std::int32_t blockingSend;
  std::int32_t numSteps;
  std::int32_t stepSize;
  std::int32_t printable;
  std::int32_t printResult;
  std::int32_t doComputations;
  std::int32_t elementTen;
  std::int32_t printRank;
  std::int32_t verifyRoutine;
  std::int32_t pipeVariant;

  friend bool operator==(const RunConfig&, const RunConfig&) = default;
};
static_assert(sizeof(RunConfig) == 14 * sizeof(std::int32_t),
              "fourteen 32-bit fields in a fixed order, nothing between them");

// Algorithm codes (the TYPE word) and operation codes (the OPERATION word).
enum AlgorithmCode : std::int32_t {
  kRing = 0,
  kFan = 1,
  kBidir = 2,
  kRec = 3,
  kBuck = 4,
  kMpi = 5,
  kPipe = 6,
};
inline constexpr int kAlgorithmCount = 7;

enum OperationCode : std::int32_t {
  kGather = 0,
  kReduce = 1,
  kRedscat = 2,
};
inline constexpr int kOperationCount = 3;

// Fills config from argv; returns 0 for a valid command line and 1 otherwise.
// On rank 0 without -p it prints one blank line once the TYPE word is read.
int processArgs(int argc, char** argv, RunConfig* config, int rank);

// Prints the usage text.
void argErr();
