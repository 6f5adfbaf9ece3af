// Display bitmaps of the image and the comparison of two images by bilinear samples.
#include <cmath>
#include <memory>
#include <new>

#include "ImageInternals.h"
#include "Platform/Bitmap.h"

using namespace rasterimage;

// Renders a rectangle of the image into a new 32-bit bitmap and measures how far two images
// differ. StretchBlt scales into a temporary 0x61 image, whose rows are then copied into the
// bitmap, which the caller owns. m_Busy is raised meanwhile, so every return after the increment
// must lower it again.
platform::Bitmap* RasterImage::GetWindowsBitmap(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                uint32_t width, uint32_t height, bool smooth) {
  if (!width || !height) return nullptr;  // nothing to show
  if ((m_Pixels.m_Size == 0 && !m_Name) || !m_Width || !m_Height ||
      !BitmapBytes(m_Width, m_Height, m_Colormodel) || m_Abort || x1 < x0 || y1 < y0)
    return nullptr;
  ++m_Busy;
  std::unique_ptr<platform::Bitmap> bitmap(new (std::nothrow) platform::Bitmap());
  RasterImage temp;
  temp.m_OrderBGR = true;
  if (!bitmap || !bitmap->Create(width, height, 32) || temp.Create(width, height, 0x61) != 0) {
    --m_Busy;
    return nullptr;
  }
  StretchBlt(temp, 0, static_cast<int32_t>(width - 1), static_cast<int32_t>(height - 1), 0, x0, x1,
             y1, y0, smooth ? 2 : 0, 0.0);
  if (m_Abort) {
    --m_Busy;
    return nullptr;
  }
  const uint32_t rowBytes = width * 4;
  for (uint32_t y = 0; y < height; ++y)
    temp.m_Pixels.Read(bitmap->Row(y), int64_t(y) * rowBytes, rowBytes);
  --m_Busy;
  return bitmap.release();
}

platform::Bitmap* RasterImage::GetWindowsBitmap(uint32_t width, uint32_t height, bool smooth) {
  // Corners are inclusive, hence the -1; a width of 0 gives x1 = -1, below x0, and so nullptr.
  return GetWindowsBitmap(0, 0, static_cast<int32_t>(GetWidth()) - 1,
                          static_cast<int32_t>(GetHeight()) - 1, width, height, smooth);
}

// Mean of the squared grey differences over the samples (0 when there are none).
double RasterImage::Compare(RasterImage& other, double x0, double x1, double y0, double y1) {
  TransformSetup();
  other.TransformSetup();
  // The weights add up to 16, so the shift by 4 keeps grey in 0..255: pure red gives 1020 >> 4 =
  // 63. Alpha is ignored.
  auto grey = [](const pixel_argb8& p) { return (4 * p.r + 10 * p.g + 2 * p.b) >> 4; };
  double sum = 0.0;
  uint64_t n = 0;
  // y climbs from y1 to y0, so y1 above y0 takes no samples and the result is 0.
  for (double y = y1; y <= y0; y += 1.0)
    for (double x = std::ceil(x0); x <= std::floor(x1); x += 1.0) {
      const int d = grey(GetPixelARGB8(x, y)) - grey(other.GetPixelARGB8(x, y));
      sum += double(d) * d;
      ++n;
    }
  return n ? sum / double(n) : 0.0;
}
