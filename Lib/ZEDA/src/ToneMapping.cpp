// Tone mapping: range compression onto [-0.5, 0.5], one tone operator, quantisation to 8 or
// 16 bits per channel.
#include <cmath>
#include <exception>
#include <vector>

#include "Support.h"
#include "ZEDA/ZEDA.h"

namespace zeda {

namespace {

// Global normalisation: [min, max] onto [-0.5, 0.5] with the exponent that puts the mean on
// 0. A constant image (no range) becomes mid grey; values beyond min (where the base of the
// power would be negative) clamp to black. min above max maps the other way round.
void Normalise(RasterImage& hdr, double min, double max, double mean) {
  const uint32_t W = hdr.GetWidth(), H = hdr.GetHeight();
  const double range = max - min;
  const bool flat = range == 0 || !std::isfinite(range);
  double m = flat ? 0.5 : (mean - min) / range;
  if (m < 0.01 || m > 0.99) m = 0.5;
  const double g = std::log(0.5) / std::log(m);
  std::vector<pixel_argbfp64> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    hdr.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    for (pixel_argbfp64& p : row) {
      double* channels[3] = {&p.r, &p.g, &p.b};
      for (double* v : channels) {
        if (flat) {
          *v = 0;
          continue;
        }
        double base = (*v - min) / range;
        if (base < 0) base = 0;
        *v = std::pow(base, g) - 0.5;
      }
    }
    hdr.SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
  }
}

// q = v * full + mid; 0 below half a step, full from the last half step, else rounded.
template <class T>
T QuantiseTone(double v, double full) {
  const double q = v * full + (full / 2);
  if (!(q >= 0.5)) return 0;
  if (q >= full - 0.5) return static_cast<T>(full);
  return static_cast<T>(q + 0.5);
}

bool ToLdr(RasterImage& hdr, double min, double max, double mean, uint32_t flags, RasterImage& out,
           ZedaProgress* progress, uint32_t swapThreshold) {
  const uint32_t W = hdr.GetWidth(), H = hdr.GetHeight();
  SendStatus(progress, L"Compressing");
  if (flags & LDR_LAGC)
    lagc(&hdr, 5.0, 8, max, min, flags);
  else
    Normalise(hdr, min, max, mean);

  if (flags & LDR_EQUALIZE)
    equalize(&hdr);
  else if (flags & LDR_TRANSFER)
    transfer(&hdr, LDR_TRANSFER);
  else if (flags & LDR_TRANSFER_ALT)
    transfer(&hdr, LDR_TRANSFER_ALT);
  else if (flags & LDR_SCURVE)
    scurve(&hdr);
  else if (flags & LDR_EXPONENTIAL)
    exponential(&hdr);

  SendStatus(progress, L"Downsampling");
  const bool sixteen = (flags & LDR_16BIT) != 0;
  out.Empty();
  out.m_SwapThreshold = swapThreshold;
  out.EnableCache(true);
  if (out.Create(W, H, sixteen ? Colormodel::RGB16 : Colormodel::RGB8) != 0) return false;
  std::vector<pixel_argbfp64> row(W);
  std::vector<pixel_argb16> row16(sixteen ? W : 0);
  std::vector<pixel_argb8> row8(sixteen ? 0 : W);
  for (uint32_t y = 0; y < H; ++y) {
    hdr.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    for (uint32_t x = 0; x < W; ++x) {
      const pixel_argbfp64& p = row[x];
      if (sixteen)
        row16[x] = {QuantiseTone<uint16_t>(p.b, 65535), QuantiseTone<uint16_t>(p.g, 65535),
                    QuantiseTone<uint16_t>(p.r, 65535), 0};
      else
        row8[x] = {QuantiseTone<uint8_t>(p.b, 255), QuantiseTone<uint8_t>(p.g, 255),
                   QuantiseTone<uint8_t>(p.r, 255), 0};
    }
    if (sixteen)
      out.SetHLine(row16.data(), 0, int32_t(W) - 1, int32_t(y));
    else
      out.SetHLine(row8.data(), 0, int32_t(W) - 1, int32_t(y));
  }
  return true;
}

}  // namespace

}  // namespace zeda

bool ComputeLDR(RasterImage& hdr, double min, double max, double mean, uint32_t flags,
                RasterImage& out, ZedaProgress* progress) {
  try {
    return zeda::ToLdr(hdr, min, max, mean, flags, out, progress, 0x4000000);
  } catch (const std::exception&) {
    return false;
  }
}

bool ComputeLDR(RasterImage* hdr, double min, double max, double mean, uint32_t flags,
                RasterImage* out, ZedaProgress* progress) {
  if (!hdr || !out) return false;
  try {
    return zeda::ToLdr(*hdr, min, max, mean, flags, *out, progress, 0x8000000);
  } catch (const std::exception&) {
    return false;
  }
}
