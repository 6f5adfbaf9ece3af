// Several threads on one image: disjoint rows written and read back with the row cache on,
// and worker objects made with PointerDuplicate over the same pixels.
#include <thread>

#include "TestSupport.h"

namespace {

TEST(Concurrency, DisjointRowsWithCacheAndDuplicates) {
  RasterImage im;
  im.Create(64, 64, Colormodel::RGB8);
  im.EnableCache(true);
  std::vector<std::thread> workers;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      RasterImage own;
      if (t % 2) im.PointerDuplicate(&own);
      RasterImage& target = t % 2 ? own : im;
      std::vector<pixel_argb8> row(64), back(64);
      for (int pass = 0; pass < 20; ++pass)
        for (int y = t; y < 64; y += 4) {
          for (int x = 0; x < 64; ++x) row[size_t(x)] = pixel_argb8{uint8_t(x), uint8_t(y), uint8_t(pass), 255};
          target.SetHLine(row.data(), 0, 63, y);
          target.GetHLine(back.data(), 0, 63, y);
          for (int x = 0; x < 64; ++x) bad[size_t(t)] += back[size_t(x)].r != pass || back[size_t(x)].g != y;
        }
    });
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[size_t(t)], 0) << t;
  for (int y = 0; y < 64; ++y) EXPECT_EQ(im.GetPixelARGB8(5, y).r, 19);
}

}  // namespace
