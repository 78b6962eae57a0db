// Result print-out in its two element formats.
#pragma once

#include "gather/run_config.h"

enum class ElementFormat {
  kSpaced,   // " %f "
  kLeading,  // " %f"
};

// count elements on one line, then "\n".
void printLine(const double* values, int count, ElementFormat format);

// blocks lines of blockLength elements each.
void printBlocks(const double* values, int blockLength, int blocks, ElementFormat format);

// Whether this process prints: printResult is set and rank is printRank.
inline bool printsAtPrintRank(const RunConfig* config, int rank) {
  return config->printResult != 0 && rank == config->printRank;
}
// For the routines that always print on process 0.
inline bool printsAtRankZero(const RunConfig* config, int rank) {
  return config->printResult != 0 && rank == 0;
}
