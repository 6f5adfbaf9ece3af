// Helpers of the panorama library tests: temporary folders, files, outside tools, pictures.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/ImageCodec.h"
#include "Platform/Text.h"

namespace panotest {

// A private temporary folder, removed with its files at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pano-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::wstring WFile(const std::string& name) const { return platform::Utf8ToWide(File(name)); }
};

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a shell command of the test (never with outside input) and returns its output.
inline std::string Run(const std::string& command, int* exitCode = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (exitCode) *exitCode = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

inline bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

// Watches a named pipe while the code under test opens it: when that has not returned within
// the grace time, a thread opens the pipe for writing and closes it again (the open succeeds
// only while a reader has it open), so that a reader blocked on it sees an empty file and the
// test fails with Released() instead of hanging.
class PipeRelease {
 public:
  PipeRelease(std::string path, std::chrono::milliseconds grace)
      : m_Thread([this, path = std::move(path), grace] {
          std::unique_lock<std::mutex> lock(m_Mutex);
          if (m_Wake.wait_for(lock, grace, [this] { return m_Done; })) return;
          while (!m_Done) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
              ::close(fd);
              m_Released = true;
            }
            m_Wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_Done; });
          }
        }) {}
  ~PipeRelease() { Stop(); }
  PipeRelease(const PipeRelease&) = delete;
  PipeRelease& operator=(const PipeRelease&) = delete;
  // Ends the watch; whether the pipe had to be released.
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Done = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
    return m_Released;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_Done = false;
  bool m_Released = false;
  std::thread m_Thread;
};

// A picture whose every pixel differs from its neighbours: r from x, g from y, b mixed.
inline platform::Bitmap Pattern(uint32_t w, uint32_t h, uint32_t bits = 24) {
  platform::Bitmap b(w, h, bits);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      b.SetPixel(x, y, 0xFF000000u | ((x * 37 + 11) & 255) << 16 | ((y * 53 + 7) & 255) << 8 |
                           ((x * 13 + y * 29 + 101) & 255));
  return b;
}

inline bool WritePicture(const std::string& path, const platform::Bitmap& b, const char* mime = "image/png") {
  std::vector<uint8_t> bytes;
  if (!platform::EncodeImage(b, mime, bytes)) return false;
  return WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// A binary PPM of w x h pixels given as 0xAARRGGBB by `pixel`.
inline bool WritePpm(const std::string& path, uint32_t w, uint32_t h,
                     const std::function<uint32_t(uint32_t, uint32_t)>& pixel) {
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = pixel(x, y);
      out += char((p >> 16) & 255);
      out += char((p >> 8) & 255);
      out += char(p & 255);
    }
  return WriteFile(path, out);
}

// Number of differing pixels between two pictures by ImageMagick's compare; -1 on failure.
inline long CompareAE(const std::string& a, const std::string& b) {
  int code = 0;
  const std::string out =
      Run("/usr/bin/compare -metric AE '" + a + "' '" + b + "' null: 2>&1", &code);
  if (code != 0 && code != 1) return -1;
  char* end = nullptr;
  const long v = std::strtol(out.c_str(), &end, 10);
  return end == out.c_str() ? -1 : v;
}

// Sets a file's modification time to `seconds` since the epoch.
inline bool SetMTime(const std::string& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace panotest
