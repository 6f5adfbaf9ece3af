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
// premultiplied) for PNG and TIFF pictures with transparency. Nothing is rotated (neither an
// EXIF orientation nor a TIFF Orientation tag is applied: rows come as stored).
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

// Encodes the bitmap by MIME type, as an encoder looked up in the platform's list:
// "image/png" (lossless; 32-bit bitmaps keep their alpha) or "image/jpeg" (the encoder's
// defaults: quality 75, 4:2:0; alpha is dropped). False for any other type or an empty bitmap.
PLATFORM_EXPORT bool EncodeImage(const Bitmap& bitmap, std::string_view mimeType, std::vector<uint8_t>& out);

}  // namespace platform
