#pragma once
// Image codecs in place of the platform's imaging libraries (GDI+ decoding and its encoders,
// the imaging component's frame, thumbnail and preview): PNG through libpng, JPEG through
// libjpeg, TIFF frames through libtiff (every compression and layout it reads), and the JPEG
// pictures that camera files embed, found by our own reader. Every other format fails cleanly.
//
// What each part of a file is:
//  - Frame: the picture of a PNG or JPEG file; of a TIFF file (classic or BigTIFF), the picture
//    of its first directory, as libtiff's RGBA interface reads it (a raw file's sensor data
//    is no picture it reads).
//  - Thumbnail: of a JPEG file, the thumbnail in its EXIF block (the picture of the second
//    directory); of a TIFF-structured file (TIFF and the camera raw formats built on it), the
//    JPEG of its second directory, else the smallest JPEG it embeds.
//  - Preview: of a TIFF-structured file, the largest JPEG it embeds (directories, their
//    sub-directories and the EXIF directory are searched). PNG and JPEG files have none.
// Decoded pictures are Bitmaps of 24 bits (b, g, r), or of 32 bits (b, g, r, a, alpha not
// premultiplied) for PNG and TIFF pictures with transparency: 16-bit samples rounded to 8
// (v / 257), floating-point ones from 0..1 (clamped), colours as stored (no gamma or colour
// profile is applied). Nothing is rotated (neither an EXIF orientation nor a TIFF Orientation
// tag is applied: rows come as stored).
//
// All input is untrusted: sizes, offsets and counts are checked before use, directory loops
// end, and a picture with more than `maxPixels` pixels is refused before its pixels are
// allocated. Compressed data that ends before the picture does is a failed read (never a
// picture completed with grey); a Huffman-coded JPEG whose header claims more 8 x 8 blocks
// than its data can code (one bit each at least) fails before the picture is made. A
// picture's memory is taken as its rows are decoded, so a claim that the data does not fill
// costs little. Failures are values (false, with a reason in `error` when given). Thread-safe.
#include "Platform/Bitmap.h"
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class ImagePart { Frame, Thumbnail, Preview };

// The most pixels a decoded picture may have by default (268 million: far above camera tiles,
// small enough that damaged sizes cannot exhaust memory).
inline constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 28;

PLATFORM_EXPORT bool DecodeImage(const void* data, size_t size, Bitmap& out,
                                 ImagePart part = ImagePart::Frame, std::string* error = nullptr,
                                 uint64_t maxPixels = kMaxDecodedPixels);
// The same for a whole file, opened by the opening rule of RegularFile.h (a regular file);
// empty files and files of 4 GiB or more are refused.
PLATFORM_EXPORT bool DecodeImageFile(std::wstring_view path, Bitmap& out,
                                     ImagePart part = ImagePart::Frame, std::string* error = nullptr,
                                     uint64_t maxPixels = kMaxDecodedPixels);

// The pixel size of the frame (PNG, JPEG or TIFF) without decoding it.
PLATFORM_EXPORT bool ReadImageSize(const void* data, size_t size, uint32_t& width, uint32_t& height);
PLATFORM_EXPORT bool ReadImageFileSize(std::wstring_view path, uint32_t& width, uint32_t& height);

// Whether the calling thread's last failed DecodeImage or DecodeImageFile failed because
// memory ran out (rather than because of the file).
PLATFORM_EXPORT bool LastDecodeRanOutOfMemory();

// ---- TIFF frames at the depth of their samples --------------------------------------------
//
// The picture of a TIFF file's first directory as its samples hold it, for callers that keep
// 16-bit and floating-point pixels (the image library reads with it what its own TIFF reader
// does not). Every compression, layout (strips, tiles, planes) and byte order libtiff reads.
// Grey, grey with alpha, RGB and RGB with alpha come as stored, 8 or 16 bits as unsigned
// integers, 16-, 32- and 64-bit floating point as f32 (half and single) or f64; white-is-zero
// grey is turned back (full scale minus the sample), grey of 1, 2 or 4 bits is scaled to 8,
// palettes become RGB (8 bits when the palette's entries are 8-bit values, else 16), CMYK of
// 8 or 16 bits becomes RGB of that depth (each colour times the white that black leaves),
// CIE and ICC L*a*b* of 8 or 16 bits become sRGB of that depth (under the file's white point,
// D65 without one), associated alpha is divided out. YCbCr, ITU L*a*b*, LogLuv, old-style
// JPEG and RGB of fewer than 8 bits come as 8-bit RGB through libtiff's RGBA interface. Other
// kinds (signed or 32-bit integer samples, 24-bit floating point, floating-point palettes or
// CMYK, ...) are refused with the reason. Extra samples beyond the first are dropped.
enum class SampleType : uint8_t { U8, U16, F32, F64 };

struct SampleLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // 1 grey, 2 grey and alpha, 3 red, green, blue, 4 red, green, blue, alpha
  SampleType type = SampleType::U8;
  uint32_t SampleBytes() const { return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : type == SampleType::F32 ? 4 : 8; }
  size_t RowBytes() const { return size_t{width} * channels * SampleBytes(); }
};

// Receives a frame: Begin once with its layout, before anything is decoded or allotted; then
// its rows from the top in bands (whole strips or rows of tiles), each row RowBytes() long,
// channels interleaved in the order of SampleLayout, samples in the machine's byte order,
// alpha straight. A false from either ends the decoding as a failure.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual bool Begin(const SampleLayout& layout) = 0;
  virtual bool Rows(uint32_t first, uint32_t count, const uint8_t* rows) = 0;
};

// Decodes the frame of a TIFF file in memory, or of an open file (read from its start; the
// file position is left anywhere). Pictures of more than `maxPixels` pixels are refused; a
// file's claims are checked as DecodeImage checks them.
PLATFORM_EXPORT bool DecodeTiffSamples(const void* data, size_t size, SampleSink& sink, std::string* error = nullptr,
                                       uint64_t maxPixels = kMaxDecodedPixels);
PLATFORM_EXPORT bool DecodeTiffSamples(std::FILE* file, SampleSink& sink, std::string* error = nullptr,
                                       uint64_t maxPixels = kMaxDecodedPixels);
// The layout the decoder would give, from the header alone.
PLATFORM_EXPORT bool ReadTiffSampleLayout(std::FILE* file, SampleLayout& layout, std::string* error = nullptr);

// Encodes the bitmap by MIME type, as an encoder looked up in the platform's list:
// "image/png" (lossless; 32-bit bitmaps keep their alpha) or "image/jpeg" (the encoder's
// defaults: quality 75, 4:2:0; alpha is dropped). False for any other type or an empty bitmap.
PLATFORM_EXPORT bool EncodeImage(const Bitmap& bitmap, std::string_view mimeType, std::vector<uint8_t>& out);

}  // namespace platform
