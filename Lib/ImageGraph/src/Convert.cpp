#include "Convert.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/IFString.h"
#include "Platform/Numbers.h"

namespace imagegraph {

NumberView ViewNumber(IFData* source) {
  NumberView v;
  if (!source) return v;
  if (auto* p = dynamic_cast<IFByte*>(source)) {
    v.form = NumberView::Unsigned;
    v.u = p->value;
  } else if (auto* p = dynamic_cast<IFWord*>(source)) {
    v.form = NumberView::Unsigned;
    v.u = p->value;
  } else if (auto* p = dynamic_cast<IFDWord*>(source)) {
    v.form = NumberView::Unsigned;
    v.u = p->value;
  } else if (auto* p = dynamic_cast<IFQWord*>(source)) {
    v.form = NumberView::Unsigned;
    v.u = p->value;
  } else if (auto* p = dynamic_cast<IFFloat*>(source)) {
    v.form = NumberView::Floating;
    v.d = p->value;
  } else if (auto* p = dynamic_cast<IFDouble*>(source)) {
    v.form = NumberView::Floating;
    v.d = p->value;
  } else if (auto* p = dynamic_cast<IFMatrix*>(source)) {
    v.form = NumberView::Floating;
    v.d = p->GetSum();
  } else if (auto* p = dynamic_cast<IFString*>(source)) {
    v.form = NumberView::Text;
    // The view borrows the source's characters, so it must not outlive them. With length 0 the
    // form stays Text and the pointer null, which the parsers read as 0.
    v.text = p->length ? p->text : nullptr;
  }
  return v;
}

int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact in a double; every double below it truncates into range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t TruncToUInt64Bits(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // Values from 2^63 up do not fit a signed integer, so they are cast straight to unsigned.
  if (v >= 9223372036854775808.0) return static_cast<uint64_t>(v);
  // Negative values wrap: -1.5 truncates to -1 and becomes 2^64 - 1.
  return static_cast<uint64_t>(TruncToInt64(v));
}

float NarrowToFloat(double v) {
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
    // Values between FLT_MAX and the next power of two round to FLT_MAX under IEEE rules;
    // beyond that they overflow.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    // The limit is 2^128 - 2^103, halfway between FLT_MAX and 2^128. A tie rounds to even, here to
    // infinity, hence >= and not >.
    if (std::fabs(v) >= limit) return v > 0 ? INFINITY : -INFINITY;
    return v > 0 ? FLT_MAX : -FLT_MAX;
  }
  return static_cast<float>(v);
}

int64_t ParseDecimal(const wchar_t* text, int64_t lowest, int64_t highest) {
  if (!text) return 0;
  const wchar_t* p = text;
  while (*p == L' ' || (*p >= L'\t' && *p <= L'\r')) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  // Accumulate the magnitude, stopping once it passes every limit of interest.
  uint64_t magnitude = 0;
  bool huge = false;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    // Up to this bound, magnitude * 10 + 9 still fits in 64 bits. Once it is passed, the remaining
    // digits are skipped and the result is a range limit.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      huge = true;
      continue;
    }
    magnitude = magnitude * 10 + static_cast<uint64_t>(*p - L'0');
  }
  if (negative) {
    // Negating the lowest int64_t directly would overflow; adding 1 first gives 2^63 - 1, and the
    // final + 1 happens in unsigned arithmetic.
    const uint64_t limit = static_cast<uint64_t>(-(lowest + 1)) + 1;
    if (huge || magnitude >= limit) return lowest;
    return -static_cast<int64_t>(magnitude);
  }
  if (huge || magnitude > static_cast<uint64_t>(highest)) return highest;
  return static_cast<int64_t>(magnitude);
}

double ParseFloating(const wchar_t* text) {
  if (!text) return 0.0;
  return platform::WideToDouble(text);
}

bool ToLowBits(IFData* source, unsigned bits, uint64_t& out) {
  const NumberView v = ViewNumber(source);
  uint64_t value = 0;
  switch (v.form) {
    case NumberView::Unsigned:
      value = v.u;
      break;
    case NumberView::Floating:
      value = static_cast<uint64_t>(TruncToInt64(v.d));
      break;
    case NumberView::Text:
      // Text is clamped to the signed 32-bit range before the mask, even for 32 bits: "4000000000"
      // becomes 2147483647, whereas "-1" keeps all its low bits set.
      value = static_cast<uint64_t>(ParseDecimal(v.text, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
      break;
    case NumberView::None:
      return false;
  }
  // Out-of-range values wrap and do not saturate: 300 with 8 bits gives 44. Shifting by 64 would
  // be undefined, so that width skips the mask.
  out = bits >= 64 ? value : value & ((uint64_t{1} << bits) - 1);
  return true;
}

bool ToQWord(IFData* source, uint64_t& out) {
  const NumberView v = ViewNumber(source);
  switch (v.form) {
    case NumberView::Unsigned:
      out = v.u;
      return true;
    case NumberView::Floating:
      out = TruncToUInt64Bits(v.d);
      return true;
    case NumberView::Text:
      out = static_cast<uint64_t>(ParseDecimal(v.text, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max()));
      return true;
    case NumberView::None:
      break;
  }
  return false;
}

bool ToDouble(IFData* source, double& out) {
  const NumberView v = ViewNumber(source);
  switch (v.form) {
    case NumberView::Unsigned:
      // Integers above 2^53 may be rounded, as a double holds 53 significant bits.
      out = static_cast<double>(v.u);
      return true;
    case NumberView::Floating:
      out = v.d;
      return true;
    case NumberView::Text:
      out = ParseFloating(v.text);
      return true;
    case NumberView::None:
      break;
  }
  return false;
}

}  // namespace imagegraph
