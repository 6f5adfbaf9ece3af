// Fuzz target of the PLY reader: the input is loaded as a file with and without faces, and
// now and then what loads is written back in text and binary form.
#include <cstdint>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

namespace {

std::vector<uint8_t> Seed(uint8_t storage)
{
    return SavedFileBytes("ply", [storage](CloudHandle* h) {
        for (int i = 0; i < 5; ++i) {
            _PointCloud_Point p = CartesianPointWithIntensity(float(i) * 10, -float(i), 3.5f, 0.25f);
            SetPointComponentRatio(p.component[CompRed], 40 * i, 255);
            SetPointComponentRatio(p.component[CompGreen], 7, 255);
            SetPointComponentRatio(p.component[CompBlue], 255, 255);
            PointCloud_SetPoint(h, -1, p);
        }
        for (uint32_t i = 0; i < 3; ++i)
            PointCloud_SetTriangle(h, -1, TriangleRecord{17, {i, i + 1, i + 2}, 0});
        PointCloud_SetMeta(h, MetaStorage, &storage, 1);
    }, 1);
}

}  // namespace

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    seeds.push_back(Seed(0));
    seeds.push_back(Seed(1));
    const std::string bigEndian =
        "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty short x\n"
        "property ushort y\nproperty char z\nproperty double nx\nelement face 1\n"
        "property list float double vertex_index\nend_header\n";
    std::vector<uint8_t> seed(bigEndian.begin(), bigEndian.end());
    for (int i = 0; i < 26 + 4 + 24; ++i)
        seed.push_back(uint8_t(i * 37));
    seeds.push_back(seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad(data, size, "ply", {1, 0});
    return 0;
}
