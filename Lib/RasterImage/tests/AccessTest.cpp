// Public access through the orientation flags (pixel rule and line rule), samples, means,
// the line drawer and the coordinate transform.
#include <cmath>

#include "TestSupport.h"

using rastertest::TestImage;

namespace {

// Stored 4 x 3 GREY8 image whose pixel (x, y) holds 10 * y + x.
void Stored43(TestImage& im) {
  im.Create(4, 3, Colormodel::GREY8);
  for (uint8_t y = 0; y < 3; ++y)
    for (uint8_t x = 0; x < 4; ++x) im.WritePixel(uint8_t(10 * y + x), x, y);
}

struct Orientation {
  bool swap, mx, my;
};

// Stored (x, y) of public (px, py) under the pixel rule, written out by hand per flag set.
std::pair<int, int> PixelRule(const Orientation& o, int px, int py) {
  int sx = o.swap ? py : px, sy = o.swap ? px : py;
  if (o.mx) {
    if (o.swap) sy = 2 - sy;
    else sx = 3 - sx;
  }
  if (o.my) {
    if (o.swap) sx = 3 - sx;
    else sy = 2 - sy;
  }
  return {sx, sy};
}

// Under the line rule the mirror flags always act on the stored axes.
std::pair<int, int> LineRule(const Orientation& o, int px, int py) {
  int sx = o.swap ? py : px, sy = o.swap ? px : py;
  if (o.mx) sx = 3 - sx;
  if (o.my) sy = 2 - sy;
  return {sx, sy};
}

TEST(Access, OrientationFlagsUnderBothRules) {
  for (int f = 0; f < 8; ++f) {
    const Orientation o{bool(f & 4), bool(f & 2), bool(f & 1)};
    TestImage im;
    Stored43(im);
    im.m_SwapXY = o.swap;
    im.m_MirrorX = o.mx;
    im.m_MirrorY = o.my;
    const int W = int(im.GetWidth()), H = int(im.GetHeight());
    ASSERT_EQ(W, o.swap ? 3 : 4);
    for (int py = 0; py < H; ++py) {
      std::vector<uint8_t> row(static_cast<size_t>(W)), col(static_cast<size_t>(H));
      ASSERT_TRUE(im.GetHLine(row.data(), 0, W - 1, py));
      for (int px = 0; px < W; ++px) {
        const auto [sx, sy] = PixelRule(o, px, py);
        EXPECT_EQ(im.GetPixelGREY8(px, py), 10 * sy + sx) << f;
        const auto [lx, ly] = LineRule(o, px, py);
        EXPECT_EQ(row[size_t(px)], 10 * ly + lx) << f;
      }
    }
    for (int px = 0; px < W; ++px) {
      std::vector<uint8_t> col(static_cast<size_t>(H));
      ASSERT_TRUE(im.GetVLine(col.data(), 0, H - 1, px));
      for (int py = 0; py < H; ++py) {
        const auto [lx, ly] = LineRule(o, px, py);
        EXPECT_EQ(col[size_t(py)], 10 * ly + lx) << f;
      }
    }
    // Writes go through the same rules as reads.
    TestImage w;
    w.Create(4, 3, Colormodel::GREY8);
    w.m_SwapXY = o.swap;
    w.m_MirrorX = o.mx;
    w.m_MirrorY = o.my;
    for (int py = 0; py < H; ++py) {
      std::vector<uint8_t> row(static_cast<size_t>(W));
      for (int px = 0; px < W; ++px) row[size_t(px)] = uint8_t(px + 10 * py);
      w.SetHLine(row.data(), 0, W - 1, py);
    }
    for (int py = 0; py < H; ++py)
      for (int px = 0; px < W; ++px) {
        const auto [lx, ly] = LineRule(o, px, py);
        uint8_t v = 0;
        w.ReadPixel(v, lx, ly);
        EXPECT_EQ(v, px + 10 * py) << f;
      }
    // Without exchange, or with both or no mirror flags, the two rules agree.
    if (!o.swap || o.mx == o.my) {
      for (int py = 0; py < H; ++py)
        for (int px = 0; px < W; ++px) EXPECT_EQ(PixelRule(o, px, py), LineRule(o, px, py));
    }
  }
}

TEST(Access, StatedOrientationCases) {
  TestImage im;
  Stored43(im);
  im.m_SwapXY = im.m_MirrorX = true;
  EXPECT_EQ(im.GetPixelGREY8(0, 0), 20);  // stored (0, 2)
  EXPECT_EQ(im.GetPixelGREY8(2, 3), 3);   // stored (3, 0)
  uint8_t run[4];
  im.GetHLine(run, 0, 2, 0);
  EXPECT_EQ(std::vector<uint8_t>(run, run + 3), (std::vector<uint8_t>{3, 13, 23}));
  im.GetVLine(run, 0, 3, 1);
  EXPECT_EQ(std::vector<uint8_t>(run, run + 4), (std::vector<uint8_t>{13, 12, 11, 10}));
  uint8_t* none = nullptr;
  EXPECT_FALSE(im.GetHLine(none, 0, 1, 0));
  TestImage empty;
  run[0] = 99;
  EXPECT_TRUE(empty.GetHLine(run, 0, 1, 0));
  EXPECT_EQ(run[0], 99);
  EXPECT_EQ(empty.GetPixelARGB8(0, 0).a, 0);
}

TEST(Access, BilinearSamples) {
  TestImage im;
  im.Create(3, 2, Colormodel::ARGB8);
  im.m_OrderBGR = true;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) im.SetPixel(x, y, uint8_t(255), uint8_t(40 * x + 100 * y), uint8_t(0), uint8_t(0));
  const double H = 2;
  EXPECT_EQ(im.GetPixelARGB8(0.5, H - 1.5).r, 0);     // pixel (0, 0)
  EXPECT_EQ(im.GetPixelARGB8(0.5, -0.5).r, 100);      // pixel (0, 1)
  EXPECT_EQ(im.GetPixelARGB8(0.2, H - 1.5).r, 0);     // pixel 0 alone
  EXPECT_EQ(im.GetPixelARGB8(1.0, H - 1.5).r, 20);    // halfway between 0 and 40
  EXPECT_EQ(im.GetPixelARGB16(1.0, H - 1.5).r, 20 * 257);
  EXPECT_NEAR(im.GetPixelARGBFP64(1.0, 0.0).r, 70 / 255.0, 1e-9);  // four pixels alike
  // Alpha 0 everywhere: the 8-bit sample is all zero, the 16-bit sample still blends.
  TestImage clear;
  clear.Create(2, 2, Colormodel::ARGB8);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) clear.SetPixel(x, y, uint8_t(0), uint8_t(200), uint8_t(0), uint8_t(0));
  const pixel_argb8 p = clear.GetPixelARGB8(1.0, 1.0);
  EXPECT_EQ(p.r + p.g + p.b + p.a, 0);
  EXPECT_EQ(clear.GetPixelARGB16(1.0, 1.0).r, 200 * 257);
  EXPECT_EQ(im.GetPixelARGB8(NAN, 1e300).a, 255);  // absurd positions still read the image
}

TEST(Access, Means) {
  TestImage im;
  im.Create(3, 1, Colormodel::GREY8);
  const uint8_t v[3] = {0, 1, 254};
  im.SetHLine(const_cast<uint8_t*>(v), 0, 2, 0);
  EXPECT_EQ(im.GetPixelGREY8(0, 1, 0, 0), 1);
  EXPECT_EQ(im.GetPixelGREY8(2, 2, 5, -5), 254);
  im.SetPixel(1, 0, uint8_t(255));
  EXPECT_EQ(im.GetPixelGREY8(2, 1, 0, 0), 255);

  TestImage c;
  c.Create(5, 1, Colormodel::ARGB8);
  for (int x = 0; x < 5; ++x) c.SetPixel(x, 0, uint8_t(255), uint8_t(x * 50), uint8_t(0), uint8_t(0));
  EXPECT_EQ(c.GetPixelARGB8(2.5, 3.5, 0.0, 0.0).r, 125);
  EXPECT_EQ(c.GetPixelARGB8(2.0, 2.0, 0.0, 0.0).r, 100);
  EXPECT_EQ(c.GetPixelARGB8(int32_t(1), int32_t(2), int32_t(0), int32_t(0)).r, 75);
}

TEST(Access, DrawLine) {
  struct L { int x0, y0, x1, y1; std::vector<std::pair<int, int>> pixels; };
  const L lines[] = {{0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
                     {0, 0, 2, 5, {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}}},
                     {4, 2, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
                     {0, 3, 3, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
                     {0, 4, 2, 0, {{2, 0}, {2, 1}, {1, 2}, {1, 3}, {0, 4}}}};
  for (const L& l : lines) {
    TestImage im;
    im.Create(6, 6, Colormodel::GREY8);
    im.DrawLine(l.x0, l.y0, l.x1, l.y1, 255, 255, 255, 255);
    int set = 0;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) set += im.GetPixelGREY8(x, y) ? 1 : 0;
    EXPECT_EQ(set, int(l.pixels.size())) << l.x0 << "," << l.y0 << " " << l.x1 << "," << l.y1;
    for (auto [x, y] : l.pixels) EXPECT_EQ(im.GetPixelGREY8(x, y), 255) << x << "," << y;
  }
}

TEST(Access, Transform) {
  TestImage im;
  EXPECT_TRUE(im.TransformSetup());
  EXPECT_EQ(im.Active(), 0);
  im.m_OffsetX = 5;
  im.m_OffsetY = -2;
  im.TransformSetup();
  EXPECT_EQ(im.Active(), 0);
  double x = 1, y = 2;
  im.CoordToPixel(x, y);
  EXPECT_EQ(x, 6);
  EXPECT_EQ(y, 0);
  im.m_OffsetX = im.m_OffsetY = 0;
  im.m_PreScaleX = 2;
  im.TransformSetup();
  EXPECT_EQ(im.Active(), 1);
  x = 4, y = 6;
  im.CoordToPixel(x, y);
  EXPECT_DOUBLE_EQ(x, 2);
  EXPECT_DOUBLE_EQ(y, 6);
  im.PixelToCoord(x, y);
  EXPECT_DOUBLE_EQ(x, 4);
  EXPECT_DOUBLE_EQ(y, 6);
  im.m_PreScaleX = NAN;
  im.TransformSetup();
  EXPECT_EQ(im.Active(), 1);
  // A rotation with offsets: PixelToCoord inverts CoordToPixel without cross terms.
  im.m_PreScaleX = 1.5;
  im.m_PostScaleY = 0.5;
  im.m_Angle = 0.3;
  im.m_OffsetX = 2;
  im.m_OffsetY = 1;
  im.TransformSetup();
  x = 0, y = 0;
  im.CoordToPixel(x, y);
  EXPECT_DOUBLE_EQ(x, 2);
  EXPECT_DOUBLE_EQ(y, 1);
  x = 3.25, y = -1.5;
  im.CoordToPixel(x, y);
  im.PixelToCoord(x, y);
  EXPECT_NEAR(x, 3.25, 1e-12);
  EXPECT_NEAR(y, -1.5, 1e-12);
}

// The cross terms bend each component by the other; PixelToCoord does not undo them.
TEST(Access, TransformCrossTerms) {
  TestImage im;
  im.m_CrossX = 0.1;
  im.m_CrossY = -0.2;
  im.m_OffsetX = 1;
  im.m_OffsetY = 0.5;
  im.TransformSetup();
  EXPECT_EQ(im.Active(), 1);
  double x = 2, y = 3;
  im.CoordToPixel(x, y);
  EXPECT_DOUBLE_EQ(x, (0.1 * 3 + 1) * 2 + 1);   // (k1 v + 1) u + ox
  EXPECT_DOUBLE_EQ(y, (-0.2 * 2 + 1) * 3 + 0.5);  // (k2 u + 1) v + oy
  im.PixelToCoord(x, y);
  EXPECT_DOUBLE_EQ(x, 3.6 - 1);
  EXPECT_DOUBLE_EQ(y, 2.3 - 0.5);
  // A quarter turn with a pre-scale: u and v come from the rotated, scaled point.
  TestImage r;
  r.m_Angle = M_PI / 2;
  r.m_PreScaleX = 2;
  r.m_CrossX = 0.5;
  r.TransformSetup();
  x = 2, y = 4;
  r.CoordToPixel(x, y);  // u = -4, v = 1
  EXPECT_NEAR(x, (0.5 * 1 + 1) * -4, 1e-12);
  EXPECT_NEAR(y, 1, 1e-12);
}

}  // namespace
