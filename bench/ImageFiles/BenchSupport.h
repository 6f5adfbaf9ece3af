#pragma once
// Shared by the image file benchmarks: test pictures, private scratch folders and whole
// programs run as a user runs them.
#include <cstdint>
#include <string>
#include <vector>

#include "RasterImage/RasterImage.h"

namespace imagebench {

// Smooth colour ramps with a little noise, as a photograph would have; RGB8 or GREY8.
void FillPhoto(RasterImage& im, uint32_t w, uint32_t h, uint8_t model);

// A private folder for the files of one run on the disk of the temporary folder, and one in
// memory (/dev/shm, tmpfs; the disk folder where there is none). Both are removed at the end
// of main.
const std::string& BenchFolder();
const std::string& MemoryFolder();

// A program of the build (beside this benchmark), by name.
std::string BuildProgram(const std::string& name);

// Runs a program to its end with its standard output and error going to /dev/null; true
// when it exited with 0.
bool RunQuietly(const std::vector<std::string>& argv);

inline constexpr uint32_t kWidth = 4096;
inline constexpr uint32_t kHeight = 2048;

}  // namespace imagebench
