#pragma once
// Internal: how the number kinds read a source value of another kind.
#include <cstdint>

class IFData;

namespace imagegraph {

// The value of a source as the number kinds see it.
struct NumberView {
  enum Form { None, Unsigned, Floating, Text } form = None;
  uint64_t u = 0;                  // Byte, Word, DWord, QWord
  double d = 0.0;                  // Float, Double, Matrix (its sum)
  const wchar_t* text = nullptr;   // String (null when it has no text)
};

// Classifies a source by its class; None for null and for kinds that are no number.
NumberView ViewNumber(IFData* source);

// Floating value to a signed 64-bit integer, truncating toward zero; NaN gives 0 and values
// beyond the range give its nearest limit.
int64_t TruncToInt64(double v);
// Floating value to unsigned 64 bits as the QWord kind stores it: from 2^63 up the unsigned
// value (saturating at 2^64 - 1), below that the signed value modulo 2^64; NaN gives 0.
uint64_t TruncToUInt64Bits(double v);
// f64 to f32, rounding; values beyond the f32 range become infinities.
float NarrowToFloat(double v);

// Decimal text as a signed integer of the given range: leading white space, an optional
// sign, digits up to the first other character; no digits give 0, values beyond the range
// its nearest limit. Null text gives 0.
int64_t ParseDecimal(const wchar_t* text, int64_t lowest, int64_t highest);
// Floating-point text in the "C" rules (fraction, exponent); null or no number gives 0.
double ParseFloating(const wchar_t* text);

// Integer kinds (Byte, Word, DWord) from any number source: the low `bits` bits of the
// value as the conversion table gives it. False when the source is no number.
bool ToLowBits(IFData* source, unsigned bits, uint64_t& out);
// QWord from any number source.
bool ToQWord(IFData* source, uint64_t& out);
// Double (and, rounded, Float) from any number source.
bool ToDouble(IFData* source, double& out);

}  // namespace imagegraph
