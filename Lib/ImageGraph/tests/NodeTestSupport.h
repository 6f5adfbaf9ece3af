#pragma once
// Shared by the tests of the value, text, file, list and fuse nodes: values made in one line,
// test images, and the outside tools that check them (ImageMagick, python3).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ImageGraph/FileNodes.h"
#include "ImageGraph/FuseNode.h"
#include "ImageGraph/ListNodes.h"
#include "ImageGraph/StringNodes.h"
#include "ImageGraph/ValueNodes.h"
#include "Platform/Folders.h"
#include "RasterImage/RasterImage.h"
#include "TestSupport.h"

namespace nodetest {

using igtest::RunTool;
using igtest::TempDir;

inline std::wstring Str(IFString& s) { return s.length ? std::wstring(s.text, s.length) : std::wstring(); }
inline std::wstring Str(IFData* value) {
  auto* s = dynamic_cast<IFString*>(value);
  return s ? Str(*s) : std::wstring(L"<no string>");
}
inline std::string Utf8(const std::wstring& w) { return platform::WideToUtf8(w); }
inline std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

// The path with every '/' written as '\'.
inline std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::unique_ptr<IFString> Text(const std::wstring& text) {
  auto s = std::make_unique<IFString>();
  if (!text.empty()) s->Set(text.c_str(), static_cast<uint32_t>(text.size()));
  return s;
}
inline std::unique_ptr<IFDWord> DWord(uint32_t v) {
  auto d = std::make_unique<IFDWord>();
  d->value = v;
  return d;
}
inline std::unique_ptr<IFQWord> QWord(uint64_t v) {
  auto d = std::make_unique<IFQWord>();
  d->value = v;
  return d;
}
inline std::unique_ptr<IFDouble> Double(double v) {
  auto d = std::make_unique<IFDouble>();
  d->value = v;
  return d;
}

inline IFStruct Pin(IFData* value) { return IFStruct{value ? value->kind : DataType::None, value, nullptr}; }

// An image whose every pixel differs from its neighbours (so a shifted copy never compares
// equal): ARGB 8 with opaque alpha, RGB 8 or grey 8.
inline std::unique_ptr<RasterImage> Pattern(uint32_t w, uint32_t h, uint8_t model = 0x51, uint32_t seed = 0) {
  auto image = std::make_unique<RasterImage>();
  EXPECT_EQ(image->Create(w, h, model), 0u);
  std::vector<pixel_argb8> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = (x * 7 + y * 13 + seed * 101 + (x * y) % 17) & 0xFF;
      row[x] = pixel_argb8{static_cast<uint8_t>(v), static_cast<uint8_t>((v * 3 + y) & 0xFF),
                           static_cast<uint8_t>((x + seed * 29) & 0xFF), 255};
    }
    image->SetHLine(row.data(), 0, static_cast<int32_t>(w) - 1, static_cast<int32_t>(y));
  }
  return image;
}

inline std::vector<pixel_argb8> Row(RasterImage& image, int32_t y) {
  std::vector<pixel_argb8> row(image.GetWidth());
  if (!row.empty()) image.GetHLine(row.data(), 0, static_cast<int32_t>(row.size()) - 1, y);
  return row;
}

inline bool SamePixel(const pixel_argb8& a, const pixel_argb8& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

inline void WriteTiff(RasterImage& image, const std::string& path) {
  ASSERT_EQ(image.Write(path.c_str(), "tif"), 0u) << path;
}

// ImageMagick's count of differing pixels ("compare -metric AE"); -1 when it cannot compare.
inline long DifferentPixels(const std::string& a, const std::string& b) {
  const std::string out = RunTool("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
  try {
    return std::stol(out);
  } catch (...) {
    ADD_FAILURE() << "compare said: " << out;
    return -1;
  }
}

// Runs a python3 program (its text, written into `dir`) with arguments; its standard output.
inline std::string Python(const TempDir& dir, const std::string& program, const std::vector<std::string>& args = {}) {
  const std::string file = dir.File("oracle.py");
  igtest::WriteFile(file, std::vector<uint8_t>(program.begin(), program.end()));
  std::string command = "/usr/bin/python3 '" + file + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  bool ok = false;
  const std::string out = RunTool(command, &ok);
  EXPECT_TRUE(ok) << command;
  return out;
}

}  // namespace nodetest
