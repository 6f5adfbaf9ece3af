// Storage layer: pixels, row runs and column runs between the caller's records and the
// pixel block, in stored coordinates, with reflection on reads, conversion and the row cache.
#include <algorithm>
#include <new>
#include <type_traits>

#include "ConvertPixels.h"
#include "ImageInternals.h"
#include "Kernels.h"

using namespace rasterimage;

namespace rasterimage {

// Each thread owns two buffers, chosen by the low bit of which. They grow and do not shrink, so
// the pointer holds until a larger request for the same buffer on that thread. Old contents are
// not cleared, and null means the memory could not be had.
uint8_t* ScratchLine(size_t bytes, int which) {
  thread_local std::vector<uint8_t> lines[2];
  std::vector<uint8_t>& v = lines[which & 1];
  try {
    if (v.size() < bytes) v.resize(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return v.data();
}

}  // namespace rasterimage

template <class T>
bool RasterImage::ReadPixelT(T& out, int32_t x, int32_t y, bool order) {
  // False means there is no image to read. A model with no usable pixel size returns true further
  // down and leaves out as the caller set it.
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  // Both coordinates are widened to 64 bits so that the pixel index below cannot wrap in an image
  // of more than 2^32 pixels.
  const uint64_t sx = MirrorCoord(x, m_Width), sy = MirrorCoord(y, m_Height);
  const uint64_t i = sy * m_Width + sx;
  const bool recOrder = Rec<T>::ordered && order;
  uint8_t buf[32] = {};
  if (IsBilevel(m_Colormodel)) {
    // Bilevel pixels are packed eight to a byte, highest bit first. The index counts through the
    // whole image, so a row need not start on a byte boundary.
    m_Pixels.Read(buf, static_cast<int64_t>(i / 8), 1);
    // The wanted pixel is moved to the top bit and the rest cleared. Pixel 13 is in byte 1 at
    // shift 5, so bit 0x04 becomes 0x80.
    buf[0] = static_cast<uint8_t>((buf[0] << (i % 8)) & 0x80);
  } else {
    const uint32_t b = PixelBytes(m_Colormodel);
    if (b == 0 || b > sizeof(buf)) return true;
    m_Pixels.Read(buf, static_cast<int64_t>(i * b), b);
  }
  // The single-pixel calls pass 0 in the last argument, where the line code passes its pixel
  // count.
  ConvertPixels(m_Colormodel, Rec<T>::code, &out, buf, m_OrderBGR, recOrder, 0);
  return true;
}

template <class T>
bool RasterImage::WritePixelT(const T& value, int32_t x, int32_t y, bool order) {
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  const uint64_t sx = MirrorCoord(x, m_Width), sy = MirrorCoord(y, m_Height);
  const uint64_t i = sy * m_Width + sx;
  const bool recOrder = Rec<T>::ordered && order;
  // ReadHLineT may answer from converted copies of this row, so they must be dropped or it would
  // return the old pixel. This happens before the conversion test, so a write that changes nothing
  // drops them too.
  InvalidateCacheRow(static_cast<uint32_t>(sy));
  // An impossible conversion counts as done: the image stays as it was and the caller sees true.
  if (!CanConvert(Rec<T>::code, m_Colormodel)) return true;
  if (IsBilevel(m_Colormodel)) {
    uint8_t byte = 0;
    // One bit cannot be written alone, so the whole byte is read, changed in one place and written
    // back, keeping its seven neighbours.
    m_Pixels.Read(&byte, static_cast<int64_t>(i / 8), 1);
    const uint8_t k = static_cast<uint8_t>(i % 8);
    // The conversion works on the top bit, and its target is preloaded with the current pixel
    // rather than left undefined.
    uint8_t shifted = static_cast<uint8_t>(byte << k);
    ConvertPixels(Rec<T>::code, m_Colormodel, &shifted, &value, recOrder, m_OrderBGR, 0);
    // The mask puts the result back where the pixel came from: for pixel 11, k is 3 and the mask
    // is 0x10.
    const uint8_t mask = static_cast<uint8_t>(0x80u >> k);
    byte = static_cast<uint8_t>((shifted & 0x80) ? (byte | mask) : (byte & ~mask));
    m_Pixels.Write(&byte, static_cast<int64_t>(i / 8), 1);
  } else {
    const uint32_t b = PixelBytes(m_Colormodel);
    uint8_t buf[32];
    if (b == 0 || b > sizeof(buf)) return true;
    ConvertPixels(Rec<T>::code, m_Colormodel, buf, &value, recOrder, m_OrderBGR, 0);
    m_Pixels.Write(buf, static_cast<int64_t>(i * b), b);
  }
  return true;
}

// Rows are moved in chunks, so scratch lines and byte counts stay small whatever the run.
constexpr uint64_t kChunk = 1 << 16;

template <class T>
bool RasterImage::ReadHLineT(T* data, int32_t x0, int32_t x1, int32_t y, bool order) {
  // The caller's buffer must hold |x1 - x0| + 1 records, and data[0] is always the pixel at x0.
  // Positions outside the image are reflected at its borders, so the run may be longer than a row.
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  const uint32_t sy = static_cast<uint32_t>(MirrorCoord(y, m_Height));
  const bool recOrder = Rec<T>::ordered && order;
  const uint8_t code = Rec<T>::code;
  {
    // The lock covers only the lookup, not the pixel reads. The key uses the reflected row, so
    // outside rows that fall on the same stored row share an entry, but the ends of the run must
    // match exactly, direction included.
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_LineCache && m_LineCache->Get(sy, code, recOrder, x0, x1, data)) return true;
  }
  const bool descending = x1 < x0;
  int64_t a = std::min(x0, x1);
  const int64_t b = std::max(x0, x1);
  // The count is 64-bit because a run over the full int32 range has 2^32 positions.
  const uint64_t count = static_cast<uint64_t>(b - a + 1);
  const int64_t W = m_Width;
  // The reflection does not repeat the border pixels. For W = 4 the columns run 0 1 2 3 2 1 and
  // start again, a period of 6. For W = 1 the period is 0, so that width must be kept away from
  // each division by it.
  const int64_t period = 2 * W - 2;

  if (IsBilevel(m_Colormodel)) {
    // Packed bits are fetched one at a time in the caller's direction, so this path needs no final
    // reversal, and its result is not put in the cache.
    for (uint64_t k = 0; k < count; ++k) {
      const int64_t x = descending ? int64_t(x0) - int64_t(k) : int64_t(x0) + int64_t(k);
      ReadPixelT(data[k], Sat32(MirrorCoord(x, W)), static_cast<int32_t>(sy), order);
    }
    return true;
  }
  const uint32_t bpp = PixelBytes(m_Colormodel);
  if (bpp == 0) return true;
  // The stored bytes can serve as records when the model matches and, for ordered types, the
  // channel order does too.
  const bool direct = m_Colormodel == code && (!Rec<T>::ordered || recOrder == m_OrderBGR);
  // With no conversion available the records are left untouched, and the early return keeps them
  // out of the cache.
  if (!direct && !CanConvert(m_Colormodel, code)) return true;
  // ARGB8 in the other order is the same four bytes reversed: read in place, then swap.
  const bool swapInPlace = std::is_same_v<T, pixel_argb8> && m_Colormodel == code && !direct;
  const int64_t rowStart = static_cast<int64_t>(sy) * W;
  // The remainder of a negative number is negative in C++, which would break the piece lookup in
  // readRun. With W = 4 and a = -7, two periods are added, giving 5, and both positions reflect to
  // column 1.
  if (W > 1 && a < 0) a += ((-a + period - 1) / period) * period;  // same pixels, whole periods on

  // Stored pixels of the positions x .. x + n - 1, reflected: one Read per piece.
  auto readRun = [&](uint8_t* out, int64_t x, uint64_t n) {
    // A single column has no period; its one pixel is read once and copied to the other places.
    if (W == 1) {
      m_Pixels.Read(out, rowStart * bpp, bpp);
      for (uint64_t k = 1; k < n; ++k) std::memcpy(out + k * bpp, out, bpp);
      return;
    }
    for (uint64_t done = 0; done < n;) {
      const int64_t l = x % period;
      uint64_t m;
      if (l < W) {
        m = std::min<uint64_t>(static_cast<uint64_t>(W - l), n - done);
        m_Pixels.Read(out + done * bpp, (rowStart + l) * bpp, static_cast<uint32_t>(m * bpp));
      } else {
        // The falling piece is allowed to run down to column 0, which saves a separate read. With
        // W = 4 and l = 4, m is at most 3 and first is 0: columns 0, 1, 2 are read and reversed to
        // 2, 1, 0, and the next piece starts at l = 1.
        m = std::min<uint64_t>(static_cast<uint64_t>(2 * W - 1 - l), n - done);
        const int64_t first = 2 * W - 1 - l - static_cast<int64_t>(m);
        m_Pixels.Read(out + done * bpp, (rowStart + first) * bpp, static_cast<uint32_t>(m * bpp));
        ReversePixels(out + done * bpp, static_cast<uint32_t>(m), bpp);
      }
      done += m;
      x += static_cast<int64_t>(m);
    }
  };
  // Only a real conversion needs the scratch line, and one chunk of it is enough since each chunk
  // is converted before the next is read.
  uint8_t* scratch = direct || swapInPlace ? nullptr : ScratchLine(std::min(count, kChunk) * bpp);
  if (!direct && !swapInPlace && !scratch) return false;
  for (uint64_t done = 0; done < count;) {
    const uint64_t m = std::min(count - done, kChunk);
    T* out = data + done;
    if (direct || swapInPlace) {
      readRun(reinterpret_cast<uint8_t*>(out), a + static_cast<int64_t>(done), m);
      if (swapInPlace) ReverseBytes4(out, m);
    } else {
      readRun(scratch, a + static_cast<int64_t>(done), m);
      ConvertPixels(m_Colormodel, code, out, scratch, m_OrderBGR, recOrder, static_cast<uint32_t>(m));
    }
    done += m;
  }
  // All chunks were read in ascending order, so a descending run is turned round once at the end,
  // by whole records.
  if (descending) ReversePixels(data, count, sizeof(T));
  {
    // The records are stored after conversion and reversal, so a later hit can be returned without
    // further work.
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_LineCache) m_LineCache->Put(sy, code, recOrder, x0, x1, data, count * sizeof(T));
  }
  return true;
}

template <class T>
bool RasterImage::ReadVLineT(T* data, int32_t y0, int32_t y1, int32_t x, bool order) {
  // Positions are reflected as in ReadHLineT, but a column touches many rows, and this method
  // neither asks nor fills the row cache.
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  const int32_t sx = static_cast<int32_t>(MirrorCoord(x, m_Width));
  const bool descending = y1 < y0;
  const uint64_t count = static_cast<uint64_t>(int64_t(descending ? y0 : y1) - (descending ? y1 : y0) + 1);
  auto rowOf = [&](uint64_t k) {
    const int64_t y = descending ? int64_t(y0) - int64_t(k) : int64_t(y0) + int64_t(k);
    return MirrorCoord(y, m_Height);
  };
  const uint32_t bpp = PixelBytes(m_Colormodel);
  const uint8_t code = Rec<T>::code;
  const bool recOrder = Rec<T>::ordered && order;
  // A model without a pixel size also goes this way; ReadPixelT then leaves each record as it is
  // and the call still returns true.
  if (IsBilevel(m_Colormodel) || bpp == 0) {
    for (uint64_t k = 0; k < count; ++k) ReadPixelT(data[k], sx, static_cast<int32_t>(rowOf(k)), order);
    return true;
  }
  // A column is strided: its pixels are gathered one by one, straight from memory while the
  // block is held (when it is in memory), then converted once per chunk.
  const bool direct = m_Colormodel == code && (!Rec<T>::ordered || recOrder == m_OrderBGR);
  if (!direct && !CanConvert(m_Colormodel, code)) return true;
  uint8_t* scratch = direct ? nullptr : ScratchLine(std::min(count, kChunk) * bpp);
  if (!direct && !scratch) return false;
  const bool inMemory = !m_Pixels.IsSwapped();
  for (uint64_t done = 0; done < count;) {
    const uint64_t m = std::min(count - done, kChunk);
    uint8_t* out = direct ? reinterpret_cast<uint8_t*>(data + done) : scratch;
    bool gathered = false;
    if (inMemory) {
      // The raw pointer is used only if the block covers the whole image, since rowOf can give any
      // row of it. Access is taken anew for each chunk, so the block is held for at most 65536
      // pixels at a time.
      if (m_Pixels.EnterAccess() && m_Pixels.m_pData &&
          m_Pixels.m_Size >= static_cast<int64_t>(uint64_t(m_Width) * m_Height * bpp)) {
        const uint8_t* base = m_Pixels.m_pData;
        for (uint64_t k = 0; k < m; ++k)
          std::memcpy(out + k * bpp, base + (rowOf(done + k) * m_Width + sx) * bpp, bpp);
        gathered = true;
      }
      m_Pixels.LeaveAccess();
    }
    // This path serves a swapped block as well as one that failed the test above, with one Read
    // per pixel.
    if (!gathered)
      for (uint64_t k = 0; k < m; ++k)
        m_Pixels.Read(out + k * bpp, (rowOf(done + k) * m_Width + sx) * bpp, bpp);
    if (!direct)
      ConvertPixels(m_Colormodel, code, data + done, scratch, m_OrderBGR, recOrder, static_cast<uint32_t>(m));
    done += m;
  }
  return true;
}

template <class T>
bool RasterImage::WriteHLineT(T* data, int32_t x0, int32_t x1, int32_t y, bool order) {
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  // Writes do not reflect: a row outside the image is refused with false, while a run entirely to
  // the left or right of it succeeds without writing.
  if (y < 0 || static_cast<uint32_t>(y) >= m_Height) return false;
  const bool descending = x1 < x0;
  // Clipping must also skip the records that belong to the clipped pixels. With width 10, x0 = 12
  // and x1 = 5, lo is 5 and hi is 9, and rec starts at data + 3, the record of pixel 9.
  const int64_t lo = std::max<int64_t>(std::min(x0, x1), 0);
  const int64_t hi = std::min<int64_t>(std::max(x0, x1), int64_t(m_Width) - 1);
  if (lo > hi) return true;
  const uint64_t count = static_cast<uint64_t>(hi - lo + 1);
  // Records of pixels lo..hi: ascending from record lo - x0, or descending from x0 - hi.
  T* rec = data + (descending ? int64_t(x0) - hi : lo - int64_t(x0));
  const bool recOrder = Rec<T>::ordered && order;
  const uint8_t code = Rec<T>::code;
  // Cached copies of the row go before any pixel changes, once for the whole run.
  InvalidateCacheRow(static_cast<uint32_t>(y));

  if (IsBilevel(m_Colormodel)) {
    for (uint64_t k = 0; k < count; ++k) {
      const int64_t x = descending ? hi - int64_t(k) : lo + int64_t(k);
      WritePixelT(rec[k], static_cast<int32_t>(x), y, order);
    }
    return true;
  }
  const uint32_t bpp = PixelBytes(m_Colormodel);
  if (bpp == 0) return true;
  const bool direct = m_Colormodel == code && (!Rec<T>::ordered || recOrder == m_OrderBGR);
  if (!direct && !CanConvert(code, m_Colormodel)) return true;
  const int64_t rowOffset = int64_t(y) * m_Width;
  // Only an ascending run in the stored format can be written straight from the caller's buffer.
  uint8_t* line = direct && !descending ? nullptr : ScratchLine(std::min(count, kChunk) * bpp);
  if (!(direct && !descending) && !line) return false;
  // Pixels lo + done .. lo + done + m - 1 per chunk; the caller's buffer is never changed
  // (a descending run is reversed in the scratch line).
  for (uint64_t done = 0; done < count;) {
    const uint64_t m = std::min(count - done, kChunk);
    const int64_t offset = (rowOffset + lo + static_cast<int64_t>(done)) * bpp;
    const uint32_t bytes = static_cast<uint32_t>(m * bpp);
    // Chunks go up from lo, but the records of a descending run start at hi, so the chunks are
    // taken from the end. For 70000 records the first chunk starts at rec + 4464 and the second at
    // rec.
    const T* src = descending ? rec + (count - done - m) : rec + done;
    if (direct && !descending) {
      m_Pixels.Write(src, offset, bytes);
    } else {
      if (direct) std::memcpy(line, src, bytes);
      else ConvertPixels(code, m_Colormodel, line, src, recOrder, m_OrderBGR, static_cast<uint32_t>(m));
      // The reversal follows the conversion because it steps by the stored pixel size, not by the
      // record size.
      if (descending) ReversePixels(line, static_cast<uint32_t>(m), bpp);
      m_Pixels.Write(line, offset, bytes);
    }
    done += m;
  }
  return true;
}

template <class T>
bool RasterImage::WriteVLineT(T* data, int32_t y0, int32_t y1, int32_t x, bool order) {
  if (!m_Width || !m_Height || !EnsurePixels()) return false;
  // A column outside the image gives false; rows outside it are clipped, and if none remain the
  // loop does nothing and the result is true.
  if (x < 0 || static_cast<uint32_t>(x) >= m_Width) return false;
  const bool descending = y1 < y0;
  const int64_t lo = std::max<int64_t>(std::min(y0, y1), 0);
  const int64_t hi = std::min<int64_t>(std::max(y0, y1), int64_t(m_Height) - 1);
  for (int64_t y = lo; y <= hi; ++y) {
    // The record index is the distance from y0: for y0 = 5 and y1 = 2, row 2 takes data[3].
    // WritePixelT drops the cached copies of each row it touches.
    const int64_t k = descending ? int64_t(y0) - y : y - int64_t(y0);
    WritePixelT(data[k], x, static_cast<int32_t>(y), order);
  }
  return true;
}

// --- The virtual operations, one per record type ---------------------------------------
bool RasterImage::ReadPixel(pixel_argbfp64& o, int32_t x, int32_t y, bool ord) { return ReadPixelT(o, x, y, ord); }
// A template member cannot be virtual, so each record type has its own overload that forwards to
// the shared template.
bool RasterImage::ReadPixel(pixel_rggb12& o, int32_t x, int32_t y, bool ord) { return ReadPixelT(o, x, y, ord); }
bool RasterImage::ReadPixel(pixel_argb16& o, int32_t x, int32_t y, bool ord) { return ReadPixelT(o, x, y, ord); }
bool RasterImage::ReadPixel(pixel_argb8& o, int32_t x, int32_t y, bool ord) { return ReadPixelT(o, x, y, ord); }
// Grey records have no channel order, so these overloads take no flag and pass false.
bool RasterImage::ReadPixel(double& o, int32_t x, int32_t y) { return ReadPixelT(o, x, y, false); }
bool RasterImage::ReadPixel(uint8_t& o, int32_t x, int32_t y) { return ReadPixelT(o, x, y, false); }

bool RasterImage::WritePixel(int32_t x, int32_t y, double a, double r, double g, double b, bool ord) {
  // The component forms build a record and call the record overload rather than the template, so
  // an override of that overload also receives these writes.
  return WritePixel(pixel_argbfp64{b, g, r, a}, x, y, ord);
}
bool RasterImage::WritePixel(const pixel_argbfp64& v, int32_t x, int32_t y, bool ord) { return WritePixelT(v, x, y, ord); }
bool RasterImage::WritePixel(const pixel_rggb12& v, int32_t x, int32_t y, bool ord) { return WritePixelT(v, x, y, ord); }
bool RasterImage::WritePixel(int32_t x, int32_t y, uint16_t a, uint16_t r, uint16_t g, uint16_t b, bool ord) {
  return WritePixel(pixel_argb16{b, g, r, a}, x, y, ord);
}
bool RasterImage::WritePixel(const pixel_argb16& v, int32_t x, int32_t y, bool ord) { return WritePixelT(v, x, y, ord); }
bool RasterImage::WritePixel(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b, bool ord) {
  return WritePixel(pixel_argb8{b, g, r, a}, x, y, ord);
}
bool RasterImage::WritePixel(const pixel_argb8& v, int32_t x, int32_t y, bool ord) { return WritePixelT(v, x, y, ord); }
bool RasterImage::WritePixel(const double& v, int32_t x, int32_t y) { return WritePixelT(v, x, y, false); }
bool RasterImage::WritePixel(const uint8_t& v, int32_t x, int32_t y) { return WritePixelT(v, x, y, false); }

// In each overload a and b are the ends of the run and c is the fixed row or column. Four record
// types pass the order flag on; the two grey ones have none and pass false.
#define RI_LINE_OPS(Op, Impl)                                                                     \
  bool RasterImage::Op(pixel_argbfp64* d, int32_t a, int32_t b, int32_t c, bool o) { return Impl(d, a, b, c, o); } \
  bool RasterImage::Op(pixel_rggb12* d, int32_t a, int32_t b, int32_t c, bool o) { return Impl(d, a, b, c, o); }   \
  bool RasterImage::Op(pixel_argb16* d, int32_t a, int32_t b, int32_t c, bool o) { return Impl(d, a, b, c, o); }   \
  bool RasterImage::Op(pixel_argb8* d, int32_t a, int32_t b, int32_t c, bool o) { return Impl(d, a, b, c, o); }    \
  bool RasterImage::Op(double* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, false); }            \
  bool RasterImage::Op(uint8_t* d, int32_t a, int32_t b, int32_t c) { return Impl(d, a, b, c, false); }
RI_LINE_OPS(ReadHLine, ReadHLineT)
RI_LINE_OPS(ReadVLine, ReadVLineT)
RI_LINE_OPS(WriteHLine, WriteHLineT)
RI_LINE_OPS(WriteVLine, WriteVLineT)
#undef RI_LINE_OPS
