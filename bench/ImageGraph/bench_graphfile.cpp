// Reading graph files whose records keep the reader sweeping: a chain of String nodes whose
// records come last link first, so that each link connects one sweep after the one before
// (as many sweeps as links, every record connected again in each), from 19 KB to 1 MB; and
// the same chain beside a nested graph whose outputs feed 2,000 records, so that every sweep
// also connects through the nested graph. There is no other reader of these files to compare
// with: the figures show how the time grows with the file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchCommon.h"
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

void Read(benchmark::State& state, uint32_t links, uint32_t nested) {
  InitPictureProcess();
  const std::vector<uint8_t> image = ChainImage(links, nested);
  for (auto _ : state) {
    MemBlockDesc block;
    block.Create(image.data(), static_cast<int64_t>(image.size()));
    PictureProcessMaster graph;
    if (graph.ReadFromMem(&block) != 0) state.SkipWithError("not read");
    benchmark::DoNotOptimize(graph.GetProcessCnt());
  }
  state.counters["KB"] = static_cast<double>(image.size()) / 1024.0;
  state.counters["records"] = 2.0 * links + nested;
  state.counters["load"] = benchcommon::LoadAverage();
}

void BM_Chain(benchmark::State& state) { Read(state, static_cast<uint32_t>(state.range(0)), 0); }
void BM_ChainBesideNestedGraph(benchmark::State& state) { Read(state, static_cast<uint32_t>(state.range(0)), 2000); }

}  // namespace

// 19 KB, 77 KB, 154 KB and 1 MB files.
BENCHMARK(BM_Chain)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Chain)->Arg(13500)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ChainBesideNestedGraph)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
