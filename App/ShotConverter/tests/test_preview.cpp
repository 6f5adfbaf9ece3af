// "-small" and "-convert" as the panorama library and users run them.
#include <gtest/gtest.h>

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

// An unreadable source still leaves a black 4 x 4 JPEG and exit code 0, and says so.
TEST(ShotSmall, UnreadableSourceGivesTheBlackPlaceholder) {
  TempDir dir;
  ASSERT_TRUE(WriteText(dir.File("broken.jpg"), "not a picture"));
  const ProgramRun run = RunConverter({"-small", "-i", dir.File("broken.jpg"), "-o", dir.File("p.jpg"), "-orientation90"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Image could not be loaded. Creating black 4x4 square.\n");
  EXPECT_EQ(Dimensions(dir.File("p.jpg")), "4x4");
  EXPECT_EQ(ToolOutput({"/usr/bin/identify", "-format", "%[fx:maxima]", dir.File("p.jpg")}), "0");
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

}  // namespace
