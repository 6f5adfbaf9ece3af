/*
 * Answers where things live on this system and makes folders there. Each lookup tries its sources
 * in order, environment variables before files or built-in defaults, and most report failure as an
 * empty string. Paths are handled as UTF-8 for the system calls and converted to wide strings at
 * the public edge. No state is kept, so a changed environment shows in the next call.
 */
#include "Platform/Folders.h"

#include "Platform/Paths.h"
#include "Platform/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

// A set HOME wins over the password database. The entry's strings lie in buf, so the folder is
// copied into the returned string before buf goes.
std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

// A lone "/" survives, since the root would otherwise become an empty path.
std::string StripTrailing(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a shell assignment
// XDG_DOCUMENTS_DIR="$HOME/Documents" where only "$HOME/" (or an absolute path) may appear.
std::string DocumentsFromUserDirs(const std::string& home) {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home + "/.config";
  FILE* f = fopen((config + "/user-dirs.dirs").c_str(), "re");
  if (!f) return {};
  std::string found;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (s.compare(i, key.size(), key) != 0) continue;
    std::string value = s.substr(i + key.size());
    // The size test keeps a lone quote from counting as both ends. Anything after the closing
    // quote makes the line be skipped.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    // With home /home/u, "$HOME/Docs" gives /home/u/Docs; a relative value is ignored.
    if (value.compare(0, 6, "$HOME/") == 0) {
      path = home + "/" + value.substr(6);
    } else if (value == "$HOME") {
      path = home;
    } else if (!value.empty() && value[0] == '/') {
      path = value;
    } else {
      continue;
    }
    // Unescape \" and \\ as the shell would.
    std::string out;
    for (size_t k = 0; k < path.size(); ++k) {
      if (path[k] == '\\' && k + 1 < path.size()) ++k;
      out.push_back(path[k]);
    }
    found = out;  // the last assignment wins, as in the shell
  }
  fclose(f);
  return found;
}

}  // namespace

// A relative environment value is passed over. The result is not checked for existence, and is
// empty only when no home is known.
std::wstring DocumentsFolder() {
  const std::string env = Env("XDG_DOCUMENTS_DIR");
  if (!env.empty() && env[0] == '/') return PathFromUtf8(StripTrailing(env));
  const std::string home = StripTrailing(HomeFolder());
  if (home.empty()) return {};
  std::string fromFile = DocumentsFromUserDirs(home);
  if (!fromFile.empty()) return PathFromUtf8(StripTrailing(fromFile));
  return PathFromUtf8(home + "/Documents");
}

std::wstring TempFolder() {
  const std::string env = Env("TMPDIR");
  if (!env.empty()) return PathFromUtf8(StripTrailing(env));
  return L"/tmp";
}

std::wstring ProgramPath() {
  std::vector<char> buf(4096);
  // readlink cuts a long path silently, so a completely filled buffer counts as cut and is
  // doubled, up to a last try at 2 MiB.
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return PathFromUtf8(std::string(buf.data(), static_cast<size_t>(n)));
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::wstring ProgramFolder() { return FolderOf(ProgramPath()); }

std::string ProgramFolderUtf8() { return PathToUtf8(ProgramFolder()); }

std::wstring ModulePathOf(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return {};
  std::string path = info.dli_fname;
  if (path[0] != '/') {
    // The main program reports the name it was started with: ask the kernel instead.
    return ProgramPath();
  }
  // When the path cannot be resolved, the loader's name is kept. realpath allocates its result,
  // hence the free.
  char* real = realpath(path.c_str(), nullptr);
  if (real) {
    path = real;
    free(real);
  }
  return PathFromUtf8(path);
}

bool CreateFolders(std::string_view pathIn) {
  const std::string path = StripTrailing(NormalizeSeparators(pathIn));
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the root's
  // empty prefix.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // EEXIST also covers a folder that another process made meanwhile; the final stat catches a
    // file in its place.
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolders(std::wstring_view path) { return CreateFolders(std::string_view(PathToUtf8(path))); }

bool FreeDiskSpace(std::wstring_view path, uint64_t& bytes) {
  struct statvfs vfs {};
  if (statvfs(PathToUtf8(path).c_str(), &vfs) != 0) return false;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

std::wstring MakeTempFolder(std::wstring_view prefix, std::wstring_view parent) {
  const std::wstring base = parent.empty() ? TempFolder() : std::wstring(parent);
  std::string pattern = PathToUtf8(JoinPath(base, std::wstring(prefix) + L"XXXXXX"));
  // mkdtemp fills in the X's in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) return {};
  return PathFromUtf8(pattern);
}

}  // namespace platform
