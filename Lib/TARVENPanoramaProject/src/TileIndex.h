#pragma once
// The tiles of a rendering by the cells of their footprints (not exported): for every cell of
// the footprint map the tiles whose footprint marks it, in tile order. A block or a pixel
// finds the tiles that may see it through its cells instead of a walk over every tile: the
// lookup of a tile whose footprint does not mark a direction's cell fails before anything
// else, so the tiles of that cell are all the lookup can find there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class TARVENPanoramaImage;
class TARVENPanoramaTile;

namespace tarven_panorama {

class TileIndex {
 public:
  // The tiles k < n with a tile and an image (images[k] not null). A tile is placed when its
  // footprint is a map of `side` x `side` cells; the others (no map, another side, or beyond
  // the index's size limit) are unplaced and belong to every cell.
  TileIndex(TARVENPanoramaTile* const* tiles, TARVENPanoramaImage* const* images, uint32_t n, uint32_t side);

  uint32_t Side() const { return m_Side; }
  // The placed tiles whose footprint marks `cell` (row-major: row by tilt from -90 at row 0,
  // column by pan from 0), in tile order.
  std::span<const uint32_t> Cell(size_t cell) const {
    return {m_CellTiles.data() + m_CellStart[cell], m_CellTiles.data() + m_CellStart[cell + 1]};
  }
  // The unplaced tiles, in tile order.
  const std::vector<uint32_t>& Unplaced() const { return m_Unplaced; }

 private:
  uint32_t m_Side;
  std::vector<uint32_t> m_CellStart;  // side * side + 1 offsets into m_CellTiles
  std::vector<uint32_t> m_CellTiles;
  std::vector<uint32_t> m_Unplaced;
};

// Entries of the index beyond which further tiles stay unplaced (64 MiB of entries): tiles
// that mark most of the sphere many times over gain nothing from being placed.
inline constexpr size_t kTileIndexLimit = size_t(1) << 24;

}  // namespace tarven_panorama
