// Line low-pass: normalised taps of the stretched kernel over a mirrored line.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "Kernels.h"

namespace rasterimage {
namespace {

// More kernel evaluations than this for one call is not a filter anybody means.
constexpr double kMaxRawTaps = 1 << 24;

template <class S, int C>
void ApplyTaps(S* __restrict dst, const S* __restrict src, uint32_t count, const LowpassTaps& t) {
  constexpr double maxv = sizeof(S) == 1 ? 255.0 : 65535.0;
  const int64_t n = count;
  const int64_t nt = static_cast<int64_t>(t.weight.size());
  const double* w = t.weight.data();
  // Every sample is widened once; the taps then read doubles.
  thread_local std::vector<double> wide;
  wide.resize(static_cast<size_t>(n) * C);
  double* v = wide.data();
  for (int64_t i = 0; i < n * C; ++i) v[i] = src[i];
  auto put = [&](int64_t p, const double* acc) {
    for (int c = 0; c < C; ++c) {
      const double x = acc[c];
      dst[p * C + c] = !(x >= 0.5) ? S(0) : x >= maxv - 0.5 ? S(maxv) : static_cast<S>(x + 0.5);
    }
  };
  // Pixels whose whole window lies inside the line need no reflection.
  const int64_t lo = -t.first, hi = n - (t.first + nt - 1);  // p in [lo, hi)
  for (int64_t p = 0; p < n; ++p) {
    double acc[C] = {};
    if (p >= lo && p < hi) {
      const double* s = v + (p + t.first) * C;
      for (int64_t k = 0; k < nt; ++k)
        for (int c = 0; c < C; ++c) acc[c] += w[k] * s[k * C + c];
    } else {
      for (int64_t k = 0; k < nt; ++k) {
        const double* s = v + MirrorCoord(p + t.first + k, n) * C;
        for (int c = 0; c < C; ++c) acc[c] += w[k] * s[c];
      }
    }
    put(p, acc);
  }
}

template <class S>
void ApplyTyped(void* dst, const void* src, uint32_t count, const LowpassTaps& t, int channels) {
  S* d = static_cast<S*>(dst);
  const S* s = static_cast<const S*>(src);
  switch (channels) {
    case 1: ApplyTaps<S, 1>(d, s, count, t); break;
    case 3: ApplyTaps<S, 3>(d, s, count, t); break;
    default: ApplyTaps<S, 4>(d, s, count, t); break;
  }
}

}  // namespace

bool LowpassTaps::Build(const Kernel& k, double factor, uint32_t lineLength) {
  first = 0;
  weight.assign(1, 1.0);
  // A factor of 0 or less (or not a number) has no stretched kernel: keep the line.
  if (!(factor > 0.0)) return true;
  const double reach = k.radius * factor;
  if (!(reach < kMaxRawTaps)) return false;
  const int64_t t0 = static_cast<int64_t>(std::ceil(-reach));
  const int64_t t1 = static_cast<int64_t>(std::floor(reach));
  const int64_t count = t1 - t0 + 1;
  // Taps one mirror period apart read the same sample: when the taps reach that far they
  // are summed per place in the period as they are made, so the table never holds more
  // entries than the line's period, whatever the factor.
  const int64_t period = lineLength > 1 ? 2 * static_cast<int64_t>(lineLength) - 2 : 1;
  const int64_t places = count > period ? period : count;
  std::vector<double> w(static_cast<size_t>(places), 0.0);
  double sum = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    const double v = k(static_cast<double>(t0 + i) / factor);
    w[static_cast<size_t>(i % places)] += v;
    sum += v;
  }
  if (sum == 0.0 || !std::isfinite(sum)) return true;  // no weight: the nearest sample
  // Normalised taps; folded places hold the sums of their normalised taps.
  if (count > period) {
    std::fill(w.begin(), w.end(), 0.0);
    for (int64_t i = 0; i < count; ++i) w[static_cast<size_t>(i % places)] += k(static_cast<double>(t0 + i) / factor) / sum;
  } else {
    for (double& v : w) v /= sum;
  }
  weight.swap(w);
  first = t0;
  return true;
}

void ApplyLowpass(void* dst, const void* src, uint32_t count, const LowpassTaps& taps, int channels,
                  int sampleBytes) {
  if (sampleBytes == 1) ApplyTyped<uint8_t>(dst, src, count, taps, channels);
  else ApplyTyped<uint16_t>(dst, src, count, taps, channels);
}

bool LowpassLine(void* dst, const void* src, uint32_t count, double factor, int colormodel,
                 uint8_t kernel, double param) {
  if (count == 0) return true;
  if (!dst || !src) return false;
  int channels = 0, sampleBytes = 0;
  if (!LineModel(colormodel, channels, sampleBytes)) return false;
  Kernel k;
  if (!MakeKernel(kernel, param, k)) return false;
  if (k.code == 0) return true;
  try {
    LowpassTaps taps;
    if (!taps.Build(k, factor, count)) return false;
    ApplyLowpass(dst, src, count, taps, channels, sampleBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace rasterimage
