#pragma once
// Shared by the image file benchmarks: test pictures and a private scratch folder.
#include <cstdint>
#include <string>

#include "RasterImage/RasterImage.h"

namespace imagebench {

// Smooth colour ramps with a little noise, as a photograph would have; RGB8 or GREY8.
void FillPhoto(RasterImage& im, uint32_t w, uint32_t h, uint8_t model);

// A private folder for the files of one run (removed at the end of main).
const std::string& BenchFolder();

inline constexpr uint32_t kWidth = 4096;
inline constexpr uint32_t kHeight = 2048;

}  // namespace imagebench
