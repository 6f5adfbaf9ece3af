// "-createhdr" and "-vignette": the vignetting model, the option checks, the outputs checked
// with exrheader and tiffinfo.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cmath>

#include "Platform/Text.h"
#include "ShotConverter/Vignetting.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

// The response of WriteSeries as curve points: log2 of the exposure of each level.
std::string SeriesCurveFile() {
  return CalibFile(CurveSection([](int v) { return 2.2 * std::log2(std::max(v, 1) / 255.0); }));
}

// An ARGBFP64 image with value(x, y) in r, g and b.
void FillImage(RasterImage& image, uint32_t w, uint32_t h, const std::function<double(uint32_t, uint32_t)>& value) {
  ASSERT_EQ(image.Create(w, h, Colormodel::ARGBFP64), 0u);
  std::vector<pixel_argbfp64> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double v = value(x, y);
      row[x] = {v, v, v, 1.0};
    }
    image.SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
}

TEST(ShotVignetting, ProfileValues) {
  EXPECT_EQ(VignettingProfile(2304, 1728), 0.0);
  EXPECT_NEAR(VignettingProfile(0, 0), -1.4329, 5e-5);
  EXPECT_NEAR(VignettingProfile(2304, 0), -0.6528, 5e-5);
  EXPECT_NEAR(VignettingProfile(0, 1728), -1.0540, 5e-5);
  // Its minimum lies at r = 14.145, beyond the frame's corners.
  EXPECT_LT(VignettingProfile(2304 + 3761, 1728), VignettingProfile(2304 + 3700, 1728));
}

// The strength search finds the strength the image was made with; a flat image has none.
TEST(ShotVignetting, StrengthSearchAndRemoval) {
  const uint32_t W = 230, H = 173;  // the top left corner of the frame: F varies strongly
  double meanF = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) meanF += VignettingProfile(x, y);
  meanF /= W * H;
  for (int k : {0, 37, 100}) {
    RasterImage image;
    FillImage(image, W, H, [&](uint32_t x, uint32_t y) { return 2.5 + k * 0.01 * (VignettingProfile(x, y) - meanF); });
    EXPECT_EQ(FindVignettingStrength(image), k);
  }
  RasterImage flat;
  FillImage(flat, W, H, [](uint32_t, uint32_t) { return 1.0; });
  EXPECT_EQ(FindVignettingStrength(flat), 0);
  RemoveVignetting(flat, 1.0);
  EXPECT_NEAR(flat.GetPixelARGBFP64(0, 0).g, 1.0 + 1.4329, 5e-5);
  EXPECT_NEAR(flat.GetPixelARGBFP64(100, 50).r, 1.0 - VignettingProfile(100, 50), 1e-12);
  RasterImage empty;
  EXPECT_EQ(FindVignettingStrength(empty), 0);
}

class ShotHdr : public testing::Test {
 protected:
  void SetUp() override {
    images = WriteSeries(dir, "s", 160, 120, {2.5, 10, 40});
    ASSERT_EQ(images.size(), 3u);
    ASSERT_TRUE(WriteText(tmc, SeriesCurveFile()));
    Pauses().clear();
  }
  std::vector<std::string> Args(const std::vector<std::string>& times, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-createhdr", "-tmc", tmc};
    for (size_t i = 0; i < images.size(); ++i) args.insert(args.end(), {"-i", images[i]});
    for (const std::string& t : times) args.insert(args.end(), {"-t", t});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  TempDir dir;
  std::string tmc = dir.File("crc.tmc");
  std::vector<std::string> images;
};

// The three outputs of a series, checked by the OpenEXR and libtiff tools.
TEST_F(ShotHdr, OutputsOfASeries) {
  const std::string exr = dir.File("h.exr"), t16 = dir.File("h16.tif"), t8 = dir.File("h8.tif");
  const ProgramRun run = RunConverter(Args({"2.5", "10", "40"}, {"-exr", exr, "-tiff16", t16, "-tiff", t8}));
  EXPECT_EQ(run.exitCode, 0);
  const std::string header = ToolOutput({"/usr/bin/exrheader", exr});
  EXPECT_NE(header.find("dataWindow (type box2i): (0 0) - (159 119)"), std::string::npos) << header;
  for (const char* channel : {"    R,", "    G,", "    B,"}) EXPECT_NE(header.find(channel), std::string::npos);
  for (const auto& [file, bits] : {std::pair{t16, "16"}, std::pair{t8, "8"}}) {
    const std::string info = ToolOutput({"/usr/bin/tiffinfo", file});
    EXPECT_NE(info.find("Image Width: 160 Image Length: 120"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("Bits/Sample: ") + bits + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos);
  }
  // The merged values rise with the scene's radiance, which falls to the right.
  RasterImage hdr;
  ASSERT_EQ(hdr.Read(exr.c_str()), 0u);
  EXPECT_GT(hdr.GetPixelARGBFP64(10, 60).g, hdr.GetPixelARGBFP64(80, 60).g);
  EXPECT_GT(hdr.GetPixelARGBFP64(80, 60).g, hdr.GetPixelARGBFP64(150, 60).g);
  RasterImage ldr;
  ASSERT_EQ(ldr.Read(t8.c_str()), 0u);
  EXPECT_GT(ldr.GetPixelARGB8(5, 5).g, ldr.GetPixelARGB8(155, 115).g);
  // The 8-bit TIFF maps the merged image itself, not what the 16-bit mapping left in it: it
  // is the same without "-tiff16" (ImageMagick counts no differing pixel).
  const std::string alone = dir.File("alone.tif");
  ASSERT_EQ(RunConverter(Args({"2.5", "10", "40"}, {"-tiff", alone})).exitCode, 0);
  std::string differing;
  int code = -1;
  ASSERT_TRUE(RunTool({"/usr/bin/compare", "-metric", "AE", t8, alone, "null:"}, differing, code));
  EXPECT_EQ(differing, "0") << differing;
}

// Option checks and refusals end without any output file.
TEST_F(ShotHdr, RefusalsWriteNothing) {
  const std::string exr = dir.File("h.exr");
  const std::string withoutSection = dir.File("plain.tmc"), withoutBlue = dir.File("noblue.tmc");
  ASSERT_TRUE(WriteText(withoutSection, CalibFile("<META revision=\"1\"><date/></META>")));
  std::string section = CurveSection([](int v) { return v; });
  section.erase(section.find("<LUT_Blue>"), section.find("</LUT_Blue>") + 11 - section.find("<LUT_Blue>"));
  ASSERT_TRUE(WriteText(withoutBlue, CalibFile(section)));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {Args({"10", "20"}), "Too few exposure time values.\n"},
      {Args({"10", "20", "30", "40"}), "Too few image files values.\n"},
      {Args({"10", "0", "30"}), "Too few exposure time values.\n"},
      {Args({"10", "-20", "30"}), "Invalid exposure time -20.\n"},
      {{"-createhdr", "-tmc", tmc, "-exr", exr}, "Too few images.\n"},
      {{"-createhdr", "-i", images[0], "-t", "10", "-exr", exr}, "No calibration file.\n"},
      {{"-createhdr", "-i", images[0], "-t", "10", "-tmc", withoutSection, "-exr", exr}, "NO RESPONSE CURVE FOUND\n"},
      {{"-createhdr", "-i", images[0], "-t", "10", "-tmc", withoutBlue, "-exr", exr}, "BLUE Channel"},
      {{"-createhdr", "-i", images[0], "-t", "10", "-tmc", dir.File("missing.tmc"), "-exr", exr},
       "Loading TMC... FAILED\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-v", "-exr", exr});
    const std::string log = RunInProcess(args);
    if (c.message == "BLUE Channel") {
      EXPECT_NE(log.find("GREEN Channel 256 entries\nNO ENTRIES!\n"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.message << "\n" << log;
    }
    EXPECT_FALSE(FileExists(exr)) << c.message;
  }
  // A calibration file that does not load gets a second attempt a second later only while it
  // is being written: a missing one gets none.
  EXPECT_TRUE(Pauses().empty());
}

// A run without any output option merges the series but writes nothing: it says so before the
// work, on standard error in any case (and first of all with "-v"). "-vigout" counts only with
// "-vig", which is when it is written.
TEST_F(ShotHdr, WithoutAnOutputItSaysSoBeforeTheWork) {
  const std::string vig = dir.File("vig.txt");
  const std::string line = "ShotConverter: No output specified (-exr, -tiff16, -tiff, or -vig with -vigout): nothing will "
                           "be written.\n";
  struct Case {
    std::vector<std::string> extra;
    bool warned;
  };
  const Case cases[] = {{{}, true}, {{"-vigout", vig}, true}, {{"-vig"}, true}, {{"-vig", "-vigout", vig}, false}};
  for (const Case& c : cases) {
    const ProgramRun run = RunConverter(Args({"2.5", "10", "40"}, c.extra));
    EXPECT_EQ(run.err, c.warned ? line : "") << c.extra.size();
  }
  std::vector<std::string> verbose = Args({"2.5", "10", "40"}, {"-v"});
  const std::string log = RunInProcess(verbose);
  const size_t warning = log.find("WARNING: No output specified (-exr, -tiff16, -tiff, or -vig with -vigout): nothing "
                                  "will be written!\n");
  ASSERT_NE(warning, std::string::npos) << log;
  EXPECT_LT(warning, log.find("Loading TMC... "));
  EXPECT_LT(warning, log.find("Computing HDR..."));
}

// A photo that no loader reads is read once when it is missing or damaged (its content will
// not change a second later), and up to five passes of three reads while it is still being
// written; the error line says which photo and why.
TEST_F(ShotHdr, UnreadablePhoto) {
  ASSERT_TRUE(WriteText(dir.File("damaged.tif"), "II*\0 a damaged photo"));
  ASSERT_TRUE(MakeOld(dir.File("damaged.tif")));
  struct Case {
    const char* file;
    std::string why;
  };
  const Case cases[] = {{"missing.tif", "it does not exist"},
                        {"damaged.tif", "no reader takes its content (not a picture it knows, or damaged)"}};
  for (const Case& c : cases) {
    Pauses().clear();
    std::vector<std::string> args = {"-createhdr", "-tmc", tmc, "-i", images[0], "-t", "10", "-i",
                                     dir.File(c.file), "-t", "20", "-exr", dir.File("h.exr"), "-v"};
    std::string errors;
    const std::string log = RunInProcess(args, &errors);
    EXPECT_NE(log.find("Native load attempt " + dir.File(c.file) + " ... FAILED\nWIC load attempt... FAILED\n"
                       "Image could not be loaded.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(errors, "ShotConverter: Could not read the photo " + dir.File(c.file) + ": " + c.why + ".\n");
    EXPECT_TRUE(Pauses().empty()) << c.file;
    EXPECT_FALSE(FileExists(dir.File("h.exr")));
  }
  // A photo written the moment before: fifteen reads, a pause after each failed one.
  ASSERT_TRUE(WriteText(dir.File("fresh.tif"), "II*\0 still being written"));
  Pauses().clear();
  RunInProcess({"-createhdr", "-tmc", tmc, "-i", images[0], "-t", "10", "-i", dir.File("fresh.tif"), "-t", "20"});
  EXPECT_EQ(Pauses(), std::vector<uint32_t>(15, 1000));
}

// A 16-bit response curve (65,536 points, as "-createcrc" writes for 16-bit photos) is read
// at the levels of the same brightness: merged through it, the series gives the same images
// as through the 8-bit curve of the same response (ImageMagick finds no differing pixel).
TEST_F(ShotHdr, SixteenBitCurve) {
  const std::string tmc16 = dir.File("crc16.tmc");
  ASSERT_TRUE(WriteText(tmc16, CalibFile(CurveSection([](int z) { return 2.2 * std::log2(std::max(z, 257) / 65535.0); },
                                                      65536))));
  const std::string a = dir.File("a.tif"), b = dir.File("b.tif"), ea = dir.File("a.exr"), eb = dir.File("b.exr");
  ASSERT_EQ(RunConverter(Args({"2.5", "10", "40"}, {"-tiff", a, "-exr", ea})).exitCode, 0);
  std::vector<std::string> args = Args({"2.5", "10", "40"}, {"-tiff", b, "-exr", eb, "-v"});
  args[2] = tmc16;
  const ProgramRun run = RunConverter(args);
  EXPECT_NE(run.out.find("RED Channel 65536 entries\nLevels 0..65535, read at the 256 levels of the merge.\n"),
            std::string::npos)
      << run.out;
  std::string differing;
  int code = -1;
  ASSERT_TRUE(RunTool({"/usr/bin/compare", "-metric", "AE", a, b, "null:"}, differing, code));
  EXPECT_EQ(differing, "0") << differing;
  RasterImage ha, hb;
  ASSERT_EQ(ha.Read(ea.c_str()), 0u);
  ASSERT_EQ(hb.Read(eb.c_str()), 0u);
  for (int32_t x : {5, 80, 155}) EXPECT_EQ(ha.GetPixelARGBFP64(x, 60).g, hb.GetPixelARGBFP64(x, 60).g) << x;
}

// One photo is too few, but the outputs are still made; portrait photos are turned.
TEST_F(ShotHdr, OnePortraitPhoto) {
  const auto portrait = WriteSeries(dir, "p", 40, 64, {10});
  const std::string exr = dir.File("p.exr");
  const std::string log = RunInProcess({"-createhdr", "-tmc", tmc, "-i", portrait[0], "-t", "10", "-exr", exr, "-v"});
  EXPECT_NE(log.find("Too few images.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Rotating 90deg CW...OK\n"), std::string::npos) << log;
  const std::string header = ToolOutput({"/usr/bin/exrheader", exr});
  EXPECT_NE(header.find("dataWindow (type box2i): (0 0) - (63 39)"), std::string::npos) << header;
}

// "-vig" with "-vigout" measures and writes the strength with the range; without "-vigout"
// the image is corrected instead. The scene: a flat wall seen through 0.6 of the profile.
TEST_F(ShotHdr, VignettingOfASeries) {
  std::vector<std::string> shots;
  for (double t : {2.5, 10.0, 40.0}) {
    shots.push_back(dir.File("v" + std::to_string(shots.size()) + ".tif"));
    ASSERT_TRUE(WriteRgbImage(shots.back(), 460, 345, [t](uint32_t x, uint32_t y) {
      const double e = -3 + 0.6 * VignettingProfile(x, y);
      uint32_t c = 0;
      for (int k = 0; k < 3; ++k)
        c = c << 8 | uint32_t(std::lround(255 * std::pow(std::min(std::exp2(e - 0.2 * k) * t / 10, 1.0), 1 / 2.2)));
      return c;
    }));
  }
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> list = {"-createhdr", "-tmc", tmc};
    const char* times[] = {"2.5", "10", "40"};
    for (size_t i = 0; i < 3; ++i) list.insert(list.end(), {"-i", shots[i], "-t", times[i]});
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  };
  const std::string vig = dir.File("vig.txt"), exr1 = dir.File("a.exr"), exr2 = dir.File("b.exr");
  ASSERT_EQ(RunConverter(args({"-vig", "-vigout", vig, "-exr", exr1})).exitCode, 0);
  const std::string text = ReadText(vig);
  int k = -1;
  double minE = 0, maxE = 0, midE = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d\n%lf\n%lf\n%lf\n", &k, &minE, &maxE, &midE), 4) << text;
  EXPECT_EQ(Count(text, "\n"), 4u);
  EXPECT_GE(k, 55);  // the merge keeps the scale of log2 exposure only roughly
  EXPECT_LE(k, 75);
  EXPECT_LT(minE, midE);
  EXPECT_LT(midE, maxE);
  RunInProcess(args({"-vig", "-exr", exr2}));
  RasterImage a, b;
  ASSERT_EQ(a.Read(exr1.c_str()), 0u);
  ASSERT_EQ(b.Read(exr2.c_str()), 0u);
  // The correction subtracts k/100 F: at the frame's top left the values rise by 1.4329 k/100.
  EXPECT_NEAR(b.GetPixelARGBFP64(0, 0).g - a.GetPixelARGBFP64(0, 0).g, 1.4329 * k / 100, 0.01);
}

// "-vignette" on an OpenEXR image: the profile subtracted with the strength given, and the
// lines it prints without "-v".
TEST(ShotVignette, RemovesTheProfile) {
  TempDir dir;
  const std::string in = dir.File("in.exr"), out = dir.File("out.exr"), tif = dir.File("out.tif");
  RasterImage image;
  FillImage(image, 64, 48, [](uint32_t x, uint32_t) { return 0.25 + x * 0.01; });
  ASSERT_EQ(image.Write(in.c_str(), "exr"), 0u);
  const ProgramRun run = RunConverter({"-vignette", in, "x", "-vig", "50", "-exr", out, "-tiff", tif});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Removing vignetting... 0.500000\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Computing LDR... -10.000000 -> 0.000000 -> 10.000000 8Bit\n"), std::string::npos) << run.out;
  RasterImage result;
  ASSERT_EQ(result.Read(out.c_str()), 0u);
  for (uint32_t x : {0u, 31u, 63u}) {
    const double expected = 0.25 + x * 0.01 - 0.5 * VignettingProfile(x, 20);
    EXPECT_NEAR(result.GetPixelARGBFP64(int32_t(x), 20).r, expected, 2e-3 * std::fabs(expected));  // half floats
  }
  const std::string info = ToolOutput({"/usr/bin/tiffinfo", tif});
  EXPECT_NE(info.find("Bits/Sample: 8\n"), std::string::npos) << info;
  // Without "-vig" the whole profile; without a source nothing at all.
  const ProgramRun full = RunConverter({"-vignette", "-i", in, "-exr", out});
  EXPECT_EQ(full.out, "Removing vignetting... 1.000000\n");
  const ProgramRun none = RunConverter({"-tiff", tif, "-vignette"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "ShotConverter: -vignette needs an HDR image: -vignette -i <image>.\n");
}

}  // namespace

namespace {

// A scene over about 12 stops with a fine texture and black and white specks, photographed at
// 1, 4, 16 and 64 ms through z = 255 (E t)^(1/2.2): 64 x 48 TIFF photos "p0.tif" .. "p3.tif".
std::vector<std::string> WriteTexturedSeries(const TempDir& dir) {
  const uint32_t W = 64, H = 48;
  std::vector<std::string> paths;
  for (double t : {1.0, 4.0, 16.0, 64.0}) {
    paths.push_back(dir.File("p" + std::to_string(paths.size()) + ".tif"));
    const bool written = WriteRgbImage(paths.back(), W, H, [&](uint32_t x, uint32_t y) -> uint32_t {
      if ((x * 13 + y * 7) % 97 == 0) return 0;
      if ((x * 5 + y * 11) % 89 == 0) return 0xFFFFFF;
      uint32_t n = x * 374761393u + y * 668265263u;
      n = (n ^ (n >> 13)) * 1274126177u;
      const double texture = ((n >> 16) & 0xFF) / 255.0 - 0.5;
      const double e = -12.0 * (0.6 * x / W + 0.4 * y / H) + 2 + 0.4 * texture;
      uint32_t c = 0;
      for (int k = 0; k < 3; ++k)
        c = c << 8 | uint32_t(std::lround(255.0 * std::pow(std::min(std::exp2(e - 0.15 * k) * t / 8.0, 1.0), 1 / 2.2)));
      return c;
    });
    if (!written) return {};
  }
  return paths;
}

// One processor this process may run on ("0" when none can be told).
std::string OneProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) return std::to_string(c);
  return "0";
}

// The float values of an OpenEXR file as our reader gives them.
std::vector<float> ExrValues(const std::string& path) {
  RasterImage image;
  std::vector<float> values;
  if (image.Read(path.c_str()) != 0) return values;
  for (uint32_t y = 0; y < image.GetHeight(); ++y)
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
      const pixel_argbfp64 p = image.GetPixelARGBFP64(int32_t(x), int32_t(y));
      values.insert(values.end(), {float(p.r), float(p.g), float(p.b), float(p.a)});
    }
  return values;
}

}  // namespace

// The outputs of a textured series as the converter made them before its merge and tone
// mapping were spread over the processors and took their table forms (tests/reference/hdr):
// the same TIFF pixels (ImageMagick counts no differing pixel), the same OpenEXR values, the
// same console lines; on one processor and on all of them.
TEST(ShotHdrReference, OutputsAsBefore) {
  TempDir dir;
  const std::vector<std::string> photos = WriteTexturedSeries(dir);
  ASSERT_EQ(photos.size(), 4u);
  const std::string tmc = dir.File("crc.tmc");
  ASSERT_TRUE(WriteText(tmc, SeriesCurveFile()));
  const std::string reference = std::string(TARVEN_SOURCE_DIR) + "/App/ShotConverter/tests/reference/hdr/";
  std::vector<std::string> series = {"-tmc", tmc};
  const char* times[] = {"1", "4", "16", "64"};
  for (size_t i = 0; i < photos.size(); ++i) series.insert(series.end(), {"-i", photos[i], "-t", times[i]});
  struct Run {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> outputs;  // (written, reference)
    std::string lines;  // standard output
  };
  const std::string statuses = "Preparing tone mapping\nPass 1: Image 1 done\nPass 1: Image 2 done\nPass 1: Image 3 done\n"
                               "Pass 1: Image 4 done\nComputing HDR\nFlushing Buffers\n";
  const std::string mapped = "Compressing\nDownsampling\n";
  for (const std::string& processors : {OneProcessor(), std::string()}) {
    const std::string h = dir.File("h" + processors), v = dir.File("v" + processors), n = dir.File("n" + processors);
    std::vector<Run> runs = {
        {{"-createhdr", "-exr", h + ".exr", "-tiff16", h + "16.tif", "-tiff", h + "8.tif"},
         {{h + ".exr", "merged.exr"}, {h + "16.tif", "merged16.tif"}, {h + "8.tif", "merged8.tif"}},
         statuses + mapped + mapped},
        {{"-createhdr", "-vig", "-tiff16", v + "16.tif", "-tiff", v + "8.tif"},
         {{v + "16.tif", "vignetting16.tif"}, {v + "8.tif", "vignetting8.tif"}},
         ""},
        {{"-vignette", "-i", reference + "merged.exr", "-vig", "40", "-tiff16", n + "16.tif", "-tiff", n + "8.tif"},
         {{n + "16.tif", "vignette16.tif"}, {n + "8.tif", "vignette8.tif"}},
         "Removing vignetting... 0.400000\n" + mapped +
             "Computing LDR... -10.000000 -> 0.000000 -> 10.000000 8Bit\n" + mapped},
    };
    runs[1].args.insert(runs[1].args.begin() + 1, series.begin(), series.end());
    runs[0].args.insert(runs[0].args.begin() + 1, series.begin(), series.end());
    for (const Run& r : runs) {
      std::vector<std::string> argv = {"/usr/bin/taskset", "-c", processors, std::string(TARVEN_BIN_DIR) + "/ShotConverter"};
      if (processors.empty()) argv.erase(argv.begin(), argv.begin() + 3);
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      std::string out;
      int code = -1;
      ASSERT_TRUE(RunTool(argv, out, code)) << r.args[0];
      EXPECT_EQ(code, 0) << r.args[0];
      if (!r.lines.empty()) {
        EXPECT_EQ(out, r.lines) << r.args[0] << " on processors '" << processors << "'";
      }
      for (const auto& [written, ref] : r.outputs) {
        if (ref.ends_with(".exr")) {
          const std::vector<float> got = ExrValues(written), want = ExrValues(reference + ref);
          ASSERT_FALSE(want.empty());
          EXPECT_TRUE(got == want) << written;
          continue;
        }
        std::string differing;
        ASSERT_TRUE(RunTool({"/usr/bin/compare", "-metric", "AE", reference + ref, written, "null:"}, differing, code));
        EXPECT_EQ(differing, "0") << written << " against " << ref;
        EXPECT_EQ(Dimensions(written), "64x48");
      }
    }
  }
}

// The TIFF images are written beside the OpenEXR file only when no two outputs can be one
// file: one file named twice (by the same name, or through a symbolic link, which the writers
// follow) still ends with the later output, as when the outputs were written one after the
// other.
TEST_F(ShotHdr, OneFileNamedTwiceKeepsTheLaterOutput) {
  const std::string same = dir.File("same.out"), linked = dir.File("linked.tif");
  ASSERT_EQ(RunConverter(Args({"2.5", "10", "40"}, {"-exr", same, "-tiff16", same})).exitCode, 0);
  EXPECT_NE(ToolOutput({"/usr/bin/tiffinfo", same}).find("Bits/Sample: 16\n"), std::string::npos);
  ASSERT_TRUE(WriteText(dir.File("target.exr"), "old"));
  ASSERT_EQ(symlink(dir.File("target.exr").c_str(), linked.c_str()), 0);
  ASSERT_EQ(RunConverter(Args({"2.5", "10", "40"}, {"-exr", dir.File("target.exr"), "-tiff", linked})).exitCode, 0);
  EXPECT_NE(ToolOutput({"/usr/bin/tiffinfo", dir.File("target.exr")}).find("Bits/Sample: 8\n"), std::string::npos);
}
