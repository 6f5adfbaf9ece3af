// Fuzz target: a project document whose every image is one small picture, rendered into a
// small panorama in both output kinds and measured, with its size, resolution and display
// layout asked for. Hostile fields of view, positions and lens models must neither crash nor
// hang the renderer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

std::string g_Folder;

void RemovePicture() {
  std::remove((g_Folder + "/tile.tif").c_str());
  rmdir(g_Folder.c_str());
}

// A 24 x 18 picture with a pattern, written once into a private folder.
const std::wstring& Picture() {
  static const std::wstring path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pano-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return std::wstring();
    g_Folder = name.data();
    std::atexit(RemovePicture);
    const std::string file = g_Folder + "/tile.tif";
    RasterImage image;
    image.Create(24, 18, 0x51);
    for (int y = 0; y < 18; ++y) {
      pixel_argb8 row[24];
      for (int x = 0; x < 24; ++x) row[x] = pixel_argb8{uint8_t(x * 10), uint8_t(y * 14), uint8_t(x * y), 255};
      image.SetHLine(row, 0, 23, y);
    }
    image.Write(file.c_str(), "tif");
    return std::wstring(file.begin(), file.end());
  }();
  return path;
}

struct Pool {
  Pool() { InitGlobalThreadPool(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pool pool;
  if (size > 1 << 14) return 0;
  MemBlockDesc block;
  block.Create(data, int64_t(size));
  TARVENPanoramaProject project;
  if (!project.Load(&block) || project.GetItemCnt() > 24) return 0;
  for (uint32_t i = 0; i < project.GetItemCnt(); ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i));
    for (uint32_t b = 0; tile && b < tile->brackets.GetItemCnt(); ++b)
      if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(b)))
        for (uint32_t k = 0; k < bracket->GetImageCnt(); ++k) bracket->GetImage(k)->SetFilename(Picture().c_str());
  }
  uint32_t w = 0, h = 0;
  project.GetDimension(w, h);
  project.GetResolution();
  double l, r, t, b;
  project.UpdateDisplayPositions(200, 100, 3, l, r, t, b);
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &project;
  for (uint8_t model : {uint8_t(0x51), uint8_t(0x68)}) {
    auto* image = static_cast<RasterImage*>(
        stitcher.RenderImage(48, 24, TARVENPanoramaStitcher::kAreaSampling, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             model));
    delete_RasterImage(image);
  }
  double mean = 0;
  stitcher.RenderImage(48, 24, 0, 0, 3, 2, 40, 20, TARVENPanoramaStitcher::kMeasure, &mean, nullptr, 0x51);
  return 0;
}
