// OpenEXR adapter: files made by the OpenEXR library read back exactly; our files checked by
// exrheader and read back by the OpenEXR library; orientation flags; damaged files and failed
// writes; the process-wide thread count.
#include <ImfArray.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfPreviewImage.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStringVectorAttribute.h>
#include <ImfThreading.h>
#include <ImfTiledRgbaFile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "FileTestSupport.h"

using namespace filetest;

namespace {

// Writes an RGBA file with the OpenEXR library itself: pixel (x, y) of the data window holds
// value(x, y).
void WriteWithLibrary(const std::string& file, Imath::Box2i window,
                      const std::function<Imf::Rgba(int, int)>& value,
                      Imf::Compression compression = Imf::ZIP_COMPRESSION) {
  const int w = window.max.x - window.min.x + 1, h = window.max.y - window.min.y + 1;
  Imf::Header header(Imath::Box2i(window.min, window.max), window, 1.0f, Imath::V2f(0, 0), 1.0f,
                     Imf::INCREASING_Y, compression);
  Imf::RgbaOutputFile out(file.c_str(), header, Imf::WRITE_RGBA, 0);
  std::vector<Imf::Rgba> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = value(window.min.x + x, window.min.y + y);
  out.setFrameBuffer(px.data() - window.min.x - size_t(window.min.y) * w, 1, size_t(w));
  out.writePixels(h);
}

// Reads a file with the OpenEXR library: width, height and the pixels.
bool ReadWithLibrary(const std::string& file, int& w, int& h, std::vector<Imf::Rgba>& px) {
  try {
    Imf::RgbaInputFile in(file.c_str(), 0);
    const Imath::Box2i dw = in.dataWindow();
    w = dw.max.x - dw.min.x + 1;
    h = dw.max.y - dw.min.y + 1;
    px.assign(size_t(w) * h, Imf::Rgba());
    in.setFrameBuffer(px.data() - dw.min.x - size_t(dw.min.y) * w, 1, size_t(w));
    in.readPixels(dw.min.y, dw.max.y);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Imf::Rgba Ramp(int x, int y) {
  return Imf::Rgba(half(0.01f * float(x)), half(0.5f + 0.02f * float(y)), half(float(x + y) / 64.0f),
                   half(1.0f));
}

}  // namespace

TEST(Exr, FileOfTheLibraryReadsExactly) {
  TempDir dir;
  WriteWithLibrary(dir.File("a.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(639, 479)), [](int x, int y) {
    return x == 17 && y == 33 ? Imf::Rgba(half(2.5f), half(0.5f), half(0.25f), half(1.0f)) : Ramp(x, y);
  });
  RasterImage im;
  ASSERT_EQ(im.Read(dir.File("a.exr").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(im.GetWidth(), 640u);
  EXPECT_EQ(im.GetHeight(), 480u);
  EXPECT_EQ(im.GetColormodel(), Colormodel::ARGBFP32);
  const pixel_argbfp64 p = im.GetPixelARGBFP64(17, 33);
  EXPECT_EQ(p.r, 2.5);
  EXPECT_EQ(p.g, 0.5);
  EXPECT_EQ(p.b, 0.25);
  EXPECT_EQ(p.a, 1.0);
  for (int y = 0; y < 480; y += 37)
    for (int x = 0; x < 640; x += 29) {
      if (x == 17 && y == 33) continue;
      const pixel_argbfp64 q = im.GetPixelARGBFP64(x, y);
      const Imf::Rgba e = Ramp(x, y);
      ASSERT_EQ(q.r, float(e.r));
      ASSERT_EQ(q.g, float(e.g));
      ASSERT_EQ(q.b, float(e.b));
    }
  EXPECT_EQ(Imf::globalThreadCount(), 0);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(Exr, DataWindowAwayFromTheOrigin) {
  TempDir dir;
  WriteWithLibrary(dir.File("w.exr"), Imath::Box2i(Imath::V2i(10, 20), Imath::V2i(19, 29)), Ramp);
  RasterImage im;
  ASSERT_EQ(im.Read(dir.File("w.exr").c_str()), RasterImageResult::Ok);
  ASSERT_EQ(im.GetWidth(), 10u);
  ASSERT_EQ(im.GetHeight(), 10u);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(im.GetPixelARGBFP64(x, y).g, float(Ramp(x + 10, y + 20).g));
  RasterImage pre;
  ASSERT_EQ(pre.PreRead(dir.File("w.exr").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(pre.GetWidth(), 10u);
  EXPECT_EQ(pre.GetColormodel(), Colormodel::ARGBFP32);
  EXPECT_EQ(pre.m_Pixels.m_Size, 0);
  EXPECT_EQ(pre.GetPixelARGBFP64(3, 4).b, float(Ramp(13, 24).b));  // loads on first access
}

// The check of the headers before the library reads them takes files with previews, string
// vectors, chromaticities and other attributes, tiled files and multi-part files.
TEST(Exr, FilesWithMoreAttributesTilesAndPartsRead) {
  TempDir dir;
  const int w = 21, h = 14;
  std::vector<Imf::Rgba> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = Ramp(x, y);
  {
    Imf::Header header(w, h);
    Imf::PreviewImage preview(5, 3);
    header.setPreviewImage(preview);
    header.insert("notes", Imf::StringVectorAttribute({"first", "", "third note"}));
    Imf::addChromaticities(header, Imf::Chromaticities());
    Imf::addOwner(header, "test");
    Imf::RgbaOutputFile out(dir.File("attrs.exr").c_str(), header, Imf::WRITE_RGBA, 0);
    out.setFrameBuffer(px.data(), 1, w);
    out.writePixels(h);
  }
  {
    Imf::Header header(w, h);
    Imf::TiledRgbaOutputFile out(dir.File("tiled.exr").c_str(), header, Imf::WRITE_RGBA, 8, 8, Imf::MIPMAP_LEVELS);
    out.setFrameBuffer(px.data(), 1, w);
    for (int level = 0; level < out.numLevels(); ++level)
      out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
  }
  {
    std::vector<Imf::Header> headers(2, Imf::Header(w, h));
    for (int i = 0; i < 2; ++i) {
      headers[size_t(i)].setName(i == 0 ? "left" : "right");
      headers[size_t(i)].setType(Imf::SCANLINEIMAGE);
      for (const char* c : {"R", "G", "B", "A"}) headers[size_t(i)].channels().insert(c, Imf::Channel(Imf::HALF));
    }
    Imf::MultiPartOutputFile out(dir.File("parts.exr").c_str(), headers.data(), 2);
    for (int i = 0; i < 2; ++i) {
      Imf::OutputPart part(out, i);
      Imf::FrameBuffer fb;
      const size_t xs = sizeof(Imf::Rgba), ys = xs * w;
      char* base = reinterpret_cast<char*>(px.data());
      fb.insert("R", Imf::Slice(Imf::HALF, base + offsetof(Imf::Rgba, r), xs, ys));
      fb.insert("G", Imf::Slice(Imf::HALF, base + offsetof(Imf::Rgba, g), xs, ys));
      fb.insert("B", Imf::Slice(Imf::HALF, base + offsetof(Imf::Rgba, b), xs, ys));
      fb.insert("A", Imf::Slice(Imf::HALF, base + offsetof(Imf::Rgba, a), xs, ys));
      part.setFrameBuffer(fb);
      part.writePixels(h);
    }
  }
  for (const char* name : {"attrs.exr", "tiled.exr", "parts.exr"}) {
    SCOPED_TRACE(name);
    RasterImage im;
    ASSERT_EQ(im.Read(dir.File(name).c_str()), RasterImageResult::Ok);
    ASSERT_EQ(im.GetWidth(), uint32_t(w));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(im.GetPixelARGBFP64(x, y).b, float(Ramp(x, y).b)) << x << "," << y;
  }
}

// Orientation flags left on the image neither clip nor move the rows that come in: the file's
// pixels land in the stored pixels as they are.
TEST(Exr, OrientationFlagsDoNotClipTheRead) {
  TempDir dir;
  WriteWithLibrary(dir.File("r.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(12, 4)), Ramp);
  for (int flags = 1; flags < 8; ++flags) {
    SCOPED_TRACE(flags);
    RasterImage im;
    im.m_SwapXY = flags & 1;
    im.m_MirrorX = flags & 2;
    im.m_MirrorY = flags & 4;
    ASSERT_EQ(im.Read(dir.File("r.exr").c_str()), RasterImageResult::Ok);
    im.m_SwapXY = im.m_MirrorX = im.m_MirrorY = false;
    ASSERT_EQ(im.GetWidth(), 13u);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) {
        const pixel_argbfp64 p = im.GetPixelARGBFP64(x, y);
        ASSERT_EQ(p.r, float(Ramp(x, y).r)) << x << "," << y;
        ASSERT_EQ(p.b, float(Ramp(x, y).b)) << x << "," << y;
      }
  }
  // With the order flag the stored channels lie b, g, r, a and the accessors still read right.
  RasterImage bgr;
  bgr.m_OrderBGR = true;
  ASSERT_EQ(bgr.Read(dir.File("r.exr").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(bgr.GetPixelARGBFP64(5, 2).r, float(Ramp(5, 2).r));
  float stored[4];
  std::memcpy(stored, bgr.m_Pixels.m_pData + (2 * 13 + 5) * 16, 16);
  EXPECT_EQ(stored[0], float(Ramp(5, 2).b));
}

// Our files: exrheader reads the header we promise, the OpenEXR library reads the pixels.
TEST(Exr, WrittenFilesPassExrheaderAndReadBack) {
  REQUIRE_TOOL(exrheader, "exrheader");
  TempDir dir;
  RasterImage grey;
  grey.Create(7, 5, Colormodel::GREY8);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) grey.SetPixel(x, y, uint8_t(x * 30 + y * 5));
  ASSERT_EQ(grey.Write(dir.File("g.exr").c_str(), "exr"), RasterImageResult::Ok);
  std::string out;
  ASSERT_EQ(RunTool({exrheader, dir.File("g.exr")}, &out), 0);
  for (const char* expected :
       {"compression (type compression): piz", "dataWindow (type box2i): (0 0) - (6 4)",
        "displayWindow (type box2i): (0 0) - (6 4)", "lineOrder (type lineOrder): increasing y",
        "pixelAspectRatio (type float): 1", "screenWindowCenter (type v2f): (0 0)",
        "screenWindowWidth (type float): 1", "A, 16-bit floating-point", "B, 16-bit floating-point",
        "G, 16-bit floating-point", "R, 16-bit floating-point", "scanline"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  int w, h;
  std::vector<Imf::Rgba> px;
  ASSERT_TRUE(ReadWithLibrary(dir.File("g.exr"), w, h, px));
  ASSERT_EQ(w, 7);
  ASSERT_EQ(h, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      const Imf::Rgba& p = px[size_t(y) * 7 + x];
      EXPECT_EQ(float(p.r), float(p.g));
      EXPECT_EQ(float(p.g), float(p.b));
      EXPECT_EQ(float(p.r), float(half(float(grey.GetPixelGREYFP64(x, y)))));
      EXPECT_EQ(float(p.a), 1.0f);
    }
}

TEST(Exr, ArgbFp64KeepsHalfPrecisionAndValuesAboveOne) {
  TempDir dir;
  RasterImage im;
  im.Create(9, 6, Colormodel::ARGBFP64);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) im.SetPixel(x, y, 0.5 + 0.1 * y, 3.75 * x, 0.001 * (x + y), -0.25 * y);
  ASSERT_EQ(im.Write(dir.File("f.exr").c_str(), "exr"), RasterImageResult::Ok);
  RasterImage back;
  ASSERT_EQ(back.Read(dir.File("f.exr").c_str()), RasterImageResult::Ok);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) {
      const pixel_argbfp64 a = im.GetPixelARGBFP64(x, y), b = back.GetPixelARGBFP64(x, y);
      EXPECT_EQ(b.r, float(half(float(a.r))));
      EXPECT_EQ(b.g, float(half(float(a.g))));
      EXPECT_EQ(b.b, float(half(float(a.b))));
      EXPECT_EQ(b.a, float(half(float(a.a))));
      EXPECT_NEAR(b.r, a.r, std::abs(a.r) * 1e-3);
    }
  // Stored rows go out as stored: flags on the written image do not turn the file.
  im.m_MirrorX = true;
  im.m_SwapXY = true;
  ASSERT_EQ(im.Write(dir.File("f2.exr").c_str(), "exr"), RasterImageResult::Ok);
  EXPECT_EQ(ReadBytes(dir.File("f2.exr")), ReadBytes(dir.File("f.exr")));
}

// Every value goes to half as the library's own conversion of f64 to f32 to half takes it:
// rounding ties, the largest half and just beyond it, subnormals, infinities and NaNs with
// payloads, and random bit patterns, over more rows than one block of scan lines.
TEST(Exr, ValuesConvertAsTheLibraryConvertsThem) {
  const double kEdgeValues[] = {0.0, -0.0, NAN, -NAN, INFINITY, -INFINITY, 65504.0, 65519.99,
                             65520.0, -65520.0, 1.0 / 3, 1.00048828125, 1.000732421875,
                             5.9604644775390625e-08, 2.98023223876953125e-08,
                             2.9802322387695313e-08, 6.103515625e-05, 1e-300, -1e300,
                             std::bit_cast<double>(uint64_t(0x7FF0000000000123)),
                             std::bit_cast<double>(uint64_t(0xFFF8A5A5A5A5A5A5))};
  const int w = 37, h = 35;
  RasterImage im;
  im.Create(w, h, Colormodel::ARGBFP64);
  uint64_t state = 88172645463325252ull;
  auto next = [&] { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return state; };
  std::vector<pixel_argbfp64> stored(size_t(w) * h);
  for (pixel_argbfp64& p : stored)
    for (double* c : {&p.b, &p.g, &p.r, &p.a}) {
      const uint64_t r = next();
      *c = r % 3 == 0   ? kEdgeValues[r / 3 % std::size(kEdgeValues)]
           : r % 3 == 1 ? std::bit_cast<double>(next())
                        : std::ldexp(double(next() >> 11) / 9007199254740992.0, int(r % 50) - 30);
    }
  for (int y = 0; y < h; ++y)
    ASSERT_TRUE(im.SetHLine(&stored[size_t(y) * w], 0, w - 1, y));
  TempDir dir;
  ASSERT_EQ(im.Write(dir.File("v.exr").c_str(), "exr"), RasterImageResult::Ok);
  int fw, fh;
  std::vector<Imf::Rgba> px;
  ASSERT_TRUE(ReadWithLibrary(dir.File("v.exr"), fw, fh, px));
  ASSERT_EQ(fw, w);
  ASSERT_EQ(fh, h);
  for (size_t i = 0; i < stored.size(); ++i) {
    const pixel_argbfp64& s = stored[i];
    const Imf::Rgba& p = px[i];
    EXPECT_EQ(p.r.bits(), half(float(s.r)).bits()) << i << " " << s.r;
    EXPECT_EQ(p.g.bits(), half(float(s.g)).bits()) << i << " " << s.g;
    EXPECT_EQ(p.b.bits(), half(float(s.b)).bits()) << i << " " << s.b;
    EXPECT_EQ(p.a.bits(), half(float(s.a)).bits()) << i << " " << s.a;
  }
  // The same pixels stored in the other channel order, and in a model that the storage layer
  // converts, give the same file.
  RasterImage bgr;
  bgr.m_OrderBGR = true;
  bgr.Create(w, h, Colormodel::ARGBFP64);
  for (int y = 0; y < h; ++y)
    ASSERT_TRUE(bgr.SetHLine(&stored[size_t(y) * w], 0, w - 1, y));
  ASSERT_EQ(bgr.Write(dir.File("bgr.exr").c_str(), "exr"), RasterImageResult::Ok);
  EXPECT_EQ(ReadBytes(dir.File("bgr.exr")), ReadBytes(dir.File("v.exr")));
  RasterImage f32;
  f32.Create(w, h, Colormodel::ARGBFP32);
  for (int y = 0; y < h; ++y)
    ASSERT_TRUE(f32.SetHLine(&stored[size_t(y) * w], 0, w - 1, y));
  ASSERT_EQ(f32.Write(dir.File("f32.exr").c_str(), "exr"), RasterImageResult::Ok);
  EXPECT_EQ(ReadBytes(dir.File("f32.exr")), ReadBytes(dir.File("v.exr")));
}

TEST(Exr, FormatKeyWritesEvenThoughNotListed) {
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("exr"), "not supported");
  TempDir dir;
  RasterImage im;
  im.Create(2, 2, Colormodel::RGB16);
  ASSERT_EQ(im.Write(dir.WFile("k.exr").c_str(), L"exr"), RasterImageResult::Ok);
  const std::vector<uint8_t> b = ReadBytes(dir.File("k.exr"));
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[0], 0x76);
  EXPECT_EQ(b[3], 0x01);
}

// Truncated and damaged files: Read reports that no format took them; nothing leaks, the
// busy count is restored and the thread count stays 0.
TEST(Exr, TruncatedAndDamagedFilesFail) {
  TempDir dir;
  for (Imf::Compression c : {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION}) {
    WriteWithLibrary(dir.File("t.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(40, 30)), Ramp, c);
    const std::vector<uint8_t> file = ReadBytes(dir.File("t.exr"));
    for (size_t n = 4; n < file.size(); n += 1 + file.size() / 53) {
      SCOPED_TRACE(::testing::Message() << "compression " << int(c) << ", " << n << " bytes");
      WriteBytes(dir.File("cut.exr"), std::vector<uint8_t>(file.begin(), file.begin() + long(n)));
      RasterImage im;
      EXPECT_EQ(im.Read(dir.File("cut.exr").c_str()), RasterImageResult::NoFormat);
      EXPECT_EQ(im.GetWidth(), 0u);
      EXPECT_EQ(im.m_Busy.load(), 0u);
    }
  }
  // A data window far larger than the data behind it.
  std::vector<uint8_t> file = ReadBytes(dir.File("t.exr"));
  const std::string key = "dataWindow";
  auto at = std::search(file.begin(), file.end(), key.begin(), key.end());
  ASSERT_NE(at, file.end());
  const size_t value = size_t(at - file.begin()) + key.size() + 1 + 6 + 4;  // name, "box2i", size
  for (int32_t huge : {0x7FFFFFF0, 0x00FFFFFF, -0x7FFFFFF0}) {
    std::vector<uint8_t> bad = file;
    std::memcpy(&bad[value + 8], &huge, 4);   // max.x
    std::memcpy(&bad[value + 12], &huge, 4);  // max.y
    FilesImage im;
    CueFile src(bad);
    EXPECT_FALSE(im.ReadEXR(src.Open("r")));
    EXPECT_EQ(im.m_Pixels.m_Size, 0);
  }
  // An attribute that claims more bytes than the file has.
  std::vector<uint8_t> bad = file;
  const int32_t claim = 0x70000000;
  std::memcpy(&bad[value - 4], &claim, 4);
  FilesImage im;
  CueFile src(bad);
  EXPECT_FALSE(im.PreReadEXR(src.Open("r")));
  EXPECT_EQ(Imf::globalThreadCount(), 0);
}

namespace {

// The bytes of one header attribute: name, type, size and value.
std::vector<uint8_t> Attribute(const std::string& name, const std::string& type,
                               const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out(name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), type.begin(), type.end());
  out.push_back(0);
  const int32_t size = int32_t(value.size());
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Where the value of an attribute of a file starts (after its name, type and size).
size_t ValueOf(const std::vector<uint8_t>& file, const std::string& name, const std::string& type) {
  std::vector<uint8_t> key(name.begin(), name.end());
  key.push_back(0);
  key.insert(key.end(), type.begin(), type.end());
  key.push_back(0);
  const auto at = std::search(file.begin(), file.end(), key.begin(), key.end());
  return at == file.end() ? 0 : size_t(at - file.begin()) + key.size() + 4;
}

}  // namespace

// Headers that would make the library read a made-up compression or allot gigabytes are
// refused before the library sees them: no compression attribute, or a code it does not know;
// a multi-part file without data window whose chunk count the file cannot hold; a tile far
// beyond the data window. Each fails quickly without any large allocation.
TEST(Exr, HeadersTheLibraryMustNotSeeAreRefused) {
  TempDir dir;
  WriteWithLibrary(dir.File("s.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(20, 9)), Ramp);
  const std::vector<uint8_t> scan = ReadBytes(dir.File("s.exr"));
  const size_t compression = ValueOf(scan, "compression", "compression");
  ASSERT_NE(compression, 0u);
  {
    Imf::Header header(4, 4);
    Imf::TiledRgbaOutputFile out(dir.File("t.exr").c_str(), header, Imf::WRITE_RGBA, 4, 4, Imf::ONE_LEVEL);
    std::vector<Imf::Rgba> px(16, Imf::Rgba(0.5f, 0.5f, 0.5f, 1.0f));
    out.setFrameBuffer(px.data(), 1, 4);
    out.writeTiles(0, 0, 0, 0);
  }
  const std::vector<uint8_t> tiled = ReadBytes(dir.File("t.exr"));
  const size_t tiles = ValueOf(tiled, "tiles", "tiledesc");
  ASSERT_NE(tiles, 0u);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  std::vector<uint8_t> noCompression = scan;  // the whole attribute taken out
  const size_t attribute = compression - 4 - std::string("compression").size() * 2 - 2;
  noCompression.erase(noCompression.begin() + long(attribute), noCompression.begin() + long(compression + 1));
  files.emplace_back("no compression", noCompression);
  for (uint8_t code : {uint8_t(10), uint8_t(200)}) {
    std::vector<uint8_t> f = scan;
    f[compression] = code;
    files.emplace_back("compression " + std::to_string(code), f);
  }
  std::vector<uint8_t> parts{0x76, 0x2F, 0x31, 0x01, 0x02, 0x10, 0x00, 0x00};  // version 2, multi-part
  for (const auto& a : {Attribute("name", "string", {'a'}),
                        Attribute("type", "string", {'s', 'c', 'a', 'n', 'l', 'i', 'n', 'e', 'i', 'm', 'a', 'g', 'e'}),
                        Attribute("chunkCount", "int", Le32(0x7FFFFFFF))})
    parts.insert(parts.end(), a.begin(), a.end());
  parts.insert(parts.end(), {0, 0});
  files.emplace_back("multi-part without window", parts);
  std::vector<uint8_t> tall = tiled;
  const std::vector<uint8_t> ySize = Le32(16777220);
  std::copy(ySize.begin(), ySize.end(), tall.begin() + long(tiles + 4));
  files.emplace_back("tile of 4 x 16777220", tall);

  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    for (int which = 0; which < 2; ++which) {
      CueFile src(bytes);
      FilesImage im;
      bool ok = true;
      const size_t largest = LargestAllocation([&] {
        ok = which == 0 ? im.ReadEXR(src.Open("r")) : im.PreReadEXR(src.Open("r"));
      });
      EXPECT_FALSE(ok);
      EXPECT_EQ(im.m_Pixels.m_Size, 0);
      EXPECT_EQ(im.m_Busy.load(), 0u);
      if (largest) {
        EXPECT_LT(largest, size_t(16) << 20);
      }
    }
  }
  // The unchanged files read.
  for (const std::vector<uint8_t>* good : {&scan, &tiled}) {
    CueFile src(*good);
    FilesImage im;
    EXPECT_TRUE(im.ReadEXR(src.Open("r")));
  }
}

// A file whose scan lines end before its data window does fails with only the lines that it
// held allotted (its offset table is complete, the data behind it cut off).
TEST(Exr, DataEndingBeforeTheWindowIsNotAllotted) {
  TempDir dir;
  const int w = 1024, h = 3000;
  WriteWithLibrary(dir.File("long.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(w - 1, h - 1)),
                   [](int x, int) { return Imf::Rgba(half(float(x % 7)), half(1.0f), half(0.0f), half(1.0f)); });
  const std::vector<uint8_t> file = ReadBytes(dir.File("long.exr"));
  const std::vector<uint8_t> cut(file.begin(), file.begin() + long(file.size() / 10));
  CueFile src(cut);
  FilesImage im;
  bool ok = true;
  const size_t largest = LargestAllocation([&] { ok = im.ReadEXR(src.Open("r")); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  if (largest) {
    EXPECT_LT(largest, size_t(w) * h * 16 / 4);
  }
}

// The readers look for the magic number where the file stands and put the position back.
TEST(Exr, ReadersLeaveTheFilePosition) {
  TempDir dir;
  WriteWithLibrary(dir.File("p.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 3)), Ramp);
  const std::vector<uint8_t> file = ReadBytes(dir.File("p.exr"));
  std::vector<uint8_t> shifted{1, 2, 3};
  shifted.insert(shifted.end(), file.begin(), file.end());
  CueFile src(shifted);
  FILE* f = src.Open("r");
  FilesImage im;
  EXPECT_FALSE(im.ReadEXR(f));  // the magic number is not at the current position
  EXPECT_FALSE(im.PreReadEXR(f));
  EXPECT_EQ(ftell(f), 0);
  fseek(f, 3, SEEK_SET);
  EXPECT_TRUE(im.PreReadEXR(f));
  EXPECT_EQ(im.GetWidth(), 4u);
  EXPECT_EQ(ftell(f), 3);
  CueFile plain(file);
  FILE* g = plain.Open("r");
  EXPECT_TRUE(im.ReadEXR(g));
  EXPECT_EQ(ftell(g), 0);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

// A failed write ends as failure, early (the header) or late (pixels, the offset table that
// the library writes while it closes the file).
TEST(Exr, FailedWritesAreReported) {
  RasterImage src;
  FillRamps(src, 50, 40);
  TempDir dir;
  ASSERT_EQ(src.Write(dir.File("ok.exr").c_str(), "exr"), RasterImageResult::Ok);
  const size_t full = ReadBytes(dir.File("ok.exr")).size();
  for (size_t failAt : {size_t(0), size_t(10), size_t(200), full / 2, full - 4}) {
    SCOPED_TRACE(failAt);
    FilesImage im;
    im = src;
    CueFile out;
    out.failAt = failAt;
    FILE* f = out.Open("w+");
    setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the stream at once
    EXPECT_FALSE(im.WriteEXR(f));
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
  FilesImage empty;
  CueFile out;
  EXPECT_FALSE(empty.WriteEXR(out.Open("w+")));
}

namespace {

// Where the first chunk of a single-part scan-line file starts: behind the header's
// attributes and the offset table's first entry.
size_t FirstChunk(const std::vector<uint8_t>& file) {
  size_t at = 8;
  for (;;) {
    const size_t name = at;
    while (at < file.size() && file[at] != 0) ++at;
    if (at == name) break;  // the empty name that ends the header
    ++at;
    while (at < file.size() && file[at] != 0) ++at;
    int32_t size = 0;
    if (at + 5 > file.size()) return 0;
    std::memcpy(&size, &file[at + 1], 4);
    at += 5 + size_t(size);
  }
  uint64_t offset = 0;
  if (at + 9 > file.size()) return 0;
  std::memcpy(&offset, &file[at + 1], 8);
  return size_t(offset);
}

}  // namespace

// Chunks must hold the lines they cover. Files written byte by byte by a script of the tests
// (not by any OpenEXR writer): whole ones of each compression read, with the pixels the
// script put in and that the OpenEXR library reads; a chunk that unpacks to fewer bytes than
// its lines need fails the read (the OpenEXR library takes such chunks and fills the rest of
// the lines from an old buffer); an uncompressed chunk that is too short, or a data window
// of millions of pixels a line whose chunk holds a few bytes, fails the pre-read as well,
// before anything of the window's size is allotted (the library made line buffers of
// gigabytes for these and read them in seconds to minutes). A PIZ chunk whose Huffman data
// ends early, made from a file of the library, fails as well.
TEST(Exr, ChunksThatDoNotHoldTheirLinesAreRefused) {
  REQUIRE_TOOL(python, "python3");
  TempDir dir;
  struct Case {
    const char* name;
    bool preReads, reads;
  } cases[] = {{"good-none", true, true},    {"good-rle", true, true},    {"good-zips", true, true},
               {"good-zip", true, true},     {"short-none", false, false}, {"short-rle", true, false},
               {"short-zips", true, false},  {"short-zip", true, false},   {"wide-zips", false, false},
               {"wide-zip", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(std::string(c.name) + ".exr");
    ASSERT_EQ(RunTool({python, std::string(TARVEN_TEST_DATA_DIR) + "/exr_chunks.py", c.name, file}), 0);
    for (int which = 0; which < 2; ++which) {
      CueFile src(ReadBytes(file));
      FilesImage im;
      bool ok = false;
      const size_t largest = LargestAllocation([&] {
        ok = which == 0 ? im.PreReadEXR(src.Open("r")) : im.ReadEXR(src.Open("r"));
      });
      EXPECT_EQ(ok, which == 0 ? c.preReads : c.reads) << (which == 0 ? "pre-read" : "read");
      EXPECT_EQ(im.m_Busy.load(), 0u);
      if (largest) {
        EXPECT_LT(largest, size_t(1) << 20);
      }
      if (which == 1 && !c.reads) {
        EXPECT_EQ(im.GetWidth(), 0u);
        EXPECT_EQ(im.m_Pixels.m_Size, 0);
      }
    }
    if (!c.reads) continue;
    RasterImage im;
    ASSERT_EQ(im.Read(file.c_str()), RasterImageResult::Ok);
    int w = 0, h = 0;
    std::vector<Imf::Rgba> library;
    ASSERT_TRUE(ReadWithLibrary(file, w, h, library));
    ASSERT_EQ(im.GetWidth(), 37u);
    ASSERT_EQ(im.GetHeight(), 20u);
    ASSERT_EQ(w, 37);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 37; ++x) {
        const pixel_argbfp64 p = im.GetPixelARGBFP64(x, y);
        const Imf::Rgba& l = library[size_t(y) * 37 + x];
        ASSERT_EQ(p.r, double(float(half(float(x) / 64)))) << x << ", " << y;
        ASSERT_EQ(p.g, double(float(half(float(y) / 32))));
        ASSERT_EQ(p.b, double(float(half(float(x + y) / 128))));
        ASSERT_EQ(p.a, 1.0);
        ASSERT_EQ(p.r, double(float(l.r)));
        ASSERT_EQ(p.b, double(float(l.b)));
      }
  }

  // PIZ: the Huffman data of the one chunk said to end at half its bits.
  WriteWithLibrary(dir.File("piz.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(63, 31)), Ramp,
                   Imf::PIZ_COMPRESSION);
  std::vector<uint8_t> piz = ReadBytes(dir.File("piz.exr"));
  size_t at = FirstChunk(piz);
  ASSERT_GT(at, 0u);
  at += 8;  // line and size
  uint16_t minNonZero, maxNonZero;
  std::memcpy(&minNonZero, &piz[at], 2);
  std::memcpy(&maxNonZero, &piz[at + 2], 2);
  at += 4 + (minNonZero <= maxNonZero ? maxNonZero - minNonZero + 1 : 0) + 4 + 12;  // to nBits
  int32_t bits;
  std::memcpy(&bits, &piz[at], 4);
  ASSERT_GT(bits, 1000);
  for (int32_t n : {bits, bits / 2}) {
    SCOPED_TRACE(n);
    std::memcpy(&piz[at], &n, 4);
    CueFile src(piz);
    FilesImage im;
    EXPECT_EQ(im.ReadEXR(src.Open("r")), n == bits);
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

// The codec is a module of its own (RasterImageExr.so): the image library names no OpenEXR
// library (ldd), so programs that never meet an OpenEXR file do not load one; the first file
// brings the module in.
TEST(Exr, CodecIsAModuleThatTheFirstFileLoads) {
  std::string needed;
  ASSERT_EQ(RunTool({"/usr/bin/ldd", std::string(TARVEN_BIN_DIR) + "/libRasterImage.so"}, &needed), 0);
  ASSERT_NE(needed.find("libPlatform.so"), std::string::npos) << needed;
  for (const char* library : {"libOpenEXR", "libIex", "libImath", "libIlmThread"})
    EXPECT_EQ(needed.find(library), std::string::npos) << library << " in\n" << needed;
  TempDir dir;
  WriteWithLibrary(dir.File("a.exr"), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 2)), Ramp);
  RasterImage im;
  ASSERT_EQ(im.Read(dir.File("a.exr").c_str()), RasterImageResult::Ok);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool mapped = false;
  while (std::getline(maps, line)) mapped = mapped || line.find("/RasterImageExr.so") != std::string::npos;
  EXPECT_TRUE(mapped);
}
