// Fuzz target of the PTB reader: the input is loaded as a file; now and then what loads is
// written back.
#include <cstdint>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    for (bool colour : {false, true}) {
        seeds.push_back(SavedFileBytes("ptb", [colour](CloudHandle* h) {
            for (int i = 0; i < 6; ++i) {
                _PointCloud_Point p = CartesianPointWithIntensity(float(i) * 10, -float(i), 3.5f,
                                                                  0.25f * float(i));
                if (colour)
                    for (int c = CompRed; c <= CompBlue; ++c)
                        SetPointComponentRatio(p.component[c], 40 * i + c, 255);
                PointCloud_SetPoint(h, -1, p);
            }
            const CloudGrid g{2, 3, 1, 5};
            PointCloud_SetMeta(h, MetaGrid, &g, sizeof g);
        }));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad(data, size, "ptb", {0});
    return 0;
}
