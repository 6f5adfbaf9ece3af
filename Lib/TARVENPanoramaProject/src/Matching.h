#pragma once
// The inner parts of corner matching (not exported): the bucket of a key header, the patch
// correlation and the connect job that links the points of its buckets.
#include <cstdint>
#include <vector>

#include "TARVENPanoramaProject/Stitcher.h"

namespace tarven_panorama {

using SpherePoint = TARVENPanoramaStitcher::spherepoint;

inline constexpr uint32_t kBucketCount = 364480;

// The bucket of a key header (b2 signed): b0 nonzero 0 .. 228,938, b0 zero 228,939 ..
// 364,479; -1 when b2 lies below the values the rule covers (-1 for b0 nonzero, -3 for b0
// zero), so that such keys take part in nothing.
int64_t BucketOf(uint8_t b0, uint8_t b1, int8_t b2, uint8_t b3, uint8_t b4);
int64_t BucketOf(const uint8_t* key);

// The disc mask of a template patch of side n: set where twice the distance to the centre is
// below n - 1.
std::vector<uint8_t> PatchMask(int32_t side);

// The score of template T (side nT, with its mask) against candidate D (side nD): the best
// Pearson correlation of the central (min side - 4) square over the shifts -2, 0, 2 of D in
// both directions, counting pixels where mask, T and D are nonzero; 0 when fewer than 10
// pixels count at any shift, when no shift has a value or when the best beats the second best
// by less than 0.002.
double PatchCorrelation(const uint8_t* T, int32_t nT, const uint8_t* mask, const uint8_t* D, int32_t nD);

// One connect job: points first, first + stride, ... are correlated with the points of the
// buckets their header ranges reach (each bucket once per point), on other tiles at most 2a
// degrees away; a score above the threshold links them, at most 32 links.
struct ConnectJob {
  SpherePoint* const* buckets;  // kBucketCount bucket heads, lists through next
  const std::vector<SpherePoint*>* points;  // every point in the buckets
  double angle_limit;
  double threshold;
  uint32_t first;
  uint32_t stride;
};
int ConnectCornersJob(void* job);

}  // namespace tarven_panorama
