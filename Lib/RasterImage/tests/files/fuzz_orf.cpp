// Fuzz target: the ORF raw readers (header, whole image) on arbitrary bytes.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "RasterImage/RasterImage.h"
#include "TiffFixture.h"

namespace {

class Probe : public RasterImage {
 public:
  using RasterImage::PreReadORF;
  using RasterImage::ReadORF;
};

// Standard output goes to /dev/null while a read prints its line of colour maxima.
class Quiet {
 public:
  Quiet() {
    fflush(stdout);
    m_Saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~Quiet() {
    fflush(stdout);
    if (m_Saved >= 0) {
      dup2(m_Saved, 1);
      close(m_Saved);
    }
  }

 private:
  int m_Saved = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  Quiet quiet;
  Probe header;
  header.PreReadORF(f);
  // The frame is bounded by the strip, the strip by the file: whole reads are affordable.
  Probe whole;
  if (whole.ReadORF(f)) whole.GetPixelARGB16(int32_t(0), int32_t(0));
  fclose(f);
  return 0;
}

// Small raw files of both byte orders, with and without the Exif directory.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  const std::vector<uint16_t> s = tifffixture::TestSamples(12, 6, 3);
  tifffixture::OrfOptions o;
  seeds.push_back(tifffixture::BuildOrf(s, 12, 6, o));
  o.big = true;
  o.exif = false;
  seeds.push_back(tifffixture::BuildOrf(s, 12, 6, o));
  o = tifffixture::OrfOptions{};
  o.dataLast = true;
  seeds.push_back(tifffixture::BuildOrf(tifffixture::TestSamples(5, 3, 1), 5, 3, o));
}
