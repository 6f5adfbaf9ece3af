// "-rectdistort": the plane extent and output size, and the program on real files: an ideal
// pinhole lens gives the input back (ImageMagick's PSNR), a lens of 180 degrees is refused.
#include <gtest/gtest.h>

#include <cmath>

#include "OpticModel/OpticModel.h"
#include "ShotConverter/RectDistort.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

// A lens whose border points look at the plane points (1, y, z) with y from left to right
// and z from top to bottom across the image; dx of one border point can be set.
class PlaneLens : public OpticModel {
 public:
  PlaneLens(double l, double r, double t, double b) : m_L(l), m_R(r), m_T(t), m_B(b) {}
  bool ImageToDirection(double x, double y, double& dx, double& dy, double& dz) override {
    if (m_Unmapped && x == 0 && y == 0) return false;
    dx = (x == 1 && y == 1) ? m_CornerDx : 1.0;
    dy = (m_L + (m_R - m_L) * x) * dx;
    dz = (m_T + (m_B - m_T) * y) * dx;
    return true;
  }
  bool ImageToAngles(double, double, double&, double&) override { return false; }
  bool DirectionToImage(double, double, double, double&, double&) override { return false; }
  bool AnglesToImage(double, double, double&, double&) override { return false; }
  const char* GetTypeName() override { return "plane"; }
  bool PrepareProjection() override { return true; }
  double m_CornerDx = 1.0;
  bool m_Unmapped = false;  // the top left corner lies outside the lens' field

 private:
  double m_L, m_R, m_T, m_B;
};

TEST(ShotRectGeometry, ExtentAndOutputSize) {
  PlaneLens lens(-0.60, 0.58, 0.45, -0.44);
  PlaneExtent extent;
  ASSERT_TRUE(MeasureLensExtent(lens, extent));
  EXPECT_DOUBLE_EQ(extent.L, -0.60);
  EXPECT_DOUBLE_EQ(extent.R, 0.60);
  EXPECT_DOUBLE_EQ(extent.T, 0.45);
  EXPECT_DOUBLE_EQ(extent.B, -0.45);
  struct Case {
    double scale;
    uint32_t w, h;
  };
  for (const Case& c : {Case{1, 4001, 3001}, Case{0.5, 2001, 1501}, Case{2, 8001, 6001}}) {
    double step = 0;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(RectOutputSize(extent, 4000, 3000, c.scale, step, w, h));
    EXPECT_NEAR(step, 0.0003 / c.scale, 1e-15);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
  double step = 0;
  uint32_t w = 0, h = 0;
  for (double scale : {0.0, -1.0, double(NAN), double(INFINITY)}) EXPECT_FALSE(RectOutputSize(extent, 4000, 3000, scale, step, w, h));
  ASSERT_TRUE(RectOutputSize(extent, 4000, 3000, 1e-300, step, w, h));  // a tiny scale: one pixel
  EXPECT_EQ(w * h, 1u);
  // At most 2^28 pixels: scale 4 gives 16001 x 12001, scale 5 would give 20001 x 15001.
  double wanted = 0;
  EXPECT_TRUE(RectOutputSize(extent, 4000, 3000, 4, step, w, h, &wanted));
  EXPECT_EQ(wanted, 16001.0 * 12001.0);
  EXPECT_FALSE(RectOutputSize(extent, 4000, 3000, 5, step, w, h, &wanted));
  EXPECT_EQ(wanted, 20001.0 * 15001.0);
  // A corner outside the lens' field takes no part.
  PlaneLens cut(-0.7, 0.5, 0.45, -0.4);
  cut.m_Unmapped = true;
  ASSERT_TRUE(MeasureLensExtent(cut, extent));
  EXPECT_DOUBLE_EQ(extent.L, -0.7);  // from the two other left points
  EXPECT_DOUBLE_EQ(extent.R, 0.7);
  EXPECT_DOUBLE_EQ(extent.T, 0.45);
  // A border point at 90 degrees or more from the axis has no place on the plane.
  for (double dx : {0.0, -0.2, double(NAN)}) {
    lens.m_CornerDx = dx;
    EXPECT_FALSE(MeasureLensExtent(lens, extent)) << dx;
  }
}

class ShotRect : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteRgbImage(source, 320, 240, Smooth));
    ASSERT_TRUE(WriteText(pinhole, CalibFile("<OPTIC_MODEL revision=\"4\" type=\"rectilinear\" FLENGTH=\"8\">"
                                             "<sensor_size width=\"6.4\" height=\"4.8\"/></OPTIC_MODEL>")));
  }
  TempDir dir;
  std::string source = dir.File("s.tif"), pinhole = dir.File("pinhole.tmc"), out = dir.File("r.tif");
};

// An ideal pinhole lens maps the picture onto itself: the output (one pixel larger, the
// extent's last step) matches the input.
TEST_F(ShotRect, PinholeLensGivesThePictureBack) {
  const ProgramRun run = RunConverter({"-rectdistort", "-i", source, "-o", out, "-tmc", pinhole});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Dimensions(out), "321x241");
  const std::string cropped = dir.File("c.tif");
  ToolOutput({"/usr/bin/convert", out, "-crop", "320x240+0+0", "+repage", cropped});
  std::string psnr;
  int code = 0;
  RunTool({"/usr/bin/compare", "-metric", "PSNR", cropped, source, "null:"}, psnr, code);
  EXPECT_GT(std::atof(psnr.c_str()), 35.0) << psnr;

  // Half the scale, half the sides; a quarter turn first exchanges them.
  RunInProcess({"-rectdistort", "-i", source, "-o", out, "-tmc", pinhole, "-scale", "0.5"});
  EXPECT_EQ(Dimensions(out), "161x121");
  const std::string turned = dir.File("t.tif");
  const std::string log = RunInProcess({"-rectdistort", "-i", source, "-o", turned, "-tmc", pinhole, "-orientation90", "-v"});
  EXPECT_NE(log.find("Rotating 90deg CCW...OK\nLoaded Image Size 240x320\n"), std::string::npos) << log;
  // The lens keeps its landscape extent: the step follows the turned picture's width.
  EXPECT_EQ(Dimensions(turned), "428x321");
}

// A lens whose centre lies off the picture's middle: the symmetric extent reaches past the
// picture on one side, which stays black. A fisheye of 180 degrees cannot be shown on a plane
// and is refused.
TEST_F(ShotRect, BorderAndWideLenses) {
  const std::string offCentre = dir.File("off.tmc"), wide = dir.File("wide.tmc");
  ASSERT_TRUE(WriteText(offCentre, CalibFile("<OPTIC_MODEL revision=\"4\" type=\"rectilinear\"><fov width=\"90\" "
                                             "height=\"70\"/><center v0=\"0.6\" v1=\"0.5\"/></OPTIC_MODEL>")));
  ASSERT_TRUE(WriteText(wide, CalibFile("<OPTIC_MODEL revision=\"4\" type=\"equidistant\"><fov width=\"200\" height=\"150\"/>"
                                        "</OPTIC_MODEL>")));
  ASSERT_EQ(RunConverter({"-rectdistort", "-i", source, "-o", out, "-tmc", offCentre}).exitCode, 0);
  RasterImage image;
  ASSERT_EQ(image.Read(out.c_str()), 0u);
  const int32_t w = int32_t(image.GetWidth()), h = int32_t(image.GetHeight());
  auto sum = [&](int32_t x, int32_t y) {
    const pixel_argb8 p = image.GetPixelARGB8(x, y);
    return p.r + p.g + p.b;
  };
  // The extent is made symmetric about the lens' centre at 0.6 of the width: the right part
  // lies outside the picture.
  EXPECT_EQ(sum(w - 3, h / 2), 0);
  EXPECT_EQ(sum(w * 9 / 10, h / 2), 0);
  EXPECT_GT(sum(2, h / 2), 0);
  EXPECT_GT(sum(w / 2, h / 2), 0);

  const std::string log = RunInProcess({"-rectdistort", "-i", source, "-o", dir.File("w.tif"), "-tmc", wide, "-v"});
  EXPECT_NE(log.find("The lens border cannot be shown on a plane (180 degrees or more).\n"), std::string::npos) << log;
  EXPECT_FALSE(FileExists(dir.File("w.tif")));
}

// An output beyond 2^28 pixels is no picture a user means: refused at once with the size
// asked for, instead of minutes of work (or "Could not write" after a failed allocation).
TEST_F(ShotRect, OutputSizeIsBounded) {
  const ProgramRun run = RunConverter({"-rectdistort", "-i", source, "-o", out, "-tmc", pinhole, "-scale", "200"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "ShotConverter: Output image too large: 3072112001 pixels at -scale 200, at most 268435456 are "
                     "made (a smaller -scale makes a smaller image); nothing written to " + out + ".\n");
  EXPECT_FALSE(FileExists(out));
}

TEST_F(ShotRect, Refusals) {
  const std::string noLens = dir.File("nolens.tmc");
  ASSERT_TRUE(WriteText(noLens, CalibFile("<META revision=\"1\"><date/></META>")));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-rectdistort"}, "No calibration file.\n"},
      {{"-rectdistort", "-tmc", pinhole, "-i", source}, ""},
      {{"-rectdistort", "-tmc", pinhole, "-i", source, "-o", out, "-scale", "0"}, "Invalid scale 0.000000.\n"},
      {{"-rectdistort", "-tmc", pinhole, "-i", source, "-o", out, "-scale", "-2"}, "Invalid scale -2.000000.\n"},
      {{"-rectdistort", "-tmc", dir.File("missing.tmc"), "-i", source, "-o", out}, "Loading TMC... FAILED\n"},
      {{"-rectdistort", "-tmc", noLens, "-i", source, "-o", out}, "NO LENS CALIBRATION FOUND\n"},
      {{"-rectdistort", "-tmc", pinhole, "-i", dir.File("missing.tif"), "-o", out}, "Image could not be loaded.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("-v");
    const std::string log = RunInProcess(args);
    const std::string tail = log.substr(log.find("reserved.\n\n") + 11);
    if (c.message.empty())
      EXPECT_EQ(tail, "") << log;
    else
      EXPECT_NE(tail.find(c.message), std::string::npos) << c.message << "\n" << log;
    EXPECT_FALSE(FileExists(out)) << c.message;
  }
}

}  // namespace
