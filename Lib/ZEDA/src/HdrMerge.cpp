// HDR merge: each photo's CIE lightness weighs its contribution to a pixel; the response
// curve turns the lightness and two colour-shifted lightness values into log2 exposures,
// whose weighted mean goes back through L*a*b* to RGB.
//
// Both passes run over blocks of rows on several threads (rows are independent; the sums of
// the mean are added up in row order afterwards, so the result does not depend on the
// threads). What a photo's colour contributes (its weight and three 8-bit levels) is worked out
// with the table forms of cbrt and exp2 and taken whenever the value lies clear of the
// rounding step of its level; the few others are worked out by the formulas themselves.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "FastMath.h"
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

// How far (in steps of the 8-bit level or weight) a value worked out through the tables must
// lie from a rounding step to be taken: its error stays below 1e-11 steps.
constexpr double kStepMargin = 1e-6;

// X / Xn, Y / Yn and Z / Zn as sums of one table entry per channel (within a few units in
// the last place of the matrix product), for the table forms below.
struct ColourTables {
  double x[3][256], y[3][256], z[3][256];
};

const ColourTables& GetColourTables() {
  static const ColourTables tables = [] {
    ColourTables t{};
    const double* dec = DecodeTable();
    const double mx[3] = {0.4124564, 0.3575761, 0.1804375}, my[3] = {0.2126729, 0.7151522, 0.072175},
                 mz[3] = {0.0193339, 0.119192, 0.9503041};
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) {
        t.x[c][v] = mx[c] * dec[v] / kXn;
        t.y[c][v] = my[c] * dec[v] / kYn;
        t.z[c][v] = mz[c] * dec[v] / kZn;
      }
    return t;
  }();
  return tables;
}

// f of the L*a*b* formulas through the table cbrt.
inline double LabFTable(double t, const fast::Tables& k) {
  return t > 0.008856 ? fast::Cbrt(t, k) : 7.787 * t + 16.0 / 116.0;
}

// True when t lies so close to the bend of f that a t a little different (the rounding of the
// table sums) may take the other branch.
inline bool NearBend(double t) { return std::fabs(t - 0.008856) < 1e-12; }

// The level of v as Quantise gives it, from t = 255 v + 0.5; -1 when t lies near a step.
inline int TableLevel(double t) {
  int64_t whole;
  if (!fast::ClearFloor(t, kStepMargin, whole)) return -1;
  return int(std::clamp<int64_t>(whole, 0, 255));
}

// The weight of lightness L (divided by 100) by the formulas.
LightnessWeight WeightOfLightness(double L) {
  if (L < 0.02) return {0, -1};
  if (L > 0.98) return {0, 1};
  const double q = (L - 0.5) / 0.1875;
  return {static_cast<uint8_t>(255 * std::pow(0.5, q * q)), 0};
}

LightnessWeight WeightExact(uint8_t r, uint8_t g, uint8_t b) {
  const double* dec = DecodeTable();
  const double Y = (0.2126729 * dec[r] + 0.7151522 * dec[g] + 0.072175 * dec[b]) / kYn;
  return WeightOfLightness(1.16 * LabF(Y) - 0.16);
}

bool operator==(LightnessWeight a, LightnessWeight b) { return a.weight == b.weight && a.end == b.end; }

// The weight class is a function of Y alone, the same over most cells of Y 1/65536 wide: per
// cell, the class when it is the same at both ends (widened by 1e-12 for the rounding of Y)
// and the cell does not hold the bell's peak (L = 0.5), else kMixedCell. Neighbouring steps of
// the weight lie more than 1e-4 apart in Y, so a cell holds at most one of them.
constexpr uint32_t kWeightCells = 65536;
constexpr uint16_t kMixedCell = 0xFFFF;

LightnessWeight WeightOfY(double Y) { return WeightOfLightness(1.16 * LabF(Y) - 0.16); }

const std::vector<uint16_t>& GetWeightCells() {
  static const std::vector<uint16_t> cells = [] {
    std::vector<uint16_t> c(kWeightCells);
    const double peak = std::pow((0.5 + 0.16) / 1.16, 3);
    for (uint32_t i = 0; i < kWeightCells; ++i) {
      const double lo = double(i) / kWeightCells - 1e-12, hi = double(i + 1) / kWeightCells + 1e-12;
      const LightnessWeight a = WeightOfY(lo);
      const bool same = a == WeightOfY(hi) && !(lo - 1e-9 <= peak && peak <= hi + 1e-9);
      c[i] = same ? uint16_t(a.weight | (a.end + 1) << 8) : kMixedCell;
    }
    return c;
  }();
  return cells;
}

// The table forms need these lookups.
struct FastKit {
  const ColourTables& colour = GetColourTables();
  const fast::Tables& math = fast::GetTables();
  const uint16_t* cells = GetWeightCells().data();
};

// Through the cell of Y; in a mixed cell through the table cbrt and exp2, and by the formulas
// where L or the weight lies near a step.
LightnessWeight WeightFast(uint8_t r, uint8_t g, uint8_t b, const FastKit& kit) {
  const ColourTables& c = kit.colour;
  const double Y = c.y[0][r] + c.y[1][g] + c.y[2][b];
  const double at = Y * kWeightCells;
  if (at >= 0 && at < kWeightCells) {
    const uint16_t cell = kit.cells[uint32_t(at)];
    if (cell != kMixedCell) return {uint8_t(cell & 255), int8_t((cell >> 8) - 1)};
  }
  const double L = 1.16 * LabFTable(Y, kit.math) - 0.16;
  if (NearBend(Y) || !(std::fabs(L - 0.02) > 1e-9 && std::fabs(L - 0.98) > 1e-9)) return WeightExact(r, g, b);
  if (L < 0.02) return {0, -1};
  if (L > 0.98) return {0, 1};
  const double q = (L - 0.5) * (1 / 0.1875);
  const double w = 255 * fast::Exp2(-(q * q), kit.math);
  int64_t whole;
  if (!fast::ClearFloor(w, kStepMargin, whole)) return WeightExact(r, g, b);
  return {uint8_t(whole), 0};
}

LabLevels LevelsExact(uint8_t r, uint8_t g, uint8_t b) {
  double L, A, B;
  SrgbToLab(r, g, b, L, A, B);
  return {uint8_t(Quantise(L)), uint8_t(Quantise(L + A / 5)), uint8_t(Quantise(L - B / 2))};
}

// Levels packed into one word (l | a << 8 | b << 16), which the loops unpack: a three-byte
// record returned by value went through the stack.
uint32_t Pack(LabLevels q) { return q.l | uint32_t(q.a) << 8 | uint32_t(q.b) << 16; }

// L = 1.16 fy - 0.16, L + a/5 = fx + 0.16 fy - 0.16 and L - b/2 = fz + 0.16 fy - 0.16.
uint32_t LevelsFast(uint8_t r, uint8_t g, uint8_t b, const FastKit& kit) {
  const ColourTables& c = kit.colour;
  const double X = c.x[0][r] + c.x[1][g] + c.x[2][b];
  const double Y = c.y[0][r] + c.y[1][g] + c.y[2][b];
  const double Z = c.z[0][r] + c.z[1][g] + c.z[2][b];
  const double fx = LabFTable(X, kit.math), fy = LabFTable(Y, kit.math), fz = LabFTable(Z, kit.math);
  const double common = 0.16 * fy - 0.16;
  const int l = TableLevel(255 * (fy + common) + 0.5), a = TableLevel(255 * (fx + common) + 0.5),
            bl = TableLevel(255 * (fz + common) + 0.5);
  if ((l | a | bl) < 0 || NearBend(X) || NearBend(Y) || NearBend(Z)) return Pack(LevelsExact(r, g, b));
  return uint32_t(l) | uint32_t(a) << 8 | uint32_t(bl) << 16;
}

// Weight 0..255 of a photo of exposure t at a pixel of that lightness class.
uint8_t PixelWeight(LightnessWeight w, double t, double tMin, double tMax) {
  if (w.end < 0) return t == tMax ? 255 : 0;
  if (w.end > 0) return t == tMin ? 255 : 0;
  return w.weight;
}

// Rows per block of the parallel loops: small enough to keep every thread busy to the end.
constexpr uint32_t kRowBlock = 8;

}  // namespace

LabLevels LabLevelsOf(uint8_t r, uint8_t g, uint8_t b, bool tables) {
  if (!tables) return LevelsExact(r, g, b);
  const uint32_t q = LevelsFast(r, g, b, FastKit());
  return {uint8_t(q), uint8_t(q >> 8), uint8_t(q >> 16)};
}

LightnessWeight LightnessWeightOf(uint8_t r, uint8_t g, uint8_t b, bool tables) {
  return tables ? WeightFast(r, g, b, FastKit()) : WeightExact(r, g, b);
}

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
    const double* curve = curveRed;
    const FastKit kit;
    const uint32_t threads = RowWorkers();

    // Pass 1: one 8-bit weight image per photo.
    std::vector<ImagePtr> weights;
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
      RasterImage& photo = *images[l];
      const double t = exposures[l];
      ParallelBlocks(H, kRowBlock, threads, [&](uint32_t from, uint32_t to) {
        std::vector<pixel_argb8> row(W);
        std::vector<uint8_t> wrow(W);
        for (uint32_t y = from; y < to; ++y) {
          photo.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
          for (uint32_t x = 0; x < W; ++x) {
            const pixel_argb8& p = row[x];
            wrow[x] = PixelWeight(WeightFast(p.r, p.g, p.b, kit), t, tMin, tMax);
          }
          w->SetHLine(wrow.data(), 0, int32_t(W) - 1, int32_t(y));
        }
      });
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

    // Pass 2, row by row over all photos. Each row keeps its sum and its extremes (in pixel
    // order, a value replacing the one before only when strictly beyond it, as one running
    // minimum and maximum over the image would), which are then taken in row order.
    std::vector<double> rowSums(H), rowMins(H), rowMaxes(H);
    ParallelBlocks(H, kRowBlock, threads, [&](uint32_t from, uint32_t to) {
      std::vector<pixel_argb8> rows(size_t(n) * W);
      std::vector<uint8_t> wrows(size_t(n) * W);
      std::vector<pixel_argbfp64> result(W);
      // The levels of each photo's previous colour: neighbouring pixels often share one.
      std::vector<uint32_t> lastColour(n), lastLevels(n);
      for (uint32_t y = from; y < to; ++y) {
        for (uint32_t l = 0; l < n; ++l) {
          images[l]->GetHLine(&rows[size_t(l) * W], 0, int32_t(W) - 1, int32_t(y));
          weights[l]->GetHLine(&wrows[size_t(l) * W], 0, int32_t(W) - 1, int32_t(y));
          lastColour[l] = ~0u;
        }
        double rowSum = 0;
        double rowMin = std::numeric_limits<double>::infinity(), rowMax = -rowMin;
        for (uint32_t x = 0; x < W; ++x) {
          uint32_t wsum = 0;
          double s1 = 0, s2 = 0, s3 = 0;
          for (uint32_t l = 0; l < n; ++l) {
            const pixel_argb8& p = rows[size_t(l) * W + x];
            const uint32_t colour = p.r | uint32_t(p.g) << 8 | uint32_t(p.b) << 16;
            if (colour != lastColour[l]) {
              lastColour[l] = colour;
              lastLevels[l] = LevelsFast(p.r, p.g, p.b, kit);
            }
            const uint32_t q = lastLevels[l];
            const double cl = curve[q & 255], ca = curve[(q >> 8) & 255], cb = curve[q >> 16];
            const uint32_t w = wrows[size_t(l) * W + x];
            wsum += w;
            s1 += (cl - logT[l]) * w;
            s2 += (ca - cl) * w;
            s3 += (cl - cb) * w;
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
          for (const double v : {vr, vg, vb}) {
            if (v < rowMin) rowMin = v;
            if (rowMax < v) rowMax = v;
          }
          rowSum += vr + vg + vb;
        }
        out.SetHLine(result.data(), 0, int32_t(W) - 1, int32_t(y));
        rowSums[y] = rowSum;
        rowMins[y] = rowMin;
        rowMaxes[y] = rowMax;
      }
    });
    midE = 0;
    for (uint32_t y = 0; y < H; ++y) {
      if (rowMins[y] < minE) minE = rowMins[y];
      if (maxE < rowMaxes[y]) maxE = rowMaxes[y];
      if (W > 0) midE += rowSums[y] / (3.0 * W);
    }
    if (H > 0) midE /= H;
    SendStatus(progress, L"Flushing Buffers");
    return true;
  } catch (const std::exception&) {
    SendStatus(progress, L"Flushing Buffers");
    return false;
  }
}
