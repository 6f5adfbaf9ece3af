#pragma once
// Display bitmap in place of GDI / GDI+ bitmaps: width x height pixels of 24 (b, g, r) or 32
// (b, g, r, a) bits, rows top to bottom, each row padded to a multiple of 4 bytes (the stride).
// Not locked: one thread at a time changes it.
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace platform {

// Memory for pixels from calloc, whose new elements are left as they come (zero): a large
// picture's pages are not written before its pixels are, so the memory a decoder uses follows
// the rows it has decoded, not the size a file's header claims.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) > 0) ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) { return true; }
};

class PLATFORM_EXPORT Bitmap {
 public:
  Bitmap() = default;
  // Same as Create; check IsValid.
  Bitmap(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

  // Allocates zero-filled pixels (untouched pages until written, see ZeroedAllocator). False
  // (and empty) for a zero size, bpp other than 24 or 32, or a size whose bytes do not fit in
  // memory limits (more than 2^31 - 1 per row or 2^40 bytes in all).
  bool Create(uint32_t width, uint32_t height, uint32_t bitsPerPixel);
  void Clear();  // back to empty

  bool IsValid() const { return !m_Pixels.empty(); }
  uint32_t Width() const { return m_Width; }
  uint32_t Height() const { return m_Height; }
  uint32_t BitsPerPixel() const { return m_Bpp; }
  uint32_t BytesPerPixel() const { return m_Bpp / 8; }
  size_t Stride() const { return m_Stride; }
  uint8_t* Row(uint32_t y) { return m_Pixels.data() + y * m_Stride; }
  const uint8_t* Row(uint32_t y) const { return m_Pixels.data() + y * m_Stride; }
  uint8_t* Data() { return m_Pixels.data(); }
  const uint8_t* Data() const { return m_Pixels.data(); }
  size_t ByteSize() const { return m_Pixels.size(); }

  // Pixel as 0xAARRGGBB (alpha 0xFF for 24-bit); 0 outside. SetPixel ignores outside points
  // and drops alpha for 24-bit.
  uint32_t GetPixel(uint32_t x, uint32_t y) const;
  void SetPixel(uint32_t x, uint32_t y, uint32_t argb);
  void Fill(uint32_t argb);

  // A copy in the other pixel depth (alpha 0xFF when adding it). Empty on failure.
  Bitmap ConvertTo(uint32_t bitsPerPixel) const;

  // Rotation by 0, 90, 180 or 270 degrees clockwise, then a horizontal flip when flipX (the
  // GDI+ RotateFlip kinds). Other angles give an empty bitmap.
  Bitmap RotateFlip(int clockwiseDegrees, bool flipX = false) const;

  // Scaled copy of width x height: nearest sample (smooth false) or area-weighted average
  // (smooth true; bilinear when enlarging). Same depth. Empty on failure.
  Bitmap Scale(uint32_t width, uint32_t height, bool smooth) const;

  // The rectangle x, y, width, height (clipped to the bitmap) as a new bitmap.
  Bitmap Crop(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;

 private:
  uint32_t m_Width = 0;
  uint32_t m_Height = 0;
  uint32_t m_Bpp = 0;
  size_t m_Stride = 0;
  std::vector<uint8_t, ZeroedAllocator<uint8_t>> m_Pixels;
};

}  // namespace platform
