// The positions of a gear recording (the head angle polled with the gear controller's 16-bit
// millisecond timer) and the steps that turn them into the head motion, shared by the scan
// pre-processor's analysis and the toolkit's rebuilding, which read the same recordings:
// single steps back of the timer are replaced by their predecessor, the timer is unwrapped
// past repeats and impossible values, and positions far from a first fit are left out.
#pragma once

#include <cstdint>
#include <vector>

#include "Duduvur/Polynomial.h"
#include "Duduvur/Vector.h"

#pragma pack(push, 1)
struct GearRecord {
    uint32_t timer;  // gear controller's 16-bit millisecond counter
    double angle;    // head angle, degrees
};
#pragma pack(pop)
static_assert(sizeof(GearRecord) == 12);

// One unwrapped gear position.
struct GearPair {
    double time;   // ms on the unwrapped gear timer
    double angle;  // degrees
};

// A sample whose timer lies below its predecessor while its successor lies above the
// predecessor (a single step back, not a wrap) becomes a copy of the predecessor, which the
// unwrapping then skips as a repeat.
void RemoveSingleStepsBack(std::vector<GearRecord>& samples);

// Unwraps the 16-bit timer: samples that repeat the last accepted timer or exceed 65,535 are
// skipped (their number is returned); a timer below the last accepted one has wrapped and
// adds 65,536 to every later time. The first accepted sample keeps its own timer value.
uint32_t UnwrapGearTimers(const std::vector<GearRecord>& samples, std::vector<GearPair>& pairs);

// Keeps the points (time, angle) within 10 degrees of the fit, and where the fit lies within
// 2 degrees of zero not more than 0.5 degrees beyond it; returns how many were removed.
uint32_t RemoveGearOutliers(std::vector<duduvur::vector>& points, const duduvur::binom& fit);
