// The text kind and its text toolkit.
#include "ImageGraph/IFString.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Bytes.h"
#include "Platform/Numbers.h"
#include "Platform/Text.h"

namespace {

// Doubles as a marker and a limit: as a count it means "up to the terminator" in Set and Append,
// and every length stays below it, so the longest text has 0xFFFFFFFE characters.
constexpr uint32_t kWhole = 0xFFFFFFFFu;

// Opening and closing forms are not told apart, so any of the six ends what any other began: in
// <a" the enclosed part is a.
bool IsDelimiter(wchar_t c) {
  return c == L'"' || c == L'\'' || c == L'<' || c == L'>' || c == L'[' || c == L']';
}

// A zero-terminated malloc'd copy of n characters; null for n 0 or without memory.
wchar_t* CopyText(const wchar_t* source, size_t n) {
  // Callers rely on null for n 0: it keeps the rule that an empty string has a null text and
  // length 0.
  if (n == 0) return nullptr;
  auto* text = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
  if (!text) return nullptr;
  // A null source leaves the n characters unset; Copy and Append ask for such a buffer and fill it
  // before it becomes the text.
  if (source) std::wmemcpy(text, source, n);
  text[n] = L'\0';
  return text;
}

// There is no range check here: the caller must make sure that at + n does not pass the length.
bool Matches(const wchar_t* text, uint32_t at, const wchar_t* find, uint32_t n) {
  return std::wmemcmp(text + at, find, n) == 0;
}

}  // namespace

IFString::IFString() : IFData(DataType::String, L"String"), text(nullptr), length(0) {}

// Delegating first sets text to null, which matters because Copy ends in Set, and Set frees the
// old text.
IFString::IFString(const IFString& source) : IFString() { Copy(const_cast<IFString*>(&source)); }

IFString& IFString::operator=(const IFString& source) {
  Copy(const_cast<IFString*>(&source));
  return *this;
}

IFString::~IFString() {
  std::free(text);
  text = nullptr;
  length = 0;
}

// A string replaces the text and a look-up table is appended to it as a listing. Null empties the
// string and yields false, whereas an unsupported kind yields false and leaves the text alone.
bool IFString::Copy(IFData* source) {
  if (!source) {
    Set(nullptr, 0);
    return false;
  }
  if (auto* p = dynamic_cast<IFString*>(source)) {
    if (p != this) Set(p->text, p->length);
    return true;
  }
  if (auto* lut = dynamic_cast<IFLUT8*>(source)) {
    std::wstring listing;
    for (int i = 0; i < 256; ++i)
      listing += platform::FormatWide(L"A: %03d->%03d  R: %03d->%03d  G: %03d->%03d  B: %03d->%03d\r\n",
                                      i, lut->tableA[i], i, lut->tableR[i], i, lut->tableG[i], i,
                                      lut->tableB[i]);
    Append(listing.c_str(), static_cast<uint32_t>(listing.size()));
    return true;
  }
  return false;
}

// Writes a 32-bit count and then the characters as little-endian UTF-16. The count is in 16-bit
// units, not characters: where wchar_t has 32 bits, a character that needs a surrogate pair counts
// twice. An empty string writes just the count 0.
void IFString::Save(MemBlockDesc* block) {
  if (!block) return;
  std::vector<uint8_t> units;
  if (length) platform::AppendUtf16LE(units, std::wstring_view(text, length));
  block->Add(static_cast<uint32_t>(units.size() / 2));
  if (!units.empty()) block->Add(units.data(), static_cast<uint32_t>(units.size()));
}

// The text is emptied first, so a null block, a missing count or cut-off data all leave an empty
// string.
void IFString::Read(MemBlockDesc* block) {
  Set(nullptr, 0);
  if (!block) return;
  int64_t position = 0;
  uint32_t units = 0;
  if (!imagegraph::ReadValue(*block, position, units) || units == 0) return;
  const int64_t bytes = int64_t{units} * 2;
  // Checked before the buffer is allocated, as a damaged count of 0xFFFFFFFF would otherwise ask
  // for almost 8 GiB.
  if (imagegraph::Remaining(*block, position) < bytes) return;
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  if (!block->Read(raw.data(), position, static_cast<uint32_t>(bytes))) return;
  const std::wstring wide = platform::Utf16LEToWide(raw.data(), raw.size());
  if (wide.size() < kWhole) Set(wide.data(), static_cast<uint32_t>(wide.size()));
}

void IFString::PrintOut() {
  const std::string utf8 = length ? platform::WideToUtf8(std::wstring_view(text, length)) : std::string();
  imagegraph::Out("IFString Dump: %s\n", utf8.c_str());
}

// Wraps the characters in a temporary string and hands over to the overload below. An empty source
// is refused, since from can never lie inside it.
bool IFString::Copy(uint32_t at, const wchar_t* source, uint32_t from, uint32_t count) {
  if (!source) return false;
  const size_t n = std::wcslen(source);
  if (n >= kWhole || from >= n) return false;
  IFString whole;
  whole.Set(source, static_cast<uint32_t>(n));
  return Copy(at, whole, from, count);
}

// Overwrites from position at and grows the text when needed, but never shortens it. Example:
// "abc" with at 5 and source "xy" gives end 7, a new buffer of 7 characters and the text "abc
// xy".
bool IFString::Copy(uint32_t at, IFString& source, uint32_t from, uint32_t count) {
  if (from >= source.length) return false;
  // Compared by subtraction because from + count could wrap around, for instance with count
  // kWhole.
  if (count > source.length - from) count = source.length - from;
  const uint64_t end = uint64_t{at} + count;
  if (end >= kWhole) return false;
  const uint32_t newLength = end > length ? static_cast<uint32_t>(end) : length;
  wchar_t* target = text;
  if (newLength > length) {
    target = CopyText(nullptr, newLength);
    if (!target) return false;
    if (length) std::wmemcpy(target, text, length);
    // Characters between the old end and `at` would otherwise be undefined.
    for (uint32_t i = length; i < at; ++i) target[i] = L' ';
  }
  // memmove: the source may be this very string.
  if (count) std::memmove(target + at, source.text + from, size_t{count} * sizeof(wchar_t));
  // The old buffer is released only after the move, since source.text points into it when the
  // source is this string.
  if (target != text) {
    std::free(text);
    text = target;
    length = newLength;
  }
  return true;
}

// A count of 0 or kWhole takes everything up to the terminator; any other count is taken
// literally, zeros included. To empty the string, callers therefore pass null. Without memory the
// string ends up empty.
void IFString::Set(const wchar_t* source, uint32_t count) {
  wchar_t* fresh = nullptr;
  uint32_t n = 0;
  if (source) {
    size_t whole = count == 0 || count == kWhole ? std::wcslen(source) : count;
    if (whole >= kWhole) whole = kWhole - 1;
    n = static_cast<uint32_t>(whole);
    fresh = CopyText(source, n);
    if (!fresh) n = 0;
  }
  // Freed after the copy is made, so source may point into the present text.
  std::free(text);
  text = fresh;
  length = n;
}

// Counts are read as in Set. On a null or empty source, a result that would reach kWhole, or lack
// of memory, the text stays as it was.
void IFString::Append(const wchar_t* source, uint32_t count) {
  if (!source) return;
  const size_t n = count == 0 || count == kWhole ? std::wcslen(source) : count;
  if (n == 0) return;
  if (uint64_t{length} + n >= kWhole) return;
  wchar_t* fresh = CopyText(nullptr, length + n);
  if (!fresh) return;
  if (length) std::wmemcpy(fresh, text, length);
  std::wmemcpy(fresh + length, source, n);
  std::free(text);
  text = fresh;
  length += static_cast<uint32_t>(n);
}

// Hands out the internal buffer, not a copy: it is null for an empty string and becomes invalid
// once a method replaces the text.
wchar_t* IFString::Get() { return text; }
uint32_t IFString::GetLength() { return length; }

bool IFString::Replace(wchar_t a, wchar_t b) {
  if (!text) return false;
  bool any = false;
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == a) {
      text[i] = b;
      any = true;
    }
  }
  return any;
}

bool IFString::Replace(const wchar_t* find, const wchar_t* replacement) {
  if (!text || !find || !replacement) return false;
  const size_t n = std::wcslen(find);
  const size_t m = std::wcslen(replacement);
  if (n == 0 || n > length) return false;  // an empty search text would match everywhere
  const uint32_t fn = static_cast<uint32_t>(n);
  bool any = false;
  if (n == m) {
    for (uint32_t p = 0; p + fn <= length; ++p) {
      if (Matches(text, p, find, fn)) {
        std::wmemcpy(text + p, replacement, n);
        any = true;
      }
    }
    return any;
  }
  // The mark copied is where the stretch not yet taken over begins. Replacing "--" by "+" in
  // "a--b--c": the match at 1 adds "a+" and sets copied to 3, the match at 4 adds "b+" and sets it
  // to 6, and the tail "c" completes "a+b+c".
  std::wstring rebuilt;
  uint32_t copied = 0;
  for (uint32_t p = 0; p < length;) {
    if (p + fn <= length && Matches(text, p, find, fn)) {
      rebuilt.append(text + copied, p - copied);
      rebuilt.append(replacement, m);
      p += fn;
      copied = p;
      any = true;
    } else {
      ++p;
    }
  }
  if (!any) return false;
  rebuilt.append(text + copied, length - copied);
  if (rebuilt.size() >= kWhole) return false;
  if (rebuilt.empty()) {
    Set(nullptr, 0);
  } else {
    Set(rebuilt.data(), static_cast<uint32_t>(rebuilt.size()));
  }
  return true;
}

// Only shortens; an n at or above the length changes nothing. For 0 it goes through Set so that
// text becomes null, otherwise the buffer keeps its size and just gets an earlier terminator.
bool IFString::Truncate(uint32_t n) {
  if (n < length) {
    if (n == 0) {
      Set(nullptr, 0);
    } else {
      text[n] = L'\0';
      length = n;
    }
  }
  return true;
}

// Aligns to the right by putting spaces in front: "42" with width 5 becomes three spaces and "42".
// A source at least as long as width is taken whole, not cut.
bool IFString::String(IFString& source, uint32_t width) {
  if (&source == this) {
    IFString copy(source);
    return String(copy, width);
  }
  if (source.length >= width) {
    Set(source.text, source.length);
    return true;
  }
  std::wstring aligned(width - source.length, L' ');
  if (source.length) aligned.append(source.text, source.length);
  Set(aligned.data(), static_cast<uint32_t>(aligned.size()));
  return true;
}

// With digits above 0 the number is padded with leading zeros, and a minus sign uses up one place:
// -5 with 3 digits gives "-05". The limit of 4096 also keeps the cast to int from turning
// negative.
bool IFString::Integer(const int64_t& number, uint32_t digits) {
  const std::wstring formatted =
      digits > 0 ? platform::FormatWide(L"%0*lld", static_cast<int>(digits > 4096 ? 4096 : digits),
                                        static_cast<long long>(number))
                 : platform::FormatWide(L"%lld", static_cast<long long>(number));
  Set(formatted.data(), static_cast<uint32_t>(formatted.size()));
  return true;
}

bool IFString::Float(const double& number) {
  const std::wstring formatted = platform::FormatWide(L"%f", number);
  Set(formatted.data(), static_cast<uint32_t>(formatted.size()));
  return true;
}

int32_t IFString::FindLeft(wchar_t c, int32_t start) {
  if (!text) return -1;
  if (start < 0) start = 0;
  for (uint32_t p = static_cast<uint32_t>(start); p < length; ++p)
    if (text[p] == c) return static_cast<int32_t>(p);
  return -1;
}

// The length check keeps the subtraction for last from wrapping; last is the final position where
// find still fits, 3 for length 5 and two characters. An empty find matches right at the start
// position.
int32_t IFString::FindLeft(const wchar_t* find, int32_t start) {
  if (!text || !find) return -1;
  const size_t n = std::wcslen(find);
  if (n > length) return -1;
  const uint32_t last = length - static_cast<uint32_t>(n);
  const uint32_t from = start < 0 ? 0u : static_cast<uint32_t>(start);
  for (uint32_t p = from; p <= last; ++p)
    if (Matches(text, p, find, static_cast<uint32_t>(n))) return static_cast<int32_t>(p);
  return -1;
}

int32_t IFString::FindRight(wchar_t c, int32_t start) {
  if (!text || length == 0) return -1;
  // A signed 64-bit position lets the loop run below 0 and stop, which an unsigned one could not.
  int64_t p = start < 0 || static_cast<uint32_t>(start) >= length ? int64_t{length} - 1 : start;
  for (; p >= 0; --p)
    if (text[p] == c) return static_cast<int32_t>(p);
  return -1;
}

// The start is the highest position at which a match may begin. In "abcabc", searching "abc" from
// 2 returns 0, and from -1 returns 3.
int32_t IFString::FindRight(const wchar_t* find, int32_t start) {
  if (!text || !find) return -1;
  const size_t n = std::wcslen(find);
  if (n > length) return -1;
  const int64_t last = int64_t{length} - static_cast<int64_t>(n);
  int64_t p = start >= 0 && start < last ? start : last;
  for (; p >= 0; --p)
    if (Matches(text, static_cast<uint32_t>(p), find, static_cast<uint32_t>(n))) return static_cast<int32_t>(p);
  return -1;
}

// Returns the position of the opening brace and stores the tag with both braces: "x{ab}" gives 1
// and "{ab}". The tag must be a different object, because it is emptied before the search.
int32_t IFString::FindTag(IFString& tag, int32_t start) {
  tag.Set(nullptr, 0);
  if (!text) return -1;
  if (start < 0) start = 0;
  if (static_cast<uint32_t>(start) >= length) return -1;
  for (uint32_t p = static_cast<uint32_t>(start); p < length; ++p) {
    if (text[p] != L'{') continue;
    if (p + 1 < length && text[p + 1] == L'{') {
      ++p;  // "{{" is no tag; go on behind the pair
      continue;
    }
    for (uint32_t q = p + 1; q < length; ++q) {
      if (text[q] == L'}') {
        tag.Set(text + p, q - p + 1);
        return static_cast<int32_t>(p);
      }
    }
    // With no closing brace behind this position there is none for a later tag either, so the
    // search can end.
    return -1;
  }
  return -1;
}

// Returns the position behind the closing delimiter, ready to be the next start. In a="x" b="y"
// the first call gives x and 5, the second from 5 gives y and 11, the third -1.
int32_t IFString::FindSubString(IFString& part, int32_t start) {
  part.Set(nullptr, 0);
  if (!text) return -1;
  if (start < 0) start = 0;
  uint32_t p = static_cast<uint32_t>(start);
  while (p < length && !IsDelimiter(text[p])) ++p;
  if (p >= length) return -1;
  const uint32_t open = p++;
  while (p < length && !IsDelimiter(text[p])) ++p;
  // An empty pair must not reach Set, where count 0 would mean the rest of the text. An unclosed
  // part is still stored, although the result is then -1.
  if (p > open + 1) part.Set(text + open + 1, p - open - 1);
  if (p >= length) return -1;
  return static_cast<int32_t>(p + 1);
}

// Each delimiter toggles between outside and inside and is itself dropped: a<b>c leaves "ac" and
// returns 2.
int32_t IFString::RemoveSubStrings(IFString& rest, int32_t start) {
  // Works on a copy here, because emptying rest would wipe the text about to be scanned.
  if (&rest == this) {
    IFString copy(*this);
    return copy.RemoveSubStrings(rest, start);
  }
  rest.Set(nullptr, 0);
  if (!text || start < 0 || static_cast<uint32_t>(start) >= length) return 0;
  std::wstring outside;
  bool inside = false;
  for (uint32_t p = static_cast<uint32_t>(start); p < length; ++p) {
    if (IsDelimiter(text[p])) {
      inside = !inside;
    } else if (!inside) {
      outside.push_back(text[p]);
    }
  }
  if (!outside.empty()) rest.Set(outside.data(), static_cast<uint32_t>(outside.size()));
  return static_cast<int32_t>(rest.length);
}
