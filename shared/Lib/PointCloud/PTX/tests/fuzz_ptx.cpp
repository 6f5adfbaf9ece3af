// Fuzz target of the PTX reader: the input is loaded as a file; now and then what loads is
// written back.
#include <cstdint>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

// Two seeds give the fuzzer valid starting points: a file written by the saver itself and a short
// text written by hand.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    seeds.push_back(SavedFileBytes("ptx", [](CloudHandle* h) {
        // Six points fill the 3 by 2 grid set below; their intensities run from 0 to 1.25.
        for (int i = 0; i < 6; ++i) {
            _PointCloud_Point p = CartesianPointWithIntensity(float(i) * 10, -float(i), 3.5f,
                                                              0.25f * float(i));
            for (int c = CompRed; c <= CompBlue; ++c)
                SetPointComponentRatio(p.component[c], 40 * i + c, 255);
            PointCloud_SetPoint(h, -1, p);
        }
        const CloudGrid g{3, 2, 1, 6};
        PointCloud_SetMeta(h, MetaGrid, &g, sizeof g);
    }));
    // One column of two rows, so two point lines follow the matrix: one with four values and one
    // with six, starting in exponent form.
    const std::string text = "1\n2\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n"
                             "0 0 0 1\n0 0 0 0.5\n1.5E+000 2 3 0.25 1 2\n";
    seeds.emplace_back(text.begin(), text.end());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad(data, size, "ptx", {0});
    return 0;
}
