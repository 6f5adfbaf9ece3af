// Reversal of a line of pixels in place, packed bilevel lines included.
#include <algorithm>
#include <cstring>

#include "Kernels.h"

namespace rasterimage {

// Reverses a line in place by swapping from both ends towards the middle. MirrorLine turns the
// colour model into a pixel size for ReversePixels, or sends packed bilevel lines to ReverseBits.
// An odd middle pixel stays where it is.
void ReversePixels(void* line, uint64_t count, uint32_t bpp) {
  if (count < 2) return;
  uint8_t* p = static_cast<uint8_t*>(line);
  uint8_t* a = p;
  uint8_t* b = p + static_cast<size_t>(count - 1) * bpp;
  switch (bpp) {
    case 1: std::reverse(p, p + count); return;
    case 4: {
      for (; a < b; a += 4, b -= 4) {
        uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(a, &y, 4);
        std::memcpy(b, &x, 4);
      }
      return;
    }
    default: {
      // Holds one pixel, so bpp must not exceed 64; the largest size MirrorLine passes is 32.
      uint8_t tmp[64];
      for (; a < b; a += bpp, b -= bpp) {
        std::memcpy(tmp, a, bpp);
        std::memcpy(a, b, bpp);
        std::memcpy(b, tmp, bpp);
      }
    }
  }
}

void ReverseBits(void* line, uint32_t count) {
  uint8_t* p = static_cast<uint8_t*>(line);
  // Pixel 0 is the top bit of the first byte. Pixel 9 is in byte 1 under mask 0x40.
  auto get = [p](uint32_t i) { return (p[i >> 3] >> (7 - (i & 7))) & 1; };
  auto put = [p](uint32_t i, int v) {
    const uint8_t m = static_cast<uint8_t>(0x80u >> (i & 7));
    p[i >> 3] = static_cast<uint8_t>(v ? (p[i >> 3] | m) : (p[i >> 3] & ~m));
  };
  // The test for 0 keeps count - 1 from wrapping. Padding bits after the last pixel are not
  // touched.
  for (uint32_t i = 0, j = count ? count - 1 : 0; i < j; ++i, --j) {
    const int a = get(i), b = get(j);
    put(i, b);
    put(j, a);
  }
}

bool MirrorLine(void* line, uint32_t count, uint8_t colormodel) {
  if (!line) return false;
  uint32_t bpp;
  switch (colormodel) {
    case 0x10: case 0x20: ReverseBits(line, count); return true;
    case 0x31: case 0x41: bpp = 1; break;
    case 0x32: case 0x42: bpp = 2; break;
    case 0x34: bpp = 4; break;
    case 0x38: bpp = 8; break;
    case 0x51: bpp = 3; break;
    case 0x52: bpp = 6; break;
    case 0x61: case 0x71: bpp = 4; break;
    case 0x62: case 0x72: bpp = 8; break;
    case 0x64: bpp = 16; break;
    case 0x68: bpp = 32; break;
    // An unknown model leaves the line unchanged.
    default: return false;
  }
  ReversePixels(line, count, bpp);
  return true;
}

}  // namespace rasterimage
