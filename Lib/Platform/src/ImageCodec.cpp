#include "Platform/ImageCodec.h"

#include "Platform/Files.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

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
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}  // warnings (a truncated stream, say) are not printed

void InitJpegError(JpegError& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegQuiet;
  err.message[0] = '\0';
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
  // Adobe writes CMYK inverted (0 = full ink); others write it plainly.
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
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
  if (!ReadWholeFile(path, bytes, kLimit)) {
    SetError(error, "cannot read the file (missing, unreadable or 4 GiB or more)");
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
