// Fuzz target of what the converter reads from outside files itself. The first byte picks:
//  0: a calibration file, whose response curves are read into tables and merged as "-unifycrc"
//     merges them, and whose first curve merges and tone-maps a small series as "-createhdr"
//     does;
//  1: a grey picture (width and height from the next two bytes, then the pixels), searched
//     for a target;
//  2: a calibration file, whose lens model gives the plane extent and output size of
//     "-rectdistort".
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OpticModel/OpticModel.h"
#include "Platform/Text.h"
#include "ShotConverter/CurveTools.h"
#include "ShotConverter/RectDistort.h"
#include "ShotConverter/TargetFinder.h"
#include "ShotConverter/Vignetting.h"
#include "TARVENcalib/TarvenCalib.h"
#include "ZEDA/ZEDA.h"

namespace {

struct Folder {
  std::string path;
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/shotconverter-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path = mkdtemp(buffer.data()) ? buffer.data() : "/tmp";
  }
  ~Folder() {
    unlink((path + "/in.tmc").c_str());
    rmdir(path.c_str());
  }
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

void LoadDocument(const uint8_t* data, size_t size, CTarvenCalib& document) {
  const std::string in = TheFolder().path + "/in.tmc";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (!document.Load(platform::Utf8ToWide(in).c_str())) document.Clear();
}

// Two photos of 9 x 7 pixels, dark to bright, at 10 and 40 ms.
RasterImage& Photo(int k) {
  static RasterImage photos[2];
  static const bool made = [] {
    for (int p = 0; p < 2; ++p) {
      photos[p].Create(9, 7, Colormodel::RGB8);
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x)
          photos[p].SetPixel(x, y, uint8_t(255), uint8_t(std::min(255, (x * 30 + y * 4) * (p + 1))),
                             uint8_t(std::min(255, x * 28 * (p + 1))), uint8_t(std::min(255, y * 36 * (p + 1))));
    }
    return true;
  }();
  (void)made;
  return photos[k];
}

void Curves(const uint8_t* data, size_t size) {
  CTarvenCalib document;
  LoadDocument(data, size, document);
  std::vector<CTarvenCalib*> documents = {&document, &document};
  std::vector<double> merged;
  for (uint8_t channel : kChannelCodes) MedianCurve(documents, channel, merged);

  auto* section = dynamic_cast<CSectionCameraResponseCurve*>(
      document.GetSectionByName(CSectionCameraResponseCurve::GetStaticNameW(), 1));
  if (!section) return;
  double tables[3][256];
  for (int c = 0; c < 3; ++c) CurveTable(*section, kChannelCodes[c], tables[c]);
  RasterImage* photos[2] = {&Photo(0), &Photo(1)};
  double seconds[2] = {0.01, 0.04};
  double minE = 1000, maxE = -1000, midE = 0;
  RasterImage hdr, ldr;
  if (!ComputeHDR(photos, seconds, 2, tables[0], tables[1], tables[2], 0, hdr, minE, maxE, midE, nullptr))
    return;
  RemoveVignetting(hdr, FindVignettingStrength(hdr) / 100.0);
  ComputeLDR(hdr, tables[0][0] - std::log2(0.04), tables[0][255] - std::log2(0.01), midE,
             LDR_TRANSFER_ALT | LDR_LAGC, ldr, nullptr);
}

void Lens(const uint8_t* data, size_t size) {
  CTarvenCalib document;
  LoadDocument(data, size, document);
  auto* section = dynamic_cast<CSectionOpticModel*>(document.GetSectionByName(L"OPTIC_MODEL", 1));
  OpticModel* lens = section ? section->GetOpticModel() : nullptr;
  PlaneExtent extent;
  if (!lens || !MeasureLensExtent(*lens, extent)) return;
  double step = 0;
  uint32_t width = 0, height = 0;
  if (!RectOutputSize(extent, 64, 48, 1.0, step, width, height)) return;
  double u = 0, v = 0;
  for (double y : {extent.L, 0.0, extent.R})
    for (double z : {extent.T, 0.0, extent.B}) {
      const double n = std::sqrt(1 + y * y + z * z);
      lens->DirectionToImage(1 / n, y / n, z / n, u, v);
    }
}

void Target(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint32_t w = 1 + data[0] % 48, h = 1 + data[1] % 48;
  std::vector<uint8_t> grey(size_t(w) * h, 0);
  for (size_t i = 0; i < grey.size() && i + 2 < size; ++i) grey[i] = data[i + 2];
  double x = 0, y = 0;
  FindTarget(grey.data(), w, h, &x, &y);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The target finder's result lines are exercised, not shown.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: Curves(data + 1, size - 1); break;
    case 1: Target(data + 1, size - 1); break;
    default: Lens(data + 1, size - 1); break;
  }
  return 0;
}
