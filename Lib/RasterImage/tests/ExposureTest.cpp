// Exposure operations and the display bitmap.
#include <cstring>
#include <memory>

#include "Platform/Bitmap.h"
#include "TestSupport.h"

using rastertest::TestImage;

namespace {

// Checks how the exposure calls set up the image's look-up table and how GetWindowsBitmap renders
// an image or a part of it. The exposure tests call SetExposure or AutoExposure and then inspect
// m_Lut, either its parameters or single 8-bit entries read through this helper. The bitmap tests
// cover refused arguments, pixel content and the abort flag, and a last test compares two images.
uint32_t Entry(const LookUpTable& t, uint32_t i) { return static_cast<const uint8_t*>(t.m_Table[0])[i]; }

TEST(Exposure, SetExposureForms) {
  TestImage im;
  EXPECT_EQ(im.m_Lut.m_Type, 0);
  // Black 0, middle 0.5 and white 1 change nothing, so the table gets its type but stays inactive.
  // Moving the middle to 0.25 activates it and brightens: entry 64 becomes 127.
  EXPECT_TRUE(im.SetExposure(0, 0.5, 1));
  EXPECT_EQ(im.m_Lut.m_Type, 1);
  EXPECT_FALSE(im.m_Lut.m_Active);
  EXPECT_TRUE(im.SetExposure(0, 0.25, 1));
  EXPECT_TRUE(im.m_Lut.m_Active);
  EXPECT_EQ(Entry(im.m_Lut, 64), 127u);
  EXPECT_EQ(Entry(im.m_Lut, 128), 212u);
  // The one-value form has to build the same 256 entries as a table set up by hand with middle
  // 0.375 and strength 1.
  EXPECT_TRUE(im.SetExposure(0.5));
  LookUpTable h;
  h.Init(1);
  h.m_Mid = 0.375, h.m_Strength = 1;
  h.Refresh();
  EXPECT_EQ(0, std::memcmp(h.m_Table[0], im.m_Lut.m_Table[0], 256));
  // With two values the middle falls halfway between them, (0.2 + 0.8) / 2 = 0.5.
  EXPECT_TRUE(im.SetExposure(0.2, 0.8));
  EXPECT_DOUBLE_EQ(im.m_Lut.m_Mid, 0.5);
}

TEST(Exposure, AutoExposure) {
  // Fewer than 255 counted pixels: T is 0, black 0 and white 1.
  TestImage few;
  few.Create(10, 10, Colormodel::ARGB8);
  for (int i = 0; i < 100; ++i) few.SetPixel(i % 10, i / 10, uint8_t(255), uint8_t(i), uint8_t(i), uint8_t(i));
  ASSERT_TRUE(few.AutoExposure());
  EXPECT_EQ(few.m_Lut.m_Type, 1);
  EXPECT_EQ(few.m_Lut.m_Black, 0.0);
  EXPECT_EQ(few.m_Lut.m_White, 1.0);
  EXPECT_EQ(few.m_Lut.m_Strength, 0.0);
  EXPECT_FALSE(few.m_Lut.m_Active);
  // One colour everywhere: low equals high, the table is switched off.
  TestImage flat;
  flat.Create(20, 20, Colormodel::RGB8);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) flat.SetPixel(x, y, uint8_t(255), uint8_t(80), uint8_t(80), uint8_t(80));
  // A real exposure is set first, so that the type going back to 0 is visible.
  flat.SetExposure(0.1, 0.5, 0.9);
  ASSERT_TRUE(flat.AutoExposure());
  EXPECT_EQ(flat.m_Lut.m_Type, 0);
  EXPECT_EQ(flat.m_Progress, 950u);
  // A grey ramp twice and a row of grey 128: N = 768, T = 3, N / 2 = 384.
  TestImage ramp;
  ramp.Create(256, 3, Colormodel::GREY8);
  for (int x = 0; x < 256; ++x) {
    ramp.SetPixel(x, 0, uint8_t(x));
    ramp.SetPixel(x, 1, uint8_t(x));
    ramp.SetPixel(x, 2, uint8_t(128));
  }
  // Grey 0 holds 2 pixels and grey 1 brings the sum to 4, passing 3, so black is bin 10. Greys up
  // to 127 hold 256 pixels and 128 adds 258, passing 384, so the middle is bin 1280. From the top,
  // 255 holds 2 and 254 makes 4, so white is bin 2540.
  ASSERT_TRUE(ramp.AutoExposure());
  EXPECT_DOUBLE_EQ(ramp.m_Lut.m_Black, 10 / 2550.0);  // grey g counts in bin 10 g
  EXPECT_DOUBLE_EQ(ramp.m_Lut.m_Mid, 1280 / 2550.0);
  EXPECT_DOUBLE_EQ(ramp.m_Lut.m_White, 2540 / 2550.0);
  // An aborted run reports failure and leaves the table type from the run before.
  ramp.m_Abort = true;
  EXPECT_FALSE(ramp.AutoExposure());
  EXPECT_EQ(ramp.m_Lut.m_Type, 1);
}

TEST(DisplayBitmap, RefusalsAndContent) {
  TestImage im;
  EXPECT_EQ(im.GetWindowsBitmap(8, 8, false), nullptr);
  im.Create(40, 30, Colormodel::RGB8);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) im.SetPixel(x, y, uint8_t(255), uint8_t(x), uint8_t(y), uint8_t(7));
  // Refused because the top, 20, lies below the bottom, 15.
  EXPECT_EQ(im.GetWindowsBitmap(10, 20, 30, 15, 8, 8, false), nullptr);
  EXPECT_EQ(im.GetWindowsBitmap(0, 8, false), nullptr);
  EXPECT_EQ(im.GetWindowsBitmap(8, 0, true), nullptr);
  // The caller owns the returned bitmap, so each result goes into a unique_ptr.
  std::unique_ptr<platform::Bitmap> same(im.GetWindowsBitmap(40, 30, false));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->BitsPerPixel(), 32u);
  for (int y = 0; y < 30; y += 7)
    for (int x = 0; x < 40; x += 9) EXPECT_EQ(same->GetPixel(uint32_t(x), uint32_t(y)), 0xFF000007u | (x << 16) | (y << 8));
  std::unique_ptr<platform::Bitmap> part(im.GetWindowsBitmap(10, 5, 19, 14, 10, 10, true));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->GetPixel(0, 0), 0xFF000007u | (10 << 16) | (5 << 8));
  std::unique_ptr<platform::Bitmap> small(im.GetWindowsBitmap(20, 15, true));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(im.m_Busy, 0u);
  // The busy count has to return to 0 on the aborted path as well.
  im.m_Abort = true;
  EXPECT_EQ(im.GetWindowsBitmap(20, 15, true), nullptr);
  EXPECT_EQ(im.m_Busy, 0u);
}

TEST(DisplayBitmap, CompareOfEqualAndDifferentImages) {
  TestImage a, b;
  rastertest::FillGrey(a, 8, 8);
  rastertest::FillGrey(b, 8, 8);
  EXPECT_EQ(a.Compare(b, 0, 7, 7, 0), 0.0);
  b.SetPixel(3, 3, uint8_t(255));
  EXPECT_GT(a.Compare(b, 0, 7, 7, 0), 0.0);
}

}  // namespace
