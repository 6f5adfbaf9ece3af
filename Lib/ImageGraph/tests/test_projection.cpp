// Area detection, the polynomial angle model and the plane-to-sphere projection. Oracles:
// scipy.ndimage.label and center_of_mass, numpy polyfit, python3 struct and the gnomonic
// projection formulas.
#include <cmath>
#include <cstring>
#include <numbers>

#include "ImageTestSupport.h"

namespace {

using namespace igtest;
using duduvur::vector;
constexpr double kPi = std::numbers::pi;

// --- Area detection ----------------------------------------------------------------------

TEST(PictureDetect, SeedsOutsideAndWholeImages) {
  // The middle is the mean of the column and row indices of the accepted pixels, in index units
  // and not at pixel centres. A seed outside the image is answered with (-1, -1).
  PictureDetect detect;
  auto image = MakeImage(5, 3, Colormodel::RGB8, [](uint32_t x, uint32_t y, uint32_t b) { return uint8_t(x * 40 + y * 9 + b); });
  // The seeds sit just outside: a negative x, x equal to the width 5, y equal to the height 3, and
  // NaN in either coordinate. NaN fails ordered comparisons, so a range check that asks whether
  // the seed lies outside would let it through.
  for (vector seed : {vector(-0.5, 1), vector(5, 1), vector(1, 3), vector(std::nan(""), 1), vector(1, std::nan(""))}) {
    const vector p = detect.FindAreaMiddlepoint(image.get(), seed, 1.0);
    EXPECT_EQ(p.x, -1);
    EXPECT_EQ(p.y, -1);
  }
  EXPECT_EQ(detect.FindAreaMiddlepoint(nullptr, vector(0, 0), 1.0).x, -1);
  // With tolerance 1.0 the whole 5x3 image is accepted, so the seed does not matter: columns 0 to
  // 4 average 2 and rows 0 to 2 average 1. The seed (4.9, 2.9) is still inside, because it falls
  // in the last pixel (4, 2).
  for (vector seed : {vector(0, 0), vector(4.9, 2.9), vector(2, 1)}) {
    const vector p = detect.FindAreaMiddlepoint(image.get(), seed, 1.0);
    EXPECT_EQ(p.x, 2);
    EXPECT_EQ(p.y, 1);
  }
  auto one = MakeImage(1, 1, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(9); });
  EXPECT_EQ(detect.FindAreaMiddlepoint(one.get(), vector(0.5, 0.5), 0).x, 0);
  // A black area needs no tolerance to spread. Columns 0 to 5 average 2.5 and rows 0 to 3 average
  // 1.5, so the middle may lie between pixels.
  auto black = MakeImage(6, 4, Colormodel::RGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0); });
  const vector b = detect.FindAreaMiddlepoint(black.get(), vector(1, 1), 0);
  EXPECT_EQ(b.x, 2.5);
  EXPECT_EQ(b.y, 1.5);
}

TEST(PictureDetect, ZeroToleranceFollowsTheExpandedMean) {
  PictureDetect detect;
  auto image = MakeImage(7, 7, Colormodel::RGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(100); });
  // Accepting the whole uniform 7x7 image would give (3, 3). The expected fractions therefore pin
  // a partial area and with it the order of the search; 21 pixels with an x sum of 77 and a y sum
  // of 89, for example, give 11/3 and 89/21.
  const vector p = detect.FindAreaMiddlepoint(image.get(), vector(3, 3), 0);
  EXPECT_NEAR(p.x, 11.0 / 3, 1e-12);
  EXPECT_NEAR(p.y, 89.0 / 21, 1e-12);
}

TEST(PictureDetect, BlobMiddleMatchesScipy) {
  // A black blob grown by a random walk, on a bright noisy background (the window around a
  // black mean stays at black, so the area is the blob's 8-connected component).
  std::mt19937 random(7);
  const uint32_t W = 64, H = 48;
  std::vector<uint8_t> blob(W * H, 0);
  int x = 30, y = 20;
  for (int i = 0; i < 400; ++i) {
    blob[y * W + x] = 1;
    // The cast to int comes before the subtraction, so that a remainder of 0 becomes a step of -1
    // and does not wrap as an unsigned value. The clamp keeps two background pixels between the
    // blob and the image border.
    x = std::clamp(x + int(random() % 3) - 1, 2, int(W) - 3);
    y = std::clamp(y + int(random() % 3) - 1, 2, int(H) - 3);
  }
  // The background channels lie between 150 and 249, far from the black blob even with the
  // tolerance of 0.1 used below.
  auto image = MakeImage(W, H, Colormodel::RGB8, [&](uint32_t px, uint32_t py, uint32_t) {
    return blob[py * W + px] ? uint8_t(0) : uint8_t(150 + random() % 100);
  });
  TempDir dir;
  WriteFile(dir.File("blob.raw"), blob);
  bool ok = false;
  // The 3x3 structure makes the labels 8-connected. numpy indexes by row first, so l[20,30] is the
  // start of the walk at x 30, y 20. center_of_mass also returns the row first, which is why c is
  // printed before r.
  const std::string out = Python(dir,
                                 "import numpy as np\nfrom scipy import ndimage\nd='" + dir.File("") +
                                     "'\nb=np.fromfile(d+'blob.raw',dtype=np.uint8).reshape(48,64)\n"
                                     "l,n=ndimage.label(b,structure=np.ones((3,3)))\n"
                                     "r,c=ndimage.center_of_mass(b,l,l[20,30])\nprint('%.12f %.12f'%(c,r))\n",
                                 &ok);
  ASSERT_TRUE(ok) << out;
  double cx = 0, cy = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf", &cx, &cy), 2);
  PictureDetect detect;
  // The seed lies in pixel (30, 20), which the first step of the walk has set, so it is certain to
  // hit the blob.
  const vector p = detect.FindAreaMiddlepoint(image.get(), vector(30.5, 20.5), 0.1);
  EXPECT_NEAR(p.x, cx, 1e-9);
  EXPECT_NEAR(p.y, cy, 1e-9);

  // The same search on a helper thread.
  PictureDetectFindAreaMiddlepointThread helper;
  vector point(30.5, 20.5);
  // The point is both the seed and the place of the result. It has to outlive the thread, and it
  // is read only after both waits below.
  helper.Run(image.get(), &point, 0.1, &detect);
  WaitFor([&] { return detect.m_Busy.load() == 0; });
  helper.WaitForThread(1000);
  EXPECT_EQ(detect.m_Busy.load(), 0u);
  EXPECT_NEAR(point.x, cx, 1e-9);
  EXPECT_NEAR(point.y, cy, 1e-9);
  PictureDetectFindAreaMiddlepointThread orphan;
  // Without a detector there is nothing to run the search on: no owner is kept and no thread
  // handle is left behind.
  orphan.Run(image.get(), &point, 0.1, nullptr);
  EXPECT_EQ(orphan.m_Owner, nullptr);
  EXPECT_EQ(orphan.m_hThread.load(), nullptr);
}

// --- Angle model -------------------------------------------------------------------------

TEST(AngleModel, EmptyModelAnglesAndDump) {
  PictureMatrixTransform model;
  // With a focal length of 0 there is no angle to compute, and -1 stands for that. With 500 the
  // angle is 2 * atan(1000 / (2 * 500)) = 2 * atan(1) = pi/2.
  EXPECT_EQ(model.GetHAngle(1000), -1);
  vector p(3, 4), r;
  // A model without polynomials passes points through unchanged and still reports success. The
  // batch tests further down rely on this.
  EXPECT_TRUE(model.Get(p, r));
  EXPECT_EQ(r.x, 3);
  EXPECT_EQ(model.m_LastHAngle, 0);
  model.m_Focal = 500;
  EXPECT_NEAR(model.GetHAngle(1000), kPi / 2, 1e-15);
  EXPECT_NEAR(model.GetVAngle(1000), kPi / 2, 1e-15);

  PictureMatrixTransform empty;
  MemBlockDesc dump = empty.Dump();
  TempDir dir;
  WriteFile(dir.File("dump"), Bytes(dump));
  // Five doubles and two counts of 0 make 5 * 8 + 2 * 4 = 48 bytes. The < in the format means
  // little-endian without padding.
  EXPECT_EQ(Unpack(dir.File("dump"), "<5d2I"), "48 0.0,0.0,0.0,0.0,0.0,0,0\n");
  PictureMatrixTransform restored;
  // The limits are dumped as 0 and 0, yet the restored horizontal range is the half circle from
  // -pi/2 to pi/2.
  EXPECT_TRUE(restored.Restore(dump));
  EXPECT_EQ(restored.m_HMin, -kPi / 2);
  EXPECT_EQ(restored.m_HMax, kPi / 2);
}

TEST(AngleModel, DumpLayoutRoundTripAndShortBlocks) {
  PictureMatrixTransform model;
  model.m_Focal = 900;
  model.m_HMin = -0.5;
  model.m_HMax = 0.6;
  model.m_VMin = -0.25;
  model.m_VMax = 0.3;
  // Coefficient 0 is not set in either polynomial and has to appear as 0.0 in the dump.
  model.m_HPoly.create(3);
  model.m_HPoly.set(1, 900);
  model.m_HPoly.set(2, 0.5);
  model.m_VPoly.create(2);
  model.m_VPoly.set(1, 901);
  MemBlockDesc dump = model.Dump();
  TempDir dir;
  WriteFile(dir.File("dump"), Bytes(dump));
  // The horizontal count and its coefficients come before the vertical ones: 40 + 4 + 3 * 8 + 4 +
  // 2 * 8 = 88 bytes.
  EXPECT_EQ(Unpack(dir.File("dump"), "<5dI3dI2d"), "88 900.0,-0.5,0.6,-0.25,0.3,3,0.0,900.0,0.5,2,0.0,901.0\n");
  PictureMatrixTransform back;
  ASSERT_TRUE(back.Restore(dump));
  EXPECT_EQ(back.m_HPoly.get(2), 0.5);
  EXPECT_EQ(back.m_VPoly.get(1), 901);
  EXPECT_EQ(back.m_VMin, -0.25);
  // A block shorter than its counts is refused and changes nothing.
  for (int64_t size : {int64_t{0}, int64_t{43}, int64_t{70}, int64_t{87}}) {
    MemBlockDesc part;
    const auto bytes = Bytes(dump);
    // The cuts hit different fields. 43 ends one byte before the end of the first count, 70 lies
    // inside the second count (bytes 68 to 71), and 87 lacks the last byte of the last
    // coefficient. The old three coefficients must survive, so sizes have to be checked before the
    // model is changed.
    part.Create(bytes.data(), size);
    EXPECT_FALSE(back.Restore(part)) << size;
    EXPECT_EQ(back.m_HPoly.getcofcnt(), 3u);
  }
  MemBlockDesc hostile;
  auto bytes = Bytes(dump);
  // Bytes 40 to 43 hold the horizontal count. At 0xFFFFFFFF the count times 8 no longer fits 32
  // bits, so the size check has to hold for such counts too.
  bytes[40] = bytes[41] = bytes[42] = bytes[43] = 0xFF;
  hostile.Create(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(back.Restore(hostile));
  // Get at the centre works with the angle 0.
  vector centre(0, 0), r;
  EXPECT_TRUE(back.Get(centre, r));
  // The angle 0 of the centre now lies below the lower limit, and Get refuses points outside the
  // range.
  back.m_HMin = 0.1;
  EXPECT_FALSE(back.Get(centre, r));
}

TEST(AngleModel, PinholeFitMatchesNumpyPolyfit) {
  const double f = 800;
  const uint32_t width = 1600;
  duduvur::vectormat hs, vs;
  std::vector<double> ha, va;
  std::string xs, as;
  for (int i = -40; i <= 40; ++i) {
    // The 81 angles run from -0.95 to 0.95. The outermost samples reach about 800 * tan(0.95) =
    // 1119, beyond the image edge at 800, so the fit is not extrapolated where the borders are
    // read from it.
    const double a = 0.95 * i / 40.0;
    hs.add(vector(f * std::tan(a), 0));
    vs.add(vector(0, f * std::tan(a * 0.8)));
    ha.push_back(a);
    va.push_back(a * 0.8);
    // std::to_string keeps six decimals, so numpy fits slightly rounded samples. The tolerances
    // below leave room for that.
    xs += std::to_string(f * std::tan(a)) + ",";
    as += std::to_string(a) + ",";
  }
  PictureMatrixTransform model;
  model.Create(hs, ha.data(), vs, va.data(), width);
  TempDir dir;
  bool ok = false;
  const std::string out = Python(dir,
                                 "import numpy as np\nx=np.array([" + xs + "])\na=np.array([" + as +
                                     "])\np=np.polyfit(x,a,9)\nlo,hi=np.polyval(p,-800.0),np.polyval(p,800.0)\n"
                                     "print('%.12f %.12f %.9f'%(lo,hi,400/np.tan(hi)-400/np.tan(lo)))\n",
                                 &ok);
  ASSERT_TRUE(ok) << out;
  double lo = 0, hi = 0, focal = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf %lf", &lo, &hi, &focal), 3);
  // The limits are the fitted angles at minus and plus half the width, here -800 and 800. The
  // focal length is the mean of what the two sides give: 400/tan(hi) - 400/tan(lo) is about 400 +
  // 400 for angles near pi/4.
  EXPECT_NEAR(model.m_HMin, lo, 1e-7);
  EXPECT_NEAR(model.m_HMax, hi, 1e-7);
  EXPECT_NEAR(model.m_Focal, focal, 1e-3);
  EXPECT_NEAR(model.m_Focal, f, 0.5);
  // A point maps to itself through angle and polynomial.
  vector p(300, 400), r;
  EXPECT_TRUE(model.Get(p, r));
  EXPECT_NEAR(r.x, 300, 0.5);
  EXPECT_NEAR(r.y, 400, 0.5);
  // The angle belongs to the distance from the centre, not to x alone: the point (300, 400) is 500
  // away.
  EXPECT_NEAR(model.m_LastHAngle, std::atan(500 / model.m_Focal), 1e-12);
  // The borders of a 1600-wide image: where the mapping reaches its edges.
  ASSERT_TRUE(model.FindBorders(1600, 1200));
  // Half the width equals the focal length of 800, so the edges lie at atan(1) = pi/4 on either
  // side.
  EXPECT_NEAR(model.m_HMin, -kPi / 4, 1e-3);
  EXPECT_NEAR(model.m_HMax, kPi / 4, 1e-3);
}

// --- Plane-to-sphere projection ----------------------------------------------------------

constexpr uint32_t kPw = 41, kPh = 31;

// A plane image whose red grows by 5 per column and green by 7 per row.
ImagePtr Ramp() {
  return MakeImage(kPw, kPh, Colormodel::RGB8,
                   [](uint32_t x, uint32_t y, uint32_t b) { return uint8_t(b == 0 ? 5 * x : b == 1 ? 7 * y : 30); });
}

TEST(Projection, SingleImageFollowsTheGnomonicFormulas) {
  auto plane = Ramp();
  RasterImage sphere;
  // Create returns 0 on success. 180 by 90 pixels give 2 degrees per pixel in both directions.
  ASSERT_EQ(sphere.Create(180, 90, Colormodel::ARGB8), 0u);
  PictureTransform transform;
  // These values are repeated inside the Python script below and must be changed in both places.
  // They give a focal length of about 48.5 pixels and a row pitch of about 0.97, so a mix-up of
  // the two axes shows.
  const double a0 = 1.0, e0 = 0.2, hfov = 0.8, vfov = 0.6;
  duduvur::polarvector3d direction(a0, e0, 1);
  transform.PlaneToSphere(&sphere, plane.get(), direction, hfov, vfov);
  TempDir dir;
  bool ok = false;
  // For every sphere pixel: where its direction meets the image plane (x from the left, y
  // upwards, in pixels) by the gnomonic projection about (a0, e0), and cos c (> 0 in front).
  const std::string out = Python(
      dir,
      "import numpy as np\nd='" + dir.File("") +
          "'\nW,H,Ws,Hs=41,31,180,90\na0,e0,hf,vf=1.0,0.2,0.8,0.6\nf=W/np.tan(hf/2)*0.5\n"
          "vu=2*f*np.tan(vf/2)/H\nx,y=np.meshgrid(np.arange(Ws),np.arange(Hs))\n"
          "lam=2*np.pi*x/Ws\nphi=np.pi*y/Hs-np.pi/2\n"
          "cc=np.sin(e0)*np.sin(phi)+np.cos(e0)*np.cos(phi)*np.cos(lam-a0)\n"
          "with np.errstate(all='ignore'):\n"
          " gx=np.cos(phi)*np.sin(lam-a0)/cc\n gy=(np.cos(e0)*np.sin(phi)-np.sin(e0)*np.cos(phi)*np.cos(lam-a0))/cc\n"
          "sx=f*gx+np.floor(W/2)\nsy=gy*f/vu+np.floor(H/2)\n"
          "np.stack([sx,sy,cc],axis=2).astype(np.float64).tofile(d+'want.raw')\n",
      &ok);
  ASSERT_TRUE(ok) << out;
  const auto bytes = ReadFile(dir.File("want.raw"));
  // The file holds three doubles for each sphere pixel, row by row: x on the plane, y on the plane
  // and cos c.
  std::vector<double> want(bytes.size() / 8);
  std::memcpy(want.data(), bytes.data(), bytes.size());
  ASSERT_EQ(want.size(), 180u * 90 * 3);
  int inside = 0, compared = 0;
  for (uint32_t y = 0; y < 90; ++y)
    for (uint32_t x = 0; x < 180; ++x) {
      const double* w = &want[(y * 180 + x) * 3];
      // This turns plane coordinates, with y upwards, into column and row indices counted from the
      // top. The image centre has w = (20, 15), which gives column 19.5 and row 31 - 15 - 1.5 =
      // 14.5, so red is near 97.5 and green near 101.5.
      const double col = w[0] - 0.5, row = kPh - w[1] - 1.5;
      const pixel_argb8 p = sphere.GetPixelARGB8(int32_t(x), int32_t(y));
      // Directions on the image's edge may fall either way by rounding.
      const bool edge = std::fabs(w[0]) < 1e-6 || std::fabs(w[0] - kPw) < 1e-6 || std::fabs(w[1]) < 1e-6 ||
                        std::fabs(w[1] - kPh) < 1e-6;
      if (edge) continue;
      // cos c must be positive because the projection also yields plane coordinates for directions
      // behind the viewer. The condition is negated as a whole so that NaN from a division by zero
      // counts as outside. Such pixels are opaque black here, unlike the transparent black of the
      // batch version.
      if (!(w[2] > 0 && w[0] >= 0 && w[0] < kPw && w[1] >= 0 && w[1] < kPh)) {
        ASSERT_EQ((std::vector<int>{p.a, p.r, p.g, p.b}), (std::vector<int>{255, 0, 0, 0})) << x << "," << y;
        continue;
      }
      ++inside;
      EXPECT_EQ(p.b, 30);
      if (col < 1 || col > kPw - 2 || row < 1 || row > kPh - 2) continue;  // reflected at the border
      ++compared;
      // The colours are linear in column and row, so interpolation between neighbours gives the
      // same ramp and 1.0 only has to cover rounding.
      EXPECT_NEAR(p.r, 5 * col, 1.0) << x << "," << y;
      EXPECT_NEAR(p.g, 7 * row, 1.0) << x << "," << y;
    }
  // These counts keep the loop from passing without having compared anything. The second one shows
  // that border pixels were met as well.
  EXPECT_GT(compared, 50);
  EXPECT_GT(inside, compared);
  // The image centre lands at the output position of its direction.
  const pixel_argb8 centre = sphere.GetPixelARGB8(int32_t(std::lround(a0 / (2 * kPi) * 180)),
                                                  int32_t(std::lround((e0 + kPi / 2) / kPi * 90)));
  // The position rounds to (29, 51), from 28.6 and 50.7. Column 20 has red 100, and one sphere
  // pixel spans about 1.7 columns or 8 steps of red, hence the wide tolerance.
  EXPECT_NEAR(centre.r, 100, 12);
  // A field of view that has no plane leaves the sphere as it was.
  RasterImage untouched;
  untouched.Create(8, 4, Colormodel::GREY8);
  // With a width of 0 the focal length would be infinite, and at pi the tangent of half the angle
  // has its pole.
  transform.PlaneToSphere(&untouched, plane.get(), direction, 0.0, vfov);
  transform.PlaneToSphere(&untouched, plane.get(), direction, kPi, vfov);
  for (uint8_t v : Raw(untouched)) ASSERT_EQ(v, 0);
}

// Two grey images, 50 and 200, that look in the same direction and cover azimuth 0.1 to 0.9. The
// entries hold plain pointers to the images and the lens, so a Batch has to outlive the calls and
// threads that use it.
struct Batch {
  ImagePtr a = MakeImage(kPw, kPh, Colormodel::RGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(50); });
  ImagePtr b = MakeImage(kPw, kPh, Colormodel::RGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(200); });
  PictureMatrixTransform lens;  // empty: points pass through
  PlaneToSphere_Batch entries[2];
  Batch() {
    for (int i = 0; i < 2; ++i) {
      entries[i].image = i ? b.get() : a.get();
      entries[i].direction = duduvur::polarvector3d(0.5, 0.0, 1);
      entries[i].hfov = 0.8;
      entries[i].vfov = 0.6;
      entries[i].lens = &lens;
    }
  }
};

TEST(Projection, BatchOverlapBlendAndRefusals) {
  Batch batch;
  RasterImage out;
  out.Create(40, 20, Colormodel::ARGB8);
  PictureTransform transform;
  // The window from azimuth 0.3 to 0.7 lies inside both images; 3.3 to 3.7 behind them.
  EXPECT_TRUE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 2, false));
  // A finished run leaves the progress at 1000 and gives the transform free again.
  EXPECT_EQ(transform.m_Progress.load(), 1000u);
  EXPECT_EQ(transform.m_Busy.load(), 0u);
  pixel_argb8 p = out.GetPixelARGB8(20, 10);
  EXPECT_EQ((std::vector<int>{p.a, p.r}), (std::vector<int>{255, 200}));  // the second image
  EXPECT_TRUE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 2, true));
  p = out.GetPixelARGB8(20, 10);
  EXPECT_EQ(p.r, 125);  // equal weights
  // The count is 1 here, so only the image with 50 takes part. Averaging finer samples of a
  // uniform image must not change its value, apart from rounding.
  transform.m_Supersampling = 3;
  EXPECT_TRUE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 1, false));
  EXPECT_NEAR(out.GetPixelARGB8(20, 10).r, 50, 1);
  transform.m_Supersampling = 1;
  // The target still holds opaque pixels from the run before, so the zeros below show that unseen
  // pixels are overwritten and not skipped.
  EXPECT_TRUE(transform.PlaneToSphere(&out, 3.3, 3.7, -0.1, 0.1, batch.entries, 2, false));
  for (uint8_t v : Raw(out)) ASSERT_EQ(v, 0);  // nothing seen: transparent black
  // Entries without a lens model are left out.
  batch.entries[0].lens = batch.entries[1].lens = nullptr;
  // With both entries left out the call still succeeds and clears the target, which sets it apart
  // from the refusals below.
  EXPECT_TRUE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 2, false));
  for (uint8_t v : Raw(out)) ASSERT_EQ(v, 0);
  // The lenses go back first, since entries without one are skipped and the refusals below would
  // not depend on the value that each of them changes.
  batch.entries[0].lens = batch.entries[1].lens = &batch.lens;
  EXPECT_FALSE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 0, false));
  // One entry without a field of view refuses the whole batch, although the first entry is usable.
  batch.entries[1].hfov = 0;
  EXPECT_FALSE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 2, false));
  batch.entries[1].hfov = 0.8;
  // The default lens also has equal limits, both 0, and was accepted above. An empty range at 0.4
  // is refused.
  batch.lens.m_HMin = batch.lens.m_HMax = 0.4;
  EXPECT_FALSE(transform.PlaneToSphere(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 2, false));
  EXPECT_EQ(transform.m_Busy.load(), 0u);
}

TEST(Projection, ErrorOfIdenticalImagesIsZero) {
  Batch batch;
  batch.entries[1].image = batch.a.get();
  PictureTransform transform;
  ASSERT_TRUE(transform.PlaneToSphere(0.3, 0.7, -0.1, 0.1, 0.05, batch.entries, 2));
  EXPECT_EQ(transform.m_ErrorSum, 0);
  // A sum of 0 would also result if nothing had been compared, so the count has to be positive.
  EXPECT_GT(transform.m_ErrorCount, 0);
  EXPECT_LE(transform.m_MinAzimuth, transform.m_MaxAzimuth);
  EXPECT_GE(transform.m_MinAzimuth, 0.3);
  batch.entries[1].image = batch.b.get();
  ASSERT_TRUE(transform.PlaneToSphere(0.3, 0.7, -0.1, 0.1, 0.05, batch.entries, 2));
  // The images differ by 150, so each lies 75 from their mean of 125, and a counted sample adds 75
  // * 75 = 5625.
  EXPECT_EQ(transform.m_ErrorSum, transform.m_ErrorCount * 75 * 75);
  // A step of 0 or below would not move through the window, and NaN would break the comparison
  // that ends the loop.
  for (double step : {0.0, -1.0, std::nan("")}) EXPECT_FALSE(transform.PlaneToSphere(0.3, 0.7, -0.1, 0.1, step, batch.entries, 2));
  EXPECT_FALSE(transform.PlaneToSphere(0.3, 0.7, -0.1, 0.1, 0.05, batch.entries, 0));
  // A refused call does not keep the results of the last run. The smallest azimuth is back at its
  // start value, the upper end of the window, from which a search for a minimum can only go down.
  EXPECT_EQ(transform.m_ErrorCount, 0);
  EXPECT_EQ(transform.m_MinAzimuth, 0.7);
}

TEST(Projection, ThreadsWrapTheWindowAndOneRunsAtATime) {
  Batch batch;
  RasterImage out, big;
  out.Create(30, 10, Colormodel::ARGB8);
  big.Create(800, 400, Colormodel::ARGB8);
  PictureTransform transform;
  PictureTransformPlaneToSphereThread wrap;
  // The window runs over the zero azimuth: the end 0.5 lies below the start 6.0, so Run adds a
  // full turn and the end becomes about 6.78.
  wrap.Run(&out, 6.0, 0.5, -0.1, 0.1, batch.entries, 2, &transform, false);
  EXPECT_DOUBLE_EQ(wrap.m_AzimuthTo, 0.5 + 2 * kPi);
  WaitFor([&] { return transform.m_Busy.load() == 0 && !wrap.m_hThread.load(); });
  EXPECT_TRUE(wrap.m_Result);

  // The larger image and the finer sampling make the first run long enough to be still busy when
  // the second one starts.
  transform.m_Supersampling = 4;
  PictureTransformPlaneToSphereThread first, second;
  // The run before left the progress at 1000. Without this reset the wait below would end before
  // the first thread has begun.
  transform.m_Progress = 0;
  first.Run(&big, 0.0, 1.0, -0.5, 0.5, batch.entries, 2, &transform, true);
  // The second condition ends the wait if the first thread has already finished.
  WaitFor([&] { return transform.m_Progress.load() > 0 || !first.m_hThread.load(); });
  second.Run(&out, 0.3, 0.7, -0.1, 0.1, batch.entries, 2, &transform, false);
  WaitFor([&] { return !second.m_hThread.load(); });
  EXPECT_FALSE(second.m_Result);  // the transform was busy: nothing ran
  first.StopProceedLoop();
  // The thread uses big, the batch and the transform through pointers, so it must have ended
  // before they go out of scope. Stopping it early must free the transform too.
  WaitFor([&] { return !first.m_hThread.load(); });
  EXPECT_EQ(transform.m_Busy.load(), 0u);
  PictureTransformPlaneToSphereErrorThread error;
  error.Run(0.3, 0.7, -0.1, 0.1, 0.1, batch.entries, 2, &transform);
  WaitFor([&] { return !error.m_hThread.load(); });
  EXPECT_TRUE(error.m_Result);
  EXPECT_EQ(transform.m_Busy.load(), 0u);
}

}  // namespace
