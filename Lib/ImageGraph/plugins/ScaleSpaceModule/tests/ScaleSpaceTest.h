#pragma once
// Shared by the scale-space tests: the node with its protected operations opened, a private
// current folder seeded with a kernel table of coarse step (no test builds the full table)
// and with band-pass kernels, so that no test computes the slow kernels by accident.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "Platform/Numbers.h"
#include "PluginCommon/Kernels.h"
#include "PluginTest.h"
#include "ScaleSpaceModule/KernelTable.h"
#include "ScaleSpaceModule/PictureProcessScaleSpace.h"

class OpenScaleSpace : public PictureProcessScaleSpace {
 public:
  using PictureProcessScaleSpace::AvgCol;
  using PictureProcessScaleSpace::Diff;
  using PictureProcessScaleSpace::DrawWeight;
  using PictureProcessScaleSpace::ExtremaMaps;
  using PictureProcessScaleSpace::Gauss;
  using PictureProcessScaleSpace::GenerateLowe;
  using PictureProcessScaleSpace::GenerateVorlak;
  using PictureProcessScaleSpace::HalfRes;
  using PictureProcessScaleSpace::HalfResInterpol;
  using PictureProcessScaleSpace::Histo;
  using PictureProcessScaleSpace::Information;
  using PictureProcessScaleSpace::SearchCandidates;
  using PictureProcessScaleSpace::SearchExtremas;
  using PictureProcessScaleSpace::VorlakBandpass;
  using PictureProcessScaleSpace::VorlakLowpass;
};

namespace scalespacetest {

// "sinc3d.precalc" of the given step (range 10) in the current folder, from the Bessel form.
inline void SeedTable(double step) {
  std::string text;
  auto line = [&](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    text.append(buf, r.ptr);
    text += "\r\n";
  };
  line(step);
  line(10);
  const size_t count = igplugin::TableEntryCount(step, 10);
  for (size_t i = 0; i < count; ++i) line(igplugin::RadialLowpass(double(i) * step));
  plugintest::WriteText("sinc3d.precalc", text);
}

// The cache file name of a band (as the node names it) and a stand-in kernel for it: a
// zero-sum difference of two Gaussians (sigma = scale / 2) of the band's size, divided by the
// gain the node applies, so that the bands form a classic difference-of-Gaussians stack.
inline std::string BandpassName(double scaleA, double scaleB) {
  const double lower = std::min(0.5 / scaleA, 0.5 / scaleB), upper = std::max(0.5 / scaleA, 0.5 / scaleB);
  return platform::Format("Lanczos2_Bandpass_%.20Lf_%.20Lf.txt", static_cast<long double>(lower),
                          static_cast<long double>(upper));
}

inline void SeedBandpass(double scaleA, double scaleB) {
  const int R = int(std::ceil(scaleA + 6)), n = 2 * R + 1;
  const double narrow = scaleB / 2, wide = scaleA / 2;
  std::vector<double> a, b;
  double sa = 0, sb = 0;
  for (int dy = -R; dy <= R; ++dy)
    for (int dx = -R; dx <= R; ++dx) {
      a.push_back(std::exp(-(dx * dx + dy * dy) / (2 * narrow * narrow)));
      b.push_back(std::exp(-(dx * dx + dy * dy) / (2 * wide * wide)));
      sa += a.back();
      sb += b.back();
    }
  const double lower = std::min(0.5 / scaleA, 0.5 / scaleB), upper = std::max(0.5 / scaleA, 0.5 / scaleB);
  const double fm = (upper + lower) / 2;
  const double gain = (13665.6 * fm * fm * fm - 3169.5 * fm * fm + 547.4787 * fm - 29.58912) / 1000 / (upper - lower);
  std::string text = platform::Format("%d\r\n", n * n);
  for (size_t i = 0; i < a.size(); ++i)
    text += platform::Format("%.20Lf\r\n", static_cast<long double>((a[i] / sa - b[i] / sb) / gain));
  plugintest::WriteText(BandpassName(scaleA, scaleB), text);
}

// Every band of a run with d divisions.
inline void SeedBands(int d) {
  for (int j = 0; j <= d + 1; ++j) SeedBandpass(std::pow(2.0, (j + 1) / double(d)), std::pow(2.0, j / double(d)));
}

class ScaleSpaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugintest::RegisterValueKinds(); }
  void SetUp() override { SeedTable(1e-3); }
  plugintest::InTempDir m_Folder;
};

}  // namespace scalespacetest
