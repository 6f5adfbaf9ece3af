// The layout planner: tiles for the capture settings (ComputeTiles), the shooting path
// (ComputePath) and the merging of tiles of equal position (MergeSimilarTiles), with the
// helpers the head-script readers share (PlanSupport.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "OpticModel/OpticModel.h"
#include "PlanSupport.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"

namespace tarven_panorama {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

double Deg(double radians) { return radians / kDegToRad; }

// Clamps into lo..hi; a value that is not a number becomes lo.
double Clamp(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

bool UsableExtent(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

int32_t ExposureIndex(uint32_t n, uint8_t order, uint32_t k) {
  const int64_t h = n / 2, i = k;
  int64_t index;
  if (n % 2 == 1) {
    switch (order) {
      case 2: index = h - i; break;
      case 3: index = i == 0 ? 0 : i <= h ? i - h - 1 : i - h; break;
      case 4: index = i == 0 ? 0 : i <= h ? h - i + 1 : h - i; break;
      default: index = i - h; break;
    }
  } else if (order == 2 || order == 4) {
    index = i < h ? h - i : h - i - 1;
  } else {
    index = i < h ? i - h : i - h + 1;
  }
  return int32_t(index);
}

TARVENPanoramaBracketing* MakeBracket(uint32_t n, uint8_t order, int64_t step, uint8_t orientation,
                                      bool sizeFlag) {
  auto* bracket = new (std::nothrow) TARVENPanoramaBracketing();
  if (!bracket) return nullptr;
  bracket->SetImageCnt(n);
  TARVENPanoramaImage image;
  image.orientation = orientation;
  image.size_flag = sizeFlag ? 1 : 0;
  for (uint32_t k = 0; k < bracket->GetImageCnt(); ++k) {
    // Wraps like the 32-bit product it stands for.
    image.ev = int32_t(uint32_t(int64_t(ExposureIndex(n, order, k)) * step));
    bracket->SetImage(k, &image);
  }
  return bracket;
}

bool ImageExtents(TARVENPanoramaProject& project, double& a, double& b) {
  if (OpticModel* model = project.lens_model) {
    a = model->GetSensorWidth() / model->GetFocalLength();
    b = model->GetSensorHeight() / model->GetFocalLength();
    model->SetRoll(0.0);
    model->PrepareProjection();
    return true;
  }
  const double f = project.lens.focal_length;
  const double x = project.sensor.dimension_x, y = project.sensor.dimension_y;
  if (!(f > 0.0 && x > 0.0 && y > 0.0)) return false;
  const bool landscape = project.camera.orientation == 1;
  a = (landscape ? x : y) / f;
  b = (landscape ? y : x) / f;
  return true;
}

void Aim(OpticModel* model, double pan, double tilt) {
  model->SetCamDirection(pan, tilt, 0.0);
  model->PrepareProjection();
}

void AimPanTilt(OpticModel* model, double pan, double tilt) {
  model->SetPan(pan);
  model->SetTilt(tilt);
  model->PrepareProjection();
}

double WrapPan(double pan) {
  double p = std::fmod(pan, 360.0);
  if (p < 0.0) p += 360.0;
  return p >= 360.0 ? 0.0 : p;  // a tiny negative rest rounds up to 360
}

}  // namespace tarven_panorama

using namespace tarven_panorama;

namespace {

// The eight border points of an image, and the angles a lens model gives them (0 where it
// gives none).
constexpr double kBorder[8][2] = {{0, 0}, {0.5, 0}, {1, 0}, {0, 0.5}, {1, 0.5}, {0, 1}, {0.5, 1}, {1, 1}};

struct BorderAngles {
  double pan[8] = {};
  double tilt[8] = {};
};

BorderAngles Border(OpticModel* model) {
  BorderAngles out;
  for (int i = 0; i < 8; ++i) model->ImageToAngles(kBorder[i][0], kBorder[i][1], out.pan[i], out.tilt[i]);
  return out;
}

// The smallest 2|tilt| over the border points other than the side midpoints (3 and 4).
double VerticalExtent(const BorderAngles& b) {
  double h = INFINITY;
  for (int i : {0, 1, 2, 5, 6, 7}) h = std::min(h, 2.0 * std::fabs(b.tilt[i]));
  return h;
}

// The smallest 2|pan| over the border points other than the top and bottom midpoints (1, 6).
double HorizontalExtent(const BorderAngles& b) {
  double w = INFINITY;
  for (int i : {0, 2, 3, 4, 5, 7}) w = std::min(w, 2.0 * std::fabs(b.pan[i]));
  return w;
}

struct PlannedRow {
  double tilt;
  uint32_t columns;
};

// ceil(x) as a count when it is a number of at most kMaxShots; false otherwise.
bool Count(double x, uint32_t& out) {
  const double c = std::ceil(x);
  if (!(c >= 0.0 && c <= double(kMaxShots))) return false;
  out = uint32_t(c);
  return true;
}

struct Plan {
  std::vector<PlannedRow> rows;
  double slack = 0.0;  // fitted grid: g
  double w0 = 0.0;     // fitted grid: the horizontal extent at tilt 0
};

bool PlanLegacy(TARVENPanoramaProject& p, double a, double b, double o, Plan& plan) {
  const _FOV& fov = p.fov;
  const double dT = fov.end_theta - fov.begin_theta, dP = fov.end_phi - fov.begin_phi;
  double hStep, vStep;
  if (OpticModel* model = p.lens_model) {
    double pan[4] = {}, tilt[4] = {};
    const double points[4][2] = {{0, 0.5}, {1, 0.5}, {0.5, 0}, {0.5, 1}};
    for (int i = 0; i < 4; ++i) model->ImageToAngles(points[i][0], points[i][1], pan[i], tilt[i]);
    hStep = (1 - o) * std::max(std::fabs(pan[1] - pan[0]), std::fabs(pan[3] - pan[2]));
    vStep = (1 - o) * std::max(std::fabs(tilt[1] - tilt[0]), std::fabs(tilt[3] - tilt[2]));
  } else {
    hStep = (1 - o) * Deg(2 * std::atan(a / 2));
    vStep = (1 - o) * Deg(2 * std::atan(b / 2));
  }
  if (!UsableExtent(hStep) || !UsableExtent(vStep)) return false;

  uint32_t r;
  if (!Count(dP / vStep, r)) return false;
  const uint32_t rows = r + 1;
  const double halfSpacing = rows == 1 ? 0.0 : dP / (2.0 * (rows - 1));
  for (uint32_t i = 0; i < rows; ++i) {
    const double t = rows == 1 ? (fov.begin_phi + fov.end_phi) / 2 : fov.begin_phi + i * dP / (rows - 1);
    uint32_t c = 1;
    if (t != -90.0 && t != 90.0) {
      if (p.options.multirow_optimization) {
        const double shifted = t > 0 ? t - halfSpacing : t + halfSpacing;
        if (!Count(std::fabs(std::cos(shifted * kDegToRad)) * dT / hStep, c)) return false;
      } else if (!Count(dT / hStep, c)) {
        return false;
      }
      c = std::max(c, 1u);
    }
    plan.rows.push_back({t, c});
  }
  return true;
}

bool PlanFitted(TARVENPanoramaProject& p, double a, double b, double o, Plan& plan) {
  const _FOV& fov = p.fov;
  const double dT = fov.end_theta - fov.begin_theta, dP = fov.end_phi - fov.begin_phi;
  OpticModel* model = p.lens_model;

  double h, w0;
  if (model) {
    AimPanTilt(model, 0.0, 0.0);
    const BorderAngles level = Border(model);
    h = (1 - o) * VerticalExtent(level);
    w0 = HorizontalExtent(level);
  } else {
    h = Deg(2 * std::atan(b / std::sqrt(a * a + 4)));
    w0 = Deg(2 * std::atan(a / 2));
  }
  if (!UsableExtent(h) || !UsableExtent(w0)) return false;

  uint32_t rows = 1;
  if (dP > h) {
    uint32_t r;
    if (!Count((dP - h) / (h * (1 - o)), r) || r >= kMaxShots) return false;
    rows = r + 1;
  }
  const double g = (h * ((rows - 1) * (1 - o) + 1) - dP) / (rows + 1);
  for (uint32_t i = 0; i < rows; ++i) {
    const double t = fov.begin_phi + h / 2 - g + i * (h * (1 - o) - g);
    double w = w0;
    if (p.options.multirow_optimization) {
      if (model) {
        model->SetTilt(t);
        model->PrepareProjection();
        w = HorizontalExtent(Border(model));
        model->SetTilt(0.0);
        model->PrepareProjection();
      } else {
        const double r = t * kDegToRad;
        w = Deg(2 * std::atan(a / std::fabs(2 * std::cos(r) + std::fabs(std::sin(r)) * b)));
      }
    }
    if (!UsableExtent(w)) return false;
    uint32_t c;
    if (!Count(dT / ((1 - o) * w), c)) return false;
    plan.rows.push_back({t, std::max(c, 1u)});
  }
  plan.slack = g;
  plan.w0 = w0;
  return true;
}

}  // namespace

uint32_t TARVENPanoramaProject::ComputeTiles(bool countOnly, uint32_t* rowCount, uint32_t* maxColumns) {
  if (!countOnly) {
    DeleteAllItems(false);
    path.DeleteAllItems(false);
  }
  if (rowCount) *rowCount = 0;
  if (maxColumns) *maxColumns = 0;

  // The field of view and the overlap, normalised in place.
  fov.begin_theta = Clamp(fov.begin_theta, 0.0, 360.0);
  fov.end_theta = Clamp(fov.end_theta, 0.0, 360.0);
  if (fov.end_theta < fov.begin_theta) std::swap(fov.begin_theta, fov.end_theta);
  fov.begin_phi = Clamp(fov.begin_phi, -90.0, 90.0);
  fov.end_phi = Clamp(fov.end_phi, -90.0, 90.0);
  if (fov.end_phi < fov.begin_phi) std::swap(fov.begin_phi, fov.end_phi);
  options.overlap = Clamp(options.overlap, 0.0, 0.99);
  const double o = options.overlap;
  const double dT = fov.end_theta - fov.begin_theta;

  double a = 0.0, b = 0.0;
  if (!ImageExtents(*this, a, b)) return 0;
  const uint32_t images = hdri.enabled ? hdri.count : 1;
  if (images > kMaxBracketImages) return 0;

  Plan plan;
  const bool planned = options.legacy_arrangement ? PlanLegacy(*this, a, b, o, plan) : PlanFitted(*this, a, b, o, plan);
  if (!planned) return 0;
  uint64_t total = 0;
  uint32_t widest = 0;
  for (const PlannedRow& row : plan.rows) {
    total += row.columns;
    widest = std::max(widest, row.columns);
  }
  if (total > kMaxShots) return 0;

  if (!countOnly) {
    double fovX, fovY;
    if (lens_model) {
      fovX = Deg(2 * std::atan(lens_model->GetSensorUsableWidth() / lens_model->GetFocalLength()));
      fovY = Deg(2 * std::atan(lens_model->GetSensorUsableHeight() / lens_model->GetFocalLength()));
    } else {
      fovX = Deg(2 * std::atan(a / 2));
      fovY = Deg(2 * std::atan(b / 2));
    }
    const uint8_t imageOrientation = camera.orientation == 1 ? 0 : 1;
    for (const PlannedRow& row : plan.rows)
      for (uint32_t j = 0; j < row.columns; ++j) {
        auto* tile = new (std::nothrow) TARVENPanoramaTile();
        if (!tile) continue;
        tile->pos_x = row.columns == 1 ? (fov.begin_theta + fov.end_theta) / 2
                                       : fov.begin_theta + (j + 0.5) * dT / row.columns;
        tile->pos_y = row.tilt;
        tile->fov_x = fovX;
        tile->fov_y = fovY;
        if (lens_model) {
          tile->lens_model = DuplicateTransform(lens_model);
          if (tile->lens_model) AimPanTilt(tile->lens_model, tile->pos_x, tile->pos_y);
        }
        if (!AddItem(tile, GetItemCnt(), false)) {
          delete tile;
          continue;
        }
        TARVENPanoramaBracketing* bracket = MakeBracket(images, hdri.order, hdri.step, imageOrientation, false);
        if (bracket && !tile->brackets.AddItem(bracket, tile->brackets.GetItemCnt(), false)) delete bracket;
      }
    if (!options.legacy_arrangement) {
      fov.begin_phi -= plan.slack;
      fov.end_phi += plan.slack;
      if (dT == 0.0) {
        fov.begin_theta = -plan.w0 / 2;
        fov.end_theta = plan.w0 / 2;
      }
    }
  }
  if (rowCount) *rowCount = uint32_t(plan.rows.size());
  if (maxColumns) *maxColumns = widest;
  return uint32_t(total);
}

bool TARVENPanoramaProject::ComputePath(uint8_t kind) {
  path.DeleteAllItems(false);
  GoChanging();
  const uint32_t n = GetItemCnt();
  std::vector<double> pan(n, 0.0), tilt(n, 0.0);
  std::vector<bool> visited(n, false);
  for (uint32_t i = 0; i < n; ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(GetItem(i, true));
    if (!tile) continue;
    pan[i] = tile->pos_x;
    tilt[i] = tile->pos_y;
    tile->Unlock();
  }

  // The kind's first key: whether tile i is strictly better than tile c.
  const auto better = [&](uint32_t i, uint32_t c) {
    switch (kind) {
      case 0: case 2: case 8: return tilt[i] < tilt[c];
      case 1: case 3: case 9: return tilt[i] > tilt[c];
      case 4: case 6: return pan[i] < pan[c];
      case 5: case 7: return pan[i] > pan[c];
      default: return false;
    }
  };
  bool ascending = true, havePrevious = false;
  double previousTilt = 0.0;
  for (uint32_t step = 0; step < n; ++step) {
    uint32_t c = n;
    for (uint32_t i = 0; i < n; ++i)
      if (!visited[i] && (c == n || better(i, c))) c = i;
    if (c == n) break;
    if (kind == 8 || kind == 9) {
      if (havePrevious && tilt[c] != previousTilt) ascending = !ascending;
      havePrevious = true;
      previousTilt = tilt[c];
    }
    if (kind <= 9)
      for (uint32_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        const bool sameRow = tilt[i] == tilt[c], sameColumn = pan[i] == pan[c];
        bool replace = false;
        switch (kind) {
          case 0: case 1: replace = sameRow && pan[i] < pan[c]; break;
          case 2: case 3: replace = sameRow && pan[i] > pan[c]; break;
          case 4: case 5: replace = sameColumn && tilt[i] < tilt[c]; break;
          case 6: case 7: replace = sameColumn && tilt[i] > tilt[c]; break;
          default: replace = sameRow && (ascending ? pan[i] < pan[c] : pan[i] > pan[c]); break;
        }
        if (replace) c = i;
      }
    visited[c] = true;
    auto* node = new (std::nothrow) TARVENPanoramaPathNode();
    if (!node) continue;
    node->tile_nr = c;
    if (!path.AddItem(node, path.GetItemCnt(), false)) delete node;
  }
  LeaveChanging();
  return true;
}

bool TARVENPanoramaProject::MergeSimilarTiles() {
  GoChanging();
  // The tiles and their positions. Equality of positions is exact, so a tile merges into
  // the first tile of its position, in list order; a position that is not a number equals
  // none.
  std::vector<TARVENPanoramaTile*> tiles;
  std::vector<std::pair<double, double>> positions;
  for (CMemoryItem* item = GoForward(nullptr); item; item = GoForward(item)) {
    tiles.push_back(dynamic_cast<TARVENPanoramaTile*>(item));
    positions.emplace_back(0.0, 0.0);
  }
  const uint32_t n = uint32_t(tiles.size());
  // Locks the item at index when it is the one expected. Inside the changing state nobody
  // else adds or removes tiles, so it always is.
  const auto lockAt = [this](uint32_t index, CMemoryItem* expected) {
    CMemoryItem* item = GetItem(index, true);
    if (item == expected) return true;
    if (item) item->Unlock();
    return false;
  };
  for (uint32_t i = 0; i < n; ++i) {
    if (!tiles[i] || !lockAt(i, tiles[i])) continue;
    // +0.0 for -0.0, which compares equal to it.
    positions[i] = {tiles[i]->pos_x + 0.0, tiles[i]->pos_y + 0.0};
    tiles[i]->Unlock();
  }
  std::vector<uint32_t> into(n);  // the tile a tile merges into (itself when it stays)
  std::map<std::pair<double, double>, uint32_t> first;
  for (uint32_t i = 0; i < n; ++i) {
    into[i] = i;
    const auto& [x, y] = positions[i];
    if (!tiles[i] || std::isnan(x) || std::isnan(y)) continue;
    into[i] = first.emplace(positions[i], i).first->second;
  }

  // Merge in the order a pairwise walk would: each later tile of a position, in list order,
  // into the first one, whose lock is held meanwhile.
  std::vector<uint32_t> removedBefore(n + 1, 0);  // removed tiles with a smaller index
  uint32_t removed = 0;
  for (uint32_t j = 0; j < n; ++j) {
    removedBefore[j] = removed;
    if (into[j] == j) continue;
    const uint32_t i = into[j];
    TARVENPanoramaTile* keep = tiles[i];
    TARVENPanoramaTile* gone = tiles[j];
    bool held = lockAt(i - removedBefore[i], keep);
    if (held && !lockAt(j - removed, gone)) {
      keep->Unlock();
      held = false;
    }
    if (!held) {
      into[j] = j;
      continue;
    }
    LeaveChanging();
    ExcludeItem(gone, false);
    GoChanging();
    *keep += *gone;
    gone->Unlock();
    delete gone;
    keep->Unlock();
    ++removed;
  }
  removedBefore[n] = removed;

  // The path: a node of a merged tile names the tile it went into; the others move down by
  // the tiles removed before theirs (all of them for numbers beyond the list).
  if (removed > 0) {
    const auto renumber = [&](uint32_t t) {
      if (t >= n) return t - removed;
      return into[t] - removedBefore[into[t]];
    };
    for (uint32_t k = 0; k < path.GetItemCnt(); ++k) {
      auto* node = dynamic_cast<TARVENPanoramaPathNode*>(path.GetItem(k, true));
      if (!node) continue;
      node->tile_nr = renumber(node->tile_nr);
      node->Unlock();
    }
  }
  LeaveChanging();
  return true;
}
