// Record layouts (against Python's struct module) and the position rules of point records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "CloudTestUtil.h"
#include "PointPosition.h"
#include "PointCloud/PointCloudInterface.h"

namespace {

// One record type to check: the compiler's size of the C++ struct beside a Python struct format
// that spells out its fields. The size test turns each entry into one line of a script and
// compares the printed sizes in the same order.
struct LayoutCase {
    const char* name;
    size_t size;
    const char* structFormat;  // little endian, packed
};

// Component: kind u8, value 4 bytes, denominator i32, present u8.
#define COMP "B4siB"

// The leading < turns off Python's alignment padding, so a struct matches only if it is packed
// too. One component takes 1 + 4 + 4 + 1 = 10 bytes, so a point record takes 4 + 1 + 7 * 10 + 1 =
// 76.
const LayoutCase kLayouts[] = {
    {"PointComponent", sizeof(PointComponent), "<" COMP},
    {"_PointCloud_Point", sizeof(_PointCloud_Point), "<IB" COMP COMP COMP COMP COMP COMP COMP "B"},
    {"TriangleRecord", sizeof(TriangleRecord), "<IIIIB"},
    {"CloudPointTemplate", sizeof(CloudPointTemplate),
     "<IB" COMP COMP COMP COMP COMP COMP COMP "BB"},
    {"CloudGrid", sizeof(CloudGrid), "<IIBB"},
    {"CloudArea", sizeof(CloudArea), "<ddddB"},
    {"CloudCounts", sizeof(CloudCounts), "<II"},
    {"CloudBoundingBox", sizeof(CloudBoundingBox), "<6f"},
    {"CloudCreator", sizeof(CloudCreator), "<256HB"},
    {"CloudResolution", sizeof(CloudResolution), "<dd"},
};

TEST(Records, SizesMatchPythonStruct)
{
    const std::string python = "/usr/bin/python3";
    if (!ToolExists(python))
        GTEST_SKIP() << "python3 missing";
    std::string script = "import struct\n";
    for (const LayoutCase& c : kLayouts)
        script += std::string("print(struct.calcsize('") + c.structFormat + "'))\n";
    std::string out;
    ASSERT_TRUE(RunTool({python, "-c", script}, out));
    // Sizes are matched to entries by position alone, one per output line. The npos check stops
    // the test when a line is missing, before substr and stoul would work on a bad range.
    size_t pos = 0;
    for (const LayoutCase& c : kLayouts) {
        const size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(std::stoul(out.substr(pos, end - pos)), c.size) << c.name;
        pos = end + 1;
    }
}

TEST(Records, MetaItemSizes)
{
    // Indexed by the type number passed to CloudMetaSize, so the loop bound must stay equal to the
    // number of entries.
    const uint32_t expected[] = {0, 8, 24, 513, 1, 77, 16, 10, 33, 8, 128, 0};
    for (uint32_t t = 0; t < 12; ++t)
        EXPECT_EQ(CloudMetaSize(t), expected[t]) << t;
    // A 4-byte and a 1-byte field, then six components of 10 bytes: 5 + 60 = 65.
    EXPECT_EQ(offsetof(_PointCloud_Point, component[6]), 65u);
}

TEST(Records, ComponentValues)
{
    PointComponent c{};
    SetPointComponentRatio(c, 128, 255);
    EXPECT_DOUBLE_EQ(PointComponentValue(c), 128.0 / 255.0);
    // Reuses the component that still holds 128/255, so the float setter must replace the ratio
    // completely for 0.25 to be read back.
    SetPointComponentFloat(c, 0.25f);
    EXPECT_DOUBLE_EQ(PointComponentValue(c), 0.25);
}

TEST(Records, InvalidRule)
{
    _PointCloud_Point p = CartesianPoint(1, 2, 3);
    for (int k = 3; k < 7; ++k)
        SetPointComponentFloat(p.component[k], 0.5f);
    EXPECT_FALSE(IsInvalidPointRecord(p));
    // Differs from the accepted record p only in its system value, so that value alone causes the
    // rejection.
    _PointCloud_Point badSystem = p;
    badSystem.system = 3;
    EXPECT_TRUE(IsInvalidPointRecord(badSystem));
    _PointCloud_Point noRange = PolarPoint(CoordPolarDegrees, 10, 20, 30);
    noRange.component[CompRange].present = 0;
    EXPECT_TRUE(IsInvalidPointRecord(noRange));
    duduvur::vector3d v;
    EXPECT_FALSE(PointPosition(noRange, v));
}

TEST(Records, NonFiniteCoordinatesHaveNoPosition)
{
    duduvur::vector3d v;
    EXPECT_FALSE(PointPosition(CartesianPoint(INFINITY, 0, 0), v));
    EXPECT_FALSE(PointPosition(CartesianPoint(0, NAN, 0), v));
    _PointCloud_Point zeroDenominator = CartesianPoint(0, 0, 0);
    // The numerator is 1, so the quotient has no finite value and the record gets no position.
    SetPointComponentRatio(zeroDenominator.component[CompX], 1, 0);
    EXPECT_FALSE(PointPosition(zeroDenominator, v));
    EXPECT_FALSE(PointPosition(PolarPoint(CoordPolarRadians, 0, 0, INFINITY), v));
}

TEST(Records, PolarAndCartesianPositions)
{
    double a = 0, e = 0, r = 0;
    const _PointCloud_Point radians = PolarPoint(CoordPolarRadians, float(M_PI / 2), 0, 1000);
    // Rounding pi/2 to float shifts the angle by about 2.5e-6 degrees, hence the looser 1e-5
    // tolerance.
    ASSERT_TRUE(PointPolarPosition(radians, a, e, r));
    EXPECT_NEAR(a, 90.0, 1e-5);
    EXPECT_NEAR(e, 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(r, 1000.0);
    // These three values are exact in binary floating point, so the float fields lose nothing and
    // the results can be compared as equal doubles.
    const _PointCloud_Point degrees = PolarPoint(CoordPolarDegrees, 33.5f, -12.25f, 7.5f);
    ASSERT_TRUE(PointPolarPosition(degrees, a, e, r));
    EXPECT_DOUBLE_EQ(a, 33.5);
    EXPECT_DOUBLE_EQ(e, -12.25);
    EXPECT_DOUBLE_EQ(r, 7.5);
    duduvur::vector3d v;
    ASSERT_TRUE(PointPosition(degrees, v));
    // Azimuth turns from x towards y and elevation rises towards z, so the negative elevation here
    // gives a z of about -1.59.
    const double el = -12.25 * M_PI / 180, az = 33.5 * M_PI / 180;
    EXPECT_NEAR(v.x, 7.5 * std::cos(el) * std::cos(az), 1e-9);
    EXPECT_NEAR(v.y, 7.5 * std::cos(el) * std::sin(az), 1e-9);
    EXPECT_NEAR(v.z, 7.5 * std::sin(el), 1e-9);
    // Cartesian to polar goes through the same convention.
    ASSERT_TRUE(PointPolarPosition(CartesianPoint(0, 10, 0), a, e, r));
    EXPECT_NEAR(a, 90.0, 1e-9);
    EXPECT_NEAR(r, 10.0, 1e-9);
}

}  // namespace
