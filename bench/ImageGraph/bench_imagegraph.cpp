// The line-parallel machinery of the image graph: a node whose workers copy an 8192 x 8192
// RGB8 image line by line through the line table and the buffer pool (read a row into a
// pooled buffer, nothing to process, write it out in order), with 1, 2, 4 and all workers,
// against one memcpy of the same rows. The pool is sized as the line-parallel nodes size it:
// 0x4000000 bytes of lines, at least two per worker. Bytes per second count the image once.
// The node with all workers and memcpy also run in turns for the summary line of `make bench`.
#include <benchmark/benchmark.h>

#include <cstring>

#include "BenchCommon.h"
#include "ImageGraph/LineSync.h"
#include "ImageGraph/PictureProcess.h"
#include "Platform/Thread.h"
#include "RasterImage/RasterImage.h"

namespace {

constexpr uint32_t kSide = 8192;
constexpr uint32_t kRow = kSide * 3;

struct Images {
  RasterImage source, target;
  Images() {
    source.Create(kSide, kSide, Colormodel::RGB8);
    target.Create(kSide, kSide, Colormodel::RGB8);
    source.m_Pixels.EnterAccess();
    for (int64_t i = 0; i < source.m_Pixels.m_Size; ++i) source.m_Pixels.m_pData[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    source.m_Pixels.LeaveAccess();
    // Every page of both images is touched once here, so no run pays for first use.
    std::memset(target.m_Pixels.m_pData, 1, static_cast<size_t>(target.m_Pixels.m_Size));
  }
};

Images& TheImages() {
  static Images images;
  return images;
}

class CopyNode : public PictureProcess, public LineWorkerJob {
 public:
  // buffersPerWorker 0: the pool as the line-parallel nodes size it (0x4000000 bytes of lines,
  // at least two per worker); else that many buffers per worker.
  CopyNode(RasterImage& from, RasterImage& to, uint32_t buffersPerWorker)
      : m_From(from.m_Pixels.m_pData), m_To(to.m_Pixels.m_pData), m_PerWorker(buffersPerWorker) {}
  ~CopyNode() override {
    KillWorkers(false);
    DeleteWorkers();
  }
  uint64_t Proceed() override {
    ++m_Busy;
    uint32_t buffers = m_PerWorker ? m_PerWorker * m_WorkerCount : 0x4000000u / kRow;
    if (buffers < 2 * m_WorkerCount) buffers = 2 * m_WorkerCount;
    m_Pool.Init(kRow, buffers);
    m_Sync.Init(kSide, buffers, false, 1);
    RunWorkers(m_WorkerCount);
    WaitOnWorkers();
    DeleteWorkers();
    m_Ok = m_Sync.Finished();
    m_Pool.Delete();
    --m_Busy;
    return 0;
  }
  uint64_t Worker(PictureWorker* worker) override {
    worker->m_State = PictureWorker::Working;
    RunLineWorker(*worker, m_Sync, m_Pool, *this, true, 0);
    return 0;
  }
  void ReadLine(uint32_t line, void* buffer) override { std::memcpy(buffer, m_From + size_t{line} * kRow, kRow); }
  void ProcessLine(uint32_t, void*) override {}
  void WriteLine(uint32_t line, void* buffer) override { std::memcpy(m_To + size_t{line} * kRow, buffer, kRow); }

  const uint8_t* m_From;
  uint8_t* m_To;
  uint32_t m_PerWorker;
  CacheLines m_Pool;
  SMPLineSync m_Sync;
  bool m_Ok = false;
};

void BM_Memcpy(benchmark::State& state) {
  Images& im = TheImages();
  for (auto _ : state) {
    std::memcpy(im.target.m_Pixels.m_pData, im.source.m_Pixels.m_pData, size_t{kRow} * kSide);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kRow} * kSide);
}

void LineWorkers(benchmark::State& state, uint32_t buffersPerWorker) {
  Images& im = TheImages();
  CopyNode node(im.source, im.target, buffersPerWorker);
  node.m_WorkerCount = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    node.Proceed();
    if (!node.m_Ok) state.SkipWithError("lines left undone");
  }
  if (std::memcmp(im.source.m_Pixels.m_pData, im.target.m_Pixels.m_pData, size_t{kRow} * kSide) != 0)
    state.SkipWithError("copy differs");
  state.SetBytesProcessed(state.iterations() * int64_t{kRow} * kSide);
  state.counters["workers"] = static_cast<double>(node.m_WorkerCount);
}

// The pool of the line-parallel nodes: 64 MiB of lines, allocated and first touched per run.
void BM_LineWorkers(benchmark::State& state) { LineWorkers(state, 0); }
// A pool of eight lines per worker, which stays in the caches.
void BM_LineWorkersSmallPool(benchmark::State& state) { LineWorkers(state, 8); }

// The node with all workers and the designed pool against one memcpy, in turns (node, memcpy,
// node, ...), eleven runs each, with the summary line of `make bench`.
void BM_AllWorkersVsMemcpy(benchmark::State& state) {
  Images& im = TheImages();
  CopyNode node(im.source, im.target, 0);
  node.m_WorkerCount = platform::ProcessorCount();
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::InterleaveCalls(
        11,
        [&] {
          node.Proceed();
          return node.m_Ok;
        },
        [&] {
          std::memcpy(im.target.m_Pixels.m_pData, im.source.m_Pixels.m_pData, size_t{kRow} * kSide);
          benchmark::ClobberMemory();
          return true;
        },
        1);
    if (!c.ok) {
      state.SkipWithError("lines left undone");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, "memcpy");
  state.counters["workers"] = static_cast<double>(node.m_WorkerCount);
  benchcommon::ReportTime("imagegraph.line_workers_vs_memcpy", c, 0,
                          "line-parallel copy of 8192 x 8192 RGB8 through the line table and pool, all workers",
                          "one memcpy");
}

void WorkerCounts(benchmark::internal::Benchmark* b) {
  const int all = static_cast<int>(platform::ProcessorCount());
  for (int n : {1, 2, 4})
    if (n < all) b->Arg(n);
  b->Arg(all);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LineWorkers)->Apply(WorkerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LineWorkersSmallPool)->Apply(WorkerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AllWorkersVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
