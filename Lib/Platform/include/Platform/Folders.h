#pragma once
// Well-known folders. Results are absolute paths with '/' separators and no trailing
// separator ("/" only for the root). Thread-safe; environment changes are seen at each call.
#include "Platform/PlatformExport.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The user's documents folder: $XDG_DOCUMENTS_DIR when set and absolute, else the
// XDG_DOCUMENTS_DIR line of $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config) with $HOME
// expanded, else $HOME/Documents ($HOME from the password database when unset). The folder is
// not created. Empty when no home folder can be determined.
PLATFORM_EXPORT std::wstring DocumentsFolder();

// The temporary folder: $TMPDIR when set and not empty, else "/tmp".
PLATFORM_EXPORT std::wstring TempFolder();

// The running program's file (/proc/self/exe) and its folder. Empty when unreadable.
PLATFORM_EXPORT std::wstring ProgramPath();
PLATFORM_EXPORT std::wstring ProgramFolder();
PLATFORM_EXPORT std::string ProgramFolderUtf8();

// The file of the loaded module (program or shared object) that holds `address` (dladdr),
// like GetModuleFileName for a module handle; empty when unknown.
PLATFORM_EXPORT std::wstring ModulePathOf(const void* address);

// Creates the folder and any missing parents (mode 0777 less umask). True when it exists
// as a folder afterwards.
PLATFORM_EXPORT bool CreateFolders(std::wstring_view path);
PLATFORM_EXPORT bool CreateFolders(std::string_view path);

// Bytes available to the caller on the file system holding `path`; false when it fails.
PLATFORM_EXPORT bool FreeDiskSpace(std::wstring_view path, uint64_t& bytes);

// Makes a new private folder (mode 0700, unguessable name prefix + 6 characters) inside
// `parent` (TempFolder() when empty) and returns its path; empty on failure.
PLATFORM_EXPORT std::wstring MakeTempFolder(std::wstring_view prefix, std::wstring_view parent = {});

}  // namespace platform
