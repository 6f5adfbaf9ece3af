// Fine tuning of the head speed: the scan is matched against itself one head turn later.
//
// The gear timer and the laser timer do not run at exactly the same rate, so the head motion
// fitted from the gear positions is slightly too fast or too slow. Each candidate speed factor
// k (0.99 to 1.01 in steps of 10 ppm) scales the slope of the head motion; a profile b that
// lies one full turn after the pair (a - 1, a) is compared with the pair's interpolation, and
// the candidate with the smallest mean squared distance error wins. The search is coarse to
// fine (steps 1000, 500, ... 1 around the best), about twenty of the 2001 candidates.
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
};

// One pass over the records with a fresh running time.
ProfileTimes CollectProfileTimes(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, double t0);

// How the profile one turn later is found. Both give the same profile: the direct search
// walks down from the last record for every a (quadratic); the moving pointer uses that the
// head angles are monotone and only ever moves forward.
enum class TurnSearch { MovingPointer, Direct };

// For every a (1 .. n - 2) with a - 1 and a usable: the profile b > a one turn later, or -1.
// angles holds the head angle of every usable record (others are not looked at).
std::vector<int64_t> FindProfilesOneTurnLater(const std::vector<uint8_t>& usable, const std::vector<double>& angles,
                                              TurnSearch search);

// Mean squared distance error (mm^2) of the head motion `f` with its slope scaled by
// `factor`. False when no point could be compared (the candidate has no score).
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
// best candidate, scales the slope of the head motion by its factor. Never fails.
SpeedSearchResult FineTuneHeadMotion(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount,
                                     HeadMotion& motion, TurnSearch search = TurnSearch::MovingPointer);
