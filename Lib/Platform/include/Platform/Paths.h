#pragma once
// Path text helpers. Paths read from files or written by Windows programs may separate with
// '\' or '/'; these functions read both and write '/'. Wide paths become UTF-8 for the system
// calls. Pure functions, thread-safe. Each exists for wide and for narrow (UTF-8) text.
#include "Platform/PlatformExport.h"

#include <string>
#include <string_view>

namespace platform {

inline constexpr bool IsPathSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// '\' -> '/'. Nothing else changes.
PLATFORM_EXPORT std::wstring NormalizeSeparators(std::wstring_view path);
PLATFORM_EXPORT std::string NormalizeSeparators(std::string_view path);

// The UTF-8 path for a system call: separators normalised, wide text encoded as UTF-8.
// Names are bytes on Linux: a byte that is not UTF-8 travels in wide text as its own code
// point (Utf8ToWideKeepingBytes) and comes back here as the same byte, so every name that
// PathFromUtf8 gave (a folder listing, an argument) opens again.
PLATFORM_EXPORT std::string PathToUtf8(std::wstring_view path);
PLATFORM_EXPORT std::string PathToUtf8(std::string_view path);
// The other way: a name from the system as wide text, reversibly (see above).
PLATFORM_EXPORT std::wstring PathFromUtf8(std::string_view path);

// The part after the last separator ("c.txt" of "a/b\\c.txt"); the whole path without one.
PLATFORM_EXPORT std::wstring FileNameOf(std::wstring_view path);
PLATFORM_EXPORT std::string FileNameOf(std::string_view path);

// Everything before the last separator, normalised ("a/b" of "a/b\\c.txt"); "" without a
// separator; "/" for a file in the root.
PLATFORM_EXPORT std::wstring FolderOf(std::wstring_view path);
PLATFORM_EXPORT std::string FolderOf(std::string_view path);

// The extension of the file name with its dot (".txt"); "" when the name has no dot (a
// leading dot of a name like ".profile" does not count) or the dot is in a folder name.
PLATFORM_EXPORT std::wstring ExtensionOf(std::wstring_view path);
PLATFORM_EXPORT std::string ExtensionOf(std::string_view path);

// The path with the extension replaced (`extension` with its dot, or "" to remove it).
PLATFORM_EXPORT std::wstring ReplaceExtension(std::wstring_view path, std::wstring_view extension);
PLATFORM_EXPORT std::string ReplaceExtension(std::string_view path, std::string_view extension);

// folder + '/' + name, normalised; no doubled separator; `name` alone when `folder` is
// empty; `name` when it is absolute already.
PLATFORM_EXPORT std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);
PLATFORM_EXPORT std::string JoinPath(std::string_view folder, std::string_view name);

// True for paths starting with a separator (after normalisation).
PLATFORM_EXPORT bool IsAbsolutePath(std::wstring_view path);
PLATFORM_EXPORT bool IsAbsolutePath(std::string_view path);

// Windows wildcard match of a file name ('*' any run, '?' one character), as file search
// did ("*.*" matches every name, with or without a dot); caseInsensitive folds with ToLower.
PLATFORM_EXPORT bool MatchWildcard(std::wstring_view name, std::wstring_view pattern,
                                   bool caseInsensitive = true);

}  // namespace platform
