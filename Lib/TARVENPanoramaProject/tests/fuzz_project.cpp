// Fuzz target: a project document loaded from memory with its report of what was wrong, its
// tiles' footprints computed and the project saved again.
#include <cstdint>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  MemBlockDesc block;
  block.Create(data, int64_t(size));
  TARVENPanoramaProject project;
  TARVENPanoramaProject::LoadReport report;
  if (!project.Load(&block, &report)) return 0;
  for (uint32_t i = 0; i < project.GetItemCnt() && i < 4; ++i)
    if (auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i))) tile->ComputeWarpedBoundingBox();
  MemBlockDesc out;
  project.Save(&out);
  return 0;
}
