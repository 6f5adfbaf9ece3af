/*
 * Checks a byte queue whose pushes and pops need not match in size, so one 8-byte push can be
 * taken out as two 4-byte pops. Two tests use fixed data to pin down order, lengths in bytes and
 * the rule that a failed call changes nothing. The last drives the queue and a model through the
 * same steps and compares them after each one.
 */
#include "BlockStoreMT/DynamicQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

TEST(DynamicQueue, PointsComeOutInOrder) {
  DynamicQueue queue;
  EXPECT_EQ(queue.GetLength(), 0);
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t point[2] = {i, 1000 - i};  // x then y
    ASSERT_TRUE(queue.Push(point, sizeof point));
  }
  EXPECT_EQ(queue.GetLength(), 8000);
  uint32_t peek[2];
  // The offset counts bytes from the front: 8 * 10 skips ten 8-byte points, so x is 10, and
  // nothing is removed.
  ASSERT_TRUE(queue.GetAt(peek, 8 * 10, 8));
  EXPECT_EQ(peek[0], 10u);
  for (uint32_t i = 0; i < 1000; ++i) {
    uint32_t x = 0, y = 0;
    ASSERT_TRUE(queue.Pop(&x, 4));
    ASSERT_TRUE(queue.Pop(&y, 4));
    ASSERT_EQ(x, i);
    ASSERT_EQ(y, 1000 - i);
  }
  uint32_t x = 7;
  EXPECT_FALSE(queue.Pop(&x, 4));
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(queue.GetLength(), 0);
}

TEST(DynamicQueue, ShortQueueAndRangesFailWithoutChange) {
  DynamicQueue queue;
  const uint8_t three[3] = {1, 2, 3};
  ASSERT_TRUE(queue.Push(three, 3));
  uint8_t out[4] = {};
  EXPECT_FALSE(queue.Pop(out, 4));
  EXPECT_EQ(queue.GetLength(), 3);
  // Offset 1 plus 3 bytes ends at 4, past the 3 stored.
  EXPECT_FALSE(queue.GetAt(out, 1, 3));
  EXPECT_FALSE(queue.GetAt(out, -1, 1));
  EXPECT_TRUE(queue.GetAt(out, 1, 2));
  EXPECT_EQ(out[0], 2);
  // A null target still removes the byte, which leaves 2 and 3 for the next pop.
  EXPECT_TRUE(queue.Pop(nullptr, 1));  // dropped
  EXPECT_TRUE(queue.Pop(out, 2));
  EXPECT_EQ(out[1], 3);
  queue.Push(three, 3);
  queue.Delete();
  EXPECT_EQ(queue.GetLength(), 0);
  EXPECT_FALSE(queue.Pop(out, 1));
}

// Random pushes, pops and peeks against a std::deque model: exercises wrapping and growth
// of the ring in every position.
TEST(DynamicQueue, MatchesAModelUnderRandomUse) {
  // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  DynamicQueue queue;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t n = rng() % 300;
    switch (rng() % 3) {
      case 0: {
        std::vector<uint8_t> data(n);
        for (auto& b : data) model.push_back(b = next++);
        ASSERT_TRUE(queue.Push(data.data(), n));
        break;
      }
      case 1: {
        std::vector<uint8_t> out(n + 1);
        const bool ok = queue.Pop(out.data(), n);
        // A pop of zero bytes succeeds only while the queue holds something; on an empty queue it
        // must return false.
        ASSERT_EQ(ok, n <= model.size() && !(n == 0 && model.empty()));
        if (ok && n > 0) {
          ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, model.begin()));
          model.erase(model.begin(), model.begin() + n);
        }
        break;
      }
      default: {
        const int64_t offset = model.empty() ? 0 : rng() % model.size();
        std::vector<uint8_t> out(n + 1);
        const bool ok = queue.GetAt(out.data(), offset, n);
        // Unlike Pop, GetAt accepts zero bytes at offset 0 of an empty queue.
        ASSERT_EQ(ok, offset + n <= static_cast<int64_t>(model.size()));
        if (ok) {
          ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, model.begin() + offset));
        }
      }
    }
    ASSERT_EQ(queue.GetLength(), static_cast<int64_t>(model.size()));
  }
  DynamicQueue copy(queue);
  std::vector<uint8_t> all(model.size());
  ASSERT_TRUE(copy.Pop(all.data(), static_cast<uint32_t>(all.size())));
  EXPECT_TRUE(std::equal(all.begin(), all.end(), model.begin()));
  EXPECT_EQ(queue.GetLength(), static_cast<int64_t>(model.size()));  // the original stays
}

}  // namespace
