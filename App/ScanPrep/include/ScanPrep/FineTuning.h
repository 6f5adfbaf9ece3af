// Fine tuning of the head speed: the scan is matched against itself one head turn later.
//
// The gear timer and the laser timer do not run at exactly the same rate, so the head motion
// fitted from the gear positions is slightly too fast or too slow. Each candidate speed factor
// k (0.99 to 1.01 in steps of 10 ppm) scales the slope of the head motion; a profile b that
// lies one full turn after the pair (a - 1, a) is compared with the pair's interpolation, and
// the candidate with the smallest mean squared distance error wins. The search is coarse to
// fine (steps 1000, 500, ... 1 around the best), about twenty of the 2001 candidates.
//
// The score is built so that its minimum lies at the true speed wherever the turn ends
// between two profiles, and so that it keeps working where data is missing:
// - every squared difference is divided by the noise it carries at its weight w. The
//   difference mixes the noise of three ranges, 1 + w^2 + (1 - w)^2 times that of one; left
//   as it is, the score would be smallest where the turn ends half-way between two profiles.
// - the interpolation follows the curvature of the ranges across the profiles (the second
//   differences of the records beside the pair and beside b): a straight line between two
//   profiles lies above a convex surface and would pull the weight towards 0 or 1.
// - points where those second differences show no smooth curve (a depth step, a surface seen
//   edge-on, a range outlier such as an edge pixel or a reflection) are left out: their
//   squared errors are thousands of times the noise and would decide the search alone. The
//   limit is set from the scan's own noise.
// - a point takes part with the neighbours it has: a range without echo, a lost or unusable
//   profile or the end of the scan only leaves out the second differences it belongs to.
//   Whatever then goes unscreened counts at most the limit, after the division by its noise,
//   so that it weighs the same at every candidate.
// - a profile b whose pair is broken by lost profiles is compared with the usable records
//   around the gap when the ranges on both sides show no edge within it.
#pragma once

#include "ScanPrep/Analysis.h"

#include <cstdint>
#include <functional>
#include <vector>

class MemBlockDesc;

inline constexpr uint32_t SpeedCandidates = 2001;

// Speed factor of candidate i: 0.99 + i x 0.00001.
inline double SpeedFactor(uint32_t i)
{
    return 0.99 + i * 0.00001;
}

// The adjustment that candidate i stands for, as printed: (1000 - i) x 10 ppm.
inline int32_t AdjustmentPpm(uint32_t i)
{
    return (1000 - static_cast<int32_t>(i)) * 10;
}

// What the fine tuning keeps of every laser record (index = record number).
struct ProfileTimes {
    std::vector<uint8_t> usable;         // parses, ends at or after t0 and has points
    std::vector<double> runningBefore;   // running time to parse the record again
    std::vector<double> firstTime, lastTime;  // times of its first and last point (usable ones)
    // Second differences of the ranges of three neighbouring records beyond this (mm) mark a
    // depth step or a surface seen edge-on, where no interpolation between profiles holds.
    double bendLimit = 0.0;
    // Median time from one usable record to the next (ms): how far apart a bracket across lost
    // profiles may lie.
    double period = 0.0;
};

// One pass over the records with a fresh running time. The bend limit is six times the
// spread of the second differences (from their median, so steps do not count), at least
// MinBendLimit: five units of the telegram's ranges (1/256 m), below which the rounding of
// the ranges, not their noise, makes the second differences.
inline constexpr double MinBendLimit = 20.0;
ProfileTimes CollectProfileTimes(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, double t0);

// How the profile one turn later is found. Both give the same profile: the direct search
// walks down from the last record for every a (quadratic); the moving pointer uses that the
// head angles are monotone and only ever moves forward.
enum class TurnSearch { MovingPointer, Direct };

// For every a (1 .. n - 2) with a - 1 and a usable: the profile b > a one turn later, or -1.
// angles holds the head angle of every usable record (others are not looked at).
std::vector<int64_t> FindProfilesOneTurnLater(const std::vector<uint8_t>& usable, const std::vector<double>& angles,
                                              TurnSearch search);

// The head angle of every usable record (0 for the others) under the head motion `f` with its
// slope scaled by `factor`, at the time of the record's first point.
std::vector<double> HeadAngles(const ProfileTimes& times, const duduvur::binom& f, double factor);

// Mean squared distance error (mm^2, per range: each difference is divided by its noise
// factor, and is at most the square of the bend limit) of the head motion `f` with its slope
// scaled by `factor`. Every pair (a - 1, a) with its match b takes part, and every usable b
// that no pair took whose angle one turn back lies between two usable records with only
// unusable ones (lost profiles) between them, at most eight profile periods apart. False
// when no point could be compared (the candidate has no score).
bool ScoreSpeedFactor(MemBlockDesc& laser, uint32_t recordSize, const ProfileTimes& times, const duduvur::binom& f,
                      double factor, TurnSearch search, double& score);

// The coarse-to-fine search over the candidates with a scoring function. Prints
// "Estimated Average Error (by Adjustment %dppm): %.02lfmm" whenever the best candidate
// changes. False when no candidate got a score.
struct SpeedSearchResult {
    bool found = false;
    uint32_t best = 0;
    double score = 0.0;
    uint32_t evaluations = 0;
};
SpeedSearchResult SearchSpeedFactor(const std::function<bool(uint32_t candidate, double& score)>& evaluate);

// The fine-tuning sub-step: prints "Fine Tuning", searches, ends the sub-step and, with a
// best candidate, scales the slope of the head motion by its factor. Without one it says so
// (NoFineTuningLine) and keeps the motion. Never fails.
inline constexpr const char* NoFineTuningLine =
    "WARNING: No profiles one head turn apart to compare. Head speed not fine tuned!";
SpeedSearchResult FineTuneHeadMotion(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount,
                                     HeadMotion& motion, TurnSearch search = TurnSearch::MovingPointer);
