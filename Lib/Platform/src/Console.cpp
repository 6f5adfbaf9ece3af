/*
 * Points the process's standard output at a writable descriptor: text already buffered is flushed
 * to the old destination before dup2 swaps it, and stdout is left unbuffered.
 */
#include "Platform/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

bool RedirectStandardOutput(int fd) {
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;  // not an open descriptor
  const int mode = flags & O_ACCMODE;
  if (mode != O_WRONLY && mode != O_RDWR) return false;
  std::fflush(stdout);
  if (fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) < 0) return false;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

}  // namespace platform
