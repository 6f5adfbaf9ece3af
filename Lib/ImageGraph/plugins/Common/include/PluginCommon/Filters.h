#pragma once
// Two-dimensional convolutions over rings of source rows, for the low-pass, band-pass and
// half-resolution filters of the plug-in nodes. The caller supplies how a row is read (its
// image reflects coordinates outside it) and where a result row goes; each band of output
// rows reads every source row it needs once.
//
// Threads: `threads` bands run at once (0: one per processor, at most 16; 1: the calling
// thread only). The row callbacks are then called from several threads at once, for
// different rows; RasterImage allows that with its row cache off.
#include <cstdint>
#include <functional>
#include <vector>

#include "PluginCommon/Kernels.h"

class RasterImage;

namespace igplugin {

// Runs body(first, last) over [0, count) in contiguous bands of at least `smallest` items on
// up to `threads` threads (0: ProcessorCount(), at most 16). The last band runs on the
// calling thread.
void ParallelBands(int64_t count, unsigned threads, const std::function<void(int64_t, int64_t)>& body,
                   int64_t smallest = 16);

// A square kernel of odd side 2R + 1: taps row-major, tap (dx, dy) at (dy + R)(2R + 1) + dx + R.
struct SquareKernel {
  int32_t radius = 0;
  std::vector<double> taps;

  int32_t Side() const { return 2 * radius + 1; }
  double At(int32_t dx, int32_t dy) const { return taps[static_cast<size_t>(dy + radius) * Side() + static_cast<size_t>(dx + radius)]; }
  // True when K(dx, dy) = K(-dx, dy) = K(dx, -dy) for every tap (exactly).
  bool Mirrored() const;
  // Divides every tap by the sum of all taps (nothing when that sum is 0).
  void Normalise();
};

// Ring slot of row y in a ring of n rows (y may be negative).
inline int64_t RingSlot(int64_t y, int64_t n) { return ((y % n) + n) % n; }

// out(x, y) = sum over dx, dy of K(dx, dy) in(x + dx, y + dy) for a width x height raster.
// readRow(y, buffer) fills width + 2R values: input row y at x = -R .. width + R - 1, for any y.
// writeRow(y, sums) takes the width results of row y.
template <class ReadRow, class WriteRow>
void ConvolveSquare(int32_t width, int32_t height, const SquareKernel& kernel, unsigned threads,
                    ReadRow&& readRow, WriteRow&& writeRow) {
  if (width <= 0 || height <= 0 || kernel.radius < 0) return;
  const int64_t R = kernel.radius, n = 2 * R + 1, extent = width + 2 * R;
  const bool mirrored = kernel.Mirrored();
  ParallelBands(height, threads, [&](int64_t first, int64_t last) {
    std::vector<double> ring(static_cast<size_t>(n * extent)), fold(static_cast<size_t>(extent)),
        sums(static_cast<size_t>(width));
    auto row = [&](int64_t y) { return ring.data() + RingSlot(y, n) * extent; };
    int64_t next = first - R;
    for (int64_t y = first; y < last; ++y) {
      for (; next <= y + R; ++next) readRow(static_cast<int32_t>(next), row(next));
      std::fill(sums.begin(), sums.end(), 0.0);
      double* out = sums.data();
      if (mirrored) {
        // Rows y + dy and y - dy share their taps, and so do columns x + dx and x - dx.
        for (int64_t dy = 0; dy <= R; ++dy) {
          const double* a = row(y + dy);
          const double* b = row(y - dy);
          double* f = fold.data();
          if (dy == 0) std::copy(a, a + extent, f);
          else
            for (int64_t i = 0; i < extent; ++i) f[i] = a[i] + b[i];
          const double* centre = f + R;
          const double k0 = kernel.At(0, int32_t(dy));
          for (int64_t x = 0; x < width; ++x) out[x] += k0 * centre[x];
          for (int64_t dx = 1; dx <= R; ++dx) {
            const double k = kernel.At(int32_t(dx), int32_t(dy));
            if (k == 0) continue;
            const double* right = centre + dx;
            const double* left = centre - dx;
            for (int64_t x = 0; x < width; ++x) out[x] += k * (right[x] + left[x]);
          }
        }
      } else {
        for (int64_t dy = -R; dy <= R; ++dy) {
          const double* centre = row(y + dy) + R;
          for (int64_t dx = -R; dx <= R; ++dx) {
            const double k = kernel.At(int32_t(dx), int32_t(dy));
            const double* in = centre + dx;
            for (int64_t x = 0; x < width; ++x) out[x] += k * in[x];
          }
        }
      }
      writeRow(static_cast<int32_t>(y), static_cast<const double*>(out));
    }
  });
}

// Halving with a 14 x 14 kernel at half-pixel offsets: taps[(i + 7) 14 + j + 7] for rows
// i and columns j from -7 to 6 weigh input (2u + 1 + j, 2v + 1 + i) for output (u, v), i.e. the
// kernel is centred on the middle of the 2 x 2 block at (2u, 2v). The kernel must be mirrored
// about that middle: K(i, j) = K(-1 - i, j) = K(i, -1 - j).
// readRow(y, buffer) fills srcWidth + 13 values: input row y at x = -6 .. srcWidth + 6.
// writeRow(v, results) takes the dstWidth results of output row v.
template <class ReadRow, class WriteRow>
void ConvolveHalf(int32_t srcWidth, int32_t dstWidth, int32_t dstHeight, const std::vector<double>& taps,
                  unsigned threads, ReadRow&& readRow, WriteRow&& writeRow) {
  if (srcWidth <= 0 || dstWidth <= 0 || dstHeight <= 0 || taps.size() != 196) return;
  constexpr int64_t n = 14;
  const int64_t extent = int64_t(srcWidth) + 13;
  ParallelBands(dstHeight, threads, [&](int64_t first, int64_t last) {
    std::vector<double> ring(static_cast<size_t>(n * extent)), fold(static_cast<size_t>(extent)),
        out(static_cast<size_t>(dstWidth));
    auto row = [&](int64_t y) { return ring.data() + RingSlot(y, n) * extent; };
    int64_t next = 2 * first - 6;
    for (int64_t v = first; v < last; ++v) {
      const int64_t y = 2 * v;
      for (; next <= y + 7; ++next) readRow(static_cast<int32_t>(next), row(next));
      std::fill(out.begin(), out.end(), 0.0);
      for (int64_t i = 0; i < 7; ++i) {
        const double* a = row(y + 1 + i);
        const double* b = row(y - i);
        for (int64_t k = 0; k < extent; ++k) fold[static_cast<size_t>(k)] = a[k] + b[k];
        const double* f = fold.data() + 6;  // f[x] is column x
        for (int64_t j = 0; j < 7; ++j) {
          const double t = taps[static_cast<size_t>((i + 7) * 14 + j + 7)];
          for (int64_t u = 0; u < dstWidth; ++u) out[static_cast<size_t>(u)] += t * (f[2 * u + 1 + j] + f[2 * u - j]);
        }
      }
      writeRow(static_cast<int32_t>(v), static_cast<const double*>(out.data()));
    }
  });
}

// --- Whole images (grey doubles, read with the image's reflection at the borders) ----------

// Kernels wider than this are refused (their filters do nothing).
inline constexpr int32_t kMaxKernelRadius = 1024;

// The windowed circular low-pass for a scale: with k = 1.6666666666666665 (the double just
// below 5/3), cut-off c = (0.5 / scale) / k and radius R = ceil(k / (0.5 / scale)), taps
// WindowedKernel(sqrt(dx^2 + dy^2), 2, c) divided by their sum. Radius -1 (no kernel) for a
// scale that is not positive and finite or a radius above kMaxKernelRadius.
SquareKernel LowpassKernel(double scale, TableLookup table);

// The 14 x 14 halving kernel for ConvolveHalf: taps WindowedKernel(sqrt((j + 0.5)^2 +
// (i + 0.5)^2), 2, 0.15000000000000002) for i, j = -7 .. 6, divided by their sum.
std::vector<double> HalfResKernel(TableLookup table);

// dst row y = offset + gain * (src convolved with the kernel), for the rows and columns both
// images have; nothing for a null image, an empty one or a kernel of radius < 0.
void ConvolveImage(RasterImage* dst, RasterImage* src, const SquareKernel& kernel, double gain, double offset,
                   unsigned threads);

// dst (floor(w / 2) x floor(h / 2) of src) = src halved with the 14 x 14 kernel.
void HalveImage(RasterImage* dst, RasterImage* src, const std::vector<double>& taps, unsigned threads);

}  // namespace igplugin
