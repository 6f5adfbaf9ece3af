// ScanPrep's command line: keys ("laser=..."), switches ("mls") and the notify window
// ("hwnd<number>"), matched by content, never by position.
//
// Keys and "hwnd" count only at the start of an argument, and switches only as whole
// arguments, so that a path holding the letters of a key (".../Lorem ipsum/...") never
// decides which files are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The arguments as wide strings, without the program path.
struct ScanPrepCommandLine {
    std::vector<std::wstring> args;

    static ScanPrepCommandLine FromArgv(int argc, const char* const* argv);
};

// Exposure selection of the panorama steps: thirds of a stop, or one of the two marks.
using ExposureSelection = int32_t;
inline constexpr ExposureSelection ExposureHDR = INT32_MIN;
inline constexpr ExposureSelection ExposureLDR = INT32_MAX;

// The value of `key`: the first argument that starts with the key followed by a blank or
// "="; blanks and "=" after the key are skipped; a value enclosed in double quotes loses
// them. False when no argument carries the key.
bool FindArgument(const wchar_t* key, const ScanPrepCommandLine& commandLine, std::wstring& value);

// True when one argument is exactly `name`.
bool HasSwitch(const wchar_t* name, const ScanPrepCommandLine& commandLine);

// The arguments that are neither a key (as FindArgument takes it: laser, gear, calib, tpp,
// ev, pano, tpcout, exp, rem, and source, eq, rect of the "-singleimage" mode), nor
// "hwnd...", nor a switch (-singleimage, saltnpepper, mls, upscale, aae, colorize), in order.
// A misspelt switch ("MLS", "salt") would otherwise be ignored without a word.
std::vector<std::wstring> UnknownArguments(const ScanPrepCommandLine& commandLine);

// The notify window: the number after "hwnd" (leading blanks allowed, reading stops at the
// first non-digit) of the last argument that starts with "hwnd"; 0 when there is none.
uint32_t FindNotifyWindow(const ScanPrepCommandLine& commandLine);

// "ev": absent 0, "HDR" / "LDR" in any case the two marks, else the leading decimal integer
// (0 when there is none).
ExposureSelection ParseExposureSelection(const ScanPrepCommandLine& commandLine);
