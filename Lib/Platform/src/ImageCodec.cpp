#include "Platform/ImageCodec.h"

#include "Platform/RegularFile.h"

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
#include <tiffio.h>

namespace platform {
namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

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

// A TIFF file whose picture libtiff reads: classic (42) or BigTIFF (43).
bool IsPlainTiff(const uint8_t* d, size_t n) {
  if (n < 8 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) return false;
  const uint16_t magic = d[0] == 'I' ? static_cast<uint16_t>(d[2] | d[3] << 8) : static_cast<uint16_t>(d[2] << 8 | d[3]);
  return magic == 42 || magic == 43;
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
    SetError(error, std::string("JPEG: ") + err.message);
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
    SetError(error, "JPEG: the data cannot hold a picture of " + std::to_string(cinfo.image_width) + " x " +
                        std::to_string(cinfo.image_height));
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  std::vector<uint8_t> cmykRow;
  bool ready = out->Create(cinfo.image_width, cinfo.image_height, 24);
  if (ready && cmyk) {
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
    SetError(error, std::string("JPEG: ") + err.message);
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
  while (cinfo.output_scanline < cinfo.output_height && !ended()) {
    const JDIMENSION y = cinfo.output_scanline;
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
    SetError(error, "JPEG: the data ends before the picture does");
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

bool Png(const uint8_t* data, size_t size, bool decode, Bitmap* out, uint32_t* width, uint32_t* height,
         uint64_t maxPixels, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {  // frees the image on failure
    SetError(error, std::string("PNG: ") + image.message);
    return false;
  }
  if (!decode) {
    *width = image.width;
    *height = image.height;
    png_image_free(&image);
    return true;
  }
  if (!SizeAllowed(image.width, image.height, maxPixels, error)) {
    png_image_free(&image);
    return false;
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  if (!out->Create(image.width, image.height, alpha ? 32 : 24)) {
    png_image_free(&image);
    SetError(error, "PNG: no memory for the picture");
    return false;
  }
  if (!png_image_finish_read(&image, nullptr, out->Data(), static_cast<png_int_32>(out->Stride()), nullptr)) {
    SetError(error, std::string("PNG: ") + image.message);
    out->Clear();
    return false;
  }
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

// ---- TIFF (libtiff) -----------------------------------------------------------------------

// The file in memory as libtiff's client: reads and seeks inside it, and hands it over as a
// mapped file, so strips are decoded where they lie and every offset is checked by libtiff
// against its size.
struct TiffMemory {
  const uint8_t* data;
  size_t size;
  uint64_t at;
};

tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(handle);
  if (n <= 0 || m->at >= m->size) return 0;
  const size_t k = std::min(static_cast<size_t>(n), static_cast<size_t>(m->size - m->at));
  std::memcpy(buffer, m->data + m->at, k);
  m->at += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(handle);
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->size;
  const uint64_t to = base + offset;  // libtiff passes a backward step as its two's complement
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  if (to > m->size) return static_cast<toff_t>(-1);
  m->at = to;
  return to;
}

int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<TiffMemory*>(handle)->size; }

int TiffMap(thandle_t handle, void** base, toff_t* size) {
  auto* m = static_cast<TiffMemory*>(handle);
  *base = const_cast<uint8_t*>(m->data);
  *size = m->size;
  return 1;
}

void TiffUnmap(thandle_t, void*, toff_t) {}

// The first error libtiff reports on this file (its handlers are the file's own, so threads
// do not share them). Warnings are not printed; libjpeg's premature end inside a JPEG-coded
// strip counts as an error, as for a JPEG file.
struct TiffErrors {
  std::string first;
};

int TiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* errors = static_cast<TiffErrors*>(user);
  if (errors && errors->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    errors->first = std::string(module ? module : "TIFF") + ": " + text;
  }
  return 1;
}

int TiffWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
  if (!module || std::strcmp(module, "JPEGLib") != 0) return 1;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (std::strstr(text, "remature end")) {
    auto* errors = static_cast<TiffErrors*>(user);
    if (errors && errors->first.empty()) errors->first = std::string(module) + ": " + text;
  }
  return 1;
}

// Un-premultiplies one channel (libtiff hands colours with alpha premultiplied).
uint8_t Straight(uint32_t value, uint32_t alpha) {
  if (alpha == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(255, (value * 255 + alpha / 2) / alpha));
}

constexpr uint64_t kTiffBandPixels = uint64_t{1} << 22;  // 16 MiB of RGBA per band at most

// The most libtiff may allocate at once (a strip or tile as decoded, most of all): 4096 times
// the file's size, at least 64 MiB. libtiff's picture codecs do not expand data that far (LZW
// gives at most a few thousand bytes per code, Deflate about a thousand per byte), so a strip
// that needs more is a claim its data cannot fill (a few hundred bytes claiming 32513 samples
// per pixel, say): it is refused before it is allocated, not decoded into and cleared.
constexpr uint64_t kTiffExpansion = 4096;
constexpr uint64_t kTiffLeastAllocation = uint64_t{64} << 20;

// The picture of the first directory of a TIFF file through libtiff's RGBA interface, which
// reads every compression, photometric and layout libtiff knows. Rows go in the stored order
// (an Orientation tag is not applied, as for the other formats). 24 bits, or 32 bits with
// straight alpha when the file has an alpha channel.
bool Tiff(const uint8_t* data, size_t size, bool decode, Bitmap* out, uint32_t* width, uint32_t* height,
          uint64_t maxPixels, std::string* error) {
  TiffMemory memory{data, size, 0};
  TiffErrors errors;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    SetError(error, "TIFF: no memory");
    return false;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options, static_cast<tmsize_t>(std::max(kTiffLeastAllocation, uint64_t{size} * kTiffExpansion)));
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &errors);
  TIFF* tif = TIFFClientOpenExt("memory", "r", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                TiffUnmap, options);
  TIFFOpenOptionsFree(options);
  const auto fail = [&](const std::string& reason) {
    if (tif) TIFFClose(tif);
    if (out) out->Clear();
    SetError(error, errors.first.empty() ? "TIFF: " + reason : "TIFF: " + errors.first);
    return false;
  };
  if (!tif) return fail("not readable");
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
    return fail("picture without pixels");
  if (!decode) {
    TIFFClose(tif);
    *width = w;
    *height = h;
    return true;
  }
  if (!SizeAllowed(w, h, maxPixels, error)) {
    TIFFClose(tif);
    return false;
  }
  char message[1024] = "";
  if (!TIFFRGBAImageOK(tif, message)) return fail(message);
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) return fail(message);  // stop at the first error
  image.req_orientation = image.orientation;  // rows as stored
  errors.first.clear();  // what libtiff reported and got over while reading the directory
  const bool alpha = image.alpha != 0;
  // Bands of whole strips or rows of tiles, so that each is decoded once; a band is at most
  // kTiffBandPixels unless a single strip is larger. Very wide pictures go in columns too.
  uint32_t unit = 1;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  unit = std::clamp<uint32_t>(unit, 1, h);
  const uint32_t columns = static_cast<uint32_t>(std::min<uint64_t>(w, kTiffBandPixels));
  uint32_t rows = unit;
  if (uint64_t{rows} * columns < kTiffBandPixels) {
    const uint64_t units = std::max<uint64_t>(1, kTiffBandPixels / (uint64_t{unit} * columns));
    rows = static_cast<uint32_t>(std::min<uint64_t>(h, units * unit));
  }
  std::vector<uint32_t, ZeroedAllocator<uint32_t>> band;  // pages taken as libtiff fills them
  bool ready = out->Create(w, h, alpha ? 32 : 24);
  if (ready) {
    try {
      band.resize(size_t{rows} * columns);
    } catch (...) {
      ready = false;
    }
  }
  if (!ready) {
    TIFFRGBAImageEnd(&image);
    return fail("no memory for the picture");
  }
  bool ok = true;
  for (uint32_t y = 0; ok && y < h; y += rows) {
    const uint32_t n = std::min(rows, h - y);
    for (uint32_t x = 0; ok && x < w; x += columns) {
      const uint32_t m = std::min(columns, w - x);
      image.row_offset = static_cast<int>(y);
      image.col_offset = static_cast<int>(x);
      ok = TIFFRGBAImageGet(&image, band.data(), m, n) != 0 && errors.first.empty();
      for (uint32_t r = 0; ok && r < n; ++r) {
        uint8_t* to = out->Row(y + r) + size_t{x} * (alpha ? 4 : 3);
        const uint32_t* from = band.data() + size_t{r} * m;
        for (uint32_t k = 0; k < m; ++k) {
          const uint32_t p = from[k];
          const uint32_t a = TIFFGetA(p);
          if (alpha) {
            to[0] = Straight(TIFFGetB(p), a);
            to[1] = Straight(TIFFGetG(p), a);
            to[2] = Straight(TIFFGetR(p), a);
            to[3] = static_cast<uint8_t>(a);
            to += 4;
          } else {
            to[0] = static_cast<uint8_t>(TIFFGetB(p));
            to[1] = static_cast<uint8_t>(TIFFGetG(p));
            to[2] = static_cast<uint8_t>(TIFFGetR(p));
            to += 3;
          }
        }
      }
    }
  }
  TIFFRGBAImageEnd(&image);
  if (!ok) return fail("damaged picture data");
  TIFFClose(tif);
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
  if (!ReadRegularFile(path, bytes, kLimit)) {
    SetError(error, "cannot read the file: " + DescribeOpenError(errno));
    return false;
  }
  if (bytes.empty()) {
    SetError(error, "empty file");
    return false;
  }
  return true;
}

}  // namespace

bool DecodeImage(const void* data, size_t size, Bitmap& out, ImagePart part, std::string* error,
                 uint64_t maxPixels) {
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
