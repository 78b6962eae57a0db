/*
 * Turns block lengths into start positions by running sums, so the first block starts at 0 and
 * each later one where its predecessor ends.
 */
#include "gather/partition.h"

void evenSplit(int n, int parts, int* counts, int* offsets) {
  int offset = 0;
  for (int s = 0; s < parts; ++s) {
    counts[s] = evenPartCount(n, parts, s);
    offsets[s] = offset;
    offset += counts[s];
  }
}

void displacements(const int* recvCounts, int size, int* displs) {
  int offset = 0;
  for (int q = 0; q < size; ++q) {
    displs[q] = offset;
    offset += recvCounts[q];
  }
}

int sumCounts(const int* counts, int first, int last) {
  int sum = 0;
  for (int q = first; q < last; ++q) sum += counts[q];
  return sum;
}
