#include "Platform/ImageCodec.h"

#include "Platform/RegularFile.h"

#include "ImageCodecInternal.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace platform {

namespace codec {

__attribute__((noinline)) void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

bool SizeAllowed(uint32_t width, uint32_t height, uint64_t maxPixels, std::string* error) {
  if (width == 0 || height == 0) {
    SetError(error, "picture without pixels");
    return false;
  }
  if (uint64_t{width} * height > maxPixels) {
    SetError(error, "picture too large: " + std::to_string(width) + " x " + std::to_string(height));
    return false;
  }
  return true;
}

bool IsPlainTiff(const uint8_t* d, size_t n) {
  if (n < 8 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) return false;
  const uint16_t magic = d[0] == 'I' ? static_cast<uint16_t>(d[2] | d[3] << 8) : static_cast<uint16_t>(d[2] << 8 | d[3]);
  return magic == 42 || magic == 43;
}

}  // namespace codec

namespace {

using codec::IsPlainTiff;
using codec::SetError;
using codec::SizeAllowed;
using codec::Tiff;

thread_local bool t_NoMemory = false;  // LastDecodeRanOutOfMemory

bool IsPng(const uint8_t* d, size_t n) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return n >= 8 && std::memcmp(d, kSignature, 8) == 0;
}

bool IsJpeg(const uint8_t* d, size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

// TIFF byte order mark and one of the magic numbers of TIFF and the raw formats built on it
// (42, and "RO", "RS" and 0x55 of raw formats built on TIFF).
bool IsTiff(const uint8_t* d, size_t n) {
  if (n < 8) return false;
  const bool little = d[0] == 'I' && d[1] == 'I';
  const bool big = d[0] == 'M' && d[1] == 'M';
  if (!little && !big) return false;
  const uint16_t magic = little ? static_cast<uint16_t>(d[2] | d[3] << 8) : static_cast<uint16_t>(d[2] << 8 | d[3]);
  return magic == 42 || magic == 0x4F52 || magic == 0x5352 || magic == 0x55;
}

// ---- JPEG ---------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool fileEnded;  // the data ended before the end marker; libjpeg made one up
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are not printed. Compressed data that ends before the picture does is a failed
// read, where libjpeg would only warn and complete the rows with grey: a Huffman-coded scan
// that needs bits beyond its data fails at once; the end of the data itself is remembered
// (harmless when only the end marker is missing behind a single complete scan).
void JpegWarning(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && err->pub.msg_code == JWRN_HIT_MARKER) JpegErrorExit(cinfo);
  if (level < 0 && err->pub.msg_code == JWRN_JPEG_EOF) err->fileEnded = true;
}

void InitJpegError(JpegError& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegWarning;
  err.message[0] = '\0';
  err.fileEnded = false;
}

// Whether `size` bytes can hold the blocks the header claims: Huffman-coded data spends at
// least one bit on every 8 x 8 block of every component (its DC code), so n bytes hold at most
// 8 n blocks. Arithmetic coding has no such bound.
bool HoldsItsBlocks(const jpeg_decompress_struct& cinfo, size_t size) {
  if (cinfo.arith_code) return true;
  uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c)
    blocks += uint64_t{cinfo.comp_info[c].width_in_blocks} * cinfo.comp_info[c].height_in_blocks;
  return blocks <= 8 * uint64_t{size};
}

// Messages of the JPEG decoder, made outside the function that holds the jump points.
__attribute__((noinline)) void JpegMessage(std::string* error, const char* message) {
  SetError(error, std::string("JPEG: ") + message);
}

__attribute__((noinline)) void Unbacked(std::string* error, uint32_t width, uint32_t height) {
  SetError(error, "JPEG: the data cannot hold a picture of " + std::to_string(width) + " x " + std::to_string(height));
}

constexpr long kJpegWorkMemory = 1L << 30;  // libjpeg's own buffers (progressive coefficients)

// Size of a JPEG stream, or its whole picture into `out` (when decode is true). Only
// libjpeg's state lives between setjmp and longjmp; C++ objects are made before the jump
// point that guards their use.
bool Jpeg(const uint8_t* data, size_t size, bool decode, Bitmap* out, uint32_t* width, uint32_t* height,
          uint64_t maxPixels, std::string* error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  InitJpegError(err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    JpegMessage(error, err.message);
    if (out) out->Clear();
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJpegWorkMemory;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!decode) {
    *width = cinfo.image_width;
    *height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return *width > 0 && *height > 0;
  }
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height, maxPixels, error)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A stream too short for the picture its header claims fails before the picture is made.
  if (!HoldsItsBlocks(cinfo, size)) {
    Unbacked(error, cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  std::vector<uint8_t> cmykRow;
  // Rows are added as they are decoded (arithmetic-coded data may claim a large picture that
  // its data then does not fill).
  if (!out->Begin(cinfo.image_width, cinfo.image_height, 24)) {
    jpeg_destroy_decompress(&cinfo);
    SetError(error, "JPEG: picture too large");
    return false;
  }
  bool ready = true;
  if (cmyk) {
    try {
      cmykRow.resize(size_t{cinfo.image_width} * 4);
    } catch (...) {
      ready = false;
    }
  }
  if (!ready) {
    jpeg_destroy_decompress(&cinfo);
    out->Clear();
    SetError(error, "JPEG: no memory for the picture");
    return false;
  }
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    JpegMessage(error, err.message);
    out->Clear();
    return false;
  }
  jpeg_start_decompress(&cinfo);
  // A file of several scans is read whole by the start; one whose data ended may lack scans.
  const bool severalScans = jpeg_has_multiple_scans(&cinfo);
  // Arithmetic-coded data is completed with zeros without a warning; a file that ends (no end
  // marker at all) with more than the last row of blocks still to decode has lost data.
  const JDIMENSION blockRows = static_cast<JDIMENSION>(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size);
  const auto ended = [&]() {
    return err.fileEnded &&
           (severalScans || (cinfo.arith_code && cinfo.output_height - cinfo.output_scanline >= blockRows));
  };
  // Adobe writes CMYK inverted (0 = full ink); others write it plainly.
  const bool inverted = cinfo.saw_Adobe_marker;
  bool stored = true;
  while (cinfo.output_scanline < cinfo.output_height && !ended()) {
    const JDIMENSION y = cinfo.output_scanline;
    stored = out->ReachRows(y + 1);
    if (!stored) break;
    JSAMPROW row = cmyk ? cmykRow.data() : out->Row(y);
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    if (!cmyk) continue;
    uint8_t* bgr = out->Row(y);
    for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
      const uint8_t* p = cmykRow.data() + size_t{x} * 4;
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? p[c] : 255u - p[c];
        bgr[size_t{x} * 3 + 2 - c] = static_cast<uint8_t>((ink * k + 127) / 255);
      }
    }
  }
  if (cinfo.output_scanline < cinfo.output_height || ended()) {
    jpeg_destroy_decompress(&cinfo);  // abandons the decompression
    SetError(error, stored ? "JPEG: the data ends before the picture does" : "JPEG: no memory for the picture");
    out->Clear();
    return false;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool EncodeJpeg(const Bitmap& bitmap, std::vector<uint8_t>& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  InitJpegError(err);
  cinfo.err = &err.pub;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = bitmap.Width();
  cinfo.image_height = bitmap.Height();
  cinfo.input_components = bitmap.BitsPerPixel() == 32 ? 4 : 3;
  cinfo.in_color_space = bitmap.BitsPerPixel() == 32 ? JCS_EXT_BGRA : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(bitmap.Row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  bool ok = true;
  try {
    out.assign(buffer, buffer + length);
  } catch (...) {
    ok = false;
  }
  std::free(buffer);
  return ok;
}

// ---- PNG ----------------------------------------------------------------------------------

// libpng's state for one decoding: the data in memory and the first error. libpng reports an
// error by long-jumping from its own (C) frames back to the jump point of the small step
// functions below, which hold no C++ objects; warnings are not printed.
struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t at;
  char message[200];
};

void PngRead(png_structp png, png_bytep to, size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (in->size - in->at < n) png_error(png, "the data ends before the picture does");
  std::memcpy(to, in->data + in->at, n);
  in->at += n;
}

[[noreturn]] void PngFail(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  if (in && in->message[0] == '\0') std::snprintf(in->message, sizeof in->message, "%s", message);
  png_longjmp(png, 1);
}

void PngQuiet(png_structp, png_const_charp) {}

// One libpng call that may fail: false when libpng reported an error.
bool PngStep(png_structp png, void (*step)(png_structp, png_infop, png_bytep), png_infop info, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  step(png, info, row);
  return true;
}

// The reading state, released on every way out.
class PngReader {
 public:
  PngReader(const uint8_t* data, size_t size) : m_Input{data, size, 8, ""} {
    m_Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_Input, PngFail, PngQuiet);
    if (m_Png) m_Info = png_create_info_struct(m_Png);
    if (m_Info) {
      png_set_read_fn(m_Png, &m_Input, PngRead);
      png_set_sig_bytes(m_Png, 8);  // the signature was checked
    }
  }
  ~PngReader() { png_destroy_read_struct(m_Png ? &m_Png : nullptr, m_Info ? &m_Info : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool Ready() const { return m_Info != nullptr; }
  png_structp Png() const { return m_Png; }
  png_infop Info() const { return m_Info; }
  std::string Message(const char* otherwise) const {
    return std::string("PNG: ") + (m_Input.message[0] ? m_Input.message : otherwise);
  }
  bool Step(void (*step)(png_structp, png_infop, png_bytep), png_bytep row = nullptr) {
    return PngStep(m_Png, step, m_Info, row);
  }

 private:
  PngInput m_Input;
  png_structp m_Png = nullptr;
  png_infop m_Info = nullptr;
};

// The picture of a PNG file as 8-bit b, g, r (and a, when the file has transparency): 16-bit
// samples are scaled with rounding (v / 257), palettes and grey expanded, colours as stored
// (no gamma or colour profile is applied, as for the other formats). Rows are added to the
// bitmap as they are decoded. An interlaced file's seven passes are decoded into compact
// buffers of their own, and a picture row is put together as soon as every pass that covers
// it has delivered it, so neither kind costs more than what its data delivered.
bool Png(const uint8_t* data, size_t size, bool decode, Bitmap* out, uint32_t* width, uint32_t* height,
         uint64_t maxPixels, std::string* error) {
  PngReader reader(data, size);
  if (!reader.Ready()) {
    SetError(error, "PNG: no memory for the picture");
    return false;
  }
  png_structp png = reader.Png();
  png_infop info = reader.Info();
  if (!reader.Step([](png_structp p, png_infop i, png_bytep) { png_read_info(p, i); })) {
    SetError(error, reader.Message("damaged header"));
    return false;
  }
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!decode) {
    *width = w;
    *height = h;
    return w > 0 && h > 0;
  }
  if (!SizeAllowed(w, h, maxPixels, error)) return false;
  const int colour = png_get_color_type(png, info);
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!reader.Step([](png_structp p, png_infop i, png_bytep) { png_read_update_info(p, i); })) {
    SetError(error, reader.Message("damaged header"));
    return false;
  }
  const uint32_t bytes = alpha ? 4 : 3;
  if (png_get_rowbytes(png, info) != size_t{w} * bytes || !out->Begin(w, h, alpha ? 32 : 24)) {
    SetError(error, "PNG: unexpected row layout");
    out->Clear();
    return false;
  }
  const auto fail = [&](const std::string& reason) {
    out->Clear();
    SetError(error, reason);
    return false;
  };
  const auto readRow = [](png_structp p, png_infop, png_bytep row) { png_read_row(p, row, nullptr); };
  if (!interlaced) {
    for (uint32_t y = 0; y < h; ++y) {
      if (!out->ReachRows(y + 1)) return fail("PNG: no memory for the picture");
      if (!reader.Step(readRow, out->Row(y))) return fail(reader.Message("damaged picture data"));
    }
    return true;
  }
  // Adam7: pass p holds the pixels (PNG_PASS_START_COL + i << PNG_PASS_COL_SHIFT, likewise for
  // rows); libpng hands out each pass as a small picture of its own when it does not
  // deinterlace, and skips passes without pixels.
  std::vector<uint8_t> passes[7];
  uint32_t decoded[7] = {};
  uint32_t assembled = 0;  // picture rows made so far
  const auto covers = [&](uint32_t y, int p) {
    return PNG_PASS_COLS(w, p) > 0 && PNG_PASS_ROWS(h, p) > 0 && PNG_ROW_IN_INTERLACE_PASS(y, p);
  };
  const auto complete = [&](uint32_t y) {
    for (int p = 0; p < 7; ++p)
      if (covers(y, p) && ((y - PNG_PASS_START_ROW(p)) >> PNG_PASS_ROW_SHIFT(p)) >= decoded[p]) return false;
    return true;
  };
  const auto assemble = [&]() {
    for (; assembled < h && complete(assembled); ++assembled) {
      const uint32_t y = assembled;
      if (!out->ReachRows(y + 1)) return false;
      uint8_t* row = out->Row(y);
      for (int p = 0; p < 7; ++p) {
        if (!covers(y, p)) continue;
        const size_t cols = PNG_PASS_COLS(w, p);
        const uint8_t* from = passes[p].data() + ((y - PNG_PASS_START_ROW(p)) >> PNG_PASS_ROW_SHIFT(p)) * cols * bytes;
        for (size_t i = 0; i < cols; ++i) {
          const size_t x = PNG_PASS_START_COL(p) + (i << PNG_PASS_COL_SHIFT(p));
          std::memcpy(row + x * bytes, from + i * bytes, bytes);
        }
      }
    }
    return true;
  };
  // libpng copies a whole picture row's bytes even for a pass row: each is read into a row of
  // full width and its pass pixels kept.
  std::vector<uint8_t> scratch;
  for (int p = 0; p < 7; ++p) {
    const size_t cols = PNG_PASS_COLS(w, p), rows = PNG_PASS_ROWS(h, p);
    if (cols == 0 || rows == 0) continue;
    const size_t rowBytes = cols * bytes;
    for (uint32_t r = 0; r < rows; ++r) {
      try {
        scratch.resize(size_t{w} * bytes);
        passes[p].resize((size_t{r} + 1) * rowBytes);
      } catch (const std::bad_alloc&) {
        return fail("PNG: no memory for the picture");
      }
      if (!reader.Step(readRow, scratch.data())) return fail(reader.Message("damaged picture data"));
      std::memcpy(passes[p].data() + size_t{r} * rowBytes, scratch.data(), rowBytes);
      decoded[p] = r + 1;
      if (!assemble()) return fail("PNG: no memory for the picture");
    }
  }
  if (assembled < h) return fail("PNG: damaged picture data");
  return true;
}

bool EncodePng(const Bitmap& bitmap, std::vector<uint8_t>& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = bitmap.Width();
  image.height = bitmap.Height();
  image.format = bitmap.BitsPerPixel() == 32 ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  const auto stride = static_cast<png_int_32>(bitmap.Stride());
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, bitmap.Data(), stride, nullptr)) return false;
  try {
    out.resize(length);
  } catch (...) {
    return false;
  }
  if (!png_image_write_to_memory(&image, out.data(), &length, 0, bitmap.Data(), stride, nullptr)) return false;
  out.resize(length);
  return true;
}

// ---- embedded JPEG pictures ----------------------------------------------------------------

// A JPEG stream inside a file: where it lies and whether it is the picture of the second
// directory of the main chain (the EXIF thumbnail's place).
struct Embedded {
  size_t offset;
  size_t length;
  bool secondDirectory;
};

// Reads a TIFF structure (byte order, directories, values) with every offset checked.
class TiffReader {
 public:
  TiffReader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size), m_Little(data[0] == 'I') {}

  bool U16(size_t at, uint16_t& v) const {
    if (at > m_Size || m_Size - at < 2) return false;
    const uint8_t* p = m_Data + at;
    v = m_Little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
    return true;
  }
  bool U32(size_t at, uint32_t& v) const {
    if (at > m_Size || m_Size - at < 4) return false;
    const uint8_t* p = m_Data + at;
    v = m_Little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                 : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
    return true;
  }

  // Value `index` of a SHORT, LONG or IFD entry at `entry` (its 12 bytes are in range).
  bool Value(size_t entry, uint32_t index, uint32_t& v) const {
    uint16_t type = 0;
    uint32_t count = 0;
    if (!U16(entry + 2, type) || !U32(entry + 4, count) || index >= count) return false;
    const uint32_t width = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0;
    if (width == 0) return false;
    size_t at = entry + 8;
    if (uint64_t{count} * width > 4) {
      uint32_t offset = 0;
      if (!U32(entry + 8, offset)) return false;
      at = offset;
    }
    const uint64_t pos = uint64_t{at} + uint64_t{index} * width;
    if (pos > m_Size) return false;
    if (width == 2) {
      uint16_t s = 0;
      if (!U16(static_cast<size_t>(pos), s)) return false;
      v = s;
      return true;
    }
    return U32(static_cast<size_t>(pos), v);
  }
  uint32_t Count(size_t entry) const {
    uint32_t count = 0;
    return U32(entry + 4, count) ? count : 0;
  }

  // Collects the JPEG streams of every directory reachable from the first one.
  void Collect(std::vector<Embedded>& found) {
    uint32_t first = 0;
    if (!U32(4, first)) return;
    // The main chain: directory 0, 1, 2 ...; its directories lead to further ones.
    uint32_t next = first;
    for (int index = 0; next != 0 && index < kMaxChain; ++index) next = Directory(next, index == 1, 0, found);
  }

 private:
  static constexpr int kMaxDirectories = 64;
  static constexpr int kMaxChain = 16;
  static constexpr int kMaxDepth = 4;
  static constexpr uint32_t kMaxSubDirectories = 16;

  // Reads the directory at `offset`: records its JPEG streams, visits its sub-directories
  // and the EXIF directory, and returns the offset of the next directory of its chain (0 at
  // the end, on damage, or when it was visited before).
  uint32_t Directory(uint32_t offset, bool second, int depth, std::vector<Embedded>& found) {
    if (depth > kMaxDepth || m_Visited.size() >= kMaxDirectories) return 0;
    if (std::find(m_Visited.begin(), m_Visited.end(), offset) != m_Visited.end()) return 0;
    m_Visited.push_back(offset);
    uint16_t count = 0;
    if (!U16(offset, count)) return 0;
    uint32_t compression = 0, jpegAt = 0, jpegLength = 0, stripAt = 0, stripLength = 0;
    bool haveJpeg = false, haveJpegLength = false, oneStrip = false, oneStripLength = false;
    std::vector<uint32_t> children;
    const size_t entries = size_t{offset} + 2;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t entry = entries + size_t{i} * 12;
      uint16_t tag = 0;
      if (!U16(entry, tag) || entry + 12 > m_Size) break;  // the rest of the directory is cut off
      uint32_t v = 0;
      switch (tag) {
        case 0x0103:  // Compression
          if (Value(entry, 0, v)) compression = v;
          break;
        case 0x0111:  // StripOffsets
          oneStrip = Count(entry) == 1 && Value(entry, 0, stripAt);
          break;
        case 0x0117:  // StripByteCounts
          oneStripLength = Count(entry) == 1 && Value(entry, 0, stripLength);
          break;
        case 0x0201:  // JPEGInterchangeFormat
          haveJpeg = Value(entry, 0, jpegAt);
          break;
        case 0x0202:  // JPEGInterchangeFormatLength
          haveJpegLength = Value(entry, 0, jpegLength);
          break;
        case 0x014A:  // SubIFDs
          for (uint32_t k = 0; k < Count(entry) && k < kMaxSubDirectories; ++k)
            if (Value(entry, k, v) && v != 0) children.push_back(v);
          break;
        case 0x8769:  // the EXIF directory
          if (Value(entry, 0, v) && v != 0) children.push_back(v);
          break;
        default:
          break;
      }
    }
    if (haveJpeg && haveJpegLength) Add(jpegAt, jpegLength, second, found);
    if ((compression == 6 || compression == 7) && oneStrip && oneStripLength)
      Add(stripAt, stripLength, second, found);
    for (uint32_t child : children) Directory(child, false, depth + 1, found);
    uint32_t next = 0;
    if (!U32(entries + size_t{count} * 12, next)) return 0;
    return next;
  }

  void Add(uint32_t at, uint32_t length, bool second, std::vector<Embedded>& found) const {
    if (at >= m_Size || length < 4 || length > m_Size - at) return;
    if (!IsJpeg(m_Data + at, length)) return;
    for (const Embedded& e : found)
      if (e.offset == at && e.length == length) return;
    found.push_back({at, length, second});
  }

  const uint8_t* m_Data;
  size_t m_Size;
  bool m_Little;
  std::vector<uint32_t> m_Visited;
};

// The JPEG streams embedded in a JPEG file's EXIF block (offsets from the file's start).
void CollectFromJpeg(const uint8_t* d, size_t n, std::vector<Embedded>& found) {
  size_t at = 2;  // after the start marker
  while (at + 4 <= n) {
    if (d[at] != 0xFF) return;
    const uint8_t marker = d[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return;  // the picture's data begins, or the end
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const size_t length = size_t{d[at + 2]} << 8 | d[at + 3];
    if (length < 2 || length > n - at - 2) return;
    const uint8_t* payload = d + at + 4;
    const size_t payloadSize = length - 2;
    if (marker == 0xE1 && payloadSize > 6 && std::memcmp(payload, "Exif\0\0", 6) == 0 &&
        IsTiff(payload + 6, payloadSize - 6)) {
      std::vector<Embedded> inner;
      TiffReader(payload + 6, payloadSize - 6).Collect(inner);
      const size_t base = static_cast<size_t>(payload + 6 - d);
      for (Embedded e : inner) {
        e.offset += base;
        found.push_back(e);
      }
    }
    at += 2 + length;
  }
}

bool DecodeEmbedded(const uint8_t* d, size_t n, ImagePart part, Bitmap& out, std::string* error,
                    uint64_t maxPixels) {
  std::vector<Embedded> found;
  if (IsJpeg(d, n)) {
    if (part == ImagePart::Preview) {
      SetError(error, "a JPEG file holds no preview");
      return false;
    }
    CollectFromJpeg(d, n, found);
  } else if (IsTiff(d, n)) {
    TiffReader(d, n).Collect(found);
  } else {
    SetError(error, IsPng(d, n) ? "a PNG file holds no thumbnail or preview" : "unsupported image format");
    return false;
  }
  // Thumbnail: the second directory's picture first, then the smaller ones; preview: the
  // larger ones first. The first that decodes is taken.
  std::stable_sort(found.begin(), found.end(), [part](const Embedded& a, const Embedded& b) {
    if (part == ImagePart::Preview) return a.length > b.length;
    if (a.secondDirectory != b.secondDirectory) return a.secondDirectory;
    return a.length < b.length;
  });
  if (part == ImagePart::Thumbnail && IsJpeg(d, n)) {
    // The EXIF thumbnail is the picture of the second directory only.
    found.erase(std::remove_if(found.begin(), found.end(), [](const Embedded& e) { return !e.secondDirectory; }),
                found.end());
  }
  std::string last = part == ImagePart::Preview ? "no embedded preview" : "no embedded thumbnail";
  for (const Embedded& e : found) {
    if (Jpeg(d + e.offset, e.length, true, &out, nullptr, nullptr, maxPixels, &last)) return true;
  }
  SetError(error, last);
  return false;
}

bool ReadFileForDecoding(std::wstring_view path, std::vector<uint8_t>& bytes, std::string* error) {
  constexpr uint64_t kLimit = (uint64_t{1} << 32) - 1;  // files of 4 GiB or more are refused
  t_NoMemory = false;
  if (!ReadRegularFile(path, bytes, kLimit)) {
    const int cause = errno;
    t_NoMemory = cause == ENOMEM;
    SetError(error, "cannot read the file: " + DescribeOpenError(cause));
    return false;
  }
  if (bytes.empty()) {
    SetError(error, "empty file");
    return false;
  }
  return true;
}

bool Decode(const void* data, size_t size, Bitmap& out, ImagePart part, std::string* error, uint64_t maxPixels) {
  out.Clear();
  const auto* d = static_cast<const uint8_t*>(data);
  if (!d || size == 0) {
    SetError(error, "no data");
    return false;
  }
  if (part != ImagePart::Frame) return DecodeEmbedded(d, size, part, out, error, maxPixels);
  if (IsPng(d, size)) return Png(d, size, true, &out, nullptr, nullptr, maxPixels, error);
  if (IsJpeg(d, size)) return Jpeg(d, size, true, &out, nullptr, nullptr, maxPixels, error);
  if (IsPlainTiff(d, size)) return Tiff(d, size, true, &out, nullptr, nullptr, maxPixels, error);
  SetError(error, "unsupported image format");
  return false;
}

}  // namespace

bool DecodeImage(const void* data, size_t size, Bitmap& out, ImagePart part, std::string* error,
                 uint64_t maxPixels) {
  std::string reason;
  const bool ok = Decode(data, size, out, part, &reason, maxPixels);
  // libtiff's own allocations say "Out of memory" when they fail.
  t_NoMemory = !ok && (reason.find(codec::kNoMemory) != std::string::npos ||
                       reason.find("Out of memory") != std::string::npos);
  if (!ok) SetError(error, std::move(reason));
  return ok;
}

bool LastDecodeRanOutOfMemory() { return t_NoMemory; }

bool DecodeImageFile(std::wstring_view path, Bitmap& out, ImagePart part, std::string* error,
                     uint64_t maxPixels) {
  out.Clear();
  std::vector<uint8_t> bytes;
  if (!ReadFileForDecoding(path, bytes, error)) return false;
  return DecodeImage(bytes.data(), bytes.size(), out, part, error, maxPixels);
}

bool ReadImageSize(const void* data, size_t size, uint32_t& width, uint32_t& height) {
  const auto* d = static_cast<const uint8_t*>(data);
  if (!d || size == 0) return false;
  uint32_t w = 0, h = 0;
  bool ok = false;
  if (IsPng(d, size)) ok = Png(d, size, false, nullptr, &w, &h, 0, nullptr);
  else if (IsJpeg(d, size)) ok = Jpeg(d, size, false, nullptr, &w, &h, 0, nullptr);
  else if (IsPlainTiff(d, size)) ok = Tiff(d, size, false, nullptr, &w, &h, 0, nullptr);
  if (!ok) return false;
  width = w;
  height = h;
  return true;
}

bool ReadImageFileSize(std::wstring_view path, uint32_t& width, uint32_t& height) {
  std::vector<uint8_t> bytes;
  if (!ReadFileForDecoding(path, bytes, nullptr)) return false;
  return ReadImageSize(bytes.data(), bytes.size(), width, height);
}

bool EncodeImage(const Bitmap& bitmap, std::string_view mimeType, std::vector<uint8_t>& out) {
  out.clear();
  if (!bitmap.IsValid()) return false;
  if (mimeType == "image/png") return EncodePng(bitmap, out);
  if (mimeType == "image/jpeg") return EncodeJpeg(bitmap, out);
  return false;
}

}  // namespace platform
