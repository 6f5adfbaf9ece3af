// Image nodes against numpy and scipy on 8192 x 4096 images, with one worker and with all:
//  - LookUp on RGB8 (one table per channel, in place) against numpy fancy indexing;
//  - Histogram 8 on grey 8 (numpy bincount) and on RGB8 (colour, grey and saturation
//    counts; numpy bincount of the same values);
//  - the 5 x 5 median on grey 8 against scipy.ndimage.median_filter.
// With one worker, ours and the peer (node_peers.py, one job per python3 process, timed inside
// it) run in turns, five times each (the median three): counters min and median seconds of
// each, the ratio of the medians, and the summary line of `make bench`. With all workers,
// ours alone, as many runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "BenchCommon.h"
#include "ImageGraph/FilterNodes.h"
#include "ImageGraph/HistogramNodes.h"
#include "ImageGraph/ToneNodes.h"
#include "Platform/Thread.h"
#include "RasterImage/RasterImage.h"

namespace {

constexpr uint32_t kWidth = 8192, kHeight = 4096;

std::unique_ptr<RasterImage> Random(uint8_t model, uint32_t seed) {
  auto image = std::make_unique<RasterImage>();
  image->Create(kWidth, kHeight, model);
  std::mt19937 random(seed);
  uint8_t* p = image->m_Pixels.m_pData;
  for (int64_t i = 0; i < image->m_Pixels.m_Size; ++i) p[i] = static_cast<uint8_t>(random() >> 24);
  return image;
}

RasterImage& Rgb() {
  static auto image = Random(Colormodel::RGB8, 1);
  return *image;
}

RasterImage& Grey() {
  static auto image = Random(Colormodel::GREY8, 2);
  return *image;
}

// One run of a peer's job in a python3 process of its own; the time is measured inside it,
// without the interpreter's start and the making of the images.
benchcommon::Run Peer(const std::string& job) {
  benchcommon::Run r;
  const std::string command = "/usr/bin/python3 " + std::string(IMAGEGRAPH_BENCH_DIR) + "/node_peers.py " +
                              std::to_string(kWidth) + " " + std::to_string(kHeight) + " 1 " + job;
  if (FILE* p = popen(command.c_str(), "r")) {
    char name[64];
    double ms = 0;
    r.ok = std::fscanf(p, "%63s %lf", name, &ms) == 2;
    r.seconds = ms * 1e-3;
    r.ok = pclose(p) == 0 && r.ok;
  }
  return r;
}

uint32_t WorkersOf(const benchmark::State& state) {
  return state.range(0) ? static_cast<uint32_t>(state.range(0)) : platform::ProcessorCount();
}

// With one worker: ours and the peer (one thread too) in turns, `rounds` each, and the summary
// line; with all workers, ours alone.
void Timed(benchmark::State& state, const char* peer, const std::string& what, int rounds,
           const std::function<void()>& prepare, const std::function<void()>& run) {
  auto ours = [&] {
    prepare();
    return benchcommon::TimeCall([&] {
      run();
      return true;
    });
  };
  state.counters["workers"] = WorkersOf(state);
  benchcommon::Comparison c;
  for (auto _ : state) {
    if (state.range(0) != 1) {
      std::vector<double> times;
      for (int i = 0; i < rounds; ++i) times.push_back(ours().seconds);
      state.SetIterationTime(benchcommon::Median(times));
      state.counters["ours_min_s"] = benchcommon::Min(times);
      state.counters["ours_med_s"] = benchcommon::Median(times);
      continue;
    }
    c = benchcommon::Interleave(rounds, ours, [&] { return Peer(peer); }, 0, {.singleThreaded = true});
    if (!c.ok) {
      state.SkipWithError("the numpy/scipy peer failed");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  if (state.range(0) != 1) return;
  benchcommon::SetCounters(state, c, "peer");
  const std::string peerName = peer == std::string("median5") ? "scipy" : "numpy";
  benchcommon::ReportTime(std::string("imagegraph.") + peer + "_vs_" + peerName, c, 0,
                          what + ", 8192 x 4096, one worker, in this process", peerName);
}

void BM_LookUp(benchmark::State& state) {
  PictureProcessLookUp node;
  node.m_WorkerCount = WorkersOf(state);
  IFImage in;
  in.image = &Rgb();
  IFLUT8 lut;
  std::mt19937 random(3);
  for (uint8_t* t : {lut.tableR, lut.tableG, lut.tableB})
    for (int k = 0; k < 256; ++k) t[k] = static_cast<uint8_t>(random());
  node.SetInputInterface(0, {DataType::Image, &in, nullptr});
  node.SetInputInterface(1, {DataType::LUT8, &lut, nullptr});
  Timed(state, "lookup_rgb", "look-up table node RGB8", 5, [] {}, [&] { node.Proceed(); });
}

void BM_Histogram8Grey(benchmark::State& state) {
  PictureProcessHistogram8 node;
  node.m_WorkerCount = WorkersOf(state);
  IFImage in;
  in.image = &Grey();
  node.SetInputInterface(0, {DataType::Image, &in, nullptr});
  Timed(state, "histogram_grey", "histogram node grey 8", 5, [] {}, [&] { node.Proceed(); });
}

void BM_Histogram8Rgb(benchmark::State& state) {
  PictureProcessHistogram8 node;
  node.m_WorkerCount = WorkersOf(state);
  IFImage in;
  in.image = &Rgb();
  node.SetInputInterface(0, {DataType::Image, &in, nullptr});
  Timed(state, "histogram_rgb", "histogram node RGB8", 5, [] {}, [&] { node.Proceed(); });
}

void BM_Median5x5(benchmark::State& state) {
  PictureProcessLowPassMedian node;
  node.m_WorkerCount = WorkersOf(state);
  // Each run filters a fresh copy, so every run sees the same noise.
  RasterImage work;
  IFImage in;
  in.image = &work;
  IFDWord two;
  two.value = 2;
  node.SetInputInterface(0, {DataType::Image, &in, nullptr});
  node.SetParameter(0, DataType::DWord, &two);
  node.SetParameter(1, DataType::DWord, &two);
  Timed(state, "median5", "5 x 5 median node grey 8", 3, [&] { work = Grey(); }, [&] { node.Proceed(); });
}

// Argument: workers (0 = one per processor).
BENCHMARK(BM_LookUp)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Histogram8Grey)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Histogram8Rgb)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Median5x5)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
