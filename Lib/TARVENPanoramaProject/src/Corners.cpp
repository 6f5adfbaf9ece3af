// Corner detection on one tile image: a contrast node and a keypoint node of the image graph
// work on a quarter-size grey copy; each valid keypoint keeps the node's key header, and its
// 41 x 41 patch is resampled on the plane tangent to the sphere at the corner's direction, so
// that two tiles that see the same detail give directly comparable patches.
#include <cmath>
#include <cstring>
#include <memory>

#include "Analysis.h"
#include "Duduvur/Plane.h"
#include "Duduvur/Vector.h"
#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/PictureProcess.h"
#include "ImageGraph/PictureProcessMaster.h"
#include "KeyRecord.h"
#include "OpticModel/OpticModel.h"
#include "RasterImage/RasterImage.h"
#include "RenderJobs.h"
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Tiles.h"

namespace tarven_panorama {

namespace {

constexpr uint32_t kContrastNode = 0x80000001;
constexpr uint32_t kKeypointNode = 0xFFFFF001;
constexpr uint32_t kAuxSwapThreshold = 0x1000000;  // 16 MiB
constexpr double kRadPerDeg = 0.017453292519943295;

struct NodeDeleter {
  void operator()(PictureProcess* node) const { delete node; }
};
using Node = std::unique_ptr<PictureProcess, NodeDeleter>;
using Image = std::unique_ptr<RasterImage, void (*)(RasterImage*)>;

Image NewImage() { return Image(new_RasterImage(), delete_RasterImage); }

// A grey 8-bit copy of the whole of `source`, w x h, resampled with the Gaussian kernel.
bool Reduce(RasterImage& source, RasterImage& target, uint32_t w, uint32_t h, bool lineCache) {
  target.m_SwapThreshold = kAuxSwapThreshold;
  if (target.Create(w, h, 0x31) != 0 || target.GetWidth() != w || target.GetHeight() != h) return false;
  target.EnableCache(lineCache);
  return source.StretchBlt(target, 0, int32_t(w) - 1, 0, int32_t(h) - 1, 0, int32_t(source.GetWidth()) - 1, 0,
                           int32_t(source.GetHeight()) - 1, 3, 0.0);
}

void SetDWord(PictureProcess& node, uint32_t index, uint32_t value) {
  IFDWord v;
  v.kind = DataType::DWord;
  v.value = value;
  node.SetParameter(index, DataType::DWord, &v);
}

// Replaces the key's patch by the tangent-plane patch around the unit direction d, one
// resolution angle per patch pixel, sampled from the grey picture H through the lens model.
// Pixels whose direction does not fall strictly inside the image stay 0.
void TangentPatch(uint8_t* key, OpticModel& lens, const duduvur::vector3d& d, double resolutionDeg, RasterImage& H) {
  const int32_t half = (key::kSide - 1) / 2;
  const duduvur::plane tangent(d / std::tan(resolutionDeg * kRadPerDeg), d);
  const double hw = H.GetWidth(), hh = H.GetHeight();
  uint8_t* patch = key + key::kPatch;
  for (int32_t a = -half; a <= half; ++a)
    for (int32_t b = -half; b <= half; ++b) {
      uint8_t& byte = patch[size_t(a + half) * key::kSide + size_t(b + half)];
      byte = 0;
      duduvur::vector3d p = tangent.point + tangent.axis2 * double(a) + tangent.axis1 * double(b);
      p = p / p.lenld();
      double x = 0.0, y = 0.0;
      if (lens.DirectionToImage(p.x, p.y, p.z, x, y) && x > 0.0 && x < 1.0 && y > 0.0 && y < 1.0)
        byte = H.GetPixelGREY8(int32_t(x * hw), int32_t(y * hh));
    }
}

}  // namespace

int FindCornersJob(void* record) {
  auto* rec = static_cast<AnalysisJobRecord*>(record);
  if (!rec || !rec->project || !rec->tile || !rec->image) return -1;
  TARVENPanoramaImage& image = *rec->image;
  TARVENPanoramaTile& tile = *rec->tile;
  const auto step = [rec] {
    if (rec->window) rec->window->Post(kRenderProgressMessage, 1, rec->tile_count);
  };

  // 1-2: the quarter-size detection picture Q and the half-width picture H of the patches;
  // the full image is unloaded as soon as both are made.
  image.EmptyCorners();
  image.LockImage();
  RasterImage* raster = nullptr;
  uint32_t w = 0, h = 0;
  if (image.GetRAWImage(&raster, &w, &h, false) != kPanoramaImageOk || !raster) {
    image.UnlockImage();
    return -1;
  }
  Image Q = NewImage(), H = NewImage();
  const bool reduced = Q && H && w / 4 && h / 4 && Reduce(*raster, *Q, w / 4, h / 4, false) &&
                       Reduce(*raster, *H, w / 2, h / 4, true);
  image.UnlockImage();
  image.UnloadImage();
  if (!reduced) {  // too small for the detection picture, or no memory
    step();
    return -1;
  }

  // 3: contrast enhancement of Q, then keypoints of the enhanced picture with patches cut
  // from it.
  IFImage input;
  input.kind = DataType::Image;
  input.image = Q.get();
  Node contrast(PictureProcessMaster::ConstructProcess(kContrastNode));
  Node keypoints(contrast ? PictureProcessMaster::ConstructProcess(kKeypointNode) : nullptr);
  if (!contrast || !keypoints) {
    step();
    return -1;
  }
  SetDWord(*contrast, 0, 15);  // radius
  SetDWord(*contrast, 1, 5);   // max amp
  contrast->SetInputInterface(0, IFStruct{DataType::Image, &input, nullptr});
  SetDWord(*keypoints, 0, 10);  // arc
  SetDWord(*keypoints, 1, uint32_t(rec->parameter));
  const IFStruct enhanced = contrast->GetOutputInterface(0);
  keypoints->SetInputInterface(0, enhanced);
  keypoints->SetInputInterface(1, enhanced);
  contrast->Proceed();
  keypoints->Proceed();
  const IFStruct output = keypoints->GetOutputInterface(4);
  auto* list = dynamic_cast<IFList*>(output.data);
  if (!list || output.kind != DataType::List || list->itemKind != DataType::Feature) {
    step();
    return -1;
  }

  // 4-5: the corners, with tangent-plane patches where the tile has a lens model.
  OpticModel* lens = tile.lens_model;
  AimLens(lens, tile.pos_x, tile.pos_y);
  const double qw = double(w / 4), qh = double(h / 4);
  for (uint32_t i = 0; i < list->count; ++i) {
    auto* feature = list->items ? dynamic_cast<IFFeature*>(list->items[i]) : nullptr;
    if (!feature) continue;
    const double x = feature->x / qw, y = feature->y / qh;
    if (!(x > 0.01 && x < 0.99 && y > 0.01 && y < 0.99)) continue;
    const int32_t size = feature->GetKeySize();
    auto* bytes = static_cast<uint8_t*>(feature->GetKey());
    if (!bytes || size <= key::kValid || !bytes[key::kValid]) continue;
    double dx, dy, dz;
    if (lens && key::HasPatch(bytes, size) && lens->ImageToDirection(x, y, dx, dy, dz)) {
      duduvur::vector3d d(dx, dy, dz);
      const double length = d.lenld();
      if (length > 0.0 && std::isfinite(length)) TangentPatch(bytes, *lens, d / length, rec->resolution, *H);
    }
    TARVENPanoramaImage::POI corner{x, y, double(size), bytes, nullptr};
    image.AddCorner(&corner);
  }
  keypoints.reset();  // it refers to the contrast node's output
  contrast.reset();
  step();
  return 0;
}

}  // namespace tarven_panorama
