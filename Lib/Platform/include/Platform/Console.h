#pragma once
// The process's standard output stream.
#include "Platform/PlatformExport.h"

namespace platform {

// Makes the open file descriptor `fd` the process's standard output for good (dup2 onto 1)
// and the C runtime's stdout unbuffered, so that every line printed reaches it at once. What
// stdout held back is flushed to its old target first. A descriptor that is not open for
// writing changes nothing (false). Changes process-wide state: call it at start-up.
PLATFORM_EXPORT bool RedirectStandardOutput(int fd);

}  // namespace platform
