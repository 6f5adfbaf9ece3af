#pragma once
// Local grey bounds of an 8-bit view of an image: per pixel the smallest and largest value in
// a window around it (coordinates outside the image reflected, without repeating the edge).
#include <cstddef>
#include <cstdint>
#include <vector>

class RasterImage;

namespace contrast {

enum class Window {
  SquareCounting,  // square of side 2R + 1, values 0 and 255 left out
  SquareAll,       // square of side 2R + 1, every value
  Disc,            // cells within the radius of (radius, radius) of the 2R + 1 mask
};

struct Bounds {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> lo, hi;  // row-major
  // Extremes of lo and hi over the pixels whose window had a counting value (gmin 255 and
  // gmax 0 when none had); a window without one has lo 0 and hi 255.
  int32_t gmin = 255, gmax = 0;
  // Extremes of the grey values themselves (from the first pixel on).
  int32_t imageMin = 0, imageMax = 0;
};

// Inside cells of the disc mask of side 2R + 1 (R = ceil(radius)): cell (row i, column j) is
// inside when sqrt((j - radius)^2 + (i - radius)^2) <= radius. Per row the first and last
// inside column, or first > last for a row without one.
struct DiscRow {
  int32_t first, last;
};
std::vector<DiscRow> DiscMask(double radius);

// The bounds of the grey-8 view (GetHLine of bytes) for the window of R = ceil(radius); the
// caller has checked that the image is at least R + 1 pixels wide and high.
Bounds LocalBounds8(RasterImage& image, double radius, Window window);

// Sliding minimum and maximum of runs of n values: out[i] over in[i .. i + n - 1], for
// i = 0 .. size - n (van Herk / Gil-Werman, three comparisons per value).
void RunMinimum(const uint8_t* in, size_t size, size_t n, uint8_t* out);
void RunMaximum(const uint8_t* in, size_t size, size_t n, uint8_t* out);

}  // namespace contrast
