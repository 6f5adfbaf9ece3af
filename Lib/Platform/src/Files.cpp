#include "Platform/Files.h"

#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/Time.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// fopen's mode with "b"/"t" removed and "e" (close-on-exec) added.
std::string SystemMode(const char* mode) {
  std::string m;
  for (const char* p = mode ? mode : ""; *p; ++p)
    if (*p != 'b' && *p != 't' && *p != 'e') m.push_back(*p);
  return m + "e";
}

// pread until every byte is in; false on an error or at the end of the file.
bool ReadAt(int fd, uint64_t offset, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // beyond the end
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The process umask from /proc (setting it to read it would race with other threads).
mode_t CurrentUmask() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return 022;
  mode_t mask = 022;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    unsigned value = 0;
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  fclose(f);
  return mask;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The file that a plain write to `path` would reach: symbolic links are followed (relative
// ones from the link's own folder), so that replacing a linked file changes the file and keeps
// the link, as writing through the link would. A dangling link leads to the file it names;
// after 40 links (a loop) the path reached so far is taken.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
    const ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) break;  // unreadable, or changed meanwhile
    target.resize(static_cast<size_t>(n));
    if (target[0] != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = target;
  }
  return current;
}

// The temporary files that replaces have made and not yet renamed or removed, for the clean-up
// on a signal. Making, renaming and removing one happen under the lock, so the clean-up finds
// each either listed or gone. Never destroyed: a signal may come while the process exits.
struct PendingFiles {
  std::mutex lock;
  std::vector<std::string> paths;
  bool ending = false;  // the clean-up has run: no new temporary files
};

PendingFiles& Pending() {
  static PendingFiles* pending = new PendingFiles;
  return *pending;
}

// A private temporary file next to `target`: returns its fd and path, -1 on failure.
int MakeSibling(const std::string& target, std::string& tempPath) {
  std::string folder = FolderOf(std::string_view(target));
  std::string name = FileNameOf(std::string_view(target));
  tempPath = (folder.empty() ? std::string() : (folder == "/" ? folder : folder + "/")) + "." + name + ".XXXXXX";
  PendingFiles& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  if (pending.ending) {
    errno = EINTR;
    return -1;
  }
  // The list's room and the entry are made before the file, so that a failed allocation
  // cannot leave a file that nobody knows of.
  pending.paths.reserve(pending.paths.size() + 1);
  std::string listed = tempPath;
  const int fd = mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd >= 0) pending.paths.push_back(std::move(listed.assign(tempPath)));
  return fd;
}

// Ends the life of a temporary file: renamed over `target` when one is given, else (or when
// the rename fails) removed. True when the rename worked.
bool FinishSibling(const std::string& tempPath, const std::string* target) {
  PendingFiles& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  const bool renamed = target && rename(tempPath.c_str(), target->c_str()) == 0;
  if (!renamed) unlink(tempPath.c_str());
  auto& paths = pending.paths;
  const auto at = std::find(paths.begin(), paths.end(), tempPath);
  if (at != paths.end()) paths.erase(at);
  return renamed;
}

// What a write to `target` (links resolved) meets: 0 a regular file or nothing (replace it),
// 1 a device or named pipe (write into it), -1 a folder (no target).
int TargetKind(const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? -1 : 1;
}

// Opens a device or named pipe for writing, as a plain write would (a pipe waits for its
// reader).
int OpenInPlace(const std::string& target) {
  int fd;
  do {
    fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Permission bits the replacement gets: those of the old file, else 0666 less umask.
mode_t TargetMode(const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0666 & ~CurrentUmask();
}

// Whether a replacement must reach the disk before it is renamed over the target: only when
// it replaces data (the target exists). A crash may then leave the old or the new file, never
// an empty one; a new file costs nothing more than a plain write.
bool ReplacesData(const std::string& target) {
  struct stat st {};
  return stat(target.c_str(), &st) == 0;
}

bool SyncFolderOf(const std::string& target) {
  const std::string folder = FolderOf(std::string_view(target));
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  fsync(fd);
  close(fd);
  return true;
}

bool ReadAll(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return false;
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      close(fd);
      out.clear();
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return true;
}

bool Replace(const std::string& path, const void* data, size_t size) {
  const std::string target = ResolveLinks(path);
  const int kind = TargetKind(target);
  if (kind < 0) {
    errno = EISDIR;
    return false;
  }
  if (kind > 0) {
    const int fd = OpenInPlace(target);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, data, size);
    return (close(fd) == 0) && written;
  }
  std::string temp;
  const int fd = MakeSibling(target, temp);
  if (fd < 0) return false;
  const bool sync = ReplacesData(target);
  bool ok = WriteAll(fd, data, size) && fchmod(fd, TargetMode(target)) == 0 &&
            (!sync || fsync(fd) == 0);
  ok = (close(fd) == 0) && ok;
  if (!FinishSibling(temp, ok ? &target : nullptr)) return false;
  if (sync) SyncFolderOf(target);
  return true;
}

bool CanReplace(const std::string& path) {
  const std::string target = ResolveLinks(path);
  const int kind = TargetKind(target);
  if (kind != 0) return kind > 0 && access(target.c_str(), W_OK) == 0;
  // The folder must take the temporary file that the write makes: one is made and removed at
  // once (permission bits alone do not tell for a privileged user or a read-only mount).
  std::string probe;
  const int fd = MakeSibling(target, probe);
  if (fd < 0) return false;
  close(fd);
  FinishSibling(probe, nullptr);
  return true;
}

// The clean-up on a signal: the handler writes the signal number into the pipe, the thread
// reads it, removes the temporary files (holding the lock for good, so that no replace starts
// or finishes meanwhile) and raises the signal again with its default action.
int g_SignalPipe[2] = {-1, -1};

void OnEndingSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  ssize_t n;
  do {
    n = write(g_SignalPipe[1], &number, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
}

void RemoveUnfinishedFilesAndEnd() {
  unsigned char number = 0;
  for (;;) {
    const ssize_t n = read(g_SignalPipe[0], &number, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  PendingFiles& pending = Pending();
  pending.lock.lock();  // kept: the process ends below
  pending.ending = true;
  for (const std::string& temp : pending.paths) unlink(temp.c_str());
  pending.paths.clear();
  const int signal = number;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

FILE* OpenFile(std::string_view path, const char* mode) {
  return fopen(PathToUtf8(path).c_str(), SystemMode(mode).c_str());
}

FILE* OpenFile(std::wstring_view path, const char* mode) {
  return fopen(PathToUtf8(path).c_str(), SystemMode(mode).c_str());
}

bool ReadWholeFile(std::wstring_view path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  return ReadAll(PathToUtf8(path), out, maxBytes);
}

bool ReadWholeFile(std::string_view path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  return ReadAll(PathToUtf8(path), out, maxBytes);
}

bool ReplaceFile(std::wstring_view path, const void* data, size_t size) {
  return Replace(PathToUtf8(path), data, size);
}

bool ReplaceFile(std::string_view path, const void* data, size_t size) {
  return Replace(PathToUtf8(path), data, size);
}

bool CanReplaceFile(std::wstring_view path) { return CanReplace(PathToUtf8(path)); }

bool CanReplaceFile(std::string_view path) { return CanReplace(PathToUtf8(path)); }

bool RemoveUnfinishedFilesOnSignals() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    // The handler never waits: a full pipe already holds a signal for the thread.
    if (pipe2(g_SignalPipe, O_CLOEXEC) != 0 || fcntl(g_SignalPipe[1], F_SETFL, O_NONBLOCK) != 0) return;
    try {
      std::thread(RemoveUnfinishedFilesAndEnd).detach();
    } catch (...) {
      return;
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = OnEndingSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(signal, &action, nullptr);
    }
    installed = true;
  });
  return installed;
}

// ---------------------------------------------------------------------------------------------

AtomicFileWriter::AtomicFileWriter() = default;

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

FILE* AtomicFileWriter::Open(std::string_view targetPath) {
  Discard();
  m_Target = ResolveLinks(PathToUtf8(targetPath));
  const int kind = TargetKind(m_Target);
  if (kind < 0) {
    errno = EISDIR;
    return nullptr;
  }
  if (kind > 0) {
    const int fd = OpenInPlace(m_Target);
    if (fd < 0) return nullptr;
    m_Stream = fdopen(fd, "w");
    if (!m_Stream) close(fd);
    m_InPlace = m_Stream != nullptr;
    return m_Stream;
  }
  // The path is kept only once the temporary file exists (and the list of pending files with
  // it): Discard, which may run while an exception unwinds, then never allocates.
  std::string temp;
  const int fd = MakeSibling(m_Target, temp);
  if (fd < 0) return nullptr;
  m_TempPath.swap(temp);
  m_Stream = fdopen(fd, "w+");
  if (!m_Stream) {
    close(fd);
    Discard();
  }
  return m_Stream;
}

FILE* AtomicFileWriter::Open(std::wstring_view targetPath) {
  return Open(std::string_view(PathToUtf8(targetPath)));
}

bool AtomicFileWriter::Commit() {
  if (!m_Stream) return false;
  bool ok = fflush(m_Stream) == 0 && !ferror(m_Stream);
  if (m_InPlace) {
    ok = (fclose(m_Stream) == 0) && ok;
    m_Stream = nullptr;
    m_InPlace = false;
    return ok;
  }
  const int fd = fileno(m_Stream);
  const bool sync = ReplacesData(m_Target);
  ok = ok && fchmod(fd, TargetMode(m_Target)) == 0 && (!sync || fsync(fd) == 0);
  ok = (fclose(m_Stream) == 0) && ok;
  m_Stream = nullptr;
  ok = FinishSibling(m_TempPath, ok ? &m_Target : nullptr);
  m_TempPath.clear();  // renamed or removed: nothing is left for Discard
  // The folder's flush is best effort, as it is for ReplaceFile: one that cannot even be
  // tried for want of memory does not make the finished replace a failure.
  if (ok && sync) {
    try {
      SyncFolderOf(m_Target);
    } catch (const std::bad_alloc&) {
    }
  }
  return ok;
}

// Allocates nothing (it runs from the destructor, also while an exception unwinds): closing
// frees, and removing the temporary file takes only the lock of the pending list, which
// exists since the file was made.
void AtomicFileWriter::Discard() {
  if (m_Stream) {
    fclose(m_Stream);
    m_Stream = nullptr;
  }
  m_InPlace = false;
  if (!m_TempPath.empty()) {
    FinishSibling(m_TempPath, nullptr);
    m_TempPath.clear();
  }
}

// ---------------------------------------------------------------------------------------------

SwapFile::SwapFile() = default;

SwapFile::~SwapFile() { Close(); }

bool SwapFile::Create(std::wstring_view folder) {
  Close();
  const std::wstring base = folder.empty() ? TempFolder() : std::wstring(folder);
  std::string pattern = PathToUtf8(JoinPath(base, L"swap-XXXXXX"));
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  unlink(pattern.c_str());
  m_Fd = fd;
  return true;
}

bool SwapFile::Write(uint64_t offset, const void* data, size_t size) {
  if (m_Fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(m_Fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool SwapFile::Read(uint64_t offset, void* data, size_t size) const {
  return m_Fd >= 0 && ReadAt(m_Fd, offset, data, size);
}

bool SwapFile::Truncate(uint64_t size) { return m_Fd >= 0 && ftruncate(m_Fd, static_cast<off_t>(size)) == 0; }

bool SwapFile::Flush() { return m_Fd >= 0 && fdatasync(m_Fd) == 0; }

void SwapFile::Close() {
  if (m_Fd >= 0) close(m_Fd);
  m_Fd = -1;
}

// ---------------------------------------------------------------------------------------------

FileReadView::FileReadView() = default;

FileReadView::~FileReadView() { Close(); }

bool FileReadView::Open(FILE* stream) {
  Close();
  const int fd = stream ? fileno(stream) : -1;
  if (fd < 0) return false;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  struct stat st {};
  if (fstat(copy, &st) != 0) {
    close(copy);
    return false;
  }
  m_Fd = copy;
  m_Size = static_cast<uint64_t>(st.st_size);
  m_ModifiedSeconds = st.st_mtim.tv_sec;
  m_ModifiedNanoseconds = st.st_mtim.tv_nsec;
  return true;
}

bool FileReadView::Read(uint64_t offset, void* data, size_t size) const {
  if (m_Fd < 0) return false;
  struct stat st {};
  if (fstat(m_Fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != m_Size ||
      st.st_mtim.tv_sec != m_ModifiedSeconds || st.st_mtim.tv_nsec != m_ModifiedNanoseconds)
    return false;
  return ReadAt(m_Fd, offset, data, size);
}

void FileReadView::Close() {
  if (m_Fd >= 0) close(m_Fd);
  m_Fd = -1;
  m_Size = 0;
}

// ---------------------------------------------------------------------------------------------

std::wstring MakeTempFile(std::wstring_view prefix, std::wstring_view folder, std::wstring_view suffix) {
  const std::wstring base = folder.empty() ? TempFolder() : std::wstring(folder);
  std::string pattern = PathToUtf8(JoinPath(base, std::wstring(prefix) + L"XXXXXX" + std::wstring(suffix)));
  const std::string suffix8 = WideToUtf8(suffix);
  const int fd = mkostemps(pattern.data(), static_cast<int>(suffix8.size()), O_CLOEXEC);
  if (fd < 0) return {};
  close(fd);
  return PathFromUtf8(pattern);
}

namespace {
bool StatPath(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }
}  // namespace

bool FileExists(std::string_view path) {
  struct stat st {};
  return StatPath(PathToUtf8(path), st) && S_ISREG(st.st_mode);
}
bool FileExists(std::wstring_view path) {
  struct stat st {};
  return StatPath(PathToUtf8(path), st) && S_ISREG(st.st_mode);
}
bool FolderExists(std::string_view path) {
  struct stat st {};
  return StatPath(PathToUtf8(path), st) && S_ISDIR(st.st_mode);
}
bool FolderExists(std::wstring_view path) {
  struct stat st {};
  return StatPath(PathToUtf8(path), st) && S_ISDIR(st.st_mode);
}
bool PathExists(std::string_view path) {
  struct stat st {};
  return lstat(PathToUtf8(path).c_str(), &st) == 0;
}
bool PathExists(std::wstring_view path) { return PathExists(std::string_view(PathToUtf8(path))); }
bool SameFile(std::wstring_view a, std::wstring_view b) {
  struct stat sa {}, sb {};
  return StatPath(PathToUtf8(a), sa) && StatPath(PathToUtf8(b), sb) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}
int64_t FileSize(std::string_view path) {
  struct stat st {};
  return StatPath(PathToUtf8(path), st) && !S_ISDIR(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}
int64_t FileSize(std::wstring_view path) { return FileSize(std::string_view(PathToUtf8(path))); }
bool DeleteFile(std::string_view path) { return unlink(PathToUtf8(path).c_str()) == 0; }
bool DeleteFile(std::wstring_view path) { return unlink(PathToUtf8(path).c_str()) == 0; }

bool RenameFile(std::wstring_view from, std::wstring_view to) {
  return rename(PathToUtf8(from).c_str(), PathToUtf8(to).c_str()) == 0;
}

bool CopyFile(std::wstring_view from, std::wstring_view to) {
  std::vector<uint8_t> data;
  if (!ReadAll(PathToUtf8(from), data, UINT64_MAX)) return false;
  return Replace(PathToUtf8(to), data.data(), data.size());
}

bool GetFileWriteTime(std::wstring_view path, uint64_t& fileTime) {
  struct stat st {};
  if (!StatPath(PathToUtf8(path), st)) return false;
  fileTime = FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  return true;
}

bool SetFileWriteTime(std::wstring_view path, uint64_t fileTime) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
  times[1].tv_nsec = static_cast<long>(fileTime % kFileTimePerSecond) * 100;
  return utimensat(AT_FDCWD, PathToUtf8(path).c_str(), times, 0) == 0;
}

bool ListFolder(std::wstring_view folder, std::wstring_view pattern, std::vector<FolderEntry>& entries) {
  entries.clear();
  const std::string dir = PathToUtf8(folder);
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  for (;;) {
    errno = 0;  // readdir tells an error from the end only by errno
    dirent* e = readdir(d);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = PathFromUtf8(e->d_name);
    if (!pattern.empty() && !MatchWildcard(entry.name, pattern, true)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0) {
      entry.isFolder = S_ISDIR(st.st_mode);
      entry.size = entry.isFolder ? 0 : static_cast<uint64_t>(st.st_size);
      entry.writeTime = FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    }
    entries.push_back(std::move(entry));
  }
  const int error = errno;
  closedir(d);
  if (error != 0) {  // a folder read only in part is not passed off as complete
    entries.clear();
    errno = error;
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace platform
