// Smooths an image in place for a later reduction: each row is read and smoothed
// horizontally once, kept in a ring, and the ring is combined vertically in 16.16 fixed point.
#include <algorithm>
#include <cmath>
#include <new>

#include "ImageInternals.h"
#include "Kernels.h"

using namespace rasterimage;

namespace {

// One weighted row added into the sums: the hot loop of the vertical pass, built also for
// processors with wider integer vectors. The run-time choice goes through an ifunc resolver,
// which ThreadSanitizer cannot run while the library loads, so that build has one version.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void Accumulate32(int32_t* __restrict a, const uint8_t* __restrict row, int32_t w, size_t n) {
  for (size_t p = 0; p < n; ++p) a[p] += int32_t(row[p]) * w;
}

void Accumulate(int32_t* a, const uint8_t* row, int32_t w, size_t n) { Accumulate32(a, row, w, n); }
void Accumulate(int64_t* __restrict a, const uint8_t* __restrict row, int64_t w, size_t n) {
  for (size_t p = 0; p < n; ++p) a[p] += int64_t(row[p]) * w;
}

// Vertical combination of the ring rows into one output row, per byte in 16.16 fixed point.
template <class Acc>
void Combine(std::vector<Acc>& acc, const std::vector<uint8_t>& ring, size_t rowBytes, int64_t taps,
             int64_t y, const std::vector<int64_t>& iw, std::vector<uint8_t>& out) {
  std::fill(acc.begin(), acc.end(), Acc(0));
  Acc* a = acc.data();
  for (int64_t i = 0; i < taps; ++i) {
    const size_t slot = static_cast<size_t>((y + i) % taps);  // slot of virtual row y + t0 + i
    const uint8_t* row = ring.data() + slot * rowBytes;
    Accumulate(a, row, static_cast<Acc>(iw[static_cast<size_t>(i)]), rowBytes);
  }
  for (size_t p = 0; p < rowBytes; ++p) {
    const int64_t s = a[p];
    out[p] = s < 0 ? 0 : s > 0xFF0000 ? 255 : static_cast<uint8_t>((s + 2048) >> 16);
  }
}

}  // namespace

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
      std::vector<int64_t> acc;
      std::vector<int32_t> acc32;
      // 32-bit sums are exact while 255 times the sum of the weights' magnitudes fits.
      int64_t magnitude = 0;
      for (int64_t w : iw) magnitude += w < 0 ? -w : w;
      const bool narrow = magnitude * 255 < (int64_t(1) << 31);
      if (narrow) acc32.resize(rowBytes);
      else acc.resize(rowBytes);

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
        if (narrow) Combine<int32_t>(acc32, ring, rowBytes, taps, y, iw, out);
        else Combine<int64_t>(acc, ring, rowBytes, taps, y, iw, out);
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
