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

// The ranges of the last records parsed again, by record index: the comparisons walk forward,
// so each record near them is parsed about once per evaluation. Records less than Size apart
// keep separate slots, so the ranges of all records around one comparison stay valid together.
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
    static constexpr size_t Size = 16;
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
    {
        std::vector<double> steps;
        for (uint32_t i = 1; i < profileCount; ++i)
            if (times.usable[i] && times.usable[i - 1])
                steps.push_back(times.firstTime[i] - times.firstTime[i - 1]);
        if (!steps.empty()) {
            std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
            times.period = steps[steps.size() / 2];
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

namespace {

// One comparison: the ranges of b against those of the usable records p < q one turn earlier,
// whose angles bracket b's. pair: q = p + 1 and b was found for the pair (a - 1, a) = (p, q).
struct Comparison {
    size_t p, q, b;
    bool pair;
};

// A profile lost between p and q (the analysis blanks the record after a gap, so one lost
// profile leaves two records between them unusable) leaves the profiles b one turn later
// that would have been matched with the pairs around it out of every comparison, and which
// of them drop out changes with the candidate. Each usable b that no pair took is compared
// with the usable records around its angle one turn back when only unusable records lie
// between them, at most MaxGapRecords records and MaxGapPeriods profile periods apart.
constexpr size_t MaxGapRecords = 8;
constexpr double MaxGapPeriods = 8.0;

void AddGapComparisons(const ProfileTimes& times, const std::vector<double>& angles,
                       const std::vector<int64_t>& match, int direction, std::vector<Comparison>& out)
{
    const size_t n = angles.size();
    if (direction == 0 || !(times.period > 0.0))
        return;
    std::vector<uint8_t> taken(n, 0);
    for (int64_t b : match)
        if (b >= 0)
            taken[static_cast<size_t>(b)] = 1;
    // Angles are monotone: the last usable record at or before b's angle one turn back only
    // moves forward with b.
    int64_t p = -1;
    size_t next = 0;
    for (size_t b = 0; b < n; ++b) {
        if (!times.usable[b] || taken[b])
            continue;
        const double back = direction > 0 ? angles[b] - 360.0 : angles[b] + 360.0;
        while (next < b) {
            if (times.usable[next]) {
                if (direction > 0 ? angles[next] > back : angles[next] < back)
                    break;
                p = static_cast<int64_t>(next);
            }
            ++next;
        }
        if (p < 0)
            continue;
        size_t q = static_cast<size_t>(p) + 1;
        while (q < b && !times.usable[q])
            ++q;
        const size_t gap = q - static_cast<size_t>(p);
        if (q >= b || gap < 2 || gap > MaxGapRecords)
            continue;
        if ((direction > 0 ? back >= angles[q] : back <= angles[q]) ||
            times.firstTime[q] - times.firstTime[static_cast<size_t>(p)] > MaxGapPeriods * times.period)
            continue;
        out.push_back({static_cast<size_t>(p), q, b, false});
    }
}

// The weights of the ranges in one difference, by record: the difference's noise over that of
// one range is the sum of their squares.
class Weights {
public:
    void Add(int64_t record, double weight)
    {
        for (int i = 0; i < m_Count; ++i)
            if (m_Record[i] == record) {
                m_Weight[i] += weight;
                return;
            }
        m_Record[m_Count] = record;
        m_Weight[m_Count++] = weight;
    }
    double SumOfSquares() const
    {
        double sum = 0.0;
        for (int i = 0; i < m_Count; ++i)
            sum += m_Weight[i] * m_Weight[i];
        return sum;
    }

private:
    // The three ranges of the comparison and those of at most three curvature triples.
    int64_t m_Record[15];
    double m_Weight[15];
    int m_Count = 0;
};

}  // namespace

std::vector<double> HeadAngles(const ProfileTimes& times, const duduvur::binom& f, double factor)
{
    duduvur::binom scaled;
    scaled.copy(f);
    scaled.set(1, f.get(1) * factor);
    std::vector<double> angles(times.usable.size(), 0.0);
    for (size_t i = 0; i < angles.size(); ++i)
        if (times.usable[i])
            angles[i] = scaled.func(times.firstTime[i]);
    return angles;
}

bool ScoreSpeedFactor(MemBlockDesc& laser, uint32_t recordSize, const ProfileTimes& times, const duduvur::binom& f,
                      double factor, TurnSearch search, double& score)
{
    const size_t n = times.usable.size();
    const std::vector<double> angles = HeadAngles(times, f, factor);
    const std::vector<int64_t> match = FindProfilesOneTurnLater(times.usable, angles, search);
    std::vector<Comparison> comparisons;
    for (size_t a = 1; a + 1 < n; ++a)
        if (match[a] >= 0)
            comparisons.push_back({a - 1, a, static_cast<size_t>(match[a]), true});
    const int direction = MonotoneDirection(times.usable, angles);
    const size_t pairs = comparisons.size();
    AddGapComparisons(times, angles, match, direction, comparisons);
    if (comparisons.size() > pairs)
        std::stable_sort(comparisons.begin(), comparisons.end(),
                         [](const Comparison& x, const Comparison& y) { return x.b < y.b; });

    // The records around p .. q and around b each keep their last records parsed: both move
    // forward with the comparisons.
    RangeWindow window(laser, recordSize, times), later(laser, recordSize, times);
    auto ranges = [n](RangeWindow& from, int64_t i) -> const std::vector<double>* {
        return i >= 0 && static_cast<uint64_t>(i) < n ? from.Get(static_cast<size_t>(i)) : nullptr;
    };
    auto at = [](const std::vector<double>* r, size_t j) { return r && j < r->size() ? (*r)[j] : 0.0; };
    auto spacing = [&](int64_t first) {
        return (angles[static_cast<size_t>(first + 2)] - angles[static_cast<size_t>(first)]) / 2.0;
    };
    const double limit = times.bendLimit;
    double sum = 0.0;
    uint64_t count = 0;
    for (const Comparison& c : comparisons) {
        const int64_t p = static_cast<int64_t>(c.p), q = static_cast<int64_t>(c.q);
        int64_t b = static_cast<int64_t>(c.b);
        const std::vector<double>* rb = ranges(later, b);
        // A record that does not parse sends a pair on to the next lower match.
        while (!rb && c.pair && b >= 0) {
            b = DirectMatchFrom(times.usable, angles, c.q, b - 1);
            rb = b >= 0 ? ranges(later, b) : nullptr;
        }
        const std::vector<double>* rp = ranges(window, p);
        const std::vector<double>* rq = ranges(window, q);
        if (!rb || !rp || !rq)
            continue;
        const std::vector<double>* rpBefore2 = ranges(window, p - 2);
        const std::vector<double>* rpBefore = ranges(window, p - 1);
        const std::vector<double>* rqAfter = ranges(window, q + 1);
        const std::vector<double>* rqAfter2 = ranges(window, q + 2);
        const std::vector<double>* rbBefore2 = ranges(later, b - 2);
        const std::vector<double>* rbBefore = ranges(later, b - 1);
        const std::vector<double>* rbAfter = ranges(later, b + 1);
        const std::vector<double>* rbAfter2 = ranges(later, b + 2);
        const bool adjacent = q == p + 1;
        const double angleP = angles[c.p], angleQ = angles[c.q], angleB = angles[static_cast<size_t>(b)];
        const double w = MatchesUpward(angleB, angleP, angleQ) ? (angleQ + 360.0 - angleB) / (angleQ - angleP)
                                                                : (angleB + 360.0 - angleQ) / (angleP - angleQ);
        const double span = angleQ - angleP;
        // The triples that estimate the curvature across p .. q: beside the pair (p - 1, p, q
        // and p, q, q + 1), or beyond a gap (p - 2 .. p and q .. q + 2), and b - 1 .. b + 1.
        // Each counts its second difference times (span / its spacing)^2, 1 for a pair's own.
        const int64_t firsts[3] = {adjacent ? p - 1 : p - 2, adjacent ? p : q, b - 1};
        double scales[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < 3; ++k) {
            if (firsts[k] >= 0 && static_cast<uint64_t>(firsts[k]) + 2 < n && times.usable[firsts[k]] &&
                times.usable[firsts[k] + 2]) {
                const double h = spacing(firsts[k]);
                scales[k] = h != 0.0 ? (span / h) * (span / h) : 0.0;
            }
        }
        // Interpolation at b: w d(p) + (1 - w) d(q) less w (1 - w) / 2 times the curvature
        // across p .. q, taken as the mean of the triples there are at the point.
        const double bend = w * (1.0 - w) / 2.0;
        // The noise factor of the difference for each set of triples (bit k: triple k).
        double noise[8];
        for (unsigned mask = 0; mask < 8; ++mask) {
            Weights weights;
            weights.Add(b, 1.0);
            weights.Add(p, -w);
            weights.Add(q, -(1.0 - w));
            const int used = (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1);
            for (int k = 0; k < 3; ++k) {
                if (!(mask >> k & 1))
                    continue;
                const double g = bend * scales[k] / used;
                weights.Add(firsts[k], g);
                weights.Add(firsts[k] + 1, -2.0 * g);
                weights.Add(firsts[k] + 2, g);
            }
            noise[mask] = weights.SumOfSquares();
        }
        const double slopeP = adjacent || p < 1 ? 0.0 : 1.0 / (angleP - angles[c.p - 1]);
        const double slopeQ = adjacent || q + 1 >= static_cast<int64_t>(n) ? 0.0 : 1.0 / (angles[c.q + 1] - angleQ);
        const size_t points = std::min({rp->size(), rq->size(), rb->size()});
        for (size_t j = 0; j < points; ++j) {
            const double dp = (*rp)[j], dq = (*rq)[j], db = (*rb)[j];
            if (!(dp > 0.0 && dq > 0.0 && db > 0.0))
                continue;
            const double dpBefore2 = at(rpBefore2, j), dpBefore = at(rpBefore, j);
            const double dqAfter = at(rqAfter, j), dqAfter2 = at(rqAfter2, j);
            const double dbBefore2 = at(rbBefore2, j), dbBefore = at(rbBefore, j);
            const double dbAfter = at(rbAfter, j), dbAfter2 = at(rbAfter2, j);
            // The triples there are: whatever a missing range (no echo, a lost or unusable
            // profile, the ends of the scan) leaves out is simply not there.
            double value[3] = {0.0, 0.0, 0.0};
            unsigned mask = 0;
            if (adjacent) {
                if (dpBefore > 0.0) {
                    value[0] = dpBefore - 2.0 * dp + dq;
                    mask |= 1;
                }
                if (dqAfter > 0.0) {
                    value[1] = dp - 2.0 * dq + dqAfter;
                    mask |= 2;
                }
            } else {
                // Across a gap the step from p to q must follow the slopes at both ends (the
                // mean of the two is the chord's slope on a parabola), or an edge lies between.
                if (!(dpBefore > 0.0 && dqAfter > 0.0))
                    continue;
                const double slopes = ((dp - dpBefore) * slopeP + (dqAfter - dq) * slopeQ) / 2.0;
                if (std::fabs(dq - dp - span * slopes) > limit)
                    continue;
                if (dpBefore2 > 0.0) {
                    value[0] = dpBefore2 - 2.0 * dpBefore + dp;
                    mask |= 1;
                }
                if (dqAfter2 > 0.0) {
                    value[1] = dq - 2.0 * dqAfter + dqAfter2;
                    mask |= 2;
                }
            }
            if (dbBefore > 0.0 && dbAfter > 0.0) {
                value[2] = dbBefore - 2.0 * db + dbAfter;
                mask |= 4;
            }
            // A second difference beyond the limit marks a depth step, a surface seen edge-on
            // or a range outlier: no interpolation holds there. b's range is also screened by
            // the triples beside it.
            const double besideB = std::max(dbBefore2 > 0.0 && dbBefore > 0.0 ? std::fabs(dbBefore2 - 2.0 * dbBefore + db) : 0.0,
                                            dbAfter > 0.0 && dbAfter2 > 0.0 ? std::fabs(db - 2.0 * dbAfter + dbAfter2) : 0.0);
            if (std::fabs(value[0]) > limit || std::fabs(value[1]) > limit || std::fabs(value[2]) > limit ||
                besideB > limit)
                continue;
            const int used = (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1);
            double e = db - w * dp - (1.0 - w) * dq;
            if (used > 0)
                e += bend * (scales[0] * value[0] + scales[1] * value[1] + scales[2] * value[2]) / used;
            // Divided by its noise, a difference is the noise of one range at every w; beyond
            // the limit it counts as the limit, the same at every w, so that what the screening
            // lets through (an outlier without neighbours to show it) weighs alike at every
            // candidate.
            sum += std::min(e * e / noise[mask], limit * limit);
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
