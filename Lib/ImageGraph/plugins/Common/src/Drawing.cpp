/*
 * Sets marks pixel by pixel. DrawCross turns a strength into a red and green mix and each angle
 * and length into two opposite ends, then has DrawLine step between them. Offsets are bounded
 * before rounding and the ends are held to 32 bits, so even an infinite length gives a loop of
 * limited size.
 */
#include "PluginCommon/Drawing.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "RasterImage/RasterImage.h"

namespace igplugin {

namespace {

// trunc(v) clamped to 0 .. 255; NaN and values beyond the 32-bit range count as 0.
uint8_t ColourLevel(double v) {
  // Written as a negated range test so that NaN, which fails every comparison, also ends here.
  if (!(v >= -2147483648.0 && v < 2147483648.0)) return 0;
  const double t = std::trunc(v);
  return static_cast<uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
}

constexpr double kHalfPi = 1.57079632679489661923;

// An arm's end offset: far enough to cross any image, short enough to stay a line; NaN 0.
double ArmOffset(double v) {
  // With 2^20 an arm sets at most 2^21 + 1 pixels, and RoundAway's own limit is not reached.
  constexpr double kMaxOffset = 1 << 20;
  if (std::isnan(v)) return 0;
  return v < -kMaxOffset ? -kMaxOffset : v > kMaxOffset ? kMaxOffset : v;
}

int32_t Clamp32(int64_t v) { return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); }

}  // namespace

int32_t RoundAway(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 1 << 30;
  // Limiting before 0.5 is added keeps the cast in range. 2.5 gives 3 and -2.5 gives -3.
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5);
}

void DrawLine(RasterImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t red, uint8_t green,
              uint8_t blue) {
  if (!image) return;
  const int64_t adx = std::llabs(int64_t{x1} - x0), ady = std::llabs(int64_t{y1} - y0);
  if (adx == 0 && ady == 0) {
    image->SetPixel(x0, y0, uint8_t{0}, red, green, blue);
    return;
  }
  if (adx < ady) {
    // After the swap k counts upwards, so both orders of the ends set the same pixels.
    if (y1 < y0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    // (0, 0) to (2, 5) has n = 5 and span = 2, so x runs 0, 0, 0, 1, 1, 2.
    const double n = double(ady), span = double(x1) - double(x0);
    for (int64_t k = 0; k <= ady; ++k)
      image->SetPixel(static_cast<int32_t>(std::trunc(double(k) * span / n + x0)), static_cast<int32_t>(y0 + k),
                      uint8_t{0}, red, green, blue);
  } else {
    if (x1 < x0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const double n = double(adx), span = double(y1) - double(y0);
    for (int64_t k = 0; k <= adx; ++k)
      image->SetPixel(static_cast<int32_t>(x0 + k), static_cast<int32_t>(std::trunc(double(k) * span / n + y0)),
                      uint8_t{0}, red, green, blue);
  }
}

void DrawCross(RasterImage* image, int32_t x, int32_t y, double theta, double len1, double len2, double strength) {
  if (!image) return;
  // Strength 100 gives red 100 and green 155; 300 gives red 255 and green 0.
  const uint8_t red = ColourLevel(strength), green = ColourLevel(255 - strength);
  auto arm = [&](double angle, double length) {
    const int64_t ox = RoundAway(ArmOffset(length * std::cos(angle)));
    const int64_t oy = RoundAway(ArmOffset(length * std::sin(angle)));
    DrawLine(image, Clamp32(x - ox), Clamp32(y - oy), Clamp32(x + ox), Clamp32(y + oy), red, green, 0);
  };
  arm(theta, len1);
  arm(theta + kHalfPi, len2);
}

}  // namespace igplugin
