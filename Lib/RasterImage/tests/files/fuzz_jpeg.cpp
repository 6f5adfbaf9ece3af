// Fuzz target: the JPEG readers (header, whole image, a rectangle the input's last bytes ask
// for) on arbitrary bytes.
#include <stdio.h>

#include <cstdint>
#include <vector>

#include "FuzzBudget.h"
#include "FuzzRectangle.h"
#include "RasterImage/RasterImage.h"

namespace {

class Probe : public RasterImage {
 public:
  using RasterImage::PreReadJPEG;
  using RasterImage::ReadJPEG;
  using RasterImage::ReadRectJPEG;
  using RasterImage::WriteJPEG;
};

// A stream over the input; null for empty input.
FILE* Open(const uint8_t* data, size_t size) {
  return size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = Open(data, size);
  if (!f) return 0;
  Probe header;
  // Pixels for every header the reader takes, whatever size it claims, as the programs read
  // them: the reader bounds a claim by what the file can back (Huffman data by the file's
  // size, arithmetic data by the platform decoders' limit), and a fuzz run's memory limit
  // makes any allocation beyond that a finding. Large arithmetic pictures: FuzzBudget.h.
  if (header.PreReadJPEG(f) && !fuzzbudget::ArithmeticJpegBeyondBudget(data, size)) {
    Probe whole;
    if (whole.ReadJPEG(f) && whole.GetWidth() && whole.GetHeight()) whole.GetPixelARGB8(0, 0);
    const fuzzrect::Rectangle r = fuzzrect::FromInput(data, size, header.GetWidth(), header.GetHeight());
    Probe part;
    if (part.ReadRectJPEG(f, r.x0, r.y0, r.x1, r.y1) && part.GetWidth() && part.GetHeight())
      part.GetPixelARGB8(int32_t(part.GetWidth() - 1), int32_t(part.GetHeight() - 1));
  }
  fclose(f);
  return 0;
}

// Grey and colour files of our own writer, to start the mutations from.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  for (uint8_t model : {Colormodel::GREY8, Colormodel::RGB8}) {
    Probe im;
    im.Create(19, 11, model);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 19; ++x) im.SetPixel(x, y, uint8_t(255), uint8_t(x * 13), uint8_t(y * 20), uint8_t(x * y));
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    if (!out) continue;
    im.WriteJPEG(out);
    fclose(out);
    seeds.emplace_back(buffer, buffer + length);
    free(buffer);
  }
}
