#pragma once
// Helpers shared by the image class's own sources. Internal to the library.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "RasterImage/RasterImage.h"

namespace rasterimage {

inline bool IsBilevel(uint8_t model) { return model == 0x10 || model == 0x20; }

// Bytes of width x height pixels of a model, computed in 64 bits. A count that 64 bits
// cannot hold gives UINT64_MAX, which no block can be made of.
inline uint64_t BitmapBytes(uint64_t width, uint64_t height, uint8_t model) {
  const uint64_t n = width * height;  // both below 2^32: no overflow
  uint64_t per;
  switch (model) {
    case 0x10: case 0x20: return n / 8 + (n % 8 ? 1 : 0);
    case 0x31: case 0x41: per = 1; break;
    case 0x32: case 0x42: per = 2; break;
    case 0x51: per = 3; break;
    case 0x34: case 0x61: case 0x71: per = 4; break;
    case 0x52: case 0x81: per = 6; break;
    case 0x38: case 0x62: case 0x72: per = 8; break;
    case 0x64: per = 16; break;
    case 0x68: per = 32; break;
    default: return 0;
  }
  return n > UINT64_MAX / per ? UINT64_MAX : n * per;
}

// Bytes of one pixel of a byte-sized model; 0 for bilevel and unknown models.
inline uint32_t PixelBytes(uint8_t model) {
  return IsBilevel(model) ? 0 : static_cast<uint32_t>(BitmapBytes(1, 1, model));
}

// Record types of the access operations and the code under which they are converted.
template <class T> struct Rec;
template <> struct Rec<pixel_argbfp64> { static constexpr uint8_t code = 0x68; static constexpr bool ordered = true; };
template <> struct Rec<pixel_rggb12> { static constexpr uint8_t code = 0x81; static constexpr bool ordered = true; };
template <> struct Rec<pixel_argb16> { static constexpr uint8_t code = 0x62; static constexpr bool ordered = true; };
template <> struct Rec<pixel_argb8> { static constexpr uint8_t code = 0x61; static constexpr bool ordered = true; };
template <> struct Rec<double> { static constexpr uint8_t code = 0x38; static constexpr bool ordered = false; };
template <> struct Rec<uint8_t> { static constexpr uint8_t code = 0x31; static constexpr bool ordered = false; };

// Scratch line of the calling thread for conversions (one per thread, so that threads that
// work on the same image never wait for each other's buffer).
uint8_t* ScratchLine(size_t bytes, int which = 0);

// A wide-string copy on the C heap (the image's name is freed with free()).
inline wchar_t* DupName(const wchar_t* s) {
  if (!s) return nullptr;
  const size_t n = std::wcslen(s) + 1;
  wchar_t* d = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (d) std::memcpy(d, s, n * sizeof(wchar_t));
  return d;
}

// Saturating int64 to int32, for coordinates reflected or shifted near the type's ends.
inline int32_t Sat32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace rasterimage

// Cache of converted rows: N slots, slot = row mod N, each holding one line at most.
template <uint32_t N>
class RasterImage::linecache {
 public:
  uint32_t row[N];
  uint8_t model[N];
  uint32_t size[N];
  int32_t from[N];
  int32_t to[N];
  void* data[N];
  bool order[N];

  linecache() {
    for (uint32_t i = 0; i < N; ++i) Reset(i);
  }
  ~linecache() {
    for (uint32_t i = 0; i < N; ++i) std::free(data[i]);
  }
  linecache(const linecache&) = delete;
  linecache& operator=(const linecache&) = delete;

  bool Get(uint32_t r, uint8_t code, bool ord, int32_t f, int32_t t, void* dst) const {
    const uint32_t s = r % N;
    if (!data[s] || row[s] != r || model[s] != code || order[s] != ord || from[s] != f || to[s] != t)
      return false;
    std::memcpy(dst, data[s], size[s]);
    return true;
  }
  void Put(uint32_t r, uint8_t code, bool ord, int32_t f, int32_t t, const void* src, uint64_t length) {
    if (length > UINT32_MAX) return;
    const uint32_t s = r % N;
    if (!data[s] || size[s] != length) {
      std::free(data[s]);
      data[s] = std::malloc(length ? length : 1);
      if (!data[s]) {
        Reset(s);
        return;
      }
    }
    std::memcpy(data[s], src, length);
    row[s] = r;
    model[s] = code;
    order[s] = ord;
    from[s] = f;
    to[s] = t;
    size[s] = static_cast<uint32_t>(length);
  }
  void Invalidate(uint32_t r) {
    const uint32_t s = r % N;
    if (row[s] != r) return;
    std::free(data[s]);
    Reset(s);
  }
  void Clear() {
    for (uint32_t i = 0; i < N; ++i) {
      std::free(data[i]);
      Reset(i);
    }
  }

 private:
  void Reset(uint32_t s) {
    row[s] = 0xFFFFFFFF;
    model[s] = 0;
    size[s] = 0;
    from[s] = to[s] = 0;
    data[s] = nullptr;
    order[s] = false;
  }
};
