/*
 * Opens and reads files only when they are regular ones, so a pipe, device or folder gives an
 * error instead of a hang or endless data. The public functions turn the path into UTF-8 and go
 * through OpenChecked; ReadChecked then reads the content under a byte limit. Failures leave their
 * cause in errno, which DescribeOpenError puts into words, so cleanup must not overwrite it.
 */
#include "Platform/RegularFile.h"

#include "Platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

int OpenChecked(const std::string& path) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  // The type is checked on the open descriptor, so it holds for the very file that is read, even
  // if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = ENXIO;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    error = errno;
  if (error != 0) {
    close(fd);
    // close may change errno, so the cause is set after it.
    errno = error;
    return -1;
  }
  return fd;
}

bool ReadChecked(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  out.clear();
  const int fd = OpenChecked(path);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
    const int error = st.st_size > 0 ? EFBIG : errno;
    close(fd);
    errno = error;
    return false;
  }
  try {
    out.resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  // The file may shrink or grow while it is read: take what is there, never past maxBytes.
  size_t done = 0;
  int error = 0;
  for (;;) {
    if (done == out.size()) {
      // A full buffer at maxBytes leaves open whether the file ends there; one more byte proves
      // that it is too large.
      if (done >= maxBytes) {
        uint8_t probe;
        ssize_t n;
        while ((n = read(fd, &probe, 1)) < 0 && errno == EINTR) {
        }
        if (n > 0) error = EFBIG;
        break;
      }
      try {
        // A file of 100 bytes with a limit of 1000 fills its 100, grows the buffer to 1000, reads
        // 0 and is cut back to 100 at the end.
        out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(done * 2, 65536), maxBytes)));
      } catch (...) {
        error = ENOMEM;
        break;
      }
    }
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (error != 0) {
    close(fd);
    out.clear();
    errno = error;
    return false;
  }
  close(fd);
  out.resize(done);
  return true;
}

}  // namespace

int OpenRegularFileDescriptor(std::wstring_view path) { return OpenChecked(PathToUtf8(path)); }
int OpenRegularFileDescriptor(std::string_view path) { return OpenChecked(PathToUtf8(path)); }

FILE* OpenRegularFile(std::wstring_view path) { return OpenRegularFile(PathToUtf8(path)); }

FILE* OpenRegularFile(std::string_view path) {
  const int fd = OpenChecked(PathToUtf8(path));
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  // On success the FILE owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  if (!f) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

bool ReadRegularFile(std::wstring_view path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  return ReadChecked(PathToUtf8(path), out, maxBytes);
}

bool ReadRegularFile(std::string_view path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  return ReadChecked(PathToUtf8(path), out, maxBytes);
}

// ENXIO covers sockets because open itself reports it for them, and OpenChecked picks the same
// code for pipes and devices.
std::string DescribeOpenError(int error) {
  switch (error) {
    case ENOENT: return "it does not exist";
    case EISDIR: return "it is a folder";
    case ENXIO: return "it is not a regular file (a pipe, device or socket)";
    case EFBIG: return "it is larger than such a file can be";
    case EACCES: return "permission denied";
    default: return std::strerror(error);
  }
}

}  // namespace platform
