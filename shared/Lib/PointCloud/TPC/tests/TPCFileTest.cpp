// The native format: exact header bytes, round trips with and without octree, grid, area
// and orientation, batch edges, damaged and hostile files, and the intensity bitmap read back
// by ImageMagick.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CloudTestUtil.h"
#include "Octree.h"
#include "PointCloud/PointCloudInterface.h"
#include "TPCFile.h"

#include "CloudExports.h"

namespace {

// At most n bytes are taken, so a file shorter than the expected header fails the comparison
// instead of being read past its end.
std::string Text(const std::vector<uint8_t>& bytes, size_t n)
{
    return std::string(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
}

// Takes a std::string, so binary content with zero bytes in it survives; a plain literal ends at
// its first zero.
std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Holds the folder and the helpers shared by the tests. Handles are not tracked here: each test
// closes with PointCloud_DeInit what it created or opened.
class TPC : public ::testing::Test {
protected:
    CloudHandle* Create(const std::string& name, bool octree = false)
    {
        CloudHandle* h = PointCloud_Init(dir.WideFile(name).c_str(), false, octree, 0, 0);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so work
        // in void functions only.
        EXPECT_NE(h, nullptr);
        return h;
    }
    // The result goes back unchecked, since the tests with damaged files expect null here.
    CloudHandle* Open(const std::string& name, bool octree = false)
    {
        return PointCloud_Init(dir.WideFile(name).c_str(), true, octree, 0, 0);
    }
    // Appends count random points. Each append must return its own loop index, so the cloud has to
    // be empty before the call. The fixed seed repeats the same points on every run, and
    // coordinates within 3000 of zero fit an octree of edge 8192 around the origin, which reaches
    // 4096 each way.
    void Fill(CloudHandle* h, int count, uint32_t seed = 1)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> c(-3000, 3000);
        for (int i = 0; i < count; ++i) {
            _PointCloud_Point p = CartesianPointWithIntensity(c(rng), c(rng), c(rng), 0.5f);
            SetPointComponentRatio(p.component[CompRed], int32_t(rng() % 256), 255);
            ASSERT_EQ(PointCloud_SetPoint(h, -1, p), i);
        }
    }
    uint32_t Count(CloudHandle* h)
    {
        // Zeroed first, so a query that fills nothing reads as 0 points.
        CloudCounts c{};
        PointCloud_GetMeta(h, MetaCounts, sizeof c, &c);
        return c.points;
    }
    // Compares whole records byte by byte: value kinds, presence and the deleted mark must match
    // as well as the coordinates, and no rounding is tolerated.
    void ExpectSamePoints(CloudHandle* a, CloudHandle* b)
    {
        ASSERT_EQ(Count(a), Count(b));
        for (uint32_t i = 0; i < Count(a); ++i) {
            _PointCloud_Point p, q;
            ASSERT_TRUE(PointCloud_GetPoint(a, int32_t(i), &p));
            ASSERT_TRUE(PointCloud_GetPoint(b, int32_t(i), &q));
            ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0) << i;
        }
    }
    TempFolder dir;
};

TEST_F(TPC, FileFormatTexts)
{
    // The first call passes no buffers and only asks for the lengths, which include the closing
    // zero: 35 characters of description make 36, and "tpc" makes 4.
    uint32_t dl = 0, el = 0;
    PointCloud_FileFormat(nullptr, &dl, nullptr, &el);
    EXPECT_EQ(dl, 36u);
    EXPECT_EQ(el, 4u);
    std::vector<wchar_t> d(dl), e(el);
    PointCloud_FileFormat(d.data(), &dl, e.data(), &el);
    EXPECT_EQ(std::wstring(d.data()), L"Terrestrial Point Cloud file format");
    EXPECT_EQ(std::wstring(e.data()), L"tpc");
}

TEST_F(TPC, MinimalHeaderBytes)
{
    CloudHandle* h = Create("a.tpc");
    Fill(h, 2);
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    EXPECT_FALSE(PointCloud_IsModified(h));
    PointCloud_DeInit(h);
    const std::vector<uint8_t> file = ReadFileBytes(dir.File("a.tpc"));
    const std::string header = "tpc\r\npoints number 2\r\npoints invalid 0\r\nend_header\r\n";
    // The header has 5 + 17 + 18 + 12 = 52 bytes and two records add 152, so the file has 204
    // bytes. With no grid, area or octree set, none of their lines may appear.
    ASSERT_EQ(file.size(), header.size() + 2 * 76);
    EXPECT_EQ(Text(file, header.size()), header);
}

TEST_F(TPC, FullHeaderBytesAndRoundTrip)
{
    CloudHandle* h = Create("b.tpc", true);
    Fill(h, 20);
    _PointCloud_Point invalid = CartesianPoint(1, 2, 3);
    // Without its Z component the point has no full position, which is what makes the header say
    // "points invalid 1".
    invalid.component[CompZ].present = 0;
    ASSERT_EQ(PointCloud_SetPoint(h, -1, invalid), 20);  // stored, with no place in the octree
    // 7 columns of 3 rows match the 21 points stored so far.
    const CloudGrid grid{7, 3, 1, 5};
    // These angles are exact with three decimals, so the text form of the header loses nothing.
    const CloudArea area{0.5, 359.25, -45.125, 90.0, 1};
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaGrid, &grid, sizeof grid));
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaArea, &area, sizeof area));
    ASSERT_TRUE(PointCloud_Save(h, true, 0));
    const std::vector<uint8_t> file = ReadFileBytes(dir.File("b.tpc"));
    const std::string expected =
        "tpc\r\npoints number 21\r\npoints invalid 1\r\npoints grid 7 3\r\n"
        "points orientation 5\r\npoints area 0.500 359.250 -45.125 90.000\r\n"
        "octree offset root 0\r\noctree offset free -1\r\noctree center 0.000 0.000 0.000\r\n"
        "octree length 8192.000\r\nend_header\r\n";
    EXPECT_EQ(Text(file, expected.size()), expected);
    // What follows the 21 records is the node block: at least one node of 65 bytes, and a whole
    // number of them.
    ASSERT_GE(file.size(), expected.size() + 21 * 76 + 65);
    EXPECT_EQ((file.size() - expected.size() - 21 * 76) % 65, 0u);

    // All four octree lines are in the header, so this load takes the nodes from the file and does
    // not insert the points again.
    CloudHandle* back = Open("b.tpc", true);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(PointCloud_IsOctree(back));
    EXPECT_FALSE(PointCloud_IsModified(back));
    ExpectSamePoints(h, back);
    CloudGrid g{};
    CloudArea a{};
    PointCloud_GetMeta(back, MetaGrid, sizeof g, &g);
    PointCloud_GetMeta(back, MetaArea, sizeof a, &a);
    EXPECT_EQ(g.columns, 7u);
    EXPECT_EQ(g.rows, 3u);
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.orientation, 5);
    EXPECT_EQ(a.lastElevation, 90.0);
    EXPECT_EQ(a.valid, 1);
    // Equal root, free head and node count show that the nodes kept their numbers, which a tree
    // rebuilt from the points need not do.
    EXPECT_EQ(back->octree->Root(), h->octree->Root());
    EXPECT_EQ(back->octree->FreeHead(), h->octree->FreeHead());
    EXPECT_EQ(back->octree->EdgeLength(), h->octree->EdgeLength());
    EXPECT_EQ(back->octree->NodeCount(), h->octree->NodeCount());
    // The restored octree answers like the one it was saved from.
    for (int i = 0; i < 20; ++i) {
        _PointCloud_Point p;
        ASSERT_TRUE(PointCloud_GetPoint(back, i, &p));
        EXPECT_TRUE(back->octree->ContainsPoint(i, p)) << i;
    }
    EXPECT_EQ(PointCloud_GetClosest(back, 0, 0, 180), PointCloud_GetClosest(h, 0, 0, 180));

    // Without asking for an octree the node block is ignored.
    CloudHandle* plain = Open("b.tpc", false);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(PointCloud_IsOctree(plain));
    ExpectSamePoints(h, plain);
    PointCloud_DeInit(plain);
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

TEST_F(TPC, StoredFreeListIsRestoredAndReused)
{
    // Moving a point out of its leaf frees nodes; the free list is saved and, after loading,
    // new nodes come from it before the store grows.
    CloudHandle* h = Create("f.tpc", true);
    // A lone point in the negative corner, followed by 17 points crowded around (20, 20, 20) to
    // (30, 30, 30), forces the tree to split on the positive side.
    ASSERT_EQ(PointCloud_SetPoint(h, -1, CartesianPoint(-5, -5, -5)), 0);
    for (int i = 1; i <= 16; ++i)
        ASSERT_EQ(PointCloud_SetPoint(h, -1, CartesianPoint(20 + 0.1f * i, 20, 20)), i);
    ASSERT_EQ(PointCloud_SetPoint(h, -1, CartesianPoint(30, 30, 30)), 17);
    // Writing to index 17 instead of -1 replaces the point, so the tree has to take it out at (30,
    // 30, 30) and insert it at (-6, -6, -6). The next line makes sure that this really freed
    // nodes; otherwise the test would prove nothing.
    ASSERT_EQ(PointCloud_SetPoint(h, 17, CartesianPoint(-6, -6, -6)), 17);
    ASSERT_NE(h->octree->FreeHead(), kNoNode);
    ASSERT_TRUE(PointCloud_Save(h, true, 0));
    // The free line comes fifth in the header, well within the first 200 bytes, so the binary
    // records need not be searched.
    const std::string header = Text(ReadFileBytes(dir.File("f.tpc")), 200);
    EXPECT_NE(header.find("octree offset free " + std::to_string(h->octree->FreeHead()) + "\r\n"),
              std::string::npos)
        << header;

    CloudHandle* back = Open("f.tpc", true);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->octree->FreeHead(), h->octree->FreeHead());
    EXPECT_EQ(back->octree->Root(), h->octree->Root());
    const uint64_t nodes = back->octree->NodeCount();
    EXPECT_EQ(nodes, h->octree->NodeCount());
    // Placing this point needs new nodes. An unchanged node count together with an emptied free
    // list shows that they came from the list: had the store grown, the count would have risen,
    // and had no node been needed, the list would still have a head.
    ASSERT_EQ(PointCloud_SetPoint(back, -1, CartesianPoint(30, 30, 31)), 18);
    EXPECT_EQ(back->octree->NodeCount(), nodes);
    EXPECT_EQ(back->octree->FreeHead(), kNoNode);
    EXPECT_TRUE(back->octree->CheckStructure());
    for (int i = 0; i <= 18; ++i) {
        _PointCloud_Point p;
        ASSERT_TRUE(PointCloud_GetPoint(back, i, &p));
        EXPECT_TRUE(back->octree->ContainsPoint(i, p)) << i;
    }
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

TEST_F(TPC, LoadingWithOctreeBuildsOneWhenNoneStored)
{
    CloudHandle* h = Create("c.tpc");
    Fill(h, 300);
    // The flag asks for the octree, but this cloud was created without one, so the file has no
    // octree lines and the next load has to insert the 300 records one by one.
    ASSERT_TRUE(PointCloud_Save(h, true, 0));  // no octree to write
    CloudHandle* back = Open("c.tpc", true);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(PointCloud_IsOctree(back));
    // Steps of 13 sample 24 of the points, the last one being 299.
    for (int i = 0; i < 300; i += 13) {
        _PointCloud_Point p;
        ASSERT_TRUE(PointCloud_GetPoint(back, i, &p));
        EXPECT_TRUE(back->octree->ContainsPoint(i, p));
    }
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

TEST_F(TPC, DeletedPointsAreDroppedAndOctreeLeftOut)
{
    // The cloud has an octree and the save asks for it, so the missing octree lines below are due
    // to the deletions alone.
    CloudHandle* h = Create("d.tpc", true);
    Fill(h, 10);
    ASSERT_TRUE(PointCloud_DeletePoint(h, 2));
    ASSERT_TRUE(PointCloud_DeletePoint(h, 7));
    ASSERT_TRUE(PointCloud_Save(h, true, 0));
    const std::vector<uint8_t> file = ReadFileBytes(dir.File("d.tpc"));
    const std::string header = "tpc\r\npoints number 8\r\npoints invalid 0\r\nend_header\r\n";
    EXPECT_EQ(Text(file, header.size()), header);
    EXPECT_EQ(file.size(), header.size() + 8 * 76);
    CloudHandle* back = Open("d.tpc", true);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Count(back), 8u);
    _PointCloud_Point p, q;
    // Records 2 and 7 are gone, so old number 8 moves down by two and becomes 6. The rebuilt
    // octree must know the point by its new number.
    ASSERT_TRUE(PointCloud_GetPoint(h, 8, &p));
    ASSERT_TRUE(PointCloud_GetPoint(back, 6, &q));
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
    EXPECT_TRUE(back->octree->ContainsPoint(6, q));
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

TEST_F(TPC, DeletedPointsKeepTheirPlacesInAGrid)
{
    // A grid addresses point c x rows + r: with a grid a deleted record stays in its place as
    // a record without components, counted among the invalid ones, so the grid still holds.
    CloudHandle* h = Create("g.tpc");
    Fill(h, 6);
    _PointCloud_Point invalid = CartesianPointWithIntensity(1, 2, 3, 0.5f);
    invalid.component[CompRange].present = 0;
    // Replaces a valid point with an invalid one, so one invalid record exists before anything is
    // deleted.
    ASSERT_EQ(PointCloud_SetPoint(h, 4, invalid), 4);
    const CloudGrid grid{3, 2, 1, 1};
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaGrid, &grid, sizeof grid));
    ASSERT_TRUE(PointCloud_DeletePoint(h, 1));
    ASSERT_TRUE(PointCloud_DeletePoint(h, 4));  // an invalid record deleted: counted once
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    const std::vector<uint8_t> file = ReadFileBytes(dir.File("g.tpc"));
    // The saver adds the deleted records to the invalid ones when there is a grid. Points 1 and 4
    // make 2; if point 4 still counted as invalid after its deletion, the line would say 3.
    const std::string header =
        "tpc\r\npoints number 6\r\npoints invalid 2\r\npoints grid 3 2\r\npoints orientation 1\r\n"
        "end_header\r\n";
    EXPECT_EQ(Text(file, header.size()), header);
    EXPECT_EQ(file.size(), header.size() + 6 * 76);

    CloudHandle* back = Open("g.tpc");
    ASSERT_NE(back, nullptr);
    CloudGrid g{};
    PointCloud_GetMeta(back, MetaGrid, sizeof g, &g);
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.columns, 3u);
    EXPECT_EQ(g.rows, 2u);
    EXPECT_EQ(Count(back), 6u);
    for (int32_t i = 0; i < 6; ++i) {
        _PointCloud_Point p, q;
        ASSERT_TRUE(PointCloud_GetPoint(h, i, &p));
        ASSERT_TRUE(PointCloud_GetPoint(back, i, &q));
        // The saver clears the deleted mark, so a loaded cloud holds ordinary records that merely
        // lack components.
        EXPECT_EQ(q.deleted, 0);
        if (i == 1 || i == 4) {
            // No component at all, so no position either.
            for (int k = 0; k < CompCount; ++k)
                EXPECT_EQ(q.component[k].present, 0) << i << " " << k;
            double x, y, z;
            EXPECT_FALSE(PointCloud_GetPointCoords(&q, &x, &y, &z));
        } else {
            // The other points kept both their bytes and their numbers; a record dropped at 1
            // would have shifted all those after it.
            EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << i;
        }
    }
    PointCloud_DeInit(back);

    // Loaded and saved again, it gives the same file.
    std::filesystem::copy_file(dir.File("g.tpc"), dir.File("again.tpc"));
    back = Open("again.tpc");
    ASSERT_NE(back, nullptr);
    _PointCloud_Point first;
    ASSERT_TRUE(PointCloud_GetPoint(back, 0, &first));
    ASSERT_EQ(PointCloud_SetPoint(back, 0, first), 0);  // marks it modified
    ASSERT_TRUE(PointCloud_Save(back, false, 0));
    // The loader takes the invalid count of 2 from the header and finds no deleted records, so the
    // second save adds nothing to it and writes the same bytes.
    EXPECT_EQ(ReadFileBytes(dir.File("again.tpc")), file);
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

// Inherits the helpers of the plain fixture and adds the number of points as a parameter.
class TPCBatches : public TPC, public ::testing::WithParamInterface<int> {};

TEST_P(TPCBatches, RoundTripAcrossBatchEdge)
{
    CloudHandle* h = Create("e.tpc");
    Fill(h, GetParam(), 3);
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    CloudHandle* back = Open("e.tpc");
    ASSERT_NE(back, nullptr);
    ExpectSamePoints(h, back);
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

// Records are read and written in batches of 13797. That count fills exactly one batch, 13798
// leaves a second batch with a single record, and 0 gives a file that is only a header.
INSTANTIATE_TEST_SUITE_P(Counts, TPCBatches, ::testing::Values(0, 13797, 13798));

// One header text and whether it must load; the table holds good headers as well as bad ones. The
// name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
struct BadHeader {
    const char* name;
    const char* text;
    bool loads;
};

class TPCHeaders : public TPC, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(TPCHeaders, Parse)
{
    const BadHeader& c = GetParam();
    WriteFileBytes(dir.File("h.tpc"), Bytes(c.text));
    // Opened without an octree, so only the header and the number of records decide the result.
    CloudHandle* h = Open("h.tpc");
    EXPECT_EQ(h != nullptr, c.loads);
    // For a refused header this passes null.
    PointCloud_DeInit(h);
}

// The last word of a line keeps its line end, which decides several cases. "points number" without
// a value ends in the word "number\n", which matches no known word. The blank line becomes the
// single word "\n" and is refused likewise. HugeNumber exceeds 32 bits and fails while parsing,
// whereas 4294967295 still fits and fails only when the first batch comes up short. A missing
// end_header is accepted, because the end of the file also ends the header.
const BadHeader kHeaders[] = {
    {"Plain", "tpc\r\npoints number 0\r\nend_header\r\n", true},
    {"LfLineEnds", "tpc\npoints number 0\npoints grid 3 2\nend_header\n", true},
    {"NoEndHeader", "tpc\r\npoints number 0\r\n", true},
    {"BlankLine", "tpc\r\n   \r\npoints number 0\r\nend_header\r\n", false},
    {"UpperCaseTag", "TPC\r\npoints number 0\r\nend_header\r\n", false},
    {"BlankAfterTag", "tpc \r\npoints number 0\r\nend_header\r\n", false},
    {"UnknownPointsWord", "tpc\r\npoints colour 3\r\nend_header\r\n", false},
    {"UnknownFirstWord", "tpc\r\nscanner 3\r\nend_header\r\n", false},
    {"MissingNumber", "tpc\r\npoints number\r\nend_header\r\n", false},
    {"BadNumber", "tpc\r\npoints number abc\r\nend_header\r\n", false},
    {"HugeNumber", "tpc\r\npoints number 99999999999\r\nend_header\r\n", false},
    {"MissingRows", "tpc\r\npoints grid 3\r\nend_header\r\n", false},
    {"MissingArea", "tpc\r\npoints area 1 2 3\r\nend_header\r\n", false},
    {"UnknownOctreeWord", "tpc\r\noctree depth 3\r\nend_header\r\n", false},
    {"MissingRoot", "tpc\r\noctree offset root\r\nend_header\r\n", false},
    {"ShortFile", "tpc\r\npoints number 2\r\nend_header\r\n", false},
    {"HugeCountShortFile", "tpc\r\npoints number 4294967295\r\nend_header\r\n", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Headers, TPCHeaders, ::testing::ValuesIn(kHeaders),
                         [](const ::testing::TestParamInfo<BadHeader>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TPC, OrientationLine)
{
    struct Case {
        const char* lines;  // orientation lines after "points grid 2 2"
        uint8_t orientation;
    };
    // Codes outside 1 to 7 and words that are no number give 0 without failing the load, unlike
    // the other number lines. The blank after "orientation" matters in the last two cases: it
    // makes the line end a word of its own, which reads as a missing code. Without it the word
    // would be "orientation\n" and the load would fail.
    const Case cases[] = {
        {"points orientation 9\r\n", 0},
        {"points orientation 7\r\n", 7},
        {"points orientation 0\r\n", 0},
        {"points orientation -3\r\n", 0},
        {"points orientation x\r\n", 0},
        // A missing code leaves the one read before.
        {"points orientation 4\r\npoints orientation \r\n", 4},
        {"points orientation 6\r\npoints orientation   \n", 6},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir.File("o.tpc"),
                       Bytes(std::string("tpc\r\npoints number 0\r\npoints grid 2 2\r\n") +
                             c.lines + "end_header\r\n"));
        CloudHandle* h = Open("o.tpc");
        ASSERT_NE(h, nullptr) << c.lines;
        CloudGrid g{};
        PointCloud_GetMeta(h, MetaGrid, sizeof g, &g);
        EXPECT_EQ(g.orientation, c.orientation) << c.lines;
        EXPECT_EQ(g.valid, 1);
        PointCloud_DeInit(h);
    }
}

TEST_F(TPC, TruncatedRecordIsALoadFailure)
{
    CloudHandle* h = Create("t.tpc");
    Fill(h, 5);
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    std::vector<uint8_t> file = ReadFileBytes(dir.File("t.tpc"));
    ASSERT_GT(file.size(), 10u);
    // Ten bytes less leave four whole records and part of the fifth. The loader counts whole
    // records only, gets 4 where the header promises 5 and refuses the file.
    file.erase(file.end() - 10, file.end());
    WriteFileBytes(dir.File("t.tpc"), file);
    EXPECT_EQ(Open("t.tpc"), nullptr);
}

// Damaged node blocks: root or free head outside the nodes, links that loop back.
TEST_F(TPC, DamagedNodeBlocksAreRefused)
{
    CloudHandle* h = Create("n.tpc", true);
    Fill(h, 40);
    ASSERT_TRUE(PointCloud_Save(h, true, 0));
    PointCloud_DeInit(h);
    const std::vector<uint8_t> good = ReadFileBytes(dir.File("n.tpc"));
    const std::string text(good.begin(), good.end());
    // Swaps the first match in a copy of the whole file. The new text may differ in length,
    // because the records are found by where the header ends and not by a fixed offset.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = text;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos);
        s.replace(at, from.size(), to);
        return Bytes(s);
    };
    struct Case {
        std::vector<uint8_t> bytes;
        const char* what;
    };
    // The negative root is a valid number for the header parser, so it is the node check that has
    // to refuse it once it has become a huge unsigned value.
    std::vector<Case> cases = {
        {replaced("offset root 0", "offset root 9999"), "root outside"},
        {replaced("offset root 0", "offset root -5"), "negative root"},
        {replaced("offset free -1", "offset free 77777"), "free head outside"},
        {replaced("octree length 8192.000", "octree length 0"), "zero edge"},
    };
    // A root whose first child points back at the root.
    std::vector<uint8_t> loop = good;
    // The nodes start after the 12 bytes of the end_header line and 40 records of 76 bytes. The
    // root has number 0, so its node is the first one there.
    const size_t nodes = text.find("end_header\r\n") + 12 + 40 * 76;
    ASSERT_EQ(loop[nodes], 0);  // the root is an inner node
    // A node is one leading byte and eight links of 8 bytes. Zeroing the links makes every child
    // of the root the root itself, so a walk without a limit would never end.
    for (int i = 0; i < 8; ++i)
        std::memset(&loop[nodes + 1 + 8 * i], 0, 8);
    cases.push_back({loop, "child loops to the root"});
    // A chain of 2000 inner nodes, each the only child of the one before.
    {
        // With zero points the node block follows the header directly, and only the shape of the
        // tree can be at fault.
        const std::string head = "tpc\r\npoints number 0\r\noctree offset root 0\r\n"
                                 "octree offset free -1\r\noctree center 0 0 0\r\n"
                                 "octree length 1024\r\nend_header\r\n";
        std::vector<uint8_t> chain = Bytes(head);
        for (uint64_t i = 0; i < 2000; ++i) {
            uint8_t node[65];
            // Filling with 0xFF sets all eight links to -1; the first link is then overwritten in
            // every node but the last.
            std::memset(node, 0xFF, sizeof node);
            // The last node has no child and gets 0x80 in place of the 0 that marks an inner node.
            node[0] = i + 1 < 2000 ? 0 : 0x80;
            if (i + 1 < 2000) {
                const uint64_t next = i + 1;
                std::memcpy(node + 1, &next, 8);
            }
            chain.insert(chain.end(), node, node + 65);
        }
        cases.push_back({chain, "chain deeper than any octree"});
    }
    for (const Case& c : cases) {
        // Every case reuses the same file name, so both handles are closed before the next round
        // writes it.
        WriteFileBytes(dir.File("bad.tpc"), c.bytes);
        CloudHandle* bad = Open("bad.tpc", true);
        EXPECT_EQ(bad, nullptr) << c.what;
        PointCloud_DeInit(bad);
        // Without an octree the records still load.
        CloudHandle* plain = Open("bad.tpc", false);
        // The octree lines still parse as numbers, and without an octree the loader stops after
        // the records, so the damage is never looked at.
        EXPECT_NE(plain, nullptr) << c.what;
        PointCloud_DeInit(plain);
    }
}

TEST_F(TPC, SaveIntoMissingFolderFails)
{
    CloudHandle* h = PointCloud_Init(dir.WideFile("nofolder/keep.tpc").c_str(), false, false, 0, 0);
    // Creating a cloud does not need the folder; only the save has to open a file there.
    ASSERT_NE(h, nullptr);
    Fill(h, 3);
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
}

// Every header value must read back: an area that is not finite or too long for the
// loader's line buffer (255 characters with the line end) refuses the save, which keeps the
// old file and the document's modified flag; an area just short of the limit saves and loads.
TEST_F(TPC, HeaderValuesThatCannotBeReadBackRefuseTheSave)
{
    CloudHandle* h = Create("area.tpc");
    Fill(h, 5);
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    const std::vector<uint8_t> saved = ReadFileBytes(dir.File("area.tpc"));
    // 9.99e54 prints as 55 digits, a point and 3 decimals, 59 characters, or 60 with a minus sign.
    // Two of each make 238; "points area ", three blanks and CR LF add 17, which gives 255. With
    // 1e55 each number is one digit longer, so the line grows to 259 and is refused.
    const double longest = 9.99e54;  // "points area" and four of these: 255 characters with CR LF
    struct Area {
        double value;
        // Tells both whether the save succeeds and whether the file then loads. The one good value
        // must stay last: its save replaces the file that the refused ones are compared with.
        bool loads;
    } areas[] = {{NAN, false}, {INFINITY, false}, {-INFINITY, false}, {1e300, false},
                 {1e55, false}, {longest, true}};
    for (const Area& a : areas) {
        SCOPED_TRACE(a.value);
        const CloudArea area{a.value, -a.value, a.value, -a.value, 1};
        ASSERT_TRUE(PointCloud_SetMeta(h, MetaArea, &area, sizeof area));
        _PointCloud_Point p = CartesianPoint(1, 2, 3);
        // Marks the cloud as modified, so the flag checked below shows whether the save went
        // through.
        ASSERT_GE(PointCloud_SetPoint(h, 0, p), 0);
        EXPECT_EQ(PointCloud_Save(h, false, 0), a.loads);
        EXPECT_EQ(PointCloud_IsModified(h), !a.loads);
        if (!a.loads) {
            EXPECT_EQ(ReadFileBytes(dir.File("area.tpc")), saved);
            const auto entries = std::distance(std::filesystem::directory_iterator(dir.Path()),
                                               std::filesystem::directory_iterator());
            EXPECT_EQ(entries, 1);  // no temporary file was left
            continue;
        }
        CloudHandle* back = Open("area.tpc");
        ASSERT_NE(back, nullptr);
        CloudArea got{};
        ASSERT_EQ(PointCloud_GetMeta(back, MetaArea, sizeof got, &got), sizeof got);
        // Exact equality holds because the header writes out every digit of so large a number.
        EXPECT_EQ(got.firstAzimuth, a.value);
        PointCloud_DeInit(back);
    }
    PointCloud_DeInit(h);
}

// Saving, loading with an octree built from the records, and the bitmap post their per mille
// to the notify window (at most one message per 500 ms of the module).
TEST_F(TPC, ProgressMessages)
{
    platform::MessageEndpoint window;
    ASSERT_TRUE(window.Create()) << window.LastError();
    // Collects all waiting messages, checks each one and tells whether there was at least one.
    // Their number is not checked, as it depends on how long the phase ran.
    const auto received = [&window] {
        std::vector<platform::Message> got;
        platform::Message m;
        while (window.Receive(m, 100))
            got.push_back(m);
        bool any = false;
        for (const platform::Message& g : got) {
            EXPECT_EQ(g.message, WM_CLOUD_PROGRESS);
            EXPECT_LE(g.wParam, 1000u);
            EXPECT_EQ(g.lParam, 0);
            any = true;
        }
        // The next phase must not fall into this one's 500 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        return any;
    };
    // The limit belongs to the module and not to the cloud, so a message from an earlier test
    // could still hold back the first one here.
    std::this_thread::sleep_for(std::chrono::milliseconds(510));
    const std::wstring name = dir.WideFile("p.tpc");
    CloudHandle* h = PointCloud_Init(name.c_str(), false, false, 0, window.Handle());
    ASSERT_NE(h, nullptr);
    // Progress is posted only from 1024 steps on. 3000 points give 3000 / 1024 = 2, so every
    // second record is a chance to post, both in the save and in the 60 by 50 bitmap.
    for (uint32_t i = 0; i < 3000; ++i)
        ASSERT_EQ(PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(float(i), 1, 2, 0.5f)),
                  int32_t(i));
    const CloudGrid grid{60, 50, 1, 0};
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaGrid, &grid, sizeof grid));
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    EXPECT_TRUE(received()) << "save";
    ASSERT_TRUE(PointCloud_ExportBitmap(h, dir.WideFile("p.bmp").c_str(), false));
    EXPECT_TRUE(received()) << "bitmap";
    // The octree is needed here: reading 3000 records alone is one batch and thus one step, which
    // posts nothing, while inserting them brings the total to 3001.
    CloudHandle* back = PointCloud_Init(name.c_str(), true, true, 0, window.Handle());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(received()) << "load";
    PointCloud_DeInit(back);
    PointCloud_DeInit(h);
}

// ---- intensity bitmap ------------------------------------------------------------------

CloudHandle* GridCloud(TempFolder& dir, uint32_t columns, uint32_t rows)
{
    CloudHandle* h = PointCloud_Init(dir.WideFile("g.tpc").c_str(), false, false, 0, 0);
    // Columns outside and rows inside store point (c, r) at index c x rows + r, the place where
    // the bitmap export looks for it.
    for (uint32_t c = 0; c < columns; ++c) {
        for (uint32_t r = 0; r < rows; ++r) {
            _PointCloud_Point p = CartesianPoint(float(c), float(r), 1);
            // Gives every cell its own grey, from 5 to 95 in a 3 by 2 grid, so a swapped row or
            // column shows. Larger grids must keep this within 255.
            const uint32_t v = 40 * c + 10 * r + 5;
            // Even rows store a float and odd rows a fraction, so both ways of computing the grey
            // are used. The export cuts off decimals, and the added 1e-4, about 0.03 of a grey
            // step, keeps a rounded 44.99999 from becoming 44 instead of 45.
            if (r % 2 == 0)
                SetPointComponentFloat(p.component[CompIntensity], float(v) / 255.0f + 1e-4f);
            else
                SetPointComponentRatio(p.component[CompIntensity], int32_t(v), 255);
            PointCloud_SetPoint(h, -1, p);
        }
    }
    const CloudGrid grid{columns, rows, 1, 0};
    PointCloud_SetMeta(h, MetaGrid, &grid, sizeof grid);
    return h;
}

TEST_F(TPC, BitmapBytes)
{
    CloudHandle* h = GridCloud(dir, 3, 2);
    ASSERT_TRUE(PointCloud_ExportBitmap(h, dir.WideFile("i.bmp").c_str(), false));
    const std::vector<uint8_t> bmp = ReadFileBytes(dir.File("i.bmp"));
    // Three pixels take 9 bytes, padded to 12 per row; two rows and the 54 header bytes make 78.
    ASSERT_EQ(bmp.size(), 78u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(bmp[2], 78);
    EXPECT_EQ(bmp[10], 54);
    EXPECT_EQ(bmp[14], 40);
    EXPECT_EQ(bmp[18], 3);
    // The height is stored negative, which in a bitmap means that the top row comes first. The
    // highest byte is shifted as unsigned, since a set top bit would not fit a signed int.
    const int32_t height = int32_t(bmp[22] | bmp[23] << 8 | bmp[24] << 16 | uint32_t(bmp[25]) << 24);
    EXPECT_EQ(height, -2);
    EXPECT_EQ(bmp[28], 24);
    // Row 0: columns 0..2 give 5, 45, 85; row 1: 15, 55, 95; three zero pad bytes each.
    const uint8_t rows[2][12] = {{5, 5, 5, 45, 45, 45, 85, 85, 85, 0, 0, 0},
                                 {15, 15, 15, 55, 55, 55, 95, 95, 95, 0, 0, 0}};
    EXPECT_EQ(std::memcmp(&bmp[54], rows, 24), 0);
    PointCloud_DeInit(h);
}

TEST_F(TPC, BitmapReadByImageMagick)
{
    if (!ToolExists("/usr/bin/convert") && !ToolExists("/usr/local/bin/convert"))
        GTEST_SKIP() << "ImageMagick missing";
    const std::string convert =
        ToolExists("/usr/bin/convert") ? "/usr/bin/convert" : "/usr/local/bin/convert";
    CloudHandle* h = GridCloud(dir, 3, 2);
    ASSERT_TRUE(PointCloud_ExportBitmap(h, dir.WideFile("i.bmp").c_str(), false));
    PointCloud_DeInit(h);
    std::string info;
    if (ToolExists("/usr/bin/identify")) {
        ASSERT_TRUE(RunTool({"/usr/bin/identify", dir.File("i.bmp")}, info));
        EXPECT_NE(info.find("3x2"), std::string::npos) << info;
    }
    std::string txt;
    ASSERT_TRUE(RunTool({convert, dir.File("i.bmp"), "-depth", "8", "txt:-"}, txt));
    // The text output names pixels as column,row. Finding 15 at 0,1 and 40 more per column
    // confirms that an independent reader sees row 0 at the top and the columns from left to
    // right.
    const char* expected[] = {"0,0: (5,5,5)", "1,0: (45,45,45)", "2,0: (85,85,85)",
                              "0,1: (15,15,15)", "1,1: (55,55,55)", "2,1: (95,95,95)"};
    for (const char* e : expected)
        EXPECT_NE(txt.find(e), std::string::npos) << e << "\n" << txt;
}

TEST_F(TPC, BitmapPreconditions)
{
    CloudHandle* empty = Create("x.tpc");
    EXPECT_FALSE(PointCloud_ExportBitmap(empty, dir.WideFile("x.bmp").c_str(), false));
    Fill(empty, 4);
    EXPECT_FALSE(PointCloud_ExportBitmap(empty, dir.WideFile("x.bmp").c_str(), false));  // no grid
    EXPECT_FALSE(PointCloud_ExportBitmap(empty, nullptr, false));
    PointCloud_DeInit(empty);

    CloudHandle* h = GridCloud(dir, 3, 2);
    // Deriving columns with zero rows fails instead of dividing by zero.
    const CloudGrid noRows{3, 0, 1, 0};
    // Replaces the grid but keeps the six points, so only the row count stands in the way of the
    // export.
    PointCloud_SetMeta(h, MetaGrid, &noRows, sizeof noRows);
    EXPECT_FALSE(PointCloud_ExportBitmap(h, dir.WideFile("y.bmp").c_str(), true));
    // Deriving columns: 6 points over 1 row make 6 columns.
    const CloudGrid oneRow{1, 1, 1, 0};
    PointCloud_SetMeta(h, MetaGrid, &oneRow, sizeof oneRow);
    ASSERT_TRUE(PointCloud_ExportBitmap(h, dir.WideFile("z.bmp").c_str(), true));
    // The derived column count is not just used for the bitmap but also kept in the cloud's grid,
    // where it replaces the 1 set above.
    CloudGrid g{};
    PointCloud_GetMeta(h, MetaGrid, sizeof g, &g);
    EXPECT_EQ(g.columns, 6u);
    // One row of 6 pixels takes 18 bytes, padded to 20.
    EXPECT_EQ(ReadFileBytes(dir.File("z.bmp")).size(), 54u + 20u);
    // A grid larger than a bitmap can describe is refused.
    const CloudGrid huge{0x7FFFFFFF, 0x7FFFFFFF, 1, 0};
    // Both sides just fit a signed 32-bit value, so it is the file size, far beyond 32 bits, that
    // causes the refusal, before any file is opened.
    PointCloud_SetMeta(h, MetaGrid, &huge, sizeof huge);
    EXPECT_FALSE(PointCloud_ExportBitmap(h, dir.WideFile("w.bmp").c_str(), false));
    PointCloud_DeInit(h);
}

}  // namespace
