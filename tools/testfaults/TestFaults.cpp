#include "TestFaults/TestFaults.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_DriveFull{false};

}  // namespace

void testfaults::SetDriveFull(bool full)
{
    g_DriveFull = full;
}

// Visible from the program, so that the libraries' calls reach it (the build hides symbols
// by default).
extern "C" __attribute__((visibility("default"))) int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (g_DriveFull) {
        errno = ENOSPC;
        return -1;
    }
    using Call = int (*)(int, int, off_t, off_t);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fallocate"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, mode, offset, length);
}
