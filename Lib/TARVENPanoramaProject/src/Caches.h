#pragma once
// The stitcher's small facilities (not exported): direct-mapped caches of image rows, the
// blending weight table of 100 x 100 sub-pixel positions and the quarter-wave sine table
// with its fast sine.
//
// The two tables are process-wide, built once (std::call_once) and read-only afterwards, so
// jobs of any number of renderings may read them while another rendering starts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tarven_panorama {

// A cache of image rows: slot = key mod N, one buffer per slot. Lives on the stack of one job
// and is never shared between threads.
template <uint32_t N, class T>
class cache {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  cache() {
    for (uint32_t s = 0; s < N; ++s) lines[s] = nullptr;
  }
  virtual ~cache() {
    for (uint32_t s = 0; s < N; ++s) delete[] lines[s];
  }
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  // The buffer into which the caller reads row `key`: the slot's own buffer when its size is
  // `count` (its contents are stale), else a new one of `count` elements. Null when that
  // cannot be allocated (the slot then holds nothing).
  T* Get(unsigned long key, unsigned long count) {
    const uint32_t s = uint32_t(key % N);
    keys[s] = uint32_t(key);
    if (lines[s] && sizes[s] == count) return lines[s];
    delete[] lines[s];
    lines[s] = nullptr;
    if (count > UINT32_MAX) return nullptr;
    lines[s] = new (std::nothrow) T[count ? count : 1];
    sizes[s] = lines[s] ? uint32_t(count) : 0;
    return lines[s];
  }

  // The slot's buffer when it holds row `key`, else null.
  T* Find(unsigned long key) {
    const uint32_t s = uint32_t(key % N);
    return lines[s] && keys[s] == uint32_t(key) && key != kNone ? lines[s] : nullptr;
  }

  // Forgets every row and keeps the buffers for reuse.
  int Invalidate() {
    for (uint32_t s = 0; s < N; ++s) keys[s] = kNone;
    return -1;
  }

  uint32_t keys[N];
  uint32_t sizes[N];
  T* lines[N];
};

// A cache of image rows like cache<N,T> (slot = key mod slot count) whose slot count is chosen
// per image (Fit): one slot per row when the image's rows fit the byte budget, else as many as
// fit, at least `least`. A render job reads a block's rows of one tile image through it; with a
// slot per row it reads no row twice, however the block's pixels wander over the image's rows
// (a tilted tile's rows cross the block's rows). The slots' rows lie in one allocation, kept
// from image to image while it is large enough. Lives with one thread and is never shared.
template <class T>
class RowCache {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  RowCache() = default;
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  // Slots for an image of `rows` rows of `width` elements; forgets every row.
  void Fit(uint32_t rows, uint32_t width, size_t budget, uint32_t least) {
    const size_t rowBytes = std::max<size_t>(1, size_t(width) * sizeof(T));
    size_t slots = std::max<size_t>(budget / rowBytes, least);
    slots = std::max<size_t>(1, std::min<size_t>(slots, rows));
    m_Keys.assign(slots, kNone);
    m_Width = width;
  }

  // The buffer into which the caller reads row `key` of `count` elements (the width of the
  // last Fit; another count fits the slots to it). Its contents are stale. Null when the
  // slots' memory cannot be had.
  T* Get(uint32_t key, uint32_t count) {
    if (m_Keys.empty()) m_Keys.assign(1, kNone);
    if (count != m_Width) {  // the same slots for rows of another width
      std::fill(m_Keys.begin(), m_Keys.end(), kNone);
      m_Width = count;
    }
    const size_t need = m_Keys.size() * std::max<size_t>(1, m_Width);
    if (m_Capacity < need) {
      m_Data.reset();
      m_Capacity = 0;
      m_Data.reset(new (std::nothrow) T[need]);
      if (!m_Data) return nullptr;
      m_Capacity = need;
    }
    const size_t s = Slot(key);
    m_Keys[s] = key;
    return m_Data.get() + s * m_Width;
  }

  // The slot's buffer when it holds row `key`, else null.
  T* Find(uint32_t key) const {
    if (m_Keys.empty() || key == kNone) return nullptr;
    const size_t s = Slot(key);
    return m_Keys[s] == key ? m_Data.get() + s * m_Width : nullptr;
  }

  // Forgets every row and keeps the memory for reuse.
  void Invalidate() { std::fill(m_Keys.begin(), m_Keys.end(), kNone); }

  size_t Slots() const { return m_Keys.size(); }

 private:
  // key mod slots; with a slot per row no division is needed.
  size_t Slot(uint32_t key) const { return key < m_Keys.size() ? key : key % m_Keys.size(); }

  std::vector<uint32_t> m_Keys;
  std::unique_ptr<T[]> m_Data;
  size_t m_Capacity = 0;
  uint32_t m_Width = 0;
};

// BlendWeights[i][j]: the weights of the four pixels around a source position with the
// fractional parts i/100 and j/100, in the order (floor x, floor y), (ceil x, floor y),
// (floor x, ceil y), (ceil x, ceil y); each 2^(-6 d^2) by the distance d, normalised.
using BlendWeightTable = double[100][100][4];
// Builds the table once; safe from any thread. Returns it.
const BlendWeightTable& BuildBlendWeights();

// The sine table: 205,889 values sin(k x 2^-17). Built once; safe from any thread.
inline constexpr uint32_t kSineTableSize = 205889;
const double* BuildSineTable();
// Sine by the table with linear interpolation (within 1e-11 of sin); cos x = FastSin(x + pi/2).
double FastSin(double x);

}  // namespace tarven_panorama
