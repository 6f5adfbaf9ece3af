// The loaders and the two chains on real files: JPEG and TIFF through the native readers,
// TIFF-structured raw files through their embedded thumbnail or preview, PNG through the
// frame loader; the size rule; the retries and their pauses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The file a pause hands over complete, as a writer still busy with it would.
std::string g_Completing;
std::vector<uint8_t> g_CompleteBytes;
void CompleteDuringPause(uint32_t milliseconds) {
  Pauses().push_back(milliseconds);
  WriteBytes(g_Completing, g_CompleteBytes);
}
void RecordOnly(uint32_t milliseconds) { Pauses().push_back(milliseconds); }

// A failed read is tried again (three reads, 1000 ms apart) only while the file is still
// being written; a damaged or missing file is read once.
TEST_F(ShotLoaders, NativeReadRetriesOnlyAFileStillBeingWritten) {
  ASSERT_TRUE(WriteRgbImage(dir.File("a.tif"), 8, 6, Smooth));
  const std::string text = ReadText(dir.File("a.tif"));
  const std::vector<uint8_t> good(text.begin(), text.end());
  const std::vector<uint8_t> half(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
  struct Case {
    const char* name;
    const char* file;  // "" for a missing file
    bool old;          // last written an hour ago
    bool completes;    // the writer finishes it during the first pause
    std::vector<uint32_t> pauses;
    bool loads;
  };
  const Case cases[] = {
      {"missing", "", true, false, {}, false},
      {"readable", "a.tif", true, false, {}, true},
      {"damaged, written long ago", "half.tif", true, false, {}, false},
      {"damaged, written just now", "half.tif", false, false, {1000, 1000}, false},
      {"completed while waiting", "half.tif", false, true, {1000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(*c.file ? c.file : "missing.tif");
    if (std::string(c.file) == "half.tif") {
      ASSERT_TRUE(WriteBytes(path, half));
    }
    if (*c.file && c.old) {
      ASSERT_TRUE(MakeOld(path));
    }
    g_Completing = path;
    g_CompleteBytes = good;
    SetPauseFunction(c.completes ? CompleteDuringPause : RecordOnly);
    Pauses().clear();
    bool changing = true;
    ImagePtr image(LoadImageWithRetry(platform::Utf8ToWide(path).c_str(), &changing));
    SetPauseFunction(RecordOnly);
    EXPECT_EQ(Pauses(), c.pauses);
    EXPECT_EQ(bool(image), c.loads);
    if (image) {
      EXPECT_EQ(image->GetWidth(), 8u);
    } else {
      EXPECT_EQ(changing, !c.old);
    }
  }
}

// The preview chain refuses what is no regular file without offering it to any reader (a
// named pipe would block them), with the reason for the error line.
TEST_F(ShotLoaders, ChainsRefuseWhatIsNoRegularFile) {
  ASSERT_EQ(mkfifo(dir.File("pipe.jpg").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {{dir.File("pipe.jpg"), "it is not a regular file (a pipe, device or socket)"},
                        {dir.File("missing.jpg"), "it does not exist"},
                        {dir.Path(), "it is a folder"}};
  for (const Case& c : cases) {
    Pauses().clear();
    std::string why;
    const std::wstring wide = platform::Utf8ToWide(c.path);
    SetVerbose(true);
    const std::string log = CaptureStdout([&] { EXPECT_EQ(LoadPreviewChain(wide.c_str(), &why), nullptr); });
    SetVerbose(false);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(log, "Native load attempt... FAILED\nWIC Thumb load attempt... FAILED\nWIC Preview load attempt... FAILED\n"
                   "WIC load attempt... FAILED\n");
    EXPECT_TRUE(Pauses().empty());
  }
}

// A TIFF or OpenEXR written into a named pipe fails with the reason that the target is not a
// regular file (these formats seek back to their offset tables); it used to say that the disk
// may be full.
TEST_F(ShotLoaders, WritingIntoAPipeSaysItIsNoRegularFile) {
  const std::string pipe = dir.File("pipe.out");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);  // so that the writer's open returns
  ASSERT_GE(reader, 0);
  RasterImage image;
  ASSERT_EQ(image.Create(8, 6, Colormodel::RGB8), RasterImageResult::Ok);
  const std::wstring wide = platform::Utf8ToWide(pipe);
  for (const auto& [key, kind] : {std::pair<const wchar_t*, std::string>{L"tif", "a TIFF"}, {L"exr", "an OpenEXR"}}) {
    std::string errors;
    CaptureStdout([&] { EXPECT_FALSE(WriteImageReported(image, wide.c_str(), key)); }, &errors);
    EXPECT_EQ(errors, "ShotConverter: Could not write " + pipe + ": it is not a regular file (a pipe, device or socket), "
                      "into which " + kind + " file cannot be written.\n");
  }
  close(reader);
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
    ASSERT_TRUE(MakeOld(path));
    Pauses().clear();
    Loaded loaded = Chain(path);
    EXPECT_NE(loaded.log.find(c.log), std::string::npos) << loaded.log;
    EXPECT_TRUE(Pauses().empty());  // the native reader tried once: the file is not being written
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
