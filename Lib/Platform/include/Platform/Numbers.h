#pragma once
// Locale-free number formatting and parsing for files and records. The process locale (set by
// any library with setlocale) never changes a decimal point here.
//
// Formatting is printf exactly as glibc does it in the "C" locale (exponents have at least two
// digits: "1.500000000E+01"). Parsing accepts what strtod accepts in the "C" locale, so both
// "E+01" and "E+001" exponents read the same.
#include "Platform/PlatformExport.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// printf into a std::string under the "C" numeric rules. %s takes UTF-8; %ls takes a wide
// string and writes it as UTF-8. Never fails for a valid format (an encoding error of %ls
// gives an empty result).
PLATFORM_EXPORT std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
PLATFORM_EXPORT std::string FormatV(const char* format, va_list args);

// Wide printf (swprintf) under the same rules. Note the C-standard meaning of the conversion
// letters: %ls is a wide string, %s a narrow (UTF-8) one.
PLATFORM_EXPORT std::wstring FormatWide(const wchar_t* format, ...);
PLATFORM_EXPORT std::wstring FormatWideV(const wchar_t* format, va_list args);

// sscanf / swscanf under the "C" numeric rules; returns what sscanf returns.
PLATFORM_EXPORT int ScanText(const char* text, const char* format, ...)
    __attribute__((format(scanf, 2, 3)));
PLATFORM_EXPORT int ScanWide(const wchar_t* text, const wchar_t* format, ...);

// strtod / wcstod / strtoll / strtoull in the "C" locale. `end` (optional) receives the first
// character not used (== text when nothing was parsed).
PLATFORM_EXPORT double StrToDouble(const char* text, char** end = nullptr);
PLATFORM_EXPORT double WideToDouble(const wchar_t* text, wchar_t** end = nullptr);
PLATFORM_EXPORT long long StrToInt64(const char* text, char** end = nullptr, int base = 10);
PLATFORM_EXPORT unsigned long long StrToUInt64(const char* text, char** end = nullptr,
                                               int base = 10);

// Strict parsers: the whole text (leading and trailing blanks allowed) must be one number;
// out-of-range values fail. On failure `value` is left unchanged and false is returned.
PLATFORM_EXPORT bool ParseDouble(std::string_view text, double& value);
PLATFORM_EXPORT bool ParseDouble(std::wstring_view text, double& value);
PLATFORM_EXPORT bool ParseInt64(std::string_view text, int64_t& value, int base = 10);
PLATFORM_EXPORT bool ParseInt64(std::wstring_view text, int64_t& value, int base = 10);
PLATFORM_EXPORT bool ParseUInt64(std::string_view text, uint64_t& value, int base = 10);
PLATFORM_EXPORT bool ParseInt32(std::string_view text, int32_t& value, int base = 10);

// While an object lives, the calling thread runs with the "C" locale (all categories, UTF-8
// character type), e.g. around third-party code that formats numbers with printf. Nests.
class PLATFORM_EXPORT ScopedCLocale {
 public:
  ScopedCLocale();
  ~ScopedCLocale();
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  void* m_Previous;
};

}  // namespace platform
