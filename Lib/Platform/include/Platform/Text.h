#pragma once
// Text codec: UTF-8, wide (wchar_t, UTF-32 here), UTF-16 (char16_t) and UTF-16LE bytes, plus
// Windows-1252. Every decoder replaces invalid input by U+FFFD: one U+FFFD per maximal
// ill-formed subsequence of UTF-8 (the same rule as Python's "replace" error handler), one per
// unpaired surrogate, one per wide value above U+10FFFF or in the surrogate range.
// All functions are pure and thread-safe; none throws except std::bad_alloc.
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

PLATFORM_EXPORT std::wstring Utf8ToWide(std::string_view utf8);
PLATFORM_EXPORT std::string WideToUtf8(std::wstring_view wide);

// File names and other bytes of the system (Linux names are bytes, not always UTF-8): the
// same as above for well-formed UTF-8, but every byte that is not part of a well-formed
// sequence becomes its own code point U+DC80 .. U+DCFF (a lone surrogate, which no decoded
// UTF-8 ever yields) and goes back to the same byte, so a name survives the round trip
// exactly. Other lone surrogates and values above U+10FFFF become U+FFFD as in WideToUtf8.
inline constexpr char32_t kEscapedByteBase = 0xDC00;
PLATFORM_EXPORT std::wstring Utf8ToWideKeepingBytes(std::string_view bytes);
PLATFORM_EXPORT std::string WideToUtf8KeepingBytes(std::wstring_view wide);

PLATFORM_EXPORT std::u16string WideToUtf16(std::wstring_view wide);
PLATFORM_EXPORT std::wstring Utf16ToWide(std::u16string_view utf16);

PLATFORM_EXPORT std::u16string Utf8ToUtf16(std::string_view utf8);
PLATFORM_EXPORT std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-16LE as bytes (files and records that store 2-byte units). The encoder writes no BOM
// and no terminator. The decoder reads byteCount / 2 units; an odd trailing byte becomes one
// U+FFFD. A leading BOM is kept as U+FEFF (the caller decides what a BOM means).
PLATFORM_EXPORT std::vector<uint8_t> WideToUtf16LE(std::wstring_view wide);
PLATFORM_EXPORT void AppendUtf16LE(std::vector<uint8_t>& out, std::wstring_view wide);
PLATFORM_EXPORT std::wstring Utf16LEToWide(const void* data, size_t byteCount);

// Length in units of a zero-terminated UTF-16 string (wcslen for char16_t); 0 for null.
PLATFORM_EXPORT size_t Utf16Length(const char16_t* text);

// Windows-1252 ("ANSI" code page of western Windows). The five undefined bytes 0x81, 0x8D,
// 0x8F, 0x90, 0x9D map to the C1 controls of the same value, as Windows does. Encoding
// writes `replacement` for every character the code page lacks.
PLATFORM_EXPORT std::wstring Windows1252ToWide(std::string_view bytes);
PLATFORM_EXPORT std::string WideToWindows1252(std::wstring_view wide, char replacement = '?');

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values > U+10FFFF).
PLATFORM_EXPORT bool IsValidUtf8(std::string_view bytes);

// Case-insensitive comparison (like _wcsicmp / _stricmp): <0, 0, >0. The wide form folds
// with Unicode simple lower-case mapping; the narrow form folds ASCII letters only.
PLATFORM_EXPORT int CompareNoCase(std::wstring_view a, std::wstring_view b);
PLATFORM_EXPORT int CompareNoCase(std::string_view a, std::string_view b);

// Unicode simple case mapping of one wide character / whole string (towupper/towlower of a
// UTF-8 locale, independent of the process locale).
PLATFORM_EXPORT wchar_t ToLower(wchar_t c);
PLATFORM_EXPORT wchar_t ToUpper(wchar_t c);
PLATFORM_EXPORT std::wstring ToLower(std::wstring_view text);
PLATFORM_EXPORT std::wstring ToUpper(std::wstring_view text);

}  // namespace platform
