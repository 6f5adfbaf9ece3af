// Copies a rectangle of this image into a rectangle of another of any size: horizontal
// resampling of each source row once, then a vertical combination over a ring of rows.
#include <algorithm>
#include <cmath>
#include <new>

#include "ImageInternals.h"
#include "Kernels.h"

using namespace rasterimage;

namespace {

// Rows of more than this many pixels are not resampled (the counts of the line
// operations are 32-bit and a row must fit in memory).
constexpr int64_t kMaxRow = int64_t(1) << 30;

}  // namespace

bool RasterImage::StretchBlt(RasterImage& dst, int32_t dx0, int32_t dx1, int32_t dy0, int32_t dy1,
                             int32_t sx0, int32_t sx1, int32_t sy0, int32_t sy1, uint8_t kernel,
                             double param) {
  Kernel k;
  if (!MakeKernel(kernel, param, k)) return false;
  const int64_t Hp = GetHeight();
  // An axis whose source and destination pairs run in opposite directions is mirrored: the
  // source is read backwards (rows from the bottom, runs from the right), which leaves the
  // image's own flags alone.
  const bool mirX = (sx0 > sx1) != (dx0 > dx1);
  const bool mirY = (sy0 > sy1) != (dy0 > dy1);
  int64_t sxa = std::min(sx0, sx1), sxb = std::max(sx0, sx1);
  int64_t sya = std::min(sy0, sy1), syb = std::max(sy0, sy1);
  const int64_t dxa = std::min(dx0, dx1), dxb = std::max(dx0, dx1);
  const int64_t dya = std::min(dy0, dy1), dyb = std::max(dy0, dy1);
  // Rows are addressed in "virtual" coordinates: the public ones, reflected when mirrored.
  if (mirY) {
    const int64_t a = Hp - 1 - syb, b = Hp - 1 - sya;
    sya = a;
    syb = b;
  }
  const int64_t Wd = dxb - dxa + 1, Hd = dyb - dya + 1, Ws = sxb - sxa + 1, Hs = syb - sya + 1;
  if (Wd > kMaxRow || Ws > kMaxRow) return false;

  const bool grey = m_Colormodel == 0x10 || m_Colormodel == 0x20 || m_Colormodel == 0x31;
  const int ch = grey ? 1 : 4;
  const size_t srcBytes = static_cast<size_t>(Ws) * ch, dstBytes = static_cast<size_t>(Wd) * ch;

  ++m_Busy;
  m_Progress = 0;
  auto readRow = [&](int64_t v, uint8_t* buf) {
    const int32_t row = Sat32(mirY ? Hp - 1 - v : v);
    const int32_t a = Sat32(mirX ? sxb : sxa), b = Sat32(mirX ? sxa : sxb);
    if (grey) GetHLine(buf, a, b, row);
    else GetHLine(reinterpret_cast<pixel_argb8*>(buf), a, b, row);
  };
  auto writeRow = [&](int64_t row, uint8_t* buf) {
    if (grey) dst.SetHLine(buf, Sat32(dxa), Sat32(dxb), Sat32(row));
    else dst.SetHLine(reinterpret_cast<pixel_argb8*>(buf), Sat32(dxa), Sat32(dxb), Sat32(row));
  };

  bool ok = true;
  try {
    std::vector<uint8_t> in(srcBytes), out(dstBytes);
    ResampleTable horizontal;
    if (Ws != Wd) horizontal.Build(static_cast<uint32_t>(Wd), static_cast<uint32_t>(Ws), k);
    auto resampleRow = [&](const uint8_t* s, uint8_t* d) {
      if (Ws == Wd) std::memcpy(d, s, dstBytes);
      else horizontal.Apply(d, s, ch, 1);
    };

    if (Wd == Ws && Hd == Hs) {
      for (int64_t t = 0; t < Hd; ++t) {
        if (m_Abort) break;
        readRow(sya + t, in.data());
        writeRow(dya + t, in.data());
        m_Progress = static_cast<uint32_t>(1000 * (t + 1) / Hd);
      }
    } else if (k.code == 0 || Hd == Hs) {
      for (int64_t t = 0; t < Hd; ++t) {
        if (m_Abort) break;
        const int64_t row = static_cast<int64_t>(std::trunc(double(t) * Hs / Hd + sya));
        readRow(row, in.data());
        resampleRow(in.data(), out.data());
        writeRow(dya + t, out.data());
        m_Progress = static_cast<uint32_t>(1000 * (t + 1) / Hd);
      }
    } else {
      const double S = double(Hs) / double(Hd), r = k.radius;
      const int64_t lastRow = std::max<int64_t>(Hp - 1, 0);
      const double reach = S > 1.0 ? r * S : r;
      // The ring never needs more rows than the image has.
      int64_t ringSize = static_cast<int64_t>(S > 1.0 ? 2.0 * r * S + 5.0 : 2.0 * r + 5.0);
      ringSize = std::clamp<int64_t>(ringSize, 1, std::max<int64_t>(Hp, 1));
      std::vector<uint8_t> ring(static_cast<size_t>(ringSize) * dstBytes);
      std::vector<int64_t> held(static_cast<size_t>(ringSize), INT64_MIN);
      std::vector<double> acc(dstBytes), w;
      for (int64_t t = 0; t < Hd; ++t) {
        if (m_Abort) break;
        const double c = t * S + sya + (S - 1.0) / 2.0;
        int64_t lo = static_cast<int64_t>(std::max(std::ceil(c - reach), 0.0));
        int64_t hi = static_cast<int64_t>(std::min(std::floor(c + reach), double(lastRow)));
        w.clear();
        double sum = 0.0;
        for (int64_t j = lo; j <= hi; ++j) {
          const double x = S > 1.0 ? (j - c) / S : j - c;
          w.push_back(k(x));
          sum += w.back();
        }
        if (lo > hi || sum == 0.0) {
          // No weight in the window: the nearest row alone.
          lo = hi = std::clamp<int64_t>(static_cast<int64_t>(std::floor(c + 0.5)), 0, lastRow);
          w.assign(1, 1.0);
          sum = 1.0;
        }
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int64_t j = lo; j <= hi; ++j) {
          const size_t slot = static_cast<size_t>(j % ringSize);
          uint8_t* row = ring.data() + slot * dstBytes;
          if (held[slot] != j) {
            readRow(j, in.data());
            resampleRow(in.data(), row);
            held[slot] = j;
          }
          const double wj = w[static_cast<size_t>(j - lo)];
          for (size_t p = 0; p < dstBytes; ++p) acc[p] += wj * row[p];
        }
        for (size_t p = 0; p < dstBytes; ++p) {
          const double v = acc[p] / sum + 0.5;
          out[p] = v < 1.0 ? 0 : v >= 256.0 ? 255 : static_cast<uint8_t>(v);
        }
        writeRow(dya + t, out.data());
        m_Progress = static_cast<uint32_t>(1000 * t / Hd);
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  m_Progress = 1000;
  --m_Busy;
  return ok;
}
