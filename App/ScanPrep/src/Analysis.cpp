/*
 * Decides which laser records are usable and derives the scan's timing and the head motion from
 * what is left. The laser analysis works on the recording in place: a rejected record is
 * overwritten with zeros, so later passes skip it, and the order of the passes therefore matters.
 * Its mean profile period then goes into the gear analysis, which scales the gear timers to the
 * laser's clock and fits the head angle as a function of time. Without gear data the motion is
 * instead assumed from the period and the angular resolution. Both analyses end with a
 * plausibility test that refuses recordings whose times or positions do not fit a steady scan.
 */
#include "ScanPrep/Analysis.h"

#include "ScanPrep/LaserProfile.h"
#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Position of a pass in the sub-step: pass k of `passes` at record i of n.
void PostPass(uint32_t pass, uint32_t passes, uint64_t i, uint64_t n)
{
    // The passes share one sub-step evenly: pass 2 of 4 at record 50 of 100 posts (50 + 100) / 400
    // = 0.375. An empty recording posts nothing, which avoids dividing by zero.
    if (n > 0)
        PostSubStepProgress((static_cast<double>(i) + static_cast<double>(pass - 1) * n) / (double(passes) * n));
}

int64_t RecordOffset(uint32_t index, uint32_t recordSize)
{
    // Widened before the multiplication, because a 32-bit product would wrap for recordings beyond
    // 4 GiB.
    return static_cast<int64_t>(index) * recordSize;
}

// The caller supplies the zeros, at least recordSize of them, so that one buffer serves a whole
// pass.
void BlankRecord(MemBlockDesc& laser, uint32_t index, uint32_t recordSize, const std::vector<uint8_t>& zeros)
{
    laser.Write(zeros.data(), RecordOffset(index, recordSize), recordSize);
}

// Call only when at least one profile was used: the durations and the period are divisors here.
void PrintStatistics(const LaserStatistics& s)
{
    PrintMessageF("%u profiles corrupt", s.corrupt);
    if (s.stepsBack > 0)
        PrintMessageF("%u profiles left out: their times lie before the end of the profile before", s.stepsBack);
    // Durations are in milliseconds, so the longest profile gives the lowest frequency; a period
    // of 20 prints as 50 Hz.
    PrintMessageF("Speed: %.03lfHz - %.03lfHz (Avg: %.03lfHz)", 1000.0 / s.maxDuration, 1000.0 / s.minDuration,
                  1000.0 / s.period);
    PrintMessageF("Resolution: %.03lfdeg", s.resolution);
    PrintMessageF("Distance: %.03lfm-%.03lfm", s.minDistance / 1000.0, s.maxDistance / 1000.0);
    PrintMessageF("Remission: %.03lf-%.03lf", s.minRemission, s.maxRemission);
}

// The profiles the scan should hold: the records less the byte duplicates, or the profile
// periods from its first to its last end time less those the recording holds no record for
// (lost profiles), when they are more.
double ScanProfilesExpected(const LaserAnalysis& a, uint32_t profileCount)
{
    double expected = static_cast<double>(profileCount) - a.duplicates;
    // Both times are profile ends, so n profiles span n - 1 periods, hence the + 1. With a period
    // of 20, a span of 1980 and 10 lost profiles this gives 99 + 1 - 10 = 90.
    if (a.stats.period > 0.0 && a.scanEnd > a.scanStart)
        expected = std::max(expected, std::floor((a.scanEnd - a.scanStart) / a.stats.period + 0.5) + 1.0 -
                                          static_cast<double>(a.lost));
    return expected;
}

}  // namespace

uint32_t BlankDuplicates(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount)
{
    uint32_t duplicates = 0;
    if (profileCount < 2 || recordSize == 0)
        return 0;
    // Compare with the predecessor as it was read, before any blanking.
    std::vector<uint8_t> previous(recordSize), current(recordSize), zeros(recordSize, 0);
    bool havePrevious = laser.Read(previous.data(), 0, recordSize);
    for (uint32_t i = 1; i < profileCount; ++i) {
        PostPass(1, 4, i, profileCount);
        const bool haveCurrent = laser.Read(current.data(), RecordOffset(i, recordSize), recordSize);
        if (haveCurrent && havePrevious && current == previous) {
            BlankRecord(laser, i, recordSize, zeros);
            ++duplicates;
        }
        // Swapping keeps the bytes as read even when the record was just blanked in the block. In
        // a run of three equal records the second and the third are thus both found.
        previous.swap(current);
        // After a failed read the next record has nothing to be compared with and is kept.
        havePrevious = haveCurrent;
    }
    return duplicates;
}

// Gathers ranges and averages over the recording and blanks what cannot be used. The running time
// is handed from one Parse to the next, so the records must be visited in order.
LaserStatistics ProfileStatistics(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, bool post)
{
    LaserStatistics s;
    LaserProfileLDOEM1000 profile;
    std::vector<uint8_t> zeros(recordSize, 0);
    // The start value lies far enough back that a first profile starting near 0 sees a gap of
    // about 100, outside the window below, and adds no gap to the period.
    double running = 0.0, previousEnd = -100.0;
    double directionSum = 0.0, periodSum = 0.0;
    for (uint32_t i = 0; i < profileCount; ++i) {
        if (post)
            PostPass(2, 4, i, profileCount);
        if (!profile.Parse(&laser, static_cast<uint64_t>(RecordOffset(i, recordSize)), recordSize, running)) {
            // Its times cannot be placed: every later pass skips it, as a corrupt profile.
            if (profile.TimesStepBack()) {
                BlankRecord(laser, i, recordSize, zeros);
                ++s.stepsBack;
            }
            continue;
        }
        const double t = profile.GetMeanTimeStep();
        const double d = profile.GetMeanDirectionStep();
        // The ranges take in every profile that parses, including those rejected or passed over
        // just below.
        s.minDistance = std::min(s.minDistance, profile.GetMinDistance());
        s.maxDistance = std::max(s.maxDistance, profile.GetMaxDistance());
        s.minRemission = std::min(s.minRemission, profile.GetMinRemission());
        s.maxRemission = std::max(s.maxRemission, profile.GetMaxRemission());
        // A mean step of 1 ms or more between points marks the profile as corrupt; blanking it
        // keeps its points out of the later counts.
        if (t >= 1.0) {
            BlankRecord(laser, i, recordSize, zeros);
            ++s.corrupt;
            continue;
        }
        // A profile without a time or angle step says nothing about speed or resolution. It stays
        // in the recording but does not count as used.
        if (t == 0.0 || d == 0.0)
            continue;
        directionSum += d;
        s.minDuration = std::min(s.minDuration, profile.GetDuration());
        s.maxDuration = std::max(s.maxDuration, profile.GetDuration());
        periodSum += profile.GetEndTime() - profile.GetStartTime();
        // A period is a profile's duration plus the pause before it: 15 ms after a pause of 4 adds
        // 19. Pauses of 5 ms or more are left out, so that missing profiles do not stretch the
        // average.
        const double gap = profile.GetStartTime() - previousEnd;
        if (gap > 0.0 && gap < 5.0)
            periodSum += gap;
        previousEnd = profile.GetEndTime();
        ++s.used;
    }
    if (s.used > 0) {
        s.resolution = directionSum / s.used;
        s.period = periodSum / s.used;
    }
    return s;
}

// Finds gaps in the profile end times, counts the periods missing in them and blanks the profile
// that follows each gap. scanStart and scanEnd receive end times, not start times.
uint32_t BlankDroppedProfiles(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, double period,
                              double& scanStart, double& scanEnd, LostProfiles* lost)
{
    scanStart = scanEnd = 0.0;
    if (lost)
        *lost = LostProfiles();
    // Written as a negation so that a NaN period is refused too.
    if (profileCount == 0 || !(period > 0.0))
        return 0;
    LaserProfileLDOEM1000 profile;
    std::vector<uint8_t> zeros(recordSize, 0);
    double running = 0.0, previousEnd = 0.0;
    bool first = true;
    uint32_t dropped = 0, previousIndex = 0;
    for (uint32_t i = 0; i + 1 < profileCount; ++i) {
        PostPass(4, 4, i, profileCount);
        if (!profile.Parse(&laser, static_cast<uint64_t>(RecordOffset(i, recordSize)), recordSize, running))
            continue;
        const double e = running;
        if (first) {
            scanStart = previousEnd = e;
            previousIndex = i;
            first = false;
            continue;
        }
        // Half a period of jitter is tolerated. With a period of 20, a previous end of 100 and
        // this end at 160, the steps go to 120 and 140 and count two dropped profiles.
        if (previousEnd + 1.5 * period < e) {
            // Every period missing before this profile counts one dropped profile. A long
            // gap is stepped over in bulk, the last steps one by one as the comparison runs.
            const uint32_t droppedBefore = dropped;
            // Stops short of the exact count so that the loop below settles the rest. For a period
            // of 20 and a gap from 100 to 2100, floor(98.5) - 2 = 96 periods are skipped at once
            // and the loop adds 3, giving 99.
            const double bulk = std::floor((e - 1.5 * period - previousEnd) / period) - 2.0;
            if (bulk > 0.0) {
                previousEnd += bulk * period;
                // Capped because converting a double beyond the 32-bit range is undefined.
                dropped += static_cast<uint32_t>(std::min(bulk, 4294967295.0));
            }
            while (previousEnd + 1.5 * period < e) {
                previousEnd += period;
                ++dropped;
            }
            BlankRecord(laser, i, recordSize, zeros);
            // Records left out before (corrupt, stepped back, duplicates) fill part of the
            // gap; the periods beyond them are profiles the recording does not hold.
            const uint32_t missing = dropped - droppedBefore, between = i - previousIndex - 1;
            // With 3 periods missing and 1 unusable record in between, 2 periods count as lost. If
            // the records in between account for the whole gap, nothing was lost.
            if (lost && missing > between) {
                lost->periods += missing - between;
                ++lost->blankedAfter;
            }
        }
        // Continues from the measured end, not from the stepped one, so that rounding and jitter
        // do not add up along the scan.
        previousEnd = e;
        previousIndex = i;
    }
    // The last record is parsed only for its end time. The loop stops before it, so it is never
    // tested for a gap or blanked here.
    profile.Parse(&laser, static_cast<uint64_t>(RecordOffset(profileCount - 1, recordSize)), recordSize, running);
    scanEnd = running;
    return dropped;
}

// Runs the passes in a fixed order: duplicates go first so that they do not enter the statistics,
// and the gap search needs the period which the statistics yield. The laser block is changed even
// when the result is false.
bool AnalyzeLaserProfiles(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, LaserAnalysis& out)
{
    out = LaserAnalysis();
    if (profileCount < 2) {
        PrintErrorF("Too few laser profiles: the recording holds %u, at least 2 are needed.", profileCount);
        return false;
    }
    PrintMessage("Analyzing Laser profiles 1/4");
    out.duplicates = BlankDuplicates(laser, recordSize, profileCount);
    PrintMessageF("%u duplicates found", out.duplicates);

    PrintMessage("Analyzing Laser profiles 2/4");
    out.stats = ProfileStatistics(laser, recordSize, profileCount, true);
    if (out.stats.used == 0) {
        PrintMessageF("%u profiles corrupt", out.stats.corrupt);
        PrintError("No usable laser profiles found.");
        return false;
    }
    PrintStatistics(out.stats);

    PrintMessage("Analyzing Laser profiles 3/4");
    {
        LaserProfileLDOEM1000 profile;
        double running = 0.0;
        for (uint32_t i = 0; i < profileCount; ++i) {
            PostPass(3, 4, i, profileCount);
            if (!profile.Parse(&laser, static_cast<uint64_t>(RecordOffset(i, recordSize)), recordSize, running))
                continue;
            // Duplicates and corrupt profiles are already blank here, but profiles that the gap
            // search blanks afterwards are still in these totals.
            out.totalPoints += profile.GetPointCount();
            out.validPoints += profile.GetValidPointCount();
        }
        PrintMessageF("Valid/Total Points: %lld/%lld (%.02lf%%)", static_cast<long long>(out.validPoints),
                      static_cast<long long>(out.totalPoints),
                      out.totalPoints ? out.validPoints * 100.0 / out.totalPoints : 0.0);
    }

    PrintMessage("Analyzing Laser profiles 4/4");
    LostProfiles lost;
    out.dropped =
        BlankDroppedProfiles(laser, recordSize, profileCount, out.stats.period, out.scanStart, out.scanEnd, &lost);
    out.lost = lost.periods;
    out.blankedAfterLost = lost.blankedAfter;
    PrintMessageF("%u profiles dropped", out.dropped);
    PrintMessageF("Total Scan Time: %.02lfs", (out.scanEnd - out.scanStart) / 1000.0);
    FinishSubStep();

    if (out.dropped > 0) {
        PrintMessage("Analyzing Laser profiles 5/4");
        // The statistics above still included the profiles blanked after gaps, so they are taken
        // again; the period handed on is the new one. No progress is posted, as the sub-step is
        // already finished.
        out.stats = ProfileStatistics(laser, recordSize, profileCount, false);
        if (out.stats.used == 0) {
            PrintMessageF("%u profiles corrupt", out.stats.corrupt);
            PrintError("No usable laser profiles found.");
            return false;
        }
        PrintStatistics(out.stats);
    }
    if (!ScanTimesFit(out, profileCount)) {
        PrintErrorF("Most laser profiles were left out: %u of the %.0lf profiles of the scan are usable. The "
                    "recording's profile times do not fit a steady scan; no point cloud is made from it.",
                    out.stats.used, ScanProfilesExpected(out, profileCount));
        return false;
    }
    return true;
}

bool ScanTimesFit(const LaserAnalysis& analysis, uint32_t profileCount)
{
    // A profile blanked only because the recording lacks the one before it has times that
    // fit: it counts as kept, so that a recording that lost profiles is not refused for them.
    const double kept = static_cast<double>(analysis.stats.used) + analysis.blankedAfterLost;
    // At least half must be kept: of 100 expected profiles, 50 pass and 49 do not. With 45 used
    // and 6 blanked after lost ones, 51 count as kept.
    return 2.0 * kept >= ScanProfilesExpected(analysis, profileCount);
}

// Estimates the true interval between gear polls, taking `period` as the expected one. Intervals
// near the median are averaged; longer ones add to the count of dropped packets.
bool MeasurePollIntervals(const std::vector<GearPair>& pairs, double period, GearPollStatistics& out)
{
    out = GearPollStatistics();
    if (pairs.size() < 2 || !(period > 0.0))
        return false;
    std::vector<double> intervals(pairs.size() - 1);
    for (size_t i = 0; i + 1 < pairs.size(); ++i) {
        double d = pairs[i + 1].time - pairs[i].time;
        if (d / period > 1.0) {
            // An interval spanning several polls is divided by their rounded number: with a period
            // of 20, 61 becomes 3 intervals of 20.33 and counts 2 dropped. One of 25 rounds to a
            // single poll and stays as it is.
            const double q = std::floor(d / period + 0.5);
            d /= q;
            out.dropped += static_cast<uint32_t>(q - 1.0);
        }
        intervals[i] = d;
    }
    // Ascending and stable, as the bottom-up merge sort of the design leaves them.
    std::stable_sort(intervals.begin(), intervals.end());
    const double m = intervals[(pairs.size() - 1) / 2];
    out.median = m;
    // Accepted intervals lie below 1.1 medians, so the first one accepted replaces this start
    // value.
    out.smallest = 2.0 * m;
    out.largest = 0.0;
    double sum = 0.0;
    for (const double d : intervals) {
        // Accepts intervals within a factor of 1.1 of the median either way: for a median of 20,
        // from just above 18.18 to just below 22.
        if (d / m < 1.1 && m / d < 1.1) {
            sum += d;
            ++out.accepted;
            out.smallest = std::min(out.smallest, d);
            out.largest = std::max(out.largest, d);
        } else if (d / m > 1.0) {
            // An interval of 40 against a median of 20 gives trunc(1.5) = 1 dropped packet.
            // Intervals that are too short are ignored.
            out.dropped += static_cast<uint32_t>(std::trunc(d / m - 0.5));
        }
    }
    if (out.accepted == 0)
        return false;
    out.mean = sum / out.accepted;
    return true;
}

// Turns the gear recording into the head's angle over laser time. `period` must be the laser's
// mean profile period, since the gear timers are scaled by it.
bool AnalyzeGearData(MemBlockDesc& gear, uint32_t positionCount, double period, HeadMotion& out)
{
    out = HeadMotion();
    // The block's size limits the count, so a position count larger than the stored data does not
    // lead to reads past its end.
    const uint32_t count = static_cast<uint32_t>(
        std::min<uint64_t>(positionCount, static_cast<uint64_t>(std::max<int64_t>(gear.m_Size, 0)) / sizeof(GearRecord)));
    std::vector<GearRecord> samples(count);
    for (uint32_t at = 0; at < count;) {
        const uint32_t n = std::min<uint32_t>(count - at, 65536);
        if (!gear.Read(&samples[at], static_cast<int64_t>(at) * sizeof(GearRecord), n * sizeof(GearRecord))) {
            PrintError("Gear binary corrupted");
            return false;
        }
        at += n;
    }

    PrintMessage("Analyzing Gear data 1/5");
    PostPass(1, 5, 0, 1);
    RemoveSingleStepsBack(samples);

    PrintMessage("Analyzing Gear data 2/5");
    PostPass(2, 5, 0, 1);
    std::vector<GearPair> pairs;
    uint32_t repeats = 0;
    PrintMessageF("%u packets filtered", UnwrapGearTimers(samples, pairs, &repeats));

    PrintMessage("Analyzing Gear data 3/5");
    PostPass(3, 5, 0, 1);
    GearPollStatistics poll;
    if (!MeasurePollIntervals(pairs, period, poll)) {
        PrintError("Too few gear data.");
        return false;
    }
    PrintMessageF("Gear Poll Frequency: %.03lfHz - %.03lfHz (Avg: %.03lfHz)", 1000.0 / poll.largest,
                  1000.0 / poll.smallest, 1000.0 / poll.mean);
    PrintMessageF("%u packets dropped", poll.dropped);
    PrintMessageF("Timer adjusted by: %.03lfppm", (period / poll.mean - 1.0) * 1000000.0);

    PrintMessage("Analyzing Gear data 4/5");
    PostPass(4, 5, 0, 1);
    std::vector<duduvur::vector> points;
    points.reserve(pairs.size());
    // Scaling by period / mean makes the average poll interval equal the laser period: with 20 and
    // 19.999, a gear time of 19999 becomes 20000, an adjustment of about 50 ppm.
    for (const GearPair& p : pairs)
        points.emplace_back(p.time * period / poll.mean, p.angle);
    duduvur::binom first;
    if (!FirstGearFit(points, first)) {
        PrintError("Too few gear data.");
        return false;
    }

    PrintMessage("Analyzing Gear data 5/5");
    PostPass(5, 5, 0, 1);
    // Kept in its own statement because the operands of + have no fixed order, and the stray
    // filter has to run after this one.
    const uint32_t outliers = RemoveGearOutliers(points, first);
    PrintMessageF("%u packets filtered", outliers + RemoveStrayGearPositions(points, period));
    if (points.size() < 2 || !out.f.create(points.data(), static_cast<uint32_t>(points.size()), 2)) {
        PrintError("Too few gear data.");
        return false;
    }
    double maxError = 0.0;
    std::vector<double> errors;
    errors.reserve(points.size());
    for (const duduvur::vector& p : points) {
        const double e = std::fabs(p.y - out.f.func(p.x));
        maxError = std::max(maxError, e);
        // A NaN would break the ordering that nth_element relies on. As infinity it sorts last and
        // counts as a bad fit.
        errors.push_back(std::isnan(e) ? HUGE_VAL : e);
    }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    out.maxError = maxError;
    out.medianError = errors[errors.size() / 2];
    out.kept = static_cast<uint32_t>(points.size());
    // This fit with five coefficients is only printed; the motion handed on is the straight line
    // in out.f. The factors turn powers of milliseconds into powers of seconds.
    duduvur::binom g;
    g.create(points.data(), static_cast<uint32_t>(points.size()), 5);
    out.t0 = points.front().x;
    const double b1 = out.f.get(1);
    // Degrees per millisecond times milliseconds per profile: 0.001 x 20 gives 0.02 degrees
    // between neighbouring columns.
    out.horizontalResolution = std::fabs(b1) * period;
    PrintMessageF("Gear Average Speed: %.05lf rpm", std::fabs(b1) * 10000.0 / 60.0);
    PrintMessageF("Resolution: %.03lf deg", out.horizontalResolution);
    PrintMessageF("Gear Function: %.06lf %.06lf %.06lf %.06lf %.06lf", g.get(0), g.get(1) * 1e3, g.get(2) * 1e6,
                  g.get(3) * 1e9, g.get(4) * 1e12);
    PrintMessageF("Max Error %.06lfdeg", maxError);
    // Repeated positions are taken off, so that they do not count as positions the fit has
    // rejected.
    const uint32_t distinct = count - repeats;
    if (!HeadMotionFits(out, distinct)) {
        if (out.kept * 2ull < distinct)
            PrintErrorF("The head motion does not fit the gear data: only %u of its %u positions lie on it. No point "
                        "cloud is made from a motion that does not fit.",
                        out.kept, distinct);
        else
            PrintErrorF("The head motion does not fit the gear data: its positions lie %.03lf deg from it (the "
                        "median; the largest %.03lf deg), more than half the head's resolution of %.03lf deg per "
                        "profile. No point cloud is made from a motion that does not fit.",
                        out.medianError, out.maxError, out.horizontalResolution);
        return false;
    }
    FinishSubStep();
    return true;
}

// Needs at least half of the distinct positions on the line and a median error of at most half a
// column: at a resolution of 0.02 degrees, 0.01 fits and 0.011 does not. Using the median keeps a
// few distant positions from refusing the scan.
bool HeadMotionFits(const HeadMotion& motion, uint32_t distinctPositions)
{
    // Written so that a NaN error or resolution does not fit.
    return motion.kept * 2ull >= distinctPositions && motion.medianError <= 0.5 * motion.horizontalResolution;
}

// Stands in for the gear analysis by giving the head the same angular step per profile as the
// given resolution.
void AssumeQuadraticPixels(double period, double resolution, HeadMotion& out)
{
    out = HeadMotion();
    PrintMessage("Assuming quadratic pixels...");
    out.f.create(2);
    out.f.set(0, 0.0);
    // The angle grows by `resolution` in one period: 0.25 degrees at 20 ms gives 0.0125 degrees
    // per ms. Without a positive period the head stands still at 0.
    out.f.set(1, period > 0.0 ? resolution / period : 0.0);
    out.horizontalResolution = resolution;
    out.t0 = 0.0;
}
