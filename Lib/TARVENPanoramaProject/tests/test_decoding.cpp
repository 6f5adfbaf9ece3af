// Decoding a panorama image: orientation on every path (checked against ImageMagick's
// rotation), previews through the stand-in converter beside this program (names, reuse by
// modification time, failures) and files that cannot be decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Folders.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace {

using panotest::TempDir;

// Both tools must exist: convert makes the TIFF sources and the expected pictures, and without
// either one the orientation test is skipped instead of failing.
bool HaveMagick() {
  return panotest::HaveTool("/usr/bin/convert") && panotest::HaveTool("/usr/bin/compare");
}

// Copies the raster row by row into one packed buffer first, because WritePpm asks for its pixels
// one at a time through a callback while GetHLine delivers whole rows. The end column given to
// GetHLine is inclusive, hence w - 1.
bool WriteRasterPpm(RasterImage& raster, const std::string& path) {
  const uint32_t w = raster.GetWidth(), h = raster.GetHeight();
  std::vector<pixel_argb8> row(w);
  std::vector<uint32_t> pixels(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    raster.GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
    // Packs to 0xRRGGBB and drops alpha: r 1, g 2, b 3 gives 0x010203.
    for (uint32_t x = 0; x < w; ++x) pixels[size_t(y) * w + x] = uint32_t(row[x].r) << 16 | row[x].g << 8 | row[x].b;
  }
  return panotest::WritePpm(path, w, h, [&](uint32_t x, uint32_t y) { return pixels[size_t(y) * w + x]; });
}

bool WriteBitmapPpm(const platform::Bitmap& b, const std::string& path) {
  return panotest::WritePpm(path, b.Width(), b.Height(), [&](uint32_t x, uint32_t y) { return b.GetPixel(x, y); });
}

// For each source and each of the four orientations, ImageMagick's rotation of the same file is
// the reference; the raster path and the display path are each written as PPM and compared with
// it, so a mistake shared by both paths still shows.
TEST(PanoDecoding, OrientationOnEveryPathMatchesImageMagick) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  struct Source {
    std::string name;
    uint32_t w, h;
    bool platformDecodes;  // the platform codecs read PNG and (through libtiff) TIFF
  };
  // Landscape, portrait and square shapes are all needed because the quarter turns depend on the
  // shape; a square counts as not portrait and is turned.
  const Source sources[] = {{"land.png", 7, 5, true},    {"land.tif", 7, 5, true},   {"port.png", 5, 7, true},
                            {"port.tif", 5, 7, true},    {"square.png", 6, 6, true}, {"strips.tif", 250, 130, true}};
  for (const Source& s : sources) {
    const std::string png = dir.File(s.name + ".src.png");
    ASSERT_TRUE(panotest::WritePicture(png, panotest::Pattern(s.w, s.h)));
    // The PNG itself becomes the source, while for TIFF it is only the input of the conversion.
    if (s.name.ends_with(".png"))
      std::rename(png.c_str(), dir.File(s.name).c_str());
    else  // a TIFF file written by ImageMagick, read by the image library's own reader
      ASSERT_EQ(panotest::Run("/usr/bin/convert '" + png + "' -compress none '" + dir.File(s.name) + "' && echo ok"), "ok\n");
  }
  static const int kMagickRotate[4] = {0, 270, 180, 90};
  for (const Source& s : sources) {
    for (uint8_t orientation = 0; orientation < 4; ++orientation) {
      // A half turn applies to every shape, a quarter turn only when the width is at least the
      // height. With orientation 1, land.png (7 x 5) gets turn 1 and becomes 5 x 7; port.png (5 x
      // 7) gets turn 0 and stays as it is; with orientation 2 both are turned by 180.
      const int turn = orientation == 2 ? 2 : (orientation % 2 == 1 && s.w >= s.h ? orientation : 0);
      const std::string what = s.name + " orientation " + std::to_string(orientation);
      const std::string expected = dir.File("expected.ppm");
      ASSERT_EQ(panotest::Run("/usr/bin/convert '" + dir.File(s.name) + "' -rotate " + std::to_string(kMagickRotate[turn]) +
                              " '" + expected + "' && echo ok"),
                "ok\n");

      // A new image each round, so no size or picture from the previous orientation can answer for
      // this one.
      TARVENPanoramaImage image;
      image.orientation = orientation;
      image.SetFilename(dir.WFile(s.name).c_str());
      // Only the odd turns swap the sides, and the size has to be right before any pixels have
      // been asked for.
      const bool quarter = turn % 2 == 1;
      EXPECT_EQ(image.GetWidth(), quarter ? s.h : s.w) << what;
      EXPECT_EQ(image.GetHeight(), quarter ? s.w : s.h) << what;

      RasterImage* raster = nullptr;
      ASSERT_EQ(image.GetRAWImage(&raster, nullptr, nullptr, false), kPanoramaImageOk) << what;
      ASSERT_TRUE(WriteRasterPpm(*raster, dir.File("raster.ppm")));
      // The expected difference is exactly 0: these turns only move pixels, so there is no
      // tolerance for resampling.
      EXPECT_EQ(panotest::CompareAE(dir.File("raster.ppm"), expected), 0) << "raster of " << what;

      platform::Bitmap* display = nullptr;
      const uint32_t result = image.GetImage(&display, 0, 0, false, false);
      if (!s.platformDecodes) {
        EXPECT_EQ(result, kPanoramaImageUnavailable) << what;
        continue;
      }
      ASSERT_EQ(result, kPanoramaImageOk) << what;
      ASSERT_TRUE(WriteBitmapPpm(*display, dir.File("display.ppm")));
      EXPECT_EQ(panotest::CompareAE(dir.File("display.ppm"), expected), 0) << "display of " << what;
      // Asked again after decoding, since the size reported must still be that of the turned
      // picture.
      EXPECT_EQ(image.GetWidth(), display->Width()) << what;
    }
  }
}

int Lines(const std::string& path) {
  const std::string text = panotest::ReadFile(path);
  return int(std::count(text.begin(), text.end(), '\n'));
}

// The arguments of the converter's last call logged in `folder`.
std::vector<std::string> LastCall(const std::string& folder) {
  // The log is appended to, so earlier calls stay above; reading on to the end leaves the latest
  // in `last`.
  std::istringstream log(panotest::ReadFile(folder + "/converter.log"));
  std::string line, last;
  while (std::getline(log, line)) last = line;
  std::vector<std::string> args;
  std::istringstream fields(last);
  while (std::getline(fields, line, '|')) args.push_back(line);
  return args;
}

TEST(PanoPreviews, NamesAndTheConverterCall) {
  TempDir dir;
  // A folder with a dot holding a file without one: the extension must be looked for in the file
  // name, not in the whole path.
  ASSERT_EQ(::mkdir(dir.File("v1.2").c_str(), 0700), 0);
  struct Case {
    std::string source, preview, folder;
    uint8_t orientation;
    const char* option;
  } cases[] = {
      {"IMG_0001.CR2", "IMG_0001_lowres.jpg", "", 0, "-orientation0"},
      {"noext", "noext_lowres.jpg", "", 1, "-orientation90"},
      {"v1.2/IMG", "v1.2/IMG_lowres.jpg", "v1.2", 2, "-orientation180"},
      {"a.b.c.png", "a.b.c_lowres.jpg", "", 3, "-orientation270"},
      {".hidden", ".hidden_lowres.jpg", "", 0, "-orientation0"},
  };
  // Cutting "v1.2/IMG" at its last dot would yield exactly this name, so the decoy would be
  // overwritten or deleted; its content is checked after the loop.
  ASSERT_TRUE(panotest::WriteFile(dir.File("v1_lowres.jpg"), "not this one"));
  const std::string converter = platform::ProgramFolderUtf8() + "/ShotConverter";
  for (const Case& c : cases) {
    ASSERT_TRUE(panotest::WritePicture(dir.File(c.source), panotest::Pattern(40, 30)));
    TARVENPanoramaImage image;
    image.orientation = c.orientation;
    image.SetFilename(dir.WFile(c.source).c_str());
    ASSERT_TRUE(image.LoadImageW(true)) << c.source;
    const std::string folder = c.folder.empty() ? dir.path : dir.File(c.folder);
    EXPECT_EQ(LastCall(folder), (std::vector<std::string>{converter, "-small", "-i", dir.File(c.source), "-o",
                                                          dir.File(c.preview), c.option}))
        << c.source;
    EXPECT_TRUE(panotest::Exists(dir.File(c.preview))) << c.source;
    // Also clears the way for the backslash check below, which expects v1.2/IMG_lowres.jpg to be
    // made afresh.
    image.DeletePrev();
    EXPECT_FALSE(panotest::Exists(dir.File(c.preview))) << c.source;
  }
  EXPECT_EQ(panotest::ReadFile(dir.File("v1_lowres.jpg")), "not this one");

  // A name written with backslashes names the same file.
  TARVENPanoramaImage windowsName;
  std::string backslashed = dir.File("v1.2/IMG");
  for (char& ch : backslashed)
    if (ch == '/') ch = '\\';
  windowsName.SetFilename(platform::Utf8ToWide(backslashed).c_str());
  EXPECT_EQ(windowsName.GetWidth(), 40u);
  EXPECT_TRUE(windowsName.LoadImageW(true));
  EXPECT_TRUE(panotest::Exists(dir.File("v1.2/IMG_lowres.jpg")));
}

// File times are set by hand instead of waiting between steps, and the number of log lines tells a
// reused preview from one made again.
TEST(PanoPreviews, ReusedOnlyWhileNewerThanTheSource) {
  TempDir dir;
  const std::string source = dir.File("a.png"), preview = dir.File("a_lowres.jpg");
  ASSERT_TRUE(panotest::WritePicture(source, panotest::Pattern(64, 48)));
  ASSERT_TRUE(panotest::SetMTime(source, 1600000000));
  TARVENPanoramaImage image;
  // The 64 x 48 source is not portrait, so the converter's quarter turn gives a 48 x 64 preview.
  image.orientation = 1;
  image.SetFilename(dir.WFile("a.png").c_str());
  const auto calls = [&] { return Lines(dir.File("converter.log")); };
  platform::Bitmap* preview1 = image.LoadPrevWIC(dir.WFile("a.png").c_str());
  ASSERT_NE(preview1, nullptr);
  EXPECT_EQ(preview1->Width(), 48u);  // the converter turned it; it is not turned again
  EXPECT_EQ(preview1->Height(), 64u);
  // The caller owns what LoadPrevWIC returns; the later calls hold it in a unique_ptr.
  delete preview1;
  EXPECT_EQ(calls(), 1);

  ASSERT_TRUE(panotest::SetMTime(preview, 1600000010));
  std::unique_ptr<platform::Bitmap> reused(image.LoadPrevWIC(dir.WFile("a.png").c_str()));
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(calls(), 1);

  ASSERT_TRUE(panotest::SetMTime(preview, 1600000000));  // as old as the source: made again
  std::unique_ptr<platform::Bitmap> remade(image.LoadPrevWIC(dir.WFile("a.png").c_str()));
  ASSERT_NE(remade, nullptr);
  EXPECT_EQ(calls(), 2);

  ASSERT_TRUE(panotest::SetMTime(preview, 1600000010));  // newer but not a picture: made again
  ASSERT_TRUE(panotest::WriteFile(preview, "garbage"));
  // Writing the garbage moved the file's time to now; this puts it back to ten seconds after the
  // source, so age alone would allow reuse and only the failed decoding can cause the third call.
  ASSERT_TRUE(panotest::SetMTime(preview, 1600000010));
  std::unique_ptr<platform::Bitmap> repaired(image.LoadPrevWIC(dir.WFile("a.png").c_str()));
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(calls(), 3);
}

TEST(PanoPreviews, FailuresGiveNoPicture) {
  TempDir dir;
  ASSERT_TRUE(panotest::WritePicture(dir.File("exit1.png"), panotest::Pattern(20, 10)));
  TARVENPanoramaImage failing;
  failing.SetFilename(dir.WFile("exit1.png").c_str());
  EXPECT_EQ(failing.LoadPrevWIC(dir.WFile("exit1.png").c_str()), nullptr);  // exit code 1
  EXPECT_FALSE(failing.LoadImageW(true));
  EXPECT_EQ(failing.GetThumbnailCount(), 0u);

  TARVENPanoramaImage missing;
  EXPECT_EQ(missing.LoadPrevWIC(dir.WFile("missing.png").c_str()), nullptr);
  EXPECT_EQ(missing.LoadPrevWIC(nullptr), nullptr);
  // Far beyond the 255 bytes that common file systems allow for one name, so no such file can
  // exist.
  std::wstring longName = dir.WFile(std::string(2100, 'n'));
  EXPECT_EQ(missing.LoadPrevWIC(longName.c_str()), nullptr);
  // One call came from LoadPrevWIC and one from LoadImageW, which tried again because the first
  // left no preview. The missing, null and overlong names must be turned down before the converter
  // is started.
  EXPECT_EQ(Lines(dir.File("converter.log")), 2);  // only the two failing calls started it
}

TEST(PanoDecoding, EmptyAndForeignFilesDecodeToNothing) {
  TempDir dir;
  ASSERT_TRUE(panotest::WriteFile(dir.File("empty.jpg"), ""));
  // Starts like a PNG signature but does not complete it, so a check of the first four bytes alone
  // would be fooled. The hex escape ends at 89 because P is not a hex digit.
  ASSERT_TRUE(panotest::WriteFile(dir.File("text.png"), "\x89PNG but not really"));
  for (const char* name : {"empty.jpg", "text.png"}) {
    TARVENPanoramaImage image;
    image.SetFilename(dir.WFile(name).c_str());
    EXPECT_EQ(image.GetWidth(), 0u) << name;
    EXPECT_EQ(image.size_flag, 0u) << name;
    EXPECT_EQ(image.LoadWIC(dir.WFile(name).c_str()), nullptr) << name;
    EXPECT_EQ(image.LoadWICtoRasterImage(dir.WFile(name).c_str()), nullptr) << name;
    RasterImage* raster = nullptr;
    EXPECT_EQ(image.GetRAWImage(&raster, nullptr, nullptr, false), kPanoramaImageUnavailable) << name;
  }
}

// The size of a file reads from its header; the state of its raster tells whether the pixels
// decoded: a JPEG and a TIFF (directory first, as the image library writes it) cut short keep
// their size and fail to decode, a whole file decodes, a new name starts untried.
TEST(PanoDecoding, RasterStateTellsFilesWhosePixelsDoNotDecode) {
  TempDir dir;
  const platform::Bitmap picture = panotest::Pattern(200, 150);
  ASSERT_TRUE(panotest::WritePicture(dir.File("whole.jpg"), picture, "image/jpeg"));
  // The TIFF has to come from the image library: with the directory behind the pixels, the cut
  // would remove it and the width of 200 could not be read.
  RasterImage tiff;
  ASSERT_EQ(tiff.Read(dir.File("whole.jpg").c_str()), 0u);
  ASSERT_EQ(tiff.Write(dir.WFile("whole.tif").c_str(), L"tif"), 0u);
  for (const char* name : {"whole.jpg", "whole.tif"}) {
    // The first third keeps the header but loses most of the pixel data.
    const std::string bytes = panotest::ReadFile(dir.File(name));
    ASSERT_TRUE(panotest::WriteFile(dir.File(std::string("cut-") + name), bytes.substr(0, bytes.size() / 3)));
  }
  const struct {
    const char* name;
    TARVENPanoramaImage::raster_state state;
  } cases[] = {
      {"whole.jpg", TARVENPanoramaImage::raster_decoded},
      {"whole.tif", TARVENPanoramaImage::raster_decoded},
      {"cut-whole.jpg", TARVENPanoramaImage::raster_failed},
      {"cut-whole.tif", TARVENPanoramaImage::raster_failed},
  };
  for (const auto& c : cases) {
    TARVENPanoramaImage image;
    EXPECT_EQ(image.GetRasterState(), TARVENPanoramaImage::raster_untried) << c.name;
    image.SetFilename(dir.WFile(c.name).c_str());
    EXPECT_EQ(image.GetWidth(), 200u) << c.name;  // the header reads in every case
    // Reading the size must not count as an attempt to decode.
    EXPECT_EQ(image.GetRasterState(), TARVENPanoramaImage::raster_untried) << c.name;
    RasterImage* raster = nullptr;
    const bool decoded = c.state == TARVENPanoramaImage::raster_decoded;
    EXPECT_EQ(image.GetRAWImage(&raster, nullptr, nullptr, false), decoded ? kPanoramaImageOk : kPanoramaImageUnavailable)
        << c.name;
    EXPECT_EQ(image.GetRasterState(), c.state) << c.name;
    image.UnloadImage();
    EXPECT_EQ(image.GetRasterState(), c.state) << c.name;  // kept after the pixels went
    // In the first case this is the name already set, so setting the same name again must also
    // reset the state.
    image.SetFilename(dir.WFile("whole.jpg").c_str());
    EXPECT_EQ(image.GetRasterState(), TARVENPanoramaImage::raster_untried) << c.name;
  }
}

}  // namespace
