// The PLY module: exact header and body bytes, round trips in every storage form with and
// without faces, the big-endian fixture written by numpy, LF and CR LF headers, skipped
// columns, quad faces, placeholders, hostile headers, and assimp reading our files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"
#include "Octree.h"
#include "PLYFile.h"

namespace {

// Base fixture of the PLY tests. The numbers in Sample are repeated as literals where the exact
// text, the round trips and the assimp output are checked, so a change to a coordinate, colour or
// triangle here has to be carried into TextBytes and PLYAssimp too.
class PLY : public CloudFileTest {
protected:
    // Hides the base class's Open in order to give the load flag a default of 1, so a test gets
    // the faces unless it passes 0.
    CloudHandle* Open(const std::string& name, int32_t loadFlag = 1)
    {
        return CloudFileTest::Open(name, loadFlag);
    }
    // Four coloured points with intensity and two triangles.
    CloudHandle* Sample(const std::string& name)
    {
        CloudHandle* h = Create(name);
        // Each coordinate is exact as a float and needs at most three decimals, so the text form
        // loses nothing: -20.125 is written as -20.125. That lets the text tests compare whole
        // strings and lets assimp's reading be checked to 1e-6.
        const float xyz[4][3] = {{1500.25f, -250.5f, 3000.0f},
                                 {0.0f, 10.0f, -20.125f},
                                 {-7.5f, 8.0f, 9.0f},
                                 {100.0f, 200.0f, 300.0f}};
        for (int i = 0; i < 4; ++i) {
            // The intensities come out as 0, 0.25, 0.5 and 0.75. They are floats, which is why the
            // header expected in TextBytes declares a float intensity column beside int colours.
            _PointCloud_Point p =
                CartesianPointWithIntensity(xyz[i][0], xyz[i][1], xyz[i][2], 0.25f * float(i));
            // A ratio over 255 is written as its numerator in an int column. The reds are 200,
            // 199, 198, 197 and the greens 0, 10, 20, 30, so rows or columns that trade places
            // show up in the comparison.
            SetPointComponentRatio(p.component[CompRed], 200 - i, 255);
            SetPointComponentRatio(p.component[CompGreen], 10 * i, 255);
            SetPointComponentRatio(p.component[CompBlue], 255, 255);
            // Index -1 appends, and the return value is the index of the new record. The triangles
            // below rely on these indices being 0 to 3.
            EXPECT_EQ(PointCloud_SetPoint(h, -1, p), i);
        }
        for (uint32_t i = 0; i < 2; ++i) {
            // Gives the triangles 0 1 2 and 1 2 3. They share an edge, so all four vertices are
            // used and the two faces still differ in each index.
            TriangleRecord t{17, {i, i + 1, i + 2}, 0};
            EXPECT_EQ(PointCloud_SetTriangle(h, -1, t), int32_t(i));
        }
        return h;
    }
};

TEST_F(PLY, FileFormatTexts)
{
    ExpectFileFormat(L"Polygon file format", L"ply");
    CloudHandle* h = Sample("x.ply");
    // The cloud holds four coloured points at this moment, so the refusal cannot be put down to an
    // empty cloud.
    EXPECT_FALSE(PointCloud_ExportBitmap(h, dir.WideFile("x.bmp").c_str(), false));
    PointCloud_DeInit(h);
}

TEST_F(PLY, TextBytes)
{
    // The storage form is left alone here, and the expected text therefore also pins down that a
    // new cloud is saved as ascii.
    CloudHandle* h = Sample("t.ply");
    ASSERT_TRUE(PointCloud_Save(h, false, 1));
    // Points and triangles were added just before, so this holds only if a successful save resets
    // the modified state.
    EXPECT_FALSE(PointCloud_IsModified(h));
    PointCloud_DeInit(h);
    // The column types follow the kinds of the components: float components give float columns
    // with three decimals, ratios give int columns holding the numerator. The save flag of 1 adds
    // the face element and, after the vertices, one line per triangle led by its index count of 3.
    const std::string expected =
        "ply\r\nformat ascii 1.0\r\nelement vertex 4\r\n"
        "property float x\r\nproperty float y\r\nproperty float z\r\n"
        "property int red\r\nproperty int green\r\nproperty int blue\r\n"
        "property float intensity\r\n"
        "element face 2\r\nproperty list uchar uint vertex_index\r\nend_header\r\n"
        "1500.250 -250.500 3000.000 200 0 255 0.000\r\n"
        "0.000 10.000 -20.125 199 10 255 0.250\r\n"
        "-7.500 8.000 9.000 198 20 255 0.500\r\n"
        "100.000 200.000 300.000 197 30 255 0.750\r\n"
        "3 0 1 2\r\n3 1 2 3\r\n";
    EXPECT_EQ(ReadText(dir.File("t.ply")), expected);
}

TEST_F(PLY, BinaryBytesFollowTheHeader)
{
    CloudHandle* h = Create("b.ply");
    _PointCloud_Point p = CartesianPoint(0, 0, 0);
    // A ratio with denominator 1 is a whole number and gets an int column, while y as a float gets
    // a float column. Mixing both in one point shows that the type is chosen per coordinate and
    // not once for all three.
    SetPointComponentRatio(p.component[CompX], 7, 1);
    SetPointComponentFloat(p.component[CompY], 1.5f);
    SetPointComponentRatio(p.component[CompZ], -3, 1);
    ASSERT_EQ(PointCloud_SetPoint(h, -1, p), 0);
    // The cloud has a single point, so 0 is the only index that exists; the triangle is degenerate
    // but is written like any other.
    TriangleRecord t{17, {0, 0, 0}, 0};
    ASSERT_EQ(PointCloud_SetTriangle(h, -1, t), 0);
    // Any nonzero storage value means binary little-endian; 5 is used so that a writer testing for
    // exactly 1 would not pass.
    SetStorage(h, 5);
    ASSERT_TRUE(PointCloud_Save(h, false, 1));
    PointCloud_DeInit(h);
    const std::string header =
        "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 1\r\n"
        "property int x\r\nproperty float y\r\nproperty int z\r\n"
        "element face 1\r\nproperty list uchar uint vertex_index\r\nend_header\r\n";
    const std::vector<uint8_t> file = ReadFileBytes(dir.File("b.ply"));
    // The vertex takes 12 bytes (three columns of 4), the face 13: one count byte and three 4-byte
    // indices. An exact total rules out padding between header, vertices and faces as well as
    // bytes after them.
    ASSERT_EQ(file.size(), header.size() + 12 + 13);
    EXPECT_EQ(std::string(file.begin(), file.begin() + header.size()), header);
    const std::vector<uint8_t> body(file.begin() + header.size(), file.end());
    // 7 is 07 00 00 00, the float 1.5 is 0x3FC00000 and so 00 00 C0 3F, and -3 in two's complement
    // is FD FF FF FF. The second row is the face: count 3, then three zero indices.
    const std::vector<uint8_t> expected = {7, 0, 0, 0, 0, 0, 0xC0, 0x3F, 0xFD, 0xFF, 0xFF, 0xFF,
                                           3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(body, expected);
}

// A binary body of many blocks of records, encoded on several threads, holds every record
// that is written in index order and in the columns of the template: cartesian float and
// ratio coordinates, colours stored as ratios and as floats (rounded into the int columns),
// missing intensity as 0; deleted records and records without position are left out.
TEST_F(PLY, LargeBinaryBodyHoldsEveryRecordInOrder)
{
    CloudHandle* h = Create("many.ply");
    const int n = 45000;
    // One entry per vertex expected in the file, holding the bit patterns of its seven columns.
    // Comparing bits instead of floats also tells +0 from -0 and allows no rounding.
    std::vector<std::vector<uint32_t>> expected;
    for (int i = 0; i < n; ++i) {
        // The formulas stay exact in a float: x is a multiple of 0.75 between -9000 and 24749.25,
        // y ends in .5 and z is a whole number from -1 to -31. The bits can therefore be predicted
        // without repeating the writer's arithmetic.
        const float x = float(i) * 0.75f - 9000.0f, y = float(i % 977) + 0.5f, z = -1.0f - float(i % 31);
        _PointCloud_Point p = CartesianPointWithIntensity(x, y, z, float(i % 100) / 100.0f);
        SetPointComponentRatio(p.component[CompRed], i % 256, 255);
        SetPointComponentRatio(p.component[CompGreen], (i * 7) % 256, 255);
        SetPointComponentRatio(p.component[CompBlue], 255 - i % 256, 255);
        float xf = x;
        // The x column is float, because point 0 meets none of the conditions in this loop and has
        // float coordinates. A whole-number ratio must be converted to that column: point 6 has x
        // = 6/1 and is expected as 6.0f.
        if (i % 5 == 1) {
            SetPointComponentRatio(p.component[CompX], i, 1);
            xf = float(i);
        }
        uint32_t red = uint32_t(i % 256);
        if (i > 0 && i % 7 == 2) {
            SetPointComponentFloat(p.component[CompRed], float(i % 256) / 255.0f);
            // Goes the same way as the writer has to: the float is widened, multiplied by 255 and
            // rounded. For i = 9 the stored float is 9/255, whose product may lie a hair off 9;
            // rounding gives 9 where cutting off could give 8.
            red = uint32_t(std::lround(double(float(i % 256) / 255.0f) * 255));
        }
        if (i > 0 && i % 17 == 4)
            p.component[CompIntensity].present = 0;
        // A record without z is still accepted and takes up an index, which the next assertion
        // checks. It is left out only when the cloud is saved.
        const bool invalid = i > 0 && i % 13 == 5;
        if (invalid)
            p.component[CompZ].present = 0;
        // The returned index stays equal to i although earlier points have been deleted, so a
        // deletion leaves its slot in place and does not move later records.
        ASSERT_EQ(PointCloud_SetPoint(h, -1, p), i);
        const bool deleted = i % 11 == 3;
        if (deleted) {
            ASSERT_TRUE(PointCloud_DeletePoint(h, i));
        }
        // From here on file positions fall behind point indices: 3 is deleted and 5 has no
        // position, so file vertex 3 is point 4 and file vertex 4 is point 6. In total 4091 are
        // deleted, 3462 lack z and 314 are both, which leaves 37761 vertices.
        if (deleted || invalid)
            continue;
        const float intensity = p.component[CompIntensity].present ? float(i % 100) / 100.0f : 0.0f;
        expected.push_back({std::bit_cast<uint32_t>(xf), std::bit_cast<uint32_t>(y),
                            std::bit_cast<uint32_t>(z), red, uint32_t((i * 7) % 256),
                            uint32_t(255 - i % 256), std::bit_cast<uint32_t>(intensity)});
    }
    SetStorage(h, 1);
    // The save flag must be 0 here. With a nonzero flag the records without z would be written as
    // zero placeholders and the expected list would no longer match.
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    const std::vector<uint8_t> file = ReadFileBytes(dir.File("many.ply"));
    const std::string end = "end_header\r\n";
    // The body is found by searching for the end of the header, since the header's length depends
    // on how many digits the vertex count has.
    const auto at = std::search(file.begin(), file.end(), end.begin(), end.end());
    ASSERT_NE(at, file.end());
    const size_t body = size_t(at - file.begin()) + end.size();
    const std::string header(file.begin(), file.begin() + long(body));
    EXPECT_NE(header.find("element vertex " + std::to_string(expected.size()) + "\r\n"),
              std::string::npos);
    // Seven columns of 4 bytes make 28 per vertex. This has to be an ASSERT: the loop below copies
    // from the file by offset and would run past the buffer if the body were shorter.
    ASSERT_EQ(file.size() - body, expected.size() * 28);
    for (size_t v = 0; v < expected.size(); ++v) {
        uint32_t words[7];
        // The header can end at any offset, so the words may be unaligned; memcpy reads them
        // without a cast to a wider pointer.
        std::memcpy(words, file.data() + body + v * 28, 28);
        ASSERT_EQ(std::vector<uint32_t>(words, words + 7), expected[v]) << v;
    }
}

// One cloud written and read back in each storage form, with and without faces.
struct Variant {
    // The value handed to SetStorage: 0 for text, any other for binary little-endian.
    uint8_t storage;
    // Used as the save flag, so 0 means that the triangles are not written although the cloud has
    // them.
    int32_t faces;
};

class PLYRoundTrip : public PLY, public ::testing::WithParamInterface<Variant> {};

TEST_P(PLYRoundTrip, SameRecords)
{
    CloudHandle* h = Sample("r.ply");
    SetStorage(h, GetParam().storage);
    ASSERT_TRUE(PointCloud_Save(h, false, GetParam().faces));
    // Read from the handle that did the saving, after the save, so the comparison is between the
    // cloud in memory and what the file gives back.
    const std::vector<_PointCloud_Point> before = AllPoints(h);
    const std::vector<TriangleRecord> triangles = AllTriangles(h);
    PointCloud_DeInit(h);

    // Opened with the load flag set even for the variants saved without faces; an empty triangle
    // list then shows that the file has none, not that none were asked for.
    CloudHandle* back = Open("r.ply");
    ASSERT_NE(back, nullptr);
    const std::vector<_PointCloud_Point> after = AllPoints(back);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        for (int c = 0; c < CompCount; ++c) {
            const PointComponent& a = before[i].component[c];
            const PointComponent& b = after[i].component[c];
            EXPECT_EQ(b.present, 1) << i << " " << c;
            EXPECT_EQ(b.kind, a.kind) << i << " " << c;
            // Text keeps three decimals; binary keeps the float.
            EXPECT_NEAR(PointComponentValue(b), PointComponentValue(a), 0.0005) << i << " " << c;
        }
    }
    const std::vector<TriangleRecord> read = AllTriangles(back);
    ASSERT_EQ(read.size(), GetParam().faces ? triangles.size() : 0u);
    // Compares the three 4-byte indices only, not the other fields of the record.
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(std::memcmp(read[i].index, triangles[i].index, 12), 0);
    const PLYFile* doc = static_cast<const PLYFile*>(back->document);
    // The storage form is taken from the format line on loading, so a cloud saved with the value
    // 200 comes back as 1.
    EXPECT_EQ(doc->Storage(), GetParam().storage ? 1u : 0u);
    PointCloud_DeInit(back);
}

// The last variant covers a storage value other than 0 and 1, which must behave in the same way as
// 1.
INSTANTIATE_TEST_SUITE_P(Forms, PLYRoundTrip,
                         ::testing::Values(Variant{0, 0}, Variant{0, 1}, Variant{1, 0},
                                           Variant{1, 1}, Variant{200, 1}));

TEST_F(PLY, WithoutTheLoadFlagOnlyPointsLoad)
{
    CloudHandle* h = Sample("f.ply");
    // The triangles are written on purpose: the zero count below must come from the load flag and
    // not from a file without faces.
    ASSERT_TRUE(PointCloud_Save(h, false, 1));
    PointCloud_DeInit(h);
    CloudHandle* back = Open("f.ply", 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(CountsOf(back).points, 4u);
    EXPECT_EQ(CountsOf(back).triangles, 0u);
    PointCloud_DeInit(back);
}

TEST_F(PLY, PointsWithoutCoordinatesAndPlaceholders)
{
    // Neither pass adds a triangle. The save flag alone decides whether a point without a position
    // becomes a row of zeros or is dropped.
    for (int faces : {0, 1}) {
        CloudHandle* h = Create("p.ply");
        _PointCloud_Point none = CartesianPointWithIntensity(5, 6, 7, 0.5f);
        none.component[CompZ].present = 0;
        PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(1, 2, 3, 0.25f));
        PointCloud_SetPoint(h, -1, none);
        PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(4, 5, 6, 1.0f));
        // A deleted point never appears.
        PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(9, 9, 9, 1.0f));
        // Index 3 is the fourth point added. Being the last one, its removal leaves no doubt about
        // which rows the others should fill.
        ASSERT_TRUE(PointCloud_DeletePoint(h, 3));
        ASSERT_TRUE(PointCloud_Save(h, false, faces));
        PointCloud_DeInit(h);
        const std::string text = ReadText(dir.File("p.ply"));
        // 12 is the length of end_header and its CR LF, so the body starts at the first vertex
        // row.
        const std::string body = text.substr(text.find("end_header\r\n") + 12);
        if (faces) {
            // Two points with a position and one placeholder make 3. The deleted point is not
            // counted, so deletion and a missing coordinate are treated differently.
            EXPECT_NE(text.find("element vertex 3\r\n"), std::string::npos);
            EXPECT_EQ(body, "1.000 2.000 3.000 0.250\r\n0.000 0.000 0.000 0.000\r\n"
                            "4.000 5.000 6.000 1.000\r\n");
        } else {
            EXPECT_NE(text.find("element vertex 2\r\n"), std::string::npos);
            EXPECT_EQ(body, "1.000 2.000 3.000 0.250\r\n4.000 5.000 6.000 1.000\r\n");
        }
    }
}

TEST_F(PLY, PolarTemplateAndTransform)
{
    CloudHandle* h = Create("polar.ply");
    // 90 degrees at a distance of 2000 lies on the y axis, at about (0, 2000, 0). The polar
    // template is still saved as cartesian x, y and z.
    ASSERT_EQ(PointCloud_SetPoint(h, -1, PolarPoint(CoordPolarDegrees, 90.0f, 0.0f, 2000.0f)), 0);
    // Shift by (1, 2, 3) mm.
    const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    // The translation sits in elements 12 to 14, the last row of the matrix. Applied on saving, it
    // turns (0, 2000, 0) into (1, 2002, 3), and any tiny remainder from the cosine of 90 degrees
    // disappears at three decimals.
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaTransform, m, sizeof m));
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    const std::string text = ReadText(dir.File("polar.ply"));
    // Looking for end_header straight after z also shows that no colour, intensity or face lines
    // were declared.
    EXPECT_NE(text.find("property float x\r\nproperty float y\r\nproperty float z\r\nend_header"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.find("end_header\r\n") + 12), "1.000 2002.000 3.000\r\n");
}

TEST_F(PLY, PointsThatLackDeclaredColumnsWriteZeros)
{
    for (uint8_t storage : {0, 1}) {
        CloudHandle* h = Create("m.ply");
        // This point comes first and its ratio colours set the columns, so the two points after it
        // have to fit int red, green and blue.
        _PointCloud_Point coloured = CartesianPoint(1, 2, 3);
        for (int c = CompRed; c <= CompBlue; ++c)
            SetPointComponentRatio(coloured.component[c], 100, 255);
        PointCloud_SetPoint(h, -1, coloured);
        PointCloud_SetPoint(h, -1, CartesianPoint(4, 5, 6));  // no colours
        // 0.5 times 255 is 127.5, which is rounded to 128 in the int column, not cut to 127.
        _PointCloud_Point floatColour = CartesianPoint(7, 8, 9);
        for (int c = CompRed; c <= CompBlue; ++c)
            SetPointComponentFloat(floatColour.component[c], 0.5f);
        PointCloud_SetPoint(h, -1, floatColour);
        SetStorage(h, storage);
        ASSERT_TRUE(PointCloud_Save(h, false, 0));
        PointCloud_DeInit(h);
        if (storage == 0) {
            const std::string text = ReadText(dir.File("m.ply"));
            EXPECT_EQ(text.substr(text.find("end_header\r\n") + 12),
                      "1.000 2.000 3.000 100 100 100\r\n4.000 5.000 6.000 0 0 0\r\n"
                      "7.000 8.000 9.000 128 128 128\r\n");
        }
        CloudHandle* back = Open("m.ply");
        ASSERT_NE(back, nullptr);
        const std::vector<_PointCloud_Point> p = AllPoints(back);
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(PointComponentValue(p[1].component[CompX]), 4.0);
        // The unary plus passes a plain integer copy of the field to the macro, so that no
        // reference into the record is taken.
        EXPECT_EQ(+p[1].component[CompRed].value.numerator, 0);
        EXPECT_EQ(PointComponentValue(p[2].component[CompZ]), 9.0);
        EXPECT_EQ(+p[2].component[CompRed].value.numerator, 128);
        PointCloud_DeInit(back);
    }
}

TEST_F(PLY, UcharColourReadsAsRatioAndWritesBackAsInteger)
{
    // The colours are declared as uchar and the header carries a comment line, as in files made by
    // other programs. The comment line must not disturb the counts or the columns.
    WriteText(dir.File("u.ply"),
              "ply\r\nformat ascii 1.0\r\ncomment made by hand\r\nelement vertex 1\r\n"
              "property float x\r\nproperty float y\r\nproperty float z\r\n"
              "property uchar red\r\nproperty uchar green\r\nproperty uchar blue\r\n"
              "end_header\r\n1 2 3 200 0 7\r\n");
    CloudHandle* h = Open("u.ply");
    ASSERT_NE(h, nullptr);
    _PointCloud_Point p;
    ASSERT_TRUE(PointCloud_GetPoint(h, 0, &p));
    EXPECT_EQ(p.component[CompRed].kind, ComponentRatio);
    EXPECT_EQ(+p.component[CompRed].value.numerator, 200);
    EXPECT_EQ(+p.component[CompRed].denominator, 255);
    // The file declares no intensity column, so the component is absent and not present with a
    // value of zero.
    EXPECT_FALSE(p.component[CompIntensity].present);
    PointCloud_DeInit(h);
    h = Open("u.ply");
    // The cloud is saved over the file it was loaded from. The numbers 200, 0 and 7 survive
    // because the ratio keeps the raw numerator and the writer puts that in its int column.
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    const std::string text = ReadText(dir.File("u.ply"));
    EXPECT_EQ(text.substr(text.find("end_header\r\n") + 12), "1.000 2.000 3.000 200 0 7\r\n");
}

// A little-endian binary file with LF line ends (the common case), an unknown column and a
// quad face ahead of two triangles.
std::string LfBinaryFile()
{
    std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex 2\n"
        "property float x\nproperty float nx\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "element face 3\nproperty list uchar int vertex_index\nend_header\n";
    // Appends the bytes as they lie in memory, which gives the little-endian form the header
    // announces on a little-endian host.
    auto f32 = [&](float v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    auto u8 = [&](uint8_t v) { header.push_back(char(v)); };
    auto i32 = [&](int32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    // A vertex takes 19 bytes: four floats and three uchars, with nx in second place. The second
    // vertex therefore starts at an odd offset, and a reader that ignored nx without stepping over
    // it would take 99 for y.
    f32(1.5f); f32(99.0f); f32(2.5f); f32(3.5f); u8(10); u8(20); u8(30);
    f32(-4.0f); f32(98.0f); f32(5.0f); f32(6.0f); u8(40); u8(50); u8(60);
    // The quad takes 1 + 4 * 4 = 17 bytes. It is not stored, but its full length must be passed
    // over, or the two 13-byte triangles behind it would be read from the wrong place.
    u8(4); i32(0); i32(1); i32(1); i32(0);
    u8(3); i32(0); i32(1); i32(0);
    u8(3); i32(1); i32(0); i32(1);
    return header;
}

TEST_F(PLY, LfHeaderSkippedColumnAndQuadFace)
{
    WriteText(dir.File("lf.ply"), LfBinaryFile());
    CloudHandle* h = Open("lf.ply");
    ASSERT_NE(h, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(PointComponentValue(p[0].component[CompX]), 1.5);
    EXPECT_EQ(PointComponentValue(p[0].component[CompY]), 2.5);
    EXPECT_EQ(PointComponentValue(p[0].component[CompZ]), 3.5);
    EXPECT_EQ(+p[0].component[CompBlue].value.numerator, 30);
    EXPECT_EQ(PointComponentValue(p[1].component[CompX]), -4.0);
    EXPECT_EQ(+p[1].component[CompRed].value.numerator, 40);
    const std::vector<TriangleRecord> t = AllTriangles(h);
    // Three faces are declared and two stored, so triangle 0 in the cloud is the second face in
    // the file.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(+t[0].index[0], 0u);
    EXPECT_EQ(+t[0].index[1], 1u);
    EXPECT_EQ(+t[1].index[0], 1u);
    EXPECT_EQ(+t[1].index[2], 1u);
    float box[6];
    // The box lists the three minima, then the three maxima: element 0 is the smallest x (-4) and
    // element 5 the largest z (6). The values 98 and 99 of the skipped column must not enter it.
    PointCloud_GetMeta(h, MetaBoundingBox, sizeof box, box);
    EXPECT_EQ(box[0], -4.0f);
    EXPECT_EQ(box[5], 6.0f);
    PointCloud_DeInit(h);
}

TEST_F(PLY, TextQuadFaceIsSkipped)
{
    WriteText(dir.File("q.ply"),
              "ply\nformat ascii 1.0\nelement vertex 3\nproperty int x\nproperty int y\n"
              "property int z\nelement face 3\nproperty list uchar uint vertex_index\n"
              "end_header\n1 2 3\n4 5\n7 8 9\n4 0 1 2 0\n3 0 1 2\n3 2 1\n");
    CloudHandle* h = Open("q.ply");
    ASSERT_NE(h, nullptr);
    // The short vertex line counts as a vertex line but is not stored.
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    // If the short line were not counted, the reader would take the quad's line as the third
    // vertex and every face after it would shift by one.
    ASSERT_EQ(p.size(), 2u);
    // An int property becomes a ratio over 1, so 7 is held as 7/1 and would be written back to an
    // int column.
    EXPECT_EQ(p[1].component[CompX].kind, ComponentRatio);
    EXPECT_EQ(+p[1].component[CompX].denominator, 1);
    EXPECT_EQ(+p[1].component[CompX].value.numerator, 7);
    const std::vector<TriangleRecord> t = AllTriangles(h);
    // Of the three face lines, the first has four corners and the last lacks its third index; only
    // 3 0 1 2 is stored.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(+t[0].index[2], 2u);
    PointCloud_DeInit(h);
}

// The big-endian twin of a little-endian file, both written by numpy.
TEST_F(PLY, BigEndianFixtureFromNumpy)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "numpy missing";
    // The 25-byte records mix widths of 1, 2, 4 and 8 bytes, so byte swapping has to follow each
    // column's own size, including that of the skipped nx. Both files are made from the same
    // values and differ only in byte order.
    const char* script = R"(
import sys
import numpy as np
out = sys.argv[1]
for order, name in (('>', 'binary_big_endian'), ('<', 'binary_little_endian')):
    dt = np.dtype([('x', order + 'f4'), ('y', order + 'f4'), ('z', order + 'f4'),
                   ('nx', order + 'f8'), ('red', 'u1'), ('green', 'u1'), ('blue', 'u1'),
                   ('intensity', order + 'u2')])
    v = np.zeros(3, dt)
    v['x'] = [1.25, -2.5, 1e4]; v['y'] = [3, 4, 5]; v['z'] = [-0.125, 7, 8]
    v['nx'] = [9, 9, 9]; v['red'] = [255, 1, 2]; v['green'] = [3, 4, 5]; v['blue'] = [6, 7, 8]
    v['intensity'] = [1, 300, 65535]
    faces = np.zeros(2, np.dtype([('n', 'u1'), ('i', order + 'i4', (3,))]))
    faces['n'] = 3; faces['i'] = [[0, 1, 2], [2, 1, 0]]
    head = ('ply\nformat %s 1.0\nelement vertex 3\nproperty float x\nproperty float y\n'
            'property float z\nproperty double nx\nproperty uchar red\nproperty uchar green\n'
            'property uchar blue\nproperty ushort intensity\nelement face 2\n'
            'property list uchar int vertex_index\nend_header\n') % name
    with open(out + '/' + name + '.ply', 'wb') as f:
        f.write(head.encode()); f.write(v.tobytes()); f.write(faces.tobytes())
)";
    std::string out;
    ASSERT_TRUE(RunPython(script, {dir.Path()}, out)) << out;
    CloudHandle* be = Open("binary_big_endian.ply");
    CloudHandle* le = Open("binary_little_endian.ply");
    ASSERT_NE(be, nullptr);
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(static_cast<const PLYFile*>(be->document)->Storage(), 2u);
    const std::vector<_PointCloud_Point> a = AllPoints(be);
    const std::vector<_PointCloud_Point> b = AllPoints(le);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // Whole records are compared, which covers the kind and presence of each component along with
    // the values.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0) << i;
    EXPECT_EQ(PointComponentValue(a[0].component[CompX]), 1.25);
    EXPECT_EQ(PointComponentValue(a[2].component[CompX]), 1e4);
    EXPECT_EQ(+a[0].component[CompRed].value.numerator, 255);
    // An integer intensity becomes a ratio over 255 whatever its width. A ushort of 300 is thus
    // kept as 300/255, above 1, and 65535 is not clamped either.
    EXPECT_EQ(+a[1].component[CompIntensity].value.numerator, 300);
    EXPECT_EQ(+a[1].component[CompIntensity].denominator, 255);
    EXPECT_EQ(+a[2].component[CompIntensity].value.numerator, 65535);
    const std::vector<TriangleRecord> t = AllTriangles(be);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(+t[1].index[0], 2u);
    EXPECT_EQ(+t[1].index[2], 0u);

    // Written back: text unless MetaStorage asks for binary.
    ASSERT_TRUE(PointCloud_Save(be, false, 1));
    PointCloud_DeInit(be);
    PointCloud_DeInit(le);
    // The first two lines are 5 and 18 characters long with their CR LF, 23 together.
    EXPECT_EQ(ReadText(dir.File("binary_big_endian.ply")).substr(0, 23),
              "ply\r\nformat ascii 1.0\r\n");
}

// A binary body written by numpy, read where it lies (its vertex bytes are decoded when a
// record is read, not stored as 76-byte records): every record as the columns say, also read
// by several threads at once, sequentially and at random; the octree built from it holds
// every point (more than one stretch of decoded records); a delete and a replace then work
// on the records as stored, and the file written back holds what numpy expects.
TEST_F(PLY, BinaryBodyReadWhereItLies)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "numpy missing";
    constexpr int kVertices = 70000;
    // Each record is 32 bytes: nx has to be skipped, blue is a negative short and intensity a
    // double. The formulas stand three times, here, in the expected lambda and in the check script
    // below, and must be kept in step.
    const char* script = R"(
import sys
import numpy as np
n = int(sys.argv[2])
dt = np.dtype([('x', '<f4'), ('nx', '<f8'), ('y', '<f4'), ('z', '<f4'), ('red', 'u1'),
               ('green', 'u1'), ('blue', '<i2'), ('intensity', '<f8')])
i = np.arange(n)
v = np.zeros(n, dt)
v['x'] = i * 0.75 - 9000; v['nx'] = i * 2.0; v['y'] = i % 977 + 0.5; v['z'] = -(i % 31) - 1.0
v['red'] = i % 256; v['green'] = 7; v['blue'] = -(i % 300); v['intensity'] = (i % 100) / 100.0
head = ('ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\n'
        'property double nx\nproperty float y\nproperty float z\nproperty uchar red\n'
        'property uchar green\nproperty short blue\nproperty double intensity\nend_header\n') % n
with open(sys.argv[1], 'wb') as f:
    f.write(head.encode()); f.write(v.tobytes())
)";
    std::string out;
    ASSERT_TRUE(RunPython(script, {dir.File("numpy.ply"), std::to_string(kVertices)}, out)) << out;
    // Rebuilds the record that vertex i should decode to. Integer columns become ratios over 255
    // even when negative (vertex 10 has blue -10/255), and the double intensity is narrowed to
    // float.
    auto expected = [](int i) {
        // Starts from zeroed bytes, since the records are compared with memcmp and a byte left
        // unset would count as a difference.
        _PointCloud_Point p{};
        p.size = sizeof p;
        p.system = CoordCartesian;
        SetPointComponentFloat(p.component[CompX], float(i * 0.75 - 9000));
        SetPointComponentFloat(p.component[CompY], float(i % 977 + 0.5));
        SetPointComponentFloat(p.component[CompZ], float(-(i % 31) - 1.0));
        SetPointComponentRatio(p.component[CompRed], i % 256, 255);
        SetPointComponentRatio(p.component[CompGreen], 7, 255);
        SetPointComponentRatio(p.component[CompBlue], -(i % 300), 255);
        SetPointComponentFloat(p.component[CompIntensity], float((i % 100) / 100.0));
        return p;
    };
    // This load must also build the octree, which IsOctree and ContainsPoint depend on further
    // down.
    CloudHandle* h = PointCloud_Init(dir.WideFile("numpy.ply").c_str(), true, true, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->document->HasPackedRecords());
    ASSERT_EQ(CountsOf(h).points, uint32_t(kVertices));
    // The threads only count mismatches, and the total is checked once they have ended. An
    // assertion in the loop could print up to 280000 failures.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kVertices; ++k) {
                // 7919 is prime and does not divide 70000, so the odd threads also visit each
                // vertex exactly once, in leaps: thread 1 reads 1, 7920, 15839 and so on. The
                // largest product is about 554 million and fits an int.
                const int i = t % 2 ? (k * 7919 + t) % kVertices : k;  // in order, or at random
                _PointCloud_Point p;
                const _PointCloud_Point want = expected(i);
                if (!PointCloud_GetPoint(h, i, &p) || std::memcmp(&p, &want, sizeof p) != 0)
                    ++wrong;
            }
        });
    }
    // The joins have to come before the count is read and before the cloud is changed, since the
    // threads read from the same handle.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(PointCloud_IsOctree(h));
    // Steps of 997 give 71 samples spread from the first vertex to 69790, so they reach beyond the
    // first stretch of records.
    for (int i = 0; i < kVertices; i += 997) {
        _PointCloud_Point p = expected(i);
        EXPECT_TRUE(h->octree->ContainsPoint(i, p)) << i;
    }

    // Deleting the last vertex keeps the others at their places in the saved file, so the check
    // script can expect vertex i at row i for n - 1 rows.
    ASSERT_TRUE(PointCloud_DeletePoint(h, kVertices - 1));
    // Only x differs from what was loaded, so the other columns of row 5 must come back unchanged.
    // Passing 5 instead of -1 replaces the record and returns the same index.
    _PointCloud_Point moved = expected(5);
    SetPointComponentFloat(moved.component[CompX], 1.5f);
    ASSERT_EQ(PointCloud_SetPoint(h, 5, moved), 5);
    // Once records have been changed, the cloud no longer reads them from the file body.
    EXPECT_FALSE(h->document->HasPackedRecords());
    // The save goes over numpy.ply, the very file the records were loaded from, so the data must
    // not depend on that file's old contents while it is being written.
    SetStorage(h, 1);
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    // The writer uses its own layout of 28 bytes per record: nx is gone, the colours are 4-byte
    // ints, so blue keeps its sign, and intensity is a float. Hence the different dtype from the
    // first script.
    const char* check = R"(
import sys
import numpy as np
data = open(sys.argv[1], 'rb').read()
body = data.index(b'end_header\r\n') + 12
v = np.frombuffer(data, np.dtype([('x', '<f4'), ('y', '<f4'), ('z', '<f4'), ('red', '<i4'),
                                  ('green', '<i4'), ('blue', '<i4'), ('intensity', '<f4')]), offset=body)
n = int(sys.argv[2]); i = np.arange(n - 1)
x = (i * 0.75 - 9000).astype(np.float32); x[5] = 1.5
ok = (len(v) == n - 1 and (v['x'] == x).all() and (v['y'] == (i % 977 + 0.5)).all()
      and (v['z'] == -(i % 31) - 1.0).all() and (v['red'] == i % 256).all()
      and (v['green'] == 7).all() and (v['blue'] == -(i % 300)).all()
      and (v['intensity'] == ((i % 100) / 100.0).astype(np.float32)).all())
print('ok' if ok else 'differs')
)";
    ASSERT_TRUE(RunPython(check, {dir.File("numpy.ply"), std::to_string(kVertices)}, out)) << out;
    // Only the first two characters are compared, because print ends the line; the other outcome
    // starts with di.
    EXPECT_EQ(out.substr(0, 2), "ok") << out;
}

class PLYHostile : public PLY, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PLYHostile, Load)
{
    // A case supplies the bytes of the file, whether the load must succeed and how many points the
    // cloud must then hold.
    ExpectLoad("h.ply", GetParam().text, GetParam().loads, GetParam().points);
}

// Must stay above kHostile, whose entries append to it: objects in one source file are initialised
// in the order of their definitions.
const std::string kXyz = "property float x\nproperty float y\nproperty float z\n";

// Damaged headers must be refused, while bodies shorter than declared load as far as they go.
// HugeCountShortBinaryBody has 41 bytes, which is three 12-byte vertices and 5 left over, so 3
// points load in spite of the declared two billion. NulBytes gives the length 7 explicitly,
// because a string built from the bare literal would end at the zero byte.
const LoadCase kHostile[] = {
    {"NotPly", "plyx\nformat ascii 1.0\nend_header\n", false, 0},
    {"Empty", "", false, 0},
    {"NoEndHeader", "ply\nformat ascii 1.0\nelement vertex 1\n" + kXyz, false, 0},
    {"BadFormat", "ply\nformat utf8 1.0\nend_header\n", false, 0},
    {"FormatMissing", "ply\nformat\nend_header\n", false, 0},
    {"UnknownType", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int128 x\nend_header\n",
     false, 0},
    {"PropertyNameMissing", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float\nend_header\n",
     false, 0},
    {"ElementCountMissing", "ply\nformat ascii 1.0\nelement vertex\nend_header\n", false, 0},
    {"NegativeCount", "ply\nformat ascii 1.0\nelement vertex -5\n" + kXyz + "end_header\n", false, 0},
    {"ListTypesMissing", "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar\nend_header\n",
     false, 0},
    {"ThirtyThreeProperties",
     [] {
         // One property more than the reader takes; together with the next case this fixes the
         // limit at exactly 32.
         std::string s = "ply\nformat ascii 1.0\nelement vertex 1\n";
         for (int i = 0; i < 33; ++i)
             s += "property uchar p" + std::to_string(i) + "\n";
         return s + "end_header\n";
     }(),
     false, 0},
    {"ThirtyTwoProperties",
     [] {
         std::string s = "ply\nformat binary_little_endian 1.0\nelement vertex 1\n";
         // 29 doubles and the three floats of kXyz make 32 columns. The coordinates come last, so
         // they are found only if the 232 bytes before them are skipped correctly, and the 244
         // zero bytes hold exactly one vertex.
         for (int i = 0; i < 29; ++i)
             s += "property double p" + std::to_string(i) + "\n";
         return s + kXyz + "end_header\n" + std::string(29 * 8 + 12, '\0');
     }(),
     true, 1},
    {"HugeCountShortBinaryBody",
     "ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\n" + kXyz +
         "element face 2000000000\nproperty list uint uint vertex_index\nend_header\n" +
         std::string(12 * 3 + 5, '\x01'),
     true, 3},
    {"HugeCountShortTextBody",
     "ply\nformat ascii 1.0\nelement vertex 2147483647\n" + kXyz + "end_header\n1 2 3\n4 5 6\n",
     true, 2},
    {"HugeFaceSizeIsSkipped",
     "ply\nformat binary_little_endian 1.0\nelement vertex 0\n" + kXyz +
         "element face 3\nproperty list uint double vertex_index\nend_header\n\xff\xff\xff\xff",
     true, 0},
    {"OtherElementsIgnored",
     "ply\nformat ascii 1.0\nobj_info x\nelement camera 1\nproperty float view\nelement vertex 1\n" +
         kXyz + "end_header\n1 2 3\n",
     true, 1},
    {"VertexListProperty",
     "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar int x\nend_header\n", false, 0},
    {"NoColumns", "ply\nformat binary_little_endian 1.0\nelement vertex 5\nend_header\nabc", true, 0},
    {"LongComment", "ply\nformat ascii 1.0\ncomment " + std::string(100000, 'c') + "\nelement vertex 1\n" +
                        kXyz + "end_header\n1 2 3\n",
     true, 1},
    {"NulBytes", "ply\nformat ascii 1.0\nelement vertex 1\n" + kXyz + "end_header\n" +
                     std::string("1\0 2 3\n", 7),
     true, 0},
};

INSTANTIATE_TEST_SUITE_P(Headers, PLYHostile, ::testing::ValuesIn(kHostile), LoadCaseName);

TEST_F(PLY, TemplateOfUnknownSystemCannotBeSavedAndLeavesNoFile)
{
    CloudHandle* h = Create("bad.ply");
    CloudPointTemplate t{CartesianPoint(1, 2, 3), 1};
    t.point.system = 3;
    // Setting the template succeeds even with an unknown system; it is the save that has to refuse
    // it.
    EXPECT_TRUE(PointCloud_SetMeta(h, MetaPointTemplate, &t, sizeof t));
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    // Used here as a plain test for the file's existence. A refused save must not leave an empty
    // or partial file.
    EXPECT_FALSE(ToolExists(dir.File("bad.ply")));
}

TEST_F(PLY, SaveIntoMissingFolderFails)
{
    // The folder none is not created by the test, so the file cannot be opened for writing when
    // the save gets to it.
    CloudHandle* h = Create("none/x.ply");
    PointCloud_SetPoint(h, -1, CartesianPoint(1, 2, 3));
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
}

TEST_F(PLY, EmptyCloudWritesAValidHeader)
{
    CloudHandle* h = Create("e.ply");
    // With no point to take the columns from, x, y and z are declared as floats. The save flag
    // still adds a face element, with a count of 0.
    ASSERT_TRUE(PointCloud_Save(h, false, 1));
    PointCloud_DeInit(h);
    EXPECT_EQ(ReadText(dir.File("e.ply")),
              "ply\r\nformat ascii 1.0\r\nelement vertex 0\r\nproperty float x\r\n"
              "property float y\r\nproperty float z\r\nelement face 0\r\n"
              "property list uchar uint vertex_index\r\nend_header\r\n");
    CloudHandle* back = Open("e.ply");
    // A file with no records is a valid cloud: it must open and report 0 points, not fail.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(CountsOf(back).points, 0u);
    PointCloud_DeInit(back);
}

// Binary bodies of many layouts, written by numpy, converted to binary PLY the way the
// toolkit's conversion does it (stretches of points through PointCloud_CopyPoints, which hands
// over the file's records without decoding them where the writer would write their bytes as
// they are) and record by record (PointCloud_GetPoint and PointCloud_SetPoint, which every
// layout takes): both files are the same bytes. Coordinates that are -0, not a number or
// infinite, uint values above 2^31, other column orders, skipped columns, uchar colours,
// doubles, two colours only, faces, a body shorter than its header, another element before
// the vertices and big-endian bodies all take part; numpy then reads the records of the
// writer's own layout back out of the converted files, and assimp one of them.
const char* const kLayoutScript = R"(
import sys
import numpy as np
path, case = sys.argv[1], sys.argv[2]
P = {'float': 'f4', 'double': 'f8', 'int': 'i4', 'uint': 'u4', 'uchar': 'u1', 'short': 'i2'}
writers = [('x', 'float'), ('y', 'float'), ('z', 'float'), ('red', 'int'), ('green', 'int'),
           ('blue', 'int'), ('intensity', 'float')]
cases = {
    'writers_layout': dict(props=writers, n=80000),
    'lf_comments': dict(props=writers, end='\n', comments=True),
    'big_endian': dict(props=writers, order='>', n=80000),
    'int_coordinates': dict(props=[('x', 'int'), ('y', 'int'), ('z', 'int'), ('intensity', 'float')]),
    'uint_values': dict(props=[('x', 'uint'), ('y', 'int'), ('z', 'uint'), ('red', 'uint'),
                               ('green', 'uint'), ('blue', 'uint')]),
    'xyz_only': dict(props=writers[:3]),
    'other_order': dict(props=[('y', 'float'), ('x', 'float'), ('z', 'float')]),
    'extra_property': dict(props=writers[:3] + [('nx', 'float'), ('intensity', 'float')]),
    'uchar_colours': dict(props=writers[:3] + [('red', 'uchar'), ('green', 'uchar'), ('blue', 'uchar')]),
    'double_coordinates': dict(props=[('x', 'double'), ('y', 'double'), ('z', 'double')]),
    'two_colours': dict(props=writers[:5]),
    'with_faces': dict(props=writers, faces=True),
    'short_body': dict(props=writers, declared=5),
    'other_element_first': dict(props=writers, camera=True),
    'big_endian_ints': dict(props=[('x', 'int'), ('y', 'float'), ('z', 'uint'), ('intensity', 'int')], order='>'),
}
c = cases[case]
n = c.get('n', 3000)
order = c.get('order', '<')
props = c['props']
dt = np.dtype([(name, order + P[t]) for name, t in props])
rng = np.random.default_rng(11)
v = np.zeros(n, dt)
for name, t in props:
    if t in ('float', 'double'):
        a = rng.uniform(-30000, 30000, n)
        if name in ('x', 'y', 'z'):
            a[3::97] = -0.0
            a[5::89] = np.nan
            a[7::101] = np.inf
            a[9::103] = -np.inf
            a[11::107] = 1e-40
            a[13::109] = 0.0
        v[name] = a
    elif t == 'uint':
        v[name] = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    elif t == 'int':
        v[name] = rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32)
    else:
        v[name] = rng.integers(0, 200, n)
end = c.get('end', '\r\n')
head = ['ply', 'format %s 1.0' % ('binary_big_endian' if order == '>' else 'binary_little_endian')]
if c.get('comments'):
    head += ['comment made by numpy', 'obj_info for the test']
if c.get('camera'):
    head += ['element camera 1', 'property float view_px']
head += ['element vertex %d' % (n + c.get('declared', 0))]
head += ['property %s %s' % (t, name) for name, t in props]
if c.get('faces'):
    head += ['element face 2', 'property list uchar int vertex_index']
head += ['end_header']
with open(path, 'wb') as f:
    f.write((end.join(head) + end).encode())
    f.write(v.tobytes())
    if c.get('faces'):
        f.write(np.array([3], 'u1').tobytes() + np.array([0, 1, 2], order + 'i4').tobytes())
        f.write(np.array([4], 'u1').tobytes() + np.array([0, 1, 2, 3], order + 'i4').tobytes())
    if c.get('declared'):
        f.write(b'\x01\x02\x03')
if len(sys.argv) > 3:  # the converted file: the writer's layout, read back by numpy
    data = open(sys.argv[3], 'rb').read()
    body = data.index(b'end_header\r\n') + 12
    out = np.frombuffer(data, np.dtype([(name, '<' + P[t]) for name, t in props]), offset=body)
    assert len(out) == n, (len(out), n)
    bad = np.zeros(n, bool)  # a float coordinate that is not finite: no position
    for name, t in props[:3]:
        if t == 'float':
            bad |= ~np.isfinite(v[name])
    for name, t in props[:3]:
        got = out[name]
        src = v[name].astype('<' + P[t])
        if t == 'float':
            assert np.isnan(got[bad]).all(), name
            src = src + np.float32(0)  # -0 becomes +0, as the writer's transform makes it
        assert (got[~bad].view('<u4') == src[~bad].view('<u4')).all(), name
    for name, t in props[3:]:
        assert (out[name] == v[name]).all(), name
    print('checked', int(bad.sum()), 'vertices without a finite position')
)";

class PLYConversion : public PLY, public ::testing::WithParamInterface<const char*> {
protected:
    // The conversion's steps: the source's points appended to a new binary PLY, then saved.
    void Convert(const std::string& target, bool stretches)
    {
        // The load flag is 0, so a source with faces gives its points only, and the converted file
        // has no face element.
        CloudHandle* from = Open("src.ply", 0);
        ASSERT_NE(from, nullptr);
        CloudHandle* to = Create(target);
        const uint32_t count = CountsOf(from).points;
        _PointCloud_Point p;
        for (uint32_t i = 0; i < count; i += 10000) {
            // Limits the last stretch to what is left: 80000 points go in eight stretches of
            // 10000, and 3000 go in one.
            const uint32_t n = std::min(10000u, count - i);
            if (stretches) {
                // The return value is the number of points copied. An ASSERT leaves only this
                // helper, not the calling test, which then goes on to compare the files.
                ASSERT_EQ(PointCloud_CopyPoints(to, from, int32_t(i), int32_t(n)), int32_t(n));
                continue;
            }
            for (uint32_t k = i; k < i + n; ++k)
                if (PointCloud_GetPoint(from, int32_t(k), &p))
                    PointCloud_SetPoint(to, -1, p);
        }
        SetStorage(to, 1);
        EXPECT_TRUE(PointCloud_Save(to, true, 0));
        // The source is released last, since stretches handed over by CopyPoints may still lie in
        // its file when the save writes them.
        PointCloud_DeInit(to);
        PointCloud_DeInit(from);
    }
};

TEST_P(PLYConversion, StretchesWriteTheBytesOfRecordByRecord)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "numpy missing";
    std::string out;
    ASSERT_TRUE(RunPython(kLayoutScript, {dir.File("src.ply"), GetParam()}, out)) << out;
    // Both conversions start from the same src.ply and differ only in how the points are carried
    // over, so any difference in bytes comes from the path that hands over records.
    Convert("stretches.ply", true);
    Convert("records.ply", false);
    const std::vector<uint8_t> fast = ReadFileBytes(dir.File("stretches.ply"));
    // Guards the comparison below, which two missing or empty files would pass as well.
    ASSERT_GT(fast.size(), 100u);
    // Compared inside EXPECT_TRUE so that a failure does not print two byte vectors of up to about
    // 2 MB.
    EXPECT_TRUE(fast == ReadFileBytes(dir.File("records.ply")));
    const std::string name = GetParam();
    // The script reads the result with the source's own columns, which works only where the writer
    // keeps their order and widths. Uchar colours widened to int, doubles narrowed to float or a
    // dropped nx would not fit.
    if (name == "writers_layout" || name == "big_endian" || name == "lf_comments" || name == "int_coordinates" ||
        name == "uint_values" || name == "xyz_only") {
        // The script runs again with the same fixed seed, so it recreates the same values; the
        // source goes to check.ply this time, and the converted file is compared with those
        // values.
        ASSERT_TRUE(RunPython(kLayoutScript, {dir.File("check.ply"), GetParam(), dir.File("stretches.ply")}, out))
            << out;
        EXPECT_NE(out.find("checked"), std::string::npos) << out;
    }
    // assimp reads a converted file of coordinates that all have a position.
    if (name == "int_coordinates" && ToolExists("/usr/bin/assimp")) {
        // Integer coordinates cannot be NaN or infinite, so all 3000 vertices have a position. The
        // line end in the expected text keeps 3000 from matching the start of a longer number.
        ASSERT_TRUE(RunTool({"/usr/bin/assimp", "info", dir.File("stretches.ply"), "--raw"}, out)) << out;
        EXPECT_NE(out.find("Vertices:           3000\n"), std::string::npos) << out;
    }
}

// The names are the keys of the cases table in kLayoutScript; a name without an entry there makes
// the script fail.
INSTANTIATE_TEST_SUITE_P(Layouts, PLYConversion,
                         ::testing::Values("writers_layout", "lf_comments", "big_endian", "int_coordinates",
                                           "uint_values", "xyz_only", "other_order", "extra_property",
                                           "uchar_colours", "double_coordinates", "two_colours", "with_faces",
                                           "short_body", "other_element_first", "big_endian_ints"));

// The records of a binary body stay in its file: a file changed in place after the load is
// not read as if it were the one loaded. The conversion's save then fails and leaves no file;
// the box is measured from the records as loaded.
TEST_F(PLY, RecordsOfAFileChangedInPlaceAreNotRead)
{
    CloudHandle* h = Sample("a.ply");
    SetStorage(h, 1);
    ASSERT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    CloudHandle* from = Open("a.ply", 0);
    ASSERT_NE(from, nullptr);
    CloudBoundingBox box{};
    // Asked for before the file is changed, so the box can be measured from the records as they
    // were loaded.
    ASSERT_EQ(PointCloud_GetMeta(from, MetaBoundingBox, sizeof box, &box), sizeof box);
    EXPECT_EQ(box.minimum[0], -7.5f);
    EXPECT_EQ(box.maximum[2], 3000.0f);
    CloudHandle* to = Create("b.ply");
    // The copy is made while the file is still intact and reports all 4 points. The later failure
    // therefore belongs to the save, when the records are needed.
    ASSERT_EQ(PointCloud_CopyPoints(to, from, 0, 4), 4);
    std::vector<uint8_t> bytes = ReadFileBytes(dir.File("a.ply"));
    // One byte at the end leaves the header and the four records as they were, so the change has
    // to be noticed from the file itself, not from its vertex data.
    bytes.push_back(0);
    ASSERT_TRUE(WriteFileBytes(dir.File("a.ply"), bytes));  // (the same file, longer)
    _PointCloud_Point p;
    EXPECT_FALSE(PointCloud_GetPoint(from, 1, &p));
    SetStorage(to, 1);
    // The records copied earlier still depend on a.ply, so the save of the second cloud must fail
    // too instead of writing data from a file that has changed.
    EXPECT_FALSE(PointCloud_Save(to, false, 0));
    EXPECT_FALSE(ToolExists(dir.File("b.ply")));
    PointCloud_DeInit(to);
    PointCloud_DeInit(from);
}

// assimp reads what we write: counts and coordinates, points only and with triangles.
class PLYAssimp : public PLY, public ::testing::WithParamInterface<Variant> {};

TEST_P(PLYAssimp, ReadsOurFile)
{
    if (!ToolExists("/usr/bin/assimp"))
        GTEST_SKIP() << "assimp missing";
    CloudHandle* h = Sample("a.ply");
    SetStorage(h, GetParam().storage);
    ASSERT_TRUE(PointCloud_Save(h, false, GetParam().faces));
    PointCloud_DeInit(h);
    std::string info;
    ASSERT_TRUE(RunTool({"/usr/bin/assimp", "info", dir.File("a.ply"), "--raw"}, info)) << info;
    // The two triangles have six corners but share vertices 1 and 2, so a count of 4 shows that
    // assimp sees the points as written.
    EXPECT_NE(info.find("Vertices:           4"), std::string::npos) << info;
    EXPECT_NE(info.find(GetParam().faces ? "Faces:              2" : "Faces:              0"),
              std::string::npos)
        << info;
    // Each bound comes from a different point: the smallest x from the third, y from the first and
    // z from the second. A swapped column would change this line.
    EXPECT_NE(info.find("Minimum point      (-7.500000 -250.500000 -20.125000)"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Maximum point      (1500.250000 200.000000 3000.000000)"),
              std::string::npos)
        << info;

    std::string dumped;
    ASSERT_TRUE(RunTool({"/usr/bin/assimp", "dump", dir.File("a.ply"), dir.File("a.xml")}, dumped))
        << dumped;
    const std::string xml = ReadText(dir.File("a.xml"));
    const size_t at = xml.find("<Positions num=\"4\"");
    ASSERT_NE(at, std::string::npos) << xml;
    // Steps over the attributes of the opening tag, so that the 4 of num is not parsed as a
    // coordinate.
    const size_t start = xml.find('>', at) + 1;
    const std::vector<double> v = ParseNumbers(xml.substr(start, xml.find("</Positions>", start) - start));
    // The points of Sample in file order, x, y and z in turn; the order matters here, which the
    // minimum and maximum above cannot show.
    const std::vector<double> expected = {1500.25, -250.5, 3000, 0, 10, -20.125,
                                          -7.5,    8,      9,    100, 200, 300};
    ASSERT_EQ(v.size(), expected.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], expected[i], 1e-6) << i;
    if (GetParam().faces) {
        EXPECT_NE(xml.find("<FaceList num=\"2\">"), std::string::npos);
        EXPECT_NE(xml.find("1 2 3 "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PLYAssimp,
                         ::testing::Values(Variant{0, 0}, Variant{0, 1}, Variant{1, 0},
                                           Variant{1, 1}));

}  // namespace
