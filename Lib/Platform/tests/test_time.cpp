/*
 * Checks the conversions between calendar records and 64-bit file times, which count 100 ns units
 * from 1601, and the clocks built on them. A table runs both directions on the same instants, and
 * further tests cover refused records, a zone with daylight saving, elapsed time and an estimate
 * computed on raw file times. The zone test changes TZ for the whole process, so it saves the old
 * setting first and puts it back at its end.
 */
#include "Platform/Time.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace platform;

namespace {

struct UtcCase {
  LocalTime record;  // wDayOfWeek filled as expected on the way back
  uint64_t fileTime;
};

void PrintTo(const UtcCase& c, std::ostream* os) { *os << c.fileTime; }

class UtcConversion : public ::testing::TestWithParam<UtcCase> {};

// The whole record is compared by its bytes, so the weekday, counted from Sunday as 0, must be
// right too. In the last row, 23:59:59.999 is one millisecond before the Unix epoch, which is
// 10000 units less.
TEST_P(UtcConversion, BothWays) {
  const auto& c = GetParam();
  uint64_t ft = 0;
  ASSERT_TRUE(SystemTimeToFileTime(c.record, ft));
  EXPECT_EQ(ft, c.fileTime);
  LocalTime back;
  ASSERT_TRUE(FileTimeToSystemTime(c.fileTime, back));
  EXPECT_EQ(memcmp(&back, &c.record, sizeof back), 0)
      << back.wYear << "-" << back.wMonth << "-" << back.wDay << " dow " << back.wDayOfWeek;
}

// Field order: year, month, day of week, day, hour, minute, second, milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Table, UtcConversion,
    ::testing::Values(UtcCase{{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
                      UtcCase{{1970, 1, 4, 1, 0, 0, 0, 0}, kFileTimeUnixEpoch},
                      UtcCase{{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
                      UtcCase{{2024, 1, 1, 1, 0, 0, 0, 1}, 133485408000010000ull},
                      UtcCase{{1969, 12, 3, 31, 23, 59, 59, 999}, kFileTimeUnixEpoch - 10000ull}));

TEST(Time, InvalidRecordsAreRefused) {
  uint64_t ft = 0;
  // Each refused record breaks one rule: a day outside its month, month 13, a year before the 1601
  // start, hour 24, or 1000 milliseconds.
  EXPECT_FALSE(SystemTimeToFileTime({2023, 2, 0, 29, 0, 0, 0, 0}, ft));
  EXPECT_FALSE(SystemTimeToFileTime({2023, 13, 0, 1, 0, 0, 0, 0}, ft));
  EXPECT_FALSE(SystemTimeToFileTime({1600, 12, 0, 31, 0, 0, 0, 0}, ft));
  EXPECT_FALSE(SystemTimeToFileTime({2023, 1, 0, 1, 24, 0, 0, 0}, ft));
  EXPECT_FALSE(SystemTimeToFileTime({2023, 1, 0, 1, 0, 0, 0, 1000}, ft));
  EXPECT_TRUE(SystemTimeToFileTime({2024, 2, 0, 29, 0, 0, 0, 0}, ft));  // leap day; weekday ignored
  LocalTime t;
  // The top bit is set, so the value would be negative as a signed 64-bit number.
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, t));
  EXPECT_TRUE(LocalTime{}.IsZero());
}

// The local zone with daylight saving: the record of an instant follows the zone's rules.
TEST(Time, LocalTimeUsesTheZoneOfTheDate) {
  const char* old = getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned; afterwards the old
  // pointer is only tested for null.
  const std::string saved = old ? old : "";
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. Summer time runs from the
  // last Sunday in March to the last in October: noon UTC reads 14 in July and 13 in January.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  uint64_t summer = 0, winter = 0;
  ASSERT_TRUE(SystemTimeToFileTime({2024, 7, 0, 1, 12, 0, 0, 250}, summer));
  ASSERT_TRUE(SystemTimeToFileTime({2024, 1, 0, 15, 12, 0, 0, 0}, winter));
  LocalTime local;
  ASSERT_TRUE(FileTimeToLocalTime(summer, local));
  EXPECT_EQ(local.wHour, 14);
  EXPECT_EQ(local.wMilliseconds, 250);
  EXPECT_EQ(local.wDayOfWeek, 1);  // Monday
  uint64_t back = 0;
  ASSERT_TRUE(LocalTimeToFileTime(local, back));
  EXPECT_EQ(back, summer);
  ASSERT_TRUE(FileTimeToLocalTime(winter, local));
  EXPECT_EQ(local.wHour, 13);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Time, NowAndElapsed) {
  const uint64_t ft = GetFileTimeNow();
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // The two clocks are read one after the other, so a second may turn over in between.
  EXPECT_LE(std::llabs(UnixSecondsFromFileTime(ft) - now), 2);
  const LocalTime utc = GetSystemTime();
  EXPECT_GE(utc.wYear, 2024);
  const LocalTime local = GetLocalTime();
  EXPECT_GE(local.wYear, 2024);
  const uint64_t t0 = GetTickCount64();
  Stopwatch watch;
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  // The sleep may overrun on a busy machine, so only lower bounds are checked.
  EXPECT_GE(watch.Milliseconds(), 20u);
  EXPECT_GE(watch.Microseconds(), 20000u);
  EXPECT_GE(watch.Seconds(), 0.02);
  EXPECT_GE(GetTickCount64() - t0, 19u);
  watch.Restart();
  EXPECT_LT(watch.Milliseconds(), 1000u);
}

TEST(Time, EstimateArithmeticInFileTimeUnits) {
  // start + (now - start) / fraction, as the batch processor estimates a finish.
  uint64_t start = 0, now = 0;
  ASSERT_TRUE(SystemTimeToFileTime({2024, 3, 0, 10, 10, 0, 0, 0}, start));
  ASSERT_TRUE(SystemTimeToFileTime({2024, 3, 0, 10, 10, 15, 0, 0}, now));
  // Subtracting before the conversion to double keeps the numbers exact, as a full file time
  // exceeds 53 bits. Fifteen minutes are 9000000000 units; divided by 0.25 they make one hour, so
  // the finish is 11:00, while a loss of one unit would show 10:59.
  const uint64_t total = static_cast<uint64_t>(static_cast<double>(now - start) / 0.25);
  LocalTime finish;
  ASSERT_TRUE(FileTimeToSystemTime(start + total, finish));
  EXPECT_EQ(finish.wHour, 11);
  EXPECT_EQ(finish.wMinute, 0);
}

}  // namespace
