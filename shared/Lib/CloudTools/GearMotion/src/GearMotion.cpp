#include "GearMotion/GearMotion.h"

#include <algorithm>
#include <cmath>

void RemoveSingleStepsBack(std::vector<GearRecord>& samples)
{
    for (size_t i = 1; i + 1 < samples.size(); ++i)
        if (samples[i - 1].timer < samples[i + 1].timer && samples[i].timer < samples[i - 1].timer)
            samples[i] = samples[i - 1];
}

uint32_t UnwrapGearTimers(const std::vector<GearRecord>& samples, std::vector<GearPair>& pairs)
{
    pairs.clear();
    uint32_t last = 0, skipped = 0;
    double wraps = 0.0;
    for (const GearRecord& s : samples) {
        if (s.timer == last || s.timer > 65535) {
            ++skipped;
            continue;
        }
        if (s.timer < last)
            wraps += 65536.0;
        pairs.push_back({s.timer + wraps, s.angle});
        last = s.timer;
    }
    return skipped;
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
