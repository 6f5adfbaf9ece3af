#pragma once
// RasterImageFuse: an image without pixels of its own that shows a grid of tiles (an image
// list) as one image. Only the two row reads that StretchBlt uses on its source are served
// (pixel_argb8 records and 8-bit grey); every other access must not be used on it.
//
// Between SetTiles(list, ...) and SetTiles(null, ...) it holds at most one grid row of the
// tiles that were not in memory when the set was taken, and gives each tile back in the state
// it had then. The list must not change while it is held.
#include <atomic>
#include <cstdint>
#include <vector>

#include "ImageGraph/IFData.h"
#include "ImageGraph/NodeStatusText.h"
#include "RasterImage/RasterImage.h"

class RasterImageFuse : public RasterImage {
 public:
  // The fused image is addressed with 32-bit signed coordinates, and StretchBlt is given its
  // width itself as an inclusive end: larger grids are refused.
  static constexpr uint64_t kMaxExtent = 0x7FFFFFFEu;

  RasterImageFuse() = default;
  ~RasterImageFuse() override;

  using RasterImage::GetHLine;
  // Pixels x0..x1 (inclusive, 0 <= x0 <= x1; x1 may be the width itself) of row y. A row at
  // or below the height reads as zeros. False for a null line or when the row's tiles cannot
  // be loaded.
  bool GetHLine(pixel_argb8* line, int32_t x0, int32_t x1, int32_t y) override;
  bool GetHLine(uint8_t* line, int32_t x0, int32_t x1, int32_t y) override;

  // Takes a tile set (columns x rows cells over the list) or, with null, releases the one held.
  // False, holding nothing, when columns or rows are 0, the list has no first image, or the
  // fused size exceeds the 32-bit coordinate range.
  virtual bool SetTiles(IFImageList* tiles, uint32_t columns, uint32_t rows);

  // Optional, not owned; cleared by SetTiles.
  std::atomic<uint32_t>* m_ProgressTarget = nullptr;  // per mille of the rows read
  NodeStatusText* m_StatusText = nullptr;              // "loading", "unloading", "reading"
  const std::atomic<bool>* m_AbortSource = nullptr;    // copied into m_Abort at each read

  IFImageList* m_Tiles = nullptr;
  uint32_t m_Columns = 0;
  uint32_t m_Rows = 0;
  // Right edges (exclusive) of the first columns and bottom edges of the first rows that can
  // hold a tile; the columns and rows behind them are empty and 0 wide or high.
  std::vector<uint32_t> m_ColumnEdges;
  std::vector<uint32_t> m_RowEdges;
  std::vector<uint8_t> m_Resident;  // per list entry: pixels in memory when the set was taken
  int32_t m_LoadedRow = -1;

 private:
  bool LoadRow(int32_t row, bool load);
  RasterImage* Tile(uint64_t entry) const;
  template <class T>
  bool ReadLine(T* line, int32_t x0, int32_t x1, int32_t y);
};
