// The INI reader of the laser scanner's Ethernet settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tarvencalib {

// Settings by key (bytes as in the file); keys are case-sensitive.
using IniSettings = std::map<std::string, std::string>;

// Reads the settings of an INI file line by line (LF or CR LF line ends):
//  - blanks are space, form feed, tab and vertical tab (for values also CR and LF);
//  - lines of blanks only, and lines whose first non-blank is '#' or ';', are skipped;
//  - the key runs from the first non-blank to the first '=' (or the line end), trailing
//    blanks removed; a line with an empty key is skipped;
//  - the value runs from the first non-blank after '=' to the last non-blank; a line
//    without '=' is its own key and value; nothing after '=' gives an empty value;
//  - a later line replaces the value of an earlier one with the same key; there are no
//    group headers ("[Scanner]" is a key).
// False when the file does not open or is larger than maxBytes.
bool ReadIniFile(const wchar_t* path, IniSettings& settings, uint64_t maxBytes = 1u << 24);
// The same rules over text already in memory.
void ParseIniText(const std::string& text, IniSettings& settings);

// The text up to the first blank.
std::string FirstWord(const std::string& value);
// INI text as wide text: UTF-8, with each byte that is not part of a UTF-8 sequence read as
// Windows-1252 (the code page such files were written in).
std::wstring IniText(const std::string& bytes);
// The whole text is a decimal number (an optional '+', digits) within 32 bits.
bool ParseWholeUnsigned(const std::string& text, uint32_t& value);

} // namespace tarvencalib
