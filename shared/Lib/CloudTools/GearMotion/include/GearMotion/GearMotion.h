// The positions of a gear recording (the head angle polled with the gear controller's 16-bit
// millisecond timer) and the steps that turn them into the head motion, shared by the scan
// pre-processor's analysis and the toolkit's rebuilding, which read the same recordings:
// single steps back of the timer are replaced by their predecessor, the timer is unwrapped
// past repeats, steps back and impossible values, positions far from a first fit that stray
// positions cannot move are left out, and (where the turn of one profile is known) so are
// positions that disagree with the others by more than half of it.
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

// Unwraps the 16-bit timer. Skipped (their number is returned): samples that repeat the last
// accepted timer (also counted in `repeats` when given), timers above 65,535, angles that are
// no number or infinite, and timers that stepped back. The counter tells only where a timer
// lies within its range, so each is taken the short way round from the last accepted one: a
// fall by more than half the range (32,768 ms) is a wrap and adds 65,536 to every later time;
// a smaller fall, or a rise by half the range or more, is a step back (a packet stamped twice
// or late), which read as a wrap or a leap would move every later position 65.5 s on. A gap
// in the recording of half the range or more cannot be told from a step back. The first
// accepted sample keeps its own timer value.
uint32_t UnwrapGearTimers(const std::vector<GearRecord>& samples, std::vector<GearPair>& pairs,
                          uint32_t* repeats = nullptr);

// The first fit, that RemoveGearOutliers measures against: from 6 points on the line through
// the medians of the slopes (between points a tenth of them apart) and of the offsets, which a
// few stray positions cannot move; with fewer points the least-squares line. A least-squares
// first fit is decided by one wild angle (1e300), which put every good position beyond 10
// degrees of it. The points must be in time order. False when no line can be had.
bool FirstGearFit(const std::vector<duduvur::vector>& points, duduvur::binom& fit);

// Removes the points (time, angle) that lie farther from the least-squares line through the
// points than half the turn of one profile (`period` ms of the time axis times the line's
// slope) or five times the points' median distance from it, whichever is larger; fits again
// and repeats until none is beyond. Returns how many were removed. Such positions were
// stamped at a wrong time (a gear timer that lagged for a while) or read wrong: kept within
// the 10 degrees of RemoveGearOutliers, a few of them pull the fitted motion by a fraction of
// a column, and every point with it. The factor on the median keeps gear noise larger than
// the resolution from emptying the fit. Nothing is removed from fewer than 6 points.
uint32_t RemoveStrayGearPositions(std::vector<duduvur::vector>& points, double period);

// Keeps the points (time, angle) within 10 degrees of the fit, and where the fit lies within
// 2 degrees of zero not more than 0.5 degrees beyond it; returns how many were removed.
uint32_t RemoveGearOutliers(std::vector<duduvur::vector>& points, const duduvur::binom& fit);
