// Queries along a viewing direction from the origin (the scanner position): the point whose
// direction agrees best, and the depth at which the line of sight meets the surface that
// the nearby points describe. Angles in degrees, distances in millimetres.
#pragma once

#include <cstdint>

class File;
class Octree;

// Index of the best-aligned point within halfAngle of the direction; -1 when none.
int32_t CloudGetClosest(const File& document, Octree& octree, double azimuth,
                        double elevation, double halfAngle);

// Depth along the direction from a weighted local surface fit of up to 25 points within one
// degree; 4294967295.0 when no point lies in the cone or none is accepted.
double CloudGetDepth(const File& document, Octree& octree, double azimuth, double elevation);

// The value of an empty cone.
inline constexpr double kNoDepth = 4294967295.0;
