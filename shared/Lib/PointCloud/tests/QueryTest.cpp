// Closest-point and depth queries through the exports, against analytic scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "CloudQueries.h"
#include "Duduvur/Vector.h"
#include "CloudTestUtil.h"
#include "PointCloud/PointCloudInterface.h"

#include "CloudExports.h"

namespace {

struct Handle {
    CloudHandle* h = PointCloud_Init(L"q.tst", false, false, 0, 0);
    ~Handle() { PointCloud_DeInit(h); }
    void Add(const _PointCloud_Point& p) { ASSERT_GE(PointCloud_SetPoint(h, -1, p), 0); }
    void Build() { ASSERT_TRUE(PointCloud_BuildOctree(h, true)); }
};

_PointCloud_Point Polar(double az, double el, double r)
{
    return PolarPoint(CoordPolarDegrees, float(az), float(el), float(r));
}

TEST(Queries, WithoutOctree)
{
    Handle c;
    c.Add(Polar(0, 0, 1000));
    EXPECT_EQ(PointCloud_GetClosest(c.h, 0, 0, 1), -1);
    EXPECT_EQ(PointCloud_GetDepth(c.h, 0, 0), 0.0);
    EXPECT_EQ(PointCloud_GetClosest(nullptr, 0, 0, 1), -1);
    EXPECT_EQ(PointCloud_GetDepth(nullptr, 0, 0), 0.0);
}

TEST(Queries, EmptyCone)
{
    Handle c;
    c.Add(Polar(0, 0, 1000));
    c.Build();
    EXPECT_EQ(PointCloud_GetClosest(c.h, 180, 0, 5), -1);
    EXPECT_EQ(PointCloud_GetDepth(c.h, 180, 0), 4294967295.0);
}

TEST(Queries, CandidatesButNoneAcceptedGiveEmptyConeValue)
{
    // An octree built after a delete still lists the deleted record; it is never accepted.
    Handle c;
    c.Add(Polar(30, 10, 1500));
    ASSERT_TRUE(PointCloud_DeletePoint(c.h, 0));
    c.Build();
    EXPECT_EQ(PointCloud_GetDepth(c.h, 30, 10), 4294967295.0);
    EXPECT_EQ(PointCloud_GetClosest(c.h, 30, 10, 1), -1);
}

TEST(Queries, ClosestPrefersAlignmentThenListOrder)
{
    Handle c;
    c.Add(Polar(10.5, 0, 1000));
    c.Add(Polar(10.2, 0.1, 3000));
    c.Add(Polar(10.2, 0.1, 3000));  // same direction as 1: the first listed wins
    c.Add(Polar(190, 0, 1000));
    c.Build();
    EXPECT_EQ(PointCloud_GetClosest(c.h, 10.2, 0.1, 1), 1);
    EXPECT_EQ(PointCloud_GetClosest(c.h, 10.5, 0, 0.1), 0);
    ASSERT_TRUE(PointCloud_DeletePoint(c.h, 1));
    EXPECT_EQ(PointCloud_GetClosest(c.h, 10.2, 0.1, 1), 2);
}

TEST(Queries, SinglePointDepthIsItsDistance)
{
    Handle c;
    c.Add(Polar(45, 20, 2345.5));
    c.Build();
    EXPECT_NEAR(PointCloud_GetDepth(c.h, 45.3, 20.2), 2345.5, 1e-3);
}

TEST(Queries, PointExactlyOnLineOfSight)
{
    Handle c;
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j)
            c.Add(CartesianPoint(3000, 10.0f * i, 10.0f * j));
    c.Build();
    const double d = PointCloud_GetDepth(c.h, 0, 0);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_NEAR(d, 3000, 0.5);
}

TEST(Queries, DepthOnPlaneAndSphere)
{
    // A wall at x = 4000 and a sphere of radius 800 around (0, 5000, 0), sampled finely.
    Handle c;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 6000; ++i)
        c.Add(CartesianPoint(4000, float(300 * u(rng)), float(300 * u(rng))));
    for (int i = 0; i < 20000; ++i) {
        const duduvur::vector3d d(duduvur::polarvector3d(M_PI / 2 + 0.2 * u(rng) - M_PI, 0.2 * u(rng), 800));
        const duduvur::vector3d p = duduvur::vector3d(0, 5000, 0) + d;
        c.Add(CartesianPoint(float(p.x), float(p.y), float(p.z)));
    }
    c.Build();
    for (double el : {-2.0, 0.0, 1.5}) {
        const double az = 0.5;
        const duduvur::vector3d dir(duduvur::polarvector3d(az * M_PI / 180, el * M_PI / 180, 1));
        EXPECT_NEAR(PointCloud_GetDepth(c.h, az, el), 4000 / dir.x, 2.0) << el;
    }
    for (double el : {-1.0, 0.0, 2.0}) {
        const double az = 90.3;
        const duduvur::vector3d dir(duduvur::polarvector3d(az * M_PI / 180, el * M_PI / 180, 1));
        // Nearest intersection of the ray with the sphere.
        const duduvur::vector3d m(0, 5000, 0);
        const double b = dir * m, cc = m * m - 800.0 * 800.0;
        const double t = b - std::sqrt(b * b - cc);
        EXPECT_NEAR(PointCloud_GetDepth(c.h, az, el), t, 2.0) << el;
    }
}

TEST(Queries, FirstPointsMustAgreeInDepth)
{
    // Best aligned point at 1000, the next best 250 mm behind it: passed over, depth stays
    // with the points near 1000.
    Handle c;
    c.Add(Polar(0, 0, 1000));
    c.Add(Polar(0.05, 0, 1250));
    c.Add(Polar(0.1, 0, 1000));
    c.Build();
    EXPECT_NEAR(PointCloud_GetDepth(c.h, 0, 0), 1000, 1e-3);
}

TEST(Queries, GrazingPlaneKeepsBestPoint)
{
    // Points on a plane seen at about 2 degrees: the fit is refused.
    Handle c;
    for (int i = 0; i < 30; ++i)
        for (int j = -2; j <= 2; ++j)
            c.Add(CartesianPoint(2000 + 10.0f * i, float(j), 70.0f + 0.35f * i));
    c.Build();
    const int32_t best = PointCloud_GetClosest(c.h, 0, 2.0, 1);
    ASSERT_GE(best, 0);
    _PointCloud_Point p;
    ASSERT_TRUE(PointCloud_GetPoint(c.h, best, &p));
    double x, y, z;
    ASSERT_TRUE(PointCloud_GetPointCoords(&p, &x, &y, &z));
    EXPECT_NEAR(PointCloud_GetDepth(c.h, 0, 2.0), std::sqrt(x * x + y * y + z * z), 1e-6);
}

}  // namespace
