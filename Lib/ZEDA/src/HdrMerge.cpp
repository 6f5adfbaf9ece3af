// HDR merge: each photo's CIE lightness weighs its contribution to a pixel; the response
// curve turns the lightness and two colour-shifted lightness values into log2 exposures,
// whose weighted mean goes back through L*a*b* to RGB.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "Support.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

namespace zeda {

namespace {

// sRGB primaries with the D65 white.
constexpr double kXn = 0.95047, kYn = 1.0000001, kZn = 1.08883;
constexpr uint32_t kSwapThreshold = 0x4000000;

double SrgbDecode(double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; }
double SrgbEncode(double c) {
  return c > 0.0031308 ? 1.055 * std::pow(c, 1.0 / 2.4) - 0.055 : 12.92 * c;
}
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
double LabFInv(double u) {
  const double u3 = u * u * u;
  return u3 > 0.008856 ? u3 : (u - 16.0 / 116.0) / 7.787;
}

// The decoded (linear) value of every 8-bit channel level.
const double* DecodeTable() {
  static const auto table = [] {
    std::vector<double> t(256);
    for (int v = 0; v < 256; ++v) t[v] = SrgbDecode(v / 255.0);
    return t;
  }();
  return table.data();
}

// Level 0..255 of a value in 0..1: below half a step 0, from the last half step 255.
uint32_t Quantise(double v) {
  if (!(v >= 0.5 / 255)) return 0;
  if (v >= 254.5 / 255) return 255;
  return static_cast<uint32_t>(255 * v + 0.5);
}

// Weight 0..255 of a pixel of lightness L (divided by 100) in a photo of exposure t.
uint8_t PixelWeight(double L, double t, double tMin, double tMax) {
  if (L < 0.02) return t == tMax ? 255 : 0;
  if (L > 0.98) return t == tMin ? 255 : 0;
  const double q = (L - 0.5) / 0.1875;
  return static_cast<uint8_t>(255 * std::pow(0.5, q * q));
}

struct ImageDeleter {
  void operator()(RasterImage* image) const { delete_RasterImage(image); }
};
using ImagePtr = std::unique_ptr<RasterImage, ImageDeleter>;

}  // namespace

void SrgbToLab(uint8_t r, uint8_t g, uint8_t b, double& L, double& A, double& B) {
  const double* dec = DecodeTable();
  const double R = dec[r], G = dec[g], Bl = dec[b];
  const double X = (0.4124564 * R + 0.3575761 * G + 0.1804375 * Bl) / kXn;
  const double Y = (0.2126729 * R + 0.7151522 * G + 0.072175 * Bl) / kYn;
  const double Z = (0.0193339 * R + 0.119192 * G + 0.9503041 * Bl) / kZn;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  L = 1.16 * fy - 0.16;
  A = 5 * (fx - fy);
  B = 2 * (fy - fz);
}

void LabToSrgb(double L, double A, double B, double& r, double& g, double& b) {
  const double fy = (L + 0.16) / 1.16;
  const double fx = fy + A / 5;
  const double fz = fy - B / 2;
  const double X = kXn * LabFInv(fx), Y = kYn * LabFInv(fy), Z = kZn * LabFInv(fz);
  r = SrgbEncode(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z);
  g = SrgbEncode(-0.969266 * X + 1.8760108 * Y + 0.041556 * Z);
  b = SrgbEncode(0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z);
}

}  // namespace zeda

bool ComputeHDR(RasterImage** images, double* exposures, uint32_t count, double* const curveRed,
                double* const /*curveGreen*/, double* const /*curveBlue*/, uint32_t /*flags*/,
                RasterImage& out, double& minE, double& maxE, double& midE,
                ZedaProgress* progress) {
  using namespace zeda;
  if (!images || !exposures || !curveRed) return false;
  const uint32_t n = CompactSeries(images, exposures, count);
  if (n == 0) return false;
  const uint32_t W = images[0]->GetWidth(), H = images[0]->GetHeight();
  for (uint32_t l = 1; l < n; ++l)
    if (images[l]->GetWidth() != W || images[l]->GetHeight() != H) {
      SendStatus(progress, L"Non-corresponding image dimensions.");
      return false;
    }
  if (!ExposuresUsable(exposures, n)) return false;

  try {
    SendStatus(progress, L"Preparing tone mapping");
    const double tMin = *std::min_element(exposures, exposures + n);
    const double tMax = *std::max_element(exposures, exposures + n);
    const double* dec = DecodeTable();
    const double* curve = curveRed;

    // Pass 1: one 8-bit weight image per photo.
    std::vector<ImagePtr> weights;
    std::vector<pixel_argb8> row(W);
    std::vector<uint8_t> wrow(W);
    for (uint32_t l = 0; l < n; ++l) {
      ImagePtr w(new_RasterImage());
      if (w) {
        w->m_SwapThreshold = kSwapThreshold;
        w->EnableCache(true);
      }
      if (!w || w->Create(W, H, Colormodel::GREY8) != 0) {
        SendStatus(progress, L"Flushing Buffers");
        return false;
      }
      for (uint32_t y = 0; y < H; ++y) {
        images[l]->GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
        for (uint32_t x = 0; x < W; ++x) {
          const pixel_argb8& p = row[x];
          const double Y = (0.2126729 * dec[p.r] + 0.7151522 * dec[p.g] + 0.072175 * dec[p.b]) / kYn;
          wrow[x] = PixelWeight(1.16 * LabF(Y) - 0.16, exposures[l], tMin, tMax);
        }
        w->SetHLine(wrow.data(), 0, int32_t(W) - 1, int32_t(y));
      }
      weights.push_back(std::move(w));
      wchar_t text[64];
      std::swprintf(text, 64, L"Pass 1: Image %d done", int(l + 1));
      SendStatus(progress, text);
    }

    // The log2 exposure range that the curve spans over the series.
    std::vector<double> logT(n);
    double lo = 0, hi = 0;
    for (uint32_t l = 0; l < n; ++l) {
      logT[l] = Log2Exposure(exposures[l]);
      const double a = curve[0] - logT[l], b = curve[255] - logT[l];
      lo = l == 0 ? a : std::min(lo, a);
      hi = l == 0 ? b : std::max(hi, b);
    }
    const double range = hi - lo;
    // A curve without range maps everything onto lo instead of dividing by zero.
    const bool ranged = range != 0 && std::isfinite(range);

    SendStatus(progress, L"Computing HDR");
    out.Empty();
    out.m_SwapThreshold = kSwapThreshold;
    out.EnableCache(true);
    if (out.Create(W, H, Colormodel::ARGBFP64) != 0) {
      SendStatus(progress, L"Flushing Buffers");
      out.Empty();
      return false;
    }

    // Pass 2, row by row over all photos.
    std::vector<pixel_argb8> rows(size_t(n) * W);
    std::vector<uint8_t> wrows(size_t(n) * W);
    std::vector<pixel_argbfp64> result(W);
    midE = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t l = 0; l < n; ++l) {
        images[l]->GetHLine(&rows[size_t(l) * W], 0, int32_t(W) - 1, int32_t(y));
        weights[l]->GetHLine(&wrows[size_t(l) * W], 0, int32_t(W) - 1, int32_t(y));
      }
      double rowSum = 0;
      for (uint32_t x = 0; x < W; ++x) {
        uint32_t wsum = 0;
        double s1 = 0, s2 = 0, s3 = 0;
        for (uint32_t l = 0; l < n; ++l) {
          const pixel_argb8& p = rows[size_t(l) * W + x];
          double L, A, B;
          SrgbToLab(p.r, p.g, p.b, L, A, B);
          const uint32_t iL = Quantise(L), iA = Quantise(L + A / 5), iB = Quantise(L - B / 2);
          const uint32_t w = wrows[size_t(l) * W + x];
          wsum += w;
          s1 += (curve[iL] - logT[l]) * w;
          s2 += (curve[iA] - curve[iL]) * w;
          s3 += (curve[iL] - curve[iB]) * w;
        }
        if (wsum > 0) {
          s1 /= wsum;
          s2 /= wsum;
          s3 /= wsum;
        }
        double Ln = 0, An = 0, Bn = 0;
        if (ranged) {
          Ln = (s1 - lo) / range;
          An = (s2 / range) * 5;
          Bn = (s3 / range) * 2;
        }
        double c[3];
        LabToSrgb(Ln, An, Bn, c[0], c[1], c[2]);
        const double vr = range * c[0] + lo, vg = range * c[1] + lo, vb = range * c[2] + lo;
        result[x] = {vb, vg, vr, 1.0};
        minE = std::min({minE, vr, vg, vb});
        maxE = std::max({maxE, vr, vg, vb});
        rowSum += vr + vg + vb;
      }
      out.SetHLine(result.data(), 0, int32_t(W) - 1, int32_t(y));
      if (W > 0) midE += rowSum / (3.0 * W);
    }
    if (H > 0) midE /= H;
    SendStatus(progress, L"Flushing Buffers");
    return true;
  } catch (const std::exception&) {
    SendStatus(progress, L"Flushing Buffers");
    return false;
  }
}
