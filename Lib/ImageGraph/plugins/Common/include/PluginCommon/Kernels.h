#pragma once
// Circularly symmetric kernels built from one function of one variable,
//   T(x) = 4 * integral_0^1 sqrt(1 - t^2) cos(2 pi x t) dt = J1(2 pi x) / x,   T(0) = pi,
// the radial impulse response of an ideal circular low-pass filter. The modules look T up in
// a table of equally spaced values (step 1e-5 over 0 .. 10, six decimals) with linear
// interpolation; the table itself is the module's (a file cache in one, built-in values in
// the other), so the kernels here take the module's look-up as an argument.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace igplugin {

inline constexpr double kPi = 3.14159265358979323846;

// T(|a c|) from a module's table.
using TableLookup = double (*)(double a, double c);

// T(x) computed directly (Bessel function of the first kind, order 1); T(-x) = T(x).
double RadialLowpass(double x);

// T(x) rounded to six decimals, the form in which the table holds it.
double RoundedRadialLowpass(double x);

// v rounded to six decimals exactly as "%Lf" prints it (and as the file form reads back).
double RoundSixDecimals(double v);

// sin(2 pi b a) / (pi a); 2b for a = 0.
double Sinc(double a, double b);

// 4b * integral_0^1 sqrt(1 - t^2) cos(2 pi b x t) dt by the trapezoidal rule with 100,000
// steps (t advanced by repeated addition of 1e-5). Slow; T(bx) within about 1e-9.
double KernelIntegral(double x, double b);

// 0 outside |a| <= b / (2c); else Sinc(a / b, c) * T(|a c|) * c / 2.
double WindowedKernel(double a, double b, double c, TableLookup table);

// The windowed kernel smoothed by a unit Gaussian, at distance r from the centre: a
// trapezoidal double sum over the square of half-width 4 with step 0.01 (401 x 801 samples).
double BandpassWeight(double r, double b, double c, TableLookup table);

// Entry count of a table with this step and range: ceil(range / step) + 1; 0 when the pair
// is unusable (step or range not positive and finite, or more than kMaxTableEntries).
inline constexpr size_t kMaxTableEntries = size_t{1} << 24;
size_t TableEntryCount(double step, double range);

// Linear interpolation in a table of `count` entries at u >= 0 (u / step within the table):
// the entry itself at an exact multiple of the step, else the weighted mean of its two
// neighbours. `entry(i)` gives entry i.
template <class Entry>
double InterpolateTable(double u, double step, Entry&& entry) {
  const double p = u / step;
  const auto lo = static_cast<size_t>(std::floor(p));
  const auto hi = static_cast<size_t>(std::ceil(p));
  if (lo == hi) return entry(hi);
  return (p - static_cast<double>(lo)) * entry(hi) + (static_cast<double>(hi) - p) * entry(lo);
}

}  // namespace igplugin
