// Public pixel, row and column access through the orientation flags, and the line drawer.
#include <algorithm>
#include <cmath>

#include "ImageInternals.h"

using namespace rasterimage;

namespace {

// n - 1 - v without overflow at the ends of the coordinate range.
inline int32_t Flip(uint32_t n, int32_t v) { return Sat32(int64_t(n) - 1 - v); }

}  // namespace

// Pixel rule: public (x, y) to stored coordinates.
void RasterImage::PublicToStored(int32_t& x, int32_t& y) {
  // The swap is resolved first, so sx and sy are stored coordinates while each mirror flag still
  // belongs to a public axis. With m_SwapXY set, public x runs along the stored height, hence
  // m_MirrorX reflects sy. In a 4 wide, 3 high block with both flags set, public (0, 1) gives sx =
  // 1, sy = 0, and the mirror turns sy into 2.
  int32_t sx = m_SwapXY ? y : x, sy = m_SwapXY ? x : y;
  if (m_MirrorX) {
    if (m_SwapXY) sy = Flip(m_Height, sy);
    else sx = Flip(m_Width, sx);
  }
  if (m_MirrorY) {
    if (m_SwapXY) sx = Flip(m_Width, sx);
    else sy = Flip(m_Height, sy);
  }
  x = sx;
  y = sy;
}

template <class T>
T RasterImage::GetPixelT(int32_t x, int32_t y) {
  // Value initialisation matters because the result of ReadPixel is dropped: a read that fails or
  // leaves the record untouched returns zeros.
  T v{};
  PublicToStored(x, y);
  // Only the ordered record types have an overload taking the channel order flag, so the choice
  // must be made at compile time.
  if constexpr (Rec<T>::ordered) ReadPixel(v, x, y, true);
  else ReadPixel(v, x, y);
  return v;
}

template <class T>
void RasterImage::SetPixelT(int32_t x, int32_t y, const T& value) {
  // No range check is made here; WritePixelT passes the mapped coordinates through MirrorCoord.
  PublicToStored(x, y);
  if constexpr (Rec<T>::ordered) WritePixel(value, x, y, true);
  else WritePixel(value, x, y);
}

uint8_t RasterImage::GetPixelGREY8(int32_t x, int32_t y) { return GetPixelT<uint8_t>(x, y); }
double RasterImage::GetPixelGREYFP64(int32_t x, int32_t y) { return GetPixelT<double>(x, y); }
pixel_argb8 RasterImage::GetPixelARGB8(int32_t x, int32_t y) { return GetPixelT<pixel_argb8>(x, y); }
pixel_argb16 RasterImage::GetPixelARGB16(int32_t x, int32_t y) { return GetPixelT<pixel_argb16>(x, y); }
pixel_argbfp64 RasterImage::GetPixelARGBFP64(int32_t x, int32_t y) { return GetPixelT<pixel_argbfp64>(x, y); }

void RasterImage::SetPixel(int32_t x, int32_t y, double a, double r, double g, double b) {
  // The parameters arrive as a, r, g, b, but the record is initialised in its field order b, g, r,
  // a. The 16-bit and 8-bit forms below do the same.
  SetPixelT(x, y, pixel_argbfp64{b, g, r, a});
}
void RasterImage::SetPixel(int32_t x, int32_t y, const pixel_argbfp64& v) { SetPixelT(x, y, v); }
void RasterImage::SetPixel(int32_t x, int32_t y, uint16_t a, uint16_t r, uint16_t g, uint16_t b) {
  SetPixelT(x, y, pixel_argb16{b, g, r, a});
}
void RasterImage::SetPixel(int32_t x, int32_t y, const pixel_argb16& v) { SetPixelT(x, y, v); }
void RasterImage::SetPixel(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  SetPixelT(x, y, pixel_argb8{b, g, r, a});
}
void RasterImage::SetPixel(int32_t x, int32_t y, const pixel_argb8& v) { SetPixelT(x, y, v); }
void RasterImage::SetPixel(int32_t x, int32_t y, double grey) { SetPixelT(x, y, grey); }
void RasterImage::SetPixel(int32_t x, int32_t y, uint8_t grey) { SetPixelT(x, y, grey); }

// Line rule: the mirror flags always reflect the stored axes, and a reflected run has both
// ends reflected. Maps a public row (or column) run to stored coordinates once per call;
// true when the stored run is a row.
bool RasterImage::LineToStored(bool row, int32_t& a0, int32_t& a1, int32_t& at) {
  // The inequality acts as an exclusive or: a public row is a stored row unless the axes are
  // swapped, and a public column is one only when they are.
  const bool storedRow = row != m_SwapXY;
  const bool flipRun = storedRow ? m_MirrorX : m_MirrorY, flipAt = storedRow ? m_MirrorY : m_MirrorX;
  const uint32_t runLength = storedRow ? m_Width : m_Height, atLength = storedRow ? m_Height : m_Width;
  // Reflecting both ends also reverses the run. At width 10, positions 2..5 become 7..4, a
  // descending run, so record 0 still belongs to public position 2.
  if (flipRun) {
    a0 = Flip(runLength, a0);
    a1 = Flip(runLength, a1);
  }
  if (flipAt) at = Flip(atLength, at);
  return storedRow;
}

template <class T>
bool RasterImage::GetLineT(T* data, int32_t a0, int32_t a1, int32_t at, bool row) {
  // A null buffer is the one case reported as false; the result of the storage call is not passed
  // on.
  if (!data) return false;
  const bool storedRow = LineToStored(row, a0, a1, at);
  if constexpr (Rec<T>::ordered) {
    if (storedRow) ReadHLine(data, a0, a1, at, true);
    else ReadVLine(data, a0, a1, at, true);
  } else {
    if (storedRow) ReadHLine(data, a0, a1, at);
    else ReadVLine(data, a0, a1, at);
  }
  return true;
}

template <class T>
bool RasterImage::SetLineT(T* data, int32_t a0, int32_t a1, int32_t at, bool row) {
  if (!data) return false;
  // Writes are clipped by the storage layer where reads are reflected, and the records keep their
  // places: data[0] belongs to a0 even if a0 is outside the image.
  const bool storedRow = LineToStored(row, a0, a1, at);
  if constexpr (Rec<T>::ordered) {
    if (storedRow) WriteHLine(data, a0, a1, at, true);
    else WriteVLine(data, a0, a1, at, true);
  } else {
    if (storedRow) WriteHLine(data, a0, a1, at);
    else WriteVLine(data, a0, a1, at);
  }
  return true;
}

// In each overload a and b are the ends of the run and c is the fixed coordinate; the constant row
// tells LineToStored which public axis the run follows.
#define RI_PUBLIC_LINE_OPS(Op, Impl, row)                                                        \
  bool RasterImage::Op(pixel_argbfp64* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, row); } \
  bool RasterImage::Op(pixel_argb16* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, row); }   \
  bool RasterImage::Op(pixel_argb8* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, row); }    \
  bool RasterImage::Op(double* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, row); }         \
  bool RasterImage::Op(uint8_t* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, row); }
RI_PUBLIC_LINE_OPS(GetHLine, GetLineT, true)
RI_PUBLIC_LINE_OPS(GetVLine, GetLineT, false)
RI_PUBLIC_LINE_OPS(SetHLine, SetLineT, true)
RI_PUBLIC_LINE_OPS(SetVLine, SetLineT, false)
#undef RI_PUBLIC_LINE_OPS

void RasterImage::DrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t a, uint8_t r,
                           uint8_t g, uint8_t b) {
  // Both ends are mapped once and the walk stays in stored coordinates. The pixels therefore go to
  // WritePixel, as SetPixel would apply the flags a second time.
  PublicToStored(x0, y0);
  PublicToStored(x1, y1);
  // 64-bit copies are needed because the difference of two int32 coordinates can exceed the int32
  // range.
  int64_t ax = x0, ay = y0, bx = x1, by = y1;
  const int64_t adx = std::llabs(bx - ax), ady = std::llabs(by - ay);
  // Walk along the longer axis from its smaller end; the other coordinate follows by
  // integer division. A line whose x and y run in opposite directions joins its two ends.
  if ((adx >= ady && ax > bx) || (adx < ady && ay > by)) {
    std::swap(ax, bx);
    std::swap(ay, by);
  }
  // After the swap the step along the longer axis is not negative, while the other may be, and its
  // division truncates towards zero. From (0, 0) to (4, -2) the y values are 0, 0, -1, -1, -2.
  const int64_t dx = bx - ax, dy = by - ay;
  // Equal lengths take this branch, so dx is zero only when both ends coincide, which draws one
  // pixel. In the other branch dy is at least 1 and can divide without a test.
  if (adx >= ady) {
    for (int64_t j = 0; j <= dx; ++j)
      WritePixel(Sat32(ax + j), Sat32(ay + (dx ? (j * dy) / dx : 0)), a, r, g, b, true);
  } else {
    for (int64_t i = 0; i <= dy; ++i)
      WritePixel(Sat32(ax + (i * dx) / dy), Sat32(ay + i), a, r, g, b, true);
  }
}
