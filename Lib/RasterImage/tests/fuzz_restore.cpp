// Fuzz target: an image restored from an arbitrary memory block, then read row by row.
#include <cstdint>
#include <vector>

#include "RasterImage/RasterImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemBlockDesc block;
  if (!block.Create(data, static_cast<int64_t>(size))) return 0;
  RasterImage image;
  int64_t position = 0;
  image.Restore(block, position);
  // A restored name would send the first access to the file system: only images that
  // carry their pixels are read.
  if (!image.GetName() && image.m_Pixels.m_Size > 0 && image.m_Pixels.m_Size < (1 << 20)) {
    const uint32_t w = image.GetWidth(), h = image.GetHeight();
    std::vector<pixel_argb8> row(w + 4);
    for (uint32_t y = 0; y < h && y < 64; ++y) image.GetHLine(row.data(), -2, int32_t(w) + 1, int32_t(y));
    image.GetPixelARGB8(0.5, 0.5);
  }
  MemBlockDesc again;
  image.Save(again);
  return 0;
}

// Valid serialised images of several models to start the mutations from.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  for (uint8_t model : {uint8_t(0x10), uint8_t(0x31), uint8_t(0x51), uint8_t(0x62), uint8_t(0x68)}) {
    RasterImage im;
    im.Create(5, 3, model);
    im.SetPixel(1, 1, uint8_t(200));
    im.m_MirrorX = true;
    im.SetExposure(0.1, 0.4, 0.9);
    MemBlockDesc b;
    im.Save(b);
    std::vector<uint8_t> bytes(static_cast<size_t>(b.m_Size));
    b.Read(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    seeds.push_back(bytes);
  }
}
