// The keypoint node's band-pass detector: the built-in kernel table against scipy's Bessel
// function, the low-pass and halving filters against numpy, the ten band-pass kernels (zero
// sum, symmetry, peaks of their row response), the 8-bit form and the extremum search.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "KeypointModule/PictureProcessFAST.h"
#include "PluginTest.h"

using namespace plugintest;
using Key = PictureProcessFAST::_key;

namespace {

// SetUpTestSuite runs once, before the first test of the suite, so the value kinds are registered
// before a test builds a node, a list or a feature.
class BandpassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterValueKinds(); }
};

// The table, its interpolation and the windowed kernels, written out in numpy.
const char* kNumpyKernels = R"(
import sys, numpy as np
from scipy.special import j1
from scipy import ndimage
def entry(i):
    x = np.asarray(i, float) * 1e-5
    v = np.where(x == 0, np.pi, j1(2 * np.pi * x) / np.where(x == 0, 1, x))
    return np.array([float('%.6f' % e) for e in np.ravel(v)]).reshape(np.shape(v))
def table(u):
    p = np.abs(u) / 1e-5; lo = np.floor(p); hi = np.ceil(p)
    return np.where(lo == hi, entry(hi), (p - lo) * entry(hi) + (hi - p) * entry(lo))
def windowed(a, c):
    s = np.where(a == 0, 2 * c, np.sin(np.pi * c * a) / (np.pi * np.where(a == 0, 1, a / 2)))
    return np.where(np.abs(a) <= 1 / c, s * table(a * c) * c / 2, 0.0)
)";

}  // namespace

TEST_F(BandpassTest, TableAgainstScipy) {
  TempDir dir;
  const long indexes[] = {0, 1, 2, 777, 12345, 100000, 314159, 500000, 999999, 1000000};
  std::string args;
  bool ok = false;
  std::vector<std::string> list;
  for (long i : indexes) list.push_back(std::to_string(i));
  // The script is the shared kernel text followed by one print, with the indexes as its arguments.
  // Its entry() rounds to six decimals, so the tight bound below compares two rounded table
  // values, not two evaluations of the Bessel function.
  const std::vector<double> expected = Numbers(Python(dir, std::string(kNumpyKernels) + R"(
print(' '.join('%.6f' % entry(int(a)) for a in sys.argv[1:]))
)",
                                                      list, &ok));
  ASSERT_TRUE(ok);
  // The loop reads expected[k] for each index, so a script that prints too few numbers has to stop
  // the test here.
  ASSERT_EQ(expected.size(), std::size(indexes));
  // At a multiple of the step (up to the rounding of i * 1e-5 / 1e-5) the entry itself.
  for (size_t k = 0; k < std::size(indexes); ++k)
    EXPECT_NEAR(KeypointTableValue(double(indexes[k]) * 1e-5, 1.0), expected[k], 1e-12) << indexes[k];
  // The quotient J1(2 pi x) / x tends to pi at x = 0, so the factor 3 has no effect here.
  // Elsewhere the product of both arguments is looked up: 2.5 and 4 below read the entry for x =
  // 10, index 1000000, the last one this test asks for.
  EXPECT_EQ(KeypointTableValue(0, 3), 3.141593);
  EXPECT_NEAR(KeypointTableValue(1, 1), -0.212383, 1e-12);
  EXPECT_NEAR(KeypointTableValue(5, 1), -0.019894, 1e-12);
  EXPECT_NEAR(KeypointTableValue(2.5, 4), -0.007075, 1e-12);
  // Halfway between entries the mean; even in a; beyond the range a itself.
  const double a = 0.123455, lo = KeypointTableValue(0.12345, 1), hi = KeypointTableValue(0.12346, 1);
  // 0.123455 / 1e-5 is 12345.5, so entries 12345 and 12346 each get the weight 0.5.
  EXPECT_NEAR(KeypointTableValue(a, 1), (lo + hi) / 2, 1e-12);
  EXPECT_EQ(KeypointTableValue(-0.3, 2), KeypointTableValue(0.3, 2));
  EXPECT_EQ(KeypointTableValue(11, 1), 11);
  // The product -12 lies beyond 10 in size. What comes back is the first argument with its sign,
  // neither the product nor zero.
  EXPECT_EQ(KeypointTableValue(-4, 3), -4);
}

TEST_F(BandpassTest, LowpassAndHalvingAgainstNumpy) {
  TempDir dir;
  // Both sides are odd, so halving has to drop the last column and row: 23 x 17 becomes 11 x 8.
  const int w = 23, h = 17;
  std::mt19937 rng(4);
  std::vector<double> v(static_cast<size_t>(w) * h);
  for (double& x : v) x = double(rng() % 1000) / 1000;
  // The picture travels as raw doubles, so numpy filters exactly the values that the node gets.
  WriteRaw(dir.File("image.raw"), v);
  bool ok = false;
  // The low-pass kernel spans 9 x 9 taps (R = ceil(3.33) = 4). The halving kernel has 14 x 14 taps
  // at offsets -6.5 to 6.5; for output x it covers source columns 2x - 6 to 2x + 7 and so is
  // centred at 2x + 0.5. Scipy's 'mirror' and numpy's 'reflect' mean the same border: reflected
  // without repeating the edge pixel.
  const std::vector<double> expected = Numbers(Python(dir, std::string(kNumpyKernels) + R"(
w, h = int(sys.argv[2]), int(sys.argv[3])
a = np.fromfile(sys.argv[1]).reshape(h, w)
k = 1.6666666666666665; c = 0.5 / k; R = int(np.ceil(k / 0.5))
d = np.arange(-R, R + 1); X, Y = np.meshgrid(d, d)
K = windowed(np.sqrt(X * X + Y * Y), c); K /= K.sum()
low = ndimage.correlate(a, K, mode='mirror')
o = np.arange(-7, 7) + 0.5; X, Y = np.meshgrid(o, o)
H = windowed(np.sqrt(X * X + Y * Y), 0.15000000000000002); H /= H.sum()
p = np.pad(a, 8, mode='reflect')
half = np.array([[(H * p[8 + y - 6:8 + y + 8, 8 + x - 6:8 + x + 8]).sum() for x in range(0, 2 * (w // 2), 2)]
                 for y in range(0, 2 * (h // 2), 2)])
print(' '.join('%.15g' % x for x in np.concatenate([low.ravel(), half.ravel()])))
)",
                                                      {dir.File("image.raw"), std::to_string(w), std::to_string(h)}, &ok));
  ASSERT_TRUE(ok);
  // The low-pass picture comes first with 391 values, then the halved one with 88, which is why
  // the second comparison starts at gotLow.size().
  ASSERT_EQ(expected.size(), static_cast<size_t>(w * h + (w / 2) * (h / 2)));
  auto src = GreyDouble(w, h, v);
  RasterImage low, half;
  low.Create(w, h, 0x38);
  half.Create(w / 2, h / 2, 0x38);
  PictureProcessFAST node;
  node.VorlakLowpass(&low, src.get(), 1);
  node.HalfResInterpol(&half, src.get());
  const std::vector<double> gotLow = PixelsDouble(low), gotHalf = PixelsDouble(half);
  for (size_t i = 0; i < gotLow.size(); ++i) ASSERT_NEAR(gotLow[i], expected[i], 1e-12) << i;
  for (size_t i = 0; i < gotHalf.size(); ++i) ASSERT_NEAR(gotHalf[i], expected[gotLow.size() + i], 1e-12) << i;
  // 5 x 3 halves to 2 x 1; constants stay.
  auto flat = GreyDouble(5, 3, std::vector<double>(15, 0.25));
  RasterImage small;
  small.Create(2, 1, 0x38);
  // The 14 taps reach further than one reflection of 3 rows can supply, so this also covers
  // borders that are reflected repeatedly. The constant survives only if the weights sum to one.
  node.HalfResInterpol(&small, flat.get());
  EXPECT_NEAR(small.GetPixelGREYFP64(0, 0), 0.25, 1e-12);
  EXPECT_NEAR(small.GetPixelGREYFP64(1, 0), 0.25, 1e-12);
  // Source and destination are the same image in this call.
  node.VorlakLowpass(flat.get(), flat.get(), 2.5);
  for (double x : PixelsDouble(*flat)) EXPECT_NEAR(x, 0.25, 1e-12);
}

// The impulse response of each level is its kernel: decoded in numpy, it must sum to zero, be
// symmetric, fill exactly its side, and its response along a row must peak where the bank
// says (0.18 cycles per pixel with gain 0.027 at level 0, down to 0.115 with 0.055 at level 9).
TEST_F(BandpassTest, KernelBank) {
  TempDir dir;
  // The widest kernel has side 17 and reaches 8 pixels from the centre at 20, so no border
  // handling mixes into the response.
  const int n = 41;
  std::vector<double> impulse(static_cast<size_t>(n) * n, 0.0);
  impulse[static_cast<size_t>(20) * n + 20] = 1.0;
  auto src = GreyDouble(n, n, impulse);
  std::vector<double> all;
  PictureProcessFAST node;
  for (int level = 0; level < 10; ++level) {
    RasterImage dst;
    dst.Create(n, n, 0x38);
    node.VorlakBandpass_fast(&dst, src.get(), level);
    const std::vector<double> k = PixelsDouble(dst);
    // The levels are appended in order, row by row, which is the 10 x 41 x 41 layout the script
    // reshapes to.
    all.insert(all.end(), k.begin(), k.end());
  }
  WriteRaw(dir.File("bank.raw"), all);
  bool ok = false;
  // Summing a kernel over its rows leaves one weight per column. As these are symmetric, the
  // response at frequency f is a plain cosine sum, and minimising its negative finds the peak.
  // Each level prints eight numbers: level, absolute sum, largest value outside the side,
  // asymmetry, edge, centre tap, peak frequency and gain.
  const std::string out = Python(dir, R"(
import sys, numpy as np
from scipy.optimize import minimize_scalar
b = np.fromfile(sys.argv[1]).reshape(10, 41, 41)
sides = [13, 13, 13, 13, 15, 15, 15, 15, 17, 17]
for L in range(10):
    k = b[L]; a = (sides[L] - 1) // 2
    inner = k[20 - a:21 + a, 20 - a:21 + a]
    rest = k.copy(); rest[20 - a:21 + a, 20 - a:21 + a] = 0
    outside = np.abs(rest).max()
    sym = max(np.abs(inner - inner[::-1]).max(), np.abs(inner - inner[:, ::-1]).max(), np.abs(inner - inner.T).max())
    edge = np.abs(inner[0]).max()
    r = np.arange(-a, a + 1); col = inner.sum(axis=0)
    res = minimize_scalar(lambda f: -(col * np.cos(2 * np.pi * f * r)).sum(), bounds=(0.02, 0.48), method='bounded',
                          options={'xatol': 1e-9})
    print('%d %.3e %.3e %.3e %.3e %.12e %.9f %.9f' % (L, abs(inner.sum()), outside, sym, edge, inner[a, a], res.x, -res.fun))
)",
                                 {dir.File("bank.raw")}, &ok);
  ASSERT_TRUE(ok) << out;
  const std::vector<double> v = Numbers(out);
  ASSERT_EQ(v.size(), 80u);
  // These starting values let level 0 pass the order checks: the peak search stays below 0.48 and
  // the expected gains are positive.
  double lastPeak = 1, lastGain = 0;
  for (int L = 0; L < 10; ++L) {
    SCOPED_TRACE(L);
    const double* r = v.data() + 8 * L;
    EXPECT_LT(r[1], 1e-14);  // zero sum
    EXPECT_EQ(r[2], 0);      // nothing beyond the side
    EXPECT_LT(r[3], 1e-18);  // symmetric
    EXPECT_GT(r[4], 0);      // the outermost ring is used
    // t runs from 0 to 1 and each quantity moves geometrically between its end values. At level 3,
    // t = 1/3 gives a peak at 0.18 * (0.115 / 0.18)^(1/3), about 0.155.
    const double t = L / 9.0;
    EXPECT_NEAR(r[5], 0.00725 * std::pow(0.00475 / 0.00725, t), 1e-8);  // centre tap
    EXPECT_NEAR(r[6], 0.18 * std::pow(0.115 / 0.18, t), 1e-5);            // peak frequency
    EXPECT_NEAR(r[7], 0.027 * std::pow(0.055 / 0.027, t), 1e-6);          // gain at the peak
    EXPECT_LT(r[6], lastPeak);
    EXPECT_GT(r[7], lastGain);
    lastPeak = r[6];
    lastGain = r[7];
  }
}

TEST_F(BandpassTest, UniformImagesAndLevelsOutOfRange) {
  PictureProcessFAST node;
  auto grey = Grey8(30, 20, std::vector<uint8_t>(600, 90));
  RasterImage band8;
  band8.Create(30, 20, 0x31);
  // The zero-sum kernel cancels a uniform picture, so the 8-bit form shows its zero level, 127,
  // whatever the grey. The double form below has no such offset and gives 0 up to rounding.
  node.VorlakBandpass8_fast(&band8, grey.get(), 4);
  for (uint8_t p : Pixels8(band8)) ASSERT_EQ(p, 127);
  auto flat = GreyDouble(30, 20, std::vector<double>(600, 0.7));
  RasterImage band;
  band.Create(30, 20, 0x38);
  node.VorlakBandpass_fast(&band, flat.get(), 9);
  for (double x : PixelsDouble(band)) ASSERT_NEAR(x, 0, 1e-14);
  auto untouched = Grey8(30, 20, std::vector<uint8_t>(600, 7));
  // Levels run from 0 to 9. A level outside them, or a null source, must return without writing,
  // so the 7s stay.
  node.VorlakBandpass8_fast(untouched.get(), grey.get(), 10);
  node.VorlakBandpass8_fast(untouched.get(), grey.get(), -1);
  node.VorlakBandpass_fast(untouched.get(), nullptr, 3);
  for (uint8_t p : Pixels8(*untouched)) ASSERT_EQ(p, 7);
}

namespace {

// A band image holding 0.5 + amplitude * exp(-r^2 / (2 sigma^2)) around (cx, cy).
std::unique_ptr<RasterImage> Blob(int w, int h, double cx, double cy, double amplitude, double sigma) {
  std::vector<double> v(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] =
          0.5 + amplitude * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
  return GreyDouble(w, h, v);
}

}  // namespace

TEST_F(BandpassTest, ExtremumSearch) {
  PictureProcessFAST node;
  // The flat bands hold the blob's background, 0.5. The blob's pixel nearest its centre, (20, 15),
  // is about 0.795 or 0.205, so it stands out from both bands in either direction.
  auto flat = GreyDouble(40, 30, std::vector<double>(1200, 0.5));
  struct Case {
    double amplitude;
    int8_t sign;
  } cases[] = {{0.3, 1}, {-0.3, -1}};
  for (const Case& c : cases) {
    auto middle = Blob(40, 30, 20.3, 14.8, c.amplitude, 2.0);
    IFList list;
    list.New(DataType::Feature, 0);
    ASSERT_TRUE(node.SearchSIFTCandidates(flat.get(), middle.get(), flat.get(), list, 4, 2));
    ASSERT_EQ(list.count, 1u);
    auto* f = static_cast<IFFeature*>(list.items[0]);
    const Key* key = static_cast<const Key*>(f->GetKey());
    EXPECT_EQ(key->type, 1);
    EXPECT_EQ(key->score, 400);
    // The fifth argument comes back times ten: 4 gives 40 here, and 2 gives 20 in the 8-bit call
    // below.
    EXPECT_EQ(key->arc, 40);
    // Candidates of this search start with valid 0, whereas those of SearchCandidates carry 1
    // before their patch is cut.
    EXPECT_EQ(key->valid, 0);
    EXPECT_EQ(key->sign, c.sign);
    EXPECT_EQ(key->side, 41);
    // Band pixel u lies at 2u + 0.5 of the full image; the fit finds the blob's centre.
    EXPECT_NEAR(f->x, 20.3 * 2 + 0.5, 0.2);
    // The fit is needed to pass: the bare peak pixel (20, 15) would give (40.5, 30.5), which is
    // 0.6 and 0.4 away from the centre (41.1, 30.1).
    EXPECT_NEAR(f->y, 14.8 * 2 + 0.5, 0.2);
  }
  // A neighbour in the lower band as high as the peak: no extremum.
  auto middle = Blob(40, 30, 20, 15, 0.3, 2.0);
  // The lower band is a copy of the middle one, so the peak meets an exactly equal value. Equality
  // is enough to reject it.
  auto lower = GreyDouble(40, 30, PixelsDouble(*middle));
  IFList list;
  list.New(DataType::Feature, 0);
  ASSERT_TRUE(node.SearchSIFTCandidates(lower.get(), middle.get(), flat.get(), list, 4, 2));
  EXPECT_EQ(list.count, 0u);
  ASSERT_TRUE(node.SearchSIFTCandidates(flat.get(), flat.get(), flat.get(), list, 4, 2));
  EXPECT_EQ(list.count, 0u);
  EXPECT_FALSE(node.SearchSIFTCandidates(nullptr, flat.get(), flat.get(), list, 4, 2));
  // The 8-bit form: the sign follows the level against 127.
  auto m8 = Grey8(40, 30, Pixels8(*Blob(40, 30, 20, 15, -0.3, 2.0)));
  auto f8 = Grey8(40, 30, std::vector<uint8_t>(1200, 127));
  ASSERT_TRUE(node.SearchSIFTCandidates8(f8.get(), m8.get(), f8.get(), list, 2, 1));
  // The list is reused, but the searches before this one left it empty, so the single entry comes
  // from the 8-bit search.
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(static_cast<const Key*>(static_cast<IFFeature*>(list.items[0])->GetKey())->sign, -1);
  EXPECT_EQ(static_cast<const Key*>(static_cast<IFFeature*>(list.items[0])->GetKey())->arc, 20);
}

TEST_F(BandpassTest, SearchDoGVorlakMessages) {
  TempDir dir;
  PictureProcessFAST node;
  auto image = Grey8(64, 48, Pixels8(*Blob(64, 48, 30, 20, 0.4, 3.0)));
  IFList list;
  list.New(DataType::Feature, 0);
  {
    CaptureStdout capture(dir.File("out.txt"));
    EXPECT_TRUE(node.SearchDoGVorlak(image.get(), list, 1, 3));
    EXPECT_EQ(capture.Stop(), "Pre-Filter 0-Band...\nPre-Filter 1-Band...\n");
  }
  // Two bands were filtered, while an extremum search takes three neighbouring ones.
  EXPECT_EQ(list.count, 0u);
  {
    CaptureStdout capture(dir.File("out.txt"));
    EXPECT_TRUE(node.SearchDoGVorlak(image.get(), list, 3, 2));
    EXPECT_EQ(capture.Stop(), "Pre-Filter 0-Band...\nPre-Filter 1-Band...\nPre-Filter 2-Band...\n");
  }
  // The number of keys is left open; an empty list passes this loop too.
  for (uint32_t i = 0; i < list.count; ++i) {
    const Key* key = static_cast<const Key*>(static_cast<IFFeature*>(list.items[i])->GetKey());
    EXPECT_EQ(key->type, 1);
    EXPECT_EQ(key->valid, 0);
  }
  // Small images and many octaves end without harm.
  auto tiny = Grey8(5, 3, std::vector<uint8_t>(15, 80));
  // The progress lines are captured but not compared.
  CaptureStdout capture(dir.File("out.txt"));
  // 5 x 3 halves to 2 x 1 and then to 1 x 0, so the picture is used up long before the requested
  // counts.
  EXPECT_TRUE(node.SearchDoGVorlak(tiny.get(), list, 40, 12));
  // A null image still returns true here, unlike a null band in SearchSIFTCandidates, which
  // returns false.
  EXPECT_TRUE(node.SearchDoGVorlak(nullptr, list, 3, 3));
}
