// The project's display layout of its tiles, panorama resolution and size, tile windows and
// the lock over all tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "OpticModel/OpticModel.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace {

constexpr double kDeg = 57.29577951308232;

TARVENPanoramaTile* AddTile(TARVENPanoramaProject& p, double pan, double tilt) {
  auto* t = new TARVENPanoramaTile();
  t->pos_x = pan;
  t->pos_y = tilt;
  p.AddItem(t, p.GetItemCnt(), false);
  return t;
}

// A tile with one image of the given file.
TARVENPanoramaImage* AddImage(TARVENPanoramaTile& t, const std::wstring& file, uint8_t orientation = 0) {
  auto* b = new TARVENPanoramaBracketing();
  b->SetImageCnt(1);
  t.brackets.AddItem(b, t.brackets.GetItemCnt(), false);
  TARVENPanoramaImage* image = b->GetImage(0);
  image->orientation = orientation;
  image->SetFilename(file.c_str());
  return image;
}

bool WriteTiff(const std::string& path, uint32_t w, uint32_t h) {
  RasterImage image;
  if (image.Create(w, h, 0x51) != 0) return false;
  return image.Write(path.c_str(), "tif") == 0;
}

TEST(PanoSize, EmptyProject) {
  TARVENPanoramaProject p;
  EXPECT_EQ(p.GetResolution(), 1.0);
  uint32_t w = 7, h = 9;
  EXPECT_FALSE(p.GetDimension(w, h));
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(h, 9u);
  double a = 1, b = 2, c = 3, d = 4;
  EXPECT_FALSE(p.GetTileWindow(0, a, b, c, d));
  EXPECT_TRUE(p.UpdateDisplayPositions(100, 100, 5, a, b, c, d));
  EXPECT_EQ(a, 1);  // untouched
}

TEST(PanoSize, ResolutionFromFieldOfViewAndImageSize) {
  panotest::TempDir dir;
  ASSERT_TRUE(WriteTiff(dir.File("a.tif"), 300, 200));
  TARVENPanoramaProject p;
  TARVENPanoramaTile* t = AddTile(p, 0, 0);  // fields of view 0: 30 by 40 degrees
  TARVENPanoramaImage* image = AddImage(*t, dir.WFile("a.tif"));
  ASSERT_EQ(image->GetWidth(), 300u);
  // A tile image without a file size (not readable) does not count.
  AddImage(*AddTile(p, 90, 0), dir.WFile("missing.tif"));

  const double rx = std::atan(2 * std::tan(15 / kDeg) / 300) * kDeg;
  const double ry = std::atan(2 * std::tan(20 / kDeg) / 200) * kDeg;
  EXPECT_NEAR(p.GetResolution(), std::max(rx, ry), 1e-12);

  // The size follows the ranges of the field of view at that resolution.
  const double r = p.GetResolution();
  struct Case {
    double begin_theta, end_theta, begin_phi, end_phi;
    double panRange, tiltRange;
  } cases[] = {{0, 360, -90, 90, 360, 180}, {0, 500, -100, 100, 360, 180}, {300, 100, 60, -30, 200, 90},
               {0, 0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    p.fov.begin_theta = c.begin_theta;
    p.fov.end_theta = c.end_theta;
    p.fov.begin_phi = c.begin_phi;
    p.fov.end_phi = c.end_phi;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(p.GetDimension(w, h));
    EXPECT_EQ(w, uint32_t(c.panRange / r)) << c.end_theta;
    EXPECT_EQ(h, uint32_t(c.tiltRange / r)) << c.end_theta;
  }
}

// A portrait camera: tiles 30 degrees across and 40 high, their pictures 300 x 400 after
// the orientation, whether a landscape file turned a quarter either way or a portrait file
// that needs no turn. The tile's fields of view are the extents of the picture as it stands,
// so every one gives the resolution of its 300 pixels across 30 degrees (and of 400 across
// 40): the finest tile's, as for an upright landscape camera of the same pixels.
TEST(PanoSize, PortraitTilesKeepTheirResolution) {
  panotest::TempDir dir;
  ASSERT_TRUE(WriteTiff(dir.File("landscape.tif"), 400, 300));
  ASSERT_TRUE(WriteTiff(dir.File("portrait.tif"), 300, 400));
  const double across = std::atan(2 * std::tan(15 / kDeg) / 300) * kDeg;
  const double down = std::atan(2 * std::tan(20 / kDeg) / 400) * kDeg;
  struct Case {
    const char* file;
    uint8_t orientation;
  } cases[] = {{"landscape.tif", 1}, {"landscape.tif", 3}, {"portrait.tif", 1}, {"portrait.tif", 0}};
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    TARVENPanoramaTile* t = AddTile(p, 0, 0);
    t->fov_x = 30;
    t->fov_y = 40;
    TARVENPanoramaImage* image = AddImage(*t, dir.WFile(c.file), c.orientation);
    ASSERT_EQ(image->GetWidth(), 300u) << c.file << " " << int(c.orientation);
    ASSERT_EQ(image->GetHeight(), 400u) << c.file << " " << int(c.orientation);
    EXPECT_NEAR(p.GetResolution(), std::max(across, down), 1e-12) << c.file << " " << int(c.orientation);
    p.fov.begin_theta = 0;
    p.fov.end_theta = 360;
    p.fov.begin_phi = -90;
    p.fov.end_phi = 90;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(p.GetDimension(w, h));
    EXPECT_EQ(w, uint32_t(360 / std::max(across, down))) << c.file << " " << int(c.orientation);
  }
}

// A lens model of the test: image points map to angles linearly (scale degrees per unit).
class LinearModel : public OpticModel {
 public:
  double scale = 10.0;
  bool ImageToDirection(double, double, double&, double&, double&) override { return false; }
  bool ImageToAngles(double x, double y, double& pan, double& tilt) override {
    pan = std::fmod(360.0 + (x - 0.5) * scale, 360.0);  // wraps at pan 0 like a real model
    tilt = -(y - 0.5) * scale * 0.5;
    return true;
  }
  bool DirectionToImage(double, double, double, double&, double&) override { return false; }
  bool AnglesToImage(double, double, double&, double&) override { return false; }
  const char* GetTypeName() override { return "test"; }
  bool PrepareProjection() override { return true; }
};

TEST(PanoSize, ResolutionThroughLensModelAcrossPanZero) {
  panotest::TempDir dir;
  ASSERT_TRUE(WriteTiff(dir.File("a.tif"), 1000, 500));
  TARVENPanoramaProject p;
  TARVENPanoramaTile* t = AddTile(p, 0, 0);
  t->lens_model = new LinearModel();
  AddImage(*t, dir.WFile("a.tif"));
  // Two pixels apart: 10 / 1000 degrees per pixel across, 5 / 500 down; the pans on both
  // sides of 0 do not make a 360-degree step.
  EXPECT_NEAR(p.GetResolution(), 0.01, 1e-12);
  p.fov.begin_theta = 0;
  p.fov.end_theta = 360;
  p.fov.begin_phi = -90;
  p.fov.end_phi = 90;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(p.GetDimension(w, h));
  EXPECT_NEAR(double(w), 36000, 1);
  EXPECT_NEAR(double(h), 18000, 1);
}

TEST(PanoSize, TileWindowIsTheRecomputedFootprint) {
  TARVENPanoramaProject p;
  TARVENPanoramaTile* t = AddTile(p, 0, 0);
  double a, b, c, d;
  ASSERT_TRUE(p.GetTileWindow(0, a, b, c, d));
  EXPECT_EQ(a, 0.0);  // a tile at pan 0 reaches across pan 0: the whole circle
  EXPECT_EQ(b, 360.0);
  EXPECT_NEAR(c, -21.6, 1e-9);
  EXPECT_NEAR(d, 21.6, 1e-9);
  t->pos_x = 180;  // moved: the window follows
  TARVENPanoramaTile same;
  same.pos_x = 180;
  same.ComputeWarpedBoundingBox();
  ASSERT_TRUE(p.GetTileWindow(0, a, b, c, d));
  EXPECT_EQ(a, same.footprint.begin_theta);
  EXPECT_EQ(b, same.footprint.end_theta);
  EXPECT_LT(a, 165.0);
  EXPECT_GT(b, 195.0);
  EXPECT_FALSE(p.GetTileWindow(1, a, b, c, d));
  EXPECT_FALSE(p.GetTileWindow(99, a, b, c, d));
}

TEST(PanoLayout, TwoTilesStandTwoMarginsApart) {
  TARVENPanoramaProject p;  // field of view 0..360 by -90..90
  TARVENPanoramaTile* a = AddTile(p, 90, 0);
  TARVENPanoramaTile* b = AddTile(p, 270, 0);
  for (auto* t : {a, b}) t->display_size = 10;
  double left, right, top, bottom;
  ASSERT_TRUE(p.UpdateDisplayPositions(1000, 500, 10, left, right, top, bottom));
  EXPECT_EQ(a->display_scale, b->display_scale);
  // Same tilt: they stand apart horizontally; the gap between the thumbnails is 2 margin.
  const double gap = (b->display_left - a->display_right);
  EXPECT_NEAR(gap, 20.0, 1e-9);
  EXPECT_NEAR(a->display_x, 245.0, 1e-9);  // a quarter of the 980 wide grid
  EXPECT_NEAR(b->display_x, 735.0, 1e-9);
  EXPECT_NEAR(a->display_scale, 47.0, 1e-9);  // (490 - 20) x 2 / (10 + 10)
  EXPECT_NEAR(a->display_y, 240.0, 1e-9);
  EXPECT_NEAR(left, 10.0, 1e-9);
  EXPECT_NEAR(right, 990.0, 1e-9);
  EXPECT_NEAR(a->display_top, 250 - a->display_scale * 5, 1e-9);
}

TEST(PanoLayout, FixedTileKeepsScaleOneAndSmallThumbnailsGetFiveUnits) {
  TARVENPanoramaProject p;
  TARVENPanoramaTile* a = AddTile(p, 90, 0);
  TARVENPanoramaTile* b = AddTile(p, 100, 0);
  TARVENPanoramaTile* c = AddTile(p, 270, 0);
  b->display_fixed = true;
  b->display_size = 2;
  double left, right, top, bottom;
  ASSERT_TRUE(p.UpdateDisplayPositions(360, 180, 0, left, right, top, bottom));
  EXPECT_EQ(b->display_scale, 1.0);
  EXPECT_EQ(a->display_scale, c->display_scale);
  // b's 2 x 2 thumbnail is lower than 5 units: a 5-unit rectangle around its centre.
  EXPECT_NEAR(b->display_right - b->display_left, 5.0, 1e-9);
  EXPECT_NEAR(b->display_bottom - b->display_top, 5.0, 1e-9);
  EXPECT_NEAR((b->display_left + b->display_right) / 2, b->display_x, 1e-9);
  // a's thumbnail reaches b's at most, in at least one direction.
  EXPECT_LE(a->display_scale, (2 * std::fabs(a->display_x - b->display_x) - 2) + 1e-9);
}

TEST(PanoLayout, DegenerateSpansAndSingleTileStayFinite) {
  struct Case {
    const char* what;
    double begin_theta, end_theta, begin_phi, end_phi;
    int tiles;
  } cases[] = {{"single tile", 0, 360, -90, 90, 1},
               {"zero pan span", 100, 100, -90, 90, 3},
               {"zero tilt span", 0, 360, 10, 10, 3},
               {"centred tiles", 0, 360, -90, 90, 3}};
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    p.fov.begin_theta = c.begin_theta;
    p.fov.end_theta = c.end_theta;
    p.fov.begin_phi = c.begin_phi;
    p.fov.end_phi = c.end_phi;
    for (int i = 0; i < c.tiles; ++i) AddTile(p, 180, i * 5.0)->display_size = 50;
    double left, right, top, bottom;
    ASSERT_TRUE(p.UpdateDisplayPositions(400, 200, 4, left, right, top, bottom)) << c.what;
    for (double v : {left, right, top, bottom}) EXPECT_TRUE(std::isfinite(v)) << c.what;
    for (uint32_t i = 0; i < p.GetItemCnt(); ++i) {
      auto* t = dynamic_cast<TARVENPanoramaTile*>(p.GetItem(i));
      for (double v : {t->display_x, t->display_y, t->display_left, t->display_right, t->display_top,
                       t->display_bottom, t->display_scale})
        EXPECT_TRUE(std::isfinite(v)) << c.what;
      EXPECT_GE(t->display_right, t->display_left) << c.what;
    }
    if (c.tiles == 1) {
      auto* t = dynamic_cast<TARVENPanoramaTile*>(p.GetItem(0));
      EXPECT_EQ(t->display_scale, 1.0);
      EXPECT_NEAR(t->display_right - t->display_left, 50.0, 1e-9);
    }
    if (c.begin_theta == c.end_theta) {
      auto* t = dynamic_cast<TARVENPanoramaTile*>(p.GetItem(0));
      EXPECT_NEAR(t->display_x, (400 - 8) / 2.0, 1e-9) << "centred across";
    }
  }
}

TEST(PanoLayout, LockHoldsEveryTileUntilUnlock) {
  TARVENPanoramaProject p;
  AddTile(p, 0, 0);
  AddTile(p, 10, 0);
  p.Lock();
  ASSERT_NE(p.tile_lock, nullptr);
  bool taken = false;
  std::thread other([&] {
    CMemoryItem* item = p.GetItem(1, true);  // waits for the lock to go
    taken = item != nullptr;
    if (item) item->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken);
  p.Unlock();
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(p.tile_lock, nullptr);
  p.Unlock();  // nothing held: nothing happens
}

}  // namespace
