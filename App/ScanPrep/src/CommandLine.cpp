/*
 * Turns the program's arguments into wide strings once, then answers questions about them by
 * scanning that list in order. Values come as one argument holding key, separator and value, such
 * as ev=2, while switches must equal the whole argument, and matching of both is case-sensitive.
 * The known names are listed separately from the lookups, so a new key or switch must also be
 * added there or it is reported as unknown.
 */
#include "ScanPrep/CommandLine.h"

#include "Platform/Paths.h"
#include "Platform/Text.h"

#include <algorithm>
#include <cwchar>

namespace {

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix, size_t length)
{
    return text.size() >= length && text.compare(0, length, prefix) == 0;
}

}  // namespace

ScanPrepCommandLine ScanPrepCommandLine::FromArgv(int argc, const char* const* argv)
{
    ScanPrepCommandLine cl;
    // Arguments carry paths: bytes that are not UTF-8 are kept, so such names open.
    for (int i = 1; i < argc; ++i)
        cl.args.push_back(platform::PathFromUtf8(argv[i] ? argv[i] : ""));
    return cl;
}

// The first argument that matches wins, and value is left untouched when none does. A key with a
// separator but nothing after it, such as ev=, still returns true with an empty value.
bool FindArgument(const wchar_t* key, const ScanPrepCommandLine& commandLine, std::wstring& value)
{
    const size_t keyLength = std::wcslen(key);
    if (keyLength == 0)
        return false;
    for (const std::wstring& arg : commandLine.args) {
        if (!StartsWith(arg, key, keyLength) || arg.size() == keyLength)
            continue;
        const wchar_t next = arg[keyLength];
        // Without this boundary a longer word would match: key ev would accept even=1.
        if (!IsBlank(next) && next != L'=')
            continue;
        size_t at = keyLength;
        while (at < arg.size() && (IsBlank(arg[at]) || arg[at] == L'='))
            ++at;
        value = arg.substr(at);
        // One outer pair of quotes is removed; the size test keeps a lone quote from counting as
        // both ends.
        if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

bool HasSwitch(const wchar_t* name, const ScanPrepCommandLine& commandLine)
{
    for (const std::wstring& arg : commandLine.args)
        if (arg == name)
            return true;
    return false;
}

std::vector<std::wstring> UnknownArguments(const ScanPrepCommandLine& commandLine)
{
    static const wchar_t* const keys[] = {L"laser", L"gear", L"calib", L"tpp",    L"ev", L"pano",
                                          L"tpcout", L"exp", L"rem",  L"source", L"eq", L"rect"};
    static const wchar_t* const switches[] = {L"-singleimage", L"saltnpepper", L"mls",
                                              L"upscale",      L"aae",         L"colorize"};
    std::vector<std::wstring> unknown;
    for (const std::wstring& arg : commandLine.args) {
        // No separator is asked for after hwnd, in step with FindNotifyWindow, which accepts
        // hwnd123 as well as hwnd 123.
        bool known = StartsWith(arg, L"hwnd", 4);
        for (const wchar_t* key : keys) {
            const size_t length = std::wcslen(key);
            known = known || (arg.size() > length && StartsWith(arg, key, length) &&
                              (IsBlank(arg[length]) || arg[length] == L'='));
        }
        for (const wchar_t* name : switches)
            known = known || arg == name;
        if (!known)
            unknown.push_back(arg);
    }
    return unknown;
}

uint32_t FindNotifyWindow(const ScanPrepCommandLine& commandLine)
{
    uint32_t window = 0;
    for (const std::wstring& arg : commandLine.args) {
        if (!StartsWith(arg, L"hwnd", 4))
            continue;
        size_t at = 4;
        while (at < arg.size() && IsBlank(arg[at]))
            ++at;
        uint64_t number = 0;
        for (; at < arg.size() && arg[at] >= L'0' && arg[at] <= L'9'; ++at) {
            number = number * 10 + static_cast<uint64_t>(arg[at] - L'0');
            // Resetting to 2^32 at each further digit keeps the product far below the 64-bit
            // limit, however long the number is.
            if (number > UINT32_MAX)
                number = UINT32_MAX + 1ull;  // saturates, like the C library's reading
        }
        // A later hwnd argument replaces an earlier one, even with 0 when it has no digits.
        window = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
    }
    return window;
}

ExposureSelection ParseExposureSelection(const ScanPrepCommandLine& commandLine)
{
    std::wstring ev;
    if (!FindArgument(L"ev", commandLine, ev))
        return 0;
    if (platform::CompareNoCase(ev, L"HDR") == 0)
        return ExposureHDR;
    if (platform::CompareNoCase(ev, L"LDR") == 0)
        return ExposureLDR;
    // Leading blanks, a sign, then digits; 0 when there are none. Out-of-range values
    // saturate.
    size_t at = 0;
    while (at < ev.size() && IsBlank(ev[at]))
        ++at;
    bool negative = false;
    if (at < ev.size() && (ev[at] == L'+' || ev[at] == L'-'))
        negative = ev[at++] == L'-';
    int64_t number = 0;
    // The cap is one above INT32_MAX so that -2147483648 stays reachable; without a minus sign the
    // same digits are lowered to 2147483647 below.
    for (; at < ev.size() && ev[at] >= L'0' && ev[at] <= L'9'; ++at)
        number = std::min<int64_t>(number * 10 + (ev[at] - L'0'), int64_t(INT32_MAX) + 1);
    if (negative)
        number = -number;
    if (number > INT32_MAX)
        number = INT32_MAX;
    return static_cast<ExposureSelection>(number);
}
