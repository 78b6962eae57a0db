/*
 * Writes doubles to stdout, flushing after each line; a block's start is computed in long, so the
 * product is not limited to int.
 */
#include "common/print.h"

#include <cstdio>

void printLine(const double* values, int count, ElementFormat format) {
  const char* element = format == ElementFormat::kSpaced ? " %f " : " %f";
  for (int i = 0; i < count; ++i) std::printf(element, values[i]);
  std::printf("\n");
  std::fflush(stdout);
}

void printBlocks(const double* values, int blockLength, int blocks, ElementFormat format) {
  for (int q = 0; q < blocks; ++q) {
    printLine(values + static_cast<long>(q) * blockLength, blockLength, format);
  }
}
