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
  T v{};
  PublicToStored(x, y);
  if constexpr (Rec<T>::ordered) ReadPixel(v, x, y, true);
  else ReadPixel(v, x, y);
  return v;
}

template <class T>
void RasterImage::SetPixelT(int32_t x, int32_t y, const T& value) {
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

// Line rule: the mirror flags reflect the stored axes; the mapping is done once per call.
template <class T>
bool RasterImage::GetHLineT(T* data, int32_t x0, int32_t x1, int32_t y) {
  if (!data) return false;
  if (!m_SwapXY) {
    if (m_MirrorX) { x0 = Flip(m_Width, x0); x1 = Flip(m_Width, x1); }
    if (m_MirrorY) y = Flip(m_Height, y);
    if constexpr (Rec<T>::ordered) ReadHLine(data, x0, x1, y, true);
    else ReadHLine(data, x0, x1, y);
  } else {
    if (m_MirrorY) { x0 = Flip(m_Height, x0); x1 = Flip(m_Height, x1); }
    if (m_MirrorX) y = Flip(m_Width, y);
    if constexpr (Rec<T>::ordered) ReadVLine(data, x0, x1, y, true);
    else ReadVLine(data, x0, x1, y);
  }
  return true;
}

template <class T>
bool RasterImage::GetVLineT(T* data, int32_t y0, int32_t y1, int32_t x) {
  if (!data) return false;
  if (!m_SwapXY) {
    if (m_MirrorY) { y0 = Flip(m_Height, y0); y1 = Flip(m_Height, y1); }
    if (m_MirrorX) x = Flip(m_Width, x);
    if constexpr (Rec<T>::ordered) ReadVLine(data, y0, y1, x, true);
    else ReadVLine(data, y0, y1, x);
  } else {
    if (m_MirrorX) { y0 = Flip(m_Width, y0); y1 = Flip(m_Width, y1); }
    if (m_MirrorY) x = Flip(m_Height, x);
    if constexpr (Rec<T>::ordered) ReadHLine(data, y0, y1, x, true);
    else ReadHLine(data, y0, y1, x);
  }
  return true;
}

template <class T>
bool RasterImage::SetHLineT(T* data, int32_t x0, int32_t x1, int32_t y) {
  if (!data) return false;
  if (!m_SwapXY) {
    if (m_MirrorX) { x0 = Flip(m_Width, x0); x1 = Flip(m_Width, x1); }
    if (m_MirrorY) y = Flip(m_Height, y);
    if constexpr (Rec<T>::ordered) WriteHLine(data, x0, x1, y, true);
    else WriteHLine(data, x0, x1, y);
  } else {
    if (m_MirrorY) { x0 = Flip(m_Height, x0); x1 = Flip(m_Height, x1); }
    if (m_MirrorX) y = Flip(m_Width, y);
    if constexpr (Rec<T>::ordered) WriteVLine(data, x0, x1, y, true);
    else WriteVLine(data, x0, x1, y);
  }
  return true;
}

template <class T>
bool RasterImage::SetVLineT(T* data, int32_t y0, int32_t y1, int32_t x) {
  if (!data) return false;
  if (!m_SwapXY) {
    if (m_MirrorY) { y0 = Flip(m_Height, y0); y1 = Flip(m_Height, y1); }
    if (m_MirrorX) x = Flip(m_Width, x);
    if constexpr (Rec<T>::ordered) WriteVLine(data, y0, y1, x, true);
    else WriteVLine(data, y0, y1, x);
  } else {
    if (m_MirrorX) { y0 = Flip(m_Width, y0); y1 = Flip(m_Width, y1); }
    if (m_MirrorY) x = Flip(m_Height, x);
    if constexpr (Rec<T>::ordered) WriteHLine(data, y0, y1, x, true);
    else WriteHLine(data, y0, y1, x);
  }
  return true;
}

#define RI_PUBLIC_LINE_OPS(Op, Impl)                                                        \
  bool RasterImage::Op(pixel_argbfp64* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c); } \
  bool RasterImage::Op(pixel_argb16* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c); }   \
  bool RasterImage::Op(pixel_argb8* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c); }    \
  bool RasterImage::Op(double* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c); }         \
  bool RasterImage::Op(uint8_t* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c); }
RI_PUBLIC_LINE_OPS(GetHLine, GetHLineT)
RI_PUBLIC_LINE_OPS(GetVLine, GetVLineT)
RI_PUBLIC_LINE_OPS(SetHLine, SetHLineT)
RI_PUBLIC_LINE_OPS(SetVLine, SetVLineT)
#undef RI_PUBLIC_LINE_OPS

void RasterImage::DrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t a, uint8_t r,
                           uint8_t g, uint8_t b) {
  PublicToStored(x0, y0);
  PublicToStored(x1, y1);
  int64_t ax = x0, ay = y0, bx = x1, by = y1;
  const int64_t adx = std::llabs(bx - ax), ady = std::llabs(by - ay);
  // Walk along the longer axis from its smaller end; the other coordinate follows by
  // integer division. A line whose x and y run in opposite directions joins its two ends.
  if ((adx >= ady && ax > bx) || (adx < ady && ay > by)) {
    std::swap(ax, bx);
    std::swap(ay, by);
  }
  const int64_t dx = bx - ax, dy = by - ay;
  if (adx >= ady) {
    for (int64_t j = 0; j <= dx; ++j)
      WritePixel(Sat32(ax + j), Sat32(ay + (dx ? (j * dy) / dx : 0)), a, r, g, b, true);
  } else {
    for (int64_t i = 0; i <= dy; ++i)
      WritePixel(Sat32(ax + (i * dx) / dy), Sat32(ay + i), a, r, g, b, true);
  }
}
