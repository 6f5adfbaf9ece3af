// The rebuilding: its telegram parser, the values it derives (sector speed, zero crossing,
// intensity, head angle without gear), its refusals, hostile recordings, and synthetic
// captures rebuilt end to end whose points must lie on the walls of the simulated room.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Text.h"
#include "ProfileAnalyzer.h"
#include "Rebuilding.h"
#include "SynthCapture/SynthCapture.h"
#include "ToolsTestSupport.h"

namespace {

using synthcapture::SectorData;
using synthcapture::TelegramData;

std::vector<uint8_t> Telegram(uint16_t format, const std::vector<SectorData>& sectors)
{
    TelegramData t;
    t.format = format;
    t.profiles = {sectors};
    std::vector<uint8_t> out;
    EXPECT_TRUE(synthcapture::EncodeTelegram(t, out));
    return out;
}

SectorData Sector(uint16_t startTime, uint16_t endTime, uint16_t startDir, uint16_t step, int points)
{
    SectorData s;
    s.startTime = startTime;
    s.endTime = endTime;
    s.startDir16 = startDir;
    s.dirStep16 = step;
    for (int j = 0; j < points; ++j) {
        s.distance.push_back(uint16_t(1000 + j));
        s.direction.push_back(uint16_t(startDir + j * step));
        s.echo.push_back(uint16_t(100 + j));
    }
    return s;
}

TEST(CloudProfileAnalyzer, ParsesTheFieldsItIsGiven)
{
    ProfileAnalyzer a;
    // Every field but the point directions, which follow from the start and the step.
    std::vector<uint8_t> t = Telegram(0x3DFF, {Sector(10, 20, 100, 16, 4), Sector(20, 30, 164, 16, 4)});
    ASSERT_TRUE(a.Parse(t.data(), t.size()));
    ASSERT_EQ(a.Sectors().size(), 2u);
    const auto& s = a.Sectors()[1];
    EXPECT_EQ(s.pointCount, 4);
    EXPECT_EQ(s.startTime, 20);
    EXPECT_EQ(s.endTime, 30);
    EXPECT_EQ(s.points[3].direction, 164 + 3 * 16);
    EXPECT_EQ(s.points[3].distance, 1003);
    EXPECT_EQ(s.points[3].echo, 103);
    EXPECT_EQ(s.endDirection, 164 + 3 * 16);
    EXPECT_EQ(a.HeaderWord(1), 2);
    EXPECT_EQ(a.TrailerHigh(), 0xE);  // the trailer's last byte 0xEF
    EXPECT_EQ(a.TrailerLow(), 0xF);
    // Not a telegram: short, the answer code the other way round, fields beyond its end,
    // bytes after its end.
    EXPECT_FALSE(a.Parse(t.data(), 5));
    std::vector<uint8_t> swapped = t;
    std::swap(swapped[0], swapped[1]);
    EXPECT_FALSE(a.Parse(swapped.data(), swapped.size()));
    EXPECT_FALSE(a.Parse(t.data(), t.size() - 1));
    std::vector<uint8_t> longer = t;
    longer.push_back(0);
    longer.push_back(0);
    EXPECT_FALSE(a.Parse(longer.data(), longer.size()));
    EXPECT_TRUE(a.Sectors().empty());
    // Without point counts a sector has no points.
    std::vector<uint8_t> noCounts = Telegram(0x3DFF & ~0x20, {Sector(10, 20, 100, 16, 0)});
    ASSERT_TRUE(a.Parse(noCounts.data(), noCounts.size()));
    EXPECT_EQ(a.Sectors()[0].pointCount, 0);
    // Points that carry no field are refused rather than counted.
    std::vector<uint8_t> empty = Telegram(0x00F0, {Sector(10, 20, 100, 16, 0)});
    empty[8] = empty[9] = 0xFF;  // the point count word of the only sector
    EXPECT_FALSE(a.Parse(empty.data(), empty.size()));
}

TEST(CloudProfileAnalyzer, SectorSpeedAndZeroCrossing)
{
    struct Row {
        uint16_t startTime, endTime, startDir, endDir;
        double speed;
    } rows[] = {
        {100, 200, 0, 1000, 0.1},
        {65530, 6, 0, 1100, 11.0 / 1100},  // the timer wrapped: one less
        {1000, 1860, 5000, 100, 1.0},       // past direction 0: 5760 added
        {5, 5, 300, 300, 0.0},
    };
    for (const Row& r : rows) {
        ProfileAnalyzer::Sector s;
        s.startTime = r.startTime;
        s.endTime = r.endTime;
        s.startDirection = r.startDir;
        s.endDirection = r.endDir;
        EXPECT_DOUBLE_EQ(ProfileAnalyzer::SectorSpeed(s), r.speed);
    }
    ProfileAnalyzer a;
    // Crossing inside the second sector: start + (5760 - 5000) x 1.
    std::vector<uint8_t> t = Telegram(0x3DFF, {Sector(900, 1000, 4900, 16, 7), Sector(1000, 1860, 5000, 1, 861)});
    ASSERT_TRUE(a.Parse(t.data(), t.size()));
    // The sector's directions were derived (no direction field): 5000 + 860 = 5860 stays above
    // its start, so no crossing; with direction fields it wraps.
    EXPECT_EQ(a.ZeroCrossingTime(), 0xFFFF);
    SectorData wrapping = Sector(1000, 1860, 5000, 1, 2);
    wrapping.direction = {5000, 100};
    t = Telegram(0x3FFF, {Sector(900, 1000, 4900, 16, 7), wrapping});
    ASSERT_TRUE(a.Parse(t.data(), t.size()));
    EXPECT_EQ(a.ZeroCrossingTime(), 1760);
    t = Telegram(0x3DFF, {Sector(4321, 4400, 0, 16, 5)});
    ASSERT_TRUE(a.Parse(t.data(), t.size()));
    EXPECT_EQ(a.ZeroCrossingTime(), 4321);  // starts at direction 0
}

TEST(CloudRebuilding, DerivedValues)
{
    struct Echo {
        uint16_t echo, low, high;
        bool valid;
        double intensity;
    } echoes[] = {{69, 70, 700, false, 0}, {70, 70, 700, true, 0.0}, {700, 70, 700, true, 1.0},
                  {701, 70, 700, false, 0}, {385, 70, 700, true, 0.5}, {80, 80, 80, true, 1.0},
                  {79, 80, 80, false, 0}};
    for (const Echo& e : echoes) {
        double intensity = -1;
        EXPECT_EQ(CRebuilding::Intensity(e.echo, e.low, e.high, intensity), e.valid) << e.echo;
        if (e.valid) {
            EXPECT_DOUBLE_EQ(intensity, e.intensity);
        }
    }
    EXPECT_DOUBLE_EQ(CRebuilding::HeadAngleWithoutGear(720, 10, 0.5), -5.25);
}

RebuildingParameters FileRequest(const std::wstring& target, const std::wstring* laser, const std::wstring* gear)
{
    static thread_local const wchar_t* laserNames[1];
    static thread_local const wchar_t* gearNames[1];
    laserNames[0] = laser ? laser->c_str() : nullptr;
    gearNames[0] = gear ? gear->c_str() : nullptr;
    RebuildingParameters p{};
    p.targetKind = 1;
    p.target.fileName = target.c_str();
    p.openMode = 1;
    p.sourceKind = 1;
    p.laser.fileNames = laserNames;
    p.gear.fileNames = gear ? gearNames : nullptr;
    p.sourceCount = 1;
    p.noGear = gear ? 0 : 1;
    p.profilesPerTurn = 120;
    p.angleLimit = 360;
    p.zeroView[0] = 1;
    p.zeroUp[2] = 1;
    return p;
}

TEST(CloudRebuilding, RefusedRequests)
{
    const std::wstring target = L"/tmp/never.tpc", laser = L"/tmp/none.bin";
    CRebuilding r(0);
    EXPECT_FALSE(r.Start());  // no parameters
    r.Abort();                // idle: nothing happens
    RebuildingParameters p = FileRequest(target, &laser, nullptr);
    p.angleLimit = 400;
    ASSERT_TRUE(r.TakeParameters(p));
    EXPECT_EQ(r.AngleLimit(), 360.0);
    EXPECT_EQ(r.EchoLow(), 70);
    EXPECT_EQ(r.EchoHigh(), 700);
    auto refused = [&](auto change) {
        RebuildingParameters q = FileRequest(target, &laser, nullptr);
        change(q);
        return !r.TakeParameters(q);
    };
    EXPECT_TRUE(refused([](auto& q) { q.targetKind = 3; }));
    EXPECT_TRUE(refused([](auto& q) { q.target.fileName = nullptr; }));
    EXPECT_TRUE(refused([](auto& q) { q.openMode = 0; }));
    EXPECT_TRUE(refused([](auto& q) { q.sourceKind = 0; }));
    EXPECT_TRUE(refused([](auto& q) { q.laser.fileNames = nullptr; }));
    EXPECT_TRUE(refused([](auto& q) { q.profilesPerTurn = 0; }));
    EXPECT_TRUE(refused([](auto& q) { q.noGear = 0; }));  // gear data without gear entries
    // Scanner vectors that cannot place a scanner: every range would become a wrong point.
    const double nan = std::nan(""), inf = HUGE_VAL;
    EXPECT_TRUE(refused([&](auto& q) { q.position[1] = nan; }));
    EXPECT_TRUE(refused([&](auto& q) { q.zeroView[2] = inf; }));
    EXPECT_TRUE(refused([](auto& q) { q.position[0] = 1e300; }));
    EXPECT_TRUE(refused([](auto& q) { q.zeroView[0] = 0; }));  // (0, 0, 0)
    EXPECT_TRUE(refused([](auto& q) { q.zeroUp[2] = 1e300; }));
    EXPECT_TRUE(refused([](auto& q) { q.zeroUp[0] = 1, q.zeroUp[2] = 0; }));  // along the view
    // Upper-case and unknown extensions are not opened.
    for (const wchar_t* name : {L"/tmp/x.PLY", L"/tmp/x.pts", L"/tmp/noextension"}) {
        const std::wstring n = name;
        ASSERT_TRUE(r.TakeParameters(FileRequest(n, &laser, nullptr)));
        EXPECT_FALSE(r.Start());
        EXPECT_TRUE(r.IsIdle());
    }
}

// The head frame of a capture as the simulation uses it (normalised, up made orthogonal to
// the view, both rounded to 9 decimals as the calibration file keeps them).
void CaptureGeometry(const synthcapture::Options& o, RebuildingParameters& p)
{
    auto round9 = [](double v) { return std::round(v * 1e9) / 1e9; };
    double view[3], up[3];
    const double lv = std::sqrt(o.zeroView[0] * o.zeroView[0] + o.zeroView[1] * o.zeroView[1] + o.zeroView[2] * o.zeroView[2]);
    for (int i = 0; i < 3; ++i)
        view[i] = o.zeroView[i] / lv;
    const double d = o.zeroUp[0] * view[0] + o.zeroUp[1] * view[1] + o.zeroUp[2] * view[2];
    for (int i = 0; i < 3; ++i)
        up[i] = o.zeroUp[i] - d * view[i];
    const double lu = std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    for (int i = 0; i < 3; ++i) {
        p.position[i] = round9(o.position[i]);
        p.zeroView[i] = round9(view[i]);
        p.zeroUp[i] = round9(up[i] / lu);
    }
}

// Distance of a point (mm) to the nearest surface of the simulated room or its boxes.
double SurfaceDistance(const synthcapture::Scene& scene, const double q[3])
{
    double best = 1e30;
    for (int i = 0; i < 3; ++i)
        best = std::min({best, std::fabs(q[i] - scene.room.min[i]), std::fabs(q[i] - scene.room.max[i])});
    for (const synthcapture::Box& b : scene.boxes) {
        double outside = 0.0, inside = 1e30;
        for (int i = 0; i < 3; ++i) {
            const double below = b.min[i] - q[i], above = q[i] - b.max[i];
            const double gap = std::max({below, above, 0.0});
            outside += gap * gap;
            inside = std::min({inside, q[i] - b.min[i], b.max[i] - q[i]});
        }
        best = std::min(best, outside > 0 ? std::sqrt(outside) : inside);
    }
    return best;
}

struct Rebuilt {
    uint32_t valid = 0, near = 0, points = 0;
    double worst = 0;
    CloudGrid grid{};
    CloudArea area{};
};

// Opens the rebuilt cloud and measures how far its valid points (turned by `turn` degrees
// about the head axis) lie from the scene's surfaces.
Rebuilt Measure(const std::string& path, const synthcapture::Scene& scene, double turn)
{
    Rebuilt out;
    PointCloud tpc(L"CloudFormat_TPC.dll");
    CloudHandle* h = tpc.PointCloud_Init(platform::Utf8ToWide(path).c_str(), true, false, 0, 0);
    if (!h)
        return out;
    CloudCounts counts{};
    tpc.PointCloud_GetMeta(h, MetaCounts, sizeof counts, &counts);
    tpc.PointCloud_GetMeta(h, MetaGrid, sizeof out.grid, &out.grid);
    tpc.PointCloud_GetMeta(h, MetaArea, sizeof out.area, &out.area);
    out.points = counts.points;
    for (uint32_t i = 0; i < counts.points; ++i) {
        _PointCloud_Point p{};
        tpc.PointCloud_GetPoint(h, int32_t(i), &p);
        if (p.system != CoordPolarRadians || !p.component[CompRange].present)
            continue;
        const float fa = p.component[CompAzimuth].value.f, fe = p.component[CompElevation].value.f,
                    fr = p.component[CompRange].value.f, fi = p.component[CompIntensity].value.f;
        EXPECT_TRUE(fi >= 0.0f && fi <= 1.0f);
        const double a = fa + turn * M_PI / 180, e = fe, r = fr;
        const double q[3] = {r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e)};
        const double d = SurfaceDistance(scene, q);
        ++out.valid;
        out.near += d < 20.0;
        out.worst = std::max(out.worst, d);
    }
    tpc.PointCloud_DeInit(h);
    return out;
}

// Rebuilds a capture with gear data from its raw files (gear: another gear file) into a
// native cloud in the folder; the done message's success flag, and the rebuilder's grid and
// area in `grid` and `area`.
uint64_t RebuildWithGear(const synthcapture::Options& o, const std::string& laserFile, const std::string& gearFile,
                         const TempFolder& dir, CloudGrid& grid, CloudArea& area)
{
    const std::wstring laser = platform::Utf8ToWide(laserFile), gear = platform::Utf8ToWide(gearFile);
    const std::wstring target = dir.WideFile("rebuilt.tpc");
    RebuildingParameters p = FileRequest(target, &laser, &gear);
    CaptureGeometry(o, p);
    MessageSink sink;
    CRebuilding r(sink.Handle());
    EXPECT_TRUE(r.TakeParameters(p));
    EXPECT_TRUE(r.Start());
    EXPECT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000));
    r.Abort();
    char block[16];
    r.Result(block, &area);
    std::memcpy(&grid, block, sizeof grid);
    return sink.received.empty() ? 99 : sink.received.back().wParam;
}

// Captures as synthcapture makes them by default (gear glitches: a repeated poll, a timer of
// 70,000, a timer stepped back, a lost poll; two gear angles 15 to 30 degrees off) and with
// more of the field's faults: every point must lie on the room's surfaces as the capture
// simulated it, and the head turn of the area must be the capture's.
TEST(CloudRebuilding, SyntheticCapturesWithTheirGlitches)
{
    struct Row {
        const char* name;
        void (*set)(synthcapture::Options&);
    } rows[] = {
        {"defaults", [](synthcapture::Options&) {}},
        {"the demo's head turn", [](synthcapture::Options& o) {
             o.turns = 1.0996564;
             o.startAngle = -20;
             o.seed = 7;
         }},
        {"six gear outliers", [](synthcapture::Options& o) { o.gearOutliers = 6; }},
        {"a profile recorded twice, one dropped", [](synthcapture::Options& o) {
             o.duplicateProfiles = {40};
             o.dropProfiles = {70};
         }},
        {"the head turning downwards", [](synthcapture::Options& o) { o.turns = -1.05; }},
        {"both timers near their wrap", [](synthcapture::Options& o) { o.laserTimerStart = 65400; }},
        // Profiles whose sectors hold different point counts (45, 45, 45, 46; 36 and 37; 360
        // and 361) are one column each, as the pre-processor reads them.
        {"four sectors", [](synthcapture::Options& o) { o.sectors = 4; }},
        {"five sectors", [](synthcapture::Options& o) { o.sectors = 5; }},
        {"721 points in two sectors", [](synthcapture::Options& o) {
             o.dirStep16 = 8;
             o.sectors = 2;
         }},
        // A profile with fewer points than the others is padded, and the pass goes on.
        {"a profile of fewer points", [](synthcapture::Options& o) { o.corruptProfiles = {50}; }},
        // Falls of the gear timer that are no wrap of its counter, and an angle no head takes.
        {"two gear timers stepped back", [](synthcapture::Options& o) { o.gearStepBackCount = 2; }},
        {"every gear packet doubled", [](synthcapture::Options& o) { o.gearDoubled = true; }},
        {"a gear angle of 1e300", [](synthcapture::Options& o) {
             o.gearAngleIndex = 60;
             o.gearAngleValue = 1e300;
         }},
        // A profile stamped with its predecessor's times is left out; read as a wrap of the
        // laser timer, it ended the pass there with success.
        {"one profile in 50 with its predecessor's times", [](synthcapture::Options& o) { o.repeatTimesEvery = 50; }},
    };
    for (const Row& row : rows) {
        TempFolder dir;
        synthcapture::Options o;
        o.writeTagged = false;
        row.set(o);
        synthcapture::Result result;
        std::string error;
        ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", result, error)) << error;
        CloudGrid grid{};
        CloudArea area{};
        EXPECT_EQ(RebuildWithGear(o, result.laserRaw, result.gearRaw, dir, grid, area), 1u) << row.name;
        const Rebuilt c = Measure(dir.File("rebuilt.tpc"), synthcapture::SceneOf(o), 0.0);
        EXPECT_EQ(c.grid.rows, 5760u / o.dirStep16 + 1) << row.name;
        EXPECT_EQ(c.points, c.grid.columns * c.grid.rows) << row.name;
        EXPECT_GE(c.grid.columns, o.profiles - 2) << row.name;
        EXPECT_GT(c.valid, c.points / 2) << row.name;
        EXPECT_GE(c.near, c.valid * 99 / 100) << row.name << ": worst " << c.worst;
        EXPECT_EQ(std::memcmp(&grid, &c.grid, sizeof grid), 0) << row.name;
        // The area's azimuths are the negated head angles: the whole turn of the capture.
        EXPECT_EQ(area.valid, 1) << row.name;
        EXPECT_NEAR(area.lastAzimuth - area.firstAzimuth, std::fabs(o.turns) * 360.0, 4.0) << row.name;
    }
}

// The laser recording may begin before the gear recording: the first gear poll is then
// matched with the profile that crosses direction 0 nearest it.
TEST(CloudRebuilding, GearRecordingThatBeginsLater)
{
    TempFolder dir;
    synthcapture::Options o;
    o.writeTagged = false;
    synthcapture::Result result;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", result, error)) << error;
    std::vector<uint8_t> gear = ReadFileBytes(result.gearRaw);
    // Without its first six polls (the first two come before the first profile).
    gear.erase(gear.begin() + 4, gear.begin() + 4 + 6 * 12);
    ASSERT_TRUE(WriteFileBytes(dir.File("later.bin"), gear));
    CloudGrid grid{};
    CloudArea area{};
    EXPECT_EQ(RebuildWithGear(o, result.laserRaw, dir.File("later.bin"), dir, grid, area), 1u);
    const Rebuilt c = Measure(dir.File("rebuilt.tpc"), synthcapture::SceneOf(o), 0.0);
    EXPECT_GE(c.grid.columns, o.profiles - 6);
    EXPECT_GT(c.valid, c.points / 2);
    EXPECT_GE(c.near, c.valid * 99 / 100) << "worst " << c.worst;
}

// A gear recording that no steady turn describes fails the run instead of giving a cloud.
TEST(CloudRebuilding, MotionThatDoesNotFit)
{
    std::vector<GearPair> steady, there_and_back;
    for (int k = 0; k < 100; ++k) {
        steady.push_back({60000.0 + 100 * k, 0.03 * 100 * k});
        there_and_back.push_back({60000.0 + 100 * k, k < 50 ? 3.0 * k : 3.0 * (100 - k)});
    }
    steady[10].angle += 25;
    steady[70].angle -= 18;
    duduvur::binom f;
    ASSERT_TRUE(CRebuilding::FitHeadMotion(steady, f));
    EXPECT_NEAR(f.get(1), 0.03, 1e-12);  // the two outliers are left out
    EXPECT_FALSE(CRebuilding::FitHeadMotion(there_and_back, f));
    EXPECT_FALSE(CRebuilding::FitHeadMotion({steady[0]}, f));

    TempFolder dir;
    synthcapture::Options o;
    o.writeTagged = false;
    synthcapture::Result result;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", result, error)) << error;
    std::vector<uint8_t> gear = ReadFileBytes(result.gearRaw);
    // The head turns back halfway through the recording.
    const size_t count = (gear.size() - 4) / 12;
    for (size_t k = count / 2; k < count; ++k) {
        double a = 0, mirror = 0;
        std::memcpy(&mirror, gear.data() + 4 + (count - 1 - k) * 12 + 4, 8);
        a = mirror;
        std::memcpy(gear.data() + 4 + k * 12 + 4, &a, 8);
    }
    ASSERT_TRUE(WriteFileBytes(dir.File("back.bin"), gear));
    CloudGrid grid{};
    CloudArea area{};
    EXPECT_EQ(RebuildWithGear(o, result.laserRaw, dir.File("back.bin"), dir, grid, area), 0u);
}

TEST(CloudRebuilding, SyntheticCaptureWithoutGearFromMemory)
{
    // The head turning the way the rebuilding assumes without gear data: one turn downwards
    // in 120 profiles; the first 25 profiles are passed over, so the cloud is turned by their
    // 75 degrees.
    TempFolder dir;
    synthcapture::Options o;
    o.turns = -1.0;
    o.writeTagged = false;
    synthcapture::Result result;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", result, error)) << error;
    const std::vector<uint8_t> bytes = ReadFileBytes(result.laserRaw);
    MemBlockDesc block;
    ASSERT_TRUE(block.Create(bytes.data() + 4, int64_t(bytes.size() - 4)));
    MemBlockDesc* blocks[1] = {&block};
    const std::wstring target = dir.WideFile("rebuilt.tpc");
    RebuildingParameters p = FileRequest(target, nullptr, nullptr);
    p.sourceKind = 2;
    p.laser.blocks = blocks;
    p.laserRecordSize = result.recordSize;
    CaptureGeometry(o, p);

    MessageSink sink;
    CRebuilding r(sink.Handle());
    ASSERT_TRUE(r.TakeParameters(p));
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000));
    EXPECT_EQ(sink.received.back().wParam, 1u);
    r.Abort();
    const Rebuilt c = Measure(dir.File("rebuilt.tpc"), synthcapture::SceneOf(o), -75.0);
    EXPECT_EQ(c.grid.columns, o.profiles - 25);
    EXPECT_EQ(c.grid.rows, 181u);
    EXPECT_GE(c.near, c.valid * 99 / 100) << "worst " << c.worst;
    // Points nearer than 1.5 m are invalid without gear data: none of the valid ones is.
    EXPECT_GT(c.valid, c.points / 2);

    // An angle limit of 30 degrees keeps the profiles whose every point lies within it.
    p.angleLimit = 30;
    ASSERT_TRUE(r.TakeParameters(p));
    sink.received.clear();
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000));
    r.Abort();
    EXPECT_EQ(Measure(dir.File("rebuilt.tpc"), synthcapture::SceneOf(o), -75.0).grid.columns, 10u);
}

TEST(CloudRebuilding, HostileRecordingsEndTheRunAsFailed)
{
    TempFolder dir;
    synthcapture::Options o;
    o.profiles = 40;
    o.writeTagged = false;
    o.gearGlitches = false;
    synthcapture::Result result;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", result, error)) << error;
    const std::vector<uint8_t> laser = ReadFileBytes(result.laserRaw);
    const std::vector<uint8_t> gear = ReadFileBytes(result.gearRaw);
    auto withSize = [](std::vector<uint8_t> bytes, uint32_t size) {
        std::memcpy(bytes.data(), &size, 4);
        return bytes;
    };
    std::vector<uint8_t> garbage(laser.size());
    for (size_t i = 4; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 2654435761u >> 13);
    std::memcpy(garbage.data(), laser.data(), 4);
    struct Row {
        const char* name;
        std::vector<uint8_t> laser, gear;
        RebuildingFailure expected;
    } rows[] = {
        {"short laser", {1, 2}, gear, RebuildingSourceUnreadable},
        {"record size 0", withSize(laser, 0), gear, RebuildingSourceUnreadable},
        {"record larger than the file", withSize(laser, uint32_t(laser.size())), gear, RebuildingSourceUnreadable},
        {"record size of 4 GiB", withSize(laser, 0xFFFFFFFFu), gear, RebuildingSourceUnreadable},
        {"gear record size 16", laser, withSize(gear, 16), RebuildingSourceUnreadable},
        {"one gear record", laser, std::vector<uint8_t>(gear.begin(), gear.begin() + 16), RebuildingSourceUnreadable},
        {"truncated laser", std::vector<uint8_t>(laser.begin(), laser.begin() + laser.size() / 2 + 7), gear,
         RebuildingSucceeded},
        // No profile parses: a cloud without a point is no success.
        {"garbage records", garbage, gear, RebuildingNoProfile},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(WriteFileBytes(dir.File("l.bin"), row.laser));
        ASSERT_TRUE(WriteFileBytes(dir.File("g.bin"), row.gear));
        const std::wstring l = dir.WideFile("l.bin"), g = dir.WideFile("g.bin"), t = dir.WideFile("out.ply");
        RebuildingParameters p = FileRequest(t, &l, &g);
        MessageSink sink;
        CRebuilding r(sink.Handle());
        ASSERT_TRUE(r.TakeParameters(p)) << row.name;
        ASSERT_TRUE(r.Start()) << row.name;
        ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000)) << row.name;
        EXPECT_EQ(sink.received.back().wParam, row.expected == RebuildingSucceeded ? 1u : 0u) << row.name;
        EXPECT_EQ(sink.received.back().lParam, row.expected) << row.name;
        r.Abort();
        EXPECT_EQ(r.LastFailure(), row.expected) << row.name;
    }
    // A named pipe as laser recording fails the run at once (the open used to wait for a writer).
    ASSERT_EQ(mkfifo(dir.File("pipe.bin").c_str(), 0600), 0);
    const std::wstring l = dir.WideFile("pipe.bin"), g = dir.WideFile("g.bin"), t = dir.WideFile("out.ply");
    RebuildingParameters p = FileRequest(t, &l, &g);
    MessageSink sink;
    CRebuilding r(sink.Handle());
    ASSERT_TRUE(r.TakeParameters(p));
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000));
    EXPECT_EQ(sink.received.back().wParam, 0u);
}

// A rebuilding that ends without a single point fails and names its cause: recordings whose
// every distance is 0, or whose every echo lies outside the window, give profiles but no point.
// A rebuild without a point, or from laser times that step back in most profiles (each
// profile stamped with the times of the one before: all share the first one's), fails with
// its cause instead of saving a cloud as a success.
TEST(CloudRebuilding, ARebuildWithoutAPointOrTrustedTimesFails)
{
    struct Row {
        const char* name;
        double dropout;
        uint16_t echoLow, echoHigh;
        RebuildingFailure expected;
        uint32_t repeatTimesEvery = 0;
    } rows[] = {
        {"every distance 0", 1.0, 0, 0, RebuildingNoPointInRange},
        {"every echo outside the window", 0.002, 60000, 65000, RebuildingNoPointInRange},
        {"points in range", 0.002, 0, 0, RebuildingSucceeded},
        {"every profile stamped with the first one's times", 0.002, 0, 0, RebuildingTimesStepBack, 1},
    };
    for (const Row& row : rows) {
        TempFolder dir;
        synthcapture::Options o;
        o.writeTagged = false;
        o.sectors = 4;
        o.dropoutFraction = row.dropout;
        o.repeatTimesEvery = row.repeatTimesEvery;
        synthcapture::Result result;
        std::string error;
        ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", result, error)) << error;
        const std::wstring laser = platform::Utf8ToWide(result.laserRaw), gear = platform::Utf8ToWide(result.gearRaw);
        const std::wstring target = dir.WideFile("rebuilt.ply");
        RebuildingParameters p = FileRequest(target, &laser, &gear);
        CaptureGeometry(o, p);
        p.echoLow = row.echoLow;
        p.echoHigh = row.echoHigh;
        MessageSink sink;
        CRebuilding r(sink.Handle());
        ASSERT_TRUE(r.TakeParameters(p)) << row.name;
        ASSERT_TRUE(r.Start()) << row.name;
        ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000)) << row.name;
        r.Abort();
        EXPECT_EQ(sink.received.back().wParam, row.expected == RebuildingSucceeded ? 1u : 0u) << row.name;
        EXPECT_EQ(sink.received.back().lParam, row.expected) << row.name;
        EXPECT_STRNE(RebuildingFailureText(row.expected), "unknown failure");
        // A failed run saves no cloud.
        EXPECT_EQ(access(dir.File("rebuilt.ply").c_str(), F_OK) == 0, row.expected == RebuildingSucceeded) << row.name;
    }
}

}  // namespace
