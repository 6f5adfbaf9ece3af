#pragma once
// Shared by the image node tests: images from functions, their raw bytes, node wiring and
// the outside oracles (python3 with numpy and scipy, ImageMagick) on raw files.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ImageGraph/ImageGraph.h"
#include "RasterImage/RasterImage.h"
#include "TestSupport.h"

namespace igtest {

using ImagePtr = std::unique_ptr<RasterImage>;

// An image whose stored bytes come from f(x, y, byte of the pixel).
inline ImagePtr MakeImage(uint32_t w, uint32_t h, uint8_t model,
                          const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& f) {
  auto image = std::make_unique<RasterImage>();
  EXPECT_EQ(image->Create(w, h, model), 0u);
  const uint64_t bytes = w && h ? static_cast<uint64_t>(image->m_Pixels.m_Size) / (uint64_t{w} * h) : 0;
  image->m_Pixels.EnterAccess();
  uint8_t* p = image->m_Pixels.m_pData;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t b = 0; b < bytes; ++b) p[(uint64_t{y} * w + x) * bytes + b] = f(x, y, b);
  image->m_Pixels.LeaveAccess();
  return image;
}

inline ImagePtr RandomImage(uint32_t w, uint32_t h, uint8_t model, uint32_t seed) {
  std::mt19937 random(seed);
  return MakeImage(w, h, model, [&](uint32_t, uint32_t, uint32_t) { return static_cast<uint8_t>(random() >> 24); });
}

inline std::vector<uint8_t> Raw(RasterImage& image) {
  std::vector<uint8_t> out(static_cast<size_t>(image.m_Pixels.m_Size));
  if (!out.empty()) image.m_Pixels.Read(out.data(), 0, static_cast<uint32_t>(out.size()));
  return out;
}

inline uint8_t Grey(RasterImage& image, int32_t x, int32_t y) { return image.GetPixelGREY8(x, y); }

// An image value on an input pin of the node (the value must outlive the connection).
inline void Connect(PictureProcess& node, uint32_t pin, IFData& value) {
  ASSERT_EQ(node.SetInputInterface(pin, {value.kind, &value, nullptr}), 0u);
}

inline std::wstring Status(PictureProcess& node) { return node.m_Status.load(); }

// Runs python3 (with numpy and scipy) on a script; its standard output.
inline std::string Python(const TempDir& dir, const std::string& script, bool* ok = nullptr) {
  const std::string path = dir.File("oracle.py");
  WriteFile(path, std::vector<uint8_t>(script.begin(), script.end()));
  return RunTool("/usr/bin/python3 '" + path + "' 2>&1", ok);
}

}  // namespace igtest
