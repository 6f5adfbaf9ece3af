// Local adaptive range compression: local minimum and maximum maps, a centre map that
// follows the local brightness, and the final shift of every pixel by its centre.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "Support.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

namespace zeda {

namespace {

// Compresses an image's brightness into a fixed number of stops, in place. LocalMinMax builds two
// maps of the darkest and brightest channel values around each pixel, and GaussianBlur smooths
// them. lagc averages these maps into one overall centre t, derives a centre per pixel from t and
// the local extremes, blurs that too, then rewrites the pixels as clamped offsets from their
// centres. Both window filters go row by row through a ring of 2r+1 horizontally filtered rows, so
// rows must be added in ascending order before a result row is formed.
constexpr uint32_t kMapSwapThreshold = 0x1000000;
// Radii beyond this are taken as this: the windows then span any image many times over.
constexpr double kMaxRadius = 1 << 20;

ImagePtr NewMap(uint32_t W, uint32_t H) {
  ImagePtr map(new_RasterImage());
  if (!map) return nullptr;
  map->m_SwapThreshold = kMapSwapThreshold;
  map->EnableCache(true);
  if (map->Create(W, H, Colormodel::GREYFP64) != 0) return nullptr;
  return map;
}

// The ring row of the window row `row` (rows are added in ascending order).
inline size_t Slot(int64_t row, int32_t r) {
  // The remainder keeps the sign of row, hence the second addition of n. With r = 1, n is 3: row
  // -1 goes to slot 2, and row 2 later overwrites it.
  const int64_t n = 2 * int64_t(r) + 1;
  return static_cast<size_t>(((row % n) + n) % n);
}

// A whole number of pixels from a radius: truncated toward zero, negative and not-a-number
// radii as 0.
int32_t Pixels(double radius) {
  // Written as a negated test so that not-a-number, which fails every comparison, also ends up
  // here.
  if (!(radius > 0)) return 0;
  // The limit is applied before the cast, since converting a double outside the int32_t range is
  // undefined.
  return static_cast<int32_t>(std::min(radius, kMaxRadius));
}

}  // namespace

bool LocalMinMax(RasterImage* source, RasterImage* minMap, RasterImage* maxMap, int32_t r) {
  if (!source || !minMap || !maxMap) return false;
  if (r < 0) r = 0;
  const uint32_t W = source->GetWidth(), H = source->GetHeight();
  for (RasterImage* map : {minMap, maxMap}) {
    map->m_SwapThreshold = kMapSwapThreshold;
    map->EnableCache(true);
    if (map->Create(W, H, Colormodel::GREYFP64) != 0) return false;
  }
  // An empty image succeeds with empty maps; the code below may assume at least one row and
  // column.
  if (W == 0 || H == 0) return true;
  try {
    const size_t span = 2 * size_t(r) + 1;
    std::vector<pixel_argbfp64> line(W + 2 * size_t(r));
    std::vector<double> lo(line.size()), hi(line.size());
    std::vector<double> ringMin(span * W), ringMax(span * W), outMin(W), outMax(W);
    // Horizontal minimum of min(r, g, b) and maximum of max(r, g, b) of source row y.
    auto addRow = [&](int64_t windowRow, int64_t sourceRow) {
      // line[i] holds column i - r, so the window centred on column x is line[x] to line[x + 2r].
      source->GetHLine(line.data(), -r, int32_t(W) - 1 + r, int32_t(sourceRow));
      for (size_t i = 0; i < line.size(); ++i) {
        const pixel_argbfp64& p = line[i];
        lo[i] = std::min({p.r, p.g, p.b});
        hi[i] = std::max({p.r, p.g, p.b});
      }
      double* mn = &ringMin[Slot(windowRow, r) * W];
      double* mx = &ringMax[Slot(windowRow, r) * W];
      for (uint32_t x = 0; x < W; ++x) {
        double a = lo[x], b = hi[x];
        for (size_t k = 1; k < span; ++k) {
          a = std::min(a, lo[x + k]);
          b = std::max(b, hi[x + k]);
        }
        mn[x] = a;
        mx[x] = b;
      }
    };
    // Window rows -r .. r-1 (the pixel access reflects rows outside the image).
    for (int64_t w = -r; w < r; ++w) addRow(w, w);
    for (uint32_t y = 0; y < H; ++y) {
      addRow(int64_t(y) + r, int64_t(y) + r);
      for (uint32_t x = 0; x < W; ++x) {
        // After addRow the ring holds exactly rows y-r to y+r. Slots are read in storage order, as
        // a minimum or maximum does not depend on order.
        double a = ringMin[x], b = ringMax[x];
        for (size_t k = 1; k < span; ++k) {
          a = std::min(a, ringMin[k * W + x]);
          b = std::max(b, ringMax[k * W + x]);
        }
        outMin[x] = a;
        outMax[x] = b;
      }
      minMap->SetHLine(outMin.data(), 0, int32_t(W) - 1, int32_t(y));
      maxMap->SetHLine(outMax.data(), 0, int32_t(W) - 1, int32_t(y));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool GaussianBlur(RasterImage* map, int32_t r) {
  // Nothing to blur counts as success, so lagc carries on with the unblurred map when the radius
  // is below one pixel.
  if (!map || r < 1) return true;
  const uint32_t W = map->GetWidth(), H = map->GetHeight();
  if (W == 0 || H == 0) return true;
  try {
    const size_t span = 2 * size_t(r) + 1;
    std::vector<double> kernel(span);
    double total = 0;
    for (int32_t k = -r; k <= r; ++k) {
      // 64-bit products are needed: at r = 1 << 20, 4 * k * k reaches 2^42.
      const int64_t k4 = 4 * int64_t(k) * k, r2 = int64_t(r) * r;
      // The weight halves at half the radius and falls to 1/16 at the edge: for r = 4, k = 2 gives
      // 0.5 and k = 4 gives 0.0625.
      kernel[size_t(k + r)] = std::pow(0.5, double(k4) / double(r2));
      total += kernel[size_t(k + r)];
    }
    // Weights summing to 1 keep a uniform area at its value.
    for (double& w : kernel) w /= total;
    std::vector<double> line(W + 2 * size_t(r)), ring(span * W), out(W);
    auto addRow = [&](int64_t windowRow, int64_t sourceRow) {
      map->GetHLine(line.data(), -r, int32_t(W) - 1 + r, int32_t(sourceRow));
      double* dst = &ring[Slot(windowRow, r) * W];
      for (uint32_t x = 0; x < W; ++x) {
        double s = 0;
        for (size_t k = 0; k < span; ++k) s += kernel[k] * line[x + k];
        dst[x] = s;
      }
    };
    // Loaded before the first SetHLine, because the blur writes back into the map it reads.
    for (int64_t w = -r; w < r; ++w) addRow(w, w);
    for (uint32_t y = 0; y < H; ++y) {
      // Rows below the image are read back reflected from the map, where the rows above
      // this one already hold blurred values.
      addRow(int64_t(y) + r, int64_t(y) + r);
      for (uint32_t x = 0; x < W; ++x) {
        double s = 0;
        // Unlike the minimum and maximum, each weight belongs to a distance, so the row has to be
        // looked up through Slot.
        for (int32_t k = -r; k <= r; ++k) s += kernel[size_t(k + r)] * ring[Slot(int64_t(y) + k, r) * W + x];
        out[x] = s;
      }
      map->SetHLine(out.data(), 0, int32_t(W) - 1, int32_t(y));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zeda

void lagc(RasterImage* image, double radius, uint32_t stops, double max, double min,
          uint32_t flags) {
  using namespace zeda;
  if (!image || stops == 0) return;
  // half is half the output range in input units: stops = 4 gives e = 0.25 and half = 2.
  const double e = 1.0 / stops, half = 0.5 / e;
  const uint32_t W = image->GetWidth(), H = image->GetHeight();
  // R2 is truncated separately and may differ from 2 * r: radius 2.5 gives r = 2 and R2 = 5.
  const int32_t r = Pixels(radius), R2 = Pixels(radius * 2.0);
  const bool wide = (flags & LDR_CENTER_WIDE_RANGE) != 0;
  try {
    ImagePtr minMap(new_RasterImage()), maxMap(new_RasterImage());
    // The early returns from here on come before the last loop, so a failed step leaves the pixels
    // unchanged.
    if (!minMap || !maxMap || !LocalMinMax(image, minMap.get(), maxMap.get(), r)) return;
    if (!GaussianBlur(minMap.get(), r) || !GaussianBlur(maxMap.get(), r)) return;
    ImagePtr centre = NewMap(W, H);
    if (!centre) return;

    std::vector<double> lo(W), hi(W), c(W);
    // The centre exposure of the whole image.
    double t = 0, sum = 0;
    uint64_t counted = 0;
    for (uint32_t y = 0; y < H; ++y) {
      minMap->GetHLine(lo.data(), 0, int32_t(W) - 1, int32_t(y));
      maxMap->GetHLine(hi.data(), 0, int32_t(W) - 1, int32_t(y));
      for (uint32_t x = 0; x < W; ++x) {
        // Normally t is the mean midpoint of the local ranges. Under the wide flag only pixels
        // whose local range exceeds stops count, each with the centre that puts its maximum at the
        // upper limit.
        if (!wide) {
          sum += (lo[x] + hi[x]) / 2;
          ++counted;
        } else if (hi[x] - half > lo[x] + half) {
          sum += hi[x] - half;
          ++counted;
        }
      }
    }
    // No pixel may qualify under the wide flag; t then places the image maximum given by the
    // caller at the upper limit.
    if (counted > 0)
      t = sum / double(counted);
    else
      t = wide ? max - half : 0;
    std::printf("\tDynamic Compression %lf-%lf => %d.0\n", min, max, int(stops));
    std::printf("\tCenter exposure at %lf\n", t);

    // The dark side's rule under the wide-range flag: only well above the image's minimum.
    auto darkAllowed = [&](double l) { return l - min > (max - min) * 0.1 && (l - t) * e < -0.5; };
    for (uint32_t y = 0; y < H; ++y) {
      minMap->GetHLine(lo.data(), 0, int32_t(W) - 1, int32_t(y));
      maxMap->GetHLine(hi.data(), 0, int32_t(W) - 1, int32_t(y));
      for (uint32_t x = 0; x < W; ++x) {
        // The centre leaves t only where a local extreme would be clipped. With stops = 4 and t =
        // 5, lo = 1 gives -1, so the centre becomes 3 and lo lands on -0.5. If both ends would
        // clip, the dark end wins here, the bright end under the wide flag.
        if (!wide) {
          if ((lo[x] - t) * e < -0.5)
            c[x] = lo[x] + half;
          else if ((hi[x] - t) * e > 0.5)
            c[x] = hi[x] - half;
          else
            c[x] = t;
        } else {
          if ((hi[x] - t) * e > 0.5) {
            c[x] = hi[x] - half;
          } else {
            c[x] = t;
            if (darkAllowed(lo[x])) c[x] = lo[x] + half;
          }
        }
      }
      centre->SetHLine(c.data(), 0, int32_t(W) - 1, int32_t(y));
    }
    if (!GaussianBlur(centre.get(), R2)) return;
    if (wide) {
      // Blurring pulls the centres away from the values that keep extremes in range. Each pass
      // sets those pixels again and blurs once more, while the others keep their blurred centre,
      // so the corrections spread smoothly into the surroundings.
      for (int pass = 0; pass < 5; ++pass) {
        for (uint32_t y = 0; y < H; ++y) {
          minMap->GetHLine(lo.data(), 0, int32_t(W) - 1, int32_t(y));
          maxMap->GetHLine(hi.data(), 0, int32_t(W) - 1, int32_t(y));
          centre->GetHLine(c.data(), 0, int32_t(W) - 1, int32_t(y));
          for (uint32_t x = 0; x < W; ++x) {
            if ((hi[x] - t) * e > 0.5)
              c[x] = hi[x] - half;
            else if (darkAllowed(lo[x]))
              c[x] = lo[x] + half;
          }
          centre->SetHLine(c.data(), 0, int32_t(W) - 1, int32_t(y));
        }
        if (!GaussianBlur(centre.get(), R2)) return;
      }
    }
    minMap.reset();
    maxMap.reset();

    std::vector<pixel_argbfp64> row(W);
    for (uint32_t y = 0; y < H; ++y) {
      image->GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
      centre->GetHLine(c.data(), 0, int32_t(W) - 1, int32_t(y));
      for (uint32_t x = 0; x < W; ++x) {
        double* channels[3] = {&row[x].r, &row[x].g, &row[x].b};
        // One centre serves all three channels, so their differences are only scaled by e unless
        // the clamp cuts in. With e = 0.25 and centre 3, a value of 4 becomes 0.25 and 6 is cut to
        // 0.5.
        for (double* v : channels) *v = std::clamp((*v - c[x]) * e, -0.5, 0.5);
      }
      image->SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    }
  } catch (const std::exception&) {
  }
}
