#include "ShotConverter/Options.h"

#include <climits>
#include <cmath>
#include <cwchar>

#include "Platform/Numbers.h"
#include "ShotConverter/Console.h"

namespace {

bool Equal(const wchar_t* a, const wchar_t* b) { return a && b && std::wcscmp(a, b) == 0; }

}  // namespace

double ReadNumber(const wchar_t* text) { return text ? platform::WideToDouble(text) : 0.0; }

int ReadInteger(const wchar_t* text) {
  if (!text) return 0;
  const wchar_t* p = text;
  while (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\r' || *p == L'\v' || *p == L'\f') ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  long long value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    value = value * 10 + (*p - L'0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool HasElement(const wchar_t* text, wchar_t** arguments, int count) {
  return FindElement(text, arguments, count) >= 0;
}

int FindElement(const wchar_t* text, wchar_t** arguments, int count) {
  for (int i = 0; i < count; ++i)
    if (Equal(arguments[i], text)) return i;
  return -1;
}

wchar_t* GetOptionValue(const wchar_t* option, wchar_t** arguments, int count) {
  for (int i = 0; i + 1 < count; ++i)
    if (Equal(arguments[i], option)) return arguments[i + 1];
  return nullptr;
}

std::vector<wchar_t*> GetOptionValues(const wchar_t* option, wchar_t** arguments, int count) {
  std::vector<wchar_t*> values;
  for (int i = 0; i + 1 < count; ++i)
    if (Equal(arguments[i], option)) values.push_back(arguments[i + 1]);
  return values;
}

std::vector<double> GetExposureTimes(wchar_t** arguments, int count) {
  std::vector<double> times;
  for (wchar_t* value : GetOptionValues(L"-t", arguments, count)) {
    const double t = ReadNumber(value);
    if (t == 0.0) break;
    times.push_back(t);
  }
  return times;
}

const wchar_t* FindBadExposureTime(wchar_t** arguments, int count) {
  for (wchar_t* value : GetOptionValues(L"-t", arguments, count)) {
    const double t = ReadNumber(value);
    if (t == 0.0) break;
    if (!(t > 0.0) || !std::isfinite(t)) return value;
  }
  return nullptr;
}

bool CheckSeriesCounts(size_t images, size_t times, bool matchCounts, wchar_t** arguments, int count) {
  if (matchCounts && times < images) {
    Say("Too few exposure time values.\n");
    ReportError("Too few exposure time values: %zu photos (-i), %zu exposure times (-t; a time that reads as 0 "
                "ends the list).",
                images, times);
    return false;
  }
  if (matchCounts && times > images) {
    Say("Too few image files values.\n");
    ReportError("Too few image files values: %zu exposure times (-t), %zu photos (-i).", times, images);
    return false;
  }
  if (const wchar_t* bad = FindBadExposureTime(arguments, count)) {
    Say("Invalid exposure time %s.\n", Utf8(bad).c_str());
    ReportError("Invalid exposure time %s: exposure times are positive numbers of milliseconds.", Utf8(bad).c_str());
    return false;
  }
  if (images < 2) {
    Say("Too few images.\n");
    if (images == 0) {
      ReportError("No photos given: name them with -i.");
      return false;
    }
  }
  return true;
}

namespace {

// How many values follow an option of the program (the element after it, four for "-win").
int ValuesOf(const wchar_t* option) {
  static const wchar_t* const kOneValue[] = {L"-i",     L"-o",   L"-tmc",  L"-t",    L"-scale", L"-vig",
                                             L"-vigout", L"-exr", L"-tiff16", L"-tiff", L"-minE", L"-maxE",
                                             L"-midE"};
  for (const wchar_t* name : kOneValue)
    if (Equal(option, name)) return 1;
  return Equal(option, L"-win") ? 4 : 0;
}

// A word that starts with "-" (and has more after it) is an option, known or not.
bool IsOptionWord(const wchar_t* element) { return element && element[0] == L'-' && element[1] != 0; }

}  // namespace

std::vector<wchar_t*> PositionalElements(const wchar_t* command, wchar_t** arguments, int count) {
  std::vector<wchar_t*> found;
  const int at = FindElement(command, arguments, count);
  if (at < 0) return found;
  for (int k = at + 1; k < count; ++k) {
    if (IsOptionWord(arguments[k])) {
      k += ValuesOf(arguments[k]);  // its values are no paths either
      continue;
    }
    found.push_back(arguments[k]);
  }
  return found;
}

void ApplyPositionalPaths(const wchar_t* command, wchar_t** arguments, int count,
                          wchar_t*& input, wchar_t** output) {
  const int at = FindElement(command, arguments, count);
  // The commands of two paths take them from two elements at least; a command of one path
  // ("-target", "-vignette") from a lone element as well: "-target photo.jpg" searches the
  // photo (or says that it does not exist) instead of asking for one.
  if (at < 0 || (output && at + 2 >= count)) return;
  // Option words and their values are never positional paths: in ("-small", "-orientation90",
  // a, b) a is the source and b the target, and in ("-small", "-i", x) nothing is the target
  // (x would become its own preview).
  const std::vector<wchar_t*> paths = PositionalElements(command, arguments, count);
  if (!input && !paths.empty()) input = paths[0];
  if (output && !*output && paths.size() > 1) *output = paths[1];
}

double GetNumericOption(const wchar_t* name, wchar_t** arguments, int count, double fallback) {
  wchar_t option[128];
  std::swprintf(option, 128, L"-%ls", name);
  for (int i = 0; i + 1 < count; ++i)
    if (Equal(arguments[i], option)) return ReadNumber(arguments[i + 1]);
  return fallback;
}

void StripQuotes(wchar_t* text) {
  if (!text) return;
  const size_t length = std::wcslen(text);
  if (length < 2 || text[0] != L'"' || text[length - 1] != L'"') return;
  std::wmemmove(text, text + 1, length - 2);
  text[length - 2] = L'\0';
}

int ParseOrientation(wchar_t** arguments, int count) {
  int code = 0;
  for (int i = 0; i < count; ++i) {
    if (Equal(arguments[i], L"-orientation0")) code = 0;
    else if (Equal(arguments[i], L"-orientation90")) code = 1;
    else if (Equal(arguments[i], L"-orientation180")) code = 2;
    else if (Equal(arguments[i], L"-orientation270")) code = 3;
  }
  return code;
}
