#pragma once
// Pieces the picture codecs share (ImageCodec.cpp, TiffSamples.cpp). Internal to the
// platform library.
#include "Platform/Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::codec {

inline void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}
// The same for a fixed text; not inlined, so that functions that set a jump point (libjpeg's
// and libpng's error handling) make no string of their own.
void SetError(std::string* error, const char* text);

// A picture of `width` x `height` pixels is allowed: not empty, at most `maxPixels`.
bool SizeAllowed(uint32_t width, uint32_t height, uint64_t maxPixels, std::string* error);

// A TIFF file whose picture libtiff reads: classic (42) or BigTIFF (43).
bool IsPlainTiff(const uint8_t* d, size_t n);

// The frame of a TIFF file as a bitmap of 24 bits (32 with alpha), rows added as they are
// decoded; or only its size (decode false).
bool Tiff(const uint8_t* data, size_t size, bool decode, Bitmap* out, uint32_t* width, uint32_t* height,
          uint64_t maxPixels, std::string* error);

// The text every codec puts into its error when its own memory ran out.
inline constexpr const char* kNoMemory = "no memory for the picture";

}  // namespace platform::codec
