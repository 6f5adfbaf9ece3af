// Kernel weights and the line models that the line filters accept.
#include "Kernels.h"

#include <cmath>

namespace rasterimage {
namespace {

// Evaluates filter kernels and checks the codes that select them. MakeKernel fills a Kernel with
// code, radius and order, from which operator() gives the raw weight at distance x. Sinc returns
// its limit 1 at 0, where the division would be 0 / 0.
double Sinc(double t) {
  if (t == 0.0) return 1.0;
  const double x = M_PI * t;
  return std::sin(x) / x;
}

}  // namespace

// There is no support test here: x must stay within the radius, since the tent at 1.5 would give
// -0.5.
double Kernel::operator()(double x) const {
  switch (code) {
    case 1: return 1.0;
    case 2: return 1.0 - std::fabs(x);
    case 5:
    case 6:
    case 7: return Sinc(x) * Sinc(x / order);
    default: return std::exp(-4.0 * x * x / M_PI);
  }
}

bool MakeKernel(uint8_t code, double param, Kernel& k) {
  // Resetting first means a rejected code 7 leaves k as code 0 with radius 0.
  k = Kernel{};
  switch (code) {
    case 0: k.code = 0; return true;
    case 1: k.code = 1; k.radius = 0.5; return true;
    case 2: k.code = 2; k.radius = 1.0; return true;
    case 5: k.code = 5; k.radius = k.order = 2.0; return true;
    case 6: k.code = 6; k.radius = k.order = 3.0; return true;
    case 7:
      // The order is the support radius: it must be a positive finite number.
      if (!(param > 0.0) || !std::isfinite(param)) return false;
      k.code = 7; k.radius = k.order = param;
      return true;
    default: k.code = 3; k.radius = 2.0; return true;
  }
}

bool LineModel(int colormodel, int& channels, int& sampleBytes) {
  // Only the low byte counts, so 0x161 is taken as 0x61. On false both outputs keep their old
  // values.
  switch (colormodel & 0xFF) {
    case 0x31: case 0x41: channels = 1; sampleBytes = 1; return true;
    case 0x51: channels = 3; sampleBytes = 1; return true;
    case 0x61: case 0x71: channels = 4; sampleBytes = 1; return true;
    case 0x32: case 0x42: channels = 1; sampleBytes = 2; return true;
    case 0x52: channels = 3; sampleBytes = 2; return true;
    case 0x62: case 0x72: channels = 4; sampleBytes = 2; return true;
    default: return false;
  }
}

}  // namespace rasterimage
