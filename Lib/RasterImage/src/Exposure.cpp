// Tone curve of the image: set by hand or found from the histogram of the stored pixels.
#include <vector>

#include "ImageInternals.h"

bool RasterImage::SetExposure(double strength) {
  m_Lut.m_Strength = strength;
  m_Lut.Refresh();
  return true;
}

bool RasterImage::SetExposure(double black, double mid, double white) {
  m_Lut.Init(1);
  m_Lut.m_Black = black;
  m_Lut.m_Mid = mid;
  m_Lut.m_White = white;
  m_Lut.m_Strength = 1.0;
  m_Lut.Refresh();
  return true;
}

bool RasterImage::SetExposure(double black, double white) {
  return SetExposure(black, (black + white) / 2.0, white);
}

bool RasterImage::AutoExposure() {
  m_Progress = 0;
  std::vector<uint64_t> hist(2551, 0);
  std::vector<pixel_argb8> row(m_Width);
  for (uint32_t y = 0; y < m_Height; ++y) {
    if (m_Abort) return false;
    if (ReadHLine(row.data(), 0, static_cast<int32_t>(m_Width - 1), static_cast<int32_t>(y), true)) {
      for (const pixel_argb8& p : row)
        if (p.a) ++hist[p.b + 6u * p.g + 3u * p.r];
    }
    m_Progress = static_cast<uint32_t>(1000ull * y / m_Height);
  }
  uint64_t n = 0;
  for (uint64_t c : hist) n += c;
  const uint64_t t = n / 255, half = n / 2;
  auto firstUp = [&](uint64_t target) {
    uint64_t run = 0;
    for (int i = 0; i <= 2549; ++i)
      if ((run += hist[i]) >= target) return i;
    return 2550;
  };
  const int low = firstUp(t), median = firstUp(half);
  int high = 0;
  uint64_t run = 0;
  for (int i = 2550; i >= 1; --i)
    if ((run += hist[i]) >= t) {
      high = i;
      break;
    }
  if (low < high) {
    m_Lut.Init(1);
    m_Lut.m_Black = low / 2550.0;
    m_Lut.m_Mid = median / 2550.0;
    m_Lut.m_White = high / 2550.0;
    m_Lut.Refresh();
  } else {
    m_Lut.Init(0);
  }
  return true;
}
