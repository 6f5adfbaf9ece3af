// ORF raw reader: fixtures encoded in the test from the bitstream rules decode to their
// samples; a general raw decoder (raw-identify, unprocessed_raw) reads the same fixtures to the
// same sizes, samples and exposure data; tone curve and demosaicing are checked against a
// numpy oracle; hostile directories and strips are refused or walked to an end.
#include <gtest/gtest.h>

#include <sstream>

#include "OrfDecoder.h"
#include "TiffFixture.h"
#include "TiffTestSupport.h"

using namespace tifftest;
using namespace tifffixture;

namespace {


std::string WriteFixture(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir.File(name);
  WriteBytes(path, bytes);
  return path;
}

// The sensor samples our decompressor makes of a file's first strip.
bool DecodeSamples(const std::string& path, std::vector<uint16_t>& samples, uint32_t* w = nullptr,
                   uint32_t* h = nullptr) {
  return WithFile(path, "rb", [&](FILE* f) {
    CRaw_ORF orf;
    if (!orf.ReadHeader(f)) return false;
    if (w) *w = orf.m_Width;
    if (h) *h = orf.m_Height;
    samples.assign(size_t(orf.m_Width) * orf.m_Height, 0xABCD);
    return orf.Decompress(f, samples.data());
  });
}

bool ReadOrf(FileImage& im, const std::string& path, std::string* printed = nullptr) {
  testing::internal::CaptureStdout();
  const bool ok = WithFile(path, "rb", [&](FILE* f) { return im.ReadORF(f); });
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return ok;
}

// "| R:%d | G:%d | B:%d |" with the largest 12-bit value of each colour of the pattern.
std::string ExpectedLine(const std::vector<uint16_t>& s, uint32_t w, uint32_t h) {
  int largest[3] = {0, 0, 0};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int colour = (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 == 1 && x % 2 == 1) ? 2 : 1;
      largest[colour] = std::max(largest[colour], s[size_t(y) * w + x] & 0xFFF);
    }
  return "| R:" + std::to_string(largest[0]) + " | G:" + std::to_string(largest[1]) +
         " | B:" + std::to_string(largest[2]) + " |";
}

}  // namespace

TEST(OrfDecode, FixturesDecodeToTheirSamples) {
  struct Size { uint32_t w, h; };
  TempDir dir;
  for (const Size s : {Size{1, 1}, Size{2, 3}, Size{7, 5}, Size{16, 16}, Size{33, 10}, Size{64, 48}, Size{4033, 2}}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (big ? " MM" : " II"));
      const std::vector<uint16_t> samples = TestSamples(s.w, s.h, s.w * 131 + s.h);
      OrfOptions o;
      o.big = big;
      const std::string path = WriteFixture(dir, "f.orf", BuildOrf(samples, s.w, s.h, o));
      std::vector<uint16_t> decoded;
      ASSERT_TRUE(DecodeSamples(path, decoded));
      EXPECT_EQ(decoded, samples);
    }
  }
}

TEST(OrfDecode, GeneralRawDecoderAgrees) {
  REQUIRE_TOOL(kRawIdentify, "raw-identify");
  REQUIRE_TOOL(kUnprocessedRaw, "unprocessed_raw");
  struct Size { uint32_t w, h; };
  TempDir dir;
  // The outside decoder takes frames of 22 pixels and more each way.
  for (const Size s : {Size{64, 48}, Size{65, 48}, Size{66, 24}, Size{22, 22}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const std::vector<uint16_t> samples = TestSamples(s.w, s.h, s.w + 7 * s.h);
    const std::string path = WriteFixture(dir, "cam.orf", BuildOrf(samples, s.w, s.h));

    std::string id, err;
    ASSERT_EQ(RunTool({kRawIdentify, "-v", path}, &id, &err), 0) << err;
    std::ostringstream size;
    size << "Image size:    " << s.w << " x " << s.h << "\n";
    EXPECT_NE(id.find(size.str()), std::string::npos) << id;
    EXPECT_NE(id.find("Filter pattern: RGGB"), std::string::npos) << id;
    EXPECT_NE(id.find("ISO speed: 200\n"), std::string::npos) << id;
    EXPECT_NE(id.find("Shutter: 1/250.0\n"), std::string::npos) << id;
    EXPECT_NE(id.find("Aperture: f/5.6\n"), std::string::npos) << id;

    std::filesystem::remove(path + ".pgm");
    ASSERT_EQ(RunTool({kUnprocessedRaw, "-q", path}, nullptr, &err), 0) << err;
    const std::vector<uint8_t> pgm = ReadBytes(path + ".pgm");
    std::ostringstream head;
    head << "P5\n" << s.w << " " << s.h << "\n65535\n";
    ASSERT_GE(pgm.size(), head.str().size());
    ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + long(head.str().size())), head.str());
    ASSERT_EQ(pgm.size(), head.str().size() + 2 * samples.size());
    std::vector<uint16_t> theirs(samples.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      const uint8_t* p = pgm.data() + head.str().size() + 2 * i;
      theirs[i] = uint16_t(p[0] << 8 | p[1]);
    }
    EXPECT_EQ(theirs, samples) << "the fixture encoder and the outside decoder disagree";

    std::vector<uint16_t> ours;
    ASSERT_TRUE(DecodeSamples(path, ours));
    EXPECT_EQ(ours, theirs);

    FileImage im;
    ASSERT_TRUE(WithFile(path, "rb", [&](FILE* f) { return im.PreReadORF(f); }));
    EXPECT_EQ(im.m_RawInfo.ISOSpeed, 200);
    EXPECT_EQ(im.m_RawInfo.ExposureTimeNum, 1u);
    EXPECT_EQ(im.m_RawInfo.ExposureTimeDen, 250u);
  }
}

TEST(OrfDecode, ToneCurve) {
  uint16_t curve[4096];
  CRaw_ORF::ToneCurve(curve);
  EXPECT_EQ(curve[0], 0);
  EXPECT_EQ(curve[1], 0);
  EXPECT_EQ(curve[2], 0);
  EXPECT_EQ(curve[3], 16);
  EXPECT_EQ(curve[100], 1569);
  EXPECT_EQ(curve[4094], 65535);
  EXPECT_EQ(curve[4095], 65535);
  for (int k = 1; k < 4096; ++k) EXPECT_LE(curve[k - 1], curve[k]);
}

TEST(OrfDecode, FlatFramesDemosaicToGrey) {
  // All samples equal: every channel of every pixel is the tone-mapped value, also for frames
  // narrower than the interpolation's reach (where it must stay inside the frame).
  struct Size { uint32_t w, h; };
  for (const Size s : {Size{16, 16}, Size{1, 1}, Size{2, 2}, Size{3, 5}, Size{6, 6}, Size{1, 9}, Size{9, 1}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    std::vector<uint16_t> samples(size_t(s.w) * s.h, 1000);
    int largest[3];
    CRaw_ORF::ToneMap(samples.data(), s.w, s.h, largest);
    EXPECT_EQ(largest[0], 1000);
    std::vector<uint16_t> rgb(samples.size() * 3, 1);
    CRaw_ORF::Demosaic(samples.data(), s.w, s.h, rgb.data());
    EXPECT_EQ(rgb, std::vector<uint16_t>(rgb.size(), uint16_t((16 * 1000 - 32) * 1.001)));
  }
}

TEST(OrfRead, WholeFileMatchesTheOracle) {
  REQUIRE_TOOL(kPython, "python3");
  struct Size { uint32_t w, h; };
  TempDir dir;
  for (const Size s : {Size{40, 24}, Size{1, 1}, Size{2, 2}, Size{3, 5}, Size{6, 6}, Size{7, 5}, Size{4033, 2}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const std::vector<uint16_t> samples = TestSamples(s.w, s.h, s.w * 3 + s.h);
    const std::string path = WriteFixture(dir, "w.orf", BuildOrf(samples, s.w, s.h));
    FileImage im;
    std::string printed;
    ASSERT_TRUE(ReadOrf(im, path, &printed));
    EXPECT_EQ(printed, ExpectedLine(samples, s.w, s.h));
    EXPECT_EQ(im.GetColormodel(), 0x52);
    EXPECT_EQ(im.GetWidth(), s.w);
    EXPECT_EQ(im.GetHeight(), s.h);
    ASSERT_EQ(im.m_Pixels.m_Size, int64_t(s.w) * s.h * 6);
    EXPECT_EQ(im.m_RawInfo.ExposureTimeNum, 1u);
    EXPECT_EQ(im.m_RawInfo.ExposureTimeDen, 250u);
    EXPECT_EQ(im.m_RawInfo.FNumberNum, 56u);
    EXPECT_EQ(im.m_RawInfo.FNumberDen, 10u);
    EXPECT_EQ(im.m_RawInfo.ISOSpeed, 200);
    EXPECT_EQ(im.m_Busy.load(), 0u);

    const std::string in = dir.File("s.u16"), out = dir.File("rgb.u16");
    WriteBytes(in, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()),
                                        reinterpret_cast<const uint8_t*>(samples.data() + samples.size())));
    std::string err;
    ASSERT_EQ(RunTool({kPython, std::string(TARVEN_TEST_DATA_DIR) + "/orf_demosaic.py",
                       std::to_string(s.w), std::to_string(s.h), in, out}, nullptr, &err), 0) << err;
    const std::vector<uint8_t> expected = ReadBytes(out);
    const std::vector<uint8_t> ours = im.Bytes();
    ASSERT_EQ(expected.size(), ours.size());
    size_t off = 0;
    for (size_t i = 0; i < ours.size(); i += 2) {
      const int a = ours[i] | ours[i + 1] << 8, b = expected[i] | expected[i + 1] << 8;
      if (a != b) {
        ++off;
        ASSERT_LE(std::abs(a - b), 1) << "sample " << i / 2;
      }
    }
    EXPECT_LE(off, ours.size() / 2 / 1000) << "values off by one in the last place";
  }
}

TEST(OrfRead, HeaderOnlyRead) {
  TempDir dir;
  const std::vector<uint16_t> samples = TestSamples(30, 20, 1);
  const std::string path = WriteFixture(dir, "p.orf", BuildOrf(samples, 30, 20));
  FileImage im;
  im.m_Abort = true;  // not consulted by the header-only read
  ASSERT_TRUE(WithFile(path, "rb", [&](FILE* f) { return im.PreReadORF(f); }));
  EXPECT_EQ(im.GetWidth(), 30u);
  EXPECT_EQ(im.GetHeight(), 20u);
  EXPECT_EQ(im.GetColormodel(), 0x52);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  EXPECT_EQ(im.m_RawInfo.FNumberNum, 56u);
  EXPECT_FALSE(ReadOrf(im, path)) << "the whole read honours the abort flag";
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(OrfRead, DataThatEndEarlyFillFromPredictions) {
  TempDir dir;
  const uint32_t w = 32, h = 16;
  const std::vector<uint16_t> samples = TestSamples(w, h, 5);
  OrfOptions o;
  o.dataLast = true;
  std::vector<uint8_t> file = BuildOrf(samples, w, h, o);
  file.erase(file.end() - 200, file.end());
  const std::string path = WriteFixture(dir, "short.orf", file);
  std::vector<uint16_t> decoded;
  ASSERT_TRUE(DecodeSamples(path, decoded));
  EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + w, decoded.begin())) << "first row";
  FileImage im;
  EXPECT_TRUE(ReadOrf(im, path));
  EXPECT_EQ(im.m_Pixels.m_Size, int64_t(w) * h * 6);
}

TEST(OrfRead, RefusesWhatItCannotDecode) {
  const std::vector<uint16_t> s = TestSamples(24, 16, 3);
  struct Case { const char* name; std::vector<uint8_t> file; };
  std::vector<Case> cases;
  {
    OrfOptions o;
    o.samplesPerPixel = 3;
    o.bitsPerSample = 8;
    cases.push_back({"three samples of eight bits", BuildOrf(s, 24, 16, o)});
    o = OrfOptions{};
    o.strips = 2;
    cases.push_back({"two strips", BuildOrf(s, 24, 16, o)});
    o = OrfOptions{};
    o.byteCounts = false;
    cases.push_back({"no byte counts", BuildOrf(s, 24, 16, o)});
  }
  {
    std::vector<uint8_t> tiff = SimpleTiff(4, 4, 1, 16, std::vector<uint8_t>(32, 1), 4);
    cases.push_back({"tiff", tiff});
  }
  auto patched = [&](uint16_t tag, Entry replacement) {
    Builder b;
    b.magic = 0x4F52;
    const std::vector<uint8_t> strip = OrfStrip(s, 24, 16);
    b.AddBlob(strip);
    std::vector<Entry> d = {Long(256, {24}), Long(257, {16}), Short(258, {16}), Short(259, {1}),
                            BlobRef(273, 0), Short(277, {1}), Long(279, {uint32_t(strip.size())}),
                            Rational(33434, 1, 250)};
    for (Entry& e : d)
      if (e.tag == tag) e = replacement;
    b.AddIfd(d);
    return b.Build();
  };
  cases.push_back({"huge frame, small strip", patched(256, Long(256, {100000}))});
  cases.push_back({"strip offset beyond the file", patched(273, Long(273, {0x7FFFFF00}))});
  cases.push_back({"strip larger than the file", patched(279, Long(279, {0x7FFFFF00}))});
  cases.push_back({"exposure time not rational", patched(33434, Short(33434, {250}))});
  cases.push_back({"compressed strip arrays of bytes", [&] { Entry e; e.tag = 279; e.type = 1; e.nums = {1, 2, 3, 4, 5}; return patched(279, e); }()});
  {
    std::vector<uint8_t> f = BuildOrf(s, 24, 16);
    f[2] = 42;  // a TIFF's magic
    f[3] = 0;
    cases.push_back({"magic 42", f});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFixture(dir, "bad.orf", c.file);
    FileImage im;
    std::string printed;
    EXPECT_FALSE(ReadOrf(im, path, &printed));
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(im.m_Pixels.m_Size, 0);
    EXPECT_EQ(im.GetColormodel(), 0);
    EXPECT_FALSE(WithFile(path, "rb", [&](FILE* f) { return im.PreReadORF(f); }));
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

TEST(OrfRead, SubDirectoryLoopsAndChainsEnd) {
  const std::vector<uint16_t> s = TestSamples(24, 16, 4);
  auto build = [&](std::vector<std::vector<Entry>> subs) {
    Builder b;
    b.magic = 0x4F52;
    const std::vector<uint8_t> strip = OrfStrip(s, 24, 16);
    b.AddBlob(strip);
    b.AddIfd({Long(256, {24}), Long(257, {16}), Short(258, {16}), Short(259, {1}), BlobRef(273, 0),
              Short(277, {1}), Long(279, {uint32_t(strip.size())}), IfdRef(34665, 1)});
    for (auto& d : subs) b.AddIfd(d);
    return b.Build();
  };
  struct Case { const char* name; std::vector<uint8_t> file; uint16_t iso; };
  std::vector<Case> cases;
  cases.push_back({"exif points at itself", build({{Short(34855, {100}), IfdRef(34665, 1)}}), 100});
  cases.push_back({"exif points at the first directory", build({{Short(34855, {160}), IfdRef(40965, 0)}}), 160});
  {
    std::vector<std::vector<Entry>> chain;
    for (int i = 1; i <= 12; ++i) chain.push_back({Short(34855, {uint32_t(i)}), IfdRef(34665, i + 1)});
    chain.push_back({Short(34855, {999})});
    cases.push_back({"long chain", build(chain), uint16_t(CRaw_ORF::kMaxDepth)});
  }
  {
    // Two directories that point at each other many times over.
    cases.push_back({"fan-out", build({{Short(34855, {7}), IfdRef(34853, 2), IfdRef(34665, 2)},
                                       {IfdRef(34665, 1), IfdRef(34853, 1), IfdRef(40965, 2)}}), 7});
  }
  {
    // Sample tags in a sub-directory do not count; the first directory's do.
    cases.push_back({"sub-directory samples", build({{Short(258, {8}), Short(277, {3}), Short(34855, {50})}}), 50});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFixture(dir, "loop.orf", c.file);
    FileImage im;
    ASSERT_TRUE(ReadOrf(im, path));
    EXPECT_EQ(im.m_RawInfo.ISOSpeed, c.iso);
    EXPECT_EQ(im.GetWidth(), 24u);
  }
}

TEST(OrfRead, TruncatedFilesNeverCrash) {
  const uint32_t w = 24, h = 8;
  const std::vector<uint16_t> s = TestSamples(w, h, 9);
  TempDir dir;
  for (bool dataLast : {false, true}) {
    OrfOptions o;
    o.dataLast = dataLast;
    const std::vector<uint8_t> full = BuildOrf(s, w, h, o);
    for (size_t n = 0; n < full.size(); n += 3) {
      const std::string path = WriteFixture(dir, "cut.orf", std::vector<uint8_t>(full.begin(), full.begin() + long(n)));
      FileImage im;
      const bool ok = ReadOrf(im, path);
      EXPECT_EQ(im.m_Pixels.m_Size, ok ? int64_t(w) * h * 6 : 0) << n;
      EXPECT_EQ(im.m_Busy.load(), 0u);
    }
  }
}

TEST(OrfFrontEnd, WholeReadsTakeOrfHeaderOnlyReadsDoNot) {
  TempDir dir;
  const std::vector<uint16_t> s = TestSamples(26, 22, 2);
  const std::string path = WriteFixture(dir, "front.orf", BuildOrf(s, 26, 22));
  RasterImage im;
  testing::internal::CaptureStdout();
  const uint64_t result = im.Read(path.c_str());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(printed, ExpectedLine(s, 26, 22));
  EXPECT_EQ(im.GetColormodel(), 0x52);
  EXPECT_EQ(im.GetWidth(), 26u);
  EXPECT_EQ(im.m_RawInfo.ISOSpeed, 200);
  RasterImage pre;
  EXPECT_EQ(pre.PreRead(path.c_str()), 0x1000000001000004u);
}
