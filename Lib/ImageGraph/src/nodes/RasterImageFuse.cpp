// The tiled image of the Fuse node.
#include "RasterImageFuse.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/Numbers.h"

namespace {

// A tile to read from: one with a size whose pixels are in memory (its row was loaded, or it
// was there all along). A tile that could not be loaded gives zeros: the image class would
// leave the line as it was.
bool HasPixels(RasterImage* image) {
  // The short-circuit order matters: the sizes and the pixel store are read only once the pointer
  // is known to be set, so empty grid cells may be passed in.
  return image && image->GetWidth() > 0 && image->GetHeight() > 0 && image->m_Pixels.m_Size > 0;
}

}  // namespace

// Releasing the held set here unloads the tiles that were loaded for reading. The call resolves to
// this class's own SetTiles, since a derived part is already gone by then.
RasterImageFuse::~RasterImageFuse() { SetTiles(nullptr, 0, 0); }

// Null stands for an empty cell: no set held, or an entry past the list's end, as in a partly
// filled last grid row.
RasterImage* RasterImageFuse::Tile(uint64_t entry) const {
  if (!m_Tiles || !m_Tiles->images || entry >= m_Tiles->count) return nullptr;
  return m_Tiles->images[entry];
}

bool RasterImageFuse::SetTiles(IFImageList* tiles, uint32_t columns, uint32_t rows) {
  // This must come before the fields are cleared, because Tile reads m_Tiles and the loop needs
  // m_Resident. Tiles that were in memory when the set was taken are left alone.
  if (m_Tiles) {
    for (size_t e = 0; e < m_Resident.size(); ++e)
      if (!m_Resident[e])
        if (RasterImage* tile = Tile(e)) tile->Unload();
  }
  m_ColumnEdges.clear();
  m_RowEdges.clear();
  m_Resident.clear();
  m_Tiles = nullptr;
  m_Columns = m_Rows = 0;
  m_LoadedRow = -1;
  // The three optional pointers are dropped on each call, so a caller sets them after SetTiles,
  // not before.
  m_StatusText = nullptr;
  m_AbortSource = nullptr;
  m_ProgressTarget = nullptr;
  m_Width = m_Height = 0;
  m_Colormodel = 0;
  if (!tiles) return true;
  if (columns == 0 || rows == 0 || !tiles->images || tiles->count == 0 || !tiles->images[0]) return false;

  const uint64_t count = tiles->count;
  // Columns past the list's length and rows past its last entry hold no tile: they are 0
  // wide or high and need no edge of their own.
  const uint64_t usedColumns = std::min<uint64_t>(columns, count);
  // Division rounded up: 7 tiles in 3 columns give (7 + 2) / 3 = 3 rows, the last holding one
  // tile.
  const uint64_t usedRows = std::min<uint64_t>(rows, (count + columns - 1) / columns);
  try {
    std::vector<uint64_t> widths(usedColumns, 0), heights(usedRows, 0);
    m_Resident.assign(count, 0);
    for (uint64_t e = 0; e < count; ++e) {
      RasterImage* tile = tiles->images[e];
      if (!tile) continue;
      // Residency is noted before the grid test below, so tiles beyond the grid that were in
      // memory are not unloaded on release.
      m_Resident[e] = tile->m_Pixels.m_Size > 0 ? 1 : 0;
      const uint64_t c = e % columns, r = e / columns;
      if (r >= usedRows) continue;  // beyond the grid
      // A column is as wide as its widest tile and a row as high as its highest, so tiles of mixed
      // sizes still share one grid.
      widths[c] = std::max<uint64_t>(widths[c], tile->GetWidth());
      heights[r] = std::max<uint64_t>(heights[r], tile->GetHeight());
    }
    // Edges are running sums: widths 100, 0 and 50 give 100, 100 and 150. An empty column repeats
    // the edge before it, which the searches in ReadLine step over.
    uint64_t sum = 0;
    for (uint64_t w : widths) {
      sum += w;
      // Thrown to share the cleanup below with a real allocation failure; the check also keeps the
      // cast to 32 bits exact.
      if (sum > kMaxExtent) throw std::bad_alloc();
      m_ColumnEdges.push_back(static_cast<uint32_t>(sum));
    }
    sum = 0;
    for (uint64_t h : heights) {
      sum += h;
      if (sum > kMaxExtent) throw std::bad_alloc();
      m_RowEdges.push_back(static_cast<uint32_t>(sum));
    }
  } catch (const std::bad_alloc&) {
    m_ColumnEdges.clear();
    m_RowEdges.clear();
    m_Resident.clear();
    return false;
  }
  // The set is taken only after everything that can fail, so a refused list leaves m_Tiles null
  // and the size 0.
  m_Tiles = tiles;
  m_Columns = columns;
  m_Rows = rows;
  m_Width = m_ColumnEdges.empty() ? 0 : m_ColumnEdges.back();
  m_Height = m_RowEdges.empty() ? 0 : m_RowEdges.back();
  m_Colormodel = tiles->images[0]->GetColormodel();
  return true;
}

// Loads or unloads one grid row, touching just the tiles that were not resident at the start. The
// outcome of a single Reload is not reported here; ReadLine tests each tile's pixels instead.
// False means there is no such row.
bool RasterImageFuse::LoadRow(int32_t row, bool load) {
  if (!m_Tiles || m_Columns == 0 || row < 0 || static_cast<uint32_t>(row) >= m_Rows) return false;
  const uint64_t cells = uint64_t{m_Columns} * m_Rows;
  for (uint64_t c = 0; c < m_ColumnEdges.size(); ++c) {
    const uint64_t e = c + uint64_t(row) * m_Columns;
    RasterImage* tile = Tile(e);
    if (!tile || e >= m_Resident.size() || m_Resident[e]) continue;
    if (m_StatusText)
      m_StatusText->Set(platform::FormatWide(load ? L"loading %llu/%llu" : L"unloading %llu/%llu",
                                             static_cast<unsigned long long>(e + 1),
                                             static_cast<unsigned long long>(cells)));
    if (load) tile->Reload();
    else tile->Unload();
  }
  return true;
}

// Finds the grid row of y, brings its tiles into memory, then fills the line one tile segment at a
// time. Both GetHLine overloads end here.
template <class T>
bool RasterImageFuse::ReadLine(T* line, int32_t x0, int32_t x1, int32_t y) {
  if (m_AbortSource) m_Abort = m_AbortSource->load();
  if (!line || x0 < 0 || x1 < x0) return false;
  const size_t n = static_cast<size_t>(x1) - static_cast<size_t>(x0) + 1;
  // The first bottom edge greater than y marks the row: with edges 100 and 150, y = 99 gives row 0
  // and y = 100 gives row 1.
  const auto row = static_cast<size_t>(std::upper_bound(m_RowEdges.begin(), m_RowEdges.end(),
                                                        static_cast<uint32_t>(std::max(y, 0))) -
                                       m_RowEdges.begin());
  if (y < 0 || row >= m_RowEdges.size()) {
    std::memset(static_cast<void*>(line), 0, n * sizeof(T));
    return true;
  }
  if (static_cast<int32_t>(row) != m_LoadedRow) {
    // The old row goes out before the new one comes in, which keeps memory to one row. m_LoadedRow
    // is -1 in between, so a failed load is not taken for a loaded row. Reading rows in order
    // avoids repeated reloads.
    if (m_LoadedRow != -1) LoadRow(m_LoadedRow, false);
    m_LoadedRow = -1;
    if (!LoadRow(static_cast<int32_t>(row), true)) return false;
    m_LoadedRow = static_cast<int32_t>(row);
  }
  if (m_StatusText) m_StatusText->Set(platform::FormatWide(L"reading %d/%u", y, m_Height));
  if (m_ProgressTarget && m_Height) *m_ProgressTarget = static_cast<uint32_t>(uint64_t(y) * 1000 / m_Height);

  const int64_t top = row == 0 ? 0 : m_RowEdges[row - 1];
  const uint64_t fusedWidth = m_Width;
  for (int64_t x = x0; x <= x1;) {
    uint64_t column;
    int64_t left, right;
    if (static_cast<uint64_t>(x) >= fusedWidth) {
      // At or past the right edge: the last column.
      column = m_Columns - 1;
      // When the grid has more columns than the list has tiles, the last column has no edge; its
      // entry then lies past the list and the segment reads as zeros.
      left = column < m_ColumnEdges.size() ? (column == 0 ? 0 : m_ColumnEdges[column - 1]) : int64_t(fusedWidth);
      right = x1;
    } else {
      column = static_cast<uint64_t>(std::upper_bound(m_ColumnEdges.begin(), m_ColumnEdges.end(),
                                                      static_cast<uint32_t>(x)) - m_ColumnEdges.begin());
      left = column == 0 ? 0 : m_ColumnEdges[column - 1];
      // The segment ends at the column's last pixel or at x1, whichever comes first. With edges
      // 100 and 150, a read of 90..120 splits into 90..99 and 100..120.
      right = std::min<int64_t>(x1, int64_t(m_ColumnEdges[column]) - 1);
    }
    T* segment = line + (x - x0);
    const size_t length = static_cast<size_t>(right - x + 1);
    RasterImage* tile = Tile(uint64_t(row) * m_Columns + column);
    // Coordinates are made relative to the tile: x = 120 in a column starting at 100 is tile pixel
    // 20. A missing, unloaded or failing tile leaves zeros rather than old buffer contents.
    if (!HasPixels(tile) ||
        !tile->GetHLine(segment, static_cast<int32_t>(x - left), static_cast<int32_t>(right - left),
                        static_cast<int32_t>(y - top)))
      std::memset(static_cast<void*>(segment), 0, length * sizeof(T));
    x = right + 1;
  }
  return true;
}

bool RasterImageFuse::GetHLine(pixel_argb8* line, int32_t x0, int32_t x1, int32_t y) {
  return ReadLine(line, x0, x1, y);
}

bool RasterImageFuse::GetHLine(uint8_t* line, int32_t x0, int32_t x1, int32_t y) {
  return ReadLine(line, x0, x1, y);
}

