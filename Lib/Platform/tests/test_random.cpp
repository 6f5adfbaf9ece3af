/*
 * Checks the generator in two ways: fixed seeds must give repeatable, known values, while unseeded
 * generators and the system source must vary. Range checks draw many values from one fixed seed,
 * so their outcome is the same on every run.
 */
#include "Platform/Random.h"

#include <gtest/gtest.h>

#include <set>

using namespace platform;

TEST(Random, SeededSequencesRepeat) {
  Random a(5489), b(5489);
  EXPECT_EQ(a.Next32(), 3499211612u);  // the reference first value of mt19937
  // Rand15 keeps the top 15 of the 32 bits: 3499211612 >> 17 is 26696.
  EXPECT_EQ(b.Rand15(), static_cast<int>(3499211612u >> 17));
  a.Seed(99);
  b.Seed(99);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Next32(), b.Next32());
}

TEST(Random, RangesHold) {
  Random r(1);
  std::set<int> seen;
  int high = 0;
  for (int i = 0; i < 20000; ++i) {
    const int v = r.Rand15();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, kRandMax15);
    if (v > 30000) ++high;
    const double d = r.NextDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    const uint32_t below = r.Below(6);
    ASSERT_LT(below, 6u);
    seen.insert(static_cast<int>(below));
  }
  EXPECT_EQ(seen.size(), 6u);
  // An even spread would give about 1,690 such values in 20,000.
  EXPECT_GT(high, 500);  // the top of the 15-bit range is reached, not only 0..RAND_MAX of glibc
  EXPECT_EQ(r.Below(0), 0u);
}

TEST(Random, SystemSeedsDiffer) {
  Random a, b;
  bool differ = false;
  for (int i = 0; i < 4; ++i) differ |= a.Next32() != b.Next32();
  EXPECT_TRUE(differ);
  // Could fail by chance once in about four billion runs.
  EXPECT_NE(SystemRandom32() ^ SystemRandom32() ^ SystemRandom32(), 0u);
  Random moved = std::move(a);
  moved.Rand15();
}
