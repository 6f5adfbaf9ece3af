// JPEG adapter: signatures, models, round trips against cjpeg/djpeg, order flag, rectangles,
// abort, damaged and hostile files.
#include <atomic>
#include <cstdio>
#include <thread>

#include "FileTestSupport.h"

using namespace filetest;

namespace {

// A JPEG of the ramps made by cjpeg (so our reader is checked on a file we did not write).
std::vector<uint8_t> CjpegFile(const TempDir& dir, const std::string& cjpeg, uint32_t w, uint32_t h,
                               bool grey, const std::vector<std::string>& options = {}) {
  RasterImage im;
  FillRamps(im, w, h);
  Pnm p = ToPnm(im);
  if (grey) {
    Pnm g{p.width, p.height, 1, {}};
    for (size_t i = 0; i < p.pixels.size(); i += 3) g.pixels.push_back(p.pixels[i + 1]);
    p = g;
  }
  WritePnm(dir.File("in.pnm"), p);
  std::vector<std::string> argv{cjpeg};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-outfile", dir.File("cj.jpg"), dir.File("in.pnm")});
  EXPECT_EQ(RunTool(argv), 0);
  return ReadBytes(dir.File("cj.jpg"));
}

// The pixels of a file as djpeg decodes them with the float DCT.
bool Djpeg(const std::string& djpeg, const std::string& file, const TempDir& dir, Pnm& out) {
  if (RunTool({djpeg, "-dct", "float", "-outfile", dir.File("dj.pnm"), file}) != 0) return false;
  return ReadPnm(dir.File("dj.pnm"), out);
}

// Drops the APP0 segment after SOI, so the first marker is the one that followed it.
std::vector<uint8_t> WithoutApp0(const std::vector<uint8_t>& jfif) {
  const size_t len = (size_t(jfif[4]) << 8) | jfif[5];
  std::vector<uint8_t> out(jfif.begin(), jfif.begin() + 2);
  out.insert(out.end(), jfif.begin() + long(4 + len), jfif.end());
  return out;
}

// Replaces APP0 by a small APP1 "Exif" segment.
std::vector<uint8_t> AsExif(const std::vector<uint8_t>& jfif) {
  std::vector<uint8_t> rest = WithoutApp0(jfif);
  std::vector<uint8_t> out{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), rest.begin() + 2, rest.end());
  return out;
}

// Offset of the start-of-frame segment's height field (baseline, extended, progressive,
// Huffman or arithmetic).
size_t SofSizeAt(const std::vector<uint8_t>& f) {
  for (size_t i = 2; i + 9 < f.size(); ++i)
    if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC1 || f[i + 1] == 0xC2 || f[i + 1] == 0xC9 ||
                         f[i + 1] == 0xCA))
      return i + 5;
  return 0;
}

// The file with the size its frame header claims changed.
std::vector<uint8_t> Claiming(std::vector<uint8_t> f, uint16_t width, uint16_t height) {
  const size_t sof = SofSizeAt(f);
  if (sof == 0) return {};
  f[sof] = uint8_t(height >> 8);
  f[sof + 1] = uint8_t(height);
  f[sof + 2] = uint8_t(width >> 8);
  f[sof + 3] = uint8_t(width);
  return f;
}

// Where the first scan's entropy-coded data starts (behind its SOS segment).
size_t ScanDataAt(const std::vector<uint8_t>& f) {
  for (size_t i = 2; i + 3 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) return i + 2 + ((size_t(f[i + 2]) << 8) | f[i + 3]);
  return 0;
}

Pnm ReadBack(RasterImage& im) { return ToPnm(im); }

// The file cut inside its (first) scan's data, at `part` of it.
std::vector<uint8_t> CutInScan(const std::vector<uint8_t>& f, double part = 0.5) {
  size_t sos = 0;
  for (size_t i = 2; i + 1 < f.size() && !sos; ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) sos = i;
  const size_t at = sos + size_t(double(f.size() - sos) * part);
  return std::vector<uint8_t>(f.begin(), f.begin() + long(at));
}

// Offsets of the start-of-scan markers of a file.
std::vector<size_t> ScanStarts(const std::vector<uint8_t>& f) {
  std::vector<size_t> out;
  for (size_t i = 2; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) out.push_back(i);
  return out;
}

// Raises the abort flag in the reload that the writer makes before it starts.
class AbortOnReload : public FilesImage {
 public:
  using FilesImage::operator=;
  uint64_t Reload() override {
    m_Abort = true;
    return RasterImageResult::Ok;
  }
};

bool Same(const pixel_argb8& a, const pixel_argb8& b) {
  return a.a == b.a && a.r == b.r && a.g == b.g && a.b == b.b;
}

}  // namespace

TEST(Jpeg, JfifAndExifAreReadOtherFirstMarkersAreNot) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  const std::vector<uint8_t> jfif = CjpegFile(dir, cjpeg, 24, 16, false);
  ASSERT_EQ(jfif[3], 0xE0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {{"jfif", jfif, true}, {"exif", AsExif(jfif), true}, {"dqt", WithoutApp0(jfif), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("x.jpg"), c.bytes);
    RasterImage im;
    EXPECT_EQ(im.Read(dir.File("x.jpg").c_str()), c.accepted ? RasterImageResult::Ok : RasterImageResult::NoFormat);
    EXPECT_EQ(im.GetWidth(), c.accepted ? 24u : 0u);
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

// Our reader decodes exactly as djpeg with the float DCT (block smoothing only touches
// progressive files), for colour and grey files.
TEST(Jpeg, ReaderMatchesDjpeg) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  REQUIRE_TOOL(djpeg, "djpeg");
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    TempDir dir;
    CjpegFile(dir, cjpeg, 37, 21, grey, grey ? std::vector<std::string>{"-grayscale"} : std::vector<std::string>{});
    RasterImage im;
    ASSERT_EQ(im.Read(dir.File("cj.jpg").c_str()), RasterImageResult::Ok);
    EXPECT_EQ(im.GetColormodel(), grey ? Colormodel::GREY8 : Colormodel::RGB8);
    EXPECT_EQ(im.m_Pixels.m_Size, int64_t(37 * 21 * (grey ? 1 : 3)));
    Pnm expected;
    ASSERT_TRUE(Djpeg(djpeg, dir.File("cj.jpg"), dir, expected));
    EXPECT_EQ(ReadBack(im).pixels, expected.pixels);
  }
}

// Our writer's settings are those of cjpeg -quality 100 -dct float -optimize: the files are
// the same byte for byte, and djpeg decodes ours close to the source pixels.
TEST(Jpeg, WriterMatchesCjpegAtQuality100) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  REQUIRE_TOOL(djpeg, "djpeg");
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    TempDir dir;
    RasterImage im;
    FillRamps(im, 45, 30);
    if (grey) {
      RasterImage g;
      g.Create(45, 30, Colormodel::GREY8);
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 45; ++x) g.SetPixel(x, y, uint8_t(im.GetPixelARGB8(x, y).g));
      im = g;
    }
    ASSERT_EQ(im.Write(dir.File("ours.jpg").c_str(), "jpg"), RasterImageResult::Ok);
    WritePnm(dir.File("src.pnm"), ToPnm(im));
    ASSERT_EQ(RunTool({cjpeg, "-quality", "100", "-dct", "float", "-optimize", "-outfile",
                   dir.File("ref.jpg"), dir.File("src.pnm")}),
              0);
    EXPECT_EQ(ReadBytes(dir.File("ours.jpg")), ReadBytes(dir.File("ref.jpg")));
    Pnm decoded;
    ASSERT_TRUE(Djpeg(djpeg, dir.File("ours.jpg"), dir, decoded));
    const Pnm source = ToPnm(im);
    ASSERT_EQ(decoded.pixels.size(), source.pixels.size());
    int worst = 0;
    for (size_t i = 0; i < source.pixels.size(); ++i)
      worst = std::max(worst, std::abs(int(decoded.pixels[i]) - int(source.pixels[i])));
    EXPECT_LE(worst, grey ? 1 : 6);  // step 1; chroma is subsampled 2 x 2
  }
}

TEST(Jpeg, OrderFlagGivesRightColoursAndLeavesTheImage) {
  REQUIRE_TOOL(djpeg, "djpeg");
  TempDir dir;
  RasterImage im;
  im.Create(16, 16, Colormodel::RGB8);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) im.SetPixel(x, y, uint8_t(255), uint8_t(200), uint8_t(60), uint8_t(20));
  im.m_OrderBGR = true;  // the stored bytes now read b, g, r
  const std::vector<uint8_t> before(im.m_Pixels.m_pData, im.m_Pixels.m_pData + im.m_Pixels.m_Size);
  ASSERT_EQ(im.Write(dir.File("o.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  EXPECT_EQ(std::vector<uint8_t>(im.m_Pixels.m_pData, im.m_Pixels.m_pData + im.m_Pixels.m_Size), before);
  Pnm d;
  ASSERT_TRUE(Djpeg(djpeg, dir.File("o.jpg"), dir, d));
  EXPECT_NEAR(d.pixels[0], before[2], 3);  // r
  EXPECT_NEAR(d.pixels[1], before[1], 3);  // g
  EXPECT_NEAR(d.pixels[2], before[0], 3);  // b
}

TEST(Jpeg, OtherModelsAreNotWritten) {
  for (uint8_t model : {Colormodel::ARGB8, Colormodel::RGB16, Colormodel::GREY16}) {
    FilesImage im;
    im.Create(4, 4, model);
    CueFile out;
    FILE* f = out.Open("w+");
    EXPECT_FALSE(im.WriteJPEG(f));
    std::fflush(f);
    EXPECT_TRUE(out.data.empty());
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

TEST(Jpeg, PreReadGivesTheHeaderOnly) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  std::vector<uint8_t> f = CjpegFile(dir, cjpeg, 16, 8, false);
  const size_t at = SofSizeAt(f);
  ASSERT_NE(at, 0u);
  // 4000 x 3000 in the frame header; the scan data stays that of the small image.
  f[at] = 3000 >> 8;
  f[at + 1] = 3000 & 0xFF;
  f[at + 2] = 4000 >> 8;
  f[at + 3] = 4000 & 0xFF;
  CueFile src(f);
  FilesImage im;
  ASSERT_TRUE(im.PreReadJPEG(src.Open("r")));
  EXPECT_EQ(im.GetWidth(), 4000u);
  EXPECT_EQ(im.GetHeight(), 3000u);
  EXPECT_EQ(im.GetColormodel(), Colormodel::RGB8);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

// Rectangles: x1 and y1 exclusive, bounds pulled onto the edges; the rows below y1 are not
// decoded (a file cut off below them still reads).
TEST(Jpeg, RectanglesMatchTheWholeImage) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  const std::vector<uint8_t> file = CjpegFile(dir, cjpeg, 40, 32, false);
  RasterImage whole;
  ASSERT_EQ(whole.Read(dir.File("cj.jpg").c_str()), RasterImageResult::Ok);
  struct Case {
    uint32_t x0, y0, x1, y1;
    bool ok;
    uint32_t w, h;
  } cases[] = {{3, 5, 20, 17, true, 17, 12},     {0, 0, 40, 32, true, 40, 32},
               {10, 20, 999, 999, true, 30, 12}, {5, 5, 5, 9, false, 0, 0},
               {8, 9, 4, 12, false, 0, 0},       {40, 0, 50, 10, false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1);
    RasterImage part;
    const uint64_t r = part.Read(dir.File("cj.jpg").c_str(), c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(r, c.ok ? RasterImageResult::Ok : RasterImageResult::NoFormat);
    EXPECT_EQ(part.m_Busy.load(), 0u);
    if (!c.ok) {
      EXPECT_EQ(part.GetName(), nullptr);
      continue;
    }
    ASSERT_EQ(part.GetWidth(), c.w);
    ASSERT_EQ(part.GetHeight(), c.h);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x)
        ASSERT_TRUE(Same(part.GetPixelARGB8(int32_t(x), int32_t(y)),
                         whole.GetPixelARGB8(int32_t(x + c.x0), int32_t(y + c.y0))))
            << x << "," << y;
  }
  // Only the rows down to y1 are decoded: the file may end below them.
  CueFile src(CutInScan(CjpegFile(dir, cjpeg, 40, 128, false), 0.75));
  FilesImage im;
  EXPECT_TRUE(im.ReadRectJPEG(src.Open("r"), 0, 0, 40, 8));
  EXPECT_EQ(im.GetHeight(), 8u);
}

TEST(Jpeg, AbortEndsReadingAndWritingWithFailure) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  // Noise does not compress, so the encoder writes while it still has rows to go.
  RasterImage noise;
  noise.Create(128, 128, Colormodel::RGB8);
  uint32_t seed = 7;
  for (int64_t i = 0; i < noise.m_Pixels.m_Size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    noise.m_Pixels.m_pData[i] = uint8_t(seed >> 24);
  }
  ASSERT_EQ(noise.Write(dir.File("n.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  const std::vector<uint8_t> file = ReadBytes(dir.File("n.jpg"));

  {  // abort while reading: the image is emptied
    FilesImage im;
    CueFile src(file);
    src.cueAt = file.size() / 2;
    src.cue = [&] { im.m_Abort = true; };
    EXPECT_FALSE(im.ReadJPEG(src.Open("r")));
    EXPECT_EQ(im.GetWidth(), 0u);
    EXPECT_EQ(im.m_Pixels.m_Size, 0);
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
  {  // abort set before: nothing happens
    FilesImage im;
    im.m_Abort = true;
    CueFile src(file);
    EXPECT_FALSE(im.ReadJPEG(src.Open("r")));
    EXPECT_EQ(src.passed, 0u);
  }
  {  // abort before the first row: failure, nothing but the header went out
    AbortOnReload im;
    im = noise;
    CueFile out;
    EXPECT_FALSE(im.WriteJPEG(out.Open("w+")));
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

// An abort after the first rows were encoded: the encoder cannot complete the image, so the
// write reports failure instead of a cut-off "success".
TEST(Jpeg, AbortDuringWritingFails) {
  FilesImage im;
  FillRamps(im, 1024, 768);
  std::atomic<bool> done{false}, caught{false};
  std::thread watcher([&] {
    while (!done.load()) {
      const uint32_t p = im.m_Progress.load();
      if (im.m_Busy.load() > 0 && p >= 1 && p < 1000) {
        im.m_Abort = true;
        caught = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  CueFile out;
  const bool ok = im.WriteJPEG(out.Open("w+"));
  done = true;
  watcher.join();
  if (!caught.load()) GTEST_SKIP() << "the write ended before the watcher saw it run";
  EXPECT_FALSE(ok);
  EXPECT_LT(im.m_Progress.load(), 1000u);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(Jpeg, FailedWriteIsReported) {
  RasterImage src;
  FillRamps(src, 64, 64);
  FilesImage im;
  im = src;
  CueFile out;
  out.failAt = 300;
  EXPECT_FALSE(im.WriteJPEG(out.Open("w+")));
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

// Compressed data that ends before the picture does fails the read (libjpeg would complete
// it with grey): a file cut inside a scan or between the scans of a progressive file, also
// when the rows it lacks are the ones a rectangle asks for. A file that lacks only its end
// marker behind one complete scan reads. Nothing is left in the image.
TEST(Jpeg, DataEndingBeforeThePictureFails) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  const std::vector<uint8_t> sequential = CjpegFile(dir, cjpeg, 48, 40, false);
  const std::vector<uint8_t> progressive = CjpegFile(dir, cjpeg, 48, 40, false, {"-progressive"});
  const std::vector<size_t> scans = ScanStarts(progressive);
  ASSERT_GT(scans.size(), 2u);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool reads;
  } cases[] = {
      {"sequential cut in the scan", CutInScan(sequential), false},
      {"sequential cut early", CutInScan(sequential, 0.1), false},
      {"progressive cut in the first scan", CutInScan(progressive, 0.02), false},
      {"progressive cut between scans",
       std::vector<uint8_t>(progressive.begin(), progressive.begin() + long(scans[scans.size() / 2])), false},
      {"sequential without its end marker",
       std::vector<uint8_t>(sequential.begin(), sequential.end() - 2), true},
      {"whole", sequential, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int which = 0; which < 2; ++which) {
      CueFile src(c.bytes);
      FilesImage im;
      im.Create(3, 3, Colormodel::GREY8);
      const bool ok = which == 0 ? im.ReadJPEG(src.Open("r")) : im.ReadRectJPEG(src.Open("r"), 0, 30, 48, 40);
      EXPECT_EQ(ok, c.reads);
      EXPECT_EQ(im.GetWidth(), c.reads ? 48u : 0u);
      EXPECT_EQ(im.m_Pixels.m_Size, c.reads ? (which == 0 ? 48 * 40 * 3 : 48 * 10 * 3) : 0);
      EXPECT_EQ(im.m_Busy.load(), 0u);
    }
  }
}

// A header that claims far more pixels than its file holds fails before the picture is
// allotted: at once when the file cannot hold even one bit per block, and otherwise when the
// data runs out, with only the rows decoded so far allotted.
TEST(Jpeg, ClaimedSizeBeyondTheFileIsNotAllotted) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  const std::vector<uint8_t> file = CjpegFile(dir, cjpeg, 256, 64, false);
  const size_t sof = SofSizeAt(file);
  ASSERT_NE(sof, 0u);
  struct Claim {
    uint16_t width, height;
    uint64_t pictureBytes;
  } claims[] = {{20000, 20000, 20000ull * 20000 * 3}, {256, 20000, 256ull * 20000 * 3}};
  for (const Claim& c : claims) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    std::vector<uint8_t> bad = file;
    bad[sof] = uint8_t(c.height >> 8);
    bad[sof + 1] = uint8_t(c.height);
    bad[sof + 2] = uint8_t(c.width >> 8);
    bad[sof + 3] = uint8_t(c.width);
    for (int which = 0; which < 2; ++which) {
      CueFile src(bad);
      FilesImage im;
      bool ok = true;
      const size_t largest = LargestAllocation([&] {
        ok = which == 0 ? im.ReadJPEG(src.Open("r")) : im.ReadRectJPEG(src.Open("r"), 0, 0, c.width, c.height);
      });
      EXPECT_FALSE(ok);
      EXPECT_EQ(im.m_Pixels.m_Size, 0);
      EXPECT_EQ(im.m_Busy.load(), 0u);
      if (largest) {
        EXPECT_LT(largest, c.pictureBytes / 4);
      }
    }
  }
}

// Damaged markers make libjpeg give up: the read fails with an empty image and the program
// goes on.
TEST(Jpeg, DamagedFiles) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  const std::vector<uint8_t> file = CjpegFile(dir, cjpeg, 48, 40, false);
  const size_t sof = SofSizeAt(file);
  ASSERT_NE(sof, 0u);
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  } damages[] = {
      {"zero height", [&](std::vector<uint8_t>& f) { f[sof] = f[sof + 1] = 0; }},
      {"beyond 65500", [&](std::vector<uint8_t>& f) { f[sof + 2] = f[sof + 3] = 0xFF; }},
      {"bad precision", [&](std::vector<uint8_t>& f) { f[sof - 1] = 3; }},
      {"garbage header", [&](std::vector<uint8_t>& f) { for (size_t i = 20; i < 60; ++i) f[i] = 0x5A; }},
      {"header only", [&](std::vector<uint8_t>& f) { f.resize(30); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = file;
    d.apply(bad);
    for (int which = 0; which < 2; ++which) {
      CueFile src(bad);
      FilesImage im;
      im.Create(3, 3, Colormodel::GREY8);
      const bool ok = which == 0 ? im.ReadJPEG(src.Open("r")) : im.ReadRectJPEG(src.Open("r"), 0, 0, 10, 10);
      EXPECT_FALSE(ok);
      EXPECT_EQ(im.GetWidth(), 0u);
      EXPECT_EQ(im.m_Pixels.m_Size, 0);
      EXPECT_EQ(im.m_Busy.load(), 0u);
    }
  }
  // Every prefix: no crash, and a success always has the file's size.
  for (size_t n = 0; n < file.size(); n += 7) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
    CueFile src(cut);
    FilesImage im;
    if (im.ReadJPEG(src.Open("r"))) {
      EXPECT_EQ(im.GetWidth(), 48u);
    }
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

namespace {

std::vector<uint8_t> Inserted(std::vector<uint8_t> f, size_t at, const std::vector<uint8_t>& bytes) {
  f.insert(f.begin() + long(at), bytes.begin(), bytes.end());
  return f;
}

}  // namespace

// Corrupt compressed data fails the read where libjpeg would warn and make up pixels: a code
// that no Huffman table holds, restart markers out of order, damaged or cut arithmetic data
// (garbage rarely makes an invalid arithmetic code: it decodes to other symbols and leaves
// bytes unread behind the scan; and at the end of a cut file the arithmetic decoder goes on
// with zeros). Padding before the end marker behind Huffman data, which some writers leave,
// and whole arithmetic files read, as djpeg decodes them.
TEST(Jpeg, CorruptDataFails) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  REQUIRE_TOOL(djpeg, "djpeg");
  TempDir dir;
  const std::vector<uint8_t> huffman = CjpegFile(dir, cjpeg, 48, 40, false);
  const std::vector<uint8_t> restarts = CjpegFile(dir, cjpeg, 48, 40, false, {"-restart", "1"});
  const std::vector<uint8_t> arithmetic = CjpegFile(dir, cjpeg, 48, 40, false, {"-arithmetic"});
  const std::vector<uint8_t> progressive = CjpegFile(dir, cjpeg, 48, 40, false, {"-arithmetic", "-progressive"});
  ASSERT_NE(ScanDataAt(huffman), 0u);
  std::vector<uint8_t> outOfOrder = restarts;
  for (size_t i = ScanDataAt(restarts); i + 1 < outOfOrder.size(); ++i)
    if (outOfOrder[i] == 0xFF && outOfOrder[i + 1] == 0xD0) {
      outOfOrder[i + 1] = 0xD5;
      break;
    }
  ASSERT_NE(outOfOrder, restarts);
  std::vector<uint8_t> damaged = arithmetic;
  for (size_t i = ScanDataAt(arithmetic); i < ScanDataAt(arithmetic) + 32; ++i) damaged[i] = 0xAA;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool reads;
  } cases[] = {
      {"a code no Huffman table holds", Inserted(huffman, ScanDataAt(huffman), {0xFF, 0x00, 0xFF, 0x00}), false},
      {"restart markers out of order", outOfOrder, false},
      {"padding before the end marker", Inserted(huffman, huffman.size() - 2, {0, 0}), true},
      {"arithmetic", arithmetic, true},
      {"progressive arithmetic", progressive, true},
      {"arithmetic damaged", damaged, false},
      {"arithmetic cut in its scan", CutInScan(arithmetic), false},
      {"arithmetic without its end marker", std::vector<uint8_t>(arithmetic.begin(), arithmetic.end() - 2), false},
      {"progressive arithmetic cut", CutInScan(progressive, 0.6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CueFile src(c.bytes);
    FilesImage im;
    im.Create(3, 3, Colormodel::GREY8);
    EXPECT_EQ(im.ReadJPEG(src.Open("r")), c.reads);
    EXPECT_EQ(im.GetWidth(), c.reads ? 48u : 0u);
    EXPECT_EQ(im.m_Pixels.m_Size, c.reads ? 48 * 40 * 3 : 0);
    EXPECT_EQ(im.m_Busy.load(), 0u);
    if (!c.reads) continue;
    WriteBytes(dir.File("case.jpg"), c.bytes);
    Pnm expected;
    ASSERT_TRUE(Djpeg(djpeg, dir.File("case.jpg"), dir, expected));
    EXPECT_EQ(ReadBack(im).pixels, expected.pixels);
  }
}

// Arithmetic coding does not bound a picture by its file (a flat picture costs next to
// nothing), so claims beyond the limit of the platform's decoders (2^28 pixels) fail before
// anything is allotted: a 300-byte file used to read as a picture of 43,537 x 20,000 pixels
// (2.6 GB, 20 s). Within the limit, data that ends early fails as soon as the decoder meets
// the end of the file, with little allotted.
TEST(Jpeg, ArithmeticClaimsAreBounded) {
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  const std::vector<uint8_t> arithmetic = CjpegFile(dir, cjpeg, 48, 40, false, {"-arithmetic"});
  const std::vector<uint8_t> beyond = Claiming(arithmetic, 43537, 20000);
  std::vector<uint8_t> within = Claiming(arithmetic, 8192, 8192);
  ASSERT_FALSE(beyond.empty());
  within.resize(within.size() - 2);  // no end marker: the data ends with the file
  for (const std::vector<uint8_t>* claim : {&beyond, static_cast<const std::vector<uint8_t>*>(&within)}) {
    SCOPED_TRACE(claim == &beyond ? "beyond the limit" : "within the limit");
    for (int which = 0; which < 2; ++which) {
      CueFile src(*claim);
      FilesImage im;
      bool ok = true;
      const size_t largest = LargestAllocation([&] {
        ok = which == 0 ? im.ReadJPEG(src.Open("r")) : im.ReadRectJPEG(src.Open("r"), 0, 0, 4000, 4000);
      });
      EXPECT_FALSE(ok);
      EXPECT_EQ(im.m_Pixels.m_Size, 0);
      EXPECT_EQ(im.m_Busy.load(), 0u);
      if (largest) {
        EXPECT_LT(largest, size_t(4) << 20);
      }
    }
  }
}
