/*
 * Computes the circular low-pass response and shapes it into filter weights. RadialLowpass and
 * RoundSixDecimals give the values a table holds, WindowedKernel reads them through the caller's
 * look-up, and BandpassWeight sums WindowedKernel under a Gaussian. KernelIntegral reaches the
 * response by plain integration, without a table.
 */
#include "PluginCommon/Kernels.h"

#include <charconv>
#include <cmath>

namespace igplugin {

double RadialLowpass(double x) {
  x = std::fabs(x);
  // The limit at 0, where the quotient below would be 0 / 0.
  if (x == 0) return kPi;
  if (!std::isfinite(x)) return 0;
  return std::cyl_bessel_j(1.0, 2 * kPi * x) / x;
}

double RoundSixDecimals(double v) {
  // Through the decimal text, exactly as a value printed with "%Lf" reads back.
  if (!std::isfinite(v)) return v;
  // The largest double has 309 digits before the point, so 400 characters hold any value with six
  // decimals.
  char text[400];
  const auto printed = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
  double back = v;
  std::from_chars(text, printed.ptr, back);
  return back;
}

double RoundedRadialLowpass(double x) { return RoundSixDecimals(RadialLowpass(x)); }

double Sinc(double a, double b) {
  if (a == 0) return 2 * b;
  return std::sin(2 * kPi * b * a) / (kPi * a);
}

double KernelIntegral(double x, double b) {
  const double w = 2 * kPi * b * x;
  auto f = [w](double t) {
    const double s = 1 - t * t;
    return std::sqrt(s > 0 ? s : 0) * std::cos(w * t);
  };
  constexpr double h = 1e-5;
  double previous = f(0), sum = 0;
  // Rounding in t may drop the last sample, which costs little as the integrand is close to 0
  // there.
  for (double t = h; t <= 1; t += h) {
    const double current = f(t);
    sum += (previous + current) / 2 * h;
    previous = current;
  }
  return 4 * b * sum;
}

double WindowedKernel(double a, double b, double c, TableLookup table) {
  // This is the first zero of the Sinc factor, so the weight falls to 0 without a jump. Inside it
  // |a c| is at most b / 2, which bounds the table range used.
  const double edge = b / (2 * c);
  if (a < -edge || a > edge) return 0;
  return Sinc(a / b, c) * table(a, c) * c / 2;
}

double BandpassWeight(double r, double b, double c, TableLookup table) {
  constexpr double h = 0.01;
  constexpr double kNorm = 1 / (2 * kPi);
  // The sample positions by repeated addition (801 along x from -4, 401 along y from 0).
  static const std::vector<double> xs = [] {
    std::vector<double> v;
    for (double x = -4; x <= 4; x += h) v.push_back(x);
    return v;
  }();
  static const std::vector<double> ys = [] {
    std::vector<double> v;
    for (double y = 0; y <= 4; y += h) v.push_back(y);
    return v;
  }();
  double total = 0;
  for (double y : ys) {
    auto g = [&](double x) {
      const double a = std::sqrt((x + r) * (x + r) + y * y);
      return WindowedKernel(a, b, c, table) * std::exp(-(x * x + y * y) / 2) * kNorm;
    };
    // Keeping the previous sample means g runs once per position, still 401 x 801 times per
    // weight.
    double previous = g(xs[0]), row = 0;
    for (size_t i = 1; i < xs.size(); ++i) {
      const double current = g(xs[i]);
      row += (previous + current) / 2;
      previous = current;
    }
    total += row;
  }
  // g depends on y only through y * y, so the factor 2 stands for the half with negative y.
  return 2 * h * h * total;
}

size_t TableEntryCount(double step, double range) {
  if (!(step > 0) || !(range > 0) || !std::isfinite(step) || !std::isfinite(range)) return 0;
  // The extra entry is the one at the end of the range: step 0.25 over 10 gives 40 + 1 = 41.
  const double n = std::ceil(range / step) + 1;
  if (!(n <= static_cast<double>(kMaxTableEntries))) return 0;
  return static_cast<size_t>(n);
}

}  // namespace igplugin
