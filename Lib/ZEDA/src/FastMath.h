#pragma once
// Table and polynomial forms of cbrt, log2, exp2 and pow for the per-pixel loops of the merge
// and the tone mapping. Each stays within kRelativeError of the library function (the tests
// measure it over the ranges the loops use); the loops take them only where a difference that
// small cannot change what they produce (an 8-bit or 16-bit level), and call the library
// function otherwise, so their results are those of the library functions.
//
// Arguments outside the normal range of doubles (zero, negative, subnormal, infinite, NaN, and
// for Exp2 beyond +-1022) go to the library function itself.
#include <bit>
#include <cmath>
#include <cstdint>

namespace zeda::fast {

// The largest relative difference from std::cbrt, std::exp2 and std::pow that the callers
// allow for (the functions stay below 1e-14 for cbrt, 1e-15 for exp2 and 5e-14 for pow
// where g log2 b stays within +-64).
inline constexpr double kRelativeError = 1e-13;

struct Tables {
  double inverse[128];      // 1 / c_i, c_i = 1 + i / 128
  double log2c[128];        // log2(c_i)
  double exp2j[128];        // 2^(j / 128)
  double cbrtc[3][128];     // cbrt(c_i 2^r)
};

inline const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t{};
    for (int i = 0; i < 128; ++i) {
      const double c = 1.0 + i / 128.0;
      t.inverse[i] = 1.0 / c;
      t.log2c[i] = std::log2(c);
      t.exp2j[i] = std::exp2(i / 128.0);
      for (int r = 0; r < 3; ++r) t.cbrtc[r][i] = std::cbrt(std::ldexp(c, r));
    }
    return t;
  }();
  return tables;
}

namespace detail {

constexpr uint64_t kMantissa = 0xFFFFFFFFFFFFFull;
constexpr uint64_t kOne = 0x3FF0000000000000ull;

// 2^n for a normal exponent n (-1022..1023).
inline double Power2(int n) { return std::bit_cast<double>(uint64_t(n + 1023) << 52); }

// A positive normal double as 2^e m with m in [1, 2): e, the top 7 bits of m's fraction (i)
// and u = m / c_i - 1, in [0, 1/128). m - c_i is exact (both share the top bits).
struct Split {
  int e;
  uint32_t i;
  double u;
};

inline bool SplitNormal(double x, const Tables& k, Split& s) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const uint32_t biased = uint32_t(bits >> 52);  // the sign bit puts negatives beyond 2047
  if (biased - 1 >= 2046u) return false;          // zero, subnormal, infinite, NaN, negative
  s.e = int(biased) - 1023;
  s.i = uint32_t(bits >> 45) & 127;
  const double m = std::bit_cast<double>((bits & kMantissa) | kOne);
  const double c = std::bit_cast<double>(kOne | (uint64_t(s.i) << 45));
  s.u = (m - c) * k.inverse[s.i];
  return true;
}

}  // namespace detail

// cbrt(x): cbrt(c_i 2^r) 2^q (1 + u)^(1/3) with e = 3q + r, the binomial series to u^5
// (the first term left out is below 6e-15).
inline double Cbrt(double x, const Tables& k) {
  detail::Split s;
  if (!detail::SplitNormal(x, k, s)) return std::cbrt(x);
  // e = 3q + r with r in 0..2, without a branch (e + 1023 is positive).
  const uint32_t shifted = uint32_t(s.e + 1023);
  const int q = int(shifted / 3) - 341, r = int(shifted % 3);
  const double u = s.u;
  const double p = 1.0 + u * (1.0 / 3 + u * (-1.0 / 9 + u * (5.0 / 81 + u * (-10.0 / 243 + u * (22.0 / 729)))));
  return k.cbrtc[r][s.i] * p * detail::Power2(q);
}

// log2(x) = e + log2(c_i) + ln(1 + u) / ln 2, the series of ln(1 + u) to u^7.
inline double Log2(double x, const Tables& k) {
  detail::Split s;
  if (!detail::SplitNormal(x, k, s)) return std::log2(x);
  const double u = s.u;
  const double ln1p =
      u * (1.0 + u * (-1.0 / 2 + u * (1.0 / 3 + u * (-1.0 / 4 + u * (1.0 / 5 + u * (-1.0 / 6 + u * (1.0 / 7)))))));
  return double(s.e) + (k.log2c[s.i] + ln1p * 1.4426950408889634);
}

// 2^y = 2^n 2^(j / 128) e^(r ln 2), y = n + j / 128 + r with r in [0, 1/128) (all exact), the
// series of e^x to x^6 (the first term left out is below 1e-19).
inline double Exp2(double y, const Tables& k) {
  if (!(y > -1022.0 && y < 1022.0)) return std::exp2(y);
  int64_t n = int64_t(y);
  if (double(n) > y) --n;
  const double f = y - double(n);
  const int j = int(f * 128.0);
  const double x = (f - j * (1.0 / 128)) * 0.6931471805599453;
  const double p =
      1.0 + x * (1.0 + x * (1.0 / 2 + x * (1.0 / 6 + x * (1.0 / 24 + x * (1.0 / 120 + x * (1.0 / 720))))));
  return k.exp2j[j] * p * detail::Power2(int(n));
}

// b^g for b > 0 as 2^(g log2 b); b <= 0 and the special values go to std::pow.
inline double Pow(double b, double g, const Tables& k) {
  if (!(b > 0.0) || !std::isfinite(g)) return std::pow(b, g);
  return Exp2(g * Log2(b, k), k);
}

// floor(t) in `whole`, and whether t lies more than `margin` away from every integer (so that
// every value within `margin` of t has the same floor). False for NaN and beyond +-2^52.
inline bool ClearFloor(double t, double margin, int64_t& whole) {
  if (!(t > -4503599627370496.0 && t < 4503599627370496.0)) return false;
  whole = int64_t(t);
  if (double(whole) > t) --whole;
  const double f = t - double(whole);
  return f > margin && f < 1.0 - margin;
}

inline bool FarFromInteger(double t, double margin) {
  int64_t whole;
  return ClearFloor(t, margin, whole);
}

}  // namespace zeda::fast
