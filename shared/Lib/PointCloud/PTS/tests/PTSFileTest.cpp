// The PTS module: exact bytes, the count line written over its blanks, the 12-bit
// intensity scale and its uniform case, line shapes, mixed lines, polar records and the
// transform, damaged and hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

namespace {

class PTS : public CloudFileTest {
protected:
    CloudHandle* Load(const std::string& text) { return LoadText("in.pts", text); }
};

// Takes coordinates in millimetres, so 1500 is written as 1.500, and colours as ratios over 255.
_PointCloud_Point Coloured(float x, float y, float z, int r, int g, int b)
{
    _PointCloud_Point p = CartesianPoint(x, y, z);
    SetPointComponentRatio(p.component[CompRed], r, 255);
    SetPointComponentRatio(p.component[CompGreen], g, 255);
    SetPointComponentRatio(p.component[CompBlue], b, 255);
    return p;
}

TEST_F(PTS, ReportsNoFileFormatTexts)
{
    // The lengths start at 77 and the buffers carry marks, so a call that does nothing fails here,
    // and so does one that writes into either first character.
    uint32_t dl = 77, el = 77;
    wchar_t d[4] = {L'x', 0, 0, 0};
    wchar_t e[4] = {L'y', 0, 0, 0};
    PointCloud_FileFormat(d, &dl, e, &el);
    EXPECT_EQ(dl, 0u);
    EXPECT_EQ(el, 0u);
    EXPECT_EQ(d[0], L'x');
    EXPECT_EQ(e[0], L'y');
}

// Six records are added but the count line says 4, because it counts written lines: the deleted
// point and the one without z get none.
TEST_F(PTS, Bytes)
{
    CloudHandle* h = Create("a.pts");
    _PointCloud_Point p = Coloured(1500, -250, 3000, 255, 0, 7);
    // This 0.2 and the 0.7 of the next point are the ends of the intensity range, so they go out
    // as -2048 and 2047.
    SetPointComponentFloat(p.component[CompIntensity], 0.2f);
    PointCloud_SetPoint(h, -1, p);
    _PointCloud_Point q = CartesianPointWithIntensity(1, 2, 3, 0.7f);
    PointCloud_SetPoint(h, -1, q);
    _PointCloud_Point floats = CartesianPoint(-1, -2, -3);
    // A float colour is scaled by 255 and cut, not rounded: 0.5 gives 127.5, written as 127. With
    // no intensity the colours follow z directly.
    for (int c = CompRed; c <= CompBlue; ++c)
        SetPointComponentFloat(floats.component[c], 0.5f);
    PointCloud_SetPoint(h, -1, floats);
    // Colours need all three components, so with blue absent this line ends after z.
    _PointCloud_Point twoColours = Coloured(4, 5, 6, 1, 2, 3);
    twoColours.component[CompBlue].present = 0;
    PointCloud_SetPoint(h, -1, twoColours);
    PointCloud_SetPoint(h, -1, CartesianPoint(7, 8, 9));
    // Indices start at 0, so 4 is the fifth point added, the one at 7, 8, 9.
    PointCloud_DeletePoint(h, 4);
    _PointCloud_Point noZ = CartesianPoint(1, 1, 1);
    noZ.component[CompZ].present = 0;
    PointCloud_SetPoint(h, -1, noZ);
    EXPECT_EQ(SaveText(h, "a.pts"),
              "4                   \r\n"
              "1.500 -0.250 3.000  -2048 255 0 7\r\n"
              "0.001 0.002 0.003  2047\r\n"
              "-0.001 -0.002 -0.003  127 127 127\r\n"
              "0.004 0.005 0.006\r\n");
}

TEST_F(PTS, EqualIntensitiesGoToTheBottomOfTheScale)
{
    // Minimum and maximum are both 0.5, which leaves a range without width, and each value then
    // takes the lowest step.
    CloudHandle* h = Create("e.pts");
    for (int i = 0; i < 3; ++i)
        PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(1000.0f * i, 0, 0, 0.5f));
    EXPECT_EQ(SaveText(h, "e.pts"),
              "3                   \r\n0.000 0.000 0.000  -2048\r\n1.000 0.000 0.000  -2048\r\n"
              "2.000 0.000 0.000  -2048\r\n");
}

TEST_F(PTS, PolarRecordsAndTransform)
{
    // The first angle turns from x towards y: 90 degrees at 2000 mm gives y = 2.000, while 0
    // radians at 1000 mm stays on x as 1.000.
    CloudHandle* h = Create("p.pts");
    PointCloud_SetPoint(h, -1, PolarPoint(CoordPolarDegrees, 90.0f, 0.0f, 2000.0f));
    PointCloud_SetPoint(h, -1, PolarPoint(CoordPolarRadians, 0.0f, 0.0f, 1000.0f));
    EXPECT_EQ(SaveText(h, "p.pts"), "2                   \r\n0.000 2.000 0.000\r\n1.000 0.000 0.000\r\n");

    h = Create("t.pts");
    PointCloud_SetPoint(h, -1, CartesianPoint(1500, -250, 3000));
    // Swap x and y, then move by (1000, 0, -500) mm.
    const double m[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1000, 0, -500, 1};
    // Points multiply the matrix from the left, with the translation in the last four values: x =
    // -250 + 1000 = 750, y = 1500, z = 3000 - 500 = 2500, all in mm.
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaTransform, m, sizeof m));
    EXPECT_EQ(SaveText(h, "t.pts"), "1                   \r\n0.750 1.500 2.500\r\n");
}

// One point line and what must come of it. The line has to start with the coordinates 1.5 -0.25 3,
// which the test checks for each case; intensityValue and rgb are compared only when their flag is
// true.
struct LineCase {
    const char* name;
    const char* line;
    bool intensity;
    double intensityValue;
    bool colours;
    int rgb[3];
};

class PTSLines : public PTS, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PTSLines, Shape)
{
    const LineCase& c = GetParam();
    CloudHandle* h = Load(std::string("1\r\n") + c.line + "\r\n");
    ASSERT_NE(h, nullptr);
    _PointCloud_Point p;
    ASSERT_TRUE(PointCloud_GetPoint(h, 0, &p));
    EXPECT_EQ(p.size, 76u);
    EXPECT_EQ(PointComponentValue(p.component[CompX]), 1500.0);
    EXPECT_EQ(PointComponentValue(p.component[CompY]), -250.0);
    EXPECT_EQ(PointComponentValue(p.component[CompZ]), 3000.0);
    EXPECT_EQ(p.component[CompIntensity].present != 0, c.intensity);
    if (c.intensity) {
        EXPECT_EQ(p.component[CompIntensity].kind, ComponentFloat);
        // The expected value is (n + 2048) / 4095 for the integer n in the file, so 0 gives 2048 /
        // 4095, just above one half. The tolerance allows for storage as a float.
        EXPECT_NEAR(PointComponentValue(p.component[CompIntensity]), c.intensityValue, 1e-7);
    }
    EXPECT_EQ(p.component[CompRed].present != 0, c.colours);
    if (c.colours) {
        for (int k = 0; k < 3; ++k) {
            // The unary plus passes a promoted copy of the value, so a narrow integer type prints
            // as a number when the check fails.
            EXPECT_EQ(+p.component[CompRed + k].value.numerator, c.rgb[k]);
            EXPECT_EQ(+p.component[CompRed + k].denominator, 255);
        }
    }
    PointCloud_DeInit(h);
}

// The number of tokens decides the shape: 3 is x y z, 4 adds intensity, 6 adds colours, and 7 adds
// both. Five fit no shape, so the extra two are ignored and the point still loads.
const LineCase kLines[] = {
    {"XyzOnly", "1.5 -0.25 3", false, 0, false, {}},
    {"Intensity", "1.5 -0.25 3 0", true, 2048.0 / 4095.0, false, {}},
    {"Colours", "1.5 -0.25 3 10 20 30", false, 0, true, {10, 20, 30}},
    {"IntensityAndRed", "1.5 -0.25 3 2047 255 0 0", true, 1.0, true, {255, 0, 0}},
    {"TwoValues", "1.5 -0.25 3 5 6", false, 0, false, {}},
    {"TabsRunsAndExponents", "\t1.5E+000   -2.5e-001\t3.0E+00 -2048", true, 0.0, false, {}},
    // Each token counts as one column, read as an integer from its start.
    {"FractionalIntensityAndColours", "1.5 -0.25 3 0.5 10 20 30", true, 2048.0 / 4095.0, true,
     {10, 20, 30}},
};

INSTANTIATE_TEST_SUITE_P(Lines, PTSLines, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return i.param.name; });

TEST_F(PTS, ShorterLinesDoNotInheritColumns)
{
    // Seven tokens, then three: values or flags left over from the first line would show up in the
    // second point.
    CloudHandle* h = Load("2\n1 2 3 7 10 20 30\n4 5 6\n");
    ASSERT_NE(h, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_TRUE(p[0].component[CompRed].present);
    EXPECT_TRUE(p[0].component[CompIntensity].present);
    EXPECT_FALSE(p[1].component[CompRed].present);
    EXPECT_FALSE(p[1].component[CompIntensity].present);
    const CloudPointTemplate t = TemplateOf(h);
    EXPECT_TRUE(t.valid);
    EXPECT_TRUE(t.point.component[CompRed].present);
    // The template tells what occurs somewhere in the cloud, so it keeps both flags although the
    // last point has neither. The intensity 7 is the only one in the cloud, so saving turns it
    // into -2048.
    EXPECT_TRUE(t.point.component[CompIntensity].present);
    // Written back, the second line keeps its shape.
    EXPECT_EQ(SaveText(h, "in.pts"),
              "2                   \r\n1.000 2.000 3.000  -2048 10 20 30\r\n4.000 5.000 6.000\r\n");
}

TEST_F(PTS, BoxIsExactAndCountLineIsNotTrusted)
{
    // The count says 1 but three points follow; all three are read.
    CloudHandle* h = Load("1   \n1 2 3\n-4 5 -6\n0.5 0.5 9\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CountsOf(h).points, 3u);
    float box[6];
    PointCloud_GetMeta(h, MetaBoundingBox, sizeof box, box);
    // Three minima, then three maxima, in millimetres. Each axis takes its ends from different
    // points: x runs from -4 of the second to 1 of the first.
    const float expected[6] = {-4000, 500, -6000, 1000, 5000, 9000};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(box[i], expected[i]) << i;
    PointCloud_DeInit(h);
}

TEST_F(PTS, RoundTripSpreadsIntensities)
{
    CloudHandle* h = Create("r.pts");
    const float intensities[3] = {0.2f, 0.5f, 0.8f};
    for (int i = 0; i < 3; ++i) {
        // The coordinates are whole millimetres, which the three decimals of the file keep, so x
        // and z can be compared exactly after reading.
        _PointCloud_Point p = Coloured(float(i), 2.0f * i, -3.0f * i, i, 100 + i, 255);
        SetPointComponentFloat(p.component[CompIntensity], intensities[i]);
        PointCloud_SetPoint(h, -1, p);
    }
    SaveText(h, "r.pts");
    CloudHandle* back = Open("r.pts");
    ASSERT_NE(back, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(back);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_NEAR(PointComponentValue(p[0].component[CompIntensity]), 0.0, 1e-7);
    // Intensities return as positions in their range, not as the original values. The middle one
    // lies at half of 4095 steps, 2047.5, and is stored as -1, which reads as 2047 / 4095.
    EXPECT_NEAR(PointComponentValue(p[1].component[CompIntensity]), 2047.0 / 4095.0, 1e-7);
    EXPECT_NEAR(PointComponentValue(p[2].component[CompIntensity]), 1.0, 1e-7);
    EXPECT_EQ(+p[2].component[CompRed].value.numerator, 2);
    EXPECT_EQ(+p[2].component[CompGreen].value.numerator, 102);
    EXPECT_EQ(PointComponentValue(p[2].component[CompX]), 2.0);
    EXPECT_EQ(PointComponentValue(p[2].component[CompZ]), -6.0);
    PointCloud_DeInit(back);
}

class PTSDamaged : public PTS, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PTSDamaged, Load)
{
    ExpectLoad("in.pts", GetParam().text, GetParam().loads, GetParam().points);
}

// One bad line fails the whole load, even after good ones, and an empty line counts as bad. The
// count only has to be positive: with no points after it the load succeeds, and a huge count does
// no harm. NulInLine passes its length of 11 because the string would otherwise end at the zero
// byte. LongLine has four valid values, so only its length can make it fail.
const LoadCase kDamaged[] = {
    {"CountZero", "0\n1 2 3\n", false, 0},
    {"CountNegative", "-3\n1 2 3\n", false, 0},
    {"CountMissing", "", false, 0},
    {"CountNotANumber", "abc\n1 2 3\n", false, 0},
    {"LineWithoutZ", "2\n1 2 3\n4 5\n", false, 0},
    {"EmptyLastLine", "1\n1 2 3\n\n", false, 0},
    {"NoLineEnd", "1\n1 2 3", true, 1},
    {"OnlyCount", "5\n", true, 0},
    {"HugeCount", "99999999999999\n1 2 3\n", true, 1},
    {"HugeValues", "1\n1e300 -1e300 1e-300 99999999999 -99999999999 0 0\n", true, 1},
    {"NulInLine", std::string("1\n1 2 3\0 4\n", 11), true, 1},
    {"LongLine", "1\n1 2 3" + std::string(70000, ' ') + "4\n", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Files, PTSDamaged, ::testing::ValuesIn(kDamaged), LoadCaseName);

TEST_F(PTS, HugeValuesWriteWithoutOverflow)
{
    CloudHandle* h = Load("1\n1e300 -1e300 1e-300 99999999999 -99999999999 0 0\n");
    ASSERT_NE(h, nullptr);
    const std::string text = SaveText(h, "in.pts");
    // The single intensity has no range and goes to -2048; the red value is held at the lowest
    // 32-bit integer. Only the tail is compared, which leaves the digits of the huge coordinates
    // open.
    const std::string tail = "  -2048 -2147483648 0 0\r\n";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(PTS, SaveIntoMissingFolderFails)
{
    // Create succeeds without the folder; the failure must come from the save, which is when the
    // output is opened.
    CloudHandle* h = Create("none/x.pts");
    PointCloud_SetPoint(h, -1, CartesianPoint(1, 2, 3));
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
}

}  // namespace
