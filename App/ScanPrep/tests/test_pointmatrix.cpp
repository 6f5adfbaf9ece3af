// The scanner geometry from calibration files and the point matrix: the geometry of single
// points, the grid with short profiles padded, and the step's lines.
#include "ScanPrep/Calibration.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"
#include "TestFaults/TestFaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

namespace sc = synthcapture;
constexpr double Pi = 3.14159265358979323846;
// Multiplies an angle in degrees to give radians: the tables here hold degrees, while the records
// and MirrorElevation hold radians.
constexpr double Deg = Pi / 180.0;

// A component's value, copied out of the packed record.
double Val(const _PointCloud_Point& p, int component)
{
    return PointComponentValue(p.component[component]);
}

// Both angles are in degrees; the test converts the expected one to radians before it compares.
struct ElevationCase {
    double direction, elevationDeg;
};

TEST(PointGeometry, MirrorDirectionToElevation)
{
    // The elevation is 270 minus the direction, wrapped into -180 up to but not including 180.
    // Direction 91 gives 179, while 90 gives 180 and so wraps to -180; direction 0 gives 270,
    // which wraps to -90. The rows around 90 pin the jump, and 359.9375 shows that the values run
    // on smoothly towards direction 0.
    const ElevationCase cases[] = {{90.0, -180.0}, {91.0, 179.0}, {270.0, 0.0}, {180.0, 90.0},
                                   {0.0, -90.0},   {89.0, -179.0}, {359.9375, -89.9375}};
    for (const ElevationCase& c : cases)
        EXPECT_NEAR(MirrorElevation(c.direction), c.elevationDeg * Deg, 1e-12) << "direction " << c.direction;
}

// The inputs are in degrees and mm, the expected angles in radians, so the azimuth of a row is its
// head angle times Deg, plus Pi when the beam points behind the head.
struct RecordCase {
    double direction, distance, headAngle;
    double azimuth, elevation, range;  // expected, radians and mm
};

TEST(PointGeometry, RecordsWithoutCalibration)
{
    // A default geometry puts the scanner at the origin, looking along x with z up, so the
    // expected values follow from the mirror direction and the head angle alone.
    const ScannerGeometry none;
    const RecordCase cases[] = {
        {270.0, 1000.0, 0.0, 0.0, 0.0, 1000.0},          // p = (1000, 0, 0)
        {180.0, 1000.0, 0.0, 0.0, Pi / 2, 1000.0},       // p = (0, 0, 1000): on the axis azimuth 0
        {0.0, 2500.0, 0.0, 0.0, -Pi / 2, 2500.0},        // straight down
        {270.0, 1000.0, 30.0, 30.0 * Deg, 0.0, 1000.0},  // the head angle adds to the azimuth
        {90.0, 1000.0, 0.0, Pi, 0.0, 1000.0},            // behind the head: p = (-1000, 0, 0)
        {225.0, 2000.0, 10.0, 10.0 * Deg, Pi / 4, 2000.0},
    };
    // A record holds the polar form of the computed point, not the mirror angle itself. Direction
    // 90 has the mirror elevation -180 degrees, yet its record says azimuth Pi and elevation 0,
    // the same point written with an elevation between -Pi/2 and Pi/2.
    for (const RecordCase& c : cases) {
        const _PointCloud_Point p = MatrixRecord(c.distance, c.direction, 123.0, c.headAngle, none);
        EXPECT_EQ(p.size, 76u);
        EXPECT_EQ(p.system, CoordPolarRadians);
        EXPECT_EQ(p.deleted, 0);
        // A measured point carries these four components and no colour. Each colour component must
        // be marked absent, so that a reader doesn't take its value for a real one.
        for (int k : {CompAzimuth, CompElevation, CompRange, CompIntensity}) {
            EXPECT_EQ(p.component[k].kind, ComponentFloat);
            EXPECT_EQ(p.component[k].present, 1);
        }
        for (int k : {CompRed, CompGreen, CompBlue})
            EXPECT_EQ(p.component[k].present, 0);
        // The angles and the range are compared with a tolerance because they come out of
        // trigonometry; the intensity is passed through unchanged and must match exactly.
        EXPECT_NEAR(Val(p, CompAzimuth), c.azimuth, 1e-6) << c.direction << " " << c.headAngle;
        EXPECT_NEAR(Val(p, CompElevation), c.elevation, 1e-6) << c.direction;
        EXPECT_NEAR(Val(p, CompRange), c.range, 1e-3);
        EXPECT_EQ(Val(p, CompIntensity), 123.0);
    }
}

TEST(PointGeometry, CalibratedScannerIsPlacedInTheHead)
{
    // The view along y and the offset position both differ from the defaults, so a result that
    // ignored either of them would miss the expected point.
    ScannerGeometry g;
    g.position = duduvur::vector3d(100.0, 0.0, 200.0);
    g.zeroView = duduvur::vector3d(0.0, 1.0, 0.0);  // looking along y
    g.zeroUp = duduvur::vector3d(0.0, 0.0, 1.0);
    // Direction 270, 1000 mm: p = position + view x 1000 = (100, 1000, 200).
    const _PointCloud_Point p = MatrixRecord(1000.0, 270.0, 1.0, 0.0, g);
    // The polar components are turned back into x, y and z so that the check can be made in mm.
    // The record's range is the distance from the head's origin, about 1024.7 for (100, 1000,
    // 200), and not the 1000 mm that the scanner measured.
    const duduvur::vector3d v(duduvur::polarvector3d(Val(p, 0), Val(p, 1),
                                                     Val(p, 2)));
    EXPECT_NEAR(v.x, 100.0, 1e-3);
    EXPECT_NEAR(v.y, 1000.0, 1e-3);
    EXPECT_NEAR(v.z, 200.0, 1e-3);
}

TEST(PointGeometry, NoDistanceGivesAnAbsentRecord)
{
    // A distance of 0 means no echo. The intensity of 55 is passed in to show that it is dropped
    // along with the point.
    const _PointCloud_Point p = MatrixRecord(0.0, 270.0, 55.0, 0.0, ScannerGeometry());
    const _PointCloud_Point absent = AbsentMatrixRecord();
    // Comparing all the bytes also covers the values of absent components, so a missing echo and a
    // padded row can't be told apart in the matrix.
    EXPECT_EQ(std::memcmp(&p, &absent, sizeof p), 0);
    EXPECT_EQ(p.size, 76u);
    EXPECT_EQ(p.system, CoordPolarRadians);
    for (const PointComponent& c : p.component)
        EXPECT_EQ(c.present, 0);
}

// ---- the matrix of a laser block ----

constexpr uint32_t RecordSize = 2 * (3 + 5 + 3 * 800 + 1) + 16;

// One profile: `points` points 0.5 degrees apart from direction 0, distance 1000 + j mm
// (raw units), starting at `start` ms, 100 ms long.
std::vector<uint8_t> Profile(uint32_t start, uint32_t points, uint16_t firstRaw = 256)
{
    sc::TelegramData t;
    // The flags name the fields that the telegram carries.
    t.format = sc::FmtDirStep | sc::FmtPointCount | sc::FmtStartTime | sc::FmtStartDir | sc::FmtDistance |
               sc::FmtEcho | sc::FmtEndTime;
    sc::SectorData s;
    s.startTime = static_cast<uint16_t>(start);
    // The end time is the last millisecond of the profile, hence 99 and not 100: a profile that
    // starts at 1000 ends at 1099, and the next can start at 1100.
    s.endTime = static_cast<uint16_t>(start + 99);
    // The step is given in sixteenths of a degree: 8 / 16 = 0.5.
    s.dirStep16 = 8;
    for (uint32_t j = 0; j < points; ++j) {
        // Point 3 gets the raw distance 0, so every profile with more than three points has one
        // gap inside it, apart from the padding at its end.
        s.distance.push_back(static_cast<uint16_t>(j == 3 ? 0 : firstRaw + j));
        s.echo.push_back(static_cast<uint16_t>(100 + j));
    }
    t.profiles = {{s}};
    std::vector<uint8_t> out;
    EXPECT_TRUE(sc::EncodeTelegram(t, out));
    // Records lie in the laser block at a fixed stride, so a short telegram is filled up with
    // zeros to RecordSize; without this the next record would start at the wrong offset.
    out.resize(RecordSize, 0);
    return out;
}

HeadMotion Still(double t0 = 0.0)
{
    HeadMotion m;
    m.f.create(2);
    m.t0 = t0;
    return m;
}

_PointCloud_Point At(const MemBlockDesc& matrix, uint32_t rows, uint32_t column, uint32_t row)
{
    // The record starts zeroed because a failed read is only reported and the function still
    // returns; the caller then compares zeros and not stray memory.
    _PointCloud_Point p{};
    // The matrix is stored column by column, 76 bytes to a record. With 721 rows, column 2 and row
    // 5 is record 2 x 721 + 5 = 1447, at byte 109972. The cast makes the product 64 bits wide.
    EXPECT_TRUE(matrix.Read(&p, (static_cast<int64_t>(column) * rows + row) * 76, 76));
    return p;
}

// The expected columns count the records that aren't blank, and the expected rows are the largest
// point count.
struct GridCase {
    std::vector<uint32_t> pointCounts;  // per record; 0: a blank record
    uint32_t columns, rows;
};

class PointMatrixGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(PointMatrixGrid, ShortProfilesArePaddedSoColumnsStayAligned)
{
    const GridCase c = GetParam();
    MemBlockDesc laser;
    for (size_t i = 0; i < c.pointCounts.size(); ++i) {
        // A blank record is RecordSize zero bytes. Start times go by the record's index, so a
        // blank leaves a pause of 100 ms but no column.
        const auto r = c.pointCounts[i] ? Profile(1000 + 100 * static_cast<uint32_t>(i), c.pointCounts[i])
                                        : std::vector<uint8_t>(RecordSize, 0);
        ASSERT_TRUE(laser.Add(r.data(), RecordSize));
    }
    MemBlockDesc matrix;
    // The counts start at a value that no case expects, so the case with only blank records shows
    // that the call really sets them to 0.
    uint32_t columns = 99, rows = 99;
    InitProgress(0);
    const std::string out = testsupport::CaptureStdout([&] {
        EXPECT_TRUE(ComputePointMatrix(laser, RecordSize, static_cast<uint32_t>(c.pointCounts.size()), Still(),
                                       ScannerGeometry(), matrix, columns, rows));
    });
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(matrix.m_Size, int64_t(c.columns) * c.rows * 76);
    // The matrix must end up swapped even when it is empty, as in the case of two blank records.
    EXPECT_TRUE(matrix.IsSwapped());
    EXPECT_TRUE(testsupport::HasLine(out, "Computing Pointcloud")) << out;
    EXPECT_TRUE(testsupport::HasLine(out, "Pointcloud Matrix: " + std::to_string(c.columns) + " x " +
                                              std::to_string(c.rows)))
        << out;
    char mb[64];
    // For 2 x 721 this is 109592 bytes / 1048576, printed as 0.105 MB.
    std::snprintf(mb, sizeof mb, "Uncompressed Pointcloud Data: %.03f MB", c.columns * c.rows * 76 / 1048576.0);
    EXPECT_TRUE(testsupport::HasLine(out, mb)) << out;
    // Column k holds profile k's points from row 0 on (point j at (256 + j) / 256 m, point 3
    // without echo), and absent records below its last point.
    uint32_t column = 0;
    // The column moves on only for records that hold a profile. In {720, 700, 0, 721, 720} the
    // profile with 721 points is record 3 but stands in column 2.
    for (uint32_t n : c.pointCounts) {
        if (!n)
            continue;
        for (uint32_t r = 0; r < rows; ++r) {
            const _PointCloud_Point p = At(matrix, rows, column, r);
            EXPECT_EQ(p.size, 76u);
            EXPECT_EQ(p.system, CoordPolarRadians);
            if (r < n && r != 3) {
                ASSERT_EQ(p.component[CompRange].present, 1) << column << "/" << r;
                // One raw unit is 1000 / 256 = 3.90625 mm, so row 10 holds 266 x 3.90625 =
                // 1039.0625 mm.
                EXPECT_NEAR(Val(p, CompRange), (256.0 + r) * 3.90625, 1e-3);
                EXPECT_EQ(Val(p, CompIntensity), 100.0 + r);
            } else {
                EXPECT_EQ(p.component[CompRange].present, 0) << column << "/" << r;
            }
        }
        ++column;
    }
}

// The short profile comes first in one case and last in another, so the row count can't simply be
// taken from either end. The last case has no columns at all, and only its sizes and printed lines
// are checked.
INSTANTIATE_TEST_SUITE_P(Table, PointMatrixGrid,
                         ::testing::Values(GridCase{{720, 721}, 2, 721}, GridCase{{721, 720}, 2, 721},
                                           GridCase{{720, 700, 0, 721, 720}, 4, 721}, GridCase{{5}, 1, 5},
                                           GridCase{{0, 0}, 0, 0}));

TEST(PointMatrix, ColumnsComputedSideBySideKeepTheirOrder)
{
    // More profiles than one band of columns, some blank, computed on the worker pool and on
    // the calling thread: the same matrix, profile after profile.
    MemBlockDesc laser;
    constexpr uint32_t Profiles = 150;
    for (uint32_t i = 0; i < Profiles; ++i) {
        // Records 5, 22, 39 and so on to 141 are blank, nine in all. The others have 40 to 46
        // points, and their first raw distance grows with the index, so the range in row 0 tells
        // which profile a column came from.
        const auto r = i % 17 == 5 ? std::vector<uint8_t>(RecordSize, 0)
                                   : Profile(1000 + 100 * i, 40 + i % 7, static_cast<uint16_t>(256 + i));
        ASSERT_TRUE(laser.Add(r.data(), RecordSize));
    }
    HeadMotion m = Still();
    // With the head turning, the azimuth depends on the point times too, so a column computed with
    // another profile's times would differ.
    m.f.set(1, 0.02);
    auto compute = [&](MemBlockDesc& matrix, uint32_t& columns, uint32_t& rows) {
        testsupport::CaptureStdout([&] {
            EXPECT_TRUE(ComputePointMatrix(laser, RecordSize, Profiles, m, ScannerGeometry(), matrix, columns, rows));
        });
    };
    MemBlockDesc alone, pooled;
    uint32_t c1 = 0, r1 = 0, c2 = 0, r2 = 0;
    // The order matters: this run comes before the pool is started and so works on the calling
    // thread, and the second run falls between Start and Stop.
    compute(alone, c1, r1);
    ASSERT_TRUE(ScanPool().Start(5));
    compute(pooled, c2, r2);
    ScanPool().Stop();
    // 150 profiles less the nine blank ones give 141 columns; the rows come from the longest
    // profile, 40 + 6 = 46.
    EXPECT_EQ(c1, Profiles - 9);
    EXPECT_EQ(r1, 46u);
    EXPECT_EQ(c2, c1);
    EXPECT_EQ(r2, r1);
    std::vector<uint8_t> a(static_cast<size_t>(alone.m_Size)), b(static_cast<size_t>(pooled.m_Size));
    // The sizes must agree before the contents are read and compared; here each matrix has 141 x
    // 46 x 76 = 492936 bytes.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_TRUE(alone.Read(a.data(), 0, static_cast<uint32_t>(a.size())));
    ASSERT_TRUE(pooled.Read(b.data(), 0, static_cast<uint32_t>(b.size())));
    EXPECT_EQ(a, b);
    // Equal matrices could still share a wrong order, so each column is also checked against its
    // profile. Record 6 follows the first blank one: it stands in column 5, with 262 x 3.90625 =
    // 1023.4375 mm in row 0.
    uint32_t column = 0;
    for (uint32_t i = 0; i < Profiles; ++i) {
        if (i % 17 == 5)
            continue;
        EXPECT_NEAR(Val(At(pooled, r2, column, 0), CompRange), (256.0 + i) * 3.90625, 1e-3) << i;
        ++column;
    }
}

TEST(PointMatrix, ProfilesEndingBeforeTheFirstGearTimeAreLeftOut)
{
    MemBlockDesc laser;
    for (uint32_t i = 0; i < 4; ++i) {
        // The profiles end at 1099, 1199, 1299 and 1399 and have 10, 11, 12 and 13 points.
        const auto r = Profile(1000 + 100 * i, 10 + i);
        ASSERT_TRUE(laser.Add(r.data(), RecordSize));
    }
    MemBlockDesc matrix;
    uint32_t columns = 0, rows = 0;
    testsupport::CaptureStdout([&] {
        // The second profile ends at 1199: it and the first are left out, also from the rows.
        EXPECT_TRUE(ComputePointMatrix(laser, RecordSize, 4, Still(1200.0), ScannerGeometry(), matrix, columns, rows));
    });
    EXPECT_EQ(columns, 2u);
    EXPECT_EQ(rows, 13u);
}

// The matrix is swapped to the temporary folder: when that is full, the step says so and
// names the folder.
TEST(PointMatrix, AFullTemporaryFolderIsSaidAsSuch)
{
    MemBlockDesc laser;
    const auto r = Profile(1000, 100);
    ASSERT_TRUE(laser.Add(r.data(), RecordSize));
    MemBlockDesc matrix;
    uint32_t columns = 0, rows = 0;
    InitProgress(0);
    // The fault is set up only after the laser block has been filled, so it is the matrix that
    // meets the full drive.
    testfaults::DriveFull full;
    const std::string out = testsupport::CaptureStdout(
        [&] { EXPECT_FALSE(ComputePointMatrix(laser, RecordSize, 1, Still(), ScannerGeometry(), matrix, columns, rows)); });
    // The whole output is compared, so no matrix size or data size may be printed after the
    // failure.
    EXPECT_EQ(out, "Computing Pointcloud\nERROR: The temporary folder is full: " +
                       platform::WideToUtf8(platform::TempFolder()) + "\n");
}

TEST(PointMatrix, HeadAngleFollowsThePointTimes)
{
    MemBlockDesc laser;
    const auto r = Profile(1000, 100);
    ASSERT_TRUE(laser.Add(r.data(), RecordSize));
    HeadMotion m = Still();
    m.f.set(0, 5.0);
    m.f.set(1, 0.01);  // degrees per ms
    MemBlockDesc matrix;
    uint32_t columns = 0, rows = 0;
    testsupport::CaptureStdout(
        [&] { EXPECT_TRUE(ComputePointMatrix(laser, RecordSize, 1, m, ScannerGeometry(), matrix, columns, rows)); });
    ASSERT_EQ(rows, 100u);
    // Point j at 1000 + 99 j / 100 ms and direction j / 2 (below 90: behind, azimuth pi).
    for (uint32_t j : {0u, 50u, 99u}) {
        // The points 0, 50 and 99 avoid point 3, which has no echo and therefore no azimuth.
        const _PointCloud_Point p = At(matrix, rows, 0, j);
        // The 99 ms are divided by the number of points, so the last point lies just before the
        // end time. Point 50 is at 1049.5 ms, where the head stands at 5 + 10.495 = 15.495
        // degrees.
        const double head = 5.0 + 0.01 * (1000.0 + 99.0 * j / 100.0);
        const double direction = j * 0.5;
        // Point 0 looks straight down, where the azimuth is 0 before the head angle is added. The
        // sum isn't wrapped: point 50 is expected at Pi plus 15.495 degrees, which is above Pi.
        const double expected = (direction == 0.0 ? 0.0 : Pi) + head * Deg;
        EXPECT_NEAR(Val(p, CompAzimuth), expected, 1e-5) << j;
    }
}

// ---- calibration files ----


const char* const MetaPart = "<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/>"
                             "<date day=\"07\" month=\"11\" year=\"2009\"/><device serial=\"A123\"/></META>";
// The view along y differs from the default along x, so the geometry test fails if the loader
// leaves the default in place.
const char* const ScannerPart = "<LASER_SCANNER revision=\"1\"><ethernet ip=\"10.0.0.5\" port=\"2111\"/>"
                                "<scanner_vectors><position x=\"1.5\" y=\"-2\" z=\"300\"/>"
                                "<zeroview x=\"0\" y=\"1\" z=\"0\"/><zeroup x=\"0\" y=\"0\" z=\"1\"/>"
                                "</scanner_vectors><control_points/></LASER_SCANNER>";

// Either part can be left out: a file without META still loads, while one without the scanner part
// is refused.
std::string Document(bool meta, bool scanner)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_CALIB edition=\"TARVENscan\" "
                       "checksum=\"0\">") +
           (meta ? MetaPart : "") + (scanner ? ScannerPart : "") + "</TARVEN_CALIB>\n";
}

TEST(Calibration, LinesAndGeometryByFile)
{
    testsupport::TempDir dir;
    struct Case {
        std::string xml;
        bool write, ok;
        std::vector<std::string> lines;
    };
    // A file that cannot be used is named with the reason: the operator learns which file and
    // whether it is missing or not a calibration file at all.
    const std::string c3 = dir.File("c3.tmc"), c4 = dir.File("c4.tmc");
    // Each case is written to a file named after its position, so the cases that expect c3 and c4
    // in their messages must stay fourth and fifth. The date is printed with the month first: day
    // 07 and month 11 give 11/07/2009.
    const Case cases[] = {
        {Document(true, true), true, true,
         {"Loading Calibration File", "Device: TARVENscan", "Serial: A123", "Calibration Date: 11/07/2009"}},
        {Document(false, true), true, true, {"Loading Calibration File", "No META Information found."}},
        {Document(true, false), true, false,
         {"Loading Calibration File", "Device: TARVENscan", "Serial: A123", "Calibration Date: 11/07/2009",
          "ERROR: No geometrical calibration information found."}},
        {"<TARVEN_CALIB", true, false,
         {"Loading Calibration File", "ERROR: Unable to load calibration: " + c3 + " (it is not a calibration file)."}},
        {"", false, false,
         {"Loading Calibration File", "ERROR: Unable to load calibration: " + c4 + " (it does not exist)."}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir.File("c" + std::to_string(n++) + ".tmc");
        if (c.write)
            std::ofstream(path) << c.xml;
        ScannerGeometry g;
        // The position starts at a value that isn't in the file, and ok starts as the opposite of
        // what is expected, so both must really be set by the call.
        g.position.x = 77.0;
        bool ok = !c.ok;
        const std::string out =
            testsupport::CaptureStdout([&] { ok = LoadScannerGeometry(platform::Utf8ToWide(path), g); });
        EXPECT_EQ(ok, c.ok) << out;
        EXPECT_EQ(testsupport::Lines(out), c.lines) << c.xml;
        if (c.ok) {
            EXPECT_EQ(g.position.x, 1.5);
            EXPECT_EQ(g.position.y, -2.0);
            EXPECT_EQ(g.position.z, 300.0);
            EXPECT_EQ(g.zeroView.y, 1.0);
            EXPECT_EQ(g.zeroUp.z, 1.0);
        }
    }
}

TEST(Calibration, NoFileKeepsTheDefaults)
{
    ScannerGeometry g;
    // The view is spoiled first, to show that loading without a file resets the geometry to its
    // defaults and doesn't just leave it alone. An empty path is a warning and counts as success.
    g.zeroView.x = 5.0;
    bool ok = false;
    const std::string out = testsupport::CaptureStdout([&] { ok = LoadScannerGeometry(L"", g); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "Loading Calibration File\nWARNING: No Calibration File !\n");
    EXPECT_EQ(g.position, duduvur::vector3d(0, 0, 0));
    EXPECT_EQ(g.zeroView, duduvur::vector3d(1, 0, 0));
    EXPECT_EQ(g.zeroUp, duduvur::vector3d(0, 0, 1));
}

}  // namespace
