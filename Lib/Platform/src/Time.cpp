/*
 * Converts between 64-bit file times, which count 100-nanosecond units from 1601-01-01, and
 * broken-down calendar records, and reads the wall and monotonic clocks. Conversions meet at
 * signed Unix seconds: file times are shifted by the 1601 offset, and integer day arithmetic turns
 * seconds into fields or back. Milliseconds travel beside the seconds and are joined again at the
 * end. Local time differs in asking the C library for the zone rules. Tick counts and the
 * stopwatch use monotonic clocks, so setting the wall clock does not disturb them.
 */
#include "Platform/Time.h"

#include <chrono>
#include <ctime>
#include <time.h>

namespace platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count in the year before and a leap day
  // falls last.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365; the last day of an era, 146096,
  // gives 145999 / 365 = 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// The month test must precede the DaysInMonth call, which indexes its table with m - 1. wDayOfWeek
// is not checked because no conversion reads it.
bool ValidRecord(const LocalTime& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 &&
         t.wSecond < 60 && t.wMilliseconds < 1000;
}

// Seconds since 1970 (UTC fields) of a record; milliseconds separately.
int64_t UnixSecondsOfRecord(const LocalTime& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * kSecondsPerDay + t.wHour * 3600 +
         t.wMinute * 60 + t.wSecond;
}

void RecordOfUnixSeconds(int64_t seconds, uint16_t ms, LocalTime& t) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds left, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(m);
  t.wDay = static_cast<uint16_t>(d);
  // Adding 11 keeps the sum positive for negative days: day 0 gives 4 and day -1 gives 3, with
  // Sunday as 0.
  t.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t.wHour = static_cast<uint16_t>(rest / 3600);
  t.wMinute = static_cast<uint16_t>(rest / 60 % 60);
  t.wSecond = static_cast<uint16_t>(rest % 60);
  t.wMilliseconds = ms;
}

constexpr int64_t kMinUnix = -11644473600;  // 1601-01-01

}  // namespace

// Times before 1601 cannot be represented in the unsigned result and come back as 0.
uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < kMinUnix) return 0;
  return static_cast<uint64_t>(seconds - kMinUnix) * kFileTimePerSecond + nanoseconds / 100;
}

// Dividing while the value is still unsigned rounds down even for dates before 1970, so the
// separately taken milliseconds always add forward.
int64_t UnixSecondsFromFileTime(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / kFileTimePerSecond) + kMinUnix;
}

uint64_t GetFileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

bool FileTimeToSystemTime(uint64_t fileTime, LocalTime& utc) {
  // Values with the top bit set are refused and the output record is left untouched.
  if (fileTime >= 0x8000000000000000ull) return false;
  const uint16_t ms = static_cast<uint16_t>(fileTime / kFileTimePerMillisecond % 1000);
  RecordOfUnixSeconds(UnixSecondsFromFileTime(fileTime), ms, utc);
  return true;
}

bool SystemTimeToFileTime(const LocalTime& utc, uint64_t& fileTime) {
  if (!ValidRecord(utc)) return false;
  fileTime = FileTimeFromUnix(UnixSecondsOfRecord(utc)) + utc.wMilliseconds * kFileTimePerMillisecond;
  return true;
}

bool FileTimeToLocalTime(uint64_t fileTime, LocalTime& local) {
  if (fileTime >= 0x8000000000000000ull) return false;
  const time_t secs = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
  tm parts{};
  if (!localtime_r(&secs, &parts)) return false;
  // The zone's offset at that moment, applied to the UTC record.
  const int64_t local_secs = static_cast<int64_t>(secs) + parts.tm_gmtoff;
  RecordOfUnixSeconds(local_secs, static_cast<uint16_t>(fileTime / kFileTimePerMillisecond % 1000),
                      local);
  return true;
}

bool LocalTimeToFileTime(const LocalTime& local, uint64_t& fileTime) {
  if (!ValidRecord(local)) return false;
  tm parts{};
  parts.tm_year = local.wYear - 1900;
  parts.tm_mon = local.wMonth - 1;
  parts.tm_mday = local.wDay;
  parts.tm_hour = local.wHour;
  parts.tm_min = local.wMinute;
  parts.tm_sec = local.wSecond;
  // A negative value makes mktime work out whether daylight saving applies at that local time.
  parts.tm_isdst = -1;
  const time_t secs = mktime(&parts);
  // -1 is both mktime's error value and the real instant one second before 1970, whose local year
  // is 1969 or 1970 depending on the zone, so it counts as failure only in other years.
  if (secs == static_cast<time_t>(-1) && !(local.wYear == 1969 || local.wYear == 1970)) {
    // mktime cannot say; fall back to treating the fields as UTC.
    return SystemTimeToFileTime(local, fileTime);
  }
  fileTime = FileTimeFromUnix(secs) + local.wMilliseconds * kFileTimePerMillisecond;
  return true;
}

LocalTime GetLocalTime() {
  LocalTime t;
  FileTimeToLocalTime(GetFileTimeNow(), t);
  return t;
}

LocalTime GetSystemTime() {
  LocalTime t;
  FileTimeToSystemTime(GetFileTimeNow(), t);
  return t;
}

uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned subtraction of
// two readings still gives the right interval across one wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Stopwatch::Stopwatch() : m_StartNs(SteadyNs()) {}
void Stopwatch::Restart() { m_StartNs = SteadyNs(); }
double Stopwatch::Seconds() const { return static_cast<double>(SteadyNs() - m_StartNs) * 1e-9; }
// Truncates to whole milliseconds, so 1999999 ns reads as 1.
uint64_t Stopwatch::Milliseconds() const {
  return static_cast<uint64_t>(SteadyNs() - m_StartNs) / 1000000u;
}
uint64_t Stopwatch::Microseconds() const {
  return static_cast<uint64_t>(SteadyNs() - m_StartNs) / 1000u;
}

}  // namespace platform
