// The ASCII module: exact bytes, colours and intensities on the 0 .. 255 scale whatever
// their kind, line shapes, mixed lines, numpy reading our files, damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

namespace {

class ASC : public CloudFileTest {
protected:
    CloudHandle* Load(const std::string& text) { return LoadText("in.asc", text); }
};

// Takes the point by value, so the caller's point stays unchanged. With a denominator of 255 the
// writer puts out the numerators just as given here.
_PointCloud_Point WithColours(_PointCloud_Point p, int r, int g, int b)
{
    SetPointComponentRatio(p.component[CompRed], r, 255);
    SetPointComponentRatio(p.component[CompGreen], g, 255);
    SetPointComponentRatio(p.component[CompBlue], b, 255);
    return p;
}

TEST_F(ASC, FileFormatTexts)
{
    ExpectFileFormat(L"ASCII file format", L"asc");
}

// Each point takes a different path through the writer, and the expected text lists the lines in
// the order the points were added.
TEST_F(ASC, Bytes)
{
    CloudHandle* h = Create("a.asc");
    // Coordinates are set in millimetres and written in metres with three decimals, so 1500
    // becomes 1.500 and -250 becomes -0.250.
    _PointCloud_Point a = WithColours(CartesianPoint(1500, -250, 3000), 255, 0, 7);
    SetPointComponentRatio(a.component[CompIntensity], 128, 255);
    PointCloud_SetPoint(h, -1, a);
    _PointCloud_Point b = CartesianPoint(1, 2, 3);
    SetPointComponentRatio(b.component[CompIntensity], 9, 255);
    PointCloud_SetPoint(h, -1, b);
    PointCloud_SetPoint(h, -1, WithColours(CartesianPoint(-1, -2, -3), 1, 2, 3));
    // Float colours (fractions of full scale) go out on the 0 .. 255 scale; the one float
    // intensity has no range to spread over and goes to 0.
    _PointCloud_Point f = CartesianPointWithIntensity(4, 5, 6, 0.5f);
    // Relies on red, green and blue having consecutive component indices. 200/255 times 255 may
    // miss 200 slightly as a float, and the writer's rounding brings it back to 200.
    for (int c = CompRed; c <= CompBlue; ++c)
        SetPointComponentFloat(f.component[c], 200.0f / 255.0f);
    PointCloud_SetPoint(h, -1, f);
    _PointCloud_Point two = WithColours(CartesianPoint(7, 8, 9), 1, 2, 3);
    // With green missing the colours no longer form a full set, so the writer drops red and blue
    // as well and the line ends after z.
    two.component[CompGreen].present = 0;
    PointCloud_SetPoint(h, -1, two);
    // A polar point is written as Cartesian metres: 90 degrees at a distance of 2000 gives 0.000
    // 2.000 0.000.
    PointCloud_SetPoint(h, -1, PolarPoint(CoordPolarDegrees, 90.0f, 0.0f, 2000.0f));
    EXPECT_EQ(SaveText(h, "a.asc"),
              "1.500 -0.250 3.000 255 0 7 128\r\n"
              "0.001 0.002 0.003 9\r\n"
              "-0.001 -0.002 -0.003 1 2 3\r\n"
              "0.004 0.005 0.006 200 200 200 0\r\n"
              "0.007 0.008 0.009\r\n"
              "0.000 2.000 0.000\r\n");
}

// Intensities as a scanner stores them (raw remission as floats, far beyond 255) are spread
// over 0 .. 255 by their range over the points written; ratios keep their own scale. What
// the writer writes, the reader reads back as the same fraction of the scale.
TEST_F(ASC, FloatIntensitiesAreSpreadOverTheScaleByTheirRange)
{
    CloudHandle* h = Create("scan.asc");
    // The deleted point is not written and does not widen the range.
    const float remission[] = {115.0f, 824.0f, 469.5f, 300.0f, 5000.0f};
    for (float r : remission) {
        const int32_t index = PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(1000, 0, 0, r));
        ASSERT_GE(index, 0);
        if (r == 5000.0f) {
            ASSERT_TRUE(PointCloud_DeletePoint(h, index));
        }
    }
    _PointCloud_Point ratio = CartesianPoint(0, 1000, 0);
    // A ratio whose denominator is not 255 is rescaled by its value: 512 / 1023 * 255 is about
    // 127.6, written as 128. It takes no part in the range of the float intensities.
    SetPointComponentRatio(ratio.component[CompIntensity], 512, 1023);
    PointCloud_SetPoint(h, -1, ratio);
    SetPointComponentRatio(ratio.component[CompIntensity], 9, 255);
    PointCloud_SetPoint(h, -1, ratio);
    const std::string text = SaveText(h, "scan.asc");
    // The written floats run from 115 to 824, a span of 709. 469.5 lies halfway, and 127.5 rounds
    // to 128; 300 gives 185 / 709 * 255, about 66.5, so 67. Had the deleted 5000 counted, 824
    // would no longer reach 255.
    EXPECT_EQ(text, "1.000 0.000 0.000 0\r\n1.000 0.000 0.000 255\r\n1.000 0.000 0.000 128\r\n"
                    "1.000 0.000 0.000 67\r\n0.000 1.000 0.000 128\r\n0.000 1.000 0.000 9\r\n");

    CloudHandle* back = Load(text);
    ASSERT_NE(back, nullptr);
    const std::vector<_PointCloud_Point> read = AllPoints(back);
    const int expected[] = {0, 255, 128, 67, 128, 9};
    ASSERT_EQ(read.size(), std::size(expected));
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].component[CompIntensity].kind, ComponentRatio);
        EXPECT_EQ(+read[i].component[CompIntensity].value.numerator, expected[i]);
        EXPECT_EQ(+read[i].component[CompIntensity].denominator, 255);
    }
    // A second save must not change anything: the intensities are now ratios over 255, so they are
    // written as they stand and not spread again.
    EXPECT_EQ(SaveText(back, "in.asc"), text);
}

// One input line and what it must load as. In an rgb of {-1} the other two entries become 0, but
// they are not compared because a negative red skips the colour check.
struct LineCase {
    const char* name;
    const char* line;
    int intensity;  // -1: none
    int rgb[3];     // red -1: none
};

class ASCLines : public ASC, public ::testing::WithParamInterface<LineCase> {};

// The coordinates are fixed in the checks below, so each line in the table has to start with 1.5,
// -0.25 and 3 in some notation.
TEST_P(ASCLines, Shape)
{
    const LineCase& c = GetParam();
    CloudHandle* h = Load(std::string(c.line) + "\r\n");
    ASSERT_NE(h, nullptr);
    _PointCloud_Point p;
    ASSERT_TRUE(PointCloud_GetPoint(h, 0, &p));
    EXPECT_EQ(PointComponentValue(p.component[CompX]), 1500.0);
    EXPECT_EQ(PointComponentValue(p.component[CompY]), -250.0);
    EXPECT_EQ(PointComponentValue(p.component[CompZ]), 3000.0);
    EXPECT_EQ(p.component[CompIntensity].present != 0, c.intensity >= 0);
    if (c.intensity >= 0) {
        EXPECT_EQ(p.component[CompIntensity].kind, ComponentRatio);
        EXPECT_EQ(+p.component[CompIntensity].value.numerator, c.intensity);
        EXPECT_EQ(+p.component[CompIntensity].denominator, 255);
    }
    // Checking red alone is enough for presence, as the loader sets the three colours together or
    // not at all.
    EXPECT_EQ(p.component[CompRed].present != 0, c.rgb[0] >= 0);
    if (c.rgb[0] >= 0) {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(+p.component[CompRed + k].value.numerator, c.rgb[k]);
    }
    PointCloud_DeInit(h);
}

// The number of values after z decides their meaning: one is an intensity, three are colours, four
// are colours and then an intensity. Two fit neither, so they are ignored and the point still
// loads with its coordinates.
const LineCase kLines[] = {
    {"XyzOnly", "1.5 -0.25 3", -1, {-1}},
    {"Intensity", "1.5 -0.25 3 77", 77, {-1}},
    {"TwoValues", "1.5 -0.25 3 77 78", -1, {-1}},
    {"Colours", "1.5 -0.25 3 10 20 30", -1, {10, 20, 30}},
    {"ColoursAndIntensity", "1.5 -0.25 3 10 20 30 40", 40, {10, 20, 30}},
    {"FiveNumbers", "1.5\t-0.25  3E+000 1 2", -1, {-1}},
    // Each token counts as one column, read as an integer from its start.
    {"FractionsInIntegerColumns", "1.5 -0.25 3 10.7 20 30 0.9", 0, {10, 20, 30}},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ASCLines, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return i.param.name; });

// The loader builds each point from a template that it updates after every line, so a full line
// comes first here to show that its colours and intensity don't leak into the shorter lines after
// it.
TEST_F(ASC, ShorterLinesDoNotInheritColumnsAndRoundTrip)
{
    CloudHandle* h = Load("1 2 3 10 20 30 40\n4 5 6\n7 8 9 50\n");
    ASSERT_NE(h, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[1].component[CompRed].present);
    EXPECT_FALSE(p[1].component[CompIntensity].present);
    EXPECT_FALSE(p[2].component[CompRed].present);
    EXPECT_EQ(+p[2].component[CompIntensity].value.numerator, 50);
    EXPECT_EQ(SaveText(h, "in.asc"), "1.000 2.000 3.000 10 20 30 40\r\n4.000 5.000 6.000\r\n"
                                     "7.000 8.000 9.000 50\r\n");
}

// numpy's loadtxt wants the same number of columns in each row, so all points get colours and an
// intensity, seven columns in all.
TEST_F(ASC, NumpyReadsOurFile)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "numpy missing";
    CloudHandle* h = Create("n.asc");
    std::vector<std::vector<double>> expected;
    for (int i = 0; i < 50; ++i) {
        // The quarter millimetres in x and the half millimetres in y don't fit in three decimals,
        // so the file holds rounded values. That is why the comparison allows 0.00051, just over
        // half of the last digit.
        const float x = float(i) * 123.25f - 3000.0f;
        const float y = float(i % 7) * -0.5f;
        const float z = float(i * i);
        _PointCloud_Point p = WithColours(CartesianPoint(x, y, z), i, 2 * i, 255 - i);
        // At i = 49 this reaches 245, so the intensity, like the colours, stays within 0 .. 255.
        SetPointComponentRatio(p.component[CompIntensity], 5 * i, 255);
        PointCloud_SetPoint(h, -1, p);
        expected.push_back({x / 1000.0, y / 1000.0, z / 1000.0, double(i), double(2 * i),
                            double(255 - i), double(5 * i)});
    }
    SaveText(h, "n.asc");
    std::string out;
    ASSERT_TRUE(RunPython("import sys, numpy as np\n"
                          "a = np.loadtxt(sys.argv[1])\n"
                          "print(a.shape[0], a.shape[1])\n"
                          "print(' '.join(repr(float(v)) for v in a.ravel()))\n",
                          {dir.File("n.asc")}, out))
        << out;
    // The first two numbers are the row and column counts, and the values follow row by row, so
    // column k of point i is at 2 + i * 7 + k.
    const std::vector<double> v = ParseNumbers(out);
    ASSERT_EQ(v.size(), 2 + 50 * 7u);
    EXPECT_EQ(v[0], 50);
    EXPECT_EQ(v[1], 7);
    for (size_t i = 0; i < 50; ++i)
        for (size_t k = 0; k < 7; ++k)
            EXPECT_NEAR(v[2 + i * 7 + k], expected[i][k], 0.00051) << i << " " << k;
}

class ASCDamaged : public ASC, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ASCDamaged, Load)
{
    ExpectLoad("in.asc", GetParam().text, GetParam().loads, GetParam().points);
}

// A line with fewer than three fields fails the whole load, even after good lines, and an empty
// line counts as one. A file without any lines loads with no points.
const LoadCase kDamaged[] = {
    {"Empty", "", true, 0},
    {"LineWithoutZ", "1 2 3\n4 5\n", false, 0},
    {"WordsInsteadOfNumbers", "x y z\n", true, 1},  // three tokens: a point at 0, 0, 0
    {"TwoWords", "x y\n", false, 0},
    {"EmptyLine", "1 2 3\n\n4 5 6\n", false, 0},
    {"HugeValues", "1e39 2 3 99999999999 -99999999999 0 1\n", true, 1},
    {"ManyLines", [] {
         std::string s;
         // 250 lines take the loader past its progress step, which comes at every 100th line,
         // twice.
         for (int i = 0; i < 250; ++i)
             s += std::to_string(i) + " 0 0\n";
         return s;
     }(),
     true, 250},
};

INSTANTIATE_TEST_SUITE_P(Files, ASCDamaged, ::testing::ValuesIn(kDamaged), LoadCaseName);

}  // namespace
