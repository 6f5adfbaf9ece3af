// Timer and timestamp glitches beyond the single ones the analysis always handled: what does
// not fit is dropped and the cloud is made from the rest; where the rest does not fit a steady
// scan, the run ends as failed and writes no cloud. The program cases run ScanPrep as a
// process on synthcapture's default capture (its own glitches on) with one glitch more; a
// cloud is measured against the room's surfaces by the numpy oracle.
#include "ScanPrep/Analysis.h"
#include "ScanPrep/LaserProfile.h"
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace {

namespace sc = synthcapture;
using testsupport::ProgramRun;

std::vector<GearRecord> SteadyGear(uint32_t count, uint32_t firstTimer)
{
    std::vector<GearRecord> samples;
    for (uint32_t k = 0; k < count; ++k)
        samples.push_back({(firstTimer + 100 * k) & 0xFFFF, 3.0 * k});
    return samples;
}

std::vector<double> Times(const std::vector<GearPair>& pairs)
{
    std::vector<double> t;
    for (const GearPair& p : pairs)
        t.push_back(p.time);
    return t;
}

// Two adjacent timers 300 ms back read as a wrap of the counter and moved every later
// position 65.5 s on; doubled packets make the generator's single step back a double one.
TEST(GearGlitches, StepsBackAreSkippedNotTakenForWraps)
{
    std::vector<GearRecord> s = SteadyGear(8, 1000);
    s[3].timer -= 300;
    s[4].timer -= 300;
    RemoveSingleStepsBack(s);
    std::vector<GearPair> pairs;
    uint32_t repeats = 9;
    EXPECT_EQ(UnwrapGearTimers(s, pairs, &repeats), 2u);
    EXPECT_EQ(repeats, 0u);
    EXPECT_EQ(Times(pairs), (std::vector<double>{1000, 1100, 1200, 1500, 1600, 1700}));

    // Every packet twice, one of them stepped back by 7 ms (left as it is: its neighbours are
    // copies of it).
    std::vector<GearRecord> doubled;
    for (GearRecord g : SteadyGear(4, 1000)) {
        if (g.timer == 1200)
            g.timer = 1093;
        doubled.push_back(g);
        doubled.push_back(g);
    }
    RemoveSingleStepsBack(doubled);
    EXPECT_EQ(UnwrapGearTimers(doubled, pairs, &repeats), 5u);
    EXPECT_EQ(repeats, 3u);
    EXPECT_EQ(Times(pairs), (std::vector<double>{1000, 1100, 1300}));

    // Across the wrap: 65,500 -> 64 is 100 ms on; 65,450 after it is back across the wrap,
    // not 65 s on; 164 goes on from 64.
    const std::vector<GearRecord> wrap = {{65400, 0.0}, {65500, 3.0}, {64, 6.0}, {65450, 9.0}, {164, 9.0}};
    EXPECT_EQ(UnwrapGearTimers(wrap, pairs), 1u);
    EXPECT_EQ(Times(pairs), (std::vector<double>{65400, 65500, 65600, 65700}));
}

// An angle that is no number or infinite is skipped where the timer is read, as an
// impossible timer is; before, the fit passed over a NaN and counted an infinity.
TEST(GearGlitches, AnglesThatAreNoNumbersAreSkipped)
{
    std::vector<GearRecord> s = SteadyGear(6, 1000);
    s[1].angle = std::numeric_limits<double>::quiet_NaN();
    s[2].angle = std::numeric_limits<double>::infinity();
    s[3].angle = -std::numeric_limits<double>::infinity();
    std::vector<GearPair> pairs;
    EXPECT_EQ(UnwrapGearTimers(s, pairs), 3u);
    EXPECT_EQ(Times(pairs), (std::vector<double>{1000, 1400, 1500}));
}

// One angle of 1e300 decided the least-squares first fit, and every good position lay more
// than 10 degrees from that fit: "Too few gear data.". The first fit is the line through the
// medians; an angle a few hundred degrees off threw the least-squares one as well.
TEST(GearGlitches, AWildAngleLeavesTheFirstFitAlone)
{
    std::vector<duduvur::vector> points;
    for (int k = 0; k < 50; ++k)
        points.emplace_back(60000.0 + 100.0 * k, 5.0 + 3.0 * k + (k % 2 ? 0.003 : -0.003));
    points[20].y = 1e300;
    points[30].y = -1e300;
    points[40].y += 300.0;
    std::vector<duduvur::vector> kept = points;
    duduvur::binom first, motion;
    ASSERT_TRUE(FirstGearFit(kept, first));
    EXPECT_NEAR(first.get(1), 0.03, 1e-4);
    EXPECT_EQ(RemoveGearOutliers(kept, first), 3u);
    ASSERT_TRUE(motion.create(kept.data(), static_cast<uint32_t>(kept.size()), 2));
    EXPECT_NEAR(motion.get(1), 0.03, 1e-6);
    // A least-squares first fit leaves nothing to fit.
    kept = points;
    ASSERT_TRUE(first.create(kept.data(), static_cast<uint32_t>(kept.size()), 2));
    RemoveGearOutliers(kept, first);
    EXPECT_LT(kept.size(), 2u);
    // Below 6 points the first fit is the least-squares line.
    const std::vector<duduvur::vector> few = {{100, 0}, {200, 100}, {300, 0}};
    ASSERT_TRUE(FirstGearFit(few, first));
    EXPECT_NEAR(first.get(1), 0.0, 1e-12);
    EXPECT_NEAR(first.get(0), 100.0 / 3.0, 1e-9);
}

// Positions stamped 300 ms early while a gear timer lagged lie 9 degrees from the motion
// (3 profiles of 3 degrees): the 10 degree filter keeps them and they pulled the fitted
// motion, and every point with it. Beyond half a profile's turn from the fit they are left
// out and the fit is made again; noise larger than that widens the limit to five times the
// median distance instead of emptying the fit.
TEST(GearGlitches, StrayPositionsAreLeftOut)
{
    std::vector<duduvur::vector> points;
    for (int k = 0; k < 100; ++k)
        points.emplace_back(100.0 * k, 0.03 * 100.0 * k + (k % 2 ? 0.01 : -0.01));
    for (int k = 40; k < 55; ++k)
        points[k].y += 9.0;
    points[70].y += 1.4;  // within half of the 3 degrees of a profile
    points[80].y -= 1.6;  // beyond
    std::vector<duduvur::vector> kept = points;
    EXPECT_EQ(RemoveStrayGearPositions(kept, 100.0), 16u);
    duduvur::binom motion;
    ASSERT_TRUE(motion.create(kept.data(), static_cast<uint32_t>(kept.size()), 2));
    EXPECT_NEAR(motion.get(1), 0.03, 1e-5);

    // Noise of +-2 degrees against a resolution of 3 degrees: the limit is 10 degrees.
    for (int k = 0; k < 100; ++k)
        points[k].y = 0.03 * 100.0 * k + (k % 2 ? 2.0 : -2.0);
    kept = points;
    EXPECT_EQ(RemoveStrayGearPositions(kept, 100.0), 0u);
    points[50].y += 9.0;
    kept = points;
    EXPECT_EQ(RemoveStrayGearPositions(kept, 0.0), 0u);  // no period known: nothing to go by
}

// The fit check: at least half of the distinct positions kept, their median distance from the
// motion within half the resolution; a NaN never fits.
TEST(GearGlitches, WhenTheHeadMotionFits)
{
    HeadMotion m;
    m.horizontalResolution = 3.0;
    m.kept = 50;
    m.medianError = 1.5;
    EXPECT_TRUE(HeadMotionFits(m, 100));
    EXPECT_FALSE(HeadMotionFits(m, 101));
    m.medianError = 1.51;
    EXPECT_FALSE(HeadMotionFits(m, 100));
    m.medianError = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(HeadMotionFits(m, 100));
}

// --- ScanPrep on the captures -------------------------------------------------------------

struct GlitchCase {
    const char* name;
    void (*set)(sc::Options&);
    bool cloud;             // a good cloud, or a failed run without one
    const char* lines[3];   // lines the output holds (a failure: the start of its error line)
    uint32_t lostProfiles;  // profiles of the capture that the cloud lacks
};

void PrintTo(const GlitchCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramOnGlitches : public ::testing::TestWithParam<GlitchCase> {};

TEST_P(ProgramOnGlitches, GoodCloudOrFailure)
{
    const GlitchCase& c = GetParam();
    testsupport::TempDir dir;
    sc::Options o;
    c.set(o);
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "g", r, error)) << error;
    const std::string cloud = dir.File("g.ply");
    const ProgramRun run = testsupport::RunScanPrep(
        {"laser=" + r.laserTagged, "gear=" + r.gearTagged, "calib=" + r.calibration, "exp=" + cloud});
    ASSERT_FALSE(run.messages.empty()) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    for (const char* want : c.lines) {
        if (!want)
            continue;
        const bool found = std::any_of(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.rfind(want, 0) == 0; });
        EXPECT_TRUE(found) << "missing: " << want << "\n" << run.out;
    }
    if (!c.cloud) {
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_EQ(lines.back(), "Aborting") << run.out;
        EXPECT_EQ(run.out.find("Task successfully finished"), std::string::npos) << run.out;
        EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
        EXPECT_FALSE(std::filesystem::exists(cloud));
        return;
    }
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished")) << run.out;
    EXPECT_EQ(run.messages.back().message, WM_TASK_FINISHED);
    // The clean capture's cloud holds every point with an echo (its laser recording is this
    // one's, apart from the timestamps) and lies on the surfaces: every point within 12 mm,
    // the median within 1.6 mm.
    testsupport::WallDistances d;
    if (!testsupport::MeasureWalls(cloud, r.scene, d))
        GTEST_SKIP() << "numpy is missing";
    if (c.lostProfiles == 0) {
        EXPECT_EQ(d.vertices, static_cast<long>(r.validPoints));
    } else {
        const long perProfile = static_cast<long>(r.points / o.profiles);
        EXPECT_LT(d.vertices, static_cast<long>(r.validPoints) - (c.lostProfiles - 1) * perProfile);
        EXPECT_GT(d.vertices, static_cast<long>(r.validPoints) - (c.lostProfiles + 1) * perProfile);
    }
    EXPECT_EQ(d.within12, 1.0) << "p99 " << d.p99 << " mm, largest " << d.max << " mm\n" << run.out;
    EXPECT_LT(d.median, 1.6);
}

const char* const NoFit = "ERROR: The head motion does not fit the gear data: ";
const char* const LaserLeftOut = "ERROR: Most laser profiles were left out: ";

INSTANTIATE_TEST_SUITE_P(
    Captures, ProgramOnGlitches,
    ::testing::Values(
        GlitchCase{"TwoGearTimersSteppedBack", [](sc::Options& o) { o.gearStepBackCount = 2; }, true,
                   {"Pointcloud Matrix: 120 x 181", "4 packets dropped", nullptr}, 0},
        GlitchCase{"EveryGearPacketDoubled", [](sc::Options& o) { o.gearDoubled = true; }, true,
                   {"Pointcloud Matrix: 120 x 181", "2 packets dropped", nullptr}, 0},
        GlitchCase{"GearAngleOf1e300",
                   [](sc::Options& o) {
                       o.gearAngleIndex = 60;
                       o.gearAngleValue = 1e300;
                   },
                   true, {"Pointcloud Matrix: 120 x 181", "3 packets filtered", nullptr}, 0},
        GlitchCase{"GearAngleNaN",
                   [](sc::Options& o) {
                       o.gearAngleIndex = 60;
                       o.gearAngleValue = std::numeric_limits<double>::quiet_NaN();
                   },
                   true, {"Pointcloud Matrix: 120 x 181", "4 packets filtered", nullptr}, 0},
        GlitchCase{"GearAngleMinusInfinity",
                   [](sc::Options& o) {
                       o.gearAngleIndex = 60;
                       o.gearAngleValue = -std::numeric_limits<double>::infinity();
                   },
                   true, {"Pointcloud Matrix: 120 x 181", "4 packets filtered", nullptr}, 0},
        // 17 positions stamped 300 ms early (9.45 degrees) after three that step back.
        GlitchCase{"GearTimerBackForAWhile", [](sc::Options& o) { o.gearStepBackCount = 20; }, true,
                   {"Pointcloud Matrix: 120 x 181", "18 packets filtered", nullptr}, 0},
        // Profiles 50 and 100 are left out, 51 and 101 follow a gap and are blanked as
        // after a dropped profile.
        GlitchCase{"OneProfileInFiftyRepeatsItsPredecessorsTimes", [](sc::Options& o) { o.repeatTimesEvery = 50; },
                   true,
                   {"2 profiles left out: their times lie before the end of the profile before",
                    "Total Scan Time: 11.90s", "Pointcloud Matrix: 116 x 181"},
                   4},
        GlitchCase{"EveryOtherProfileRepeatsItsPredecessorsTimes", [](sc::Options& o) { o.repeatTimesEvery = 2; },
                   false, {"59 profiles left out: their times lie before the end of the profile before", LaserLeftOut,
                           nullptr},
                   0},
        GlitchCase{"AllProfilesShareTheirTimes", [](sc::Options& o) { o.repeatTimesEvery = 1; }, false,
                   {"119 profiles left out: their times lie before the end of the profile before",
                    "ERROR: Most laser profiles were left out: 1 of the 120 profiles", nullptr},
                   0},
        // A gear timer 300 ms back for good from the middle on: half of the positions
        // against the other half.
        GlitchCase{"GearTimerBackForGood", [](sc::Options& o) { o.gearStepBackCount = 62; }, false,
                   {NoFit, nullptr, nullptr}, 0},
        GlitchCase{"MostGearAnglesOff", [](sc::Options& o) { o.gearOutliers = 90; }, false,
                   {"ERROR: The head motion does not fit the gear data: only 32 of its 123 positions lie on it.",
                    nullptr, nullptr},
                   0},
        // Gear noise of 4 degrees against 3.15 degrees a profile.
        GlitchCase{"GearNoiseAboveTheResolution", [](sc::Options& o) { o.gearNoiseDeg = 4.0; }, false,
                   {"Max Error ", NoFit, nullptr}, 0}),
    [](const ::testing::TestParamInfo<GlitchCase>& info) { return std::string(info.param.name); });

// Profiles the recording lacks are no glitch: their gaps blank the record after each, and
// with 45 % of the profiles lost fewer than half of the scan's periods keep a usable record,
// but every time fits. The run makes the cloud of what is there (it failed as "Most laser
// profiles were left out: 137 of the 398 profiles of the scan are usable").
TEST(ProgramOnLostProfiles, ACaptureThatLostNearlyHalfItsProfilesGivesItsCloud)
{
    testsupport::TempDir dir;
    sc::Options o;
    o.profiles = 400;
    o.profileDropFraction = 0.45;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "g", r, error)) << error;
    const std::string cloud = dir.File("g.ply");
    const ProgramRun run = testsupport::RunScanPrep(
        {"laser=" + r.laserTagged, "gear=" + r.gearTagged, "calib=" + r.calibration, "exp=" + cloud});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "164 profiles dropped")) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished")) << run.out;
    testsupport::WallDistances d;
    if (!testsupport::MeasureWalls(cloud, r.scene, d))
        GTEST_SKIP() << "numpy is missing";
    EXPECT_GT(d.vertices, static_cast<long>(r.validPoints) / 3);
    EXPECT_EQ(d.within12, 1.0) << "p99 " << d.p99 << " mm, largest " << d.max << " mm\n" << run.out;
    EXPECT_LT(d.median, 1.6);
}

// The laser analysis alone: a capture whose every other profile repeats its predecessor's
// times read as 38,644 dropped profiles over 3,878 s; now the repeats are left out and the
// rest is too little to be a scan.
TEST(LaserGlitches, RepeatedTimesAreLeftOutAndTooFewRemain)
{
    testsupport::TempDir dir;
    sc::Options o;
    o.repeatTimesEvery = 2;
    o.writeRaw = o.writeCalibration = o.writeScene = false;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "l", r, error)) << error;
    MemBlockDesc laser;
    uint32_t count = 0, recordSize = 0;
    InitProgress(0);
    BeginSubSteps(7, 1);
    LaserAnalysis a;
    bool ok = true;
    const std::string out = testsupport::CaptureStdout([&] {
        ok = LoadLaserBinary(std::wstring(r.laserTagged.begin(), r.laserTagged.end()), laser, count, recordSize) &&
             AnalyzeLaserProfiles(laser, recordSize, count, a);
    });
    EXPECT_FALSE(ok) << out;
    EXPECT_EQ(a.stats.stepsBack, 0u);  // the second statistics pass finds them blanked
    EXPECT_TRUE(testsupport::HasLine(out, "Total Scan Time: 11.90s")) << out;
    EXPECT_FALSE(ScanTimesFit(a, count));
    // Every refused profile is blank now: none of the later passes reads it again.
    LaserProfileLDOEM1000 p;
    double running = 0.0;
    uint32_t parsed = 0;
    for (uint32_t i = 0; i < count; ++i)
        parsed += p.Parse(&laser, uint64_t(i) * recordSize, recordSize, running);
    EXPECT_EQ(parsed, a.stats.used);
}

}  // namespace
