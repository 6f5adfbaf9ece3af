// TIFF files of an image: header-only read, whole and rectangle reads, write. The pixel
// bytes move between the file and the pixel block a chunk or a row at a time, so the block
// may live in a swap file.
#include <algorithm>
#include <memory>
#include <new>

#include "FileSupport.h"
#include "ImageInternals.h"
#include "TiffCodec.h"

using namespace rasterimage;
using namespace rasterimage::tiff;

namespace {

// Pixel bytes move between the file and the pixel block in chunks of this size: reads go
// straight from the file into the block, writes through one buffer of this size. Progress
// and the abort flag are looked at after every chunk.
constexpr uint32_t kChunk = 1u << 18;

// Makes the pixel block of `size` bytes, in a swap file when it exceeds the threshold.
bool MakeBlock(MemBlockDesc& block, uint64_t size, uint32_t swapThreshold) {
  if (size > swapThreshold) block.Swap(0);
  else block.UnSwap();
  if (block.Create(static_cast<int64_t>(size), true)) return true;
  block.Delete();
  return false;
}

// Direct use of a block's bytes (its memory or its mapped swap file) for as long as it lives.
class BlockAccess {
 public:
  explicit BlockAccess(MemBlockDesc& block) : m_Block(block) {
    m_Data = block.EnterAccess() ? block.m_pData : nullptr;
  }
  ~BlockAccess() { m_Block.LeaveAccess(); }
  BlockAccess(const BlockAccess&) = delete;
  BlockAccess& operator=(const BlockAccess&) = delete;
  uint8_t* Data() const { return m_Data; }

 private:
  MemBlockDesc& m_Block;
  uint8_t* m_Data;
};

}  // namespace

bool RasterImage::PreReadTIFF(FILE* file) {
  BusyScope busy(m_Busy);
  CTiff tiff(&m_Progress);
  if (!tiff.ReadHeader(file)) return false;
  const uint8_t model = ModelForBits(tiff.m_BitsPerPixel);
  if (model == 0) return false;
  m_Colormodel = model;
  m_Width = tiff.m_Width;
  m_Height = tiff.m_Height;
  return true;
}

bool RasterImage::ReadTIFF(FILE* file) {
  if (m_Abort) return false;
  BusyScope busy(m_Busy);
  CTiff tiff(&m_Progress);
  if (!tiff.ReadHeader(file)) return false;
  const uint8_t model = ModelForBits(tiff.m_BitsPerPixel);
  const uint64_t size = tiff.ImageBytes();
  if (model == 0 || size == 0) return false;

  if (!MakeBlock(m_Pixels, size, m_SwapThreshold)) return false;
  m_Colormodel = model;
  m_Width = tiff.m_Width;
  m_Height = tiff.m_Height;

  const bool swap16 = tiff.m_BigEndian && tiff.m_BitsPerSample == 16;
  bool ok;
  {
    // The file's bytes go straight into the block; the image is not handed out before the
    // read ends, so it is taken for this thread meanwhile.
    BlockAccess block(m_Pixels);
    ok = block.Data() != nullptr;
    for (uint64_t position = 0; ok && position < size; position += kChunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - position));
      uint8_t* chunk = block.Data() + position;
      ok = tiff.ReadData(file, chunk, position, n);
      if (!ok) break;
      if (swap16) SwapSamples16(chunk, n);
      m_Progress = PerMille(position + n, size);
      if (m_Abort) break;
    }
  }
  if (!ok) {
    // The file changed under us or could not be read: no half image is handed out.
    m_Pixels.Delete();
    m_Width = m_Height = 0;
    m_Colormodel = 0;
  }
  return ok;
}

bool RasterImage::ReadRectTIFF(FILE* file, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  if (m_Abort) return false;
  BusyScope busy(m_Busy);
  CTiff tiff(&m_Progress);
  if (!tiff.ReadHeader(file)) return false;
  const uint8_t model = ModelForBits(tiff.m_BitsPerPixel);
  if (model == 0) return false;

  // x1 and y1 are exclusive; a rectangle reaching past the image ends at its last column
  // and row.
  x1 = std::min(x1, tiff.m_Width);
  y1 = std::min(y1, tiff.m_Height);
  if (x0 >= x1 || y0 >= y1) return false;
  const uint32_t w = x1 - x0, h = y1 - y0;
  const uint32_t pixelBytes = tiff.m_BitsPerPixel / 8u;
  const uint64_t rowBytes = uint64_t(w) * pixelBytes;
  const uint64_t size = rowBytes * h;
  if (rowBytes > UINT32_MAX) return false;

  if (!MakeBlock(m_Pixels, size, m_SwapThreshold)) return false;
  m_Colormodel = model;
  m_Width = w;
  m_Height = h;

  const bool swap16 = tiff.m_BigEndian && tiff.m_BitsPerSample == 16;
  bool ok;
  {
    BlockAccess block(m_Pixels);
    ok = block.Data() != nullptr;
    for (uint32_t r = 0; ok && r < h; ++r) {
      const uint64_t at = (uint64_t(y0 + r) * tiff.m_Width + x0) * pixelBytes;
      uint8_t* row = block.Data() + r * rowBytes;
      ok = tiff.ReadData(file, row, at, static_cast<uint32_t>(rowBytes));
      if (ok && swap16) SwapSamples16(row, rowBytes);
      m_Progress = PerMille(uint64_t(r + 1) * rowBytes, size);
    }
  }
  if (!ok) {
    m_Pixels.Delete();
    m_Width = m_Height = 0;
    m_Colormodel = 0;
  }
  return ok;
}

bool RasterImage::WriteTIFF(FILE* file) {
  if (m_Abort) return false;
  BusyScope busy(m_Busy);
  const uint16_t bits = BitsForModel(m_Colormodel);
  if (bits == 0) return false;
  Reload();

  CTiff tiff(&m_Progress);
  tiff.m_Width = m_Width;
  tiff.m_Height = m_Height;
  tiff.m_BitsPerPixel = bits;
  const uint64_t size = tiff.ImageBytes();
  // An image without (all of) its pixels writes nothing.
  if (size == 0 || m_Pixels.m_Size < 0 || uint64_t(m_Pixels.m_Size) < size) return false;

  // The pixels go out in chunks of whole pixels through one buffer of bounded size, whatever
  // the width of a row; other threads may go on reading the image meanwhile.
  const uint32_t pixelBytes = bits / 8u;
  const uint32_t chunkBytes = kChunk / pixelBytes * pixelBytes;
  const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunkBytes]);
  if (!buffer) return false;
  try {
    if (!tiff.WriteHeader(file, true)) return false;
  } catch (const std::bad_alloc&) {
    return false;  // the few bytes of the header could not be had either
  }
  for (uint64_t position = 0; position < size; position += chunkBytes) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunkBytes, size - position));
    if (!m_Pixels.Read(buffer.get(), static_cast<int64_t>(position), n)) return false;
    RowToFileOrder(buffer.get(), n / pixelBytes, m_Colormodel, m_OrderBGR);
    if (!tiff.WriteData(file, buffer.get(), position, n)) return false;
    m_Progress = PerMille(position + n, size);
  }
  // A full disk shows only when the buffered bytes go out.
  return fflush(file) == 0 && !ferror(file);
}
