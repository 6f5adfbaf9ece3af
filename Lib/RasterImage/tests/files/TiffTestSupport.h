#pragma once
// Helpers of the TIFF and ORF tests on top of the image file test helpers: an image class
// that opens the TIFF and ORF operations, and format operations run on a file by path.
#include <cstdio>
#include <string>
#include <vector>

#include "FileTestSupport.h"

namespace tifftest {

using filetest::ReadBytes;
using filetest::RunTool;
using filetest::TempDir;
using filetest::WriteBytes;

class FileImage : public RasterImage {
 public:
  using RasterImage::PreReadORF;
  using RasterImage::PreReadTIFF;
  using RasterImage::ReadORF;
  using RasterImage::ReadRectTIFF;
  using RasterImage::ReadTIFF;
  using RasterImage::WriteTIFF;
  // The pixel block's bytes, and a way to set them as stored.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(size_t(m_Pixels.m_Size));
    if (!b.empty()) m_Pixels.Read(b.data(), 0, uint32_t(b.size()));
    return b;
  }
  void SetBytes(const std::vector<uint8_t>& b) { m_Pixels.Write(b.data(), 0, uint32_t(b.size())); }
};

// Runs f(FILE*) on the file opened with `mode`; false when it does not open.
template <class F>
bool WithFile(const std::string& path, const char* mode, F&& f) {
  FILE* file = fopen(path.c_str(), mode);
  if (!file) return false;
  const bool ok = f(file);
  fclose(file);
  return ok;
}

}  // namespace tifftest
