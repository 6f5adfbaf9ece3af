// Line resampling: a weight table per output position, applied to 8- or 16-bit lines.
#include <cmath>
#include <cstring>
#include <new>

#include "Kernels.h"

namespace rasterimage {
namespace {

// Resamples a line in two stages: Build works out, for each output position, which source samples
// count and how much, and Apply forms the weighted sums per channel. ResampleLine checks its
// arguments, picks the kernel and runs both. The table depends only on the two lengths and the
// kernel, not on pixel data. Source and destination must not overlap here.
template <class S, int C>
void ApplyTable(const ResampleTable& t, S* __restrict dst, const S* __restrict src) {
  constexpr double maxv = sizeof(S) == 1 ? 255.0 : 65535.0;
  for (uint32_t i = 0; i < t.dstCount; ++i) {
    const double* w = t.weight.data() + t.start[i];
    const S* s = src + static_cast<size_t>(t.first[i]) * C;
    const uint32_t n = t.count[i];
    double acc[C] = {};
    for (uint32_t k = 0; k < n; ++k)
      for (int c = 0; c < C; ++c) acc[c] += w[k] * s[static_cast<size_t>(k) * C + c];
    for (int c = 0; c < C; ++c) {
      // Adding 0.5 makes the later truncation round to nearest. Kernels with negative weights can
      // leave the range, hence the clamp: in 8 bits 254.6 becomes 255, and so does 255.7.
      const double v = acc[c] / t.sum[i] + 0.5;
      dst[static_cast<size_t>(i) * C + c] =
          v < 1.0 ? S(0) : v >= maxv + 1.0 ? S(maxv) : static_cast<S>(v);
    }
  }
}

template <class S>
void ApplyTyped(const ResampleTable& t, void* dst, const void* src, int channels) {
  S* d = static_cast<S*>(dst);
  const S* s = static_cast<const S*>(src);
  switch (channels) {
    case 1: ApplyTable<S, 1>(t, d, s); break;
    case 3: ApplyTable<S, 3>(t, d, s); break;
    default: ApplyTable<S, 4>(t, d, s); break;
  }
}

}  // namespace

void ResampleTable::Build(uint32_t dst, uint32_t src, const Kernel& k) {
  dstCount = dst;
  srcCount = src;
  first.assign(dst, 0);
  count.assign(dst, 0);
  start.assign(dst, 0);
  sum.assign(dst, 1.0);
  weight.clear();
  if (dst == 0 || src == 0) return;
  const double ratio = static_cast<double>(src) / dst;
  const double last = static_cast<double>(src) - 1.0;
  const bool reduce = dst < src;
  // When reducing, the kernel is stretched by the ratio so that it covers all source samples
  // merging into one output.
  const double reach = reduce ? k.radius * ratio : k.radius;
  for (uint32_t i = 0; i < dst; ++i) {
    start[i] = static_cast<uint32_t>(weight.size());
    if (k.code == 0) {
      // Picks a single sample without weighting: going from 5 to 2 pixels, the ratio 2.5 selects
      // samples 0 and 2.
      const double j = std::floor(i * ratio);
      first[i] = static_cast<uint32_t>(j < last ? j : last);
      count[i] = 1;
      weight.push_back(1.0);
      continue;
    }
    // Aligns pixel centres rather than left edges. From 4 to 2 pixels the centres are 0.5 and 2.5;
    // with radius 1 the reach is 2, so the first window runs from -1.5 to 2.5 and is cut to
    // samples 0 to 2.
    const double c = i * ratio + (ratio - 1.0) / 2.0;
    // The window is cut at the line ends, so it never holds more than the line.
    double lo = std::ceil(c - reach), hi = std::floor(c + reach);
    if (lo < 0.0) lo = 0.0;
    if (hi > last) hi = last;
    double s = 0.0;
    if (lo <= hi) {
      for (double j = lo; j <= hi; j += 1.0) {
        const double w = reduce ? k((j - c) / ratio) : k(j - c);
        weight.push_back(w);
        s += w;
      }
    }
    if (lo <= hi && s != 0.0) {
      first[i] = static_cast<uint32_t>(lo);
      count[i] = static_cast<uint32_t>(hi - lo + 1.0);
      // The weights stay unnormalised; ApplyTable divides by this sum, which keeps brightness
      // level where the window was cut at a line end.
      sum[i] = s;
    } else {
      // No weight in the window: take the nearest sample instead of dividing by zero.
      weight.resize(start[i]);
      double j = std::floor(c + 0.5);
      j = j < 0.0 ? 0.0 : j > last ? last : j;
      first[i] = static_cast<uint32_t>(j);
      count[i] = 1;
      sum[i] = 1.0;
      weight.push_back(1.0);
    }
  }
}

void ResampleTable::Apply(void* dst, const void* src, int channels, int sampleBytes) const {
  if (sampleBytes == 1) ApplyTyped<uint8_t>(*this, dst, src, channels);
  else ApplyTyped<uint16_t>(*this, dst, src, channels);
}

bool ResampleLine(void* dst, uint32_t dstCount, const void* src, uint32_t srcCount, int colormodel,
                  uint8_t kernel, double param) {
  if (dstCount == 0) return true;
  if (srcCount == 0 || !dst || !src) return false;
  int channels = 0, sampleBytes = 0;
  if (!LineModel(colormodel, channels, sampleBytes)) return false;
  Kernel k;
  if (!MakeKernel(kernel, param, k)) return false;
  // Equal lengths are copied whatever the kernel, and memmove allows the two lines to overlap.
  if (srcCount == dstCount) {
    std::memmove(dst, src, static_cast<size_t>(srcCount) * channels * sampleBytes);
    return true;
  }
  try {
    ResampleTable t;
    t.Build(dstCount, srcCount, k);
    t.Apply(dst, src, channels, sampleBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace rasterimage
