#pragma once
// Time: a SYSTEMTIME-like record, file times and elapsed time.
// File time: unsigned 64-bit count of 100 ns intervals since 1601-01-01 00:00 UTC, the unit
// of the original design; differences of file times are durations in the same unit.
#include "Platform/PlatformExport.h"

#include <cstdint>

namespace platform {

// The SYSTEMTIME record (16 bytes, same field order); wDayOfWeek 0 = Sunday.
struct LocalTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;

  bool IsZero() const {
    return wYear == 0 && wMonth == 0 && wDay == 0 && wHour == 0 && wMinute == 0 &&
           wSecond == 0 && wMilliseconds == 0 && wDayOfWeek == 0;
  }
};
static_assert(sizeof(LocalTime) == 16);

inline constexpr uint64_t kFileTimePerSecond = 10000000ull;
inline constexpr uint64_t kFileTimePerMillisecond = 10000ull;
// File time of 1970-01-01 00:00 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// GetLocalTime / GetSystemTime (UTC).
PLATFORM_EXPORT LocalTime GetLocalTime();
PLATFORM_EXPORT LocalTime GetSystemTime();
// Now as a file time (UTC).
PLATFORM_EXPORT uint64_t GetFileTimeNow();

// Conversions between file time (always UTC) and the record, in UTC or in the local time
// zone (with the zone's daylight rules of that date). The record-to-file-time direction
// ignores wDayOfWeek, fills it on the way back, and fails (false) for fields out of range or
// years before 1601 or after 30827.
PLATFORM_EXPORT bool FileTimeToSystemTime(uint64_t fileTime, LocalTime& utc);
PLATFORM_EXPORT bool SystemTimeToFileTime(const LocalTime& utc, uint64_t& fileTime);
PLATFORM_EXPORT bool FileTimeToLocalTime(uint64_t fileTime, LocalTime& local);
PLATFORM_EXPORT bool LocalTimeToFileTime(const LocalTime& local, uint64_t& fileTime);

// Unix seconds/nanoseconds <-> file time.
PLATFORM_EXPORT uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds = 0);
PLATFORM_EXPORT int64_t UnixSecondsFromFileTime(uint64_t fileTime);

// Milliseconds of a monotonic clock (GetTickCount / GetTickCount64); the 32-bit form wraps.
PLATFORM_EXPORT uint32_t GetTickCount();
PLATFORM_EXPORT uint64_t GetTickCount64();

// Elapsed time from steady_clock, started at construction or Restart.
class PLATFORM_EXPORT Stopwatch {
 public:
  Stopwatch();
  void Restart();
  double Seconds() const;
  uint64_t Milliseconds() const;
  uint64_t Microseconds() const;

 private:
  int64_t m_StartNs;
};

}  // namespace platform
