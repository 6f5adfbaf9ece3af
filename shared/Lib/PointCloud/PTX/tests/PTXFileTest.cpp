// The PTX module: the reader table (good and damaged headers and point lines), empty grid
// positions, colours, the writer's order for each orientation code, value ranges and their
// uniform case, and the grid preconditions of the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

namespace {

// The eight header lines after the two grid numbers: position, three axes and an identity
// transform. Cases put the grid numbers in front and the points behind.
const std::string kPose = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

class PTX : public CloudFileTest {
protected:
    CloudHandle* Load(const std::string& text) { return LoadText("in.ptx", text); }
    // The point lines of a saved file (after the ten header lines).
    static std::vector<std::string> Body(const std::string& text)
    {
        // Expects CR LF after each line, as the writer ends them, and steps over both characters.
        // The ten skipped lines are two grid numbers, four pose lines and four transform lines.
        std::vector<std::string> lines;
        size_t at = 0;
        for (int n = 0; at < text.size(); ++n) {
            const size_t end = text.find("\r\n", at);
            if (n >= 10)
                lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
};

TEST_F(PTX, FileFormatTexts)
{
    ExpectFileFormat(L"Cyclon PTX", L"ptx");
}

TEST_F(PTX, ReadsGridEmptyPositionsAndColours)
{
    CloudHandle* h = Load("2\r\n3\r\n0.0 0.0 0.0\r\n1.0 0.0 0.0\r\n0.0 1.0 0.0\r\n0.0 0.0 1.0\r\n"
                          "1 0 0 0\r\n0 1 0 0\r\n0 0 1 0\r\n0 0 0 1\r\n"
                          "1.5 -2 0.25 0.5\r\n"
                          "0 0 0 0.5\r\n"
                          "1 2 3 0.25 10 20\r\n"
                          "-1 -2 -3 0.75 10 20 30\r\n"
                          "4 5 6 1E+000\r\n"
                          "7 8 9 0 1 2 3\r\n");
    // The grid is 2 x 3, so exactly six point lines are needed. They cover each shape: four
    // values, an empty position, six values and seven values.
    ASSERT_NE(h, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(PointComponentValue(p[0].component[CompX]), 1500.0);
    EXPECT_EQ(PointComponentValue(p[0].component[CompY]), -2000.0);
    EXPECT_EQ(PointComponentValue(p[0].component[CompZ]), 250.0);
    EXPECT_EQ(PointComponentValue(p[0].component[CompIntensity]), 0.5);
    EXPECT_EQ(p[0].component[CompIntensity].kind, ComponentFloat);
    // 0, 0, 0: a grid position without a measurement, also without intensity.
    EXPECT_FALSE(p[1].component[CompX].present);
    EXPECT_FALSE(p[1].component[CompZ].present);
    EXPECT_FALSE(p[1].component[CompIntensity].present);
    // Two integers after the intensity: no colours.
    EXPECT_FALSE(p[2].component[CompRed].present);
    EXPECT_TRUE(p[3].component[CompRed].present);
    EXPECT_EQ(+p[3].component[CompBlue].value.numerator, 30);
    EXPECT_EQ(+p[3].component[CompBlue].denominator, 255);
    EXPECT_FALSE(p[4].component[CompRed].present);
    const CloudPointTemplate t = TemplateOf(h);
    // Two of the six points have colours, which is enough to mark the template, although the other
    // four have none.
    EXPECT_TRUE(t.point.component[CompRed].present);
    EXPECT_TRUE(t.point.component[CompIntensity].present);
    // The first header line gives the columns, the second the rows.
    const CloudGrid g = GridOf(h);
    EXPECT_EQ(g.columns, 2u);
    EXPECT_EQ(g.rows, 3u);
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.orientation, 6);
    float box[6];
    PointCloud_GetMeta(h, MetaBoundingBox, sizeof box, box);
    // The box holds three minima, then three maxima, in millimetres: -1 and -3 come from the
    // fourth line, 7 and 9 from the last.
    EXPECT_EQ(box[0], -1000.0f);
    EXPECT_EQ(box[2], -3000.0f);
    EXPECT_EQ(box[3], 7000.0f);
    EXPECT_EQ(box[5], 9000.0f);
    PointCloud_DeInit(h);
}

class PTXReader : public PTX, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PTXReader, Load)
{
    ExpectLoad("in.ptx", GetParam().text, GetParam().loads, GetParam().points);
}

// Each bad case breaks one rule, so that no other check can hide it. BothNegative has a product of
// 2 and two points, so only the sign test can refuse it. GridTooLarge multiplies to 4294967296,
// which is 0 in 32 bits. WordInPose has the right number of tokens but one is no number.
// TooFewPoints and TooManyPoints miss the grid size by one in either direction, and EmptyLastLine
// fails because a line without tokens lacks x.
const LoadCase kReader[] = {
    {"Good", "1\n2\n" + kPose + "1 2 3 0.5\n4 5 6 0.5\n", true, 2},
    {"TabsInHeader", "1\n1\n0\t0\t0\n1 0 0\n0 1 0\n0 0 1\n1\t0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n1 2 3 4\n",
     true, 1},
    {"ZeroColumns", "0\n2\n" + kPose, false, 0},
    {"ZeroRows", "2\n0\n" + kPose, false, 0},
    {"BothNegative", "-1\n-2\n" + kPose + "1 2 3 0\n4 5 6 0\n", false, 0},
    {"OneNegative", "-1\n2\n" + kPose, false, 0},
    {"GridTooLarge", "65536\n65536\n" + kPose + "1 2 3 0\n", false, 0},
    {"NotNumbers", "a\nb\n" + kPose, false, 0},
    {"PoseLineWithFourValues", "1\n1\n0 0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n"
                               "0 0 0 1\n1 2 3 4\n",
     false, 0},
    {"TransformLineWithThreeValues", "1\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0\n0 1 0 0\n0 0 1 0\n"
                                     "0 0 0 1\n1 2 3 4\n",
     false, 0},
    {"WordInPose", "1\n1\n0 0 x\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n1 2 3 4\n",
     false, 0},
    {"HeaderCutShort", "1\n1\n0 0 0\n1 0 0\n", false, 0},
    {"MissingIntensity", "1\n1\n" + kPose + "1 2 3\n", false, 0},
    {"TooFewPoints", "1\n3\n" + kPose + "1 2 3 0\n4 5 6 0\n", false, 0},
    {"TooManyPoints", "1\n1\n" + kPose + "1 2 3 0\n4 5 6 0\n", false, 0},
    {"EmptyLastLine", "1\n1\n" + kPose + "1 2 3 0\n\n", false, 0},
    {"Empty", "", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Files, PTXReader, ::testing::ValuesIn(kReader), LoadCaseName);

TEST_F(PTX, ReadAndWrittenBackReversesTheBlocksOfColumns)
{
    // Load sets orientation 6, so with 3 columns and 2 rows the first line written is point (2 - 0
    // - 1) * 3 + 0 = 3, the one at x = 4. The intensities run from 0.2 to 0.8, hence 0.3 becomes
    // 0.1 / 0.6 = 0.166667.
    CloudHandle* h = Load("3\r\n2\r\n" + kPose +
                          "1 0 0 0.2\r\n2 0 0 0.4\r\n3 0 0 0.6\r\n4 0 0 0.8\r\n5 0 0 0.5\r\n"
                          "6 0 0 0.3\r\n");
    ASSERT_NE(h, nullptr);
    // The translation shows up only in the last matrix line; x stays at 4.000000 and is not moved
    // by 10.5.
    const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10.5, -2, 3, 1};
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaTransform, m, sizeof m));
    EXPECT_EQ(SaveText(h, "in.ptx"),
              "3\r\n2\r\n0.0 0.0 0.0\r\n1.0 0.0 0.0\r\n0.0 1.0 0.0\r\n0.0 0.0 1.0\r\n"
              "1.000000 0.000000 0.000000 0.000000\r\n0.000000 1.000000 0.000000 0.000000\r\n"
              "0.000000 0.000000 1.000000 0.000000\r\n10.500000 -2.000000 3.000000 1.000000\r\n"
              "4.000000 0.000000 0.000000 1.000000\r\n"
              "5.000000 0.000000 0.000000 0.500000\r\n"
              "6.000000 0.000000 0.000000 0.166667\r\n"
              "1.000000 0.000000 0.000000 0.000000\r\n"
              "2.000000 0.000000 0.000000 0.333333\r\n"
              "3.000000 0.000000 0.000000 0.666667\r\n");
}

// Each orientation code puts the points in the order of its table (3 columns, 2 rows).
class PTXOrder : public PTX, public ::testing::WithParamInterface<int> {};

TEST_P(PTXOrder, FollowsTheCode)
{
    // A row belongs to a code and lists the index of the point on each output line. Code 1 starts
    // with (3 - 0 - 1) * 2 + 0 = 4, then steps back by the 2 rows to 2 and 0.
    static const int kOrder[8][6] = {{0, 2, 4, 1, 3, 5}, {4, 2, 0, 5, 3, 1}, {1, 3, 5, 0, 2, 4},
                                     {5, 3, 1, 4, 2, 0}, {0, 1, 2, 3, 4, 5}, {2, 1, 0, 5, 4, 3},
                                     {3, 4, 5, 0, 1, 2}, {5, 4, 3, 2, 1, 0}};
    const int code = GetParam();
    CloudHandle* h = Create("o.ptx");
    // Point i lies at x = i + 1 metres, so the first number of a line names its point. Starting at
    // 1 keeps point 0 apart from an empty position at 0 0 0.
    for (int i = 0; i < 6; ++i)
        PointCloud_SetPoint(h, -1, CartesianPoint(1000.0f * float(i + 1), 0, 0));
    SetGrid(h, 3, 2, uint8_t(code));
    const std::vector<std::string> body = Body(SaveText(h, "o.ptx"));
    ASSERT_EQ(body.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(body[i], std::to_string(kOrder[code][i] + 1) + ".000000 0.000000 0.000000 0.000000")
            << i;
}

INSTANTIATE_TEST_SUITE_P(Codes, PTXOrder, ::testing::Range(0, 8));

TEST_F(PTX, RangesSpreadValuesAndUniformOnesGiveZero)
{
    CloudHandle* h = Create("r.ptx");
    // The ends of the intensity range are 0.2 and 0.8, so 0.5 is written as one half. The fourth
    // point gets no colours.
    const float intensity[4] = {0.2f, 0.8f, 0.5f, 0.5f};
    for (int i = 0; i < 4; ++i) {
        _PointCloud_Point p = CartesianPointWithIntensity(1000, 2000, 3000, intensity[i]);
        if (i < 3) {
            // Red takes 0.2, 0.4 and 0.6, green is 0.4 and blue 0.8, and one range covers all
            // three components. Red 0.4 therefore becomes (0.4 - 0.2) / 0.6 * 255 = 85, the same
            // as green.
            SetPointComponentRatio(p.component[CompRed], 51 * (i + 1), 255);
            SetPointComponentRatio(p.component[CompGreen], 102, 255);
            SetPointComponentFloat(p.component[CompBlue], 0.8f);
        }
        PointCloud_SetPoint(h, -1, p);
    }
    // A deleted point and a polar one.
    ASSERT_TRUE(PointCloud_DeletePoint(h, 3));
    PointCloud_SetPoint(h, -1, PolarPoint(CoordPolarDegrees, 90.0f, 0.0f, 2000.0f));
    // One row of five under code 4 writes the points in the order they were added, so body[i]
    // belongs to point i.
    SetGrid(h, 5, 1, 4);
    const std::vector<std::string> body = Body(SaveText(h, "r.ptx"));
    ASSERT_EQ(body.size(), 5u);
    // Colour range 0.2 .. 0.8 over every colour value.
    EXPECT_EQ(body[0], "1.000000 2.000000 3.000000 0.000000 0 85 255");
    EXPECT_EQ(body[1], "1.000000 2.000000 3.000000 1.000000 85 85 255");
    EXPECT_EQ(body[2], "1.000000 2.000000 3.000000 0.500000 170 85 255");
    // Deleted: no position; a missing colour counts as 0 (below the range, truncated).
    EXPECT_EQ(body[3], "0.000000 0.000000 0.000000 0.500000 -84 -84 -84");
    // The polar point is turned into x y z, and its absent intensity is written as plain 0. An
    // absent colour does go through the range: (0 - 0.2) / 0.6 * 255 + 0.5 = -84.5, cut to -84.
    EXPECT_EQ(body[4], "0.000000 2.000000 0.000000 0.000000 -84 -84 -84");

    // One intensity and one colour value throughout: nothing to spread, all 0.
    h = Create("u.ptx");
    for (int i = 0; i < 2; ++i) {
        _PointCloud_Point p = CartesianPointWithIntensity(1000, 0, 0, 0.7f);
        for (int c = CompRed; c <= CompBlue; ++c)
            SetPointComponentRatio(p.component[c], 9, 255);
        PointCloud_SetPoint(h, -1, p);
    }
    // With one column, code 0 also keeps the order of adding.
    SetGrid(h, 1, 2, 0);
    const std::vector<std::string> uniform = Body(SaveText(h, "u.ptx"));
    ASSERT_EQ(uniform.size(), 2u);
    EXPECT_EQ(uniform[0], "1.000000 0.000000 0.000000 0.000000 0 0 0");
}

// The ranges widen from minimum 1000 and maximum 0: values above 1000 or below 0 (raw counts)
// are not spread over the whole of 0 .. 1.
TEST_F(PTX, RangesStartFromMinimum1000AndMaximum0)
{
    // In the first case the minimum stays at 1000, so 2000 gives (2000 - 1000) / 2000 = 0.5. In
    // the second the maximum stays at 0, so -1000 gives (-1000 + 2000) / 2000 = 0.5.
    const struct {
        float intensity[2];
        const char* lines[2];
    } cases[] = {
        {{2000, 3000}, {"1.000000 0.000000 0.000000 0.500000", "1.000000 0.000000 0.000000 1.000000"}},
        {{-2000, -1000}, {"1.000000 0.000000 0.000000 0.000000", "1.000000 0.000000 0.000000 0.500000"}},
    };
    for (const auto& c : cases) {
        CloudHandle* h = Create("w.ptx");
        for (float v : c.intensity)
            PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(1000, 0, 0, v));
        SetGrid(h, 2, 1, 4);
        const std::vector<std::string> body = Body(SaveText(h, "w.ptx"));
        ASSERT_EQ(body.size(), 2u);
        EXPECT_EQ(body[0], c.lines[0]);
        EXPECT_EQ(body[1], c.lines[1]);
    }
}

TEST_F(PTX, WriterNeedsAGridOfAtLeastOneColumnAndRow)
{
    // Three refusals in turn: no grid at all, no columns, no rows.
    CloudHandle* h = Create("g.ptx");
    PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(1, 2, 3, 0.5f));
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    SetGrid(h, 0, 1, 0);
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    SetGrid(h, 1, 0, 0);
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    // The grid is checked before the output is opened, so none of the refused saves may leave a
    // file behind.
    EXPECT_FALSE(ToolExists(dir.File("g.ptx")));
    // A grid larger than the cloud writes the points there are.
    SetGrid(h, 4, 4, 9);
    // Code 9 lies outside the table and counts as 0. The 4 x 4 grid has 16 places, but the loop
    // ends after the only point, which gives one line.
    EXPECT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    const std::vector<std::string> body = Body(ReadText(dir.File("g.ptx")));
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0], "0.001000 0.002000 0.003000 0.000000");
}

TEST_F(PTX, RoundTrip)
{
    CloudHandle* h = Create("t.ptx");
    for (int i = 0; i < 6; ++i) {
        // The intensities run from 0 to 1, so spreading them changes nothing and i / 5 can be
        // expected after reading. With z = 7 even the first point is not at 0 0 0 and stays a
        // measured one.
        _PointCloud_Point p = CartesianPointWithIntensity(float(i) * 250.5f, -float(i), 7, 0.2f * i);
        for (int c = CompRed; c <= CompBlue; ++c)
            SetPointComponentRatio(p.component[c], 51 * (c - CompRed + 1 + (i % 2)), 255);
        PointCloud_SetPoint(h, -1, p);
    }
    // Code 4 writes in index order and Load stores in file order, so index i means the same point
    // before and after.
    SetGrid(h, 2, 3, 4);
    SaveText(h, "t.ptx");
    CloudHandle* back = Load(ReadText(dir.File("t.ptx")));
    ASSERT_NE(back, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(back);
    ASSERT_EQ(p.size(), 6u);
    for (int i = 1; i < 6; ++i) {
        EXPECT_NEAR(PointComponentValue(p[i].component[CompX]), i * 250.5, 1e-3) << i;
        EXPECT_NEAR(PointComponentValue(p[i].component[CompIntensity]), i / 5.0, 1e-6) << i;
    }
    // Colours spread over 51 .. 204.
    EXPECT_EQ(+p[0].component[CompRed].value.numerator, 0);
    // Blue of an odd point is 51 * 4 = 204, the top of the range, while red of an even one is 51,
    // the bottom.
    EXPECT_EQ(+p[1].component[CompBlue].value.numerator, 255);
    PointCloud_DeInit(back);
}

}  // namespace
