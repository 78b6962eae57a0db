// Block partitioning and partner arithmetic shared by the algorithms.
#pragma once

#include <cstddef>

// Even split of n elements into parts consecutive parts: part s has n / parts + 1
// elements when s < n % parts and n / parts otherwise.
inline int evenPartCount(int n, int parts, int s) {
  return n / parts + (s < n % parts ? 1 : 0);
}
inline int evenPartOffset(int n, int parts, int s) {
  return s * (n / parts) + (s < n % parts ? s : n % parts);
}
// Fills counts[0..parts) and offsets[0..parts) with the even split.
void evenSplit(int n, int parts, int* counts, int* offsets);

// displacements[q] = recvCounts[0] + ... + recvCounts[q - 1].
void displacements(const int* recvCounts, int size, int* displs);

// Sum of counts[first .. last) (last exclusive).
int sumCounts(const int* counts, int first, int last);

// Pair partner at distance d (a power of two): the lower member of its pair
// has the bit of value d clear and partner rank + d; the upper member rank - d.
struct PairPartner {
  int partner;
  bool lower;
};
inline PairPartner pairPartner(int rank, int d) {
  const bool lower = (rank / d) % 2 == 0;
  return {lower ? rank + d : rank - d, lower};
}

// Ring neighbours.
inline int rightNeighbour(int rank, int size) {
  return (rank + 1) % size;
}
inline int leftNeighbour(int rank, int size) {
  return (rank - 1 + size) % size;
}

// x mod size in the range 0 .. size - 1, for any x.
inline int wrap(int x, int size) {
  return ((x % size) + size) % size;
}

inline bool isPowerOfTwo(int size) {
  return size > 0 && (size & (size - 1)) == 0;
}

// Smallest power of two that is at least size (size >= 1).
inline int ceilPowerOfTwo(int size) {
  int d = 1;
  while (d < size) d *= 2;
  return d;
}

// Lowest set bit of rank (rank > 0).
inline int lowestSetBit(int rank) {
  return rank & -rank;
}
