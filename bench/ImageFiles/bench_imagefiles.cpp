// Speed of the image files. Each codec's benchmarks live in their own source file of this
// program; this one holds what they share: the main function and the test pictures.
#include "BenchSupport.h"
#include "BenchCommon.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace imagebench {

void FillPhoto(RasterImage& im, uint32_t w, uint32_t h, uint8_t model) {
  im.Create(w, h, model);
  std::mt19937 rng(5);
  std::vector<pixel_argb8> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int n = int(rng() % 9) - 4;  // a little sensor noise on smooth ramps
      auto c = [&](int v) { return uint8_t(std::clamp(v + n, 0, 255)); };
      row[x] = pixel_argb8{c(int(40 + 150 * y / h)), c(int(20 + 200 * (x + y) / (w + h))),
                           c(int(30 + 180 * x / w)), 255};
    }
    im.SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
}

namespace {

std::string MakeFolder(const std::filesystem::path& base) {
  std::string t = (base / "bench_imagefiles-XXXXXX").string();
  return mkdtemp(t.data()) ? t : std::string();
}

}  // namespace

const std::string& BenchFolder() {
  static const std::string folder = MakeFolder(std::filesystem::temp_directory_path());
  return folder;
}

const std::string& MemoryFolder() {
  static const std::string folder =
      std::filesystem::is_directory("/dev/shm") ? MakeFolder("/dev/shm") : BenchFolder();
  return folder;
}

std::string BuildProgram(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / name).string();
}

bool RunQuietly(const std::vector<std::string>& argv) { return benchcommon::RunProcess(argv, false).ok; }

}  // namespace imagebench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  for (const std::string& folder : {imagebench::BenchFolder(), imagebench::MemoryFolder()})
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  return 0;
}
