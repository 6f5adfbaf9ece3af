#pragma once
// The geometry of "-rectdistort": the extent of a lens model's image on the plane one unit in
// front of the camera, and the size of the rectilinear output that covers it.
#include <cstdint>

class OpticModel;

// Ratios on the plane: L and R horizontal (dy / dx), T and B vertical (dz / dx).
struct PlaneExtent {
  double L = 0, R = 0, T = 0, B = 0;
};

// The extent of the image's border (twelve points: corners and edge middles), made symmetric
// about the optical axis. Points the lens does not map (outside its field) take no part.
// False when a border point has no direction in front of the camera (dx <= 0: a field of 180
// degrees or more), gives no finite ratio, or a side has no mapped point: the plane cannot
// show the image.
bool MeasureLensExtent(OpticModel& lens, PlaneExtent& extent);

// The largest output "-rectdistort" makes: 2^28 pixels (16384 x 16384, 768 MiB of RGB). What
// lies beyond is no rectified photo a user means (a -scale of 30 on a 1200 x 800 photo asks for
// 36001 x 24001 pixels and minutes of work).
inline constexpr uint64_t kMaxRectPixels = uint64_t(1) << 28;

// Step (plane distance per output pixel) and output size for a source of width x height:
// step = min(|B - T| / height, |R - L| / width) / scale, sides = span / step + 1.5 truncated.
// False when scale is not a positive number or the output would have more than
// kMaxRectPixels pixels; *wanted (when given) receives the pixel count asked for.
bool RectOutputSize(const PlaneExtent& extent, uint32_t width, uint32_t height, double scale,
                    double& step, uint32_t& outWidth, uint32_t& outHeight, double* wanted = nullptr);
