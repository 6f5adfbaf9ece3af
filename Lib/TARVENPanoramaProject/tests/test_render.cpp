// RenderImage and its jobs: the window and block plan, the tile lookup, the colours of one
// and of several tiles, point and area sampling, the output kinds, progress messages and the
// measuring mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Caches.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Thread.h"
#include "RenderJobs.h"
#include "RenderPlanSupport.h"
#include "RenderSupport.h"
#include "TestSupport.h"

using namespace rendertest;
namespace tp = tarven_panorama;

namespace {

struct PoolEnvironment : ::testing::Environment {
  void SetUp() override { InitGlobalThreadPool(); }
  void TearDown() override { DeinitGlobalThreadPool(); }
};
const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

struct Delete {
  void operator()(RasterImage* image) const { delete_RasterImage(image); }
};
using Image = std::unique_ptr<RasterImage, Delete>;

Image Render(TARVENPanoramaProject& project, uint32_t W, uint32_t H, uint32_t flags = 0, uint32_t x = 0,
             uint32_t y = 0, uint32_t w = 0, uint32_t h = 0, uint8_t model = 0x51,
             TARVENPanoramaNotify* notify = nullptr) {
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &project;
  return Image(static_cast<RasterImage*>(
      stitcher.RenderImage(W, H, flags, 0, x, y, w, h, nullptr, nullptr, notify, model)));
}


// --- Block plan and cells ---------------------------------------------------------------------

TEST(PanoRenderPlan, BlocksInSerpentineOrder) {
  struct Case {
    uint32_t width, height;
    bool measuring;
    uint32_t processors;
    std::vector<tp::Block> blocks;
  } cases[] = {
      {300, 200, false, 8, {{0, 0, 250, 200}, {250, 0, 50, 200}}},  // 1000 halved twice
      {1000, 70, true, 8, {{0, 0, 125, 70}, {125, 0, 125, 70}, {250, 0, 125, 70}, {375, 0, 125, 70},
                           {500, 0, 125, 70}, {625, 0, 125, 70}, {750, 0, 125, 70}, {875, 0, 125, 70}}},
      {1000, 70, true, 3, {{0, 0, 334, 70}, {334, 0, 334, 70}, {668, 0, 332, 70}}},
      {3, 5, true, 8, {{0, 0, 1, 5}, {1, 0, 1, 5}, {2, 0, 1, 5}}},
      {2500, 2100, false, 1,
       {{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}, {2000, 0, 500, 1000},
        {2000, 1000, 500, 1000}, {1000, 1000, 1000, 1000}, {0, 1000, 1000, 1000},
        {0, 2000, 1000, 100}, {1000, 2000, 1000, 100}, {2000, 2000, 500, 100}}},
      {100, 100, false, 4, {{0, 0, 62, 62}, {62, 0, 38, 62}, {62, 62, 38, 38}, {0, 62, 62, 38}}},
  };
  for (const Case& c : cases) {
    const std::vector<tp::Block> got = tp::PlanBlocks(c.width, c.height, c.measuring, c.processors);
    ASSERT_EQ(got.size(), c.blocks.size()) << c.width << "x" << c.height;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, c.blocks[i].x) << c.width << " block " << i;
      EXPECT_EQ(got[i].y, c.blocks[i].y) << c.width << " block " << i;
      EXPECT_EQ(got[i].width, c.blocks[i].width) << c.width << " block " << i;
      EXPECT_EQ(got[i].height, c.blocks[i].height) << c.width << " block " << i;
    }
  }
}

TEST(PanoRenderPlan, CellsAndWindowMap) {
  EXPECT_EQ(tp::CellRow(-90, 100), 0);
  EXPECT_EQ(tp::CellRow(0, 100), 50);
  EXPECT_EQ(tp::CellRow(89.99, 100), 99);
  EXPECT_EQ(tp::CellRow(90, 100), 99);  // the zenith stays in the top row
  EXPECT_EQ(tp::CellColumn(0, 100), 0);
  EXPECT_EQ(tp::CellColumn(3.59, 100), 0);
  EXPECT_EQ(tp::CellColumn(3.6, 100), 1);
  EXPECT_EQ(tp::CellColumn(359.9, 100), 99);
  EXPECT_EQ(tp::CellColumn(360, 100), 0);
  EXPECT_EQ(tp::CellColumn(-1, 100), 99);  // just left of pan 0: the last column
  EXPECT_EQ(tp::CellColumn(-5, 100), 98);
  EXPECT_EQ(tp::CellColumn(725, 100), 1);

  const auto marked = [](const tp::PanoramaFrame& f, uint32_t W, uint32_t H, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h) {
    std::vector<uint8_t> map(100 * 100, 0);
    tp::MarkWindow(f, W, H, x, y, w, h, 100, map.data());
    return map;
  };
  const tp::PanoramaFrame sphere{0, 360, -90, 90};
  std::vector<uint8_t> all = marked(sphere, 3600, 1800, 0, 0, 3600, 1800);
  EXPECT_EQ(std::count(all.begin(), all.end(), 1), 10000);
  // Pans 345..375 and tilts 45..90: columns 95..99 and 0..4, rows 75..99.
  std::vector<uint8_t> corner = marked(sphere, 3600, 1800, 3450, 0, 300, 450);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c) {
      const bool want = r >= 75 && (c >= 95 || c <= 4);
      ASSERT_EQ(corner[r * 100 + c], want ? 1 : 0) << r << "," << c;
    }
  // A field of view left of pan 0 wraps to the last columns.
  const tp::PanoramaFrame west{-20, 40, -10, 10};
  std::vector<uint8_t> wrapped = marked(west, 400, 200, 0, 0, 100, 200);  // pans -20..-10
  EXPECT_EQ(wrapped[50 * 100 + 94], 1);
  EXPECT_EQ(wrapped[50 * 100 + 97], 1);
  EXPECT_EQ(wrapped[50 * 100 + 98], 0);
  EXPECT_EQ(wrapped[50 * 100 + 0], 0);
}

TEST(PanoRenderPlan, FrameOfReversedFieldOfView) {
  TARVENPanoramaProject p;
  p.fov.begin_theta = 200;
  p.fov.end_theta = 100;
  p.fov.begin_phi = -120;
  p.fov.end_phi = 95;
  const tp::PanoramaFrame f = tp::FrameOf(p);
  EXPECT_EQ(f.t0, 100);
  EXPECT_EQ(f.span, 100);
  EXPECT_EQ(f.p0, -90);
  EXPECT_EQ(f.p1, 90);
  p.fov.begin_theta = 0;
  p.fov.end_theta = 400;
  EXPECT_EQ(tp::FrameOf(p).span, 360);
}

// --- Tile lookup ---------------------------------------------------------------------------------

TEST(PanoTileLookup, PlainTileGeometry) {
  TARVENPanoramaTile tile;  // pan 0, tilt 0, fields of view 0: 30 by 40 degrees
  std::vector<tp::TilePlane*> planes(1, nullptr);
  double u, v;
  EXPECT_TRUE(tp::TileLookup(&tile, 14.9, 0, u, v, planes, 0));
  EXPECT_NEAR(u, std::tan(14.9 * kRad) / (2 * std::tan(15 * kRad)), 1e-9);
  EXPECT_NEAR(v, 0.0, 1e-12);
  EXPECT_FALSE(tp::TileLookup(&tile, 15.1, 0, u, v, planes, 0));  // 15.1 degrees right: outside
  EXPECT_FALSE(tp::TileLookup(&tile, -15.1, 0, u, v, planes, 0));
  EXPECT_TRUE(tp::TileLookup(&tile, 0, 19.9, u, v, planes, 0));
  EXPECT_LT(v, 0.0);  // up in the world is up in the image
  EXPECT_FALSE(tp::TileLookup(&tile, 0, 20.1, u, v, planes, 0));
  // Behind the camera the line through the origin meets the plane too; still outside.
  EXPECT_FALSE(tp::TileLookup(&tile, 180, 0, u, v, planes, 0));
  EXPECT_FALSE(tp::TileLookup(&tile, 179, 1, u, v, planes, 0));

  // An aimed tile against the camera geometry of the test, over a grid of directions.
  TARVENPanoramaTile aimed;
  aimed.pos_x = 123;
  aimed.pos_y = 35;
  aimed.fov_x = 50;
  aimed.fov_y = 38;
  std::vector<tp::TilePlane*> more(2, nullptr);
  int inside = 0;
  for (double pan = 80; pan <= 170; pan += 2.5)
    for (double tilt = 0; tilt <= 75; tilt += 2.5) {
      double eu = 0, ev = 0;
      const bool want = CameraUV(123, 35, 50, 38, pan, tilt, eu, ev) && std::fabs(eu) <= 0.5 && std::fabs(ev) <= 0.5;
      const bool got = tp::TileLookup(&aimed, pan, tilt, u, v, more, 1);
      ASSERT_EQ(got, want) << pan << "," << tilt;
      if (got) {
        ++inside;
        EXPECT_NEAR(u, eu, 1e-9);
        EXPECT_NEAR(v, ev, 1e-9);
      }
    }
  EXPECT_GT(inside, 100);
  tp::FreeTilePlanes(planes);
  tp::FreeTilePlanes(more);
}

TEST(PanoTileLookup, FootprintCellDecidesFirst) {
  TARVENPanoramaTile tile;
  tile.pos_x = 180;
  tile.ComputeWarpedBoundingBox();
  std::vector<tp::TilePlane*> planes(1, nullptr);
  double u, v;
  EXPECT_TRUE(tp::TileLookup(&tile, 180, 0, u, v, planes, 0));
  std::vector<uint8_t> none(100 * 100, 0);
  tile.footprint.SetMap(none.data(), 100);
  EXPECT_FALSE(tp::TileLookup(&tile, 180, 0, u, v, planes, 0));
  tp::FreeTilePlanes(planes);
}

// A lens model of the test: x = (pan - 100) / 20, y = (10 - tilt) / 20 over pans 100..120
// and tilts -10..10; exact for whole degrees.
class StripModel : public OpticModel {
 public:
  bool ImageToDirection(double, double, double&, double&, double&) override { return false; }
  bool ImageToAngles(double x, double y, double& pan, double& tilt) override {
    pan = 100 + 20 * x;
    tilt = 10 - 20 * y;
    return true;
  }
  bool DirectionToImage(double, double, double, double&, double&) override { return false; }
  bool AnglesToImage(double pan, double tilt, double& x, double& y) override {
    x = (pan - 100) / 20;
    y = (10 - tilt) / 20;
    return x >= 0 && x <= 1 && y >= 0 && y <= 1;
  }
  const char* GetTypeName() override { return "test"; }
  bool PrepareProjection() override { return true; }
};

// --- Colours -----------------------------------------------------------------------------------

class PanoRender : public ::testing::Test {
 protected:
  panotest::TempDir dir;
  std::string Tile(const std::string& name, uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& f) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteTile(path, w, h, f));
    return path;
  }
};

TEST_F(PanoRender, OneTileGivesItsInterpolatedColour) {
  const auto pattern = [](uint32_t x, uint32_t y) {
    return Rgb{double((x * 5 + y * 3) % 256), double((y * 7) % 256), double((x * y) % 256)};
  };
  TARVENPanoramaProject p;
  AddTile(p, 200, 10, 40, 30, Tile("a.tif", 120, 90, pattern));
  Image out = Render(p, 720, 360);  // half a degree per pixel, point sampling
  ASSERT_TRUE(out);
  ASSERT_EQ(out->GetWidth(), 720u);
  int checked = 0, exact = 0;
  for (uint32_t Y = 120; Y < 190; ++Y)
    for (uint32_t X = 350; X < 450; ++X) {
      const double pan = 360.0 * X / 720, tilt = 90 - 180.0 * Y / 360;
      double u, v;
      const pixel_argb8 got = At(*out, X, Y);
      if (!CameraUV(200, 10, 40, 30, pan, tilt, u, v) || std::fabs(u) > 0.499 || std::fabs(v) > 0.499) continue;
      const Rgb want = Interpolate(pattern, 119 * (u + 0.5), 89 * (v + 0.5));
      ++checked;
      ASSERT_NEAR(got.r, want.r, 1.0) << X << "," << Y;
      ASSERT_NEAR(got.g, want.g, 1.0) << X << "," << Y;
      ASSERT_NEAR(got.b, want.b, 1.0) << X << "," << Y;
      exact += got.r == std::floor(want.r + 0.5) && got.g == std::floor(want.g + 0.5) &&
               got.b == std::floor(want.b + 0.5);
      EXPECT_EQ(got.a, 255);
    }
  EXPECT_GT(checked, 2000);
  EXPECT_GT(exact, checked * 99 / 100);  // rounded as floor(x + 0.5) but at hair-breadth ties
  EXPECT_EQ(At(*out, 0, 0).r, 0);        // outside the tile: black
  EXPECT_EQ(At(*out, 0, 0).a, 255);
}

TEST_F(PanoRender, TwoTilesBlendByTheirDistancesFromTheCentres) {
  TARVENPanoramaProject p;
  AddTile(p, 170, 0, 40, 30, Tile("a.tif", 80, 60, [](uint32_t, uint32_t) { return Rgb{200, 0, 40}; }));
  AddTile(p, 190, 0, 40, 30, Tile("b.tif", 80, 60, [](uint32_t, uint32_t) { return Rgb{0, 100, 50}; }));
  Image out = Render(p, 720, 360);
  ASSERT_TRUE(out);
  // Pan 180 (column 360), tilt 0 (row 180) is equally far from both centres: the mean.
  const pixel_argb8 mid = At(*out, 360, 180);
  EXPECT_EQ(mid.r, 100);
  EXPECT_EQ(mid.g, 50);
  EXPECT_EQ(mid.b, 45);
  for (uint32_t X = 345; X <= 375; X += 5) {
    const double pan = X / 2.0;
    double ua, va, ub, vb;
    ASSERT_TRUE(CameraUV(170, 0, 40, 30, pan, 0, ua, va));
    ASSERT_TRUE(CameraUV(190, 0, 40, 30, pan, 0, ub, vb));
    const double ta = std::exp2(-36 * (ua * ua + va * va)), tb = std::exp2(-36 * (ub * ub + vb * vb));
    const pixel_argb8 got = At(*out, X, 180);
    EXPECT_NEAR(got.r, 200 * ta / (ta + tb), 0.51) << X;
    EXPECT_NEAR(got.g, 100 * tb / (ta + tb), 0.51) << X;
  }
}

TEST(PanoRenderOutput, ChannelsRoundHalfUpAndClamp) {
  struct Case {
    double sum, weight;
    int want;
  } cases[] = {{254.5, 1, 255}, {127.49, 1, 127}, {509, 2, 255}, {0.4999, 1, 0}, {-3, 1, 0},
               {300, 1, 255}, {1000, 0.5, 255}, {12.5, 0.1, 125}};
  for (const Case& c : cases) EXPECT_EQ(tp::OutputChannel(c.sum, c.weight), c.want) << c.sum << "/" << c.weight;
}

TEST_F(PanoRender, SourcePositionsOnTheBorderAreNotUsed) {
  TARVENPanoramaProject p;
  TARVENPanoramaTile* t = AddTile(p, 110, 0, 0, 0, Tile("a.tif", 21, 21, [](uint32_t, uint32_t) {
    return Rgb{90, 90, 90};
  }));
  t->lens_model = new StripModel();
  Image out = Render(p, 360, 180);  // column X looks at pan X, row Y at tilt 90 - Y
  ASSERT_TRUE(out);
  EXPECT_EQ(At(*out, 100, 90).r, 0);   // x = 0 exactly
  EXPECT_EQ(At(*out, 101, 90).r, 90);  // inside
  EXPECT_EQ(At(*out, 119, 90).r, 90);
  EXPECT_EQ(At(*out, 120, 90).r, 0);   // x = 1 exactly
  EXPECT_EQ(At(*out, 110, 80).r, 0);   // y = 0 exactly
  EXPECT_EQ(At(*out, 110, 81).r, 90);
  EXPECT_EQ(At(*out, 110, 100).r, 0);  // y = 1 exactly
}

TEST_F(PanoRender, ZenithRowComesFromTheTopCells) {
  TARVENPanoramaProject p;
  AddTile(p, 0, 90, 60, 60, Tile("zenith.tif", 50, 50, [](uint32_t, uint32_t) { return Rgb{10, 220, 30}; }));
  Image out = Render(p, 360, 180);
  ASSERT_TRUE(out);
  for (uint32_t X = 0; X < 360; X += 45) {
    EXPECT_EQ(At(*out, X, 0).g, 220) << X;  // tilt +90
    EXPECT_EQ(At(*out, X, 10).g, 220) << X;
    EXPECT_EQ(At(*out, X, 179).g, 0) << X;  // the nadir stays black
  }
}

TEST_F(PanoRender, AreaSamplingAveragesWhatPointSamplingAliases) {
  // A one-pixel checkerboard, 8 source pixels per degree.
  const auto checker = [](uint32_t x, uint32_t y) {
    const double v = (x + y) % 2 ? 255 : 0;
    return Rgb{v, v, v};
  };
  TARVENPanoramaProject p;
  p.fov.begin_theta = 160;
  p.fov.end_theta = 200;
  p.fov.begin_phi = -15;
  p.fov.end_phi = 15;
  AddTile(p, 180, 0, 40, 30, Tile("c.tif", 321, 241, checker));
  const auto spread = [](RasterImage& image) {
    double sum = 0, sum2 = 0;
    int n = 0;
    for (uint32_t y = image.GetHeight() / 4; y < image.GetHeight() * 3 / 4; ++y)
      for (uint32_t x = image.GetWidth() / 4; x < image.GetWidth() * 3 / 4; ++x) {
        const double g = At(image, x, y).g;
        sum += g;
        sum2 += g * g;
        ++n;
      }
    return std::sqrt(sum2 / n - (sum / n) * (sum / n));
  };
  // A quarter of the source resolution: the radius is about 4 source pixels.
  Image quarterArea = Render(p, 80, 60, TARVENPanoramaStitcher::kAreaSampling);
  Image quarterPoint = Render(p, 80, 60, 0);
  // Full resolution: the radius stays at 1 and the checkerboard keeps its contrast.
  Image fullArea = Render(p, 320, 240, TARVENPanoramaStitcher::kAreaSampling);
  ASSERT_TRUE(quarterArea && quarterPoint && fullArea);
  EXPECT_LT(spread(*quarterArea), 8.0);
  EXPECT_GT(spread(*quarterPoint), 40.0);
  EXPECT_GT(spread(*fullArea), 50.0);
}

TEST_F(PanoRender, WindowIsClippedAndCheckedAgainstTheOutput) {
  TARVENPanoramaProject p;
  AddTile(p, 180, 0, 40, 30, Tile("a.tif", 40, 30, [](uint32_t, uint32_t) { return Rgb{50, 60, 70}; }));
  TARVENPanoramaStitcher stitcher;
  EXPECT_EQ(stitcher.RenderImage(360, 180, 0, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, 0x51), nullptr);  // no project
  stitcher.project = &p;
  struct Case {
    uint32_t x, y, w, h;
    bool made;
    uint32_t outW, outH;
  } cases[] = {{360, 0, 10, 10, false, 0, 0}, {0, 180, 10, 10, false, 0, 0}, {0, 0, 0, 0, true, 360, 180},
               {300, 100, 0, 0, true, 60, 80}, {350, 170, 100, 100, true, 10, 10}, {5, 6, 7, 8, true, 7, 8}};
  for (const Case& c : cases) {
    Image out(static_cast<RasterImage*>(
        stitcher.RenderImage(360, 180, 0, 0, c.x, c.y, c.w, c.h, nullptr, nullptr, nullptr, 0x51)));
    ASSERT_EQ(bool(out), c.made) << c.x << "," << c.y;
    if (!out) continue;
    EXPECT_EQ(out->GetWidth(), c.outW) << c.x;
    EXPECT_EQ(out->GetHeight(), c.outH) << c.x;
    EXPECT_EQ(out->GetColormodel(), 0x51);
  }
  // The window (170, 80) of the panorama lands at (0, 0) of the output.
  Image window(static_cast<RasterImage*>(stitcher.RenderImage(360, 180, 0, 0, 170, 80, 20, 20, nullptr, nullptr, nullptr, 0x51)));
  ASSERT_TRUE(window);
  EXPECT_EQ(At(*window, 10, 10).g, 60);

  RasterImage wrong;
  wrong.Create(20, 21, 0x51);
  EXPECT_EQ(stitcher.RenderImage(360, 180, 0, 0, 170, 80, 20, 20, &wrong, nullptr, nullptr, 0x51), nullptr);
  EXPECT_EQ(At(wrong, 10, 10).g, 0);  // nothing written
  RasterImage right;
  right.Create(20, 20, 0x51);
  EXPECT_EQ(stitcher.RenderImage(360, 180, 0, 0, 170, 80, 20, 20, &right, nullptr, nullptr, 0x51), &right);
  EXPECT_EQ(At(right, 10, 10).g, 60);
}

TEST_F(PanoRender, OutputsThatCannotBeMadeGiveNull) {
  TARVENPanoramaProject p;
  AddTile(p, 180, 0, 40, 30, Tile("a.tif", 40, 30, [](uint32_t, uint32_t) { return Rgb{50, 60, 70}; }));
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &p;
  EXPECT_EQ(stitcher.RenderImage(360, 180, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x00), nullptr);
  // A window whose pixels fit neither into memory nor into the temporary folder.
  EXPECT_EQ(stitcher.RenderImage(1000000u, 1000000u, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x51),
            nullptr);
}

TEST_F(PanoRender, ProjectWithoutTilesOrReachingTiles) {
  TARVENPanoramaProject empty;
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &empty;
  Image blank(static_cast<RasterImage*>(stitcher.RenderImage(100, 50, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x51)));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->GetWidth(), 100u);
  double mean = 5;
  EXPECT_EQ(stitcher.RenderImage(100, 50, 0, 0, 0, 0, 0, 0, TARVENPanoramaStitcher::kMeasure, &mean, nullptr, 0x51),
            nullptr);

  // A window that no tile reaches: every image left out, opaque black.
  TARVENPanoramaProject p;
  AddTile(p, 180, 0, 20, 20, Tile("a.tif", 20, 20, [](uint32_t, uint32_t) { return Rgb{200, 200, 200}; }));
  Image far = Render(p, 360, 180, 0, 0, 0, 60, 60);
  ASSERT_TRUE(far);
  for (uint32_t y = 0; y < 60; y += 7)
    for (uint32_t x = 0; x < 60; x += 7) {
      const pixel_argb8 c = At(*far, x, y);
      ASSERT_EQ(c.r + c.g + c.b, 0);
      ASSERT_EQ(c.a, 255);
    }
}

TEST_F(PanoRender, FieldOfViewDefinesTheFrame) {
  TARVENPanoramaProject p;
  p.fov.begin_theta = 200;  // reversed: the span is 100 degrees from pan 100
  p.fov.end_theta = 100;
  p.fov.begin_phi = -50;
  p.fov.end_phi = 50;
  AddTile(p, 150, 0, 10, 10, Tile("a.tif", 20, 20, [](uint32_t, uint32_t) { return Rgb{0, 0, 240}; }));
  Image out = Render(p, 100, 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(At(*out, 50, 50).b, 240);
  EXPECT_EQ(At(*out, 44, 50).b, 0);  // pan 144
  EXPECT_EQ(At(*out, 50, 44).b, 0);  // tilt 6
}

TEST_F(PanoRender, OtherColourModelsGoThroughDoublePixels) {
  TARVENPanoramaProject p;
  AddTile(p, 180, 0, 40, 30, Tile("a.tif", 40, 30, [](uint32_t, uint32_t) { return Rgb{255, 51, 0}; }));
  Image rgb16 = Render(p, 360, 180, 0, 0, 0, 0, 0, 0x52);
  ASSERT_TRUE(rgb16);
  EXPECT_EQ(rgb16->GetColormodel(), 0x52);
  pixel_argb16 c{};
  rgb16->GetHLine(&c, 180, 180, 90);
  EXPECT_EQ(c.r, 65535);
  EXPECT_EQ(c.g, 13107);  // 51 / 255 of full scale, unrounded by an 8-bit step
  EXPECT_EQ(c.b, 0);
  Image argb = Render(p, 360, 180, 0, 0, 0, 0, 0, 0x68);
  ASSERT_TRUE(argb);
  pixel_argbfp64 in{}, out{};
  argb->GetHLine(&in, 180, 180, 90);
  argb->GetHLine(&out, 0, 0, 0);
  EXPECT_DOUBLE_EQ(in.a, 1.0);
  EXPECT_NEAR(in.g, 0.2, 1e-12);
  EXPECT_EQ(out.a, 0.0);  // no tile sees it: transparent
}

// --- Progress and measuring ----------------------------------------------------------------------

struct Recorder : TARVENPanoramaNotify {
  std::mutex m;
  std::vector<std::pair<uint64_t, int64_t>> messages;
  void Post(uint32_t message, uint64_t wParam, int64_t lParam) override {
    std::lock_guard<std::mutex> g(m);
    if (message == 0x410) messages.emplace_back(wParam, lParam);
  }
};

TEST_F(PanoRender, ProgressMessagesAddUpToTheWindow) {
  TARVENPanoramaProject p;
  const std::string file = Tile("a.tif", 30, 30, [](uint32_t, uint32_t) { return Rgb{1, 2, 3}; });
  for (double pan : {175.0, 180.0, 185.0, 190.0}) AddTile(p, pan, 0, 30, 30, file);
  Recorder recorder;
  Image out = Render(p, 360, 180, 0, 150, 60, 62, 62, 0x51, &recorder);  // one block of 62 x 62
  ASSERT_TRUE(out);
  ASSERT_EQ(recorder.messages.size(), 4u);
  for (const auto& [w, l] : recorder.messages) {
    EXPECT_EQ(w, 100000u);
    EXPECT_EQ(l, 400000);
  }
  // Blocks of several sizes: the quotients still add up to one.
  recorder.messages.clear();
  Image big = Render(p, 3600, 1800, 0, 1500, 700, 1100, 400, 0x51, &recorder);
  ASSERT_TRUE(big);
  double total = 0;
  for (const auto& [w, l] : recorder.messages) total += double(w) / double(l);
  EXPECT_NEAR(total, 1.0, 1e-4);
}

TEST_F(PanoRender, MeasuringCountsEveryTileOfAnOverlap) {
  TARVENPanoramaProject p;
  for (int i = 0; i < 3; ++i)
    AddTile(p, 180, 0, 40, 30, Tile("m" + std::to_string(i) + ".tif", 40, 30, [i](uint32_t, uint32_t) {
      return Rgb{30.0 * i, 0, 0};
    }));
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &p;
  Recorder recorder;
  double mean = -1;
  EXPECT_EQ(stitcher.RenderImage(360, 180, 0, 0, 0, 0, 0, 0, TARVENPanoramaStitcher::kMeasure, &mean, &recorder, 0x51),
            nullptr);
  // Per sample: deviations -30, 0 and 30 (1800 in all) over a count of 3 x 3.
  EXPECT_NEAR(mean, 200.0, 1e-9);
  const size_t strips = tp::PlanBlocks(360, 180, true, platform::ProcessorCount()).size();
  ASSERT_EQ(recorder.messages.size(), strips * 2 * 3);  // two passes over three tiles
  for (const auto& m : recorder.messages) EXPECT_EQ(m.second, 6000);

  // Without a place for the mean the jobs still have their nodes.
  EXPECT_EQ(stitcher.RenderImage(360, 180, 0, 0, 0, 0, 0, 0, TARVENPanoramaStitcher::kMeasure, nullptr, nullptr, 0x51),
            nullptr);

  // Tiles that nowhere overlap: 0 / 0.
  TARVENPanoramaProject apart;
  AddTile(apart, 60, 0, 20, 20, dir.File("m0.tif"));
  AddTile(apart, 240, 0, 20, 20, dir.File("m1.tif"));
  stitcher.project = &apart;
  stitcher.RenderImage(360, 180, 0, 0, 0, 0, 0, 0, TARVENPanoramaStitcher::kMeasure, &mean, nullptr, 0x51);
  EXPECT_TRUE(std::isnan(mean));
  // Image output leaves the sums empty: 0 / 0 as well.
  mean = 1;
  Image out(static_cast<RasterImage*>(stitcher.RenderImage(360, 180, 0, 0, 0, 0, 0, 0, nullptr, &mean, nullptr, 0x51)));
  EXPECT_TRUE(out);
  EXPECT_TRUE(std::isnan(mean));
}

TEST_F(PanoRender, BlockWithoutWorkingMemoryIsBlack) {
  TARVENPanoramaProject p;
  AddTile(p, 180, 0, 40, 30, Tile("a.tif", 40, 30, [](uint32_t, uint32_t) { return Rgb{50, 60, 70}; }));
  RasterImage output;
  output.Create(30, 20, 0x51);
  std::vector<pixel_argb8> white(30, pixel_argb8{255, 255, 255, 255});
  for (int y = 0; y < 20; ++y) output.SetHLine(white.data(), 0, 29, y);
  TARVENPanoramaTile* tiles[1] = {dynamic_cast<TARVENPanoramaTile*>(p.GetItem(0))};
  tiles[0]->ComputeWarpedBoundingBox();
  TARVENPanoramaImage* images[1] = {dynamic_cast<TARVENPanoramaBracketing*>(tiles[0]->brackets.GetItem(0))->GetImage(0)};
  const auto job = [&] {
    auto* record = new tp::RenderJob{};
    record->pano_width = 360;
    record->pano_height = 180;
    record->window_x = 170;
    record->window_y = 80;
    record->window_width = 30;
    record->window_height = 20;
    record->block_x = 5;
    record->block_width = 20;
    record->block_height = 20;
    record->tile_count = 1;
    record->project = &p;
    record->images = images;
    record->tiles = tiles;
    record->use_line_cache = true;
    record->output = &output;
    return record;
  };
  tp::render_test::FailWorkingMemory(true);
  void* failing = job();
  EXPECT_EQ(tp::RenderBlockARGB8(failing), 0);
  tp::FreeRenderJob(failing);
  tp::render_test::FailWorkingMemory(false);
  EXPECT_EQ(At(output, 4, 5).r, 255);   // left of the block: untouched
  EXPECT_EQ(At(output, 5, 5).r, 0);     // the block: black
  EXPECT_EQ(At(output, 24, 19).g, 0);
  EXPECT_EQ(At(output, 25, 5).r, 255);  // right of it: untouched
  EXPECT_EQ(tp::RenderBlockARGB8(nullptr), -1);
  EXPECT_EQ(tp::MeasureBlock(nullptr), -1);

  void* working = job();
  EXPECT_EQ(tp::RenderBlockARGB8(working), 0);
  tp::FreeRenderJob(working);
  EXPECT_EQ(At(output, 10, 10).g, 60);
}

// --- Missing images, an ended pool, the plan's budget ---------------------------------------------

TEST_F(PanoRender, ImagesThatCannotBeReadLeaveHolesOrFailTheRender) {
  TARVENPanoramaProject p;
  AddTile(p, 150, 0, 40, 30, Tile("a.tif", 40, 30, [](uint32_t, uint32_t) { return Rgb{10, 200, 30}; }));
  AddTile(p, 210, 0, 40, 30, dir.File("missing.tif"));
  Image out = Render(p, 360, 180);
  ASSERT_TRUE(out) << "one image reads: the panorama is made";
  EXPECT_EQ(At(*out, 150, 90).g, 200);
  EXPECT_EQ(At(*out, 210, 90).g, 0);  // the missing tile's part is black
  EXPECT_EQ(At(*out, 210, 90).a, 255);
  // A window that only the missing tile reaches is black, as the project has a readable image.
  EXPECT_TRUE(Render(p, 360, 180, 0, 200, 80, 20, 20));

  // Not one image of the project reads: no panorama, in either job kind.
  TARVENPanoramaProject none;
  AddTile(none, 150, 0, 40, 30, dir.File("gone.tif"));
  AddTile(none, 210, 0, 40, 30, "");  // no file at all
  EXPECT_FALSE(Render(none, 360, 180));
  EXPECT_FALSE(Render(none, 360, 180, 2));
  EXPECT_FALSE(Render(none, 360, 180, 0, 0, 0, 0, 0, 0x52));
  EXPECT_FALSE(Render(none, 360, 180, 0, 0, 0, 60, 60));  // a window no tile reaches
}

// Ends the pool from another thread while a rendering (two blocks) reports its first progress:
// the steps that run then finish the rendering (or it fails); nothing of the call is freed
// under them (AddressSanitizer and ThreadSanitizer watch this test).
TEST_F(PanoRender, PoolEndedDuringARenderingFreesNothingUnderItsSteps) {
  TARVENPanoramaProject p;
  for (int i = 0; i < 6; ++i)
    AddTile(p, 20.0 + 30 * i, i % 2 ? 10 : -10, 40, 30, Tile("t" + std::to_string(i) + ".tif", 40, 30, [i](uint32_t x, uint32_t y) {
              return Rgb{double(40 * i), double(x * 6), double(y * 8)};
            }));
  struct Trigger : TARVENPanoramaNotify {
    std::mutex m;
    std::condition_variable cv;
    bool first = true, posted = false, ending = false;
    void Post(uint32_t, uint64_t, int64_t) override {
      std::unique_lock<std::mutex> lk(m);
      if (!first) return;
      first = false;
      posted = true;
      cv.notify_all();
      cv.wait(lk, [this] { return ending; });
      lk.unlock();
      // Time for a wait that returned early to let the call free its arrays.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  } trigger;
  Image during;
  std::thread renderer([&] { during = Render(p, 2000, 500, 0, 0, 0, 0, 0, 0x51, &trigger); });
  {
    std::unique_lock<std::mutex> lk(trigger.m);
    trigger.cv.wait(lk, [&] { return trigger.posted; });
    trigger.ending = true;
    trigger.cv.notify_all();
  }
  DeinitGlobalThreadPool();
  renderer.join();
  InitGlobalThreadPool();
  if (!during) return;  // the pool ended before every block had its steps: no panorama
  Image after = Render(p, 2000, 500);
  ASSERT_TRUE(after);
  for (uint32_t y = 0; y < 500; y += 3)
    for (uint32_t x = 0; x < 2000; x += 3) {
      const pixel_argb8 a = At(*during, x, y), b = At(*after, x, y);
      ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a) << x << "," << y;
    }
}

// Many blocks over many tiles with a budget of three blocks in flight and four images held:
// the panorama is the one that every block rendered on its own gives, bit for bit, in either
// sampling, also with each block's rows in bands, and the budget holds while each image is
// taken only a few times.
TEST_F(PanoRender, PlanKeepsItsBudgetAndRendersEveryBlockAsItsOwnJobWould) {
  TARVENPanoramaProject p;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 8; ++col) {
      const int id = row * 8 + col;
      AddTile(p, 45.0 * col, -45.0 + 45 * row, 60, 50,
              Tile("p" + std::to_string(id) + ".tif", 48, 40, [id](uint32_t x, uint32_t y) {
                return Rgb{double((id * 37 + x * 5) % 256), double((id * 11 + y * 7) % 256), double((x * y + id) % 256)};
              }));
    }
  const uint32_t W = 360, H = 180, side = 30;  // 72 blocks
  for (double scale : {0.0, 1.0}) {
    RasterImage alone, planned;
    ASSERT_EQ(alone.Create(W, H, 0x51), 0u);
    ASSERT_EQ(planned.Create(W, H, 0x51), 0u);
    PlanFixture f;
    std::vector<tp::RenderJob> jobs = f.Blocks(p, alone, W, H, side, scale);
    uint32_t tileSteps = 0;
    for (tp::RenderJob job : jobs) {
      auto* record = new tp::RenderJob(job);
      EXPECT_EQ(tp::RenderBlockARGB8(record), 0);
      tp::FreeRenderJob(record);
      tileSteps += tp::render_test::LastPlanCounts().holds;  // one block: each of its tiles once
    }
    for (tp::RenderJob& job : jobs) job.output = &planned;
    // Also with each block's rows in bands that take the tiles on their own.
    for (uint32_t bands : {1u, 4u})
      for (int threads : {3, 1}) {
        ASSERT_EQ(planned.Create(W, H, 0x51), 0u);  // black again
        {
          tp::RenderPlan plan(jobs, std::vector<uint8_t>(jobs.size() * jobs[0].tile_count, 1), 3, 4, false, nullptr,
                              0, bands);
          std::vector<std::thread> workers;
          for (int t = 0; t < threads; ++t) workers.emplace_back([&] { plan.Work(); });
          for (std::thread& t : workers) t.join();
          EXPECT_TRUE(plan.Finished());
          EXPECT_EQ(plan.ImagesRead(), 24u);
        }
        const tp::render_test::PlanCounts counts = tp::render_test::LastPlanCounts();
        EXPECT_TRUE(SamePixels(alone, planned)) << "scale " << scale << ", threads " << threads << ", bands " << bands;
        EXPECT_LE(counts.heldPeak, 4u);
        EXPECT_LE(counts.inFlightPeak, 3u);
        // The blocks reach the tiles 184 times; the blocks in flight share most of what is held.
        if (threads == 1) {
          EXPECT_LT(counts.holds, tileSteps / 2) << "of " << tileSteps;
        }
      }
  }
}

}  // namespace
