// Renders of many tiles: the panoramas of a table of projects (a grid of hundreds of small
// tiles, copies of a tile at one position, tiles at the poles, tiles across the seam of a
// field of view from -180 to 180 degrees, a tile with its own lens model) stay byte for byte
// the ones recorded from the renderer that walked every tile for every pixel; the work of a
// render (lookups of directions in tiles, image reads, row reads) follows the pixels that
// the tiles see, not the number of tiles times the pixels of the blocks they reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "OpticModel/OpticModel.h"
#include "RenderJobs.h"
#include "RenderPlanSupport.h"
#include "RenderSupport.h"
#include "TestSupport.h"

using namespace rendertest;

namespace {

struct PoolEnvironment : ::testing::Environment {
  void SetUp() override { InitGlobalThreadPool(); }
  void TearDown() override { DeinitGlobalThreadPool(); }
};
const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

struct Delete {
  void operator()(RasterImage* image) const { delete_RasterImage(image); }
};
using Image = std::unique_ptr<RasterImage, Delete>;

// FNV-1a over bytes.
void Fnv(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
}

// The digest of an image's pixels, row by row, as 8-bit or (other models) 16-bit ARGB records.
uint64_t Digest(RasterImage& image, bool eightBit) {
  uint64_t h = 0xcbf29ce484222325ull;
  const uint32_t w = image.GetWidth();
  std::vector<pixel_argb8> row8(w);
  std::vector<pixel_argb16> row16(w);
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    if (eightBit) {
      image.GetHLine(row8.data(), 0, int32_t(w) - 1, int32_t(y));
      Fnv(h, row8.data(), row8.size() * sizeof(pixel_argb8));
    } else {
      image.GetHLine(row16.data(), 0, int32_t(w) - 1, int32_t(y));
      Fnv(h, row16.data(), row16.size() * sizeof(pixel_argb16));
    }
  }
  return h;
}

// A lens model that maps a 24 x 18 degree window around its pan and tilt linearly.
class LinearModel : public OpticModel {
 public:
  bool ImageToDirection(double, double, double&, double&, double&) override { return false; }
  bool ImageToAngles(double x, double y, double& pan, double& tilt) override {
    pan = GetPan() - 12 + 24 * x;
    tilt = GetTilt() + 9 - 18 * y;
    return true;
  }
  bool DirectionToImage(double, double, double, double&, double&) override { return false; }
  bool AnglesToImage(double pan, double tilt, double& x, double& y) override {
    double d = std::fmod(pan - GetPan() + 540.0, 360.0) - 180.0;
    x = (d + 12) / 24;
    y = (GetTilt() + 9 - tilt) / 18;
    return x >= 0 && x <= 1 && y >= 0 && y <= 1;
  }
  const char* GetTypeName() override { return "linear"; }
  bool PrepareProjection() override { return true; }
};

// The projects of the table, each built into a temporary folder.
struct Builder {
  panotest::TempDir& dir;
  TARVENPanoramaProject& p;
  // A tile whose w x h image has a pattern of its own (seed).
  TARVENPanoramaTile* Add(double pan, double tilt, double fx, double fy, uint32_t w, uint32_t h, int seed) {
    const std::string file = dir.File("t" + std::to_string(p.GetItemCnt()) + ".tif");
    WriteTile(file, w, h, [seed](uint32_t x, uint32_t y) {
      return Rgb{double((seed * 37 + x * 9 + y) % 256), double((seed * 11 + y * 7 + x / 3) % 256),
                 double((x * y + seed * 5) % 256)};
    });
    return AddTile(p, pan, tilt, fx, fy, file);
  }
};

void Grid(Builder& b) {  // 24 x 12 tiles of 40 x 30 pixels over the sphere
  for (int row = 0; row < 12; ++row)
    for (int col = 0; col < 24; ++col) b.Add(3.0 + 15.0 * col, -82.5 + 15.0 * row, 20, 15, 40, 30, row * 24 + col);
}

void Copies(Builder& b) {  // 40 copies at one position (their own pictures) and neighbours
  b.Add(80, 10, 30, 22.5, 60, 45, 500);
  for (int k = 0; k < 40; ++k) b.Add(100, 20, 30, 22.5, 60, 45, k);
  b.Add(120, 25, 30, 22.5, 60, 45, 501);
  b.Add(100, 20, 30, 22.5, 60, 45, 502);
}

void Poles(Builder& b) {  // a tile on each pole and rings beside them
  b.Add(0, 90, 50, 40, 80, 64, 1);
  b.Add(45, -90, 50, 40, 80, 64, 2);
  for (int k = 0; k < 6; ++k) {
    b.Add(60.0 * k + 10, 70, 50, 40, 80, 64, 10 + k);
    b.Add(60.0 * k + 40, -70, 50, 40, 80, 64, 20 + k);
  }
}

void Seam(Builder& b) {  // a field of view from -180 to 180, tiles across its ends
  b.p.fov.begin_theta = -180;
  b.p.fov.end_theta = 180;
  for (double pan : {180.0, 175.0, -175.0, 185.0, 0.0, 90.0, -90.0, 359.0})
    b.Add(pan, pan == 0.0 ? 30 : -10, 30, 22.5, 64, 48, int(pan + 400));
  TARVENPanoramaTile* lens = b.Add(178, 30, 24, 18, 48, 36, 7);
  lens->lens_model = new LinearModel();
}

struct Case {
  const char* name;
  void (*build)(Builder&);
  uint32_t W, H, flags;
  uint32_t x, y, w, h;
  uint8_t model;
  uint64_t digest;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PanoRenderSame : public ::testing::TestWithParam<Case> {};

// Recorded from the renderer that tried every tile at every pixel of a block.
const Case kCases[] = {
    {"grid_area", Grid, 960, 480, 2, 0, 0, 0, 0, 0x51, 0x595fcec2f82ab3b7ull},
    {"grid_point", Grid, 960, 480, 0, 0, 0, 0, 0, 0x51, 0xa6bb59eb5d23648cull},
    {"grid_window", Grid, 960, 480, 2, 600, 40, 360, 200, 0x51, 0x3fe61336c82b6b39ull},
    {"grid_blocks", Grid, 2100, 1050, 2, 0, 0, 0, 0, 0x51, 0x891a9ddf5a521881ull},
    {"grid_double", Grid, 480, 240, 2, 0, 0, 0, 0, 0x52, 0x4806eceaf6f61f2aull},
    {"copies_area", Copies, 720, 360, 2, 0, 0, 0, 0, 0x51, 0x5cb3ed127f4cda67ull},
    {"copies_point", Copies, 720, 360, 0, 0, 0, 0, 0, 0x51, 0x9389d169ab3916a9ull},
    {"poles_area", Poles, 720, 360, 2, 0, 0, 0, 0, 0x51, 0x075f1ae2ee154dd9ull},
    {"poles_point", Poles, 1200, 600, 0, 0, 0, 0, 0, 0x51, 0x9f865fd5e15d13beull},
    {"seam_area", Seam, 720, 360, 2, 0, 0, 0, 0, 0x51, 0x4e75871790a66a86ull},
    {"seam_point", Seam, 720, 360, 0, 0, 0, 0, 0, 0x51, 0x973c3137adb933aeull},
    {"seam_window", Seam, 1440, 720, 2, 1300, 200, 300, 250, 0x51, 0xa3df575c22d9cadcull},
};

TEST_P(PanoRenderSame, PanoramaKeepsItsRecordedBytes) {
  const Case& c = GetParam();
  panotest::TempDir dir;
  TARVENPanoramaProject p;
  Builder b{dir, p};
  c.build(b);
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &p;
  Image out(static_cast<RasterImage*>(
      stitcher.RenderImage(c.W, c.H, c.flags, 0, c.x, c.y, c.w, c.h, nullptr, nullptr, nullptr, c.model)));
  ASSERT_TRUE(out);
  const uint64_t digest = Digest(*out, c.model == 0x51);
  uint32_t covered = 0;  // a black panorama would prove nothing
  for (uint32_t y = 0; y < out->GetHeight(); y += 7)
    for (uint32_t x = 0; x < out->GetWidth(); x += 7) {
      const pixel_argb8 p = At(*out, x, y);
      covered += p.r || p.g || p.b;
    }
  EXPECT_GT(covered, 20u);
  EXPECT_EQ(digest, c.digest) << c.name << ": 0x" << std::hex << digest;
}

INSTANTIATE_TEST_SUITE_P(Projects, PanoRenderSame, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Measuring mode over the grid, the copies and the poles: the mean deviation keeps the value
// recorded from the analysis jobs that looked every tile up at every sample. The jobs' sums
// are added in the order the workers finish them, so the last bits follow the number of
// processors: the value must agree to within 1e-11 of itself (the recorded bits came from
// eight processors; two differ by a few hundred units in the last place).
TEST(PanoRenderSameMeasure, MeanDeviationKeepsItsRecordedBits) {
  struct Measured {
    void (*build)(Builder&);
    uint32_t W, H;
    uint64_t bits;
  } const cases[] = {{Grid, 960, 480, 0x40943d36fcc0dadbull}, {Copies, 720, 360, 0x407556ca6ecfdfd5ull}, {Poles, 720, 360, 0x40a47e793ad3e7d0ull}};
  for (const Measured& c : cases) {
    panotest::TempDir dir;
    TARVENPanoramaProject p;
    Builder b{dir, p};
    c.build(b);
    TARVENPanoramaStitcher stitcher;
    stitcher.project = &p;
    double mean = -1.0;
    EXPECT_EQ(stitcher.RenderImage(c.W, c.H, 0, 0, 0, 0, 0, 0, reinterpret_cast<void*>(~uintptr_t(0)), &mean,
                                   nullptr, 0x51),
              nullptr);
    double recorded;
    std::memcpy(&recorded, &c.bits, sizeof recorded);
    EXPECT_GT(mean, 0.0);
    EXPECT_NEAR(mean, recorded, 1e-11 * recorded);
  }
}

namespace tp = tarven_panorama;

// The steps of a call over blocks of `side` pixels, on three threads; the plan's counts.
tp::render_test::PlanCounts RunPlan(TARVENPanoramaProject& p, uint32_t W, uint32_t H, uint32_t side, double scale,
                                    uint64_t heldBytes) {
  RasterImage output;
  EXPECT_EQ(output.Create(W, H, 0x51), 0u);
  PlanFixture f;
  std::vector<tp::RenderJob> jobs = f.Blocks(p, output, W, H, side, scale);
  {
    tp::RenderPlan plan(jobs, std::vector<uint8_t>(jobs.size() * jobs[0].tile_count, 1), 3, 4, false, nullptr,
                        heldBytes);
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) workers.emplace_back([&] { plan.Work(); });
    for (std::thread& t : workers) t.join();
    EXPECT_TRUE(plan.Finished());
  }
  return tp::render_test::LastPlanCounts();
}

// 450 tiles of 24 x 18 pixels, 14 by 10.5 degrees, 12 degrees apart, rendered in blocks of
// 240 x 240: the lookups stay within a few times the pixel-tile pairs that an ideal camera
// sees (the walk over every tile looked each tile up at every pixel of each block it reached,
// about 100 times as many), and with room for their bytes each image is read once (with four
// images held, some are read again).
TEST(PanoRenderWork, ManySmallTilesCostTheirPixels) {
  panotest::TempDir dir;
  TARVENPanoramaProject p;
  Builder b{dir, p};
  struct Placed {
    double pan, tilt;
  };
  std::vector<Placed> placed;
  for (int row = 0; row < 15; ++row)
    for (int col = 0; col < 30; ++col) {
      placed.push_back({12.0 * col + 5, -84.0 + 12.0 * row});
      b.Add(placed.back().pan, placed.back().tilt, 14, 10.5, 24, 18, row * 30 + col);
    }
  const uint32_t W = 480, H = 240;
  uint64_t seen = 0;  // pixel-tile pairs inside the tiles, by the ideal camera
  for (const Placed& t : placed)
    for (uint32_t Y = 0; Y < H; ++Y) {
      const double tilt = 90 - 180.0 * Y / H;
      if (std::fabs(tilt - t.tilt) > 9) continue;  // beyond the tile's corners
      for (uint32_t X = 0; X < W; ++X) {
        double u, v;
        seen += CameraUV(t.pan, t.tilt, 14, 10.5, 360.0 * X / W, tilt, u, v) && std::fabs(u) <= 0.5 &&
                std::fabs(v) <= 0.5;
      }
    }
  for (double scale : {1.0, 0.0}) {
    const tp::render_test::PlanCounts counts = RunPlan(p, W, H, 240, scale, uint64_t(64) << 20);
    EXPECT_LT(counts.lookups, 4 * seen) << "scale " << scale << ", " << seen << " pixel-tile pairs";
    EXPECT_EQ(counts.holds, placed.size()) << "scale " << scale;
  }
}

// A tile tilted up by 60 degrees whose image has more rows (480) than a fixed cache of 256 rows
// holds: its rows cross the block's rows, and a block reads each of them once (with a slot per
// row) instead of again and again as the pixels of each block row wander over them (1,650 row
// reads with 256 slots).
TEST(PanoRenderWork, TiltedTileRowsAreReadOncePerBlock) {
  panotest::TempDir dir;
  TARVENPanoramaProject p;
  Builder b{dir, p};
  b.Add(30, 60, 90, 73.7, 640, 480, 3);
  const tp::render_test::PlanCounts counts = RunPlan(p, 720, 360, 360, 1.0, 0);  // two blocks
  EXPECT_GT(counts.rowReads, 0u);
  EXPECT_LE(counts.rowReads, 2u * 480);
}

}  // namespace

// A worker that let images go (with the plan's lock released) after picking "wait" must not
// then wait for a change that the other workers made meanwhile: they may have ended the
// render, and it waited for ever (a project found by fuzzing hung in one of 30 renders of
// 32 x 48 at double precision). The renders run beside a watchdog.
TEST(PanoRenderWork, AWorkerThatLetImagesGoSeesTheRenderEnd) {
  panotest::TempDir dir;
  const std::string picture = dir.File("p.tif");
  ASSERT_TRUE(WriteTile(picture, 9, 33, [](uint32_t x, uint32_t y) { return Rgb{x * 10.0, y * 7.0, x * y * 1.0}; }));
  const std::string doc =
      "<TARVEN_PANORAMA_PROJECT rev=\"1\"><META><fov begin_theta=\"0\" end_theta=\"360\" begin_phi=\"-90\" "
      "end_phi=\"90\"/></META>"
      "<TILE pos_x=\"0\" pos_y=\"0\" fov_x=\"90\" fov_y=\"70\"><BRACKETING images=\"1\"><IMAGE/></BRACKETING></TILE>"
      "<TILE pos_x=\"60\" pos_y=\"50\" fov_x=\"90\" fov_y=\"70\" variant=\"1\"><BRACKETING images=\"1\"><IMAGE/>"
      "</BRACKETING><BRACKETING images=\"2\"><IMAGE/><IMAGE ev=\"3\"/></BRACKETING></TILE>"
      "<TILE pos_x=\"300\" pos_y=\"-89.9\"><BRACKETING images=\"1\"><IMAGE/></BRACKETING></TILE>"
      "</TARVEN_PANORAMA_PROJECT>";
  MemBlockDesc block;
  block.Create(doc.data(), int64_t(doc.size()));
  TARVENPanoramaProject p;
  ASSERT_TRUE(p.Load(&block));
  ASSERT_EQ(p.GetItemCnt(), 3u);
  const std::wstring name(picture.begin(), picture.end());
  for (uint32_t i = 0; i < p.GetItemCnt(); ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(p.GetItem(i));
    for (uint32_t b = 0; b < tile->brackets.GetItemCnt(); ++b) {
      auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(b));
      for (uint32_t k = 0; k < bracket->GetImageCnt(); ++k) bracket->GetImage(k)->SetFilename(name.c_str());
    }
  }
  auto renders = std::async(std::launch::async, [&p] {
    uint32_t made = 0;
    for (int round = 0; round < 60; ++round) {
      TARVENPanoramaStitcher stitcher;
      stitcher.project = &p;
      for (uint8_t model : {uint8_t(0x51), uint8_t(0x68)}) {
        Image image(static_cast<RasterImage*>(stitcher.RenderImage(
            32, 48, TARVENPanoramaStitcher::kAreaSampling, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, model)));
        made += image != nullptr;
      }
    }
    return made;
  });
  if (renders.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    std::fprintf(stderr, "the renders did not end within three minutes\n");
    std::abort();  // a worker waits for ever: the test cannot end otherwise
  }
  EXPECT_EQ(renders.get(), 120u);
}
