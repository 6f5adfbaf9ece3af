#include "Platform/ImageCodec.h"

#include "Platform/Files.h"
#include "Platform/Paths.h"

#include "ImageFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace platform;
using platform_test::Jpeg;
using platform_test::Pattern;
using platform_test::TempDir;

namespace {

bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(ReplaceFile(std::string_view(path), bytes.data(), bytes.size()));
}

// The bitmap's pixels as packed r, g, b (and a) bytes, the order of ImageMagick's raw output.
std::string RawRgb(const Bitmap& b, bool withAlpha) {
  std::string out;
  for (uint32_t y = 0; y < b.Height(); ++y)
    for (uint32_t x = 0; x < b.Width(); ++x) {
      const uint32_t p = b.GetPixel(x, y);
      out.push_back(static_cast<char>(p >> 16));
      out.push_back(static_cast<char>(p >> 8));
      out.push_back(static_cast<char>(p));
      if (withAlpha) out.push_back(static_cast<char>(p >> 24));
    }
  return out;
}

// Largest difference of one channel between two bitmaps of one size (256 when they differ in
// size).
int MaxDifference(const Bitmap& a, const Bitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 256;
  int worst = 0;
  for (uint32_t y = 0; y < a.Height(); ++y)
    for (uint32_t x = 0; x < a.Width(); ++x)
      for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a.GetPixel(x, y) >> shift) & 0xFF) - static_cast<int>((b.GetPixel(x, y) >> shift) & 0xFF);
        worst = std::max(worst, std::abs(d));
      }
  return worst;
}

// The PPM (P6) or PGM (P5) that djpeg writes, as a 24-bit bitmap.
Bitmap FromPnm(const std::string& pnm) {
  Bitmap b;
  char magic[3] = {};
  unsigned w = 0, h = 0, maxValue = 0;
  int used = 0;
  if (sscanf(pnm.c_str(), "%2s %u %u %u%n", magic, &w, &h, &maxValue, &used) != 4 || maxValue != 255) return b;
  const bool grey = std::string(magic) == "P5";
  const size_t channels = grey ? 1 : 3;
  const size_t start = static_cast<size_t>(used) + 1;
  if (pnm.size() < start + size_t{w} * h * channels || !b.Create(w, h, 24)) return b;
  const auto* p = reinterpret_cast<const uint8_t*>(pnm.data()) + start;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* q = p + (size_t{y} * w + x) * channels;
      const uint32_t r = q[0], g = grey ? q[0] : q[1], bl = grey ? q[0] : q[2];
      b.SetPixel(x, y, r << 16 | g << 8 | bl);
    }
  return b;
}

// ---- PNG ------------------------------------------------------------------------------------

// Our PNG is read back by ImageMagick pixel for pixel, alpha included.
TEST(ImageCodec, PngWritesWhatImageMagickReads) {
  if (!HaveTool("/usr/bin/convert")) GTEST_SKIP() << "no ImageMagick";
  TempDir dir;
  for (uint32_t bpp : {24u, 32u}) {
    SCOPED_TRACE(bpp);
    const Bitmap source = Pattern(37, 11, bpp);
    std::vector<uint8_t> png;
    ASSERT_TRUE(EncodeImage(source, "image/png", png));
    const std::string path = dir.File("out.png");
    WriteBytes(path, png);
    const bool alpha = bpp == 32;
    const std::string raw =
        platform_test::RunTool("/usr/bin/convert " + path + " -depth 8 " + (alpha ? "rgba:-" : "rgb:-"));
    EXPECT_EQ(raw, RawRgb(source, alpha));
    Bitmap back;
    ASSERT_TRUE(DecodeImage(png.data(), png.size(), back));
    EXPECT_EQ(back.BitsPerPixel(), bpp);
    EXPECT_EQ(RawRgb(back, alpha), RawRgb(source, alpha));
  }
}

// PNG kinds that ImageMagick writes from one pattern of 16 colours decode to that pattern.
TEST(ImageCodec, PngKindsDecodeToTheirPixels) {
  if (!HaveTool("/usr/bin/convert")) GTEST_SKIP() << "no ImageMagick";
  struct Kind {
    const char* name;
    const char* input;   // raw layout handed to ImageMagick
    const char* output;  // ImageMagick's PNG flavour
    uint32_t bpp;        // what our decoder must give
  };
  const Kind kinds[] = {
      {"rgb8", "rgb", "PNG24:", 24},   {"palette", "rgb", "PNG8:", 24}, {"rgb16", "rgb", "PNG48:", 24},
      {"rgba8", "rgba", "PNG32:", 32}, {"grey", "gray", "PNG:", 24},
  };
  TempDir dir;
  const uint32_t w = 19, h = 9;
  Bitmap expected(w, h, 32);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t i = (x * 7 + y * 3) % 16;
      expected.SetPixel(x, y, (255u - i * 8) << 24 | (i * 16) << 16 | (255 - i * 15) << 8 | (i * 5));
    }
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string layout = k.input;
    std::string raw;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t p = expected.GetPixel(x, y);
        if (layout == "gray") {
          raw.push_back(static_cast<char>(p >> 16));
          continue;
        }
        raw.push_back(static_cast<char>(p >> 16));
        raw.push_back(static_cast<char>(p >> 8));
        raw.push_back(static_cast<char>(p));
        if (layout == "rgba") raw.push_back(static_cast<char>(p >> 24));
      }
    const std::string in = dir.File("in.raw"), out = dir.File(std::string(k.name) + ".png");
    WriteBytes(in, std::vector<uint8_t>(raw.begin(), raw.end()));
    ASSERT_NE(platform_test::RunTool("/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                                     " -depth 8 " + layout + ":" + in + " " + k.output + out + " && echo ok"),
              "");
    Bitmap decoded;
    std::string error;
    ASSERT_TRUE(DecodeImageFile(PathFromUtf8(out), decoded, ImagePart::Frame, &error)) << error;
    EXPECT_EQ(decoded.BitsPerPixel(), k.bpp);
    uint32_t width = 0, height = 0;
    EXPECT_TRUE(ReadImageFileSize(PathFromUtf8(out), width, height));
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t p = expected.GetPixel(x, y);
        uint32_t want = layout == "gray" ? ((p >> 16 & 0xFF) * 0x010101u) : (p & 0xFFFFFF);
        want |= (layout == "rgba" ? (p & 0xFF000000u) : 0xFF000000u);
        ASSERT_EQ(decoded.GetPixel(x, y), want) << x << "," << y;
      }
  }
}

// 16-bit and interlaced (Adam7) PNGs as ImageMagick writes them decode to the samples
// ImageMagick reads from them, rounded to 8 bits (v / 257); sizes that leave passes empty
// included.
// Interlaced 16-bit files used to come out with every even row wrong.
TEST(ImageCodec, InterlacedAndSixteenBitPngDecodeAsImageMagickReadsThem) {
  if (!HaveTool("/usr/bin/convert")) GTEST_SKIP() << "no ImageMagick";
  struct Kind {
    const char* name;
    const char* options;  // ImageMagick's options and PNG flavour
    bool alpha;
  };
  const Kind kinds[] = {
      {"rgb16 interlaced", "-interlace PNG PNG48:", false},
      {"rgba16 interlaced", "-interlace PNG PNG64:", true},
      {"grey16 interlaced", "-colorspace Gray -interlace PNG PNG:", false},
      {"grey2 interlaced", "-colorspace Gray -depth 2 -interlace PNG PNG:", false},
      {"rgb8 interlaced", "-depth 8 -interlace PNG PNG24:", false},
      {"palette interlaced", "-depth 8 -colors 40 -interlace PNG PNG8:", false},
      {"rgb16", "PNG48:", false},
      {"rgba16", "PNG64:", true},
  };
  const uint32_t sizes[][2] = {{37, 23}, {3, 2}, {1, 9}};  // the small ones leave passes empty
  TempDir dir;
  uint32_t seed = 1;
  for (const auto& size : sizes) {
    const uint32_t w = size[0], h = size[1];
    // 16-bit noise with alpha, as raw samples (big-endian, ImageMagick's raw order).
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < w * h * 4; ++i) {
      seed = seed * 1103515245u + 12345u;
      raw.push_back(static_cast<uint8_t>(seed >> 24));
      raw.push_back(static_cast<uint8_t>(seed >> 16));
    }
    const std::string in = dir.File("in.rgba");
    WriteBytes(in, raw);
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const std::string out = dir.File("k.png"), options = k.options;
      const std::string flavour = options.substr(options.rfind(' ') + 1);
      const std::string command = "/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                                  " -depth 16 rgba:" + in + (k.alpha ? "" : " -alpha off") + " " +
                                  options.substr(0, options.size() - flavour.size()) + " " + flavour + out;
      ASSERT_NE(platform_test::RunTool(command + " && echo ok"), "") << command;
      Bitmap decoded;
      std::string error;
      ASSERT_TRUE(DecodeImageFile(PathFromUtf8(out), decoded, ImagePart::Frame, &error)) << error;
      ASSERT_EQ(decoded.BitsPerPixel(), k.alpha ? 32u : 24u);
      // ImageMagick's samples at 16 bits (little-endian), rounded to 8 (v / 257).
      const std::string wide =
          platform_test::RunTool("/usr/bin/convert " + out + " -depth 16 " + (k.alpha ? "rgba:-" : "rgb:-"));
      std::string expected;
      for (size_t i = 0; i + 1 < wide.size(); i += 2)
        expected.push_back(static_cast<char>((static_cast<uint8_t>(wide[i]) + 256u * static_cast<uint8_t>(wide[i + 1]) + 128) / 257));
      const std::string ours = RawRgb(decoded, k.alpha);
      ASSERT_EQ(ours.size(), expected.size());
      for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(ours[i]), static_cast<uint8_t>(expected[i]))
            << "sample " << i % (k.alpha ? 4 : 3) << " of pixel " << i / (k.alpha ? 4 : 3);
    }
  }
}

// Headers that claim pictures of hundreds of megabytes over data for one row or one Adam7
// pass (PNG) or a few bytes per strip (TIFF): each fails as soon as its data runs out, having
// taken no more memory than what was decoded (the decoders used to reserve the whole
// picture first: 1.2 GB, 300 MB and 768 MB). Their sizes are still read from the headers.
TEST(ImageCodec, ClaimsBeyondTheDataFailBeforeThePictureIsMade) {
  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  TempDir dir;
  ASSERT_NE(platform_test::RunTool("/usr/bin/python3 " TARVEN_TEST_DATA_DIR "/picture_claims.py " + dir.Path() +
                                   " && echo ok"),
            "");
  const struct {
    const char* name;
    uint32_t width, height;
  } claims[] = {{"claim.png", 20000, 20000}, {"claim-interlaced.png", 10000, 10000}, {"claim.tif", 16000, 16000}};
  for (const auto& c : claims) {
    SCOPED_TRACE(c.name);
    platform_test::AllocationWatch::Reset();
    Bitmap out;
    std::string error;
    EXPECT_FALSE(DecodeImageFile(PathFromUtf8(dir.File(c.name)), out, ImagePart::Frame, &error));
    EXPECT_FALSE(out.IsValid());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(LastDecodeRanOutOfMemory()) << error;
    if (platform_test::AllocationWatch::Active()) {
      EXPECT_LT(platform_test::AllocationWatch::Largest(), size_t{32} << 20) << error;
    }
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(ReadImageFileSize(PathFromUtf8(dir.File(c.name)), w, h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

// ---- JPEG -----------------------------------------------------------------------------------

// JPEG files of every kind decode to the very pixels that djpeg (the same library's reference
// program, default settings) gives; CMYK ones as ImageMagick converts them to RGB.
TEST(ImageCodec, JpegDecodesLikeTheReferenceDecoder) {
  if (!HaveTool("/usr/bin/cjpeg") || !HaveTool("/usr/bin/djpeg")) GTEST_SKIP() << "no cjpeg/djpeg";
  TempDir dir;
  const Bitmap source = Pattern(45, 23, 24, 3);
  std::string ppm = "P6\n45 23\n255\n" + RawRgb(source, false);
  const std::string in = dir.File("in.ppm");
  WriteBytes(in, std::vector<uint8_t>(ppm.begin(), ppm.end()));
  for (const char* options : {"", "-grayscale", "-progressive", "-sample 1x1 -quality 95"}) {
    SCOPED_TRACE(options);
    const std::string jpg = dir.File("a.jpg");
    ASSERT_NE(platform_test::RunTool(std::string("/usr/bin/cjpeg ") + options + " -outfile " + jpg + " " + in +
                                     " && echo ok"),
              "");
    const Bitmap reference = FromPnm(platform_test::RunTool("/usr/bin/djpeg " + jpg));
    ASSERT_TRUE(reference.IsValid());
    Bitmap decoded;
    std::string error;
    ASSERT_TRUE(DecodeImageFile(PathFromUtf8(jpg), decoded, ImagePart::Frame, &error)) << error;
    EXPECT_EQ(decoded.BitsPerPixel(), 24u);
    EXPECT_EQ(MaxDifference(decoded, reference), 0);
  }
  if (!HaveTool("/usr/bin/convert")) return;
  const std::string cmyk = dir.File("cmyk.jpg");
  ASSERT_NE(platform_test::RunTool("/usr/bin/convert " + in + " -colorspace CMYK -quality 95 " + cmyk + " && echo ok"), "");
  const std::string rgb = platform_test::RunTool("/usr/bin/convert " + cmyk + " -colorspace sRGB -depth 8 rgb:-");
  ASSERT_EQ(rgb.size(), size_t{45} * 23 * 3);
  Bitmap viaMagick(45, 23, 24);
  for (uint32_t i = 0; i < 45 * 23; ++i)
    viaMagick.SetPixel(i % 45, i / 45,
                       uint32_t(uint8_t(rgb[i * 3])) << 16 | uint32_t(uint8_t(rgb[i * 3 + 1])) << 8 | uint8_t(rgb[i * 3 + 2]));
  Bitmap decoded;
  ASSERT_TRUE(DecodeImageFile(PathFromUtf8(cmyk), decoded));
  EXPECT_LE(MaxDifference(decoded, viaMagick), 2);
}

// Our JPEG is a standard file at the encoder's default quality that decodes close to the
// source; a 32-bit source loses its alpha.
TEST(ImageCodec, JpegWritesAStandardFile) {
  if (!HaveTool("/usr/bin/identify") || !HaveTool("/usr/bin/djpeg")) GTEST_SKIP() << "no identify/djpeg";
  TempDir dir;
  for (uint32_t bpp : {24u, 32u}) {
    SCOPED_TRACE(bpp);
    const Bitmap source = Pattern(64, 40, bpp, 1);
    std::vector<uint8_t> jpg;
    ASSERT_TRUE(EncodeImage(source, "image/jpeg", jpg));
    const std::string path = dir.File("out.jpg");
    WriteBytes(path, jpg);
    EXPECT_EQ(platform_test::RunTool("/usr/bin/identify -format '%m %w %h %Q' " + path), "JPEG 64 40 75");
    const Bitmap reference = FromPnm(platform_test::RunTool("/usr/bin/djpeg " + path));
    EXPECT_LE(MaxDifference(reference, Pattern(64, 40, 24, 1)), 24);
    Bitmap decoded;
    ASSERT_TRUE(DecodeImage(jpg.data(), jpg.size(), decoded));
    EXPECT_EQ(MaxDifference(decoded, reference), 0);
  }
}

TEST(ImageCodec, OnlyPngAndJpegEncodersExist) {
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(EncodeImage(Pattern(4, 4, 24), "image/bmp", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(EncodeImage(Bitmap(), "image/png", out));
  EXPECT_FALSE(EncodeImage(Bitmap(), "image/jpeg", out));
}

// ---- TIFF frames (libtiff) --------------------------------------------------------------------

// A bitmap as a binary PPM (or a PAM with alpha) that ImageMagick turns into other files.
std::vector<uint8_t> Pnm(const Bitmap& b) {
  const bool alpha = b.BitsPerPixel() == 32;
  std::string head = alpha ? "P7\nWIDTH " + std::to_string(b.Width()) + "\nHEIGHT " + std::to_string(b.Height()) +
                                 "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                           : "P6\n" + std::to_string(b.Width()) + " " + std::to_string(b.Height()) + "\n255\n";
  head += RawRgb(b, alpha);
  return std::vector<uint8_t>(head.begin(), head.end());
}

// Whether our decoding of a file agrees with what is expected (packed 8-bit r, g, b and, with
// alpha, a): colours within `tolerance`; with alpha, alpha exact and colours within what
// premultiplying costs (libtiff hands them premultiplied).
void ExpectPixels(const std::string& expected, const Bitmap& ours, bool alpha, int tolerance) {
  ASSERT_EQ(ours.BitsPerPixel(), alpha ? 32u : 24u);
  const std::string mine = RawRgb(ours, alpha);
  ASSERT_EQ(expected.size(), mine.size());
  const size_t step = alpha ? 4 : 3;
  int worst = 0;
  for (size_t i = 0; i < mine.size(); i += step) {
    const int a = alpha ? static_cast<uint8_t>(mine[i + 3]) : 255;
    if (alpha) {
      ASSERT_EQ(a, static_cast<uint8_t>(expected[i + 3])) << i / step;
    }
    for (size_t c = 0; c < 3; ++c) {
      const int d = std::abs(static_cast<uint8_t>(mine[i + c]) - static_cast<uint8_t>(expected[i + c]));
      worst = std::max(worst, alpha ? d * a / 255 : d);
    }
  }
  EXPECT_LE(worst, tolerance);
}

// TIFFs as ImageMagick and tiffcp write them (LZW, Deflate, PackBits, with predictor, tiled,
// planar, big-endian, 16 bits, grey, palette, bilevel fax, alpha, JPEG inside) decode to the
// pixels written (lossless kinds) or to what ImageMagick reads from them. A cut file, or one
// whose header claims far more than its data, fails.
TEST(ImageCodec, CompressedTiffFramesDecodeAsImageMagickReadsThem) {
  if (!HaveTool("/usr/bin/convert") || !HaveTool("/usr/bin/tiffcp")) GTEST_SKIP() << "no ImageMagick or tiffcp";
  TempDir dir;
  const Bitmap colour = Pattern(61, 37, 24, 4), transparent = Pattern(61, 37, 32, 4);
  const std::string rgb = dir.File("in.ppm"), rgba = dir.File("in.pam"), plain = dir.File("plain.tif");
  WriteBytes(rgb, Pnm(colour));
  WriteBytes(rgba, Pnm(transparent));
  ASSERT_EQ(std::system(("/usr/bin/convert " + rgb + " -compress None " + plain).c_str()), 0);
  struct Kind {
    const char* name;
    std::string command;  // writes the file "%s"
    bool alpha;
    bool magickOracle;  // compared with ImageMagick's reading instead of the pattern
    int tolerance;
  };
  const std::string magick = "/usr/bin/convert " + rgb + " ", tiffcp = "/usr/bin/tiffcp ";
  const Kind kinds[] = {
      {"ImageMagick LZW", magick + "-compress LZW %s", false, false, 0},
      {"ImageMagick Deflate", magick + "-compress Zip %s", false, false, 0},
      {"ImageMagick PackBits", magick + "-compress RLE %s", false, false, 0},
      {"ImageMagick 16 bits LZW", magick + "-depth 16 -compress LZW %s", false, false, 0},
      {"ImageMagick alpha LZW", "/usr/bin/convert " + rgba + " -compress LZW %s", true, false, 1},
      {"ImageMagick grey Deflate", magick + "-colorspace Gray -compress Zip %s", false, true, 0},
      {"ImageMagick palette LZW", magick + "-colors 16 -type Palette -compress LZW %s", false, true, 1},
      {"ImageMagick bilevel fax", magick + "-threshold 50% -type Bilevel -compress Group4 %s", false, true, 0},
      {"tiffcp lzw", tiffcp + "-c lzw " + plain + " %s", false, false, 0},
      {"tiffcp zip", tiffcp + "-c zip " + plain + " %s", false, false, 0},
      {"tiffcp packbits", tiffcp + "-c packbits " + plain + " %s", false, false, 0},
      {"tiffcp lzw predictor tiled", tiffcp + "-c lzw:2 -t -w 16 -l 16 " + plain + " %s", false, false, 0},
      {"tiffcp zip planar", tiffcp + "-c zip -p separate " + plain + " %s", false, false, 0},
      {"tiffcp lzw big-endian", tiffcp + "-B -c lzw " + plain + " %s", false, false, 0},
      {"tiffcp jpeg", tiffcp + "-c jpeg " + plain + " %s", false, true, 2},
  };
  int n = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.File("k" + std::to_string(n++) + ".tif");
    std::string command = k.command;
    command.replace(command.find("%s"), 2, path);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Bitmap out;
    std::string error;
    ASSERT_TRUE(DecodeImageFile(PathFromUtf8(path), out, ImagePart::Frame, &error)) << error;
    const std::string expected =
        k.magickOracle
            ? platform_test::RunTool("/usr/bin/convert " + path + " -depth 8 " + (k.alpha ? "rgba:-" : "rgb:-"))
            : RawRgb(k.alpha ? transparent : colour, k.alpha);
    ExpectPixels(expected, out, k.alpha, k.tolerance);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(ReadImageFileSize(PathFromUtf8(path), w, h));
    EXPECT_EQ(w, 61u);
    EXPECT_EQ(h, 37u);
  }

  // Damage: a cut LZW file (every strip and then only the first ones), and one whose header
  // claims 16000 x 16000 pixels.
  std::vector<uint8_t> lzw;
  ASSERT_EQ(std::system((tiffcp + "-c lzw -r 8 " + plain + " " + dir.File("lzw.tif")).c_str()), 0);
  ASSERT_TRUE(ReadWholeFile(std::string_view(dir.File("lzw.tif")), lzw));
  ASSERT_EQ(std::system((tiffcp + "-c lzw -r 8 " + plain + " " + dir.File("claim.tif")).c_str()), 0);
  ASSERT_EQ(std::system(("/usr/bin/tiffset -s 256 16000 " + dir.File("claim.tif") + " && /usr/bin/tiffset -s 257 16000 " +
                         dir.File("claim.tif")).c_str()), 0);
  std::vector<uint8_t> claim;
  ASSERT_TRUE(ReadWholeFile(std::string_view(dir.File("claim.tif")), claim));
  // A flat 16-bit grey strip whose header then claims 32513 samples per pixel: its strip would
  // take 6 GB, which libtiff would allocate and clear when the data runs out.
  const std::string samples = dir.File("samples.tif");
  ASSERT_EQ(std::system(("/usr/bin/convert -size 16000x6 xc:gray -depth 16 -compress LZW " + samples +
                         " && /usr/bin/tiffset -s 277 32513 " + samples).c_str()), 0);
  {
    Bitmap out;
    std::string error;
    EXPECT_FALSE(DecodeImageFile(PathFromUtf8(samples), out, ImagePart::Frame, &error));
    EXPECT_NE(error.find("cannot hold"), std::string::npos) << error;
  }
  // The directory stands at the end of what tiffcp writes: keep it, cut the pixel data.
  std::vector<uint8_t> holes = lzw;
  std::fill(holes.begin() + 8, holes.begin() + static_cast<std::ptrdiff_t>(holes.size() / 3), 0);
  for (const auto& [what, bytes] : {std::pair<std::string, std::vector<uint8_t>>{"strips zeroed", holes},
                                    {"cut", std::vector<uint8_t>(lzw.begin(), lzw.begin() + static_cast<std::ptrdiff_t>(lzw.size() * 2 / 3))},
                                    {"claim", claim}}) {
    SCOPED_TRACE(what);
    Bitmap out;
    std::string error;
    EXPECT_FALSE(DecodeImage(bytes.data(), bytes.size(), out, ImagePart::Frame, &error));
    EXPECT_FALSE(out.IsValid());
    EXPECT_FALSE(error.empty());
  }
}

// ---- sizes and files --------------------------------------------------------------------------

TEST(ImageCodec, SizesAgreeWithImageMagick) {
  if (!HaveTool("/usr/bin/identify")) GTEST_SKIP() << "no ImageMagick";
  TempDir dir;
  for (const char* mime : {"image/png", "image/jpeg"}) {
    SCOPED_TRACE(mime);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeImage(Pattern(123, 45, 24), mime, bytes));
    const std::string path = dir.File("sized");
    WriteBytes(path, bytes);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(ReadImageFileSize(PathFromUtf8(path), w, h));
    EXPECT_EQ(platform_test::RunTool("/usr/bin/identify -format '%w %h' " + path),
              std::to_string(w) + " " + std::to_string(h));
  }
}

TEST(ImageCodec, FilesThatCannotBeDecodedFailCleanly) {
  TempDir dir;
  const std::string empty = dir.File("empty.jpg"), bmp = dir.File("picture.bmp");
  WriteBytes(empty, {});
  WriteBytes(bmp, {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0});
  Bitmap out = Pattern(3, 3, 24);
  uint32_t w = 7, h = 7;
  for (const std::string& path : {empty, bmp, dir.File("missing.png")}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(DecodeImageFile(PathFromUtf8(path), out, ImagePart::Frame, &error));
    EXPECT_FALSE(out.IsValid());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ReadImageFileSize(PathFromUtf8(path), w, h));
    EXPECT_EQ(w, 7u);
  }
  std::string error;
  EXPECT_FALSE(DecodeImageFile(PathFromUtf8(bmp), out, ImagePart::Frame, &error));
  EXPECT_EQ(error, "unsupported image format");
}

// ---- embedded pictures ------------------------------------------------------------------------

// The EXIF thumbnail of a JPEG file, in either byte order, lies where ImageMagick's EXIF reader
// says; the frame is the main picture; a JPEG file has no preview.
TEST(ImageCodec, ExifThumbnailOfAJpegFile) {
  TempDir dir;
  const std::vector<uint8_t> main = Jpeg(Pattern(64, 48, 24, 1));
  const std::vector<uint8_t> thumb = Jpeg(Pattern(16, 12, 24, 2));
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::vector<uint8_t> file = platform_test::JpegWithExifThumbnail(main, thumb, big);
    const std::string path = dir.File("photo.jpg");
    WriteBytes(path, file);
    Bitmap thumbnail;
    std::string error;
    ASSERT_TRUE(DecodeImageFile(PathFromUtf8(path), thumbnail, ImagePart::Thumbnail, &error)) << error;
    Bitmap expected;
    ASSERT_TRUE(DecodeImage(thumb.data(), thumb.size(), expected));
    EXPECT_EQ(MaxDifference(thumbnail, expected), 0);
    if (HaveTool("/usr/bin/identify")) {
      // Offsets count from the EXIF block's TIFF header, 12 bytes into the file.
      const size_t at = std::search(file.begin(), file.end(), thumb.begin(), thumb.end()) - file.begin();
      EXPECT_EQ(platform_test::RunTool("/usr/bin/identify -format '%[EXIF:thumbnail:JPEGInterchangeFormat] "
                                       "%[EXIF:thumbnail:JPEGInterchangeFormatLength]' " + path),
                std::to_string(at - 12) + " " + std::to_string(thumb.size()));
    }
    Bitmap frame, preview;
    ASSERT_TRUE(DecodeImage(file.data(), file.size(), frame));
    EXPECT_EQ(frame.Width(), 64u);
    EXPECT_EQ(frame.Height(), 48u);
    EXPECT_FALSE(DecodeImage(file.data(), file.size(), preview, ImagePart::Preview, &error));
    EXPECT_EQ(error, "a JPEG file holds no preview");
  }
  // Without an EXIF block there is no thumbnail.
  Bitmap none;
  EXPECT_FALSE(DecodeImage(main.data(), main.size(), none, ImagePart::Thumbnail));
}

// A TIFF-structured file (the build of camera raw files): the preview is its largest JPEG,
// the thumbnail the JPEG of its second directory, else its smallest; its frame (here a first
// directory without a picture size, like a raw file's sensor data) does not decode.
TEST(ImageCodec, PreviewAndThumbnailOfARawFile) {
  const Bitmap large = Pattern(96, 64, 24, 1), medium = Pattern(48, 32, 24, 2), small = Pattern(24, 16, 24, 3);
  const std::vector<uint8_t> l = Jpeg(large), m = Jpeg(medium), s = Jpeg(small);
  TempDir dir;
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::vector<uint8_t> file = platform_test::RawLikeFile(l, m, s, big);
    if (HaveTool("/usr/bin/tiffdump")) {
      // An outside reader sees the directories where we put them.
      const std::string path = dir.File("raw.tif");
      WriteBytes(path, file);
      const std::string dump = platform_test::RunTool("/usr/bin/tiffdump " + path);
      EXPECT_NE(dump.find("Directory 0"), std::string::npos) << dump;
      EXPECT_NE(dump.find("Directory 1"), std::string::npos) << dump;
      EXPECT_NE(dump.find("StripByteCounts (279) LONG (4) 1<" + std::to_string(l.size()) + ">"), std::string::npos)
          << dump;
    }
    Bitmap preview, thumbnail, frame;
    ASSERT_TRUE(DecodeImage(file.data(), file.size(), preview, ImagePart::Preview));
    Bitmap expected;
    ASSERT_TRUE(DecodeImage(l.data(), l.size(), expected));
    EXPECT_EQ(MaxDifference(preview, expected), 0);
    ASSERT_TRUE(DecodeImage(file.data(), file.size(), thumbnail, ImagePart::Thumbnail));
    EXPECT_EQ(thumbnail.Width(), 24u);
    std::string error;
    EXPECT_FALSE(DecodeImage(file.data(), file.size(), frame, ImagePart::Frame, &error));
    EXPECT_NE(error.find("TIFF"), std::string::npos) << error;
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(ReadImageSize(file.data(), file.size(), w, h));
  }
  // Without a second directory the smallest picture is the thumbnail; with one picture it
  // serves as both.
  const std::vector<uint8_t> noSecond = platform_test::RawLikeFile(l, m, {}, false);
  Bitmap thumbnail;
  ASSERT_TRUE(DecodeImage(noSecond.data(), noSecond.size(), thumbnail, ImagePart::Thumbnail));
  EXPECT_EQ(thumbnail.Width(), 48u);
  const std::vector<uint8_t> one = platform_test::RawLikeFile(l, {}, {}, true);
  Bitmap a, b;
  ASSERT_TRUE(DecodeImage(one.data(), one.size(), a, ImagePart::Thumbnail));
  ASSERT_TRUE(DecodeImage(one.data(), one.size(), b, ImagePart::Preview));
  EXPECT_EQ(a.Width(), 96u);
  EXPECT_EQ(b.Width(), 96u);
}

// ---- hostile input ----------------------------------------------------------------------------

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Damaged files and absurd sizes fail without reading or allocating beyond what is there.
TEST(ImageCodec, DamagedInputFailsCleanly) {
  std::vector<uint8_t> png, jpg;
  ASSERT_TRUE(EncodeImage(Pattern(40, 30, 24), "image/png", png));
  ASSERT_TRUE(EncodeImage(Pattern(40, 30, 24), "image/jpeg", jpg));

  // A PNG header (with a correct checksum) that claims 60000 x 60000 pixels.
  std::vector<uint8_t> hugePng = png;
  Put32(hugePng, 16, 60000);
  Put32(hugePng, 20, 60000);
  Put32(hugePng, 29, Crc32(hugePng.data() + 12, 17));
  // A JPEG frame header that claims 65000 x 65000 pixels.
  std::vector<uint8_t> hugeJpg = jpg;
  for (size_t i = 2; i + 8 < hugeJpg.size(); ++i)
    if (hugeJpg[i] == 0xFF && hugeJpg[i + 1] == 0xC0) {
      hugeJpg[i + 5] = 0xFD, hugeJpg[i + 6] = 0xE8, hugeJpg[i + 7] = 0xFD, hugeJpg[i + 8] = 0xE8;
      break;
    }
  const std::vector<uint8_t> thumb = Jpeg(Pattern(8, 8, 24));
  // EXIF thumbnails and raw previews whose offsets, lengths or directories are damaged.
  std::vector<uint8_t> exifLong = platform_test::JpegWithExifThumbnail(jpg, thumb, false);
  for (size_t i = 0; i + 4 < exifLong.size(); ++i)  // the thumbnail's length entry: far too long
    if (exifLong[i] == 0x02 && exifLong[i + 1] == 0x02 && exifLong[i + 2] == 4) {
      exifLong[i + 8] = 0xFF, exifLong[i + 9] = 0xFF, exifLong[i + 10] = 0xFF, exifLong[i + 11] = 0x7F;
      break;
    }
  std::vector<uint8_t> loop = platform_test::RawLikeFile(thumb, thumb, thumb, false);
  // IFD0's next-directory field points back at IFD0.
  const size_t next0 = 8 + 2 + 12 * 5;
  loop[next0] = 8, loop[next0 + 1] = 0, loop[next0 + 2] = 0, loop[next0 + 3] = 0;
  std::vector<uint8_t> manyEntries = platform_test::RawLikeFile(thumb, {}, {}, false);
  manyEntries[8] = 0xFF, manyEntries[9] = 0xFF;  // 65535 entries in a short file

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ImagePart part;
  };
  const Case cases[] = {
      {"png cut", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2), ImagePart::Frame},
      {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8), ImagePart::Frame},
      {"jpeg header only", std::vector<uint8_t>(jpg.begin(), jpg.begin() + 20), ImagePart::Frame},
      {"huge png", hugePng, ImagePart::Frame},
      {"huge jpeg", hugeJpg, ImagePart::Frame},
      {"exif length beyond the file", exifLong, ImagePart::Thumbnail},
      {"tiff header only", std::vector<uint8_t>(loop.begin(), loop.begin() + 8), ImagePart::Preview},
      {"png has no preview", png, ImagePart::Preview},
      {"bytes of no format", std::vector<uint8_t>(100, 0x42), ImagePart::Frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bitmap out = Pattern(2, 2, 24);
    std::string error;
    EXPECT_FALSE(DecodeImage(c.bytes.data(), c.bytes.size(), out, c.part, &error));
    EXPECT_FALSE(out.IsValid());
    EXPECT_FALSE(error.empty());
  }
  // The sizes of the huge headers are read; only decoding refuses them.
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(ReadImageSize(hugeJpg.data(), hugeJpg.size(), w, h));
  EXPECT_EQ(w, 65000u);
  std::string error;
  Bitmap out;
  EXPECT_FALSE(DecodeImage(hugePng.data(), hugePng.size(), out, ImagePart::Frame, &error));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  // A directory loop ends; the pictures found on the way still serve.
  EXPECT_TRUE(DecodeImage(loop.data(), loop.size(), out, ImagePart::Preview));
  // A caller's own pixel limit.
  EXPECT_FALSE(DecodeImage(jpg.data(), jpg.size(), out, ImagePart::Frame, &error, 40 * 30 - 1));
  EXPECT_TRUE(DecodeImage(jpg.data(), jpg.size(), out, ImagePart::Frame, &error, 40 * 30));
  // A directory that claims more entries than the file holds is read as far as it goes.
  EXPECT_TRUE(DecodeImage(manyEntries.data(), manyEntries.size(), out, ImagePart::Preview));
}

// Compressed data that ends before the picture does is a failed read (libjpeg would only warn
// and make the rest grey), for baseline, progressive and arithmetic-coded files alike; a file
// that lacks only its end marker still reads. A header that claims more blocks than the data
// can hold fails before the picture is made.
TEST(ImageCodec, JpegDataThatEndsEarlyIsAFailedRead) {
  const Bitmap picture = Pattern(200, 150, 24, 5);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> streams = {{"baseline", Jpeg(picture)}};
  if (HaveTool("/usr/bin/cjpeg")) {
    TempDir dir;
    std::string ppm = "P6\n200 150\n255\n";
    for (uint32_t y = 0; y < 150; ++y)
      for (uint32_t x = 0; x < 200; ++x) {
        const uint32_t p = picture.GetPixel(x, y);
        ppm += {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      }
    WriteBytes(dir.File("in.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
    for (const char* kind : {"progressive", "arithmetic"}) {
      const std::string out = dir.File(std::string(kind) + ".jpg");
      platform_test::RunTool(std::string("/usr/bin/cjpeg -") + kind + " -outfile " + out + " " + dir.File("in.ppm"));
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(ReadWholeFile(std::string_view(out), bytes)) << kind;
      streams.emplace_back(kind, bytes);
    }
  }
  for (const auto& [kind, whole] : streams) {
    SCOPED_TRACE(kind);
    Bitmap out;
    ASSERT_TRUE(DecodeImage(whole.data(), whole.size(), out));
    for (size_t keep : {whole.size() / 2, whole.size() * 9 / 10}) {
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
      std::string error;
      EXPECT_FALSE(DecodeImage(cut.data(), cut.size(), out, ImagePart::Frame, &error)) << keep;
      EXPECT_FALSE(out.IsValid());
      EXPECT_FALSE(error.empty());
    }
    // Without the end marker: one complete scan still reads; a progressive file may lack scans.
    const std::vector<uint8_t> noEnd(whole.begin(), whole.end() - 2);
    EXPECT_EQ(DecodeImage(noEnd.data(), noEnd.size(), out), kind != "progressive");
  }
  // A small baseline file whose frame header claims 16000 x 16000 pixels.
  std::vector<uint8_t> claim = streams[0].second;
  for (size_t i = 2; i + 8 < claim.size(); ++i)
    if (claim[i] == 0xFF && claim[i + 1] == 0xC0) {
      claim[i + 5] = 0x3E, claim[i + 6] = 0x80, claim[i + 7] = 0x3E, claim[i + 8] = 0x80;
      break;
    }
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(ReadImageSize(claim.data(), claim.size(), w, h));
  EXPECT_EQ(w, 16000u);
  Bitmap out;
  std::string error;
  EXPECT_FALSE(DecodeImage(claim.data(), claim.size(), out, ImagePart::Frame, &error));
  EXPECT_NE(error.find("cannot hold"), std::string::npos) << error;
}

}  // namespace
