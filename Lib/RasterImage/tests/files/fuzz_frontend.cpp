// Fuzz target: the image front end as the programs call it. The input becomes a file, which
// RasterImage::Read offers to every reader in turn (OpenEXR, ORF, TIFF, JPEG), as the image
// converter and the panorama library read camera images; then the header-only PreRead and a
// read of the rectangle the input's last bytes ask for (FuzzRectangle.h). Every claim is read at the size the file states: the readers bound what
// a file can back, and a fuzz run's memory limit makes anything beyond that a finding.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzBudget.h"
#include "FuzzRectangle.h"
#include "RasterImage/RasterImage.h"
#include "TiffFixture.h"

namespace {

// A private folder for the input file, removed when the process ends.
const std::string& InputFile() {
  static const std::string file = [] {
    const char* base = getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/fuzz-frontend-XXXXXX";
    if (!mkdtemp(folder.data())) abort();
    static const std::string kept = folder;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(kept, ec);
    });
    return folder + "/input";
  }();
  return file;
}

// Standard output goes to /dev/null while an ORF read prints its line of colour maxima.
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

class Writable : public RasterImage {
 public:
  using RasterImage::WriteEXR;
  using RasterImage::WriteJPEG;
  using RasterImage::WriteTIFF;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzzbudget::ArithmeticJpegBeyondBudget(data, size)) return 0;
  const std::string& file = InputFile();
  {
    FILE* out = fopen(file.c_str(), "wb");
    if (!out) return 0;
    const bool written = size == 0 || fwrite(data, size, 1, out) == 1;
    if (fclose(out) != 0 || !written) return 0;
  }
  const std::wstring wide(file.begin(), file.end());
  Quiet quiet;
  RasterImage whole;
  if (whole.Read(wide.c_str()) == RasterImageResult::Ok && whole.GetWidth() && whole.GetHeight()) {
    whole.GetPixelARGB8(int32_t(0), int32_t(0));
    // An unloaded image comes back from its file, as the storage layer brings it back.
    whole.Unload();
    whole.GetPixelARGB8(int32_t(whole.GetWidth() - 1), int32_t(whole.GetHeight() - 1));
  }
  RasterImage header;
  header.PreRead(wide.c_str());
  const fuzzrect::Rectangle r = fuzzrect::FromInput(data, size, header.GetWidth(), header.GetHeight());
  RasterImage part;
  if (part.Read(file.c_str(), r.x0, r.y0, r.x1, r.y1) == RasterImageResult::Ok && part.GetWidth() && part.GetHeight())
    part.GetPixelARGB8(int32_t(part.GetWidth() - 1), int32_t(part.GetHeight() - 1));
  return 0;
}

namespace {

std::vector<uint8_t> Written(Writable& im, bool (Writable::*write)(FILE*)) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  if (!out) return {};
  (im.*write)(out);
  fclose(out);
  std::vector<uint8_t> bytes(buffer, buffer + length);
  free(buffer);
  return bytes;
}

}  // namespace

// The seed files of the format targets (written by outside tools), files of our writers and
// small ORF files.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  for (const char* target : {"fuzz_rasterimage_exr", "fuzz_rasterimage_jpeg", "fuzz_rasterimage_tiff"}) {
    const std::filesystem::path folder = std::filesystem::path(TARVEN_TEST_DATA_DIR) / "fuzz-seeds" / target;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  Writable im;
  im.Create(19, 11, Colormodel::RGB8);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 19; ++x) im.SetPixel(x, y, uint8_t(255), uint8_t(x * 13), uint8_t(y * 20), uint8_t(x * y));
  seeds.push_back(Written(im, &Writable::WriteTIFF));
  seeds.push_back(Written(im, &Writable::WriteJPEG));
  seeds.push_back(Written(im, &Writable::WriteEXR));
  const std::vector<uint16_t> samples = tifffixture::TestSamples(12, 6, 3);
  seeds.push_back(tifffixture::BuildOrf(samples, 12, 6, tifffixture::OrfOptions{}));
}
