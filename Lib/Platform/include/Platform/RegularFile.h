#pragma once
// One opening rule for every file a user names as input (projects, graphs, batch files, head
// scripts, images, recordings): it must be a regular file (or a link to one). The file is
// opened without blocking, so a named pipe, a device or a socket given by mistake is refused at
// once instead of hanging the program or feeding it endless data; what was opened is then
// checked with fstat, so the file cannot be swapped between the check and the open.
//
// On refusal errno tells why: ENOENT (missing), EACCES (no right to read), EISDIR (a folder),
// ENXIO (a pipe, device or socket), or what open reported. DescribeOpenError turns it into a
// short English reason for messages.
#include "Platform/PlatformExport.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A descriptor (O_RDONLY, close-on-exec, blocking again after the check), or -1.
PLATFORM_EXPORT int OpenRegularFileDescriptor(std::wstring_view path);
PLATFORM_EXPORT int OpenRegularFileDescriptor(std::string_view path);

// A stream for reading ("rb"), or null.
PLATFORM_EXPORT FILE* OpenRegularFile(std::wstring_view path);
PLATFORM_EXPORT FILE* OpenRegularFile(std::string_view path);

// Reads a regular file whole. False (out cleared, errno set) when it cannot be opened under
// the rule above, when it is larger than maxBytes (EFBIG; nothing is read), or on a read error.
// The size is taken from the open file, so a file that claims more than it holds is never
// allocated for in advance.
PLATFORM_EXPORT bool ReadRegularFile(std::wstring_view path, std::vector<uint8_t>& out,
                                     uint64_t maxBytes = UINT64_MAX);
PLATFORM_EXPORT bool ReadRegularFile(std::string_view path, std::vector<uint8_t>& out,
                                     uint64_t maxBytes = UINT64_MAX);

// "it does not exist", "it is a folder", "it is not a regular file (a pipe, device or
// socket)", "it is larger than ...", "permission denied", or strerror's text.
PLATFORM_EXPORT std::string DescribeOpenError(int error);

}  // namespace platform
