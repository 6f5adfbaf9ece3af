// The scale-space filters: Gauss against scipy, constants through every filter, the halving
// sizes, the difference image, the band-pass kernel cache (its name, its file, its refusals),
// and the two generators.
#include <random>

#include "ScaleSpaceTest.h"

using namespace plugintest;
using namespace scalespacetest;

namespace {

// Gives multiples of 0.001 from 0 to 0.999. The standard fixes the sequence of mt19937, so a seed
// means the same image with each library.
std::vector<double> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> v(n);
  for (double& x : v) x = double(rng() % 1000) / 1000;
  return v;
}

}  // namespace

// Compares Gauss pixel by pixel with scipy on one random image. The odd, unequal sides would show
// up swapped axes, and the image travels to Python as raw doubles.
TEST_F(ScaleSpaceTest, GaussAgainstScipy) {
  const int w = 31, h = 23;
  const std::vector<double> v = Random(static_cast<size_t>(w) * h, 2);
  WriteRaw(m_Folder.File("image.raw"), v);
  OpenScaleSpace node;
  for (double sigma : {0.7, 1.6, 2.3}) {
    SCOPED_TRACE(sigma);
    bool ok = false;
    // scipy cuts its kernel at int(truncate * s + 0.5), so this truncate sets the radius to 3 *
    // ceil(s): 3, 6 and 9 for the three sigmas. Mode 'mirror' reflects about the centre of the
    // edge pixel without repeating it. The test thus fixes both the radius and the border rule of
    // Gauss, and 17 digits carry each double back unchanged.
    const std::vector<double> expected = Numbers(Python(m_Folder.Dir(), R"(
import sys, numpy as np
from scipy import ndimage
w, h, s = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
a = np.fromfile(sys.argv[1]).reshape(h, w)
g = ndimage.gaussian_filter(a, s, mode='mirror', truncate=3 * np.ceil(s) / s)
print(' '.join('%.17g' % x for x in g.ravel()))
)",
                                                        {m_Folder.File("image.raw"), std::to_string(w), std::to_string(h),
                                                         std::to_string(sigma)},
                                                        &ok));
    ASSERT_TRUE(ok);
    auto src = GreyDouble(w, h, v);
    RasterImage dst;
    dst.Create(w, h, 0x38);
    node.Gauss(&dst, src.get(), sigma);
    const std::vector<double> got = PixelsDouble(dst);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-12) << i;
  }
}

TEST_F(ScaleSpaceTest, ConstantsAndSizes) {
  OpenScaleSpace node;
  // Seeded before the filter runs, so that VorlakBandpass finds its cache file instead of
  // computing the slow kernel.
  SeedBandpass(2, 1);
  // Loaded ahead of the capture below, because the loading messages would otherwise appear in the
  // compared text.
  ASSERT_TRUE(LoadKernelTable());
  auto flat = GreyDouble(21, 13, std::vector<double>(21 * 13, 0.375), 0x34);
  RasterImage same, half, band;
  same.Create(21, 13, 0x34);
  half.Create(10, 6, 0x34);
  band.Create(21, 13, 0x34);
  node.Gauss(&same, flat.get(), 1.6);
  // A low-pass must return a flat image unchanged, borders included, which shows that its weights
  // sum to 1 there too.
  for (double x : PixelsDouble(same)) ASSERT_NEAR(x, 0.375, 1e-6);
  node.VorlakLowpass(&same, flat.get(), 1);
  for (double x : PixelsDouble(same)) ASSERT_NEAR(x, 0.375, 1e-6);
  node.HalfResInterpol(&half, flat.get());
  for (double x : PixelsDouble(half)) ASSERT_NEAR(x, 0.375, 1e-6);
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.VorlakBandpass(&band, flat.get(), 2, 1);
    // The cache file of the cut-offs 0.25 and 0.5, as seeded.
    EXPECT_EQ(capture.Stop(),
              "Trying to open Lanczos2_Bandpass_0.25000000000000000000_0.50000000000000000000.txt...success\n");
  }
  // The seeded kernel sums to zero, so a flat image has no response, and the band stores no
  // response as 0.5.
  for (double x : PixelsDouble(band)) ASSERT_NEAR(x, 0.5, 1e-6);
  // Halving: 5 x 3 gives 2 x 1; HalfRes keeps pixels 0 and 2 of row 0; one row gives nothing.
  std::vector<double> v = Random(15, 3);
  // In a 5 x 3 image v[0] and v[2] are pixels 0 and 2 of the top row, so exact equality shows that
  // HalfRes copies without averaging.
  auto five = GreyDouble(5, 3, v);
  RasterImage two;
  two.Create(2, 1, 0x38);
  node.HalfRes(&two, five.get());
  EXPECT_EQ(two.GetPixelGREYFP64(0, 0), v[0]);
  EXPECT_EQ(two.GetPixelGREYFP64(1, 0), v[2]);
  auto row = GreyDouble(5, 1, std::vector<double>(5, 0.9));
  RasterImage untouched;
  untouched.Create(2, 1, 0x38);
  node.HalfRes(&untouched, row.get());
  EXPECT_EQ(untouched.GetPixelGREYFP64(0, 0), 0);
  // These two calls have no expectation; they pass by returning from a null target and a null
  // source.
  node.Gauss(nullptr, flat.get(), 1);
  node.VorlakBandpass(&band, nullptr, 2, 1);
}

TEST_F(ScaleSpaceTest, Difference) {
  OpenScaleSpace node;
  auto a = GreyDouble(4, 3, std::vector<double>(12, 0.6));
  auto b = GreyDouble(4, 3, std::vector<double>(12, 0.6));
  RasterImage colour;
  colour.Create(4, 3, 0x68);
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    // Equal images leave nothing to show, and the colour target is then opaque white.
    node.Diff(&colour, a.get(), b.get());
    EXPECT_EQ(capture.Stop(), "Min: 0.000000000, Max: 0.000000000, Avg. Power: 0.000000000\n");
  }
  const pixel_argbfp64 white = colour.GetPixelARGBFP64(2, 1);
  EXPECT_EQ(white.a, 1);
  EXPECT_EQ(white.r, 1);
  EXPECT_EQ(white.g, 1);
  EXPECT_EQ(white.b, 1);
  // Grey: 0.5 + (a - b) / 2; the line reports the extremes of (a - b) / 2 and the mean |a - b|.
  std::vector<double> bv(12, 0.6);
  // Index 5 is pixel (1, 1) at width 4. There a - b = 0.4, so the reported maximum is 0.2, the
  // mean 0.4 / 12 = 0.0333 and the grey value 0.5 + 0.2 = 0.7.
  bv[5] = 0.2;
  auto c = GreyDouble(4, 3, bv);
  RasterImage grey;
  grey.Create(4, 3, 0x38);
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.Diff(&grey, a.get(), c.get());
    EXPECT_EQ(capture.Stop(), "Min: 0.000000000, Max: 0.200000000, Avg. Power: 0.033333333\n");
  }
  EXPECT_NEAR(grey.GetPixelGREYFP64(1, 1), 0.7, 1e-15);
  EXPECT_NEAR(grey.GetPixelGREYFP64(0, 0), 0.5, 1e-15);
  // Colour into colour: every channel, alpha included.
  RasterImage p, q, out;
  for (RasterImage* im : {&p, &q, &out}) im->Create(2, 1, 0x68);
  p.SetPixel(0, 0, pixel_argbfp64{0.9, 0.5, 0.1, 1.0});
  // Per channel 0.5 + (p - q) / 2 gives 0.9 for b, 0.5 for g, 0.1 for r and 0.5 + 0.5 / 2 = 0.75
  // for a. The captured line isn't compared here.
  q.SetPixel(0, 0, pixel_argbfp64{0.1, 0.5, 0.9, 0.5});
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.Diff(&out, &p, &q);
  }
  const pixel_argbfp64 d = out.GetPixelARGBFP64(0, 0);
  EXPECT_NEAR(d.b, 0.9, 1e-15);
  EXPECT_NEAR(d.g, 0.5, 1e-15);
  EXPECT_NEAR(d.r, 0.1, 1e-15);
  EXPECT_NEAR(d.a, 0.75, 1e-15);
}

// One kernel computed for real (the smallest there is, 15 x 15): the messages, the file (a
// zero-sum, mirrored kernel of 20 decimals, CR LF), then read back; a file of another size or
// one that ends early is computed again and replaced.
TEST_F(ScaleSpaceTest, BandpassKernelCache) {
  OpenScaleSpace node;
  auto src = GreyDouble(16, 16, Random(256, 4));
  RasterImage first, second;
  first.Create(16, 16, 0x38);
  second.Create(16, 16, 0x38);
  // The scales 0.9 and 1.8 give the cut-offs 0.5 / 1.8 = 0.278 and 0.5 / 0.9 = 0.556. SetUp seeds
  // no band file, so the first run has to compute this one.
  const std::string name = BandpassName(0.9, 1.8);
  ASSERT_TRUE(LoadKernelTable());  // its messages are not part of this test
  std::string printed;
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.VorlakBandpass(&first, src.get(), 0.9, 1.8);
    printed = capture.Stop();
  }
  // The figures after "tH: " and "t: " aren't fixed, so just the text before them and the last 21
  // characters are compared exactly.
  EXPECT_EQ(printed.substr(0, printed.find("tH: ")), "Trying to open " + name + "...failed\n........\n");
  EXPECT_NE(printed.find("\nt: "), std::string::npos);
  EXPECT_EQ(printed.substr(printed.size() - 21), "Saving matrix...done\n");
  bool ok = false;
  const std::string out = Python(m_Folder.Dir(), R"(
import re, sys, numpy as np
d = open(sys.argv[1], 'rb').read()
lines = d.split(b'\r\n')[:-1]
assert d.endswith(b'\r\n') and b'\n' not in b''.join(lines)
assert all(re.fullmatch(rb'-?\d+\.\d{20}', l) for l in lines[1:])
k = np.array([float(l) for l in lines[1:]]).reshape(15, 15)
print(lines[0].decode(), '%.3g %.3g %.3g' % (abs(k.sum()), np.abs(k - k[::-1]).max(), np.abs(k - k.T).max()))
)",
                                 {m_Folder.File(name)}, &ok);
  ASSERT_TRUE(ok) << out;
  const std::vector<double> v = Numbers(out);
  ASSERT_EQ(v.size(), 4u);
  // The first line of the file is the tap count, 15 * 15 = 225. The other three numbers are the
  // size of the sum and the largest deviations from row mirroring and from transposition; together
  // those two symmetries also imply mirrored columns.
  EXPECT_EQ(v[0], 225);
  EXPECT_LT(v[1], 1e-15);
  // The file has 20 decimals, so 1e-19 allows a difference of only a few units in the last one.
  EXPECT_LT(v[2], 1e-19);
  EXPECT_LT(v[3], 1e-19);
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.VorlakBandpass(&second, src.get(), 0.9, 1.8);
    EXPECT_EQ(capture.Stop(), "Trying to open " + name + "...success\n");
  }
  const std::vector<double> a = PixelsDouble(first), b = PixelsDouble(second);
  // The first image was filtered with the kernel just computed and the second with the one read
  // back, so this bounds what the text form loses.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-15);
  // Another size: reported, computed again and saved.
  const std::string saved = ReadText(m_Folder.File(name));
  // substr(5) drops "225" with its CR LF. The taps stay intact, so the count alone must cause the
  // refusal.
  WriteText(name, "224\r\n" + saved.substr(5));
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.VorlakBandpass(&second, src.get(), 0.9, 1.8);
    const std::string text = capture.Stop();
    // rfind with position 0 tests for a prefix, as the rest of the output isn't fixed.
    EXPECT_EQ(text.rfind("Trying to open " + name + "...success\nMatrix size differs !\n........\n", 0), 0u) << text;
  }
  // Equal bytes show that the bad file was replaced and that computing the kernel again gives the
  // same result.
  EXPECT_EQ(ReadText(m_Folder.File(name)), saved);
  // Ends early: computed again.
  WriteText(name, saved.substr(0, saved.size() / 2));
  {
    // The count line is still right in the halved file, so the reader has to notice the missing
    // taps.
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.VorlakBandpass(&second, src.get(), 0.9, 1.8);
  }
  EXPECT_EQ(ReadText(m_Folder.File(name)), saved);
  const std::vector<double> c = PixelsDouble(second);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], c[i], 1e-15);
}

TEST_F(ScaleSpaceTest, GenerateVorlak) {
  // Five kernels serve all eight octaves, because the image is halved from octave to octave while
  // the scales within one repeat.
  SeedBands(3);
  OpenScaleSpace node;
  // The small image reaches zero size: 20, 10, 5, 2, 1, 0. Its later octaves must still deliver
  // their bands, so the indices stay regular.
  for (auto [w, h] : {std::pair<int, int>{300, 200}, {20, 20}}) {
    SCOPED_TRACE(w);
    auto src = GreyDouble(w, h, Random(static_cast<size_t>(w) * h, 5));
    std::string printed;
    {
      CaptureStdout capture(m_Folder.File("out.txt"));
      ASSERT_TRUE(node.GenerateVorlak(src.get(), 8, 3));
      printed = capture.Stop();
    }
    EXPECT_EQ(printed.substr(0, 45), "Generating scalespace by Vorlak-Algorithm...\n");
    EXPECT_NE(printed.find("Added image at octave 7\n"), std::string::npos);
    EXPECT_NE(printed.find("Generated scale: 1.000000 - 1.259921\n"), std::string::npos);
    // Octave 7 starts at 2^7 = 128, and one of three divisions further lies 128 * 2^(1/3) =
    // 161.27.
    EXPECT_NE(printed.find("Generated scale: 128.000000 - 161.269894\n"), std::string::npos);
    EXPECT_EQ(node.m_ScaleSpace.count, 0u);
    // Eight octaves of 3 + 2 bands.
    ASSERT_EQ(node.m_DoG.count, 40u);
    for (uint32_t k = 0; k < 40; ++k) {
      auto* item = dynamic_cast<IFImage*>(node.m_DoG.items[k]);
      ASSERT_TRUE(item && item->image);
      uint32_t ew = uint32_t(w), eh = uint32_t(h);
      // k / 5 is the octave of band k: band 12 belongs to octave 2, so 300 x 200 becomes 75 x 50.
      for (uint32_t o = 0; o < k / 5; ++o) {
        ew /= 2;
        eh /= 2;
      }
      EXPECT_EQ(item->image->GetWidth(), ew);
      EXPECT_EQ(item->image->GetHeight(), eh);
      EXPECT_EQ(item->image->GetColormodel(), 0x34);
    }
  }
  // A second run frees the bands of the first (the sanitizer sees no leak at the end).
  EXPECT_FALSE(node.GenerateVorlak(nullptr, 8, 3));
  // A null source makes the call fail, yet the old bands are gone, so no stale result remains.
  EXPECT_EQ(node.m_DoG.count, 0u);
}

TEST_F(ScaleSpaceTest, GenerateLowe) {
  OpenScaleSpace node;
  auto src = GreyDouble(40, 24, Random(960, 6));
  std::string printed;
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    ASSERT_TRUE(node.GenerateLowe(src.get(), 2, 2));
    printed = capture.Stop();
  }
  // Octave 1 with one of two divisions gives 2^(1 + 1/2) = 2.828427.
  EXPECT_NE(printed.find("Added image at octave 1, factor 2.828427\n"), std::string::npos);
  // The blurred images don't stay in the list; what remains of a run is the differences.
  EXPECT_EQ(node.m_ScaleSpace.count, 0u);
  ASSERT_EQ(node.m_DoG.count, 8u);  // divisions + 2 differences per octave
  auto* last = dynamic_cast<IFImage*>(node.m_DoG.items[7]);
  ASSERT_TRUE(last && last->image);
  // Item 7 belongs to octave 1, whose images are half of 40 wide.
  EXPECT_EQ(last->image->GetWidth(), 20u);
  EXPECT_EQ(last->image->GetColormodel(), 0x51);
  EXPECT_EQ(node.m_Progress.load(), 1000u);  // 10 images of 2 x (2 + 3)
}
