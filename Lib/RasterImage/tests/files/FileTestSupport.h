#pragma once
// Helpers of the image file tests: a private temporary folder, outside tools (skipped when
// missing), PPM/PGM files, streams that fail or raise the abort flag on cue, and a subclass
// that opens the protected format operations.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"

// The sanitizer runtime reports every allocation to these hooks (absent in other builds).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

namespace filetest {

// The largest single allocation made while `work` runs, in sanitizer builds; 0 elsewhere
// (callers skip their check then).
inline size_t LargestAllocation(const std::function<void()>& work) {
  static std::atomic<bool> watching{false};
  static std::atomic<size_t> largest{0};
  static const bool hooked =
      __sanitizer_install_malloc_and_free_hooks &&
      __sanitizer_install_malloc_and_free_hooks(
          [](const volatile void*, size_t n) {
            if (!watching) return;
            for (size_t seen = largest; n > seen && !largest.compare_exchange_weak(seen, n);) {
            }
          },
          [](const volatile void*) {}) != 0;
  largest = 0;
  watching = true;
  work();
  watching = false;
  return hooked ? largest.load() : 0;
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "rasterfiles-XXXXXX").string();
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::wstring WFile(const std::string& name) const {
    const std::string f = File(name);
    return std::wstring(f.begin(), f.end());
  }
  // Names of the entries of the folder (to see that no temporary file was left).
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path))
      names.push_back(e.path().filename().string());
    return names;
  }
};

inline void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The path of an outside tool in /usr/bin, empty when it is not installed.
inline std::string Tool(const std::string& name) {
  const std::string p = "/usr/bin/" + name;
  return std::filesystem::exists(p) ? p : std::string();
}

#define REQUIRE_TOOL(var, name)                                              \
  const std::string var = filetest::Tool(name);                              \
  if (var.empty()) GTEST_SKIP() << "/usr/bin/" name " is not installed"

// Runs a tool with its arguments (argv[0] is the program); its exit code, -1 when it did not
// start. Standard output into *out, error into *err when given.
inline int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr) {
  platform::Process p;
  int code = -1;
  std::string o, e;
  if (!p.Start(argv) || !p.ReadAllOutput(&o, &e, &code)) return -1;
  if (out) *out = o;
  if (err) *err = e;
  return code;
}

// Binary PPM (P6, 3 channels) or PGM (P5, 1 channel) with maxval 255.
struct Pnm {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom, r, g, b
};

inline void WritePnm(const std::string& file, const Pnm& p) {
  std::string head = (p.channels == 1 ? "P5\n" : "P6\n") + std::to_string(p.width) + " " +
                     std::to_string(p.height) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), p.pixels.begin(), p.pixels.end());
  WriteBytes(file, bytes);
}

// Reads what djpeg writes: P5 or P6, maxval 255, single blanks or newlines between fields.
inline bool ReadPnm(const std::string& file, Pnm& p) {
  const std::vector<uint8_t> b = ReadBytes(file);
  size_t i = 0;
  auto token = [&]() {
    while (i < b.size() && std::isspace(b[i])) ++i;
    std::string t;
    while (i < b.size() && !std::isspace(b[i])) t += char(b[i++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  p.channels = magic == "P5" ? 1 : 3;
  p.width = uint32_t(std::stoul(token()));
  p.height = uint32_t(std::stoul(token()));
  if (token() != "255") return false;
  ++i;  // the one blank after maxval
  const size_t n = size_t(p.width) * p.height * p.channels;
  if (b.size() < i + n) return false;
  p.pixels.assign(b.begin() + long(i), b.begin() + long(i + n));
  return true;
}

// A stream over memory with cues: a callback after `cueAt` bytes have passed (read or
// written), and writes that fail from `failAt` bytes on. Reads return the bytes of `data`.
class CueFile {
 public:
  std::vector<uint8_t> data;
  size_t position = 0;
  size_t passed = 0;
  size_t cueAt = SIZE_MAX;
  size_t failAt = SIZE_MAX;
  std::function<void()> cue;

  explicit CueFile(std::vector<uint8_t> bytes = {}) : data(std::move(bytes)) {}
  ~CueFile() { Close(); }
  CueFile(const CueFile&) = delete;
  CueFile& operator=(const CueFile&) = delete;

  FILE* Open(const char* mode) {
    cookie_io_functions_t io{&ReadFn, &WriteFn, &SeekFn, nullptr};
    m_File = fopencookie(this, mode, io);
    return m_File;
  }
  void Close() {
    if (m_File) fclose(m_File);
    m_File = nullptr;
  }

 private:
  FILE* m_File = nullptr;
  void Pass(size_t n) {
    const size_t before = passed;
    passed += n;
    if (before < cueAt && passed >= cueAt && cue) cue();
  }
  static ssize_t ReadFn(void* c, char* buf, size_t n) {
    auto* f = static_cast<CueFile*>(c);
    if (f->position >= f->data.size()) return 0;
    n = std::min(n, f->data.size() - f->position);
    std::memcpy(buf, f->data.data() + f->position, n);
    f->position += n;
    f->Pass(n);
    return ssize_t(n);
  }
  static ssize_t WriteFn(void* c, const char* buf, size_t n) {
    auto* f = static_cast<CueFile*>(c);
    if (f->passed + n > f->failAt) return -1;
    if (f->data.size() < f->position + n) f->data.resize(f->position + n);
    std::memcpy(f->data.data() + f->position, buf, n);
    f->position += n;
    f->Pass(n);
    return ssize_t(n);
  }
  static int SeekFn(void* c, off64_t* offset, int whence) {
    auto* f = static_cast<CueFile*>(c);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(f->position) : int64_t(f->data.size());
    const int64_t to = base + *offset;
    if (to < 0) return -1;
    f->position = size_t(to);
    *offset = to;
    return 0;
  }
};

// Opens the protected format operations and the stored shape.
class FilesImage : public RasterImage {
 public:
  using RasterImage::operator=;
  using RasterImage::ReadJPEG;
  using RasterImage::ReadRectJPEG;
  using RasterImage::PreReadJPEG;
  using RasterImage::WriteJPEG;
  using RasterImage::ReadEXR;
  using RasterImage::PreReadEXR;
  using RasterImage::WriteEXR;
  using RasterImage::FormatStringToID;
  using RasterImage::ReadHLine;
  using RasterImage::WriteHLine;
  uint32_t StoredWidth() const { return m_Width; }
  uint32_t StoredHeight() const { return m_Height; }
};

// An RGB8 image with smooth colour ramps (so that JPEG subsampling changes little).
inline void FillRamps(RasterImage& im, uint32_t w, uint32_t h) {
  im.Create(w, h, Colormodel::RGB8);
  std::vector<pixel_argb8> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      row[x] = pixel_argb8{uint8_t(40 + 150 * y / h), uint8_t(20 + 200 * (x + y) / (w + h)),
                           uint8_t(30 + 180 * x / w), 255};
    im.SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
}

// The stored r, g, b bytes of an RGB8 image (or grey bytes), as a PNM body.
inline Pnm ToPnm(RasterImage& im) {
  Pnm p;
  p.width = im.GetWidth();
  p.height = im.GetHeight();
  p.channels = im.IsColored() ? 3 : 1;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const pixel_argb8 v = im.GetPixelARGB8(int32_t(x), int32_t(y));
      if (p.channels == 1) {
        p.pixels.push_back(v.g);
      } else {
        p.pixels.push_back(v.r);
        p.pixels.push_back(v.g);
        p.pixels.push_back(v.b);
      }
    }
  return p;
}

}  // namespace filetest
