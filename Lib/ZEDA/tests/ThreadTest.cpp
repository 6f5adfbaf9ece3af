// The merge and the tone mapping on several threads (also run under ThreadSanitizer, make
// tsan): the same bytes as on one thread, whatever the number of threads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "TestSupport.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

namespace {

struct Outputs {
  std::vector<pixel_argbfp64> hdr;
  double minE = 1000, maxE = -1000, midE = 0;
  std::vector<uint16_t> ldr16;
  std::vector<uint8_t> ldr8, lagc8;
};

// Merges the photos once and maps the result three ways. The HDR pixels are copied out first, and
// plain ComputeLDR comes last because it overwrites its input with tone values, which the two
// keeping calls must not see.
Outputs MergeAndMap(std::vector<RasterImage>& photos, uint32_t threads) {
  zeda::SetRowWorkerLimit(threads);
  Outputs o;
  std::vector<RasterImage*> list;
  for (auto& p : photos) list.push_back(&p);
  std::vector<double> t{0.01, 0.03, 0.09};
  std::vector<double> curve(256);
  // The half added to z keeps level 0 finite: 2.2 * log2(0.5 / 255) is about -19.8, where log2(0)
  // would be minus infinity.
  for (int z = 0; z < 256; ++z) curve[z] = 2.2 * std::log2((z + 0.5) / 255.0);
  RasterImage hdr, out16, out8, outLagc;
  EXPECT_TRUE(ComputeHDR(list.data(), t.data(), 3, curve.data(), nullptr, nullptr, 0, hdr, o.minE, o.maxE, o.midE,
                         nullptr));
  o.hdr = zedatest::Pixels(hdr);
  // Local compression prints to stdout; the text is captured and dropped.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ComputeLDRKeepingHDR(hdr, o.minE, o.maxE, o.midE, LDR_16BIT, out16, 0x4000000, nullptr));
  EXPECT_TRUE(ComputeLDRKeepingHDR(hdr, o.minE, o.maxE, o.midE, LDR_LAGC | LDR_TRANSFER_ALT, outLagc, 0x4000000, nullptr));
  EXPECT_TRUE(ComputeLDR(hdr, o.minE, o.maxE, o.midE, LDR_TRANSFER_ALT, out8, nullptr));
  testing::internal::GetCapturedStdout();
  // The limit outlives this call, so it is set back to 0 before returning.
  zeda::SetRowWorkerLimit(0);
  for (uint32_t y = 0; y < out16.GetHeight(); ++y)
    for (uint32_t x = 0; x < out16.GetWidth(); ++x) {
      const pixel_argb16 a = out16.GetPixelARGB16(int32_t(x), int32_t(y));
      const pixel_argb8 b = out8.GetPixelARGB8(int32_t(x), int32_t(y)), c = outLagc.GetPixelARGB8(int32_t(x), int32_t(y));
      o.ldr16.insert(o.ldr16.end(), {a.r, a.g, a.b});
      o.ldr8.insert(o.ldr8.end(), {b.r, b.g, b.b});
      o.lagc8.insert(o.lagc8.end(), {c.r, c.g, c.b});
    }
  return o;
}

}  // namespace

// The photos are made once, before the first run, so that each run gets the same noise from the
// generator. The run with a limit of 1 is the reference for the others.
TEST(ZedaThreads, SameBytesOnOneThreadAndOnSeveral) {
  const uint32_t W = 97, H = 83;
  std::vector<RasterImage> photos(3);
  std::mt19937 rng(17);
  for (size_t l = 0; l < photos.size(); ++l)
    zedatest::Fill8(photos[l], W, H, [&](uint32_t x, uint32_t y) -> pixel_argb8 {
      // Each photo is four times as bright as the one before: the factors are 1, 4 and 16.
      const double e = std::exp2(-9.0 * x / W + 1.5 * y / H) * (1 << (2 * l));
      auto level = [&](double k) { return uint8_t(std::min(255.0, 255 * std::pow(std::min(1.0, k * e), 1 / 2.2) + rng() % 3)); };
      return {level(1.1), level(0.9), level(1.0), 255};
    });
  const Outputs one = MergeAndMap(photos, 1);
  for (uint32_t threads : {2u, 5u, 0u}) {
    const Outputs many = MergeAndMap(photos, threads);
    ASSERT_EQ(many.hdr.size(), one.hdr.size());
    // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 would differ here. The size
    // check above keeps memcmp inside both buffers.
    EXPECT_EQ(std::memcmp(many.hdr.data(), one.hdr.data(), one.hdr.size() * sizeof(pixel_argbfp64)), 0) << threads;
    EXPECT_EQ(many.minE, one.minE);
    EXPECT_EQ(many.maxE, one.maxE);
    EXPECT_EQ(many.midE, one.midE) << threads;
    EXPECT_EQ(many.ldr16, one.ldr16) << threads;
    EXPECT_EQ(many.ldr8, one.ldr8) << threads;
    EXPECT_EQ(many.lagc8, one.lagc8) << threads;
  }
}
