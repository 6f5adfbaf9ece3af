// Tone curve of the image: set by hand or found from the histogram of the stored pixels.
#include <algorithm>
#include <vector>

#include "ImageInternals.h"

// Sets the tone curve in m_Lut, either from given points or from a weighted brightness histogram
// of the pixels. The curve's fields must be assigned before Refresh is called. This overload
// changes the strength alone and leaves the black, mid and white points as they were.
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
  // The index b + 6g + 3r peaks at 10 * 255 = 2550, hence 2551 bins.
  std::vector<uint64_t> hist(2551, 0);
  // Rows are read in pieces of at most this many pixels.
  const uint32_t piece = 1 << 16;
  std::vector<pixel_argb8> row(std::min(m_Width, piece));
  for (uint32_t y = 0; y < m_Height; ++y) {
    if (m_Abort) return false;
    for (uint64_t x = 0; x < m_Width; x += piece) {
      const uint64_t last = std::min<uint64_t>(x + piece, m_Width) - 1;
      if (!ReadHLine(row.data(), int32_t(x), int32_t(last), static_cast<int32_t>(y), true)) break;
      for (uint64_t i = 0; i <= last - x; ++i) {
        const pixel_argb8& p = row[i];
        if (p.a) ++hist[p.b + 6u * p.g + 3u * p.r];
      }
    }
    m_Progress = static_cast<uint32_t>(1000ull * y / m_Height);
  }
  uint64_t n = 0;
  for (uint64_t c : hist) n += c;
  // low and high are the bins where the running count from either end reaches t, 100 for 25500
  // pixels. Below 255 counted pixels t is 0 and both searches stop at once, giving 0 and 2550.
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
    // Reached when there is no range to spread: 1000 pixels all in bin 700 give low = high = 700.
    m_Lut.Init(0);
  }
  return true;
}
