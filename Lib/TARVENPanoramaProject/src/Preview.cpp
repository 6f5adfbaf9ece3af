// The display preview: each tile's image warped, at display size, into the rectangle the tile
// occupies in an equirectangular panorama of the display's size, and the warped pictures
// drawn or blended into the stitcher's display bitmap. Also the grey warp of an image's full
// pixels into a caller's image, and the background warps on the realtime queue.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "Analysis.h"
#include "Caches.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Bitmap.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Stitcher.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"
#include "WarpJobs.h"

using namespace tarven_panorama;

namespace {

constexpr uint32_t kOk = kPanoramaImageOk;
constexpr uint32_t kFail = kPanoramaImageNoArgument;
constexpr uint16_t kUncovered = 0xFFFF;
constexpr double kRadPerDeg = 0.017453292519943295;
constexpr uint32_t kOutputSwapThreshold = 0x1000000;  // 16 MiB

// The display panorama's frame: the field of view as it stands and the pixel grid.
struct DisplayFrame {
  double t0, span, p0, p1;
  double Wd;     // W for a span of exactly 360, else W - 1
  uint32_t H;
  // A single column shows T0, a single row the top tilt.
  double PanOf(double x) const { return Wd > 0.0 ? t0 + span * x / Wd : t0; }
  double TiltOf(double y) const { return H > 1 ? p0 + (p1 - p0) * (double(H) - 1.0 - y) / (double(H) - 1.0) : p1; }
};

// False where the grid cannot show anything: no pixels, no pan span, no tilt span.
bool FrameOf(const TARVENPanoramaProject& project, uint32_t W, uint32_t H, DisplayFrame& f) {
  const _FOV& fov = project.fov;
  f.t0 = fov.begin_theta;
  f.span = fov.end_theta - fov.begin_theta;
  f.p0 = fov.begin_phi;
  f.p1 = fov.end_phi;
  f.Wd = f.span == 360.0 ? double(W) : double(W) - 1.0;
  f.H = H;
  return W && H && f.span != 0.0 && std::isfinite(f.span) && std::isfinite(f.t0) && f.p1 != f.p0 &&
         std::isfinite(f.p1 - f.p0);
}

void AtAngles(double pan, double tilt, double length, double out[3]) {
  out[0] = length * std::cos(tilt * kRadPerDeg) * std::cos(pan * kRadPerDeg);
  out[1] = length * std::cos(tilt * kRadPerDeg) * std::sin(pan * kRadPerDeg);
  out[2] = length * std::sin(tilt * kRadPerDeg);
}
double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Where a tile seen through its lens model or as a plain rectilinear view shows a direction:
// the lens model's image point (0..1), or the point on the tile's plane (u, v in image
// units from the centre; centre, axes and defaults as the render jobs use them).
class TileView {
 public:
  // The tile's lens model is copied and aimed at the tile, so a warp never changes the model
  // that renderings and the alignment use.
  explicit TileView(const TARVENPanoramaTile& tile) {
    if (tile.lens_model) {
      m_Lens.reset(DuplicateTransform(tile.lens_model));
      if (m_Lens) {
        m_Lens->SetPan(tile.pos_x);
        m_Lens->SetTilt(tile.pos_y);
        m_Lens->PrepareProjection();
      }
      m_HasLens = true;
      return;
    }
    const double hx = (tile.fov_x == 0.0 ? 30.0 : tile.fov_x) / 2.0;
    const double hy = (tile.fov_y == 0.0 ? 40.0 : tile.fov_y) / 2.0;
    AtAngles(tile.pos_x, tile.pos_y, 1.0, m_C);
    AtAngles(tile.pos_x + 90.0, 0.0, 2.0 * std::tan(hx * kRadPerDeg), m_U);
    AtAngles(tile.pos_x, tile.pos_y - 90.0, 2.0 * std::tan(hy * kRadPerDeg), m_V);
    const double uu = Dot(m_U, m_U), vv = Dot(m_V, m_V);
    m_UScale = uu > 0 ? 1.0 / uu : 0.0;
    m_VScale = vv > 0 ? 1.0 / vv : 0.0;
  }
  bool HasLens() const { return m_HasLens; }
  // Lens model: the image point (0..1) of the direction.
  bool Lens(double pan, double tilt, double& x, double& y) const {
    return m_Lens && m_Lens->AnglesToImage(pan, tilt, x, y);
  }
  // Plain view: the point where the ray meets the plane in front, u, v from the centre.
  bool Plane(double pan, double tilt, double& u, double& v) const {
    double d[3];
    AtAngles(pan, tilt, 1.0, d);
    const double dc = Dot(d, m_C);
    if (!(dc > 0.0)) return false;
    u = Dot(d, m_U) / dc * m_UScale;
    v = Dot(d, m_V) / dc * m_VScale;
    return std::isfinite(u) && std::isfinite(v);
  }

 private:
  std::unique_ptr<OpticModel> m_Lens;
  bool m_HasLens = false;
  double m_C[3]{}, m_U[3]{}, m_V[3]{}, m_UScale = 0.0, m_VScale = 0.0;
};

// The pans of the rectangle's first and last column and the tilts of its first and last row,
// and the direction of each picture pixel between them.
struct RectAngles {
  double panLeft, panRight, tiltTop, tiltBottom;
  uint32_t rw, rh;
  double Pan(double c) const { return rw > 1 ? panLeft + (panRight - panLeft) * c / (rw - 1.0) : panLeft; }
  double Tilt(double r) const { return rh > 1 ? tiltTop - (tiltTop - tiltBottom) * r / (rh - 1.0) : tiltTop; }
};

RectAngles AnglesOf(const DisplayFrame& f, int32_t rx, int32_t ry, uint32_t rw, uint32_t rh) {
  const double x1 = double(rx) + rw - 1.0, y1 = double(ry) + rh - 1.0;
  return RectAngles{f.PanOf(rx), f.PanOf(x1), f.TiltOf(ry), f.TiltOf(y1), rw, rh};
}

// --- The count of background warps per image -----------------------------------------------

struct WarpRegistry {
  std::mutex mutex;
  std::condition_variable done;
  std::unordered_map<const void*, uint32_t> pending;
};
// Never destroyed: images destroyed at exit still ask it.
WarpRegistry& Registry() {
  static WarpRegistry* registry = new WarpRegistry;
  return *registry;
}

void WarpQueued(const void* image) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  ++Registry().pending[image];
}

void WarpFinished(const void* image) {
  WarpRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.pending.find(image);
  if (it != r.pending.end() && --it->second == 0) {
    r.pending.erase(it);
    r.done.notify_all();
  }
}

// Source pixels as 0xAARRGGBB, row by row.
std::vector<uint32_t> PixelsOf(const platform::Bitmap& b) {
  std::vector<uint32_t> out(size_t(b.Width()) * b.Height());
  const uint32_t bpp = b.BytesPerPixel();
  for (uint32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Row(y);
    for (uint32_t x = 0; x < b.Width(); ++x) {
      const uint8_t* p = row + size_t(x) * bpp;
      out[size_t(y) * b.Width() + x] =
          uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | (bpp == 4 ? uint32_t(p[3]) << 24 : 0xFF000000u);
    }
  }
  return out;
}

// Draws `picture` over `target` at (x, y) with its alpha (source over), clipped to the target.
void DrawOver(platform::Bitmap& target, const platform::Bitmap& picture, int64_t x, int64_t y) {
  const uint32_t pb = picture.BytesPerPixel();
  for (uint32_t j = 0; j < picture.Height(); ++j) {
    const int64_t ty = y + j;
    if (ty < 0 || ty >= int64_t(target.Height())) continue;
    const uint8_t* src = picture.Row(j);
    uint8_t* dst = target.Row(uint32_t(ty));
    for (uint32_t i = 0; i < picture.Width(); ++i) {
      const int64_t tx = x + i;
      if (tx < 0 || tx >= int64_t(target.Width())) continue;
      const uint8_t* s = src + size_t(i) * pb;
      uint8_t* d = dst + size_t(tx) * 4;
      const uint32_t a = pb == 4 ? s[3] : 255;
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) d[c] = uint8_t((s[c] * a + d[c] * (255 - a) + 127) / 255);
      d[3] = uint8_t(a + (d[3] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace

// --- Background warps ----------------------------------------------------------------------

namespace tarven_panorama {

int WarpImageJob(void* record) {
  auto* job = static_cast<WarpJob*>(record);
  if (!job) return -1;
  TARVENPanoramaStitcher::WarpImage(job->project, job->tile, job->image, job->W, job->H, 0);
  return 0;
}

void FreeWarpJob(void* record) {
  auto* job = static_cast<WarpJob*>(record);
  if (!job) return;
  const void* image = job->image;
  delete job;
  WarpFinished(image);
}

void WaitForWarps(const TARVENPanoramaImage* image) {
  WarpRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  r.done.wait(lock, [&] { return r.pending.find(image) == r.pending.end(); });
}

}  // namespace tarven_panorama

// --- The drawing rectangle -----------------------------------------------------------------

bool TARVENPanoramaStitcher::GetDrawingRect(TARVENPanoramaProject* project, TARVENPanoramaTile* tile, uint32_t W,
                                            uint32_t H, int32_t& x, int32_t& y, uint32_t& width, uint32_t& height) {
  if (!project || !tile) return false;
  DisplayFrame f;
  if (!FrameOf(*project, W, H, f)) return false;
  if (!tile->footprint.GetMapSize()) {
    AimLens(tile->lens_model, tile->pos_x, tile->pos_y);
    tile->ComputeWarpedBoundingBox();
  }
  const _FOV& fp = tile->footprint;
  const double rows = double(H) - 1.0, tilts = f.p1 - f.p0;
  const double xa = std::floor((fp.begin_theta - f.t0) * f.Wd / f.span);
  const double xb = std::ceil((fp.end_theta - f.t0) * f.Wd / f.span);
  const double ya = rows - std::floor((fp.begin_phi - f.p0) * rows / tilts);
  const double yb = rows - std::ceil((fp.end_phi - f.p0) * rows / tilts);
  const double lx = std::min(xa, xb), ly = std::min(ya, yb);
  const double w = std::fabs(xb - xa) + 1.0, h = std::fabs(yb - ya) + 1.0;
  // A footprint far outside a narrow field of view gives coordinates beyond 32 bits.
  constexpr double kMin = -2147483648.0, kMax = 2147483647.0;
  if (!(lx >= kMin && lx <= kMax && ly >= kMin && ly <= kMax && w <= 4294967295.0 && h <= 4294967295.0))
    return false;
  x = int32_t(lx);
  y = int32_t(ly);
  width = uint32_t(w);
  height = uint32_t(h);
  return true;
}

// --- Warping into the warped image ---------------------------------------------------------

uint32_t TARVENPanoramaStitcher::WarpImage(TARVENPanoramaProject* project, TARVENPanoramaTile* tile,
                                           TARVENPanoramaImage* image, uint32_t W, uint32_t H, uint32_t flags) {
  if (!project || !tile || !image) return kFail;
  {
    FuncAccess probe(&image->lock, true);  // a closing image takes no more warps
    if (!probe.Holds()) return kFail;
  }
  int32_t rx, ry;
  uint32_t rw, rh;
  DisplayFrame f;
  if (!GetDrawingRect(project, tile, W, H, rx, ry, rw, rh) || !FrameOf(*project, W, H, f)) return kFail;
  const RectAngles angles = AnglesOf(f, rx, ry, rw, rh);

  TARVENPanoramaWarpedImage& warped = image->warped_image;
  {
    FuncAccess read(&warped.access, true);
    if (!read.Holds()) return kFail;
    if (!(flags & kWarpRecompute) && warped.picture && warped.picture->Width() == rw &&
        warped.picture->Height() == rh)
      return kOk;
  }

  if (flags & kWarpBackground) {
    auto* job = new (std::nothrow) WarpJob{project, tile, image, W, H, 0};
    if (!job) return kFail;
    WarpQueued(image);
    // Grouped by the image, so that the image cancels it when it changes or goes.
    if (!InvokeRealtimeWorker(WarpImageJob, job, reinterpret_cast<uintptr_t>(image), FreeWarpJob)) {
      FreeWarpJob(job);
      return kFail;
    }
    return kOk;
  }

  // The source picture; the image's read lock, kept by GetImage, holds it while it is copied.
  platform::Bitmap* source = nullptr;
  uint32_t result;
  if (flags & kWarpFromPreview) {
    image->LoadImageW(true);
    result = image->GetImage(&source, 0, 0, false, true);
  } else {
    const uint32_t tw = uint32_t(std::min<uint64_t>(2ull * rw, UINT32_MAX));
    const uint32_t th = uint32_t(std::min<uint64_t>(2ull * rh, UINT32_MAX));
    result = image->GetImage(&source, tw, th, true, true);
  }
  std::vector<uint32_t> pixels, picture;
  std::vector<uint16_t> distance;
  uint32_t bw = 0, bh = 0;
  try {
    if (source) {
      bw = source->Width();
      bh = source->Height();
      pixels = PixelsOf(*source);
    }
    if (result == kOk) image->lock.LeaveReadAccess();
    if (!source || bw == 0 || bh == 0) return result;
    picture.assign(size_t(rw) * rh, 0);
    distance.assign(size_t(rw) * rh, kUncovered);
  } catch (const std::bad_alloc&) {
    return kFail;
  }

  const TileView view(*tile);
  for (uint32_t r = 0; r < rh; ++r) {
    const double tilt = angles.Tilt(r);
    for (uint32_t c = 0; c < rw; ++c) {
      const double pan = angles.Pan(c);
      double u, v, px, py, dist;
      if (view.HasLens()) {
        if (!view.Lens(pan, tilt, u, v)) continue;
        px = std::floor(u * bw);
        py = std::floor(v * bh);
        dist = 50000.0 * std::sqrt((0.5 - u) * (0.5 - u) + (0.5 - v) * (0.5 - v));
      } else {
        if (!view.Plane(pan, tilt, u, v)) continue;
        px = std::floor((u + 0.5) * bw);
        py = std::floor((v + 0.5) * bh);
        dist = 50000.0 * std::sqrt(u * u + v * v);
      }
      if (!(px >= 0.0 && px < bw && py >= 0.0 && py < bh)) continue;
      const size_t at = size_t(r) * rw + c;
      picture[at] = pixels[size_t(py) * bw + size_t(px)] | 0xFF000000u;
      distance[at] = uint16_t(std::min(dist, 65534.0));
    }
  }

  auto bitmap = std::make_unique<platform::Bitmap>(rw, rh, 32);
  if (!bitmap->IsValid()) return kFail;
  for (uint32_t r = 0; r < rh; ++r) std::memcpy(bitmap->Row(r), &picture[size_t(r) * rw], size_t(rw) * 4);
  if (flags & kWarpFromPreview) image->UnloadImage();
  {
    FuncAccess write(&warped.access, false);
    if (!write.Holds()) return kFail;
    if (!warped.pixel_block.Create(distance.data(), int64_t(distance.size()) * 2)) return kFail;
    delete warped.picture;
    warped.picture = bitmap.release();
  }
  const TARVENPanoramaImage::NOTIFY n = image->notify_window;
  if (n.window && n.message) n.window->Post(n.message, n.wparam, n.lparam);
  return kOk;
}

// --- Grey warp into a caller's image -------------------------------------------------------

uint32_t TARVENPanoramaStitcher::WarpImage(TARVENPanoramaProject* project, TARVENPanoramaTile* tile,
                                           TARVENPanoramaImage* image, RasterImage* output, uint32_t W, uint32_t H) {
  if (!project || !tile || !image || !output) return kFail;
  // The panorama's size is asked before the image's lock is taken (it reads every image).
  uint32_t panoW = 0, panoH = 0;
  const bool halve = project->GetDimension(panoW, panoH) &&
                     (uint64_t(panoW) >= 2ull * W - 1 || uint64_t(panoH) >= 2ull * H - 1);

  image->LockImage();
  RasterImage* raster = nullptr;
  uint32_t w = 0, h = 0;
  if (image->GetRAWImage(&raster, &w, &h, true) != kOk || !raster || !w || !h) {
    if (raster) image->lock.LeaveReadAccess();
    image->UnlockImage();
    return kFail;
  }
  struct Release {
    TARVENPanoramaImage* image;
    ~Release() {
      image->lock.LeaveReadAccess();
      image->UnlockImage();
      image->UnloadImage();
    }
  } release{image};

  // A large panorama is drawn from a half-size copy of its own (the image's raster, which
  // renderings share, stays as it is).
  std::unique_ptr<RasterImage, void (*)(RasterImage*)> half(nullptr, delete_RasterImage);
  RasterImage* source = raster;
  if (halve && w >= 2 && h >= 2) {
    half.reset(new_RasterImage());
    const uint32_t hw = w / 2, hh = h / 2;
    if (!half || half->Create(hw, hh, raster->GetColormodel()) != 0 || half->GetWidth() != hw) return kFail;
    std::vector<pixel_argb8> a(w), b(w), out(hw);
    for (uint32_t y = 0; y < hh; ++y) {
      raster->GetHLine(a.data(), 0, int32_t(w) - 1, int32_t(2 * y));
      raster->GetHLine(b.data(), 0, int32_t(w) - 1, int32_t(2 * y + 1));
      for (uint32_t x = 0; x < hw; ++x) {
        const pixel_argb8 p[4] = {a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]};
        out[x] = pixel_argb8{uint8_t((p[0].b + p[1].b + p[2].b + p[3].b) / 4),
                             uint8_t((p[0].g + p[1].g + p[2].g + p[3].g) / 4),
                             uint8_t((p[0].r + p[1].r + p[2].r + p[3].r) / 4),
                             uint8_t((p[0].a + p[1].a + p[2].a + p[3].a) / 4)};
      }
      half->SetHLine(out.data(), 0, int32_t(hw) - 1, int32_t(y));
    }
    source = half.get();
    w = hw;
    h = hh;
  }

  int32_t rx, ry;
  uint32_t rw, rh;
  DisplayFrame f;
  if (!GetDrawingRect(project, tile, W, H, rx, ry, rw, rh) || !FrameOf(*project, W, H, f)) return kFail;
  const RectAngles angles = AnglesOf(f, rx, ry, rw, rh);
  output->m_SwapThreshold = kOutputSwapThreshold;
  if (output->Create(rw, rh, output->GetColormodel()) != 0 || output->GetWidth() != rw ||
      output->GetHeight() != rh || output->m_Pixels.m_Size <= 0)
    return kFail;

  cache<10000, unsigned char> rows;
  const auto sample = [&](double px, double py, uint8_t& value) {
    if (!(px >= 0.0 && px < w && py >= 0.0 && py < h)) return false;
    const uint32_t y = uint32_t(py);
    unsigned char* row = rows.Find(y);
    if (!row) {
      row = rows.Get(y, w);
      if (!row) return false;
      source->GetHLine(row, 0, int32_t(w) - 1, int32_t(y));
    }
    value = row[uint32_t(px)];
    return true;
  };
  const TileView view(*tile);
  std::vector<uint8_t> line(rw);
  for (uint32_t r = 0; r < rh; ++r) {
    for (uint32_t c = 0; c < rw; ++c) {
      uint8_t grey = 0;
      if (view.HasLens()) {
        // Nine samples at the pixel and its neighbours, weighted (1/36)^(dx^2 + dy^2).
        double sum = 0.0, weight = 0.0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            double u, v;
            uint8_t value;
            if (!view.Lens(angles.Pan(double(c) + dx), angles.Tilt(double(r) + dy), u, v) ||
                !sample(std::floor(u * w), std::floor(v * h), value))
              continue;
            const double wt = std::pow(1.0 / 36.0, dx * dx + dy * dy);
            sum += wt * value;
            weight += wt;
          }
        if (weight > 0.0) grey = uint8_t(std::min(255.0, std::floor(sum / weight + 0.5)));
      } else {
        double u, v;
        uint8_t value;
        if (view.Plane(angles.Pan(c), angles.Tilt(r), u, v) &&
            sample(std::floor((u + 0.5) * w), std::floor((v + 0.5) * h), value))
          grey = value;
      }
      line[c] = grey;
    }
    output->SetHLine(line.data(), 0, int32_t(rw) - 1, int32_t(r));
  }
  return kOk;
}

// --- The display preview -------------------------------------------------------------------

void* TARVENPanoramaStitcher::GetImage(uint32_t W, uint32_t H, uint32_t flags, uint32_t image_index, uint32_t x,
                                       uint32_t y, uint32_t width, uint32_t height, bool keep_lock) {
  progress = 0.0;
  FuncAccess read(&access, true);
  if (!read.Holds()) return nullptr;
  if (!project) {
    // The display bitmap is dropped under write access: a keep_lock holder may be reading it.
    if (display_bitmap && read.SwitchReadToWrite()) {
      delete display_bitmap;
      display_bitmap = nullptr;
    }
    return nullptr;
  }
  // A returned bitmap comes with the read access when the caller asked to keep it.
  const auto give = [&](platform::Bitmap* bitmap) -> void* {
    if (keep_lock && bitmap) read.m_pControl = nullptr;
    return bitmap;
  };
  const bool reusable = display_bitmap && display_bitmap->Width() == W && display_bitmap->Height() == H;
  if (!(flags & kWarpRecompute) && reusable) return give(display_bitmap);
  if (x >= W || y >= H) return give(display_bitmap);

  // The pictures are drawn over the reusable bitmap as it stands, into a copy: the stored
  // bitmap changes only under write access.
  std::unique_ptr<platform::Bitmap> target;
  try {
    target = reusable ? std::make_unique<platform::Bitmap>(*display_bitmap)
                      : std::make_unique<platform::Bitmap>(W, H, 32);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!target->IsValid()) return nullptr;
  if (width == 0 || width > W - x) width = W - x;
  if (height == 0 || height > H - y) height = H - y;

  struct Part {
    TARVENPanoramaImage* image;
    int64_t rx, ry;
    uint32_t rw, rh;
  };
  std::vector<Part> parts;
  const int64_t X = x, Y = y, WW = width, HH = height;
  const uint32_t n = project->GetItemCnt();
  for (uint32_t k = 0; k < n; ++k) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project->GetItem(k, true));
    CMemoryItem_Unlock unlock(tile);
    if (!tile) continue;
    int32_t rx, ry;
    uint32_t rw, rh;
    if (!GetDrawingRect(project, tile, W, H, rx, ry, rw, rh)) continue;
    const int64_t l = rx, t = ry, r = int64_t(rx) + rw, b = int64_t(ry) + rh;
    const bool touches =
        (l >= X || r >= X) && (t >= Y || b >= Y) && (X + WW >= l || X + WW >= r) && (Y + HH >= t || Y + HH >= b);
    if (!touches) continue;
    TARVENPanoramaImage* image = nullptr;
    if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(tile->variant, true))) {
      CMemoryItem_Unlock unlockBracket(bracket);
      image = bracket->GetImage(image_index);
    }
    if (!image) continue;
    WarpImage(project, tile, image, W, H, flags);
    if (flags & kBlendTiles) {
      parts.push_back(Part{image, rx, ry, rw, rh});
      continue;
    }
    FuncAccess warpedRead(&image->warped_image.access, true);
    const platform::Bitmap* picture = warpedRead.Holds() ? image->warped_image.picture : nullptr;
    if (!picture || !picture->IsValid()) continue;
    if (picture->Width() == rw && picture->Height() == rh) {
      DrawOver(*target, *picture, rx, ry);
    } else {
      const platform::Bitmap scaled = picture->Scale(rw, rh, false);
      if (scaled.IsValid()) DrawOver(*target, scaled, rx, ry);
    }
  }

  if (flags & kBlendTiles) {
    try {
      const size_t count = size_t(width) * height;
      std::vector<double> weightSum(count, 0.0);
      std::vector<uint16_t> acc(count * 3, 0);
      std::vector<std::vector<uint16_t>> distances(parts.size());
      // The window pixels a picture pixel of a part lands on: calls f(picture index, window
      // index, distance) for each covered one.
      const auto visit = [&](const Part& p, const std::vector<uint16_t>& d, auto&& f) {
        for (uint32_t j = 0; j < p.rh; ++j) {
          const int64_t ty = p.ry + j - Y;
          if (ty < 0 || ty >= HH) continue;
          for (uint32_t i = 0; i < p.rw; ++i) {
            const int64_t tx = p.rx + i - X;
            if (tx < 0 || tx >= WW) continue;
            const size_t at = size_t(j) * p.rw + i;
            if (d[at] == kUncovered) continue;
            f(at, size_t(ty) * width + size_t(tx), d[at]);
          }
        }
      };
      const auto weightOf = [](uint16_t d) {
        const double e = 6.0 * d / 50000.0;
        return std::exp2(-e * e);
      };
      for (size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        TARVENPanoramaWarpedImage& warped = p.image->warped_image;
        FuncAccess warpedRead(&warped.access, true);
        const size_t pixels = size_t(p.rw) * p.rh;
        if (warpedRead.Holds() && warped.picture && warped.picture->Width() == p.rw &&
            warped.picture->Height() == p.rh && warped.pixel_block.m_Size == int64_t(pixels) * 2) {
          distances[k].resize(pixels);
          if (!warped.pixel_block.Read(distances[k].data(), 0, uint32_t(pixels * 2))) distances[k].clear();
        }
        if (!distances[k].empty())
          visit(p, distances[k], [&](size_t, size_t at, uint16_t d) { weightSum[at] += weightOf(d); });
        progress = 0.4 * double(k + 1) / double(parts.size());
      }
      for (size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        TARVENPanoramaWarpedImage& warped = p.image->warped_image;
        FuncAccess warpedRead(&warped.access, true);
        if (!distances[k].empty() && warpedRead.Holds() && warped.picture && warped.picture->Width() == p.rw &&
            warped.picture->Height() == p.rh) {
          const std::vector<uint32_t> pixels = PixelsOf(*warped.picture);
          visit(p, distances[k], [&](size_t i, size_t at, uint16_t d) {
            const double s = std::clamp(weightOf(d) / weightSum[at], 0.0, 1.0);
            for (int c = 0; c < 3; ++c) {
              const uint32_t value = (pixels[i] >> (8 * c)) & 0xFF;
              const uint32_t sum = acc[at * 3 + c] + uint32_t(s * value * 256.0);
              acc[at * 3 + c] = uint16_t(std::min<uint32_t>(sum, 0xFFFF));
            }
          });
        }
        progress = 0.4 + 0.4 * double(k + 1) / double(parts.size());
      }
      for (uint32_t j = 0; j < height; ++j) {
        uint8_t* row = target->Row(y + j);
        for (uint32_t i = 0; i < width; ++i) {
          const uint16_t* a = &acc[(size_t(j) * width + i) * 3];
          uint8_t* d = row + size_t(x + i) * 4;
          d[0] = uint8_t(a[0] >> 8);
          d[1] = uint8_t(a[1] >> 8);
          d[2] = uint8_t(a[2] >> 8);
          d[3] = 255;
        }
        progress = 0.8 + 0.2 * double(j + 1) / double(height);
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  progress = 1.0;

  // The new bitmap replaces the stored one under write access.
  if (!read.SwitchReadToWrite()) return nullptr;
  delete display_bitmap;
  display_bitmap = target.release();
  if (keep_lock && !read.SwitchWriteToRead()) return nullptr;
  return give(display_bitmap);
}
