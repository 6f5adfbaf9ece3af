// "-small" and "-convert" as the panorama library and users run them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "ShotConverter/ShotConverter.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

TEST(ShotSmall, DivisorTable) {
  struct Case {
    unsigned w, h, d;
  };
  const Case cases[] = {{4000, 3000, 4}, {4608, 3456, 5}, {2048, 1536, 2}, {2049, 1000, 2},
                        {1010, 700, 1},  {1024, 1024, 1}, {1025, 10, 2},   {10, 3073, 3}, {10, 3076, 4}};
  for (const Case& c : cases) EXPECT_EQ(PreviewDivisor(c.w, c.h), c.d) << c.w << "x" << c.h;
}

// Preview sizes checked with ImageMagick: the divisor keeps both sides at most 1024.
TEST(ShotSmall, SizesOfThePreview) {
  TempDir dir;
  struct Case {
    uint32_t w, h;
    const char* expected;
  };
  const Case cases[] = {{4608, 3456, "921x691"}, {2049, 1000, "1024x500"}, {1010, 700, "1010x700"}, {1000, 1000, "1000x1000"}};
  for (const Case& c : cases) {
    const std::string source = dir.File("s.tif"), preview = dir.File("s_lowres.jpg");
    ASSERT_TRUE(WriteRgbImage(source, c.w, c.h, Smooth));
    const ProgramRun run = RunConverter({"-small", "-i", source, "-o", preview, "-orientation0"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Dimensions(preview), c.expected);
  }
}

// The box filter averages what falls into each preview pixel: a preview of a picture of
// 4 x 4 pixel blocks is the blocks' colours.
TEST(ShotSmall, BoxAveragesEachBlock) {
  TempDir dir;
  auto blocks = [](uint32_t x, uint32_t y) { return ((x / 4 + y / 4) % 2) ? 0xF0A050u : 0x204080u; };
  ASSERT_TRUE(WriteRgbImage(dir.File("b.tif"), 4000, 3000, [&](uint32_t x, uint32_t y) {
    // Each 4 x 4 block holds two colours half and half; its mean is the mid colour.
    return (x % 4 < 2) ? blocks(x, y) : 0x000000u;
  }));
  ASSERT_EQ(RunConverter({"-small", "-i", dir.File("b.tif"), "-o", dir.File("b.jpg")}).exitCode, 0);
  EXPECT_EQ(Dimensions(dir.File("b.jpg")), "1000x750");
  // Mean of the whole preview: half of each block colour, averaged.
  const std::string mean = ToolOutput({"/usr/bin/convert", dir.File("b.jpg"), "-format",
                                       "%[fx:int(255*mean.r+0.5)] %[fx:int(255*mean.g+0.5)] %[fx:int(255*mean.b+0.5)]", "info:"});
  int r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(mean.c_str(), "%d %d %d", &r, &g, &b), 3) << mean;
  EXPECT_NEAR(r, (0xF0 + 0x20) / 4, 2);
  EXPECT_NEAR(g, (0xA0 + 0x40) / 4, 2);
  EXPECT_NEAR(b, (0x50 + 0x80) / 4, 2);
}

// The orientation options against ImageMagick's rotation of the same picture.
TEST(ShotSmall, OrientationTurnsLandscapePictures) {
  TempDir dir;
  const std::string source = dir.File("o.tif");
  ASSERT_TRUE(WriteRgbImage(source, 400, 300, [](uint32_t x, uint32_t y) {
    return (x < 100 && y < 50) ? 0xFFFFFFu : (x > 300 && y > 250) ? 0xFF0000u : Smooth(x, y);
  }));
  struct Case {
    const char* option;
    const char* rotate;  // ImageMagick's clockwise rotation
    const char* size;
  };
  const Case cases[] = {{"-orientation90", "270", "300x400"},
                        {"-orientation180", "180", "400x300"},
                        {"-orientation270", "90", "300x400"},
                        {"-orientation0", "0", "400x300"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string preview = dir.File(std::string(c.option) + ".jpg"), expected = dir.File("expected.png");
    ASSERT_EQ(RunConverter({"-small", "-i", source, "-o", preview, c.option}).exitCode, 0);
    EXPECT_EQ(Dimensions(preview), c.size);
    ASSERT_FALSE(ToolOutput({"/usr/bin/convert", source, "-rotate", c.rotate, expected}).empty() &&
                 !FileExists(expected));
    std::string psnr;
    int code = 0;
    RunTool({"/usr/bin/compare", "-metric", "PSNR", preview, expected, "null:"}, psnr, code);
    EXPECT_GT(std::atof(psnr.c_str()), 35.0) << psnr;
  }
  // A portrait picture stays upright for a quarter turn, and turns for a half turn.
  const std::string portrait = dir.File("p.tif");
  ASSERT_TRUE(WriteRgbImage(portrait, 300, 400, Smooth));
  for (const char* option : {"-orientation270", "-orientation180"}) {
    ASSERT_EQ(RunConverter({"-small", "-i", portrait, "-o", dir.File("p.jpg"), option}).exitCode, 0);
    EXPECT_EQ(Dimensions(dir.File("p.jpg")), "300x400") << option;
  }
}

// An unreadable source still leaves a black 4 x 4 JPEG and exit code 0, and says why on
// standard error; the verbose line of the design stays.
TEST(ShotSmall, UnreadableSourceGivesTheBlackPlaceholder) {
  TempDir dir;
  ASSERT_TRUE(WriteText(dir.File("broken.jpg"), "not a picture"));
  ASSERT_TRUE(MakeOld(dir.File("broken.jpg")));
  const ProgramRun run = RunConverter({"-small", "-i", dir.File("broken.jpg"), "-o", dir.File("p.jpg"), "-orientation90"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ShotConverter: Could not read " + dir.File("broken.jpg") +
                         ": no reader takes its content (not a picture it knows, or damaged). The preview " +
                         dir.File("p.jpg") + " is a black 4 x 4 picture.\n");
  EXPECT_EQ(Dimensions(dir.File("p.jpg")), "4x4");
  EXPECT_EQ(ToolOutput({"/usr/bin/identify", "-format", "%[fx:maxima]", dir.File("p.jpg")}), "0");
  const ProgramRun verbose = RunConverter({"-small", dir.File("broken.jpg"), dir.File("q.jpg"), "-v"});
  EXPECT_NE(verbose.out.find("Image could not be loaded. Creating black 4x4 square.\n"), std::string::npos);
  EXPECT_EQ(Dimensions(dir.File("q.jpg")), "4x4");
}

// Option words are never taken for paths: the photo stays, the preview is made from it.
TEST(ShotSmall, OptionWordsAreNeverPaths) {
  TempDir dir;
  const std::string photo = dir.File("photo.jpg");
  ASSERT_TRUE(WriteRgbImage(photo, 64, 48, Smooth, "jpg"));
  const std::string before = ReadText(photo);
  struct Case {
    std::vector<std::string> args;
    const char* size;
  };
  const Case cases[] = {
      {{"-small", "-orientation90", photo, dir.File("a.jpg")}, "48x64"},
      {{"-small", "-v", photo, dir.File("b.jpg")}, "64x48"},
      {{"-small", photo, "-orientation270", dir.File("c.jpg")}, "48x64"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunConverter(c.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "") << c.args[1];
    EXPECT_EQ(Dimensions(c.args.back()), c.size) << c.args[1];
    EXPECT_EQ(ReadText(photo), before) << c.args[1];
  }
  // Only one path after the options: no target, nothing written.
  const ProgramRun one = RunConverter({"-small", "-orientation90", photo});
  EXPECT_NE(one.err.find("-small needs a source and a target"), std::string::npos) << one.err;
  EXPECT_EQ(ReadText(photo), before);
}

// No command writes over a file that the same run reads, under any of its names.
TEST(ShotProgram, NeverWritesOverItsInput) {
  TempDir dir;
  const std::string photo = dir.File("p.jpg"), broken = dir.File("broken.jpg"), link = dir.File("link.jpg");
  const std::string tmc = dir.File("crc.tmc"), exr = dir.File("h.exr");
  ASSERT_TRUE(WriteRgbImage(photo, 64, 48, Smooth, "jpg"));
  ASSERT_TRUE(WriteText(broken, "a damaged photo"));
  ASSERT_TRUE(MakeOld(broken));
  ASSERT_EQ(symlink(photo.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteText(tmc, CalibFile(CurveSection([](int v) { return 2.2 * std::log2(std::max(v, 1) / 255.0); }))));
  RasterImage hdr;
  ASSERT_EQ(hdr.Create(32, 24, Colormodel::ARGBFP64), 0u);
  ASSERT_EQ(hdr.Write(exr.c_str(), "exr"), 0u);
  const std::vector<std::string> files = {photo, broken, tmc, exr};
  std::vector<std::string> contents;
  for (const std::string& f : files) contents.push_back(ReadText(f));
  const std::vector<std::vector<std::string>> cases = {
      {"-small", "-i", photo, "-o", photo},
      {"-small", photo, link},
      {"-small", "-i", broken, "-o", broken},  // would become the black placeholder
      {"-convert", "-i", photo, "-o", link},
      {"-target", "-i", photo, "-o", photo},
      {"-createhdr", "-tmc", tmc, "-i", photo, "-t", "10", "-exr", photo},
      {"-createhdr", "-tmc", tmc, "-i", photo, "-t", "10", "-tiff", tmc},
      {"-createhdr", "-tmc", tmc, "-i", photo, "-t", "10", "-vig", "-vigout", link},
      {"-vignette", "-i", exr, "-exr", exr},
      {"-vignette", "-i", exr, "-tiff16", "\"" + exr + "\""},
  };
  for (const std::vector<std::string>& args : cases) {
    const ProgramRun run = RunConverter(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.err.find("is also read by this run"), std::string::npos) << args[0] << " " << args.back() << "\n" << run.err;
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ReadText(files[i]), contents[i]) << args[0] << " " << files[i];
  }
}

// Missing paths write nothing; the positional form and quoted paths work.
TEST(ShotSmall, PathsFromTheCommandLine) {
  TempDir dir;
  const std::string source = dir.File("s.tif");
  ASSERT_TRUE(WriteRgbImage(source, 64, 48, Smooth));
  const std::string out = dir.File("out.jpg");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-small", "-i", source}, {"-o", out, "-small", source}, {"-small", "-o"}}) {
    const ProgramRun run = RunConverter(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(FileExists(out));
  }
  ASSERT_EQ(RunConverter({"x", "-small", "\"" + source + "\"", "\"" + out + "\""}).exitCode, 0);
  EXPECT_EQ(Dimensions(out), "64x48");
}

// "-convert" writes an uncompressed TIFF of the picture as it is (tiffinfo, and ImageMagick
// finds no pixel changed); a source that no loader reads leaves nothing. The PNG takes the
// platform loader after the native reader gave up (its pauses are recorded, not slept).
TEST(ShotConvert, WritesTheTiff) {
  TempDir dir;
  ASSERT_TRUE(WriteRgbImage(dir.File("s.tif"), 123, 45, Smooth));
  ASSERT_FALSE(ToolOutput({"/usr/bin/convert", dir.File("s.tif"), dir.File("s.png")}).empty() && !FileExists(dir.File("s.png")));
  const ProgramRun run = RunConverter({"-convert", "-i", dir.File("s.tif"), "-o", dir.File("a.tif"), "-v"});
  EXPECT_NE(run.out.find("Writing output to " + dir.File("a.tif") + "...done\n"), std::string::npos) << run.out;
  const std::string info = ToolOutput({"/usr/bin/tiffinfo", dir.File("a.tif")});
  EXPECT_NE(info.find("Image Width: 123 Image Length: 45"), std::string::npos) << info;
  EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos);
  EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos);
  EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos);

  const std::string log = RunInProcess({"-convert", "-i", dir.File("s.png"), "-o", dir.File("b.tif"), "-v"});
  EXPECT_NE(log.find("WIC load attempt... OK\n"), std::string::npos) << log;
  std::string ae;
  int code = 0;
  RunTool({"/usr/bin/compare", "-metric", "AE", dir.File("b.tif"), dir.File("s.png"), "null:"}, ae, code);
  EXPECT_EQ(ae, "0");

  ASSERT_TRUE(WriteText(dir.File("x.png"), "nothing"));
  RunInProcess({"-convert", dir.File("x.png"), dir.File("c.tif")});
  EXPECT_FALSE(FileExists(dir.File("c.tif")));
}

// What failed is said: a picture TIFF cannot hold, a folder that is not there.
TEST(ShotConvert, SaysWhatFailed) {
  TempDir dir;
  RasterImage hdr;
  ASSERT_EQ(hdr.Create(16, 8, Colormodel::ARGBFP64), 0u);
  ASSERT_EQ(hdr.Write(dir.File("h.exr").c_str(), "exr"), 0u);
  ASSERT_TRUE(WriteRgbImage(dir.File("s.tif"), 16, 8, Smooth));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-convert", dir.File("h.exr"), dir.File("h.tif")},
       "Could not write " + dir.File("h.tif") + ": the picture has floating-point samples, which the TIFF writer does not take.\n"},
      {{"-convert", dir.File("s.tif"), dir.File("none/c.tif")},
       "Could not write " + dir.File("none/c.tif") + ": its folder does not exist.\n"},
      {{"-small", dir.File("s.tif"), dir.Path()}, "Could not write " + dir.Path() + ": it is a folder.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunConverter(c.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "ShotConverter: " + c.error);
  }
  EXPECT_FALSE(FileExists(dir.File("h.tif")));
}

}  // namespace
