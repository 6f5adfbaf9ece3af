// Fuzz target: the TIFF readers (header, whole image, a rectangle the input's last bytes ask
// for) on arbitrary bytes, and the writer on whatever they accepted.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "FuzzRectangle.h"
#include "RasterImage/RasterImage.h"
#include "TiffFixture.h"

namespace {

class Probe : public RasterImage {
 public:
  using RasterImage::PreReadTIFF;
  using RasterImage::ReadRectTIFF;
  using RasterImage::ReadTIFF;
  using RasterImage::WriteTIFF;
};

std::vector<uint8_t> Written(Probe& im) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  if (!out) return {};
  im.WriteTIFF(out);
  fclose(out);
  std::vector<uint8_t> bytes(buffer, buffer + length);
  free(buffer);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  Probe header;
  header.PreReadTIFF(f);
  // Every size is bounded by the file, so whole reads are always affordable; pictures of up
  // to 2^16 pixels are written back (their pixels may exceed the writer's chunk).
  Probe whole;
  if (whole.ReadTIFF(f) && whole.GetWidth() * uint64_t(whole.GetHeight()) <= (1u << 16)) {
    whole.GetPixelARGB8(int32_t(0), int32_t(0));
    Written(whole);
  }
  const fuzzrect::Rectangle r = fuzzrect::FromInput(data, size, header.GetWidth(), header.GetHeight());
  Probe part;
  if (part.ReadRectTIFF(f, r.x0, r.y0, r.x1, r.y1) && part.GetWidth() && part.GetHeight())
    part.GetPixelARGB8(int32_t(part.GetWidth() - 1), int32_t(part.GetHeight() - 1));
  fclose(f);
  return 0;
}

// Files of our own writer and multi-strip files of both byte orders to start from.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  for (uint8_t model : {Colormodel::GREY8, Colormodel::RGB16, Colormodel::ARGB8}) {
    Probe im;
    im.Create(7, 5, model);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) im.SetPixel(x, y, uint8_t(200), uint8_t(x * 30), uint8_t(y * 40), uint8_t(x * y));
    seeds.push_back(Written(im));
  }
  std::vector<uint8_t> px(6 * 4 * 6);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7);
  seeds.push_back(tifffixture::SimpleTiff(6, 4, 3, 16, px, 1, true));
  seeds.push_back(tifffixture::SimpleTiff(12, 4, 2, 8, px, 3, false));
}
