#pragma once
// Small helpers shared by the built-in image nodes: pin set-up, typed reads of input pins,
// the rounding conversions of the nodes and the line pool sizing of line-parallel nodes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

namespace imagegraph::nodes {

// Allocates and fills the pin arrays of a node. Output descriptors carry the node's own values.
inline void SetPins(PictureProcess& node, std::initializer_list<IFStruct> inputs,
                    std::initializer_list<IFStruct> outputs) {
  node.m_InputCount = static_cast<uint32_t>(inputs.size());
  node.m_OutputCount = static_cast<uint32_t>(outputs.size());
  node.m_Inputs = node.m_InputCount ? new_IFStruct(node.m_InputCount) : nullptr;
  node.m_Outputs = node.m_OutputCount ? new_IFStruct(node.m_OutputCount) : nullptr;
  uint32_t i = 0;
  if (node.m_Inputs)
    for (const IFStruct& pin : inputs) node.m_Inputs[i++] = pin;
  i = 0;
  if (node.m_Outputs)
    for (const IFStruct& pin : outputs) node.m_Outputs[i++] = pin;
}

// The value on input pin `pin` when it is of class T, else null.
template <class T>
inline T* InputValue(PictureProcess& node, uint32_t pin) {
  if (!node.m_Inputs || pin >= node.m_InputCount) return nullptr;
  return dynamic_cast<T*>(node.m_Inputs[pin].data);
}

inline bool HasInput(PictureProcess& node, uint32_t pin) {
  return node.m_Inputs && pin < node.m_InputCount && node.m_Inputs[pin].data;
}

// The image on an Image input; null when the pin carries no value or no image.
inline RasterImage* InputImage(PictureProcess& node, uint32_t pin) {
  IFImage* value = InputValue<IFImage>(node, pin);
  return value ? value->image : nullptr;
}

inline double InputDouble(PictureProcess& node, uint32_t pin, double fallback) {
  IFDouble* value = InputValue<IFDouble>(node, pin);
  return value ? value->value : fallback;
}

// 0 below 0.5, 255 from 254.5, else rounded half up; NaN gives 0.
inline uint8_t Clamp8(double v) {
  if (!(v >= 0.5)) return 0;
  if (v >= 254.5) return 255;
  return static_cast<uint8_t>(v + 0.5);
}

inline uint16_t Clamp16(double v) {
  if (!(v >= 0.5)) return 0;
  if (v >= 65534.5) return 65535;
  return static_cast<uint16_t>(v + 0.5);
}

// The buffer count of the line pool of a line-parallel node: never more than 0x4000000 bytes
// of lines, at least two per worker. Sixteen lines per worker keep every worker busy; a larger
// pool only costs fresh pages on every run, and more lines than the image has are never used.
inline uint32_t PoolBuffers(uint32_t lineSize, uint32_t workers, uint32_t lines) {
  const uint64_t least = 2ull * workers;
  uint64_t count = lineSize ? 0x4000000u / lineSize : 0;
  if (count < least) count = least;
  count = std::min<uint64_t>(count, 16ull * workers);
  count = std::min<uint64_t>(count, std::max<uint64_t>(lines, least));
  return static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFull));
}

// The stored bytes of an image when the nodes may work on them directly: one byte per sample
// in a model of 8-bit channels, no orientation flag and the pixels in memory. Null otherwise.
inline uint8_t* DirectPixels(RasterImage& image, uint32_t& bytesPerPixel) {
  switch (image.GetColormodel()) {
    case Colormodel::GREY8: bytesPerPixel = 1; break;
    case Colormodel::RGB8: bytesPerPixel = 3; break;
    case Colormodel::ARGB8:
    case Colormodel::RGBA8: bytesPerPixel = 4; break;
    default: return nullptr;
  }
  if (image.m_SwapXY || image.m_MirrorX || image.m_MirrorY || image.m_Pixels.IsSwapped()) return nullptr;
  return image.m_Pixels.m_pData;
}

// Channel of each byte of a stored pixel (0 alpha, 1 red, 2 green, 3 blue) for the models of
// DirectPixels; grey is red.
inline void ByteChannels(RasterImage& image, int channels[4]) {
  const bool bgr = image.m_OrderBGR;
  switch (image.GetColormodel()) {
    case Colormodel::RGB8: {
      const int o[3] = {bgr ? 3 : 1, 2, bgr ? 1 : 3};
      std::copy(o, o + 3, channels);
      break;
    }
    case Colormodel::ARGB8: {
      const int o[4] = {0, 1, 2, 3}, r[4] = {3, 2, 1, 0};
      std::copy(bgr ? r : o, (bgr ? r : o) + 4, channels);
      break;
    }
    case Colormodel::RGBA8: {
      const int o[4] = {1, 2, 3, 0}, r[4] = {0, 3, 2, 1};
      std::copy(bgr ? r : o, (bgr ? r : o) + 4, channels);
      break;
    }
    default: channels[0] = 1;
  }
}

// A worker count of at least 1.
inline uint32_t Workers(const PictureProcess& node) { return node.m_WorkerCount ? node.m_WorkerCount : 1; }

}  // namespace imagegraph::nodes
