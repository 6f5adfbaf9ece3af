// Tone mapping: the quantised examples, the choice of the tone operator, the refusals; the
// tone operators and the table interpolation against scipy; the local range compression and
// its maps against scipy.ndimage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "TestSupport.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

using zedatest::Pixels;
using zedatest::Recorder;
using zedatest::SetPixels;

namespace {

pixel_argbfp64 Grey(double v, double a = 1.0) { return {v, v, v, a}; }

// An ARGBFP64 image of one row holding the given values in r, g and b.
RasterImage Row(const std::vector<double>& values) {
  RasterImage image;
  image.Create(uint32_t(values.size()), 1, Colormodel::ARGBFP64);
  std::vector<pixel_argbfp64> pixels;
  // The alpha of 0.25 differs from the usual 1, so the tests can see whether an operation leaves
  // alpha alone.
  for (double v : values) pixels.push_back(Grey(v, 0.25));
  SetPixels(image, pixels);
  return image;
}

// Red alone is enough for images from Row, whose three colour channels start out equal.
std::vector<double> Reds(RasterImage& image) {
  std::vector<double> out;
  for (const auto& p : Pixels(image)) out.push_back(p.r);
  return out;
}

// Reads the red levels of the top row only, which is all there is for an image made from Row. Any
// model but RGB16 is read as 8 bits.
std::vector<uint32_t> Levels(RasterImage& out) {
  std::vector<uint32_t> levels;
  for (uint32_t x = 0; x < out.GetWidth(); ++x)
    levels.push_back(out.GetColormodel() == Colormodel::RGB16 ? out.GetPixelARGB16(int32_t(x), 0).r
                                                               : out.GetPixelARGB8(int32_t(x), 0).r);
  return levels;
}

// A random HDR image with values lo..hi and alpha 0.5.
RasterImage RandomHdr(uint32_t W, uint32_t H, double lo, double hi, uint32_t seed) {
  // The same arguments give the same image, so a test can build its input twice and change one
  // copy to get the expected result.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> v(lo, hi);
  return zedatest::MakeImage(W, H, Colormodel::ARGBFP64, [&](uint32_t, uint32_t) {
    const double r = v(rng), g = v(rng), b = v(rng);
    return pixel_argbfp64{b, g, r, 0.5};
  });
}

}  // namespace

TEST(ComputeLDR, QuantisedExamples) {
  struct Case {
    uint32_t flags;
    // The mean 0.25 sets the exponent to log(0.5) / log(0.25) = 0.5, a square root. So 0.25
    // becomes 0.5, then 127.5, rounded up to 128, and 0.5 becomes 0.7071, then 180.3, giving 180.
    std::vector<uint32_t> levels;  // of 0, 0.25, 0.5, 1 and -3 (below min)
  } cases[] = {{0, {0, 128, 180, 255, 0}}, {LDR_16BIT, {0, 32768, 46340, 65535, 0}}};
  for (const Case& c : cases) {
    RasterImage hdr = Row({0, 0.25, 0.5, 1, -3}), out;
    Recorder rec;
    ASSERT_TRUE(ComputeLDR(hdr, 0, 1, 0.25, c.flags, out, &rec));
    EXPECT_EQ(out.GetColormodel(), c.flags ? Colormodel::RGB16 : Colormodel::RGB8);
    EXPECT_EQ(Levels(out), c.levels);
    EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"Compressing", "Downsampling"}));
    // The call taking references is expected to leave this threshold on the output; the call
    // taking pointers in ToneOperatorChoice is expected to leave 0x8000000.
    EXPECT_EQ(out.m_SwapThreshold, 0x4000000u);
    for (const auto& p : Pixels(hdr)) EXPECT_EQ(p.a, 0.25);  // the input now holds tone values
  }
}

TEST(ComputeLDR, MeanNearAnEndMapsLinearlyAndFlatImagesBecomeGrey) {
  // mean - min below 1 % of the range: exponent 1.
  RasterImage hdr = Row({2, 4.5, 7}), out;
  // The mean lies 0.04 above the minimum in a range of 5, which is 0.8 %. With exponent 1, 4.5
  // lands at 0.5, or 127.5, and rounds up to 128.
  ASSERT_TRUE(ComputeLDR(hdr, 2, 7, 2.04, 0, out, nullptr));
  EXPECT_EQ(Levels(out), (std::vector<uint32_t>{0, 128, 255}));
  // No range: mid grey instead of a division by zero.
  RasterImage flat = Row({3, 3, 3}), out2;
  ASSERT_TRUE(ComputeLDR(flat, 3, 3, 3, LDR_16BIT, out2, nullptr));
  EXPECT_EQ(Levels(out2), (std::vector<uint32_t>{32768, 32768, 32768}));
  // min above max is a range all the same: the mapping runs the other way.
  RasterImage swapped = Row({0, 0.25, 1}), out4;
  // The numerator and the range are both negative, so their quotient stays in 0..1: (0.25 - 1) /
  // (0 - 1) = 0.75, then 191.25, giving 191.
  ASSERT_TRUE(ComputeLDR(swapped, 1, 0, 0.5, 0, out4, nullptr));
  EXPECT_EQ(Levels(out4), (std::vector<uint32_t>{255, 191, 0}));
  // Values that are not numbers end as black.
  RasterImage odd = Row({std::nan(""), 1}), out3;
  ASSERT_TRUE(ComputeLDR(odd, 0, 1, std::nan(""), 0, out3, nullptr));
  // Only the pixel that is itself NaN is checked; what the value 1 becomes under a NaN mean is
  // left open.
  EXPECT_EQ(Levels(out3)[0], 0u);
}

// The first set bit of EQUALIZE, TRANSFER, TRANSFER_ALT, SCURVE, EXPONENTIAL picks the one
// operator; the result equals normalising, running that operator and quantising.
TEST(ComputeLDR, ToneOperatorChoice) {
  // A null `op` stands for normalising alone. The two cases with 0x4 expect that bit to select
  // nothing.
  struct Case {
    uint32_t flags;
    void (*op)(RasterImage*);
  } cases[] = {
      {0, nullptr},
      {LDR_EQUALIZE | LDR_SCURVE, equalize},
      {LDR_TRANSFER_ALT | LDR_SCURVE, [](RasterImage* i) { transfer(i, LDR_TRANSFER_ALT); }},
      {LDR_TRANSFER | LDR_TRANSFER_ALT, [](RasterImage* i) { transfer(i, LDR_TRANSFER); }},
      {LDR_SCURVE | LDR_EXPONENTIAL, scurve},
      {LDR_EXPONENTIAL | 0x4, exponential},
      {LDR_16BIT | 0x4, nullptr},
  };
  const double min = -2, max = 6, mean = 0.5;
  for (const Case& c : cases) {
    RasterImage hdr = RandomHdr(16, 3, min, max, 5), expected = RandomHdr(16, 3, min, max, 5), out;
    auto px = Pixels(expected);
    // This exponent sends the mean to the middle: (0.5 + 2) / 8 = 0.3125, and 0.3125 to the power
    // of about 0.596 is 0.5. Subtracting 0.5 then puts it at 0 on the tone scale of -0.5..0.5, on
    // which the operators work.
    const double g = std::log(0.5) / std::log((mean - min) / (max - min));
    for (auto& p : px)
      for (double* v : {&p.r, &p.g, &p.b}) *v = std::pow((*v - min) / (max - min), g) - 0.5;
    SetPixels(expected, px);
    if (c.op) c.op(&expected);
    ASSERT_TRUE(ComputeLDR(&hdr, min, max, mean, c.flags, &out, nullptr));
    // ComputeLDR has worked in place, so `hdr` now holds the operator's result and can be compared
    // before quantising as well as after.
    EXPECT_EQ(out.m_SwapThreshold, 0x8000000u);
    const auto got = Pixels(hdr), want = Pixels(expected);
    const bool sixteen = (c.flags & LDR_16BIT) != 0;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i].r, want[i].r, 1e-12) << c.flags;
      ASSERT_EQ(got[i].a, 0.5);
      const int32_t x = int32_t(i % 16), y = int32_t(i / 16);
      // Maps the tone scale to levels: for 8 bits -0.5 gives 0, 0 gives 127.5 and 0.5 gives 255.
      // The next lines clamp at both ends and round halves up, so 0 becomes level 128.
      const double q = want[i].g * (sixteen ? 65535 : 255) + (sixteen ? 32767.5 : 127.5);
      const double full = sixteen ? 65535 : 255;
      const uint32_t level = q < 0.5 ? 0 : q >= full - 0.5 ? uint32_t(full) : uint32_t(q + 0.5);
      ASSERT_EQ(sixteen ? out.GetPixelARGB16(x, y).g : out.GetPixelARGB8(x, y).g, level) << c.flags;
    }
  }
}

TEST(ComputeLDR, LocalCompressionThenTableB) {
  RasterImage hdr = RandomHdr(20, 14, -3, 9, 7), expected = RandomHdr(20, 14, -3, 9, 7), out;
  testing::internal::CaptureStdout();
  // ComputeLDR is expected to use these same figures, 5.0 and 8, and to pass the maximum before
  // the minimum. Its mean of 1 has no counterpart here, because local compression takes the place
  // of the normalising step.
  lagc(&expected, 5.0, 8, 9, -3, LDR_TRANSFER_ALT | LDR_LAGC);
  transfer(&expected, LDR_TRANSFER_ALT);
  const std::string lines = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ComputeLDR(hdr, -3, 9, 1, LDR_TRANSFER_ALT | LDR_LAGC, out, nullptr));
  // Without a progress object the two statuses appear on stdout, so this also checks that the
  // compression prints its lines between them.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Compressing\n" + lines + "Downsampling\n");
  const auto got = Pixels(hdr), want = Pixels(expected);
  // Both sides run the same operations in the same order, so the values must agree exactly.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].b, want[i].b);
}

TEST(ComputeLDR, NullPointersChangeNothing) {
  RasterImage hdr = Row({0.1, 0.7}), out;
  Recorder rec;
  EXPECT_FALSE(ComputeLDR(&hdr, 0, 1, 0.5, 0, nullptr, &rec));
  EXPECT_FALSE(ComputeLDR(nullptr, 0, 1, 0.5, 0, &out, &rec));
  EXPECT_EQ(Reds(hdr), (std::vector<double>{0.1, 0.7}));
  // A refused call must return before it reports anything, even the start.
  EXPECT_TRUE(rec.events.empty());
}

// --- tone operators -------------------------------------------------------------------

TEST(ToneOperators, EndsStayAndKnownValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*op)(RasterImage*);
    std::vector<double> in, out;
    double tolerance;
  } cases[] = {
      {"scurve", scurve, {-0.5, 0, 0.5, 0.25, -0.25}, {-0.5, 0, 0.5, 0.375, -0.375}, 1e-15},
      {"exponential", exponential, {-0.5, 0, 0.5}, {-0.5, -0.118034, 0.5}, 3e-7},
      {"contrast 1.3", [](RasterImage* i) { contrast(i, 1.3); },
       {-0.5, -0.25, 0, 0.25, 0.5, 0.7, -inf},
       {-0.5, 0.25 / 1.3 - 0.5, 0, 0.5 - 0.25 / 1.3, 0.5, 0.7, -inf}, 1e-15},
      {"table A", [](RasterImage* i) { transfer(i, LDR_TRANSFER); }, {-0.5, 0, 0.5, 0.9}, {-0.5, -0.159198, 0.5, 0.9}, 1e-6},
      {"table B", [](RasterImage* i) { transfer(i, LDR_TRANSFER_ALT); }, {-0.5, 0, 0.5}, {-0.5, 0.002762, 0.5}, 1e-6},
      {"other mode", [](RasterImage* i) { transfer(i, 0x4000000); }, {-0.2, 0.3}, {-0.2, 0.3}, 0},
  };
  for (const Case& c : cases) {
    RasterImage image = Row(c.in);
    c.op(&image);
    const auto got = Reds(image);
    for (size_t k = 0; k < got.size(); ++k) {
      // The difference of two infinities is NaN, which no tolerance accepts, so infinite values
      // need an exact comparison.
      if (std::isinf(c.out[k]))
        EXPECT_EQ(got[k], c.out[k]) << c.name << " " << k;
      else
        EXPECT_NEAR(got[k], c.out[k], c.tolerance) << c.name << " " << k;
    }
    for (const auto& p : Pixels(image)) EXPECT_EQ(p.a, 0.25) << c.name;
  }
  // Table B alone gives 0.002112 at mid grey; the contrast step makes it 0.002762.
  RasterImage c = Row({0.002112});
  contrast(&c, 1.3);
  EXPECT_NEAR(Reds(c)[0], 0.002762, 1e-6);
}

// A check of the tables' figures: the curves rise, up to the few millionths by which the
// cubic segments overshoot in the dark toe.
TEST(ToneOperators, TablesRise) {
  // The ramp has 1001 points 0.001 apart, so index 400 is the input -0.1 and index 600 is 0.1.
  std::vector<double> ramp;
  for (int k = 0; k <= 1000; ++k) ramp.push_back(-0.5 + k / 1000.0);
  for (uint32_t mode : {LDR_TRANSFER, LDR_TRANSFER_ALT}) {
    RasterImage image = Row(ramp);
    transfer(&image, mode);
    const auto v = Reds(image);
    for (size_t k = 1; k < v.size(); ++k) EXPECT_GE(v[k], v[k - 1] - 1e-5) << mode << " " << k;
    // A flat curve would pass the loop above. This asks for a gain of more than 0.1 over the
    // middle 0.2 of the input.
    EXPECT_GT(v[600], v[400] + 0.1) << mode;
  }
}

TEST(ToneOperators, Equalize) {
  // Mean 0: identity.
  RasterImage zero = Row({-0.3, 0.3, 0.1, -0.1});
  equalize(&zero);
  EXPECT_EQ(Reds(zero), (std::vector<double>{-0.3, 0.3, 0.1, -0.1}));
  // Mean 0.1 goes to 0, the ends stay.
  RasterImage tenth = Row({-0.5, 0.5, 0.1, 0.3});
  equalize(&tenth);
  const auto v = Reds(tenth);
  EXPECT_NEAR(v[0], -0.5, 1e-12);
  EXPECT_NEAR(v[1], 0.5, 1e-12);
  EXPECT_NEAR(v[2], 0.0, 1e-12);
  // Mean at an end: the curve has no solution; the image stays.
  for (double m : {0.5, -0.5}) {
    // Two equal pixels put the mean exactly on the end of the scale.
    RasterImage end = Row({m, m});
    equalize(&end);
    EXPECT_EQ(Reds(end), (std::vector<double>{m, m}));
  }
}

TEST(InterpolateTable, EdgesAndRepeatedPoints) {
  const double xs[4] = {0, 1, 3, 4}, ys[4] = {1, 2, 0, 5};
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(InterpolateTable(xs, ys, 4, xs[k]), ys[k]);
  // Outside the table the result is 0, not the nearest end value.
  EXPECT_EQ(InterpolateTable(xs, ys, 4, -0.01), 0);
  EXPECT_EQ(InterpolateTable(xs, ys, 4, 4.01), 0);
  // Two points are too few: the result is 0 although 0.5 lies between them.
  EXPECT_EQ(InterpolateTable(xs, ys, 2, 0.5), 0);
  // Three points: the first segment's left slope is its secant, its right slope central.
  const double x3[3] = {0, 1, 2}, y3[3] = {0, 1, 4};
  // The arguments are the left point, the right point, the two slopes and x. The left slope is (1
  // - 0) / 1 = 1 and the right one (4 - 0) / (2 - 0) = 2.
  EXPECT_DOUBLE_EQ(InterpolateTable(x3, y3, 3, 0.5), CubicSegment(0, 0, 1, 1, 1, 2, 0.5));
  // The last segment mirrors this: the central slope 2 on the left and the secant (4 - 1) / 1 = 3
  // on the right.
  EXPECT_DOUBLE_EQ(InterpolateTable(x3, y3, 3, 1.5), CubicSegment(1, 1, 2, 4, 2, 3, 1.5));
  // A repeated x gives the later y instead of dividing by zero.
  const double xr[4] = {0, 1, 1, 2}, yr[4] = {0, 1, 3, 4};
  EXPECT_EQ(InterpolateTable(xr, yr, 4, 1), 3);
  const double xe[3] = {0, 2, 2}, ye[3] = {0, 1, 7};
  EXPECT_EQ(InterpolateTable(xe, ye, 3, 2), 7);
  // A segment of zero width returns its right-hand y.
  EXPECT_EQ(CubicSegment(1, 2, 1, 5, 0, 0, 1), 5);
  // Here x lies in the segment 0..2, whose neighbour has zero width; that neighbour must not spoil
  // the slope at their shared point.
  EXPECT_TRUE(std::isfinite(InterpolateTable(xe, ye, 3, 1)));
}

TEST(InterpolateTable, AgainstScipyHermite) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> step(0.05, 1.0), value(-2, 2);
  std::vector<double> xs{0}, ys{value(rng)}, qs;
  for (int k = 1; k < 40; ++k) {
    // Steps of at least 0.05 keep the x values strictly rising, so repeated points stay out of
    // this comparison.
    xs.push_back(xs.back() + step(rng));
    ys.push_back(value(rng));
  }
  for (int k = 0; k <= 2000; ++k) qs.push_back(xs.back() * k / 2000.0);
  zedatest::TempDir dir;
  zedatest::WriteDoubles(dir.File("x"), xs);
  zedatest::WriteDoubles(dir.File("y"), ys);
  zedatest::WriteDoubles(dir.File("q"), qs);
  std::vector<double> scipy;
  // The parentheses around the vector keep the commas in its braces from splitting the macro's
  // arguments. The macro has to stand in the test body itself, because skipping and failing both
  // return from the enclosing function.
  ZEDA_ORACLE("hermite.py", (std::vector<std::string>{dir.File("x"), dir.File("y"), dir.File("q")}), scipy);
  ASSERT_EQ(scipy.size(), qs.size());
  for (size_t k = 0; k < qs.size(); ++k)
    ASSERT_NEAR(InterpolateTable(xs.data(), ys.data(), uint32_t(xs.size()), qs[k]), scipy[k], 1e-12) << qs[k];
}

// --- local range compression -----------------------------------------------------------

std::vector<double> MapValues(RasterImage& map) {
  std::vector<double> out;
  const uint32_t W = map.GetWidth(), H = map.GetHeight();
  // Each pixel is read as a single double, so this suits GREYFP64 maps, whereas Pixels reads four
  // channels.
  std::vector<double> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    map.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

TEST(LocalMinMax, AgainstScipyFilters) {
  struct Case {
    uint32_t W, H;
    int32_t r;
  } cases[] = {{31, 23, 2}, {31, 23, 5}, {12, 9, 0}, {4, 3, 3}, {1, 5, 2}};
  for (const Case& c : cases) {
    RasterImage image = RandomHdr(c.W, c.H, -4, 12, c.W * c.H + c.r), lo, hi;
    ASSERT_TRUE(zeda::LocalMinMax(&image, &lo, &hi, c.r));
    EXPECT_EQ(lo.GetColormodel(), Colormodel::GREYFP64);
    EXPECT_EQ(lo.m_SwapThreshold, 0x1000000u);
    std::vector<double> rgb;
    // Three doubles per pixel go to the script, and one minimum and one maximum per pixel come
    // back: first all n minima, then all n maxima.
    for (const auto& p : Pixels(image)) rgb.insert(rgb.end(), {p.r, p.g, p.b});
    zedatest::TempDir dir;
    zedatest::WriteDoubles(dir.File("i"), rgb);
    std::vector<double> scipy;
    ZEDA_ORACLE("minmax.py",
                (std::vector<std::string>{dir.File("i"), std::to_string(c.W), std::to_string(c.H), std::to_string(c.r)}),
                scipy);
    const size_t n = size_t(c.W) * c.H;
    ASSERT_EQ(scipy.size(), 2 * n);
    const auto mins = MapValues(lo), maxs = MapValues(hi);
    for (size_t i = 0; i < n; ++i) {
      // A minimum or maximum is one of the input values and involves no rounding, so exact
      // equality is right here, unlike in the blur test.
      ASSERT_EQ(mins[i], scipy[i]) << c.W << "x" << c.H << " r " << c.r << " at " << i;
      ASSERT_EQ(maxs[i], scipy[n + i]) << c.W << "x" << c.H << " r " << c.r << " at " << i;
    }
  }
}

TEST(GaussianBlur, AgainstScipyAndTheStreamedBottomRows) {
  struct Case {
    uint32_t W, H;
    int32_t r;
  } cases[] = {{27, 19, 3}, {27, 19, 1}, {8, 6, 5}};
  for (const Case& c : cases) {
    std::mt19937 rng(c.r);
    std::uniform_real_distribution<double> v(-1, 3);
    RasterImage map;
    map.Create(c.W, c.H, Colormodel::GREYFP64);
    std::vector<double> values(size_t(c.W) * c.H);
    for (double& x : values) x = v(rng);
    for (uint32_t y = 0; y < c.H; ++y) map.SetHLine(&values[size_t(y) * c.W], 0, int32_t(c.W) - 1, int32_t(y));
    zedatest::TempDir dir;
    zedatest::WriteDoubles(dir.File("m"), values);
    ASSERT_TRUE(zeda::GaussianBlur(&map, c.r));
    std::vector<double> scipy;
    ZEDA_ORACLE("blur.py",
                (std::vector<std::string>{dir.File("m"), std::to_string(c.W), std::to_string(c.H), std::to_string(c.r)}),
                scipy);
    const size_t n = values.size();
    ASSERT_EQ(scipy.size(), 2 * n);
    const auto got = MapValues(map);
    for (size_t i = 0; i < n; ++i) {
      // The script prints two results of n values each. The first is compared only where the
      // window stays above the bottom edge: with height 19 and radius 3 that is rows 0 to 15. The
      // second has to match in every row.
      if (i / c.W + c.r < c.H) {
        ASSERT_NEAR(got[i], scipy[i], 1e-12) << "row " << i / c.W;
      }
      ASSERT_NEAR(got[i], scipy[n + i], 1e-12) << "row " << i / c.W;
    }
  }
  // No blur below a radius of 1.
  RasterImage map;
  map.Create(3, 2, Colormodel::GREYFP64);
  // Only one pixel is set, so the test counts on Create leaving the others at 0. Pixel (1, 1) of a
  // map 3 wide is entry 1 * 3 + 1 = 4.
  map.SetPixel(1, 1, 5.0);
  ASSERT_TRUE(zeda::GaussianBlur(&map, 0));
  EXPECT_EQ(MapValues(map), (std::vector<double>{0, 0, 0, 0, 5, 0}));
}

TEST(Lagc, NarrowRangeIsShiftedByTheMeanCentre) {
  // Every local range lies inside the window of 8 stops: the centre is the mean of the
  // blurred local midpoints, t, and every value becomes (v - t) / 8.
  RasterImage image = RandomHdr(17, 13, 1, 4, 3), lo, hi;
  const auto before = Pixels(image);
  // These steps rebuild by hand what lagc does inside. It gets 2.7 below, and the radius 2 used
  // here shows that the fraction is expected to be dropped.
  ASSERT_TRUE(zeda::LocalMinMax(&image, &lo, &hi, 2));
  ASSERT_TRUE(zeda::GaussianBlur(&lo, 2));
  ASSERT_TRUE(zeda::GaussianBlur(&hi, 2));
  double t = 0;
  const auto mins = MapValues(lo), maxs = MapValues(hi);
  for (size_t i = 0; i < mins.size(); ++i) t += (mins[i] + maxs[i]) / 2;
  t /= double(mins.size());
  testing::internal::CaptureStdout();
  // The maximum 4 comes before the minimum 1 in the call, while the printed line gives the minimum
  // first.
  lagc(&image, 2.7, 8, 4, 1, 0);
  char expected[200];
  std::snprintf(expected, sizeof expected, "\tDynamic Compression %lf-%lf => %d.0\n\tCenter exposure at %lf\n", 1.0,
                4.0, 8, t);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  const auto after = Pixels(image);
  for (size_t i = 0; i < after.size(); ++i) {
    // Dividing by the 8 stops makes the window one unit wide: a value 4 stops above t lands at
    // 0.5, and one 2 stops above at 0.25.
    ASSERT_NEAR(after[i].r, (before[i].r - t) / 8, 1e-12);
    ASSERT_NEAR(after[i].b, (before[i].b - t) / 8, 1e-12);
    ASSERT_EQ(after[i].a, 0.5);
  }
}

TEST(Lagc, WideRangesStayInsideTheToneScale) {
  for (uint32_t flags : {0u, LDR_CENTER_WIDE_RANGE}) {
    // Dark and bright halves 20 stops apart.
    std::mt19937 rng(flags + 1);
    std::uniform_real_distribution<double> v(-1, 1);
    RasterImage image = zedatest::MakeImage(40, 20, Colormodel::ARGBFP64, [&](uint32_t x, uint32_t) {
      // The noise adds up to 1 either way, so the values stay within the -11..11 given to lagc.
      // Next to the border at x = 20 a local range spans about 20 stops, far more than the 8
      // allowed.
      const double base = x < 20 ? -10 : 10;
      return pixel_argbfp64{base + v(rng), base + v(rng), base + v(rng), 0.75};
    });
    testing::internal::CaptureStdout();
    lagc(&image, 5, 8, 11, -11, flags);
    testing::internal::GetCapturedStdout();
    for (const auto& p : Pixels(image)) {
      // Written as two comparisons that must both hold, so a NaN fails too.
      for (double c : {p.r, p.g, p.b}) ASSERT_TRUE(c >= -0.5 && c <= 0.5) << c;
      ASSERT_EQ(p.a, 0.75);
    }
  }
  // With the wide-range flag and no pixel whose local range exceeds the stops, the centre is
  // the top of the range minus half the window.
  RasterImage narrow = RandomHdr(9, 9, 0, 2, 8);
  testing::internal::CaptureStdout();
  // The maximum of 30 is deliberately far from the pixels, which lie in 0..2: the expected centre
  // 30 - 8 / 2 = 26 can only come from the argument.
  lagc(&narrow, 5, 8, 30, 0, LDR_CENTER_WIDE_RANGE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\tCenter exposure at 26.000000\n"), std::string::npos) << out;
}

TEST(Lagc, NothingChangesWithoutStopsOrImage) {
  RasterImage image = RandomHdr(5, 4, 0, 9, 1);
  const auto before = Pixels(image);
  testing::internal::CaptureStdout();
  // With 0 stops there is no window to fit into, and the next call has no image. Both must return
  // without printing.
  lagc(&image, 5, 0, 9, 0, 0);
  lagc(nullptr, 5, 8, 9, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const auto after = Pixels(image);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].g, before[i].g);
}
