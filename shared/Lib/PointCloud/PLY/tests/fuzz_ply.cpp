// Fuzz target of the PLY reader: the input is loaded as a file with and without faces, and
// what loads is written back in text and binary form.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"

namespace {

TempFolder& Folder()
{
    static TempFolder folder;
    return folder;
}

std::vector<uint8_t> Seed(uint8_t storage, bool faces)
{
    TempFolder dir;
    const std::wstring name = dir.WideFile("s.ply");
    CloudHandle* h = PointCloud_Init(name.c_str(), false, false, 0, 0);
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
    PointCloud_Save(h, false, faces ? 1 : 0);
    PointCloud_DeInit(h);
    return ReadFileBytes(dir.File("s.ply"));
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    seeds.push_back(Seed(0, true));
    seeds.push_back(Seed(1, true));
    seeds.push_back(Seed(1, false));
    seeds.push_back(Bytes("ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty short x\n"
                          "property ushort y\nproperty char z\nproperty double nx\n"
                          "element face 1\nproperty list float double vertex_index\nend_header\n"
                          "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
                          "\x40\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Folder().File("f.ply");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const std::wstring name = Folder().WideFile("f.ply");
    const std::wstring out = Folder().WideFile("o.ply");
    // Saving commits to disk (slow): only every 256th input that loads is written back.
    static unsigned inputs = 0;
    const bool save = ++inputs % 256 == 0;
    for (int32_t loadFlag : {1, 0}) {
        CloudHandle* h = PointCloud_Init(name.c_str(), true, false, loadFlag, 0);
        if (!h)
            continue;
        if (!save) {
            PointCloud_DeInit(h);
            continue;
        }
        // Written under another name: the file being read stays as it was.
        CloudHandle* copy = PointCloud_Init(out.c_str(), false, false, 0, 0);
        CloudCounts counts{};
        PointCloud_GetMeta(h, MetaCounts, sizeof counts, &counts);
        _PointCloud_Point p;
        for (uint32_t i = 0; i < counts.points && i < 64; ++i)
            if (PointCloud_GetPoint(h, int32_t(i), &p))
                PointCloud_SetPoint(copy, -1, p);
        TriangleRecord t;
        for (uint32_t i = 0; i < counts.triangles && i < 64; ++i)
            if (PointCloud_GetTriangle(h, int32_t(i), &t))
                PointCloud_SetTriangle(copy, -1, t);
        for (uint8_t storage : {0, 1}) {
            PointCloud_SetMeta(copy, MetaStorage, &storage, 1);
            PointCloud_Save(copy, false, 1);
        }
        PointCloud_DeInit(copy);
        PointCloud_DeInit(h);
    }
    return 0;
}
