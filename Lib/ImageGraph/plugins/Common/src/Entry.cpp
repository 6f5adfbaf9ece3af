#include "PluginCommon/Entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace igplugin {

void RedirectStandardOutput(int handle) {
  if (handle < 0) return;
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return;  // not an open descriptor
  const int mode = flags & O_ACCMODE;
  if (mode != O_WRONLY && mode != O_RDWR) return;
  std::fflush(stdout);
  if (handle != STDOUT_FILENO && dup2(handle, STDOUT_FILENO) < 0) return;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace igplugin
