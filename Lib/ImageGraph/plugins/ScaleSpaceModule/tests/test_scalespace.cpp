// The scale-space node: extrema and their fit, the refinement, the extremum maps against
// scipy, the elliptic patch statistics, the parameter rules and a whole run with its
// "samples.txt" (layout checked by python).
#include <cmath>

#include "ImageGraph/IFString.h"
#include "ScaleSpaceTest.h"

using namespace plugintest;
using namespace scalespacetest;

static_assert(!std::is_copy_constructible_v<PictureProcessScaleSpace>);

namespace {

// A band: 0.5 + amplitude exp(-r^2 / (2 sigma^2)) around (cx, cy).
std::unique_ptr<RasterImage> Blob(int w, int h, double cx, double cy, double amplitude, double sigma) {
  std::vector<double> v(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] =
          0.5 + amplitude * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
  return GreyDouble(w, h, v);
}

const double* KeyOf(IFList& list, uint32_t i) {
  return static_cast<const double*>(static_cast<IFFeature*>(list.items[i])->GetKey());
}

}  // namespace

TEST_F(ScaleSpaceTest, SearchCandidates) {
  OpenScaleSpace node;
  auto flat = GreyDouble(40, 30, std::vector<double>(1200, 0.5));
  for (double amplitude : {0.2, -0.2}) {
    SCOPED_TRACE(amplitude);
    auto cur = Blob(40, 30, 20, 14, amplitude, 2.0);
    IFList maxima, minima;
    maxima.New(DataType::Feature, 0);
    minima.New(DataType::Feature, 0);
    ASSERT_TRUE(node.SearchCandidates(flat.get(), cur.get(), flat.get(), maxima, minima, 2.5, 1));
    IFList& found = amplitude > 0 ? maxima : minima;
    ASSERT_EQ(found.count, 1u);
    EXPECT_EQ((amplitude > 0 ? minima : maxima).count, 0u);
    auto* f = static_cast<IFFeature*>(found.items[0]);
    ASSERT_EQ(f->GetKeySize(), 72);
    const double* key = KeyOf(found, 0);
    EXPECT_NEAR(f->x, 20, 1e-6);  // factor 1: x = j + dx
    EXPECT_NEAR(f->y, 14, 1e-6);
    EXPECT_EQ(key[0], 2.5);
    EXPECT_NEAR(key[2], key[3], 1e-6);  // a round blob: equal half-axes
    EXPECT_EQ(key[4], 0);
    EXPECT_NEAR(key[8], 2 * amplitude, 1e-12);
  }
  // Factor 8: octave pixel 10 (dx = 0) lies at input pixel 83.5.
  auto cur = Blob(20, 20, 10, 9, 0.3, 1.5);
  IFList maxima, minima;
  maxima.New(DataType::Feature, 0);
  minima.New(DataType::Feature, 0);
  ASSERT_TRUE(node.SearchCandidates(flat.get(), cur.get(), flat.get(), maxima, minima, 8, 8));
  ASSERT_EQ(maxima.count, 1u);
  EXPECT_NEAR(static_cast<IFFeature*>(maxima.items[0])->x, 83.5, 1e-6);
  EXPECT_NEAR(static_cast<IFFeature*>(maxima.items[0])->y, 75.5, 1e-6);
  EXPECT_NEAR(KeyOf(maxima, 0)[2], KeyOf(maxima, 0)[3], 1e-4);  // both half-axes times 8
  // Within 3 pixels of the border: the patch would leave the band.
  for (auto [x, y] : {std::pair<double, double>{2, 15}, {37, 15}, {20, 2}, {20, 27}}) {
    auto edge = Blob(40, 30, x, y, 0.3, 1.0);
    IFList mx, mn;
    mx.New(DataType::Feature, 0);
    mn.New(DataType::Feature, 0);
    node.SearchCandidates(flat.get(), edge.get(), flat.get(), mx, mn, 1, 1);
    EXPECT_EQ(mx.count, 0u) << x << "," << y;
  }
  // Flat bands report nothing. A neighbour as high as the centre counts for neither side: with
  // a smaller one the centre is still a maximum; a bigger one spoils it.
  node.SearchCandidates(flat.get(), flat.get(), flat.get(), maxima, minima, 1, 1);
  EXPECT_EQ(maxima.count, 1u);
  EXPECT_EQ(minima.count, 0u);
  auto peak = Blob(40, 30, 20, 14, 0.2, 2.0);
  auto twin = GreyDouble(40, 30, PixelsDouble(*peak));
  auto higher = Blob(40, 30, 20, 14, 0.25, 2.0);
  IFList mx, mn;
  mx.New(DataType::Feature, 0);
  mn.New(DataType::Feature, 0);
  node.SearchCandidates(twin.get(), peak.get(), flat.get(), mx, mn, 1, 1);
  EXPECT_EQ(mx.count, 1u);
  node.SearchCandidates(higher.get(), peak.get(), flat.get(), mx, mn, 1, 1);
  EXPECT_EQ(mx.count, 1u);
  mx.New(DataType::Feature, 0);
  EXPECT_FALSE(node.SearchCandidates(nullptr, peak.get(), flat.get(), mx, mn, 1, 1));
  EXPECT_TRUE(node.SearchExtremas(flat.get(), peak.get(), flat.get(), mx));
  EXPECT_EQ(mx.count, 0u);  // it stores nothing
  EXPECT_FALSE(node.SearchExtremas(flat.get(), nullptr, flat.get(), mx));
}

TEST_F(ScaleSpaceTest, RefineExtremum) {
  // Samples of -(x - 0.3)^2 - 2 (y + 0.2)^2 + 1 on the 3 x 3 grid: the climb ends on its top.
  double s[9];
  for (int k = 0; k < 9; ++k) {
    const double x = k % 3 - 1, y = k / 3 - 1;
    s[k] = -(x - 0.3) * (x - 0.3) - 2 * (y + 0.2) * (y + 0.2) + 1;
  }
  double x, y, curvature, w1, w2;
  ASSERT_TRUE(RefineExtremum(s, x, y, curvature, w1, w2));
  EXPECT_NEAR(x, 0.3, 1e-12);
  EXPECT_NEAR(y, -0.2, 1e-12);
  EXPECT_NEAR(curvature, std::sqrt(4.0 + 16.0), 1e-12);
  EXPECT_NEAR(w1, std::sqrt(1 + 2 * 1.0 / 2), 1e-12);
  EXPECT_NEAR(w2, std::sqrt(1 + 2 * 1.0 / 4), 1e-12);
  // A surface that rises without bound ends within the step bound, without a result.
  double rising[9];
  for (int k = 0; k < 9; ++k) {
    const double u = k % 3 - 1, v = k / 3 - 1;
    rising[k] = u * u * v * v * 3 + u * v + u;
  }
  EXPECT_FALSE(RefineExtremum(rising, x, y, curvature, w1, w2));
  const double flat[9] = {};
  EXPECT_FALSE(RefineExtremum(flat, x, y, curvature, w1, w2) && !std::isfinite(w1));
}

TEST_F(ScaleSpaceTest, ExtremaMapsAgainstScipy) {
  OpenScaleSpace node;
  const int w = 19, h = 14;
  std::vector<double> v(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * 37) % 101) / 101;
  WriteRaw(m_Folder.File("image.raw"), v);
  bool ok = false;
  const std::vector<double> expected = Numbers(Python(m_Folder.Dir(), R"(
import sys, numpy as np
from scipy import ndimage
a = np.fromfile(sys.argv[1]).reshape(14, 19); r = 2.5; R = 3
j, i = np.mgrid[-R:R + 1, -R:R + 1]
fp = np.sqrt(i * i + j * j) <= r
print(' '.join('%.17g' % x for x in np.concatenate([ndimage.maximum_filter(a, footprint=fp, mode='mirror').ravel(),
                                                     ndimage.minimum_filter(a, footprint=fp, mode='mirror').ravel()])))
)",
                                                      {m_Folder.File("image.raw")}, &ok));
  ASSERT_TRUE(ok);
  auto src = GreyDouble(w, h, v);
  RasterImage mx, mn;
  mx.Create(w, h, 0x38);
  mn.Create(w, h, 0x38);
  node.ExtremaMaps(&mx, &mn, src.get(), 2.5);
  const std::vector<double> a = PixelsDouble(mx), b = PixelsDouble(mn);
  ASSERT_EQ(expected.size(), a.size() + b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], expected[i]) << i;
    ASSERT_EQ(b[i], expected[a.size() + i]) << i;
  }
  // An abort request stops the maps before the first row.
  RasterImage none;
  none.Create(w, h, 0x38);
  node.m_Abort = true;
  node.ExtremaMaps(&none, &none, src.get(), 2.5);
  for (double x : PixelsDouble(none)) ASSERT_EQ(x, 0);
}

TEST_F(ScaleSpaceTest, PatchStatistics) {
  OpenScaleSpace node;
  auto grey = Grey8(40, 40, std::vector<uint8_t>(1600, 90));
  for (auto [theta, a, b] : {std::tuple<double, double, double>{0, 5, 3}, {0.7, 6, 2}, {2.0, 1.5, 4}}) {
    EXPECT_NEAR(node.AvgCol(grey.get(), 20.3, 19.6, theta, a, b), 90 / 255.0, 1e-12);
    EXPECT_NEAR(node.Information(grey.get(), 20.3, 19.6, theta, a, b), 0, 1e-12);
    double hist[256];
    ASSERT_TRUE(node.Histo(grey.get(), 20.3, 19.6, theta, a, b, hist));
    EXPECT_NEAR(hist[90], 1.0, 1e-12);
    EXPECT_EQ(hist[89] + hist[91], 0);
  }
  // A circle: the weight depends only on the distance. Darkness drawn with DrawWeight from a
  // black source shows the weights: 255 - 255 w.
  auto black = Grey8(40, 40, std::vector<uint8_t>(1600, 0));
  RasterImage canvas;
  canvas.Create(40, 40, 0x61);
  std::vector<pixel_argb8> white(40, pixel_argb8{255, 255, 255, 255});
  for (int y = 0; y < 40; ++y) canvas.SetHLine(white.data(), 0, 39, y);
  node.DrawWeight(black.get(), &canvas, 20, 20, 0.4, 6, 6);
  for (auto [dx, dy] : {std::pair<int, int>{3, 0}, {0, 3}, {-3, 0}, {0, -3}}) {
    const double w = std::exp(-igplugin::kPi * 9 / 36);
    EXPECT_EQ(canvas.GetPixelARGB8(20 + dx, 20 + dy).r, uint8_t(std::trunc(255 - 255 * w))) << dx << "," << dy;
  }
  EXPECT_EQ(canvas.GetPixelARGB8(20, 20).r, 0);  // weight 1 at the centre
  // Contrast raises the information; a degenerate ellipse is an empty patch.
  std::vector<uint8_t> stripes(1600);
  for (int i = 0; i < 1600; ++i) stripes[static_cast<size_t>(i)] = (i % 40) % 4 < 2 ? 40 : 200;
  auto striped = Grey8(40, 40, stripes);
  EXPECT_GT(node.Information(striped.get(), 20, 20, 0, 5, 5), 1.0);
  double hist[256] = {7};
  for (auto [a, b] : {std::pair<double, double>{0, 3}, {3, NAN}, {-1, 2}}) {
    EXPECT_EQ(node.AvgCol(grey.get(), 20, 20, 0, a, b), -1);
    EXPECT_EQ(node.Information(grey.get(), 20, 20, 0, a, b), 0);
    EXPECT_FALSE(node.Histo(grey.get(), 20, 20, 0, a, b, hist));
  }
  EXPECT_EQ(node.AvgCol(grey.get(), NAN, 20, 0, 3, 3), -1);
  EXPECT_EQ(node.AvgCol(nullptr, 20, 20, 0, 3, 3), -1);
  hist[0] = 7;
  EXPECT_TRUE(node.Histo(nullptr, 20, 20, 0, 3, 3, hist));
  EXPECT_EQ(hist[0], 7);
}

TEST_F(ScaleSpaceTest, NodeParameters) {
  PictureProcessScaleSpace node;
  EXPECT_EQ(node.GetID(), 0xFFFFF000u);
  EXPECT_STREQ(node.GetName(), L"ScaleSpace (SIFT)");
  EXPECT_STREQ(node.GetVersion(), L"1.00.00.00");
  ASSERT_EQ(node.GetInputInterfaceCnt(), 2u);
  ASSERT_EQ(node.GetOutputInterfaceCnt(), 3u);
  EXPECT_STREQ(node.GetInputInterface(0).name, L"Image (img)");
  EXPECT_STREQ(node.GetInputInterface(1).name, L"Octave Divisions (dword)");
  EXPECT_STREQ(node.GetOutputInterface(0).name, L"ScaleSpace (lst{img})");
  EXPECT_STREQ(node.GetOutputInterface(1).name, L"DoG (lst{img})");
  EXPECT_STREQ(node.GetOutputInterface(2).name, L"Octave Divisions (dword)");
  EXPECT_EQ(node.GetOutputInterfaceType(0), DataType::List);
  EXPECT_EQ(node.GetOutputInterfaceType(2), DataType::DWord);
  EXPECT_EQ(node.GetInputInterface(1).data, &node.m_Parameter);
  EXPECT_EQ(node.m_Parameter.value, 3u);
  EXPECT_EQ(node.m_Divisions.value, 3.0);
  EXPECT_EQ(node.GetParameter(0).kind, DataType::DWord);
  EXPECT_EQ(node.GetParameter(0).data, &node.m_Parameter);
  EXPECT_EQ(node.GetParameter(1).kind, 0u);
  EXPECT_EQ(node.GetParameter(1).data, nullptr);
  IFDouble four;
  four.value = 4.0;
  EXPECT_EQ(node.SetParameter(0, DataType::Double, &four), 0u);
  EXPECT_EQ(node.m_Parameter.value, 4u);
  EXPECT_EQ(node.GetInputInterface(1).data, &node.m_Parameter);
  EXPECT_EQ(node.SetParameter(1, DataType::DWord, &four), ProcessResultBadIndex);
  IFImage image;
  EXPECT_EQ(node.SetParameter(0, DataType::Image, &image), ProcessResultBadType);

  // Divisions 0: nothing to do. Disabled: disabled. Neither touches the lists.
  auto picture = Grey8(32, 32, std::vector<uint8_t>(1024, 100));
  image.image = picture.get();
  node.SetInputInterface(0, IFStruct{DataType::Image, &image, nullptr});
  IFDWord zero;
  node.SetParameter(0, DataType::DWord, &zero);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"nothing to do");
  EXPECT_EQ(node.m_Progress.load(), 1000u);
  node.SetInputInterface(1, IFStruct{DataType::None, nullptr, nullptr});
  node.m_Progress = 5;
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"nothing to do");  // a cleared pin reads 0
  node.Disable();
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"disabled");
  node.Enable();
  IFDWord one;
  one.value = 1;
  node.SetParameter(0, DataType::DWord, &one);
  node.m_Status = L"waiting";
  node.SetInputInterface(0, IFStruct{DataType::None, nullptr, nullptr});
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"waiting");  // no image: silent
}

// A whole run on an image with bright and dark blobs: every kept extremum is a line of
// "samples.txt" (seven tab-ended fields, decimal commas, CR LF, maxima first), the printed
// counts match the lines, the lists end empty and the crosses are in the image.
TEST_F(ScaleSpaceTest, Run) {
  SeedBands(2);
  const int w = 160, h = 120;
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  const double blobs[][4] = {{40, 40, 110, 4}, {110, 50, -90, 6}, {70, 90, 100, 3}, {130, 95, -80, 5}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double g = 120;
      for (const auto& b : blobs) g += b[2] * std::exp(-((x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1])) / (2 * b[3] * b[3]));
      v[static_cast<size_t>(y) * w + x] = uint8_t(std::lround(g));
    }
  RasterImage picture;
  picture.Create(w, h, 0x61);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t g = v[static_cast<size_t>(y) * w + x];
      picture.SetPixel(x, y, uint8_t(255), g, g, g);
    }
  PictureProcessScaleSpace node;
  IFImage image;
  image.image = &picture;
  node.SetInputInterface(0, IFStruct{DataType::Image, &image, nullptr});
  IFDWord two;
  two.value = 2;
  node.SetParameter(0, DataType::DWord, &two);
  std::string printed;
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    node.Proceed();
    printed = capture.Stop();
  }
  EXPECT_STREQ(node.m_Status.load(), L"successful");
  EXPECT_EQ(node.m_Busy.load(), 0u);
  EXPECT_EQ(node.m_ScaleSpace.count, 0u);
  EXPECT_EQ(node.m_DoG.count, 0u);
  EXPECT_EQ(node.m_Divisions.value, 2.0);
  EXPECT_NE(printed.find("Searching Octave 7 (2)\n"), std::string::npos);
  const size_t tail = printed.find("\nGefundene Punkte:\nmin: ");
  ASSERT_NE(tail, std::string::npos);
  int minima = -1, maxima = -1;
  ASSERT_EQ(std::sscanf(printed.c_str() + tail, "\nGefundene Punkte:\nmin: %d\nmax: %d\n", &minima, &maxima), 2);
  EXPECT_GT(minima, 0);
  EXPECT_GT(maxima, 0);
  bool ok = false;
  const std::string out = Python(m_Folder.Dir(), R"(
import re, sys
d = open(sys.argv[1], 'rb').read()
lines = d.split(b'\r\n')
assert lines[-1] == b'' and b'\n' not in b''.join(lines[:-1]), 'line ends'
lines = lines[:-1]
form = re.compile(rb'-?\d{4}\t-?\d{4}\t(-?\d+,\d{6}\t){5}')
assert all(form.fullmatch(l) for l in lines), 'field form'
band = [float(l.split(b'\t')[6].replace(b',', b'.')) for l in lines]
maxima = sum(1 for b in band if b >= 0.005)
# maxima first, then minima
assert band == sorted(band, key=lambda b: b < 0), 'order'
print(len(lines), maxima, len(lines) - maxima)
)",
                                 {m_Folder.File("samples.txt")}, &ok);
  ASSERT_TRUE(ok) << out;
  const std::vector<double> counts = Numbers(out);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0], minima + maxima);
  EXPECT_EQ(counts[1], maxima);
  EXPECT_EQ(counts[2], minima);
  // Crosses: some pixels are no longer grey.
  int coloured = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const pixel_argb8 p = picture.GetPixelARGB8(x, y);
      coloured += p.r != p.g || p.g != p.b;
    }
  EXPECT_GT(coloured, 0);
  // Reset empties the lists (there is nothing in them after a run).
  node.Reset();
  EXPECT_EQ(node.m_DoG.count, 0u);
  EXPECT_EQ(node.m_DoG.itemKind, DataType::Image);

  // A small image (octaves of no pixels at the end) runs through as well.
  auto small = Grey8(30, 20, std::vector<uint8_t>(600, 80));
  image.image = small.get();
  CaptureStdout capture(m_Folder.File("out.txt"));
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"successful");
}
