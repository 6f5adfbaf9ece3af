// The project's questions of a host program: the thumbnail layout of its tiles, the angular
// size of a panorama pixel and the panorama's size, one tile's footprint, and holding all
// tiles at once.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "OpticModel/OpticModel.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;

// Thumbnail width and height at scale 1 (a zero size or product counts as 1).
double ThumbWidth(const TARVENPanoramaTile& t) {
  const double w = t.display_size * t.display_aspect;
  return w == 0.0 ? 1.0 : w;
}
double ThumbHeight(const TARVENPanoramaTile& t) { return t.display_size == 0.0 ? 1.0 : t.display_size; }

// Where a position lies across a span, 0..1; the middle for a zero span.
double Fraction(double value, double from, double span) { return span == 0.0 ? 0.5 : (value - from) / span; }

// The angle from a to b, wrapped into -180..180.
double PanDifference(double a, double b) {
  double d = std::fmod(b - a, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d < -180.0) d += 360.0;
  return d;
}

}  // namespace

bool TARVENPanoramaProject::UpdateDisplayPositions(double width, double height, double margin,
                                                   double& left, double& right, double& top,
                                                   double& bottom) {
  GoChanging();
  const uint32_t n = GetItemCnt();
  if (n == 0) {
    LeaveChanging();
    return true;
  }
  std::vector<TARVENPanoramaTile*> tiles;
  try {
    tiles.reserve(n);
  } catch (const std::bad_alloc&) {
    LeaveChanging();
    return false;
  }
  CMemoryBlock_Lock lock(this);
  for (uint32_t i = 0; i < n; ++i)
    if (auto* t = dynamic_cast<TARVENPanoramaTile*>(lock.GetItem(i))) tiles.push_back(t);

  const double W = width - 2 * margin, Hh = height - 2 * margin;
  const double dT = fov.end_theta - fov.begin_theta;
  const double dP = fov.begin_phi - fov.end_phi;
  double hx = 1.0, hy = 1.0, g = -1.0;
  bool haveScale = false;

  const auto place = [&] {
    for (TARVENPanoramaTile* t : tiles) {
      t->display_x = (Fraction(t->pos_x, fov.begin_theta, dT) * hx + (1 - hx) / 2) * W;
      t->display_y = (Fraction(t->pos_y, fov.end_phi, dP) * hy + (1 - hy) / 2) * Hh;
    }
  };

  for (int pass = 0; pass < 2; ++pass) {
    place();
    // Per tile: the largest scale at which it stands 2 margin apart from every other tile in
    // at least one direction. A tile with no other tile keeps scale 1.
    for (TARVENPanoramaTile* j : tiles) {
      if (j->display_fixed) continue;
      const double wj = ThumbWidth(*j), hj = ThumbHeight(*j);
      bool found = false;
      double best = 0.0;
      for (TARVENPanoramaTile* k : tiles) {
        if (k == j) continue;
        const double wk = ThumbWidth(*k), hk = ThumbHeight(*k);
        const double dx = std::fabs(j->display_x - k->display_x) - 2 * margin;
        const double dy = std::fabs(j->display_y - k->display_y) - 2 * margin;
        double fx, fy;
        if (k->display_fixed) {
          fx = (2 * dx - wk) / wj;
          fy = (2 * dy - hk) / hj;
        } else {
          fx = 2 * dx / (wj + wk);
          fy = 2 * dy / (hj + hk);
        }
        const double f = std::max(fx, fy);
        if (!found || f < best) best = f;
        found = true;
      }
      j->display_scale = found ? best : 1.0;
    }
    // The common scale never grows from the first pass to the second. A fixed tile whose
    // scale was never set counts with the scale it keeps, 1.
    for (TARVENPanoramaTile* t : tiles) {
      const double s = t->display_fixed && t->display_scale == 0.0 ? 1.0 : t->display_scale;
      if (!haveScale || s < g) g = s;
      haveScale = true;
    }

    // Shrink the grid so that the outermost thumbnails fit. A tile in the middle of a span
    // cannot be helped by shrinking and is passed over.
    left = (1 - hx) / 2 * W;
    right = (hx + 1) / 2 * W;
    top = (1 - hy) / 2 * Hh;
    bottom = (hy + 1) / 2 * Hh;
    hx = hy = 1.0;
    for (TARVENPanoramaTile* t : tiles) {
      const double wj = ThumbWidth(*t), hj = ThumbHeight(*t);
      const double halfW = g * wj / 2, halfH = g * hj / 2;
      const double sx = 2 * Fraction(t->pos_x, fov.begin_theta, dT) - 1;
      const double sy = 2 * Fraction(t->pos_y, fov.end_phi, dP) - 1;
      if (t->display_x - halfW < left) {
        left = t->display_x - halfW;
        if (sx != 0.0 && W != 0.0) hx = std::min(hx, (wj / W * g - 1) / sx);
      }
      if (t->display_x + halfW > right) {
        right = t->display_x + halfW;
        if (sx != 0.0 && W != 0.0) hx = std::min(hx, (1 - wj / W * g) / sx);
      }
      if (t->display_y - halfH < top) {
        top = t->display_y - halfH;
        if (sy != 0.0 && Hh != 0.0) hy = std::min(hy, (hj / Hh * g - 1) / sy);
      }
      if (t->display_y + halfH > bottom) {
        bottom = t->display_y + halfH;
        if (sy != 0.0 && Hh != 0.0) hy = std::min(hy, (1 - hj / Hh * g) / sy);
      }
    }
    place();
  }

  left = (1 - hx) / 2 * W + margin;
  right = (hx + 1) / 2 * W + margin;
  top = (1 - hy) / 2 * Hh + margin;
  bottom = (hy + 1) / 2 * Hh + margin;

  for (TARVENPanoramaTile* t : tiles) {
    t->display_scale = t->display_fixed ? 1.0 : g;
    const double cx = t->display_x + margin, cy = t->display_y + margin;
    double w = t->display_scale * ThumbWidth(*t), h = t->display_scale * ThumbHeight(*t);
    if (w < 5) w = 5;
    if (h < 5) h = 5;
    t->display_left = cx - w / 2;
    t->display_right = cx + w / 2;
    t->display_top = cy - h / 2;
    t->display_bottom = cy + h / 2;
  }
  LeaveChanging();
  return true;  // the item locks go with `lock`
}

bool TARVENPanoramaProject::GetTileWindow(uint32_t index, double& beginTheta, double& endTheta,
                                          double& beginPhi, double& endPhi) {
  if (index >= GetItemCnt()) return false;
  auto* tile = dynamic_cast<TARVENPanoramaTile*>(GetItem(index, true));
  if (!tile) return false;
  CMemoryItem_Unlock unlock(tile);
  tile->ComputeWarpedBoundingBox();
  beginTheta = tile->footprint.begin_theta;
  endTheta = tile->footprint.end_theta;
  beginPhi = tile->footprint.begin_phi;
  endPhi = tile->footprint.end_phi;
  return true;
}

double TARVENPanoramaProject::GetResolution() {
  double rx = 1.0, ry = 1.0;
  const uint32_t tileCount = GetItemCnt();
  for (uint32_t i = 0; i < tileCount; ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(GetItem(i, true));
    if (!tile) continue;
    CMemoryItem_Unlock unlockTile(tile);
    const uint32_t bracketCount = tile->brackets.GetItemCnt();
    for (uint32_t b = 0; b < bracketCount; ++b) {
      auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(b, true));
      if (!bracket) continue;
      CMemoryItem_Unlock unlockBracket(bracket);
      for (uint32_t k = 0; k < bracket->GetImageCnt(); ++k) {
        TARVENPanoramaImage* image = bracket->images ? bracket->images[k] : nullptr;
        if (!image) continue;
        uint32_t W = 0, H = 0;
        {
          FuncAccess read(&image->lock, true);
          if (read.Holds()) {
            W = image->GetWidth();
            H = image->GetHeight();
          }
        }
        if (W == 0) continue;
        if (tile->lens_model) {
          double pan0, tilt0, pan1, tilt1;
          const double h = H ? 1.0 / H : 0.0;
          if (tile->lens_model->ImageToAngles(0.5 - 1.0 / W, 0.5 - h, pan0, tilt0) &&
              tile->lens_model->ImageToAngles(0.5 + 1.0 / W, 0.5 + h, pan1, tilt1)) {
            rx = std::min(rx, std::fabs(PanDifference(pan0, pan1)) / 2);
            ry = std::min(ry, std::fabs(tilt1 - tilt0) / 2);
          }
        } else {
          // The stored size is the picture's after its orientation, and the tile's fields of
          // view are that picture's extents (the planner and the renderer use fov_x across
          // it), so the two pair up whatever the orientation.
          const double horizontal = tile->fov_x == 0.0 ? 30.0 : tile->fov_x;
          const double vertical = tile->fov_y == 0.0 ? 40.0 : tile->fov_y;
          rx = std::min(rx, std::atan(2 * std::tan(horizontal / 2 * kRadPerDeg) / W) * kDegPerRad);
          if (H) ry = std::min(ry, std::atan(2 * std::tan(vertical / 2 * kRadPerDeg) / H) * kDegPerRad);
        }
      }
    }
  }
  const double r = std::max(rx, ry);
  return r > 0.0 && std::isfinite(r) ? r : 1.0;
}

bool TARVENPanoramaProject::GetDimension(uint32_t& width, uint32_t& height) {
  if (GetItemCnt() == 0) return false;
  const double r = GetResolution();
  const auto pixels = [r](double range, double cap) {
    range = std::fabs(range);
    if (!(range <= cap)) range = std::isnan(range) ? 0.0 : cap;
    const double n = std::trunc(range / r);
    return n >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(n);
  };
  width = pixels(fov.end_theta - fov.begin_theta, 360.0);
  height = pixels(fov.end_phi - fov.begin_phi, 180.0);
  return true;
}

void TARVENPanoramaProject::Lock() {
  m_Lock.Enter();
  if (!tile_lock) tile_lock = new (std::nothrow) CMemoryBlock_Lock(this);
  if (tile_lock) {
    const uint32_t n = GetItemCnt();
    for (uint32_t i = 0; i < n; ++i) tile_lock->GetItem(i);
  }
  m_Lock.Leave();
}

void TARVENPanoramaProject::Unlock() {
  delete tile_lock;
  tile_lock = nullptr;
}
