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

}  // namespace

ProfileTimes CollectProfileTimes(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, double t0)
{
    ProfileTimes times;
    times.usable.assign(profileCount, 0);
    times.runningBefore.assign(profileCount, 0.0);
    times.firstTime.assign(profileCount, 0.0);
    times.lastTime.assign(profileCount, 0.0);
    LaserProfileLDOEM1000 profile;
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
    }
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

    LaserProfileLDOEM1000 before, at, later;
    auto parse = [&](LaserProfile& profile, size_t index) {
        double running = times.runningBefore[index];
        return profile.Parse(&laser, RecordOffset(index, recordSize), recordSize, running);
    };
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t a = 1; a + 1 < n; ++a) {
        int64_t b = match[a];
        if (b < 0)
            continue;
        // A pair that does not parse compares with no profile at all.
        if (!parse(before, a - 1) || !parse(at, a))
            continue;
        while (b >= 0 && !parse(later, static_cast<size_t>(b)))
            b = DirectMatchFrom(times.usable, angles, a, b - 1);
        if (b < 0)
            continue;
        const double angleA1 = angles[a - 1], angleA = angles[a], angleB = angles[b];
        const double w = MatchesUpward(angleB, angleA1, angleA) ? (angleA + 360.0 - angleB) / (angleA - angleA1)
                                                                : (angleB + 360.0 - angleA) / (angleA1 - angleA);
        const LaserPoint* p1 = before.GetFirstPoint();
        const LaserPoint* p2 = at.GetFirstPoint();
        const LaserPoint* p3 = later.GetFirstPoint();
        for (; p1 && p2 && p3; p1 = p1->next, p2 = p2->next, p3 = p3->next) {
            if (p1->distance > 0.0 && p2->distance > 0.0 && p3->distance > 0.0) {
                const double e = p3->distance - (w * p1->distance + (1.0 - w) * p2->distance);
                sum += e * e;
                ++count;
            }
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
    FinishSubStep();
    if (result.found)
        motion.f.set(1, motion.f.get(1) * SpeedFactor(result.best));
    return result;
}
