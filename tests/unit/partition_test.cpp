/*
 * Checks the integer arithmetic behind splitting vectors and pairing ranks by sweeping small
 * inputs exhaustively and adding a few extreme ones. Expected values come from properties such as
 * contiguity, round trips and divisibility, or from a plain formula. Where two functions describe
 * the same layout, as evenSplit and evenPartOffset do, they are held against each other. Failure
 * messages carry the inputs, since one assertion runs for many combinations.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gather/partition.h"

TEST(EvenSplit, CoversTheVectorInOrder) {
  // Sizes below the part count leave some parts empty. For 1003 over 9 the remainder is 4, so
  // parts 0 to 3 hold 112 and the other five 111.
  for (int n : {0, 1, 2, 5, 10, 1000, 1003}) {
    for (int parts = 1; parts <= 9; ++parts) {
      std::vector<int> counts(parts), offsets(parts);
      evenSplit(n, parts, counts.data(), offsets.data());
      int next = 0;
      for (int s = 0; s < parts; ++s) {
        EXPECT_EQ(offsets[s], next) << n << "/" << parts << " part " << s;
        EXPECT_EQ(counts[s], n / parts + (s < n % parts ? 1 : 0));
        EXPECT_EQ(evenPartOffset(n, parts, s), offsets[s]);
        next += counts[s];
      }
      EXPECT_EQ(next, n);
    }
  }
}

// Near the top of the int range the offsets must not overflow on the way.
TEST(EvenSplit, LargestVectorStaysInRange) {
  const int n = 2147483647;
  for (int parts : {2, 3, 7, 8}) {
    std::vector<int> counts(parts), offsets(parts);
    evenSplit(n, parts, counts.data(), offsets.data());
    EXPECT_EQ(offsets[parts - 1] + counts[parts - 1], n) << parts;
    for (int s = 0; s < parts; ++s) EXPECT_EQ(evenPartOffset(n, parts, s), offsets[s]);
  }
}

TEST(PairPartner, InvolutionWithConsistentRoles) {
  // Only powers of two are valid distances here, because the role is read from a single bit: rank
  // 5 at distance 4 has that bit set, so its partner is 1 and it is the upper member.
  for (int d = 1; d <= 64; d *= 2) {
    for (int rank = 0; rank < 256; ++rank) {
      const PairPartner p = pairPartner(rank, d);
      EXPECT_EQ(p.partner - rank, p.lower ? d : -d) << rank << " at " << d;
      EXPECT_EQ(p.lower, (rank & d) == 0) << rank << " at " << d;
      const PairPartner back = pairPartner(p.partner, d);
      EXPECT_EQ(back.partner, rank) << rank << " at " << d;
      EXPECT_NE(back.lower, p.lower) << rank << " at " << d;
      // Both members lie in the same aligned group of 2d ranks.
      EXPECT_EQ(rank / (2 * d), p.partner / (2 * d)) << rank << " at " << d;
    }
  }
}

TEST(Ring, NeighboursAndWrap) {
  for (int size = 1; size <= 9; ++size) {
    for (int rank = 0; rank < size; ++rank) {
      EXPECT_EQ(leftNeighbour(rightNeighbour(rank, size), size), rank);
      EXPECT_EQ(rightNeighbour(rank, size), (rank + 1) % size);
      EXPECT_EQ(leftNeighbour(rank, size), rank == 0 ? size - 1 : rank - 1);
    }
    // Negative x matters because C++ % keeps the dividend's sign: -1 % 3 is -1, while wrap(-1, 3)
    // has to give 2.
    for (int x = -3 * size - 2; x <= 3 * size + 2; ++x) {
      const int w = wrap(x, size);
      EXPECT_GE(w, 0) << x << " mod " << size;
      EXPECT_LT(w, size) << x << " mod " << size;
      EXPECT_EQ((x - w) % size, 0) << x << " mod " << size;
    }
  }
}

TEST(PowersOfTwo, CeilingAndLowestBit) {
  for (int size = 1; size <= 1025; ++size) {
    const int c = ceilPowerOfTwo(size);
    EXPECT_TRUE(isPowerOfTwo(c)) << size;
    EXPECT_GE(c, size);
    // Together with the check above, this makes c the smallest such power: for 5 it is 8, as 4
    // falls short.
    EXPECT_LT(c / 2, size);
    EXPECT_EQ(isPowerOfTwo(size), c == size) << size;

    const int bit = lowestSetBit(size);
    EXPECT_TRUE(isPowerOfTwo(bit)) << size;
    EXPECT_EQ(size % bit, 0) << size;
    // An odd quotient proves no lower power was returned: 12 / 4 is 3, whereas 12 / 2 would be
    // even.
    EXPECT_EQ((size / bit) % 2, 1) << size;
  }
  EXPECT_FALSE(isPowerOfTwo(0));
  EXPECT_FALSE(isPowerOfTwo(-4));
  EXPECT_EQ(ceilPowerOfTwo(1 << 30), 1 << 30);
}

TEST(Displacements, RunningSumsOfTheCounts) {
  const std::vector<std::vector<int>> countSets = {
      {5}, {0, 0, 0}, {2, 2, 2, 2}, {3, 0, 1, 4, 0}, {0, 7}, {250, 250, 250, 253}};
  for (const auto& counts : countSets) {
    const int size = static_cast<int>(counts.size());
    // No running sum here is negative, so an entry left unwritten shows.
    std::vector<int> displs(size, -1);
    displacements(counts.data(), size, displs.data());
    EXPECT_EQ(displs[0], 0);
    for (int q = 1; q < size; ++q) EXPECT_EQ(displs[q], displs[q - 1] + counts[q - 1]);
    for (int first = 0; first <= size; ++first) {
      for (int last = first; last <= size; ++last) {
        // There is no displacement past the last block, so the total stands in. With {3, 0, 1, 4,
        // 0}, blocks 1 to 3 span 8 - 3 = 5.
        const int end = last == size ? displs[size - 1] + counts[size - 1] : displs[last];
        const int start = first == size ? end : displs[first];
        EXPECT_EQ(sumCounts(counts.data(), first, last), end - start)
            << first << ".." << last;
      }
    }
  }
}
