// "-target": the search on drawn discs (numpy's image moments as the oracle for the centre),
// the choice between regions, the pattern search's end, and the program with its results file.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Numbers.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/TargetFinder.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

struct Disc {
  double cx, cy, r;
  uint8_t value;
};

// A grey picture with discs on `ground`, anti-aliased by n x n samples per pixel (1: a pixel
// belongs to a disc when its centre does).
std::vector<uint8_t> Draw(uint32_t w, uint32_t h, const std::vector<Disc>& discs, uint8_t ground = 0, int n = 8) {
  std::vector<uint8_t> grey(size_t(w) * h, ground);
  for (const Disc& d : discs) {
    for (int y = std::max(0, int(d.cy - d.r - 2)); y <= std::min(int(h) - 1, int(d.cy + d.r + 2)); ++y)
      for (int x = std::max(0, int(d.cx - d.r - 2)); x <= std::min(int(w) - 1, int(d.cx + d.r + 2)); ++x) {
        int inside = 0;
        for (int sy = 0; sy < n; ++sy)
          for (int sx = 0; sx < n; ++sx) {
            const double px = x + (sx + 0.5) / n - 0.5, py = y + (sy + 0.5) / n - 0.5;
            inside += (px - d.cx) * (px - d.cx) + (py - d.cy) * (py - d.cy) <= d.r * d.r;
          }
        uint8_t& p = grey[size_t(y) * w + size_t(x)];
        p = uint8_t(std::lround(p + (d.value - p) * inside / double(n * n)));
      }
  }
  return grey;
}

bool Find(const std::vector<uint8_t>& grey, uint32_t w, uint32_t h, double& x, double& y, std::string* log = nullptr) {
  bool found = false;
  const std::string out = CaptureStdout([&] { found = FindTarget(grey.data(), w, h, &x, &y); });
  if (log) *log = out;
  return found;
}

std::string GreyFile(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& grey, uint32_t w, uint32_t h) {
  const std::string path = dir.File(name);
  WriteRgbImage(path, w, h, [&](uint32_t x, uint32_t y) {
    const uint32_t g = grey[size_t(y) * w + x];
    return g << 16 | g << 8 | g;
  });
  return path;
}

// The centre of a drawn disc with a non-integer centre, against the disc's image moments
// computed by numpy; an anti-aliased disc is found within a tenth of a pixel (its partial
// pixels join the region or its edge by a threshold that follows the region's running mean).
TEST(ShotTargetFinder, CentreOfADisc) {
  const uint32_t W = 640, H = 480;
  TempDir dir;
  for (int samples : {1, 8}) {
    SCOPED_TRACE(samples);
    const std::vector<uint8_t> grey = Draw(W, H, {{312.37, 205.81, 20, 255}}, 0, samples);
    const std::string raw = dir.File("disc.raw");
    WriteBytes(raw, grey);
    std::string moments;
    ASSERT_TRUE(RunPython("import numpy as np\n"
                          "g = np.fromfile('" + raw + "', dtype=np.uint8).reshape(480, 640).astype(float)\n"
                          "y, x = np.mgrid[0:480, 0:640]\n"
                          "print(repr((g * x).sum() / g.sum()), repr((g * y).sum() / g.sum()))\n",
                          moments));
    double mx = 0, my = 0;
    ASSERT_EQ(std::sscanf(moments.c_str(), "%lf %lf", &mx, &my), 2) << moments;
    EXPECT_NEAR(mx, 312.37, 0.05);
    EXPECT_NEAR(my, 205.81, 0.05);
    double x = 0, y = 0;
    std::string log;
    ASSERT_TRUE(Find(grey, W, H, x, y, &log));
    const double tolerance = samples == 1 ? 0.05 : 0.1;
    EXPECT_NEAR(x, mx, tolerance) << log;
    EXPECT_NEAR(y, my, tolerance) << log;
    EXPECT_NE(log.find(" Objects found\n"), std::string::npos);
    EXPECT_NE(log.find("x" + platform::Format("%lf", x) + ", y" + platform::Format("%lf", y) + ", a"), std::string::npos) << log;
  }
}

// Which region is chosen: not one of 1 % of the picture or more, not one of 10 pixels or
// fewer, not an elongated bar; of two discs the more uniform; none: -1.
TEST(ShotTargetFinder, ChoiceOfTheRegion) {
  const uint32_t W = 200, H = 150;  // 1 % is 300 pixels
  struct Case {
    const char* name;
    std::vector<Disc> discs;
    double x, y;  // -1: none
  };
  const Case cases[] = {
      {"one disc", {{60.3, 70.6, 6, 250}}, 60.3, 70.6},
      {"too large", {{60.5, 70.5, 10, 250}}, -1, -1},  // 314 pixels
      {"too small", {{60.5, 70.5, 1.6, 250}}, -1, -1},
      {"too dark", {{60.5, 70.5, 6, 100}, {150.5, 40.5, 1, 255}}, -1, -1},
      {"nothing", {}, -1, -1},
  };
  for (const Case& c : cases) {
    double x = 0, y = 0;
    const bool found = Find(Draw(W, H, c.discs), W, H, x, y);
    EXPECT_EQ(found, c.x >= 0) << c.name;
    EXPECT_NEAR(x, c.x, 0.1) << c.name;
    EXPECT_NEAR(y, c.y, 0.1) << c.name;
  }
  // A bar of 3 x 30 pixels is never round enough.
  std::vector<uint8_t> bar(size_t(W) * H, 0);
  for (uint32_t y = 50; y < 53; ++y)
    for (uint32_t x = 40; x < 70; ++x) bar[y * W + x] = 255;
  double x = 0, y = 0;
  EXPECT_FALSE(Find(bar, W, H, x, y));
  // Two discs: a uniform one is chosen over one with a darker core.
  std::vector<uint8_t> two = Draw(W, H, {{50.5, 50.5, 6, 255}, {140.2, 90.7, 6, 255}});
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) two[size_t(50 + dy) * W + size_t(50 + dx)] = 210;
  ASSERT_TRUE(Find(two, W, H, x, y));
  EXPECT_NEAR(x, 140.2, 0.1);
  EXPECT_NEAR(y, 90.7, 0.1);
}

// The pattern search ends also when every candidate spreads alike (one edge point) and when
// a region's edge is a straight line.
TEST(ShotTargetFinder, PatternSearchEnds) {
  const int xs[] = {5}, ys[] = {7};
  double x = 1.25, y = 2.5;
  EXPECT_FALSE(RefineCircleCentre(xs, ys, 1, &x, &y, 4));
  EXPECT_EQ(x, 1.25);
  EXPECT_EQ(y, 2.5);
  EXPECT_FALSE(RefineCircleCentre(nullptr, ys, 1, &x, &y, 4));
  EXPECT_FALSE(RefineCircleCentre(xs, ys, 0, &x, &y, 4));
  // Four points of a circle about (10, 20): the search walks there from afar.
  const int cx[] = {15, 10, 5, 10}, cy[] = {20, 25, 20, 15};
  x = 13.3, y = 17.9;
  int moves = 0;
  for (double step = 4; step >= 0.01; step /= 2)
    while (RefineCircleCentre(cx, cy, 4, &x, &y, step) && moves < 1000) ++moves;
  EXPECT_LT(moves, 1000);
  EXPECT_NEAR(x, 10, 0.02);
  EXPECT_NEAR(y, 20, 0.02);
  // A bright half plane: its edge is a straight line; the refinement still ends.
  const uint32_t W = 40, H = 30;
  std::vector<uint8_t> half(size_t(W) * H, 0);
  for (uint32_t y0 = 0; y0 < H; ++y0)
    for (uint32_t x0 = 0; x0 < 20; ++x0) half[y0 * W + x0] = 200;
  double hx = 5, hy = 5;
  EXPECT_TRUE(GrowRegions(half.data(), W, H, &hx, &hy));
  std::vector<uint8_t> flat(size_t(W) * H, 9);
  hx = 5, hy = 5;
  EXPECT_FALSE(GrowRegions(flat.data(), W, H, &hx, &hy));  // no edge at all
  EXPECT_EQ(hx, 5);
}

// The program: the console line in any case, the results file appended with 20 decimals,
// the orientation applied; "-1" twice when nothing was found.
TEST(ShotTarget, ResultsFile) {
  TempDir dir;
  const uint32_t W = 320, H = 240;
  const std::string disc = GreyFile(dir, "disc.tif", Draw(W, H, {{100.4, 150.7, 8, 255}}, 0, 1), W, H);
  const std::string empty = GreyFile(dir, "empty.tif", Draw(W, H, {}), W, H);
  const std::string results = dir.File("results.txt");
  const ProgramRun run = RunConverter({"-target", "-i", disc, "-o", results});
  EXPECT_EQ(run.exitCode, 0);
  double X = 0, Y = 0;
  ASSERT_EQ(std::sscanf(run.out.substr(run.out.find("x ")).c_str(), "x %lf, y %lf", &X, &Y), 2) << run.out;
  EXPECT_NEAR(X, 100.4 / 319, 0.1 / 319);
  EXPECT_NEAR(Y, 150.7 / 239, 0.1 / 239);
  RunConverter({"-target", disc, "-o", results, "-orientation90"});
  RunConverter({"-target", empty, "-o", results});
  const std::string text = ReadText(results);
  double v[4] = {};
  ASSERT_EQ(std::sscanf(text.c_str(), "%lf\n%lf\n%lf\n%lf\n", &v[0], &v[1], &v[2], &v[3]), 4) << text;
  EXPECT_EQ(text.substr(0, text.find('\n')), platform::Format("%.20lf", v[0]));
  EXPECT_NEAR(v[0], X, 1e-6);
  EXPECT_NEAR(v[1], Y, 1e-6);
  EXPECT_NEAR(v[2], Y, 1e-6);  // a quarter turn: X = y, Y = 1 - x
  EXPECT_NEAR(v[3], 1 - X, 1e-6);
  EXPECT_EQ(text.substr(text.size() - 6), "-1\n-1\n");
  EXPECT_EQ(Count(text, "\n"), 6u);

  // Without "-o" no file; the console line shows the values made from -1.
  const ProgramRun none = RunConverter({"-target", "-i", empty});
  EXPECT_NE(none.out.find(platform::Format("x %lf, y %lf\n", -1.0 / 319, -1.0 / 239)), std::string::npos) << none.out;
  EXPECT_EQ(RunConverter({"-target"}).out, "");
}

// A picture named alone after "-target" is the one searched; one that does not exist is named
// as such (it used to be "-target needs a picture"), and so for "-vignette".
TEST(ShotTarget, ALonePathIsThePicture) {
  TempDir dir;
  const uint32_t W = 320, H = 240;
  const std::string disc = GreyFile(dir, "disc.tif", Draw(W, H, {{100.4, 150.7, 8, 255}}, 0, 1), W, H);
  const ProgramRun run = RunConverter({"-target", disc});
  double X = 0, Y = 0;
  const size_t line = run.out.find("\nx ");
  ASSERT_NE(line, std::string::npos) << run.out << run.err;
  ASSERT_EQ(std::sscanf(run.out.c_str() + line + 1, "x %lf, y %lf", &X, &Y), 2) << run.out;
  EXPECT_NEAR(X, 100.4 / 319, 0.1 / 319);
  const std::string missing = dir.File("nothere.jpg");
  EXPECT_EQ(RunConverter({"-target", missing}).err, "ShotConverter: Could not read " + missing + ": it does not exist.\n");
  const std::string exr = dir.File("nothere.exr");
  EXPECT_EQ(RunConverter({"-vignette", exr}).err, "ShotConverter: Could not read " + exr + ": it does not exist.\n");
}

}  // namespace
