// TIFF files of an image: header-only read, whole and rectangle reads, write. The pixel
// bytes move between the file and the pixel block a chunk or a row at a time, so the block
// may live in a swap file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "FileSupport.h"
#include "ImageInternals.h"
#include "Platform/ImageCodec.h"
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

// ---- Kinds our codec does not read: libtiff ---------------------------------------------
//
// Compressed, tiled and planar files, and kinds whose samples are not the pixels themselves,
// are decoded by the platform's libtiff reader at the depth of their samples and stored in
// the colour model that holds them exactly: grey of 8 or 16 bits as GREY8 or GREY16, RGB as
// RGB8 or RGB16, RGB or grey with alpha as RGBA8 or RGBA16 (grey spread over the three
// colours), floating point (half, single) as GREYFP32 or ARGBFP32 (alpha 1 without an alpha
// sample) and double as GREYFP64 or ARGBFP64. Channels go in the stored order r, g, b (a) of
// the integer models and a, r, g, b of the floating-point ones, as our codec stores its files.

uint8_t ModelForLayout(const platform::SampleLayout& l) {
  switch (l.type) {
    case platform::SampleType::U8: return l.channels == 1 ? Colormodel::GREY8 : l.channels == 3 ? Colormodel::RGB8 : Colormodel::RGBA8;
    case platform::SampleType::U16: return l.channels == 1 ? Colormodel::GREY16 : l.channels == 3 ? Colormodel::RGB16 : Colormodel::RGBA16;
    case platform::SampleType::F32: return l.channels == 1 ? Colormodel::GREYFP32 : Colormodel::ARGBFP32;
    default: return l.channels == 1 ? Colormodel::GREYFP64 : Colormodel::ARGBFP64;
  }
}

// Pixels of the layout (channels of `Sample`) into the model that holds them.
template <class Sample>
void StorePixels(const uint8_t* from, uint8_t* to, uint32_t count, uint32_t channels, bool floating) {
  Sample in[4], out[4];
  const Sample one = floating ? Sample(1) : Sample(0);
  for (uint32_t i = 0; i < count; ++i, from += channels * sizeof(Sample)) {
    std::memcpy(in, from, channels * sizeof(Sample));
    uint32_t n = 0;
    const Sample r = in[0], g = channels >= 3 ? in[1] : in[0], b = channels >= 3 ? in[2] : in[0];
    const bool alpha = channels % 2 == 0;
    if (channels == 1) {  // grey as it stands
      out[n++] = r;
    } else if (floating) {  // a, r, g, b
      out[n++] = alpha ? in[channels - 1] : one;
      out[n++] = r;
      out[n++] = g;
      out[n++] = b;
    } else {  // r, g, b (a)
      out[n++] = r;
      out[n++] = g;
      out[n++] = b;
      if (alpha) out[n++] = in[channels - 1];
    }
    std::memcpy(to, out, n * sizeof(Sample));
    to += n * sizeof(Sample);
  }
}

// Receives the rows libtiff decodes and keeps those of a rectangle (the whole frame, or x0 <=
// x < x1, y0 <= y < y1 with the far bounds clamped to the frame), in a pixel block that grows
// with the rows stored. Progress follows the rows; the abort flag ends the decoding.
class PixelSink : public platform::SampleSink {
 public:
  PixelSink(RasterImage& image, bool whole, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
      : m_Image(image), m_Whole(whole), m_X0(x0), m_Y0(y0), m_X1(x1), m_Y1(y1) {}

  bool Begin(const platform::SampleLayout& layout) override {
    m_Layout = layout;
    if (m_Whole) {
      m_X0 = m_Y0 = 0;
      m_X1 = layout.width;
      m_Y1 = layout.height;
    }
    m_X1 = std::min(m_X1, layout.width);
    m_Y1 = std::min(m_Y1, layout.height);
    if (m_X0 >= m_X1 || m_Y0 >= m_Y1 || m_Image.m_Abort) return false;
    model = ModelForLayout(layout);
    width = m_X1 - m_X0;
    height = m_Y1 - m_Y0;
    m_RowBytes = uint64_t(width) * PixelBytes(model);
    if (m_RowBytes > UINT32_MAX) return false;
    m_Pixels.emplace(m_Image.m_Pixels, m_RowBytes * height, m_Image.m_SwapThreshold);
    m_Row.resize(static_cast<size_t>(m_RowBytes));
    return true;
  }

  bool Rows(uint32_t first, uint32_t count, const uint8_t* rows) override {
    const uint32_t channels = m_Layout.channels;
    const size_t pixelBytes = size_t(channels) * m_Layout.SampleBytes();
    for (uint32_t r = 0; r < count; ++r) {
      const uint32_t y = first + r;
      if (y < m_Y0 || y >= m_Y1) continue;
      const uint8_t* from = rows + r * m_Layout.RowBytes() + size_t(m_X0) * pixelBytes;
      switch (m_Layout.type) {
        case platform::SampleType::U8: StorePixels<uint8_t>(from, m_Row.data(), width, channels, false); break;
        case platform::SampleType::U16: StorePixels<uint16_t>(from, m_Row.data(), width, channels, false); break;
        case platform::SampleType::F32: StorePixels<float>(from, m_Row.data(), width, channels, true); break;
        case platform::SampleType::F64: StorePixels<double>(from, m_Row.data(), width, channels, true); break;
      }
      const uint64_t at = uint64_t(y - m_Y0) * m_RowBytes;
      if (!m_Pixels->Reach(at + m_RowBytes) ||
          !m_Image.m_Pixels.Write(m_Row.data(), static_cast<int64_t>(at), static_cast<uint32_t>(m_RowBytes)))
        return false;
      m_Image.m_Progress = PerMille(uint64_t(y - m_Y0) + 1, height);
    }
    return !m_Image.m_Abort;
  }

  uint8_t model = 0;
  uint32_t width = 0, height = 0;

 private:
  RasterImage& m_Image;
  bool m_Whole;
  uint32_t m_X0, m_Y0, m_X1, m_Y1;
  platform::SampleLayout m_Layout;
  uint64_t m_RowBytes = 0;
  std::optional<GrowingPixels> m_Pixels;
  std::vector<uint8_t> m_Row;
};

// Pictures libtiff may decode for the image library: as many pixels as the platform's decoders
// take (the pixel block grows with the rows decoded, so a claim costs only what decodes).
constexpr uint64_t kLibraryPixels = platform::kMaxDecodedPixels;

// Reads the frame (or a rectangle of it) through libtiff into the image's pixel block; the
// shape is handed back for the image to take. On failure the block is deleted.
struct Shape {
  uint8_t model = 0;
  uint32_t width = 0, height = 0;
};

bool ReadThroughLibrary(RasterImage& image, FILE* file, bool whole, uint32_t x0, uint32_t y0, uint32_t x1,
                        uint32_t y1, Shape& shape) {
  PixelSink sink(image, whole, x0, y0, x1, y1);
  bool ok = false;
  try {
    ok = platform::DecodeTiffSamples(file, sink, nullptr, kLibraryPixels);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    image.m_Pixels.Delete();
    return false;
  }
  shape = {sink.model, sink.width, sink.height};
  return true;
}

}  // namespace

bool RasterImage::PreReadTIFF(FILE* file) {
  BusyScope busy(m_Busy);
  CTiff tiff(&m_Progress);
  if (!tiff.ReadHeader(file)) {
    platform::SampleLayout layout;
    if (!tiff.m_OtherKind || !platform::ReadTiffSampleLayout(file, layout)) return false;
    m_Colormodel = ModelForLayout(layout);
    m_Width = layout.width;
    m_Height = layout.height;
    return true;
  }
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
  if (!tiff.ReadHeader(file)) {
    if (!tiff.m_OtherKind) return false;
    Shape shape;
    const bool ok = ReadThroughLibrary(*this, file, true, 0, 0, 0, 0, shape);
    m_Colormodel = shape.model;
    m_Width = shape.width;
    m_Height = shape.height;
    return ok;
  }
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
  if (!tiff.ReadHeader(file)) {
    if (!tiff.m_OtherKind) return false;
    Shape shape;
    const bool ok = ReadThroughLibrary(*this, file, false, x0, y0, x1, y1, shape);
    m_Colormodel = shape.model;
    m_Width = shape.width;
    m_Height = shape.height;
    return ok;
  }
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
