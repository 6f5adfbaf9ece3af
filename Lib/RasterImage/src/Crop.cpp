// Cuts the image down to a rectangle in place, keeping every stored byte of the pixels.
#include <algorithm>

#include "ImageInternals.h"

using namespace rasterimage;

bool RasterImage::Crop(int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  int64_t ax = std::min(x0, x1), bx = std::max(x0, x1);
  int64_t ay = std::min(y0, y1), by = std::max(y0, y1);
  if (m_SwapXY) {
    std::swap(ax, ay);
    std::swap(bx, by);
  }
  // Public x is the stored y axis when x and y are exchanged.
  auto reflect = [](int64_t& a, int64_t& b, int64_t extent) {
    const int64_t na = extent - 1 - b, nb = extent - 1 - a;
    a = na;
    b = nb;
  };
  if (m_MirrorX) {
    if (m_SwapXY) reflect(ay, by, m_Height);
    else reflect(ax, bx, m_Width);
  }
  if (m_MirrorY) {
    if (m_SwapXY) reflect(ax, bx, m_Width);
    else reflect(ay, by, m_Height);
  }
  ax = std::clamp<int64_t>(ax, 0, m_Width - 1);
  bx = std::clamp<int64_t>(bx, 0, m_Width - 1);
  ay = std::clamp<int64_t>(ay, 0, m_Height - 1);
  by = std::clamp<int64_t>(by, 0, m_Height - 1);
  const uint32_t d = static_cast<uint32_t>(bx - ax + 1), e = static_cast<uint32_t>(by - ay + 1);
  ++m_Busy;
  const uint32_t bpp = PixelBytes(m_Colormodel);
  for (int64_t y = ay; y <= by; ++y) {
    if (m_Abort) break;
    const int64_t r = y - ay;
    if (IsBilevel(m_Colormodel)) {
      // Packed bits: pixel by pixel, each bit exactly as it was.
      for (int64_t x = ax; x <= bx; ++x) {
        const int64_t f = r * d + (x - ax);
        const int64_t fx = f % m_Width, fy = f / m_Width;
        if (fx == x && fy == y) continue;
        uint8_t v = 0;
        ReadPixel(v, static_cast<int32_t>(x), static_cast<int32_t>(y));
        WritePixel(v, static_cast<int32_t>(fx), static_cast<int32_t>(fy));
      }
    } else if (bpp) {
      // Whole stored bytes per row, in pieces of a bounded scratch line: full depth for every
      // model. A piece is never written before it is read, since `to` never passes `from`.
      const int64_t from = (y * m_Width + ax) * bpp, to = r * d * bpp;
      if (from != to) {
        const uint64_t rowBytes = uint64_t(d) * bpp, step = std::min<uint64_t>(rowBytes, 1 << 20);
        uint8_t* line = ScratchLine(step);
        for (uint64_t done = 0; line && done < rowBytes; done += step) {
          const uint32_t n = static_cast<uint32_t>(std::min(step, rowBytes - done));
          m_Pixels.Read(line, from + int64_t(done), n);
          m_Pixels.Write(line, to + int64_t(done), n);
        }
      }
    }
    m_Progress = static_cast<uint32_t>(1000 * (r + 1) / e);
  }
  m_Width = d;
  m_Height = e;
  m_Pixels.ReSize(static_cast<int64_t>(BitmapBytes(d, e, m_Colormodel)));
  ClearCache();  // cached rows belong to the old layout
  m_Progress = 1000;
  --m_Busy;
  return true;
}
