#pragma once
// Pictures made in code for the codec tests and the codec fuzz target: patterned bitmaps,
// JPEG files with an EXIF thumbnail, and TIFF-structured files (as camera raw files are)
// that embed JPEG pictures in their directories.
#include "Platform/Bitmap.h"
#include "Platform/ImageCodec.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The sanitizer runtime reports every allocation to these hooks (absent in other builds).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

namespace platform_test {

// The allocations of the process as the sanitizer runtime reports them: the largest single
// one since Reset, and a limit above which an allocation ends the process with a message (a
// picture reserved that its data cannot fill is a finding). Active in sanitizer builds only:
// Active() is false elsewhere, and callers skip their checks then.
class AllocationWatch {
 public:
  static bool Active() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                  __sanitizer_install_malloc_and_free_hooks(&Seen, [](const volatile void*) {}) != 0;
    return installed;
  }
  static void Reset() { s_Largest = 0; }
  static size_t Largest() { return s_Largest; }
  static void SetLimit(size_t bytes) {
    s_Limit = bytes;
    Active();
  }

 private:
  static void Seen(const volatile void*, size_t n) {
    for (size_t seen = s_Largest; n > seen && !s_Largest.compare_exchange_weak(seen, n);) {
    }
    if (n > s_Limit) {
      std::fprintf(stderr, "allocation of %zu bytes, above the limit of %zu\n", n, s_Limit.load());
      std::abort();
    }
  }
  static inline std::atomic<size_t> s_Largest{0};
  static inline std::atomic<size_t> s_Limit{SIZE_MAX};
};

// A smooth pattern (JPEG keeps it well) whose colour depends on position and `seed`.
inline platform::Bitmap Pattern(uint32_t width, uint32_t height, uint32_t bpp, uint32_t seed = 0) {
  platform::Bitmap b(width, height, bpp);
  const uint32_t w = width > 1 ? width - 1 : 1, h = height > 1 ? height - 1 : 1;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t r = (seed * 37) % 64 + x * 191 / w;
      const uint32_t g = (seed * 53) % 64 + y * 191 / h;
      const uint32_t bl = (seed * 71) % 64 + (x + y) * 191 / (w + h);
      const uint32_t a = (x * 16 + y * 8 + 15) & 0xFF;
      b.SetPixel(x, y, a << 24 | r << 16 | g << 8 | bl);
    }
  return b;
}

inline std::vector<uint8_t> Jpeg(const platform::Bitmap& b) {
  std::vector<uint8_t> out;
  platform::EncodeImage(b, "image/jpeg", out);
  return out;
}

// Writes TIFF integers in either byte order.
class TiffWriter {
 public:
  explicit TiffWriter(bool bigEndian) : m_Big(bigEndian) {
    m_Bytes = {static_cast<uint8_t>(m_Big ? 'M' : 'I'), static_cast<uint8_t>(m_Big ? 'M' : 'I')};
    U16(42);
    U32(8);
  }
  void U16(uint16_t v) {
    if (m_Big) m_Bytes.insert(m_Bytes.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    else m_Bytes.insert(m_Bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int shift = m_Big ? 24 - 8 * i : 8 * i;
      m_Bytes.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  // One 12-byte entry with a single SHORT or LONG value.
  void Entry(uint16_t tag, uint16_t type, uint32_t value) {
    U16(tag);
    U16(type);
    U32(1);
    if (type == 3) {
      U16(static_cast<uint16_t>(value));
      U16(0);
    } else {
      U32(value);
    }
  }
  size_t Size() const { return m_Bytes.size(); }
  void Patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m_Bytes[at + i] = static_cast<uint8_t>(v >> (m_Big ? 24 - 8 * i : 8 * i));
  }
  void Append(const std::vector<uint8_t>& bytes) { m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end()); }
  std::vector<uint8_t>& Bytes() { return m_Bytes; }

 private:
  bool m_Big;
  std::vector<uint8_t> m_Bytes;
};

// A JPEG file of `main` whose EXIF block holds `thumbnail` as the picture of its second
// directory (IFD1), the place where cameras put it.
inline std::vector<uint8_t> JpegWithExifThumbnail(const std::vector<uint8_t>& main, const std::vector<uint8_t>& thumbnail,
                                                  bool bigEndian) {
  TiffWriter t(bigEndian);
  // IFD0 at 8: orientation 1 and the EXIF directory, then the offset of IFD1.
  t.U16(2);
  t.Entry(0x0112, 3, 1);
  const size_t exifField = t.Size() + 8;
  t.Entry(0x8769, 4, 0);
  const size_t next = t.Size();
  t.U32(0);
  // The EXIF directory: its version ("0230", four bytes of type UNDEFINED held in place).
  t.Patch32(exifField, static_cast<uint32_t>(t.Size()));
  t.U16(1);
  t.U16(0x9000);
  t.U16(7);
  t.U32(4);
  t.Append({'0', '2', '3', '0'});
  t.U32(0);
  t.Patch32(next, static_cast<uint32_t>(t.Size()));
  // IFD1: compression 6, where the thumbnail lies and its length.
  t.U16(3);
  t.Entry(0x0103, 3, 6);
  const size_t where = t.Size() + 8;
  t.Entry(0x0201, 4, 0);
  t.Entry(0x0202, 4, static_cast<uint32_t>(thumbnail.size()));
  t.U32(0);
  t.Patch32(where, static_cast<uint32_t>(t.Size()));
  t.Append(thumbnail);

  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
  const size_t length = 2 + 6 + t.Size();
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  const char exif[6] = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), exif, exif + 6);
  out.insert(out.end(), t.Bytes().begin(), t.Bytes().end());
  out.insert(out.end(), main.begin() + 2, main.end());  // the main picture after its start marker
  return out;
}

// A TIFF-structured file as camera raw files are built: IFD0 holds `large` as its one strip
// (compression 6) and leads to a sub-directory holding `medium` (JPEGInterchangeFormat); IFD1
// holds `small`. Empty pictures are left out.
inline std::vector<uint8_t> RawLikeFile(const std::vector<uint8_t>& large, const std::vector<uint8_t>& medium,
                                        const std::vector<uint8_t>& small, bool bigEndian) {
  TiffWriter t(bigEndian);
  std::vector<std::pair<size_t, const std::vector<uint8_t>*>> patches;  // offset fields to fill
  // IFD0
  t.U16(static_cast<uint16_t>(1 + (large.empty() ? 0 : 3) + (medium.empty() ? 0 : 1)));
  t.Entry(0x0100, 4, 4000);  // ImageWidth: the raw picture's, not the preview's
  if (!large.empty()) {
    t.Entry(0x0103, 3, 6);
    patches.emplace_back(t.Size() + 8, &large);
    t.Entry(0x0111, 4, 0);
    t.Entry(0x0117, 4, static_cast<uint32_t>(large.size()));
  }
  size_t subOffsetField = 0;
  if (!medium.empty()) {
    subOffsetField = t.Size() + 8;
    t.Entry(0x014A, 4, 0);
  }
  const size_t nextField = t.Size();
  t.U32(0);
  if (!medium.empty()) {
    t.Patch32(subOffsetField, static_cast<uint32_t>(t.Size()));
    t.U16(2);
    patches.emplace_back(t.Size() + 8, &medium);
    t.Entry(0x0201, 4, 0);
    t.Entry(0x0202, 4, static_cast<uint32_t>(medium.size()));
    t.U32(0);
  }
  if (!small.empty()) {
    t.Patch32(nextField, static_cast<uint32_t>(t.Size()));
    t.U16(2);
    patches.emplace_back(t.Size() + 8, &small);
    t.Entry(0x0201, 4, 0);
    t.Entry(0x0202, 4, static_cast<uint32_t>(small.size()));
    t.U32(0);
  }
  for (auto& [field, bytes] : patches) {
    t.Patch32(field, static_cast<uint32_t>(t.Size()));
    t.Append(*bytes);
  }
  return t.Bytes();
}

}  // namespace platform_test
