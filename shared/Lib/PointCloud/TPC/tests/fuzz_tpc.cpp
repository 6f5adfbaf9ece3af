// Fuzz target of the native reader: the input is loaded as a file, with and without an
// octree (the node block is then checked and walked).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "CloudTestUtil.h"
#include "PointCloud/PointCloudInterface.h"

#include "CloudExports.h"

namespace {

// The folder is created on the first call and shared by all later inputs, so each run overwrites
// the same f.tpc and f.bmp.
TempFolder& Folder()
{
    static TempFolder folder;
    return folder;
}

std::vector<uint8_t> Seed(int points, bool octree, bool grid)
{
    TempFolder dir;
    const std::wstring name = dir.WideFile("s.tpc");
    CloudHandle* h = PointCloud_Init(name.c_str(), false, octree, 0, 0);
    for (int i = 0; i < points; ++i) {
        // The remainders keep x within -300 to 300 and y within 0 to 200 while z grows with i: i =
        // 9 gives x = -100, y = 200, z = 270.
        _PointCloud_Point p = CartesianPointWithIntensity(float(i % 7) * 100 - 300,
                                                          float(i % 5) * 50, 30.0f * i, 0.3f);
        PointCloud_SetPoint(h, -1, p);
    }
    if (grid) {
        // Columns times rows equals the point count only for multiples of 4: 40 points give 10
        // columns of 4 rows.
        const CloudGrid g{uint32_t(points / 4), 4, 1, 2};
        PointCloud_SetMeta(h, MetaGrid, &g, sizeof g);
        const CloudArea a{0, 90, -10, 10, 1};
        PointCloud_SetMeta(h, MetaArea, &a, sizeof a);
    }
    PointCloud_Save(h, octree, 0);
    PointCloud_DeInit(h);
    return ReadFileBytes(dir.File("s.tpc"));
}

}  // namespace

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    seeds.push_back(Seed(3, false, false));
    seeds.push_back(Seed(40, true, true));
    seeds.push_back(Seed(20, true, false));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Folder().File("f.tpc");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const std::wstring name = Folder().WideFile("f.tpc");
    // The octree costs a 12 MB node cache per load: only inputs that carry one get it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The marker may stand anywhere in the raw bytes, so a match does not mean that a well-formed
    // octree follows.
    const bool withOctree = text.find("octree") != std::string_view::npos;
    for (bool octree : {false, true}) {
        if (octree && !withOctree)
            continue;
        CloudHandle* h = PointCloud_Init(name.c_str(), true, octree, 0, 0);
        // A refused input is an ordinary outcome; going on still lets the octree pass try the same
        // file.
        if (!h)
            continue;
        if (octree) {
            PointCloud_GetClosest(h, 10, 5, 20);
            PointCloud_GetDepth(h, 200, -3);
            // Deleting after the queries lets them see the cloud as loaded, while the export below
            // meets the deleted record if index 1 exists.
            PointCloud_DeletePoint(h, 1);
        }
        PointCloud_ExportBitmap(h, Folder().WideFile("f.bmp").c_str(), false);
        PointCloud_DeInit(h);
    }
    return 0;
}
