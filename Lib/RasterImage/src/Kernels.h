#pragma once
// Separable filter kernels and the weight tables built from them once per call, shared by
// the line operations, StretchBlt and LowPass. Internal to the library.
#include <cstdint>
#include <vector>

namespace rasterimage {

// Reflection of a coordinate into 0..n-1 with period 2n-2 (-1 reads 1, n reads n-2).
// An axis of one pixel always gives 0; computed by arithmetic for any distance.
inline int64_t MirrorCoord(int64_t c, int64_t n) {
  if (n <= 1) return 0;
  if (c >= 0 && c < n) return c;
  const int64_t p = 2 * n - 2;
  c %= p;
  if (c < 0) c += p;
  return c >= n ? p - c : c;
}

// A kernel code with its parameter. Codes 4 and above 7 act as 3 (Gaussian).
struct Kernel {
  uint8_t code = 0;     // 0 nearest, 1 box, 2 tent, 3 Gaussian, 5/6/7 Lanczos
  double radius = 0;    // support radius r
  double order = 0;     // Lanczos order
  double operator()(double x) const;
};

// Fills `k` for a kernel code; false when the code needs a positive parameter and has none
// (code 7 with a parameter of 0 or less, or not a number).
bool MakeKernel(uint8_t code, double param, Kernel& k);

// Channels of a line model (1, 3 or 4) and its sample width (1 or 2 bytes); false for
// models the line filters do not take.
bool LineModel(int colormodel, int& channels, int& sampleBytes);

// Weights of every output pixel of a line resampled from srcCount to dstCount pixels.
struct ResampleTable {
  uint32_t dstCount = 0, srcCount = 0;
  std::vector<uint32_t> first;   // first source pixel of output i
  std::vector<uint32_t> count;   // number of taps of output i
  std::vector<uint32_t> start;   // index of output i's first weight in `weight`
  std::vector<double> weight;    // raw kernel weights
  std::vector<double> sum;       // sum of output i's weights
  // Builds the table; kernel code 0 gives the nearest sample. A window that holds no
  // weight takes the nearest sample.
  void Build(uint32_t dst, uint32_t src, const Kernel& k);
  // Applies the table to one line of `channels` interleaved samples of 8 or 16 bits.
  void Apply(void* dst, const void* src, int channels, int sampleBytes) const;
};

// Normalised taps of the line low-pass for a reduction factor, folded onto the mirror
// period of a line of `lineLength` pixels when they would reach past it (same result,
// bounded work). `first` is the offset of tap 0. False when the tap count is absurd.
struct LowpassTaps {
  int64_t first = 0;
  std::vector<double> weight;
  bool Build(const Kernel& k, double factor, uint32_t lineLength);
};

// The line operations behind RasterImage::resample, lowpass and mirror.
bool ResampleLine(void* dst, uint32_t dstCount, const void* src, uint32_t srcCount, int colormodel,
                  uint8_t kernel, double param);
bool LowpassLine(void* dst, const void* src, uint32_t count, double factor, int colormodel,
                 uint8_t kernel, double param);
void ApplyLowpass(void* dst, const void* src, uint32_t count, const LowpassTaps& taps, int channels,
                  int sampleBytes);
bool MirrorLine(void* line, uint32_t count, uint8_t colormodel);

// Reverses `count` pixels of `bytesPerPixel` bytes in place.
void ReversePixels(void* line, uint64_t count, uint32_t bytesPerPixel);
// Reverses the first `count` bits of a packed bilevel line (first pixel in the top bit).
void ReverseBits(void* line, uint32_t count);

}  // namespace rasterimage
