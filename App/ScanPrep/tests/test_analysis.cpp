#include "ScanPrep/Analysis.h"
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace {

// "Gear Function:" followed by five numbers, each a blank, an optional minus, digits, a point
// and exactly six decimals.
bool IsGearFunctionLine(const std::string& line)
{
    const std::string head = "Gear Function:";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    size_t i = head.size();
    for (int k = 0; k < 5; ++k) {
        if (i >= line.size() || line[i++] != ' ')
            return false;
        if (i < line.size() && line[i] == '-')
            ++i;
        const size_t digits = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
            ++i;
        if (i == digits || i >= line.size() || line[i++] != '.')
            return false;
        for (int d = 0; d < 6; ++d)
            if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i++])))
                return false;
    }
    return i == line.size();
}

namespace sc = synthcapture;

constexpr uint32_t RecordSize = 2 * (3 + 5 + 2 * 200 + 1) + 64;

// One record: a profile from start to end (ms, unwrapped values are cut to 16 bits) with
// `points` points 1/16 degree apart.
std::vector<uint8_t> Record(double start, double end, uint32_t points = 200, uint16_t distance = 1000)
{
    sc::TelegramData t;
    t.format = sc::FmtDirStep | sc::FmtPointCount | sc::FmtStartTime | sc::FmtStartDir | sc::FmtDistance |
               sc::FmtEcho | sc::FmtEndTime;
    sc::SectorData s;
    s.startTime = static_cast<uint16_t>(static_cast<uint64_t>(start) & 0xFFFF);
    s.endTime = static_cast<uint16_t>(static_cast<uint64_t>(end) & 0xFFFF);
    s.dirStep16 = 16;
    for (uint32_t j = 0; j < points; ++j) {
        s.distance.push_back(static_cast<uint16_t>(distance + j % 3));
        s.echo.push_back(static_cast<uint16_t>(50 + j % 7));
    }
    t.profiles = {{s}};
    std::vector<uint8_t> out;
    EXPECT_TRUE(sc::EncodeTelegram(t, out));
    out.resize(RecordSize, 0);
    return out;
}

void Fill(MemBlockDesc& block, const std::vector<std::vector<uint8_t>>& records)
{
    block.Delete();
    for (const auto& r : records)
        ASSERT_TRUE(block.Add(r.data(), static_cast<uint32_t>(r.size())));
}

bool IsBlank(const MemBlockDesc& block, uint32_t index)
{
    std::vector<uint8_t> r(RecordSize);
    EXPECT_TRUE(block.Read(r.data(), int64_t(index) * RecordSize, RecordSize));
    return std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0; });
}

TEST(LaserAnalysis, DuplicatesAreBlanked)
{
    MemBlockDesc block;
    const auto a = Record(0, 100), b = Record(100, 200);
    Fill(block, {a, a, a, b, b});
    InitProgress(0);
    EXPECT_EQ(BlankDuplicates(block, RecordSize, 5), 3u);
    EXPECT_FALSE(IsBlank(block, 0));
    EXPECT_TRUE(IsBlank(block, 1));
    EXPECT_TRUE(IsBlank(block, 2));  // compared with its predecessor as read, not as blanked
    EXPECT_FALSE(IsBlank(block, 3));
    EXPECT_TRUE(IsBlank(block, 4));
}

TEST(LaserAnalysis, StatisticsPeriodAndCorruptProfiles)
{
    MemBlockDesc block;
    std::vector<std::vector<uint8_t>> records;
    // Profiles of 100 ms every 103 ms: the 3 ms gaps belong to the period.
    for (int i = 0; i < 6; ++i)
        records.push_back(Record(i * 103.0, i * 103.0 + 100.0));
    // 1.2 ms between points: corrupt.
    records.push_back(Record(6 * 103.0, 6 * 103.0 + 12.0, 10));
    Fill(block, records);
    InitProgress(0);
    const LaserStatistics s = ProfileStatistics(block, RecordSize, 7, false);
    EXPECT_EQ(s.corrupt, 1u);
    EXPECT_EQ(s.used, 6u);
    // The first profile has no predecessor within 5 ms: 100 + 5 x 103, over 6.
    EXPECT_NEAR(s.period, (100.0 + 5 * 103.0) / 6, 1e-9);
    EXPECT_NEAR(s.resolution, 1.0, 1e-12);
    EXPECT_EQ(s.minDistance, 1000 * 3.90625);
    EXPECT_EQ(s.maxDistance, 1002 * 3.90625);
    EXPECT_EQ(s.minRemission, 50.0);
    EXPECT_EQ(s.maxRemission, 56.0);
    EXPECT_EQ(s.minDuration, 100.0);
    EXPECT_TRUE(IsBlank(block, 6));
}

TEST(LaserAnalysis, DroppedProfiles)
{
    // P = 100. Ends: 100, 200, then +140 (nothing), +240 (one), +260 (two), +100.
    const std::vector<double> ends = {100, 200, 340, 580, 840, 940, 1040};
    std::vector<std::vector<uint8_t>> records;
    for (double e : ends)
        records.push_back(Record(e - 100, e));
    MemBlockDesc block;
    Fill(block, records);
    InitProgress(0);
    double start = 0, end = 0;
    LostProfiles lost;
    EXPECT_EQ(BlankDroppedProfiles(block, RecordSize, 7, 100.0, start, end, &lost), 3u);
    EXPECT_EQ(start, 100.0);
    EXPECT_EQ(end, 1040.0);
    EXPECT_FALSE(IsBlank(block, 2));
    EXPECT_TRUE(IsBlank(block, 3));
    EXPECT_TRUE(IsBlank(block, 4));
    EXPECT_FALSE(IsBlank(block, 5));
    // No record lies in either gap: the three periods are profiles the recording lacks.
    EXPECT_EQ(lost.periods, 3u);
    EXPECT_EQ(lost.blankedAfter, 2u);
}

// A gap that a record left out before fills (blank here, as a corrupt or stepped-back one is
// after the statistics pass) is no lost profile; a gap without a record is.
TEST(LaserAnalysis, GapsOfLostProfilesAreToldFromRecordsLeftOut)
{
    const std::vector<uint8_t> blank(RecordSize, 0);
    MemBlockDesc block;
    // Ends 100, 200, (left out), 400, 500, (lost), 700, 800, 900.
    Fill(block, {Record(0, 100), Record(100, 200), blank, Record(300, 400), Record(400, 500), Record(600, 700),
                 Record(700, 800), Record(800, 900)});
    InitProgress(0);
    double start = 0, end = 0;
    LostProfiles lost;
    EXPECT_EQ(BlankDroppedProfiles(block, RecordSize, 8, 100.0, start, end, &lost), 2u);
    EXPECT_TRUE(IsBlank(block, 3));
    EXPECT_TRUE(IsBlank(block, 5));
    EXPECT_EQ(lost.periods, 1u);
    EXPECT_EQ(lost.blankedAfter, 1u);
}

// A recording that lost profiles: the record after each gap is blanked, and with 40 % of the
// profiles lost at random fewer than half of the scan's periods keep a usable record. Their
// times fit; the scan is no glitch and is analysed (it failed as "Most laser profiles were
// left out").
TEST(LaserAnalysis, ProfilesTheRecordingLostDoNotFailTheScan)
{
    std::vector<std::vector<uint8_t>> records;
    std::mt19937 random(7);
    uint32_t kept = 0;
    for (int i = 0; i < 200; ++i) {
        if (i > 0 && i < 199 && random() % 10 < 4)
            continue;
        records.push_back(Record(i * 100.0, i * 100.0 + 100.0));
        ++kept;
    }
    MemBlockDesc block;
    Fill(block, records);
    InitProgress(0);
    BeginSubSteps(7, 2);
    LaserAnalysis a;
    bool ok = false;
    const std::string out = testsupport::CaptureStdout([&] { ok = AnalyzeLaserProfiles(block, RecordSize, kept, a); });
    EXPECT_TRUE(ok) << out;
    EXPECT_LT(2 * a.stats.used, 200u) << out;
    EXPECT_EQ(a.lost, 200u - kept);
    EXPECT_EQ(a.stats.used + a.blankedAfterLost, kept);
}

TEST(LaserAnalysis, AHugeGapEndsQuickly)
{
    // A jump of 30 s with a very short period is counted without stepping period by period.
    MemBlockDesc block;
    Fill(block, {Record(98, 100, 10), Record(30010, 30012, 10), Record(30012, 30014, 10)});
    double start = 0, end = 0;
    const uint32_t dropped = BlankDroppedProfiles(block, RecordSize, 3, 1e-3, start, end);
    EXPECT_NEAR(dropped, (30012.0 - 100.0 - 1.5e-3) / 1e-3, 1.0);
    EXPECT_TRUE(IsBlank(block, 1));
}

TEST(LaserAnalysis, WholeAnalysisPrintsItsLines)
{
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 10; ++i)
        records.push_back(Record(i * 100.0, i * 100.0 + 100.0));
    const auto duplicate = records[3];
    records.insert(records.begin() + 4, duplicate);  // a duplicate
    records.erase(records.begin() + 8);                // a dropped profile (700 to 800)
    MemBlockDesc block;
    Fill(block, records);
    InitProgress(0);
    BeginSubSteps(7, 2);
    LaserAnalysis a;
    bool ok = false;
    const std::string out = testsupport::CaptureStdout([&] { ok = AnalyzeLaserProfiles(block, RecordSize, 10, a); });
    ASSERT_TRUE(ok) << out;
    const std::vector<std::string> expected = {
        "Analyzing Laser profiles 1/4",
        "1 duplicates found",
        "Analyzing Laser profiles 2/4",
        "0 profiles corrupt",
        "Speed: 10.000Hz - 10.000Hz (Avg: 10.000Hz)",
        "Resolution: 1.000deg",
        "Distance: 3.906m-3.914m",
        "Remission: 50.000-56.000",
        "Analyzing Laser profiles 3/4",
        "Valid/Total Points: 1800/1800 (100.00%)",
        "Analyzing Laser profiles 4/4",
        "1 profiles dropped",
        "Total Scan Time: 0.90s",
        "Progress: 0.29",
        "Analyzing Laser profiles 5/4",
        "0 profiles corrupt",
        "Speed: 10.000Hz - 10.000Hz (Avg: 10.000Hz)",
        "Resolution: 1.000deg",
        "Distance: 3.906m-3.914m",
        "Remission: 50.000-56.000",
    };
    EXPECT_EQ(testsupport::Lines(out), expected);
    EXPECT_EQ(a.stats.period, 100.0);
}

TEST(LaserAnalysis, NothingUsableEndsWithAnError)
{
    MemBlockDesc block;
    // Every profile corrupt.
    Fill(block, {Record(0, 12, 10), Record(12, 24, 10), Record(24, 36, 10)});
    InitProgress(0);
    LaserAnalysis a;
    bool ok = true;
    std::string out = testsupport::CaptureStdout([&] { ok = AnalyzeLaserProfiles(block, RecordSize, 3, a); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(testsupport::HasLine(out, "3 profiles corrupt")) << out;
    EXPECT_TRUE(testsupport::HasLine(out, "ERROR: No usable laser profiles found.")) << out;
    // Fewer than two profiles.
    Fill(block, {Record(0, 100)});
    out = testsupport::CaptureStdout([&] { ok = AnalyzeLaserProfiles(block, RecordSize, 1, a); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "ERROR: Too few laser profiles: the recording holds 1, at least 2 are needed.\n");
}

TEST(GearAnalysis, SingleStepBackAndRepeats)
{
    std::vector<GearRecord> s = {{100, 1.0}, {90, 2.0}, {120, 3.0}};
    RemoveSingleStepsBack(s);
    EXPECT_EQ(s[1].timer, 100u);
    EXPECT_EQ(s[1].angle, 1.0);
    std::vector<GearPair> pairs;
    EXPECT_EQ(UnwrapGearTimers(s, pairs), 1u);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].time, 120.0);
}

TEST(GearAnalysis, UnwrapsAndSkipsImpossibleTimers)
{
    const std::vector<GearRecord> s = {{0, 0.0},     {65530, 1.0}, {70000, 2.0}, {4, 3.0},
                                       {4, 4.0},     {30000, 5.0}, {60000, 6.0}, {10, 7.0}};
    std::vector<GearPair> pairs;
    // The timer 0 equals the start value of the last timer and is skipped, as are the
    // impossible timer and the repeat. The timer wraps twice.
    EXPECT_EQ(UnwrapGearTimers(s, pairs), 3u);
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0].time, 65530.0);
    EXPECT_EQ(pairs[1].time, 65540.0);
    EXPECT_EQ(pairs[2].time, 65536.0 + 30000.0);
    EXPECT_EQ(pairs[3].time, 65536.0 + 60000.0);
    EXPECT_EQ(pairs[4].time, 2 * 65536.0 + 10.0);
}

TEST(GearAnalysis, PollIntervals)
{
    // P = 100: four intervals of 100, one of 240 (= 2.4 P: one dropped, entered as 120).
    std::vector<GearPair> pairs;
    for (double t : {0.0, 100.0, 200.0, 300.0, 400.0, 640.0})
        pairs.push_back({t, 0.0});
    GearPollStatistics s;
    ASSERT_TRUE(MeasurePollIntervals(pairs, 100.0, s));
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.median, 100.0);
    EXPECT_EQ(s.accepted, 4u);  // 120 is 1.2 times the median: not accepted
    EXPECT_EQ(s.mean, 100.0);
    // Intervals of 2.0 M after splitting count trunc(d / M - 0.5) dropped packets: here
    // the poll is at 50 ms, P = 100: no split, 150 ms intervals count 1.
    pairs.clear();
    for (double t : {0.0, 50.0, 100.0, 150.0, 300.0})
        pairs.push_back({t, 0.0});
    ASSERT_TRUE(MeasurePollIntervals(pairs, 100.0, s));
    EXPECT_EQ(s.median, 50.0);
    EXPECT_EQ(s.dropped, 2u);  // 150: d / P = 1.5 -> q = 2, 75; 75 / 50 = 1.5 -> trunc(1.0) = 1
    EXPECT_FALSE(MeasurePollIntervals({{0.0, 0.0}}, 100.0, s));
}

TEST(GearAnalysis, Outliers)
{
    duduvur::binom fit;
    fit.create(2);
    fit.set(0, -10.0);
    fit.set(1, 0.1);  // f(t) = 0.1 t - 10: zero at t = 100
    std::vector<duduvur::vector> points = {
        {500, 40 + 12},  // 12 degrees away: removed
        {500, 40 + 9},   // 9 degrees away: kept
        {100, 0.8},      // fit near zero, sample 0.8 beyond it: removed
        {100, 0.3},      // kept
        {115, 2.1},      // f = 1.5: 2.1 > 2.0: removed
        {115, 1.9},      // kept
        {130, 3 - 9.0},  // f = 3 (not near zero): 9 away, kept
    };
    EXPECT_EQ(RemoveGearOutliers(points, fit), 3u);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0].y, 49.0);
    EXPECT_EQ(points[1].y, 0.3);
    EXPECT_EQ(points[2].y, 1.9);
}

TEST(GearAnalysis, FitsAgreeWithNumpyPolyfit)
{
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<duduvur::vector> points;
    for (int i = 0; i < 400; ++i) {
        const double t = 60000.0 + i * 100.0;
        double a = 5.0 + 0.0019 * (t - 60000.0) + noise(rng);
        if (i % 53 == 7)
            a += (i % 2 ? 25.0 : -14.0);
        points.emplace_back(t, a);
    }
    std::ostringstream data;
    data.precision(17);
    for (const auto& p : points)
        data << p.x << "," << p.y << ";";
    duduvur::binom first, second, g;
    ASSERT_TRUE(first.create(points.data(), static_cast<uint32_t>(points.size()), 2));
    std::vector<duduvur::vector> kept = points;
    const uint32_t removed = RemoveGearOutliers(kept, first);
    ASSERT_TRUE(second.create(kept.data(), static_cast<uint32_t>(kept.size()), 2));
    ASSERT_TRUE(g.create(kept.data(), static_cast<uint32_t>(kept.size()), 5));
    const std::string script = "import numpy as np\n"
                               "pts = [tuple(map(float, s.split(','))) for s in '" + data.str() +
                               "'.split(';') if s]\n"
                               "t = np.array([p[0] for p in pts]); a = np.array([p[1] for p in pts])\n"
                               "c1 = np.polyfit(t, a, 1)\n"
                               "f = np.polyval(c1, t)\n"
                               "keep = (np.abs(a - f) <= 10) & ((np.abs(f) >= 2) | (np.abs(a) <= np.abs(f) + 0.5))\n"
                               "c2 = np.polyfit(t[keep], a[keep], 1)\n"
                               "c5 = np.polyfit(t[keep], a[keep], 4)\n"
                               "print(int((~keep).sum()))\n"
                               "print(repr(c1[1]), repr(c1[0]))\n"
                               "print(repr(c2[1]), repr(c2[0]))\n"
                               "print(repr(np.polyval(c5, 80000.0)))\n";
    std::string output;
    ASSERT_TRUE(testsupport::RunPython(script, output)) << output;
    std::istringstream in(output);
    uint32_t pyRemoved;
    double a0, a1, b0, b1, g80;
    in >> pyRemoved >> a0 >> a1 >> b0 >> b1 >> g80;
    EXPECT_EQ(removed, pyRemoved);
    EXPECT_NEAR(first.get(0), a0, 1e-6 * std::fabs(a0) + 1e-9);
    EXPECT_NEAR(first.get(1), a1, 1e-9 * std::fabs(a1));
    EXPECT_NEAR(second.get(0), b0, 1e-6 * std::fabs(b0) + 1e-9);
    EXPECT_NEAR(second.get(1), b1, 1e-9 * std::fabs(b1));
    EXPECT_NEAR(g.func(80000.0), g80, 1e-6);
}

TEST(GearAnalysis, HeadMotionOfASyntheticCapture)
{
    // The generator's gear recording: the fitted speed is the head's speed times the gear's
    // speed error, the first kept time lies before the laser starts.
    testsupport::TempDir dir;
    sc::Options o;
    o.writeRaw = o.writeCalibration = o.writeScene = false;
    o.speedErrorPpm = 300.0;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "g", r, error)) << error;
    MemBlockDesc gear;
    uint32_t count = 0;
    bool hasGear = false;
    InitProgress(0);
    BeginSubSteps(7, 2);
    HeadMotion motion;
    bool ok = false;
    const std::string out = testsupport::CaptureStdout([&] {
        ok = LoadGearBinary(std::wstring(r.gearTagged.begin(), r.gearTagged.end()), gear, count, hasGear) &&
             AnalyzeGearData(gear, count, 100.0, motion);
    });
    ASSERT_TRUE(ok) << out;
    const double omega = o.turns * 360.0 / (o.profiles * 100.0);
    // The gear timer counts whole milliseconds: the mean poll interval is known to about
    // 1 ms over the whole recording.
    EXPECT_NEAR(motion.f.get(1) / omega, 1.0003, 1.5e-4) << out;
    EXPECT_NEAR(motion.horizontalResolution, std::fabs(motion.f.get(1)) * 100.0, 1e-12);
    EXPECT_LT(motion.t0, o.laserTimerStart);
    // The generator's glitches: a step back turned repeat, a repeat and an impossible
    // timer filtered; the lost poll and the gap of the filtered step back dropped; two
    // outliers.
    EXPECT_TRUE(testsupport::HasLine(out, "3 packets filtered")) << out;
    EXPECT_TRUE(testsupport::HasLine(out, "2 packets dropped")) << out;
    EXPECT_TRUE(testsupport::HasLine(out, "2 packets filtered")) << out;
}

TEST(GearAnalysis, PrintsItsPassesAndResults)
{
    // Polls every 101 ms against profiles of 100 ms; one repeated packet, one lost poll and
    // one angle 12 degrees off. The head turns 0.01 degrees per laser millisecond.
    std::vector<sc::GearSample> samples;
    for (uint32_t k = 0; k < 50; ++k) {
        if (k == 20)
            continue;
        const uint32_t timer = 1000 + 101 * k;
        double angle = 5.0 + 0.01 * timer * 100.0 / 101.0;
        if (k == 30)
            angle += 12.0;
        samples.push_back({timer, angle});
        if (k == 10)
            samples.push_back(samples.back());
    }
    const auto bytes = sc::EncodeGearRecords(samples);
    MemBlockDesc gear;
    ASSERT_TRUE(gear.Add(bytes.data(), static_cast<uint32_t>(bytes.size())));
    InitProgress(0);
    BeginSubSteps(7, 4);
    HeadMotion m;
    bool ok = false;
    const std::string out = testsupport::CaptureStdout(
        [&] { ok = AnalyzeGearData(gear, static_cast<uint32_t>(samples.size()), 100.0, m); });
    ASSERT_TRUE(ok) << out;
    std::vector<std::string> lines = testsupport::Lines(out);
    ASSERT_EQ(lines.size(), 15u) << out;
    // The printout fit of 5 coefficients has only rounding noise beyond the first two: its
    // line is checked by its shape and values.
    const std::string function = lines[12];
    lines[12] = "";
    const std::vector<std::string> expected = {
        "Analyzing Gear data 1/5",
        "Analyzing Gear data 2/5",
        "1 packets filtered",
        "Analyzing Gear data 3/5",
        "Gear Poll Frequency: 9.901Hz - 9.901Hz (Avg: 9.901Hz)",
        "1 packets dropped",
        "Timer adjusted by: -9900.990ppm",
        "Analyzing Gear data 4/5",
        "Analyzing Gear data 5/5",
        "1 packets filtered",
        "Gear Average Speed: 1.66667 rpm",
        "Resolution: 1.000 deg",
        "",
        "Max Error 0.000000deg",
        "Progress: 0.57",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(IsGearFunctionLine(function)) << function;
    double c[5] = {};
    ASSERT_EQ(std::sscanf(function.c_str(), "Gear Function: %lf %lf %lf %lf %lf", &c[0], &c[1], &c[2], &c[3], &c[4]), 5);
    EXPECT_NEAR(c[0], 5.0, 1e-5);
    EXPECT_NEAR(c[1], 10.0, 1e-5);  // degrees per second
    for (int k = 2; k < 5; ++k)
        EXPECT_NEAR(c[k], 0.0, 1e-5) << k;
    EXPECT_NEAR(m.f.get(0), 5.0, 1e-9);
    EXPECT_NEAR(m.f.get(1), 0.01, 1e-14);
    EXPECT_NEAR(m.t0, 1000.0 * 100.0 / 101.0, 1e-9);
    EXPECT_NEAR(m.horizontalResolution, 1.0, 1e-12);
}

TEST(GearAnalysis, WithoutGearOneStepPerProfile)
{
    HeadMotion m;
    const std::string out = testsupport::CaptureStdout([&] { AssumeQuadraticPixels(100.0, 0.5, m); });
    EXPECT_EQ(out, "Assuming quadratic pixels...\n");
    EXPECT_EQ(m.f.get(0), 0.0);
    EXPECT_EQ(m.f.get(1), 0.005);
    EXPECT_EQ(m.horizontalResolution, 0.5);
    EXPECT_EQ(m.t0, 0.0);
}

TEST(GearAnalysis, TooFewPairsEndWithAnError)
{
    MemBlockDesc gear;
    const std::vector<sc::GearSample> same = {{5, 1.0}, {5, 1.0}, {5, 1.0}, {5, 1.0}};
    const auto bytes = sc::EncodeGearRecords(same);
    ASSERT_TRUE(gear.Add(bytes.data(), static_cast<uint32_t>(bytes.size())));
    HeadMotion m;
    bool ok = true;
    const std::string out = testsupport::CaptureStdout([&] { ok = AnalyzeGearData(gear, 4, 100.0, m); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(testsupport::HasLine(out, "3 packets filtered")) << out;
    EXPECT_TRUE(testsupport::HasLine(out, "ERROR: Too few gear data.")) << out;

    // Three positions that all lie more than 10 degrees from their own line: the outlier
    // pass leaves nothing to fit.
    const auto apart = sc::EncodeGearRecords({{100, 0.0}, {200, 100.0}, {300, 0.0}});
    gear.Delete();
    ASSERT_TRUE(gear.Add(apart.data(), static_cast<uint32_t>(apart.size())));
    const std::string out2 = testsupport::CaptureStdout([&] { ok = AnalyzeGearData(gear, 3, 100.0, m); });
    EXPECT_FALSE(ok);
    const std::vector<std::string> lines = testsupport::Lines(out2);
    ASSERT_GE(lines.size(), 3u) << out2;
    EXPECT_EQ(lines[lines.size() - 3], "Analyzing Gear data 5/5") << out2;
    EXPECT_EQ(lines[lines.size() - 2], "3 packets filtered") << out2;
    EXPECT_EQ(lines.back(), "ERROR: Too few gear data.") << out2;
}

}  // namespace
