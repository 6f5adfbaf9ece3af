// Analysis of the recordings: checks the laser profiles (duplicates, corrupt and dropped
// profiles are blanked in the block), measures period, resolution and ranges, and turns the
// gear positions into the head motion f(t) = b0 + b1 t (degrees from laser time in ms).
//
// Both analyses print their passes and results. They fail, with one "ERROR: " line, when
// nothing usable is left (no usable profile, too few gear positions or intervals) and when
// what is left does not fit: fewer than half of the profiles the scan spans (less those the
// recording lacks) are usable, fewer than half of the gear positions lie on the head motion,
// or the positions lie typically (their median) more than half the head's resolution (the
// turn of one profile) from it. A cloud made from such a motion would put its points in the
// wrong places.
#pragma once

#include "ScanPrep/Recordings.h"

#include "Duduvur/Polynomial.h"

#include <cstdint>
#include <vector>

class MemBlockDesc;

struct LaserStatistics {
    double period = 0.0;      // P, ms from one profile to the next
    double resolution = 0.0;  // V, degrees between points
    double minDistance = 10000000.0, maxDistance = 0.0;
    double minRemission = 10000000.0, maxRemission = 0.0;
    double minDuration = 100000.0, maxDuration = 0.0;
    uint32_t corrupt = 0;
    uint32_t stepsBack = 0;  // telegrams refused because their times step back (blanked)
    uint32_t used = 0;
};

struct LaserAnalysis {
    LaserStatistics stats;
    uint32_t duplicates = 0;
    uint32_t dropped = 0;
    uint32_t lost = 0;              // dropped profile periods for which the recording holds no record
    uint32_t blankedAfterLost = 0;  // records blanked only because lost profiles came before them
    uint64_t validPoints = 0, totalPoints = 0;
    double scanStart = 0.0, scanEnd = 0.0;  // ms on the laser timer
};

struct HeadMotion {
    duduvur::binom f;              // degrees from laser time (ms), 2 coefficients
    double t0 = 0.0;               // first gear time kept (laser ms); 0 without gear
    double horizontalResolution = 0.0;  // H, degrees per profile
    double maxError = 0.0, medianError = 0.0;  // |angle - f(t)| over the kept gear positions
    uint32_t kept = 0;             // gear positions the motion was fitted through
};

// Whether the laser analysis leaves enough of the scan: at least half of the profiles it
// should hold (the records less byte duplicates, or the profile periods between its first and
// last end time less the lost ones, when they are more) are usable or were blanked only
// because lost profiles came before them. Profiles the recording lacks are no sign of times
// that do not fit; profiles left out for their times or content are.
bool ScanTimesFit(const LaserAnalysis& analysis, uint32_t profileCount);
// Whether the head motion fits its gear positions: at least half of the distinct positions
// (repeated packets are not counted) were kept, and the median distance of the kept ones from
// the motion is at most half the resolution H. Beyond that most columns of the point matrix
// would lie nearer a neighbouring column's place than their own.
bool HeadMotionFits(const HeadMotion& motion, uint32_t distinctPositions);

// Passes 1/4 to 4/4 (and 5/4 after dropped profiles) over the laser block; ends its
// sub-step with FinishSubStep.
bool AnalyzeLaserProfiles(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, LaserAnalysis& out);

// The single passes, for the analysis above and for tests.
uint32_t BlankDuplicates(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount);
LaserStatistics ProfileStatistics(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, bool post);
// Lost profiles: dropped profile periods that no record of the recording fills (records left
// out before, such as corrupt ones, fill a gap first), and the records blanked after them.
struct LostProfiles {
    uint32_t periods = 0, blankedAfter = 0;
};
uint32_t BlankDroppedProfiles(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, double period,
                              double& scanStart, double& scanEnd, LostProfiles* lost = nullptr);

struct GearPollStatistics {
    double median = 0.0, mean = 0.0, smallest = 0.0, largest = 0.0;
    uint32_t accepted = 0, dropped = 0;
};

// Passes 1/5 to 5/5 over the gear positions; ends its sub-step with FinishSubStep.
bool AnalyzeGearData(MemBlockDesc& gear, uint32_t positionCount, double period, HeadMotion& out);
// Without gear: "Assuming quadratic pixels...", one vertical step per profile period.
void AssumeQuadraticPixels(double period, double resolution, HeadMotion& out);

// The single gear passes (RemoveSingleStepsBack, UnwrapGearTimers and RemoveGearOutliers
// come from GearMotion/GearMotion.h, which the toolkit's rebuilding shares).
bool MeasurePollIntervals(const std::vector<GearPair>& pairs, double period, GearPollStatistics& out);
