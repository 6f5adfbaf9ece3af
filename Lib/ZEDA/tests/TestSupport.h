#pragma once
// Helpers of the ZEDA tests: images made from values, a progress recorder, random sources
// that count or fail, a private temporary folder and the numpy/scipy oracle scripts of
// tests/data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RasterImage/RasterImage.h"
#include "ZEDA/ZEDA.h"

namespace zedatest {

// An image of the given model filled by f(x, y) -> pixel_argbfp64 (0..1 per channel).
template <class F>
RasterImage MakeImage(uint32_t W, uint32_t H, uint8_t model, const F& f) {
  RasterImage image;
  image.Create(W, H, model);
  std::vector<pixel_argbfp64> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) row[x] = f(x, y);
    image.SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
  }
  return image;
}

// An 8-bit colour image whose pixels come from f(x, y) -> pixel_argb8.
template <class F>
void Fill8(RasterImage& image, uint32_t W, uint32_t H, const F& f) {
  image.Create(W, H, Colormodel::RGB8);
  std::vector<pixel_argb8> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) row[x] = f(x, y);
    image.SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
  }
}

// Rows of an ARGBFP64 image, row after row.
std::vector<pixel_argbfp64> Pixels(RasterImage& image);
void SetPixels(RasterImage& image, const std::vector<pixel_argbfp64>& pixels);

// Records what a ZEDA call reports.
class Recorder : public ZedaProgress {
 public:
  void Start() override;
  void Status(const wchar_t* text) override;
  void TaskDone(uint32_t total) override;

  std::mutex lock;
  std::vector<std::string> events;  // "start", "status:<text>", "task:<total>"
  std::atomic<int> tasks{0};
  std::atomic<int> tasksOnCaller{0};
  std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> Statuses();
};

// Counts the draws of a seeded source; fails from draw `failAt` on (0: never).
class CountingRandom : public ZedaRandom {
 public:
  explicit CountingRandom(uint32_t seed, uint64_t failAt = 0) : m_Seeded(seed), m_FailAt(failAt) {}
  bool Draw(uint32_t& value) override;
  uint64_t draws = 0;

 private:
  ZedaSeededRandom m_Seeded;
  uint64_t m_FailAt;
};

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return path + "/" + name; }
};

void WriteDoubles(const std::string& file, const std::vector<double>& values);

// Runs tests/data/<script> with /usr/bin/python3 and the arguments; the numbers it prints
// go into `values`. False (message in *error) when python, numpy or scipy is missing or the
// script fails.
bool RunOracle(const std::string& script, const std::vector<std::string>& args,
               std::vector<double>& values, std::string* error);

}  // namespace zedatest

// Skips the test when the oracle cannot run; fails it when the script itself fails.
#define ZEDA_ORACLE(script, args, values)                                              \
  do {                                                                                 \
    std::string oracleError_;                                                          \
    if (!zedatest::RunOracle(script, args, values, &oracleError_)) {                   \
      if (oracleError_.rfind("missing", 0) == 0) GTEST_SKIP() << oracleError_;         \
      FAIL() << oracleError_;                                                          \
    }                                                                                  \
  } while (0)
