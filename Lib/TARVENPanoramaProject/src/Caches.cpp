// The blending weight table and the sine table of the stitcher.
#include "Caches.h"

#include <cmath>
#include <mutex>

namespace tarven_panorama {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = 0.5 * kPi;

BlendWeightTable g_BlendWeights;
std::once_flag g_BlendOnce;

// Never freed: jobs may still read it while the process ends.
const double* g_SineTable = nullptr;
std::once_flag g_SineOnce;

}  // namespace

const BlendWeightTable& BuildBlendWeights() {
  std::call_once(g_BlendOnce, [] {
    for (int i = 0; i < 100; ++i)
      for (int j = 0; j < 100; ++j) {
        const double fx = i * 0.01, fy = j * 0.01;
        const double s[4] = {fx * fx + fy * fy, (1 - fx) * (1 - fx) + fy * fy,
                             fx * fx + (1 - fy) * (1 - fy), (1 - fx) * (1 - fx) + (1 - fy) * (1 - fy)};
        double w[4], sum = 0.0;
        for (int k = 0; k < 4; ++k) sum += w[k] = std::pow(0.5, 6.0 * s[k]);
        for (int k = 0; k < 4; ++k) g_BlendWeights[i][j][k] = w[k] / sum;
      }
  });
  return g_BlendWeights;
}

const double* BuildSineTable() {
  std::call_once(g_SineOnce, [] {
    auto* table = new double[kSineTableSize];
    for (uint32_t k = 0; k < kSineTableSize; ++k) table[k] = std::sin(std::ldexp(double(k), -17));
    g_SineTable = table;
  });
  return g_SineTable;
}

double FastSin(double x) {
  const double* table = BuildSineTable();
  if (!std::isfinite(x)) return std::nan("");
  double r = std::fmod(x, kTwoPi);
  if (r < 0) r += kTwoPi;
  bool negate = false;
  if (r > kPi) {
    r -= kPi;
    negate = true;
  }
  if (r > kHalfPi) r = kPi - r;
  const double y = std::ldexp(r, 17);
  // r <= pi/2 gives k <= 205887, so table[k + 1] exists; the guard keeps rounding at bay.
  uint32_t k = uint32_t(y);
  if (k > kSineTableSize - 2) k = kSineTableSize - 2;
  const double f = y - double(k);
  const double v = f > 0 ? (1.0 - f) * table[k] + f * table[k + 1] : table[k];
  return negate ? -v : v;
}

}  // namespace tarven_panorama
