// The worker pool's parallel loop and the two point matrix filters.
#include "ScanPrep/Filters.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "TestSupport.h"

#include "ScanPrep/ScanData.h"
#include "SynthCapture/SynthCapture.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace {

// Checks a worker pool's parallel loop, the two filters over scan matrices, and the functions that
// turn point records into ranges and vectors and back. The filters change a block of 76-byte
// records in place, so the tests build the block column by column from records they can compute,
// and compare the outcome with the source records, a byte copy taken beforehand or a rule written
// out again in the test. Ranges and positions are in millimetres, stored angles in radians unless
// a record says otherwise. One test starts and stops the pool returned by ScanPool(), which the
// filters share; the pool tests use pools of their own.
constexpr double Pi = 3.14159265358979323846;

// ---- worker pool ----

struct Visits {
    // Atomics can be neither copied nor moved, so the vector gets its final size in the
    // constructor and must not grow later.
    std::vector<std::atomic<uint32_t>> count;
    std::atomic<uint32_t> badWorker{0};
    // Number of workers the loop may use; a test sets it from the pool before the loop starts,
    // since Visit reads it from several threads at once.
    uint32_t workers = 1;
    explicit Visits(size_t n) : count(n) {}
};

// Loop body handed to ParallelFor: the object pointer is the caller's Visits. It counts calls per
// index, so that a skipped index shows as 0 and a repeated one as 2, and counts worker numbers
// outside 0 to workers - 1.
void Visit(void* object, uint32_t index, uint32_t worker)
{
    auto& v = *static_cast<Visits*>(object);
    v.count[index].fetch_add(1);
    if (worker >= v.workers)
        v.badWorker.fetch_add(1);
}

TEST(WorkerPool, WorkerCountIsProcessorsPlusOneAtMost64)
{
    EXPECT_EQ(ScanWorkerPool::DefaultWorkerCount(), std::min<uint32_t>(platform::ProcessorCount() + 1, 64));
    ScanWorkerPool pool;
    EXPECT_FALSE(pool.IsRunning());
    // A request for 100 workers is cut to the limit of 64 and does not fail.
    ASSERT_TRUE(pool.Start(100));
    EXPECT_EQ(pool.WorkerCount(), 64u);
    EXPECT_FALSE(pool.Start());  // runs already
    pool.Stop();
    EXPECT_FALSE(pool.IsRunning());
    pool.Stop();  // harmless
    // A stopped pool can be started again, and the earlier request for 100 workers leaves no trace
    // in the default count.
    ASSERT_TRUE(pool.Start());
    EXPECT_EQ(pool.WorkerCount(), ScanWorkerPool::DefaultWorkerCount());
}

TEST(WorkerPool, ParallelForVisitsEveryIndexOnce)
{
    for (uint32_t workers : {0u, 1u, 3u, 9u}) {  // 0: not started, the caller runs the loop
        ScanWorkerPool pool;
        if (workers) {
            ASSERT_TRUE(pool.Start(workers));
        }
        // The counts cover an empty loop, loops with fewer indices than workers (1 and 2 against 3
        // or 9), and loops that do not divide evenly among 3 or 9 workers (17 and 100003).
        for (uint32_t count : {0u, 1u, 2u, 17u, 100003u}) {
            Visits v(count);
            // For the pool that was not started this must be at least 1: the caller then acts as
            // worker 0, which Visit would count as bad if the number of workers were 0.
            v.workers = pool.WorkerCount();
            ASSERT_TRUE(pool.ParallelFor(Visit, &v, count));
            for (uint32_t i = 0; i < count; ++i)
                ASSERT_EQ(v.count[i].load(), 1u) << "index " << i << " of " << count << ", workers " << workers;
            EXPECT_EQ(v.badWorker.load(), 0u);
        }
    }
}

// Two threads run loops on one pool at the same time, each with its own counters. A loop that
// returned early, lost an index or ran the other caller's body would leave some count different
// from 300.
TEST(WorkerPool, ManyShortLoopsAndConcurrentCallers)
{
    ScanWorkerPool pool;
    ASSERT_TRUE(pool.Start(4));
    Visits a(7), b(7);
    a.workers = b.workers = pool.WorkerCount();
    std::thread other([&] {
        for (int k = 0; k < 300; ++k)
            pool.ParallelFor(Visit, &b, 7);
    });
    for (int k = 0; k < 300; ++k)
        pool.ParallelFor(Visit, &a, 7);
    // The counters of b are complete only once the other thread has ended, so the join comes
    // before the checks.
    other.join();
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(a.count[i].load(), 300u);
        EXPECT_EQ(b.count[i].load(), 300u);
    }
}

// ---- matrices ----

_PointCloud_Point PolarRecord(double range)
{
    // Starts from the absent record and fills in the four components. Every point made here lies
    // in the same direction, which is enough for the salt-and-pepper tests because that filter
    // compares ranges.
    _PointCloud_Point p = AbsentMatrixRecord();
    SetPointComponentFloat(p.component[CompAzimuth], 1.0f);
    SetPointComponentFloat(p.component[CompElevation], 0.1f);
    SetPointComponentFloat(p.component[CompRange], static_cast<float>(range));
    SetPointComponentFloat(p.component[CompIntensity], 500.0f);
    return p;
}

// A record at a cartesian position, in the matrix's polar form.
_PointCloud_Point RecordAt(const duduvur::vector3d& v)
{
    // The range of 1 is a placeholder. The record is there to give VectorToPoint the system and
    // the component kinds in which it writes the position.
    _PointCloud_Point p = PolarRecord(1.0);
    VectorToPoint(v, p);
    return p;
}

// A point matrix held in a block, column after column: record (c, r) starts at byte (c x rows + r)
// x 76. With 7 rows, record (2, 3) is number 17 and starts at byte 1292.
struct Matrix {
    uint32_t columns, rows;
    MemBlockDesc block;

    Matrix(uint32_t c, uint32_t r, const std::function<_PointCloud_Point(uint32_t, uint32_t)>& make)
        : columns(c), rows(r)
    {
        block.Swap(0);
        // The column has to be the outer loop, since Add appends and At, Bytes and the filters
        // rely on the records of one column lying next to each other.
        for (uint32_t i = 0; i < c; ++i)
            for (uint32_t j = 0; j < r; ++j) {
                const _PointCloud_Point p = make(i, j);
                block.Add(&p, sizeof p);
            }
    }
    _PointCloud_Point At(uint32_t c, uint32_t r) const
    {
        _PointCloud_Point p{};
        // A failed read is reported with EXPECT because ASSERT returns without a value and so
        // cannot stand in a function that returns one.
        EXPECT_TRUE(block.Read(&p, (int64_t(c) * rows + r) * 76, 76));
        return p;
    }
    // A copy of the whole block. Comparing these bytes also catches changes to fields that no
    // accessor in these tests looks at.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> b(static_cast<size_t>(block.m_Size));
        EXPECT_TRUE(block.Read(b.data(), 0, static_cast<uint32_t>(b.size())));
        return b;
    }
};

// A 3 x 3 neighbourhood of ranges in metres (centre in the middle), in a 5 x 5 matrix
// whose other points are absent.
struct SnpCase {
    // Also becomes part of the test's name once its spaces are replaced, so each case needs a
    // different one, made of letters, digits and spaces.
    const char* name;
    double ranges[3][3];  // [column][row]; 0: absent
    bool deleted;
};

class SaltAndPepper : public ::testing::TestWithParam<SnpCase> {};

TEST_P(SaltAndPepper, CentreDecision)
{
    const SnpCase c = GetParam();
    Matrix m(5, 5, [&](uint32_t col, uint32_t row) {
        // The 3 x 3 table sits one column and one row inside the matrix, so its centre
        // ranges[1][1] lands at (2, 2), where the filter has a full neighbourhood. The factor 1000
        // turns metres into millimetres.
        if (col >= 1 && col <= 3 && row >= 1 && row <= 3 && c.ranges[col - 1][row - 1] > 0.0)
            return PolarRecord(c.ranges[col - 1][row - 1] * 1000.0);
        return AbsentMatrixRecord();
    });
    InitProgress(0);
    bool ok = false;
    // The result is carried out of the lambda and asserted afterwards: an ASSERT inside would
    // leave the lambda alone, and the test would go on.
    const std::string out =
        testsupport::CaptureStdout([&] { ok = SaltAndPepperFilter(m.block, m.columns, m.rows, 2.0); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "SNP-Filter\n");
    EXPECT_EQ(m.At(2, 2).deleted, c.deleted ? 1 : 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaltAndPepper,
    ::testing::Values(
        SnpCase{"spike", {{5.0, 5.05, 5.1}, {5.02, 10.0, 5.08}, {5.1, 5.0, 5.04}}, true},
        // Neighbours from 4 m to 6 m: 2 x 2 m is more than 8 m lies from their mean (10 m would
        // still lie 5 m from it, further than 4 m: that centre goes).
        SnpCase{"wide spread", {{4.0, 5.0, 6.0}, {4.5, 8.0, 5.5}, {6.0, 4.0, 5.0}}, false},
        SnpCase{"wide spread far", {{4.0, 5.0, 6.0}, {4.5, 10.0, 5.5}, {6.0, 4.0, 5.0}}, true},
        SnpCase{"three neighbours", {{5.0, 0, 0}, {0, 10.0, 5.05}, {0, 5.1, 0}}, false},
        SnpCase{"four neighbours", {{5.0, 0, 0}, {0, 10.0, 5.05}, {0, 5.1, 5.0}}, true},
        SnpCase{"a dip", {{5.0, 5.05, 5.1}, {5.02, 1.0, 5.08}, {5.1, 5.0, 5.04}}, true},
        SnpCase{"in line", {{5.0, 5.05, 5.1}, {5.02, 5.06, 5.08}, {5.1, 5.0, 5.04}}, false},
        // Ranges come in whole units of 1/256 m: neighbours of one range leave a centre one
        // unit off (a surface facing the scanner), not one three units off.
        SnpCase{"one unit off", {{5.0, 5.0, 5.0}, {5.0, 5.00390625, 5.0}, {5.0, 5.0, 5.0}}, false},
        SnpCase{"three units off", {{5.0, 5.0, 5.0}, {5.0, 5.01171875, 5.0}, {5.0, 5.0, 5.0}}, true},
        SnpCase{"absent centre", {{5.0, 5.05, 5.1}, {5.02, 0, 5.08}, {5.1, 5.0, 5.04}}, false}),
    [](const auto& info) {
        // Test names may hold letters, digits and underscores, so "one unit off" becomes
        // "one_unit_off".
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

TEST(SaltAndPepperFilter, DecisionsUseUnfilteredNeighbours)
{
    // S (10 m, column 1) is deleted; P (7 m, column 2) sees S among its neighbours and stays.
    // Were S already gone, P's neighbours would span 0.1 m and P would go too.
    Matrix m(4, 3, [](uint32_t c, uint32_t r) {
        if (c == 1 && r == 1)
            return PolarRecord(10000.0);
        if (c == 2 && r == 1)
            return PolarRecord(7000.0);
        // Gives the other points ranges from 5000 to 5100 mm in steps of 10, so that their spread
        // is small but not zero.
        return PolarRecord(5000.0 + 10.0 * ((c * 3 + r) % 11));
    });
    testsupport::CaptureStdout([&] { ASSERT_TRUE(SaltAndPepperFilter(m.block, 4, 3, 2.0)); });
    // S has neighbours from 5000 to 7000 mm (P is the farthest) with a mean of 5281 mm. It lies
    // 4719 mm from that mean, more than twice the spread of 2000 mm, so it goes.
    EXPECT_EQ(m.At(1, 1).deleted, 1);
    // With S counted, P's neighbours spread over 5000 mm, which allows 10000 mm, and P lies 1324
    // mm from their mean of 5676 mm. Without S the limit would be near 208 mm and the distance
    // 1941 mm. A filter that read its own deletions would therefore fail here.
    EXPECT_EQ(m.At(2, 1).deleted, 0);
}

TEST(SaltAndPepperFilter, BordersStayAndSmallMatricesFail)
{
    // Spikes everywhere: only inner points can go.
    std::mt19937 rng(3);
    // The seed is fixed, so the spikes, about one point in five, lie at the same places in every
    // run.
    Matrix m(6, 7, [&](uint32_t, uint32_t) { return PolarRecord(rng() % 5 == 0 ? 20000.0 : 5000.0 + rng() % 50); });
    const auto before = m.Bytes();
    testsupport::CaptureStdout([&] { ASSERT_TRUE(SaltAndPepperFilter(m.block, 6, 7, 2.0)); });
    for (uint32_t c = 0; c < 6; ++c)
        for (uint32_t r = 0; r < 7; ++r)
            if (c == 0 || c == 5 || r == 0 || r == 6) {
                EXPECT_EQ(std::memcmp(&before[(c * 7 + r) * 76], &m.Bytes()[(c * 7 + r) * 76], 76), 0);
            }
    // Without this check a filter that did nothing would pass the border comparison.
    EXPECT_NE(before, m.Bytes());
    testsupport::CaptureStdout([&] {
        // 2 x 21 is 42 records, exactly what the 6 x 7 block holds, so the refusal can come from
        // the two columns alone: no point has neighbours on both sides.
        EXPECT_FALSE(SaltAndPepperFilter(m.block, 2, 21, 2.0));
        EXPECT_FALSE(SaltAndPepperFilter(m.block, 21, 2, 2.0));
        EXPECT_FALSE(SaltAndPepperFilter(m.block, 7, 7, 2.0));  // more than the block holds
    });
}

// ---- moving least squares ----

// A wall at x = 3000 mm seen over a grid of directions, with range noise along the rays and
// a few wild points.
struct Wall {
    uint32_t columns = 40, rows = 30;
    std::vector<duduvur::vector3d> truth, noisy;

    explicit Wall(double sigma, uint64_t seed = 7)
    {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, sigma);
        for (uint32_t c = 0; c < columns; ++c)
            for (uint32_t r = 0; r < rows; ++r) {
                const double az = (-20.0 + c) * Pi / 180.0, el = (-15.0 + r) * Pi / 180.0;
                const duduvur::vector3d dir(duduvur::polarvector3d(az, el, 1.0));
                // Stretches the unit direction until it meets the plane x = 3000. The angles stay
                // within 20 and 15 degrees of the x axis, so dir.x is well above zero.
                const duduvur::vector3d onWall = dir * (3000.0 / dir.x);
                truth.push_back(onWall);
                // Drawn for wild points too, before it is replaced, so that the noise of the other
                // points does not depend on which ones are wild.
                double extra = noise(rng);
                // Every 97th record, from number 13 on, is wild. Record 13 lies in column 0 and
                // gets -300 mm, far outside the 50 mm within which a neighbour counts; record 110
                // lies in column 3 and gets 45 mm, which still counts.
                if ((c * rows + r) % 97 == 13)
                    extra = (c % 2 ? 45.0 : -300.0);
                noisy.push_back(onWall + dir * extra);
            }
    }
};

// Root mean square distance of the chosen points from the wall, measured along x and not along the
// ray. The list must not be empty, as its size is the divisor.
double Rms(const std::vector<duduvur::vector3d>& points, const std::vector<size_t>& which)
{
    double sum = 0.0;
    for (size_t i : which)
        sum += (points[i].x - 3000.0) * (points[i].x - 3000.0);
    return std::sqrt(sum / which.size());
}

TEST(MovingLeastSquaresFilter, PullsANoisyWallTowardsTheWallAlongTheRays)
{
    const Wall wall(3.0);
    Matrix m(wall.columns, wall.rows, [&](uint32_t c, uint32_t r) { return RecordAt(wall.noisy[c * wall.rows + r]); });
    const auto before = m.Bytes();
    InitProgress(0);
    std::string out;
    out = testsupport::CaptureStdout([&] { ASSERT_TRUE(MovingLeastSquaresFilter(m.block, m.columns, m.rows)); });
    const auto lines = testsupport::Lines(out);
    // The title, then one line for each of the 36 columns that have two neighbours on either side.
    // The numbers run from 0 to 35, while the total printed is all 40 columns.
    ASSERT_EQ(lines.size(), 1u + wall.columns - 4);
    EXPECT_EQ(lines[0], "MLS-Filter");
    EXPECT_EQ(lines[1], "0/40");
    EXPECT_EQ(lines.back(), "35/40");

    std::vector<duduvur::vector3d> after;
    std::vector<size_t> inner;
    uint32_t moved = 0;
    for (uint32_t c = 0; c < wall.columns; ++c)
        for (uint32_t r = 0; r < wall.rows; ++r) {
            const size_t i = c * wall.rows + r;
            duduvur::vector3d v;
            ASSERT_TRUE(PointToVector(m.At(c, r), v));
            // Border points are stored as well, so that an index into this list means the same
            // point as in the wall's lists.
            after.push_back(v);
            const duduvur::vector3d& was = wall.noisy[i];
            // The smoothing window is 5 x 5, so the two outermost columns and rows on each side
            // have no full window and must keep their bytes.
            const bool border = c < 2 || r < 2 || c + 2 >= wall.columns || r + 2 >= wall.rows;
            if (border) {
                EXPECT_EQ(std::memcmp(&before[i * 76], &m.Bytes()[i * 76], 76), 0) << c << "/" << r;
                continue;
            }
            // On its own ray (float storage: a few micro radians), never 50 mm or more away.
            const double along = (v - was).lenld();
            EXPECT_LT(along, 50.0) << c << "/" << r;
            // Cosine of the angle between the old and the new direction. The limit of 1 - 1e-9
            // allows about 45 micro radians, or 0.13 mm sideways at 3 m.
            const double cosAngle = (v * was) / (v.lenld() * was.lenld());
            EXPECT_GT(cosAngle, 1.0 - 1e-9) << c << "/" << r;
            // Adds 1 for a point that moved by more than 0.01 mm, which is well above what
            // rounding to float changes at this range.
            moved += along > 0.01;
            if (std::fabs(was.x - 3000.0) < 20.0)  // the wild points are not the measure
                inner.push_back(i);
        }
    EXPECT_GT(moved, inner.size() / 2);
    const double rmsBefore = Rms(wall.noisy, inner), rmsAfter = Rms(after, inner);
    EXPECT_LT(rmsAfter, 0.75 * rmsBefore) << rmsBefore << " -> " << rmsAfter;
}

// The outcome has to be the same to the last bit however the columns are shared out, so the blocks
// are compared as bytes and without a tolerance.
TEST(MovingLeastSquaresFilter, SameResultWithAndWithoutThePool)
{
    const Wall wall(2.0, 11);
    auto make = [&](uint32_t c, uint32_t r) { return RecordAt(wall.noisy[c * wall.rows + r]); };
    Matrix alone(wall.columns, wall.rows, make), pooled(wall.columns, wall.rows, make);
    testsupport::CaptureStdout([&] { ASSERT_TRUE(MovingLeastSquaresFilter(alone.block, wall.columns, wall.rows)); });
    // The filter takes no pool as an argument. Starting the one from ScanPool() is what makes the
    // second run parallel, so the first run has to come before this line.
    ASSERT_TRUE(ScanPool().Start(5));
    testsupport::CaptureStdout([&] { ASSERT_TRUE(MovingLeastSquaresFilter(pooled.block, wall.columns, wall.rows)); });
    // Reached even when the filter fails, because the ASSERT above leaves the lambda alone; later
    // tests find the shared pool stopped again.
    ScanPool().Stop();
    EXPECT_EQ(alone.Bytes(), pooled.Bytes());
}

TEST(MovingLeastSquaresFilter, AbsentAndDeletedPointsStayAndSmallMatricesFail)
{
    const Wall wall(2.0);
    Matrix m(wall.columns, wall.rows, [&](uint32_t c, uint32_t r) {
        _PointCloud_Point p = RecordAt(wall.noisy[c * wall.rows + r]);
        // Both conditions can hold for one point, as at column 1, row 24: that record is then
        // absent and marked deleted, and has to stay untouched too.
        if ((c + r) % 5 == 0)
            p = AbsentMatrixRecord();
        if ((c * r) % 7 == 3)
            p.deleted = 1;
        return p;
    });
    const auto before = m.Bytes();
    testsupport::CaptureStdout([&] { ASSERT_TRUE(MovingLeastSquaresFilter(m.block, wall.columns, wall.rows)); });
    const auto after = m.Bytes();
    for (uint32_t c = 0; c < wall.columns; ++c)
        for (uint32_t r = 0; r < wall.rows; ++r)
            if ((c + r) % 5 == 0 || (c * r) % 7 == 3) {
                const size_t i = c * wall.rows + r;
                EXPECT_EQ(std::memcmp(&before[i * 76], &after[i * 76], 76), 0) << c << "/" << r;
            }
    testsupport::CaptureStdout([&] {
        // Four columns or four rows cannot hold a 5 x 5 window; the third call asks for one column
        // more than the block has records for.
        EXPECT_FALSE(MovingLeastSquaresFilter(m.block, 4, wall.rows));
        EXPECT_FALSE(MovingLeastSquaresFilter(m.block, wall.columns, 4));
        EXPECT_FALSE(MovingLeastSquaresFilter(m.block, wall.columns + 1, wall.rows));
    });
}

// ---- filters over bands of columns, and the floor below the scanner ----

// Polar records of a surface seen from the origin: column c at azimuth c x da, row r at
// elevation e0 + r x de (radians), the range as the scanner records it (noise, whole units).
struct Scan {
    uint32_t columns, rows;
    std::vector<_PointCloud_Point> records;
    std::vector<double> truth;  // true range

    // The range argument is any callable that takes azimuth and elevation in radians and returns
    // the true distance in millimetres.
    template <typename Range>
    Scan(uint32_t c, uint32_t r, double da, double e0, double de, double noise, uint64_t seed, Range range)
        : columns(c), rows(r)
    {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> n(0.0, noise);
        for (uint32_t i = 0; i < c; ++i)
            for (uint32_t j = 0; j < r; ++j) {
                const double az = i * da, el = e0 + j * de, t = range(az, el);
                // Noise is added first and the sum then rounded to whole range units, so
                // neighbours on a smooth surface often share one value, as in a real recording.
                const double measured = std::round((t + n(rng)) / RangeResolution) * RangeResolution;
                _PointCloud_Point p = AbsentMatrixRecord();
                SetPointComponentFloat(p.component[CompAzimuth], static_cast<float>(az));
                SetPointComponentFloat(p.component[CompElevation], static_cast<float>(el));
                SetPointComponentFloat(p.component[CompRange], static_cast<float>(measured));
                SetPointComponentFloat(p.component[CompIntensity], 300.0f);
                records.push_back(p);
                truth.push_back(t);
            }
    }
    Matrix Make() const
    {
        // Builds a new matrix at each call. The records stay as they were, so a test can use them
        // as the unfiltered reference after a filter has changed the matrix.
        return Matrix(columns, rows, [&](uint32_t c, uint32_t r) { return records[c * rows + r]; });
    }
};

// The floor 1.8 m below the scanner, from 0.1 degree off the nadir to 30 degrees off, with
// the column and row steps of a full-size capture (0.189 and 0.125 degrees).
Scan Floor(uint64_t seed)
{
    constexpr double Deg = Pi / 180.0;
    // The elevation runs from -89.9 to about -60 degrees, so the sine stays above 0.86 and the
    // range grows from 1800 to about 2080 mm.
    return Scan(70, 240, 0.189 * Deg, -89.9 * Deg, 0.125 * Deg, 2.0, seed,
                [](double, double el) { return 1800.0 / std::sin(-el); });
}

double FromAxis(const _PointCloud_Point& p)
{
    duduvur::vector3d v;
    EXPECT_TRUE(PointToVector(p, v));
    return std::hypot(v.x, v.y);
}

// Signed height above the true floor: positive when the point lies above it.
double FloorError(const _PointCloud_Point& p)
{
    duduvur::vector3d v;
    EXPECT_TRUE(PointToVector(p, v));
    return v.z + 1800.0;
}

TEST(SaltAndPepperFilter, AFloorFacingTheScannerKeepsItsPointsAndLosesItsSpikes)
{
    const Scan floor = Floor(21);
    Matrix m = floor.Make();
    // All four are inner points and far apart. A point next to one stays because the spike also
    // widens its spread: the mean shifts by about 50 mm (400 / 8), but the limit rises above 800
    // mm.
    const std::set<std::pair<uint32_t, uint32_t>> spikes = {{10, 5}, {30, 100}, {50, 200}, {60, 17}};
    for (const auto& [c, r] : spikes) {
        _PointCloud_Point p = m.At(c, r);
        SetPointComponentFloat(p.component[CompRange], PointComponentValue(p.component[CompRange]) + 400.0f);
        ASSERT_TRUE(m.block.Write(&p, (int64_t(c) * m.rows + r) * 76, 76));
    }
    testsupport::CaptureStdout([&] { ASSERT_TRUE(SaltAndPepperFilter(m.block, m.columns, m.rows, 2.0)); });
    for (uint32_t c = 0; c < m.columns; ++c)
        for (uint32_t r = 0; r < m.rows; ++r)
            EXPECT_EQ(m.At(c, r).deleted, spikes.count({c, r}) ? 1 : 0) << c << "/" << r;
}

TEST(MovingLeastSquaresFilter, LeavesTheFloorNearTheAxisAsItIs)
{
    // Near the vertical axis the columns converge and every window becomes a line of rows:
    // those points stay. Further out the floor is smoothed.
    const Scan floor = Floor(5);
    Matrix m = floor.Make();
    const auto before = m.Bytes();
    testsupport::CaptureStdout([&] { ASSERT_TRUE(MovingLeastSquaresFilter(m.block, m.columns, m.rows)); });
    double nearBefore = 0.0, nearAfter = 0.0, farBefore = 0.0, farAfter = 0.0;
    uint32_t nearCount = 0, farCount = 0, farMoved = 0;
    for (uint32_t c = 2; c + 2 < m.columns; ++c)
        for (uint32_t r = 2; r + 2 < m.rows; ++r) {
            const size_t i = c * m.rows + r;
            _PointCloud_Point was;
            std::memcpy(&was, &before[i * 76], 76);
            const _PointCloud_Point now = m.At(c, r);
            const double axis = FromAxis(was), e0 = FloorError(was), e1 = FloorError(now);
            // At 300 mm from the axis five columns of 0.189 degrees span about 4 mm across, while
            // five rows of 0.125 degrees span about 16 mm, so the window is narrow and cannot fix
            // a plane well. Such points must keep every byte.
            if (axis < 300.0) {
                EXPECT_EQ(std::memcmp(&was, &now, 76), 0) << c << "/" << r << " " << axis << " mm from the axis";
            }
            // The sums for the near floor reach 100 mm beyond the zone of unchanged bytes, so they
            // also cover points where smoothing may begin. Points between 400 and 800 mm are left
            // out of both groups.
            if (axis < 400.0) {
                nearBefore += e0 * e0;
                nearAfter += e1 * e1;
                ++nearCount;
            } else if (axis > 800.0) {
                farBefore += e0 * e0;
                farAfter += e1 * e1;
                farMoved += std::memcmp(&was, &now, 76) != 0;
                ++farCount;
            }
        }
    // Both groups must be large, or the comparisons below would say little, and would divide by
    // zero when printing the near one's error.
    ASSERT_GT(nearCount, 1000u);
    ASSERT_GT(farCount, 1000u);
    EXPECT_LE(nearAfter, nearBefore * 1.001) << std::sqrt(nearBefore / nearCount) << " -> "
                                             << std::sqrt(nearAfter / nearCount);
    EXPECT_GT(farMoved, farCount / 2);
    // Both sums cover the same points, so they compare without dividing by the count. A factor of
    // 0.8 on the squares is about 11 % off the root mean square error.
    EXPECT_LT(farAfter, farBefore * 0.8);
}

// The filters in bands of columns against the rule applied point by point to the
// unfiltered matrix.
TEST(Filters, BandsGiveThePointByPointResult)
{
    constexpr double Deg = Pi / 180.0;
    Scan room(150, 40, 0.5 * Deg, -10.0 * Deg, 0.5 * Deg, 3.0, 9, [](double az, double el) {
        return std::min(3000.0 / std::max(0.2, std::fabs(std::cos(az - 0.6)) * std::cos(el)), 4500.0);
    });
    // The wild points go into the records before any matrix is made, so the filters and the rule
    // below see the same input.
    for (size_t i = 13; i < room.records.size(); i += 97)  // wild points
        SetPointComponentFloat(room.records[i].component[CompRange],
                               PointComponentValue(room.records[i].component[CompRange]) + 300.0f);
    // Reads the untouched records and never the filtered matrix, so no expected decision depends
    // on an earlier deletion.
    auto range = [&](uint32_t c, uint32_t r, double& v) { return PointRange(room.records[c * room.rows + r], v); };

    Matrix snp = room.Make();
    testsupport::CaptureStdout([&] { ASSERT_TRUE(SaltAndPepperFilter(snp.block, snp.columns, snp.rows, 2.0)); });
    uint32_t deleted = 0;
    for (uint32_t c = 1; c + 1 < room.columns; ++c)
        for (uint32_t r = 1; r + 1 < room.rows; ++r) {
            double v, sum = 0.0, lo = 1e300, hi = -1e300;
            uint32_t n = 0;
            bool expected = false;
            if (range(c, r, v)) {
                for (uint32_t dc = 0; dc < 3; ++dc)
                    for (uint32_t dr = 0; dr < 3; ++dr) {
                        double q;
                        // The indices are unsigned. The loops start at 1, so c + dc - 1 and r + dr
                        // - 1 cannot fall below zero.
                        if ((dc == 1 && dr == 1) || !range(c + dc - 1, r + dr - 1, q))
                            continue;
                        lo = std::min(lo, q);
                        hi = std::max(hi, q);
                        sum += q;
                        ++n;
                    }
                // The centre goes when it has four usable neighbours or more and lies further from
                // their mean than twice their spread plus one range unit. For neighbours at 5000,
                // 5050, 5100 and 5000 mm and a unit of 1/256 m the limit is 2 x 103.9 = 207.8 mm;
                // a centre at 10000 mm lies 4962.5 mm from the mean of 5037.5 and goes.
                expected = n >= 4 && 2.0 * (hi - lo + RangeResolution) < std::fabs(v - sum / n);
            }
            EXPECT_EQ(snp.At(c, r).deleted, expected ? 1 : 0) << c << "/" << r;
            deleted += expected;
        }
    // Makes sure that the comparison has met real deletions and not just points that stay.
    EXPECT_GT(deleted, 10u);

    Matrix mls = room.Make();
    testsupport::CaptureStdout([&] { ASSERT_TRUE(MovingLeastSquaresFilter(mls.block, mls.columns, mls.rows)); });
    uint32_t moved = 0;
    for (uint32_t c = 2; c + 2 < room.columns; ++c)
        for (uint32_t r = 2; r + 2 < room.rows; ++r) {
            _PointCloud_Point expected = room.records[c * room.rows + r];
            duduvur::vector3d centre, kept[25], to;
            double weights[25];
            uint32_t count = 0;
            if (PointToVector(expected, centre)) {
                const double length = centre.lenld();
                const duduvur::vector3d u = centre / length;
                // Weights along one direction of the window; the weight of a neighbour is the
                // product of its column's and its row's. The centre gets 1, a direct neighbour 0.5
                // and a corner 1/256.
                const double line[5] = {1.0 / 16.0, 0.5, 1.0, 0.5, 1.0 / 16.0};
                for (uint32_t dc = 0; dc < 5; ++dc)
                    for (uint32_t dr = 0; dr < 5; ++dr) {
                        duduvur::vector3d q;
                        // The dot product with the unit ray gives the neighbour's depth along the
                        // centre's ray. One 40 mm deeper is used and one 60 mm deeper is not, so
                        // points behind an edge do not pull on it. The centre passes with a
                        // difference of zero and is part of its own window.
                        if (PointToVector(room.records[(c + dc - 2) * room.rows + r + dr - 2], q) &&
                            std::fabs(q * u - length) < 50.0) {
                            kept[count] = q;
                            weights[count++] = line[dc] * line[dr];
                        }
                    }
                // When no move results, the expected record keeps its original bytes, which is
                // what the filter has to leave in the matrix.
                if (MlsMovePoint(centre, kept, weights, count, to)) {
                    VectorToPoint(to, expected);
                    ++moved;
                }
            }
            const _PointCloud_Point got = mls.At(c, r);
            // The expected record went through the same VectorToPoint and its rounding to float,
            // so the bytes have to agree exactly.
            EXPECT_EQ(std::memcmp(&got, &expected, 76), 0) << c << "/" << r;
        }
    EXPECT_GT(moved, 3000u);
}

// The small fixed-size solvers against the general ones on the windows of a synthetic capture.
TEST(MovingLeastSquaresFilter, SmallSolversGiveTheGeneralResults)
{
    testsupport::TempDir dir;
    synthcapture::Options o;
    o.profiles = 100;
    o.dirStep16 = 16;  // 1 degree: 361 points
    synthcapture::Result capture;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", capture, error)) << error;
    MemBlockDesc matrix;
    uint32_t columns = 0, rows = 0;
    double v, h;
    InitProgress(0);
    const std::wstring calib(capture.calibration.begin(), capture.calibration.end());
    const std::wstring laser(capture.laserTagged.begin(), capture.laserTagged.end());
    const std::wstring gear(capture.gearTagged.begin(), capture.gearTagged.end());
    testsupport::CaptureStdout(
        [&] { ASSERT_TRUE(LoadScanData(calib, laser, gear, matrix, columns, rows, v, h)); });
    std::vector<_PointCloud_Point> all(size_t(columns) * rows);
    ASSERT_TRUE(matrix.Read(all.data(), 0, static_cast<uint32_t>(all.size() * 76)));
    std::vector<duduvur::vector3d> position(all.size());
    std::vector<uint8_t> usable(all.size());
    // Both lists share the index of the record; a position has meaning only where usable is not 0.
    for (size_t i = 0; i < all.size(); ++i)
        usable[i] = PointToVector(all[i], position[i]);
    const double line[5] = {1.0 / 16.0, 0.5, 1.0, 0.5, 1.0 / 16.0};
    uint32_t compared = 0;
    double worst = 0.0;
    // Takes every twelfth column but all inner rows, which keeps the test short and still gives
    // windows over the whole scene.
    for (uint32_t c = 2; c + 2 < columns; c += 12)
        for (uint32_t r = 2; r + 2 < rows; ++r) {
            const size_t i = size_t(c) * rows + r;
            if (!usable[i])
                continue;
            const duduvur::vector3d centre = position[i];
            const double length = centre.lenld();
            duduvur::vector3d kept[25];
            double weights[25];
            uint32_t count = 0;
            for (uint32_t dc = 0; dc < 5; ++dc)
                for (uint32_t dr = 0; dr < 5; ++dr) {
                    const size_t j = size_t(c + dc - 2) * rows + r + dr - 2;
                    if (usable[j] && std::fabs(position[j] * (centre / length) - length) < 50.0) {
                        kept[count] = position[j];
                        weights[count++] = line[dc] * line[dr];
                    }
                }
            duduvur::vector3d small, general;
            const bool a = MlsMovePoint(centre, kept, weights, count, small, MlsSolvers::Small);
            const bool b = MlsMovePoint(centre, kept, weights, count, general, MlsSolvers::General);
            // Both solvers get the same window and must also agree on whether the point can be
            // moved at all; otherwise one of the results has no meaning.
            ASSERT_EQ(a, b) << c << "/" << r;
            if (!a)
                continue;
            // Distance between the two results relative to the distance from the scanner. The
            // limit of 1e-9 is 0.003 micrometres at 3 m.
            worst = std::max(worst, (small - general).lenld() / general.lenld());
            ++compared;
        }
    EXPECT_GT(compared, 1500u);
    EXPECT_LT(worst, 1e-9);
}

// ---- point access ----

TEST(PointAccess, RangesAndVectorsByKindAndSystem)
{
    _PointCloud_Point p = AbsentMatrixRecord();
    double range = -1.0;
    duduvur::vector3d v;
    EXPECT_FALSE(PointRange(p, range));
    EXPECT_FALSE(PointToVector(p, v));

    p = PolarRecord(2000.0);
    // Stored azimuths run against the mathematical sense: 3/2 pi is read as 2 pi - 3/2 pi = pi /
    // 2, so the point lies on the positive y axis.
    SetPointComponentFloat(p.component[CompAzimuth], static_cast<float>(2.0 * Pi - Pi / 2));  // 2 pi - x
    SetPointComponentFloat(p.component[CompElevation], 0.0f);
    ASSERT_TRUE(PointRange(p, range));
    EXPECT_EQ(range, 2000.0);
    ASSERT_TRUE(PointToVector(p, v));
    EXPECT_NEAR(v.x, 0.0, 1e-3);
    EXPECT_NEAR(v.y, 2000.0, 1e-3);
    // The coordinates are still in the record, but the mark alone makes both functions refuse it.
    p.deleted = 1;
    EXPECT_FALSE(PointRange(p, range));
    EXPECT_FALSE(PointToVector(p, v));

    // Degrees, with a ratio range.
    _PointCloud_Point d = PolarRecord(0.0);
    d.system = CoordPolarDegrees;
    SetPointComponentFloat(d.component[CompAzimuth], 270.0f);  // 360 - 270 = 90 degrees
    SetPointComponentFloat(d.component[CompElevation], 0.0f);
    // A ratio stands for numerator / denominator: 3000 / 2 = 1500 mm.
    SetPointComponentRatio(d.component[CompRange], 3000, 2);
    ASSERT_TRUE(PointRange(d, range));
    EXPECT_EQ(range, 1500.0);
    ASSERT_TRUE(PointToVector(d, v));
    EXPECT_NEAR(v.y, 1500.0, 1e-3);
    // Writing back keeps the record's own form: degrees for the angles and the denominator of 2
    // for the range.
    VectorToPoint(duduvur::vector3d(0.0, 1000.0, 0.0), d);
    const int32_t numerator = d.component[CompRange].value.numerator;
    EXPECT_EQ(numerator, 2000);  // 1000 x 2, truncated
    EXPECT_NEAR(PointComponentValue(d.component[CompAzimuth]), 270.0, 1e-4);
    SetPointComponentRatio(d.component[CompRange], 3000, 0);  // no value without a denominator
    EXPECT_FALSE(PointRange(d, range));

    // Cartesian.
    _PointCloud_Point c = PolarRecord(0.0);
    c.system = CoordCartesian;
    SetPointComponentFloat(c.component[0], 3.0f);
    SetPointComponentFloat(c.component[1], 4.0f);
    SetPointComponentFloat(c.component[2], 12.0f);
    ASSERT_TRUE(PointRange(c, range));
    EXPECT_EQ(range, 13.0);
    // One component of an unknown kind is enough to leave the point without a range.
    c.component[1].kind = 7;
    EXPECT_FALSE(PointRange(c, range));
    c.system = 3;
    // The valid kind is put back so that the unknown system is the only reason left for the
    // refusal.
    c.component[1].kind = ComponentFloat;
    EXPECT_FALSE(PointToVector(c, v));
}

TEST(PointAccess, AzimuthKeepsItsTurnWhenWrittenBack)
{
    _PointCloud_Point p = PolarRecord(1000.0);
    // Two full turns plus 0.3, about 12.87. The direction equals that of 0.3, but writing the
    // point back must not fold the value into a single turn, or the column's place in the sweep
    // would be lost.
    SetPointComponentFloat(p.component[CompAzimuth], static_cast<float>(2.0 * Pi * 2 + 0.3));
    duduvur::vector3d v;
    ASSERT_TRUE(PointToVector(p, v));
    // Lengthening the vector by 1 % leaves its direction alone, so the azimuth must come back
    // unchanged while the range grows from 1000 to 1010 mm.
    VectorToPoint(v * 1.01, p);
    EXPECT_NEAR(PointComponentValue(p.component[CompAzimuth]), 2.0 * Pi * 2 + 0.3, 1e-5);
    EXPECT_NEAR(PointComponentValue(p.component[CompRange]), 1010.0, 1e-3);
}

}  // namespace
