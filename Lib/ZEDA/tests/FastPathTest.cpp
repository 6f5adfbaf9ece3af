// The fast paths of the merge and the tone mapping give what the formulas give: the table
// forms of cbrt, log2, exp2 and pow within their bounds of the C library's; the merge's levels
// and weights for every 8-bit colour; the table curves as InterpolateTable; whole images of
// the merge and of every tone mapping against the per-pixel formulas written out here (as the
// merge and the tone mapping were before they took the table forms and threads), bit for bit,
// with values on both sides of every output step; the same results on 1 thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "FastMath.h"
#include "TestSupport.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

using zedatest::Pixels;
using zedatest::Recorder;

namespace {

// ---- The formulas ------------------------------------------------------------------------

namespace formulas {

constexpr double kXn = 0.95047, kYn = 1.0000001, kZn = 1.08883;

double Decode(double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; }
double Encode(double c) { return c > 0.0031308 ? 1.055 * std::pow(c, 1.0 / 2.4) - 0.055 : 12.92 * c; }
double F(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
double FInv(double u) {
  const double u3 = u * u * u;
  return u3 > 0.008856 ? u3 : (u - 16.0 / 116.0) / 7.787;
}

// The decoded value of every 8-bit level.
const double* Decoded() {
  static const std::vector<double> table = [] {
    std::vector<double> t(256);
    for (int v = 0; v < 256; ++v) t[v] = Decode(v / 255.0);
    return t;
  }();
  return table.data();
}

void Lab(uint8_t r, uint8_t g, uint8_t b, double& L, double& A, double& B) {
  const double* dec = Decoded();
  const double R = dec[r], G = dec[g], Bl = dec[b];
  const double X = (0.4124564 * R + 0.3575761 * G + 0.1804375 * Bl) / kXn;
  const double Y = (0.2126729 * R + 0.7151522 * G + 0.072175 * Bl) / kYn;
  const double Z = (0.0193339 * R + 0.119192 * G + 0.9503041 * Bl) / kZn;
  const double fx = F(X), fy = F(Y), fz = F(Z);
  L = 1.16 * fy - 0.16;
  A = 5 * (fx - fy);
  B = 2 * (fy - fz);
}

uint32_t Quantise(double v) {
  if (!(v >= 0.5 / 255)) return 0;
  if (v >= 254.5 / 255) return 255;
  return static_cast<uint32_t>(255 * v + 0.5);
}

uint8_t Weight(double L, double t, double tMin, double tMax) {
  if (L < 0.02) return t == tMax ? 255 : 0;
  if (L > 0.98) return t == tMin ? 255 : 0;
  const double q = (L - 0.5) / 0.1875;
  return static_cast<uint8_t>(255 * std::pow(0.5, q * q));
}

struct Merged {
  std::vector<pixel_argbfp64> pixels;
  double minE, maxE, midE;
};

// The merge pixel by pixel, in the order of the rows and columns.
Merged Merge(const std::vector<std::vector<pixel_argb8>>& photos, uint32_t W, uint32_t H,
             const std::vector<double>& t, const std::vector<double>& curve, double minE, double maxE) {
  const size_t n = photos.size();
  const double tMin = *std::min_element(t.begin(), t.end()), tMax = *std::max_element(t.begin(), t.end());
  double lo = 0, hi = 0;
  std::vector<double> logT(n);
  for (size_t l = 0; l < n; ++l) {
    logT[l] = std::log(t[l]) / std::log(2.0);
    lo = l == 0 ? curve[0] - logT[l] : std::min(lo, curve[0] - logT[l]);
    hi = l == 0 ? curve[255] - logT[l] : std::max(hi, curve[255] - logT[l]);
  }
  const double range = hi - lo;
  const bool ranged = range != 0 && std::isfinite(range);
  Merged m{{}, minE, maxE, 0};
  for (uint32_t y = 0; y < H; ++y) {
    double rowSum = 0;
    for (uint32_t x = 0; x < W; ++x) {
      uint32_t wsum = 0;
      double s1 = 0, s2 = 0, s3 = 0;
      for (size_t l = 0; l < n; ++l) {
        const pixel_argb8& p = photos[l][size_t(y) * W + x];
        double L, A, B;
        Lab(p.r, p.g, p.b, L, A, B);
        const uint32_t iL = Quantise(L), iA = Quantise(L + A / 5), iB = Quantise(L - B / 2);
        const uint32_t w = Weight(L, t[l], tMin, tMax);
        wsum += w;
        s1 += (curve[iL] - logT[l]) * w;
        s2 += (curve[iA] - curve[iL]) * w;
        s3 += (curve[iL] - curve[iB]) * w;
      }
      if (wsum > 0) {
        s1 /= wsum;
        s2 /= wsum;
        s3 /= wsum;
      }
      double Ln = 0, An = 0, Bn = 0;
      if (ranged) {
        Ln = (s1 - lo) / range;
        An = (s2 / range) * 5;
        Bn = (s3 / range) * 2;
      }
      const double fy = (Ln + 0.16) / 1.16, fx = fy + An / 5, fz = fy - Bn / 2;
      const double X = kXn * FInv(fx), Y = kYn * FInv(fy), Z = kZn * FInv(fz);
      const double c[3] = {Encode(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z),
                           Encode(-0.969266 * X + 1.8760108 * Y + 0.041556 * Z),
                           Encode(0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z)};
      const double vr = range * c[0] + lo, vg = range * c[1] + lo, vb = range * c[2] + lo;
      m.pixels.push_back({vb, vg, vr, 1.0});
      m.minE = std::min({m.minE, vr, vg, vb});
      m.maxE = std::max({m.maxE, vr, vg, vb});
      rowSum += vr + vg + vb;
    }
    m.midE += rowSum / (3.0 * W);
  }
  m.midE /= H;
  return m;
}

// InterpolateTable of a built-in transfer table, as `transfer` maps a value; `stored` rounds a
// stage's values as the image keeps them.
template <class Stored>
double Transfer(uint32_t mode, double v, const Stored& stored) {
  const double* xs;
  const double* ys;
  uint32_t count;
  zeda::TransferTable(mode, xs, ys, count);
  v = stored(v >= -0.5 && v <= 0.5 ? InterpolateTable(xs, ys, count, v + 0.5) - 0.5 : v);
  if (mode != LDR_TRANSFER_ALT) return v;
  const double X[4] = {0, 0.25, 0.75, 1}, Y[4] = {0, 0.25 / 1.3, 1 - 0.25 / 1.3, 1};
  return stored(v >= -0.5 && v <= 0.5 ? InterpolateTable(X, Y, 4, v + 0.5) - 0.5 : v);
}

// The output level of one HDR value: global compression, the operator, quantisation. With
// `floats` the image keeps floats, to which every stage's values are rounded when written back.
uint32_t ToneLevel(double v, double min, double max, double mean, uint32_t flags, bool floats = false) {
  auto stored = [floats](double x) { return floats ? double(float(x)) : x; };
  const double range = max - min;
  double m = (mean - min) / range;
  if (m < 0.01 || m > 0.99) m = 0.5;
  const double g = std::log(0.5) / std::log(m);
  double base = (stored(v) - min) / range;
  if (base < 0) base = 0;
  v = stored(std::pow(base, g) - 0.5);
  if (flags & LDR_TRANSFER)
    v = Transfer(LDR_TRANSFER, v, stored);
  else if (flags & LDR_TRANSFER_ALT)
    v = Transfer(LDR_TRANSFER_ALT, v, stored);
  else if (flags & LDR_SCURVE)
    v = stored(2 * v + (v < 0 ? 2.0 : -2.0) * v * v);
  else if (flags & LDR_EXPONENTIAL)
    v = stored(std::pow(2.718281828459045, 0.962424 * v) - 1.118034);
  const double full = flags & LDR_16BIT ? 65535 : 255;
  const double q = v * full + (full / 2);
  if (!(q >= 0.5)) return 0;
  if (q >= full - 0.5) return uint32_t(full);
  return uint32_t(q + 0.5);
}

}  // namespace formulas

// Sets a row-worker limit for the scope of one check.
struct WorkerLimit {
  explicit WorkerLimit(uint32_t limit) { zeda::SetRowWorkerLimit(limit); }
  ~WorkerLimit() { zeda::SetRowWorkerLimit(0); }
};

// Values x where level(x) changes between lo and hi (found on `samples` steps and narrowed to
// neighbouring doubles), with the doubles up to `spread` steps either side.
template <class Level>
std::vector<double> Steps(double lo, double hi, uint32_t samples, int spread, const Level& level) {
  std::vector<double> out;
  double a = lo;
  uint32_t la = level(a);
  for (uint32_t k = 1; k <= samples; ++k) {
    const double b = lo + (hi - lo) * k / samples;
    const uint32_t lb = level(b);
    if (lb != la) {
      double x0 = a, x1 = b;  // level(x0) = la != level(x1)
      while (std::nextafter(x0, x1) != x1) {
        const double mid = x0 + (x1 - x0) / 2;
        if (mid == x0 || mid == x1) break;
        (level(mid) == la ? x0 : x1) = mid;
      }
      double v = x1;
      for (int s = 0; s < spread; ++s) v = std::nextafter(v, -1e300);
      for (int s = 0; s < 2 * spread + 1; ++s, v = std::nextafter(v, 1e300)) out.push_back(v);
    }
    a = b;
    la = lb;
  }
  return out;
}

// An ARGBFP64 image holding the values in r, g, b (three a pixel, the rest 0), alpha 0.25.
RasterImage ValueImage(const std::vector<double>& values, uint32_t W) {
  const uint32_t H = uint32_t((values.size() + 3 * W - 1) / (3 * W));
  size_t i = 0;
  auto next = [&] { return i < values.size() ? values[i++] : 0.0; };
  return zedatest::MakeImage(W, H, Colormodel::ARGBFP64, [&](uint32_t, uint32_t) {
    const double r = next(), g = next(), b = next();
    return pixel_argbfp64{b, g, r, 0.25};
  });
}

// The levels of an RGB8/RGB16 image in the order ValueImage took the values.
std::vector<uint32_t> Levels(RasterImage& out) {
  std::vector<uint32_t> levels;
  const bool sixteen = out.GetColormodel() == Colormodel::RGB16;
  for (uint32_t y = 0; y < out.GetHeight(); ++y) {
    if (sixteen) {
      std::vector<pixel_argb16> row(out.GetWidth());
      out.GetHLine(row.data(), 0, int32_t(out.GetWidth()) - 1, int32_t(y));
      for (const auto& p : row) levels.insert(levels.end(), {p.r, p.g, p.b});
    } else {
      std::vector<pixel_argb8> row(out.GetWidth());
      out.GetHLine(row.data(), 0, int32_t(out.GetWidth()) - 1, int32_t(y));
      for (const auto& p : row) levels.insert(levels.end(), {p.r, p.g, p.b});
    }
  }
  return levels;
}

// How many levels of `out` differ from `want` (the first few reported with their values).
size_t WrongLevels(RasterImage& out, const std::vector<uint32_t>& want, const std::vector<double>& values, uint32_t flags) {
  std::vector<uint32_t> got = Levels(out);
  got.resize(want.size());
  size_t wrong = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i] && ++wrong < 4)
      ADD_FAILURE() << "flags " << flags << " value " << values[i] << ": " << got[i] << " instead of " << want[i];
  return wrong;
}

bool SameBits(const std::vector<pixel_argbfp64>& a, const std::vector<pixel_argbfp64>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(pixel_argbfp64)) == 0;
}

}  // namespace

// ---- The table forms --------------------------------------------------------------------

TEST(TableForms, WithinTheirBoundsOfTheLibraryFunctions) {
  const zeda::fast::Tables& k = zeda::fast::GetTables();
  std::mt19937_64 rng(7);
  auto relative = [](double got, double want) { return want == 0 ? std::fabs(got) : std::fabs(got / want - 1); };
  double cbrt = 0, log2 = 0, exp2 = 0, pow = 0;
  // cbrt over the range of X, Y and Z and over every binade; log2 over the bases of the
  // compression; exp2 over the exponents of the weights and of every binade.
  for (int i = 0; i < 400000; ++i) {
    const double t = 0.008 + std::uniform_real_distribution<double>(0, 1.1)(rng);
    cbrt = std::max(cbrt, relative(zeda::fast::Cbrt(t, k), std::cbrt(t)));
    const double wide = std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), int(i % 2040) - 1020);
    cbrt = std::max(cbrt, relative(zeda::fast::Cbrt(wide, k), std::cbrt(wide)));
    const double b = std::uniform_real_distribution<double>(1e-9, 4)(rng);
    log2 = std::max(log2, std::fabs(zeda::fast::Log2(b, k) - std::log2(b)));
    const double y = std::uniform_real_distribution<double>(-7, 0)(rng);
    exp2 = std::max(exp2, relative(zeda::fast::Exp2(y, k), std::exp2(y)));
    const double yw = std::uniform_real_distribution<double>(-1021, 1021)(rng);
    exp2 = std::max(exp2, relative(zeda::fast::Exp2(yw, k), std::exp2(yw)));
    // The exponents of the compression lie between 0.15 and 69; g log2 b within +-64.
    const double g = std::exp(std::uniform_real_distribution<double>(std::log(0.15), std::log(69.0))(rng));
    const double base = std::exp2(std::uniform_real_distribution<double>(-64 / g, 2)(rng));
    pow = std::max(pow, relative(zeda::fast::Pow(base, g, k), std::pow(base, g)));
  }
  EXPECT_LT(cbrt, 1e-14);
  EXPECT_LT(log2, 1e-14);  // absolute, for logarithms up to 30 in size
  EXPECT_LT(exp2, 1e-15);
  EXPECT_LT(pow, 5e-14);
  EXPECT_LT(std::max({cbrt, exp2, pow}), zeda::fast::kRelativeError / 2);
  // What the forms hand to the library functions.
  const double inf = std::numeric_limits<double>::infinity(), tiny = std::numeric_limits<double>::denorm_min();
  for (double x : {0.0, -0.0, -8.0, tiny, inf}) EXPECT_EQ(zeda::fast::Cbrt(x, k), std::cbrt(x)) << x;
  EXPECT_TRUE(std::isnan(zeda::fast::Cbrt(std::nan(""), k)));
  EXPECT_EQ(zeda::fast::Pow(0.0, 2.2, k), 0.0);
  EXPECT_EQ(zeda::fast::Exp2(-1100, k), std::exp2(-1100));
  EXPECT_EQ(zeda::fast::Exp2(0, k), 1.0);
  // Steps of a rounding.
  int64_t whole = 0;
  EXPECT_TRUE(zeda::fast::ClearFloor(3.5, 1e-6, whole));
  EXPECT_EQ(whole, 3);
  EXPECT_TRUE(zeda::fast::ClearFloor(-2.25, 1e-6, whole));
  EXPECT_EQ(whole, -3);
  for (double t : {3.0, 3.0000000001, 2.9999999999, std::nan(""), 1e300}) EXPECT_FALSE(zeda::fast::ClearFloor(t, 1e-6, whole)) << t;
}

// Every 8-bit colour (in eight parts of 32 reds each): the merge's table forms give the levels
// and the weight class that the formulas give.
class EveryColour : public testing::TestWithParam<int> {};

TEST_P(EveryColour, LevelsAndWeightsAsTheFormulas) {
  uint64_t mismatches = 0;
  for (int r = GetParam() * 32; r < GetParam() * 32 + 32; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        const zeda::LabLevels fast = zeda::LabLevelsOf(uint8_t(r), uint8_t(g), uint8_t(b), true);
        double L, A, B;
        formulas::Lab(uint8_t(r), uint8_t(g), uint8_t(b), L, A, B);
        const uint32_t want[3] = {formulas::Quantise(L), formulas::Quantise(L + A / 5), formulas::Quantise(L - B / 2)};
        const zeda::LightnessWeight w = zeda::LightnessWeightOf(uint8_t(r), uint8_t(g), uint8_t(b), true);
        // The weight class: a photo of the longest, the shortest and a middle exposure.
        const bool weightRight = w.end == (L < 0.02 ? -1 : L > 0.98 ? 1 : 0) &&
                                 (w.end != 0 || w.weight == formulas::Weight(L, 2, 1, 3));
        if (fast.l != want[0] || fast.a != want[1] || fast.b != want[2] || !weightRight) {
          if (++mismatches < 5)
            ADD_FAILURE() << "colour " << r << " " << g << " " << b << ": levels " << int(fast.l) << " " << int(fast.a)
                          << " " << int(fast.b) << " weight " << int(w.weight) << "/" << int(w.end);
        }
      }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Reds, EveryColour, testing::Range(0, 8));

TEST(TableCurves, SameValuesAsInterpolateTable) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> step(0.001, 0.2), value(-1, 1);
  std::vector<double> rx{-0.3}, ry{value(rng)};
  for (int k = 0; k < 60; ++k) {
    rx.push_back(rx.back() + step(rng));
    ry.push_back(value(rng));
  }
  struct Table {
    const double* xs;
    const double* ys;
    uint32_t count;
  };
  std::vector<Table> tables{{rx.data(), ry.data(), uint32_t(rx.size())}};
  for (uint32_t mode : {LDR_TRANSFER, LDR_TRANSFER_ALT}) {
    Table t{};
    zeda::TransferTable(mode, t.xs, t.ys, t.count);
    tables.push_back(t);
  }
  const double cx[4] = {0, 0.25, 0.75, 1}, cy[4] = {0, 0.25 / 1.3, 1 - 0.25 / 1.3, 1};
  tables.push_back({cx, cy, 4});
  // Not strictly ascending, or too short: InterpolateTable itself.
  const double dx[5] = {0, 1, 1, 2, 3}, dy[5] = {0, 1, 3, 4, 2};
  tables.push_back({dx, dy, 5});
  tables.push_back({dx, dy, 2});
  const double nan = std::nan("");
  for (const Table& t : tables) {
    const zeda::TableCurve curve(t.xs, t.ys, t.count);
    const double lo = t.xs[0], hi = t.xs[t.count - 1];
    std::vector<double> xs{lo, hi, std::nextafter(lo, -1e9), std::nextafter(hi, 1e9), lo - 1, hi + 1, nan};
    for (uint32_t i = 0; i < t.count; ++i)
      for (double x = std::nextafter(t.xs[i], -1e9), s = 0; s < 3; ++s, x = std::nextafter(x, 1e9)) xs.push_back(x);
    for (int k = 0; k <= 20000; ++k) xs.push_back(lo + (hi - lo) * k / 20000);
    for (double x : xs) {
      const double want = InterpolateTable(t.xs, t.ys, t.count, x), got = curve(x), near = curve.Approx(x);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got) && std::isnan(near)) << x;
        continue;
      }
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << x << " " << got << " " << want;
      ASSERT_NEAR(near, want, 1e-14 * std::max(1.0, std::fabs(want))) << x;
    }
  }
}

// ---- Whole images against the formulas ----------------------------------------------------

TEST(ComputeHDR, BitForBitThePerPixelFormulasOnAnyNumberOfThreads) {
  const uint32_t W = 67, H = 41;
  // Colours of every kind: random, grey ramps, black and white specks, saturated areas; two
  // photos share the longest time.
  const std::vector<double> t{0.002, 0.01, 0.04, 0.16, 0.16};
  std::mt19937 rng(11);
  std::vector<std::vector<pixel_argb8>> photos(t.size());
  std::vector<RasterImage> images(t.size());
  for (size_t l = 0; l < t.size(); ++l) {
    zedatest::Fill8(images[l], W, H, [&](uint32_t x, uint32_t y) -> pixel_argb8 {
      if (y == 0) return {uint8_t(x * 255 / (W - 1)), uint8_t(x * 255 / (W - 1)), uint8_t(x * 255 / (W - 1)), 255};
      if ((x * 7 + y * 3 + l) % 29 == 0) return rng() % 2 ? pixel_argb8{0, 0, 0, 255} : pixel_argb8{255, 255, 255, 255};
      if (y < H / 3) return {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255};
      const double e = std::exp2(-10.0 * x / W + 2.0 * y / H) * t[l] * 60;
      auto level = [&](double k) { return uint8_t(std::min(255.0, std::floor(255 * std::pow(std::min(1.0, k * e), 1 / 2.2)))); };
      return {level(1.2), level(0.9), level(1.0), 255};
    });
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) photos[l].push_back(images[l].GetPixelARGB8(int32_t(x), int32_t(y)));
  }
  std::vector<double> curve(256);
  for (int z = 0; z < 256; ++z) curve[z] = 2.2 * std::log2((z + 0.5) / 255.0) + 0.001 * z;
  const formulas::Merged want = formulas::Merge(photos, W, H, t, curve, 1000, -1000);
  for (uint32_t threads : {1u, 3u, 0u}) {
    WorkerLimit limit(threads);
    std::vector<RasterImage*> list;
    for (auto& image : images) list.push_back(&image);
    std::vector<double> times = t;
    RasterImage out;
    double minE = 1000, maxE = -1000, midE = 0;
    ASSERT_TRUE(ComputeHDR(list.data(), times.data(), uint32_t(t.size()), curve.data(), nullptr, nullptr, 0, out, minE,
                           maxE, midE, nullptr));
    EXPECT_TRUE(SameBits(Pixels(out), want.pixels)) << threads << " threads";
    EXPECT_EQ(minE, want.minE);
    EXPECT_EQ(maxE, want.maxE);
    EXPECT_EQ(midE, want.midE) << threads << " threads";
  }
}

// Each tone mapping on values at both sides of every step of its output (and random ones):
// the levels of the formulas, whether the image is rewritten (ComputeLDR) or kept
// (ComputeLDRKeepingHDR), on 1 thread and on several.
class ToneSteps : public testing::TestWithParam<uint32_t> {};

TEST_P(ToneSteps, LevelsOfTheFormulas) {
  const double min = -4.4, max = 9.6, mean = 2.6;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> anywhere(min - 1, max + 2);
  {
    const uint32_t flags = GetParam();
    auto level = [&](double v) { return formulas::ToneLevel(v, min, max, mean, flags); };
    const uint32_t steps = flags & LDR_16BIT ? 65535 : 255;
    std::vector<double> values = Steps(min - 0.5, max + 1, steps * 8, 1, level);
    ASSERT_GT(values.size(), size_t(steps) * 2) << flags;
    for (int k = 0; k < 20000; ++k) values.push_back(anywhere(rng));
    values.insert(values.end(), {min, max, mean, min - 100, max + 100, std::nan("")});
    std::vector<uint32_t> want;
    for (double v : values) want.push_back(level(v));
    for (uint32_t threads : {1u, 4u}) {
      WorkerLimit limit(threads);
      RasterImage kept = ValueImage(values, 997), inPlace = ValueImage(values, 997), out1, out2;
      const auto before = Pixels(kept);
      Recorder rec;
      ASSERT_TRUE(ComputeLDRKeepingHDR(kept, min, max, mean, flags, out1, 0x4000000, &rec));
      EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"Compressing", "Downsampling"}));
      ASSERT_TRUE(ComputeLDR(inPlace, min, max, mean, flags, out2, nullptr));
      EXPECT_TRUE(SameBits(Pixels(kept), before)) << flags;
      for (auto* out : {&out1, &out2}) EXPECT_EQ(WrongLevels(*out, want, values, flags), 0u) << threads << " threads";
      // What ComputeLDR leaves in the image quantises to its output.
      std::vector<double> tones;
      for (const auto& p : Pixels(inPlace)) tones.insert(tones.end(), {p.r, p.g, p.b});
      const double full = flags & LDR_16BIT ? 65535 : 255;
      for (size_t i = 0; i < values.size(); ++i) {
        const double q = tones[i] * full + full / 2;
        const uint32_t l = !(q >= 0.5) ? 0 : q >= full - 0.5 ? uint32_t(full) : uint32_t(q + 0.5);
        ASSERT_EQ(l, want[i]) << flags << " " << values[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, ToneSteps,
                         testing::Values(LDR_16BIT, 0u, LDR_TRANSFER_ALT, LDR_TRANSFER_ALT | LDR_16BIT, LDR_TRANSFER,
                                         LDR_SCURVE, LDR_EXPONENTIAL | LDR_16BIT));

// Local range compression and equalize need the whole image: ComputeLDRKeepingHDR maps a copy
// and gives ComputeLDR's output; both give it on 1 thread and on several.
TEST(ComputeLDR, KeepingTheImageGivesTheSameOutputForEveryOperator) {
  const uint32_t cases[] = {LDR_LAGC | LDR_TRANSFER_ALT, LDR_EQUALIZE | LDR_16BIT, LDR_LAGC | LDR_CENTER_WIDE_RANGE};
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> v(-3, 8);
  RasterImage source = zedatest::MakeImage(53, 31, Colormodel::ARGBFP64, [&](uint32_t x, uint32_t y) {
    const double base = 6.0 * x / 53 - 2.0 * y / 31;
    return pixel_argbfp64{base + 0.1 * v(rng), base + 0.1 * v(rng), base, 1.0};
  });
  for (uint32_t flags : cases) {
    std::vector<uint32_t> reference;
    for (uint32_t threads : {1u, 3u}) {
      WorkerLimit limit(threads);
      RasterImage kept(source), inPlace(source), out1, out2;
      testing::internal::CaptureStdout();
      ASSERT_TRUE(ComputeLDRKeepingHDR(kept, -3, 8, 2, flags, out1, 0x8000000, nullptr));
      ASSERT_TRUE(ComputeLDR(&inPlace, -3, 8, 2, flags, &out2, nullptr));
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(SameBits(Pixels(kept), Pixels(source))) << flags;
      EXPECT_EQ(out1.m_SwapThreshold, 0x8000000u);
      EXPECT_EQ(Levels(out1), Levels(out2)) << flags;
      if (reference.empty()) reference = Levels(out2);
      EXPECT_EQ(Levels(out2), reference) << flags << ", " << threads << " threads";
    }
  }
}

// An image of floats keeps every stage's values as floats (an OpenEXR file read by
// "-vignette"): the mapping rounds them between the stages as before, kept image or not.
TEST(ComputeLDR, FloatImagesRoundEachStage) {
  const double min = -10, max = 10, mean = 0;
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> anywhere(min, max);
  for (const uint32_t flags : {uint32_t(LDR_16BIT | 0x4), uint32_t(LDR_TRANSFER_ALT)}) {
    auto level = [&](double v) { return formulas::ToneLevel(v, min, max, mean, flags, true); };
    std::vector<double> values = Steps(min, max, 65535 * 4, 0, level);
    for (int k = 0; k < 20000; ++k) values.push_back(double(float(anywhere(rng))));
    RasterImage image = ValueImage(values, 499);
    RasterImage floats;
    ASSERT_EQ(floats.Create(image.GetWidth(), image.GetHeight(), Colormodel::ARGBFP32), 0u);
    for (uint32_t y = 0; y < image.GetHeight(); ++y) {
      std::vector<pixel_argbfp64> row(image.GetWidth());
      image.GetHLine(row.data(), 0, int32_t(row.size()) - 1, int32_t(y));
      floats.SetHLine(row.data(), 0, int32_t(row.size()) - 1, int32_t(y));
    }
    std::vector<uint32_t> want;
    for (double v : values) want.push_back(level(v));
    RasterImage kept(floats), out1, out2;
    ASSERT_TRUE(ComputeLDRKeepingHDR(kept, min, max, mean, flags, out1, 0x8000000, nullptr));
    ASSERT_TRUE(ComputeLDR(&floats, min, max, mean, flags, &out2, nullptr));
    for (auto* out : {&out1, &out2}) EXPECT_EQ(WrongLevels(*out, want, values, flags), 0u);
  }
}
