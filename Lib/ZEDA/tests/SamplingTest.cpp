// Exposure series sampling: compaction, the size check, the acceptance rules, the draw limit,
// the 16-bit window and a failing random source.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "TestSupport.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

using duduvur::mat;
using zedatest::CountingRandom;
using zedatest::Fill8;
using zedatest::Recorder;

namespace {

pixel_argb8 Grey8(uint8_t v) { return {v, v, v, 255}; }

// A series of 8-bit images W x H whose pixel (x, y) in image i is f(i, x, y).
template <class F>
std::vector<RasterImage> Series8(uint32_t n, uint32_t W, uint32_t H, const F& f) {
  std::vector<RasterImage> images(n);
  for (uint32_t i = 0; i < n; ++i) Fill8(images[i], W, H, [&](uint32_t x, uint32_t y) { return f(i, x, y); });
  return images;
}

}  // namespace

TEST(ImageValue, OrderAndStableSort) {
  EXPECT_TRUE(ImageValueT(3, 5.0) <= ImageValueT(4, 1.0));
  EXPECT_TRUE(ImageValueT(3, 1.0) <= ImageValueT(3, 1.0));
  EXPECT_FALSE(ImageValueT(3, 2.0) <= ImageValueT(3, 1.0));
  // Sorted by value, then by exposure; the records of equal keys keep their order.
  std::vector<ImageValueT> v;
  const int values[] = {7, 3, 7, 1, 3, 9, 3, 0, 7};
  const double exposures[] = {2, 4, 1, 8, 4, 1, 2, 3, 2};
  for (int k = 0; k < 9; ++k) v.emplace_back(values[k], exposures[k]);
  std::vector<std::pair<ImageValueT, int>> expected;
  for (int k = 0; k < 9; ++k) expected.emplace_back(v[k], k);
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.first.value < b.first.value ||
           (a.first.value == b.first.value && a.first.exposure < b.first.exposure);
  });
  zeda::SortImageValues(v.data(), 9);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(v[k].value, expected[k].first.value);
    EXPECT_EQ(v[k].exposure, expected[k].first.exposure);
  }
}

TEST(SampleValues, NullArrayAndNoImage) {
  mat<double> r, g, b;
  Recorder rec;
  double t[3] = {1, 2, 3};
  EXPECT_FALSE(SampleValues(nullptr, t, 3, 4, r, g, b, &rec));
  RasterImage* none[3] = {nullptr, nullptr, nullptr};
  EXPECT_FALSE(SampleValues(none, t, 3, 4, r, g, b, &rec));
  EXPECT_TRUE(rec.events.empty());
}

TEST(SampleValues, CompactsNullEntriesInOrder) {
  auto images = Series8(3, 8, 8, [](uint32_t i, uint32_t, uint32_t) { return Grey8(uint8_t(60 + 40 * i)); });
  RasterImage* list[5] = {nullptr, &images[0], nullptr, &images[1], &images[2]};
  double t[5] = {99, 1, 98, 2, 4};
  mat<double> r, g, b;
  CountingRandom random(7);
  ASSERT_TRUE(SampleValues(list, t, 5, 10, r, g, b, nullptr, &random));
  EXPECT_EQ(list[0], &images[0]);
  EXPECT_EQ(list[1], &images[1]);
  EXPECT_EQ(list[2], &images[2]);
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[1], 2);
  EXPECT_EQ(t[2], 4);
  EXPECT_EQ(list[3], &images[1]);  // entries from n on keep their old contents
  EXPECT_EQ(t[4], 4);
  ASSERT_EQ(r.getWidth(), 3u);
  ASSERT_EQ(r.getHeight(), 10u);
  for (uint32_t k = 0; k < 10; ++k)
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.get(i, k), 60 + 40 * i);
      EXPECT_EQ(b.get(i, k), 60 + 40 * i);
    }
}

TEST(SampleValues, DifferentSizesLeaveMatricesUntouched) {
  RasterImage a, c;
  Fill8(a, 8, 8, [](uint32_t, uint32_t) { return Grey8(100); });
  Fill8(c, 8, 9, [](uint32_t, uint32_t) { return Grey8(100); });
  RasterImage* list[2] = {&a, &c};
  double t[2] = {1, 2};
  mat<double> r, g, b;
  r.create(2, 2);
  r.set(1, 1, 42);
  Recorder rec;
  EXPECT_FALSE(SampleValues(list, t, 2, 4, r, g, b, &rec));
  EXPECT_EQ(rec.Statuses(), std::vector<std::string>{"Non-corresponding image dimensions."});
  EXPECT_EQ(r.get(1, 1), 42);
}

TEST(SampleValues, ZeroSamplesSucceedWithoutDrawing) {
  auto images = Series8(2, 4, 4, [](uint32_t, uint32_t, uint32_t) { return Grey8(100); });
  RasterImage* list[2] = {&images[0], &images[1]};
  double t[2] = {1, 2};
  mat<double> r, g, b;
  r.create(3, 3);
  CountingRandom random(1);
  Recorder rec;
  EXPECT_TRUE(SampleValues(list, t, 2, 0, r, g, b, &rec, &random));
  EXPECT_EQ(random.draws, 0u);
  EXPECT_EQ(r.getHeight(), 0u);
  EXPECT_EQ(rec.Statuses(), std::vector<std::string>{"Analyzing image data"});
}

// Only positions that pass the rule are kept: in these 2 x 1 series column 0 fails and
// column 1 passes, so every sample must hold column 1's values.
struct RuleCase {
  const char* name;
  uint8_t col0[2];  // values of image 0 and image 1 at column 0
  uint8_t col1[2];
  double t[2];
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SamplingRule : public testing::TestWithParam<RuleCase> {};

TEST_P(SamplingRule, KeepsOnlyTheColumnThatPasses) {
  const RuleCase& c = GetParam();
  auto images = Series8(2, 2, 1, [&](uint32_t i, uint32_t x, uint32_t) { return Grey8(x == 0 ? c.col0[i] : c.col1[i]); });
  RasterImage* list[2] = {&images[0], &images[1]};
  double t[2] = {c.t[0], c.t[1]};
  mat<double> r, g, b;
  CountingRandom random(3);
  ASSERT_TRUE(SampleValues(list, t, 2, 50, r, g, b, nullptr, &random));
  for (uint32_t k = 0; k < 50; ++k)
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(g.get(i, k), c.col1[i]) << c.name;
  EXPECT_GT(random.draws, 2u * 50);  // column 0 was drawn and refused
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SamplingRule,
    testing::Values(
        // Weights below 5 count 0: 4 + 9 = sum 9 refused, 4 + 10 = sum 10 kept.
        RuleCase{"weight 9 refused, 10 kept", {4, 9}, {4, 10}, {1, 2}},
        RuleCase{"levels within 4 of the ends count nothing", {253, 2}, {251, 20}, {2, 1}},
        // A higher value at a shorter exposure is refused.
        RuleCase{"exposure order", {200, 100}, {100, 200}, {1, 2}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return "case" + std::to_string(info.index); });

TEST(SampleValues, EqualExposuresAndEqualValuesAreNeverRefusedByOrder) {
  // Equal exposure times: any order of values passes. Equal values: ordered by exposure.
  for (int variant = 0; variant < 2; ++variant) {
    auto images = Series8(2, 2, 1, [&](uint32_t i, uint32_t x, uint32_t) {
      return variant == 0 ? Grey8(uint8_t(x == 0 ? 200 - 100 * i : 100 + 100 * i)) : Grey8(120);
    });
    RasterImage* list[2] = {&images[0], &images[1]};
    double t[2] = {variant == 0 ? 5.0 : 2.0, variant == 0 ? 5.0 : 1.0};
    mat<double> r, g, b;
    CountingRandom random(11);
    ASSERT_TRUE(SampleValues(list, t, 2, 40, r, g, b, nullptr, &random));
    EXPECT_EQ(random.draws, 80u) << variant;  // no draw refused
  }
}

TEST(SampleValues, OneImageIsDecidedByWeightsOnly) {
  auto images = Series8(1, 3, 3, [](uint32_t, uint32_t x, uint32_t) { return Grey8(uint8_t(x == 1 ? 9 : 10)); });
  RasterImage* list[1] = {&images[0]};
  double t[1] = {1};
  mat<double> r, g, b;
  CountingRandom random(5);
  ASSERT_TRUE(SampleValues(list, t, 1, 30, r, g, b, nullptr, &random));
  for (uint32_t k = 0; k < 30; ++k) EXPECT_EQ(r.get(0, k), 10);
}

TEST(SampleValues, DrawLimitIsReachedBeforeTheLastAcceptance) {
  // A 1 x 1 image passes every draw: 999,999 samples need 999,999 draws and succeed, one
  // more sample would need the 1,000,000th draw, which ends the call.
  RasterImage one;
  Fill8(one, 1, 1, [](uint32_t, uint32_t) { return Grey8(128); });
  RasterImage* list[1] = {&one};
  double t[1] = {1};
  mat<double> r, g, b;
  Recorder rec;
  CountingRandom random(1);
  EXPECT_TRUE(SampleValues(list, t, 1, 999999, r, g, b, &rec, &random));
  Recorder rec2;
  EXPECT_FALSE(SampleValues(list, t, 1, 1000000, r, g, b, &rec2, &random));
  EXPECT_EQ(rec2.Statuses(),
            (std::vector<std::string>{"Analyzing image data", "No suitable image data found."}));
  EXPECT_EQ(r.getHeight(), 1000000u);
}

TEST(SampleValues, FailingRandomSourceEndsTheCall) {
  auto images = Series8(2, 4, 4, [](uint32_t i, uint32_t, uint32_t) { return Grey8(uint8_t(80 + 60 * i)); });
  RasterImage* list[2] = {&images[0], &images[1]};
  double t[2] = {1, 2};
  mat<double> r, g, b;
  Recorder rec;
  CountingRandom random(2, 7);  // the 7th draw fails: three positions were taken
  EXPECT_FALSE(SampleValues(list, t, 2, 10, r, g, b, &rec, &random));
  EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"Analyzing image data", "Abnormal termination."}));
  EXPECT_EQ(r.getHeight(), 10u);
  EXPECT_EQ(r.get(0, 2), 80);
  EXPECT_EQ(r.get(1, 2), 140);
}

TEST(SampleValues, NullProgressPrintsStatusLines) {
  RasterImage a, c;
  Fill8(a, 2, 2, [](uint32_t, uint32_t) { return Grey8(1); });
  Fill8(c, 3, 2, [](uint32_t, uint32_t) { return Grey8(1); });
  RasterImage* list[2] = {&a, &c};
  double t[2] = {1, 2};
  mat<double> r, g, b;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SampleValues(list, t, 2, 1, r, g, b, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Non-corresponding image dimensions.\n");
}

TEST(SampleValues12, WindowFromLeftToTheEdge) {
  // Pixel values encode the column: 16-bit green = 2000 + 100 x.
  RasterImage image;
  image.Create(400, 2, Colormodel::RGB16);
  for (int32_t x = 0; x < 400; ++x)
    for (int32_t y = 0; y < 2; ++y) {
      pixel_argb16 p{20000, uint16_t(2000 + 100 * x), 20000, 65535};
      image.SetPixel(x, y, p);
    }
  RasterImage* list[1] = {&image};
  double t[1] = {1};
  mat<double> r, g, b;
  CountingRandom random(9);
  ASSERT_TRUE(SampleValues12(list, t, 1, 400, r, g, b, nullptr, 100, 0, 0, 0, &random));
  std::set<int> columns;
  for (uint32_t k = 0; k < 400; ++k) columns.insert(int(g.get(0, k) - 2000) / 100);
  EXPECT_GE(*columns.begin(), 100);
  EXPECT_LE(*columns.rbegin(), 399);
  EXPECT_GT(columns.size(), 200u);
  // A window inside the image.
  ASSERT_TRUE(SampleValues12(list, t, 1, 200, r, g, b, nullptr, 50, 0, 20, 1, &random));
  for (uint32_t k = 0; k < 200; ++k) {
    const int x = int(g.get(0, k) - 2000) / 100;
    EXPECT_TRUE(x >= 50 && x <= 70) << x;
  }
}

TEST(SampleValues12, SixteenBitWeights) {
  // Weights below 1280 count 0 and the sum must reach 2560: 1279 + 2559 is refused, while
  // 1280 + 1280 passes.
  RasterImage a, c;
  for (RasterImage* im : {&a, &c}) im->Create(2, 1, Colormodel::RGB16);
  auto put = [](RasterImage& im, int32_t x, uint16_t v) {
    pixel_argb16 p{v, v, v, 65535};
    im.SetPixel(x, 0, p);
  };
  put(a, 0, 1279), put(c, 0, 2559);
  put(a, 1, 1280), put(c, 1, 1280);
  RasterImage* list[2] = {&a, &c};
  double t[2] = {1, 1};
  mat<double> r, g, b;
  CountingRandom random(4);
  ASSERT_TRUE(SampleValues12(list, t, 2, 30, r, g, b, nullptr, 0, 0, 0, 0, &random));
  for (uint32_t k = 0; k < 30; ++k) EXPECT_EQ(r.get(1, k), 1280);
  EXPECT_GT(random.draws, 60u);
}
