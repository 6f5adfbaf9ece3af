/*
 * Checks the one-variable polynomial `binom` and the two-variable `hyperbinom`: their coefficient
 * tables, evaluation, copies, least-squares fits and zero search. Expected values come from
 * hand-made polynomials whose coefficients a fit has to give back, or from numpy through the
 * oracle helpers, and the numpy tests skip themselves where it is unavailable. Grade means the
 * number of coefficients per variable, so grade 3 reaches x^2. The `BinomFit` tests run once for
 * each of two fit methods, handed over as member pointers, so both have to meet the same
 * tolerances.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duduvur/Polynomial.h"
#include "NumpyOracle.h"

using duduvur::binom;
using duduvur::hyperbinom;
using duduvur::vector;
using duduvur::vector3d;

namespace {

constexpr double kPi = std::numbers::pi;

// Index i holds the factor of x^i, so {5, -3} is 5 - 3x. An empty list would demand that create(0)
// succeeds, so the zero table further down avoids this helper for its empty polynomial.
binom FromCoefficients(const std::vector<double>& c) {
  binom b;
  EXPECT_TRUE(b.create(static_cast<uint32_t>(c.size())));
  for (size_t i = 0; i < c.size(); ++i) b.set(static_cast<uint32_t>(i), c[i]);
  return b;
}

// Horner's rule from the highest power down: {1, 2, 3} at x = 2 gives 3, then 3*2+2 = 8, then
// 8*2+1 = 17. The loop tests i before decrementing it, so the unsigned index ends after 0 without
// wrapping, and an empty list yields 0.
double Eval(const std::vector<double>& c, double x) {
  double v = 0;
  for (size_t i = c.size(); i-- > 0;) v = v * x + c[i];
  return v;
}

// Deterministic noise without a generator.
double Noise(int k) { return std::sin(k * 12.9898) * 0.5; }

using FitFunction = bool (binom::*)(const vector*, uint32_t, uint32_t);

// One fit method under test. The name also becomes the suffix of the generated test names, so it
// must be unique and made of letters, digits or underscores.
struct FitCase {
  const char* name;
  FitFunction fit;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// FitCase; otherwise the parameter is printed as raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class BinomFit : public testing::TestWithParam<FitCase> {};

}  // namespace

TEST(Binom, CoefficientsEvaluationAndCopies) {
  // A default-constructed polynomial has no coefficients and evaluates to 0 everywhere.
  binom b;
  EXPECT_EQ(b.getcofcnt(), 0u);
  EXPECT_EQ(b.func(3.0), 0.0);
  ASSERT_TRUE(b.create(3));
  EXPECT_EQ(b.getcofcnt(), 3u);
  EXPECT_TRUE(b.set(0, 1.0));
  EXPECT_TRUE(b.set(2, -2.0));
  EXPECT_FALSE(b.set(3, 5.0));  // beyond the coefficients: nothing changes
  EXPECT_EQ(b.getcofcnt(), 3u);
  EXPECT_EQ(b.get(2), -2.0);
  // Reading past the end gives 0 and, unlike a failed create, is no error the caller can see.
  EXPECT_EQ(b.get(7), 0.0);
  EXPECT_DOUBLE_EQ(b.func(3.0), 1.0 - 18.0);

  // Copy constructor, assignment and copy() must each give independent storage: after the source's
  // constant becomes 100, all three still have to read 1.
  binom c(b), d, e;
  d = b;
  e.copy(b);
  b.set(0, 100.0);
  EXPECT_EQ(c.get(0), 1.0);
  EXPECT_EQ(d.get(0), 1.0);
  EXPECT_EQ(e.get(0), 1.0);
  // Copying onto itself must not release the coefficients before they are read.
  e.copy(e);
  EXPECT_EQ(e.getcofcnt(), 3u);

  // empty() is virtual and empties the polynomial.
  binom* base = &c;
  base->empty();
  EXPECT_EQ(c.getcofcnt(), 0u);
  // Creating again after emptying starts from zeros; the constant 1 held before must not reappear.
  ASSERT_TRUE(c.create(2));
  EXPECT_EQ(c.get(0), 0.0);
}

TEST(Binom, DerivativeAndShift) {
  const binom p = FromCoefficients({5, -3, 2, 4});  // 5 - 3x + 2x^2 + 4x^3
  binom d;
  // Each factor moves down one power and is multiplied by its old exponent: -3, 2*2 = 4, 3*4 = 12,
  // so four coefficients become three.
  p.func_1(d);
  ASSERT_EQ(d.getcofcnt(), 3u);
  EXPECT_EQ(d.get(0), -3.0);
  EXPECT_EQ(d.get(1), 4.0);
  EXPECT_EQ(d.get(2), 12.0);
  // Source and destination are the same object here, so the result must not depend on coefficients
  // already overwritten or on a table already resized.
  binom self = p;
  self.func_1(self);  // into itself
  EXPECT_EQ(self.getcofcnt(), 3u);
  EXPECT_EQ(self.get(2), 12.0);
  // The derivative of a constant keeps one coefficient, 0, while that of an empty polynomial is
  // empty. Since d still holds an earlier result each time, this also shows that the old size is
  // replaced.
  const binom constant = FromCoefficients({7});
  constant.func_1(d);
  ASSERT_EQ(d.getcofcnt(), 1u);
  EXPECT_EQ(d.get(0), 0.0);
  binom().func_1(d);
  EXPECT_EQ(d.getcofcnt(), 0u);

  // The shift is added to the constant term alone. An empty polynomial has none, so shifting it
  // has to create a single coefficient, which makes it the constant 4.
  binom s = p;
  s.shift_v(-2.5);
  EXPECT_DOUBLE_EQ(s.func(1.5), p.func(1.5) - 2.5);
  binom empty;
  empty.shift_v(4.0);
  ASSERT_EQ(empty.getcofcnt(), 1u);
  EXPECT_EQ(empty.func(10.0), 4.0);
}

TEST_P(BinomFit, RecoversExactPolynomials) {
  const FitFunction fit = GetParam().fit;
  // Straight line of the head motion over large laser times (ms): column scaling matters.
  {
    std::vector<vector> pts;
    for (int k = 0; k < 50; ++k) {
      // The times cover only about 60,000 ms but lie 3.2 million from zero, so the constant is a
      // far extrapolation: a slope error of 1e-12 alone would move it by 3.2e-6, more than the
      // 1e-6 allowed below.
      const double t = 3.2e6 + k * 1234.5;
      pts.emplace_back(t, -12.5 + 0.0125 * t);
    }
    binom b;
    ASSERT_TRUE((b.*fit)(pts.data(), 50, 2));
    ASSERT_EQ(b.getcofcnt(), 2u);
    EXPECT_NEAR(b.get(0), -12.5, 1e-6);
    EXPECT_NEAR(b.get(1), 0.0125, 1e-12);
  }
  // Grade 10 (ten coefficients, up to x^9) over an angle range.
  {
    const std::vector<double> c = {0.01, 800, 0, 120, 0, 35, 0, -4, 0.5, 0.25};
    std::vector<vector> pts;
    for (int k = 0; k <= 60; ++k) {
      // 61 evenly spaced angles from -1.2 through 0 at k = 30 to 1.2, well more than the ten
      // unknowns.
      const double a = -1.2 + 2.4 * k / 60.0;
      pts.emplace_back(a, Eval(c, a));
    }
    binom b;
    ASSERT_TRUE((b.*fit)(pts.data(), static_cast<uint32_t>(pts.size()), 10));
    ASSERT_EQ(b.getcofcnt(), 10u);
    // The bound is absolute, 8e-5, taken from the largest factor 800. A relative bound would be
    // useless for the factors that are exactly 0.
    for (uint32_t i = 0; i < 10; ++i) EXPECT_NEAR(b.get(i), c[i], 1e-7 * 800) << i;
  }
}

TEST_P(BinomFit, MatchesNumpyPolyfit) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  const FitFunction fit = GetParam().fit;
  // Grade counts coefficients while np.polyfit takes the degree, hence grade - 1 in the script.
  // numpy also returns the highest power first, and [::-1] turns that into the order of get().
  for (uint32_t grade : {2u, 3u, 5u, 10u}) {
    SCOPED_TRACE(grade);
    std::vector<vector> pts;
    std::vector<double> xs, ys;
    for (int k = 0; k < 40; ++k) {
      const double x = -0.9 + 1.7 * k / 39.0;
      // A tangent with noise is no polynomial, so the fit leaves residuals and has to find the
      // true least-squares optimum instead of merely interpolating. The x range, -0.9 to 0.8,
      // stays clear of the poles at +-pi/2.
      const double y = 300 * std::tan(x) + Noise(k);
      pts.emplace_back(x, y);
      xs.push_back(x);
      ys.push_back(y);
    }
    std::vector<double> expected;
    ASSERT_TRUE(duduvur_test::RunNumpy("out(np.polyfit(" + duduvur_test::NumpyArray(xs) + ", " +
                                           duduvur_test::NumpyArray(ys) + ", " +
                                           std::to_string(grade - 1) + ")[::-1])",
                                       expected));
    ASSERT_EQ(expected.size(), grade);
    binom b;
    ASSERT_TRUE((b.*fit)(pts.data(), static_cast<uint32_t>(pts.size()), grade));
    for (uint32_t i = 0; i < grade; ++i)
      EXPECT_NEAR(b.get(i), expected[i], 1e-7 * std::max(1.0, std::fabs(expected[i]))) << i;
  }
}

TEST_P(BinomFit, RepeatedPointsActAsWeights) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  // A line of grey values where known points are entered several times.
  const double line[] = {10, 40, 35, 90, 120, 100, 160};
  const int times[] = {1, 3, 1, 5, 1, 2, 4};
  std::vector<vector> pts;
  std::vector<double> xs, ys, ws;
  for (int i = 0; i < 7; ++i) {
    for (int r = 0; r < times[i]; ++r) pts.emplace_back(i, line[i]);
    xs.push_back(i);
    ys.push_back(line[i]);
    // np.polyfit multiplies the residual by w before squaring. A point entered 5 times adds 5 r^2,
    // so its weight must be sqrt(5), not 5.
    ws.push_back(std::sqrt(static_cast<double>(times[i])));
  }
  std::vector<double> expected;
  ASSERT_TRUE(duduvur_test::RunNumpy("out(np.polyfit(" + duduvur_test::NumpyArray(xs) + ", " +
                                         duduvur_test::NumpyArray(ys) + ", 2, w=" +
                                         duduvur_test::NumpyArray(ws) + ")[::-1])",
                                     expected));
  binom b;
  ASSERT_TRUE((b.*GetParam().fit)(pts.data(), static_cast<uint32_t>(pts.size()), 3));
  // Grade 3 here matches degree 2 in the script. The tolerance is scaled by 160, the largest grey
  // value.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_NEAR(b.get(i), expected[i], 1e-9 * 160) << i;
}

TEST_P(BinomFit, FailuresAndSparseData) {
  const FitFunction fit = GetParam().fit;
  // Starts with two coefficients so that a count of 0 after a failed fit proves the old polynomial
  // was dropped and not kept.
  binom b = FromCoefficients({1, 2});
  // Only the first point is usable: the second has a NaN abscissa, the third an infinite ordinate.
  // Passing p + 1 below therefore leaves nothing to fit.
  const vector p[] = {{1, 2}, {std::nan(""), 3}, {2, std::numeric_limits<double>::infinity()}};
  EXPECT_FALSE((b.*fit)(p, 3, 0));  // grade 0
  EXPECT_EQ(b.getcofcnt(), 0u);
  EXPECT_FALSE((b.*fit)(nullptr, 3, 2));
  EXPECT_FALSE((b.*fit)(p + 1, 2, 2));  // no usable point
  EXPECT_EQ(b.getcofcnt(), 0u);
  // One usable point and two unknowns: a minimum-norm fit that passes through it.
  ASSERT_TRUE((b.*fit)(p, 3, 2));
  EXPECT_EQ(b.getcofcnt(), 2u);
  EXPECT_NEAR(b.func(1.0), 2.0, 1e-12);
  // Fewer distinct points than coefficients still interpolate them.
  const vector three[] = {{-1, 1}, {0, 0}, {2, 4}};
  // Three points cannot fix six coefficients, so many solutions exist. Only the values at the
  // points are checked, not the coefficients, though the count must still be the requested 6.
  ASSERT_TRUE((b.*fit)(three, 3, 6));
  EXPECT_EQ(b.getcofcnt(), 6u);
  for (const vector& q : three) EXPECT_NEAR(b.func(q.x), q.y, 1e-9);
  // All points at the same x: a constant through their mean.
  const vector same[] = {{2, 1}, {2, 3}};
  // With one coefficient the least-squares constant is the mean of the ordinates, (1 + 3) / 2 = 2.
  ASSERT_TRUE((b.*fit)(same, 2, 1));
  EXPECT_NEAR(b.get(0), 2.0, 1e-12);
}

// `&binom::create` names an overloaded method; the type of the `fit` member selects the overload
// taking points, count and grade. The lambda gives test names ending in /create and /createtan.
INSTANTIATE_TEST_SUITE_P(Fits, BinomFit,
                         testing::Values(FitCase{"create", &binom::create},
                                         FitCase{"createtan", &binom::createtan}),
                         [](const testing::TestParamInfo<FitCase>& i) { return i.param.name; });

TEST(Binom, FindZeroTable) {
  // The search runs from `from` towards `to`, so the same polynomial (x - 0.5)(x + 0.2) gives -0.2
  // upwards and 0.5 downwards. A double root is reported only if a sample hits it: (x - 0.1)^2 is
  // positive at 0, 0.3, 0.6, 0.9 and 1, so nothing is found. Unusable steps or precisions still
  // have to find the zero, and a step of 1e-300 must not lead to a practically endless loop.
  // `zero` is unused where `found` is false.
  struct Case {
    const char* name;
    std::vector<double> coef;
    double from, to, step, precision;
    bool found;
    double zero;
  } cases[] = {
      {"simple root", {-0.6, 1.7, 1}, -1, 1, 0.1, 1e-9, true, 0.3},  // (x - 0.3)(x + 2)
      {"first from the start", {-0.1, -0.3, 1}, -1, 1, 0.05, 1e-9, true, -0.2},
      {"downwards", {-0.1, -0.3, 1}, 1, -1, 0.05, 1e-9, true, 0.5},
      {"zero at a sample", {-0.5, 1}, 0, 1, 0.25, 1e-9, true, 0.5},
      {"zero at the start", {-0.25, 1}, 0.25, 1, 0.1, 1e-9, true, 0.25},
      {"zero at the end", {-1, 1}, 0, 1, 0.3, 1e-9, true, 1.0},
      {"root at -1", {1, 1}, -2, 0, 0.5, 1e-9, true, -1.0},
      {"no sign change", {1, 0, 1}, -5, 5, 0.5, 1e-6, false, 0},
      {"double root between samples", {0.01, -0.2, 1}, 0, 1, 0.3, 1e-9, false, 0},
      {"zero polynomial", {0, 0, 0}, -1, 1, 0.1, 1e-6, false, 0},
      {"empty polynomial", {}, -1, 1, 0.1, 1e-6, false, 0},
      {"step wider than range", {-0.3, 1}, 0, 1, 5, 1e-9, true, 0.3},
      {"non-positive step", {-0.3, 1}, 0, 1, 0, 1e-9, true, 0.3},
      {"nan step", {-0.3, 1}, 0, 1, std::nan(""), 1e-9, true, 0.3},
      {"non-positive precision", {-0.3, 1}, 0, 1, 0.1, 0, true, 0.3},
      {"vanishing step", {-0.3, 1}, 0, 1, 1e-300, 1e-9, true, 0.3},
      {"empty range", {-0.3, 1}, 0.3, 0.3, 0.1, 1e-9, true, 0.3},
      {"empty range without zero", {-0.3, 1}, 0.5, 0.5, 0.1, 1e-9, false, 0},
      {"infinite bound", {-0.3, 1}, 0, std::numeric_limits<double>::infinity(), 0.1, 1e-9,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    binom b;
    if (!c.coef.empty()) b = FromCoefficients(c.coef);
    // A marker outside all the ranges searched, so an output written during an unsuccessful search
    // would show.
    double zero = 123.0;
    const bool found = b.find_zero(c.from, c.to, c.step, c.precision, zero);
    ASSERT_EQ(found, c.found);
    const double tol = c.precision > 0 ? c.precision : 1e-9;
    if (found) {
      EXPECT_NEAR(zero, c.zero, tol);
      // The shorter overload returns the zero itself and answers -1 when there is none, so both
      // forms are compared on every row.
      EXPECT_NEAR(b.find_zero(c.from, c.to, c.step, c.precision), c.zero, tol);
    } else {
      EXPECT_EQ(zero, 123.0);  // left alone
      EXPECT_EQ(b.find_zero(c.from, c.to, c.step, c.precision), -1.0);
    }
  }
}

TEST(Binom, FindZeroReportsRootAtMinusOneSeparately) {
  // Where -1 lies in the searched range, only the separate report tells a real zero at -1
  // from "none".
  const binom root = FromCoefficients({1, 1});  // zero at -1
  const binom none = FromCoefficients({1, 0, 1});
  // The two calls return the same number for opposite outcomes. -1 lies 18 whole steps of 0.5 from
  // -10, and all these values are exact in binary, which allows an exact comparison.
  EXPECT_EQ(root.find_zero(-10, 10, 0.5, 0.01), -1.0);
  EXPECT_EQ(none.find_zero(-10, 10, 0.5, 0.01), -1.0);
  double z = 0;
  EXPECT_TRUE(root.find_zero(-10, 10, 0.5, 0.01, z));
  EXPECT_NEAR(z, -1.0, 0.01);
  EXPECT_FALSE(none.find_zero(-10, 10, 0.5, 0.01, z));
}

TEST(Binom, FindZeroOfDerivativeGivesTurningPoint) {
  // An angle table whose pixel mapping turns back at +-1.2 radians.
  std::vector<vector> pts;
  for (int k = 0; k <= 40; ++k) {
    const double a = -1.5 + 3.0 * k / 40.0;
    // The derivative is 500 (1 - a^2 / 1.44), which vanishes at a = +-1.2. The curve is a cubic,
    // so a grade 10 fit can represent it fully.
    pts.emplace_back(a, 500 * (a - a * a * a / (3 * 1.44)));
  }
  binom p, d;
  ASSERT_TRUE(p.createtan(pts.data(), static_cast<uint32_t>(pts.size()), 10));
  p.func_1(d);
  double lo = 0, hi = 0;
  // One search returns one zero, so the range is split at 0 to get both turning points. Each half
  // spans 50 steps and reaches slightly beyond the fitted angles, which end at 1.5.
  ASSERT_TRUE(d.find_zero(-kPi / 2, 0, kPi / 100, 1e-5, lo));
  ASSERT_TRUE(d.find_zero(0, kPi / 2, kPi / 100, 1e-5, hi));
  EXPECT_NEAR(lo, -1.2, 1e-5);
  EXPECT_NEAR(hi, 1.2, 1e-5);
}

TEST(HyperBinom, TableEvaluationAndCopies) {
  hyperbinom h;
  EXPECT_EQ(h.getgrade(), 0u);
  EXPECT_EQ(h.func(1, 1), 0.0);
  ASSERT_TRUE(h.create(2));
  EXPECT_EQ(h.getgrade(), 2u);
  // 1 + 2x + 3y + 4xy
  EXPECT_TRUE(h.set(0, 0, 1));
  EXPECT_TRUE(h.set(1, 0, 2));
  EXPECT_TRUE(h.set(0, 1, 3));
  EXPECT_TRUE(h.set(1, 1, 4));
  EXPECT_FALSE(h.set(2, 0, 9));
  EXPECT_EQ(h.get(1, 0), 2.0);
  EXPECT_EQ(h.get(0, 1), 3.0);
  EXPECT_EQ(h.get(0, 2), 0.0);
  EXPECT_DOUBLE_EQ(h.func(2, 3), 1 + 4 + 9 + 24);
  hyperbinom c(h), d;
  d = h;
  h.set(1, 1, 0);
  EXPECT_EQ(c.get(1, 1), 4.0);
  EXPECT_EQ(d.get(1, 1), 4.0);
  hyperbinom* base = &d;
  base->empty();
  EXPECT_EQ(d.getgrade(), 0u);
  // Tables set by hand may use the whole square (x^3 y^3 with n = 4).
  hyperbinom full;
  ASSERT_TRUE(full.create(4));
  full.set(3, 3, 2.0);
  EXPECT_DOUBLE_EQ(full.func(2, 0.5), 2.0 * 8 * 0.125);
}

TEST(HyperBinom, GradeSixFitRecoversLensPolynomial) {
  // Azimuth in degrees over normalised image points, total degree 5: a square table of six.
  auto phi = [](double x, double y) {
    return -60 + 120 * x + 3 * y - 8 * x * x * x + 2.5 * x * y + 4 * y * y * x * x * x -
           1.5 * std::pow(y, 5);
  };
  std::vector<vector3d> pts;
  // A 9 x 9 grid gives nine distinct values per axis; six are needed to tell x^5 or y^5 from the
  // lower powers.
  for (int i = 0; i <= 8; ++i)
    for (int j = 0; j <= 8; ++j) pts.emplace_back(i / 8.0, j / 8.0, phi(i / 8.0, j / 8.0));
  hyperbinom h;
  ASSERT_TRUE(h.create(pts.data(), static_cast<uint32_t>(pts.size()), 6));
  ASSERT_EQ(h.getgrade(), 6u);
  EXPECT_NEAR(h.get(0, 0), -60, 1e-8);
  EXPECT_NEAR(h.get(1, 0), 120, 1e-8);
  EXPECT_NEAR(h.get(0, 1), 3, 1e-8);
  EXPECT_NEAR(h.get(3, 0), -8, 1e-8);
  EXPECT_NEAR(h.get(1, 1), 2.5, 1e-8);
  EXPECT_NEAR(h.get(3, 2), 4, 1e-8);
  EXPECT_NEAR(h.get(0, 5), -1.5, 1e-8);
  for (uint32_t i = 0; i < 6; ++i)
    for (uint32_t j = 0; j < 6; ++j)
      if (i + j >= 6) {
        // These cells take no part in the fit, so they must be exactly 0 and not merely small.
        EXPECT_EQ(h.get(i, j), 0.0) << i << "," << j;
      }
  EXPECT_NEAR(h.func(0.37, 0.81), phi(0.37, 0.81), 1e-9);

  // The reverse direction: image x over angles in degrees (large abscissas).
  std::vector<vector3d> back;
  // Swaps the roles: angle and scaled y (-45 to 45) become the abscissas, x the value. The inverse
  // is no polynomial, so only the worst residual is bounded. Fifth powers of 60 are near 7.8e8
  // beside a constant column of 1, which makes column scaling matter.
  for (const vector3d& p : pts) back.emplace_back(p.z, p.y * 90 - 45, p.x);
  ASSERT_TRUE(h.create(back.data(), static_cast<uint32_t>(back.size()), 6));
  double worst = 0;
  for (const vector3d& p : back) worst = std::max(worst, std::fabs(h.func(p.x, p.y) - p.z));
  EXPECT_LT(worst, 1e-3);
}

TEST(HyperBinom, WeightedFitMatchesNumpyLstsq) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  // A local surface patch as the smoothing filters fit it: grade 4, 25 weighted points.
  std::vector<vector3d> pts;
  std::vector<double> w, design, rhs;
  for (int k = 0; k < 25; ++k) {
    const double x = (k % 5 - 2) * 12.0 + Noise(k) * 3, y = (k / 5 - 2) * 11.0 + Noise(k + 50);
    const double z = 0.02 * x * x - 0.01 * x * y + 0.3 * y + Noise(k + 100) * 4;
    pts.emplace_back(x, y, z);
    w.push_back(1.0 / (0.1 + k % 7));
    // lstsq minimises a plain sum of squares, so row and right-hand side are both multiplied by
    // the square root of the weight; squaring brings the weight back.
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
  hyperbinom h;
  ASSERT_TRUE(h.create(pts.data(), w.data(), 25, 4));
  ASSERT_EQ(h.getgrade(), 4u);
  // Walks the coefficients in the order the design columns were pushed: 1, x, x^2, x^3, y, xy and
  // so on, ten in total. Changing one loop nest without the other would compare unrelated terms.
  size_t k = 0;
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t i = 0; i + j < 4; ++i, ++k)
      EXPECT_NEAR(h.get(i, j), expected[k], 1e-9 * std::max(1.0, std::fabs(expected[k])))
          << i << "," << j;

  // Points whose weight is not finite and positive are left out.
  std::vector<vector3d> more = pts;
  std::vector<double> mw = w;
  const double bad[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()};
  for (double b : bad) {
    // A height of 1e6 lies so far off the surface that even a slight influence would break the
    // 1e-9 agreement below.
    more.emplace_back(5, 5, 1e6);
    mw.push_back(b);
  }
  hyperbinom same;
  ASSERT_TRUE(same.create(more.data(), mw.data(), static_cast<uint32_t>(more.size()), 4));
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t i = 0; i + j < 4; ++i) EXPECT_NEAR(same.get(i, j), h.get(i, j), 1e-9);
}

TEST(HyperBinom, FailuresAndUnderdeterminedFits) {
  hyperbinom h;
  // Gives the table a grade first, so that grade 0 after the refused fit shows it was emptied.
  ASSERT_TRUE(h.create(3));
  const vector3d p[] = {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}};
  EXPECT_FALSE(h.create(p, 3, 0));
  EXPECT_EQ(h.getgrade(), 0u);
  EXPECT_FALSE(h.create(static_cast<const vector3d*>(nullptr), 3, 2));
  const double zeros[] = {0, 0, 0};
  EXPECT_FALSE(h.create(p, zeros, 3, 2));
  // Three points, ten unknowns: the surface still passes through them.
  ASSERT_TRUE(h.create(p, 3, 4));
  for (const vector3d& q : p) EXPECT_NEAR(h.func(q.x, q.y), q.z, 1e-9);
  // Null weights act as all 1.
  hyperbinom u;
  ASSERT_TRUE(u.create(p, nullptr, 3, 2));
  // Grade 2 has three unknowns (1, x, y) for three points, so the plane is fully determined and
  // gives 1 + 1 + 2 = 4.
  EXPECT_NEAR(u.func(1, 1), 4.0, 1e-12);  // the plane 1 + x + 2y
}

// The rank a fit reports is that of its design, as numpy finds it for the same scaled
// columns: full (21 at grade 6) only for points that determine every coefficient.
TEST(HyperBinom, FitReportsTheRankOfItsDesign) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  // side x side points over x from -30 to 30 and y from -50 to 50; side must be at least 2, or the
  // spacing divides by zero.
  auto grid = [](int side) {
    std::vector<vector3d> pts;
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j) pts.emplace_back(-30.0 + 60.0 * i / (side - 1), -50.0 + 100.0 * j / (side - 1), i + j);
    return pts;
  };
  std::vector<vector3d> line, ellipse, scattered;
  for (int k = 0; k < 40; ++k) line.emplace_back(k * 2.0, k * -3.0 + 1, k);
  for (int k = 0; k < 40; ++k) ellipse.emplace_back(90 * std::cos(k * 0.3), 45 * std::sin(k * 0.3), k);
  uint32_t state = 12345;
  auto uniform = [&state] {
    // Unsigned arithmetic wraps modulo 2^32 by definition, and the start state is fixed, so the
    // points are the same on every run. The upper 24 bits become a number from -0.5 up to, but not
    // including, 0.5.
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1u << 24) - 0.5;
  };
  for (int k = 0; k < 20; ++k) scattered.emplace_back(uniform() * 90, uniform() * 45, k);
  const std::vector<vector3d> sets[] = {grid(6), grid(5), line, ellipse, scattered, grid(8)};
  // A 5 x 5 grid leaves x^5 and y^5 free; points on a line determine a polynomial in one
  // variable of six coefficients; on an ellipse every multiple of its quadratic equation
  // (10 of them) is free; 20 points cannot fix 21 unknowns.
  const uint32_t ranks[] = {21, 19, 6, 11, 20, 21};
  std::string script;
  for (const auto& pts : sets) {
    std::vector<double> design;
    for (const vector3d& p : pts)
      for (int j = 0; j < 6; ++j)
        for (int i = 0; i + j < 6; ++i) design.push_back(std::pow(p.x, i) * std::pow(p.y, j));
    // Dividing each column by its norm keeps the rank threshold from being ruled by sizes: y^5
    // reaches about 3e8 where the constant column is 1. One script handles all sets and outputs
    // one rank for each, in order.
    script += "a = " + duduvur_test::NumpyMatrix(design, pts.size(), 21) +
              "\nout(np.linalg.matrix_rank(a / np.linalg.norm(a, axis=0)))\n";
  }
  std::vector<double> expected;
  ASSERT_TRUE(duduvur_test::RunNumpy(script, expected));
  ASSERT_EQ(expected.size(), std::size(sets));
  for (size_t s = 0; s < std::size(sets); ++s) {
    const auto& pts = sets[s];
    hyperbinom h;
    // 99 is no possible rank here, so a fit that left the output unwritten would be noticed.
    uint32_t rank = 99;
    ASSERT_TRUE(h.create(pts.data(), nullptr, static_cast<uint32_t>(pts.size()), 6, &rank));
    EXPECT_EQ(rank, static_cast<uint32_t>(expected[s])) << pts.size() << " points";
    EXPECT_EQ(rank, ranks[s]) << pts.size() << " points";
  }
  // A failed fit reports rank 0.
  hyperbinom h;
  uint32_t rank = 99;
  EXPECT_FALSE(h.create(line.data(), nullptr, 40, 0, &rank));
  EXPECT_EQ(rank, 0u);
}
