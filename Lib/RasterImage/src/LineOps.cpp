// The protected line operations of the image class.
#include "ImageInternals.h"
#include "Kernels.h"

using namespace rasterimage;

// Forwards the class's line operations to the free functions that do the work, without using any
// image state. The 8- and 16-bit overloads end in the same call, so the colour model, not the
// pointer type, decides how samples are read.
bool RasterImage::mirror(void* line, uint32_t count, uint8_t colormodel) {
  return MirrorLine(line, count, colormodel);
}
bool RasterImage::resample(uint16_t* dst, uint32_t dst_count, uint16_t* src, uint32_t src_count,
                           int8_t colormodel, uint8_t kernel, double param) {
  // The cast to unsigned keeps a model code of 0x80 or above from being widened to a negative int.
  return ResampleLine(dst, dst_count, src, src_count, static_cast<uint8_t>(colormodel), kernel, param);
}
bool RasterImage::resample(uint8_t* dst, uint32_t dst_count, uint8_t* src, uint32_t src_count,
                           int8_t colormodel, uint8_t kernel, double param) {
  return ResampleLine(dst, dst_count, src, src_count, static_cast<uint8_t>(colormodel), kernel, param);
}
bool RasterImage::lowpass(uint16_t* dst, uint16_t* src, uint32_t count, double factor,
                          int8_t colormodel, uint8_t kernel, double param) {
  return LowpassLine(dst, src, count, factor, static_cast<uint8_t>(colormodel), kernel, param);
}
bool RasterImage::lowpass(uint8_t* dst, uint8_t* src, uint32_t count, double factor,
                          int8_t colormodel, uint8_t kernel, double param) {
  return LowpassLine(dst, src, count, factor, static_cast<uint8_t>(colormodel), kernel, param);
}
