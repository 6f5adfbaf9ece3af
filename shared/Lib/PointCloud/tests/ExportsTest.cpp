// The exported interface called directly (linked), and binders refusing bad modules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CloudModuleProbe.h"
#include "CloudTestUtil.h"
#include "File.h"
#include "Octree.h"
#include "PointCloud/PointCloudInterface.h"

#include "CloudExports.h"

namespace {

// Calls the exported functions on handles that live in memory and checks return values, copied
// data and the state behind the handle. Handle ties one cloud to a scope: its constructor calls
// PointCloud_Init, its destructor PointCloud_DeInit. Records go in through PointCloud_SetPoint,
// where -1 appends and an index replaces, and come back through PointCloud_GetPoint,
// PointCloud_GetMeta or directly from h->document and h->octree. The block cases apply one change
// twice, record by record and as a block, and compare the two clouds. The Binder cases load
// modules by extension and expect a refusal with a reason.
struct Handle {
    explicit Handle(bool octree = false) : h(PointCloud_Init(L"e.tst", false, octree, 0, 0)) {}
    ~Handle() { PointCloud_DeInit(h); }
    CloudHandle* h;
};

TEST(Exports, VersionAndFormat)
{
    // Starting from 0 shows that the values come from the call.
    uint32_t major = 0, minor = 0;
    PointCloud_InterfaceVersion(&major, &minor);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 1u);
    uint32_t dl = 0, el = 0;
    // Null buffers with length 0 ask for the lengths needed, counted in characters with the
    // terminator: 3 + 1 = 4 for the extension.
    PointCloud_FileFormat(nullptr, &dl, nullptr, &el);
    EXPECT_EQ(dl, 12u);  // "Test format" and its terminator
    EXPECT_EQ(el, 4u);
    // Four characters are too few for the twelve needed, so the call must leave both the text and
    // smallLength as they are. The extension buffer is large enough and is filled in the same
    // call: the two outputs are handled independently.
    wchar_t small[4] = {L'x', L'x', L'x', L'x'};
    uint32_t smallLength = 4;
    wchar_t ext[8] = {};
    uint32_t extLength = 8;
    PointCloud_FileFormat(small, &smallLength, ext, &extLength);
    EXPECT_EQ(small[0], L'x');
    EXPECT_EQ(smallLength, 4u);
    EXPECT_EQ(std::wstring(ext), L"tst");
}

TEST(Exports, NullHandles)
{
    EXPECT_EQ(PointCloud_Init(nullptr, false, false, 0, 0), nullptr);
    EXPECT_FALSE(PointCloud_DeInit(nullptr));
    EXPECT_FALSE(PointCloud_IsModified(nullptr));
    EXPECT_FALSE(PointCloud_BuildOctree(nullptr, true));
    EXPECT_FALSE(PointCloud_Save(nullptr, false, 0));
    // The point itself is valid, so the null handle is the only reason for the -1.
    EXPECT_EQ(PointCloud_SetPoint(nullptr, -1, CartesianPoint(1, 1, 1)), -1);
    EXPECT_EQ(PointCloud_GetMeta(nullptr, MetaCounts, 0, nullptr), 0u);
    // Every field is zero, so comparing the pointer with null is not enough: the functions have to
    // look into the handle before they use it.
    CloudHandle empty{};
    EXPECT_FALSE(PointCloud_DeInit(&empty));
    EXPECT_FALSE(PointCloud_ExportBitmap(&empty, L"x.bmp", false));
}

TEST(Exports, MetaSizesAndCopies)
{
    Handle c;
    ASSERT_NE(c.h, nullptr);
    // Size 0 with a null buffer asks for the size: 24 bytes, six values of four bytes.
    EXPECT_EQ(PointCloud_GetMeta(c.h, MetaBoundingBox, 0, nullptr), 24u);
    uint8_t buffer[64];
    // The pattern makes an untouched buffer distinguishable from one that received the zeros of an
    // empty cloud.
    std::memset(buffer, 0xAB, sizeof buffer);
    // With one byte too few the full size is still returned but nothing is copied, so a caller
    // must compare the result with its buffer size and not just test for nonzero.
    EXPECT_EQ(PointCloud_GetMeta(c.h, MetaBoundingBox, 23, buffer), 24u);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(PointCloud_GetMeta(c.h, MetaBoundingBox, 24, buffer), 24u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(PointCloud_GetMeta(c.h, 11, 0, nullptr), 0u);
    // This handle has no octree, so the query factor can be neither read nor set; the next test
    // shows both working with one.
    EXPECT_EQ(PointCloud_GetMeta(c.h, MetaQueryFactor, 8, buffer), 0u);
    const double factor = 2.0;
    EXPECT_FALSE(PointCloud_SetMeta(c.h, MetaQueryFactor, &factor, 8));
    // The counts follow from the stored records and cannot be set from outside, even with the
    // right size of 8 bytes.
    const CloudCounts counts{5, 5};
    EXPECT_FALSE(PointCloud_SetMeta(c.h, MetaCounts, &counts, 8));
    EXPECT_FALSE(PointCloud_SetMeta(c.h, MetaResolution, buffer, 16));
    // A grid is 10 bytes, as the read further down confirms: 9 bytes are refused, and so is a null
    // pointer with the right size.
    EXPECT_FALSE(PointCloud_SetMeta(c.h, MetaGrid, buffer, 9));
    EXPECT_FALSE(PointCloud_SetMeta(c.h, MetaGrid, nullptr, 10));
    // The record goes in with all fields zero, yet a fixed text is read back. Success of
    // PointCloud_SetMeta therefore does not mean that the text passed in is kept.
    CloudCreator creator{};
    EXPECT_TRUE(PointCloud_SetMeta(c.h, MetaCreator, &creator, sizeof creator));
    ASSERT_EQ(PointCloud_GetMeta(c.h, MetaCreator, sizeof creator, &creator), 513u);
    EXPECT_EQ(std::u16string(creator.text), u"VORLAK");

    // None of the values passed is 1, but valid reads back as 1: storing a grid sets that field
    // instead of copying what the caller gave.
    const CloudGrid grid{4, 3, 0, 2};
    EXPECT_TRUE(PointCloud_SetMeta(c.h, MetaGrid, &grid, sizeof grid));
    CloudGrid back{};
    ASSERT_EQ(PointCloud_GetMeta(c.h, MetaGrid, sizeof back, &back), 10u);
    EXPECT_EQ(back.valid, 1);
    EXPECT_EQ(back.columns, 4u);
    const uint8_t storage = 1;
    EXPECT_TRUE(PointCloud_SetMeta(c.h, MetaStorage, &storage, 1));
    uint8_t storageBack = 0;
    EXPECT_EQ(PointCloud_GetMeta(c.h, MetaStorage, 1, &storageBack), 1u);
    EXPECT_EQ(storageBack, 1);
}

TEST(Exports, QueryFactorNeedsOctreeAndPositiveValue)
{
    Handle c(true);
    ASSERT_TRUE(PointCloud_IsOctree(c.h));
    // A negative factor is not reported as an error: the call returns true, and the value read
    // back is 1.0 instead of -1.0.
    double f = -1.0;
    EXPECT_TRUE(PointCloud_SetMeta(c.h, MetaQueryFactor, &f, 8));
    ASSERT_EQ(PointCloud_GetMeta(c.h, MetaQueryFactor, 8, &f), 8u);
    EXPECT_EQ(f, 1.0);
    f = 2.5;
    EXPECT_TRUE(PointCloud_SetMeta(c.h, MetaQueryFactor, &f, 8));
    // Cleared first, so that the 2.5 checked below can only come from the handle.
    f = 0;
    PointCloud_GetMeta(c.h, MetaQueryFactor, 8, &f);
    EXPECT_EQ(f, 2.5);
}

TEST(Exports, BuildOctree)
{
    Handle c;
    EXPECT_FALSE(PointCloud_BuildOctree(c.h, false));  // no points
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(PointCloud_SetPoint(c.h, -1, CartesianPoint(float(i), 2, 3)), i);
    // Without its Z component the record has no position. It is still stored and takes index 100.
    _PointCloud_Point invalid = CartesianPoint(1, 2, 3);
    invalid.component[CompZ].present = 0;
    ASSERT_EQ(PointCloud_SetPoint(c.h, -1, invalid), 100);
    // The build now meets a deleted record (5) and one without position (100) and has to succeed
    // in spite of both.
    ASSERT_TRUE(PointCloud_DeletePoint(c.h, 5));
    EXPECT_TRUE(PointCloud_BuildOctree(c.h, false));
    // An existing octree is kept and the call refused unless the second argument is true, which
    // forces a new build.
    EXPECT_FALSE(PointCloud_BuildOctree(c.h, false));
    EXPECT_TRUE(PointCloud_IsOctree(c.h));
    EXPECT_TRUE(PointCloud_BuildOctree(c.h, true));
    // A record without position appended to a handle with an octree is stored, outside the
    // octree, and its index reported.
    EXPECT_EQ(PointCloud_SetPoint(c.h, -1, invalid), 101);
    CloudCounts counts{};
    PointCloud_GetMeta(c.h, MetaCounts, sizeof counts, &counts);
    // 100 valid records and two without position make 102. Deleting record 5 only marks it, so it
    // still counts and the indices after it stay put.
    EXPECT_EQ(counts.points, 102u);
    EXPECT_TRUE(c.h->octree->CheckStructure());
}

// A point the octree cannot take is not stored either: the document is as it was, so a retry
// cannot store it twice. (An octree whose root lies outside its nodes fails every insert.)
TEST(Exports, PointsTheOctreeRefusesAreNotStored)
{
    const duduvur::vector3d origin(0, 0, 0);
    Handle empty(true);
    ASSERT_FALSE(PointCloud_IsModified(empty.h));
    // The third argument is the root's node number. 2^30 is far beyond the nodes this octree has,
    // so reading the root fails and every insert with it.
    empty.h->octree->SetGeometry(origin, 1024, uint64_t(1) << 30, uint64_t(-1));
    EXPECT_EQ(PointCloud_SetPoint(empty.h, -1, CartesianPoint(3, 3, 3)), -1);
    // The second try gets the same answer as the first, and the checks below show that neither
    // left a record or set the modified flag.
    EXPECT_EQ(PointCloud_SetPoint(empty.h, -1, CartesianPoint(3, 3, 3)), -1);
    CloudCounts counts{};
    PointCloud_GetMeta(empty.h, MetaCounts, sizeof counts, &counts);
    EXPECT_EQ(counts.points, 0u);
    EXPECT_FALSE(PointCloud_IsModified(empty.h));

    // A replacement that the octree cannot take keeps the old record.
    Handle c(true);
    // These points go in while the octree still works; only afterwards is its geometry broken, so
    // that a replacement meets an existing record.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(PointCloud_SetPoint(c.h, -1, CartesianPoint(float(i), 5, 1)), i);
    c.h->octree->SetGeometry(origin, 1024, uint64_t(1) << 30, uint64_t(-1));
    // The new position is far from the old one at (7, 5, 1), so the octree would have to move the
    // point, which it cannot do now.
    EXPECT_EQ(PointCloud_SetPoint(c.h, 7, CartesianPoint(-300, 2, 2)), -1);
    _PointCloud_Point back;
    ASSERT_TRUE(PointCloud_GetPoint(c.h, 7, &back));
    // X is still 7, the value of the old record, and not -300.
    EXPECT_EQ(PointComponentValue(back.component[CompX]), 7.0);
    EXPECT_EQ(PointCloud_SetPoint(c.h, -1, CartesianPoint(1, 1, 1)), -1);
    PointCloud_GetMeta(c.h, MetaCounts, sizeof counts, &counts);
    EXPECT_EQ(counts.points, 40u);
}

TEST(Exports, BuildOctreePassesOverNonFiniteCoordinates)
{
    // Non-finite coordinates at the sampled indices of the bounding box and elsewhere: the
    // octree is built from the other points, which the queries find.
    Handle c;
    // The finite points form a grid on the plane x = 2000, ten to a row and 3 apart: index 57
    // would be at y = 21, z = 15.
    for (int i = 0; i < 250; ++i) {
        _PointCloud_Point p = CartesianPoint(2000, float(i % 10) * 3, float(i / 10) * 3);
        if (i == 0 || i == 57)
            p = CartesianPoint(NAN, 0, 0);
        else if (i == 100)
            p = CartesianPoint(INFINITY, 0, 0);
        else if (i == 150)
            SetPointComponentRatio(p.component[CompZ], 1, 0);
        ASSERT_EQ(PointCloud_SetPoint(c.h, -1, p), i);
    }
    ASSERT_TRUE(PointCloud_BuildOctree(c.h, false));
    CloudBoundingBox box{};
    ASSERT_EQ(PointCloud_GetMeta(c.h, MetaBoundingBox, sizeof box, &box), 24u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(std::isfinite(box.minimum[k]) && std::isfinite(box.maximum[k])) << k;
    }
    // Every finite x in the cloud is 2000 but 4000 is expected: the box reported here is not the
    // tightest one around the points.
    EXPECT_FLOAT_EQ(box.maximum[0], 4000);
    // The four records stay stored and readable; only the octree and the coordinate conversion
    // leave them out.
    for (int i : {0, 57, 100, 150}) {
        _PointCloud_Point p;
        ASSERT_TRUE(PointCloud_GetPoint(c.h, i, &p));
        EXPECT_FALSE(c.h->octree->ContainsPoint(i, p)) << i;
        double x, y, z;
        EXPECT_FALSE(PointCloud_GetPointCoords(&p, &x, &y, &z)) << i;
    }
    // Point 1 at (2000, 3, 0) lies at azimuth 0.086 degrees, 0.014 from the direction asked for.
    // Point 2 at 0.172 degrees is farther off, and point 0 has no usable position.
    EXPECT_EQ(PointCloud_GetClosest(c.h, 0.1, 0, 1), 1);
    // The distance to the plane x = 2000 along this direction is 2000 / (cos 0.1° · cos 0.1°),
    // about 2000.006.
    EXPECT_NEAR(PointCloud_GetDepth(c.h, 0.1, 0.1), 2000 / std::cos(0.1 * M_PI / 180) /
                                                         std::cos(0.1 * M_PI / 180), 1.0);
}

TEST(Exports, BuildOctreePostsProgress)
{
    platform::MessageEndpoint window;
    ASSERT_TRUE(window.Create());
    // Handle passes 0 as the last argument, so this test creates its cloud itself to name the
    // receiver of the messages, and has to release it itself.
    CloudHandle* h = PointCloud_Init(L"p.tst", false, false, 0, window.Handle());
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 2500; ++i)
        ASSERT_GE(PointCloud_SetPoint(h, -1, CartesianPoint(float(i % 50), float(i / 50), 1)), 0);
    ASSERT_TRUE(PointCloud_BuildOctree(h, false));
    std::vector<platform::Message> got;
    platform::Message m;
    // Collects until Receive returns false, so that surplus messages would show up in the count as
    // well.
    while (window.Receive(m, 200))
        got.push_back(m);
    // The values are thousandths of the 2500 points: 1000 / 2500 gives 400 and 2000 / 2500 gives
    // 800. No closing message with 1000 is expected.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].wParam, 0u);
    EXPECT_EQ(got[1].wParam, 400u);
    EXPECT_EQ(got[2].wParam, 800u);
    EXPECT_TRUE(PointCloud_DeInit(h));
}

TEST(Exports, PointsThroughOctree)
{
    Handle c(true);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(PointCloud_SetPoint(c.h, -1, CartesianPoint(float(i), float(-i), 7)), i);
    // Moving a point far away updates the octree.
    EXPECT_EQ(PointCloud_SetPoint(c.h, 10, CartesianPoint(-900, 900, -900)), 10);
    EXPECT_EQ(PointCloud_SetPoint(c.h, 11, CartesianPoint(11.0001f, -11, 7)), 11);
    EXPECT_TRUE(PointCloud_IsModified(c.h));
    EXPECT_TRUE(PointCloud_DeletePoint(c.h, 10));
    // Deleting works once per record: the second try fails, as does index 50, one past the last.
    EXPECT_FALSE(PointCloud_DeletePoint(c.h, 10));
    EXPECT_FALSE(PointCloud_DeletePoint(c.h, 50));
    // A deleted index is not free for reuse; replacing it is refused even with a valid point.
    EXPECT_EQ(PointCloud_SetPoint(c.h, 10, CartesianPoint(1, 1, 1)), -1);
    _PointCloud_Point p;
    // A deleted record can still be read, so callers must look at its deleted field; the
    // conversions to coordinates refuse it.
    ASSERT_TRUE(PointCloud_GetPoint(c.h, 10, &p));
    EXPECT_EQ(p.deleted, 1);
    double x, y, z;
    EXPECT_FALSE(PointCloud_GetPointCoords(&p, &x, &y, &z));
    EXPECT_FALSE(PointCloud_GetPointPolCoords(&p, &x, &y, &z));
    ASSERT_TRUE(PointCloud_GetPoint(c.h, 11, &p));
    ASSERT_TRUE(PointCloud_GetPointCoords(&p, &x, &y, &z));
    EXPECT_FLOAT_EQ(float(x), 11.0001f);
}

TEST(Exports, RecordsWithoutPositionAndTheOctree)
{
    // Records without position are stored but have no place in the octree: replacing one
    // by a valid record puts that into the octree, and deleting one succeeds.
    Handle c;
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(PointCloud_SetPoint(c.h, -1, CartesianPoint(1000, float(i), 0)), i);
    _PointCloud_Point invalid = CartesianPoint(1, 2, 3);
    invalid.component[CompZ].present = 0;
    ASSERT_EQ(PointCloud_SetPoint(c.h, -1, invalid), 30);
    ASSERT_EQ(PointCloud_SetPoint(c.h, -1, invalid), 31);
    ASSERT_TRUE(PointCloud_BuildOctree(c.h, false));

    // This point lies at azimuth 180, opposite all the others near azimuth 0, so the query below
    // can find it only if the replacement went into the octree.
    const _PointCloud_Point valid = CartesianPoint(-500, 0, 0);
    EXPECT_EQ(PointCloud_SetPoint(c.h, 30, valid), 30);
    EXPECT_TRUE(c.h->octree->ContainsPoint(30, valid));
    EXPECT_EQ(PointCloud_GetClosest(c.h, 180, 0, 1), 30);
    // Record 31 was never in the octree, and its absence there must not make the deletion fail.
    EXPECT_TRUE(PointCloud_DeletePoint(c.h, 31));
    _PointCloud_Point back;
    ASSERT_TRUE(PointCloud_GetPoint(c.h, 31, &back));
    EXPECT_EQ(back.deleted, 1);
    // A valid record replaced by one without position leaves the octree; the replacement is
    // stored and reported, as appending such a record is.
    EXPECT_EQ(PointCloud_SetPoint(c.h, 5, invalid), 5);
    ASSERT_TRUE(PointCloud_GetPoint(c.h, 5, &back));
    EXPECT_EQ(back.component[CompZ].present, 0);
    // Point 5 lay at 0.286 degrees. Its neighbours at y = 4 and y = 6 are about 0.057 degrees
    // away, outside the radius of 0.01, so -1 shows that the octree no longer holds it.
    EXPECT_EQ(PointCloud_GetClosest(c.h, std::atan2(5.0, 1000.0) * 180 / M_PI, 0, 0.01), -1);
    EXPECT_TRUE(c.h->octree->CheckStructure());
}

TEST(Exports, Triangles)
{
    Handle c;
    TriangleRecord t{17, {0, 1, 2}, 0};
    // The cloud has no points at all, yet the triangle is accepted: its vertex indices are not
    // checked against the point count, nor is the 9 set below.
    EXPECT_EQ(PointCloud_SetTriangle(c.h, -1, t), 0);
    // Only -1 appends; an index beyond the last triangle is refused.
    EXPECT_EQ(PointCloud_SetTriangle(c.h, 3, t), -1);
    t.index[2] = 9;
    EXPECT_EQ(PointCloud_SetTriangle(c.h, 0, t), 0);
    TriangleRecord back{};
    ASSERT_TRUE(PointCloud_GetTriangle(c.h, 0, &back));
    EXPECT_EQ(back.index[2], 9u);
    EXPECT_TRUE(PointCloud_DeleteTriangle(c.h, 0));
    EXPECT_FALSE(PointCloud_DeleteTriangle(c.h, 0));
    EXPECT_FALSE(PointCloud_DeleteTriangle(c.h, 1));
    CloudCounts counts{};
    ASSERT_EQ(PointCloud_GetMeta(c.h, MetaCounts, 8, &counts), 8u);
    // As with points, a deleted triangle keeps its place and is counted.
    EXPECT_EQ(counts.triangles, 1u);
}

TEST(Exports, InitWithoutFileAndSave)
{
    TempFolder dir;
    const std::wstring name = dir.WideFile("none.tst");
    CloudHandle* h = PointCloud_Init(name.c_str(), false, false, 0, 0);
    ASSERT_NE(h, nullptr);
    // Creating the handle must not touch the disk. The file is looked for again only after both
    // PointCloud_Save and PointCloud_DeInit have returned.
    EXPECT_FALSE(ToolExists(dir.File("none.tst")));
    EXPECT_TRUE(PointCloud_Save(h, false, 0));
    EXPECT_TRUE(PointCloud_DeInit(h));
    EXPECT_TRUE(ToolExists(dir.File("none.tst")));
    // Opening a file that does not exist fails.
    EXPECT_EQ(PointCloud_Init(dir.WideFile("missing.tst").c_str(), true, false, 0, 0), nullptr);
}

// The block functions against the loops of single-record calls they stand for: two handles
// get the same records and the same changes, one through the loop, one through the block
// function, with and without an octree; afterwards both hold the same records, counts,
// invalid and deleted counts, template and modified flag (and the octree the same points).
struct BlockCase {
    // Becomes part of the test's name, so it must be unique and consist of letters, digits and
    // underscores, as googletest demands.
    const char* name;
    // Applies to the two clouds compared; the source clouds never have an octree.
    bool octree;
    // What is done to a cloud: through the block functions, or record by record.
    void (*change)(CloudHandle* h, CloudHandle* other, bool block);
};

// Valid and invalid records of two layouts; record 3 is deleted.
void FillMixed(CloudHandle* h)
{
    for (int i = 0; i < 9000; ++i) {
        _PointCloud_Point p = i % 7 == 5 ? PolarPoint(CoordPolarDegrees, float(i % 360), 10.0f, 500.0f + i)
                                         : CartesianPointWithIntensity(float(i), float(-i), 3.0f, 0.5f);
        // Hits records 4, 15, 26 and so on. Record 26 is also polar (26 % 7 = 5), so both layouts
        // occur with the component missing.
        if (i % 11 == 4)
            p.component[CompZ].present = 0;  // invalid
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(PointCloud_SetPoint(h, -1, p), i);
    }
    ASSERT_TRUE(PointCloud_DeletePoint(h, 3));
}

// The result depends only on count and seed, so the loop run and the block run get identical
// records. They carry no intensity, unlike the Cartesian ones of FillMixed, so a replacement also
// changes the layout.
std::vector<_PointCloud_Point> Changed(int count, int seed)
{
    std::vector<_PointCloud_Point> points;
    for (int i = 0; i < count; ++i) {
        _PointCloud_Point p = CartesianPoint(float(seed + i), 7.0f, float(i % 13));
        if (i % 9 == 2)
            p.component[CompY].present = 0;  // invalid
        points.push_back(p);
    }
    return points;
}

// Each change runs once with block false and once with true, on separate clouds. Both branches
// must describe the same operation, and the number expected from the block call is the number of
// records the loop gets stored.
const BlockCase kBlockCases[] = {
    {"Replace", false,
     [](CloudHandle* h, CloudHandle*, bool block) {
         FillMixed(h);
         const std::vector<_PointCloud_Point> points = Changed(6000, 100);
         // The range covers records 2 to 6001. The deleted record 3 is passed over and the rest
         // still replaced, hence 6000 - 1; the loop gets the same effect by ignoring the result of
         // each call.
         if (block)
             EXPECT_EQ(PointCloud_SetPoints(h, 2, points.data(), int32_t(points.size())), 5999);  // 3 is deleted
         else
             for (size_t i = 0; i < points.size(); ++i)
                 PointCloud_SetPoint(h, int32_t(2 + i), points[i]);
     }},
    {"ReplacePastTheEnd", true,
     [](CloudHandle* h, CloudHandle*, bool block) {
         FillMixed(h);
         const std::vector<_PointCloud_Point> points = Changed(40, 5);
         // From 8980 only 20 records remain up to the end at 9000. The other 20 are dropped and
         // not appended.
         if (block)
             EXPECT_EQ(PointCloud_SetPoints(h, 8980, points.data(), int32_t(points.size())), 20);
         else
             for (size_t i = 0; i < points.size(); ++i)
                 PointCloud_SetPoint(h, int32_t(8980 + i), points[i]);
     }},
    {"Append", false,
     [](CloudHandle* h, CloudHandle*, bool block) {
         FillMixed(h);
         std::vector<_PointCloud_Point> points = Changed(5000, 9);
         points[4321].deleted = 1;  // refused: the appends end there
         // Unlike a replacement, an append stops at the first refused record: 0 to 4320 go in,
         // which makes 4321. The loop therefore tests each result in its condition.
         if (block)
             EXPECT_EQ(PointCloud_SetPoints(h, -1, points.data(), int32_t(points.size())), 4321);
         else
             for (size_t i = 0; i < points.size() && PointCloud_SetPoint(h, -1, points[i]) >= 0; ++i) {
             }
     }},
    {"AppendWithOctree", true,
     [](CloudHandle* h, CloudHandle*, bool block) {
         const std::vector<_PointCloud_Point> points = Changed(3000, 1);
         // Records without position (2, 11, 20, ...) count as appended too, although the octree
         // does not take them.
         if (block)
             EXPECT_EQ(PointCloud_SetPoints(h, -1, points.data(), int32_t(points.size())), 3000);
         else
             for (const _PointCloud_Point& p : points)
                 PointCloud_SetPoint(h, -1, p);
     }},
    {"Copy", false,
     [](CloudHandle* h, CloudHandle* other, bool block) {
         FillMixed(other);
         // One record goes in first, so copies land behind existing content and the indices in
         // source and destination differ.
         h->document->SetPoint(-1, CartesianPoint(1, 2, 3));
         if (block) {
             // Records 1 to 8990 are 8990, less the deleted one.
             EXPECT_EQ(PointCloud_CopyPoints(h, other, 1, 8990), 8989);  // 3 is deleted
             EXPECT_EQ(PointCloud_CopyPoints(h, other, 8995, 100), 5);   // to the end
         } else {
             _PointCloud_Point p;
             // Leaves out 8991 to 8994, the gap between the two block copies. Record 3 is read
             // successfully, but appending a record marked as deleted is refused, so it drops out
             // here as well.
             for (int32_t i = 1; i < 9000; ++i)
                 if ((i < 8991 || i >= 8995) && PointCloud_GetPoint(other, i, &p))
                     PointCloud_SetPoint(h, -1, p);
         }
     }},
    {"CopyWithOctree", true,
     [](CloudHandle* h, CloudHandle* other, bool block) {
         FillMixed(other);
         if (block) {
             EXPECT_EQ(PointCloud_CopyPoints(h, other, 0, 9000), 8999);
         } else {
             _PointCloud_Point p;
             for (int32_t i = 0; i < 9000; ++i)
                 if (PointCloud_GetPoint(other, i, &p))
                     PointCloud_SetPoint(h, -1, p);
         }
     }},
};

class BlockFunctions : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockFunctions, DoWhatTheRecordLoopsDo)
{
    // Each run has a source of its own, so nothing the first does to its source can influence the
    // second.
    Handle loop(GetParam().octree), block(GetParam().octree), source1, source2;
    ASSERT_NE(loop.h, nullptr);
    GetParam().change(loop.h, source1.h, false);
    GetParam().change(block.h, source2.h, true);
    uint32_t points[2], triangles[2];
    loop.h->document->GetCounts(points[0], triangles[0]);
    block.h->document->GetCounts(points[1], triangles[1]);
    ASSERT_EQ(points[0], points[1]);
    EXPECT_EQ(loop.h->document->InvalidPointCount(), block.h->document->InvalidPointCount());
    EXPECT_EQ(loop.h->document->DeletedPointCount(), block.h->document->DeletedPointCount());
    EXPECT_EQ(PointCloud_IsModified(loop.h), PointCloud_IsModified(block.h));
    // Zeroed, so that bytes the calls might not write are equal on both sides of the memcmp.
    CloudPointTemplate t[2]{};
    PointCloud_GetMeta(loop.h, MetaPointTemplate, sizeof t[0], &t[0]);
    PointCloud_GetMeta(block.h, MetaPointTemplate, sizeof t[1], &t[1]);
    EXPECT_EQ(std::memcmp(&t[0], &t[1], sizeof t[0]), 0);
    // Reads the block cloud a second time in one call, so the loop below also checks
    // PointCloud_GetPoints against PointCloud_GetPoint.
    std::vector<_PointCloud_Point> all(points[1]);
    ASSERT_TRUE(PointCloud_GetPoints(block.h, 0, int32_t(points[1]), all.data()));
    for (uint32_t i = 0; i < points[0]; ++i) {
        _PointCloud_Point a, b;
        ASSERT_TRUE(PointCloud_GetPoint(loop.h, int32_t(i), &a));
        ASSERT_TRUE(PointCloud_GetPoint(block.h, int32_t(i), &b));
        // Compares whole records byte by byte, which includes the deleted field and components
        // that are not present.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
        ASSERT_EQ(std::memcmp(&all[i], &b, sizeof a), 0) << i;
        if (GetParam().octree) {
            // The two answers are compared with each other and not with true, because records
            // without position are in neither octree.
            ASSERT_EQ(loop.h->octree->ContainsPoint(int32_t(i), a), block.h->octree->ContainsPoint(int32_t(i), b));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockFunctions, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

TEST(Exports, BlockFunctionsRefuse)
{
    Handle c, d;
    // An empty block is a success with 0 records even when the pointer is null; with a count of 1
    // the null pointer is refused below.
    ASSERT_TRUE(PointCloud_SetPoints(c.h, -1, nullptr, 0) == 0);
    const std::vector<_PointCloud_Point> points = Changed(10, 0);
    ASSERT_EQ(PointCloud_SetPoints(c.h, -1, points.data(), 10), 10);
    // One element more than the cloud holds, so the refusal of records 1 to 10 is due to the
    // cloud's end and not to the buffer.
    std::vector<_PointCloud_Point> out(11);
    EXPECT_FALSE(PointCloud_GetPoints(c.h, 1, 10, out.data()));  // beyond the cloud
    EXPECT_FALSE(PointCloud_GetPoints(c.h, -1, 1, out.data()));
    EXPECT_FALSE(PointCloud_GetPoints(nullptr, 0, 1, out.data()));
    EXPECT_TRUE(PointCloud_GetPoints(c.h, 10, 0, out.data()));
    EXPECT_EQ(PointCloud_SetPoints(c.h, 11, points.data(), 1), -1);  // beyond the cloud
    EXPECT_EQ(PointCloud_SetPoints(c.h, 0, points.data(), -1), -1);
    EXPECT_EQ(PointCloud_SetPoints(c.h, 0, nullptr, 1), -1);
    EXPECT_EQ(PointCloud_SetPoints(nullptr, 0, points.data(), 1), -1);
    // Starting exactly at the end is allowed but replaces nothing, and the record is not appended;
    // starting one further gave -1 above.
    EXPECT_EQ(PointCloud_SetPoints(c.h, 10, points.data(), 1), 0);
    // A handle of another module (its module field names another one) is refused whole.
    CloudHandle foreign = *c.h;
    foreign.module = &foreign;
    EXPECT_EQ(PointCloud_CopyPoints(d.h, &foreign, 0, 10), -1);
    EXPECT_EQ(PointCloud_CopyPoints(&foreign, c.h, 0, 10), -1);
    EXPECT_EQ(PointCloud_CopyPoints(d.h, c.h, -1, 10), -1);
    EXPECT_EQ(PointCloud_CopyPoints(d.h, nullptr, 0, 10), -1);
    uint32_t points0 = 0, triangles = 0;
    // After all the refusals d is still empty: none of them copied a part first.
    d.h->document->GetCounts(points0, triangles);
    EXPECT_EQ(points0, 0u);
    EXPECT_EQ(PointCloud_CopyPoints(d.h, c.h, 8, 10), 2);
    // A start beyond the source's end gives 0 here, whereas PointCloud_SetPoints answers such a
    // start with -1.
    EXPECT_EQ(PointCloud_CopyPoints(d.h, c.h, 20, 10), 0);
}

// The extension selects the module to load, and why is a piece of text that the reason must
// contain. The version cases show that a lower minor number (1.0) is refused just like another
// major number (2.1).
struct FakeCase {
    const wchar_t* extension;
    const char* why;
};

class Binder : public ::testing::TestWithParam<FakeCase> {};

TEST_P(Binder, RefusesBadModules)
{
    CloudModuleProbe probe;
    EXPECT_FALSE(probe.Load(GetParam().extension));
    EXPECT_NE(probe.Why().find(GetParam().why), std::string::npos) << probe.Why();
    // After a refusal the function table must not offer Init, so a caller cannot go on with a
    // partly bound module.
    EXPECT_EQ(probe.Functions().Init, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fakes, Binder,
                         ::testing::Values(FakeCase{L"fakev10", "1.0"},
                                           FakeCase{L"fakev21", "2.1"},
                                           FakeCase{L"fakemissing", "PointCloud_GetMeta"},
                                           FakeCase{L"absent", "missing"},
                                           FakeCase{L"../x", "refused"}),
                         [](const ::testing::TestParamInfo<FakeCase>& info) {
                             // Numbers serve as names because an extension such as ../x has
                             // characters that googletest does not allow in a test name.
                             return std::to_string(info.index);
                         });

}  // namespace
