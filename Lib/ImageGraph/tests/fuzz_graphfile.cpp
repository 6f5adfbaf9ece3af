// Fuzz target: a graph image read from an arbitrary block (with the data kinds, the built-in
// and test nodes and the three plug-in modules' nodes registered), then saved and read once
// more.
#include <cstdint>
#include <vector>

#include "GraphSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  igtest::RegisterKindsWithPlugins();
  MemBlockDesc block;
  if (!block.Create(data, static_cast<int64_t>(size))) return 0;
  PictureProcessMaster graph;
  if (graph.ReadFromMem(&block) != 0) return 0;
  graph.IsReady();
  graph.GetInputInterfaceCnt();
  graph.GetOutputInterface(1);
  MemBlockDesc again;
  graph.SaveToMem(&again);
  PictureProcessMaster copy;
  copy.ReadFromMem(&again);
  return 0;
}

// Images made by the writer itself (GraphSeeds.h).
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  igtest::RegisterKindsWithPlugins();
  igtest::MakeGraphSeeds(seeds);
}
