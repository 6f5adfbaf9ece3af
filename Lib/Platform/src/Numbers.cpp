/*
 * Formats, scans and parses numbers under one fixed locale, so the decimal point is a dot whatever
 * locale the process or thread uses. The printf and scanf calls take no locale argument, so they
 * run inside a LocaleScope that switches the calling thread, while the strto family gets the
 * locale passed in. The Parse functions add strictness: they trim blanks, demand that the whole
 * text is one number and write the result only on success.
 */
#include "Platform/Numbers.h"

#include "Locale.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <locale.h>
#include <string>

namespace platform {
namespace {

// "C" rules for numbers, UTF-8 for characters (so %ls converts wide text to UTF-8).
locale_t CLocale() { return Utf8CLocale(); }

// uselocale changes the calling thread only and returns what was set before, so other threads are
// unaffected and nested scopes unwind in reverse order. A copy would restore the old locale a
// second time, hence none is allowed.
class LocaleScope {
 public:
  LocaleScope() : m_Old(uselocale(CLocale())) {}
  ~LocaleScope() { uselocale(m_Old); }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  locale_t m_Old;
};

template <class Char>
std::basic_string_view<Char> Trim(std::basic_string_view<Char> t) {
  const auto blank = [](Char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

std::string FormatV(const char* format, va_list args) {
  LocaleScope scope;
  char small[256];
  va_list copy;
  // The first pass uses up its va_list, so it works on a copy and args stays fresh for the second
  // pass.
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the terminator: 255 characters fit in the 256 bytes, 256 do not and need the second
  // pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

std::wstring FormatWideV(const wchar_t* format, va_list args) {
  LocaleScope scope;
  // vswprintf reports a too-small buffer only as failure: grow until it fits (bounded).
  for (size_t size = 256; size <= (size_t{1} << 28); size *= 4) {
    std::wstring out(size, L'\0');
    va_list copy;
    // A failed try may have consumed its va_list, so each buffer size gets a new copy of args.
    va_copy(copy, args);
    const int n = vswprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (errno == EILSEQ) return {};
  }
  return {};
}

std::wstring FormatWide(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = FormatWideV(format, args);
  va_end(args);
  return out;
}

int ScanText(const char* text, const char* format, ...) {
  LocaleScope scope;
  va_list args;
  va_start(args, format);
  const int n = vsscanf(text, format, args);
  va_end(args);
  return n;
}

int ScanWide(const wchar_t* text, const wchar_t* format, ...) {
  LocaleScope scope;
  va_list args;
  va_start(args, format);
  const int n = vswscanf(text, format, args);
  va_end(args);
  return n;
}

// Unlike ParseDouble, this and the next three accept a number followed by other text and report
// through end where it stopped. Clearing and checking errno is left to the caller.
double StrToDouble(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

double WideToDouble(const wchar_t* text, wchar_t** end) { return wcstod_l(text, end, CLocale()); }

long long StrToInt64(const char* text, char** end, int base) {
  return strtoll_l(text, end, base, CLocale());
}

unsigned long long StrToUInt64(const char* text, char** end, int base) {
  return strtoull_l(text, end, base, CLocale());
}

namespace {

double ToDouble(const char* t, char** end) { return strtod_l(t, end, CLocale()); }
double ToDouble(const wchar_t* t, wchar_t** end) { return wcstod_l(t, end, CLocale()); }
long long ToInt64(const char* t, char** end, int base) { return strtoll_l(t, end, base, CLocale()); }
long long ToInt64(const wchar_t* t, wchar_t** end, int base) { return wcstoll_l(t, end, base, CLocale()); }

// The whole trimmed text must be one number.
template <class Char>
bool StrictDouble(std::basic_string_view<Char> text, double& value) {
  const std::basic_string<Char> t(Trim(text));
  if (t.empty()) return false;
  Char* end = nullptr;
  // A successful conversion leaves errno alone, so an old ERANGE must be cleared first.
  errno = 0;
  const double v = ToDouble(t.c_str(), &end);
  // The text 12x stops at the x and fails here; so does text with a NUL inside, since the length
  // comes from the view.
  if (end != t.c_str() + t.size()) return false;
  // Underflow to a denormal or zero is a valid reading; overflow is not.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return false;
  value = v;
  return true;
}

template <class Char>
bool StrictInt64(std::basic_string_view<Char> text, int64_t& value, int base) {
  const std::basic_string<Char> t(Trim(text));
  if (t.empty()) return false;
  Char* end = nullptr;
  errno = 0;
  const long long v = ToInt64(t.c_str(), &end, base);
  if (end != t.c_str() + t.size() || errno == ERANGE || errno == EINVAL) return false;
  value = v;
  return true;
}

}  // namespace

bool ParseDouble(std::string_view text, double& value) { return StrictDouble(text, value); }
bool ParseDouble(std::wstring_view text, double& value) { return StrictDouble(text, value); }
bool ParseInt64(std::string_view text, int64_t& value, int base) { return StrictInt64(text, value, base); }
bool ParseInt64(std::wstring_view text, int64_t& value, int base) { return StrictInt64(text, value, base); }

bool ParseUInt64(std::string_view text, uint64_t& value, int base) {
  const std::string t(Trim(text));
  // strtoull accepts a minus sign and wraps the result, so -1 would read as 18446744073709551615.
  if (t.empty() || t[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull_l(t.c_str(), &end, base, CLocale());
  if (end != t.c_str() + t.size() || errno == ERANGE || errno == EINVAL) return false;
  value = v;
  return true;
}

bool ParseInt32(std::string_view text, int32_t& value, int base) {
  int64_t v = 0;
  // Parsing at 64 bits first lets 2147483648 be seen as out of range instead of being cut to a
  // negative number.
  if (!ParseInt64(text, v, base) || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Does the same switch as LocaleScope for callers elsewhere. It must be destroyed on the thread
// that built it, because the restore acts on the calling thread.
ScopedCLocale::ScopedCLocale() : m_Previous(uselocale(CLocale())) {}

ScopedCLocale::~ScopedCLocale() { uselocale(static_cast<locale_t>(m_Previous)); }

}  // namespace platform
