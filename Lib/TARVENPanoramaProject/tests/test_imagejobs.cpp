// The stitcher's image analysis operations and the display preview on small tile images
// written as TIFF files. Outside oracle: numpy (the separable smoothing filter).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "AlignSupport.h"
#include "Analysis.h"
#include "Platform/Bitmap.h"
#include "RenderSupport.h"

namespace {

using namespace aligntest;
using rendertest::Rgb;

// The progress message of the image operations; the tests count steps by it.
constexpr uint32_t kStep = 0x410;  // WM_USER + 16

// The pixels of an image as the library holds them now (b, g, r per pixel, row-major).
std::vector<uint8_t> Pixels(TARVENPanoramaImage* image, uint32_t* w = nullptr, uint32_t* h = nullptr) {
  RasterImage* raster = nullptr;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> out;
  // On failure the vector is empty, w and h are left as they were, and there is no read access to
  // give back.
  if (image->GetRAWImage(&raster, &width, &height, true) != kPanoramaImageOk) return out;
  std::vector<pixel_argb8> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    // Both end columns are included, hence width - 1.
    raster->GetHLine(row.data(), 0, int32_t(width) - 1, int32_t(y));
    for (const pixel_argb8& p : row) out.insert(out.end(), {p.b, p.g, p.r});
  }
  image->lock.LeaveReadAccess();
  if (w) *w = width;
  if (h) *h = height;
  return out;
}

// Members are destroyed in reverse order: the stitcher, then the project with its images, then the
// pool, and the folder with the image files last. Keep this order, so that the images go while the
// pool is still there.
struct Analysis : ::testing::Test {
  panotest::TempDir dir;
  Pool pool;
  TARVENPanoramaProject project;
  TARVENPanoramaStitcher stitcher;
  void SetUp() override { stitcher.project = &project; }
  // A tile at pan 60 + 30 k (k its index), 40 x 30 degrees, with an image file of w x h (PNG, else TIFF).
  TARVENPanoramaImage* Tile(uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& pixel,
                            bool png = false) {
    // Named by the index the tile will get. After DeleteAllItems the numbers start again at 0 and
    // the old file is overwritten.
    const std::string file = dir.File("t" + std::to_string(project.GetItemCnt()) + (png ? ".png" : ".tif"));
    if (png) {
      platform::Bitmap b(w, h, 24);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const Rgb c = pixel(x, y);
          // The colour values are cut to whole numbers and must lie in 0 to 255, or they would
          // spill into the neighbouring channel.
          b.SetPixel(x, y, 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b));
        }
      EXPECT_TRUE(panotest::WritePicture(file, b));
    } else {
      EXPECT_TRUE(rendertest::WriteTile(file, w, h, pixel));
    }
    // The count is read before the tile is added, so it is the new tile's index. Neighbours
    // overlap by 10 degrees: tile 0 covers pan 40 to 80 and tile 1 covers 70 to 110.
    AddTile(project, 60.0 + 30.0 * project.GetItemCnt(), 0, 40, 30, file, false);
    return ImageOf(project, project.GetItemCnt() - 1);
  }
  static Rgb Noise(uint32_t x, uint32_t y) {
    // Unsigned arithmetic wraps, so the same pixel gets the same value on every run. The channels
    // are the three upper bytes of the product.
    const uint32_t v = (x * 7919u + y * 104729u) * 2654435761u;
    return Rgb{double(v >> 24), double((v >> 16) & 255), double((v >> 8) & 255)};
  }
};

TEST_F(Analysis, LAGCOfFlatImageIs130) {
  for (const double v : {26.0, 100.0, 230.0}) {
    TARVENPanoramaImage* image = Tile(20, 15, [v](uint32_t, uint32_t) { return Rgb{v, v, v}; });
    Receiver receiver;
    stitcher.LAGC(0, 3.5, &receiver);
    for (uint8_t b : Pixels(image)) ASSERT_EQ(b, 130) << v;
    // The operations run over all tiles of the project, so the old tile goes before the next
    // brightness is tried. The image pointer is dead from here on.
    project.DeleteAllItems();
  }
  // Grey images too, and progress: five steps per image, lParam five per tile.
  TARVENPanoramaImage* image = Tile(20, 15, [](uint32_t, uint32_t) { return Rgb{77, 77, 77}; });
  Tile(20, 15, [](uint32_t, uint32_t) { return Rgb{50, 50, 50}; });
  stitcher.Grey(0, nullptr);
  Receiver receiver;
  stitcher.LAGC(0, 2.0, &receiver);
  EXPECT_EQ(Pixels(image)[0], 130);
  // Two tiles with five steps each. Every message carries the total of 10 in lParam, so a receiver
  // can show a fraction from the first one on.
  EXPECT_EQ(receiver.Count(kStep), 10u);
  for (const auto& m : receiver.Messages()) EXPECT_EQ(m.lParam, 10);
}

TEST_F(Analysis, ParametersThatMakeNoFilterLeaveTheTile) {
  TARVENPanoramaImage* image = Tile(24, 18, Noise);
  const std::vector<uint8_t> before = Pixels(image);
  // The image is 24 x 18, so 18 is its shorter side: a shrink by 18 would leave a single pixel,
  // and the tile is left alone instead. NaN and 1e300 have no defined conversion to an integer and
  // must be refused before one is made.
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"smooth 0.5", [&] { stitcher.Smooth(0, 0.5, nullptr); }},
      {"smooth 0", [&] { stitcher.Smooth(0, 0.0, nullptr); }},
      {"smooth -2", [&] { stitcher.Smooth(0, -2.0, nullptr); }},
      {"smooth nan", [&] { stitcher.Smooth(0, std::nan(""), nullptr); }},
      {"smooth huge", [&] { stitcher.Smooth(0, 1e300, nullptr); }},
      {"lagc -1", [&] { stitcher.LAGC(0, -1.0, nullptr); }},
      {"lagc larger than the image", [&] { stitcher.LAGC(0, 18.0, nullptr); }},
      {"shrink 0.5", [&] { stitcher.Shrink(0, 0.5, nullptr); }},
      {"shrink -3", [&] { stitcher.Shrink(0, -3.0, nullptr); }},
      {"shrink 18", [&] { stitcher.Shrink(0, 18.0, nullptr); }},
  };
  // All cases run on the same image and compare with the first pixels, so one that changes the
  // tile makes the later ones fail too.
  for (const Case& c : cases) {
    c.run();
    uint32_t w = 0, h = 0;
    EXPECT_EQ(Pixels(image, &w, &h), before) << c.name;
    EXPECT_EQ(w, 24u) << c.name;
  }
  // An image smaller than the edge window (9 x 9).
  TARVENPanoramaImage* small = Tile(8, 20, Noise);
  const std::vector<uint8_t> smallBefore = Pixels(small);
  // Works on both tiles. The one 8 pixels wide must stay as it is, while the change in the larger
  // one, checked below, shows that the operation did run.
  stitcher.Edge(0, nullptr);
  EXPECT_EQ(Pixels(small), smallBefore);
  EXPECT_NE(Pixels(image), before);
}

TEST_F(Analysis, ShrinkDropsTheRemainder) {
  TARVENPanoramaImage* image = Tile(10, 7, Noise);
  TARVENPanoramaImage* other = Tile(9, 9, [](uint32_t, uint32_t) { return Rgb{10, 20, 30}; });
  // A tile without an image at the index is skipped and still counted.
  AddTile(project, 120, 0, 40, 30, "", false);
  Receiver receiver;
  // The factor 3.7 is cut to 3. Then 10 x 7 gives 3 x 2, and column 9 and row 6 belong to no full
  // block and are dropped.
  stitcher.Shrink(0, 3.7, &receiver);
  uint32_t w = 0, h = 0;
  Pixels(image, &w, &h);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  const std::vector<uint8_t> flat = Pixels(other, &w, &h);
  EXPECT_EQ(w, 3u);
  // The mean of equal pixels is the pixel itself. Pixels delivers blue first, so 10, 20, 30 comes
  // back as 30, 20, 10.
  for (size_t k = 0; k < flat.size(); k += 3) EXPECT_EQ((std::vector<int>{flat[k], flat[k + 1], flat[k + 2]}),
                                                          (std::vector<int>{30, 20, 10}));
  // One step per source row: 7 + 9 rows.
  EXPECT_EQ(receiver.Count(kStep), 16u);
}

TEST_F(Analysis, SmoothAgreesWithNumpy) {
  TARVENPanoramaImage* image = Tile(23, 17, Noise);
  // Taken before the call, because the filter works on the image's own pixels.
  const std::vector<uint8_t> before = Pixels(image);
  // For 2.6 the outer taps weigh (1/256)^(4 / 6.76), about 0.038 against 1 in the middle. Divided
  // by their sum this is about 0.035, 0.930 and 0.035.
  stitcher.Smooth(0, 2.6, nullptr);
  const std::vector<uint8_t> after = Pixels(image);
  ASSERT_EQ(after.size(), before.size());
  // Raw bytes without a header, so the script has to know the shape: 17 rows, 23 columns, 3
  // channels.
  ASSERT_TRUE(panotest::WriteFile(dir.File("in.bin"), std::string(before.begin(), before.end())));
  ASSERT_TRUE(panotest::WriteFile(dir.File("out.bin"), std::string(after.begin(), after.end())));
  // n = 2: taps -1, 0, 1 with (1/256)^(4 t^2 / sigma^2); outside rows and columns mirror
  // about the edge (numpy's "reflect").
  const std::string script =
      "import numpy as np, sys\n"
      "a = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(17, 23, 3).astype(float)\n"
      "b = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(17, 23, 3).astype(float)\n"
      "t = np.arange(-1, 2); w = (1 / 256.0) ** (4 * t * t / 2.6 ** 2); w /= w.sum()\n"
      "p = np.pad(a, ((1, 1), (1, 1), (0, 0)), mode='reflect')\n"
      "h = sum(w[k] * p[:, k:k + 23] for k in range(3))\n"
      "v = sum(w[k] * h[k:k + 17] for k in range(3))\n"
      "print(np.abs(np.floor(v + 0.5) - b).max())\n";
  ASSERT_TRUE(panotest::WriteFile(dir.File("smooth.py"), script));
  const std::string answer = panotest::Run("/usr/bin/python3 '" + dir.File("smooth.py") + "' '" +
                                           dir.File("in.bin") + "' '" + dir.File("out.bin") + "'");
  double worst = 99;
  // If python or numpy cannot run, the answer holds no number and the test fails here with the
  // text it got; it is not skipped.
  ASSERT_EQ(std::sscanf(answer.c_str(), "%lf", &worst), 1) << answer;
  // One level of difference is allowed for rounding. The check after it rules out a filter that
  // did nothing, which such noise would hardly reveal by tolerance alone.
  EXPECT_LE(worst, 1.0);
  EXPECT_NE(after, before);
}

TEST_F(Analysis, EdgeOfFlatImageIsBlack) {
  // 12 x 10 still holds the 9 x 9 edge window, so the black result comes from the filter and not
  // from a skipped tile.
  TARVENPanoramaImage* image = Tile(12, 10, [](uint32_t, uint32_t) { return Rgb{90, 90, 90}; });
  Receiver receiver;
  stitcher.Edge(0, &receiver);
  for (uint8_t b : Pixels(image)) ASSERT_EQ(b, 0);
  EXPECT_EQ(receiver.Count(kStep), 5u);
}

TEST_F(Analysis, NoTilesNoProject) {
  Receiver receiver;
  stitcher.Smooth(0, 3, &receiver);
  stitcher.FindCorners(0, 20, &receiver);
  TARVENPanoramaStitcher none;
  // This stitcher was never given a project. Like the empty project above, it must return without
  // posting any message.
  none.LAGC(0, 3, &receiver);
  EXPECT_TRUE(receiver.Messages().empty());
}

TEST_F(Analysis, CornersNeedTheNodes) {
  // FindCorners needs the nodes registered before it is called.
  RegisterNodes();
  // Too small for a quarter-size picture: the list is emptied and the job fails.
  TARVENPanoramaImage* tiny = Tile(3, 3, Noise);
  TARVENPanoramaImage::POI old{0.5, 0.5, 0, nullptr, nullptr};
  // An old corner is put in first, so that an empty list afterwards proves the clearing.
  tiny->AddCorner(&old);
  // A flat image gives no corners but one progress step.
  Tile(64, 48, [](uint32_t, uint32_t) { return Rgb{90, 90, 90}; });
  Receiver receiver;
  stitcher.FindCorners(0, 20, &receiver);
  EXPECT_EQ(tiny->GetCorners(), nullptr);
  EXPECT_EQ(ImageOf(project, 1)->GetCorners(), nullptr);
  // One step per tile: the job that failed on the tiny image is counted as well, so the progress
  // still reaches its end.
  EXPECT_EQ(receiver.Count(kStep), 2u);
}

TEST_F(Analysis, GradientAndRotation) {
  // A vertical step from 0 to 90 at column 5: the 3 x 3 difference of the outer columns.
  TARVENPanoramaImage* image = Tile(10, 6, [](uint32_t x, uint32_t) { return Rgb{x < 5 ? 0.0 : 90.0, 0, 0}; });
  // The jobs can be called directly with a filled record, without pool or stitcher.
  tarven_panorama::AnalysisJobRecord record{&project, TileAt(project, 0), image, nullptr, 0, 1, 0};
  ASSERT_EQ(tarven_panorama::GradientJob(&record), 0);
  const std::vector<uint8_t> p = Pixels(image);
  // Reads the red values of row 2. Column 4 compares columns 3 and 5, column 5 compares 4 and 6;
  // both see 0 against 90. Everywhere else the two outer columns are equal. The result is the step
  // itself, not the sum of 270 over three rows.
  for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(p[(2 * 10 + x) * 3 + 2], x == 4 || x == 5 ? 90 : 0) << x;
  TARVENPanoramaImage* small = Tile(2, 6, Noise);
  // With a width of 2 there is no room for a 3 x 3 window, and the job reports -1.
  record.image = small;
  EXPECT_EQ(tarven_panorama::GradientJob(&record), -1);

  // Rotation by 0 keeps the picture; by a quarter turn a pixel moves about the centre; masked
  // neighbours do not count.
  std::vector<uint8_t> in(8 * 8), out(64), valid(64), mask(64, 1);
  // The values run from 1 to 190: all different, so a misplaced pixel shows, and none is 0, which
  // marks an output pixel without a source.
  for (size_t k = 0; k < in.size(); ++k) in[k] = uint8_t(3 * k + 1);
  ASSERT_TRUE(tarven_panorama::RotateGrey8(in.data(), 8, 8, 0.0, nullptr, out.data(), valid.data()));
  EXPECT_EQ(out, in);
  EXPECT_EQ(valid, std::vector<uint8_t>(64, 255));
  ASSERT_TRUE(tarven_panorama::RotateGrey8(in.data(), 8, 8, M_PI / 2, nullptr, out.data(), valid.data()));
  // (j, i) samples sx = 4 - (i - 4) = 8 - i, sy = j: output (1, 2) reads input (6, 1).
  EXPECT_EQ(out[2 * 8 + 1], in[1 * 8 + 6]);
  EXPECT_EQ(valid[0 * 8 + 0], 0);  // reads column 8, outside
  EXPECT_EQ(out[0], 0);
  // Takes out the one input pixel that output (1, 2) reads, so this output must become invalid.
  mask[1 * 8 + 6] = 0;
  ASSERT_TRUE(tarven_panorama::RotateGrey8(in.data(), 8, 8, M_PI / 2, mask.data(), out.data(), valid.data()));
  EXPECT_EQ(valid[2 * 8 + 1], 0);
  EXPECT_FALSE(tarven_panorama::RotateGrey8(nullptr, 8, 8, 0.0, nullptr, out.data(), nullptr));
}

// --- Display preview ----------------------------------------------------------------------------

struct DisplayPreview : Analysis {
  void Field(double t0, double t1, double p0, double p1) {
    project.fov.begin_theta = t0;
    project.fov.end_theta = t1;
    project.fov.begin_phi = p0;
    project.fov.end_phi = p1;
  }
  // A tile whose footprint is (t0..t1, p0..p1) as it stands.
  TARVENPanoramaTile* Footprint(double t0, double t1, double p0, double p1) {
    TARVENPanoramaTile* tile = AddTile(project, (t0 + t1) / 2, (p0 + p1) / 2, 10, 10, "", false);
    // Computed first and then overwritten, so the rectangle is worked out from exactly the values
    // below, even from shapes the tile itself would never have, such as reversed bounds.
    tile->ComputeWarpedBoundingBox();
    tile->footprint.begin_theta = t0;
    tile->footprint.end_theta = t1;
    tile->footprint.begin_phi = p0;
    tile->footprint.end_phi = p1;
    return tile;
  }
  // Warps until the image's thumbnail is there (it is made in the background, from the
  // display picture, which a display program loads first).
  uint32_t Warp(TARVENPanoramaTile* tile, TARVENPanoramaImage* image, uint32_t W, uint32_t H, uint32_t flags) {
    EXPECT_TRUE(image->LoadImageW(false));
    uint32_t result = 0;
    // Tries for at least two seconds. OK without a picture means that the thumbnail is still being
    // made, so both are tested. When time runs out the last result is returned, which may be OK
    // with no picture; callers that need the picture check it themselves.
    for (int k = 0; k < 200; ++k) {
      result = TARVENPanoramaStitcher::WarpImage(&project, tile, image, W, H, flags);
      if (result == kPanoramaImageOk && image->warped_image.picture) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
  }
};

TEST_F(DisplayPreview, DrawingRectangles) {
  // Both end pixels belong to the rectangle. With 181 columns for 180 degrees, pan 170 to 180 maps
  // to columns 170 to 180, which is 11 wide; tilt -10 to 10 maps to rows 80 to 100, which is 21
  // high. With one row and one column everything maps to 0. A span of 1e-9 would put pan 10 near
  // column 1e12, which no 32-bit number holds, so the call fails.
  struct Case {
    const char* name;
    double t0, t1, p0, p1;        // field of view
    double ft0, ft1, fp0, fp1;    // footprint
    uint32_t W, H;
    bool ok;
    int32_t x, y;
    uint32_t w, h;
  } cases[] = {
      {"360: the end maps to column W", 0, 360, -90, 90, 350, 360, -10, 10, 360, 181, true, 350, 80, 11, 21},
      {"180: the end maps to W - 1", 0, 180, -90, 90, 170, 180, -10, 10, 181, 181, true, 170, 80, 11, 21},
      {"reversed footprint", 0, 180, -90, 90, 180, 170, 10, -10, 181, 181, true, 170, 80, 11, 21},
      {"one row, one column", 0, 180, -90, 90, 10, 20, -10, 10, 1, 1, true, 0, 0, 1, 1},
      {"zero pan span", 30, 30, -90, 90, 10, 20, -10, 10, 100, 100, false, 0, 0, 0, 0},
      {"equal tilt bounds", 0, 180, 5, 5, 10, 20, -10, 10, 100, 100, false, 0, 0, 0, 0},
      {"no pixels", 0, 180, -90, 90, 10, 20, -10, 10, 0, 100, false, 0, 0, 0, 0},
      {"beyond 32 bits", 0, 1e-9, -90, 90, 10, 20, -10, 10, 100, 100, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    project.DeleteAllItems();
    Field(c.t0, c.t1, c.p0, c.p1);
    TARVENPanoramaTile* tile = Footprint(c.ft0, c.ft1, c.fp0, c.fp1);
    // Values that no good case expects for x and y, so a result that was not written is noticed.
    int32_t x = -7, y = -7;
    uint32_t w = 7, h = 7;
    ASSERT_EQ(TARVENPanoramaStitcher::GetDrawingRect(&project, tile, c.W, c.H, x, y, w, h), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(x, c.x) << c.name;
    EXPECT_EQ(y, c.y) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
  }
  int32_t x, y;
  uint32_t w, h;
  EXPECT_FALSE(TARVENPanoramaStitcher::GetDrawingRect(&project, nullptr, 10, 10, x, y, w, h));
  EXPECT_FALSE(TARVENPanoramaStitcher::GetDrawingRect(nullptr, TileAt(project, 0), 10, 10, x, y, w, h));
}

TEST_F(DisplayPreview, WarpedPictureAndDistanceMap) {
  Field(0, 180, -45, 45);
  // The left half is bright red and the right half nearly black, so a mirrored or shifted warp
  // shows in the colours.
  TARVENPanoramaImage* image = Tile(160, 120, [](uint32_t x, uint32_t) { return Rgb{x < 80 ? 250.0 : 10.0, 0, 0}; }, true);
  TARVENPanoramaTile* tile = TileAt(project, 0);
  int32_t rx, ry;
  uint32_t rw, rh;
  ASSERT_TRUE(TARVENPanoramaStitcher::GetDrawingRect(&project, tile, 241, 181, rx, ry, rw, rh));
  ASSERT_EQ(Warp(tile, image, 241, 181, 0), kPanoramaImageOk);
  const platform::Bitmap* picture = image->warped_image.picture;
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->Width(), rw);
  ASSERT_EQ(picture->Height(), rh);
  std::vector<uint16_t> distance(size_t(rw) * rh);
  // The distance map has one 16-bit value per pixel, row by row, in the size of the warped
  // picture.
  ASSERT_EQ(image->warped_image.pixel_block.m_Size, int64_t(distance.size() * 2));
  ASSERT_TRUE(image->warped_image.pixel_block.Read(distance.data(), 0, uint32_t(distance.size() * 2)));
  size_t covered = 0;
  for (uint32_t r = 0; r < rh; ++r)
    for (uint32_t c = 0; c < rw; ++c) {
      const uint32_t p = picture->GetPixel(c, r);
      const uint16_t d = distance[size_t(r) * rw + c];
      // Picture and map must agree on every pixel: opaque exactly where a distance is stored, with
      // 0xFFFF standing for not covered.
      EXPECT_EQ(p >> 24 == 0xFF, d != 0xFFFF);
      if (d == 0xFFFF) {
        EXPECT_EQ(p, 0u);
        continue;
      }
      ++covered;
      EXPECT_LE(d, 35356);
      const uint32_t red = (p >> 16) & 255;
      // Two columns on each side of the middle are left out, because there the two colours may be
      // mixed.
      if (c + 2 < rw / 2) {
        EXPECT_GT(red, 200u);  // left half of the tile
      }
      if (c > rw / 2 + 2) {
        EXPECT_LT(red, 60u);
      }
    }
  EXPECT_GT(covered, size_t(rw) * rh * 6 / 10);
  // The distance is counted from the middle of the tile, so it is small here.
  EXPECT_LT(distance[size_t(rh / 2) * rw + rw / 2], 1000);
  // Up to date: nothing is done; forced: a new picture.
  EXPECT_EQ(TARVENPanoramaStitcher::WarpImage(&project, tile, image, 241, 181, 0), kPanoramaImageOk);
  // The same pointer shows that the picture was kept and not made again.
  EXPECT_EQ(image->warped_image.picture, picture);
  EXPECT_EQ(Warp(tile, image, 241, 181, 1), kPanoramaImageOk);
  EXPECT_EQ(TARVENPanoramaStitcher::WarpImage(&project, tile, nullptr, 241, 181, 0), 0x2FFFFF00u);
  // One-pixel rectangles.
  EXPECT_EQ(Warp(tile, image, 2, 1, 1), kPanoramaImageOk);
}

TEST_F(DisplayPreview, GreyWarpKeepsTheImage) {
  Field(0, 180, -45, 45);
  TARVENPanoramaImage* image = Tile(400, 300, [](uint32_t, uint32_t) { return Rgb{200, 200, 200}; }, true);
  TARVENPanoramaTile* tile = TileAt(project, 0);
  uint32_t panoW = 0, panoH = 0;
  ASSERT_TRUE(project.GetDimension(panoW, panoH));
  ASSERT_GE(panoW, 2 * 241u - 1);  // the warp works from a half-size copy
  RasterImage output;
  // The size given here does not matter: the warp makes the raster as large as the drawing
  // rectangle, as the checks below show.
  ASSERT_EQ(output.Create(1, 1, 0x31), 0);
  // This overload delivers on the first call, so there is no waiting for a thumbnail as in Warp.
  ASSERT_EQ(TARVENPanoramaStitcher::WarpImage(&project, tile, image, &output, 241, 181), kPanoramaImageOk);
  int32_t rx, ry;
  uint32_t rw, rh;
  ASSERT_TRUE(TARVENPanoramaStitcher::GetDrawingRect(&project, tile, 241, 181, rx, ry, rw, rh));
  ASSERT_EQ(output.GetWidth(), rw);
  ASSERT_EQ(output.GetHeight(), rh);
  std::vector<uint8_t> row(rw);
  size_t zeros = 0, greys = 0;
  for (uint32_t r = 0; r < rh; ++r) {
    output.GetHLine(row.data(), 0, int32_t(rw) - 1, int32_t(r));
    for (uint8_t v : row) {
      zeros += v == 0;
      greys += v == 200;
      // Nothing in between is allowed: at the edge of the tile the grey must not be mixed with the
      // black outside.
      EXPECT_TRUE(v == 0 || v == 200) << int(v);
    }
  }
  EXPECT_GT(zeros, 0u);  // the rectangle's corners lie outside the tile
  EXPECT_GT(greys, size_t(rw) * rh * 6 / 10);
  // The image keeps its own full-size raster.
  uint32_t w = 0, h = 0;
  Pixels(image, &w, &h);
  EXPECT_EQ(w, 400u);
  EXPECT_EQ(h, 300u);
  EXPECT_EQ(TARVENPanoramaStitcher::WarpImage(&project, tile, image, nullptr, 241, 181), 0x2FFFFF00u);
}

TEST_F(DisplayPreview, DisplayDrawnAndBlended) {
  Field(0, 180, -45, 45);
  Tile(160, 120, [](uint32_t, uint32_t) { return Rgb{200, 100, 50}; }, true);
  Tile(160, 120, [](uint32_t, uint32_t) { return Rgb{100, 50, 250}; }, true);
  // Thumbnails may come in the background: warp both first.
  for (uint32_t k = 0; k < 2; ++k) ASSERT_EQ(Warp(TileAt(project, k), ImageOf(project, k), 181, 91, 0), kPanoramaImageOk);
  // The stitcher keeps the bitmap and hands the same one out again, so the test does not delete
  // it.
  auto* bitmap = static_cast<platform::Bitmap*>(stitcher.GetImage(181, 91, 0, 0, 0, 0, 0, 0, false));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width(), 181u);
  // 181 x 91 pixels for 180 x 90 degrees make one pixel per degree: the column is the pan, and row
  // 45 is tilt 0, through the middle of both tiles.
  EXPECT_EQ(bitmap->GetPixel(50, 45) & 0xFFFFFF, 0xC86432u);   // tile 0 alone at pan 50
  EXPECT_EQ(bitmap->GetPixel(100, 45) & 0xFFFFFF, 0x6432FAu);  // tile 1 alone at pan 100
  // Up to date: the same bitmap, nothing warped.
  const platform::Bitmap* picture = ImageOf(project, 0)->warped_image.picture;
  EXPECT_EQ(stitcher.GetImage(181, 91, 0, 0, 0, 0, 0, 0, false), bitmap);
  EXPECT_EQ(ImageOf(project, 0)->warped_image.picture, picture);

  bitmap = static_cast<platform::Bitmap*>(stitcher.GetImage(181, 91, 0x101, 0, 0, 0, 0, 0, true));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->GetPixel(0, 0), 0xFF000000u);    // no tile: opaque black
  EXPECT_EQ(bitmap->GetPixel(180, 90), 0xFF000000u);
  // Pan 75 lies in both tiles, 15 degrees from the centre at 60 and 15 from the one at 90. The red
  // values 200 and 100 should therefore mix to about 150; the test only asks for something between
  // them.
  const uint32_t alone = bitmap->GetPixel(50, 45), between = bitmap->GetPixel(75, 45);
  EXPECT_NEAR(double((alone >> 16) & 255), 200, 2);
  const double red = (between >> 16) & 255;
  EXPECT_GT(red, 100);  // the mean of the two, weighted by the distances
  EXPECT_LT(red, 200);
  EXPECT_EQ(stitcher.progress, 1.0);
  // The call with true as its last argument returns with read access held, which the caller must
  // give back.
  stitcher.access.LeaveReadAccess();
}

TEST_F(DisplayPreview, BackgroundWarp) {
  Field(0, 180, -45, 45);
  TARVENPanoramaImage* image = Tile(160, 120, Noise, true);
  TARVENPanoramaTile* tile = TileAt(project, 0);
  ASSERT_TRUE(image->LoadImageW(false));
  // The first round waits for its picture. The second does not, so that a warp may still be under
  // way when the items are deleted.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(TARVENPanoramaStitcher::WarpImage(&project, tile, image, 241, 181, 5), kPanoramaImageOk);
    if (round == 0) {
      // The picture arrives later.
      for (int k = 0; k < 300 && !image->warped_image.picture; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asks again after every 20 waits, because an earlier request may have led only to the
        // thumbnail and not yet to the warp.
        if (k % 20 == 19) TARVENPanoramaStitcher::WarpImage(&project, tile, image, 241, 181, 5);
      }
      EXPECT_NE(image->warped_image.picture, nullptr);
    }
  }
  // The project goes while a warp may still be queued: the image waits for it.
  project.DeleteAllItems();
}

}  // namespace
