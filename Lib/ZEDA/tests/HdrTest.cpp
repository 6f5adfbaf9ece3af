// HDR merge: the whole image against the merge computed per pixel by numpy, the Lab helpers
// against the CIE formulas, the refusals, the status texts and the base of the logarithm.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "TestSupport.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

using zedatest::Fill8;
using zedatest::Recorder;

namespace {

std::vector<double> SmoothCurve() {
  std::vector<double> curve(256);
  for (int z = 0; z < 256; ++z) curve[z] = 2.2 * std::log2((z + 1) / 128.0) + 0.002 * z;
  return curve;
}

// A photo of a scene under exposure t, with black and white patches and one pixel that is
// black in this photo when `flip` and white otherwise.
void ScenePhoto(RasterImage& photo, uint32_t W, uint32_t H, double t, bool flip, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(0.8, 1.25);
  Fill8(photo, W, H, [&](uint32_t x, uint32_t y) -> pixel_argb8 {
    if (x == 0 && y == 0) return flip ? pixel_argb8{0, 0, 0, 255} : pixel_argb8{255, 255, 255, 255};
    if (x < 3 && y == H - 1) return {0, 0, 0, 255};
    if (x > W - 4 && y == H - 1) return {255, 255, 255, 255};
    const double e = 0.02 * std::pow(2000.0, (x + W * double(y)) / (W * H));
    auto level = [&](double k) {
      return uint8_t(std::min(255.0, std::floor(255 * std::pow(std::min(1.0, k * e * t * jitter(rng)), 1 / 2.2))));
    };
    const uint8_t r = level(1.0), g = level(0.7), b = level(1.3);
    return {b, g, r, 255};
  });
}

}  // namespace

TEST(ComputeHDR, WholeImageAgainstThePerPixelMerge) {
  const uint32_t W = 23, H = 17;
  // Two photos share the longest time; the corner pixel is black in the shortest photo and
  // white in the others, so no photo may weigh it.
  std::vector<double> t{0.01, 0.06, 0.3, 0.3};
  std::vector<RasterImage> photos(t.size());
  for (size_t l = 0; l < t.size(); ++l) ScenePhoto(photos[l], W, H, t[l], l == 0, uint32_t(l + 1));
  std::vector<RasterImage*> list;
  std::vector<uint8_t> bytes;
  for (auto& p : photos) {
    list.push_back(&p);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const pixel_argb8 q = p.GetPixelARGB8(int32_t(x), int32_t(y));
        bytes.insert(bytes.end(), {q.r, q.g, q.b});
      }
  }
  std::vector<double> curve = SmoothCurve();
  RasterImage out;
  double minE = 1000, maxE = -1000, midE = 0;
  std::vector<double> times = t;
  Recorder rec;
  ASSERT_TRUE(ComputeHDR(list.data(), times.data(), uint32_t(t.size()), curve.data(), nullptr, nullptr, 0,
                         out, minE, maxE, midE, &rec));
  EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"Preparing tone mapping", "Pass 1: Image 1 done",
                                                      "Pass 1: Image 2 done", "Pass 1: Image 3 done",
                                                      "Pass 1: Image 4 done", "Computing HDR",
                                                      "Flushing Buffers"}));
  ASSERT_EQ(out.GetColormodel(), Colormodel::ARGBFP64);
  ASSERT_EQ(out.GetWidth(), W);
  EXPECT_EQ(out.m_SwapThreshold, 0x4000000u);

  zedatest::TempDir dir;
  {
    std::ofstream f(dir.File("p"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  zedatest::WriteDoubles(dir.File("t"), t);
  zedatest::WriteDoubles(dir.File("c"), curve);
  std::vector<double> numpy;
  ZEDA_ORACLE("hdr.py",
              (std::vector<std::string>{dir.File("p"), dir.File("t"), dir.File("c"), "4", std::to_string(W),
                                        std::to_string(H)}),
              numpy);
  ASSERT_EQ(numpy.size(), size_t(W) * H * 3 + 3);
  const auto pixels = zedatest::Pixels(out);
  for (size_t i = 0; i < pixels.size(); ++i) {
    ASSERT_NEAR(pixels[i].r, numpy[3 * i], 1e-9) << i;
    ASSERT_NEAR(pixels[i].g, numpy[3 * i + 1], 1e-9) << i;
    ASSERT_NEAR(pixels[i].b, numpy[3 * i + 2], 1e-9) << i;
    ASSERT_EQ(pixels[i].a, 1.0);
  }
  EXPECT_NEAR(minE, numpy[W * H * 3], 1e-9);
  EXPECT_NEAR(maxE, numpy[W * H * 3 + 1], 1e-9);
  EXPECT_NEAR(midE, numpy[W * H * 3 + 2], 1e-9);
}

TEST(ComputeHDR, WhiteEverywhereTakesTheShortestExposure) {
  std::vector<RasterImage> photos(3);
  for (auto& p : photos) Fill8(p, 5, 4, [](uint32_t, uint32_t) { return pixel_argb8{255, 255, 255, 255}; });
  RasterImage* list[3] = {&photos[0], &photos[1], &photos[2]};
  double t[3] = {0.5, 0.125, 2};
  std::vector<double> curve = SmoothCurve();
  RasterImage out;
  double minE = 0, maxE = 0, midE = 99;
  ASSERT_TRUE(ComputeHDR(list, t, 3, curve.data(), nullptr, nullptr, 0, out, minE, maxE, midE, nullptr));
  // Only the shortest photo weighs: s1 = curve(255) - log2(0.125), the top of the range
  // (white comes back through the rounded colour matrices to within a few millionths).
  const double hi = curve[255] + 3;
  for (const auto& p : zedatest::Pixels(out)) {
    EXPECT_NEAR(p.r, hi, 1e-5);
    EXPECT_NEAR(p.g, hi, 1e-5);
    EXPECT_NEAR(p.b, hi, 1e-5);
  }
  EXPECT_NEAR(midE, hi, 1e-5);
  EXPECT_EQ(minE, 0.0);  // updated, not reset: the start value 0 stays below
  EXPECT_NEAR(maxE, hi, 1e-5);
}

// The curve is a base-2 logarithm, so doubling the exposure time of a photo lowers every
// value by exactly 1.
TEST(ComputeHDR, ExposureTimesCountInTheCurvesBase) {
  RasterImage photo;
  ScenePhoto(photo, 9, 7, 0.1, false, 3);
  std::vector<double> curve = SmoothCurve();
  std::vector<pixel_argbfp64> results[2];
  for (int k = 0; k < 2; ++k) {
    RasterImage* list[1] = {&photo};
    double t[1] = {k == 0 ? 0.1 : 0.2};
    RasterImage out;
    double minE = 1000, maxE = -1000, midE = 0;
    ASSERT_TRUE(ComputeHDR(list, t, 1, curve.data(), nullptr, nullptr, 0, out, minE, maxE, midE, nullptr));
    results[k] = zedatest::Pixels(out);
  }
  for (size_t i = 0; i < results[0].size(); ++i) {
    EXPECT_NEAR(results[1][i].r - results[0][i].r, -1.0, 1e-12);
    EXPECT_NEAR(results[1][i].b - results[0][i].b, -1.0, 1e-12);
  }
}

TEST(ComputeHDR, RefusalsAndCompaction) {
  std::vector<RasterImage> photos(3);
  Fill8(photos[0], 4, 4, [](uint32_t, uint32_t) { return pixel_argb8{90, 90, 90, 255}; });
  Fill8(photos[1], 4, 4, [](uint32_t, uint32_t) { return pixel_argb8{150, 150, 150, 255}; });
  Fill8(photos[2], 5, 4, [](uint32_t, uint32_t) { return pixel_argb8{150, 150, 150, 255}; });
  std::vector<double> curve = SmoothCurve();
  RasterImage out;
  out.Create(2, 2, Colormodel::GREY8);
  double minE = 1000, maxE = -1000, midE = 7;
  Recorder rec;
  EXPECT_FALSE(ComputeHDR(nullptr, nullptr, 0, curve.data(), nullptr, nullptr, 0, out, minE, maxE, midE, &rec));
  RasterImage* mixed[3] = {&photos[0], &photos[2], nullptr};
  double t3[3] = {1, 2, 3};
  EXPECT_FALSE(ComputeHDR(mixed, t3, 3, curve.data(), nullptr, nullptr, 0, out, minE, maxE, midE, &rec));
  EXPECT_EQ(rec.Statuses(), std::vector<std::string>{"Non-corresponding image dimensions."});
  // Exposure times without a logarithm are refused before anything is made.
  for (double bad : {0.0, -0.5, std::nan("")}) {
    RasterImage* list[2] = {&photos[0], &photos[1]};
    double t[2] = {1, bad};
    EXPECT_FALSE(ComputeHDR(list, t, 2, curve.data(), nullptr, nullptr, 0, out, minE, maxE, midE, &rec));
  }
  EXPECT_EQ(out.GetColormodel(), Colormodel::GREY8);
  EXPECT_EQ(midE, 7);
  // Null entries are compacted away.
  RasterImage* list[4] = {nullptr, &photos[0], nullptr, &photos[1]};
  double t[4] = {5, 1, 6, 2};
  ASSERT_TRUE(ComputeHDR(list, t, 4, curve.data(), nullptr, nullptr, 0, out, minE, maxE, midE, nullptr));
  EXPECT_EQ(list[0], &photos[0]);
  EXPECT_EQ(list[1], &photos[1]);
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[1], 2);
  EXPECT_EQ(out.GetWidth(), 4u);
}

TEST(ComputeHDR, CurveWithoutRangeGivesItsLowEnd) {
  // One photo and a flat curve: lo = hi, every value is lo instead of a division by zero.
  RasterImage photo;
  ScenePhoto(photo, 6, 5, 1, false, 9);
  RasterImage* list[1] = {&photo};
  double t[1] = {4};
  std::vector<double> flat(256, 0.5);
  RasterImage out;
  double minE = 1000, maxE = -1000, midE = 0;
  ASSERT_TRUE(ComputeHDR(list, t, 1, flat.data(), nullptr, nullptr, 0, out, minE, maxE, midE, nullptr));
  for (const auto& p : zedatest::Pixels(out)) EXPECT_EQ(p.g, 0.5 - 2);
  EXPECT_EQ(midE, -1.5);
}

TEST(LabHelpers, AgainstTheCieFormulas) {
  std::vector<uint8_t> colours;
  for (int v = 0; v < 256; ++v) colours.insert(colours.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
  std::mt19937 rng(4);
  for (int k = 0; k < 300; ++k) colours.insert(colours.end(), {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  const size_t n = colours.size() / 3;
  zedatest::TempDir dir;
  {
    std::ofstream f(dir.File("c"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(colours.data()), std::streamsize(colours.size()));
  }
  std::vector<double> numpy;
  ZEDA_ORACLE("lab.py", std::vector<std::string>{dir.File("c")}, numpy);
  ASSERT_EQ(numpy.size(), 6 * n);
  for (size_t i = 0; i < n; ++i) {
    double L, A, B, r, g, b;
    zeda::SrgbToLab(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2], L, A, B);
    ASSERT_NEAR(L, numpy[3 * i], 1e-5) << i;
    ASSERT_NEAR(A, numpy[3 * i + 1], 1e-5) << i;
    ASSERT_NEAR(B, numpy[3 * i + 2], 1e-5) << i;
    zeda::LabToSrgb(L, A, B, r, g, b);
    ASSERT_NEAR(r, numpy[3 * n + 3 * i], 1e-5) << i;
    ASSERT_NEAR(g, numpy[3 * n + 3 * i + 1], 1e-5) << i;
    ASSERT_NEAR(b, numpy[3 * n + 3 * i + 2], 1e-5) << i;
    ASSERT_NEAR(r, colours[3 * i] / 255.0, 1e-5) << i;
  }
}
