#include "GearMotion/GearMotion.h"

#include <algorithm>
#include <cmath>

void RemoveSingleStepsBack(std::vector<GearRecord>& samples)
{
    for (size_t i = 1; i + 1 < samples.size(); ++i)
        if (samples[i - 1].timer < samples[i + 1].timer && samples[i].timer < samples[i - 1].timer)
            samples[i] = samples[i - 1];
}

uint32_t UnwrapGearTimers(const std::vector<GearRecord>& samples, std::vector<GearPair>& pairs, uint32_t* repeats)
{
    constexpr uint32_t HalfCounter = 32768;
    pairs.clear();
    uint32_t last = 0, skipped = 0, repeated = 0;
    double wraps = 0.0;
    for (const GearRecord& s : samples) {
        if (s.timer == last) {
            ++repeated;
            ++skipped;
            continue;
        }
        // Steps back, the short way round: a fall by at most half the counter, or a rise by
        // at least half of it (back across a wrap). The first sample has nothing before it.
        const bool stepBack = !pairs.empty() && (s.timer < last ? last - s.timer <= HalfCounter
                                                                : s.timer - last >= HalfCounter);
        if (s.timer > 65535 || !std::isfinite(s.angle) || stepBack) {
            ++skipped;
            continue;
        }
        if (s.timer < last)
            wraps += 65536.0;
        pairs.push_back({s.timer + wraps, s.angle});
        last = s.timer;
    }
    if (repeats)
        *repeats = repeated;
    return skipped;
}

namespace {

// The middle value (the upper one of an even count); NaN counts as the largest value.
double Median(std::vector<double>& values)
{
    for (double& v : values)
        if (std::isnan(v))
            v = HUGE_VAL;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Points the line through the medians takes: with fewer, one stray point can decide a median.
constexpr size_t MedianLinePoints = 6;

// The line through the median of the slopes between points a tenth of the points apart and the
// median of the offsets. A stray point moves two of the slopes and one offset, so a few of
// them move neither median; the wide spacing keeps a timer counting whole milliseconds from
// tilting the slopes. False for too few points or no finite line.
bool MedianLine(const std::vector<duduvur::vector>& points, duduvur::binom& line)
{
    if (points.size() < MedianLinePoints)
        return false;
    const size_t spacing = std::max<size_t>(1, points.size() / 10);
    std::vector<double> values;
    values.reserve(points.size());
    for (size_t i = 0; i + spacing < points.size(); ++i) {
        const double dt = points[i + spacing].x - points[i].x;
        if (dt > 0.0)
            values.push_back((points[i + spacing].y - points[i].y) / dt);
    }
    if (values.empty())
        return false;
    const double slope = Median(values);
    values.clear();
    for (const duduvur::vector& p : points)
        values.push_back(p.y - slope * p.x);
    const double offset = Median(values);
    if (!std::isfinite(slope) || !std::isfinite(offset))
        return false;
    return line.create(2) && line.set(0, offset) && line.set(1, slope);
}

}  // namespace

bool FirstGearFit(const std::vector<duduvur::vector>& points, duduvur::binom& fit)
{
    return MedianLine(points, fit) || fit.create(points.data(), static_cast<uint32_t>(points.size()), 2);
}

uint32_t RemoveStrayGearPositions(std::vector<duduvur::vector>& points, double period)
{
    const size_t before = points.size();
    std::vector<double> distances;
    duduvur::binom fit;
    // A fit pulled by stray positions leaves the good ones off too, by less than the strays:
    // each pass takes out those beyond the limit and fits again, until none is beyond.
    for (int pass = 0; pass < 20 && period > 0.0 && points.size() >= MedianLinePoints; ++pass) {
        if (!fit.create(points.data(), static_cast<uint32_t>(points.size()), 2))
            break;
        distances.clear();
        for (const duduvur::vector& p : points)
            distances.push_back(std::fabs(p.y - fit.func(p.x)));
        const double limit = std::max(0.5 * std::fabs(fit.get(1)) * period, 5.0 * Median(distances));
        const size_t kept = points.size();
        points.erase(std::remove_if(points.begin(), points.end(),
                                    [&](const duduvur::vector& p) {
                                        // A NaN distance counts as beyond.
                                        return !(std::fabs(p.y - fit.func(p.x)) <= limit);
                                    }),
                     points.end());
        if (points.size() == kept)
            break;
    }
    return static_cast<uint32_t>(before - points.size());
}

uint32_t RemoveGearOutliers(std::vector<duduvur::vector>& points, const duduvur::binom& fit)
{
    const size_t before = points.size();
    points.erase(std::remove_if(points.begin(), points.end(),
                                [&](const duduvur::vector& p) {
                                    const double f = fit.func(p.x);
                                    if (std::fabs(p.y - f) > 10.0)
                                        return true;
                                    return std::fabs(f) < 2.0 && std::fabs(p.y) > std::fabs(f) + 0.5;
                                }),
                 points.end());
    return static_cast<uint32_t>(before - points.size());
}
