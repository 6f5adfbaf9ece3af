// The row caches, the blending weight table and the fast sine.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "Caches.h"
#include "RasterImage/PixelTypes.h"

using tarven_panorama::cache;

namespace {

TEST(PanoCache, SlotsCollideByKeyModuloSlots) {
  cache<256, pixel_argb8> rows;
  EXPECT_EQ(rows.Find(5), nullptr);  // nothing held yet
  pixel_argb8* five = rows.Get(5, 40);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(rows.Get(5, 40), five);  // same key and count: the same buffer
  EXPECT_EQ(rows.Find(5), five);
  EXPECT_EQ(rows.Find(261), nullptr);  // same slot, other key
  pixel_argb8* other = rows.Get(261, 40);
  EXPECT_EQ(other, five);  // the slot's buffer of the same size is handed on
  EXPECT_EQ(rows.Find(5), nullptr);
  EXPECT_EQ(rows.Find(261), other);
  EXPECT_EQ(rows.sizes[5], 40u);

  pixel_argb8* wider = rows.Get(261, 80);  // another count: a buffer of the new size
  ASSERT_NE(wider, nullptr);
  EXPECT_EQ(rows.sizes[5], 80u);
  for (int i = 0; i < 80; ++i) wider[i] = pixel_argb8{1, 2, 3, 4};  // all 80 are writable
}

TEST(PanoCache, InvalidateKeepsBuffersForReuse) {
  cache<256, double> rows;
  double* a = rows.Get(3, 10);
  double* b = rows.Get(300, 10);
  EXPECT_EQ(rows.Invalidate(), -1);
  for (unsigned long key : {3ul, 300ul, 0ul, 255ul, 0xFFFFFFFFul}) EXPECT_EQ(rows.Find(key), nullptr) << key;
  EXPECT_EQ(rows.Get(259, 10), a);  // slot 3, same size: reused
  EXPECT_EQ(rows.Get(44, 10), b);   // slot 44
  EXPECT_EQ(rows.Find(259), a);
}

TEST(PanoCache, LargeGreyCacheFreesEverySlot) {
  auto* rows = new cache<10000, unsigned char>();
  for (unsigned long k = 0; k < 20000; k += 7) ASSERT_NE(rows->Get(k, 1 + k % 13), nullptr);
  delete rows;  // the sanitizers see every buffer freed
}

// The per-image row cache: a slot per row when the rows fit the budget, else as many as fit,
// never fewer than the least; keys collide by row modulo the slots.
TEST(PanoRowCache, SlotsFollowTheImageAndTheBudget) {
  struct Fit {
    uint32_t rows, width;
    size_t budget;
    uint32_t least;
    size_t slots;
  } const table[] = {
      {768, 1024, 8 << 20, 256, 768},    // 3 MB of rows: every row
      {3000, 4000, 8 << 20, 256, 524},   // 16 kB rows: what 8 MiB holds
      {3000, 4000, 1 << 20, 256, 256},   // a small budget: the least
      {100, 4000, 0, 256, 100},          // never more slots than rows
  };
  tarven_panorama::RowCache<pixel_argb8> rows;
  for (const Fit& f : table) {
    rows.Fit(f.rows, f.width, f.budget, f.least);
    EXPECT_EQ(rows.Slots(), f.slots) << f.rows << " x " << f.width;
  }
  rows.Fit(300, 40, 0, 256);  // 256 slots
  EXPECT_EQ(rows.Find(5), nullptr);
  pixel_argb8* five = rows.Get(5, 40);
  ASSERT_NE(five, nullptr);
  for (int i = 0; i < 40; ++i) five[i] = pixel_argb8{1, 2, 3, 4};
  EXPECT_EQ(rows.Find(5), five);
  EXPECT_EQ(rows.Find(261), nullptr);  // same slot, other key
  EXPECT_EQ(rows.Get(261, 40), five);  // takes the slot
  EXPECT_EQ(rows.Find(5), nullptr);
  pixel_argb8* six = rows.Get(6, 40);
  EXPECT_EQ(six, five + 40);
  rows.Invalidate();
  for (uint32_t key : {5u, 6u, 261u, 0xFFFFFFFFu}) EXPECT_EQ(rows.Find(key), nullptr) << key;
  pixel_argb8* wide = rows.Get(6, 80);  // another width: the slots take it
  ASSERT_NE(wide, nullptr);
  for (int i = 0; i < 80; ++i) wide[i] = pixel_argb8{1, 2, 3, 4};  // all 80 are writable
  EXPECT_EQ(rows.Find(6), wide);
}

TEST(PanoBlendWeights, TableValues) {
  const auto& w = tarven_panorama::BuildBlendWeights();
  const double centre = 1.0 / (1.0 + 2.0 * std::pow(2.0, -6.0) + std::pow(2.0, -12.0));
  EXPECT_NEAR(w[0][0][0], centre, 1e-12);
  EXPECT_NEAR(w[0][0][0], 0.9695, 5e-5);
  EXPECT_NEAR(w[0][0][1], 0.0151, 5e-5);
  EXPECT_NEAR(w[0][0][2], 0.0151, 5e-5);
  EXPECT_NEAR(w[0][0][3], 0.0002, 5e-5);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(w[50][50][k], 0.25, 1e-15);
  // Every entry sums to 1; moving right shifts weight from the left to the right pixels.
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j) {
      const double* e = w[i][j];
      ASSERT_NEAR(e[0] + e[1] + e[2] + e[3], 1.0, 1e-12) << i << "," << j;
      // The kernel, independently: 2^(-6 d^2) per neighbour, normalised.
      const double fx = i * 0.01, fy = j * 0.01;
      const double d[4] = {fx * fx + fy * fy, (1 - fx) * (1 - fx) + fy * fy, fx * fx + (1 - fy) * (1 - fy),
                           (1 - fx) * (1 - fx) + (1 - fy) * (1 - fy)};
      double raw[4], sum = 0;
      for (int k = 0; k < 4; ++k) sum += raw[k] = std::exp2(-6 * d[k]);
      for (int k = 0; k < 4; ++k) ASSERT_NEAR(e[k], raw[k] / sum, 1e-14);
    }
  EXPECT_EQ(&tarven_panorama::BuildBlendWeights(), &w);  // built once, one table
}

TEST(PanoFastSin, AgreesWithTheLibrarySine) {
  constexpr double kPi = 3.14159265358979323846;
  EXPECT_EQ(tarven_panorama::FastSin(0.0), 0.0);
  EXPECT_NEAR(tarven_panorama::FastSin(kPi / 2), 1.0, 1e-10);
  EXPECT_NEAR(tarven_panorama::FastSin(-kPi / 2), -1.0, 1e-10);
  double worst = 0.0;
  for (int k = -200000; k <= 200000; ++k) {
    const double x = k * 0.0003141 + 0.00001 * (k % 7);  // about -63 .. 63, odd steps
    worst = std::max(worst, std::fabs(tarven_panorama::FastSin(x) - std::sin(x)));
    // Cosine as the stitcher takes it.
    worst = std::max(worst, std::fabs(tarven_panorama::FastSin(x + kPi / 2) - std::cos(x)));
  }
  EXPECT_LT(worst, 1e-9);
  for (double x : {0.1, 1.0, 2.5, -3.0, 100.0})
    EXPECT_NEAR(tarven_panorama::FastSin(x), tarven_panorama::FastSin(x + 2 * kPi), 1e-12) << x;
  EXPECT_NE(tarven_panorama::BuildSineTable(), nullptr);
}

TEST(PanoFastSin, BuildsOnceUnderConcurrentFirstUse) {
  // Run alone in a fresh process this is the first use; under ThreadSanitizer any unguarded
  // build shows up as a race.
  std::vector<std::thread> threads;
  std::vector<double> results(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &results] {
      results[t] = tarven_panorama::FastSin(0.5) + tarven_panorama::BuildBlendWeights()[10][20][1];
    });
  for (auto& t : threads) t.join();
  for (double r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
