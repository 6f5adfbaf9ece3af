// Drawing into the input image and statistics over the elliptic patch of a feature.
#include <cmath>

#include "PluginCommon/Drawing.h"
#include "PluginCommon/Kernels.h"
#include "RasterImage/RasterImage.h"
#include "ScaleSpaceModule/PictureProcessScaleSpace.h"

namespace {

using igplugin::RoundAway;

// Visits the pixels of the patch: columns round(cx - h) .. round(cx + h), per column the chord
// of the ellipse, each pixel with its weight exp(-pi rho^2) (1 at the centre, exp(-pi) on the
// ellipse). False when the column range is empty; a patch with a half-axis that is not
// positive, or any value that is not finite, is empty.
template <class Visit>
bool ForEachPatchPixel(double cx, double cy, double theta, double a, double b, Visit&& visit) {
  // The negated comparisons reject NaN half-axes as well as zero and negative ones.
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(theta) || !(a > 0) || !(b > 0) ||
      !std::isfinite(a) || !std::isfinite(b))
    return false;
  const double c = std::cos(theta), s = std::sin(theta);
  // h is half the width of the rotated ellipse along x. With a = 3, b = 1 and theta = 0, g is 9
  // and h is 3.
  const double g = (a * c) * (a * c) + (b * s) * (b * s), h = std::sqrt(g);
  const int32_t i0 = RoundAway(cx - h), i1 = RoundAway(cx + h);
  if (i0 > i1) return false;
  for (int32_t i = i0; i <= i1; ++i) {
    const double u = i - cx;
    // Rounding can add a column beyond the tip: cx = 0.4 and h = 1 start at column -1, where u =
    // -1.4 and g - u * u = -0.96, which has no real root.
    if (g - u * u < 0) continue;
    // t is the middle row of the chord and r half its length. For a = 3, b = 1, theta = 0 and u =
    // 0 they are cy and 3 * 1 * 3 / 9 = 1.
    const double t = (a * a - b * b) * u * s * c / g + cy;
    const double r = a * b * std::sqrt(g - u * u) / g;
    for (int32_t j = RoundAway(t - r), j1 = RoundAway(t + r); j <= j1; ++j) {
      const double along = ((j - cy) * s + (i - cx) * c) / a;
      const double across = ((j - cy) * c - (i - cx) * s) / b;
      visit(i, j, std::exp(-igplugin::kPi * (along * along + across * across)));
    }
  }
  return true;
}

// Drops the fraction, then limits to 0..255: 254.9 gives 254 and 300 gives 255. The negated test
// sends NaN to 0, which keeps the cast defined.
uint8_t Clamp8(double v) {
  const double t = std::trunc(v);
  return static_cast<uint8_t>(!(t > 0) ? 0 : t > 255 ? 255 : t);
}

}  // namespace

uint64_t PictureProcessScaleSpace::DrawLine(RasterImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                            uint8_t red, uint8_t green, uint8_t blue) {
  igplugin::DrawLine(image, x0, y0, x1, y1, red, green, blue);
  return 0;
}

uint64_t PictureProcessScaleSpace::DrawCross(RasterImage* image, int32_t x, int32_t y, double theta, double len1,
                                             double len2, double strength) {
  igplugin::DrawCross(image, x, y, theta, len1, len2, strength);
  return 0;
}

uint64_t PictureProcessScaleSpace::DrawWeight(RasterImage* src, RasterImage* dst, double cx, double cy, double theta,
                                              double a, double b) {
  if (!src || !dst) return 0;
  ForEachPatchPixel(cx, cy, theta, a, b, [&](int32_t i, int32_t j, double w) {
    const pixel_argb8 s = src->GetPixelARGB8(i, j);
    pixel_argb8 d = dst->GetPixelARGB8(i, j);
    // Equals dv - (255 - sv) * w, so white in src leaves dst alone and darker pixels darken it: sv
    // = 55, dv = 255, w = 0.5 give 155. Alpha follows the same rule, so a source alpha of 255
    // preserves that of dst.
    auto blend = [w](uint8_t sv, uint8_t dv) { return Clamp8(255 - ((255.0 - sv) * w + (255.0 - dv))); };
    d = pixel_argb8{blend(s.b, d.b), blend(s.g, d.g), blend(s.r, d.r), blend(s.a, d.a)};
    dst->SetPixel(i, j, d);
  });
  return 0;
}

double PictureProcessScaleSpace::AvgCol(RasterImage* image, double cx, double cy, double theta, double a, double b) {
  if (!image) return -1;
  double sum = 0, weights = 0;
  const bool any = ForEachPatchPixel(cx, cy, theta, a, b, [&](int32_t i, int32_t j, double w) {
    sum += w * image->GetPixelGREY8(i, j) / 255.0;
    weights += w;
  });
  // A non-empty column range can still visit no pixel: cx = 0.5 with h = 0.1 rounds to columns 0
  // and 1, both 0.5 away. The weight test prevents 0 / 0 then. Real averages lie in 0..1, so -1 is
  // free to mean no result.
  if (!any || !(weights > 0)) return -1;
  return sum / weights;
}

// Takes two passes, first the weighted mean, then the weighted squared deviations from it. The sum
// isn't divided by the weights, so it grows with the patch. One pixel with w = 1 and d = 0.5 adds
// pi * 0.25 / ln 2 = 1.133.
double PictureProcessScaleSpace::Information(RasterImage* image, double cx, double cy, double theta, double a,
                                             double b) {
  const double mu = AvgCol(image, cx, cy, theta, a, b);
  // This also covers a null image, which the second pass would otherwise dereference.
  if (mu == -1) return 0;
  double bits = 0;
  ForEachPatchPixel(cx, cy, theta, a, b, [&](int32_t i, int32_t j, double w) {
    const double d = image->GetPixelGREY8(i, j) / 255.0 - mu;
    bits += w * igplugin::kPi * d * d / std::log(2.0);
  });
  return bits;
}

// hist must have room for 256 doubles. The bins are cleared before the visit, so an empty patch
// leaves zeros, and on success they sum to 1 up to rounding.
bool PictureProcessScaleSpace::Histo(RasterImage* image, double cx, double cy, double theta, double a, double b,
                                     double* hist) {
  if (!image) return true;
  if (!hist) return false;
  for (int k = 0; k < 256; ++k) hist[k] = 0;
  double weights = 0;
  const bool any = ForEachPatchPixel(cx, cy, theta, a, b, [&](int32_t i, int32_t j, double w) {
    hist[image->GetPixelGREY8(i, j)] += w;
    weights += w;
  });
  if (!any || !(weights > 0)) return false;
  for (int k = 0; k < 256; ++k) hist[k] /= weights;
  return true;
}
