// Closest-point and depth queries through the exports, against analytic scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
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
    // A wall at x = 3000 and, exactly on the line of sight, a point 30 mm in front of it
    // (alignment 1). Its weight is large but finite, so the fit keeps it and passes through
    // it: the depth is its distance, not the wall's.
    Handle c;
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j)
            if (i != 0 || j != 0)
                c.Add(CartesianPoint(3000, 10.0f * i, 10.0f * j));
    c.Add(CartesianPoint(3030, 0, 0));
    c.Build();
    const double d = PointCloud_GetDepth(c.h, 0, 0);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_NEAR(d, 3030, 0.5);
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

// A slanted wall x = 2000 + 2 y on a 10 mm grid, seen off its grid points from slightly
// above the x axis: the depth is where the line of sight meets it, about 7 mm beyond the best
// aligned point. Points off the wall are added around the line of sight, between two given
// places of the wall points' order of alignment.
class SlantedWall {
public:
    SlantedWall()
    {
        for (int i = -5; i <= 5; ++i)
            for (int j = -5; j <= 5; ++j)
                m_Wall.emplace_back(2000 + 20.0 * i, 10.0 * i, 10.0 * j);
        for (const duduvur::vector3d& p : m_Wall)
            m_Angles.push_back(std::acos(std::min(1.0, (m_U * p) / p.lenld())));
        m_Sorted = m_Angles;
        std::sort(m_Sorted.begin(), m_Sorted.end());
        m_Best = std::min_element(m_Angles.begin(), m_Angles.end()) - m_Angles.begin();
    }
    // count points between the wall points of alignment places `after` and after + 1, each
    // `behind` millimetres farther along its line of sight than the best aligned wall point.
    void AddBehind(int count, size_t after, double behind)
    {
        ASSERT_LT(m_Sorted[after], m_Sorted[after + 1]);
        const double a = kAz * M_PI / 180;
        const duduvur::vector3d side(-std::sin(a), std::cos(a), 0);
        const duduvur::vector3d up = m_U.cross(side);
        for (int k = 1; k <= count; ++k) {
            const double angle =
                m_Sorted[after] + (m_Sorted[after + 1] - m_Sorted[after]) * k / (count + 1);
            const double turn = 2 * M_PI * k / count;
            duduvur::vector3d dir = m_U * std::cos(angle) +
                                    (side * std::cos(turn) + up * std::sin(turn)) * std::sin(angle);
            dir = dir / dir.lenld();
            const duduvur::vector3d p = dir * (m_Wall[m_Best].lenld() + behind);
            m_Cloud.Add(CartesianPoint(float(p.x), float(p.y), float(p.z)));
        }
        m_Added += count;
    }
    void Check()
    {
        for (const duduvur::vector3d& p : m_Wall)
            m_Cloud.Add(CartesianPoint(float(p.x), float(p.y), float(p.z)));
        m_Cloud.Build();
        ASSERT_EQ(PointCloud_GetClosest(m_Cloud.h, kAz, kEl, 1), int32_t(m_Best + m_Added));
        const double depth = 2000 / (m_U.x - 2 * m_U.y);
        ASSERT_GT(depth - m_Wall[m_Best].lenld(), 5.0);
        EXPECT_NEAR(PointCloud_GetDepth(m_Cloud.h, kAz, kEl), depth, 0.5);
    }

private:
    static constexpr double kAz = 0.1;
    static constexpr double kEl = 0.1;
    const duduvur::vector3d m_U{duduvur::polarvector3d(kAz * M_PI / 180, kEl * M_PI / 180, 1)};
    std::vector<duduvur::vector3d> m_Wall;
    std::vector<double> m_Angles;
    std::vector<double> m_Sorted;
    size_t m_Best = 0;
    int m_Added = 0;
    Handle m_Cloud;
};

TEST(Queries, DepthOfSlantedWall)
{
    SlantedWall wall;
    wall.Check();
}

TEST(Queries, FirstPointsMustAgreeInDepth)
{
    // Three points 250 mm behind the best one, better aligned than any other wall point:
    // accepted, they would be the second to fourth points, and the wall points after them
    // would lie far off their surface.
    SlantedWall wall;
    wall.AddBehind(3, 0, 250);
    wall.Check();
}

TEST(Queries, LaterPointsMustLieNearTheSurface)
{
    // Ten points 100 mm behind the wall (within the 200 mm of the first points), aligned
    // after the first four wall points: each lies more than 40 mm off the surface of the
    // points accepted before it and is passed over.
    SlantedWall wall;
    wall.AddBehind(10, 3, 100);
    wall.Check();
}

TEST(Queries, GrazingPlaneKeepsBestPoint)
{
    // A plane z = tan(4 degrees) (x - 2000) seen at 0.2 degrees elevation meets the line of
    // sight at 3.8 degrees, below the 5 degree limit: the fit is refused and the depth is the
    // distance of the best aligned point, although the line meets the plane 5 mm farther.
    Handle c;
    const double slope = std::tan(4 * M_PI / 180);
    for (int i = -10; i <= 40; ++i)
        for (int j = -12; j <= 12; ++j)
            c.Add(CartesianPoint(2000 + 20.0f * i, 1.5f * j, float(slope * 20 * i)));
    c.Build();
    const double el = 0.2;
    const int32_t best = PointCloud_GetClosest(c.h, 0, el, 1);
    ASSERT_GE(best, 0);
    _PointCloud_Point p;
    ASSERT_TRUE(PointCloud_GetPoint(c.h, best, &p));
    double x, y, z;
    ASSERT_TRUE(PointCloud_GetPointCoords(&p, &x, &y, &z));
    const double t = std::tan(el * M_PI / 180);
    const double crossing = 2000 * slope / (slope - t) * std::sqrt(1 + t * t);
    ASSERT_GT(crossing - std::sqrt(x * x + y * y + z * z), 3.0);
    EXPECT_NEAR(PointCloud_GetDepth(c.h, 0, el), std::sqrt(x * x + y * y + z * z), 1e-6);
}

}  // namespace
