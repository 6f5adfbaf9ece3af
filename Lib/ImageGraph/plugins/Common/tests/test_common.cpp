// What the plug-in modules share: the radial kernels against scipy's Bessel function, the fit
// masks against numpy's linear algebra and the fit on exact quadratics, the convolutions
// against direct sums, drawing, and the redirection of standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "PluginCommon/Drawing.h"
#include "PluginCommon/Entry.h"
#include "PluginCommon/Filters.h"
#include "PluginCommon/Fit.h"
#include "PluginCommon/Kernels.h"
#include "PluginTest.h"

using namespace plugintest;
using namespace igplugin;

namespace {

double Exact(double a, double c) { return RadialLowpass(a * c); }

}  // namespace

TEST(Kernels, AgainstScipyBessel) {
  TempDir dir;
  const double xs[] = {0, 1e-5, 0.1, 0.5, 1, 1.25, 2.5, 5, 7.3, 10};
  std::vector<std::string> args;
  for (double x : xs) args.push_back(std::to_string(x));
  bool ok = false;
  const std::vector<double> expected = Numbers(Python(dir, R"(
import sys, numpy as np
from scipy.special import j1
for a in sys.argv[1:]:
    x = float(a)
    print('%.17g' % (np.pi if x == 0 else j1(2 * np.pi * x) / x))
)",
                                                      args, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(expected.size(), std::size(xs));
  for (size_t i = 0; i < std::size(xs); ++i) {
    EXPECT_NEAR(RadialLowpass(xs[i]), expected[i], 1e-12) << xs[i];
    EXPECT_NEAR(RadialLowpass(-xs[i]), expected[i], 1e-12) << xs[i];
    EXPECT_NEAR(RoundedRadialLowpass(xs[i]), expected[i], 5e-7 + 1e-15) << xs[i];
  }
  // The trapezoidal integral (its error comes from the square root's end at t = 1) agrees with
  // the Bessel form well below the six decimals of the table.
  for (double x : {0.0, 0.37, 1.0, 4.2})
    EXPECT_NEAR(KernelIntegral(x, 1), RadialLowpass(x), 1e-7) << x;
  EXPECT_NEAR(KernelIntegral(0.5, 2), 2 * RadialLowpass(1.0), 2e-7);
  EXPECT_EQ(RoundSixDecimals(-0.2123834), -0.212383);
  EXPECT_EQ(RoundSixDecimals(3.14159265), 3.141593);
}

TEST(Kernels, SincWindowAndTableRules) {
  EXPECT_EQ(Sinc(0, 0.3), 0.6);
  EXPECT_NEAR(Sinc(0.25, 1), 1 / (kPi * 0.25), 1e-15);
  for (double c : {0.1, 0.3, 0.5}) {
    EXPECT_NEAR(WindowedKernel(0, 2, c, Exact), kPi * c * c, 1e-15);
    EXPECT_EQ(WindowedKernel(1 / c + 1e-9, 2, c, Exact), 0);
    EXPECT_EQ(WindowedKernel(-1 / c - 1e-9, 2, c, Exact), 0);
    EXPECT_NEAR(WindowedKernel(1 / c, 2, c, Exact), 0, 1e-15);  // the sinc lobe's first zero
    EXPECT_EQ(WindowedKernel(0.7, 2, c, Exact), WindowedKernel(-0.7, 2, c, Exact));
  }
  EXPECT_EQ(TableEntryCount(1e-5, 10), 1000001u);
  EXPECT_EQ(TableEntryCount(0.3, 1), 5u);
  EXPECT_EQ(TableEntryCount(0, 10), 0u);
  EXPECT_EQ(TableEntryCount(-1e-5, 10), 0u);
  EXPECT_EQ(TableEntryCount(1e-5, 1e12), 0u);
  EXPECT_EQ(TableEntryCount(NAN, 10), 0u);
  const double entries[] = {1, 3, 7};
  auto entry = [&](size_t i) { return entries[i]; };
  EXPECT_EQ(InterpolateTable(0.5, 0.5, entry), 3);
  EXPECT_EQ(InterpolateTable(0.75, 0.5, entry), 5);
  EXPECT_EQ(InterpolateTable(0.25, 0.5, entry), 2);
}

// BandpassWeight against the same double sum written in numpy.
TEST(Kernels, BandpassWeightAgainstNumpy) {
  TempDir dir;
  bool ok = false;
  const std::vector<double> expected = Numbers(Python(dir, R"(
import numpy as np
from scipy.special import j1
def T(u):
    u = np.abs(u); return np.where(u == 0, np.pi, j1(2 * np.pi * u) / np.where(u == 0, 1, u))
def wk(a, c):
    s = np.where(a == 0, 2 * c, np.sin(np.pi * c * a) / (np.pi * np.where(a == 0, 1, a / 2)))
    return np.where(np.abs(a) <= 1 / c, s * T(a * c) * c / 2, 0.0)
xs = -4 + 0.01 * np.arange(801); ys = 0.01 * np.arange(401)
for r, c in ((0.0, 0.25), (1.5, 0.25), (3.0, 0.1)):
    X, Y = np.meshgrid(xs, ys)
    g = wk(np.sqrt((X + r) ** 2 + Y ** 2), c) * np.exp(-(X * X + Y * Y) / 2) / (2 * np.pi)
    rows = ((g[:, 1:] + g[:, :-1]) / 2).sum(axis=1)
    print('%.17g' % (2 * 0.01 * 0.01 * rows.sum()))
)",
                                                      {}, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_NEAR(BandpassWeight(0.0, 2, 0.25, Exact), expected[0], 1e-9);
  EXPECT_NEAR(BandpassWeight(1.5, 2, 0.25, Exact), expected[1], 1e-9);
  EXPECT_NEAR(BandpassWeight(3.0, 2, 0.1, Exact), expected[2], 1e-9);
}

// The masks regenerated as the rows of (X^T W X)^-1 X^T W.
TEST(Fit, MasksAgainstNumpy) {
  TempDir dir;
  bool ok = false;
  const std::vector<double> expected = Numbers(Python(dir, R"(
import numpy as np
offs = [(x, y) for y in range(-3, 4) for x in range(-3, 4) if x * x + y * y <= 9]
X = np.array([[x * x, y * y, x * y, x, y, 1] for x, y in offs], float)
W = np.diag([np.exp(-(x * x + y * y) / 2) for x, y in offs])
M = np.linalg.inv(X.T @ W @ X) @ X.T @ W
masks = np.zeros((6, 7, 7))
for k in range(6):
    for (x, y), v in zip(offs, M[k]): masks[k, y + 3, x + 3] = v
print(' '.join('%.17g' % v for v in masks.ravel()))
)",
                                                      {}, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(expected.size(), 294u);
  for (size_t i = 0; i < 294; ++i) EXPECT_NEAR((&kFitMasks[0][0][0])[i], expected[i], 2e-9) << i;
  // Telling entries: F at the centre, its neighbours, D across the centre, C on the diagonal.
  EXPECT_EQ(kFitMasks[5][3][3], 0.348391364);
  EXPECT_EQ(kFitMasks[5][3][4], 0.151464407);
  EXPECT_EQ(kFitMasks[5][2][2], 0.055569593);
  EXPECT_EQ(kFitMasks[0][3][3], -0.098668775);
  EXPECT_NEAR(kFitMasks[3][3][4], 0.102767433, 2e-9);
  EXPECT_EQ(kFitMasks[3][3][2], -kFitMasks[3][3][4]);
  EXPECT_NEAR(kFitMasks[2][2][2], 0.069800537, 2e-9);
  EXPECT_EQ(kFitMasks[2][2][4], -kFitMasks[2][2][2]);
}

// Weighted least squares reproduces a sampled quadratic: the stationary point and the axes.
TEST(Fit, QuadraticRecovered) {
  struct Case {
    double x0, y0, a, b, angle, peak;
  } cases[] = {{0.3, -0.4, 2.0, 1.0, 0.0, 0.8}, {-0.7, 0.2, 3.0, 1.5, 0.0, -0.5}, {0.1, 0.25, 1.2, 1.2, 0.0, 1.0}};
  for (const Case& c : cases) {
    // z = peak (1 - ((x - x0) / a)^2 - ((y - y0) / b)^2): an elliptic paraboloid with value
    // `peak` at its stationary point and half-axes a, b where it reaches zero.
    double patch[49];
    for (int r = 0; r < 7; ++r)
      for (int k = 0; k < 7; ++k) {
        const double x = k - 3 - c.x0, y = r - 3 - c.y0;
        patch[r * 7 + k] = c.peak * (1 - (x / c.a) * (x / c.a) - (y / c.b) * (y / c.b));
      }
    double dx, dy, theta, r1, r2;
    ASSERT_TRUE(LeastSquaresSolve(patch, dx, dy, theta, r1, r2));
    EXPECT_NEAR(dx, c.x0, 2e-7);
    EXPECT_NEAR(dy, c.y0, 2e-7);
    EXPECT_NEAR(r1, std::min(c.a, c.b), 2e-6);
    EXPECT_NEAR(r2, std::max(c.a, c.b), 2e-6);
    EXPECT_LE(r1, r2);
  }
  // Surfaces without an ellipse give no fit and leave the results alone: a saddle, a flat
  // patch, a patch with a value that is not a number.
  double saddle[49], flat[49], broken[49];
  for (int r = 0; r < 7; ++r)
    for (int k = 0; k < 7; ++k) {
      const double x = k - 3, y = r - 3;
      saddle[r * 7 + k] = x * x - y * y;
      flat[r * 7 + k] = 0;
      broken[r * 7 + k] = -(x * x + y * y) + 1;
    }
  broken[24] = NAN;
  double dx = 9, dy = 9, theta = 9, r1 = 9, r2 = 9;
  EXPECT_FALSE(LeastSquaresSolve(saddle, dx, dy, theta, r1, r2));
  EXPECT_FALSE(LeastSquaresSolve(flat, dx, dy, theta, r1, r2));
  EXPECT_FALSE(LeastSquaresSolve(broken, dx, dy, theta, r1, r2));
  EXPECT_EQ(dx, 9);
  EXPECT_EQ(r1, 9);
  // A nearly flat plane (the rounded masks leave tiny curvatures) gives finite values or none.
  double plane[49];
  for (int r = 0; r < 7; ++r)
    for (int k = 0; k < 7; ++k) plane[r * 7 + k] = 0.1 * (k - 3) + 0.2 * (r - 3) + 0.3;
  if (LeastSquaresSolve(plane, dx, dy, theta, r1, r2)) {
    EXPECT_TRUE(std::isfinite(dx) && std::isfinite(dy) && std::isfinite(theta) && std::isfinite(r2));
    EXPECT_GT(r1, 0);
  }
}

TEST(Fit, PatchOfAnImage) {
  // Band values stored as 0.5 + 0.5 v: a quadratic bump centred at (10.2, 8.9).
  const int w = 20, h = 16;
  std::vector<double> v(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] = 0.5 + 0.5 * 0.6 * (1 - ((x - 10.2) / 4) * ((x - 10.2) / 4) -
                                                                ((y - 8.9) / 3) * ((y - 8.9) / 3));
  auto image = GreyDouble(w, h, v);
  double dx, dy, theta, r1, r2;
  ASSERT_TRUE(FitPatch(10, 9, image.get(), dx, dy, theta, r1, r2));
  EXPECT_NEAR(dx, 0.2, 1e-6);
  EXPECT_NEAR(dy, -0.1, 1e-6);
  EXPECT_NEAR(r1, 3, 1e-5);
  EXPECT_NEAR(r2, 4, 1e-5);
  EXPECT_FALSE(FitPatch(2, 9, image.get(), dx, dy, theta, r1, r2));
  EXPECT_FALSE(FitPatch(10, 13, image.get(), dx, dy, theta, r1, r2));
  EXPECT_FALSE(FitPatch(17, 9, image.get(), dx, dy, theta, r1, r2));
  EXPECT_FALSE(FitPatch(10, 9, nullptr, dx, dy, theta, r1, r2));
}

// The folded convolutions against plain sums over the reflected image.
TEST(Filters, ConvolutionsAgainstDirectSums) {
  std::mt19937 rng(5);
  const int w = 37, h = 29;
  std::vector<double> v(static_cast<size_t>(w) * h);
  for (double& x : v) x = double(rng() % 997) / 997;
  auto src = GreyDouble(w, h, v);
  auto at = [&](int x, int y) { return src->GetPixelGREYFP64(x, y); };  // reflected
  for (bool mirrored : {true, false}) {
    SquareKernel k;
    k.radius = 3;
    k.taps.resize(49);
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx)
        k.taps[static_cast<size_t>((dy + 3) * 7 + dx + 3)] =
            mirrored ? std::exp(-(dx * dx + dy * dy) / 5.0) : double((dx + 4) * (dy + 5));
    EXPECT_EQ(k.Mirrored(), mirrored);
    for (unsigned threads : {1u, 3u}) {
      RasterImage dst;
      dst.Create(w, h, 0x38);
      ConvolveImage(&dst, src.get(), k, 2, 0.25, threads);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double s = 0;
          for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) s += k.At(dx, dy) * at(x + dx, y + dy);
          ASSERT_NEAR(dst.GetPixelGREYFP64(x, y), 0.25 + 2 * s, 1e-12) << x << "," << y;
        }
    }
  }
  std::vector<double> half(196);
  for (int i = -7; i < 7; ++i)
    for (int j = -7; j < 7; ++j) half[static_cast<size_t>((i + 7) * 14 + j + 7)] = 1.0 / (1 + (i + 0.5) * (i + 0.5) + (j + 0.5) * (j + 0.5));
  RasterImage small;
  small.Create(w / 2, h / 2, 0x38);
  HalveImage(&small, src.get(), half, 2);
  for (int v2 = 0; v2 < h / 2; ++v2)
    for (int u = 0; u < w / 2; ++u) {
      double s = 0;
      for (int i = -7; i < 7; ++i)
        for (int j = -7; j < 7; ++j) s += half[static_cast<size_t>((i + 7) * 14 + j + 7)] * at(2 * u + 1 + j, 2 * v2 + 1 + i);
      ASSERT_NEAR(small.GetPixelGREYFP64(u, v2), s, 1e-12);
    }
  // Kernels that cannot be made do nothing.
  EXPECT_EQ(LowpassKernel(0, Exact).radius, -1);
  EXPECT_EQ(LowpassKernel(NAN, Exact).radius, -1);
  EXPECT_EQ(LowpassKernel(1e9, Exact).radius, -1);
  EXPECT_EQ(LowpassKernel(1, Exact).radius, 4);
}

TEST(Drawing, LinesAndCrosses) {
  struct Case {
    int x0, y0, x1, y1;
    std::vector<std::pair<int, int>> pixels;
  } cases[] = {
      {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
      {0, 0, 1, 3, {{0, 0}, {0, 1}, {0, 2}, {1, 3}}},
      {3, 1, 0, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
      {4, 0, 0, 2, {{0, 2}, {1, 1}, {2, 1}, {3, 0}, {4, 0}}},  // trunc(k (y1 - y0) / n + y0)
      {5, 5, 5, 5, {{5, 5}}},
  };
  for (const Case& c : cases) {
    RasterImage image;
    image.Create(8, 8, 0x61);
    DrawLine(&image, c.x0, c.y0, c.x1, c.y1, 200, 100, 50);
    int set = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) set += image.GetPixelARGB8(x, y).r == 200;
    EXPECT_EQ(set, int(c.pixels.size())) << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1;
    for (auto [x, y] : c.pixels) {
      const pixel_argb8 p = image.GetPixelARGB8(x, y);
      EXPECT_EQ(p.r, 200);
      EXPECT_EQ(p.g, 100);
      EXPECT_EQ(p.b, 50);
      EXPECT_EQ(p.a, 0);
    }
  }
  // A cross with theta 0: a horizontal arm of half-length 3 and a vertical one of 2; the
  // colour runs from green (strength 0) to red (255 and above).
  struct Colour {
    double strength;
    uint8_t red, green;
  } colours[] = {{0, 0, 255}, {100.7, 100, 154}, {400, 255, 0}, {NAN, 0, 0}, {1e12, 0, 0}, {-5, 0, 255}};
  for (const Colour& c : colours) {
    RasterImage image;
    image.Create(20, 20, 0x61);
    DrawCross(&image, 10, 10, 0, 3, 2, c.strength);
    int set = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        const pixel_argb8 p = image.GetPixelARGB8(x, y);
        const bool onCross = (y == 10 && x >= 7 && x <= 13) || (x == 10 && y >= 8 && y <= 12);
        if (onCross) {
          EXPECT_EQ(p.r, c.red);
          EXPECT_EQ(p.g, c.green);
        }
        set += p.r || p.g;
      }
    if (c.red || c.green) {
      EXPECT_EQ(set, 7 + 5 - 1);
    }
  }
  DrawCross(nullptr, 1, 1, 0, 1, 1, 1);
  EXPECT_EQ(RoundAway(2.5), 3);
  EXPECT_EQ(RoundAway(-2.5), -3);
  EXPECT_EQ(RoundAway(-2.4), -2);
  EXPECT_EQ(RoundAway(NAN), 0);
  EXPECT_EQ(RoundAway(1e300), 1 << 30);
}

// Standard output to a descriptor: a line arrives at once, without a flush; a descriptor
// that is closed or open only for reading changes nothing. Runs in a child process.
TEST(Entry, RedirectStandardOutput) {
  TempDir dir;
  const std::string path = dir.File("out.txt"), other = dir.File("other.txt");
  ASSERT_EXIT(
      {
        const int rd = open("/dev/null", O_RDONLY);
        RedirectStandardOutput(rd);
        RedirectStandardOutput(12345);
        RedirectStandardOutput(-1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        RedirectStandardOutput(fd);
        std::printf("line one\n");
        const std::string seen = ReadText(path);
        std::printf("%s", seen == "line one\n" ? "unbuffered\n" : "held back\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadText(path), "line one\nunbuffered\n");
  (void)other;
}
