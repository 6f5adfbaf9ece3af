// Tiles (comparison, distances, merging, footprint), brackets and their image slots.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "OpticModel/OpticModel.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

constexpr double kRad = 0.017453292519943295;

// A lens model of the test: nothing maps into the image; the image corners map to fixed
// directions (or to none).
class CornerModel : public OpticModel {
 public:
  bool cornersMap = false;
  double cornerPan = 0.0, cornerTilt = 0.0;
  bool ImageToDirection(double, double, double&, double&, double&) override { return false; }
  bool ImageToAngles(double, double, double& pan, double& tilt) override {
    pan = cornerPan;
    tilt = cornerTilt;
    return cornersMap;
  }
  bool DirectionToImage(double, double, double, double&, double&) override { return false; }
  bool AnglesToImage(double, double, double&, double&) override { return false; }
  const char* GetTypeName() override { return "test"; }
  bool PrepareProjection() override { return true; }
};

TARVENPanoramaTile* NewTile(TARVENPanoramaProject& p, double pan, double tilt) {
  auto* t = new TARVENPanoramaTile();
  t->pos_x = pan;
  t->pos_y = tilt;
  p.AddItem(t, p.GetItemCnt(), false);
  return t;
}

TEST(PanoTiles, ComparisonAndDistances) {
  TARVENPanoramaTile a, b;
  a.pos_x = b.pos_x = 10;
  a.fov_x = 30;
  b.fov_x = 60;
  EXPECT_TRUE(a == b);  // fields of view do not count
  b.pos_x = 370;
  EXPECT_FALSE(a == b);  // no wrap-around

  struct Case {
    double ax, ay, bx, by, distance, moving;
  } cases[] = {{0, 0, 3, 4, 5, 4}, {359, 0, 1, 0, 358, 358}, {10, -20, 10, 30, 50, 50}};
  for (const Case& c : cases) {
    a.pos_x = c.ax;
    a.pos_y = c.ay;
    b.pos_x = c.bx;
    b.pos_y = c.by;
    EXPECT_DOUBLE_EQ(TARVENPanoramaTile::Distance(a, b), c.distance);
    EXPECT_DOUBLE_EQ(TARVENPanoramaTile::MovingDistance(a, b), c.moving);
  }
}

// --- Footprint -------------------------------------------------------------------------------

struct Bounds {
  double begin_theta, end_theta, begin_phi, end_phi;
};

Bounds BoundsOf(const _FOV& f) { return {f.begin_theta, f.end_theta, f.begin_phi, f.end_phi}; }

void ExpectBounds(const Bounds& got, const Bounds& want, const std::string& what) {
  EXPECT_NEAR(got.begin_theta, want.begin_theta, 1e-9) << what;
  EXPECT_NEAR(got.end_theta, want.end_theta, 1e-9) << what;
  EXPECT_NEAR(got.begin_phi, want.begin_phi, 1e-9) << what;
  EXPECT_NEAR(got.end_phi, want.end_phi, 1e-9) << what;
}

TEST(PanoFootprint, DefaultTileReachesAcrossPanZero) {
  TARVENPanoramaTile t;  // pan 0, tilt 0, fields of view 0: 30 by 40 degrees
  t.ComputeWarpedBoundingBox();
  ExpectBounds(BoundsOf(t.footprint), {0, 360, -21.6, 21.6}, "default tile");
  EXPECT_EQ(t.footprint.GetMapSize(), 100u);
}

TEST(PanoFootprint, ZenithTileCoversEveryColumnOfTheTopRow) {
  TARVENPanoramaTile t;
  t.pos_x = 10;
  t.pos_y = 90;
  t.ComputeWarpedBoundingBox();
  for (int c = 0; c < 100; ++c) EXPECT_NE(t.footprint.GetMap()[99 * 100 + c], 0) << c;
  EXPECT_EQ(t.footprint.end_phi, 90.0);
  EXPECT_EQ(t.footprint.begin_theta, 0.0);
  EXPECT_EQ(t.footprint.end_theta, 360.0);
}

TEST(PanoFootprint, LensModelWithoutMappedPointsKeepsOnlyItsCorners) {
  TARVENPanoramaTile t;
  auto* model = new CornerModel();
  t.lens_model = model;  // owned by the tile
  t.ComputeWarpedBoundingBox();
  ExpectBounds(BoundsOf(t.footprint), {360, 0, 90, -90}, "nothing marked");

  // Corners looking straight up stay in the top rows; they do not wrap to the nadir.
  model->cornersMap = true;
  model->cornerPan = 10;
  model->cornerTilt = 90;
  t.ComputeWarpedBoundingBox();
  ExpectBounds(BoundsOf(t.footprint), {3.6, 10.8, 86.4, 90}, "zenith corners");
  EXPECT_EQ(t.footprint.GetMap()[0 * 100 + 2], 0);
  EXPECT_EQ(t.footprint.GetMap()[99 * 100 + 2], 4);  // four corners on one lattice point

  model->cornerPan = -7.2;  // a negative pan wraps to the last columns
  model->cornerTilt = -90;
  t.ComputeWarpedBoundingBox();
  ExpectBounds(BoundsOf(t.footprint), {349.2, 356.4, -90, -88.2}, "nadir corners");
}

// The expected map of a tile without lens model, from the gnomonic projection formulas of
// the tangent plane at the tile centre (standard map projection, independent of the plane
// arithmetic the library uses): a lattice direction lies in the tile when its plane
// coordinates are within tan(fov / 2); the corners come from the inverse formulas.
std::vector<int> GnomonicMap(double pan0, double tilt0, double fovx, double fovy) {
  const double tx = std::tan((fovx == 0 ? 30 : fovx) / 2 * kRad);
  const double ty = std::tan((fovy == 0 ? 40 : fovy) / 2 * kRad);
  const double l0 = pan0 * kRad, p0 = tilt0 * kRad;
  std::vector<int> map(100 * 100, 0);
  const auto mark = [&](int i, int j) {
    for (int r = i - 1; r <= i; ++r)
      for (int c = j - 1; c <= j; ++c)
        if (r >= 0 && r < 100 && c >= 0 && c < 100) ++map[r * 100 + c];
  };
  for (int i = 0; i <= 100; ++i)
    for (int j = 0; j <= 100; ++j) {
      const double l = j * 3.6 * kRad, p = (i * 1.8 - 90) * kRad;
      const double cosc = std::sin(p0) * std::sin(p) + std::cos(p0) * std::cos(p) * std::cos(l - l0);
      if (!(cosc > 0)) continue;
      const double x = std::cos(p) * std::sin(l - l0) / cosc;
      const double y = (std::cos(p0) * std::sin(p) - std::sin(p0) * std::cos(p) * std::cos(l - l0)) / cosc;
      if (std::fabs(x) <= tx && std::fabs(y) <= ty) mark(i, j);
    }
  for (double x : {-tx, tx})
    for (double y : {-ty, ty}) {
      const double rho = std::hypot(x, y), c = std::atan(rho);
      const double p = std::asin(std::cos(c) * std::sin(p0) + y * std::sin(c) * std::cos(p0) / rho);
      const double l = l0 + std::atan2(x * std::sin(c), rho * std::cos(p0) * std::cos(c) - y * std::sin(p0) * std::sin(c));
      int j = int(std::floor(l / kRad / 3.6)) % 100;
      if (j < 0) j += 100;
      const int i = std::min(99, int(std::floor((p / kRad + 90) / 1.8)));
      mark(i, j);
    }
  return map;
}

TEST(PanoFootprint, MapAgreesWithTheGnomonicProjection) {
  struct Case {
    double pan, tilt, fovx, fovy;
  } cases[] = {{0, 0, 0, 0},       {100, 45, 31.3, 27.7}, {359, -60, 50, 35},  {200, 89, 20, 20},
               {10, 90, 25, 30},   {180, -90, 40, 40},    {37.5, 12.3, 120, 90}, {271.3, -8.9, 1.7, 1.1},
               {45.9, 71.1, 0.9, 0.7}};
  for (const Case& c : cases) {
    TARVENPanoramaTile t;
    t.pos_x = c.pan;
    t.pos_y = c.tilt;
    t.fov_x = c.fovx;
    t.fov_y = c.fovy;
    t.ComputeWarpedBoundingBox();
    const std::vector<int> want = GnomonicMap(c.pan, c.tilt, c.fovx, c.fovy);
    ASSERT_EQ(t.footprint.GetMapSize(), 100u);
    int differing = 0;
    for (int k = 0; k < 100 * 100; ++k) differing += t.footprint.GetMap()[k] != want[k];
    EXPECT_EQ(differing, 0) << "tile at " << c.pan << ", " << c.tilt;
  }
}

// Footprints of plain tiles over a table of positions and fields of view (the default ones,
// tiny and wide ones, beyond 180 degrees, negative ones, on and beside the poles, pans beyond
// the circle) keep the cells and bounds recorded from the lattice walk that evaluated every
// point in full.
TEST(PanoFootprint, PlainFootprintsKeepTheirRecordedCells) {
  struct Case {
    double pan, tilt, fovx, fovy;
    uint64_t digest;
  } const cases[] = {
      {0, 0, 0, 0, 0xf84304b0006c7bdbull},
      {100, 45, 31.3, 27.7, 0xd9be973504e1c4a0ull},
      {359, -60, 50, 35, 0x857d7623213de1adull},
      {200, 89, 20, 20, 0xbf555fccc547c849ull},
      {10, 90, 25, 30, 0x8f6be41a248ca10dull},
      {180, -90, 40, 40, 0x6a370f9a8de4416eull},
      {37.5, 12.3, 120, 90, 0xedc02e3c5fc956d2ull},
      {271.3, -8.9, 1.7, 1.1, 0x3ff6dc724fcc6254ull},
      {45.9, 71.1, 0.9, 0.7, 0x3fc99ca9beeef882ull},
      {-30, 10, 11.4, 8.6, 0x97025d2fc93698e0ull},
      {725, -33, 11.4, 8.6, 0x15ed214db0ec971eull},
      {90, 0, 179, 150, 0xf59f6a5e59dbea47ull},
      {90, 20, 200, 30, 0x8a59251b3f37458bull},
      {15, -5, -40, 30, 0x213fc7010c6f9153ull},
      {0, 88.2, 3.6, 1.8, 0xe3d1a66977a0a6f6ull},
      {3.6, -1.8, 3.6, 1.8, 0x7fb89d275d5230f6ull},
      {123.4, 60, 170, 170, 0x42187da0b06d1c5bull},
      {300, 0, 0, 25, 0x1e3beff685f22babull},
  };
  for (const Case& c : cases) {
    TARVENPanoramaTile t;
    t.pos_x = c.pan;
    t.pos_y = c.tilt;
    t.fov_x = c.fovx;
    t.fov_y = c.fovy;
    t.ComputeWarpedBoundingBox();
    ASSERT_EQ(t.footprint.GetMapSize(), 100u);
    uint64_t h = 0xcbf29ce484222325ull;
    const auto add = [&h](const void* data, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001b3ull;
    };
    add(t.footprint.GetMap(), 100 * 100);
    const double bounds[4] = {t.footprint.begin_theta, t.footprint.end_theta, t.footprint.begin_phi,
                              t.footprint.end_phi};
    add(bounds, sizeof bounds);
    EXPECT_EQ(h, c.digest) << "tile at " << c.pan << ", " << c.tilt << ", " << c.fovx << " x " << c.fovy << ": 0x"
                           << std::hex << h;
  }
}

TEST(PanoFootprint, RectilinearModelCoversWhatTheFieldOfViewSays) {
  for (const double tilt : {0.0, 30.0, -50.0}) {
    TARVENPanoramaTile plain, modelled;
    plain.pos_x = modelled.pos_x = 120;
    plain.pos_y = modelled.pos_y = tilt;
    plain.fov_x = 30;
    plain.fov_y = 40;
    auto* model = new Rectilinear();
    model->SetFocalLength(10);
    model->SetSensorSize(20 * std::tan(15 * kRad), 20 * std::tan(20 * kRad));
    model->SetPan(120);
    model->SetTilt(tilt);
    model->PrepareProjection();
    modelled.lens_model = model;
    plain.ComputeWarpedBoundingBox();
    modelled.ComputeWarpedBoundingBox();
    ExpectBounds(BoundsOf(modelled.footprint), BoundsOf(plain.footprint), "tilt " + std::to_string(tilt));
  }
}

// --- Brackets --------------------------------------------------------------------------------

TEST(PanoBrackets, ImageSlots) {
  TARVENPanoramaBracketing b;
  EXPECT_EQ(b.GetImage(0), nullptr);
  b.SetImageCnt(2);
  EXPECT_EQ(b.GetImageCnt(), 2u);
  TARVENPanoramaImage* first = b.GetImage(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(b.GetImage(0), first);
  EXPECT_EQ(b.GetImage(2), nullptr);
  first->ev = -3;
  b.SetImageCnt(2);  // unchanged count keeps the images
  EXPECT_EQ(b.GetImage(0), first);
  EXPECT_EQ(b.GetImageEV(-3), first);
  EXPECT_EQ(b.GetImageEV(3), nullptr);

  b.Expand(-3);  // present: nothing changes
  EXPECT_EQ(b.GetImageCnt(), 2u);
  b.Expand(6);
  ASSERT_EQ(b.GetImageCnt(), 3u);
  EXPECT_EQ(b.GetImage(0), first);
  EXPECT_EQ(b.GetImage(2)->ev, 6);

  TARVENPanoramaImage other;
  other.ev = 9;
  other.orientation = 2;
  EXPECT_FALSE(b.SetImage(3, &other));
  EXPECT_FALSE(b.SetImage(0, nullptr));
  EXPECT_TRUE(b.SetImage(1, &other));
  EXPECT_EQ(b.GetImage(1)->ev, 9);
  EXPECT_EQ(b.GetImage(1)->orientation, 2);
  b.DeleteImage(1);
  b.DeleteImage(7);
  EXPECT_EQ(b.GetImageEV(9), nullptr);

  b.SetImageCnt(1);  // another count: every image is gone
  EXPECT_EQ(b.GetImageEV(-3), nullptr);
  b.CleanUp();
  EXPECT_EQ(b.GetImageCnt(), 0u);
  EXPECT_EQ(b.images, nullptr);
}

void Fill(TARVENPanoramaBracketing& b, std::initializer_list<const wchar_t*> names) {
  b.SetImageCnt(uint32_t(names.size()));
  uint32_t i = 0;
  for (const wchar_t* n : names) {
    TARVENPanoramaImage* im = b.GetImage(i++);
    im->SetFilename(n);
    im->ev = int32_t(i) * 3;
  }
}

TEST(PanoBrackets, EqualityAndAssignment) {
  TARVENPanoramaBracketing a, b, c;
  EXPECT_FALSE(a == b);  // no slots
  Fill(a, {L"/x/IMG_1.jpg", L"/x/IMG_2.jpg"});
  Fill(b, {L"/X/img_1.JPG", L"/x/IMG_2.jpg"});
  EXPECT_TRUE(a == b);  // names ignoring case
  Fill(c, {L"/x/IMG_1.jpg", L"/x/IMG_3.jpg"});
  EXPECT_FALSE(a == c);

  TARVENPanoramaBracketing copy;
  a.GetImage(1)->orientation = 3;
  copy = a;
  ASSERT_EQ(copy.GetImageCnt(), 2u);
  EXPECT_STREQ(copy.GetImage(1)->GetFilename(), L"/x/IMG_2.jpg");
  EXPECT_EQ(copy.GetImage(1)->ev, 6);
  EXPECT_EQ(copy.GetImage(1)->orientation, 3);
  EXPECT_NE(copy.GetImage(1), a.GetImage(1));
  EXPECT_TRUE(copy == a);
}

TEST(PanoTiles, MergingTakesOverBracketsThatDiffer) {
  TARVENPanoramaProject p;
  TARVENPanoramaTile* one = NewTile(p, 10, 0);
  TARVENPanoramaTile* two = NewTile(p, 10, 0);
  const auto bracket = [](TARVENPanoramaTile* t, std::initializer_list<const wchar_t*> names) {
    auto* b = new TARVENPanoramaBracketing();
    Fill(*b, names);
    t->brackets.AddItem(b, t->brackets.GetItemCnt(), false);
  };
  bracket(one, {L"/a/1.jpg"});
  bracket(two, {L"/a/2.jpg"});
  bracket(two, {L"/a/3.jpg"});
  *one += *two;
  EXPECT_EQ(one->brackets.GetItemCnt(), 3u);
  EXPECT_EQ(two->brackets.GetItemCnt(), 2u);  // the other tile is not changed

  bracket(two, {L"/A/1.JPG"});  // same files as a bracket of `one`: not added
  *one += *two;
  EXPECT_EQ(one->brackets.GetItemCnt(), 3u);
  *one += *one;
  EXPECT_EQ(one->brackets.GetItemCnt(), 3u);
  auto* third = dynamic_cast<TARVENPanoramaBracketing*>(one->brackets.GetItem(2));
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(third->GetImage(0)->GetFilename(), L"/a/3.jpg");

  // Brackets equal to one taken in the same merge count once (names compared ignoring case,
  // slot by slot); an image without a name equals nothing, so its bracket is always taken;
  // a bracket with an empty slot is copied with an image there, which equals nothing either.
  TARVENPanoramaTile* four = NewTile(p, 10, 0);
  bracket(four, {L"/b/1.jpg", L"/b/2.jpg"});
  bracket(four, {L"/B/1.JPG", L"/b/2.jpg"});
  bracket(four, {L"/b/2.jpg", L"/b/1.jpg"});
  for (int i = 0; i < 2; ++i) {
    auto* unnamed = new TARVENPanoramaBracketing();
    unnamed->SetImageCnt(1);
    unnamed->GetImage(0)->ev = 5;
    four->brackets.AddItem(unnamed, four->brackets.GetItemCnt(), false);
    auto* gap = new TARVENPanoramaBracketing();
    gap->SetImageCnt(2);
    gap->GetImage(0)->SetFilename(L"/c/1.jpg");
    four->brackets.AddItem(gap, four->brackets.GetItemCnt(), false);
  }
  *one += *four;
  EXPECT_EQ(one->brackets.GetItemCnt(), 3u + 2u + 4u);
  *one += *four;  // the named ones are there now; the others are taken again
  EXPECT_EQ(one->brackets.GetItemCnt(), 3u + 2u + 4u + 4u);
}

}  // namespace
