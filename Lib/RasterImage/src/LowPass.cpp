// Smooths an image in place for a later reduction: each row is read and smoothed
// horizontally once, kept in a ring, and the ring is combined vertically in 16.16 fixed point.
#include <algorithm>
#include <cmath>
#include <new>

#include "ImageInternals.h"
#include "Kernels.h"

using namespace rasterimage;

bool RasterImage::LowPass(double fx, double fy, uint8_t kernel, double param) {
  if (m_Abort) return false;
  Kernel k;
  if (!MakeKernel(kernel, param, k)) return false;
  if (m_SwapXY) std::swap(fx, fy);
  // The filter works on the stored raster through the storage layer, so the orientation
  // flags need not change while it runs.
  const bool filter = k.code != 0 && (fx > 1.0 || fy > 1.0) && m_Width && m_Height;
  const uint32_t W = m_Width, H = m_Height;
  LowpassTaps horizontal, vertical;
  if (filter && (!horizontal.Build(k, fx, W) || !vertical.Build(k, fy, H))) return false;

  ++m_Busy;
  m_Progress = 0;
  bool ok = true;
  if (filter) {
    try {
      const bool grey = m_Colormodel == 0x10 || m_Colormodel == 0x20 || m_Colormodel == 0x31;
      const int ch = grey ? 1 : 4;
      const size_t rowBytes = static_cast<size_t>(W) * ch;
      const int64_t taps = static_cast<int64_t>(vertical.weight.size());
      const int64_t t0 = vertical.first;
      // Vertical weights in 16.16 fixed point (the taps are already normalised).
      std::vector<int64_t> iw(static_cast<size_t>(taps));
      for (int64_t i = 0; i < taps; ++i) iw[i] = static_cast<int64_t>(vertical.weight[i] * 65536.0);
      std::vector<uint8_t> ring(static_cast<size_t>(taps) * rowBytes), raw(rowBytes), out(rowBytes);
      std::vector<int64_t> stored(static_cast<size_t>(taps), -1);  // stored row held by a slot
      std::vector<int64_t> acc(rowBytes);

      auto readRow = [&](int64_t s, uint8_t* buf) {
        if (grey) ReadHLine(buf, 0, static_cast<int32_t>(W - 1), static_cast<int32_t>(s));
        else ReadHLine(reinterpret_cast<pixel_argb8*>(buf), 0, static_cast<int32_t>(W - 1),
                       static_cast<int32_t>(s), true);
      };
      // Loads virtual row v (reflected into the image) into its slot. Rows at or above
      // `written` still hold their original pixels; a reflected row that was already
      // overwritten by the output is taken from the slot that still holds it smoothed.
      auto load = [&](int64_t v, int64_t written) {
        const size_t slot = static_cast<size_t>(((v - t0) % taps + taps) % taps);
        const int64_t s = MirrorCoord(v, H);
        uint8_t* dstRow = ring.data() + slot * rowBytes;
        if (s < written) {
          if (stored[slot] == s) return;
          for (int64_t i = 0; i < taps; ++i) {
            if (stored[i] == s) {
              std::memcpy(dstRow, ring.data() + i * rowBytes, rowBytes);
              stored[slot] = s;
              return;
            }
          }
        }
        readRow(s, raw.data());
        ApplyLowpass(dstRow, raw.data(), W, horizontal, ch, 1);
        stored[slot] = s;
      };
      for (int64_t v = t0; v < t0 + taps; ++v) load(v, 0);
      for (int64_t y = 0; y < H; ++y) {
        m_Progress = static_cast<uint32_t>(1000 * y / H);
        if (m_Abort) break;
        std::fill(acc.begin(), acc.end(), 0);
        for (int64_t i = 0; i < taps; ++i) {
          const int64_t v = y + t0 + i;
          const size_t slot = static_cast<size_t>(((v - t0) % taps + taps) % taps);
          const uint8_t* row = ring.data() + slot * rowBytes;
          const int64_t wi = iw[i];
          for (size_t p = 0; p < rowBytes; ++p) acc[p] += row[p] * wi;
        }
        for (size_t p = 0; p < rowBytes; ++p) {
          const int64_t s = acc[p];
          out[p] = s < 0 ? 0 : s > 0xFF0000 ? 255 : static_cast<uint8_t>((s + 2048) >> 16);
        }
        if (grey) WriteHLine(out.data(), 0, static_cast<int32_t>(W - 1), static_cast<int32_t>(y));
        else WriteHLine(reinterpret_cast<pixel_argb8*>(out.data()), 0, static_cast<int32_t>(W - 1),
                        static_cast<int32_t>(y), true);
        if (y + 1 < H) load(y + t0 + taps, y + 1);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  m_Progress = 1000;
  --m_Busy;
  return ok;
}
