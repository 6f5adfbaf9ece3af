// Tone mapping: range compression onto [-0.5, 0.5], one tone operator, quantisation to 8 or
// 16 bits per channel.
//
// Every stage runs over blocks of rows on several threads. Without local compression and
// without `equalize` (which need the whole image first), on an image of doubles, every value
// is mapped on its own: compression and operator run in one pass, the power of the
// compression and the table curves taken in their table forms wherever the value they lead to
// lies clear of a rounding step of the output depth (and by the formulas otherwise), so the
// output levels are those of the formulas.
#include <cmath>
#include <exception>
#include <vector>

#include "FastMath.h"
#include "Support.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

namespace zeda {

namespace {

constexpr uint32_t kRowBlock = 8;

// How far (in output steps) a level worked out through the table forms must lie from a
// rounding step to be taken: they are within 1e-13 of the formulas, which moves a 16-bit level
// by less than 1e-7 steps through any of the tone operators (whose slopes stay below 4 where
// a level is not saturated).
constexpr double kStepMargin = 1e-6;

// The global normalisation: [min, max] onto [-0.5, 0.5] with the exponent that puts the mean
// on 0. A constant image (no range) becomes mid grey; values beyond min (where the base of the
// power would be negative) clamp to black. min above max maps the other way round.
class Normalisation {
 public:
  Normalisation(double min, double max, double mean) : m_Min(min), m_Range(max - min), m_Inverse(1 / m_Range) {
    m_Flat = m_Range == 0 || !std::isfinite(m_Range);
    double m = m_Flat ? 0.5 : (mean - min) / m_Range;
    if (m < 0.01 || m > 0.99) m = 0.5;
    m_G = std::log(0.5) / std::log(m);
  }
  double Exact(double v) const { return m_Flat ? 0 : std::pow(Base(v), m_G) - 0.5; }
  // Within 1e-13 of Exact (through the table power and a product instead of the quotient).
  double Approx(double v, const fast::Tables& k) const {
    if (m_Flat) return 0;
    const double base = (v - m_Min) * m_Inverse;
    return fast::Pow(base < 0 ? 0 : base, m_G, k) - 0.5;
  }

 private:
  double Base(double v) const {
    const double base = (v - m_Min) / m_Range;
    return base < 0 ? 0 : base;
  }
  double m_Min, m_Range, m_Inverse, m_G = 1;
  bool m_Flat;
};

// The tone operator that works value by value.
enum class Operator { None, TransferA, TransferB, SCurve, Exponential };

// The operator's value by its formulas (exact) or with the table curves' Approx.
double Apply(Operator op, double v, bool exact) {
  switch (op) {
    case Operator::TransferA:
      return exact ? TransferValue(LDR_TRANSFER, v) : TransferValueApprox(LDR_TRANSFER, v);
    case Operator::TransferB:
      return exact ? TransferValue(LDR_TRANSFER_ALT, v) : TransferValueApprox(LDR_TRANSFER_ALT, v);
    case Operator::SCurve: return SCurveValue(v);
    case Operator::Exponential: return ExponentialValue(v);
    case Operator::None: break;
  }
  return v;
}

// The first of the operator bits decides; `equalize` is not among these (it needs the mean).
Operator OperatorOf(uint32_t flags) {
  if (flags & LDR_TRANSFER) return Operator::TransferA;
  if (flags & LDR_TRANSFER_ALT) return Operator::TransferB;
  if (flags & LDR_SCURVE) return Operator::SCurve;
  if (flags & LDR_EXPONENTIAL) return Operator::Exponential;
  return Operator::None;
}

// Compression and operator go value by value in one pass when no stage needs the whole image
// and the image keeps doubles as they are: in any other model every stage's values are
// rounded to the model when they are written back, and the next stage reads the rounded ones.
bool ValueByValue(RasterImage& hdr, uint32_t flags) {
  return !(flags & LDR_LAGC) && !(flags & LDR_EQUALIZE) && hdr.GetColormodel() == Colormodel::ARGBFP64;
}

// q = v * full + mid; 0 below half a step, full from the last half step, else rounded.
template <class T>
T QuantiseTone(double v, double full) {
  const double q = v * full + (full / 2);
  if (!(q >= 0.5)) return 0;
  if (q >= full - 0.5) return static_cast<T>(full);
  return static_cast<T>(q + 0.5);
}

// True when every q within kStepMargin of `q` quantises as q does.
bool LevelClear(double q, double full) {
  if (q >= full - 0.5 + kStepMargin || q < 0.5 - kStepMargin) return true;
  return fast::FarFromInteger(q + 0.5, kStepMargin);
}

// Compression and operator of one value, for an output of `full` steps.
struct ToneChain {
  Normalisation normalisation;
  Operator op;
  double full;
  const fast::Tables& k;

  double operator()(double v) const {
    const double t = Apply(op, normalisation.Approx(v, k), false);
    if (LevelClear(t * full + full / 2, full)) return t;
    return Apply(op, normalisation.Exact(v), true);
  }
};

// Calls f(row, y) for every row of the image on several threads, f changing the row's values;
// writes the rows back when `writeBack`.
template <class F>
void EachRow(RasterImage& image, bool writeBack, const F& f) {
  const uint32_t W = image.GetWidth(), H = image.GetHeight();
  ParallelBlocks(H, kRowBlock, RowWorkers(), [&](uint32_t from, uint32_t to) {
    std::vector<pixel_argbfp64> row(W);
    for (uint32_t y = from; y < to; ++y) {
      image.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
      f(row, y);
      if (writeBack) image.SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    }
  });
}

template <class F>
void MapValues(std::vector<pixel_argbfp64>& row, const F& f) {
  for (pixel_argbfp64& p : row) {
    p.r = f(p.r);
    p.g = f(p.g);
    p.b = f(p.b);
  }
}

// Quantises a row of tone values into `out` row y.
void QuantiseRow(const std::vector<pixel_argbfp64>& row, bool sixteen, RasterImage& out, uint32_t y) {
  const uint32_t W = uint32_t(row.size());
  if (sixteen) {
    std::vector<pixel_argb16> row16(W);
    for (uint32_t x = 0; x < W; ++x) {
      const pixel_argbfp64& p = row[x];
      row16[x] = {QuantiseTone<uint16_t>(p.b, 65535), QuantiseTone<uint16_t>(p.g, 65535),
                  QuantiseTone<uint16_t>(p.r, 65535), 0};
    }
    out.SetHLine(row16.data(), 0, int32_t(W) - 1, int32_t(y));
  } else {
    std::vector<pixel_argb8> row8(W);
    for (uint32_t x = 0; x < W; ++x) {
      const pixel_argbfp64& p = row[x];
      row8[x] = {QuantiseTone<uint8_t>(p.b, 255), QuantiseTone<uint8_t>(p.g, 255), QuantiseTone<uint8_t>(p.r, 255), 0};
    }
    out.SetHLine(row8.data(), 0, int32_t(W) - 1, int32_t(y));
  }
}

bool MakeOutput(RasterImage& hdr, bool sixteen, RasterImage& out, uint32_t swapThreshold) {
  out.Empty();
  out.m_SwapThreshold = swapThreshold;
  out.EnableCache(true);
  return out.Create(hdr.GetWidth(), hdr.GetHeight(), sixteen ? Colormodel::RGB16 : Colormodel::RGB8) == 0;
}

// ComputeLDR: the image is rewritten in place by the compression and the operator, then
// quantised.
bool ToLdr(RasterImage& hdr, double min, double max, double mean, uint32_t flags, RasterImage& out,
           ZedaProgress* progress, uint32_t swapThreshold) {
  const bool sixteen = (flags & LDR_16BIT) != 0;
  SendStatus(progress, L"Compressing");
  if (ValueByValue(hdr, flags)) {
    const ToneChain chain{Normalisation(min, max, mean), OperatorOf(flags), sixteen ? 65535.0 : 255.0,
                          fast::GetTables()};
    EachRow(hdr, true, [&](std::vector<pixel_argbfp64>& row, uint32_t) { MapValues(row, chain); });
  } else {
    if (flags & LDR_LAGC) {
      lagc(&hdr, 5.0, 8, max, min, flags);
    } else {
      const Normalisation normalisation(min, max, mean);
      EachRow(hdr, true, [&](std::vector<pixel_argbfp64>& row, uint32_t) {
        MapValues(row, [&](double v) { return normalisation.Exact(v); });
      });
    }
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
  }

  SendStatus(progress, L"Downsampling");
  if (!MakeOutput(hdr, sixteen, out, swapThreshold)) return false;
  EachRow(hdr, false, [&](std::vector<pixel_argbfp64>& row, uint32_t y) { QuantiseRow(row, sixteen, out, y); });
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

bool ComputeLDRKeepingHDR(RasterImage& hdr, double min, double max, double mean, uint32_t flags,
                          RasterImage& out, uint32_t swapThreshold, ZedaProgress* progress) {
  using namespace zeda;
  try {
    if (!ValueByValue(hdr, flags)) {
      RasterImage copy(hdr);
      if (copy.GetWidth() != hdr.GetWidth() || copy.GetHeight() != hdr.GetHeight()) return false;
      return ToLdr(copy, min, max, mean, flags, out, progress, swapThreshold);
    }
    // One pass: each row's tone values go straight into the output.
    const bool sixteen = (flags & LDR_16BIT) != 0;
    SendStatus(progress, L"Compressing");
    SendStatus(progress, L"Downsampling");
    if (!MakeOutput(hdr, sixteen, out, swapThreshold)) return false;
    const ToneChain chain{Normalisation(min, max, mean), OperatorOf(flags), sixteen ? 65535.0 : 255.0,
                          fast::GetTables()};
    EachRow(hdr, false, [&](std::vector<pixel_argbfp64>& row, uint32_t y) {
      MapValues(row, chain);
      QuantiseRow(row, sixteen, out, y);
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
