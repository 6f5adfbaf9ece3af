// Fuzz target: telegrams for the rebuilding's parser, with the values derived from them.
#include <cstddef>
#include <cstdint>

#include "ProfileAnalyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ProfileAnalyzer analyzer;
    if (analyzer.Parse(data, size)) {
        volatile double sum = analyzer.ZeroCrossingTime();
        for (const auto& s : analyzer.Sectors()) {
            sum = sum + ProfileAnalyzer::SectorSpeed(s);
            for (const auto& p : s.points)
                sum = sum + p.distance + p.direction + p.echo;
        }
    }
    return 0;
}
