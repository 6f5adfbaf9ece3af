// Reading graph files whose records keep the reader sweeping: a chain of String nodes whose
// records come last link first, so that each link connects one sweep after the one before
// (as many sweeps as links), from 19 KB to 1 MB; and the same chain beside a nested graph whose
// outputs feed 2,000 records, so that every sweep also connects through the nested graph.
// The reader tries again only the records whose connection can have changed; the same reader
// with the sweeps as designed (every record connected again in each sweep, the graph it makes
// is the same) runs on the same files for comparison, up to the sizes it reads in minutes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "GraphInternal.h"
#include "ImageGraph/ImageGraph.h"

namespace {

void Words(std::vector<uint8_t>& to, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words)
    for (int k = 0; k < 4; ++k) to.push_back(static_cast<uint8_t>(w >> (8 * k)));
}

constexpr uint32_t kString = 0x7FFF0006u, kExternal = 0xFFFFFFFEu;

// A String node's dump with the given format (none: no parameter).
std::vector<uint8_t> StringDump(const std::u16string& format) {
  std::vector<uint8_t> dump;
  if (format.empty()) {
    Words(dump, {1, 0, 0, 0, 0, 0, 0, 0, 0});
    return dump;
  }
  Words(dump, {1, 0, 0, 0, 1, 0x60004u, static_cast<uint32_t>(4 + 2 * format.size()),
               static_cast<uint32_t>(format.size())});
  for (char16_t c : format) {
    dump.push_back(static_cast<uint8_t>(c));
    dump.push_back(static_cast<uint8_t>(c >> 8));
  }
  Words(dump, {0, 0, 0, 0});
  return dump;
}

struct Builder {
  std::vector<uint8_t> nodes, records;
  uint32_t nodeCount = 0, recordCount = 0;
  void Node(uint32_t kind, const std::vector<uint8_t>& dump) {
    Words(nodes, {kind, static_cast<uint32_t>(dump.size())});
    nodes.insert(nodes.end(), dump.begin(), dump.end());
    ++nodeCount;
  }
  void Record(uint32_t s, uint32_t sp, uint32_t d, uint32_t dp) {
    Words(records, {s, sp, d, dp});
    ++recordCount;
  }
  std::vector<uint8_t> Image() const {
    std::vector<uint8_t> image;
    Words(image, {0, nodeCount});
    image.insert(image.end(), nodes.begin(), nodes.end());
    Words(image, {recordCount});
    image.insert(image.end(), records.begin(), records.end());
    const uint32_t size = static_cast<uint32_t>(image.size());
    std::memcpy(image.data(), &size, 4);
    return image;
  }
};

// Node 0's format "{{str}}" makes the text "{str}"; link i takes link i - 1's text as its
// format (which makes its pin 1) and node 0's text on that pin (which makes its own text
// "{str}"). With `nested` > 0 a nested graph of one String node bound to `nested` external
// outputs follows, and each of its outputs feeds the format of one more String node.
std::vector<uint8_t> ChainImage(uint32_t links, uint32_t nested) {
  Builder b;
  b.Node(kString, StringDump(u"{{str}}"));
  for (uint32_t i = 1; i <= links; ++i) b.Node(kString, StringDump(u""));
  for (uint32_t i = links; i >= 1; --i) {
    b.Record(i - 1, 0, i, 0);
    b.Record(0, 0, i, 1);
  }
  if (nested > 0) {
    Builder inner;
    inner.Node(kString, StringDump(u"x"));
    for (uint32_t k = 0; k < nested; ++k) inner.Record(0, 0, kExternal, k);
    const std::vector<uint8_t> image = inner.Image();
    std::vector<uint8_t> dump;
    Words(dump, {2, 0, static_cast<uint32_t>(image.size())});
    dump.insert(dump.end(), image.begin(), image.end());
    Words(dump, {0x20004u, 4, 1, 0, 0, 0, 0});
    const uint32_t graph = links + 1;
    b.Node(1, dump);
    for (uint32_t k = 0; k < nested; ++k) {
      b.Node(kString, StringDump(u""));
      b.Record(graph, 1 + k, graph + 1 + k, 0);
    }
  }
  return b.Image();
}

double g_Seconds[2][3] = {};  // [every sweep connects every record][chain of 1,000 / 2,000 links, 1 MB]

void Read(benchmark::State& state, uint32_t links, uint32_t nested, bool everyRecord) {
  InitPictureProcess();
  const std::vector<uint8_t> image = ChainImage(links, nested);
  imagegraph::SetEverySweepConnectsEveryRecord(everyRecord);
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MemBlockDesc block;
    block.Create(image.data(), static_cast<int64_t>(image.size()));
    PictureProcessMaster graph;
    if (graph.ReadFromMem(&block) != 0 || graph.m_Connections.GetItemCnt() != 2 * links + nested)
      state.SkipWithError("not read whole");
    benchmark::DoNotOptimize(graph.GetProcessCnt());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = best == 0 || seconds < best ? seconds : best;
  }
  imagegraph::SetEverySweepConnectsEveryRecord(false);
  if (nested == 0) {
    const int slot = links == 1000 ? 0 : links == 2000 ? 1 : links == 13500 ? 2 : -1;
    if (slot >= 0) g_Seconds[everyRecord][slot] = best;
  }
  state.counters["KB"] = static_cast<double>(image.size()) / 1024.0;
  state.counters["records"] = 2.0 * links + nested;
  state.counters["load"] = benchcommon::LoadAverage();
}

void BM_Chain(benchmark::State& state) { Read(state, static_cast<uint32_t>(state.range(0)), 0, false); }
void BM_ChainBesideNestedGraph(benchmark::State& state) {
  Read(state, static_cast<uint32_t>(state.range(0)), 2000, false);
}
void BM_ChainEverySweep(benchmark::State& state) { Read(state, static_cast<uint32_t>(state.range(0)), 0, true); }
void BM_ChainBesideNestedGraphEverySweep(benchmark::State& state) {
  Read(state, static_cast<uint32_t>(state.range(0)), 2000, true);
}

}  // namespace

// 19 KB, 77 KB, 154 KB and 1 MB files.
BENCHMARK(BM_Chain)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Chain)->Arg(13500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChainBesideNestedGraph)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChainEverySweep)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ChainBesideNestedGraphEverySweep)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The chain of 2,000 links against the designed sweeps on the same file, and the 1 MB chain
  // (13,500 links) in seconds; the designed sweeps need minutes for it.
  const double (&s)[2][3] = g_Seconds;
  if (s[0][1] > 0 && s[1][1] > 0)
    benchcommon::PrintRatio("graphfile-chain-2000", s[0][1] / s[1][1], 0.05,
                            "reading a chain of 2,000 String nodes (154 KB) against the designed sweeps, best of runs | " +
                                benchcommon::FormatSeconds(s[0][1]) + " | designed sweeps " +
                                benchcommon::FormatSeconds(s[1][1]));
  if (s[0][2] > 0)
    benchcommon::PrintRatio("graphfile-chain-1mb-seconds", s[0][2], 5.0,
                            "reading a chain of 13,500 String nodes (1 MB), seconds, best of 3 runs | " +
                                benchcommon::FormatSeconds(s[0][2]) + " | designed sweeps: minutes");
  return 0;
}
