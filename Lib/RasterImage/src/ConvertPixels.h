#pragma once
// The one routine through which every pixel passes between an image's stored bytes and the
// caller's records. Internal to the library.
#include <cstdint>

namespace rasterimage {

// Converts `count` pixels (0 = one pixel in single-pixel form) from the format `srcModel`
// at `src` into the format `dstModel` at `dst`. Each buffer has its own channel-order flag.
// Unknown codes (and 0x41, 0x42, 0x81) write nothing. Buffers must not overlap.
void ConvertPixels(uint8_t srcModel, uint8_t dstModel, void* dst, const void* src,
                   bool srcOrder, bool dstOrder, uint32_t count);

// Reverses the four bytes of each of n 4-byte pixels in place: an ARGB8 run into the other
// channel order.
void ReverseBytes4(void* data, uint64_t n);

// True when ConvertPixels has a conversion for the pair.
bool CanConvert(uint8_t srcModel, uint8_t dstModel);

}  // namespace rasterimage
