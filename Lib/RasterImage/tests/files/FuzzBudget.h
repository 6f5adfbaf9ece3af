#pragma once
// What the image fuzz targets leave out of their pixel reads: an arithmetic-coded JPEG may
// legitimately hold a flat picture of any size in a few hundred bytes (the decoder makes up
// zeros where the data ends, as it must for an encoder's stripped tail), and the reader
// honours such claims up to the platform decoders' 2^28 pixels. Decoding one of 10^8 pixels
// takes longer than a fuzz run grants an input, without being a fault; the targets decode
// arithmetic pictures only up to kFuzzArithmeticPixels.
#include <cstddef>
#include <cstdint>

namespace fuzzbudget {

inline constexpr uint64_t kFuzzArithmeticPixels = uint64_t(1) << 24;

// Whether the bytes start as a JPEG whose first frame header is of an arithmetic-coded kind
// and claims more than kFuzzArithmeticPixels (a walk over the marker segments before it that
// skips stray bytes between them, as libjpeg does).
inline bool ArithmeticJpegBeyondBudget(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 9 < size) {
    const uint8_t marker = data[at + 1];
    if (data[at] != 0xFF || marker == 0xFF || marker == 0x00) {  // stray or fill bytes
      ++at;
      continue;
    }
    const size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const bool arithmetic = marker >= 0xC9;
      const uint64_t height = (uint64_t(data[at + 5]) << 8) | data[at + 6];
      const uint64_t width = (uint64_t(data[at + 7]) << 8) | data[at + 8];
      return arithmetic && width * height > kFuzzArithmeticPixels;
    }
    if (marker == 0xDA || length < 2) return false;
    at += 2 + length;
  }
  return false;
}

}  // namespace fuzzbudget
