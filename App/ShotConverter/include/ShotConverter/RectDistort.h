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

// Step (plane distance per output pixel) and output size for a source of width x height:
// step = min(|B - T| / height, |R - L| / width) / scale, sides = span / step + 1.5 truncated.
// False when scale is not a positive number or a side would not be a positive int32 size.
bool RectOutputSize(const PlaneExtent& extent, uint32_t width, uint32_t height, double scale,
                    double& step, uint32_t& outWidth, uint32_t& outHeight);
