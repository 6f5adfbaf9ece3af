// The layout planner: tiles for the capture settings (ComputeTiles), the shooting path
// (ComputePath) and the merging of tiles of equal position (MergeSimilarTiles), with the
// helpers the head-script readers share (PlanSupport.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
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

TARVENPanoramaBracketing* MakeBracket(uint32_t n, uint8_t order, int64_t step, TARVENPanoramaImage& prototype) {
  auto* bracket = new (std::nothrow) TARVENPanoramaBracketing();
  if (!bracket) return nullptr;
  bracket->SetImageCnt(n);
  for (uint32_t k = 0; k < bracket->GetImageCnt(); ++k) {
    // Wraps like the 32-bit product it stands for.
    prototype.ev = int32_t(uint32_t(int64_t(ExposureIndex(n, order, k)) * step));
    bracket->SetImage(k, &prototype);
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

uint64_t TileCount(const std::vector<PlannedRow>& rows) {
  uint64_t total = 0;
  for (const PlannedRow& row : rows) total += row.columns;
  return total;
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

// Arcs of a circle of constant tilt, in degrees of pan: from <= to, within -180 .. 180.
struct Arc {
  double from, to;
};

// Keeps of `arcs` what lies where alpha cos p + beta sin p + gamma >= 0 (one arc of the
// circle, all of it or nothing). `scratch` is working space.
void KeepWhere(double alpha, double beta, double gamma, std::vector<Arc>& arcs, std::vector<Arc>& scratch) {
  const double r = std::hypot(alpha, beta);
  Arc allowed[3];
  int pieces = 0;
  if (!(r > 1e-12)) {
    if (gamma < 0.0) arcs.clear();
    return;
  }
  const double x = -gamma / r;
  if (x <= -1.0) return;
  if (x > 1.0) {
    arcs.clear();
    return;
  }
  const double centre = std::atan2(beta, alpha) / kDegToRad, half = std::acos(x) / kDegToRad;
  double from = centre - half, to = centre + half;
  if (from < -180.0) {
    allowed[pieces++] = {from + 360.0, 180.0};
    from = -180.0;
  }
  if (to > 180.0) {
    allowed[pieces++] = {-180.0, to - 360.0};
    to = 180.0;
  }
  allowed[pieces++] = {from, to};
  scratch.clear();
  for (const Arc& a : arcs)
    for (int i = 0; i < pieces; ++i) {
      const double f = std::max(a.from, allowed[i].from), t = std::min(a.to, allowed[i].to);
      if (f <= t) scratch.push_back({f, t});
    }
  arcs.swap(scratch);
}

// The width of the arc of `arcs` (relative to a tile's pan) around the tile's own pan: twice
// its shorter side, 360 for the whole circle; 0 when the tile does not see its own pan there.
double WidthAroundOwnPan(const Arc* begin, const Arc* end) {
  for (const Arc* arc = begin; arc != end; ++arc)
    if (arc->from <= 0.0 && arc->to >= 0.0)
      return arc->from == -180.0 && arc->to == 180.0 ? 360.0 : 2 * std::min(-arc->from, arc->to);
  return 0.0;
}

// What a tile of a row sees: the tile aimed at pan 0 and the row's tilt, either a rectilinear
// view of the image extents a x b (tangents, as tiles without lens model are made) or a copy
// of the lens model.
class TileView {
 public:
  TileView(OpticModel* model, double a, double b)
      : m_Model(model ? DuplicateTransform(model) : nullptr), m_HalfA(a / 2), m_HalfB(b / 2) {}
  ~TileView() { delete m_Model; }
  TileView(const TileView&) = delete;
  TileView& operator=(const TileView&) = delete;

  bool Usable() const { return m_Model || (m_HalfA > 0.0 && m_HalfB > 0.0); }

  void Aim(double tilt) {
    m_Tilt = tilt * kDegToRad;
    if (m_Model) AimPanTilt(m_Model, 0.0, tilt);
  }

  // The largest angle, in degrees, between the tile's axis and what it sees (a little more).
  double Reach() {
    if (!m_Model) return std::atan(std::hypot(m_HalfA, m_HalfB)) / kDegToRad + 1.0;
    Aim(0.0);
    const BorderAngles border = Border(m_Model);
    double reach = 0.0;
    for (int i = 0; i < 8; ++i) {
      const double p = border.pan[i] * kDegToRad, t = border.tilt[i] * kDegToRad;
      const double angle = std::acos(std::clamp(std::cos(t) * std::cos(p), -1.0, 1.0)) / kDegToRad;
      if (std::isfinite(angle)) reach = std::max(reach, angle);
    }
    return reach + 1.0;
  }

  // The arcs of the circle of `tilt` that the aimed tile sees, relative to its own pan.
  void Arcs(double tilt, std::vector<Arc>& arcs) {
    arcs.assign(1, Arc{-180.0, 180.0});
    if (m_Model) {
      ScanArcs(tilt, arcs);
      return;
    }
    // A direction (p, tilt) in the tile's frame is forward F = ct cT cos p + st sT, right
    // R = ct sin p and up U = st cT - ct sT cos p; the tile sees it where F >= 0,
    // |R| <= A F and |U| <= B F, each an arc of the circle.
    const double ct = std::cos(tilt * kDegToRad), st = std::sin(tilt * kDegToRad);
    const double cT = std::cos(m_Tilt), sT = std::sin(m_Tilt), A = m_HalfA, B = m_HalfB;
    KeepWhere(ct * cT, 0.0, st * sT, arcs, m_Scratch);
    KeepWhere(A * ct * cT, -ct, A * st * sT, arcs, m_Scratch);
    KeepWhere(A * ct * cT, ct, A * st * sT, arcs, m_Scratch);
    KeepWhere(B * ct * cT + ct * sT, 0.0, B * st * sT - st * cT, arcs, m_Scratch);
    KeepWhere(B * ct * cT - ct * sT, 0.0, B * st * sT + st * cT, arcs, m_Scratch);
  }

 private:
  bool Sees(double pan, double tilt) {
    double x, y;
    return m_Model->AnglesToImage(pan, tilt, x, y) && x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0;
  }

  // A lens model's arcs, found in steps of two degrees and refined at their ends.
  void ScanArcs(double tilt, std::vector<Arc>& arcs) {
    arcs.clear();
    const auto edge = [&](double in, double out) {
      for (int i = 0; i < 25; ++i) {
        const double middle = (in + out) / 2;
        (Sees(middle, tilt) ? in : out) = middle;
      }
      return in;
    };
    bool inside = Sees(-180.0, tilt);
    double from = -180.0;
    for (int step = 1; step <= 180; ++step) {
      const double p = -180.0 + 2.0 * step;
      const bool now = Sees(p, tilt);
      if (now && !inside) from = edge(p, p - 2.0);
      if (!now && inside) arcs.push_back({from, edge(p - 2.0, p)});
      inside = now;
    }
    if (inside) arcs.push_back({from, 180.0});
  }

  OpticModel* m_Model;
  double m_HalfA, m_HalfB;
  double m_Tilt = 0.0;
  std::vector<Arc> m_Scratch;
};

// Both grids count a row's columns from the tile's width at one tilt (the row's own, half a
// row towards the horizon, or 0; the legacy grid's row at tilt 0 even half a row away from
// it), while a tilted rectilinear tile is narrower in pan at its edge nearest the horizon and
// a single tile at a pole sees a rectangle, not a circle. So the circles of tilt across the
// range (every 0.1 degrees) are checked against the arcs that the tiles of all rows see; where
// the rows leave a gap, the row whose band (half-way to its neighbours) holds that tilt gets
// its columns counted there, from the width its tiles see around their own pans, with the
// overlap; when its tiles do not see their own pans there, the nearest row whose tiles do.
// A layout without gaps is kept as it is, and a gap that no row's tiles reach is left. Plans
// of more than kMaxCheckedTiles tiles, or whose rows reach more than kMaxCheckedCircles
// circles, are kept unchecked (their tiles are narrow, where the grids' own widths hold).
class RowCoverage {
 public:
  static constexpr uint64_t kMaxCheckedTiles = 10000;
  static constexpr uint64_t kMaxCheckedCircles = 400000;

  RowCoverage(const _FOV& fov, TileView& view, std::vector<PlannedRow>& rows)
      : m_Rows(rows), m_Span(fov.end_theta - fov.begin_theta) {
    if (!view.Usable() || !(m_Span > 0.0) || rows.empty() || TileCount(rows) > kMaxCheckedTiles) return;
    const double dP = fov.end_phi - fov.begin_phi;
    const size_t samples = std::max<size_t>(1, size_t(std::ceil(dP / 0.1)));
    for (size_t k = 0; k < samples; ++k) m_Tilts.push_back(fov.begin_phi + dP * (double(k) + 0.5) / double(samples));

    // Rows are in order of tilt, so the samples a row reaches form a range, and so do the
    // rows that reach a sample.
    const double reach = view.Reach();
    m_First.resize(rows.size());
    m_Last.resize(rows.size());
    uint64_t circles = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      m_First[r] = size_t(std::lower_bound(m_Tilts.begin(), m_Tilts.end(), rows[r].tilt - reach) - m_Tilts.begin());
      m_Last[r] = size_t(std::upper_bound(m_Tilts.begin(), m_Tilts.end(), rows[r].tilt + reach) - m_Tilts.begin());
      circles += m_Last[r] - m_First[r];
    }
    if (circles > kMaxCheckedCircles) return;
    std::vector<Arc> arcs;
    m_Start.resize(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      view.Aim(rows[r].tilt);
      m_Start[r] = m_Offsets.size();
      for (size_t k = m_First[r]; k < m_Last[r]; ++k) {
        m_Offsets.push_back(uint32_t(m_Seen.size()));
        view.Arcs(m_Tilts[k], arcs);
        m_Seen.insert(m_Seen.end(), arcs.begin(), arcs.end());
      }
    }
    m_Offsets.push_back(uint32_t(m_Seen.size()));
    m_Checked = true;
  }

  // Raises the column counts of rows until every sampled tilt is covered or what is left
  // cannot be closed by columns.
  void CloseGaps(double overlap) {
    if (!m_Checked) return;
    // Raising a row moves its columns, which can open a gap at a tilt checked before: the
    // tilts are checked again until a whole pass raises nothing (counts only grow, up to the
    // plan's limit).
    for (bool raised = true; raised;) {
      raised = false;
      for (size_t k = 0; k < m_Tilts.size(); ++k)
        while (!Covers(k) && Raise(k, overlap)) raised = true;
    }
  }

 private:
  // The arcs that row r's tiles see at sample k, relative to their own pans.
  std::pair<const Arc*, const Arc*> Seen(size_t r, size_t k) const {
    if (k < m_First[r] || k >= m_Last[r]) return {nullptr, nullptr};
    const size_t i = m_Start[r] + (k - m_First[r]);
    return {m_Seen.data() + m_Offsets[i], m_Seen.data() + m_Offsets[i + 1]};
  }

  // The width of the arc that row r's tiles see around their own pans at sample k.
  double CentralWidth(size_t r, size_t k) const {
    const auto [begin, end] = Seen(r, k);
    return WidthAroundOwnPan(begin, end);
  }

  // Raises the first candidate row for a gap at sample k (the row whose band holds it, then
  // the others by their distance from it) whose tiles see their own pans there and whose
  // count at that width, with the overlap, is higher than its own. False when no row can be
  // raised.
  bool Raise(size_t k, double overlap) {
    const double tilt = m_Tilts[k];
    size_t own = 0;
    while (own + 1 < m_Rows.size() && tilt > (m_Rows[own].tilt + m_Rows[own + 1].tilt) / 2) ++own;
    std::vector<size_t> order(m_Rows.size());
    for (size_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      if ((x == own) != (y == own)) return x == own;
      return std::fabs(m_Rows[x].tilt - tilt) < std::fabs(m_Rows[y].tilt - tilt);
    });
    for (size_t r : order) {
      const double width = CentralWidth(r, k);
      uint32_t c;
      if (width > 0.0 && Count(m_Span / ((1 - overlap) * width), c) && c > m_Rows[r].columns) {
        m_Rows[r].columns = c;
        return true;
      }
    }
    return false;
  }

  // Whether the tiles of the rows cover the pan range on the circle of sample k.
  bool Covers(size_t k) {
    // A row whose arcs around its own pans are as wide as its columns' spacing covers alone.
    for (size_t r = 0; r < m_Rows.size(); ++r)
      if (const double width = CentralWidth(r, k); width > 0.0 && width * m_Rows[r].columns >= m_Span * (1 - 1e-12))
        return true;
    m_Arcs.clear();
    const bool circle = m_Span >= 360.0;
    for (size_t r = 0; r < m_Rows.size(); ++r) {
      const uint32_t n = m_Rows[r].columns;
      const auto [begin, end] = Seen(r, k);
      for (const Arc* arc = begin; arc != end; ++arc)
        for (uint32_t j = 0; j < n; ++j) {
          const double centre = n == 1 ? m_Span / 2 : (j + 0.5) * m_Span / n;
          for (double shift : {0.0, -360.0, 360.0}) {
            if (shift != 0.0 && !circle) break;
            m_Arcs.push_back({centre + arc->from + shift, centre + arc->to + shift});
          }
        }
    }
    std::sort(m_Arcs.begin(), m_Arcs.end(), [](const Arc& x, const Arc& y) { return x.from < y.from; });
    constexpr double kSlack = 1e-9;
    double covered = 0.0;
    for (const Arc& arc : m_Arcs) {
      if (arc.from > covered + kSlack) return false;
      covered = std::max(covered, arc.to);
      if (covered >= m_Span - kSlack) return true;
    }
    return false;
  }

  std::vector<PlannedRow>& m_Rows;
  double m_Span;
  bool m_Checked = false;
  std::vector<double> m_Tilts;         // the sampled tilts across begin_phi .. end_phi
  std::vector<size_t> m_First, m_Last;  // per row: the samples it reaches
  std::vector<size_t> m_Start;          // per row: its first entry in m_Offsets
  std::vector<uint32_t> m_Offsets;      // per row and reached sample: its first arc in m_Seen
  std::vector<Arc> m_Seen;
  std::vector<Arc> m_Arcs;
};

// Adjacent tiles of a row overlap on the row's own circle of tilt by the width a tile sees
// there less the spacing of the columns. The counts above can leave less than the overlap's
// share of that width: the legacy grid with multirow counts a row at tilt 0 half a row away
// from the horizon (up to cos 90 = 0 between two pole rows), and a row raised to close a gap
// is counted from the width it sees at the gap. Alignment needs the overlap at every seam, so
// a row whose seams fall short gets the fewest columns that keep it; every other row keeps
// its count, and a row of one tile has no seam. True when a row was raised; a count beyond
// the plan's limit becomes kMaxShots + 1, which refuses the plan.
bool KeepSeamOverlap(TileView& view, double span, double overlap, std::vector<PlannedRow>& rows) {
  if (!view.Usable() || !(span > 0.0)) return false;
  bool raised = false;
  std::vector<Arc> arcs;
  for (PlannedRow& row : rows) {
    if (row.columns < 2) continue;
    view.Aim(row.tilt);
    view.Arcs(row.tilt, arcs);
    const double width = WidthAroundOwnPan(arcs.data(), arcs.data() + arcs.size());
    // The longest spacing that keeps the overlap, with room for rounding (a plan whose
    // spacing is exactly this long keeps its count).
    const double longest = (1 - overlap) * width * (1 + 1e-12);
    if (!(longest > 0.0) || span / row.columns <= longest) continue;
    uint32_t c;
    row.columns = Count(span / longest, c) ? c : kMaxShots + 1;
    raised = true;
  }
  return raised;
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
  TileView view(lens_model, a, b);
  RowCoverage coverage(fov, view, plan.rows);
  coverage.CloseGaps(o);
  if (KeepSeamOverlap(view, dT, o, plan.rows)) {
    if (TileCount(plan.rows) > kMaxShots) return 0;
    coverage.CloseGaps(o);  // the raised rows' tiles moved
  }
  const uint64_t total = TileCount(plan.rows);
  uint32_t widest = 0;
  for (const PlannedRow& row : plan.rows) widest = std::max(widest, row.columns);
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
    TARVENPanoramaImage fresh;
    fresh.orientation = camera.orientation == 1 ? 0 : 1;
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
        TARVENPanoramaBracketing* bracket = MakeBracket(images, hdri.order, hdri.step, fresh);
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

  // Merge in one walk down the list: the first tile of a position is locked where the walk
  // meets it and stays locked, with an index of its brackets, until its last later tile has
  // gone into it; each later tile, met in list order, goes into it at once. Each tile is
  // reached by index one place after the last (the list finds that in one step), and each
  // merge costs its own brackets only, so the merge takes n log n for n tiles.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> lastLater(n, kNone);  // of a first tile: its last later tile
  for (uint32_t j = 0; j < n; ++j)
    if (into[j] != j) lastLater[into[j]] = j;
  std::vector<std::unique_ptr<BracketMerger>> mergers(n);
  std::vector<bool> removed(n, false);
  uint32_t at = 0;  // the walk's index in the list as it is now
  for (uint32_t t = 0; t < n; ++t) {
    if (into[t] == t) {
      if (lastLater[t] != kNone && lockAt(at, tiles[t])) mergers[t] = std::make_unique<BracketMerger>(*tiles[t]);
      ++at;
      continue;
    }
    const uint32_t i = into[t];
    TARVENPanoramaTile* gone = tiles[t];
    if (mergers[i] && lockAt(at, gone)) {
      LeaveChanging();
      ExcludeItem(gone, false);
      GoChanging();
      mergers[i]->Add(*gone);
      gone->Unlock();
      delete gone;
      removed[t] = true;
    } else {
      into[t] = t;  // stays where it is
      ++at;
    }
    if (t == lastLater[i] && mergers[i]) {
      mergers[i].reset();
      tiles[i]->Unlock();
    }
  }
  std::vector<uint32_t> removedBefore(n + 1, 0);  // removed tiles with a smaller index
  uint32_t removedCount = 0;
  for (uint32_t j = 0; j < n; ++j) {
    removedBefore[j] = removedCount;
    if (removed[j]) ++removedCount;
  }
  removedBefore[n] = removedCount;
  const uint32_t removedTotal = removedCount;

  // The path: a node of a merged tile names the tile it went into; the others move down by
  // the tiles removed before theirs (all of them for numbers beyond the list).
  if (removedTotal > 0) {
    const auto renumber = [&](uint32_t t) {
      if (t >= n) return t - removedTotal;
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
