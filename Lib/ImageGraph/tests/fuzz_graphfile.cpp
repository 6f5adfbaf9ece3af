// Fuzz target: a graph image read from an arbitrary block (with the data kinds and a few
// nodes registered), then saved and read once more.
#include <cstdint>
#include <vector>

#include "TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (igtest::RegisterKinds(), true);
  (void)registered;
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

// Images made by the writer itself: a value node with parameters of every stored kind, a
// nested graph with external pins and records.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  igtest::RegisterKinds();
  PictureProcessMaster g;
  g.AddProcess(igtest::kBareNode);
  g.AddProcess(igtest::kValueNode);
  g.AddProcess(1);
  auto* inner = static_cast<PictureProcessMaster*>(g.GetProcess(2));
  inner->AddProcess(igtest::kValueNode);
  inner->AddProcess(igtest::kValueNode);
  inner->Connect(0, 0, 1, 0);
  inner->SetExternalInput(0, 1);
  inner->SetExternalOutput(1, 1);
  g.Connect(1, 1, 2, 1);
  MemBlockDesc block;
  g.SaveToMem(&block);
  seeds.push_back(igtest::Bytes(block));
}
