#pragma once
// Small helpers of the image file readers and writers. Internal to the image library.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "BlockStoreMT/MemBlockDesc.h"

class RasterImage;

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

// The pixel block of an image that a reader fills from the top: it grows with the rows
// decoded (at least doubling each time, up to the whole image), so that a file which ends
// before the size its header claims fails with only what it held allotted. Memory or a swap
// file is chosen by the whole size, as RasterImage::Create chooses.
class GrowingPixels {
 public:
  GrowingPixels(MemBlockDesc& block, uint64_t total, uint32_t swapThreshold)
      : m_Block(block), m_Total(total) {
    block.Delete();
    if (total >= (uint64_t(1) << 32) || total > swapThreshold) block.Swap(0);
    else block.UnSwap();
  }
  // Makes the first `bytes` bytes of the block (at most the whole size) available; false when
  // the block cannot grow.
  bool Reach(uint64_t bytes) {
    bytes = std::min(bytes, m_Total);
    const uint64_t have = m_Block.m_Size > 0 ? uint64_t(m_Block.m_Size) : 0;
    if (bytes <= have) return true;
    const uint64_t step = std::min(std::max({bytes, 2 * have, kFirstStep}), m_Total);
    return m_Block.ReSize(static_cast<int64_t>(step));
  }

 private:
  static constexpr uint64_t kFirstStep = uint64_t(1) << 20;
  MemBlockDesc& m_Block;
  uint64_t m_Total;
};

// The OpenEXR magic number 20000630 (little-endian) at the current position of `file`; the
// position is put back.
inline bool HasExrSignature(FILE* file) {
  if (!file) return false;
  uint8_t b[4];
  const size_t n = std::fread(b, 1, 4, file);
  if (n > 0) fseeko(file, -static_cast<off_t>(n), SEEK_CUR);
  return n == 4 && b[0] == 0x76 && b[1] == 0x2F && b[2] == 0x31 && b[3] == 0x01;
}

// The entries of the OpenEXR module (RasterImageExr.so, entry "RasterImageExr_Table"), which
// the image library loads the first time a file needs it.
struct ExrTable {
  uint32_t size;  // sizeof(ExrTable) as the module was built
  bool (*read)(RasterImage& image, FILE* file);
  bool (*preRead)(RasterImage& image, FILE* file);
  bool (*write)(RasterImage& image, FILE* file);
};

}  // namespace rasterimage
