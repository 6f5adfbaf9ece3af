// The small fits without allocation against the general fits they stand in for: the same
// planes, surfaces and zeros within rounding, and exactly the general fit wherever that one
// must decide (degenerate or rank-deficient sets).
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duduvur/Plane.h"
#include "Duduvur/Polynomial.h"
#include "NumpyOracle.h"

using duduvur::hyperbinom;
using duduvur::plane;
using duduvur::polarvector3d;
using duduvur::vector3d;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Weights along one side of a 5 x 5 window. The product of a column and a row entry weighs a
// point, from 1 at the centre down to 1/256 at a corner.
constexpr double kKernel[5] = {1.0 / 16.0, 0.5, 1.0, 0.5, 1.0 / 16.0};

// Compares bits, not values: even a difference in the last digit or in the sign of a zero counts.
// It serves where the small fit must return the general result itself.
bool Same(const vector3d& a, const vector3d& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The product of two vectors is their dot product, so d * d is the squared length.
double Distance(const vector3d& a, const vector3d& b) {
  const vector3d d = a - b;
  return std::sqrt(d * d);
}

// A 5 x 5 window of a scanned surface as the smoothing filter sees it: grid spacings
// (sx, sy) across a patch at distance `range`, tilted, curved and noisy along z.
std::vector<vector3d> Window(std::mt19937_64& rng, double range, double sx, double sy,
                             double noise) {
  std::normal_distribution<double> n(0.0, noise);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Declarators are initialised from left to right, so the draws come in a fixed order. Reordering
  // them would give different windows for the same seed.
  const double az = u(rng) * 3.0, el = u(rng) * 1.2, tilt = u(rng) * 0.8, bend = u(rng) * 0.01;
  const vector3d centre(polarvector3d(az, el, range));
  // The surface normal is turned away from the direction of the centre by up to 0.8 in azimuth and
  // 0.5 in elevation, so windows are seen obliquely as well as head-on.
  const vector3d normal(polarvector3d(az + tilt, el + u(rng) * 0.5, 1.0));
  const plane frame(centre, normal);
  std::vector<vector3d> points;
  // Columns form the outer loop, so point k belongs to column k / 5 and row k % 5. The kernel
  // weights in the surface test depend on this order.
  for (int c = 0; c < 5; ++c)
    for (int r = 0; r < 5; ++r) {
      const double x = (c - 2) * sx, y = (r - 2) * sy;
      // A saddle whose curvature has opposite signs along the two axes, plus noise along the
      // normal.
      const double z = bend * (x * x - y * y) + n(rng);
      points.push_back(centre + frame.axis1 * x + frame.axis2 * y + frame.normal * z);
    }
  return points;
}

// Points in a fit's own frame: in-plane coordinates and the height along the normal.
std::vector<vector3d> Local(const std::vector<vector3d>& points, const plane& p) {
  std::vector<vector3d> local;
  for (const vector3d& q : points) {
    // Dot products with the frame's axes give the coordinates, which presumes unit axes at right
    // angles; the result is then a height z over the in-plane x and y.
    const vector3d d = q - p.point;
    local.emplace_back(d * p.axis1, d * p.axis2, d * p.normal);
  }
  return local;
}

// The table is stored with the power of x running fastest: for grade 2, the cells 0 to 3 are 1, x,
// y and xy. It sums the whole square, so a stray value in a cell that should be 0 would show up in
// the height.
double Height(const double* coef, uint32_t grade, double x, double y) {
  double v = 0.0;
  for (uint32_t j = 0; j < grade; ++j)
    for (uint32_t i = 0; i < grade; ++i)
      v += coef[i + grade * j] * std::pow(x, i) * std::pow(y, j);
  return v;
}

// binom::find_zero as it sampled before: one sample at a time.
bool ZeroOneAtATime(const std::vector<double>& c, double from, double to, double step,
                    double precision, double& zero) {
  auto f = [&](double x) {
    double v = 0.0;
    for (size_t i = c.size(); i-- > 0;) v = v * x + c[i];
    return v;
  };
  // An empty list stays true here as well, so polynomials with no coefficients and those with only
  // zeros are both refused; otherwise every x would count as a zero.
  bool allZero = true;
  for (double v : c) allZero = allZero && v == 0.0;
  if (!std::isfinite(from) || !std::isfinite(to) || allZero) return false;
  const double length = std::fabs(to - from);
  // With equal bounds there is just one place to look, and only an exact zero there counts.
  if (length == 0.0) {
    if (f(from) != 0.0) return false;
    zero = from;
    return true;
  }
  const double dir = to >= from ? 1.0 : -1.0;
  // The negated comparison also catches NaN. An unusable or too wide step becomes the whole
  // length, leaving the two ends as the samples.
  if (!(step > 0.0) || !std::isfinite(step) || step > length) step = length;
  // Limits the search to about ten million samples: a length of 20 with a step of 1e-9 would need
  // 2e10, so the step becomes 2e-6.
  if (length / step > 1e7) step = length / 1e7;
  if (!(precision > 0.0)) precision = 1e-12 * length;
  // Rounds up so that the last, shorter interval is covered: length 20 and step 3 give 7 samples
  // after the start.
  const uint64_t n = static_cast<uint64_t>(std::ceil(length / step));
  double xa = from, fa = f(xa);
  if (fa == 0.0) {
    zero = xa;
    return true;
  }
  for (uint64_t k = 1; k <= n; ++k) {
    // Each position is computed from k instead of adding up steps, so rounding does not
    // accumulate, and the last sample is exactly `to`.
    double xb = k == n ? to : from + dir * static_cast<double>(k) * step;
    if (dir * (xb - to) > 0.0) xb = to;
    const double fb = f(xb);
    if (fb == 0.0) {
      zero = xb;
      return true;
    }
    // A sign change between neighbours encloses a zero. Samples that are NaN are left out because
    // their sign bit says nothing.
    if (!std::isnan(fa) && !std::isnan(fb) && std::signbit(fa) != std::signbit(fb)) {
      for (int it = 0; it < 2000 && std::fabs(xb - xa) >= precision; ++it) {
        const double xm = 0.5 * (xa + xb);
        // Once the midpoint equals an end, no double lies between them and halving further cannot
        // progress, however small the precision.
        if (xm == xa || xm == xb) break;
        const double fm = f(xm);
        if (fm == 0.0) {
          zero = xm;
          return true;
        }
        // xa keeps the sign it started with and xb the opposite one, so the zero stays enclosed.
        // The value at xb is not needed again and is not updated.
        if (std::signbit(fm) == std::signbit(fa)) {
          xa = xm;
          fa = fm;
        } else {
          xb = xm;
        }
      }
      zero = 0.5 * (xa + xb);
      return true;
    }
    xa = xb;
    fa = fb;
  }
  return false;
}

}  // namespace

TEST(SmallFits, PlaneAgreesWithTheGeneralFit) {
  std::mt19937_64 rng(5);
  double worst = 0.0;
  for (int t = 0; t < 3000; ++t) {
    // The periods of 12, 9, 5 and 4 mix ranges from 500 to 6000 with different spacings and noise
    // levels.
    const double range = 500.0 + 500.0 * (t % 12);
    const auto points = Window(rng, range, 4.0 + t % 9, 3.0 + t % 5, 0.5 + t % 4);
    plane small;
    double scatter[6];
    ASSERT_TRUE(duduvur::fitplane(points.data(), 25, small, scatter));
    const plane general(points.data(), 25);
    SCOPED_TRACE(t);
    // Directions are unit vectors and compared as they are, while the centroid error is divided by
    // the range because its rounding grows with the coordinates.
    worst = std::max({worst, Distance(small.normal, general.normal),
                      Distance(small.axis1, general.axis1), Distance(small.axis2, general.axis2),
                      Distance(small.point, general.point) / range});
    // The scatter matrix about the centroid.
    double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
    for (const vector3d& p : points) {
      const vector3d d = p - general.point;
      xx += d.x * d.x, yy += d.y * d.y, zz += d.z * d.z;
      xy += d.x * d.y, xz += d.x * d.z, yz += d.y * d.z;
    }
    // The order the scatter output has to follow: the three squares first, then xy, xz and yz. The
    // tolerance is relative to the trace, the total spread.
    const double expected[6] = {xx, yy, zz, xy, xz, yz};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(scatter[k], expected[k], 1e-9 * (xx + yy + zz));
  }
  EXPECT_LT(worst, 1e-10);
}

TEST(SmallFits, DegeneratePlanesAreTheGeneralFitExactly) {
  // Collinear, coincident, two or single points leave the normal undetermined, so some choice has
  // to be made, and it must be the general fit's choice to the last bit.
  const vector3d line[4] = {{1, 2, 3}, {2, 4, 6}, {3, 6, 9}, {4, 8, 12}};
  const vector3d same[3] = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
  const vector3d two[2] = {{0, 0, 1}, {1, 0, 1}};
  const vector3d one[1] = {{7, -2, 1}};
  const vector3d withNaN[5] = {{0, 0, 10}, {kNaN, 1, 1}, {1, 0, 10}, {0, 1, 10}, {1, 1, 10.5}};
  // A disc: the two largest spreads equal, the normal still clear.
  std::vector<vector3d> disc;
  // Twelve steps of about 30 degrees. With equal spreads in the plane the in-plane axes may point
  // anywhere, so only normal and centroid are compared for this set.
  for (int k = 0; k < 12; ++k) disc.emplace_back(std::cos(k * 0.5236), std::sin(k * 0.5236), 3.0);
  struct Case {
    const char* name;
    const vector3d* points;
    uint32_t count;
  } cases[] = {{"collinear", line, 4}, {"coincident", same, 3}, {"two", two, 2},
               {"one", one, 1},        {"with NaN", withNaN, 5}, {"disc", disc.data(), 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plane small;
    ASSERT_TRUE(duduvur::fitplane(c.points, c.count, small));
    const plane general(c.points, c.count);
    if (std::string(c.name) == "with NaN" || std::string(c.name) == "disc") {
      EXPECT_LT(Distance(small.normal, general.normal), 1e-12);
      EXPECT_LT(Distance(small.point, general.point), 1e-12);
    } else {
      EXPECT_TRUE(Same(small.normal, general.normal));
      EXPECT_TRUE(Same(small.point, general.point));
      EXPECT_TRUE(Same(small.axis1, general.axis1));
      EXPECT_TRUE(Same(small.axis2, general.axis2));
    }
  }
  plane p;
  // Filled with ones so that the zeros expected after the failed fit must have been written by it.
  double scatter[6] = {1, 1, 1, 1, 1, 1};
  const vector3d nothing[2] = {{kNaN, 0, 0}, {0, std::numeric_limits<double>::infinity(), 0}};
  EXPECT_FALSE(duduvur::fitplane(nothing, 2, p, scatter));
  EXPECT_FALSE(duduvur::fitplane(nullptr, 3, p));
  EXPECT_TRUE(Same(p.normal, vector3d()));
  for (double s : scatter) EXPECT_EQ(s, 0.0);
}

TEST(SmallFits, SurfaceAgreesWithTheGeneralFit) {
  std::mt19937_64 rng(11);
  double worst = 0.0;
  for (int t = 0; t < 2000; ++t) {
    // Cycles through grades 1 to 4, and coef holds the 16 cells of the largest.
    const uint32_t grade = 1 + t % 4;
    const auto points = Window(rng, 3000.0, 3.0 + t % 11, 2.0 + t % 7, 1.0 + t % 3);
    const plane frame(points.data(), 25);
    auto local = Local(points, frame);
    // Windows with points left out near edges, and an offset frame now and then.
    const uint32_t count = 25 - t % 9;
    if (t % 5 == 0)
      for (vector3d& q : local) q.x += 40.0;
    std::vector<double> weights;
    for (int k = 0; k < 25; ++k) weights.push_back(kKernel[k / 5] * kKernel[k % 5]);
    double coef[16];
    ASSERT_TRUE(duduvur::fitsurface(local.data(), weights.data(), count, grade, coef));
    hyperbinom general;
    ASSERT_TRUE(general.create(local.data(), weights.data(), count, grade));
    // Starts at 1 so that nearly flat windows are not judged by a tiny height.
    double scale = 1.0;
    for (uint32_t k = 0; k < count; ++k) scale = std::max(scale, std::fabs(local[k].z));
    // The surfaces agree where they are used: over the window.
    for (uint32_t k = 0; k < count; ++k) {
      // Values are compared instead of coefficients, because small changes in several coefficients
      // can cancel over the window.
      const double a = Height(coef, grade, local[k].x, local[k].y);
      const double b = general.func(local[k].x, local[k].y);
      worst = std::max(worst, std::fabs(a - b) / scale);
    }
    for (uint32_t j = 0; j < grade; ++j)
      for (uint32_t i = 0; i < grade; ++i)
        if (i + j >= grade) {
          EXPECT_EQ(coef[i + grade * j], 0.0);
        }
  }
  EXPECT_LT(worst, 1e-10);
}

TEST(SmallFits, SurfaceMatchesNumpyLstsq) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  std::vector<vector3d> pts;
  std::vector<double> w, design, rhs;
  for (int k = 0; k < 25; ++k) {
    const double x = (k % 5 - 2) * 9.0 + std::sin(k * 3.1) * 2, y = (k / 5 - 2) * 7.0 + std::cos(k);
    const double z = 0.03 * x * x - 0.02 * x * y + 0.4 * y + std::sin(k * 7.7) * 3;
    pts.emplace_back(x, y, z);
    w.push_back(kKernel[k / 5] * kKernel[k % 5]);
    // Rows and right-hand side take the square root of the weight, since lstsq squares the
    // residuals.
    const double sw = std::sqrt(w.back());
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i + j < 4; ++i) design.push_back(sw * std::pow(x, i) * std::pow(y, j));
    rhs.push_back(sw * z);
  }
  std::vector<double> expected;
  ASSERT_TRUE(duduvur_test::RunNumpy("out(np.linalg.lstsq(" +
                                         duduvur_test::NumpyMatrix(design, 25, 10) + ", " +
                                         duduvur_test::NumpyArray(rhs) + ", rcond=None)[0])",
                                     expected));
  ASSERT_EQ(expected.size(), 10u);
  double coef[16];
  ASSERT_TRUE(duduvur::fitsurface(pts.data(), w.data(), 25, 4, coef));
  size_t k = 0;
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t i = 0; i + j < 4; ++i, ++k)
      EXPECT_NEAR(coef[i + 4 * j], expected[k], 1e-10 * std::max(1.0, std::fabs(expected[k])));
}

TEST(SmallFits, SurfacesTheGeneralFitMustDecide) {
  std::vector<double> weights(80, 1.0);
  double coef[36];
  // Demands the same success flag and equal coefficients, without tolerance, including the unused
  // cells. It suits only sets the small fit passes on; where it solves the system itself, rounding
  // may differ.
  auto expectGeneral = [&](const std::vector<vector3d>& pts, const double* w, uint32_t grade) {
    hyperbinom general;
    const bool ok = general.create(pts.data(), w, static_cast<uint32_t>(pts.size()), grade);
    EXPECT_EQ(duduvur::fitsurface(pts.data(), w, static_cast<uint32_t>(pts.size()), grade, coef), ok);
    for (uint32_t j = 0; j < grade; ++j)
      for (uint32_t i = 0; i < grade; ++i) EXPECT_EQ(coef[i + grade * j], general.get(i, j));
  };
  // Fewer points than unknowns: the general fit's minimum-norm solution, exactly.
  expectGeneral({{1, 2, 3}, {2, 1, 0}, {0, 0, 1}}, weights.data(), 4);
  // All points on one line: rank deficient.
  std::vector<vector3d> line;
  for (int k = 0; k < 20; ++k) line.emplace_back(k, 2.0 * k, std::sin(k));
  expectGeneral(line, weights.data(), 3);
  // Far from the origin: a system too badly conditioned for the normal equations.
  std::vector<vector3d> far;
  // Grade 4 needs cubes, and (2e6)^3 is 8e18, while the points differ by only 4 in each direction.
  for (int k = 0; k < 25; ++k) far.emplace_back(1e6 + k % 5, 2e6 + k / 5, k * 0.1);
  expectGeneral(far, weights.data(), 4);
  // More points than the small fit takes, and grades above 4.
  std::vector<vector3d> many;
  for (int k = 0; k < 80; ++k) many.emplace_back(k % 9, k / 9, std::cos(k));
  expectGeneral(many, weights.data(), 4);
  // Only 40 of the points are passed, so this call tests the grade of 5 apart from the larger
  // count used just before.
  expectGeneral(std::vector<vector3d>(many.begin(), many.begin() + 40), weights.data(), 5);
  // Unusable points and weights are left out as the general fit leaves them out.
  std::vector<vector3d> mixed;
  std::vector<double> mw;
  for (int k = 0; k < 30; ++k) {
    mixed.emplace_back(k % 6, k / 6, 0.5 * k);
    mw.push_back(1.0);
  }
  // Four of the 30 points drop out: one for its height and three for weights of 0, -1 and NaN. The
  // 26 left are plenty for the six unknowns of grade 3, so the results agree within rounding.
  mixed[3].z = kNaN;
  mw[7] = 0.0;
  mw[9] = -1.0;
  mw[11] = kNaN;
  hyperbinom general;
  ASSERT_TRUE(general.create(mixed.data(), mw.data(), 30, 3));
  ASSERT_TRUE(duduvur::fitsurface(mixed.data(), mw.data(), 30, 3, coef));
  for (uint32_t j = 0; j < 3; ++j)
    for (uint32_t i = 0; i < 3; ++i) EXPECT_NEAR(coef[i + 3 * j], general.get(i, j), 1e-12);
  // Nothing to fit.
  EXPECT_FALSE(duduvur::fitsurface(mixed.data(), mw.data(), 30, 0, coef));
  EXPECT_FALSE(duduvur::fitsurface(nullptr, mw.data(), 30, 3, coef));
  EXPECT_FALSE(duduvur::fitsurface(mixed.data(), mw.data(), 30, 3, nullptr));
  const std::vector<double> zeros(30, 0.0);
  EXPECT_FALSE(duduvur::fitsurface(mixed.data(), zeros.data(), 30, 3, coef));
  // The successful fit above had filled these nine cells, so zeros here show that failing clears
  // the table of the requested grade.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(coef[k], 0.0);
}

TEST(SmallFits, ZerosAreThoseOfSamplingOneAtATime) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> n(0.0, 1.0);
  int found = 0;
  for (int t = 0; t < 5000; ++t) {
    // One to nine coefficients, scaled from 1e-3 to 1e3. Where a single coefficient is also set to
    // 0, the polynomial is zero everywhere and no zero may be reported.
    std::vector<double> c(1 + t % 9);
    for (double& v : c) v = n(rng) * std::pow(10.0, (t % 7) - 3);
    if (t % 13 == 0) c[0] = 0.0;  // a zero exactly at 0
    // Every third search runs downwards, from about 10 to about -10.
    const double from = (t % 3 == 0 ? 10.0 : -10.0) + n(rng), to = -from + n(rng);
    // Includes a step of 0 and one wider than the range, both of which fall back to the whole
    // length; every fourth precision is 0 for the same reason.
    const double steps[] = {0.5, 0.37, 3.0, 0.0, 100.0};
    const double step = steps[t % 5], precision = t % 4 == 0 ? 0.0 : 0.01;
    double expected = 99.0, zero = 99.0;
    const bool e = ZeroOneAtATime(c, from, to, step, precision, expected);
    SCOPED_TRACE(t);
    ASSERT_EQ(duduvur::find_zero(c.data(), static_cast<uint32_t>(c.size()), from, to, step,
                                 precision, zero),
              e);
    if (e) {
      // The zero must match bit for bit, so sampling in another way may not change which interval
      // is found or how it is halved.
      EXPECT_EQ(std::memcmp(&zero, &expected, sizeof zero), 0) << zero << " " << expected;
    }
    found += e;
  }
  // Guards against a run in which hardly any polynomial has a zero and the comparison above would
  // prove little.
  EXPECT_GT(found, 2000);
  double z = 5.0;
  // No coefficients at all: the null pointer comes with a count of 0, the search fails and the
  // output keeps its 5.
  EXPECT_FALSE(duduvur::find_zero(nullptr, 0, -1.0, 1.0, 0.5, 0.01, z));
  EXPECT_EQ(z, 5.0);
}
