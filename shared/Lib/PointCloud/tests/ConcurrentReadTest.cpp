// Points and triangles of one handle read by several threads at once, as the toolkit's
// resampling threads do, while the handle is not written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "CloudTestUtil.h"
#include "PointCloud/PointCloudInterface.h"

#include "CloudExports.h"

namespace {

TEST(ConcurrentRead, PointsAndTrianglesOfOneHandle)
{
    CloudHandle* h = PointCloud_Init(L"r.tst", false, false, 0, 0);
    ASSERT_NE(h, nullptr);
    constexpr int kPoints = 20000;
    for (int i = 0; i < kPoints; ++i) {
        ASSERT_EQ(PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(float(i), 1, 2, 0.5f)), i);
        if (i % 4 == 0) {
            ASSERT_GE(PointCloud_SetTriangle(h, -1, TriangleRecord{17, {uint32_t(i), 1, 2}, 0}), 0);
        }
    }
    std::atomic<int> cursor{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int k; (k = cursor.fetch_add(1)) < 4 * kPoints;) {
                // At random, and in order within stretches (records of one layout are held
                // packed; a thread that reads in order takes them a stretch at a time).
                const int i = k % 3 ? (k * 7919) % kPoints : k / 3 % kPoints;
                _PointCloud_Point p;
                double x = -1, y, z;
                if (!PointCloud_GetPoint(h, i, &p) || !PointCloud_GetPointCoords(&p, &x, &y, &z) ||
                    x != double(i))
                    ++wrong;
                TriangleRecord tr;
                if (i % 4 == 0 && (!PointCloud_GetTriangle(h, i / 4, &tr) || tr.index[0] != uint32_t(i)))
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each thread reading a part of the cloud in order.
    threads.clear();
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t * kPoints / 8; i < (t + 1) * kPoints / 8; ++i) {
                _PointCloud_Point p;
                double x = -1, y, z;
                if (!PointCloud_GetPoint(h, i, &p) || !PointCloud_GetPointCoords(&p, &x, &y, &z) ||
                    x != double(i))
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(PointCloud_DeInit(h));
}

}  // namespace
