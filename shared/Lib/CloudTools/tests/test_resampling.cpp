// The resampler: the splat against a numpy reference with one and many threads, the kernel
// size, the folds, the density, refused requests, the end of a run (abort, threads that
// cannot be made, progress) and the row caches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Thread.h"
#include "Resampling.h"
#include "ToolsTestSupport.h"

namespace {

ResamplingParameters Request(CloudHandle* source, uint32_t width, uint32_t height, uint8_t mask,
                             platform::Event* done = nullptr)
{
    ResamplingParameters p{};
    p.source = source;
    p.doneEvent = done;
    p.width = width;
    p.height = height;
    p.azimuthBegin = 0.0;
    p.azimuthEnd = 360.0;
    p.elevationBegin = -90.0;
    p.elevationEnd = 90.0;
    p.layerMask = mask;
    return p;
}

// Runs a set-up resampler to its end and joins its threads.
void RunToEnd(CResampling& r)
{
    ASSERT_TRUE(r.Start());
    for (int i = 0; i < 60000 && !r.IsIdle(); ++i)
        usleep(1000);
    ASSERT_TRUE(r.IsIdle());
    r.Abort();
}

std::vector<double> Layer(CResampling& r, uint32_t layer)
{
    std::vector<double> out(size_t(r.Width()) * r.Height());
    for (uint32_t y = 0; y < r.Height(); ++y)
        EXPECT_TRUE(r.ReadRow(layer, y, out.data() + size_t(y) * r.Width(), r.Width()));
    return out;
}

struct SplatCase {
    const char* name;
    bool grid;             // a 50 x 40 grid cloud, walked row by row
    double a0, a1, e0, e1;  // image area
    uint32_t threads;
};

class CloudSplat : public ::testing::TestWithParam<SplatCase> {};

TEST_P(CloudSplat, EqualsTheNumpyReference)
{
    if (!HavePythonNumpy())
        GTEST_SKIP() << "python3 with numpy and scipy missing";
    const SplatCase& c = GetParam();
    TestCloud cloud;
    ASSERT_NE(cloud.Handle(), nullptr);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> az(-20.0, 380.0), el(-100.0, 100.0), range(500.0, 9000.0),
        unit(0.0, 1.0);
    std::vector<double> points;
    for (int i = 0; i < 2000; ++i) {
        // Values as the records keep them (floats); a few points carry a deleted mark.
        const float v[7] = {float(az(random)), float(el(random)), float(range(random)), float(unit(random)),
                            float(unit(random)), float(unit(random)), float(unit(random))};
        _PointCloud_Point p = PolarDegrees(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        ASSERT_GE(cloud.Add(p), 0);
        points.insert(points.end(), v, v + 7);
    }
    if (c.grid) {
        cloud.SetGrid(50, 40);
        cloud.SetArea(0.0, 360.0, -90.0, 90.0);
    }
    CResampling r(0);
    r.SetThreadCount(c.threads);
    ResamplingParameters p = Request(cloud.Handle(), 36, 18, 0x3E);
    p.azimuthBegin = c.a0;
    p.azimuthEnd = c.a1;
    p.elevationBegin = c.e0;
    p.elevationEnd = c.e1;
    ASSERT_TRUE(r.Setup(p));
    EXPECT_EQ(r.LayerMask(), 0x3F);
    RunToEnd(r);

    TempFolder dir;
    const std::vector<double> params = {36, 18, c.a0, c.a1, c.e0, c.e1, double(r.KernelSize()), 0x3F};
    ASSERT_TRUE(WriteDoubles(dir.File("points"), points));
    ASSERT_TRUE(WriteDoubles(dir.File("params"), params));
    std::string out;
    ASSERT_TRUE(RunPython("splat_reference.py", {dir.File("points"), dir.File("params"), dir.File("layers")}, out))
        << out;
    const std::vector<double> reference = ReadDoubles(dir.File("layers"));
    ASSERT_EQ(reference.size(), size_t(6 * 36 * 18));
    double covered = 0.0;
    for (uint32_t j = 0; j < 6; ++j) {
        const std::vector<double> layer = Layer(r, j);
        for (size_t i = 0; i < layer.size(); ++i) {
            const double expected = reference[j * 36 * 18 + i];
            ASSERT_NEAR(layer[i], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << "layer " << j << " cell " << i;
            if (j == 0)
                covered += expected;
        }
    }
    EXPECT_GT(covered, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, CloudSplat,
    ::testing::Values(SplatCase{"OneThread", false, 0.0, 360.0, -90.0, 90.0, 1},
                      SplatCase{"ManyThreads", false, 0.0, 360.0, -90.0, 90.0, 16},
                      SplatCase{"GridOneThread", true, 0.0, 90.0, -45.0, 45.0, 1},
                      SplatCase{"GridManyThreads", true, 0.0, 90.0, -45.0, 45.0, 7},
                      SplatCase{"ReversedArea", true, 360.0, 0.0, 90.0, -90.0, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The layers are the same numbers, bit for bit, whatever the number of threads: clouds in
// random order (a chunk's rows reach past its set of rows and go in early, in the chunk's
// turn), a grid walked row by row, and a cloud larger than a chunk of the walk.
TEST(CloudResampling, LayersDoNotDependOnTheThreadCount)
{
    struct Shape {
        const char* name;
        uint32_t columns, rows;  // the grid (0: none, points in random order)
        uint32_t width, height;
        int points;
    } shapes[] = {{"random", 0, 0, 36, 18, 3000},
                  {"random tall", 0, 0, 40, 900, 30000},
                  {"grid", 300, 70, 720, 360, 21000}};
    for (const Shape& shape : shapes) {
        TestCloud cloud;
        std::mt19937 random(5);
        std::uniform_real_distribution<double> az(-20.0, 380.0), el(-100.0, 100.0), unit(0.0, 1.0);
        for (int i = 0; i < shape.points; ++i) {
            double a = az(random), e = el(random);
            if (shape.columns) {  // stored column by column, about on the grid
                a = (i / int(shape.rows)) * 360.0 / shape.columns + unit(random) * 0.1;
                e = -90.0 + (i % int(shape.rows) + 0.5) * 180.0 / shape.rows;
            }
            ASSERT_GE(cloud.Add(PolarDegrees(a, e, 500.0 + 9000.0 * unit(random), unit(random), unit(random))), 0);
        }
        if (shape.columns) {
            cloud.SetGrid(shape.columns, shape.rows);
            cloud.SetArea(0.0, 360.0, -90.0, 90.0);
        }
        std::vector<std::vector<double>> first;
        for (uint32_t threads : {1u, 2u, 5u, 16u}) {
            CResampling r(0);
            r.SetThreadCount(threads);
            ASSERT_TRUE(r.Setup(Request(cloud.Handle(), shape.width, shape.height, 0x0E)));
            RunToEnd(r);
            for (uint32_t j : {0u, 1u, 2u, 3u}) {
                const std::vector<double> layer = Layer(r, j);
                if (threads == 1) {
                    first.push_back(layer);
                    continue;
                }
                ASSERT_EQ(layer.size(), first[j].size());
                EXPECT_EQ(std::memcmp(layer.data(), first[j].data(), layer.size() * sizeof(double)), 0)
                    << shape.name << ", layer " << j << ", " << threads << " threads";
            }
        }
    }
}

TEST(CloudResampling, KernelSizeFollowsTheDensity)
{
    // A grid of c columns over 360 x 180 degrees has the spacing 360 / c degrees; at 3600 x
    // 1800 cells rho is 7.07.
    struct Row {
        uint32_t columns;
        uint8_t small;
        uint32_t size;
    } rows[] = {
        {1800, 0, 5},  // 0.2 degrees: f = 1.41, 3f = 4.2
        {3600, 0, 3},  // 0.1 degrees: f = 0.71
        {1800, 1, 3},  // the small-kernel flag
        {720, 0, 11},  // 0.5 degrees: f = 3.54, 3f = 10.6
        {650, 0, 13},  // 3f = 11.7: 12, made odd
    };
    for (const Row& row : rows) {
        TestCloud cloud;
        cloud.Add(PolarDegrees(10, 10, 1000));
        cloud.SetGrid(row.columns, 1);
        cloud.SetArea(0.0, 360.0, -90.0, 90.0);
        CResampling r(0);
        ResamplingParameters p = Request(cloud.Handle(), 3600, 1800, 0x01);
        p.smallKernel = row.small;
        ASSERT_TRUE(r.Setup(p));
        EXPECT_EQ(r.KernelSize(), row.size) << row.columns;
        // The shared cache: the rows of two chunks (2 x (2 kernel + 32) rows here), at least
        // kernel plus processors rows, at most 50 MiB.
        EXPECT_EQ(r.SharedCacheRows(),
                  std::min<uint32_t>(std::max<uint32_t>(r.KernelSize() + platform::ProcessorCount(),
                                                        2 * (2 * r.KernelSize() + 32)),
                                     52428800 / (3600 * 8)));
    }
}

TEST(CloudResampling, FoldsIntoTheImage)
{
    struct Row {
        double azimuth, elevation;
        double foldedAzimuth, foldedElevation;
    } rows[] = {{-10, 0, 350, 0}, {10, 100, 190, 80}, {10, -100, 190, -80}, {725, 0, 5, 0}, {-370, 0, 350, 0}};
    for (const Row& row : rows) {
        double a, e, range;
        ASSERT_TRUE(CResampling::PointDirection(PolarDegrees(row.azimuth, row.elevation, 1000), a, e, range));
        EXPECT_NEAR(a, row.foldedAzimuth, 1e-4);
        EXPECT_NEAR(e, row.foldedElevation, 1e-4);
    }
    // A point at azimuth -10 lands in the column of azimuth 350 (column 35 of 36).
    TestCloud cloud;
    cloud.Add(PolarDegrees(-10, 0.5, 1000));
    CResampling r(0);
    ASSERT_TRUE(r.Setup(Request(cloud.Handle(), 36, 18, 0x01)));
    RunToEnd(r);
    double centre = 0.0;
    ASSERT_TRUE(r.GetValue(0, 18 - 9, 35, &centre));  // row height - trunc((0.5 + 90) / 10)
    EXPECT_DOUBLE_EQ(centre, 1.0);
}

TEST(CloudResampling, RecordsThatAreSkipped)
{
    _PointCloud_Point deleted = PolarDegrees(10, 10, 1000);
    deleted.deleted = 1;
    _PointCloud_Point noRange = PolarDegrees(10, 10, 1000);
    noRange.component[CompRange].present = 0;
    _PointCloud_Point otherSystem = PolarDegrees(10, 10, 1000);
    otherSystem.system = 3;
    _PointCloud_Point zeroRatio = PolarDegrees(10, 10, 1000);
    SetPointComponentRatio(zeroRatio.component[CompAzimuth], 5, 0);
    double a, e, r;
    for (const auto& p : {deleted, noRange, otherSystem, zeroRatio})
        EXPECT_FALSE(CResampling::PointDirection(p, a, e, r));
    // Radians and cartesian records.
    _PointCloud_Point radians = PolarDegrees(M_PI / 2, 0.25, 1000);
    radians.system = CoordPolarRadians;
    ASSERT_TRUE(CResampling::PointDirection(radians, a, e, r));
    EXPECT_NEAR(a, 90.0, 1e-5);
    EXPECT_NEAR(e, 0.25 * 57.29577951308232, 1e-5);
    ASSERT_TRUE(CResampling::PointDirection(CartesianPoint(0, -1000, 1000), a, e, r));
    EXPECT_NEAR(a, 270.0, 1e-9);
    EXPECT_NEAR(e, 45.0, 1e-9);
    EXPECT_NEAR(r, std::sqrt(2.0) * 1000, 1e-6);
}

TEST(CloudResampling, DensityFromTheGridAndFromSamples)
{
    TestCloud grid;
    grid.Add(PolarDegrees(10, 10, 1000));
    grid.SetGrid(3600, 1);
    grid.SetArea(0.0, 360.0, -90.0, 90.0);
    CResampling r(0);
    EXPECT_NEAR(r.Density(grid.Handle()), std::sqrt(2.0) / (3600.0 / std::sqrt(64800.0)), 1e-12);
    EXPECT_NEAR(r.Density(grid.Handle()), 0.1, 0.001);

    // Without a grid: a point every 0.5 degrees over 40 x 20 degrees (4 points per square
    // degree); the densest 10 x 10 bin holds 400 of the 3200, so d = 2 and the spacing 0.707.
    TestCloud cloud;
    for (int i = 0; i < 80; ++i)
        for (int k = 0; k < 40; ++k)
            cloud.Add(PolarDegrees(100.25 + 0.5 * i, 20.25 + 0.5 * k, 1000));
    r.SeedDensity(3);
    const double spacing = r.Density(cloud.Handle());
    EXPECT_NEAR(spacing, std::sqrt(2.0) / 2.0, 0.03);
    EXPECT_EQ(r.Density(nullptr), 0.0);
    TestCloud empty;
    EXPECT_EQ(r.Density(empty.Handle()), 0.0);
}

TEST(CloudResampling, RefusedRequests)
{
    TestCloud cloud;
    cloud.Add(PolarDegrees(10, 10, 1000));
    TestCloud empty;
    struct Row {
        const char* what;
        ResamplingParameters p;
    };
    std::vector<Row> rows;
    auto add = [&](const char* what, auto change) {
        ResamplingParameters p = Request(cloud.Handle(), 36, 18, 0x04);
        change(p);
        rows.push_back({what, p});
    };
    add("null source", [](auto& p) { p.source = nullptr; });
    add("width 0", [](auto& p) { p.width = 0; });
    add("height 0", [](auto& p) { p.height = 0; });
    add("equal azimuths", [](auto& p) { p.azimuthEnd = p.azimuthBegin; });
    add("equal elevations", [](auto& p) { p.elevationBegin = p.elevationEnd = 10.0; });
    add("no angle", [](auto& p) { p.elevationEnd = NAN; });
    add("row wider than a cache", [](auto& p) { p.width = 655361; });
    add("empty cloud", [&](auto& p) { p.source = empty.Handle(); });
    for (const Row& row : rows) {
        CResampling r(0);
        EXPECT_FALSE(r.Setup(row.p)) << row.what;
        EXPECT_FALSE(r.Start()) << row.what;
    }
    CResampling r(0);
    ResamplingParameters p = Request(cloud.Handle(), 655360, 1, 0x01);
    EXPECT_TRUE(r.Setup(p));
    EXPECT_FALSE(r.BuildKernel(0));
    EXPECT_FALSE(r.BuildKernel(4));
    EXPECT_FALSE(r.BuildKernel(65537));
    ASSERT_TRUE(r.BuildKernel(5));
}

TEST(CloudResampling, AbortStillCompletesTheRun)
{
    TestCloud cloud;
    for (int i = 0; i < 40000; ++i)
        cloud.Add(PolarDegrees(i * 0.009, (i % 180) - 89.5, 1000, 0.5));
    MessageSink sink;
    CResampling r(sink.Handle());
    platform::Event done(true, false);
    ASSERT_TRUE(r.Setup(Request(cloud.Handle(), 720, 360, 0x04, &done)));
    ASSERT_TRUE(r.Start());
    EXPECT_FALSE(r.Setup(Request(cloud.Handle(), 720, 360, 0x04, &done)));  // busy
    r.Abort();
    EXPECT_TRUE(done.IsSet());
    EXPECT_TRUE(r.IsIdle());
    EXPECT_TRUE(sink.WaitFor(WM_RESAMPLING_DONE));
    // Aborting an idle resampler does nothing; a new run starts.
    r.Abort();
    done.Reset();
    ASSERT_TRUE(r.Setup(Request(cloud.Handle(), 720, 360, 0x04, &done)));
    ASSERT_TRUE(r.Start());
    EXPECT_TRUE(done.Wait(60000));
}

TEST(CloudResampling, ThreadsThatCannotBeMadeFailTheStart)
{
    TestCloud cloud;
    cloud.Add(PolarDegrees(10, 10, 1000));
    CResampling r(0);
    platform::Event done(true, false);
    r.SetThreadCount(4);
    ASSERT_TRUE(r.Setup(Request(cloud.Handle(), 36, 18, 0x01, &done)));
    SetThreadCreationFails(true);
    const bool started = r.Start();
    SetThreadCreationFails(false);
    EXPECT_FALSE(started);
    EXPECT_TRUE(r.IsIdle());
    EXPECT_FALSE(done.IsSet());
    // Nothing was left running: the same request now runs.
    ASSERT_TRUE(r.Start());
    EXPECT_TRUE(done.Wait(20000));
}

TEST(CloudResampling, ProgressEveryTenThousandPoints)
{
    for (uint32_t count : {9999u, 30000u}) {
        TestCloud cloud;
        for (uint32_t i = 0; i < count; ++i)
            cloud.Add(PolarDegrees(i * 0.01, 0, 1000));
        MessageSink sink;
        CResampling r(sink.Handle());
        r.SetThreadCount(1);
        ASSERT_TRUE(r.Setup(Request(cloud.Handle(), 36, 18, 0x01)));
        // The throttle is one for the whole module: let a post of an earlier run expire.
        std::this_thread::sleep_for(std::chrono::milliseconds(520));
        ASSERT_TRUE(r.Start());
        ASSERT_TRUE(sink.WaitFor(WM_RESAMPLING_DONE));
        std::vector<uint64_t> progress;
        for (const auto& m : sink.received)
            if (m.message == WM_CLOUD_PROGRESS)
                progress.push_back(m.wParam);
        // The first at 10,000 of 30,000; the next only when 500 ms have passed (a slow machine).
        if (count == 9999) {
            EXPECT_TRUE(progress.empty());
        } else {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress[0], 333u);
            EXPECT_LE(progress.size(), 2u);
            if (progress.size() == 2) {
                EXPECT_EQ(progress[1], 666u);
            }
        }
    }
}

TEST(CloudResampling, GridCloudsAreWalkedRowByRow)
{
    TestCloud cloud;
    for (int i = 0; i < 12; ++i)
        cloud.Add(PolarDegrees(i, 0, 1000 + i));
    cloud.SetGrid(4, 3);  // 4 columns of 3 rows: index = column x 3 + row
    CResampling r(0);
    ASSERT_TRUE(r.Setup(Request(cloud.Handle(), 36, 18, 0x01)));
    std::vector<uint32_t> order;
    _PointCloud_Point p;
    uint32_t index = 0;
    while (r.NextPoint(&p, &index))
        order.push_back(index);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
    ASSERT_TRUE(r.GetPointLocked(4, &p));
    const float range = p.component[CompRange].value.f;
    EXPECT_EQ(range, 1004.0f);
}

TEST(CloudLineCache, RowsSlotsAndAdding)
{
    LineCacheResampling<double> cache(3, 4);
    ASSERT_TRUE(cache.IsReady());
    EXPECT_EQ(cache.GetCount(), 3u);
    EXPECT_EQ(cache.GetWidth(), 4u);
    EXPECT_FALSE(cache.Contains(5));
    const double row[4] = {1, 2, 3, 4};
    EXPECT_FALSE(cache.SetRow(5, row, 3, 0));  // wrong length
    ASSERT_TRUE(cache.SetRow(5, row, 4, 0));
    ASSERT_TRUE(cache.SetRow(5, row, 4, 1));  // adds
    EXPECT_TRUE(cache.Contains(5));
    EXPECT_EQ(cache.TagOf(2), 5u);  // row 2 maps to the slot of row 5
    double v = 0;
    ASSERT_TRUE(cache.GetValue(5, 3, &v));
    EXPECT_EQ(v, 8.0);
    const double add = 0.5;
    ASSERT_TRUE(cache.AddValue(5, 3, &add, 1));
    ASSERT_TRUE(cache.GetValue(5, 3, &v));
    EXPECT_EQ(v, 8.5);
    ASSERT_TRUE(cache.AddValue(5, 3, &add, 0));  // stores
    ASSERT_TRUE(cache.GetValue(5, 3, &v));
    EXPECT_EQ(v, 0.5);
    EXPECT_FALSE(cache.AddValue(5, 4, &add, 1));
    EXPECT_FALSE(cache.GetValue(2, 0, &v));
    cache.ClaimRow(2, 0);
    EXPECT_FALSE(cache.Contains(5));
    ASSERT_TRUE(cache.GetValue(2, 3, &v));
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(cache.Contains(kEmptyRow));
    cache.Clear(0);
    EXPECT_EQ(cache.TagOf(2), kEmptyRow);
    LineCache<_PointCloud_Point> points(2, 0);
    EXPECT_FALSE(points.IsReady());
}

}  // namespace
