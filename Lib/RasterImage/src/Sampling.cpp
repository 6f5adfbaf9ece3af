// Bilinear samples at real coordinates and means over rectangles.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ImageInternals.h"

using namespace rasterimage;

namespace {

// Floor of a real pixel position as an int32, kept inside a range where the reflected
// reads of the storage layer still apply (NaN counts as 0).
inline int32_t FloorPos(double v, double& frac) {
  // NaN is the only value unequal to itself. It must go before the clamp, which would let it
  // through to the integer cast.
  if (!(v == v)) v = 0.0;
  // The limit also leaves room for the ix + 1 and iy + 1 that SampleT asks for.
  v = std::clamp(v, -1e9, 1e9);
  const double f = std::floor(v);
  frac = v - f;
  return static_cast<int32_t>(f);
}

// Maps a record type to its channel type, so that mix can cast its result back.
template <class T> struct Channels;
template <> struct Channels<pixel_argb8> { using C = uint8_t; };
template <> struct Channels<pixel_argb16> { using C = uint16_t; };
template <> struct Channels<pixel_argbfp64> { using C = double; };

}  // namespace

template <class T>
T RasterImage::SampleT(double x, double y) {
  CoordToPixel(x, y);
  const int64_t Wp = GetWidth(), Hp = GetHeight();
  double fx, fy;
  // Pixel centres lie at half positions. x = 2.75 becomes 2.25, so ix is 2, fx is 0.25 and pixel 2
  // gets the weight 0.75.
  const int32_t ix = FloorPos(x - 0.5, fx);
  // CoordToPixel leaves y counted from the opposite edge to the pixel rows, so it is turned round
  // here: with Hp = 10, y = 3 gives 5.5, halfway between rows 5 and 6.
  const int32_t iy = FloorPos((double(Hp) - y - 1.0) - 0.5, fy);
  // At the borders the full weight goes to one neighbour, so nothing is blended with a reflected
  // pixel. For ix = -1 it is pixel 0, and for ix = Wp - 1 the last pixel.
  const double wx = ix < 0 ? 0.0 : ix < Wp - 1 ? 1.0 - fx : 1.0;
  const double wy = iy < 0 ? 0.0 : iy < Hp - 1 ? 1.0 - fy : 1.0;
  auto get = [this](int32_t px, int32_t py) {
    if constexpr (std::is_same_v<T, pixel_argb8>) return GetPixelARGB8(px, py);
    else if constexpr (std::is_same_v<T, pixel_argb16>) return GetPixelARGB16(px, py);
    else return GetPixelARGBFP64(px, py);
  };
  const T p00 = get(ix, iy), p10 = get(ix + 1, iy);
  const T p01 = get(ix, iy + 1), p11 = get(ix + 1, iy + 1);
  if constexpr (std::is_same_v<T, pixel_argb8>) {
    // Four fully transparent 8-bit pixels give a zero record, so their hidden colours do not show
    // in the result.
    if (!p00.a && !p10.a && !p01.a && !p11.a) return T{0, 0, 0, 0};
  }
  using C = typename Channels<T>::C;
  auto mix = [&](C a00, C a10, C a01, C a11) {
    // The four weights sum to 1, and the cast cuts the fraction off: 10 and 11 in equal parts give
    // 10 in an integer channel.
    const double v = wy * (wx * a00 + (1.0 - wx) * a10) + (1.0 - wy) * (wx * a01 + (1.0 - wx) * a11);
    return static_cast<C>(v);
  };
  return T{mix(p00.b, p10.b, p01.b, p11.b), mix(p00.g, p10.g, p01.g, p11.g),
           mix(p00.r, p10.r, p01.r, p11.r), mix(p00.a, p10.a, p01.a, p11.a)};
}

pixel_argb8 RasterImage::GetPixelARGB8(double x, double y) { return SampleT<pixel_argb8>(x, y); }
pixel_argb16 RasterImage::GetPixelARGB16(double x, double y) { return SampleT<pixel_argb16>(x, y); }
pixel_argbfp64 RasterImage::GetPixelARGBFP64(double x, double y) { return SampleT<pixel_argbfp64>(x, y); }

uint8_t RasterImage::GetPixelGREY8(int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  const int64_t Wp = GetWidth(), Hp = GetHeight();
  if (!Wp || !Hp) return 0;
  // The corners may come in either order. Clamping both keeps at least one pixel, so a rectangle
  // wholly outside yields the nearest border pixels and the divisor below is never zero.
  const int64_t ax = std::clamp<int64_t>(std::min(x0, x1), 0, Wp - 1);
  const int64_t bx = std::clamp<int64_t>(std::max(x0, x1), 0, Wp - 1);
  const int64_t ay = std::clamp<int64_t>(std::min(y0, y1), 0, Hp - 1);
  const int64_t by = std::clamp<int64_t>(std::max(y0, y1), 0, Hp - 1);
  double sum = 0.0;
  for (int64_t y = ay; y <= by; ++y)
    for (int64_t x = ax; x <= bx; ++x)
      sum += GetPixelGREY8(static_cast<int32_t>(x), static_cast<int32_t>(y));
  const double m = sum / (double(bx - ax + 1) * double(by - ay + 1));
  // The two ends are settled first, so the rounded value always fits a byte.
  if (m < 0.5) return 0;
  if (m >= 254.5) return 255;
  return static_cast<uint8_t>(m + 0.5);
}

// Rounded mean of each channel over an inclusive integer rectangle.
pixel_argb8 RasterImage::GetPixelARGB8(int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  const int64_t Wp = GetWidth(), Hp = GetHeight();
  if (!Wp || !Hp) return pixel_argb8{0, 0, 0, 0};
  const int64_t ax = std::clamp<int64_t>(std::min(x0, x1), 0, Wp - 1);
  const int64_t bx = std::clamp<int64_t>(std::max(x0, x1), 0, Wp - 1);
  const int64_t ay = std::clamp<int64_t>(std::min(y0, y1), 0, Hp - 1);
  const int64_t by = std::clamp<int64_t>(std::max(y0, y1), 0, Hp - 1);
  double s[4] = {};
  for (int64_t y = ay; y <= by; ++y)
    for (int64_t x = ax; x <= bx; ++x) {
      const pixel_argb8 p = GetPixelARGB8(static_cast<int32_t>(x), static_cast<int32_t>(y));
      s[0] += p.b; s[1] += p.g; s[2] += p.r; s[3] += p.a;
    }
  const double n = double(bx - ax + 1) * double(by - ay + 1);
  // Half rounds up, so 127.5 gives 128; the minimum keeps a mean of 255, which becomes 255.5, in
  // range.
  auto mean = [n](double v) { return static_cast<uint8_t>(std::min(255.0, v / n + 0.5)); };
  return pixel_argb8{mean(s[0]), mean(s[1]), mean(s[2]), mean(s[3])};
}

pixel_argb8 RasterImage::GetPixelARGB8(double x0, double x1, double y0, double y1) {
  const double Wp = GetWidth(), Hp = GetHeight();
  if (!Wp || !Hp) return pixel_argb8{0, 0, 0, 0};
  // Orders and clamps the ends, then widens the span to at least one pixel: 3.2..3.4 becomes
  // 3.2..4.2. An upper end equal to n arises only from a = n - 1, and the pixel there gets weight
  // 0.
  auto prep = [](double& a, double& b, double n) {
    if (!(a == a)) a = 0.0;
    if (!(b == b)) b = 0.0;
    if (a > b) std::swap(a, b);
    a = std::clamp(a, 0.0, n - 1.0);
    b = std::clamp(b, 0.0, n - 1.0);
    if (b - a < 1.0) b = a + 1.0;
  };
  prep(x0, x1, Wp);
  prep(y0, y1, Hp);
  // Weights each pixel by the part of it the span covers: for 1.25..3.5, pixels 1, 2 and 3 get
  // 0.75, 1 and 0.5. A whole-number lower end would give 0, so it is turned into 1. The one-pixel
  // minimum from prep keeps the first and last pixel distinct.
  auto weight = [](double v, double lo, double hi) {
    const double fl = std::floor(lo), fh = std::floor(hi);
    if (v == fl) {
      const double w = std::ceil(lo) - lo;
      return w == 0.0 ? 1.0 : w;
    }
    if (v == fh) return hi - fh;
    return 1.0;
  };
  double s[4] = {}, total = 0.0;
  for (double j = std::floor(y0); j <= std::floor(y1); j += 1.0) {
    const double wj = weight(j, y0, y1);
    for (double i = std::floor(x0); i <= std::floor(x1); i += 1.0) {
      const double w = wj * weight(i, x0, x1);
      const pixel_argb8 p = GetPixelARGB8(static_cast<int32_t>(i), static_cast<int32_t>(j));
      s[0] += p.b * w; s[1] += p.g * w; s[2] += p.r * w; s[3] += p.a * w;
      total += w;
    }
  }
  if (total <= 0.0) return pixel_argb8{0, 0, 0, 0};
  // Here the mean is truncated, unlike the integer rectangle, which rounds.
  auto mean = [total](double v) { return static_cast<uint8_t>(std::min(255.0, v / total)); };
  return pixel_argb8{mean(s[0]), mean(s[1]), mean(s[2]), mean(s[3])};
}
