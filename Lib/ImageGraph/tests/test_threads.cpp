// Line-parallel runs on several workers (also run under ThreadSanitizer, `make tsan`): every
// line is read, processed and written exactly once, and an abort ends the run without a hang.
// Lines are handed out for writing in order; with the serial flag the writes themselves
// cannot overlap, so they also happen in order.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <mutex>
#include <numeric>

#include "TestSupport.h"

namespace {

using namespace igtest;

// With 257 rows the row number no longer fits a byte, so the term ProcessLine adds wraps: row 256
// maps like row 0.
constexpr uint32_t kWidth = 331;
constexpr uint32_t kHeight = 257;

// A node that maps every byte of a row image through v -> 255 - v + row, or (reading only)
// counts the bytes per value, on its workers.
class RowNode : public PictureProcess, public LineWorkerJob {
 public:
  RowNode(uint32_t workers, bool serial, bool writes, uint32_t buffers)
      : m_Serial(serial), m_Writes(writes), m_Buffers(buffers) {
    m_WorkerCount = workers;
    m_Source.resize(size_t{kWidth} * kHeight);
    for (size_t i = 0; i < m_Source.size(); ++i) m_Source[i] = static_cast<uint8_t>(i * 7 + i / 13);
    m_Target.assign(m_Source.size(), 0);
  }
  // The workers must end here: they run the overridden Worker and use m_Sync, m_Pool and the
  // vectors, which are gone before the base destructor starts.
  ~RowNode() override {
    KillWorkers(false);
    DeleteWorkers();
  }

  // Pool, line sync and counters are set up before RunWorkers, because the workers use them at
  // once. The status is read after WaitOnWorkers, when no line is in flight, and m_Busy drops
  // last, so a poller that sees 0 finds the final status.
  uint64_t Proceed() override {
    ++m_Busy;
    m_Status = L"busy";
    m_Pool.Init(kWidth, m_Buffers);
    m_Sync.Init(kHeight, m_Buffers, m_Serial, 1);
    // One row of 256 counters per worker lets ProcessLine count without a lock; the test adds the
    // rows up afterwards.
    m_Counts.assign(m_WorkerCount, std::vector<uint64_t>(256, 0));
    RunWorkers(m_WorkerCount);
    WaitOnWorkers();
    DeleteWorkers();
    m_Status = m_Sync.Finished() ? L"successful" : L"fatal error";
    m_Pool.Delete();
    --m_Busy;
    return 0;
  }

  uint64_t Worker(PictureWorker* worker) override {
    worker->m_State = PictureWorker::Working;
    // ProcessLine is not told which worker calls it, so the index is left in a thread-local for it
    // to pick its row of m_Counts.
    t_Index = worker->m_Index;
    if (!RunLineWorker(*worker, m_Sync, m_Pool, *this, m_Writes, m_Writes ? 0 : 1))
      worker->m_State = PictureWorker::Failed;
    return 0;
  }

  void ReadLine(uint32_t line, void* buffer) override {
    // The default m_AbortAt of 0xFFFFFFFF matches no line below 257, so a run aborts just when a
    // test sets it. The line that raises the abort is still copied.
    if (m_Abort.load() == false && line == m_AbortAt) m_Abort = true;
    std::memcpy(buffer, &m_Source[size_t{line} * kWidth], kWidth);
  }
  void ProcessLine(uint32_t line, void* buffer) override {
    auto* row = static_cast<uint8_t*>(buffer);
    if (!m_Writes) {
      for (uint32_t x = 0; x < kWidth; ++x) ++m_Counts[t_Index][row[x]];
      return;
    }
    for (uint32_t x = 0; x < kWidth; ++x) row[x] = static_cast<uint8_t>(255 - row[x] + line);
  }
  void WriteLine(uint32_t line, void* buffer) override {
    {
      // The lock covers the shared list alone. The copy below needs none, since each line has its
      // own kWidth bytes in m_Target.
      std::lock_guard<std::mutex> lock(m_OrderLock);
      m_Order.push_back(line);
    }
    std::memcpy(&m_Target[size_t{line} * kWidth], buffer, kWidth);
  }

  bool m_Serial, m_Writes;
  uint32_t m_Buffers;
  uint32_t m_AbortAt = 0xFFFFFFFFu;
  CacheLines m_Pool;
  SMPLineSync m_Sync;
  std::vector<uint8_t> m_Source, m_Target;
  std::vector<std::vector<uint64_t>> m_Counts;
  std::mutex m_OrderLock;
  std::vector<uint32_t> m_Order;
  static thread_local uint32_t t_Index;
};
thread_local uint32_t RowNode::t_Index = 0;

struct RunCase {
  uint32_t workers;
  bool serial;
  uint32_t buffers;
};

class LineRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(LineRun, WritesEveryLineOnce) {
  RowNode node(GetParam().workers, GetParam().serial, true, GetParam().buffers);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"successful");
  std::vector<uint32_t> expected(kHeight);
  std::iota(expected.begin(), expected.end(), 0u);
  // Parallel writers may reach m_OrderLock out of turn, so the order is sorted away. A line
  // missing or written twice still differs from 0..256.
  if (!GetParam().serial) std::sort(node.m_Order.begin(), node.m_Order.end());
  EXPECT_EQ(node.m_Order, expected);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; x += 17)
      ASSERT_EQ(node.m_Target[size_t{y} * kWidth + x],
                static_cast<uint8_t>(255 - node.m_Source[size_t{y} * kWidth + x] + y));
  EXPECT_EQ(node.m_Pool.m_Free, 0u);  // deleted after the run
}

TEST_P(LineRun, ReadsEveryLineOnceWhenOnlyCounting) {
  RowNode node(GetParam().workers, GetParam().serial, false, GetParam().buffers);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"successful");
  std::vector<uint64_t> total(256, 0), expected(256, 0);
  for (const auto& counts : node.m_Counts)
    for (int v = 0; v < 256; ++v) total[v] += counts[v];
  // The expected counts come from the source itself: a line read twice would add its 331 bytes
  // again and a skipped one would lack them.
  for (uint8_t b : node.m_Source) ++expected[b];
  EXPECT_EQ(total, expected);
  EXPECT_TRUE(node.m_Order.empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, LineRun,
                         ::testing::Values(RunCase{1, false, 2}, RunCase{2, false, 4}, RunCase{4, false, 8},
                                           RunCase{4, true, 8}, RunCase{7, false, 64}, RunCase{3, true, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.workers) + (info.param.serial ? "Serial" : "Parallel") +
                                  std::to_string(info.param.buffers);
                         });

TEST(LineRunAbort, EndsEarlyWithoutAHang) {
  RowNode node(4, false, true, 8);
  node.m_AbortAt = 40;
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"fatal error");
  EXPECT_LT(node.m_Order.size(), size_t{kHeight});
  // The lines written are the first ones, each once.
  std::sort(node.m_Order.begin(), node.m_Order.end());
  for (size_t i = 0; i < node.m_Order.size(); ++i) ASSERT_EQ(node.m_Order[i], i);
}

TEST(LineRunAbort, APoolWithoutBuffersFailsTheWorkers) {
  RowNode node(2, false, true, 0);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"fatal error");
}

TEST(LineRunAbort, ProgressIsPolledWhileWorkersRun) {
  RowNode node(3, false, true, 4);
  node.ProceedAsync();
  uint32_t last = 0;
  // The loop gives up after 1000 rounds and may end at once if the run has not raised m_Busy yet.
  // The status is therefore read after WaitFor has seen the thread handle cleared.
  for (int i = 0; i < 1000 && node.m_Busy.load() != 0; ++i) {
    last = node.GetProgress();  // from this thread while the run makes and deletes workers
    node.GetWorkerState(1);
    std::this_thread::yield();
  }
  WaitFor([&] { return node.m_hThread.load() == nullptr; });
  EXPECT_LE(last, 1000u);
  EXPECT_STREQ(node.m_Status.load(), L"successful");
}

}  // namespace
