#include "ScanPrep/FineTuning.h"

#include "ScanPrep/LaserProfile.h"
#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <algorithm>
#include <cmath>

namespace {

uint64_t RecordOffset(size_t index, uint32_t recordSize)
{
    return static_cast<uint64_t>(index) * recordSize;
}

// The upward match of b for the pair (a - 1, a): b's angle one turn back lies in
// [angle(a - 1), angle(a)). The downward match: one turn on lies in (angle(a), angle(a - 1)].
bool MatchesUpward(double angleB, double angleA1, double angleA)
{
    const double back = angleB - 360.0;
    return back >= angleA1 && back < angleA;
}

bool MatchesDownward(double angleB, double angleA1, double angleA)
{
    const double on = angleB + 360.0;
    return on > angleA && on <= angleA1;
}

bool Matches(double angleB, double angleA1, double angleA)
{
    return MatchesUpward(angleB, angleA1, angleA) || MatchesDownward(angleB, angleA1, angleA);
}

// The highest usable b in (a, from] that matches the pair; -1 when none.
int64_t DirectMatchFrom(const std::vector<uint8_t>& usable, const std::vector<double>& angles, size_t a, int64_t from)
{
    for (int64_t b = from; b > static_cast<int64_t>(a); --b)
        if (usable[b] && Matches(angles[b], angles[a - 1], angles[a]))
            return b;
    return -1;
}

// +1 when the angles of the usable records never fall, -1 when they never rise, 0 otherwise.
int MonotoneDirection(const std::vector<uint8_t>& usable, const std::vector<double>& angles)
{
    bool rises = false, falls = false, have = false;
    double previous = 0.0;
    for (size_t i = 0; i < usable.size(); ++i) {
        if (!usable[i])
            continue;
        if (have) {
            rises |= angles[i] > previous;
            falls |= angles[i] < previous;
        }
        previous = angles[i];
        have = true;
    }
    if (rises && falls)
        return 0;
    return falls ? -1 : 1;
}

// The ranges of a profile in point order (0 for a point without distance).
void ReadRanges(const LaserProfile& profile, std::vector<double>& ranges)
{
    ranges.clear();
    for (const LaserPoint* p = profile.GetFirstPoint(); p; p = p->next)
        ranges.push_back(p->distance);
}

// Median of absolute values, kept as a histogram (0.05 mm bins up to 500 mm; larger values
// count in the last bin), so that a scan of any size needs no more memory.
class MedianOfMagnitudes {
public:
    void Add(double value)
    {
        const double bin = std::fabs(value) / BinWidth;
        ++m_Bins[bin < Bins - 1 ? static_cast<size_t>(bin) : Bins - 1];
        ++m_Count;
    }
    double Median() const
    {
        const double half = m_Count / 2.0;
        uint64_t below = 0;
        for (size_t i = 0; i < Bins; ++i) {
            if (below + m_Bins[i] >= half && m_Bins[i] > 0)
                return (i + (half - below) / m_Bins[i]) * BinWidth;
            below += m_Bins[i];
        }
        return 0.0;
    }

private:
    static constexpr double BinWidth = 0.05;
    static constexpr size_t Bins = 10000;
    std::vector<uint64_t> m_Bins = std::vector<uint64_t>(Bins, 0);
    uint64_t m_Count = 0;
};

// The ranges of the last few records parsed again, by record index: the pairs walk forward,
// so each of the records a - 2 .. a + 1 is parsed once per evaluation.
class RangeWindow {
public:
    RangeWindow(MemBlockDesc& laser, uint32_t recordSize, const ProfileTimes& times)
        : m_Laser(laser), m_RecordSize(recordSize), m_Times(times)
    {
    }
    // Null when the record is not usable or does not parse.
    const std::vector<double>* Get(size_t index)
    {
        Slot& slot = m_Slots[index % Size];
        if (slot.index != static_cast<int64_t>(index)) {
            slot.index = static_cast<int64_t>(index);
            double running = m_Times.runningBefore[index];
            slot.ok = m_Times.usable[index] &&
                      m_Profile.Parse(&m_Laser, RecordOffset(index, m_RecordSize), m_RecordSize, running);
            if (slot.ok)
                ReadRanges(m_Profile, slot.ranges);
        }
        return slot.ok ? &slot.ranges : nullptr;
    }

private:
    struct Slot {
        int64_t index = -1;
        bool ok = false;
        std::vector<double> ranges;
    };
    static constexpr size_t Size = 4;
    MemBlockDesc& m_Laser;
    uint32_t m_RecordSize;
    const ProfileTimes& m_Times;
    LaserProfileLDOEM1000 m_Profile;
    Slot m_Slots[Size];
};

}  // namespace

ProfileTimes CollectProfileTimes(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, double t0)
{
    ProfileTimes times;
    times.usable.assign(profileCount, 0);
    times.runningBefore.assign(profileCount, 0.0);
    times.firstTime.assign(profileCount, 0.0);
    times.lastTime.assign(profileCount, 0.0);
    LaserProfileLDOEM1000 profile;
    // Ranges of the last three records (by index) for the second differences.
    std::vector<double> ranges[3];
    MedianOfMagnitudes bends;
    double running = 0.0;
    for (uint32_t i = 0; i < profileCount; ++i) {
        times.runningBefore[i] = running;
        if (!profile.Parse(&laser, RecordOffset(i, recordSize), recordSize, running))
            continue;
        const LaserPoint* first = profile.GetFirstPoint();
        if (running < t0 || !first)
            continue;
        const LaserPoint* last = first;
        while (last->next)
            last = last->next;
        times.usable[i] = 1;
        times.firstTime[i] = first->time;
        times.lastTime[i] = last->time;
        ReadRanges(profile, ranges[i % 3]);
        if (i >= 2 && times.usable[i - 1] && times.usable[i - 2]) {
            const std::vector<double>& r0 = ranges[(i - 2) % 3];
            const std::vector<double>& r1 = ranges[(i - 1) % 3];
            const std::vector<double>& r2 = ranges[i % 3];
            const size_t points = std::min({r0.size(), r1.size(), r2.size()});
            for (size_t j = 0; j < points; ++j)
                if (r0[j] > 0.0 && r1[j] > 0.0 && r2[j] > 0.0)
                    bends.Add(r0[j] - 2.0 * r1[j] + r2[j]);
        }
    }
    // The median of |x| of normal noise is 0.6745 sigma.
    times.bendLimit = std::max(MinBendLimit, 6.0 * bends.Median() / 0.6745);
    return times;
}

std::vector<int64_t> FindProfilesOneTurnLater(const std::vector<uint8_t>& usable, const std::vector<double>& angles,
                                              TurnSearch search)
{
    const size_t n = usable.size();
    std::vector<int64_t> match(n, -1);
    if (n < 3)
        return match;
    const int direction = search == TurnSearch::MovingPointer ? MonotoneDirection(usable, angles) : 0;
    if (direction == 0) {
        for (size_t a = 1; a + 1 < n; ++a)
            if (usable[a - 1] && usable[a])
                match[a] = DirectMatchFrom(usable, angles, a, static_cast<int64_t>(n) - 1);
        return match;
    }
    // Head angles are monotone, so the records whose angle lies less than one turn beyond
    // angle(a) (upward; above one turn back, downward) are a leading run of the records that
    // grows with a. Its last record is the only candidate the direct search can take: every
    // other one lies further from the pair. The comparisons are those of the direct search.
    int64_t last = -1;  // last usable record of the run
    size_t next = 0;    // first record not yet looked at
    for (size_t a = 1; a + 1 < n; ++a) {
        if (!usable[a - 1] || !usable[a])
            continue;
        while (next < n) {
            if (usable[next]) {
                const bool inRun = direction > 0 ? angles[next] - 360.0 < angles[a] : angles[next] + 360.0 > angles[a];
                if (!inRun)
                    break;
                last = static_cast<int64_t>(next);
            }
            ++next;
        }
        if (last > static_cast<int64_t>(a) && Matches(angles[last], angles[a - 1], angles[a]))
            match[a] = last;
    }
    return match;
}

bool ScoreSpeedFactor(MemBlockDesc& laser, uint32_t recordSize, const ProfileTimes& times, const duduvur::binom& f,
                      double factor, TurnSearch search, double& score)
{
    const size_t n = times.usable.size();
    duduvur::binom scaled;
    scaled.copy(f);
    scaled.set(1, f.get(1) * factor);
    std::vector<double> angles(n, 0.0);
    for (size_t i = 0; i < n; ++i)
        if (times.usable[i])
            angles[i] = scaled.func(times.firstTime[i]);
    const std::vector<int64_t> match = FindProfilesOneTurnLater(times.usable, angles, search);

    // The pair's side (a - 2 .. a + 1) and the later side (b - 1 .. b + 1) each keep their
    // last records parsed: both move forward with a.
    RangeWindow window(laser, recordSize, times), later(laser, recordSize, times);
    const double limit = times.bendLimit;
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t a = 2; a + 1 < n; ++a) {
        int64_t b = match[a];
        if (b < 0)
            continue;
        // The pair and its neighbours; one that does not parse leaves the pair out.
        const std::vector<double>* r0 = window.Get(a - 2);
        const std::vector<double>* r1 = window.Get(a - 1);
        const std::vector<double>* r2 = window.Get(a);
        const std::vector<double>* r3 = window.Get(a + 1);
        if (!r0 || !r1 || !r2 || !r3)
            continue;
        const std::vector<double>* rb = nullptr;
        while (b >= 0 && !(rb = later.Get(static_cast<size_t>(b))))
            b = DirectMatchFrom(times.usable, angles, a, b - 1);
        if (b < 0)
            continue;
        // b is screened as the pair is: by the second difference with its neighbours, so an
        // outlier among the compared ranges is left out as one among the pair's.
        if (b < 1 || static_cast<size_t>(b) + 1 >= n)
            continue;
        const std::vector<double>* rbBefore = later.Get(static_cast<size_t>(b) - 1);
        const std::vector<double>* rbAfter = later.Get(static_cast<size_t>(b) + 1);
        rb = later.Get(static_cast<size_t>(b));
        if (!rbBefore || !rbAfter || !rb)
            continue;
        const double angleA1 = angles[a - 1], angleA = angles[a], angleB = angles[b];
        const double w = MatchesUpward(angleB, angleA1, angleA) ? (angleA + 360.0 - angleB) / (angleA - angleA1)
                                                                : (angleB + 360.0 - angleA) / (angleA1 - angleA);
        // Interpolation at b: w r1 + (1 - w) r2 less w (1 - w) / 2 times the mean second
        // difference (s1 + s2) / 2 around the pair. Its weights on r0 .. r3 are -c, w + c,
        // 1 - w + c, -c; b's own range has weight 1. noise: the variance of the difference
        // over that of one range.
        const double c = w * (1.0 - w) / 4.0;
        const double noise = 1.0 + (w + c) * (w + c) + (1.0 - w + c) * (1.0 - w + c) + 2.0 * c * c;
        const size_t points =
            std::min({r0->size(), r1->size(), r2->size(), r3->size(), rbBefore->size(), rb->size(), rbAfter->size()});
        for (size_t j = 0; j < points; ++j) {
            const double d0 = (*r0)[j], d1 = (*r1)[j], d2 = (*r2)[j], d3 = (*r3)[j];
            const double dbBefore = (*rbBefore)[j], db = (*rb)[j], dbAfter = (*rbAfter)[j];
            if (!(d0 > 0.0 && d1 > 0.0 && d2 > 0.0 && d3 > 0.0 && dbBefore > 0.0 && db > 0.0 && dbAfter > 0.0))
                continue;
            const double s1 = d0 - 2.0 * d1 + d2, s2 = d1 - 2.0 * d2 + d3, sb = dbBefore - 2.0 * db + dbAfter;
            if (std::fabs(s1) > limit || std::fabs(s2) > limit || std::fabs(sb) > limit)
                continue;
            // A difference beyond the limit of a bend counts as that limit: what the screening
            // lets through (an outlier beside another) weighs no more than a bent surface.
            const double e = std::min(std::fabs(db - (w * d1 + (1.0 - w) * d2 - c * (s1 + s2))), limit);
            sum += e * e / noise;
            ++count;
        }
    }
    if (count == 0)
        return false;
    score = count >= 2 ? sum / static_cast<double>(count) : sum;
    return true;
}

SpeedSearchResult SearchSpeedFactor(const std::function<bool(uint32_t candidate, double& score)>& evaluate)
{
    SpeedSearchResult result;
    std::vector<double> scores(SpeedCandidates, 0.0);
    std::vector<uint32_t> state(SpeedCandidates, 0);
    int64_t best = -1;
    uint32_t step = 1000, lo = 0, hi = SpeedCandidates - 1;
    uint32_t pass = 0;
    while (step > 0) {
        PostSubStepProgress(pass++ / 10.0);
        for (uint32_t i = lo; i <= hi; i += step) {
            if (state[i])
                continue;
            double score = 0.0;
            ++result.evaluations;
            if (evaluate(i, score)) {
                scores[i] = score;
                state[i] = 1;
            }
        }
        for (uint32_t i = lo; i <= hi; i += step) {
            if (!state[i])
                continue;
            if (best < 0 || scores[i] < scores[best]) {
                best = i;
                PrintMessageF("Estimated Average Error (by Adjustment %dppm): %.02lfmm", AdjustmentPpm(i),
                              std::sqrt(scores[i]));
            }
        }
        if (best < 0)
            break;
        step /= 2;
        lo = static_cast<uint32_t>(best) < step ? 0 : static_cast<uint32_t>(best) - step;
        hi = std::min<uint32_t>(static_cast<uint32_t>(best) + step, SpeedCandidates - 1);
    }
    if (best >= 0) {
        result.found = true;
        result.best = static_cast<uint32_t>(best);
        result.score = scores[best];
    }
    return result;
}

SpeedSearchResult FineTuneHeadMotion(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount,
                                     HeadMotion& motion, TurnSearch search)
{
    PrintMessage("Fine Tuning");
    const ProfileTimes times = CollectProfileTimes(laser, recordSize, profileCount, motion.t0);
    const SpeedSearchResult result = SearchSpeedFactor([&](uint32_t i, double& score) {
        return ScoreSpeedFactor(laser, recordSize, times, motion.f, SpeedFactor(i), search, score);
    });
    if (!result.found)
        PrintMessage(NoFineTuningLine);
    FinishSubStep();
    if (result.found)
        motion.f.set(1, motion.f.get(1) * SpeedFactor(result.best));
    return result;
}
