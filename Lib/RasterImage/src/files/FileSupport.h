#pragma once
// Small helpers of the image file readers and writers. Internal to the image library.
#include <atomic>
#include <cstdint>

namespace rasterimage {

// Counts a running file operation on an image (its m_Busy) for as long as it lives, so
// every path out of an operation lowers the count again.
class BusyScope {
 public:
  explicit BusyScope(std::atomic<uint32_t>& busy) : m_Busy(busy) { ++m_Busy; }
  ~BusyScope() { --m_Busy; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::atomic<uint32_t>& m_Busy;
};

// Per mille of `done` out of `total`, without overflow; 1000 for an empty total.
inline uint32_t PerMille(uint64_t done, uint64_t total) {
  if (total == 0) return 1000;
  return static_cast<uint32_t>(static_cast<unsigned __int128>(done) * 1000 / total);
}

}  // namespace rasterimage
