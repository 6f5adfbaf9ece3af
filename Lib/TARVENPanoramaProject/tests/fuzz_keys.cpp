// Fuzz target: corner key records as any caller or detector plug-in may hand them to the
// images of two overlapping tiles, then linked, thinned and measured. Short keys, patch sides
// other than 41, header bytes outside the bucket rule and hostile sizes must neither crash
// nor read outside a key.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OpticModel/OpticModel.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

struct Pool {
  Pool() { InitGlobalThreadPool(); }
};

OpticModel* Lens(double pan) {
  auto* lens = new Rectilinear();
  lens->SetFocalLength(1.0);
  lens->SetSensorSize(2 * std::tan(M_PI / 6), 2 * std::tan(M_PI / 8));
  lens->SetPan(pan);
  lens->SetTilt(0);
  lens->PrepareProjection();
  return lens;
}

// Reads n bytes from the input, or zeros past its end.
struct Input {
  const uint8_t* data;
  size_t size, at = 0;
  uint32_t Take(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint32_t(at < size ? data[at++] : 0) << (8 * k);
    return v;
  }
};

}  // namespace

// Each corner: tile (1 byte), x and y (1 byte each, 0..1), stated size (2 bytes, as double),
// stored bytes (2 bytes, up to 2000), then the bytes; a stored length of 1704 whose header
// copies a previous key's makes matching pairs likely.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pool pool;
  TARVENPanoramaProject project;
  for (int k = 0; k < 2; ++k) {
    auto* tile = new TARVENPanoramaTile();
    tile->pos_x = 20.0 * k;
    tile->lens_model = Lens(20.0 * k);
    auto* bracket = new TARVENPanoramaBracketing();
    bracket->SetImageCnt(1);
    tile->brackets.AddItem(bracket, 0, false);
    project.AddItem(tile, uint32_t(k), false);
  }
  Input in{data, size};
  std::vector<uint8_t> key;
  for (int corners = 0; in.at < size && corners < 64; ++corners) {
    const uint32_t tile = in.Take(1) & 1;
    const double x = in.Take(1) / 255.0, y = in.Take(1) / 255.0;
    const double stated = double(int16_t(in.Take(2)));
    const uint32_t stored = in.Take(2) % 2001;
    key.assign(stored, 0);
    for (uint8_t& b : key) b = uint8_t(in.Take(1));
    TARVENPanoramaImage::POI corner{x, y, stated < 0 ? double(stored) : std::min(stated, double(stored)),
                                    stored ? key.data() : nullptr, nullptr};
    auto* t = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(tile));
    auto* b = dynamic_cast<TARVENPanoramaBracketing*>(t->brackets.GetItem(0));
    b->GetImage(0)->AddCorner(&corner);
    if (!b->GetImage(0)->GetCorners()) return 0;
  }
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &project;
  uint32_t count = 0;
  TARVENPanoramaStitcher::spherepoint* chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.5, true, &count);
  if (chain) stitcher.CornerRMS(0, nullptr, chain);
  chain = stitcher.ReduceConnections(1, chain, &count);
  OpticModel* models[2] = {dynamic_cast<TARVENPanoramaTile*>(project.GetItem(0))->lens_model, nullptr};
  stitcher.CornerRMS(models, chain);
  TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
  return 0;
}
