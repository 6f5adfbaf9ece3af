// The whole alignment road against a self-consistent truth: the synthcapture program shoots
// tiles of its textured room from known pans, one tile off its recorded direction by a known
// pan and tilt. Corner detection must find corners in every tile, corner matching must link
// tangent patches that numpy finds alike (normalised cross-correlation above 0.9), and
// tuning that tile's position must bring it back to the direction it was really shot from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "AlignSupport.h"

namespace {

using namespace aligntest;
using Chain = TARVENPanoramaStitcher::spherepoint;

constexpr double kPanError = 1.5, kTiltError = -1.0;

struct AlignRoad : ::testing::Test {
  static void SetUpTestSuite() { RegisterNodes(); }
  panotest::TempDir dir;
  Pool pool;
  TARVENPanoramaProject project;
  TARVENPanoramaStitcher stitcher;
  Capture capture;

  void SetUp() override {
    ASSERT_TRUE(MakeCapture(dir.path, "0,40,80", 1024, 1, kPanError, kTiltError, capture));
    ASSERT_TRUE(LoadCapture(capture, project));
    stitcher.project = &project;
  }
};

// The corners of an image; each lies strictly inside 0.01 .. 0.99 and holds a valid key of
// the keypoint node with a 41 x 41 patch.
size_t CornerCount(TARVENPanoramaImage* image) {
  size_t n = 0;
  for (auto* c = image->GetCorners(); c; c = c->next) {
    ++n;
    EXPECT_TRUE(c->x > 0.01 && c->x < 0.99 && c->y > 0.01 && c->y < 0.99) << c->x << "," << c->y;
    EXPECT_EQ(c->descriptor_size, 1704.0);
    if (!c->descriptor || c->descriptor_size < 1704) continue;
    int32_t side = 0;
    std::memcpy(&side, c->descriptor + 16, 4);
    EXPECT_EQ(side, 41);
    EXPECT_NE(c->descriptor[12], 0);
  }
  return n;
}

TEST_F(AlignRoad, CornersLinkedAndTileTunedBack) {
  Receiver receiver;
  stitcher.FindCorners(0, 20, &receiver);
  for (uint32_t i = 0; i < 3; ++i) {
    const size_t corners = CornerCount(ImageOf(project, i));
    EXPECT_GT(corners, 50u) << "tile " << i;
    std::printf("tile %u: %zu corners\n", i, corners);
  }
  EXPECT_EQ(receiver.Count(0x410), 3u);

  uint32_t count = 0;
  Chain* chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, &count);
  ASSERT_NE(chain, nullptr);
  std::printf("%u linked points\n", count);
  EXPECT_GT(count, 20u);

  // The linked patches, pair by pair, for numpy.
  std::string pairs;
  size_t pairCount = 0;
  for (Chain* p = chain; p; p = p->next)
    for (int l = 0; l < 32 && p->links[l]; ++l) {
      pairs.append(reinterpret_cast<const char*>(p->key + 20), 41 * 41);
      pairs.append(reinterpret_cast<const char*>(p->links[l]->key + 20), 41 * 41);
      ++pairCount;
    }
  const std::string file = dir.File("pairs.bin");
  ASSERT_TRUE(panotest::WriteFile(file, pairs));
  ASSERT_TRUE(panotest::WriteFile(dir.File("ncc.py"), kPatchScorePy));
  const std::string answer = panotest::Run("/usr/bin/python3 '" + dir.File("ncc.py") + "' '" + file + "'");
  size_t n = 0;
  double lowest = 2.0;
  for (size_t at = 0;;) {
    double best = 0, score = 0;
    int used = 0;
    if (std::sscanf(answer.c_str() + at, "%lf %lf%n", &best, &score, &used) != 2) break;
    at += size_t(used);
    lowest = std::min(lowest, best);
    ++n;
  }
  std::printf("numpy: %zu pairs, lowest NCC %.4f\n", n, lowest);
  EXPECT_EQ(n, pairCount);
  EXPECT_GT(lowest, 0.9);

  const double before = stitcher.CornerRMS(0, nullptr, chain);
  const double best = stitcher.TunePos(0.005, 0, 1, nullptr, true, true, 5.0, 5.0, 1.0, chain);
  TARVENPanoramaTile* tile = TileAt(project, 1);
  std::printf("rms %.4f -> %.4f; tile 1 at %.4f, %.4f (truth %.4f, %.4f)\n", before, best, tile->pos_x, tile->pos_y,
              40 + kPanError, kTiltError);
  EXPECT_NEAR(tile->pos_x, 40 + kPanError, 0.05);
  EXPECT_NEAR(tile->pos_y, kTiltError, 0.05);
  EXPECT_LT(best, before);
  TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
}

}  // namespace
