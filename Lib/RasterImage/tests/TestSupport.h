/*
 * Gives image tests scratch files, runs Python scripts to get reference output, and exposes
 * internals of RasterImage. Files live under a TempDir and vanish with it, so the object must
 * outlive their use. RASTER_ORACLE wraps RunOracle, which probes the interpreter before it runs
 * the script, so a machine without the tools skips a test while a failing script fails it.
 */
#pragma once
// Helpers of the image library's tests: a private temporary folder, the numpy oracle and a
// subclass that opens the protected storage and line operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"

namespace rastertest {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "rasterimage-XXXXXX").string();
    // mkdtemp overwrites the six X in place, hence the writable buffer; path stays empty if no
    // folder could be made.
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

inline void WriteBytes(const std::string& file, const void* data, size_t n) {
  std::ofstream f(file, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

inline std::vector<uint8_t> ReadBytes(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs a script of tests/data with /usr/bin/python3; false when python with numpy and
// scipy is not there (the caller skips) or the script fails (stderr in *err).
inline bool RunOracle(const std::string& script, const std::vector<std::string>& args,
                      std::string* out, std::string* err, bool* missing) {
  *missing = false;
  if (!std::filesystem::exists("/usr/bin/python3")) {
    *missing = true;
    return false;
  }
  {
    // A non-zero exit code here means that an import failed, which counts as missing and not as a
    // script error.
    platform::Process probe;
    int code = -1;
    if (!probe.Start(std::vector<std::string>{"/usr/bin/python3", "-c", "import numpy, scipy.ndimage"}) ||
        !probe.ReadAllOutput(nullptr, nullptr, &code) || code != 0) {
      *missing = true;
      return false;
    }
  }
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(TARVEN_TEST_DATA_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Process p;
  int code = -1;
  if (!p.Start(argv) || !p.ReadAllOutput(out, err, &code)) return false;
  return code == 0;
}

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which must
// therefore return void. missing_ is tested first, since RunOracle returns false in that case too.
#define RASTER_ORACLE(script, args, out)                                        \
  do {                                                                          \
    std::string err_;                                                           \
    bool missing_ = false;                                                      \
    const bool ok_ = rastertest::RunOracle(script, args, out, &err_, &missing_); \
    if (missing_) GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is missing"; \
    ASSERT_TRUE(ok_) << err_;                                                   \
  } while (0)

// Opens the protected operations for the tests.
class TestImage : public RasterImage {
 public:
  TestImage() = default;
  explicit TestImage(RasterImage& source) : RasterImage(source) {}
  using RasterImage::ReadPixel;
  using RasterImage::WritePixel;
  using RasterImage::ReadHLine;
  using RasterImage::ReadVLine;
  using RasterImage::WriteHLine;
  using RasterImage::WriteVLine;
  using RasterImage::mirror;
  using RasterImage::resample;
  using RasterImage::lowpass;
  using RasterImage::GetBitmapSize;
  using RasterImage::FlipByteOrder;
  using RasterImage::CoordToPixel;
  using RasterImage::PixelToCoord;
  using RasterImage::FormatStringToID;
  bool HasCache() {
    // The pointer is read under m_Lock, so the caller must not already hold that mutex.
    std::lock_guard<std::mutex> g(m_Lock);
    return m_LineCache != nullptr;
  }
  // Returns a reference to the pointer itself, so a test can replace it as well as read it.
  wchar_t*& Name() { return m_Name; }
  uint32_t StoredWidth() const { return m_Width; }
  uint32_t StoredHeight() const { return m_Height; }
  uint8_t Active() const { return m_TransformActive; }
  const double* Forward() const { return m_Forward; }
};

// Fills a GREY8 image with x + 10 * y (wrapping at 256).
inline void FillGrey(RasterImage& im, uint32_t w, uint32_t h) {
  im.Create(w, h, Colormodel::GREY8);
  // For example, x = 7, y = 25 gives 257, which is stored as 1.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      im.SetPixel(int32_t(x), int32_t(y), uint8_t((x + 10 * y) & 0xFF));
}

}  // namespace rastertest
