// Fine tuning of the head speed: the candidate table, the coarse-to-fine search and its
// lines, the profile one turn later (moving pointer against the direct search) and the
// recovery of a known speed error of a synthetic capture.
#include "ScanPrep/Analysis.h"
#include "ScanPrep/FineTuning.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

namespace sc = synthcapture;

TEST(FineTuningCandidates, FactorsAndReportedAdjustments)
{
    EXPECT_DOUBLE_EQ(SpeedFactor(0), 0.99);
    EXPECT_DOUBLE_EQ(SpeedFactor(1000), 1.0);
    EXPECT_NEAR(SpeedFactor(2000), 1.01, 1e-15);
    EXPECT_NEAR(SpeedFactor(985) - SpeedFactor(984), 10e-6, 1e-15);
    EXPECT_EQ(AdjustmentPpm(1000), 0);
    EXPECT_EQ(AdjustmentPpm(0), 10000);
    EXPECT_EQ(AdjustmentPpm(2000), -10000);
    EXPECT_EQ(AdjustmentPpm(985), 150);
}

// The search with a made-up score: where it ends, what it prints, how much it evaluates.
struct SearchCase {
    int64_t minimum;  // candidate of the smallest score; -1: no candidate is scored
    const char* lastLine;
};

class SpeedSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SpeedSearch, EndsAtTheMinimumAndReportsIt)
{
    const SearchCase c = GetParam();
    SpeedSearchResult result;
    const std::string out = testsupport::CaptureStdout([&] {
        result = SearchSpeedFactor([&](uint32_t i, double& score) {
            if (c.minimum < 0)
                return false;
            const double d = static_cast<double>(i) - static_cast<double>(c.minimum);
            score = 4.0 + d * d;
            return true;
        });
    });
    std::vector<std::string> lines;
    for (const std::string& l : testsupport::Lines(out))
        if (l.rfind("Estimated", 0) == 0)
            lines.push_back(l);
    if (c.minimum < 0) {
        EXPECT_FALSE(result.found);
        EXPECT_TRUE(lines.empty()) << out;
        EXPECT_EQ(result.evaluations, 3u);  // the first pass, then nothing to refine
        return;
    }
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.best, static_cast<uint32_t>(c.minimum));
    EXPECT_DOUBLE_EQ(result.score, 4.0);
    EXPECT_LE(result.evaluations, 30u);  // coarse to fine, not all 2001
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeedSearch,
    ::testing::Values(SearchCase{1000, "Estimated Average Error (by Adjustment 0ppm): 2.00mm"},
                      SearchCase{0, "Estimated Average Error (by Adjustment 10000ppm): 2.00mm"},
                      SearchCase{2000, "Estimated Average Error (by Adjustment -10000ppm): 2.00mm"},
                      SearchCase{1234, "Estimated Average Error (by Adjustment -2340ppm): 2.00mm"},
                      SearchCase{985, "Estimated Average Error (by Adjustment 150ppm): 2.00mm"},
                      SearchCase{-1, ""}));

// Head angles with a given slope, noise, gaps and unusable records.
struct AngleSet {
    std::vector<uint8_t> usable;
    std::vector<double> angles;
};

AngleSet MakeAngles(uint32_t n, double step, uint64_t seed, bool monotone)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(0.0, 0.4);
    AngleSet s;
    double angle = 17.0;
    for (uint32_t i = 0; i < n; ++i) {
        s.usable.push_back(rng() % 9 != 0);
        // Irregular steps (a lost profile now and then), and exact repeats of one turn.
        angle += step * (rng() % 13 == 0 ? 2.0 : 1.0 + (monotone ? jitter(rng) : jitter(rng) - 0.6));
        s.angles.push_back(i % 50 == 7 && i >= 60 ? s.angles[i - 60] + 360.0 : angle);
    }
    return s;
}

TEST(OneTurnLater, MovingPointerFindsWhatTheDirectSearchFinds)
{
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        for (double step : {3.0, 0.55, -0.55, -3.0}) {
            for (bool monotone : {true, false}) {
                const AngleSet s = MakeAngles(900, step, seed, monotone);
                const auto direct = FindProfilesOneTurnLater(s.usable, s.angles, TurnSearch::Direct);
                const auto moving = FindProfilesOneTurnLater(s.usable, s.angles, TurnSearch::MovingPointer);
                ASSERT_EQ(direct, moving) << "seed " << seed << " step " << step << " monotone " << monotone;
                if (monotone) {
                    EXPECT_GT(std::count_if(direct.begin(), direct.end(), [](int64_t b) { return b >= 0; }), 10);
                }
            }
        }
    }
}

TEST(OneTurnLater, TheMatchLiesOneTurnOnWithinThePair)
{
    // Ten-degree steps: 36 profiles a turn. Record 40 (angle 400) lies one turn after the pair
    // (4, 5) at angles 40 and 50 (the pair's first angle belongs to it, its second does not).
    AngleSet s;
    for (uint32_t i = 0; i < 60; ++i) {
        s.usable.push_back(1);
        s.angles.push_back(10.0 * i);
    }
    const auto match = FindProfilesOneTurnLater(s.usable, s.angles, TurnSearch::MovingPointer);
    EXPECT_EQ(match[4], 39);
    EXPECT_EQ(match[5], 40);
    EXPECT_EQ(match[24], 59);
    EXPECT_EQ(match[25], -1);  // beyond the end of the scan
    s.usable[40] = 0;
    EXPECT_EQ(FindProfilesOneTurnLater(s.usable, s.angles, TurnSearch::MovingPointer)[5], -1);
    s.usable[40] = 1;
    s.usable[4] = 0;  // the pair (4, 5) is not whole
    EXPECT_EQ(FindProfilesOneTurnLater(s.usable, s.angles, TurnSearch::Direct)[5], -1);
}

// A capture loaded and analysed up to the fine tuning, as the recordings step does it.
struct AnalysedCapture {
    MemBlockDesc laser;
    uint32_t profiles = 0, recordSize = 0;
    HeadMotion motion;
    double trueSpeed = 0.0;  // degrees per ms, as simulated (the scene description's speed)

    bool Make(const sc::Options& options, const testsupport::TempDir& dir)
    {
        sc::Result r;
        std::string error;
        if (!sc::WriteCapture(options, dir.Path(), "ft", r, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        trueSpeed = options.turns * 360.0 / (options.profiles * 1000.0 / options.scannerHz);
        bool ok = false;
        const std::string out = testsupport::CaptureStdout([&] {
            LaserAnalysis analysis;
            MemBlockDesc gear;
            uint32_t positions = 0;
            bool hasGear = false;
            ok = LoadLaserBinary(platform::Utf8ToWide(r.laserTagged), laser, profiles, recordSize) &&
                 AnalyzeLaserProfiles(laser, recordSize, profiles, analysis) &&
                 LoadGearBinary(platform::Utf8ToWide(r.gearTagged), gear, positions, hasGear) &&
                 AnalyzeGearData(gear, positions, analysis.stats.period, motion);
        });
        EXPECT_TRUE(ok) << out;
        return ok;
    }
};

// Captures of 800 profiles of 721 points over 1.1 turns: one turn ends `fraction` of a
// profile past a whole number of profiles, and the overlap starts at `startAngle` (at 120 and
// -40 degrees it holds the edges of boxes, at 250 a corner of the room). `outliers` of the
// ranges come back doubled or halved, as edge pixels and reflections give them.
struct TuningCase {
    double fraction, startAngle, direction, speedErrorPpm, outliers;
};

sc::Options TuningCapture(const TuningCase& c)
{
    sc::Options o;
    o.profiles = 800;
    o.dirStep16 = 8;
    o.turns = c.direction * 800.0 / (727.0 + c.fraction);
    o.speedErrorPpm = c.speedErrorPpm;
    o.startAngle = c.startAngle;
    o.rangeOutlierFraction = c.outliers;
    return o;
}

class FineTuningRecovery : public ::testing::TestWithParam<TuningCase> {};

TEST_P(FineTuningRecovery, FinalHeadSpeedIsTheSimulatedOne)
{
    const TuningCase c = GetParam();
    testsupport::TempDir dir;
    AnalysedCapture capture;
    ASSERT_TRUE(capture.Make(TuningCapture(c), dir));
    const double fitted = capture.motion.f.get(1);
    const double b0 = capture.motion.f.get(0);
    // The gear polls slower than the profiles by the speed error: the fit is off by about it.
    EXPECT_NEAR((fitted / capture.trueSpeed - 1.0) * 1e6, c.speedErrorPpm, 30.0);
    SpeedSearchResult result;
    const std::string out = testsupport::CaptureStdout(
        [&] { result = FineTuneHeadMotion(capture.laser, capture.recordSize, capture.profiles, capture.motion); });
    ASSERT_TRUE(result.found) << out;
    EXPECT_NEAR((capture.motion.f.get(1) / capture.trueSpeed - 1.0) * 1e6, 0.0, 20.0) << out;
    EXPECT_DOUBLE_EQ(capture.motion.f.get(0), b0);  // only the slope changes
    EXPECT_DOUBLE_EQ(capture.motion.f.get(1), fitted * SpeedFactor(result.best));
    EXPECT_TRUE(testsupport::HasLine(out, "Fine Tuning"));
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    // The error left is the range noise (2 mm, and the 1/256 m unit of the telegram).
    EXPECT_NEAR(std::sqrt(result.score), 2.3, 0.2) << out;
    EXPECT_LE(result.evaluations, 30u);
}

INSTANTIATE_TEST_SUITE_P(Table, FineTuningRecovery,
                         ::testing::Values(TuningCase{0.0, 120.0, 1.0, 300.0, 0.0},
                                           TuningCase{0.2, -40.0, 1.0, -200.0, 0.0},
                                           TuningCase{0.5, 0.0, 1.0, 150.0, 0.0},
                                           TuningCase{0.8, 250.0, -1.0, 1000.0, 0.0},
                                           // 0.01 % of the ranges doubled or halved: before
                                           // they were screened on both sides and bounded,
                                           // these ended 250 to 700 ppm off.
                                           TuningCase{0.0, 120.0, 1.0, 300.0, 0.0001},
                                           TuningCase{0.2, -40.0, 1.0, -200.0, 0.0001},
                                           TuningCase{0.5, 0.0, 1.0, 150.0, 0.0001},
                                           TuningCase{0.8, 250.0, -1.0, 1000.0, 0.0001}));

// Short overlaps with gaps in the data: 400 profiles over 1.035 to 1.1 turns (14 to 36
// profiles one turn apart), a speed error of 200 ppm and the generator's glitches, with a
// share of the points without echo or of the profiles lost in the recording (the analysis
// blanks the record after each gap, so a lost profile breaks two pairs). The score compared a
// point only when seven ranges around it were there, and a pair only when four records around
// it were usable: these captures kept a few hundred points, and ended 70 to 10,000 ppm off.
struct SparseCase {
    const char* name;
    uint16_t dirStep16;
    double turns, dropout, profileDrop;
    uint64_t seed;
};

void PrintTo(const SparseCase& c, std::ostream* os)
{
    *os << c.name;
}

class SparseOverlap : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseOverlap, HeadSpeedWithin20Ppm)
{
    const SparseCase c = GetParam();
    sc::Options o;
    o.profiles = 400;
    o.dirStep16 = c.dirStep16;
    o.turns = c.turns;
    o.speedErrorPpm = 200.0;
    o.dropoutFraction = c.dropout;
    o.profileDropFraction = c.profileDrop;
    o.seed = c.seed;
    testsupport::TempDir dir;
    AnalysedCapture capture;
    ASSERT_TRUE(capture.Make(o, dir));
    SpeedSearchResult result;
    const std::string out = testsupport::CaptureStdout(
        [&] { result = FineTuneHeadMotion(capture.laser, capture.recordSize, capture.profiles, capture.motion); });
    ASSERT_TRUE(result.found) << out;
    EXPECT_NEAR((capture.motion.f.get(1) / capture.trueSpeed - 1.0) * 1e6, 0.0, 20.0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SparseOverlap,
    ::testing::Values(
        // Points without echo (before: 850, -150, -90, -140 ppm).
        SparseCase{"NoEcho50", 8, 1.035, 0.5, 0.0, 1}, SparseCase{"NoEcho30", 8, 1.035, 0.3, 0.0, 4},
        SparseCase{"NoEcho30b", 8, 1.035, 0.3, 0.0, 3}, SparseCase{"NoEcho30Turns1050", 8, 1.05, 0.3, 0.0, 4},
        // Profiles lost (before: -140, -90, 70, 10,100 ppm).
        SparseCase{"Lost10", 8, 1.05, 0.002, 0.1, 3}, SparseCase{"Lost20", 8, 1.1, 0.002, 0.2, 3},
        SparseCase{"Lost20Full", 2, 1.05, 0.002, 0.2, 3}, SparseCase{"Lost20FullTurns1100", 2, 1.1, 0.002, 0.2, 2}),
    [](const ::testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// Outliers among the ranges hardly change any candidate's score: the same capture with and
// without 0.1 % of its ranges doubled or halved (the same noise otherwise). One doubled range
// of 4 m that reached the score as a squared error of 1.6 x 10^7 mm^2 made the mean, and so
// the chosen candidate, whatever it was.
TEST(FineTuning, OutliersHardlyChangeTheScores)
{
    sc::Options o;
    o.profiles = 400;
    o.dirStep16 = 8;
    o.turns = 400.0 / 380.5;
    testsupport::TempDir cleanDir, noisyDir;
    AnalysedCapture clean, noisy;
    ASSERT_TRUE(clean.Make(o, cleanDir));
    o.rangeOutlierFraction = 0.001;
    ASSERT_TRUE(noisy.Make(o, noisyDir));
    const ProfileTimes cleanTimes = CollectProfileTimes(clean.laser, clean.recordSize, clean.profiles, clean.motion.t0);
    const ProfileTimes noisyTimes = CollectProfileTimes(noisy.laser, noisy.recordSize, noisy.profiles, noisy.motion.t0);
    EXPECT_NEAR(noisyTimes.bendLimit, cleanTimes.bendLimit, 0.05 * cleanTimes.bendLimit);
    for (uint32_t i : {0u, 900u, 985u, 1000u, 1015u, 1100u, 2000u}) {
        double a = 0.0, b = 0.0;
        ASSERT_TRUE(ScoreSpeedFactor(clean.laser, clean.recordSize, cleanTimes, clean.motion.f, SpeedFactor(i),
                                     TurnSearch::MovingPointer, a));
        ASSERT_TRUE(ScoreSpeedFactor(noisy.laser, noisy.recordSize, noisyTimes, noisy.motion.f, SpeedFactor(i),
                                     TurnSearch::MovingPointer, b));
        EXPECT_NEAR(b / a, 1.0, 0.05) << "candidate " << i << ": " << a << " mm^2 clean, " << b << " with outliers";
    }
}

// The limit of the second differences follows the noise of the ranges: six standard
// deviations of a second difference (sqrt(6) times that of one range: the noise and the
// 1/256 m unit of the telegram). The ranges come in that unit, so the median that the limit
// is taken from lies on its steps (hence the wide margin). With little noise the rounded
// ranges of neighbouring profiles mostly agree, and the floor holds. Profiles 0.6 degrees
// apart, so that the curvature of the walls adds little.
TEST(FineTuning, BendLimitFollowsTheRangeNoise)
{
    for (double noise : {0.0, 1.0, 2.0, 8.0}) {
        testsupport::TempDir dir;
        AnalysedCapture capture;
        sc::Options o;
        o.profiles = 600;
        o.rangeNoiseMm = noise;
        ASSERT_TRUE(capture.Make(o, dir));
        const ProfileTimes times =
            CollectProfileTimes(capture.laser, capture.recordSize, capture.profiles, capture.motion.t0);
        const double unit = 1000.0 / 256.0;
        const double expected = std::max(MinBendLimit, 6.0 * std::sqrt(6.0 * (noise * noise + unit * unit / 12.0)));
        if (noise <= 1.0)
            EXPECT_EQ(times.bendLimit, MinBendLimit) << "noise " << noise;
        else
            EXPECT_NEAR(times.bendLimit, expected, 0.25 * expected) << "noise " << noise;
    }
}

TEST(FineTuning, BothSearchesGiveTheSameScoresOnACapture)
{
    testsupport::TempDir dir;
    AnalysedCapture capture;
    sc::Options o;
    o.profiles = 150;
    o.turns = 1.2;
    o.dropProfiles = {20, 140};
    o.duplicateProfiles = {131};
    ASSERT_TRUE(capture.Make(o, dir));
    const ProfileTimes times = CollectProfileTimes(capture.laser, capture.recordSize, capture.profiles, capture.motion.t0);
    for (uint32_t i : {0u, 600u, 985u, 1000u, 1400u, 2000u}) {
        double direct = -1.0, moving = -2.0;
        const bool a = ScoreSpeedFactor(capture.laser, capture.recordSize, times, capture.motion.f, SpeedFactor(i),
                                        TurnSearch::Direct, direct);
        const bool b = ScoreSpeedFactor(capture.laser, capture.recordSize, times, capture.motion.f, SpeedFactor(i),
                                        TurnSearch::MovingPointer, moving);
        ASSERT_TRUE(a);
        ASSERT_EQ(a, b);
        EXPECT_EQ(direct, moving) << "candidate " << i;
    }
    HeadMotion first = capture.motion, second = capture.motion;
    SpeedSearchResult r1, r2;
    const std::string out1 = testsupport::CaptureStdout(
        [&] { r1 = FineTuneHeadMotion(capture.laser, capture.recordSize, capture.profiles, first, TurnSearch::Direct); });
    const std::string out2 = testsupport::CaptureStdout([&] {
        r2 = FineTuneHeadMotion(capture.laser, capture.recordSize, capture.profiles, second, TurnSearch::MovingPointer);
    });
    EXPECT_EQ(r1.best, r2.best);
    EXPECT_EQ(out1, out2);
    EXPECT_EQ(first.f.get(1), second.f.get(1));
}

TEST(FineTuning, LessThanOneTurnScoresNothingAndKeepsTheMotion)
{
    testsupport::TempDir dir;
    AnalysedCapture capture;
    sc::Options o;
    o.profiles = 100;
    o.turns = 0.9;
    ASSERT_TRUE(capture.Make(o, dir));
    const double b0 = capture.motion.f.get(0), b1 = capture.motion.f.get(1);
    SpeedSearchResult result;
    const std::string out = testsupport::CaptureStdout(
        [&] { result = FineTuneHeadMotion(capture.laser, capture.recordSize, capture.profiles, capture.motion); });
    EXPECT_FALSE(result.found);
    EXPECT_EQ(out.find("Estimated"), std::string::npos) << out;
    EXPECT_TRUE(testsupport::HasLine(out, NoFineTuningLine)) << out;
    EXPECT_EQ(capture.motion.f.get(0), b0);
    EXPECT_EQ(capture.motion.f.get(1), b1);
}

// The program as an operator runs it: the line says why the speed stays as fitted, and the
// run goes on to its end.
TEST(FineTuning, TheProgramSaysWhenNothingCanBeScored)
{
    testsupport::TempDir dir;
    sc::Options o;
    o.profiles = 100;
    o.turns = 0.9;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "short", r, error)) << error;
    const testsupport::ProgramRun run = testsupport::RunScanPrep({"laser=" + r.laserTagged, "gear=" + r.gearTagged});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    const auto tuning = std::find(lines.begin(), lines.end(), "Fine Tuning");
    ASSERT_NE(tuning, lines.end()) << run.out;
    ASSERT_NE(tuning + 1, lines.end());
    EXPECT_EQ(tuning[1], NoFineTuningLine) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished")) << run.out;
}

}  // namespace
