// Fuzz target: an angle model dump restored from an arbitrary block, then used, dumped and
// restored once more.
#include <cstdint>
#include <vector>

#include "ImageGraph/PictureMatrixTransform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemBlockDesc block;
  if (size && !block.Create(data, static_cast<int64_t>(size))) return 0;
  PictureMatrixTransform model;
  if (!model.Restore(block)) return 0;
  duduvur::vector p(10, -20), r;
  model.Get(p, r);
  model.GetHAngle(640);
  MemBlockDesc again = model.Dump();
  PictureMatrixTransform copy;
  copy.Restore(again);
  return 0;
}

// Dumps of the writer: an empty model and one with both polynomials.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  PictureMatrixTransform model;
  for (int pass = 0; pass < 2; ++pass) {
    MemBlockDesc block = model.Dump();
    std::vector<uint8_t> bytes(static_cast<size_t>(block.m_Size));
    block.Read(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    seeds.push_back(bytes);
    model.m_Focal = 700;
    model.m_HMin = -0.6;
    model.m_VMax = 0.5;
    model.m_HPoly.create(4);
    model.m_HPoly.set(1, 700);
    model.m_VPoly.create(3);
    model.m_VPoly.set(1, 690);
  }
}
