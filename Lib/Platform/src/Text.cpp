/*
 * Converts text between UTF-8, UTF-16, Windows-1252 and wide strings holding one code point per
 * wchar_t, and adds case mapping and case-blind comparison. The UTF conversions are built from a
 * few decoders and encoders: a decoder turns input into code points, and an encoder or a push_back
 * writes them to the result. Ill-formed input does not stop a conversion; it becomes
 * kReplacementChar, except in the KeepingBytes pair, which carries bad bytes through wide text as
 * escapes so that they can be written back. The case functions work one character at a time, so a
 * string keeps its length.
 */
#include "Platform/Text.h"

#include "Locale.h"

#include <locale.h>
#include <wctype.h>

namespace platform {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes the UTF-8 sequence at `p`; advances `i` past it (a maximal ill-formed subpart on
// error) and returns the code point or U+FFFD.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and fail
  // the range tests below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. Like stray
  // continuation bytes and 0xF5 and above, they fall to the last branch and use up one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // The narrowed second byte rejects overlong forms (below U+0800) after 0xE0 and surrogates
    // (U+D800 to U+DFFF) after 0xED.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    // Likewise, 0xF0 must reach at least U+10000, and 0xF4 must not pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacementChar;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacementChar;
    const unsigned char b = byte(i);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, so the next call starts on it: C3 41 gives U+FFFD and
    // then 'A'.
    if (b < l || b > h) return kReplacementChar;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

// Appends one to four bytes. Surrogates and values above kMaxCodePoint are replaced first, so what
// is appended is always well-formed.
void EncodeUtf8(char32_t c, std::string& out) {
  if (c > kMaxCodePoint || IsSurrogate(c)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Calls `put` once, or twice with high then low surrogate: U+1F600 less 0x10000 is 0xF600, which
// gives D83D and DE00.
template <class Out>
void EncodeUtf16(char32_t c, Out&& put) {
  if (c > kMaxCodePoint || IsSurrogate(c)) c = kReplacementChar;
  if (c < 0x10000) {
    put(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    put(static_cast<char16_t>(0xD800 + (c >> 10)));
    put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes UTF-16 units given by `unit(k)`, k < n, calling `put` per code point.
template <class Unit, class Put>
void DecodeUtf16(size_t n, Unit&& unit, Put&& put) {
  for (size_t i = 0; i < n;) {
    const char16_t u = unit(i++);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i < n) {
        // The unit is only peeked at. If it is no low surrogate, it stays for the next round and
        // is decoded in its own right.
        const char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          ++i;
          // Reverses the split in EncodeUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      put(kReplacementChar);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put(kReplacementChar);
    } else {
      put(u);
    }
  }
}

char32_t CleanWide(wchar_t w) {
  const auto c = static_cast<char32_t>(w);
  return (c > kMaxCodePoint || IsSurrogate(c)) ? kReplacementChar : c;
}

// Windows-1252 bytes 0x80..0x9F.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

locale_t Utf8Locale() { return Utf8CLocale(); }

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  // Enough for any input, since each decoding step uses at least one byte and yields one
  // character.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(utf8, i)));
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) EncodeUtf8(static_cast<char32_t>(w), out);
  return out;
}

std::wstring Utf8ToWideKeepingBytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    const char32_t c = DecodeUtf8(bytes, i);
    // A genuine U+FFFD is three bytes long; a replacement for bad input is not. The bad
    // sequence's first byte is kept as its escape; decoding goes on behind it (the bytes of
    // the sequence that follow are continuation bytes, which start nothing well-formed).
    if (c == kReplacementChar && !(i - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF)) {
      // Bad input always starts with a byte of 0x80 or more, so escapes lie in kEscapedByteBase +
      // 0x80 to + 0xFF, the range WideToUtf8KeepingBytes turns back into single bytes.
      out.push_back(static_cast<wchar_t>(kEscapedByteBase + static_cast<unsigned char>(bytes[start])));
      i = start + 1;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::string WideToUtf8KeepingBytes(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(w);
    if (c >= kEscapedByteBase + 0x80 && c <= kEscapedByteBase + 0xFF)
      out.push_back(static_cast<char>(c - kEscapedByteBase));
    else
      EncodeUtf8(c, out);
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view wide) {
  std::u16string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) EncodeUtf16(CleanWide(w), [&](char16_t u) { out.push_back(u); });
  return out;
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
  std::wstring out;
  out.reserve(utf16.size());
  DecodeUtf16(
      utf16.size(), [&](size_t k) { return utf16[k]; },
      [&](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();)
    EncodeUtf16(DecodeUtf8(utf8, i), [&](char16_t u) { out.push_back(u); });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  DecodeUtf16(
      utf16.size(), [&](size_t k) { return utf16[k]; }, [&](char32_t c) { EncodeUtf8(c, out); });
  return out;
}

void AppendUtf16LE(std::vector<uint8_t>& out, std::wstring_view wide) {
  // Two bytes per character is only an estimate; those above U+FFFF take four.
  out.reserve(out.size() + wide.size() * 2);
  for (wchar_t w : wide) {
    EncodeUtf16(CleanWide(w), [&](char16_t u) {
      out.push_back(static_cast<uint8_t>(u & 0xFF));
      out.push_back(static_cast<uint8_t>(u >> 8));
    });
  }
}

std::vector<uint8_t> WideToUtf16LE(std::wstring_view wide) {
  std::vector<uint8_t> out;
  AppendUtf16LE(out, wide);
  return out;
}

// Null data gives an empty string, and an odd last byte gives one replacement character after the
// decoded text.
std::wstring Utf16LEToWide(const void* data, size_t byteCount) {
  std::wstring out;
  if (!data) return out;
  const auto* b = static_cast<const uint8_t*>(data);
  const size_t units = byteCount / 2;
  out.reserve(units + 1);
  // Units are put together from single bytes, so the data needs no alignment and the machine's
  // byte order does not matter.
  DecodeUtf16(
      units, [&](size_t k) { return static_cast<char16_t>(b[2 * k] | (b[2 * k + 1] << 8)); },
      [&](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
  if (byteCount % 2) out.push_back(static_cast<wchar_t>(kReplacementChar));
  return out;
}

size_t Utf16Length(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

std::wstring Windows1252ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Outside 0x80 to 0x9F, the byte value is the code point itself.
    out.push_back(static_cast<wchar_t>(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b));
  }
  return out;
}

std::string WideToWindows1252(std::wstring_view wide, char replacement) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(w);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = replacement;
    for (int k = 0; k < 32; ++k) {
      // U+20AC is found at k = 0 and gives byte 0x80. Table entries equal to their own byte, such
      // as 0x81, also survive a round trip; U+0080 has no entry and becomes `replacement`.
      if (kCp1252High[k] == c) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    const char32_t c = DecodeUtf8(bytes, i);
    // A genuine U+FFFD is three bytes long; a replacement for bad input is not.
    if (c == kReplacementChar &&
        !(i - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF))
      return false;
  }
  return true;
}

wchar_t ToLower(wchar_t c) {
  const locale_t loc = Utf8Locale();
  // Without a locale, only ASCII letters are mapped.
  return loc ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc))
             : (c >= L'A' && c <= L'Z' ? c + 32 : c);
}

wchar_t ToUpper(wchar_t c) {
  const locale_t loc = Utf8Locale();
  return loc ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc))
             : (c >= L'a' && c <= L'z' ? c - 32 : c);
}

std::wstring ToLower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = ToLower(c);
  return out;
}

std::wstring ToUpper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = ToUpper(c);
  return out;
}

// Orders by the lower-case values of the first differing pair; if there is none, the shorter text
// comes first.
int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = ToLower(a[i]), y = ToLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Folds ASCII letters only, leaving the bytes of multibyte characters untouched. Comparing as
// unsigned puts those bytes after ASCII.
int CompareNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  };
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace platform
