#pragma once
// What the image's own file and its decoding share.
#include <cstdint>

#include "TARVENPanoramaProject/PanoramaImage.h"

namespace tarven_panorama {

// The turn that orientation `o` asks for on a picture of w x h: 1 (90 degrees
// counter-clockwise) and 3 (90 clockwise) only when the picture is at least as wide as high,
// 2 (180) always, otherwise 0.
inline int EffectiveOrientation(uint8_t o, uint32_t width, uint32_t height) {
  if (o == 2) return 2;
  if ((o == 1 || o == 3) && width >= height) return o;
  return 0;
}

// The pixel size of an image file as it is stored, before any orientation: from the image
// library's own readers, or from the platform codecs. False when the file is not a regular
// file or neither reads a size.
bool NativeFileSize(const wchar_t* name, uint32_t& width, uint32_t& height);
bool CodecFileSize(const wchar_t* name, uint32_t& width, uint32_t& height);

// The largest picture the THUMB and warped picture attributes may decode to: the writer
// stores thumbnails up to 256 x 256 and display-sized warped pictures; a damaged or hostile
// size must not claim gigabytes.
inline constexpr uint64_t kMaxStoredPicturePixels = uint64_t{1} << 24;

// The library's own look at an image's decoded raster, for jobs that hold the image's write
// access (GetRAWImage itself cannot be called then: it takes the raster section first).
struct ImageAccess {
  static RasterImage* Raster(TARVENPanoramaImage& image) { return image.m_Raster; }
};

}  // namespace tarven_panorama
