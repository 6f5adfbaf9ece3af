// The layout planner: tile grids against hand-computed layouts and against the geometry of
// the camera's view (every direction of the field of view seen by some tile, over a table of
// lenses, orientations, ranges and overlaps), the counting mode against real runs, brackets,
// shooting paths and the merging of tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PlanSupport.h"

using namespace plantest;

namespace {

constexpr double kRad = 0.017453292519943295;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Counts {
  uint32_t tiles, rows, columns;
};

Counts Plan(TARVENPanoramaProject& p, bool countOnly) {
  uint32_t rows = 77, columns = 77;
  const uint32_t tiles = p.ComputeTiles(countOnly, &rows, &columns);
  return {tiles, rows, columns};
}

void SetFov(TARVENPanoramaProject& p, double bt, double et, double bp, double ep) {
  p.fov.begin_theta = bt;
  p.fov.end_theta = et;
  p.fov.begin_phi = bp;
  p.fov.end_phi = ep;
}

TEST(PanoPlanner, WithoutSensorNothingIsPlanned) {
  TARVENPanoramaProject p;
  AddTile(p, 1, 1);
  AddNode(p, 0);
  EXPECT_EQ(Plan(p, true).tiles, 0u);
  EXPECT_EQ(p.GetItemCnt(), 1u);  // counting leaves the project alone
  const Counts c = Plan(p, false);
  EXPECT_EQ(c.tiles, 0u);
  EXPECT_EQ(c.rows, 0u);
  EXPECT_EQ(c.columns, 0u);
  EXPECT_EQ(p.GetItemCnt(), 0u);
  EXPECT_EQ(p.path.GetItemCnt(), 0u);
  EXPECT_EQ(p.ComputeTiles(false, nullptr, nullptr), 0u);
}

TEST(PanoPlanner, FieldOfViewAndOverlapAreNormalised) {
  struct Case {
    double in[5], out[5];
  } cases[] = {
      {{300, 20, -10, 10, 1.5}, {20, 300, -10, 10, 0.99}},
      {{-10, 400, 100, -100, -1}, {0, 360, -90, 90, 0}},
      {{kNaN, 50, kNaN, kNaN, kNaN}, {0, 50, -90, -90, 0}},
  };
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    UseSensor(p);
    SetFov(p, c.in[0], c.in[1], c.in[2], c.in[3]);
    p.options.overlap = c.in[4];
    p.ComputeTiles(true, nullptr, nullptr);
    EXPECT_EQ(p.fov.begin_theta, c.out[0]);
    EXPECT_EQ(p.fov.end_theta, c.out[1]);
    EXPECT_EQ(p.fov.begin_phi, c.out[2]);
    EXPECT_EQ(p.fov.end_phi, c.out[3]);
    EXPECT_EQ(p.options.overlap, c.out[4]);
  }
}

// The sensor 36 x 24 behind 18 mm in landscape with overlap 0.1: the legacy steps are
// 0.9 x 90 = 81 degrees across and 0.9 x 2 atan(2/3) = 60.64 degrees up.
TEST(PanoPlanner, LegacyGrid) {
  TARVENPanoramaProject p;
  UseSensor(p);
  p.options.legacy_arrangement = true;
  SetFov(p, 0, 360, -45, 45);
  Counts c = Plan(p, false);
  EXPECT_EQ(c.tiles, 15u);
  EXPECT_EQ(c.rows, 3u);
  EXPECT_EQ(c.columns, 5u);
  std::vector<Pos> want;
  for (double tilt : {-45.0, 0.0, 45.0})
    for (int j = 0; j < 5; ++j) want.push_back({36.0 + 72.0 * j, tilt});
  ExpectPositions(Positions(p), want);
  EXPECT_EQ(p.path.GetItemCnt(), 0u);

  // The rows at the poles hold one tile each, in the middle of the pan range.
  SetFov(p, 0, 360, -90, 90);
  c = Plan(p, false);
  EXPECT_EQ(c.tiles, 12u);
  EXPECT_EQ(c.rows, 4u);
  ExpectPositions({Positions(p)[0], Positions(p)[11]}, {{180, -90}, {180, 90}});
  EXPECT_NEAR(Positions(p)[1].tilt, -30, 1e-12);

  // A single row keeps its own tilt for the cosine: ceil(cos 30 x 360 / 81) = 4.
  p.options.multirow_optimization = true;
  SetFov(p, 0, 360, 30, 30);
  c = Plan(p, false);
  EXPECT_EQ(c.tiles, 4u);
  EXPECT_EQ(c.rows, 1u);
  ExpectPositions(Positions(p), {{45, 30}, {135, 30}, {225, 30}, {315, 30}});
}

// The fitted grid without lens model: h = 2 atan(b / sqrt(a^2 + 4)) = 50.48 degrees.
TEST(PanoPlanner, FittedGridSlackAndZeroPanRange) {
  TARVENPanoramaProject p;
  UseSensor(p);
  const double h = 2 * std::atan((24.0 / 18) / std::sqrt(8.0)) / kRad;
  SetFov(p, 0, 360, 10, 20);
  Counts c = Plan(p, false);
  EXPECT_EQ(c.rows, 1u);
  EXPECT_EQ(c.tiles, 5u);  // ceil(360 / (0.9 x 90))
  for (const Pos& t : Positions(p)) EXPECT_NEAR(t.tilt, 15, 1e-12);
  EXPECT_NEAR(p.fov.begin_phi, 15 - h / 2, 1e-9);
  EXPECT_NEAR(p.fov.end_phi, 15 + h / 2, 1e-9);

  // Counting does not widen the tilt range.
  SetFov(p, 0, 360, 10, 20);
  Plan(p, true);
  EXPECT_EQ(p.fov.begin_phi, 10);

  SetFov(p, 100, 100, -10, 10);
  c = Plan(p, false);
  EXPECT_EQ(c.tiles, 1u);
  ExpectPositions(Positions(p), {{100, 0}});
  EXPECT_NEAR(p.fov.begin_theta, -45, 1e-12);
  EXPECT_NEAR(p.fov.end_theta, 45, 1e-12);
}

void Direction(double pan, double tilt, double d[3]) {
  const double P = pan * kRad, T = tilt * kRad;
  d[0] = std::cos(T) * std::cos(P);
  d[1] = std::cos(T) * std::sin(P);
  d[2] = std::sin(T);
}

// A rectilinear view of fov_x by fov_y degrees aimed at the tile's pan and tilt.
struct RectView {
  double f[3], r[3], u[3], tx, ty;
  explicit RectView(const TARVENPanoramaTile& t) {
    const double p = t.pos_x * kRad, q = t.pos_y * kRad;
    Direction(t.pos_x, t.pos_y, f);
    r[0] = -std::sin(p), r[1] = std::cos(p), r[2] = 0;
    u[0] = -std::sin(q) * std::cos(p), u[1] = -std::sin(q) * std::sin(p), u[2] = std::cos(q);
    tx = std::tan(t.fov_x * kRad / 2) + 1e-9;
    ty = std::tan(t.fov_y * kRad / 2) + 1e-9;
  }
  // Whether it sees the unit direction d.
  bool Sees(const double d[3]) const {
    const auto dot = [&](const double* a) { return a[0] * d[0] + a[1] * d[1] + a[2] * d[2]; };
    const double z = dot(f);
    return z > 0 && std::fabs(dot(r) / z) <= tx && std::fabs(dot(u) / z) <= ty;
  }
};

// Whether a direction is seen by the tile's rectilinear view.
bool Sees(const TARVENPanoramaTile& t, double pan, double tilt) {
  double d[3];
  Direction(pan, tilt, d);
  return RectView(t).Sees(d);
}

TEST(PanoPlanner, FittedRowsCoverTheFieldOfView) {
  struct Case {
    double bt, et, bp, ep, overlap;
    uint32_t orientation;
  } cases[] = {{0, 360, -60, 60, 0.1, 1}, {0, 360, -90, 90, 0.2, 0}, {30, 200, 10, 80, 0.0, 1}, {0, 90, -20, 20, 0.3, 0}};
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    UseSensor(p, c.orientation);
    p.options.multirow_optimization = true;
    p.options.overlap = c.overlap;
    SetFov(p, c.bt, c.et, c.bp, c.ep);
    ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u);
    int missed = 0;
    for (double tilt = c.bp; tilt <= c.ep; tilt += (c.ep - c.bp) / 40)
      for (double pan = c.bt; pan <= c.et; pan += (c.et - c.bt) / 90) {
        bool seen = false;
        for (uint32_t i = 0; i < p.GetItemCnt() && !seen; ++i) seen = Sees(*TileAt(p, i), pan, tilt);
        if (!seen) ++missed;
      }
    EXPECT_EQ(missed, 0) << c.bt << ".." << c.et << " x " << c.bp << ".." << c.ep;
  }
}

// The share of the range (by area on the sphere) that no tile sees, sampled every `step`
// degrees: tiles with a lens model as the model maps, the others as rectilinear views.
double Uncovered(TARVENPanoramaProject& p, double bt, double et, double bp, double ep, double step = 0.5) {
  struct View {
    TARVENPanoramaTile* tile;
    RectView rect;
    double cosReach;
  };
  std::vector<View> views;
  for (uint32_t i = 0; i < p.GetItemCnt(); ++i) {
    TARVENPanoramaTile* t = TileAt(p, i);
    const RectView rect(*t);
    views.push_back({t, rect, 1 / std::sqrt(1 + rect.tx * rect.tx + rect.ty * rect.ty) - 1e-9});
  }
  double all = 0, missed = 0;
  size_t last = 0;
  for (double tilt = bp + step / 2; tilt < ep; tilt += step)
    for (double pan = bt + step / 2; pan < et; pan += step) {
      const double T = tilt * kRad;
      double d[3];
      Direction(pan, tilt, d);
      const auto sees = [&](const View& v) {
        const double* axis = v.rect.f;
        if (axis[0] * d[0] + axis[1] * d[1] + axis[2] * d[2] < v.cosReach) return false;
        double x, y;
        return v.tile->lens_model ? v.tile->lens_model->AnglesToImage(pan, tilt, x, y) : v.rect.Sees(d);
      };
      // The tile that saw the last direction most often sees this one too.
      bool seen = !views.empty() && sees(views[last]);
      for (size_t i = 0; i < views.size() && !seen; ++i)
        if (sees(views[i])) {
          seen = true;
          last = i;
        }
      all += std::cos(T);
      if (!seen) missed += std::cos(T);
    }
  return missed / all;
}

// The column count of each row, in planning order.
std::vector<uint32_t> RowLayout(TARVENPanoramaProject& p) {
  std::vector<uint32_t> out;
  double tilt = kNaN;
  for (const Pos& t : Positions(p)) {
    if (t.tilt != tilt) out.push_back(0);
    tilt = t.tilt;
    ++out.back();
  }
  return out;
}

// How far, in degrees of pan on the circle of `tilt`, the pans from `from` on (direction +1 or
// -1) stay seen by every one of the tiles, up to 180: steps of a quarter degree, then the end
// found by halving. -1 when they do not all see `from`. Tiles with a lens model see as the
// model maps, the others as rectilinear views.
double SeenBy(const std::vector<TARVENPanoramaTile*>& tiles, double from, double tilt, double direction) {
  std::vector<RectView> views;
  for (TARVENPanoramaTile* t : tiles) views.emplace_back(*t);
  const auto all = [&](double d) {
    const double pan = from + direction * d;
    double v[3], x, y;
    Direction(pan, tilt, v);
    for (size_t i = 0; i < tiles.size(); ++i) {
      OpticModel* model = tiles[i]->lens_model;
      if (model ? !(model->AnglesToImage(pan, tilt, x, y) && x >= 0 && x <= 1 && y >= 0 && y <= 1)
                : !views[i].Sees(v))
        return false;
    }
    return true;
  };
  if (!all(0)) return -1;
  double in = 0, out = -1;
  for (double d = 0.25; d <= 180 && out < 0; d += 0.25) (all(d) ? in : out) = d;
  if (out < 0) return 180;
  for (int i = 0; i < 40; ++i) {
    const double middle = (in + out) / 2;
    (all(middle) ? in : out) = middle;
  }
  return in;
}

// The largest shortfall of a seam's overlap, in degrees: on the circle of a row's own tilt,
// each two neighbouring tiles of the row (the last and the first too when the row goes round)
// should both see a stretch around the pan half-way between them at least `overlap` times as
// long as the stretch a tile sees around its own pan there. Rows of one tile have no seam.
// What the tiles see comes from the geometry of the view (or the lens model), not from the
// planner. 0 when every seam keeps the overlap.
double SeamShortfall(TARVENPanoramaProject& p, double overlap, std::string* where = nullptr) {
  std::vector<std::vector<TARVENPanoramaTile*>> rows;
  double tilt = kNaN;
  for (uint32_t i = 0; i < p.GetItemCnt(); ++i) {
    TARVENPanoramaTile* t = TileAt(p, i);
    if (t->pos_y != tilt) rows.emplace_back();
    tilt = t->pos_y;
    rows.back().push_back(t);
  }
  const bool round = p.fov.end_theta - p.fov.begin_theta >= 360;
  double worst = 0;
  for (const auto& row : rows) {
    const size_t n = row.size();
    if (n < 2) continue;
    for (size_t j = 0; j < (round ? n : n - 1); ++j) {
      TARVENPanoramaTile* a = row[j];
      TARVENPanoramaTile* b = row[(j + 1) % n];
      double gap = b->pos_x - a->pos_x;
      if (gap < 0) gap += 360;
      const double seam = a->pos_x + gap / 2, t = a->pos_y;
      const double width = SeenBy({a}, a->pos_x, t, 1) + SeenBy({a}, a->pos_x, t, -1);
      const double left = SeenBy({a, b}, seam, t, -1), right = SeenBy({a, b}, seam, t, 1);
      const double shared = left < 0 ? -gap : left + right;
      const double shortfall = overlap * width - shared;
      if (shortfall > worst) {
        worst = shortfall;
        if (where)
          *where = "row at tilt " + std::to_string(t) + ": " + std::to_string(n) + " tiles " + std::to_string(width) +
                   " degrees wide share " + std::to_string(shared) + " degrees at pan " + std::to_string(seam);
      }
    }
  }
  return worst > 1e-6 ? worst : 0;
}

// Layouts that left gaps (the first ten: rows tilted away from the horizon are narrower in
// pan at their edge nearest it, the legacy row at tilt 0 was counted half a row away from
// the horizon, single tiles at the poles) now cover their range, and every seam keeps the
// overlap; layouts that covered and kept the overlap keep their rows and columns exactly.
TEST(PanoPlanner, LayoutsCoverTheirRange) {
  struct Case {
    bool legacy, multirow, lens;
    double focal;
    uint32_t orientation;  // 0 portrait, 1 landscape
    double bt, et, bp, ep, overlap;
    std::vector<uint32_t> kept;  // the layout: that of a plan that covered already, or as fixed
  } cases[] = {
      {false, false, false, 10, 0, 0, 360, -90, 90, 0.1, {}},
      {true, true, false, 10, 0, 0, 360, -90, 90, 0.1, {}},
      {true, true, false, 17, 0, 0, 360, -60, 60, 0.1, {}},
      {true, false, false, 14, 0, 0, 360, -45, 45, 0.1, {}},
      {false, false, false, 12, 0, 0, 360, 0, 90, 0.1, {}},
      {true, false, false, 10, 1, 0, 360, -30, 60, 0.0, {}},
      {false, true, false, 50, 1, 0, 360, 20, 70, 0.0, {}},
      {false, false, false, 10, 1, 30, 150, -20, 40, 0.0, {}},
      {true, true, true, 10, 0, 0, 360, -90, 90, 0.1, {}},
      {true, false, true, 14, 0, 0, 360, -30, 60, 0.1, {}},
      {false, false, false, 17, 1, 0, 360, -60, 60, 0.1, {5, 5, 5}},
      {false, false, false, 24, 0, 30, 150, -20, 40, 0.25, {4}},
      {false, true, false, 85, 1, 0, 360, -90, 90, 0.1, {6, 9, 12, 15, 16, 17, 17, 17, 16, 15, 12, 9, 6}},
      {true, false, false, 20, 1, 0, 360, -90, 90, 0.1, {1, 5, 5, 5, 1}},
      {true, true, false, 35, 0, 0, 360, -30, 60, 0.1, {11, 11, 9}},
      {false, true, true, 24, 1, 0, 360, -90, 90, 0.1, {5, 6, 6, 6, 5}},
      {true, false, true, 17, 0, 0, 360, -60, 60, 0.1, {6, 6, 6}},
      // Rows whose seams kept less than the overlap (legacy grid with multirow: the row at
      // tilt 0 counted half a row from the horizon, or raised to close a gap with the width
      // at the gap) get the columns that keep it; the other rows keep theirs. Before: 1, 4, 1
      // (0 degrees shared at the seams), 7, 7, 7 (1.7 degrees of 5.3), 6, 6, 1, 8, 8 and
      // 1, 5, 6, 6.
      {true, true, false, 12, 0, 0, 360, -90, 90, 0.1, {1, 5, 1}},
      {true, true, false, 24, 0, 0, 360, -60, 60, 0.1, {7, 8, 7}},
      {true, true, true, 24, 0, 0, 360, -60, 60, 0.1, {7, 8, 7}},
      {true, true, false, 20, 0, 0, 360, 0, 45, 0.1, {7, 6}},
      {true, true, false, 28, 0, 0, 360, -90, 0, 0.1, {1, 8, 9}},
      {true, true, false, 28, 1, 0, 360, -90, 0, 0.1, {1, 5, 6, 7}},
      {true, true, false, 20, 1, 0, 360, 0, 45, 0.1, {5, 5}},
  };
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    p.lens.focal_length = c.focal;
    p.sensor.dimension_x = 36;
    p.sensor.dimension_y = 24;
    p.camera.orientation = c.orientation;
    if (c.lens) p.lens_model = c.orientation == 1 ? MakeRectilinear(36, 24, c.focal) : MakeRectilinear(24, 36, c.focal);
    p.options.legacy_arrangement = c.legacy;
    p.options.multirow_optimization = c.multirow;
    p.options.overlap = c.overlap;
    SetFov(p, c.bt, c.et, c.bp, c.ep);
    const std::string what = std::string(c.legacy ? "legacy" : "fitted") + (c.multirow ? " multirow" : "") +
                             (c.lens ? " lens model" : "") + " f" + std::to_string(int(c.focal)) +
                             (c.orientation ? " landscape " : " portrait ") + std::to_string(int(c.bt)) + ".." +
                             std::to_string(int(c.et)) + " x " + std::to_string(int(c.bp)) + ".." +
                             std::to_string(int(c.ep)) + " overlap " + std::to_string(c.overlap);
    const Counts counted = Plan(p, true);
    ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u) << what;
    EXPECT_EQ(p.GetItemCnt(), counted.tiles) << what;
    EXPECT_EQ(Uncovered(p, c.bt, c.et, c.bp, c.ep), 0.0) << what;
    std::string seam;
    EXPECT_EQ(SeamShortfall(p, c.overlap, &seam), 0.0) << what << ": " << seam;
    if (!c.kept.empty()) {
      EXPECT_EQ(RowLayout(p), c.kept) << what;
    }
  }
}

// Every seam keeps the overlap and the range is covered, over a table of lenses,
// orientations, tilt ranges, both grids with and without multirow and two overlaps; counting
// gives the tiles a real run makes.
TEST(PanoPlanner, SeamsKeepTheOverlapOverATableOfPlans) {
  const double ranges[][2] = {{-90, 90}, {-60, 60}, {0, 45}, {-90, 0}, {-30, 60}};
  int plans = 0;
  for (double focal : {10, 12, 14, 17, 20, 24, 28, 35, 50})
    for (uint32_t orientation : {0u, 1u})
      for (const auto& range : ranges)
        for (int grid = 0; grid < 4; ++grid)
          for (double overlap : {0.1, 0.25}) {
            TARVENPanoramaProject p;
            p.lens.focal_length = focal;
            p.sensor.dimension_x = 36;
            p.sensor.dimension_y = 24;
            p.camera.orientation = orientation;
            p.options.legacy_arrangement = grid < 2;
            p.options.multirow_optimization = grid % 2 == 0;
            p.options.overlap = overlap;
            SetFov(p, 0, 360, range[0], range[1]);
            const std::string what = std::string(grid < 2 ? "legacy" : "fitted") + (grid % 2 == 0 ? " multirow" : "") +
                                     " f" + std::to_string(int(focal)) + (orientation ? " landscape " : " portrait ") +
                                     std::to_string(int(range[0])) + ".." + std::to_string(int(range[1])) +
                                     " overlap " + std::to_string(overlap);
            const Counts counted = Plan(p, true);
            ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u) << what;
            EXPECT_EQ(p.GetItemCnt(), counted.tiles) << what;
            std::string seam;
            EXPECT_EQ(SeamShortfall(p, overlap, &seam), 0.0) << what << ": " << seam;
            EXPECT_EQ(Uncovered(p, 0, 360, range[0], range[1], 1.0), 0.0) << what;
            ++plans;
          }
  EXPECT_EQ(plans, 720);
}

TEST(PanoPlanner, CountingAgreesWithPlanning) {
  for (bool legacy : {false, true})
    for (bool multirow : {false, true})
      for (bool lens : {false, true}) {
        TARVENPanoramaProject p;
        UseSensor(p);
        if (lens) p.lens_model = MakeRectilinear();
        p.options.legacy_arrangement = legacy;
        p.options.multirow_optimization = multirow;
        SetFov(p, 10, 350, -70, 85);
        AddTile(p, 1, 1);
        const Counts counted = Plan(p, true);
        EXPECT_EQ(p.GetItemCnt(), 1u);
        const Counts planned = Plan(p, false);
        const std::string what = std::string(legacy ? "legacy" : "fitted") + (multirow ? " multirow" : "") +
                                 (lens ? " lens" : "");
        EXPECT_GT(planned.tiles, 2u) << what;
        EXPECT_EQ(counted.tiles, planned.tiles) << what;
        EXPECT_EQ(counted.rows, planned.rows) << what;
        EXPECT_EQ(counted.columns, planned.columns) << what;
        EXPECT_EQ(p.GetItemCnt(), planned.tiles) << what;
      }
}

TEST(PanoPlanner, TilesOfALensModel) {
  TARVENPanoramaProject p;
  p.lens_model = MakeRectilinear();
  p.lens_model->SetRoll(12);
  SetFov(p, 0, 360, -30, 30);
  ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u);
  EXPECT_EQ(p.lens_model->GetRoll(), 0.0);
  for (uint32_t i = 0; i < p.GetItemCnt(); ++i) {
    TARVENPanoramaTile* t = TileAt(p, i);
    ASSERT_NE(t->lens_model, nullptr);
    EXPECT_NE(t->lens_model, p.lens_model);
    EXPECT_NEAR(std::remainder(t->lens_model->GetPan() - t->pos_x, 360.0), 0, 1e-9);
    EXPECT_NEAR(t->lens_model->GetTilt(), t->pos_y, 1e-9);
    EXPECT_NEAR(t->fov_x, 2 * std::atan(2.0) / kRad, 1e-9);  // usable width / focal length
    EXPECT_NEAR(t->fov_y, 2 * std::atan(24.0 / 18) / kRad, 1e-9);
  }
}

// A lens model that gives no extent: not ready (no focal length), or angles that are not
// numbers.
class NoExtentModel : public Rectilinear {
 public:
  bool ImageToAngles(double, double, double& pan, double& tilt) override {
    pan = tilt = kNaN;
    return true;
  }
};

TEST(PanoPlanner, UnusableLensModelsAndHugePlansGiveNoTiles) {
  for (bool legacy : {false, true}) {
    TARVENPanoramaProject p;
    UseSensor(p);
    p.options.legacy_arrangement = legacy;
    p.lens_model = new Rectilinear();  // nothing set: it maps nothing
    EXPECT_EQ(Plan(p, false).tiles, 0u);
    delete p.lens_model;
    p.lens_model = new NoExtentModel();
    EXPECT_EQ(Plan(p, false).tiles, 0u);
    delete p.lens_model;
    p.lens_model = nullptr;

    // A lens far too long for its sensor: billions of tiles are refused, also when counting.
    p.lens.focal_length = 1e7;
    EXPECT_EQ(Plan(p, true).tiles, 0u);
    EXPECT_EQ(Plan(p, false).tiles, 0u);
    p.lens.focal_length = 18;
    p.hdri.enabled = true;
    p.hdri.count = 1025;
    EXPECT_EQ(Plan(p, false).tiles, 0u);
    p.hdri.count = 1024;
    EXPECT_GT(Plan(p, true).tiles, 0u);
  }
}

TEST(PanoPlanner, BracketExposures) {
  struct Case {
    uint32_t count, step;
    uint8_t order;
    std::vector<int32_t> evs;
  } cases[] = {
      {5, 1, 1, {-2, -1, 0, 1, 2}}, {5, 1, 2, {2, 1, 0, -1, -2}}, {5, 1, 3, {0, -2, -1, 1, 2}},
      {5, 1, 4, {0, 2, 1, -1, -2}}, {5, 1, 7, {-2, -1, 0, 1, 2}}, {4, 1, 1, {-2, -1, 1, 2}},
      {4, 1, 2, {2, 1, -1, -2}},    {4, 1, 3, {-2, -1, 1, 2}},    {4, 1, 4, {2, 1, -1, -2}},
      {3, 3, 1, {-3, 0, 3}},        {3, 3, 2, {3, 0, -3}},        {1, 3, 2, {0}},
  };
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    UseSensor(p);
    p.hdri.enabled = true;
    p.hdri.count = c.count;
    p.hdri.step = c.step;
    p.hdri.order = c.order;
    ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u);
    EXPECT_EQ(Evs(TileAt(p, 0)), c.evs) << c.count << " order " << int(c.order);
  }
  TARVENPanoramaProject p;
  UseSensor(p, 0);  // portrait: images turned
  p.hdri.count = 5;  // bracketing off: one image
  ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u);
  EXPECT_EQ(Evs(TileAt(p, 0)), std::vector<int32_t>{0});
  auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(TileAt(p, 0)->brackets.GetItem(0));
  EXPECT_EQ(bracket->images[0]->orientation, 1);
  UseSensor(p, 1);
  ASSERT_GT(p.ComputeTiles(false, nullptr, nullptr), 0u);
  bracket = dynamic_cast<TARVENPanoramaBracketing*>(TileAt(p, 0)->brackets.GetItem(0));
  EXPECT_EQ(bracket->images[0]->orientation, 0);
}

TEST(PanoPlanner, PathKinds) {
  // Two rows of three tiles, listed out of order.
  const Pos tiles[] = {{20, 10}, {0, -10}, {10, 10}, {20, -10}, {0, 10}, {10, -10}};
  struct Case {
    uint8_t kind;
    std::vector<uint32_t> order;
  } cases[] = {
      {0, {1, 5, 3, 4, 2, 0}}, {1, {4, 2, 0, 1, 5, 3}}, {2, {3, 5, 1, 0, 2, 4}}, {3, {0, 2, 4, 3, 5, 1}},
      {4, {1, 4, 5, 2, 3, 0}}, {5, {3, 0, 5, 2, 1, 4}}, {6, {4, 1, 2, 5, 0, 3}}, {7, {0, 3, 2, 5, 4, 1}},
      {8, {1, 5, 3, 0, 2, 4}}, {9, {4, 2, 0, 3, 5, 1}}, {12, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    for (const Pos& t : tiles) AddTile(p, t.pan, t.tilt);
    AddNode(p, 3);
    EXPECT_TRUE(p.ComputePath(c.kind));
    EXPECT_EQ(PathOf(p), c.order) << "kind " << int(c.kind);
  }
  TARVENPanoramaProject empty;
  EXPECT_TRUE(empty.ComputePath(0));
  EXPECT_EQ(empty.path.GetItemCnt(), 0u);
}

// A bracket of one image named `name`.
void AddBracket(TARVENPanoramaTile* tile, const wchar_t* name) {
  auto* b = new TARVENPanoramaBracketing();
  b->SetImageCnt(1);
  b->GetImage(0)->SetFilename(name);
  tile->brackets.AddItem(b, tile->brackets.GetItemCnt(), false);
}

TEST(PanoPlanner, MergeSimilarTiles) {
  TARVENPanoramaProject p;
  AddBracket(AddTile(p, 10, 20), L"a.jpg");
  AddBracket(AddTile(p, 30, 20), L"b.jpg");
  TARVENPanoramaTile* twin = AddTile(p, 10, 20);
  AddBracket(twin, L"c.jpg");
  AddBracket(twin, L"A.JPG");  // the same file as tile 0's: not taken twice
  for (uint32_t n : {2u, 1u, 0u}) AddNode(p, n);
  EXPECT_TRUE(p.MergeSimilarTiles());
  ExpectPositions(Positions(p), {{10, 20}, {30, 20}});
  EXPECT_EQ(PathOf(p), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(TileAt(p, 0)->brackets.GetItemCnt(), 2u);

  // Positions A B A C B and a node beyond the tiles: nodes follow their tiles, the node
  // beyond moves down by the two tiles removed.
  TARVENPanoramaProject q;
  for (const Pos& t : {Pos{1, 1}, Pos{2, 2}, Pos{1, 1}, Pos{3, 3}, Pos{2, 2}}) AddTile(q, t.pan, t.tilt);
  for (uint32_t n : {4u, 3u, 2u, 1u, 0u, 7u}) AddNode(q, n);
  EXPECT_TRUE(q.MergeSimilarTiles());
  ExpectPositions(Positions(q), {{1, 1}, {2, 2}, {3, 3}});
  EXPECT_EQ(PathOf(q), (std::vector<uint32_t>{1, 2, 0, 1, 0, 5}));

  // -0 equals 0; a position that is not a number equals nothing.
  TARVENPanoramaProject r;
  AddTile(r, 0.0, 5);
  AddTile(r, -0.0, 5);
  AddTile(r, kNaN, 5);
  AddTile(r, kNaN, 5);
  EXPECT_TRUE(r.MergeSimilarTiles());
  EXPECT_EQ(r.GetItemCnt(), 3u);
}

}  // namespace
