// Tone and histogram nodes: Amplifier, Automated Gain Control, Histogram Equalizer, LookUp,
// Saturation, Tresholding 8, Normal Map, Histogram 8, Hist 8 => Image, Histogram Matching.
// Oracles: numpy (bincount, cumsum, fancy indexing) and scipy.ndimage.correlate.
#include <cmath>
#include <cstring>

#include "ImageTestSupport.h"

namespace {

using namespace igtest;

// Builds a histogram input from a function of the level. With allChannels false just red is
// filled, green and blue keep what Create left, and alpha is taken away.
struct Histogram {
  IFHistogram8 value;
  explicit Histogram(const std::function<uint64_t(int)>& counts, bool allChannels = true) {
    value.Create();
    for (int k = 0; k < 256; ++k) {
      value.binsR[k] = counts(k);
      if (allChannels) value.binsA[k] = value.binsG[k] = value.binsB[k] = counts(k);
    }
    if (!allChannels) {
      // The pointer is cleared after the free so that the node meets a missing channel and not a
      // dangling one.
      std::free(value.binsA);
      value.binsA = nullptr;
    }
  }
};

// --- Automated Gain Control and Histogram Equalizer --------------------------------------

struct AgcCase {
  // It becomes the suffix of the test name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  double saturation;
  std::function<uint64_t(int)> counts;
  std::vector<std::pair<int, int>> entries;  // level, expected entry
};

class Agc : public ::testing::TestWithParam<AgcCase> {};

// Runs one saturation value against a histogram that has no alpha bins, then looks at selected
// entries of the red table, the untouched alpha table and the saturation the node reports on
// output 1.
TEST_P(Agc, StretchesTheChannel) {
  const AgcCase& c = GetParam();
  Histogram h(c.counts, false);
  PictureProcessAGC node;
  IFDouble s;
  s.value = c.saturation;
  ASSERT_EQ(node.SetParameter(0, DataType::Double, &s), 0u);
  Connect(node, 0, h.value);
  node.Proceed();
  EXPECT_EQ(Status(node), L"successful");
  for (auto [level, entry] : c.entries) EXPECT_EQ(node.m_Lut.tableR[level], entry) << "level " << level;
  // The missing alpha channel stays the identity.
  for (int k = 0; k < 256; ++k) EXPECT_EQ(node.m_Lut.tableA[k], k);
  const double shown = static_cast<IFDouble*>(node.GetOutputInterface(1).data)->value;
  // NaN is unequal to itself, so for that case the comparison would fail even if the node passed
  // the value through.
  if (!std::isnan(c.saturation)) {
    EXPECT_EQ(shown, c.saturation);
  }
}

// 191 levels of 1000 counts make 191000. The default saturation of 0.390625 percent is about 746
// of them, less than one level holds.
auto Band = [](int k) -> uint64_t { return k >= 10 && k <= 200 ? 1000 : 0; };
auto Flat = [](int) -> uint64_t { return 7; };
auto Single = [](int k) -> uint64_t { return k == 77 ? 1000 : 0; };

// The band's expected entries fit (k - 11) * 255 / 190, cut to an integer: level 12 gives 1.34 and
// so 1, level 199 gives 252.3 and so 252, while level 200, the top of the band, is 255 outright.
// On the flat histogram the same rule with bounds 0 and 255 gives k - 1, so 254 becomes 253. A
// histogram with a single level has no range to stretch and keeps the identity, as does a
// saturation above everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, Agc,
    ::testing::Values(
        AgcCase{"SaturationZero", 0.0, Flat, {{0, 0}, {1, 0}, {2, 1}, {254, 253}, {255, 255}}},
        AgcCase{"DefaultOnBand", 0.390625, Band, {{0, 0}, {11, 0}, {12, 1}, {199, 252}, {200, 255}, {255, 255}}},
        AgcCase{"SingleLevel", 1.0, Single, {{0, 0}, {76, 76}, {77, 77}, {200, 200}}},
        // Percentages without a meaning clip nothing or everything, never undefined counts.
        AgcCase{"NotANumber", std::nan(""), Flat, {{1, 0}, {2, 1}, {255, 255}}},
        AgcCase{"Negative", -5.0, Flat, {{1, 0}, {2, 1}, {255, 255}}},
        AgcCase{"AboveAll", 400.0, Flat, {{0, 0}, {100, 100}, {255, 255}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Agc, WithoutHistogramNothingToDoAndIdentity) {
  PictureProcessAGC node;
  // A stale entry is planted so that the test can tell a table rewritten to the identity from one
  // that was merely left alone.
  node.m_Lut.tableG[3] = 9;
  node.Proceed();
  EXPECT_EQ(Status(node), L"nothing to do");
  EXPECT_EQ(node.m_Lut.tableG[3], 3);
  node.Disable();
  node.Proceed();
  EXPECT_EQ(Status(node), L"disabled");
  EXPECT_EQ(node.GetProgress(), 1000u);
}

TEST(Equalizer, LeavesBlackOutAndMatchesCumsum) {
  {
    // Half of the counts are black. Were they included, entry 127 would be 100 / 200 * 255, cut to
    // 127; since level 0 is left out, the sum is still 0 there and jumps to the full 255 at level
    // 128.
    Histogram h([](int k) -> uint64_t { return k == 0 || k == 128 ? 100 : 0; });
    PictureProcessEqualizer node;
    Connect(node, 0, h.value);
    node.Proceed();
    EXPECT_EQ(Status(node), L"successful");
    EXPECT_EQ(node.m_Lut.tableR[0], 0);
    EXPECT_EQ(node.m_Lut.tableR[127], 0);
    EXPECT_EQ(node.m_Lut.tableR[128], 255);
    EXPECT_EQ(node.m_Lut.tableB[255], 255);
  }
  {
    // Nothing above black: every entry 0.
    Histogram h([](int k) -> uint64_t { return k == 0 ? 5 : 0; });
    // The total without black is 0 here, so a plain division would be 0 / 0. The expected result
    // is a table of zeros.
    PictureProcessEqualizer node;
    Connect(node, 0, h.value);
    node.Proceed();
    for (int k = 0; k < 256; ++k) ASSERT_EQ(node.m_Lut.tableG[k], 0);
  }
  // numpy: trunc(cumsum(counts[1:]) / total * 255).
  std::mt19937 random(5);
  std::vector<uint64_t> counts(256);
  for (auto& c : counts) c = random() % 1000;
  // The lambda refers to the local counts, which is fine because the constructor calls it at once
  // and keeps nothing of it.
  Histogram h([&](int k) { return counts[k]; });
  PictureProcessEqualizer node;
  Connect(node, 0, h.value);
  node.Proceed();
  TempDir dir;
  std::string list;
  for (uint64_t c : counts) list += std::to_string(c) + ",";
  bool ok = false;
  // The counts are written into the script as a list and the 256 entries come back as one line of
  // text. Python's print ends it with a line feed, which is why one is added to our side before
  // comparing. The comparison has no tolerance, so truncation must agree in every entry.
  const std::string out = Python(dir,
                                 "import numpy as np\nc=np.array([" + list + "],dtype=np.float64)\n"
                                 "t=np.zeros(256,dtype=np.int64)\ns=np.cumsum(c[1:])\n"
                                 "t[1:]=np.trunc(s/s[-1]*255)\nprint(' '.join(str(v) for v in t))\n",
                                 &ok);
  ASSERT_TRUE(ok) << out;
  std::string ours;
  for (int k = 0; k < 256; ++k) ours += (k ? " " : "") + std::to_string(node.m_Lut.tableR[k]);
  EXPECT_EQ(ours + "\n", out);
}

// --- Amplifier ---------------------------------------------------------------------------

TEST(Amplifier, MultipliesInPlaceAndClamps) {
  // The three gains stand for clamping (2 * 200 = 400 becomes 255), plain scaling (0.5 * 100 = 50)
  // and a gain of 1, which changes nothing.
  struct Case {
    double gain;
    uint8_t in, out;
  } cases[] = {{2.0, 200, 255}, {0.5, 100, 50}, {1.0, 77, 77}};
  for (const Case& c : cases) {
    auto image = MakeImage(3, 2, Colormodel::GREY8, [&](uint32_t, uint32_t, uint32_t) { return c.in; });
    PictureProcessAmplifier node;
    IFImage in;
    in.image = image.get();
    Connect(node, 0, in);
    IFDouble gain;
    gain.value = c.gain;
    node.SetParameter(0, DataType::Double, &gain);
    node.Proceed();
    EXPECT_EQ(Grey(*image, 2, 1), c.out) << c.gain;
    // A gain of 1 is reported as nothing to do, yet the progress still reaches 1000 and the output
    // still hands on the input image, so nodes further down keep working.
    EXPECT_EQ(Status(node), c.gain == 1.0 ? L"nothing to do" : L"successful");
    EXPECT_EQ(node.m_Progress.load(), 1000u);
    // The output carries the very same image object: the node works in place and makes no copy.
    EXPECT_EQ(static_cast<IFImage*>(node.GetOutputInterface(0).data)->image, image.get());
  }
  // Colour images: all four channels, alpha included.
  auto image = MakeImage(2, 1, Colormodel::ARGB8, [](uint32_t, uint32_t, uint32_t b) { return uint8_t(40 + b); });
  PictureProcessAmplifier node;
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  IFDouble gain;
  gain.value = 2.0;
  node.SetParameter(0, DataType::Double, &gain);
  node.Proceed();
  // Each pixel holds the bytes 40, 41, 42, 43, so doubling gives 80, 82, 84, 86 twice, the first
  // byte of each group being alpha.
  EXPECT_EQ(Raw(*image), (std::vector<uint8_t>{80, 82, 84, 86, 80, 82, 84, 86}));
}

// The gain can come from the parameter or from input pin 1. A DWord parameter is converted into
// the node's own Double, 3 becoming 3.0, while the pin stays connected to the outside value of 7.
TEST(Amplifier, ParameterOfAnotherKindLeavesThePin) {
  PictureProcessAmplifier node;
  IFDouble outside;
  outside.value = 7;
  Connect(node, 1, outside);
  IFDWord three;
  three.value = 3;
  EXPECT_EQ(node.SetParameter(0, DataType::DWord, &three), 0u);
  EXPECT_EQ(node.m_Gain.value, 3.0);
  EXPECT_EQ(node.GetInputInterface(1).data, &outside);
  // The kind is right but the index is not: a node with one parameter answers with the index
  // error.
  EXPECT_EQ(node.SetParameter(1, DataType::Double, &outside), ProcessResultBadIndex);
  IFString text;
  text.Set(L"x", 1);
  IFImage image;
  EXPECT_EQ(node.SetParameter(0, DataType::Image, &image), ProcessResultBadType);
  EXPECT_EQ(node.GetParameter(0).data, &node.m_Gain);
  EXPECT_EQ(node.GetParameterType(1), 0u);
}

// Histogram 8 counts the same through the stored bytes and through the accessors.
void HistogramCounts(uint8_t model, bool bgr) {
  std::vector<uint64_t> results[2];
  // Road 0 leaves the image unmirrored and road 1 sets the mirror flag, which takes the accessor
  // path. Both passes build the image from the same seed, and mirroring moves pixels without
  // changing how often a value occurs, so the counts must be equal. DirectAndAccessorRoadsAgree
  // calls this for each model and channel order.
  for (int road = 0; road < 2; ++road) {
    auto image = RandomImage(41, 19, model, model + 1);
    image->m_OrderBGR = bgr;
    image->m_MirrorX = road == 1;
    PictureProcessHistogram8 node;
    node.m_WorkerCount = 3;
    IFImage in;
    in.image = image.get();
    Connect(node, 0, in);
    node.Proceed();
    EXPECT_EQ(Status(node), L"successful");
    // Three histograms with four channels of 256 bins are strung together, 3072 numbers per road,
    // so one vector comparison covers them. The hue histogram is not part of it.
    for (IFHistogram8* h : {&node.m_Color, &node.m_Grey, &node.m_Saturation})
      for (uint64_t* bins : {h->binsA, h->binsR, h->binsG, h->binsB}) results[road].insert(results[road].end(), bins, bins + 256);
  }
  EXPECT_EQ(results[0], results[1]) << "histogram " << int(model) << " bgr " << bgr;
}

// --- LookUp and Tresholding 8 ------------------------------------------------------------

TEST(Treshold, TablesOfBothOrders) {
  // Returns a copy of the red table, because the node that owns the table ends with the lambda.
  // The checks inside are EXPECT and not ASSERT, since ASSERT needs a function returning void.
  auto tables = [](uint8_t low, uint8_t high) {
    PictureProcessTreshold node;
    IFByte l, h;
    l.value = low;
    h.value = high;
    node.SetParameter(0, DataType::Byte, &l);
    node.SetParameter(1, DataType::Byte, &h);
    node.Proceed();
    EXPECT_EQ(Status(node), L"successful");
    for (int k = 0; k < 256; ++k) EXPECT_EQ(node.m_Lut.tableA[k], k);
    return std::vector<uint8_t>(node.m_Lut.tableR, node.m_Lut.tableR + 256);
  };
  // The two limits may come in either order: the smaller one acts as the lower limit.
  EXPECT_EQ(tables(100, 50), tables(50, 100));
  // With equal limits level 128 meets both conditions. The lower limit wins, so 128 becomes 0 and
  // 129 is the first 255.
  const auto t = tables(128, 128);
  EXPECT_EQ(t[128], 0);
  EXPECT_EQ(t[129], 255);
  // Both limits belong to the clipped side: 50 becomes 0 and 100 becomes 255, while 51 to 99 pass
  // unchanged.
  const auto u = tables(50, 100);
  EXPECT_EQ(u[50], 0);
  EXPECT_EQ(u[51], 51);
  EXPECT_EQ(u[99], 99);
  EXPECT_EQ(u[100], 255);
}

TEST(LookUp, ThresholdTableOnRgbAndIdentityOnGrey) {
  PictureProcessTreshold threshold;
  IFByte l, h;
  l.value = 64;
  h.value = 192;
  threshold.SetParameter(0, DataType::Byte, &l);
  threshold.SetParameter(1, DataType::Byte, &h);
  threshold.Proceed();
  // Each row runs through 0 to 255 in all channels, so every entry of the table is used once per
  // row and channel.
  auto image = MakeImage(256, 3, Colormodel::ARGB8, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x); });
  PictureProcessLookUp node;
  node.m_WorkerCount = 3;
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  // The table is connected by address and still belongs to the threshold node, which therefore has
  // to outlive this run.
  Connect(node, 1, threshold.m_Lut);
  node.Proceed();
  EXPECT_EQ(Status(node), L"successful");
  const auto raw = Raw(*image);
  // Looks at the first of the three rows. Byte 4x is alpha, where the threshold node leaves the
  // identity, and 4x + 1 and 4x + 3 are red and blue.
  for (uint32_t x = 0; x < 256; ++x) {
    const uint8_t want = x <= 64 ? 0 : x >= 192 ? 255 : uint8_t(x);
    EXPECT_EQ(raw[4 * x], x) << "alpha";
    EXPECT_EQ(raw[4 * x + 1], want);
    EXPECT_EQ(raw[4 * x + 3], want);
  }
  auto grey = RandomImage(97, 31, Colormodel::GREY8, 3);
  const auto before = Raw(*grey);
  IFLUT8 identity;
  // The pin holds the address of `in`, so exchanging the image inside it is enough and no new
  // Connect is needed.
  in.image = grey.get();
  Connect(node, 1, identity);
  node.Proceed();
  EXPECT_EQ(Raw(*grey), before);
}

TEST(LookUp, MatchesNumpyIndexingForAnyWorkerCount) {
  TempDir dir;
  IFLUT8 lut;
  std::mt19937 random(11);
  for (uint8_t* t : {lut.tableA, lut.tableR, lut.tableG, lut.tableB})
    for (int k = 0; k < 256; ++k) t[k] = static_cast<uint8_t>(random());
  // Writes all four tables with one pointer, which relies on them lying back to back in the order
  // A, R, G, B. The script reads them as rows 0 to 3 and uses rows 1 to 3 for an RGB image.
  WriteFile(dir.File("lut.raw"), std::vector<uint8_t>(lut.tableA, lut.tableA + 1024));
  auto source = RandomImage(301, 203, Colormodel::RGB8, 17);
  WriteFile(dir.File("in.raw"), Raw(*source));
  bool ok = false;
  const std::string out = Python(dir,
                                 "import numpy as np\nd='" + dir.File("") +
                                     "'\nt=np.fromfile(d+'lut.raw',dtype=np.uint8).reshape(4,256)\n"
                                     "i=np.fromfile(d+'in.raw',dtype=np.uint8).reshape(-1,3)\n"
                                     "o=np.stack([t[1][i[:,0]],t[2][i[:,1]],t[3][i[:,2]]],axis=1)\n"
                                     "o.astype(np.uint8).tofile(d+'want.raw')\n",
                                 &ok);
  ASSERT_TRUE(ok) << out;
  const auto want = ReadFile(dir.File("want.raw"));
  for (uint32_t workers : {1u, 3u, 8u}) {
    // LookUp overwrites its input, so each worker count starts from a fresh image with the seed of
    // the file given to numpy. The 203 rows divide evenly by neither 3 nor 8.
    auto image = RandomImage(301, 203, Colormodel::RGB8, 17);
    PictureProcessLookUp node;
    node.m_WorkerCount = workers;
    IFImage in;
    in.image = image.get();
    Connect(node, 0, in);
    Connect(node, 1, lut);
    node.Proceed();
    EXPECT_EQ(Status(node), L"successful");
    EXPECT_EQ(Raw(*image), want) << workers << " workers";
  }
}

// Stored bytes mapped directly and pixels read through the accessors give the same result in
// every 8-bit model and channel order (a mirror flag takes the accessor road).
TEST(LookUp, DirectAndAccessorRoadsAgree) {
  IFLUT8 lut;
  std::mt19937 random(2);
  for (uint8_t* t : {lut.tableA, lut.tableR, lut.tableG, lut.tableB})
    for (int k = 0; k < 256; ++k) t[k] = static_cast<uint8_t>(random());
  for (uint8_t model : {Colormodel::GREY8, Colormodel::RGB8, Colormodel::ARGB8, Colormodel::RGBA8})
    for (bool bgr : {false, true}) {
      std::vector<uint8_t> results[2];
      for (int road = 0; road < 2; ++road) {
        // The seed depends on the model alone, so both roads start from the same bytes.
        auto image = RandomImage(37, 23, model, model);
        image->m_OrderBGR = bgr;
        image->m_MirrorX = road == 1;
        PictureProcessLookUp node;
        node.m_WorkerCount = 2;
        IFImage in;
        in.image = image.get();
        Connect(node, 0, in);
        Connect(node, 1, lut);
        node.Proceed();
        EXPECT_EQ(Status(node), L"successful");
        // Raw gives the bytes as stored. Mirroring changes the order in which pixels are visited
        // but not where they lie, so the two buffers have to match byte for byte.
        results[road] = Raw(*image);
      }
      EXPECT_EQ(results[0], results[1]) << int(model) << " bgr " << bgr;
      HistogramCounts(model, bgr);
    }
}

// A LookUp whose workers all fail to set up.
class FailingLookUp : public PictureProcessLookUp {
 protected:
  uint64_t Worker(PictureWorker* worker) override {
    worker->m_State = PictureWorker::Failed;
    return 0;
  }
};

// Goes through the ways a run can fail: workers that fail, no inputs at all, an image without a
// table, and an image without pixels. In between, a node with complete inputs is disabled, which
// gives a status of its own and no error.
TEST(LookUp, FailuresAreReported) {
  auto image = RandomImage(10, 10, Colormodel::GREY8, 1);
  IFLUT8 lut;
  IFImage in;
  in.image = image.get();
  FailingLookUp failing;
  failing.m_WorkerCount = 2;
  Connect(failing, 0, in);
  Connect(failing, 1, lut);
  failing.Proceed();
  EXPECT_EQ(Status(failing), L"fatal error");

  PictureProcessLookUp node;
  node.Proceed();
  EXPECT_EQ(Status(node), L"fatal error");  // no image, no table
  Connect(node, 0, in);
  node.Proceed();
  EXPECT_EQ(Status(node), L"fatal error");  // no table
  Connect(node, 1, lut);
  node.Disable();
  node.Proceed();
  EXPECT_EQ(Status(node), L"disabled");
  RasterImage empty;
  // Swaps the image behind the connected pin for one that has no size, so the inputs are present
  // but there is nothing to work on.
  in.image = &empty;
  node.Enable();
  node.Proceed();
  EXPECT_EQ(Status(node), L"fatal error");
}

// --- Saturation --------------------------------------------------------------------------

TEST(Saturation, FactorsGreyAndBlack) {
  auto make = [] {
    return MakeImage(3, 1, Colormodel::RGB8, [](uint32_t x, uint32_t, uint32_t b) {
      // An ordinary colour, black, and a mostly green pixel. Black is there because a ratio of its
      // channels would be 0 / 0.
      static const uint8_t px[3][3] = {{200, 100, 40}, {0, 0, 0}, {10, 250, 90}};
      return px[x][b];
    });
  };
  // Sets the factors as parameters 0, 1, 2 and so on in the order given, runs a new node over the
  // image in place and returns a copy of the status text.
  auto run = [](RasterImage& image, std::initializer_list<double> factors) {
    PictureProcessSaturation node;
    IFImage in;
    in.image = &image;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    uint32_t i = 0;
    for (double f : factors) {
      IFDouble v;
      v.value = f;
      node.SetParameter(i++, DataType::Double, &v);
    }
    node.Proceed();
    return std::wstring(node.m_Status.load());
  };
  auto image = make();
  const auto before = Raw(*image);
  EXPECT_EQ(run(*image, {1, 1, 1, 1}), L"nothing to do");
  EXPECT_EQ(Raw(*image), before);
  EXPECT_EQ(run(*image, {0, 1, 1, 1}), L"successful");
  const auto after = Raw(*image);
  // Every pixel becomes its grey value (3r + 4g + b) / 8; black stays black.
  for (int x = 0; x < 3; ++x) {
    // For the first pixel this is (600 + 400 + 40) / 8 = 130 and for the last (30 + 1000 + 90) / 8
    // = 140. The tolerance of 1 allows for rounding in the node.
    const double y = (3.0 * before[3 * x] + 4.0 * before[3 * x + 1] + before[3 * x + 2]) / 8.0;
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(after[3 * x + b], y, 1.0) << x;
  }
  EXPECT_EQ(after[3], 0);
  EXPECT_EQ(after[4], 0);
  // A stronger saturation keeps black black too (no 0 / 0).
  auto other = make();
  EXPECT_EQ(run(*other, {2, 1, 1, 1}), L"successful");
  EXPECT_EQ(Raw(*other)[3], 0);
  // A grey pixel has no colour to weaken, so the bytes stay as they are, although the status says
  // successful and not nothing to do.
  auto grey = RandomImage(4, 4, Colormodel::GREY8, 2);
  const auto greyBefore = Raw(*grey);
  EXPECT_EQ(run(*grey, {0.5, 1, 1, 1}), L"successful");
  EXPECT_EQ(Raw(*grey), greyBefore);
}

// --- Normal Map --------------------------------------------------------------------------

std::vector<uint8_t> NormalMap(RasterImage& image, std::wstring* status = nullptr) {
  // The resulting image belongs to the node, which ends with this function, so its bytes are
  // returned as a copy, three per pixel. The status is copied for the same reason.
  PictureProcessNormalMap node;
  IFImage in;
  in.image = &image;
  EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
  node.Proceed();
  if (status) *status = node.m_Status.load();
  return Raw(*static_cast<IFImage*>(node.GetOutputInterface(1).data)->image);
}

// On the ramp an inner pixel has neighbours 2 apart, while at the left and right edge the border
// is repeated and the difference is 1. The largest slope is scaled to 127, which gives 127 + 127 =
// 254 inside and 127 + 63.5, rounded to 191, at the edges. Nothing changes from row to row, so the
// second byte stays at its middle, 127.
TEST(NormalMap, RampSingleRowAndFlat) {
  auto ramp = MakeImage(6, 4, Colormodel::GREY8, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x); });
  std::wstring status;
  const auto n = NormalMap(*ramp, &status);
  EXPECT_EQ(status, L"successful");
  for (uint32_t x = 0; x < 6; ++x) {
    EXPECT_EQ(n[3 * x], (x == 0 || x == 5) ? 191 : 254) << x;
    EXPECT_EQ(n[3 * x + 1], 127);
    EXPECT_EQ(n[3 * x + 2], 255);
  }
  // With a single row, the rows above and below are the row itself, so the vertical slope is 0
  // whatever the values are.
  auto row = MakeImage(5, 1, Colormodel::GREY8, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x * x); });
  const auto r = NormalMap(*row);
  for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(r[3 * x + 1], 127);
  // No gradient anywhere: every normal points straight out.
  auto flat = MakeImage(4, 3, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(90); });
  // The largest slope is 0 here, so scaling by it would be 0 / 0. The expected pixel is the
  // neutral 127, 127, 255.
  const auto f = NormalMap(*flat, &status);
  EXPECT_EQ(status, L"successful");
  for (size_t i = 0; i < f.size(); i += 3) EXPECT_EQ((std::vector<uint8_t>{f[i], f[i + 1], f[i + 2]}), (std::vector<uint8_t>{127, 127, 255}));
  PictureProcessNormalMap node;
  node.Proceed();
  EXPECT_EQ(Status(node), L"fatal error");
}

TEST(NormalMap, MatchesScipyCorrelate) {
  TempDir dir;
  auto image = RandomImage(57, 41, Colormodel::GREY8, 9);
  WriteFile(dir.File("in.raw"), Raw(*image));
  const auto ours = NormalMap(*image);
  bool ok = false;
  // The script repeats border pixels (mode nearest) and scales both slopes by their common
  // maximum. On each side of a kernel the weights sum to w * (1 + 2c) = 1, so a ramp of 1 per
  // pixel yields 2. Halves are rounded away from zero by r, because numpy's own rounding goes to
  // the even neighbour.
  const std::string out = Python(
      dir,
      "import numpy as np\nfrom scipy import ndimage\nd='" + dir.File("") +
          "'\ni=np.fromfile(d+'in.raw',dtype=np.uint8).reshape(41,57).astype(np.float64)\n"
          "c=0.7071067811865476\nw=0.41421356237309503\n"
          "kd=w*np.array([[-c,0,c],[-1,0,1],[-c,0,c]])\nke=w*np.array([[-1,-c,-c][::-1],[0,0,0],[c,1,c]])\n"
          "ke=w*np.array([[-c,-1,-c],[0,0,0],[c,1,c]])\n"
          "D=ndimage.correlate(i,kd,mode='nearest')\nE=ndimage.correlate(i,ke,mode='nearest')\n"
          "g=max(abs(D).max(),abs(E).max())\nr=lambda v: np.sign(v)*np.floor(abs(v)+0.5)\n"
          "o=np.stack([127+r(127*D/g),127+r(127*E/g),np.full(D.shape,255)],axis=2)\n"
          "o.astype(np.uint8).tofile(d+'want.raw')\n",
      &ok);
  ASSERT_TRUE(ok) << out;
  const auto want = ReadFile(dir.File("want.raw"));
  ASSERT_EQ(ours.size(), want.size());
  // Products may round differently in the last bit where 127 D / g is a half.
  size_t off = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_LE(std::abs(int(ours[i]) - int(want[i])), 1) << i;
    off += ours[i] != want[i];
  }
  // The image has 57 * 41 * 3 = 7011 bytes, so fewer than 70 may differ, each by 1 at most.
  EXPECT_LT(off, want.size() / 100);
}

// --- Histogram 8 -------------------------------------------------------------------------

struct HistogramRun {
  PictureProcessHistogram8 node;
  IFImage in;
  HistogramRun(RasterImage& image, uint32_t workers) {
    node.m_WorkerCount = workers;
    in.image = &image;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    node.Proceed();
  }
};

// The pixels are opaque red and opaque black. Red has the grey value 255 / 3 = 85 and the
// saturation sqrt(0.75 * 255^2 + 127^2), about 254.7, rounded to 255; black counts in bin 0 of
// both. The hue bins stay empty.
TEST(Histogram8, TwoPixelsAndGreyRounding) {
  auto image = MakeImage(2, 1, Colormodel::ARGB8, [](uint32_t x, uint32_t, uint32_t b) {
    return uint8_t(b == 0 ? 255 : (x == 0 && b == 1) ? 255 : 0);  // a, r, g, b
  });
  HistogramRun run(*image, 1);
  EXPECT_EQ(Status(run.node), L"successful");
  EXPECT_EQ(run.node.m_Color.binsR[255], 1u);
  EXPECT_EQ(run.node.m_Color.binsR[0], 1u);
  EXPECT_EQ(run.node.m_Color.binsA[255], 2u);
  EXPECT_EQ(run.node.m_Grey.binsA[85], 1u);
  EXPECT_EQ(run.node.m_Grey.binsA[0], 1u);
  EXPECT_EQ(run.node.m_Saturation.binsA[255], 1u);
  EXPECT_EQ(run.node.m_Saturation.binsA[0], 1u);
  for (int k = 0; k < 256; ++k) {
    EXPECT_EQ(run.node.m_Hue.binsA[k], 0u);
    EXPECT_EQ(run.node.m_Grey.binsB[k], run.node.m_Grey.binsA[k]);
    EXPECT_EQ(run.node.m_Saturation.binsG[k], run.node.m_Saturation.binsA[k]);
  }
  auto sums = MakeImage(2, 1, Colormodel::RGB8, [](uint32_t x, uint32_t, uint32_t b) {
    return uint8_t(b == 0 ? (x == 0 ? 2 : 1) : 0);
  });
  // The channel sums are 2 and 1: 2 / 3 rounds up to 1 and 1 / 3 rounds down to 0, which separates
  // rounding from cutting.
  HistogramRun grey(*sums, 1);
  EXPECT_EQ(grey.node.m_Grey.binsA[1], 1u);  // 2 / 3 rounded up
  EXPECT_EQ(grey.node.m_Grey.binsA[0], 1u);
}

TEST(Histogram8, GreyImageFillsColourWithGrey) {
  auto image = RandomImage(33, 17, Colormodel::GREY8, 4);
  HistogramRun run(*image, 2);
  const auto raw = Raw(*image);
  std::vector<uint64_t> counts(256);
  for (uint8_t v : raw) ++counts[v];
  for (int k = 0; k < 256; ++k) {
    EXPECT_EQ(run.node.m_Grey.binsA[k], counts[k]);
    EXPECT_EQ(run.node.m_Color.binsR[k], counts[k]);
    EXPECT_EQ(run.node.m_Color.binsA[k], counts[k]);
    // Grey images leave the saturation bins wholly empty, bin 0 included, unlike a black pixel in
    // a colour image, which is counted there.
    EXPECT_EQ(run.node.m_Saturation.binsA[k], 0u);
    EXPECT_EQ(run.node.m_Hue.binsA[k], 0u);
  }
}

TEST(Histogram8, MatchesNumpyBincountForAnyWorkerCount) {
  TempDir dir;
  auto image = RandomImage(1000, 700, Colormodel::ARGB8, 21);
  WriteFile(dir.File("in.raw"), Raw(*image));
  bool ok = false;
  // The grey value is s // 3, plus 1 when the remainder is 2, which rounds s / 3 in integers: a
  // sum of 5 gives 2. The factor k is sin(60 degrees) squared, 0.75. Each of the six rows has 256
  // counts of 8 bytes.
  const std::string out = Python(
      dir,
      "import numpy as np\nd='" + dir.File("") +
          "'\np=np.fromfile(d+'in.raw',dtype=np.uint8).reshape(-1,4).astype(np.int64)\n"
          "a,r,g,b=p[:,0],p[:,1],p[:,2],p[:,3]\ns=r+g+b\ngrey=s//3+(s%3==2)\n"
          "k=np.sin(1.0471975511965976)**2\nv=np.sqrt((r-b)**2*k+(g-(r+b)//2)**2)\n"
          "sat=np.minimum(np.floor(v+0.5),255).astype(np.int64)\n"
          "h=[np.bincount(x,minlength=256) for x in (a,r,g,b,grey,sat)]\n"
          "np.array(h,dtype=np.uint64).tofile(d+'want.raw')\n",
      &ok);
  ASSERT_TRUE(ok) << out;
  const auto bytes = ReadFile(dir.File("want.raw"));
  // The size must be right before the memcpy below, which fills exactly 6 * 256 numbers.
  ASSERT_EQ(bytes.size(), 6u * 256 * 8);
  std::vector<uint64_t> want(6 * 256);
  std::memcpy(want.data(), bytes.data(), bytes.size());
  for (uint32_t workers : {1u, 3u, 8u}) {
    HistogramRun run(*image, workers);
    EXPECT_EQ(Status(run.node), L"successful");
    // The order has to follow the list h in the script: alpha, red, green, blue, grey, saturation.
    const uint64_t* ours[6] = {run.node.m_Color.binsA, run.node.m_Color.binsR, run.node.m_Color.binsG,
                               run.node.m_Color.binsB, run.node.m_Grey.binsA, run.node.m_Saturation.binsA};
    for (int h = 0; h < 6; ++h)
      EXPECT_TRUE(std::equal(ours[h], ours[h] + 256, want.begin() + h * 256)) << "histogram " << h << ", " << workers
                                                                              << " workers";
  }
}

TEST(Histogram8, FailuresAndReset) {
  PictureProcessHistogram8 node;
  node.Proceed();
  EXPECT_EQ(Status(node), L"busy");  // no value on the input
  RasterImage empty;
  IFImage in;
  in.image = &empty;
  Connect(node, 0, in);
  node.Proceed();
  EXPECT_EQ(Status(node), L"fatal error");
  auto image = RandomImage(4, 4, Colormodel::RGB8, 1);
  in.image = image.get();
  node.Disable();
  node.Proceed();
  EXPECT_EQ(Status(node), L"disabled");
  // Reset also works on a disabled node: it drops the bins, leaving null pointers, and sets the
  // status back to waiting.
  node.Reset();
  EXPECT_EQ(node.m_Color.binsA, nullptr);
  EXPECT_EQ(Status(node), L"waiting");
}

// --- Hist 8 => Image ---------------------------------------------------------------------

TEST(Hist8toImg, PanelsBarsAndEmptyRequests) {
  // One dominant bin, one empty bin and a low count elsewhere, so full, empty and partial columns
  // can be told apart.
  Histogram h([](int k) -> uint64_t { return k == 10 ? 1000 : k == 20 ? 0 : 3; });
  PictureProcessHist8toImg node;
  Connect(node, 0, h.value);
  IFWord height;
  height.value = 100;
  node.SetParameter(0, DataType::Word, &height);
  node.Proceed();
  // A reference to the node's own image, so the checks after later runs see the redrawn picture.
  RasterImage& image = node.m_Image;
  ASSERT_EQ(image.GetWidth(), 1024u);
  ASSERT_EQ(image.GetHeight(), 100u);
  EXPECT_EQ(image.GetColormodel(), Colormodel::RGB8);
  auto at = [&](int x, int y) { return image.GetPixelARGB8(x, y); };
  // The largest bin fills its column; an empty bin marks the bottom row only.
  EXPECT_EQ(at(10, 0).r, 255);
  EXPECT_EQ(at(256 + 10, 0).r, 255);
  EXPECT_EQ(at(256 + 10, 0).g, 0);
  EXPECT_EQ(at(512 + 10, 50).g, 255);
  EXPECT_EQ(at(768 + 10, 99).b, 255);
  EXPECT_EQ(at(256 + 20, 99).r, 255);
  EXPECT_EQ(at(256 + 20, 98).r, 0);
  EXPECT_EQ(at(256 + 30, 0).r, 0);  // ln(3) + 1 of ln(1000) + 1 is about a quarter
  EXPECT_EQ(node.GetProgress(), 0u);

  IFByte channels;
  // 6 is binary 0110, and it selects red and green. Panels close up, so the width falls to 2 * 256
  // and red moves to the left edge.
  channels.value = 6;
  node.SetParameter(1, DataType::Byte, &channels);
  node.Proceed();
  EXPECT_EQ(image.GetWidth(), 512u);
  EXPECT_EQ(at(10, 99).r, 255);
  EXPECT_EQ(at(256 + 10, 99).g, 255);
  // No channel or no height: nothing to draw on.
  channels.value = 0x30;
  node.SetParameter(1, DataType::Byte, &channels);
  node.Proceed();
  EXPECT_EQ(image.GetWidth(), 0u);
  channels.value = 15;
  node.SetParameter(1, DataType::Byte, &channels);
  height.value = 0;
  node.SetParameter(0, DataType::Word, &height);
  node.Proceed();
  EXPECT_EQ(image.GetWidth(), 0u);
  EXPECT_EQ(node.SetParameter(2, DataType::Byte, &channels), ProcessResultBadIndex);
}

// --- Histogram Matching ------------------------------------------------------------------

TEST(HistogramMatching, IdentityEmptyReferenceAndEmptyBlack) {
  auto run = [](const std::function<uint64_t(int)>& target, const std::function<uint64_t(int)>& reference) {
    Histogram t(target), r(reference);
    PictureProcessHistogramMatching node;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Histogram8, &t.value, nullptr}), 0u);
    EXPECT_EQ(node.SetInputInterface(1, {DataType::Histogram8, &r.value, nullptr}), 0u);
    node.Proceed();
    EXPECT_EQ(std::wstring(node.m_Status.load()), L"successful");
    return std::vector<uint8_t>(node.m_Lut.tableG, node.m_Lut.tableG + 256);
  };
  // Counts sit on every third level, 0 to 255. Matching a histogram with itself has to keep those
  // levels; entries for levels without counts are left unchecked.
  auto some = [](int k) -> uint64_t { return k % 3 == 0 ? k + 1 : 0; };
  const auto same = run(some, some);
  for (int k = 0; k < 256; ++k)
    if (some(k)) {
      EXPECT_EQ(same[k], k);
    }
  // With a reference that has no counts, every entry is expected to be 255.
  const auto zero = run(some, [](int) -> uint64_t { return 0; });
  for (int k = 0; k < 256; ++k) EXPECT_EQ(zero[k], 255);
  // The target has no black pixels but the reference does, and entry 0 still has to be 0.
  const auto dark = run([](int k) -> uint64_t { return k ? 1 : 0; }, [](int) -> uint64_t { return 1; });
  EXPECT_EQ(dark[0], 0);
  PictureProcessHistogramMatching node;
  node.Proceed();
  EXPECT_EQ(Status(node), L"nothing to do");
}

}  // namespace
