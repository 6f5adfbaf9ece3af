// The generator's captures in several telegram formats, record layouts and tagged layouts,
// read and analysed: the independent encoder and the parser must agree on every count.
#include "ScanPrep/Analysis.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

namespace {

namespace sc = synthcapture;

// Writes a synthetic 24-profile capture for each row of a table, loads its tagged and raw laser
// files, and compares the analysis with numbers worked out from the row alone. The row sets the
// writer's options and also the expected point count and resolution, so a layout the loader
// misreads shows up as a wrong count.
struct FormatCase {
    const char* name;
    uint16_t format;
    uint32_t sectors;
    uint16_t step16;
    uint32_t padding;
    bool tableFirst;
};

class CaptureFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CaptureFormats, LoadAndAnalyse)
{
    const FormatCase& c = GetParam();
    testsupport::TempDir dir;
    sc::Options o;
    o.profiles = 24;
    o.format = c.format;
    o.sectors = c.sectors;
    o.dirStep16 = c.step16;
    o.recordPadding = c.padding;
    o.tableFirst = c.tableFirst;
    // With no dropouts every written point must come back valid, which lets validPoints equal
    // totalPoints below.
    o.dropoutFraction = 0.0;
    o.writeCalibration = o.writeScene = false;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "f", r, error)) << error;
    // Steps are sixteenths of a degree, so 5760 is a full 360 degrees and the extra point counts
    // both ends: step 32 gives 181, step 8 gives 721. The division truncates, so a new step should
    // divide 5760.
    const uint32_t pointsPerProfile = 5760u / c.step16 + 1;
    for (const std::string& path : {r.laserTagged, r.laserRaw}) {
        MemBlockDesc laser;
        uint32_t count = 0, size = 0;
        LaserAnalysis a;
        bool ok = false;
        InitProgress(0);
        const std::string out = testsupport::CaptureStdout([&] {
            // The analysis runs only if loading succeeded; the captured output is shown when
            // either fails.
            ok = LoadLaserBinary(platform::Utf8ToWide(path), laser, count, size) &&
                 AnalyzeLaserProfiles(laser, size, count, a);
        });
        ASSERT_TRUE(ok) << path << "\n" << out;
        EXPECT_EQ(count, 24u);
        EXPECT_EQ(size, r.recordSize);
        EXPECT_EQ(a.duplicates, 0u);
        EXPECT_EQ(a.stats.corrupt, 0u);
        EXPECT_EQ(a.dropped, 0u);
        EXPECT_EQ(a.stats.used, 24u);
        EXPECT_DOUBLE_EQ(a.stats.period, 100.0);
        EXPECT_NEAR(a.stats.resolution, c.step16 / 16.0, 1e-9);
        EXPECT_EQ(a.totalPoints, 24u * pointsPerProfile);
        EXPECT_EQ(a.validPoints, 24u * pointsPerProfile);
        // Profiles are 100 apart and the first comes one period after the timer start, so the 24th
        // lies at 2400.
        EXPECT_DOUBLE_EQ(a.scanStart, o.laserTimerStart + 100.0);
        EXPECT_DOUBLE_EQ(a.scanEnd, o.laserTimerStart + 2400.0);
    }
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFormats,
    ::testing::Values(FormatCase{"default", sc::DefaultFormat, 1, 32, 0, false},
                      FormatCase{"every_field_three_sectors", 0x3FFF, 3, 32, 0, false},
                      FormatCase{"four_sectors_721_points", sc::DefaultFormat, 4, 8, 0, true},
                      FormatCase{"no_point_counts", sc::DefaultFormat & ~sc::FmtPointCount, 1, 32, 0, false},
                      // One word per point and no counts: the count follows from the length.
                      FormatCase{"distance_only_no_counts", 0x09D0, 1, 32, 0, true},
                      FormatCase{"padded_records", sc::DefaultFormat, 2, 16, 100, true},
                      FormatCase{"point_directions", 0x0F60, 1, 32, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
