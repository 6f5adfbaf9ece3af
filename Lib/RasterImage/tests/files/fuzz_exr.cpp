// Fuzz target: the OpenEXR readers (header, whole image) on arbitrary bytes.
#include <stdio.h>

#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfTiledRgbaFile.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "RasterImage/RasterImage.h"

namespace {

class Probe : public RasterImage {
 public:
  using RasterImage::PreReadEXR;
  using RasterImage::ReadEXR;
  using RasterImage::WriteEXR;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  Probe header;
  // Pixels for every header the reader takes, whatever window it claims, as the programs
  // read them: every chunk must back its pixels, so a fuzz run's memory limit makes any
  // allocation that the file does not justify a finding.
  if (header.PreReadEXR(f)) {
    Probe whole;
    if (whole.ReadEXR(f)) whole.GetPixelARGBFP64(0, 0);
  }
  fclose(f);
  return 0;
}

namespace {

// Memory stream for the library's own writers.
class MemOut : public Imf::OStream {
 public:
  std::vector<uint8_t> bytes;
  MemOut() : Imf::OStream("seed") {}
  void write(const char c[], int n) override {
    if (bytes.size() < m_At + size_t(n)) bytes.resize(m_At + size_t(n));
    std::memcpy(bytes.data() + m_At, c, size_t(n));
    m_At += size_t(n);
  }
  uint64_t tellp() override { return m_At; }
  void seekp(uint64_t p) override { m_At = size_t(p); }

 private:
  size_t m_At = 0;
};

}  // namespace

// Files of our writer (PIZ) and of the library in other compressions and tiled, to start
// the mutations from.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  const int w = 13, h = 9;
  std::vector<Imf::Rgba> px(w * h);
  for (int i = 0; i < w * h; ++i) px[size_t(i)] = Imf::Rgba(half(0.1f * float(i % w)), half(0.2f), half(float(i) / 50), half(1));
  {
    Probe im;
    im.Create(w, h, Colormodel::ARGBFP64);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) im.SetPixel(x, y, 1.0, 0.1 * x, 0.2, y / 9.0);
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    if (out) {
      im.WriteEXR(out);
      fclose(out);
      seeds.emplace_back(buffer, buffer + length);
      free(buffer);
    }
  }
  for (Imf::Compression c : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                             Imf::ZIP_COMPRESSION, Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION}) {
    MemOut out;
    {
      Imf::Header header(w, h, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, c);
      Imf::RgbaOutputFile file(out, header, Imf::WRITE_RGBA, 0);
      file.setFrameBuffer(px.data(), 1, w);
      file.writePixels(h);
    }
    seeds.push_back(out.bytes);
  }
  MemOut tiled;
  {
    Imf::Header header(w, h);
    Imf::TiledRgbaOutputFile file(tiled, header, Imf::WRITE_RGBA, 4, 4, Imf::ONE_LEVEL);
    file.setFrameBuffer(px.data(), 1, w);
    file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
  }
  seeds.push_back(tiled.bytes);
}
