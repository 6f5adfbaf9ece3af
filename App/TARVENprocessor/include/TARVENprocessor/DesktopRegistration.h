// The batch file type with the desktop: a shared-mime-info type for "*.tpb" ("TARVENprocessor
// Batch") and a desktop entry that opens such files with the program, both for the user
// under $XDG_DATA_HOME (default ~/.local/share). The program registers them at every start;
// files are written only where their content differs, and the desktop's databases are
// updated (update-mime-database, update-desktop-database, when installed) only when a file
// changed or its database is missing, so a second start changes nothing.
#pragma once

#include <string>

inline constexpr const char* kBatchMimeType = "application/x-tarvenprocessor-batch";
inline constexpr const wchar_t* kDesktopEntryFile = L"VORLAK-TARVENprocessor.desktop";
inline constexpr const wchar_t* kMimePackageFile = L"VORLAK-TARVENprocessor.xml";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; empty without a home.
std::wstring UserDataFolder();

// The desktop entry that starts `program` with one file.
std::string DesktopEntryText(const std::wstring& program);
// The shared-mime-info package of the batch type.
std::string MimePackageText();
// One argument of a desktop entry's Exec line: quoted, with the characters the quoting and
// the entry's string escapes reserve escaped.
std::string QuoteExecArgument(const std::string& argument);

// What one registration did.
struct DesktopRegistrationResult {
    bool ok = true;               // both files are in place with the right content
    bool changed = false;         // a file was written
    bool mimeUpdated = false;     // update-mime-database ran and succeeded
    bool desktopUpdated = false;  // update-desktop-database ran and succeeded
    std::string error;            // why not ok
};

// Registers the batch type under `dataFolder` for `program` (an absolute path). Missing
// database tools are no error.
DesktopRegistrationResult RegisterBatchFileType(const std::wstring& dataFolder, const std::wstring& program);
