#pragma once
// Display bitmap in place of GDI / GDI+ bitmaps: width x height pixels of 24 (b, g, r) or 32
// (b, g, r, a) bits, rows top to bottom, each row padded to a multiple of 4 bytes (the stride).
// Not locked: one thread at a time changes it.
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;
  ~Bitmap() = default;

  // Allocates zero-filled pixels (untouched pages until written, see ZeroedAllocator). False
  // (and empty) for a zero size, bpp other than 24 or 32, or a size whose bytes do not fit in
  // memory limits (more than 2^31 - 1 per row or 2^40 bytes in all).
  bool Create(uint32_t width, uint32_t height, uint32_t bitsPerPixel);
  void Clear();  // back to empty

  // A picture that a decoder fills from the top: Begin sets the size and allocates nothing;
  // ReachRows(n) makes rows 0 .. n - 1 usable (zero-filled), growing the memory at least by
  // doubling (in place where the allocator can), never beyond the whole picture. So a file
  // whose data ends early has cost only the rows it delivered. The bitmap counts as valid once
  // a row is reached; a decoder reaches every row before it reports success. The limits of
  // Create apply.
  bool Begin(uint32_t width, uint32_t height, uint32_t bitsPerPixel);
  bool ReachRows(uint32_t rows);
  uint32_t RowsReached() const { return m_Stride ? static_cast<uint32_t>(m_Size / m_Stride) : 0; }

  bool IsValid() const { return m_Size != 0; }
  uint32_t Width() const { return m_Width; }
  uint32_t Height() const { return m_Height; }
  uint32_t BitsPerPixel() const { return m_Bpp; }
  uint32_t BytesPerPixel() const { return m_Bpp / 8; }
  size_t Stride() const { return m_Stride; }
  uint8_t* Row(uint32_t y) { return m_Pixels.get() + y * m_Stride; }
  const uint8_t* Row(uint32_t y) const { return m_Pixels.get() + y * m_Stride; }
  uint8_t* Data() { return m_Pixels.get(); }
  const uint8_t* Data() const { return m_Pixels.get(); }
  size_t ByteSize() const { return m_Size; }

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
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  bool Shape(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

  uint32_t m_Width = 0;
  uint32_t m_Height = 0;
  uint32_t m_Bpp = 0;
  size_t m_Stride = 0;
  // Pixels from calloc (Create) or realloc (ReachRows): m_Size usable bytes, m_Capacity
  // allocated, of which only the usable ones were ever written.
  std::unique_ptr<uint8_t, Free> m_Pixels;
  size_t m_Size = 0;
  size_t m_Capacity = 0;
};

}  // namespace platform
