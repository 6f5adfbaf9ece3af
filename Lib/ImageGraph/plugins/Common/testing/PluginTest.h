#pragma once
// Shared by the plug-in tests: the value kinds in the registry, small images, a private
// folder (also as the current folder, where the nodes keep their cache files), and python3
// with numpy and scipy as the outside oracle.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BuiltinKinds.h"
#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/PictureProcessMaster.h"
#include "RasterImage/RasterImage.h"

namespace plugintest {

// The 23 value kinds (lists make their items through the registry); once per process.
inline void RegisterValueKinds() {
  static const bool done = [] {
    size_t n = 0;
    const imagegraph::BuiltinDataKind* kinds = imagegraph::BuiltinDataKinds(n);
    for (size_t i = 0; i < n; ++i) PictureProcessMaster::RegisterDataType(kinds[i].kind, kinds[i].factory);
    return true;
  }();
  (void)done;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plugin-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_Path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_Path; }
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

// Makes a private folder the current folder while it lives.
class InTempDir {
 public:
  InTempDir() : m_Old(std::filesystem::current_path()) { std::filesystem::current_path(m_Dir.Path()); }
  ~InTempDir() {
    std::error_code ec;
    std::filesystem::current_path(m_Old, ec);
  }
  const TempDir& Dir() const { return m_Dir; }
  std::string File(const std::string& name) const { return m_Dir.File(name); }

 private:
  TempDir m_Dir;
  std::filesystem::path m_Old;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Standard output of the process into a file while it lives (or until Stop, which returns
// what was written).
class CaptureStdout {
 public:
  explicit CaptureStdout(const std::string& path) : m_Path(path) {
    std::fflush(stdout);
    m_Saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~CaptureStdout() { Stop(); }
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  std::string Stop() {
    if (m_Saved >= 0) {
      std::fflush(stdout);
      dup2(m_Saved, 1);
      close(m_Saved);
      m_Saved = -1;
    }
    return ReadText(m_Path);
  }

 private:
  std::string m_Path;
  int m_Saved = -1;
};

// Output of a command (an outside tool); `ok` false when it fails.
inline std::string RunTool(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  const int rc = p ? pclose(p) : -1;
  if (ok) *ok = rc == 0;
  return out;
}

// Runs a python3 script (numpy, scipy available) with arguments; its standard output, and
// `ok` false when it fails.
inline std::string Python(const TempDir& dir, const std::string& script, const std::vector<std::string>& args,
                          bool* ok = nullptr) {
  const std::string file = dir.File("oracle.py");
  WriteText(file, script);
  std::string command = "/usr/bin/python3 '" + file + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  return RunTool(command, ok);
}

// Numbers printed one per line (or blank-separated).
inline std::vector<double> Numbers(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  double d;
  while (in >> d) v.push_back(d);
  return v;
}

// A grey-8 image from bytes (row-major).
inline std::unique_ptr<RasterImage> Grey8(int32_t w, int32_t h, const std::vector<uint8_t>& pixels) {
  auto image = std::make_unique<RasterImage>();
  image->Create(uint32_t(w), uint32_t(h), 0x31);
  for (int32_t y = 0; y < h; ++y) image->SetHLine(const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(y) * w, 0, w - 1, y);
  return image;
}

inline std::vector<uint8_t> Pixels8(RasterImage& image) {
  const int32_t w = int32_t(image.GetWidth()), h = int32_t(image.GetHeight());
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) image.GetHLine(out.data() + static_cast<size_t>(y) * w, 0, w - 1, y);
  return out;
}

// A grey image of doubles (model 0x38 unless given) from values (row-major).
inline std::unique_ptr<RasterImage> GreyDouble(int32_t w, int32_t h, const std::vector<double>& values,
                                               uint8_t model = 0x38) {
  auto image = std::make_unique<RasterImage>();
  image->Create(uint32_t(w), uint32_t(h), model);
  for (int32_t y = 0; y < h; ++y) image->SetHLine(const_cast<double*>(values.data()) + static_cast<size_t>(y) * w, 0, w - 1, y);
  return image;
}

inline std::vector<double> PixelsDouble(RasterImage& image) {
  const int32_t w = int32_t(image.GetWidth()), h = int32_t(image.GetHeight());
  std::vector<double> out(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) image.GetHLine(out.data() + static_cast<size_t>(y) * w, 0, w - 1, y);
  return out;
}

template <class T>
inline void WriteRaw(const std::string& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

template <class T>
inline std::vector<T> ReadRaw(const std::string& path) {
  std::string bytes = ReadText(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace plugintest
