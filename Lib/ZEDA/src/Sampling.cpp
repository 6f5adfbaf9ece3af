// Exposure series sampling: random positions whose values rise with the exposure time in
// every channel and carry enough mid-range signal.
#include <cstring>
#include <vector>

#include "Support.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

ImageValueT::~ImageValueT() = default;

bool ImageValueT::operator<=(const ImageValueT& other) const {
  return value < other.value || (value == other.value && exposure <= other.exposure);
}

namespace zeda {

namespace {

// Merges the neighbouring sorted runs [begin, mid) and [mid, end) in place: the left element
// stays while it is <= the right one; otherwise the right one moves down in front of the
// rest of the left run.
void MergeImageValues(ImageValueT* v, uint32_t begin, uint32_t mid, uint32_t end) {
  uint32_t left = begin, right = mid;
  while (left < right && right < end) {
    if (v[left] <= v[right]) {
      ++left;
      continue;
    }
    const ImageValueT moving = v[right];
    for (uint32_t k = right; k > left; --k) v[k] = v[k - 1];
    v[left] = moving;
    ++left;
    ++right;
  }
}

constexpr uint32_t kMaxDraws = 1000000;

// What differs between the 8-bit and the 16-bit sampling.
struct Depth {
  bool sixteen;
  int32_t minWeight;  // weights below count 0
  int32_t minSum;     // a channel whose weight sum stays below rejects the position
};

bool Sample(RasterImage** images, double* exposures, uint32_t count, uint32_t samples,
            duduvur::mat<double>& red, duduvur::mat<double>& green, duduvur::mat<double>& blue,
            ZedaProgress* progress, ZedaRandom* random, const Depth& depth, int32_t left,
            int32_t top, int32_t width, int32_t height) {
  if (!images || !exposures) return false;
  const uint32_t n = CompactSeries(images, exposures, count);
  if (n == 0) return false;
  const uint32_t W = images[0]->GetWidth(), H = images[0]->GetHeight();
  for (uint32_t i = 1; i < n; ++i) {
    if (images[i]->GetWidth() != W || images[i]->GetHeight() != H) {
      SendStatus(progress, L"Non-corresponding image dimensions.");
      return false;
    }
  }

  // The sampling window (32-bit arithmetic; the end is compared with the size unsigned).
  uint32_t extentX = W, extentY = H;
  if (depth.sixteen) {
    extentX = width != 0 ? static_cast<uint32_t>(width) : W;
    if (static_cast<uint32_t>(left) + extentX > W) extentX = W - static_cast<uint32_t>(left);
    extentY = height != 0 ? static_cast<uint32_t>(height) : H;
    if (static_cast<uint32_t>(top) + extentY > H) extentY = H - static_cast<uint32_t>(top);
  }
  const double spanX = static_cast<int32_t>(extentX), spanY = static_cast<int32_t>(extentY);
  const double offX = depth.sixteen ? left : 0, offY = depth.sixteen ? top : 0;

  std::vector<ImageValueT> records[3];
  for (auto& r : records) r.resize(n);
  if (!red.create(n, samples) || !green.create(n, samples) || !blue.create(n, samples))
    return false;
  SendStatus(progress, L"Analyzing image data");

  duduvur::mat<double>* matrices[3] = {&red, &green, &blue};
  Draws draws(random);
  uint32_t k = 0, drawn = 0;
  while (k < samples) {
    uint32_t r1, r2;
    if (!draws.Next(r1) || !draws.Next(r2)) {
      SendStatus(progress, L"Abnormal termination.");
      return false;
    }
    // The largest draw reaches the window's far edge, which the pixel access reflects.
    const auto x = static_cast<int32_t>(static_cast<int64_t>(spanX * r1 / 4294967295.0 + offX));
    const auto y = static_cast<int32_t>(static_cast<int64_t>(spanY * r2 / 4294967295.0 + offY));
    int64_t sums[3] = {0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
      int32_t c[3];
      if (depth.sixteen) {
        const pixel_argb16 p = images[i]->GetPixelARGB16(x, y);
        c[0] = p.r, c[1] = p.g, c[2] = p.b;
      } else {
        const pixel_argb8 p = images[i]->GetPixelARGB8(x, y);
        c[0] = p.r, c[1] = p.g, c[2] = p.b;
      }
      for (int ch = 0; ch < 3; ++ch) {
        matrices[ch]->set(i, k, c[ch]);
        records[ch][i] = ImageValueT(c[ch], exposures[i]);
        const int32_t w = depth.sixteen ? HatWeight16(c[ch]) : HatWeight8(c[ch]);
        if (w >= depth.minWeight) sums[ch] += w;
      }
    }
    bool accepted = true;
    for (int ch = 0; ch < 3; ++ch) {
      SortImageValues(records[ch].data(), n);
      for (uint32_t i = 0; i + 1 < n && accepted; ++i)
        if (records[ch][i].exposure > records[ch][i + 1].exposure) accepted = false;
      if (sums[ch] < depth.minSum) accepted = false;
    }
    if (++drawn == kMaxDraws) {
      SendStatus(progress, L"No suitable image data found.");
      return false;
    }
    if (accepted) ++k;
  }
  return true;
}

}  // namespace

void SortImageValues(ImageValueT* values, uint32_t n) {
  for (uint64_t w = 1; w < n; w *= 2)
    for (uint64_t start = 0; start + w < n; start += 2 * w) {
      const uint64_t end = start + 2 * w < n ? start + 2 * w : n;
      MergeImageValues(values, static_cast<uint32_t>(start), static_cast<uint32_t>(start + w),
                       static_cast<uint32_t>(end));
    }
}

}  // namespace zeda

bool SampleValues(RasterImage** images, double* exposures, uint32_t count, uint32_t samples,
                  duduvur::mat<double>& red, duduvur::mat<double>& green,
                  duduvur::mat<double>& blue, ZedaProgress* progress, ZedaRandom* random) {
  return zeda::Sample(images, exposures, count, samples, red, green, blue, progress, random,
                      {false, 5, 10}, 0, 0, 0, 0);
}

bool SampleValues12(RasterImage** images, double* exposures, uint32_t count, uint32_t samples,
                    duduvur::mat<double>& red, duduvur::mat<double>& green,
                    duduvur::mat<double>& blue, ZedaProgress* progress, int32_t left, int32_t top,
                    int32_t width, int32_t height, ZedaRandom* random) {
  return zeda::Sample(images, exposures, count, samples, red, green, blue, progress, random,
                      {true, 0x500, 0xA00}, left, top, width, height);
}
