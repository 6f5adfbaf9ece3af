// The line table and the buffer pool, one operation at a time: the hand-out sequences as a
// table.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

constexpr uint32_t None = SMPLineSync::kNoLine;

// One step: A Acquire, a Acquired(line), P Process(stage 0), p Processed(line), W Write,
// C Completed(line), F Finished. `expect` is the line handed out (None for a refusal) or, for
// F, 1 when finished.
struct Step {
  char op;
  // The line for a, p and C; the other operations ignore it and their steps hold 0.
  uint32_t arg;
  // Ignored for a, p and C, whose effect shows in the state check or in later steps.
  uint32_t expect;
};

struct SyncCase {
  const char* name;
  uint32_t lines, window;
  // With serial set, a pending read refuses Write and a pending write refuses Acquire, until
  // Acquired or Completed ends the transfer.
  bool serial;
  std::vector<Step> steps;
};

void* BufferOf(uint32_t line) { return reinterpret_cast<void*>(uintptr_t{0x1000} + line * 16u); }

const SyncCase kSequences[] = {
    {"HandsOutEveryLineOnce", 3, 0, false, {{'A', 0, 0}, {'A', 0, 1}, {'A', 0, 2}, {'A', 0, None}}},
    {"WindowBoundsReadAhead", 8, 4, false,
     {{'A', 0, 0}, {'A', 0, 1}, {'A', 0, 2}, {'A', 0, None}, {'a', 0, 0}, {'A', 0, None}, {'P', 0, 0}, {'A', 0, 3}}},
    {"SerialTransfersExcludeEachOther", 3, 0, true,
     {{'A', 0, 0}, {'A', 0, None}, {'a', 0, 0}, {'P', 0, 0}, {'p', 0, 0}, {'A', 0, 1}, {'W', 0, None}, {'a', 1, 0},
      {'W', 0, 0}, {'A', 0, None}, {'C', 0, 0}, {'A', 0, 2}}},
    {"ProcessWaitsForTheRead", 2, 0, false, {{'A', 0, 0}, {'P', 0, None}, {'a', 0, 0}, {'P', 0, 0}, {'P', 0, None}}},
    {"WritesStrictlyInOrder", 2, 0, false,
     {{'A', 0, 0}, {'A', 0, 1}, {'a', 0, 0}, {'a', 1, 0}, {'P', 0, 0}, {'P', 0, 1}, {'p', 1, 0}, {'W', 0, None},
      {'p', 0, 0}, {'W', 0, 0}, {'C', 0, 0}, {'F', 0, 0}, {'W', 0, 1}, {'C', 1, 0}, {'F', 0, 1}, {'W', 0, None}}},
    {"ReadOnlyCompletesInAnyOrder", 3, 0, false,
     {{'A', 0, 0}, {'A', 0, 1}, {'A', 0, 2}, {'a', 2, 0}, {'a', 0, 0}, {'a', 1, 0}, {'P', 0, 0}, {'P', 0, 1},
      {'P', 0, 2}, {'C', 2, 0}, {'F', 0, 0}, {'C', 0, 0}, {'C', 1, 0}, {'F', 0, 1}}},
    {"SecondCompletionDoesNotCount", 2, 0, false,
     {{'A', 0, 0}, {'a', 0, 0}, {'P', 0, 0}, {'C', 0, 0}, {'C', 0, 0}, {'C', 7, 0}, {'F', 0, 0}}},
    {"EmptyTableIsFinished", 0, 0, false, {{'F', 0, 1}, {'A', 0, None}, {'P', 0, None}, {'W', 0, None}}},
};

class Sequence : public ::testing::TestWithParam<SyncCase> {};

TEST_P(Sequence, HandsOutLinesAsTabled) {
  const SyncCase& c = GetParam();
  SMPLineSync sync;
  ASSERT_TRUE(sync.Init(c.lines, c.window, c.serial, 1));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // Process and Write report the line through this variable and return its buffer. A null buffer
    // counts as a refusal whatever the variable holds.
    uint32_t line = None;
    switch (s.op) {
      case 'A':
        EXPECT_EQ(sync.Acquire(), s.expect) << "step " << i;
        break;
      case 'a':
        sync.Acquired(s.arg, BufferOf(s.arg));
        EXPECT_EQ(sync.GetState(s.arg), SMPLineSync::LineRead) << "step " << i;
        break;
      case 'P': {
        void* buffer = sync.Process(line, 0);
        EXPECT_EQ(buffer ? line : None, s.expect) << "step " << i;
        if (buffer) {
          // The buffer handed in with Acquired has to come back with the same line.
          EXPECT_EQ(buffer, BufferOf(line)) << "step " << i;
        }
        break;
      }
      case 'p':
        sync.Processed(s.arg, BufferOf(s.arg), 0);
        break;
      case 'W': {
        void* buffer = sync.Write(line);
        EXPECT_EQ(buffer ? line : None, s.expect) << "step " << i;
        if (buffer) {
          EXPECT_EQ(sync.GetState(line), SMPLineSync::LineWriting) << "step " << i;
        }
        break;
      }
      case 'C':
        sync.Completed(s.arg);
        break;
      case 'F':
        EXPECT_EQ(sync.Finished() ? 1u : 0u, s.expect) << "step " << i;
        break;
    }
  }
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Sequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineSync, InitStartsOver) {
  SMPLineSync sync;
  ASSERT_TRUE(sync.Init(2, 0, false, 1));
  sync.Acquire();
  ASSERT_TRUE(sync.Init(2, 0, false, 1));
  EXPECT_EQ(sync.Acquire(), 0u);
  EXPECT_EQ(sync.GetState(1), SMPLineSync::LineWaiting);
  // Index 2 is past the end of a table of two lines and reads as done.
  EXPECT_EQ(sync.GetState(2), SMPLineSync::LineDone);
}

TEST(CacheLines, HandsOutTheHighestFreeBufferFirst) {
  CacheLines pool;
  ASSERT_TRUE(pool.Init(100, 2));
  EXPECT_EQ(pool.GetCount(), 2u);
  uint8_t* first = static_cast<uint8_t*>(pool.Request());
  uint8_t* second = static_cast<uint8_t*>(pool.Request());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The buffers lie next to each other in one block with no padding, so their distance is the
  // requested size of 100.
  EXPECT_EQ(first - second, 100);  // buffer 1, then buffer 0
  EXPECT_EQ(pool.Request(), nullptr);
  pool.Release(second);
  // Releasing null must not add an entry: the next Request still gives the buffer released before
  // it.
  pool.Release(nullptr);
  EXPECT_EQ(pool.Request(), second);
  pool.Release(first);
  pool.Release(second);
  pool.Release(second);  // more than were taken: ignored
  EXPECT_EQ(pool.m_Free, 2u);
  pool.Delete();
  EXPECT_EQ(pool.Request(), nullptr);
  EXPECT_EQ(pool.GetCount(), 0u);
  // A pool of no buffers is a valid setup; it just has nothing to hand out.
  EXPECT_TRUE(pool.Init(8, 0));
  EXPECT_EQ(pool.Request(), nullptr);
}

}  // namespace
