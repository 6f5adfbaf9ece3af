// Fuzz target of the PTS reader: the input is loaded as a file; now and then what loads is
// written back.
#include <cstdint>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    seeds.push_back(SavedFileBytes("pts", [](CloudHandle* h) {
        for (int i = 0; i < 4; ++i) {
            _PointCloud_Point p = CartesianPointWithIntensity(float(i) * 10, -float(i), 3.5f,
                                                              0.25f * float(i));
            if (i % 2)
                for (int c = CompRed; c <= CompBlue; ++c)
                    SetPointComponentRatio(p.component[c], 40 * i + c, 255);
            PointCloud_SetPoint(h, -1, p);
        }
    }));
    const std::string text = "3\r\n1.5E+001 -2 3\r\n1 2 3 4\r\n1 2 3 4 5 6 7\r\n";
    seeds.emplace_back(text.begin(), text.end());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad(data, size, "pts", {0});
    return 0;
}
