#include "ScanPrep/LaserProfile.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using synthcapture::SectorData;
using synthcapture::TelegramData;
namespace sc = synthcapture;

SectorData Sector(uint16_t start, uint16_t end, std::vector<uint16_t> distances, uint16_t startDir16 = 0,
                  uint16_t step16 = 16)
{
    SectorData s;
    s.startTime = start;
    s.endTime = end;
    s.startDir16 = startDir16;
    s.dirStep16 = step16;
    s.distance = distances;
    for (size_t j = 0; j < distances.size(); ++j) {
        s.direction.push_back(static_cast<uint16_t>(startDir16 + j * step16 + 1));
        s.echo.push_back(static_cast<uint16_t>(100 + j));
    }
    return s;
}

std::vector<uint8_t> Encode(uint16_t format, std::vector<std::vector<SectorData>> profiles)
{
    TelegramData t;
    t.format = format;
    t.profiles = std::move(profiles);
    std::vector<uint8_t> out;
    EXPECT_TRUE(sc::EncodeTelegram(t, out));
    return out;
}

std::vector<double> Times(const LaserProfile& p)
{
    std::vector<double> times;
    for (const LaserPoint* q = p.GetFirstPoint(); q; q = q->next)
        times.push_back(q->time);
    return times;
}

constexpr uint16_t Fmt5689AB = sc::FmtPointCount | sc::FmtStartTime | sc::FmtDistance | sc::FmtDirection |
                               sc::FmtEcho | sc::FmtEndTime;

TEST(Telegram, UnwrapsTheEndAcrossTheTimerWrap)
{
    const auto rec = Encode(Fmt5689AB, {{Sector(65530, 6, {256, 512, 0, 1024})}});
    LaserProfileLDOEM1000 p;
    double running = 65520.0;
    ASSERT_TRUE(p.ParseRecord(rec.data(), rec.size(), running));
    EXPECT_EQ(p.GetStartTime(), 65530.0);
    EXPECT_EQ(p.GetEndTime(), 65542.0);
    EXPECT_EQ(running, 65542.0);
    EXPECT_EQ(Times(p), (std::vector<double>{65530, 65533, 65536, 65539}));
    EXPECT_EQ(p.GetDuration(), 12.0);
    // Distances in 1/256 m, directions in 1/16 degree, echo raw; a zero distance stays an
    // invalid point in its place.
    const LaserPoint* q = p.GetFirstPoint();
    EXPECT_EQ(q->distance, 1000.0);
    EXPECT_EQ(q->direction, 1 * 0.0625);
    EXPECT_EQ(q->remission, 100.0);
    EXPECT_EQ(q->next->next->distance, 0.0);
    EXPECT_EQ(p.GetPointCount(), 4u);
    EXPECT_EQ(p.GetValidPointCount(), 3u);
    EXPECT_EQ(p.GetMinDistance(), 1000.0);
    EXPECT_EQ(p.GetMaxDistance(), 4000.0);
    EXPECT_EQ(p.GetMinRemission(), 100.0);
    EXPECT_EQ(p.GetMaxRemission(), 103.0);
    EXPECT_EQ(p.GetMeanTimeStep(), 3.0);
}

struct UnwrapCase {
    double running;
    uint16_t rawStart, rawEnd;
    double start, end;
    bool refused = false;  // the telegram's times step back behind the running time
};

class TelegramUnwrap : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(TelegramUnwrap, StartAndEnd)
{
    const UnwrapCase& c = GetParam();
    const auto rec = Encode(Fmt5689AB, {{Sector(c.rawStart, c.rawEnd, {256, 256})}});
    LaserProfileLDOEM1000 p;
    double running = c.running;
    if (c.refused) {
        EXPECT_FALSE(p.ParseRecord(rec.data(), rec.size(), running));
        EXPECT_TRUE(p.TimesStepBack());
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(p.GetPointCount(), 0u);
        return;
    }
    ASSERT_TRUE(p.ParseRecord(rec.data(), rec.size(), running));
    EXPECT_FALSE(p.TimesStepBack());
    EXPECT_EQ(p.GetStartTime(), c.start);
    EXPECT_EQ(p.GetEndTime(), c.end);
    EXPECT_EQ(running, c.end);
}

// The counter tells only where a time lies within its 65,536 ms: a start is taken the short
// way round from the running time. More than 25 ms behind it and less than half the counter
// away, the times step back (a profile stamped with its predecessor's times) and the telegram
// is refused; taken for a wrap, it moved every later profile 65.5 s on.
INSTANTIATE_TEST_SUITE_P(Table, TelegramUnwrap,
                         ::testing::Values(UnwrapCase{65560, 10, 20, 65546, 65556},    // 24 is not above 35
                                           UnwrapCase{131000, 10, 20, 131082, 131092},  // wrapped: 82 ms on
                                           UnwrapCase{0, 100, 200, 100, 200},
                                           UnwrapCase{0, 60000, 60100, 60000, 60100},   // nothing before
                                           UnwrapCase{1000, 980, 1080, 980, 1080},      // starts 20 ms early
                                           // 16 ms early, on the other side of a wrap
                                           UnwrapCase{65546, 65530, 90, 65530, 65626},
                                           UnwrapCase{65600, 10, 20, 0, 0, true},      // 54 ms back
                                           UnwrapCase{1000, 970, 1080, 0, 0, true},     // 30 ms back
                                           UnwrapCase{65636, 65500, 64, 0, 0, true},   // 136 ms back, across the wrap
                                           UnwrapCase{1000, 40000, 40100, 0, 0, true}));  // 26.5 s back, across

TEST(Telegram, DirectionsWithoutThePointField)
{
    const uint16_t f = sc::FmtDirStep | sc::FmtPointCount | sc::FmtStartTime | sc::FmtStartDir | sc::FmtDistance |
                       sc::FmtEndTime;
    const auto rec = Encode(f, {{Sector(0, 9, {300, 300, 300}, 65520, 8)}});
    LaserProfileLDOEM1000 p;
    double running = 0;
    ASSERT_TRUE(p.ParseRecord(rec.data(), rec.size(), running));
    std::vector<double> dirs;
    for (const LaserPoint* q = p.GetFirstPoint(); q; q = q->next)
        dirs.push_back(q->direction);
    // j x step + start, kept to 16 bits: 65520, 65528, 0 (65536).
    EXPECT_EQ(dirs, (std::vector<double>{65520 * 0.0625, 65528 * 0.0625, 0.0}));
    EXPECT_EQ(p.GetMeanDirectionStep(), (0.0 - 65520 * 0.0625) / 2);
}

TEST(Telegram, EveryOptionalFieldAndSeveralSectors)
{
    // All header, profile, sector and trailer words, two profiles of two sectors.
    const uint16_t f = 0x3FFF;
    const auto rec = Encode(f, {{Sector(10, 20, {256, 512}), Sector(20, 30, {768})},
                                {Sector(30, 40, {1024}), Sector(40, 50, {1280, 1536, 1792})}});
    LaserProfileLDOEM1000 p;
    double running = 0;
    ASSERT_TRUE(p.ParseRecord(rec.data(), rec.size(), running));
    EXPECT_EQ(p.GetPointCount(), 7u);
    EXPECT_EQ(p.GetStartTime(), 10.0);
    EXPECT_EQ(p.GetEndTime(), 50.0);
    EXPECT_EQ(p.GetDuration(), 40.0);
    std::vector<double> d;
    for (const LaserPoint* q = p.GetFirstPoint(); q; q = q->next)
        d.push_back(q->distance / 3.90625);
    EXPECT_EQ(d, (std::vector<double>{256, 512, 768, 1024, 1280, 1536, 1792}));
    EXPECT_EQ(Times(p), (std::vector<double>{10, 15, 20, 30, 40, 40 + 10.0 / 3, 40 + 20.0 / 3}));
}

TEST(Telegram, PointCountFromTheRecordLength)
{
    // Without the count field the one sector's count follows from the length. With one
    // word per point the three fixed words must be counted whole, or a point too many
    // would be read.
    for (uint16_t pointFields : {uint16_t(sc::FmtDistance), uint16_t(sc::FmtDistance | sc::FmtEcho),
                                 uint16_t(sc::FmtDistance | sc::FmtDirection | sc::FmtEcho)}) {
        const uint16_t f = sc::FmtHeader0 | sc::FmtDirStep | sc::FmtStartTime | sc::FmtStartDir | sc::FmtEndTime |
                           sc::FmtTelegramTrailer | pointFields;
        const auto rec = Encode(f, {{Sector(100, 150, {256, 512, 768, 1024, 1280})}});
        LaserProfileLDOEM1000 p;
        double running = 0;
        ASSERT_TRUE(p.ParseRecord(rec.data(), rec.size(), running)) << std::hex << f;
        EXPECT_EQ(p.GetPointCount(), 5u) << std::hex << f;
        EXPECT_EQ(p.GetEndTime(), 150.0);
    }
    // More than one sector (or profile) cannot be told apart without counts.
    const uint16_t f = sc::FmtStartTime | sc::FmtEndTime | sc::FmtDistance;
    const auto two = Encode(f, {{Sector(0, 5, {256}), Sector(5, 9, {256})}});
    LaserProfileLDOEM1000 p;
    double running = 0;
    EXPECT_FALSE(p.ParseRecord(two.data(), two.size(), running));
}

TEST(Telegram, RefusesWhatIsNoProfile)
{
    auto rec = Encode(Fmt5689AB, {{Sector(0, 9, {256, 256})}});
    LaserProfileLDOEM1000 p;
    double running = 5.0;
    std::swap(rec[0], rec[1]);  // 0x01 0x83
    EXPECT_FALSE(p.ParseRecord(rec.data(), rec.size(), running));
    const std::vector<uint8_t> zeros(rec.size(), 0);
    EXPECT_FALSE(p.ParseRecord(zeros.data(), zeros.size(), running));
    EXPECT_EQ(running, 5.0);
    EXPECT_EQ(p.GetPointCount(), 0u);
}

TEST(Telegram, NeverReadsPastTheRecord)
{
    const auto rec = Encode(sc::DefaultFormat, {{Sector(0, 9, {256, 512, 768})}});
    LaserProfileLDOEM1000 p;
    // Every cut of the record is refused (the trailer is never read, so the full telegram
    // without it still parses); the running time is left as it was.
    for (size_t n = 0; n + 4 < rec.size(); ++n) {
        std::vector<uint8_t> cut(rec.begin(), rec.begin() + static_cast<long>(n));
        double running = 1.0;
        EXPECT_FALSE(p.ParseRecord(cut.data(), cut.size(), running)) << n;
        EXPECT_EQ(running, 1.0);
    }
    // A count that the record cannot hold.
    auto big = rec;
    const size_t countWord = 2 * (3 + 2 + 1 + 1 + 1);  // header, profile word, sector word, step
    big[countWord] = 0xFF;
    big[countWord + 1] = 0xFF;
    double running = 0;
    EXPECT_FALSE(p.ParseRecord(big.data(), big.size(), running));
    // Points without any field of their own are limited by the buffer.
    const uint16_t f = sc::FmtPointCount | sc::FmtStartTime | sc::FmtEndTime;
    TelegramData t;
    t.format = f;
    t.profiles.assign(2, std::vector<SectorData>(255, Sector(0, 1, std::vector<uint16_t>(0))));
    std::vector<uint8_t> many;
    ASSERT_TRUE(sc::EncodeTelegram(t, many));
    for (size_t at = 2 * 3; at + 6 <= many.size(); at += 6) {  // every sector claims 65535 points
        many[at] = 0xFF;
        many[at + 1] = 0xFF;
    }
    EXPECT_FALSE(p.ParseRecord(many.data(), many.size(), running));
}

TEST(Telegram, ParsesFromABlockAndRecyclesNodes)
{
    MemBlockDesc block;
    const auto a = Encode(Fmt5689AB, {{Sector(0, 40, {256, 256, 256, 256})}});
    const auto b = Encode(Fmt5689AB, {{Sector(40, 60, {512, 512})}});
    std::vector<uint8_t> recA = a, recB = b;
    recB.resize(a.size(), 0);
    ASSERT_TRUE(block.Add(recA.data(), static_cast<uint32_t>(recA.size())));
    ASSERT_TRUE(block.Add(recB.data(), static_cast<uint32_t>(recB.size())));
    LaserProfileLDOEM1000 p;
    double running = 0;
    ASSERT_TRUE(p.Parse(&block, 0, a.size(), running));
    EXPECT_EQ(p.GetPointCount(), 4u);
    const LaserPoint* firstNode = p.GetFirstPoint();
    ASSERT_TRUE(p.Parse(&block, a.size(), a.size(), running));
    EXPECT_EQ(p.GetPointCount(), 2u);
    EXPECT_EQ(p.GetMinDistance(), 2000.0);
    EXPECT_EQ(running, 60.0);
    // The second telegram reuses nodes of the first.
    bool reused = false;
    for (const LaserPoint* q = p.GetFirstPoint(); q; q = q->next)
        reused |= q == firstNode;
    EXPECT_TRUE(reused);
    // A range the block does not hold.
    EXPECT_FALSE(p.Parse(&block, 2 * a.size() - 2, a.size(), running));
    EXPECT_FALSE(p.Parse(nullptr, 0, a.size(), running));
}

TEST(Telegram, StatisticsOfAnEmptyProfile)
{
    LaserProfileLDOEM1000 p;
    EXPECT_EQ(p.GetMeanTimeStep(), 0.0);
    EXPECT_EQ(p.GetMinDistance(), 10000000.0);
    EXPECT_EQ(p.GetMaxDistance(), 0.0);
    EXPECT_EQ(p.GetMinRemission(), 0.0);
    EXPECT_EQ(p.GetStartTime(), -1.0);
    EXPECT_EQ(p.GetEndTime(), -1.0);
}

TEST(Telegram, SpikeRemoval)
{
    std::vector<uint16_t> d = {1000, 1002, 1001, 1500, 1003, 1001, 0, 1000, 1002};
    const auto rec = Encode(Fmt5689AB, {{Sector(0, 9, d)}});
    LaserProfileLDOEM1000 p;
    double running = 0;
    ASSERT_TRUE(p.ParseRecord(rec.data(), rec.size(), running));
    p.RemoveSpikes();
    std::vector<double> out;
    for (const LaserPoint* q = p.GetFirstPoint(); q; q = q->next)
        out.push_back(q->distance / 3.90625);
    EXPECT_EQ(out, (std::vector<double>{1000, 1002, 1001, 0, 1003, 1001, 0, 1000, 1002}));
    const std::string printed = testsupport::CaptureStdout([&] { p.Print(); });
    EXPECT_EQ(testsupport::Lines(printed).size(), d.size());
    EXPECT_EQ(testsupport::Lines(printed)[0], "0.06\t3906.25\t100.00");
}

TEST(Telegram, RandomAndTruncatedRecords)
{
    // Random bytes, and valid telegrams with random damage and cuts: the parser must
    // neither crash nor read outside (the sanitizers watch), and must stay consistent.
    std::mt19937 rng(1234);
    LaserProfileLDOEM1000 p;
    std::vector<uint8_t> rec;
    for (int i = 0; i < 3000; ++i) {
        if (i % 2) {
            rec.resize(rng() % 400);
            for (auto& b : rec)
                b = static_cast<uint8_t>(rng());
            if (rec.size() >= 2) {
                rec[0] = 0x83;
                rec[1] = 0x01;
            }
        } else {
            TelegramData t;
            t.format = static_cast<uint16_t>(rng() & 0x3FFF) | sc::FmtPointCount;
            t.profiles.assign(1 + rng() % 2, std::vector<SectorData>(1 + rng() % 3, Sector(1, 9, {256, 300, 400})));
            ASSERT_TRUE(sc::EncodeTelegram(t, rec));
            for (int k = rng() % 4; k > 0; --k)
                rec[rng() % rec.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            rec.resize(rng() % (rec.size() + 1));
        }
        double running = rng() % 200000;
        if (p.ParseRecord(rec.data(), rec.size(), running)) {
            EXPECT_LE(p.GetPointCount(), 65536u);
            uint32_t n = 0;
            for (const LaserPoint* q = p.GetFirstPoint(); q; q = q->next)
                ++n;
            EXPECT_EQ(n, p.GetPointCount());
        }
    }
}

}  // namespace
