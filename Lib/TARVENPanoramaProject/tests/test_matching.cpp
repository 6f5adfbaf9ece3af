// Corner matching and alignment tuning on small fixtures: two or three tiles with rectilinear
// lens models and corners placed by hand at known directions, each with its own textured
// patch. Outside oracle: numpy's corrcoef for the patch correlation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "AlignSupport.h"
#include "KeyRecord.h"
#include "Matching.h"

namespace {

using namespace aligntest;
using Chain = TARVENPanoramaStitcher::spherepoint;
using tarven_panorama::BucketOf;
using tarven_panorama::PatchCorrelation;
using tarven_panorama::PatchMask;

// A textured 41 x 41 patch (values 1..255, no hole) from a seed.
std::vector<uint8_t> Texture(uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same patch on every platform and
  // a test can rebuild it from its number. A distribution class would not promise that.
  std::mt19937 random(seed);
  std::vector<uint8_t> p(41 * 41);
  for (uint8_t& v : p) v = uint8_t(1 + random() % 255);
  return p;
}

// A corner at (pan, tilt) as tile `tile` sees it, with the key given.
void Place(TARVENPanoramaProject& project, uint32_t tile, double pan, double tilt, const std::vector<uint8_t>& key) {
  // The corner's image position comes from the lens model as it is now. Corners placed in two
  // tiles at the same angles therefore agree exactly until a test moves a tile or changes its
  // lens.
  TARVENPanoramaTile* t = TileAt(project, tile);
  double x = 0, y = 0;
  ASSERT_TRUE(t->lens_model->AnglesToImage(pan, tilt, x, y));
  TARVENPanoramaImage::POI corner{x, y, double(key.size()), const_cast<uint8_t*>(key.data()), nullptr};
  ImageOf(project, tile)->AddCorner(&corner);
}

// Everything but the patch and its mean is held constant, so two keys of the same patch can differ
// in the mean alone.
std::vector<uint8_t> KeyOf(const std::vector<uint8_t>& patch, uint8_t mean = 100) {
  return Key(0, mean, 1, 3, 7, patch);
}

// Counts the links up to the first null one; a link after a gap would not be seen. The bound is
// tested first, so links[32] is never read.
uint32_t Links(const Chain* p) {
  uint32_t n = 0;
  while (n < 32 && p->links[n]) ++n;
  return n;
}

// Two tiles of 60 by 45 degrees at pans 0 and 20: they cover pans -30..30 and -10..50, so both see
// pans -10..30 at tilt 0. The stitcher points at the project beside it and is declared after it,
// so it is destroyed first.
struct Matching : ::testing::Test {
  Pool pool;
  TARVENPanoramaProject project;
  TARVENPanoramaStitcher stitcher;
  void SetUp() override {
    AddTile(project, 0, 0, 60, 45, "", true);
    AddTile(project, 20, 0, 60, 45, "", true);
    stitcher.project = &project;
  }
  // n corners seen by both tiles at pans 5..15 and tilts -12..12, each with its own patch.
  void Shared(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      // Five corners to a row, the rows spread over the tilts. For n = 20, pans are 5, 7.5, 10,
      // 12.5 and 15, and (20 - 1) / 5 = 3 gives tilts -12, -4, 4 and 12. With n up to 5 the
      // divisor would be 0; max makes it 1 and the single row lies at -12.
      const double pan = 5.0 + 10.0 * (i % 5) / 4.0, tilt = -12.0 + 24.0 * (i / 5) / std::max(1u, (n - 1) / 5);
      // A seed and a mean of its own let each corner match its twin only. The mean is one byte and
      // wraps from i = 196 on.
      const std::vector<uint8_t> key = KeyOf(Texture(1000 + i), uint8_t(60 + i));
      Place(project, 0, pan, tilt, key);
      Place(project, 1, pan, tilt, key);
    }
  }
};

// Both PatchCorrelation and the numpy script score the same seven pairs, and the scores must agree
// case by case. The fixed bounds at the end catch an error that both might share.
TEST(PatchCorrelation, CasesAgreeWithNumpy) {
  const std::vector<uint8_t> mask = PatchMask(41);
  EXPECT_EQ(mask[20 * 41 + 0], 0);  // radius 20: the edge midpoints lie outside
  EXPECT_EQ(mask[20 * 41 + 1], 1);
  EXPECT_EQ(mask[0], 0);

  const std::vector<uint8_t> a = Texture(1), b = Texture(2);
  std::vector<uint8_t> noisy = a, flat(41 * 41, 90), sparse(41 * 41, 0), smooth(41 * 41), shifted(41 * 41);
  std::mt19937 random(7);
  // Adds -20..20 to each pixel. Clamping at 1 rather than 0 matters, as 0 marks a hole and would
  // take the pixel out of the correlation.
  for (uint8_t& v : noisy) v = uint8_t(std::clamp<int>(v + int(random() % 41) - 20, 1, 255));
  // A 3 x 3 block at rows and columns 18..20 with values 10..170; the rest are holes. Nine pixels
  // is one below the minimum of 10.
  for (int k = 0; k < 9; ++k) sparse[size_t(18 + k / 3) * 41 + 18 + k % 3] = uint8_t(10 + 20 * k);
  for (int r = 0; r < 41; ++r)
    for (int c = 0; c < 41; ++c) {
      // The values end at 20 + 5 * 40 = 220, within a byte. A shift by one column only adds a
      // constant 5, which a correlation ignores.
      smooth[size_t(r) * 41 + c] = uint8_t(20 + 5 * c);  // a ramp: every shift correlates fully
      // Row r takes row r - 2 of the first texture; the clamp repeats row 0 in rows 0 to 2.
      shifted[size_t(r) * 41 + c] = a[size_t(std::clamp(r - 2, 0, 40)) * 41 + size_t(c)];
    }
  struct Case {
    const char* name;
    const std::vector<uint8_t>* T;
    const std::vector<uint8_t>* D;
  } cases[] = {{"same", &a, &a},       {"noisy", &a, &noisy}, {"other", &a, &b},        {"flat", &a, &flat},
               {"sparse", &a, &sparse}, {"ramp", &smooth, &smooth}, {"shifted", &a, &shifted}};

  panotest::TempDir dir;
  std::string bytes, mine;
  for (const Case& c : cases) {
    bytes.append(reinterpret_cast<const char*>(c.T->data()), 41 * 41);
    bytes.append(reinterpret_cast<const char*>(c.D->data()), 41 * 41);
    const double score = PatchCorrelation(c.T->data(), 41, mask.data(), c.D->data(), 41);
    char line[64];
    // Nine decimals keep the rounding of the text far below the tolerance of 1e-6.
    std::snprintf(line, sizeof line, "%.9f\n", score);
    mine += line;
  }
  ASSERT_TRUE(panotest::WriteFile(dir.File("pc.py"), kPatchScorePy));
  ASSERT_TRUE(panotest::WriteFile(dir.File("pairs.bin"), bytes));
  const std::string numpy =
      panotest::Run("/usr/bin/python3 '" + dir.File("pc.py") + "' '" + dir.File("pairs.bin") + "'");
  double got[7], want[7];
  // %n stores how many characters were read, which moves the offset on to the next score. It does
  // not count in sscanf's result, hence 1 and 2. Of numpy's two numbers only the second is
  // compared.
  for (int k = 0, at = 0, atN = 0; k < 7; ++k) {
    int used = 0;
    ASSERT_EQ(std::sscanf(mine.c_str() + at, "%lf%n", &got[k], &used), 1);
    at += used;
    double best = 0;
    ASSERT_EQ(std::sscanf(numpy.c_str() + atN, "%lf %lf%n", &best, &want[k], &used), 2) << numpy;
    atN += used;
    EXPECT_NEAR(got[k], want[k], 1e-6) << cases[k].name;
  }
  EXPECT_NEAR(got[0], 1.0, 1e-9);
  EXPECT_GT(got[1], 0.9);
  EXPECT_LT(got[2], 0.2);
  EXPECT_EQ(got[3], 0.0);  // flat: no shift has a correlation
  EXPECT_EQ(got[4], 0.0);  // fewer than 10 pixels
  EXPECT_EQ(got[5], 0.0);  // every shift alike: nothing stands out
  EXPECT_GT(got[6], 0.9);  // found at the shift of 2 rows
}

TEST(Buckets, RuleAndKeysOutsideIt) {
  // With first argument 1 there are 67 * 67 * 17 * 3 = 228939 buckets. This is the last one: (4488
  // * 17 + 16) * 3 + 2 = 228938.
  EXPECT_EQ(BucketOf(1, 66, 1, 16, 66), (((66 * 67 + 66) * 17 + 16) * 3) + 2);
  EXPECT_EQ(BucketOf(1, 255, 1, 255, 255), (((255 % 67) * 67 + 255 % 67) * 17 + 255 % 17) * 3 + 2);
  // Buckets for first argument 0 follow directly after the others, so the two kinds never share
  // one. There are 67 * 17 * 17 * 7 = 135541 of them, which puts the end at 364480.
  EXPECT_EQ(BucketOf(0, 0, -3, 0, 0), 228939);
  EXPECT_EQ(BucketOf(0, 255, 127, 255, 255), 228939 + (((255 % 67) * 17 + 255 % 17) * 17 + 0) * 7 + 130 % 7);
  for (int b1 = 0; b1 < 256; ++b1)
    for (int b2 = -128; b2 < 128; b2 += 5) {
      EXPECT_LT(BucketOf(1, uint8_t(b1), int8_t(b2), uint8_t(b1 * 7), uint8_t(b1 * 3)), 228939);
      EXPECT_LT(BucketOf(0, uint8_t(b1), int8_t(b2), uint8_t(b1 * 7), uint8_t(b1 * 3)), 364480);
    }
  // The third argument may go down to -1 in the first kind and to -3 in the second; one lower
  // gives -1, no bucket. A caller must test for it before using the result as an index.
  EXPECT_EQ(BucketOf(1, 0, -2, 0, 0), -1);
  EXPECT_EQ(BucketOf(0, 0, -4, 0, 0), -1);
}

TEST_F(Matching, SharedCornersLinkOnceEach) {
  Shared(20);
  // Preset to a value that cannot be the answer, so the check proves that the count was written.
  // It counts points, not pairs: 20 corners in two tiles make 40.
  uint32_t count = 77;
  Chain* chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, &count);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(count, 40u);
  for (Chain* p = chain; p; p = p->next) {
    ASSERT_EQ(Links(p), 1u);
    EXPECT_NE(p->links[0]->tile, p->tile);
    // Links go both ways. Code that removes a point relies on finding itself in its partner.
    EXPECT_EQ(p->links[0]->links[0], p);
    // The patch starts at byte 20 of the key, after the header.
    EXPECT_EQ(std::memcmp(p->key + 20, p->links[0]->key + 20, 41 * 41), 0);
    EXPECT_NEAR(p->mean_score, 1.0, 1e-9);
  }
  EXPECT_NEAR(stitcher.CornerRMS(0, nullptr, chain), 0.0, 1e-6);
  TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
  // A chain made for the call.
  EXPECT_NEAR(stitcher.CornerRMS(0, nullptr, nullptr), 0.0, 1e-6);
}

TEST_F(Matching, BucketReachedTwiceLinksOnce) {
  // Patch means 100 and 103: 103 mod 67 = 36 = 100 - 64, so the search of either point
  // reaches the other's bucket from two mean values.
  const std::vector<uint8_t> patch = Texture(5);
  Place(project, 0, 10, 0, KeyOf(patch, 100));
  Place(project, 1, 10, 0, KeyOf(patch, 103));
  uint32_t count = 0;
  Chain* chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, &count);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(count, 2u);
  // The second arrival at the same partner must neither add a link nor pass for a second
  // candidate, which would drop the match as ambiguous.
  EXPECT_EQ(Links(chain), 1u);
  TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
}

TEST_F(Matching, GatesAndAmbiguity) {
  struct Case {
    const char* name;
    double pan1, tilt1;  // where tile 1's copy lies
    bool second;         // tile 1 holds a second copy nearby
    double a;
    uint32_t expected;
  } cases[] = {
      {"within 2a", 12.0, 0.0, false, 1.5, 2},  // 2 degrees apart, limit 3
      {"beyond 2a", 14.0, 0.0, false, 1.5, 0},  // 4 degrees apart
      {"two in one tile", 10.0, 0.0, true, 3.0, 0},
  };
  for (const Case& c : cases) {
    // The fixture lives through all cases of the test, so corners of the previous case would join
    // in this one.
    ImageOf(project, 0)->EmptyCorners();
    ImageOf(project, 1)->EmptyCorners();
    const std::vector<uint8_t> key = KeyOf(Texture(9));
    Place(project, 0, 10, 0, key);
    Place(project, 1, c.pan1, c.tilt1, key);
    // The copies lie about 0.7 degrees apart, both within the limit of 6, and carry the same key.
    // Nothing tells them apart, so neither is linked.
    if (c.second) Place(project, 1, 10.5, 0.5, key);
    uint32_t count = 99;
    Chain* chain = stitcher.ConnectCorners(0, nullptr, c.a, 1.0, false, &count);
    EXPECT_EQ(count, c.expected) << c.name;
    EXPECT_EQ(chain != nullptr, c.expected > 0) << c.name;
    // Also reached with a null chain, in the cases that expect no link.
    TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
  }
}

TEST_F(Matching, HostileKeysTakeNoPart) {
  const std::vector<uint8_t> patch = Texture(11);
  std::vector<std::vector<uint8_t>> keys;
  keys.push_back(Key(1, 100, -100, 3, 7, patch));  // no bucket for b2 below -1
  keys.push_back(Key(0, 100, -50, 3, 7, patch));   // nor below -3
  std::vector<uint8_t> shortKey = KeyOf(patch);
  // A full key has 20 + 41 * 41 = 1701 bytes.
  shortKey.resize(1700);  // one byte short of a patch
  keys.push_back(shortKey);
  std::vector<uint8_t> side = KeyOf(patch);
  side[16] = 40;  // a patch of another side
  keys.push_back(side);
  keys.push_back(std::vector<uint8_t>(20, 1));  // a header only
  std::vector<uint8_t> huge = KeyOf(patch);
  // Bytes 16..19 hold the side of the patch. This one squared in 32 bits wraps to 1, so a length
  // check done in that width would let it through.
  std::memset(&huge[16], 0xFF, 4);
  keys.push_back(huge);
  for (const auto& key : keys) {
    Place(project, 0, 10, 0, key);
    Place(project, 1, 10, 0, key);
  }
  TARVENPanoramaImage::POI bare{0.5, 0.5, 5000.0, nullptr, nullptr};  // a size without bytes
  ImageOf(project, 0)->AddCorner(&bare);
  uint32_t count = 5;
  // Each key lies at the same angles in both tiles, so only its contents can keep it from linking.
  EXPECT_EQ(stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, &count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(Matching, NothingToLink) {
  uint32_t count = 5;
  EXPECT_EQ(stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, &count), nullptr);
  EXPECT_EQ(count, 0u);
  // -1 means that nothing could be measured; 0 would read as a perfect fit.
  EXPECT_EQ(stitcher.CornerRMS(0, nullptr, nullptr), -1.0);
  TARVENPanoramaStitcher empty;
  count = 5;
  EXPECT_EQ(empty.ConnectCorners(0, nullptr, 3.0, 0.1, true, &count), nullptr);
  EXPECT_EQ(count, 5u);  // refused: untouched
  EXPECT_EQ(empty.CornerRMS(0, nullptr, nullptr), -1.0);
}

// 100 points of tile 0 at four per cell of the 5 x 5 grid, each linked to one of tile 1.
TEST(Thinning, CapPerCell) {
  for (const uint32_t L : {25u, 50u, 100u}) {
    std::vector<Chain*> points;
    Chain* chain = nullptr;
    for (int i = 0; i < 100; ++i) {
      auto* p = new Chain{};
      auto* q = new Chain{};
      // Four points in a row share a cell. For i = 27 the cell is 6, column 1 and row 1, and the
      // point lies at x = 0.31, y = 0.3, clear of the cell's borders.
      const int cell = i / 4;
      p->x = (cell % 5) / 5.0 + 0.05 + 0.02 * (i % 4);
      p->y = (cell / 5) / 5.0 + 0.1;
      p->tile = 0;
      q->tile = 1;
      q->x = p->x;
      q->y = p->y;
      p->key = new uint8_t[1];
      q->key = new uint8_t[1];
      // Four different scores in each cell, 0.91 to 0.94, make it definite which points must stay.
      p->mean_score = 0.91 + 0.01 * (i % 4);
      q->mean_score = p->mean_score;
      p->links[0] = q;
      q->links[0] = p;
      p->next = q;
      q->next = chain;
      chain = p;
      points.push_back(p);
    }
    uint32_t count = 0;
    chain = TARVENPanoramaStitcher().ReduceConnections(L, chain, &count);
    const uint32_t keep = L == 25 ? 1 : L == 50 ? 2 : 4;  // per cell
    EXPECT_EQ(count, 25 * keep * 2) << L;
    uint32_t kept0 = 0;
    for (Chain* p = chain; p; p = p->next) {
      // A point and its partner go or stay together, or a link would point to a deleted one.
      ASSERT_EQ(Links(p), 1u);
      if (p->tile == 0) {
        ++kept0;
        // For two per cell the bound is 0.93, so 0.93 and 0.94 must be the ones left.
        EXPECT_GE(p->mean_score, 0.91 + 0.01 * (4 - keep) - 1e-9) << L;  // the highest scores
      }
    }
    EXPECT_EQ(kept0, 25 * keep);
    TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
  }
  EXPECT_EQ(TARVENPanoramaStitcher().ReduceConnections(10, nullptr, nullptr), nullptr);
}

TEST_F(Matching, CornerRMSWithoutLensModels) {
  Shared(5);
  Chain* chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, nullptr);
  ASSERT_NE(chain, nullptr);
  // This overload takes the models from an array indexed by tile number instead of from the tiles.
  OpticModel* none[2] = {nullptr, nullptr};
  EXPECT_EQ(stitcher.CornerRMS(none, chain), -1.0);
  OpticModel* models[2] = {TileAt(project, 0)->lens_model, TileAt(project, 1)->lens_model};
  EXPECT_NEAR(stitcher.CornerRMS(models, chain), 0.0, 1e-6);
  for (uint32_t k = 0; k < 2; ++k) {
    delete TileAt(project, k)->lens_model;
    // Without the null, the next CornerRMS would read a freed model. The models array still holds
    // the old pointers and must not be used from here on.
    TileAt(project, k)->lens_model = nullptr;
  }
  EXPECT_EQ(stitcher.CornerRMS(0, nullptr, chain), -1.0);
  TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
}

// --- Tuning ----------------------------------------------------------------------------------

// A rectilinear model that maps nothing while its x shear is above 0.05, so that a trial
// there measures -1.
class Fragile : public Rectilinear {
 public:
  bool ImageToDirection(double x, double y, double& dx, double& dy, double& dz) override {
    return GetShearX() <= 0.05 && Rectilinear::ImageToDirection(x, y, dx, dy, dz);
  }
};

// The corners are linked while both tiles stand where they were placed. The tests disturb a tile
// only afterwards, so the links stay right and the undisturbed state is the known best. TearDown
// frees the chain, also after a failed test.
struct Tuning : Matching {
  Chain* chain = nullptr;
  void SetUp() override {
    Matching::SetUp();
    Shared(20);
    chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, nullptr);
    ASSERT_NE(chain, nullptr);
  }
  void TearDown() override { TARVENPanoramaStitcher::DeleteSpherePointChain(chain); }
  std::vector<uint64_t> Progress(Receiver& r) {
    std::vector<uint64_t> out;
    for (const auto& m : r.Messages())
      if (m.message == 0x401) out.push_back(m.wParam);
    return out;
  }
};

TEST_F(Tuning, PositionComesBack) {
  TARVENPanoramaTile* tile = TileAt(project, 1);
  tile->pos_x = 21.3;
  tile->pos_y = -0.7;
  EXPECT_GT(stitcher.CornerRMS(0, nullptr, chain), 1.0);
  const double best = stitcher.TunePos(0.01, 0, 1, nullptr, true, true, 5.0, 5.0, 1.0, chain);
  EXPECT_LT(best, 0.03);
  // Halving the start step of 1.0 gives 0.015625 as the last step above the minimum of 0.01; the
  // tolerance lies just over it.
  EXPECT_NEAR(tile->pos_x, 20.0, 0.02);
  EXPECT_NEAR(tile->pos_y, 0.0, 0.02);
  // All tiles: tilt only, the same offset for both; pans stay.
  TileAt(project, 0)->pos_y = 0.4;
  tile->pos_y = 0.4;
  stitcher.TunePos(0.01, 0, -1, nullptr, true, true, 5.0, 5.0, 1.0, chain);
  EXPECT_NEAR(tile->pos_x, 20.0, 0.02);
  EXPECT_DOUBLE_EQ(TileAt(project, 0)->pos_y, tile->pos_y);
}

TEST_F(Tuning, ZoomAndProgress) {
  Receiver receiver;
  TileAt(project, 1)->lens_model->SetZoom(1.03);
  const double before = stitcher.CornerRMS(0, nullptr, chain);
  // A range of 0 sets no limit: the zoom has to come back by about 0.03 here.
  const double best = stitcher.TuneZoom(0.0125, 0, 1, &receiver, 0.0, 0.2, chain);
  EXPECT_LT(best, before);
  EXPECT_NEAR(TileAt(project, 1)->lens_model->GetZoom(), 1.0, 0.0125);
  // From 0.2 to 0.0125 takes four halvings, so progress moves by 1000 / 4 = 250 each, after an
  // opening 0.
  EXPECT_EQ(Progress(receiver), (std::vector<uint64_t>{0, 0, 250, 500, 750}));

  // Range 0.01: trials up to range + step; a best beyond the range sets the base back.
  TileAt(project, 1)->lens_model->SetZoom(1.05);
  // The true zoom is 0.05 away, far outside the range.
  stitcher.TuneZoom(0.0125, 0, 1, nullptr, 0.01, 0.2, chain);
  EXPECT_DOUBLE_EQ(TileAt(project, 1)->lens_model->GetZoom(), 1.05);
}

TEST_F(Tuning, Refusals) {
  Receiver receiver;
  TileAt(project, 1)->pos_x = 21.0;
  // Zero, negative, larger than the start step of 1.0, and NaN, for which every ordered comparison
  // is false. The result 0.0 stands for a refusal here, not for a perfect fit.
  for (const double minStep : {0.0, -0.5, 2.0, std::nan("")})
    EXPECT_EQ(stitcher.TunePos(minStep, 0, 1, &receiver, true, true, 5.0, 5.0, 1.0, chain), 0.0) << minStep;
  TileAt(project, 1)->fixed = true;
  EXPECT_EQ(stitcher.TuneRoll(0.01, 0, 1, &receiver, 5.0, 1.0, chain), 0.0);
  EXPECT_EQ(stitcher.TunePos(0.01, 0, 1, &receiver, true, true, 5.0, 5.0, 1.0, chain), 0.0);
  EXPECT_EQ(TileAt(project, 1)->pos_x, 21.0);
  // A refusal comes before the first progress message. The count of 2 below also depends on the
  // receiver being empty here.
  EXPECT_TRUE(receiver.Messages().empty());
  TARVENPanoramaStitcher none;
  EXPECT_EQ(none.TuneZoom(0.01, 0, -1, nullptr, 0.0, 0.1, chain), 0.0);
  // Min step equal to the start step: one halving, then stop.
  TileAt(project, 1)->fixed = false;
  stitcher.TuneXShear(0.1, 0, 1, &receiver, 0.0, 0.1, chain);
  EXPECT_EQ(Progress(receiver).size(), 2u);
}

TEST_F(Tuning, NothingLinkedRanksLast) {
  TARVENPanoramaTile* tile = TileAt(project, 1);
  auto* fragile = new Fragile();
  fragile->SetFocalLength(1.0);
  // With focal length 1 these sizes give 60 by 45 degrees, the view of the tile's former model, so
  // the corners still fit.
  fragile->SetSensorSize(2 * std::tan(30 * M_PI / 180), 2 * std::tan(22.5 * M_PI / 180));
  fragile->SetPan(20);
  fragile->SetTilt(0);
  fragile->PrepareProjection();
  delete tile->lens_model;
  tile->lens_model = fragile;
  // The trial at +0.1 has a shear of 0.12, above the 0.05 where mapping stops; the one at -0.1 has
  // -0.08 and still maps.
  fragile->SetShearX(0.02);
  // Offsets 0, -0.1 and +0.1: the last maps nothing (-1) and must not win.
  const double best = stitcher.TuneXShear(0.05, 0, 1, nullptr, 0.0, 0.1, chain);
  // -1 is less than any real error, so a plain search for the minimum would pick the trial that
  // measured nothing.
  EXPECT_GE(best, 0.0);
  EXPECT_LE(fragile->GetShearX(), 0.05);
}

TEST_F(Tuning, MeshComesBack) {
  OpticModel* lens = TileAt(project, 1)->lens_model;
  double x[25], y[25];
  lens->GetMesh(x, y);
  // All 25 nodes move alike, so the way back is 0.01, well within the range of 0.05.
  for (double& v : x) v += 0.01;
  lens->SetMesh(x, y);
  const double before = stitcher.CornerRMS(0, nullptr, chain);
  const double best = stitcher.TuneMesh(0.0025, 0, 1, nullptr, 0.05, 0.02, chain);
  EXPECT_LT(best, before / 3);
  // The tile's own model is left at the best trial.
  EXPECT_NEAR(stitcher.CornerRMS(0, nullptr, chain), best, 1e-9);
  // Without a chain TuneMesh has nothing to measure, whereas CornerRMS links the corners itself
  // when given null.
  EXPECT_EQ(stitcher.TuneMesh(0.01, 0, 1, nullptr, 0.05, 0.02, nullptr), -1.0);
}

}  // namespace
