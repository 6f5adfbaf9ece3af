// Extrema of the band-pass stack: the search the node uses with its paraboloid fit, the
// circular extremum maps, and the second detector with its 3 x 3 refinement.
#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include "PluginCommon/Fit.h"
#include "PluginCommon/Filters.h"
#include "RasterImage/RasterImage.h"
#include "ScaleSpaceModule/KernelTable.h"
#include "ScaleSpaceModule/PictureProcessScaleSpace.h"

namespace {

// Rolling window of three rows (y - 1, y, y + 1) of three images, read as grey doubles.
class ThreeBands {
 public:
  // The buffer holds nine rows of one width: three slots for each of the three images, image after
  // image. The images are only referred to, so they must outlive the window.
  ThreeBands(RasterImage* prev, RasterImage* cur, RasterImage* next, int32_t width)
      : m_Images{prev, cur, next}, m_Width(width), m_Rows(9 * static_cast<size_t>(width)) {}
  // Reads row y of each image.
  void Take(int32_t y) {
    for (int i = 0; i < 3; ++i) m_Images[i]->GetHLine(Row(i, y), 0, m_Width - 1, y);
  }
  // Row y lives in slot y mod 3 of its image, and the added 3 keeps a negative y in range (-1
  // gives slot 2). Image 1, row 4 is therefore row 4 of the buffer. A pointer stays good until
  // Take(y + 3) overwrites the slot, so after Take(S + 1) rows S - 1 to S + 1 are all present.
  double* Row(int image, int32_t y) {
    return m_Rows.data() + (static_cast<size_t>(image) * 3 + static_cast<size_t>(((y % 3) + 3) % 3)) * m_Width;
  }

 private:
  RasterImage* m_Images[3];
  int32_t m_Width;
  std::vector<double> m_Rows;
};

}  // namespace

bool PictureProcessScaleSpace::SearchCandidates(RasterImage* prev, RasterImage* cur, RasterImage* next,
                                                IFList& maxima, IFList& minima, double scale, double factor) {
  if (!prev || !cur || !next) return false;
  const int32_t W = int32_t(cur->GetWidth()), H = int32_t(cur->GetHeight());
  // Without an inner pixel there is nothing to compare, which counts as success with no extrema.
  if (W < 3 || H < 3) return true;
  ThreeBands rows(prev, cur, next, W);
  // Rows 0 and 1 must be in the window before the loop, because each pass adds row S + 1 alone.
  rows.Take(0);
  rows.Take(1);
  IFFeature feature;
  double key[9];
  for (int32_t S = 1; S <= H - 2; ++S) {
    rows.Take(S + 1);
    const double* centre = rows.Row(1, S);
    for (int32_t j = 1; j <= W - 2; ++j) {
      const double c = centre[j];
      // The bands store a zero response as grey 0.5, so 2 * (c - 0.5) recovers the signed
      // response. A pixel of 0.500004 gives 8e-6 and is skipped.
      if (std::fabs(2 * (c - 0.5)) < 1e-5) continue;  // flat: no response
      bool greater = false, smaller = false;
      for (int i = 0; i < 3 && !(greater && smaller); ++i)
        for (int32_t yy = S - 1; yy <= S + 1; ++yy) {
          const double* r = rows.Row(i, yy);
          for (int32_t xx = j - 1; xx <= j + 1; ++xx) {
            if (i == 1 && yy == S && xx == j) continue;
            greater |= r[xx] > c;
            smaller |= r[xx] < c;
          }
        }
      // A maximum has no greater and some smaller neighbour; otherwise a minimum has no
      // smaller one (all-equal neighbours count as a minimum).
      const bool maximum = !greater && smaller;
      // Equal neighbours do not rule a pixel out, so two touching pixels of the same peak value
      // can both pass.
      if (!maximum && smaller) continue;
      double dx, dy, theta, r1, r2;
      if (!ElPa_wLSI_App(j, S, cur, dx, dy, theta, r1, r2)) continue;
      // The fitted centre may lie at most one pixel from the sample. Written as a negated range,
      // the test also drops a NaN offset, which would pass a plain "outside" comparison.
      if (!(dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1)) continue;
      // Maps a pixel centre of the reduced octave to the input image. With factor 2, column 3 and
      // no offset this gives 6 + 1 - 0.5 = 6.5, the middle of the input columns 6 and 7 it covers.
      feature.x = (j + dx) * factor + factor / 2 - 0.5;
      feature.y = (S + dy) * factor + factor / 2 - 0.5;
      // Entries 4 to 7 are not set below and stay zero in the stored key.
      std::fill(std::begin(key), std::end(key), 0.0);
      key[0] = scale;
      key[1] = theta;
      key[2] = r2 * factor;
      key[3] = r1 * factor;
      key[8] = 2 * (c - 0.5);
      feature.SetKey(key, int32_t(sizeof key));
      (maximum ? maxima : minima).Add(&feature);
    }
  }
  return true;
}

bool PictureProcessScaleSpace::ElPa_wLSI_App(int32_t x, int32_t y, RasterImage* image, double& dx, double& dy,
                                            double& theta, double& r1, double& r2) {
  return igplugin::FitPatch(x, y, image, dx, dy, theta, r1, r2);
}

void PictureProcessScaleSpace::ExtremaMaps(RasterImage* maxMap, RasterImage* minMap, RasterImage* src, double radius) {
  // The negated comparisons also turn away a NaN radius, which must not reach the conversion to an
  // integer below.
  if (!maxMap || !minMap || !src || !(radius >= 0) || !(radius <= igplugin::kMaxKernelRadius)) return;
  const int32_t W = int32_t(src->GetWidth()), H = int32_t(src->GetHeight());
  if (W <= 0 || H <= 0) return;
  const int32_t a = int32_t(std::ceil(radius)), n = 2 * a + 1;
  std::vector<std::pair<int32_t, int32_t>> disc;
  // The disc is listed once as offsets, so the pixel loop needs no distance test. Radius 1.5 gives
  // a = 2 but keeps just the 9 offsets of the 3 x 3 block: the corners lie at 1.414, the next
  // column at 2.
  for (int32_t dy = -a; dy <= a; ++dy)
    for (int32_t dx = -a; dx <= a; ++dx)
      if (std::sqrt(double(dx) * dx + double(dy) * dy) <= radius) disc.emplace_back(dx, dy);
  const size_t extent = static_cast<size_t>(W) + 2 * static_cast<size_t>(a);
  std::vector<double> ring(static_cast<size_t>(n) * extent), hi(static_cast<size_t>(W)), lo(static_cast<size_t>(W));
  auto row = [&](int64_t y) { return ring.data() + igplugin::RingSlot(y, n) * extent; };
  // Loads rows -a to a - 1; the main loop then adds row y + a, which completes the 2a + 1 rows
  // needed around y.
  for (int32_t y = -a; y < a; ++y) src->GetHLine(row(y), -a, W + a - 1, y);
  for (int32_t y = 0; y < H; ++y) {
    if (m_Abort) return;
    src->GetHLine(row(y + a), -a, W + a - 1, y + a);
    for (int32_t x = 0; x < W; ++x) {
      if (m_Abort) return;
      double mx = -HUGE_VAL, mn = HUGE_VAL;
      for (const auto& [dx, dy] : disc) {
        // A buffered line starts at column -a, hence the added a in the index.
        const double v = row(y + dy)[x + a + dx];
        mx = std::max(mx, v);
        mn = std::min(mn, v);
      }
      hi[static_cast<size_t>(x)] = mx;
      lo[static_cast<size_t>(x)] = mn;
    }
    maxMap->SetHLine(hi.data(), 0, W - 1, y);
    minMap->SetHLine(lo.data(), 0, W - 1, y);
  }
}

bool PictureProcessScaleSpace::SearchExtremas(RasterImage* prev, RasterImage* cur, RasterImage* next, IFList&) {
  if (!prev || !cur || !next) return false;
  const int32_t W = int32_t(cur->GetWidth()), H = int32_t(cur->GetHeight());
  if (W < 3 || H < 3) return true;
  ThreeBands rows(prev, cur, next, W);
  rows.Take(0);
  rows.Take(1);
  for (int32_t S = 1; S <= H - 2; ++S) {
    rows.Take(S + 1);
    for (int32_t j = 1; j <= W - 2; ++j) {
      const double c = rows.Row(1, S)[j];
      // One equal neighbour clears both flags, so unlike SearchCandidates a plateau yields nothing
      // here.
      bool above = true, below = true;  // strictly above / below every neighbour
      for (int i = 0; i < 3; ++i)
        for (int32_t yy = S - 1; yy <= S + 1; ++yy)
          for (int32_t xx = j - 1; xx <= j + 1; ++xx) {
            if (i == 1 && yy == S && xx == j) continue;
            const double v = rows.Row(i, yy)[xx];
            above &= c > v;
            below &= c < v;
          }
      if (!above && !below) continue;
      double samples[9];
      for (int k = 0; k < 9; ++k) {
        const double v = rows.Row(1, S - 1 + k / 3)[j - 1 + k % 3];
        // RefineExtremum can only climb, so a minimum is turned upside down: grey 0.3 becomes 0.2,
        // a peak above its neighbours.
        samples[k] = above ? v - 0.5 : 0.5 - v;
      }
      // The refined extremum is computed; what to keep of it is not settled, so nothing is
      // stored.
      double x, y, curvature, w1, w2;
      RefineExtremum(samples, x, y, curvature, w1, w2);
    }
  }
  return true;
}

bool RefineExtremum(const double s[9], double& x, double& y, double& curvature, double& w1, double& w2) {
  // Coefficients of the surface through all nine samples, with the centre at (0, 0), s[5] at (1,
  // 0) and s[7] at (0, 1). For a middle row 0.1, 0.3, 0.2, cx is 0.05 and cxx is -0.15.
  const double c0 = s[4], cx = (s[5] - s[3]) / 2, cy = (s[7] - s[1]) / 2;
  const double cxx = s[3] / 2 - s[4] + s[5] / 2, cyy = s[1] / 2 - s[4] + s[7] / 2;
  const double cxy = (s[0] - s[2] - s[6] + s[8]) / 4;
  const double cxxy = (-s[0] + 2 * s[1] - s[2] + s[6] - 2 * s[7] + s[8]) / 4;
  const double cxyy = (-s[0] + s[2] + 2 * s[3] - 2 * s[5] - s[6] + s[8]) / 4;
  const double cxxyy = (s[0] - 2 * s[1] + s[2] - 2 * s[3] + 4 * s[4] - 2 * s[5] + s[6] - 2 * s[7] + s[8]) / 4;
  auto f = [&](double u, double v) {
    return c0 + cx * u + cy * v + cxx * u * u + cyy * v * v + cxy * u * v + cxxy * u * u * v + cxyy * u * v * v +
           cxxyy * u * u * v * v;
  };
  // Climb along x and y in turn; every queued point raises the best value. A surface that
  // rises without bound would keep it climbing: the steps are bounded.
  constexpr int kMaxSteps = 64;
  std::deque<std::pair<double, double>> queue{{0.0, 0.0}};
  double best = f(0, 0), px = 0, py = 0;
  for (int step = 0; step < kMaxSteps && !queue.empty(); ++step) {
    // Each queued point raised the best value, so when the queue runs empty the point popped last
    // is the highest one found.
    std::tie(px, py) = queue.front();
    queue.pop_front();
    const double denX = 2 * (cxx + cxxy * py + cxxyy * py * py);
    // With one coordinate fixed the surface is a parabola, whose turning point is solved directly;
    // a zero denominator means there is none. In the example above the first step goes to 0.05 /
    // 0.3 = 0.167. If the turning point is a lowest point, the test against best rejects it.
    if (denX != 0) {
      const double nx = -(cx + cxy * py + cxyy * py * py) / denX;
      const double v = f(nx, py);
      if (nx != px && v > best) {
        best = v;
        queue.emplace_back(nx, py);
      }
    }
    const double denY = 2 * (cyy + cxyy * px + cxxyy * px * px);
    if (denY != 0) {
      const double ny = -(cy + cxy * px + cxxy * px * px) / denY;
      const double v = f(px, ny);
      if (ny != py && v > best) {
        best = v;
        queue.emplace_back(px, ny);
      }
    }
  }
  const double gx = cx + 2 * cxx * px + cxy * py + 2 * cxxy * px * py + cxyy * py * py + 2 * cxxyy * px * py * py;
  const double gy = cy + 2 * cyy * py + cxy * px + cxxy * px * px + 2 * cxyy * px * py + 2 * cxxyy * px * px * py;
  // Compares the squared length, so 1e-4 stands for 1e-2. It turns down a climb cut off on a
  // slope, and a NaN gradient too.
  if (!(gx * gx + gy * gy < 1e-4)) return false;
  const double fxx = 2 * (cxx + cxxy * py + cxxyy * py * py), fyy = 2 * (cyy + cxyy * px + cxxyy * px * px);
  const double value = f(px, py);
  // For a value of 0.3 and fxx = -0.3 the width is sqrt(1 + 2) = 1.73. A zero second derivative or
  // a negative root shows up as a result that is not finite and is caught below.
  const double results[5] = {px, py, std::sqrt(fxx * fxx + fyy * fyy), std::sqrt(1 - 2 * value / fxx),
                             std::sqrt(1 - 2 * value / fyy)};
  for (double r : results)
    if (!std::isfinite(r)) return false;
  // The outputs are written only on success; after a false return the caller's variables are
  // unchanged.
  x = results[0];
  y = results[1];
  curvature = results[2];
  w1 = results[3];
  w2 = results[4];
  return true;
}
