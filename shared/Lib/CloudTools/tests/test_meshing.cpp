// The mesher: the triangles of small grids by which corners are valid, wrapping, refused
// clouds, the asynchronous form with its message, and a meshed cloud that assimp reads.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Meshing.h"
#include "Platform/Text.h"
#include "ToolsTestSupport.h"

namespace {

using Triangles = std::vector<std::array<uint32_t, 3>>;

Triangles Unpack(MemBlockDesc* block)
{
    Triangles out;
    if (!block)
        return out;
    const size_t n = size_t(block->m_Size) / sizeof(MeshTriangle);
    std::vector<MeshTriangle> records(n);
    EXPECT_TRUE(block->Read(records.data(), 0, uint32_t(n * sizeof(MeshTriangle))));
    for (const MeshTriangle& t : records)
        out.push_back({t.index[0], t.index[1], t.index[2]});
    delete block;
    return out;
}

// A grid cloud of columns x rows points (index column x rows + row); the listed indices are
// left without range, the `deleted` ones are marked deleted after they were added.
void FillGrid(TestCloud& cloud, uint32_t columns, uint32_t rows, const std::vector<uint32_t>& invalid = {},
              const std::vector<uint32_t>& deleted = {})
{
    for (uint32_t i = 0; i < columns * rows; ++i) {
        _PointCloud_Point p = PolarDegrees(i / rows * 10.0, i % rows * 5.0, 1000.0 + i);
        for (uint32_t k : invalid)
            if (k == i)
                p.component[CompRange].present = 0;
        ASSERT_GE(cloud.Add(p), 0);
    }
    for (uint32_t k : deleted)
        ASSERT_TRUE(cloud.Binder().PointCloud_DeletePoint(cloud.Handle(), int32_t(k)));
    cloud.SetGrid(columns, rows);
}

struct GridCase {
    const char* name;
    uint32_t columns, rows;
    uint8_t wrap;
    std::vector<uint32_t> invalid, deleted;
    Triangles expected;  // in block order: the last triangle made comes first
};

class CloudMesh : public ::testing::TestWithParam<GridCase> {};

TEST_P(CloudMesh, TrianglesOfTheGrid)
{
    const GridCase& c = GetParam();
    TestCloud cloud;
    FillGrid(cloud, c.columns, c.rows, c.invalid, c.deleted);
    CMeshing mesher(0);
    const Triangles got = Unpack(mesher.Meshing(cloud.Handle(), c.wrap));
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(mesher.IsIdle());
}

Triangles WrappedThreeByTwo()
{
    // Cells in order (0,0) (1,0) (2,0) (0,1) (1,1) (2,1); A = (x, y), B = (x + 1, y),
    // C = (x, y + 1), D = (x + 1, y + 1), columns and rows taken modulo 3 and 2.
    Triangles made;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            const uint32_t A = x * 2 + y, B = (x + 1) % 3 * 2 + y, C = x * 2 + (y + 1) % 2,
                           D = (x + 1) % 3 * 2 + (y + 1) % 2;
            made.push_back({A, C, D});
            made.push_back({A, D, B});
        }
    return Triangles(made.rbegin(), made.rend());
}

INSTANTIATE_TEST_SUITE_P(
    Grids, CloudMesh,
    ::testing::Values(
        GridCase{"AllValid", 3, 2, 0, {}, {}, {{2, 5, 4}, {2, 3, 5}, {0, 3, 2}, {0, 1, 3}}},
        GridCase{"Wrapped", 3, 2, 1, {}, {}, WrappedThreeByTwo()},
        // D of the first cell invalid: (A, C, B) there; the second cell has A and D but not C.
        GridCase{"CornerDInvalid", 3, 2, 0, {3}, {}, {{2, 5, 4}, {0, 1, 2}}},
        // Only A and D valid: nothing.
        GridCase{"OnlyAAndD", 2, 2, 0, {1, 2}, {}, {}},
        // B, C and D valid without A.
        GridCase{"CornerAInvalid", 2, 2, 0, {0}, {}, {{2, 1, 3}}},
        // Deleted points with coordinates are valid corners.
        GridCase{"DeletedCount", 3, 2, 0, {}, {3, 4}, {{2, 5, 4}, {2, 3, 5}, {0, 3, 2}, {0, 1, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloudMeshing, RefusedClouds)
{
    CMeshing mesher(0);
    EXPECT_EQ(mesher.Meshing(nullptr, 0), nullptr);
    TestCloud oneRow;
    FillGrid(oneRow, 3, 1);
    EXPECT_EQ(mesher.Meshing(oneRow.Handle(), 0), nullptr);
    TestCloud noGrid;
    noGrid.Add(PolarDegrees(1, 1, 1000));
    noGrid.Add(PolarDegrees(2, 1, 1000));
    EXPECT_EQ(mesher.Meshing(noGrid.Handle(), 0), nullptr);
    TestCloud tooWide;  // a grid wider than the cloud has points
    FillGrid(tooWide, 2, 2);
    tooWide.SetGrid(5000000, 2);
    EXPECT_EQ(mesher.Meshing(tooWide.Handle(), 0), nullptr);
    TestCloud empty;
    empty.SetGrid(2, 2);
    EXPECT_EQ(mesher.Meshing(empty.Handle(), 0), nullptr);
    EXPECT_FALSE(mesher.MeshingFromFile(nullptr, 0));
    EXPECT_FALSE(mesher.MeshingFromFile(L"/tmp/x.TPC", 0));
    EXPECT_FALSE(mesher.MeshingFromFile(L"/tmp/x.ply", 0));
    EXPECT_FALSE(mesher.MeshingFromFile(L"/no/such/folder/x.tpc", 0));
    EXPECT_TRUE(mesher.IsIdle());
    // A thread that cannot be made leaves nobody waiting.
    TestCloud grid;
    FillGrid(grid, 3, 2);
    SetThreadCreationFails(true);
    MemBlockDesc* none = mesher.Meshing(grid.Handle(), 0);
    SetThreadCreationFails(false);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Unpack(mesher.Meshing(grid.Handle(), 0)).size(), 4u);
}

TEST(CloudMeshing, FromAFileWithItsMessage)
{
    TempFolder dir;
    const std::string file = dir.File("scan.tpc");
    {
        TestCloud cloud("tpc", "source");
        FillGrid(cloud, 26, 11);  // 25 x 10 cells: 500 triangles
        CloudHandle* out =
            cloud.Binder().PointCloud_Init(platform::Utf8ToWide(file).c_str(), false, false, 0, 0);
        for (uint32_t i = 0; i < cloud.Count(); ++i)
            cloud.Binder().PointCloud_SetPoint(out, -1, cloud.Get(int32_t(i)));
        const CloudGrid grid{26, 11, 1, 0};
        cloud.Binder().PointCloud_SetMeta(out, MetaGrid, &grid, sizeof grid);
        ASSERT_TRUE(cloud.Binder().PointCloud_Save(out, false, 0));
        cloud.Binder().PointCloud_DeInit(out);
    }
    MessageSink sink;
    CMeshing mesher(sink.Handle());
    ASSERT_TRUE(mesher.MeshingFromFile(platform::Utf8ToWide(file).c_str(), 0));
    ASSERT_TRUE(sink.WaitFor(WM_MESHING_DONE));
    const platform::Message& done = sink.received.back();
    EXPECT_EQ(done.wParam, 500u);
    const Triangles triangles = Unpack(reinterpret_cast<MemBlockDesc*>(done.lParam));
    ASSERT_EQ(triangles.size(), 500u);
    // The last cell made (24, 9) comes first: A = 24 x 11 + 9, D = 25 x 11 + 10, B = 25 x 11 + 9.
    EXPECT_EQ(triangles[0], (std::array<uint32_t, 3>{273, 285, 284}));
    // A second run after the first; aborting an idle mesher changes nothing.
    mesher.Abort();
    sink.received.clear();
    ASSERT_TRUE(mesher.MeshingFromFile(platform::Utf8ToWide(file).c_str(), 1));
    ASSERT_TRUE(sink.WaitFor(WM_MESHING_DONE));
    EXPECT_EQ(sink.received.back().wParam, 26u * 11u * 2u);
    delete reinterpret_cast<MemBlockDesc*>(sink.received.back().lParam);
}

TEST(CloudMeshing, AssimpReadsTheMeshedCloud)
{
    if (!ToolExists("/usr/bin/assimp"))
        GTEST_SKIP() << "assimp missing";
    // A patch of a sphere, 30 columns of 20 rows, one point without range.
    TestCloud cloud("ply", "mesh");
    for (uint32_t c = 0; c < 30; ++c)
        for (uint32_t r = 0; r < 20; ++r) {
            _PointCloud_Point p = PolarDegrees(c * 2.0, r * 2.0 - 20.0, 5000.0);
            if (c == 10 && r == 10)
                p.component[CompRange].present = 0;
            cloud.Add(p);
        }
    cloud.SetGrid(30, 20);
    CMeshing mesher(0);
    const Triangles triangles = Unpack(mesher.Meshing(cloud.Handle(), 0));
    // 29 x 19 cells of two triangles; the four cells around the missing point lose one each.
    ASSERT_EQ(triangles.size(), 29u * 19u * 2u - 4u);
    for (const auto& t : triangles) {
        const TriangleRecord record{sizeof(TriangleRecord), {t[0], t[1], t[2]}, 0};
        ASSERT_GE(cloud.Binder().PointCloud_SetTriangle(cloud.Handle(), -1, record), 0);
    }
    const uint8_t text = 0;
    cloud.Binder().PointCloud_SetMeta(cloud.Handle(), MetaStorage, &text, 1);
    ASSERT_TRUE(cloud.Binder().PointCloud_Save(cloud.Handle(), false, 1));
    std::string out;
    ASSERT_TRUE(RunTool({"/usr/bin/assimp", "info", cloud.Path()}, out));
    std::ostringstream faces;
    faces << "Faces:              " << triangles.size() << "\n";
    EXPECT_NE(out.find(faces.str()), std::string::npos) << out.substr(out.find("Memory"));
}

}  // namespace
