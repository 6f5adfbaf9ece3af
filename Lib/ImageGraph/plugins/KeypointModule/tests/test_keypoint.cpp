// The keypoint node: pins and parameters, the segment test's worked case and edge cases, the
// arc rule, the suppression order, key patches and their byte layout (python's struct).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <type_traits>

#include "KeypointModule/PictureProcessFAST.h"
#include "PluginTest.h"
#include "SegmentTest.h"

using namespace plugintest;
using Key = PictureProcessFAST::_key;

static_assert(!std::is_copy_constructible_v<PictureProcessFAST>);
static_assert(!std::is_copy_assignable_v<PictureProcessFAST>);

namespace {

class KeypointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterValueKinds(); }
};

// Grey 50 with a quarter of grey 200 (x >= 50 and y >= 50).
std::unique_ptr<RasterImage> Quarter(int w = 100, int h = 100) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h, 50);
  for (int y = 50; y < h; ++y)
    for (int x = 50; x < w; ++x) v[static_cast<size_t>(y) * w + x] = 200;
  return Grey8(w, h, v);
}

void Connect(PictureProcessFAST& node, uint32_t pin, IFImage& value, RasterImage* image) {
  value.image = image;
  node.SetInputInterface(pin, IFStruct{DataType::Image, &value, nullptr});
}

struct Found {
  int x, y;
  Key key;
};

std::vector<Found> Features(IFList& list) {
  std::vector<Found> out;
  for (uint32_t i = 0; i < list.count; ++i) {
    auto* f = dynamic_cast<IFFeature*>(list.items[i]);
    if (!f || f->GetKeySize() != int32_t(sizeof(Key))) {
      ADD_FAILURE() << "item " << i << " is no keypoint feature";
      continue;
    }
    Found found{int(f->x), int(f->y), {}};
    std::memcpy(&found.key, f->GetKey(), sizeof(Key));
    out.push_back(found);
  }
  return out;
}

}  // namespace

TEST_F(KeypointTest, DescriptionPinsAndDefaults) {
  PictureProcessFAST node;
  EXPECT_EQ(node.GetID(), 0xFFFFF001u);
  EXPECT_STREQ(node.GetName(), L"FAST");
  EXPECT_STREQ(node.GetVersion(), L"1.00.00.00");
  ASSERT_EQ(node.GetInputInterfaceCnt(), 4u);
  ASSERT_EQ(node.GetOutputInterfaceCnt(), 5u);
  const wchar_t* names[] = {L"Detect (img)", L"Keys (img)", L"Arc (dword)", L"Sensitivity (dword)",
                            L"features (list)"};
  const uint32_t kinds[] = {DataType::Image, DataType::Image, DataType::DWord, DataType::DWord, DataType::List};
  for (uint32_t i = 0; i < 5; ++i) {
    if (i < 4) {
      EXPECT_STREQ(node.GetInputInterface(i).name, names[i]);
      EXPECT_EQ(node.GetInputInterfaceType(i), kinds[i]);
    }
    EXPECT_STREQ(node.GetOutputInterface(i).name, names[i]);
    EXPECT_EQ(node.GetOutputInterfaceType(i), kinds[i]);
  }
  EXPECT_EQ(node.GetInputInterface(2).data, &node.m_Arc);
  EXPECT_EQ(node.GetInputInterface(3).data, &node.m_Sensitivity);
  EXPECT_EQ(node.m_Arc.value, 10u);
  EXPECT_EQ(node.m_Sensitivity.value, 10u);
  EXPECT_EQ(node.m_Features.itemKind, DataType::Feature);
  EXPECT_EQ(node.m_Features.count, 0u);
  EXPECT_EQ(node.GetOutputInterface(4).data, &node.m_Features);

  IFDWord v;
  v.value = 25;
  EXPECT_EQ(node.SetParameter(1, DataType::DWord, &v), 0u);
  EXPECT_EQ(static_cast<IFDWord*>(node.GetParameter(1).data)->value, 25u);
  EXPECT_EQ(node.GetParameter(1).kind, DataType::DWord);
  IFDouble d;
  d.value = 12.9;
  EXPECT_EQ(node.SetParameter(0, DataType::Double, &d), 0u);  // truncated; mirror refused
  EXPECT_EQ(node.m_Arc.value, 12u);
  EXPECT_EQ(node.GetInputInterface(2).data, &node.m_Arc);
  IFImage image;
  EXPECT_EQ(node.SetParameter(0, DataType::Image, &image), ProcessResultBadType);
  EXPECT_EQ(node.SetParameter(2, DataType::DWord, &v), ProcessResultBadIndex);
  EXPECT_EQ(node.GetParameter(2).data, nullptr);
  node.m_Status = L"x";
  node.m_Progress = 3;
  node.Reset();  // does nothing
  EXPECT_STREQ(node.m_Status.load(), L"x");
  EXPECT_EQ(node.m_Progress.load(), 3u);
}

// One corner at (50, 50) whose circle holds a dark run of 11 from position 9.
TEST_F(KeypointTest, WorkedCase) {
  TempDir dir;
  auto image = Quarter();
  PictureProcessFAST node;
  IFImage detect;
  Connect(node, 0, detect, image.get());
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"successful");
  EXPECT_EQ(node.m_Progress.load(), 0u);
  EXPECT_EQ(node.m_Busy.load(), 0u);
  const std::vector<Found> found = Features(node.m_Features);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].x, 50);
  EXPECT_EQ(found[0].y, 50);
  // Outputs 0 and 1: the Detect image; Keys fell back to it.
  EXPECT_EQ(node.m_OutDetect.image, image.get());
  EXPECT_EQ(node.m_OutKeys.image, nullptr);

  // The key decoded with python's struct: header fields, patch and its mean.
  auto* feature = static_cast<IFFeature*>(node.m_Features.items[0]);
  const std::vector<uint8_t> bytes(static_cast<uint8_t*>(feature->GetKey()),
                                   static_cast<uint8_t*>(feature->GetKey()) + feature->GetKeySize());
  WriteRaw(dir.File("key.bin"), bytes);
  bool ok = false;
  const std::string out = Python(dir, R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
t, mean, sign, direction, arc, score, valid, side = struct.unpack_from('<BBbBB3xiB3xi', d)
patch = d[20:20 + 41 * 41]
rows = [patch[41 * l:41 * l + 41] for l in range(41)]
# pixel (x - 20 + m, y - 20 + l): grey 200 where both coordinates reach 50
ok = all(rows[l][m] == (200 if m >= 20 and l >= 20 else 50) for l in range(41) for m in range(41))
print(len(d), t, mean, sign, direction, arc, score, valid, side, sum(patch) // 1681, int(ok))
)",
                                 {dir.File("key.bin")}, &ok);
  ASSERT_TRUE(ok) << out;
  // 441 pixels of 200 and 1240 of 50 in the patch: mean (88200 + 62000) / 1681 = 89.
  EXPECT_EQ(out, "1704 0 89 -1 14 11 1540 1 41 89 1\n");

  // Without suppression the two neighbours pass too, with score 1400.
  IFList all;
  all.New(DataType::Feature, 0);
  ASSERT_TRUE(node.SearchCandidates(image.get(), all, 10, 10, 0));
  const std::vector<Found> every = Features(all);
  ASSERT_EQ(every.size(), 3u);
  EXPECT_EQ(every[0].x, 50);
  EXPECT_EQ(every[0].y, 50);
  EXPECT_EQ(every[1].x, 51);
  EXPECT_EQ(every[1].y, 50);
  EXPECT_EQ(every[1].key.score, 1400);
  EXPECT_EQ(every[2].x, 50);
  EXPECT_EQ(every[2].y, 51);
  EXPECT_EQ(every[2].key.score, 1400);
  for (const Found& f : every) {
    EXPECT_EQ(f.key.valid, 1);
    EXPECT_EQ(f.key.side, 41);
    EXPECT_EQ(f.key.type, 0);
    EXPECT_EQ(f.key.mean, 200);  // the centre's value until the patch is cut
    EXPECT_EQ(f.key.patch[0], 0);
  }
}

TEST_F(KeypointTest, ProceedCases) {
  struct Case {
    const char* name;
    int w, h;
    std::function<uint8_t(int, int)> pixel;
    bool clearParameters;
    const wchar_t* status;
    size_t features;
  };
  const Case cases[] = {
      {"uniform", 80, 80, [](int, int) { return uint8_t(120); }, false, L"successful", 0},
      {"single dark pixel", 80, 80, [](int x, int y) { return uint8_t(x == 40 && y == 40 ? 10 : 200); }, false,
       L"successful", 0},
      {"40 x 1000", 40, 1000, [](int x, int y) { return uint8_t((x * 7 + y * 13) % 256); }, false, L"successful", 0},
      {"6 x 6", 6, 6, [](int, int) { return uint8_t(0); }, false, L"waiting", 0},
      {"cleared parameter pins", 100, 100, [](int x, int y) { return uint8_t(x >= 50 && y >= 50 ? 200 : 50); },
       true, L"successful", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> v(static_cast<size_t>(c.w) * c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) v[static_cast<size_t>(y) * c.w + x] = c.pixel(x, y);
    auto image = Grey8(c.w, c.h, v);
    PictureProcessFAST node;
    IFDWord other;
    other.value = 3;
    node.SetParameter(0, DataType::DWord, &other);
    if (c.clearParameters) {
      node.SetInputInterface(2, IFStruct{DataType::None, nullptr, nullptr});
      node.SetInputInterface(3, IFStruct{DataType::None, nullptr, nullptr});
    } else {
      other.value = 10;
      node.SetParameter(0, DataType::DWord, &other);
    }
    IFImage keys;
    Connect(node, 1, keys, image.get());  // Detect falls back to Keys
    node.Proceed();
    EXPECT_STREQ(node.m_Status.load(), c.status);
    EXPECT_EQ(node.m_Features.count, c.features);
    EXPECT_EQ(node.m_Arc.value, 10u);
    EXPECT_EQ(node.m_Sensitivity.value, 10u);
  }
  // Disabled: status and progress only.
  PictureProcessFAST node;
  auto image = Quarter();
  IFImage detect;
  Connect(node, 0, detect, image.get());
  node.Disable();
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"disabled");
  EXPECT_EQ(node.m_Progress.load(), 1000u);
  EXPECT_EQ(node.m_Features.count, 0u);
}

// The suppression walk written out plainly: every valid older corner within d, oldest first;
// a stronger one rejects the new corner, the others are cleared (equal scores: the newer wins).
std::vector<Found> Suppress(const std::vector<Found>& candidates, int d) {
  std::vector<Found> kept;
  for (const Found& c : candidates) {
    bool rejected = false;
    for (Found& o : kept) {
      if (!o.key.valid || (o.x - c.x) * (o.x - c.x) + (o.y - c.y) * (o.y - c.y) > d * d) continue;
      if (o.key.score > c.key.score) {
        rejected = true;
        break;
      }
      o.key.valid = 0;
    }
    if (!rejected) kept.push_back(c);
  }
  std::vector<Found> valid;
  for (const Found& k : kept)
    if (k.key.valid) valid.push_back(k);
  return valid;
}

TEST_F(KeypointTest, SuppressionOrder) {
  // A bright bar 4 pixels wide: its two upper corners mirror each other (equal scores, 3
  // pixels apart); and a textured image with many corners.
  std::vector<uint8_t> bar(100 * 100, 50);
  for (int y = 50; y < 100; ++y)
    for (int x = 50; x < 54; ++x) bar[static_cast<size_t>(y) * 100 + x] = 200;
  std::mt19937 rng(17);
  std::vector<uint8_t> texture(160 * 120);
  for (uint8_t& v : texture) v = uint8_t(rng() % 4 ? 90 : 220);
  struct Case {
    const char* name;
    std::unique_ptr<RasterImage> image;
  } cases[] = {{"bar", Grey8(100, 100, bar)}, {"texture", Grey8(160, 120, texture)}};
  PictureProcessFAST node;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    IFList all;
    all.New(DataType::Feature, 0);
    ASSERT_TRUE(node.SearchCandidates(c.image.get(), all, 9, 10, 0));
    const std::vector<Found> candidates = Features(all);
    ASSERT_GE(candidates.size(), 2u);
    for (int d : {1, 3, 4, 9}) {
      IFList suppressed;
      suppressed.New(DataType::Feature, 0);
      ASSERT_TRUE(node.SearchCandidates(c.image.get(), suppressed, 9, 10, d));
      const std::vector<Found> got = Features(suppressed), expected = Suppress(candidates, d);
      ASSERT_EQ(got.size(), expected.size()) << "d " << d;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, expected[i].x);
        EXPECT_EQ(got[i].y, expected[i].y);
      }
    }
  }
  // Along the bar's top, (51, 50) and (52, 50) mirror each other and score alike (above the
  // corners (50, 50) and (53, 50)); with d = 3 the newer of the two is all that stays.
  IFList all;
  all.New(DataType::Feature, 0);
  node.SearchCandidates(cases[0].image.get(), all, 10, 10, 0);
  int left = -1, right = -1;
  for (const Found& f : Features(all)) {
    if (f.x == 51 && f.y == 50) left = f.key.score;
    if (f.x == 52 && f.y == 50) right = f.key.score;
  }
  ASSERT_GT(left, 0);
  EXPECT_EQ(left, right);
  IFList pair;
  pair.New(DataType::Feature, 0);
  node.SearchCandidates(cases[0].image.get(), pair, 10, 10, 3);
  const std::vector<Found> kept = Features(pair);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].x, 52);
  EXPECT_EQ(kept[0].y, 50);
  EXPECT_FALSE(node.SearchCandidates(nullptr, pair, 10, 10, 4));
  EXPECT_FALSE(node.SearchCandidates(Grey8(40, 80, std::vector<uint8_t>(40 * 80)).get(), pair, 10, 10, 4));
}

TEST_F(KeypointTest, ArcRule) {
  struct Case {
    const char* name;
    std::vector<int8_t> classes;
    int shortest;
    keypoint::Arc expected;
  };
  auto ring = [](std::initializer_list<std::pair<int, int8_t>> set, int n) {
    std::vector<int8_t> c(static_cast<size_t>(n), 0);
    for (auto [i, v] : set) c[static_cast<size_t>(i)] = v;
    return c;
  };
  std::vector<int8_t> allBright(16, 1), none(16, 0);
  const Case cases[] = {
      {"all brighter", allBright, 9, {16, 1, 8}},
      {"none", none, 9, {0, 0, 0}},
      // Only darker: the longest run, wrapping around position 0.
      {"dark run over the wrap",
       ring({{12, -1}, {13, -1}, {14, -1}, {15, -1}, {0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}}, 16), 9, {9, -1, 0}},
      // A run of zeros longer than the darker run: no arc.
      {"zeros win", ring({{0, -1}, {1, -1}}, 16), 9, {0, 0, 0}},
      // Mixed classes: zeros may lie inside an arc; its ends carry its class.
      {"mixed with zeros inside", ring({{0, -1}, {8, -1}, {12, 1}}, 16), 9, {9, -1, 4}},
      {"mixed, too short", ring({{0, -1}, {7, -1}, {12, 1}}, 16), 9, {0, 0, 0}},
      {"mixed, longest pair", ring({{2, -1}, {11, -1}, {6, -1}, {13, 1}}, 16), 9, {10, -1, 7}},
      {"ring of 12", ring({{0, -1}, {6, -1}, {8, 1}}, 12), 7, {7, -1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const keypoint::Arc a = keypoint::RingArc(c.classes.data(), int32_t(c.classes.size()), c.shortest);
    EXPECT_EQ(a.length, c.expected.length);
    EXPECT_EQ(a.sign, c.expected.sign);
    EXPECT_EQ(a.direction, c.expected.direction);
  }
}

// Patches are cut only where they lie inside the keys image: a smaller keys image leaves the
// other patches as they were (zeros) and is never read beyond its edge.
TEST_F(KeypointTest, KeysImageSmallerThanDetect) {
  std::mt19937 rng(3);
  std::vector<uint8_t> k(static_cast<size_t>(60) * 60);
  for (uint8_t& b : k) b = uint8_t(1 + rng() % 250);
  auto keys = Grey8(60, 60, k);
  PictureProcessFAST node;
  IFList list;
  list.New(DataType::Feature, 0);
  IFFeature f;
  std::vector<uint8_t> zero(sizeof(Key), 0);
  const std::pair<double, double> at[] = {{30, 30}, {45, 30}, {30, 20.4}, {30, 19.4}, {100, 100}, {20.9, 39.4}};
  for (auto [x, y] : at) {
    f.x = x;
    f.y = y;
    f.SetKey(zero.data(), int32_t(zero.size()));
    list.Add(&f);
  }
  ASSERT_TRUE(node.ExtractKeys(keys.get(), list));
  const std::vector<Found> got = Features(list);
  const bool cut[] = {true, false, true, false, false, true};
  const int cx[] = {30, 45, 30, 30, 100, 20}, cy[] = {30, 30, 20, 19, 100, 39};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].key.valid, cut[i] ? 1 : 0);
    uint32_t sum = 0;
    bool same = true;
    for (int l = 0; l < 41; ++l)
      for (int m = 0; m < 41; ++m) {
        const uint8_t p = got[i].key.patch[l * 41 + m];
        sum += p;
        if (cut[i]) same &= p == keys->GetPixelGREY8(cx[i] - 20 + m, cy[i] - 20 + l);
      }
    if (cut[i]) {
      EXPECT_TRUE(same);
      EXPECT_EQ(got[i].key.mean, sum / 1681);
      EXPECT_EQ(got[i].key.side, 41);
    } else {
      EXPECT_EQ(sum, 0u);
    }
  }
  EXPECT_FALSE(node.ExtractKeys(Grey8(40, 60, std::vector<uint8_t>(40 * 60)).get(), list));
  // Through Proceed: a small keys image; every corner stays, uncut ones with a zero patch.
  auto quarter = Quarter(120, 120);
  auto small = Grey8(60, 60, k);
  IFImage detect, keysValue;
  Connect(node, 0, detect, quarter.get());
  Connect(node, 1, keysValue, small.get());
  node.Proceed();
  const std::vector<Found> features = Features(node.m_Features);
  ASSERT_EQ(features.size(), 1u);
  uint32_t sum = 0;
  for (uint8_t p : features[0].key.patch) sum += p;
  EXPECT_EQ(sum, 0u);
}

TEST_F(KeypointTest, AutoCorrelate) {
  std::mt19937 rng(9);
  auto patch = [&](Key& k) {
    std::memset(&k, 0, sizeof k);
    k.side = 41;
    for (uint8_t& p : k.patch) p = uint8_t(1 + rng() % 254);
  };
  Key a, b, c;
  patch(a);
  patch(c);
  // b: a shifted by one column.
  std::memcpy(&b, &a, sizeof a);
  for (int l = 0; l < 41; ++l)
    for (int m = 40; m > 0; --m) b.patch[l * 41 + m] = a.patch[l * 41 + m - 1];
  PictureProcessFAST node;
  EXPECT_TRUE(node.AutoCorrelate(&a, &b));
  EXPECT_FALSE(node.AutoCorrelate(&a, &c));
  EXPECT_FALSE(node.AutoCorrelate(&a, &a));  // textured: the denominator exceeds 100 s^2
  Key flat;
  std::memset(&flat, 0, sizeof flat);
  flat.side = 41;
  std::memset(flat.patch, 9, sizeof flat.patch);
  EXPECT_TRUE(node.AutoCorrelate(&flat, &flat));
  flat.side = 1000;  // an outside record: the side is bounded by the patch
  EXPECT_TRUE(node.AutoCorrelate(&flat, &flat));
}
