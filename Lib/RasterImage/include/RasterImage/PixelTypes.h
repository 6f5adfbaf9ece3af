#pragma once
// Shared value types of the image layer: colour-model codes, pixel records, result codes.
#include <cstddef>
#include <cstdint>

// Colour-model byte. The high nibble names the family, the low nibble the bytes per channel
// (0 for the one-bit models; RGGB12 is the exception). Any other code allots nothing.
namespace Colormodel {
inline constexpr uint8_t BILEVELWHITE = 0x10;  // 1 bit per pixel, set bit = white
inline constexpr uint8_t BILEVELBLACK = 0x20;  // 1 bit per pixel, set bit = black
inline constexpr uint8_t GREY8 = 0x31;
inline constexpr uint8_t GREY16 = 0x32;
inline constexpr uint8_t GREYFP32 = 0x34;      // nominal 0..1
inline constexpr uint8_t GREYFP64 = 0x38;      // nominal 0..1
inline constexpr uint8_t COLOR8 = 0x41;        // one 8-bit sample, not converted
inline constexpr uint8_t COLOR16 = 0x42;       // one 16-bit sample, not converted
inline constexpr uint8_t RGB8 = 0x51;          // r, g, b in memory (b, g, r with the order flag)
inline constexpr uint8_t RGB16 = 0x52;
inline constexpr uint8_t ARGB8 = 0x61;         // a, r, g, b (b, g, r, a with the order flag)
inline constexpr uint8_t ARGB16 = 0x62;
inline constexpr uint8_t ARGBFP32 = 0x64;
inline constexpr uint8_t ARGBFP64 = 0x68;
inline constexpr uint8_t RGBA8 = 0x71;         // r, g, b, a (a, b, g, r with the order flag)
inline constexpr uint8_t RGBA16 = 0x72;
inline constexpr uint8_t RGGB12 = 0x81;        // one pixel_rggb12 record, copied as it stands
}  // namespace Colormodel

// Pixel records of the access operations; channels in memory order b, g, r, a.
struct pixel_argb8 {
  uint8_t b, g, r, a;  // read as one u32: 0xAARRGGBB
};
struct pixel_argb16 {
  uint16_t b, g, r, a;
};
struct pixel_argbfp64 {
  double b, g, r, a;  // nominal 0..1
};
// Six bytes of a Colormodel::RGGB12 pixel; the image layer converts nothing to or from it.
struct pixel_rggb12 {
  uint8_t bytes[6];
};
static_assert(sizeof(pixel_argb8) == 4 && offsetof(pixel_argb8, a) == 3);
static_assert(sizeof(pixel_argb16) == 8 && offsetof(pixel_argb16, a) == 6);
static_assert(sizeof(pixel_argbfp64) == 32 && offsetof(pixel_argbfp64, a) == 24);
static_assert(sizeof(pixel_rggb12) == 6);

// Result codes of the image layer (64-bit, 0 = success, errors have the top nibble 1).
namespace RasterImageResult {
inline constexpr uint64_t Ok = 0;
inline constexpr uint64_t FileNotOpened = 0x1000000001000002ull;
inline constexpr uint64_t NoFormat = 0x1000000001000004ull;  // also: saving into a block failed
inline constexpr uint64_t WriterFailed = 0xFFFFFFFFFFFFFFFFull;
// Create: the pixel block could not be allotted (no memory or no swap file).
inline constexpr uint64_t NoMemory = 0x1000000001000001ull;
}  // namespace RasterImageResult

// Raw-file information of an image, as the raw reader takes it from the file.
struct RasterImageRawInfo {
  uint32_t ExposureTimeNum = 0;  // exposure time in seconds, numerator
  uint32_t ExposureTimeDen = 0;  // and denominator; 0 when unknown
  uint32_t FNumberNum = 0;
  uint32_t FNumberDen = 0;
  uint16_t ISOSpeed = 0;
};
