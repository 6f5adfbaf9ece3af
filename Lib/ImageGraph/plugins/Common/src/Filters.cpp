#include "PluginCommon/Filters.h"

#include <algorithm>
#include <thread>

#include "Platform/Thread.h"

namespace igplugin {

void ParallelBands(int64_t count, unsigned threads, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  if (threads == 0) threads = std::min(platform::ProcessorCount(), 16u);
  // Bands of at least 16 rows: smaller ones cost more in ring fills than they win.
  const int64_t bands = std::max<int64_t>(1, std::min<int64_t>(threads, count / 16));
  if (bands == 1) {
    body(0, count);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(bands - 1));
  for (int64_t b = 0; b + 1 < bands; ++b) {
    const int64_t first = count * b / bands, last = count * (b + 1) / bands;
    try {
      workers.emplace_back(body, first, last);
    } catch (...) {
      body(first, last);  // no thread to be had: do the band here
    }
  }
  body(count * (bands - 1) / bands, count);
  for (std::thread& t : workers) t.join();
}

bool SquareKernel::Mirrored() const {
  const int32_t R = radius;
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

}  // namespace igplugin
