// The index of a rendering's tiles by the cells of their footprints.
#include "TileIndex.h"

#include <cstring>

#include "TARVENPanoramaProject/Tiles.h"

namespace tarven_panorama {

namespace {

// Calls f(cell) for every marked cell of a map of `cells` bytes, in ascending order; zero
// words of eight cells are passed over at once.
template <class F>
void ForMarked(const uint8_t* map, size_t cells, F f) {
  size_t c = 0;
  for (; c + 8 <= cells; c += 8) {
    uint64_t word;
    std::memcpy(&word, map + c, 8);
    if (!word) continue;
    for (size_t k = c; k < c + 8; ++k)
      if (map[k]) f(k);
  }
  for (; c < cells; ++c)
    if (map[c]) f(c);
}

}  // namespace

TileIndex::TileIndex(TARVENPanoramaTile* const* tiles, TARVENPanoramaImage* const* images, uint32_t n,
                     uint32_t side)
    : m_Side(side) {
  const size_t cells = size_t(side) * side;
  m_CellStart.assign(cells + 1, 0);
  // Count first, then fill in tile order (a counting sort by cell).
  std::vector<uint8_t> placed(n, 0);
  size_t total = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (!tiles[k] || !images[k]) continue;
    const uint8_t* map = tiles[k]->footprint.GetMap();
    if (!map || !cells || tiles[k]->footprint.GetMapSize() != side) {
      m_Unplaced.push_back(k);
      continue;
    }
    size_t marked = 0;
    ForMarked(map, cells, [&](size_t) { ++marked; });
    if (total + marked > kTileIndexLimit) {
      m_Unplaced.push_back(k);
      continue;
    }
    total += marked;
    placed[k] = 1;
    ForMarked(map, cells, [&](size_t c) { ++m_CellStart[c + 1]; });
  }
  for (size_t c = 0; c < cells; ++c) m_CellStart[c + 1] += m_CellStart[c];
  m_CellTiles.resize(total);
  std::vector<uint32_t> at(m_CellStart.begin(), m_CellStart.end() - 1);
  for (uint32_t k = 0; k < n; ++k)
    if (placed[k]) ForMarked(tiles[k]->footprint.GetMap(), cells, [&](size_t c) { m_CellTiles[at[c]++] = k; });
}

}  // namespace tarven_panorama
