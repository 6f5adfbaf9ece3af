// ParallelBlocks: every index once on any number of threads, blocks of the given size, the
// caller's thread among the workers, an exception back on the caller's thread.
#include "Platform/ParallelBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

// Workers record what they were given in shared atomics and a locked set, and the expectations run
// once the call has returned, so a bad block is reported from the test's own thread.
TEST(ParallelBlocks, EveryIndexOnceInBlocks) {
  struct Case {
    uint32_t n, block, threads;
  } cases[] = {{0, 4, 3}, {1, 4, 3}, {10, 3, 1}, {10, 3, 4}, {1000, 7, 8}, {1000, 0, 2}, {64, 64, 64}};
  for (const Case& c : cases) {
    // Sized at construction because atomics cannot be moved when a vector grows.
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> badBlock{false};
    std::mutex lock;
    std::set<std::thread::id> workers;
    platform::ParallelBlocks(c.n, c.block, c.threads, [&](uint32_t begin, uint32_t end) {
      const uint32_t block = std::max(c.block, 1u);
      // With n = 10 and block = 3 the blocks start at 0, 3, 6 and 9; the last holds one index,
      // allowed because it ends at n. A block size of 0 counts as 1.
      if (begin % block != 0 || end - begin > block || (end - begin < block && end != c.n)) badBlock = true;
      for (uint32_t i = begin; i < end; ++i) ++seen[i];
      std::lock_guard<std::mutex> hold(lock);
      workers.insert(std::this_thread::get_id());
    });
    for (uint32_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), 1) << c.n << " " << i;
    EXPECT_FALSE(badBlock) << c.n;
    EXPECT_LE(workers.size(), std::max(c.threads, 1u)) << c.n;
    // With n = 0 the set may be empty, and reading its first element would be undefined.
    if (c.threads == 1 && c.n > 0) {
      EXPECT_EQ(*workers.begin(), std::this_thread::get_id());
    }
  }
}

TEST(ParallelBlocks, AnExceptionReachesTheCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(platform::ParallelBlocks(100, 1, 4,
                                        [&](uint32_t begin, uint32_t) {
                                          ++ran;
                                          if (begin == 3) throw std::runtime_error("row 3");
                                        }),
               std::runtime_error);
  // Blocks hold one index, so at least blocks' worth of 0 to 3 is expected; later ones may be
  // skipped.
  EXPECT_GE(ran.load(), 4);
  EXPECT_LE(ran.load(), 100);
}
