/*
 * Builds normalised low-pass and halving kernels from a module's table look-up and applies them to
 * whole images. ConvolveImage and HalveImage settle the common size and supply the row callbacks,
 * while the ring templates do the sums and split the output rows through ParallelBands. The bands
 * share source, destination and kernel, but each writes only its own output rows.
 */
#include "PluginCommon/Filters.h"

#include <algorithm>
#include <thread>

#include <cmath>

#include "Platform/Thread.h"
#include "RasterImage/RasterImage.h"

namespace igplugin {

void ParallelBands(int64_t count, unsigned threads, const std::function<void(int64_t, int64_t)>& body,
                   int64_t smallest) {
  if (count <= 0) return;
  if (threads == 0) threads = std::min(platform::ProcessorCount(), 16u);
  // Row bands of fewer than 16 rows cost more in ring fills than they win.
  const int64_t bands = std::max<int64_t>(1, std::min<int64_t>(threads, count / std::max<int64_t>(smallest, 1)));
  // 100 items on 8 threads with smallest 16 give 100 / 16 = 6 bands.
  if (bands == 1) {
    body(0, count);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(bands - 1));
  for (int64_t b = 0; b + 1 < bands; ++b) {
    // Each band ends where the next begins, so no item is lost or done twice: 100 items in 6 bands
    // split at 16, 33, 50, 66 and 83.
    const int64_t first = count * b / bands, last = count * (b + 1) / bands;
    try {
      workers.emplace_back(body, first, last);
    } catch (...) {
      body(first, last);  // no thread to be had: do the band here
    }
  }
  body(count * (bands - 1) / bands, count);
  // The workers must end before the return, because the body may refer to the caller's locals.
  for (std::thread& t : workers) t.join();
}

bool SquareKernel::Mirrored() const {
  const int32_t R = radius;
  // At does no bounds check, so the size is tested before any tap is read.
  if (taps.size() != static_cast<size_t>(Side()) * static_cast<size_t>(Side())) return false;
  for (int32_t dy = -R; dy <= R; ++dy)
    for (int32_t dx = -R; dx <= R; ++dx)
      if (At(dx, dy) != At(-dx, dy) || At(dx, dy) != At(dx, -dy)) return false;
  return true;
}

void SquareKernel::Normalise() {
  double sum = 0;
  for (double t : taps) sum += t;
  if (sum == 0) return;
  for (double& t : taps) t /= sum;
}

SquareKernel LowpassKernel(double scale, TableLookup table) {
  SquareKernel kernel;
  // Radius -1 is the mark for no kernel, which ConvolveImage tests; the early returns below leave
  // it in place.
  kernel.radius = -1;
  constexpr double k = 1.6666666666666665;
  if (!(scale > 0) || !std::isfinite(scale)) return kernel;
  const double cutoff = (0.5 / scale) / k;
  // The reach is the window edge 1 / cutoff of WindowedKernel rounded up, so no non-zero tap is
  // cut off. Scale 2 gives cutoff 0.15, edge 6.67, radius 7 and 15 x 15 taps.
  const double reach = std::ceil(k / (0.5 / scale));
  // Tested before the cast to int32_t, since a huge scale can make the reach infinite.
  if (!(reach <= kMaxKernelRadius)) return kernel;
  kernel.radius = int32_t(reach);
  const int32_t R = kernel.radius, n = kernel.Side();
  kernel.taps.resize(static_cast<size_t>(n) * n);
  for (int32_t dy = -R; dy <= R; ++dy)
    for (int32_t dx = -R; dx <= R; ++dx)
      kernel.taps[static_cast<size_t>(dy + R) * n + static_cast<size_t>(dx + R)] =
          WindowedKernel(std::sqrt(double(dx * dx + dy * dy)), 2, cutoff, table);
  kernel.Normalise();
  return kernel;
}

std::vector<double> HalfResKernel(TableLookup table) {
  std::vector<double> taps(196);
  double sum = 0;
  for (int i = -7; i < 7; ++i)
    for (int j = -7; j < 7; ++j) {
      // The offsets -1 and 0 both lie 0.5 from the centre, which gives the mirroring ConvolveHalf
      // relies on. The corner taps, at distance 9.19, fall outside the edge 6.67 and are 0.
      const double v = WindowedKernel(std::sqrt((j + 0.5) * (j + 0.5) + (i + 0.5) * (i + 0.5)), 2,
                                      0.15000000000000002, table);
      taps[static_cast<size_t>((i + 7) * 14 + j + 7)] = v;
      sum += v;
    }
  for (double& t : taps) t /= sum;
  return taps;
}

void ConvolveImage(RasterImage* dst, RasterImage* src, const SquareKernel& kernel, double gain, double offset,
                   unsigned threads) {
  if (!dst || !src || kernel.radius < 0) return;
  const int32_t W = int32_t(std::min(src->GetWidth(), dst->GetWidth()));
  const int32_t H = int32_t(std::min(src->GetHeight(), dst->GetHeight()));
  const int32_t R = kernel.radius;
  ConvolveSquare(
      W, H, kernel, threads, [&](int32_t y, double* buffer) { src->GetHLine(buffer, -R, W + R - 1, y); },
      [&](int32_t y, const double* sums) {
        // Several bands call this at once, so each thread has its own row buffer, reused from row
        // to row.
        thread_local std::vector<double> out;
        out.resize(static_cast<size_t>(W));
        for (int32_t x = 0; x < W; ++x) out[static_cast<size_t>(x)] = offset + gain * sums[x];
        dst->SetHLine(out.data(), 0, W - 1, y);
      });
}

void HalveImage(RasterImage* dst, RasterImage* src, const std::vector<double>& taps, unsigned threads) {
  if (!dst || !src) return;
  const int32_t srcW = int32_t(src->GetWidth()), srcH = int32_t(src->GetHeight());
  // An odd last column or row gets no output of its own: a source 5 wide gives 2 columns.
  const int32_t W = int32_t(std::min<uint32_t>(dst->GetWidth(), uint32_t(srcW / 2)));
  const int32_t H = int32_t(std::min<uint32_t>(dst->GetHeight(), uint32_t(srcH / 2)));
  ConvolveHalf(
      srcW, W, H, taps, threads, [&](int32_t y, double* buffer) { src->GetHLine(buffer, -6, srcW + 6, y); },
      [&](int32_t v, const double* out) { dst->SetHLine(const_cast<double*>(out), 0, W - 1, v); });
}

}  // namespace igplugin
