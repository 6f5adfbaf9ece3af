// Fuzz target: a project document whose every image is one small picture, rendered into a
// small panorama in both output kinds and measured, with its size, resolution and display
// layout asked for. Hostile fields of view, positions and lens models must neither crash nor
// hang the renderer.
//
// An input is the document up to its last '>'; the bytes after it (which a mutation appends
// without breaking the document) choose the render: panorama width 1..128 and height 1..64,
// one of eight picture sizes, and the start of the measured window. Missing ones keep a
// 48 x 24 panorama of a 24 x 18 picture measured from (3, 2).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

std::string g_Folder;
std::vector<std::string> g_Files;

void RemovePictures() {
  for (const std::string& file : g_Files) std::remove(file.c_str());
  rmdir(g_Folder.c_str());
}

// The picture sizes an input chooses from.
struct Size {
  int width, height;
};
constexpr Size kPictures[8] = {{24, 18}, {1, 1}, {3, 2}, {7, 5}, {33, 9}, {9, 33}, {64, 48}, {128, 3}};

// A picture of size kPictures[k] with a pattern, written once into a private folder.
const std::wstring& Picture(int k) {
  static std::map<int, std::wstring> paths;
  if (auto found = paths.find(k); found != paths.end()) return found->second;
  std::wstring& path = paths[k];
  if (g_Folder.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pano-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return path;
    g_Folder = name.data();
    std::atexit(RemovePictures);
  }
  const Size size = kPictures[k];
  const std::string file = g_Folder + "/tile" + std::to_string(k) + ".tif";
  RasterImage image;
  image.Create(size.width, size.height, 0x51);
  std::vector<pixel_argb8> row(size_t(size.width));
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) row[x] = pixel_argb8{uint8_t(x * 10), uint8_t(y * 14), uint8_t(x * y), 255};
    image.SetHLine(row.data(), 0, size.width - 1, y);
  }
  image.Write(file.c_str(), "tif");
  g_Files.push_back(file);
  path.assign(file.begin(), file.end());
  return path;
}

// What the bytes after the document choose.
struct Render {
  uint32_t width = 48, height = 24;
  int picture = 0;
  uint32_t x = 3, y = 2;
};

Render RenderOf(const uint8_t* trailer, size_t n) {
  Render r;
  if (n > 0) r.width = 1 + trailer[0] % 128u;
  if (n > 1) r.height = 1 + trailer[1] % 64u;
  if (n > 2) r.picture = trailer[2] % 8;
  // A window start may lie outside the panorama (the renderer refuses it).
  if (n > 3) r.x = trailer[3] % (r.width + 2);
  if (n > 4) r.y = trailer[4] % (r.height + 2);
  return r;
}

struct Pool {
  Pool() { InitGlobalThreadPool(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pool pool;
  if (size > 1 << 14) return 0;
  size_t document = size;
  while (document > 0 && data[document - 1] != '>') --document;
  const Render render = RenderOf(data + document, size - document);
  MemBlockDesc block;
  block.Create(data, int64_t(document));
  TARVENPanoramaProject project;
  if (!project.Load(&block) || project.GetItemCnt() > 24) return 0;
  for (uint32_t i = 0; i < project.GetItemCnt(); ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i));
    for (uint32_t b = 0; tile && b < tile->brackets.GetItemCnt(); ++b)
      if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(b)))
        for (uint32_t k = 0; k < bracket->GetImageCnt(); ++k)
          bracket->GetImage(k)->SetFilename(Picture(render.picture).c_str());
  }
  uint32_t w = 0, h = 0;
  project.GetDimension(w, h);
  project.GetResolution();
  double l, r, t, b;
  project.UpdateDisplayPositions(200, 100, 3, l, r, t, b);
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &project;
  for (uint8_t model : {uint8_t(0x51), uint8_t(0x68)}) {
    auto* image = static_cast<RasterImage*>(stitcher.RenderImage(render.width, render.height,
                                                                 TARVENPanoramaStitcher::kAreaSampling, 0, 0, 0, 0, 0,
                                                                 nullptr, nullptr, nullptr, model));
    delete_RasterImage(image);
  }
  double mean = 0;
  stitcher.RenderImage(render.width, render.height, 0, 0, render.x, render.y, 40, 20, TARVENPanoramaStitcher::kMeasure,
                       &mean, nullptr, 0x51);
  return 0;
}
