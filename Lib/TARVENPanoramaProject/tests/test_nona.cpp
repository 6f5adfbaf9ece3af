// RenderImage against an outside renderer: hugin-tools' nona renders the same one-tile and
// two-tile projects, written by the test as .pto files, into the same equirectangular frame.
// ImageMagick's compare measures the RMSE inside the tiles; the positions of a vertical and a
// horizontal edge of the scene are found in both panoramas and against the geometry.
//
// Frames. nona's pixel X looks at yaw (X + 0.5 - W/2) 360 / W and places a rectilinear image
// of width w and field of view v with the focal length w / (2 tan(v/2)) pixels, centred at
// (w - 1) / 2. The project's field of view is therefore shifted by half a pixel (pan from
// 180 / W, tilt from 60 - 60 / H down over 120 degrees), nona's yaw is the tile's pan less
// 180, and nona's field of view makes its focal length the tile's (w - 1) / (2 tan(fov_x / 2)).
//
// Tolerances: inside the tiles the normalised RMSE stays below 0.01 (2.5 of 255; about 0.004
// is usual). The edges lie within 0.35 pixels of the geometry in both panoramas and within 0.3
// pixels of each other: the blending kernel is steeper than nona's interpolator, which moves
// the half-way crossing of a pixel-averaged edge by up to a quarter of a pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "RenderSupport.h"
#include "TestSupport.h"

using namespace rendertest;

namespace {

constexpr const char* kNona = "/usr/bin/nona";
constexpr uint32_t kW = 2880, kH = 960;  // 0.125 degrees per pixel, tilts 60 .. -60
constexpr double kStep = 0.125;
constexpr double kRedEdgePan = 183.3, kGreenEdgeTilt = 4.1;

// The scene: red steps at pan 183.3, green at tilt 4.1, blue varies smoothly.
Rgb Scene(double pan, double tilt) {
  return Rgb{pan < kRedEdgePan ? 40.0 : 220.0, tilt > kGreenEdgeTilt ? 200.0 : 60.0,
             128 + 100 * std::sin(4 * pan * kRad) * std::cos(3 * tilt * kRad)};
}

struct Camera {
  double pan, tilt, fovX, fovY;
  uint32_t w, h;
};

// A camera with square pixels: the vertical field of view follows the horizontal one.
Camera MakeCamera(double pan, double tilt, double fovX, uint32_t w, uint32_t h) {
  const double fovY = 2 * std::atan((h - 1.0) / (w - 1.0) * std::tan(fovX / 2 * kRad)) / kRad;
  return Camera{pan, tilt, fovX, fovY, w, h};
}

// The picture of an ideal rectilinear camera: the point x, y of the picture sees the point
// (u, v) of its image plane, u = x / (w - 1) - 0.5, in the camera's frame turned back into
// the world.
Rgb CameraSees(const Camera& c, double x, double y) {
  const double u = x / (c.w - 1.0) - 0.5, v = y / (c.h - 1.0) - 0.5;
  const double right = u * 2 * std::tan(c.fovX / 2 * kRad), down = v * 2 * std::tan(c.fovY / 2 * kRad);
  const double T = c.tilt * kRad;
  // forward (1, 0, 0), right (0, 1, 0), up (0, 0, 1) in the camera frame, tilted up by T.
  const double fx = std::cos(T) + down * std::sin(T), fz = std::sin(T) - down * std::cos(T);
  const double pan = c.pan + std::atan2(right, fx) / kRad;
  const double tilt = std::atan2(fz, std::hypot(fx, right)) / kRad;
  return Scene(pan, tilt);
}

// A pixel is the mean of 4 x 4 points over its area, so that the edges of the scene keep
// their position within a quarter of a pixel.
Rgb CameraPixel(const Camera& c, uint32_t x, uint32_t y) {
  Rgb sum{0, 0, 0};
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const Rgb s = CameraSees(c, x + (i + 0.5) / 4 - 0.5, y + (j + 0.5) / 4 - 0.5);
      sum.r += s.r / 16;
      sum.g += s.g / 16;
      sum.b += s.b / 16;
    }
  return sum;
}

std::string Pto(const std::vector<std::pair<Camera, std::string>>& images) {
  std::string out = "p f2 w" + std::to_string(kW) + " h" + std::to_string(kH) + " v360 n\"TIFF\"\nm i0\n";
  for (const auto& [c, file] : images) {
    const double v = 2 * std::atan(c.w / (c.w - 1.0) * std::tan(c.fovX / 2 * kRad)) / kRad;
    char line[512];
    std::snprintf(line, sizeof line, "i w%u h%u f0 v%.12f r0 p%.12f y%.12f n\"%s\"\n", c.w, c.h, v, c.tilt,
                  c.pan - 180.0, file.c_str());
    out += line;
  }
  return out;
}

// The picture as rows of r, g, b bytes, decoded by ImageMagick.
std::vector<uint8_t> Pixels(const std::string& path) {
  const std::string bytes = panotest::Run("/usr/bin/convert '" + path + "' -alpha off -depth 8 rgb:- 2>/dev/null");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Where a line of samples first crosses `level`, interpolated linearly; -1 when it does not.
double Crossing(const std::vector<double>& line, double level) {
  for (size_t i = 0; i + 1 < line.size(); ++i)
    if ((line[i] - level) * (line[i + 1] - level) <= 0 && line[i] != line[i + 1])
      return i + (level - line[i]) / (line[i + 1] - line[i]);
  return -1;
}

double PixelX(double pan) { return pan / kStep - 0.5; }
double PixelY(double tilt) { return (60 - tilt) / kStep - 0.5; }

class PanoNona : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!panotest::HaveTool(kNona))
      GTEST_SKIP() << "hugin-tools (nona) is not installed; the benchmark set-up installs it "
                      "(bench/TARVENPanoramaProject/bench_render.sh)";
    InitGlobalThreadPool();
  }

  // Renders the cameras with both renderers; the two panoramas' paths.
  void RenderBoth(const std::vector<Camera>& cameras, std::string& ours, std::string& theirs) {
    TARVENPanoramaProject project;
    project.fov.begin_theta = 180.0 / kW;
    project.fov.end_theta = 360.0 + 180.0 / kW;
    project.fov.end_phi = 60.0 - 60.0 / kH;
    project.fov.begin_phi = project.fov.end_phi - 120.0;
    std::vector<std::pair<Camera, std::string>> images;
    for (size_t i = 0; i < cameras.size(); ++i) {
      const Camera& c = cameras[i];
      const std::string file = dir.File("tile" + std::to_string(i) + ".tif");
      ASSERT_TRUE(WriteTile(file, c.w, c.h, [&](uint32_t x, uint32_t y) { return CameraPixel(c, x, y); }));
      AddTile(project, c.pan, c.tilt, c.fovX, c.fovY, file);
      images.emplace_back(c, file);
    }
    TARVENPanoramaStitcher stitcher;
    stitcher.project = &project;
    auto* image = static_cast<RasterImage*>(
        stitcher.RenderImage(kW, kH, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x51));
    ASSERT_NE(image, nullptr);
    ours = dir.File("ours.tif");
    EXPECT_EQ(image->Write(ours.c_str(), "tif"), 0u);
    delete_RasterImage(image);

    ASSERT_TRUE(panotest::WriteFile(dir.File("project.pto"), Pto(images)));
    int code = -1;
    const std::string log =
        panotest::Run("cd '" + dir.path + "' && " + kNona + " -o nona project.pto 2>&1", &code);
    ASSERT_EQ(code, 0) << log;
    theirs = dir.File("nona.tif");
    ASSERT_TRUE(panotest::Exists(theirs));
  }

  // Normalised RMSE of the pans p0..p1 and tilts t0..t1 of both panoramas.
  double Rmse(const std::string& a, const std::string& b, double p0, double p1, double t0, double t1) {
    const int x0 = int(std::ceil(PixelX(p0))), x1 = int(std::floor(PixelX(p1)));
    const int y0 = int(std::ceil(PixelY(t1))), y1 = int(std::floor(PixelY(t0)));
    const std::string crop = std::to_string(x1 - x0 + 1) + "x" + std::to_string(y1 - y0 + 1) + "+" +
                             std::to_string(x0) + "+" + std::to_string(y0);
    for (const auto& [in, out] : {std::pair{a, "a.png"}, std::pair{b, "b.png"}})
      panotest::Run("/usr/bin/convert '" + in + "' -alpha off -crop " + crop + " +repage '" + dir.File(out) + "'");
    const std::string text = panotest::Run("/usr/bin/compare -metric RMSE '" + dir.File("a.png") + "' '" +
                                           dir.File("b.png") + "' null: 2>&1");
    const size_t open = text.find('(');
    return open == std::string::npos ? 1.0 : std::strtod(text.c_str() + open + 1, nullptr);
  }

  // The red edge along the row of `tilt` and the green edge along the column of `pan`, in both
  // panoramas.
  void ExpectEdges(const std::string& ours, const std::string& theirs, double tilt, double pan) {
    const std::vector<uint8_t> a = Pixels(ours), b = Pixels(theirs);
    ASSERT_EQ(a.size(), size_t(kW) * kH * 3);
    ASSERT_EQ(b.size(), a.size());
    const int row = int(std::lround(PixelY(tilt))), column = int(std::lround(PixelX(pan)));
    const int xFrom = int(PixelX(kRedEdgePan)) - 10, yFrom = int(PixelY(kGreenEdgeTilt)) - 10;
    double ourRed = 0, ourGreen = 0;
    for (const auto* picture : {&a, &b}) {
      std::vector<double> across, down;
      for (int x = xFrom; x < xFrom + 20; ++x) across.push_back((*picture)[(size_t(row) * kW + x) * 3]);
      for (int y = yFrom; y < yFrom + 20; ++y) down.push_back((*picture)[(size_t(y) * kW + column) * 3 + 1]);
      const double redEdge = xFrom + Crossing(across, 130), greenEdge = yFrom + Crossing(down, 130);
      const char* who = picture == &a ? "ours" : "nona";
      EXPECT_NEAR(redEdge, PixelX(kRedEdgePan), 0.35) << who;
      EXPECT_NEAR(greenEdge, PixelY(kGreenEdgeTilt), 0.35) << who;
      if (picture == &a) {
        ourRed = redEdge;
        ourGreen = greenEdge;
      } else {
        EXPECT_NEAR(redEdge, ourRed, 0.3);
        EXPECT_NEAR(greenEdge, ourGreen, 0.3);
      }
    }
  }

  panotest::TempDir dir;
};

TEST_F(PanoNona, OneTileMatches) {
  std::string ours, theirs;
  RenderBoth({MakeCamera(185, 5, 50, 400, 300)}, ours, theirs);
  if (HasFatalFailure()) return;
  EXPECT_LT(Rmse(ours, theirs, 166, 204, -8, 18), 0.01) << "normalised RMSE";
  ExpectEdges(ours, theirs, -3, 178);
}

TEST_F(PanoNona, TwoOverlappingTilesMatch) {
  std::string ours, theirs;
  RenderBoth({MakeCamera(172, 2, 50, 400, 300), MakeCamera(196, 8, 50, 400, 300)}, ours, theirs);
  if (HasFatalFailure()) return;
  // Both tiles see the same scene: the blend of the overlap agrees with nona's choice.
  EXPECT_LT(Rmse(ours, theirs, 154, 216, -10, 16), 0.01) << "normalised RMSE";
  EXPECT_LT(Rmse(ours, theirs, 176, 192, -8, 14), 0.01) << "normalised RMSE of the overlap";
  ExpectEdges(ours, theirs, -4, 186);
}

}  // namespace
