// The loaders and the two chains on real files: JPEG and TIFF through the native readers,
// TIFF-structured raw files through their embedded thumbnail or preview, PNG through the
// frame loader; the size rule; the retries and their pauses.
#include <gtest/gtest.h>

#include "ImageFixtures.h"
#include "Platform/ImageCodec.h"
#include "Platform/Text.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/Loaders.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

struct Loaded {
  ImagePtr image;
  std::string log;
};

Loaded Chain(const std::string& path, bool full = false) {
  Loaded result;
  SetVerbose(true);
  const std::wstring wide = platform::Utf8ToWide(path);
  result.log = CaptureStdout([&] {
    result.image.reset(full ? LoadFullChain(wide.c_str()) : LoadPreviewChain(wide.c_str()));
  });
  SetVerbose(false);
  return result;
}

std::vector<uint8_t> PngOf(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  platform::EncodeImage(platform_test::Pattern(w, h, 32, 5), "image/png", out);
  return out;
}

class ShotLoaders : public testing::Test {
 protected:
  void SetUp() override { Pauses().clear(); }
  TempDir dir;
};

TEST_F(ShotLoaders, NativeReadRetriesThreeTimes) {
  const std::wstring missing = platform::Utf8ToWide(dir.File("missing.jpg"));
  EXPECT_EQ(LoadImageWithRetry(missing.c_str()), nullptr);
  EXPECT_EQ(Pauses(), std::vector<uint32_t>({1000, 1000}));
  Pauses().clear();
  ASSERT_TRUE(WriteRgbImage(dir.File("a.tif"), 8, 6, Smooth));
  ImagePtr image(LoadImageWithRetry(platform::Utf8ToWide(dir.File("a.tif")).c_str()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->GetWidth(), 8u);
  EXPECT_TRUE(Pauses().empty());
}

// Which loader of the preview chain gives the picture, with its messages.
TEST_F(ShotLoaders, PreviewChainTakesTheFirstUsablePicture) {
  using platform_test::Jpeg;
  using platform_test::Pattern;
  const std::vector<uint8_t> preview = Jpeg(Pattern(400, 300, 24, 1));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width, height;  // 0: nothing usable
    const char* log;
  };
  const Case cases[] = {
      {"raw with a 160 x 120 thumbnail", platform_test::RawLikeFile(preview, {}, Jpeg(Pattern(160, 120, 24, 2)), false), 400, 300,
       "Native load attempt... FAILED\nWIC Thumb load attempt... OK\nThumb too small. Dropping it.\n"
       "WIC Preview load attempt... OK\n"},
      {"raw with a 256 x 170 thumbnail", platform_test::RawLikeFile(preview, {}, Jpeg(Pattern(256, 170, 24, 2)), true), 256,
       170, "Native load attempt... FAILED\nWIC Thumb load attempt... OK\n"},
      {"png", PngOf(50, 40), 50, 40,
       "Native load attempt... FAILED\nWIC Thumb load attempt... FAILED\nWIC Preview load attempt... FAILED\n"
       "WIC load attempt... OK\n"},
      {"png of 4 x 300", PngOf(4, 300), 0, 0,
       "WIC load attempt... OK\nLoaded Image too small. Dropping.\n"},
      {"not a picture", std::vector<uint8_t>(100, 7), 0, 0, "WIC load attempt... FAILED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("picture");
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    Pauses().clear();
    Loaded loaded = Chain(path);
    EXPECT_NE(loaded.log.find(c.log), std::string::npos) << loaded.log;
    EXPECT_EQ(Pauses(), std::vector<uint32_t>({1000, 1000}));  // the native reader tried three times
    if (c.width == 0) {
      EXPECT_FALSE(loaded.image);
      continue;
    }
    ASSERT_TRUE(loaded.image);
    EXPECT_EQ(loaded.image->GetWidth(), c.width);
    EXPECT_EQ(loaded.image->GetHeight(), c.height);
    EXPECT_EQ(loaded.image->GetColormodel(), Colormodel::RGB8);
    EXPECT_TRUE(loaded.image->m_OrderBGR);
  }
}

// The platform loaders hand over the colours as decoded, whatever the byte order.
TEST_F(ShotLoaders, PlatformPicturesKeepTheirColours) {
  const platform::Bitmap pattern = platform_test::Pattern(37, 23, 32, 9);
  std::vector<uint8_t> png;
  ASSERT_TRUE(platform::EncodeImage(pattern, "image/png", png));
  ASSERT_TRUE(WriteBytes(dir.File("p.png"), png));
  ImagePtr image(LoadWicFrame(platform::Utf8ToWide(dir.File("p.png")).c_str()));
  ASSERT_TRUE(image);
  for (uint32_t y = 0; y < 23; ++y)
    for (uint32_t x = 0; x < 37; ++x) {
      const pixel_argb8 p = image->GetPixelARGB8(int32_t(x), int32_t(y));
      const uint32_t expected = pattern.GetPixel(x, y) & 0xFFFFFF;
      ASSERT_EQ(uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b, expected) << x << "," << y;
    }
}

TEST_F(ShotLoaders, NativePicturesAndTheFullChain) {
  ASSERT_TRUE(WriteRgbImage(dir.File("a.jpg"), 300, 200, Smooth, "jpg"));
  Loaded jpeg = Chain(dir.File("a.jpg"));
  ASSERT_TRUE(jpeg.image);
  EXPECT_EQ(jpeg.log, "Native load attempt... OK\n");
  EXPECT_TRUE(Pauses().empty());

  // The full chain knows no thumbnail or preview: a raw file without a frame fails.
  using platform_test::Jpeg;
  using platform_test::Pattern;
  ASSERT_TRUE(WriteBytes(dir.File("raw"), platform_test::RawLikeFile(Jpeg(Pattern(96, 64, 24, 1)), {}, {}, false)));
  Loaded raw = Chain(dir.File("raw"), true);
  EXPECT_FALSE(raw.image);
  EXPECT_EQ(raw.log, "Native load attempt... FAILED\nWIC load attempt... FAILED\nImage could not be loaded.\n");

  ASSERT_TRUE(WriteRgbImage(dir.File("thin.tif"), 300, 4, Smooth));
  Loaded thin = Chain(dir.File("thin.tif"), true);
  EXPECT_FALSE(thin.image);
  EXPECT_NE(thin.log.find("Native load attempt... OK\nLoaded Image too small. Dropping.\n"), std::string::npos);
}

}  // namespace
