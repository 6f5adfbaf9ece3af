#pragma once
// The arc rule of the segment test, on the classes (+1 brighter, -1 darker, 0 neither) of a
// ring of 16 (the circle of radius 3) or 12 positions (radius 2), clockwise from the top.
#include <cstdint>

namespace keypoint {

struct Arc {
  int32_t length = 0;     // 0: no arc
  int32_t sign = 0;       // +1 brighter, -1 darker
  int32_t direction = 0;  // position of the arc's middle
};

// When both +1 and -1 occur: the longest arc of n = N - 1 down to `shortest` positions whose
// two ends share a class and which holds no position of the other class (darker tested first
// at each start, starts from 0 up); none gives length 0. Otherwise the longest run of equal
// classes around the ring (the first found among equally long ones), length 0 when that run
// is of class 0. Direction (start + length / 2) mod N.
Arc RingArc(const int8_t* classes, int32_t count, int32_t shortest);

}  // namespace keypoint
