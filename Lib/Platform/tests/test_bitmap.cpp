/*
 * Checks the bitmap class through small pictures whose results can be worked out by hand: memory
 * layout, refused sizes, rotation with mirroring, scaling, depth conversion and cropping. Most
 * geometry tests start from one numbered picture, so a pixel's value tells where it came from.
 * Operations that cannot give a picture are expected to return an invalid bitmap.
 */
#include "Platform/Bitmap.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// A 3 x 2 bitmap whose pixels encode their position: 0xFF0000yx-style values.
Bitmap Numbered(uint32_t bpp) {
  // Green holds y and blue holds x, so pixel (2, 1) is 0xFF000102. Alpha is full because a 24-bit
  // bitmap reads back that way, which lets both depths share the same expected values.
  Bitmap b(3, 2, bpp);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) b.SetPixel(x, y, 0xFF000000u | (y << 8) | x);
  return b;
}

TEST(Bitmap, LayoutIsBgrRowsPaddedToFourBytes) {
  Bitmap b;
  ASSERT_TRUE(b.Create(3, 2, 24));
  // Three pixels of 3 bytes make 9, padded to 12; two such rows make 24.
  EXPECT_EQ(b.Stride(), 12u);
  EXPECT_EQ(b.ByteSize(), 24u);
  b.SetPixel(1, 1, 0x00112233);
  EXPECT_EQ(b.Row(1)[3], 0x33);  // blue first
  EXPECT_EQ(b.Row(1)[4], 0x22);
  EXPECT_EQ(b.Row(1)[5], 0x11);
  EXPECT_EQ(b.GetPixel(1, 1), 0xFF112233u);
  EXPECT_EQ(b.GetPixel(3, 0), 0u);
  b.SetPixel(5, 5, 1);  // outside: ignored
  Bitmap c(5, 1, 32);
  EXPECT_EQ(c.Stride(), 20u);
  c.Fill(0x80FF0000u);
  // Byte 19 is the alpha of the fifth pixel: 4 * 4 + 3.
  EXPECT_EQ(c.Row(0)[19], 0x80);
  EXPECT_EQ(c.GetPixel(4, 0), 0x80FF0000u);
}

TEST(Bitmap, RefusesBadSizes) {
  Bitmap b;
  EXPECT_FALSE(b.Create(0, 5, 24));
  EXPECT_FALSE(b.Create(5, 5, 16));
  // Each side fits in 32 bits, but a single row would take about 8 GiB, so the size arithmetic
  // must not wrap to something small.
  EXPECT_FALSE(b.Create(0x7FFFFFFF, 0x7FFFFFFF, 32));
  EXPECT_FALSE(b.IsValid());
  EXPECT_FALSE(b.Scale(2, 2, true).IsValid());
}

// The width is that of the result, which swaps with the height for quarter turns; the height
// follows from the number of pixels.
struct RotateCase {
  int degrees;
  bool flip;
  uint32_t width;
  std::vector<uint32_t> pixels;  // row by row, low 16 bits (y << 8 | x) of the source pixel
};

void PrintTo(const RotateCase& c, std::ostream* os) { *os << c.degrees << (c.flip ? "_flip" : ""); }

class BitmapRotate : public ::testing::TestWithParam<RotateCase> {};

TEST_P(BitmapRotate, MovesEveryPixel) {
  const auto& c = GetParam();
  const Bitmap r = Numbered(24).RotateFlip(c.degrees, c.flip);
  ASSERT_TRUE(r.IsValid());
  ASSERT_EQ(r.Width(), c.width);
  // Checked before the loop, so that the index splits into a column and row inside the result.
  ASSERT_EQ(r.Width() * r.Height(), c.pixels.size());
  for (uint32_t i = 0; i < c.pixels.size(); ++i)
    EXPECT_EQ(r.GetPixel(i % r.Width(), i / r.Width()) & 0xFFFF, c.pixels[i]) << i;
}

// Turns are clockwise: at 90 degrees the lower left source pixel, 0x100, comes first. Mirroring is
// left to right and follows the turn, so 90 with flip starts with 0x000; mirroring first would
// start with 0x102. A turn of -90 equals 270.
INSTANTIATE_TEST_SUITE_P(
    Table, BitmapRotate,
    ::testing::Values(RotateCase{0, false, 3, {0x000, 0x001, 0x002, 0x100, 0x101, 0x102}},
                      RotateCase{0, true, 3, {0x002, 0x001, 0x000, 0x102, 0x101, 0x100}},
                      RotateCase{90, false, 2, {0x100, 0x000, 0x101, 0x001, 0x102, 0x002}},
                      RotateCase{180, false, 3, {0x102, 0x101, 0x100, 0x002, 0x001, 0x000}},
                      RotateCase{270, false, 2, {0x002, 0x102, 0x001, 0x101, 0x000, 0x100}},
                      RotateCase{-90, false, 2, {0x002, 0x102, 0x001, 0x101, 0x000, 0x100}},
                      RotateCase{90, true, 2, {0x000, 0x100, 0x001, 0x101, 0x002, 0x102}}));

TEST(Bitmap, RotateRefusesOtherAngles) { EXPECT_FALSE(Numbered(32).RotateFlip(45).IsValid()); }

TEST(Bitmap, ScaleNearestAndSmooth) {
  Bitmap b(2, 2, 32);
  b.SetPixel(0, 0, 0xFF000000u);
  b.SetPixel(1, 0, 0xFF0000FFu);
  b.SetPixel(0, 1, 0xFF00FF00u);
  b.SetPixel(1, 1, 0xFFFF0000u);
  // Doubling without smoothing repeats each source pixel in a 2 x 2 block, so column 1 still shows
  // source column 0 and column 2 shows column 1.
  const Bitmap big = b.Scale(4, 4, false);
  ASSERT_TRUE(big.IsValid());
  EXPECT_EQ(big.GetPixel(1, 1), 0xFF000000u);
  EXPECT_EQ(big.GetPixel(2, 1), 0xFF0000FFu);
  EXPECT_EQ(big.GetPixel(3, 3), 0xFFFF0000u);
  // Shrinking to one pixel averages all four.
  const Bitmap one = b.Scale(1, 1, true);
  // Each colour channel is 255 in one pixel of four, and 255 / 4 rounds to 64, or 0x40.
  EXPECT_EQ(one.GetPixel(0, 0), 0xFF404040u);
  // Enlarging smoothly keeps the corners and blends in between.
  Bitmap ramp(2, 1, 24);
  ramp.SetPixel(0, 0, 0);
  ramp.SetPixel(1, 0, 0x0000FF);
  // Samples lie at pixel centres: output 1 maps to (1 + 0.5) / 2 - 0.5 = 0.25, giving 64, and
  // output 2 to 0.75, giving 191. The outer two fall beyond the source centres and take the edge
  // values.
  const Bitmap wide = ramp.Scale(4, 1, true);
  EXPECT_EQ(wide.GetPixel(0, 0) & 0xFF, 0u);
  EXPECT_EQ(wide.GetPixel(1, 0) & 0xFF, 64u);
  EXPECT_EQ(wide.GetPixel(2, 0) & 0xFF, 191u);
  EXPECT_EQ(wide.GetPixel(3, 0) & 0xFF, 255u);
}

TEST(Bitmap, ConvertAndCrop) {
  const Bitmap b = Numbered(24);
  const Bitmap with_alpha = b.ConvertTo(32);
  EXPECT_EQ(with_alpha.GetPixel(2, 1), 0xFF000102u);
  const Bitmap back = with_alpha.ConvertTo(24);
  EXPECT_EQ(back.GetPixel(2, 1), 0xFF000102u);
  EXPECT_FALSE(b.ConvertTo(8).IsValid());
  // The request reaches past the picture and is cut to what exists from (1, 1): two columns and
  // one row. Starting at column 3, as below, leaves nothing.
  const Bitmap crop = b.Crop(1, 1, 10, 10);
  ASSERT_TRUE(crop.IsValid());
  EXPECT_EQ(crop.Width(), 2u);
  EXPECT_EQ(crop.Height(), 1u);
  EXPECT_EQ(crop.GetPixel(0, 0) & 0xFFFF, 0x101u);
  EXPECT_FALSE(b.Crop(3, 0, 1, 1).IsValid());
}

}  // namespace
