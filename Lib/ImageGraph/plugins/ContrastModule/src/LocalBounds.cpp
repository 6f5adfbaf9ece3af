#include "LocalBounds.h"

#include <algorithm>
#include <cmath>

#include "RasterImage/RasterImage.h"

namespace contrast {

namespace {

template <class Pick>
void SlidingRun(const uint8_t* in, size_t size, size_t n, uint8_t* out, Pick pick) {
  if (n == 0 || size < n) return;
  if (n == 1) {
    std::copy(in, in + size, out);
    return;
  }
  // Block prefixes g and suffixes h over blocks of n: the run i .. i + n - 1 spans at most
  // two blocks, and its extreme is pick(h[i], g[i + n - 1]).
  std::vector<uint8_t> g(size), h(size);
  for (size_t b = 0; b < size; b += n) {
    const size_t e = std::min(size, b + n);
    g[b] = in[b];
    for (size_t i = b + 1; i < e; ++i) g[i] = pick(g[i - 1], in[i]);
    h[e - 1] = in[e - 1];
    for (size_t i = e - 1; i > b; --i) h[i - 1] = pick(h[i], in[i - 1]);
  }
  for (size_t i = 0; i + n <= size; ++i) out[i] = pick(h[i], g[i + n - 1]);
}

uint8_t Min8(uint8_t a, uint8_t b) { return a < b ? a : b; }
uint8_t Max8(uint8_t a, uint8_t b) { return a > b ? a : b; }

}  // namespace

void RunMinimum(const uint8_t* in, size_t size, size_t n, uint8_t* out) { SlidingRun(in, size, n, out, Min8); }
void RunMaximum(const uint8_t* in, size_t size, size_t n, uint8_t* out) { SlidingRun(in, size, n, out, Max8); }

std::vector<DiscRow> DiscMask(double radius) {
  const int32_t R = static_cast<int32_t>(std::ceil(radius));
  std::vector<DiscRow> rows(static_cast<size_t>(2 * R + 1), DiscRow{1, 0});
  for (int32_t i = 0; i <= 2 * R; ++i)
    for (int32_t j = 0; j <= 2 * R; ++j)
      if (std::sqrt((j - radius) * (j - radius) + (i - radius) * (i - radius)) <= radius) {
        DiscRow& r = rows[static_cast<size_t>(i)];
        if (r.first > r.last) r.first = j;
        r.last = j;
      }
  return rows;
}

Bounds LocalBounds8(RasterImage& image, double radius, Window window) {
  Bounds b;
  const int32_t W = static_cast<int32_t>(image.GetWidth()), H = static_cast<int32_t>(image.GetHeight());
  const int32_t R = static_cast<int32_t>(std::ceil(radius));
  b.width = W;
  b.height = H;
  if (W <= 0 || H <= 0 || R < 0) return b;
  const size_t n = static_cast<size_t>(2 * R + 1), extent = static_cast<size_t>(W) + 2 * static_cast<size_t>(R);
  b.lo.assign(static_cast<size_t>(W) * H, 0);
  b.hi.assign(static_cast<size_t>(W) * H, 255);
  const bool counting = window == Window::SquareCounting;
  const bool disc = window == Window::Disc;
  const std::vector<DiscRow> mask = disc ? DiscMask(radius) : std::vector<DiscRow>{};

  // Ring of the 2R + 1 latest rows: for the square, the run extremes of each row (values that
  // do not count replaced by 255 for the minimum and 0 for the maximum, so they never win and
  // a run without counting values gives the pair 255, 0); for the disc, the rows themselves.
  std::vector<uint8_t> line(extent), ringMin(n * extent), ringMax(n * extent), subMin(extent), subMax(extent);
  std::vector<uint8_t> lo(static_cast<size_t>(W)), hi(static_cast<size_t>(W));
  bool first = true;
  auto take = [&](int32_t y) {
    image.GetHLine(line.data(), -R, W + R - 1, y);
    if (y >= 0 && y < H) {
      const uint8_t* own = line.data() + R;
      if (first) {
        b.imageMin = b.imageMax = own[0];
        first = false;
      }
      for (int32_t x = 0; x < W; ++x) {
        b.imageMin = std::min<int32_t>(b.imageMin, own[x]);
        b.imageMax = std::max<int32_t>(b.imageMax, own[x]);
      }
    }
    const size_t slot = static_cast<size_t>(((y % int32_t(n)) + int32_t(n)) % int32_t(n));
    uint8_t* rmin = ringMin.data() + slot * extent;
    uint8_t* rmax = ringMax.data() + slot * extent;
    if (disc) {
      std::copy(line.begin(), line.end(), rmin);
      return;
    }
    const uint8_t* srcMin = line.data();
    const uint8_t* srcMax = line.data();
    if (counting) {
      for (size_t i = 0; i < extent; ++i) {
        const bool skip = line[i] == 0 || line[i] == 255;
        subMin[i] = skip ? 255 : line[i];
        subMax[i] = skip ? 0 : line[i];
      }
      srcMin = subMin.data();
      srcMax = subMax.data();
    }
    RunMinimum(srcMin, extent, n, rmin);
    RunMaximum(srcMax, extent, n, rmax);
  };

  // Rows y - R .. y + R are in the ring before output row y is formed.
  for (int32_t y = -R; y < R; ++y) take(y);
  for (int32_t y = 0; y < H; ++y) {
    take(y + R);
    if (disc) {
      std::fill(lo.begin(), lo.end(), uint8_t{255});
      std::fill(hi.begin(), hi.end(), uint8_t{0});
      for (int32_t i = 0; i <= 2 * R; ++i) {
        const DiscRow& m = mask[static_cast<size_t>(i)];
        if (m.first > m.last) continue;
        const int32_t yy = y - R + i;
        const uint8_t* row = ringMin.data() + static_cast<size_t>(((yy % int32_t(n)) + int32_t(n)) % int32_t(n)) * extent;
        // Column j of the mask over pixel x reads x - R + j, which is row[x + j].
        for (int32_t j = m.first; j <= m.last; ++j) {
          const uint8_t* in = row + j;
          for (int32_t x = 0; x < W; ++x) {
            lo[static_cast<size_t>(x)] = std::min(lo[static_cast<size_t>(x)], in[x]);
            hi[static_cast<size_t>(x)] = std::max(hi[static_cast<size_t>(x)], in[x]);
          }
        }
      }
    } else {
      std::fill(lo.begin(), lo.end(), uint8_t{255});
      std::fill(hi.begin(), hi.end(), uint8_t{0});
      for (size_t s = 0; s < n; ++s) {
        const uint8_t* rmin = ringMin.data() + s * extent;
        const uint8_t* rmax = ringMax.data() + s * extent;
        for (int32_t x = 0; x < W; ++x) {
          lo[static_cast<size_t>(x)] = std::min(lo[static_cast<size_t>(x)], rmin[x]);
          hi[static_cast<size_t>(x)] = std::max(hi[static_cast<size_t>(x)], rmax[x]);
        }
      }
    }
    uint8_t* outLo = b.lo.data() + static_cast<size_t>(y) * W;
    uint8_t* outHi = b.hi.data() + static_cast<size_t>(y) * W;
    for (int32_t x = 0; x < W; ++x) {
      uint8_t l = lo[static_cast<size_t>(x)], h = hi[static_cast<size_t>(x)];
      if (counting && l == 255 && h == 0) {
        // No counting value in the window: the widest bounds, not part of the global ones.
        outLo[x] = 0;
        outHi[x] = 255;
        continue;
      }
      outLo[x] = l;
      outHi[x] = h;
      b.gmin = std::min<int32_t>(b.gmin, l);
      b.gmax = std::max<int32_t>(b.gmax, h);
    }
  }
  return b;
}

}  // namespace contrast
