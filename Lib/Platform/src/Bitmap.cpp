/*
 * Keeps a 24- or 32-bit image in one heap block and derives converted, rotated, scaled and cropped
 * copies from it. Shape fixes the geometry before any memory exists; Create then takes the whole
 * zeroed block at once, while after Begin it is ReachRows that grows the block as rows are needed.
 * m_Size counts the bytes in use for rows, m_Capacity the bytes allocated. Derived images are
 * built in a separate Bitmap through Create, so a failure comes back as an empty bitmap and the
 * source stays unchanged.
 */
#include "Platform/Bitmap.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

constexpr uint64_t kMaxBytes = uint64_t{1} << 40;

// Bytes lie in memory as blue, green, red and, at 32 bits, alpha; a 24-bit pixel reads as opaque.
// The value 0x80FF0000 is stored as 00 00 FF 80.
uint32_t ReadPixel(const uint8_t* p, uint32_t bpp) {
  const uint32_t a = bpp == 32 ? p[3] : 0xFFu;
  return (a << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

void WritePixel(uint8_t* p, uint32_t bpp, uint32_t argb) {
  p[0] = static_cast<uint8_t>(argb);
  p[1] = static_cast<uint8_t>(argb >> 8);
  p[2] = static_cast<uint8_t>(argb >> 16);
  if (bpp == 32) p[3] = static_cast<uint8_t>(argb >> 24);
}

}  // namespace

Bitmap::Bitmap(uint32_t width, uint32_t height, uint32_t bitsPerPixel) { Create(width, height, bitsPerPixel); }

Bitmap::Bitmap(const Bitmap& other) { *this = other; }

// Copies m_Size bytes without the spare capacity. Self-assignment has to return first, because
// Clear would free the very pixels to be copied.
Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this == &other) return *this;
  Clear();
  if (!other.IsValid()) return *this;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(other.m_Size));
  if (!copy) return *this;  // empty, as every failed operation of the class leaves it
  std::copy(other.Data(), other.Data() + other.m_Size, copy);
  m_Pixels.reset(copy);
  m_Size = m_Capacity = other.m_Size;
  m_Width = other.m_Width;
  m_Height = other.m_Height;
  m_Bpp = other.m_Bpp;
  m_Stride = other.m_Stride;
  return *this;
}

Bitmap::Bitmap(Bitmap&& other) noexcept { *this = std::move(other); }

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this == &other) return *this;
  m_Pixels = std::move(other.m_Pixels);
  // The source's sizes drop to zero together with its pointer; otherwise its geometry would
  // describe pixels it no longer owns.
  m_Size = std::exchange(other.m_Size, 0);
  m_Capacity = std::exchange(other.m_Capacity, 0);
  m_Width = std::exchange(other.m_Width, 0);
  m_Height = std::exchange(other.m_Height, 0);
  m_Bpp = std::exchange(other.m_Bpp, 0);
  m_Stride = std::exchange(other.m_Stride, 0);
  return *this;
}

bool Bitmap::Shape(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
  Clear();
  if (width == 0 || height == 0 || (bitsPerPixel != 24 && bitsPerPixel != 32)) return false;
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits need 15 bytes and get a stride
  // of 16. The 64-bit arithmetic keeps a large width from wrapping, and testing the stride first
  // keeps stride * height from overflowing.
  const uint64_t stride = (uint64_t{width} * (bitsPerPixel / 8) + 3) & ~uint64_t{3};
  if (stride > 0x7FFFFFFFu || stride * height > kMaxBytes) return false;
  m_Width = width;
  m_Height = height;
  m_Bpp = bitsPerPixel;
  m_Stride = static_cast<size_t>(stride);
  return true;
}

bool Bitmap::Create(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
  if (!Shape(width, height, bitsPerPixel)) return false;
  const size_t bytes = m_Stride * height;
  m_Pixels.reset(static_cast<uint8_t*>(std::calloc(bytes, 1)));  // zero, pages untouched
  if (!m_Pixels) {
    // Shape has already set the geometry, so it must be undone when no pixels back it.
    Clear();
    return false;
  }
  m_Size = m_Capacity = bytes;
  return true;
}

bool Bitmap::Begin(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
  return Shape(width, height, bitsPerPixel);
}

// Makes the first `rows` rows available, zeroed where new; a count beyond the height is cut to the
// full image. False without a geometry or when memory runs out. The block may move, so row
// pointers taken earlier are invalid after a growing call.
bool Bitmap::ReachRows(uint32_t rows) {
  if (m_Stride == 0) return false;
  const size_t total = m_Stride * m_Height;
  const size_t need = std::min(total, m_Stride * rows);
  if (need <= m_Size) return true;
  if (need > m_Capacity) {
    constexpr size_t kFirstStep = size_t{1} << 20;
    // Doubling keeps reallocations few. With a stride of 4000 and 1000 rows, asking for 10 rows
    // allocates 1 MiB, and asking for 300 (1,200,000 bytes) then allocates 2 MiB; the total of
    // 4,000,000 bytes is the ceiling.
    const size_t grown = std::min(total, std::max({need, 2 * m_Capacity, kFirstStep}));
    // realloc moves a large block's pages (mremap) instead of copying them, and leaves the
    // new ones untouched.
    auto* moved = static_cast<uint8_t*>(std::realloc(m_Pixels.get(), grown));
    // On failure the old block is still owned and its rows survive. On success realloc has already
    // disposed of it, hence the release below: reset alone would free it a second time.
    if (!moved) return false;
    (void)m_Pixels.release();
    m_Pixels.reset(moved);
    m_Capacity = grown;
  }
  std::fill(m_Pixels.get() + m_Size, m_Pixels.get() + need, uint8_t{0});
  m_Size = need;
  return true;
}

void Bitmap::Clear() {
  m_Pixels.reset();  // frees the memory: a new Create gets zeroed memory
  m_Size = m_Capacity = 0;
  m_Width = m_Height = m_Bpp = 0;
  m_Stride = 0;
}

uint32_t Bitmap::GetPixel(uint32_t x, uint32_t y) const {
  if (x >= m_Width || y >= m_Height) return 0;
  return ReadPixel(Row(y) + size_t{x} * BytesPerPixel(), m_Bpp);
}

void Bitmap::SetPixel(uint32_t x, uint32_t y, uint32_t argb) {
  if (x >= m_Width || y >= m_Height) return;
  WritePixel(Row(y) + size_t{x} * BytesPerPixel(), m_Bpp, argb);
}

void Bitmap::Fill(uint32_t argb) {
  for (uint32_t y = 0; y < m_Height; ++y) {
    uint8_t* row = Row(y);
    for (uint32_t x = 0; x < m_Width; ++x) WritePixel(row + size_t{x} * BytesPerPixel(), m_Bpp, argb);
  }
}

Bitmap Bitmap::ConvertTo(uint32_t bitsPerPixel) const {
  Bitmap out;
  if (!IsValid() || !out.Create(m_Width, m_Height, bitsPerPixel)) return out;
  for (uint32_t y = 0; y < m_Height; ++y) {
    const uint8_t* src = Row(y);
    uint8_t* dst = out.Row(y);
    for (uint32_t x = 0; x < m_Width; ++x)
      WritePixel(dst + size_t{x} * out.BytesPerPixel(), bitsPerPixel, ReadPixel(src + size_t{x} * BytesPerPixel(), m_Bpp));
  }
  return out;
}

Bitmap Bitmap::RotateFlip(int clockwiseDegrees, bool flipX) const {
  Bitmap out;
  // Brings negative and large angles into 0..359: -90 becomes 270, 450 becomes 90. Angles that are
  // not quarter turns give an empty result.
  const int turns = ((clockwiseDegrees % 360) + 360) % 360;
  if (!IsValid() || turns % 90 != 0) return out;
  const bool swap = turns == 90 || turns == 270;
  const uint32_t w = swap ? m_Height : m_Width, h = swap ? m_Width : m_Height;
  if (!out.Create(w, h, m_Bpp)) return out;
  const uint32_t bpp = BytesPerPixel();
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* dst = out.Row(y);
    for (uint32_t xo = 0; xo < w; ++xo) {
      // Walks the output and looks up the source of each pixel, so the flip acts on the rotated
      // image. Turning a 3 x 2 image by 90 degrees fills output (0, 0) from source (0, 1), the
      // bottom left corner.
      const uint32_t x = flipX ? w - 1 - xo : xo;  // position before the flip
      uint32_t sx, sy;
      switch (turns) {
        case 90: sx = y; sy = m_Height - 1 - x; break;
        case 180: sx = m_Width - 1 - x; sy = m_Height - 1 - y; break;
        case 270: sx = m_Width - 1 - y; sy = x; break;
        default: sx = x; sy = y; break;
      }
      const uint8_t* src = Row(sy) + size_t{sx} * bpp;
      std::copy(src, src + bpp, dst + size_t{xo} * bpp);
    }
  }
  return out;
}

Bitmap Bitmap::Scale(uint32_t width, uint32_t height, bool smooth) const {
  Bitmap out;
  if (!IsValid() || !out.Create(width, height, m_Bpp)) return out;
  const uint32_t bpp = BytesPerPixel();
  const double fx = static_cast<double>(m_Width) / width, fy = static_cast<double>(m_Height) / height;
  if (!smooth) {
    for (uint32_t y = 0; y < height; ++y) {
      // Samples at pixel centres: shrinking 4 rows to 2 takes rows 1 and 3. The min guards the
      // last row against rounding.
      const uint32_t sy = std::min(m_Height - 1, static_cast<uint32_t>((y + 0.5) * fy));
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t sx = std::min(m_Width - 1, static_cast<uint32_t>((x + 0.5) * fx));
        const uint8_t* src = Row(sy) + size_t{sx} * bpp;
        std::copy(src, src + bpp, out.Row(y) + size_t{x} * bpp);
      }
    }
    return out;
  }
  // Each output pixel averages the source area it covers (box filter); when enlarging the
  // area is narrower than one pixel and the result is a bilinear blend.
  for (uint32_t y = 0; y < height; ++y) {
    double y0 = y * fy, y1 = (y + 1) * fy;
    if (fy < 1) {
      // When enlarging, a window one pixel wide is centred on the sample point. From 2 rows to 4,
      // output row 1 covers 0.25 to 1.25 and blends rows 0 and 1 by 0.75 and 0.25.
      const double c = (y + 0.5) * fy - 0.5;
      y0 = c;
      y1 = c + 1;
    }
    for (uint32_t x = 0; x < width; ++x) {
      double x0 = x * fx, x1 = (x + 1) * fx;
      if (fx < 1) {
        const double c = (x + 0.5) * fx - 0.5;
        x0 = c;
        x1 = c + 1;
      }
      double sum[4] = {0, 0, 0, 0}, total = 0;
      const int iy0 = static_cast<int>(std::floor(y0)), iy1 = static_cast<int>(std::ceil(y1));
      const int ix0 = static_cast<int>(std::floor(x0)), ix1 = static_cast<int>(std::ceil(x1));
      for (int sy = iy0; sy < iy1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        if (wy <= 0) continue;
        // The window can reach past the border, as at -0.25 for output row 0 above; clamping
        // repeats the edge pixel there, so the weights still add up to the full window.
        const uint32_t cy = static_cast<uint32_t>(std::clamp(sy, 0, static_cast<int>(m_Height) - 1));
        for (int sx = ix0; sx < ix1; ++sx) {
          const double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
          if (wx <= 0) continue;
          const uint32_t cx = static_cast<uint32_t>(std::clamp(sx, 0, static_cast<int>(m_Width) - 1));
          const uint8_t* p = Row(cy) + size_t{cx} * bpp;
          const double w = wx * wy;
          for (uint32_t c = 0; c < bpp; ++c) sum[c] += w * p[c];
          total += w;
        }
      }
      uint8_t* dst = out.Row(y) + size_t{x} * bpp;
      for (uint32_t c = 0; c < bpp; ++c)
        dst[c] = static_cast<uint8_t>(std::clamp(std::lround(total > 0 ? sum[c] / total : 0), 0L, 255L));
    }
  }
  return out;
}

Bitmap Bitmap::Crop(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
  Bitmap out;
  if (!IsValid() || x >= m_Width || y >= m_Height) return out;
  // Cuts the rectangle to the image: x 90 and width 50 in a 100-pixel row leave 10. Subtracting
  // cannot wrap after the check above, whereas x + width could.
  width = std::min(width, m_Width - x);
  height = std::min(height, m_Height - y);
  if (!out.Create(width, height, m_Bpp)) return out;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* src = Row(y + r) + size_t{x} * BytesPerPixel();
    std::copy(src, src + size_t{width} * BytesPerPixel(), out.Row(r));
  }
  return out;
}

}  // namespace platform
