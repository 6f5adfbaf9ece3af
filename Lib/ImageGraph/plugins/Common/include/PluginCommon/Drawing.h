#pragma once
// Marks drawn into an image through its single-pixel writes (pixels beyond the image land
// where the image's mirroring puts them).
#include <cstdint>

class RasterImage;

namespace igplugin {

// A plain incremental line: one pixel per step along the longer axis, from the end with the
// smaller coordinate on it, both ends included; the other coordinate is
// trunc(k (end - start) / n + start) at step k of n. Equal ends set one pixel. Alpha 0.
void DrawLine(RasterImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t red, uint8_t green,
              uint8_t blue);

// Two lines through (x, y): along theta with half-length len1 and along theta + pi/2 with
// half-length len2, end offsets rounded to whole pixels. Colour: red trunc(strength), green
// trunc(255 - strength), each clamped to 0 .. 255 (NaN and values beyond 32 bits count as 0),
// blue 0. Nothing for a null image.
void DrawCross(RasterImage* image, int32_t x, int32_t y, double theta, double len1, double len2, double strength);

// v rounded half away from zero (v + 0.5 or v - 0.5, truncated), saturated to +-2^30; NaN gives 0.
int32_t RoundAway(double v);

}  // namespace igplugin
