#include <gtest/gtest.h>

#include <vector>

#include "gather/partition.h"

TEST(EvenSplit, CoversTheVectorInOrder) {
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
