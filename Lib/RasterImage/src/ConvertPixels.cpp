// Pixel format conversion between the fourteen storage formats. One selection per call,
// then a loop written (by the templates below) for that one pair of formats and orders.
#include "ConvertPixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(RASTERIMAGE_NO_SHUFFLE)
#include <immintrin.h>
// Gates the byte-shuffle paths at build time. The functions that use them carry their own target
// attribute, so the rest of the file still compiles for the baseline instruction set, and
// HaveByteShuffle decides at run time. Without this macro the plain template loops do the same
// conversions.
#define RASTERIMAGE_SHUFFLE 1
#endif

namespace rasterimage {
namespace {

enum class Kind { Bilevel, Grey, RGB, ARGB, RGBA };
// These values index the place tables in Fmt::pos. The loops over c < 3 rely on the three colours
// coming first and alpha being last.
enum Ch { R = 0, G = 1, B = 2, A = 3 };

// Compile-time description of one storage format; no object of it is ever made. The loops take it
// as a template argument, so each choice of format is settled by if constexpr and costs nothing
// per pixel.
template <class T, Kind K, bool WhiteIsSet = true>
struct Fmt {
  using type = T;
  static constexpr Kind kind = K;
  static constexpr bool whiteIsSet = WhiteIsSet;
  // The value 4 that a bilevel format gets here is not read: BilevelRun uses the count of the
  // value side only, because bilevel pixels are packed eight to a byte.
  static constexpr int channels = K == Kind::Grey ? 1 : K == Kind::RGB ? 3 : 4;
  static constexpr bool hasAlpha = K == Kind::ARGB || K == Kind::RGBA;
  static constexpr bool colour = K == Kind::RGB || K == Kind::ARGB || K == Kind::RGBA;
  // Place of channel c in a pixel for the given order flag.
  template <bool Order>
  static constexpr int pos(int c) {
    // The result counts channels, not bytes, so callers multiply by the channel size: green of a
    // 16-bit RGB pixel is at place 1, byte 2. RGB answers -1 for alpha, so hasAlpha has to be
    // tested before asking for A.
    if constexpr (K == Kind::RGB) {
      constexpr int set[4] = {2, 1, 0, -1}, clear[4] = {0, 1, 2, -1};
      return Order ? set[c] : clear[c];
    } else if constexpr (K == Kind::ARGB) {
      constexpr int set[4] = {2, 1, 0, 3}, clear[4] = {1, 2, 3, 0};
      return Order ? set[c] : clear[c];
    } else {
      constexpr int set[4] = {3, 2, 1, 0}, clear[4] = {0, 1, 2, 3};
      return Order ? set[c] : clear[c];
    }
  }
};

using BilevelWhite = Fmt<uint8_t, Kind::Bilevel, true>;
using BilevelBlack = Fmt<uint8_t, Kind::Bilevel, false>;
using Grey8 = Fmt<uint8_t, Kind::Grey>;
using Grey16 = Fmt<uint16_t, Kind::Grey>;
using GreyF32 = Fmt<float, Kind::Grey>;
using GreyF64 = Fmt<double, Kind::Grey>;
using Rgb8 = Fmt<uint8_t, Kind::RGB>;
using Rgb16 = Fmt<uint16_t, Kind::RGB>;
using Argb8 = Fmt<uint8_t, Kind::ARGB>;
using Argb16 = Fmt<uint16_t, Kind::ARGB>;
using ArgbF32 = Fmt<float, Kind::ARGB>;
using ArgbF64 = Fmt<double, Kind::ARGB>;
using Rgba8 = Fmt<uint8_t, Kind::RGBA>;
using Rgba16 = Fmt<uint16_t, Kind::RGBA>;

// The value of white and of an opaque alpha in each channel type. Floating-point channels count 1
// as full.
template <class T>
constexpr T FullScale() {
  if constexpr (std::is_same_v<T, uint8_t>) return 255;
  else if constexpr (std::is_same_v<T, uint16_t>) return 65535;
  else return T(1);
}

template <class T>
inline T Load(const uint8_t* p) {
  // Copying through memcpy allows a channel to start at any byte address and avoids reading the
  // bytes through a pointer of another type.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Float to 8 or 16 bits: below half a step 0, from the last half step full scale, else
// rounded; a NaN gives 0.
inline uint8_t FloatTo8(double x) {
  // The test is a negated >= so that a NaN, for which every comparison is false, leaves here.
  // Together with the next test it keeps the cast in range, since casting a NaN or an oversized
  // value to an integer is undefined. Example: 0.5 gives 127.5 + 0.5 = 128.
  if (!(x >= 0.00196078431372549)) return 0;
  if (x >= 0.9980392156862745) return 255;
  return static_cast<uint8_t>(x * 255.0 + 0.5);
}
inline uint16_t FloatTo16(double x) {
  // The limits are half a step of the 16-bit scale, 0.5 / 65535 and 65534.5 / 65535.
  if (!(x >= 7.629510948348211e-06)) return 0;
  if (x >= 0.9999923704890517) return 65535;
  return static_cast<uint16_t>(x * 65535.0 + 0.5);
}

// Depth rule: one channel value from type S into type D.
template <class S, class D>
inline D Depth(S v) {
  // Equal types pass through untouched, so floating-point values outside 0..1 are kept; the same
  // holds between float and double below. Only the step to an integer type clamps.
  if constexpr (std::is_same_v<S, D>) {
    return v;
  } else if constexpr (std::is_same_v<S, uint8_t>) {
    // Multiplying by 257 repeats the byte in both halves: 0xAB becomes 0xABAB and 255 becomes
    // 65535. Going back with the shift below returns the original byte.
    if constexpr (std::is_same_v<D, uint16_t>) return static_cast<uint16_t>(v * 257u);
    else if constexpr (std::is_same_v<D, float>) return static_cast<float>(v * 0.003921568859368563);
    else return v * 0.00392156862745098;
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    // Takes the high byte without rounding, so 0x12FF becomes 0x12.
    if constexpr (std::is_same_v<D, uint8_t>) return static_cast<uint8_t>(v >> 8);
    else if constexpr (std::is_same_v<D, float>) return static_cast<float>(v * 1.5259021893143654e-05);
    else return v * 1.5259021896696422e-05;
  } else {
    const double x = static_cast<double>(v);
    if constexpr (std::is_same_v<D, uint8_t>) return FloatTo8(x);
    else if constexpr (std::is_same_v<D, uint16_t>) return FloatTo16(x);
    else return static_cast<D>(x);
  }
}

// Grey rule: grey value of type D from a colour pixel of format SF (channels already read).
template <class SF, class D, bool SO>
inline D GreyOf(typename SF::type r, typename SF::type g, typename SF::type b) {
  using S = typename SF::type;
  if constexpr (std::is_same_v<S, uint8_t>) {
    // The weights are 3/8, 4/8 and 1/8, scaled so that white gives 32 * 8 * 255 = 65280. Adding s
    // / 256 stretches that to exactly 65535, and a pixel with three equal channels v gives 257 *
    // v, hence v again in 8 bits. Example: r 200, g 100, b 50 gives s = 33600, then 33731 in 16
    // bits or 131 in 8 bits.
    const uint32_t s = 32u * (3u * r + 4u * g + b);
    if constexpr (std::is_same_v<D, uint16_t>) return static_cast<uint16_t>(s + s / 256);
    else if constexpr (std::is_same_v<D, uint8_t>) return static_cast<uint8_t>((s + s / 256) >> 8);
    else if constexpr (std::is_same_v<D, float>) return static_cast<float>(s * 1.5318628356908448e-05);
    else return s * 1.5318627450980392e-05;
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    // White gives 8192 * 8 * 65535 = 4294901760, which still fits in 32 unsigned bits; larger
    // weights would wrap. Three equal channels v give v * 65536, so the shift by 16 returns v
    // exactly.
    const uint32_t s = 8192u * (3u * r + 4u * g + b);
    if constexpr (std::is_same_v<D, uint16_t>) return static_cast<uint16_t>(s >> 16);
    else if constexpr (std::is_same_v<D, uint8_t>) return static_cast<uint8_t>(s >> 24);
    else if constexpr (std::is_same_v<D, float>) return static_cast<float>(s * 2.3283419636754843e-10);
    else return s * 2.3283419642175937e-10;
  } else {
    // The green term plus the term stored just before green, then the one just after.
    auto sum = [](double r_, double g_, double b_, double wr, double wg, double wb) {
      // Floating-point addition is not associative, so the grouping is part of the result: the
      // same colour stored in the other channel order may differ in the last bit. Regrouping the
      // terms would change outputs.
      return SO ? (wg * g_ + wb * b_) + wr * r_ : (wg * g_ + wr * r_) + wb * b_;
    };
    const double rd = r, gd = g, bd = b;
    // Sums from float sources are narrowed back to float before the thresholds and the rounding
    // below, which can decide a value lying very close to a half step.
    constexpr bool single = std::is_same_v<S, float>;
    if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
      const double s = sum(rd, gd, bd, 0.375, 0.5, 0.125);
      return static_cast<D>(s);
    } else if constexpr (std::is_same_v<D, uint16_t>) {
      // The three weights are already multiplied by 65535, and by 255 in the 8-bit branch, so the
      // sum is in destination steps. The tests then work as in FloatTo16: a NaN gives 0, and
      // values beyond either end are clamped before the cast.
      double s = sum(rd, gd, bd, 24575.625, 32767.5, 8191.875);
      if (single) s = static_cast<float>(s);
      if (!(s >= 0.5)) return 0;
      if (s >= 65534.5) return 65535;
      return static_cast<uint16_t>(s + 0.5);
    } else {
      double s = sum(rd, gd, bd, 95.625, 127.5, 31.875);
      if (single) s = static_cast<float>(s);
      if (!(s >= 0.5)) return 0;
      if (s >= 254.5) return 255;
      return static_cast<uint8_t>(s + 0.5);
    }
  }
}

// Whether a value pixel counts as white for a bilevel destination.
template <class SF, bool SO>
inline bool IsWhite(const uint8_t* p) {
  using S = typename SF::type;
  // White starts at half scale. A floating-point NaN fails the comparison and counts as black.
  if constexpr (SF::kind == Kind::Grey) {
    const S v = Load<S>(p);
    if constexpr (std::is_same_v<S, uint8_t>) return v >= 128;
    else if constexpr (std::is_same_v<S, uint16_t>) return v >= 32768;
    else return v >= S(0.5);
  } else {
    const S r = Load<S>(p + SF::template pos<SO>(R) * sizeof(S));
    const S g = Load<S>(p + SF::template pos<SO>(G) * sizeof(S));
    const S b = Load<S>(p + SF::template pos<SO>(B) * sizeof(S));
    // Colour is judged by its 16-bit grey, which agrees with the grey thresholds above: equal
    // 8-bit channels of 127 give 32639, black, and of 128 give 32896, white. Alpha plays no part.
    return GreyOf<SF, uint16_t, SO>(r, g, b) >= 32768;
  }
}

// Writes white or black into a value pixel.
template <class DF, bool DO>
inline void PutBilevel(uint8_t* p, bool white) {
  using D = typename DF::type;
  const D full = FullScale<D>();
  if constexpr (DF::kind == Kind::Grey) {
    Store<D>(p, white ? full : D(0));
  } else {
    const D c = white ? full : D(0);
    Store<D>(p + DF::template pos<DO>(R) * sizeof(D), c);
    Store<D>(p + DF::template pos<DO>(G) * sizeof(D), c);
    Store<D>(p + DF::template pos<DO>(B) * sizeof(D), c);
    // Black pixels get a full alpha as well; only the colour channels depend on the bit.
    if constexpr (DF::hasAlpha) Store<D>(p + DF::template pos<DO>(A) * sizeof(D), full);
  }
}

#ifdef RASTERIMAGE_SHUFFLE
// Colour pairs of one channel type differ only in the places of their bytes (and a full
// alpha where the source has none): a byte shuffle, several pixels per instruction where
// the processor has one (the baseline x86-64 instruction set has no byte shuffle).
bool HaveByteShuffle() {
  // The processor is asked once, on the first call; initialisation of a local static is
  // thread-safe.
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

// map[k]: source byte within a pixel for destination byte k of a pixel, -1 for full alpha.
__attribute__((target("ssse3"))) void ShuffleRun(uint8_t* __restrict dst, const uint8_t* __restrict src,
                                                  uint32_t n, uint32_t sbpp, uint32_t dbpp,
                                                  const int8_t* map) {
  // The larger of the two pixel sizes sets the step, so that both the bytes read and the bytes
  // written fit in one 16-byte register: RGB8 to ARGB8 moves 16 / 4 = 4 pixels at a time.
  const uint32_t per = 16 / (sbpp > dbpp ? sbpp : dbpp);  // pixels per step
  alignas(16) int8_t mask[16];
  alignas(16) uint8_t fill[16] = {};
  // A mask byte with its top bit set makes the shuffle write zero. Unused tail bytes keep this
  // value, and alpha bytes use it too, so that the OR with fill turns them into 0xFF.
  for (uint32_t b = 0; b < 16; ++b) mask[b] = -128;
  for (uint32_t j = 0; j < per; ++j)
    for (uint32_t k = 0; k < dbpp; ++k) {
      const int m = map[k];
      // Repeats the one-pixel map for each pixel of the step. With map -1, 0, 1, 2 and three-byte
      // sources, the second pixel's mask bytes are -128, 3, 4, 5.
      mask[j * dbpp + k] = m < 0 ? int8_t(-128) : int8_t(j * sbpp + m);
      if (m < 0) fill[j * dbpp + k] = 0xFF;
    }
  const __m128i M = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  const __m128i F = _mm_load_si128(reinterpret_cast<const __m128i*>(fill));
  const uint64_t srcBytes = uint64_t(n) * sbpp;
  const uint32_t outBytes = per * dbpp;
  uint32_t i = 0;
  // Each step loads 16 bytes even if it uses fewer, so the second condition keeps the load inside
  // the source. For 8 pixels of RGB8 (24 bytes) going to ARGB8, the step at pixel 4 would read
  // bytes 12 to 27, so the loop ends and the last four go through the byte loop below.
  for (; i + per <= n && uint64_t(i) * sbpp + 16 <= srcBytes; i += per) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + uint64_t(i) * sbpp));
    const __m128i r = _mm_or_si128(_mm_shuffle_epi8(v, M), F);
    uint8_t* out = dst + uint64_t(i) * dbpp;
    // A full store is fine when the bytes past this step's pixels belong to later pixels
    // of the run (they are written again); the last steps store only their own bytes.
    if (outBytes == 16 || uint64_t(i) * dbpp + 16 <= uint64_t(n - per) * dbpp) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
    } else {
      alignas(16) uint8_t tmp[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp), r);
      std::memcpy(out, tmp, outBytes);  // only the bytes of the converted pixels
    }
  }
  // Finishes the pixels that the vector loop had to leave, using the same map one byte at a time.
  for (; i < n; ++i)
    for (uint32_t k = 0; k < dbpp; ++k) {
      const int m = map[k];
      dst[uint64_t(i) * dbpp + k] = m < 0 ? 0xFF : src[uint64_t(i) * sbpp + m];
    }
}

// Builds the map for ShuffleRun at compile time. Eight entries cover the largest pixel it serves,
// four 16-bit channels; for smaller pixels the rest stay zero and are not read. Bytes keep their
// order inside a channel: for RGB16 from clear to set order, red moves from bytes 0 and 1 to bytes
// 4 and 5.
template <class SF, class DF, bool SO, bool DO>
constexpr std::array<int8_t, 8> ShuffleMap() {
  constexpr int u = sizeof(typename SF::type);
  std::array<int8_t, 8> m{};
  for (int c = 0; c < 4; ++c) {
    // A destination without alpha drops the source's. Its place would be -1, which must not become
    // an index.
    if (c == A && !DF::hasAlpha) continue;
    const int k = DF::template pos<DO>(c);
    const int from = (c == A && !SF::hasAlpha) ? -1 : SF::template pos<SO>(c);
    for (int b = 0; b < u; ++b) m[size_t(k * u + b)] = int8_t(from < 0 ? -1 : from * u + b);
  }
  return m;
}

// Grey of 8-bit colour pixels into 8 or 16 bits, eight pixels per step: the three colour
// bytes are gathered into 16-bit lanes, where the grey rule's sums fit exactly.
__attribute__((target("ssse3"))) void GreyRun8(uint8_t* __restrict dst, const uint8_t* __restrict src,
                                                uint32_t n, uint32_t sbpp, const int* pos, bool to16) {
  // Eight pixels take 24 or 32 bytes, covered by two loads. With three-byte pixels the loads
  // overlap in bytes 8 to 15.
  const uint32_t second = sbpp == 3 ? 8 : 16;  // offset of the second 16-byte load
  __m128i lo[3], hi[3];
  for (int c = 0; c < 3; ++c) {
    alignas(16) int8_t a[16], b[16];
    for (int i = 0; i < 8; ++i) {
      // Each colour byte is taken from exactly one load, so the overlap is never merged twice.
      // Example: byte 16 of three-byte pixels is beyond the first load and is index 16 - 8 = 8 of
      // the second.
      const int at = i * int(sbpp) + pos[c];
      a[2 * i] = at < 16 ? int8_t(at) : int8_t(-128);
      b[2 * i] = at < 16 ? int8_t(-128) : int8_t(at - int(second));
      // Clears the high byte of each lane, which widens the 8-bit sample to 16 bits.
      a[2 * i + 1] = b[2 * i + 1] = -128;
    }
    lo[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
    hi[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  }
  const uint64_t srcBytes = uint64_t(n) * sbpp;
  uint32_t i = 0;
  for (; i + 8 <= n && uint64_t(i) * sbpp + second + 16 <= srcBytes; i += 8) {
    const uint8_t* p = src + uint64_t(i) * sbpp;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second));
    __m128i ch[3];
    for (int c = 0; c < 3; ++c) ch[c] = _mm_or_si128(_mm_shuffle_epi8(x, lo[c]), _mm_shuffle_epi8(y, hi[c]));
    // The sum is at most 8 * 255 = 2040, the shifted value 65280 and the stretched one 65535, so
    // no 16-bit lane overflows. This is the arithmetic of GreyOf.
    const __m128i t = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(ch[0], _mm_set1_epi16(3)), _mm_slli_epi16(ch[1], 2)), ch[2]);
    const __m128i s = _mm_slli_epi16(t, 5);
    const __m128i v = _mm_add_epi16(s, _mm_srli_epi16(s, 8));
    if (to16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + uint64_t(i) * 2), v);
    } else {
      // The pack instruction reads lanes as signed and saturates them. Shifting first brings them
      // into 0..255, where it changes nothing.
      const __m128i b8 = _mm_srli_epi16(v, 8);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(b8, b8));
    }
  }
  for (; i < n; ++i) {
    const uint8_t* q = src + uint64_t(i) * sbpp;
    // Same formula as the vector loop, so a pixel's grey does not depend on where it falls in the
    // run.
    const uint32_t s = 32u * (3u * q[pos[0]] + 4u * q[pos[1]] + q[pos[2]]);
    const uint32_t v = s + s / 256;
    if (to16) {
      const uint16_t w = uint16_t(v);
      std::memcpy(dst + uint64_t(i) * 2, &w, 2);
    } else {
      dst[i] = uint8_t(v >> 8);
    }
  }
}
#endif

// A run of n pixels between two value formats (rules C, D, R, K, Y).
template <class SF, class DF, bool SO, bool DO>
void ValueRun(uint8_t* __restrict dst, const uint8_t* __restrict src, uint32_t n) {
  using S = typename SF::type;
  using D = typename DF::type;
  constexpr size_t sp = sizeof(S) * SF::channels, dp = sizeof(D) * DF::channels;
  // Nothing changes when format and order agree, and grey has no order. The same condition returns
  // as an empty branch further down, so that the loops after it are not built for such pairs.
  if constexpr (std::is_same_v<SF, DF> && (SF::kind == Kind::Grey || SO == DO)) {
    std::memcpy(dst, src, sp * n);
    return;
  }
#ifdef RASTERIMAGE_SHUFFLE
  // Only 8-bit and 16-bit channels qualify: the map holds eight bytes, too few for a pixel of
  // floats. Other channel types and short runs use the general loop below.
  if constexpr (SF::colour && DF::colour && std::is_same_v<S, D> && sizeof(S) <= 2) {
    if (n >= 8 && HaveByteShuffle()) {  // single pixels do not pay for the set-up
      static constexpr std::array<int8_t, 8> map = ShuffleMap<SF, DF, SO, DO>();
      ShuffleRun(dst, src, n, sp, dp, map.data());
      return;
    }
  }
  if constexpr (SF::colour && DF::kind == Kind::Grey && std::is_same_v<S, uint8_t> &&
                (std::is_same_v<D, uint8_t> || std::is_same_v<D, uint16_t>)) {
    if (n >= 8 && HaveByteShuffle()) {
      static constexpr int pos[3] = {SF::template pos<SO>(R), SF::template pos<SO>(G), SF::template pos<SO>(B)};
      GreyRun8(dst, src, n, sp, pos, std::is_same_v<D, uint16_t>);
      return;
    }
  }
#endif
  if constexpr (std::is_same_v<SF, DF> && (SF::kind == Kind::Grey || SO == DO)) {
  } else if constexpr (SF::kind == Kind::Grey && DF::kind == Kind::Grey) {
    for (uint32_t i = 0; i < n; ++i) Store<D>(dst + i * dp, Depth<S, D>(Load<S>(src + i * sp)));
  } else if constexpr (SF::kind == Kind::Grey) {
    for (uint32_t i = 0; i < n; ++i) {
      // The depth change is done once per pixel and its result written to all three colours.
      const D v = Depth<S, D>(Load<S>(src + i * sp));
      uint8_t* q = dst + i * dp;
      Store<D>(q + DF::template pos<DO>(R) * sizeof(D), v);
      Store<D>(q + DF::template pos<DO>(G) * sizeof(D), v);
      Store<D>(q + DF::template pos<DO>(B) * sizeof(D), v);
      if constexpr (DF::hasAlpha) Store<D>(q + DF::template pos<DO>(A) * sizeof(D), FullScale<D>());
    }
  } else if constexpr (DF::kind == Kind::Grey) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = src + i * sp;
      const S r = Load<S>(p + SF::template pos<SO>(R) * sizeof(S));
      const S g = Load<S>(p + SF::template pos<SO>(G) * sizeof(S));
      const S b = Load<S>(p + SF::template pos<SO>(B) * sizeof(S));
      Store<D>(dst + i * dp, GreyOf<SF, D, SO>(r, g, b));
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = src + i * sp;
      uint8_t* q = dst + i * dp;
      for (int c = 0; c < 3; ++c)
        Store<D>(q + DF::template pos<DO>(c) * sizeof(D),
                 Depth<S, D>(Load<S>(p + SF::template pos<SO>(c) * sizeof(S))));
      // Alpha is converted by the same depth rule as the colours, or set to full when the source
      // has none.
      if constexpr (DF::hasAlpha) {
        D a;
        if constexpr (SF::hasAlpha) a = Depth<S, D>(Load<S>(p + SF::template pos<SO>(A) * sizeof(S)));
        else a = FullScale<D>();
        Store<D>(q + DF::template pos<DO>(A) * sizeof(D), a);
      }
    }
  }
}

// Pairs with a bilevel format on one side or both (rules C, I, U, T).
template <class SF, class DF, bool SO, bool DO>
void BilevelRun(uint8_t* dst, const uint8_t* src, uint32_t count) {
  // A count of 0 means one single pixel, the top bit of the byte in a bilevel buffer. It differs
  // from a count of 1 when both sides are bilevel, as the two branches below show.
  const uint32_t n = count == 0 ? 1 : count;
  if constexpr (SF::kind == Kind::Bilevel && DF::kind == Kind::Bilevel) {
    constexpr bool invert = SF::whiteIsSet != DF::whiteIsSet;
    if (count == 0) {
      // Only the top bit is replaced; the other seven pixels in the destination byte survive.
      const uint8_t bit = static_cast<uint8_t>((src[0] ^ (invert ? 0x80 : 0)) & 0x80);
      dst[0] = static_cast<uint8_t>((dst[0] & 0x7F) | bit);
    } else {
      // Runs copy whole bytes, including the spare bits of the last one: a count of 10 writes 2
      // bytes, and the 6 bits after the tenth pixel are overwritten too.
      const uint32_t bytes = (count + 7) / 8;
      for (uint32_t i = 0; i < bytes; ++i) dst[i] = invert ? static_cast<uint8_t>(~src[i]) : src[i];
    }
  } else if constexpr (SF::kind == Kind::Bilevel) {
    constexpr size_t dp = sizeof(typename DF::type) * DF::channels;
    for (uint32_t i = 0; i < n; ++i) {
      // The leftmost pixel is the highest bit. Pixel 10 is read from byte 1, shifted right by 5.
      const bool set = (src[i >> 3] >> (7 - (i & 7))) & 1;
      PutBilevel<DF, DO>(dst + i * dp, set == SF::whiteIsSet);
    }
  } else {
    constexpr size_t sp = sizeof(typename SF::type) * SF::channels;
    for (uint32_t i = 0; i < n; ++i) {
      const bool set = IsWhite<SF, SO>(src + i * sp) == DF::whiteIsSet;
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (i & 7));
      // Sets or clears one bit at a time, so bits beyond the run keep their old values, unlike in
      // the bilevel-to-bilevel copy.
      if (set) dst[i >> 3] |= mask;
      else dst[i >> 3] &= static_cast<uint8_t>(~mask);
    }
  }
}

template <class SF, class DF, bool SO, bool DO>
void Run(uint8_t* dst, const uint8_t* src, uint32_t count) {
  // Gives both kinds of loop one signature for the tables. ValueRun has no single-pixel mode, so a
  // count of 0 is turned into 1 for it.
  if constexpr (SF::kind == Kind::Bilevel || DF::kind == Kind::Bilevel)
    BilevelRun<SF, DF, SO, DO>(dst, src, count);
  else
    ValueRun<SF, DF, SO, DO>(dst, src, count == 0 ? 1 : count);
}

using RunFn = void (*)(uint8_t*, const uint8_t*, uint32_t);

// Picks the loop for the order flags; formats without orders ignore theirs.
template <class SF, class DF>
void Dispatch(uint8_t* dst, const uint8_t* src, bool so, bool dor, uint32_t count) {
  // Order flags matter for colour formats only. Ignoring them elsewhere also avoids building
  // identical loops for both flag values.
  constexpr bool sOrd = SF::colour, dOrd = DF::colour;
  if constexpr (sOrd && dOrd) {
    static constexpr RunFn t[4] = {Run<SF, DF, false, false>, Run<SF, DF, false, true>,
                                   Run<SF, DF, true, false>, Run<SF, DF, true, true>};
    // The source flag is worth 2 and the destination flag 1, matching the table: source set and
    // destination clear picks entry 2.
    t[(so ? 2 : 0) | (dor ? 1 : 0)](dst, src, count);
  } else if constexpr (sOrd) {
    (so ? Run<SF, DF, true, false> : Run<SF, DF, false, false>)(dst, src, count);
  } else if constexpr (dOrd) {
    (dor ? Run<SF, DF, false, true> : Run<SF, DF, false, false>)(dst, src, count);
  } else {
    Run<SF, DF, false, false>(dst, src, count);
  }
}

using DispatchFn = void (*)(uint8_t*, const uint8_t*, bool, bool, uint32_t);

// One row of the matrix: a fixed source format against each destination, in the order of the
// argument list.
template <class SF, class... DFs>
struct Row {
  static constexpr DispatchFn fns[sizeof...(DFs)] = {Dispatch<SF, DFs>...};
};

// The position in this list is the column number. It has to agree with the row order of kMatrix
// and with FormatIndex: Rgb8 stands at position 6, and code 0x51 returns 6. A new format needs all
// three changed, and kFormats too.
#define RI_ALL_FORMATS BilevelWhite, BilevelBlack, Grey8, Grey16, GreyF32, GreyF64, Rgb8, Rgb16, \
                       Argb8, Argb16, ArgbF32, ArgbF64, Rgba8, Rgba16

constexpr int kFormats = 14;
const DispatchFn* const kMatrix[kFormats] = {
    Row<BilevelWhite, RI_ALL_FORMATS>::fns, Row<BilevelBlack, RI_ALL_FORMATS>::fns,
    Row<Grey8, RI_ALL_FORMATS>::fns,        Row<Grey16, RI_ALL_FORMATS>::fns,
    Row<GreyF32, RI_ALL_FORMATS>::fns,      Row<GreyF64, RI_ALL_FORMATS>::fns,
    Row<Rgb8, RI_ALL_FORMATS>::fns,         Row<Rgb16, RI_ALL_FORMATS>::fns,
    Row<Argb8, RI_ALL_FORMATS>::fns,        Row<Argb16, RI_ALL_FORMATS>::fns,
    Row<ArgbF32, RI_ALL_FORMATS>::fns,      Row<ArgbF64, RI_ALL_FORMATS>::fns,
    Row<Rgba8, RI_ALL_FORMATS>::fns,        Row<Rgba16, RI_ALL_FORMATS>::fns};
#undef RI_ALL_FORMATS

// Code - 0x10 to the format's index, -1 for codes that convert nothing.
int FormatIndex(uint8_t code) {
  // Codes not listed, among them the COLOR8, COLOR16 and RGGB12 models, give -1, which CanConvert
  // and ConvertPixels treat as not convertible.
  switch (code) {
    case 0x10: return 0;
    case 0x20: return 1;
    case 0x31: return 2;
    case 0x32: return 3;
    case 0x34: return 4;
    case 0x38: return 5;
    case 0x51: return 6;
    case 0x52: return 7;
    case 0x61: return 8;
    case 0x62: return 9;
    case 0x64: return 10;
    case 0x68: return 11;
    case 0x71: return 12;
    case 0x72: return 13;
    default: return -1;
  }
}

}  // namespace

#ifdef RASTERIMAGE_SHUFFLE
// Reverses four groups per step in place, then the up to three left over one by one. The loads and
// stores accept any alignment.
__attribute__((target("ssse3"))) static void ReverseBytes4Ssse3(uint8_t* p, uint64_t n) {
  const __m128i m = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  uint64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    __m128i* q = reinterpret_cast<__m128i*>(p + k * 4);
    _mm_storeu_si128(q, _mm_shuffle_epi8(_mm_loadu_si128(q), m));
  }
  for (; k < n; ++k) std::reverse(p + k * 4, p + k * 4 + 4);
}
#endif

// Here n counts groups of four bytes, not bytes. Each group is reversed in place: 11 22 33 44
// becomes 44 33 22 11.
void ReverseBytes4(void* data, uint64_t n) {
  uint8_t* p = static_cast<uint8_t*>(data);
#ifdef RASTERIMAGE_SHUFFLE
  if (HaveByteShuffle()) {
    ReverseBytes4Ssse3(p, n);
    return;
  }
#endif
  for (uint64_t k = 0; k < n; ++k) std::reverse(p + k * 4, p + k * 4 + 4);
}

// Lets a caller find out beforehand whether ConvertPixels would do anything, since that function
// reports nothing back.
bool CanConvert(uint8_t srcModel, uint8_t dstModel) {
  return FormatIndex(srcModel) >= 0 && FormatIndex(dstModel) >= 0;
}

// Converts count pixels from src to dst, or a single one when count is 0. The buffers must not
// overlap, because the loops behind it use restrict pointers and memcpy. Bilevel data starts at
// the top bit of the first byte, so a run beginning inside a byte cannot be expressed here.
void ConvertPixels(uint8_t srcModel, uint8_t dstModel, void* dst, const void* src, bool srcOrder,
                   bool dstOrder, uint32_t count) {
  const int s = FormatIndex(srcModel), d = FormatIndex(dstModel);
  // An unsupported model on either side leaves the destination untouched and also keeps the
  // negative index away from the matrix.
  if (s < 0 || d < 0) return;
  kMatrix[s][d](static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), srcOrder, dstOrder,
                count);
}

}  // namespace rasterimage
