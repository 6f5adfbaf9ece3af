// Image nodes against numpy and scipy on 8192 x 4096 images, with one worker and with all:
//  - LookUp on RGB8 (one table per channel, in place) against numpy fancy indexing;
//  - Histogram 8 on grey 8 (numpy bincount) and on RGB8 (colour, grey and saturation
//    counts; numpy bincount of the same values);
//  - the 5 x 5 median on grey 8 against scipy.ndimage.median_filter.
// The peers run once, in a python3 process of their own (node_peers.py), best of three runs
// each; their times are reported as the counter "peer_ms" next to ours ("ms", best run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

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

const std::map<std::string, double>& Peers() {
  static const std::map<std::string, double> times = [] {
    std::map<std::string, double> t;
    const std::string command = "/usr/bin/python3 " + std::string(IMAGEGRAPH_BENCH_DIR) + "/node_peers.py " +
                                std::to_string(kWidth) + " " + std::to_string(kHeight) + " 3";
    if (FILE* p = popen(command.c_str(), "r")) {
      char name[64];
      double ms;
      while (std::fscanf(p, "%63s %lf", name, &ms) == 2) t[name] = ms;
      pclose(p);
    }
    return t;
  }();
  return times;
}

uint32_t WorkersOf(const benchmark::State& state) {
  return state.range(0) ? static_cast<uint32_t>(state.range(0)) : platform::ProcessorCount();
}

void Report(benchmark::State& state, const char* peer, double best) {
  const auto& peers = Peers();
  const auto it = peers.find(peer);
  state.counters["ms"] = best;
  state.counters["workers"] = WorkersOf(state);
  if (it != peers.end()) {
    state.counters["peer_ms"] = it->second;
    state.counters["peer/ours"] = it->second / best;
  } else {
    state.SetLabel("no numpy/scipy peer");
  }
}

template <class Run>
void Timed(benchmark::State& state, const char* peer, Run run) {
  Peers();
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    best = std::min(best, seconds * 1000.0);
  }
  Report(state, peer, best);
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
  Timed(state, "lookup_rgb", [&] { node.Proceed(); });
}

void BM_Histogram8Grey(benchmark::State& state) {
  PictureProcessHistogram8 node;
  node.m_WorkerCount = WorkersOf(state);
  IFImage in;
  in.image = &Grey();
  node.SetInputInterface(0, {DataType::Image, &in, nullptr});
  Timed(state, "histogram_grey", [&] { node.Proceed(); });
}

void BM_Histogram8Rgb(benchmark::State& state) {
  PictureProcessHistogram8 node;
  node.m_WorkerCount = WorkersOf(state);
  IFImage in;
  in.image = &Rgb();
  node.SetInputInterface(0, {DataType::Image, &in, nullptr});
  Timed(state, "histogram_rgb", [&] { node.Proceed(); });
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
  Peers();
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    work = Grey();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    node.Proceed();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    best = std::min(best, seconds * 1000.0);
  }
  Report(state, "median5", best);
}

// Argument: workers (0 = one per processor).
BENCHMARK(BM_LookUp)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Histogram8Grey)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Histogram8Rgb)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Median5x5)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
