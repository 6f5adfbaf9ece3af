// TIFF writing and reading of a 4096 x 2048 RGB8 picture: our codec (bare, into an open file,
// and through the front end with its temporary file and rename) against tiffcp copying the
// same file (libtiff reading and writing it). A copy is one read and one write, so tiffcp
// compares with TiffCopy_Codec (open files) and TiffCopy_Ours (paths, through the front end);
// MB/s count the 24 MiB of pixels once per pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "BenchSupport.h"
#include "Platform/Process.h"

namespace {

using namespace imagebench;

class TiffCodec : public RasterImage {
 public:
  using RasterImage::ReadTIFF;
  using RasterImage::WriteTIFF;
};

constexpr uint64_t kPixelBytes = uint64_t(kWidth) * kHeight * 3;

TiffCodec& Photo() {
  static TiffCodec im = [] {
    TiffCodec c;
    FillPhoto(c, kWidth, kHeight, Colormodel::RGB8);
    return c;
  }();
  return im;
}

// Our file of the picture, written once.
const std::string& PhotoFile() {
  static const std::string path = [] {
    const std::string p = BenchFolder() + "/photo.tif";
    Photo().Write(p.c_str(), "tif");
    return p;
  }();
  return path;
}

void Rates(benchmark::State& state) {
  state.counters["MB/s"] =
      benchmark::Counter(double(kPixelBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["Mpix/s"] =
      benchmark::Counter(double(kWidth) * kHeight * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void TiffWrite_Codec(benchmark::State& state) {
  TiffCodec& im = Photo();
  const std::string out = BenchFolder() + "/codec.tif";
  for (auto _ : state) {
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || !im.WriteTIFF(f)) state.SkipWithError("write failed");
    if (f) std::fclose(f);
  }
  Rates(state);
}

void TiffWrite_FrontEnd(benchmark::State& state) {
  TiffCodec& im = Photo();
  const std::string out = BenchFolder() + "/front.tif";
  for (auto _ : state)
    if (im.Write(out.c_str(), "tif") != RasterImageResult::Ok) state.SkipWithError("write failed");
  Rates(state);
}

void TiffRead_Codec(benchmark::State& state) {
  const std::string& in = PhotoFile();
  for (auto _ : state) {
    TiffCodec im;
    FILE* f = std::fopen(in.c_str(), "rb");
    if (!f || !im.ReadTIFF(f)) state.SkipWithError("read failed");
    if (f) std::fclose(f);
  }
  Rates(state);
}

void TiffRead_FrontEnd(benchmark::State& state) {
  const std::string& in = PhotoFile();
  for (auto _ : state) {
    RasterImage im;
    if (im.Read(in.c_str()) != RasterImageResult::Ok) state.SkipWithError("read failed");
  }
  Rates(state);
}

void TiffCopy_Ours(benchmark::State& state) {
  const std::string& in = PhotoFile();
  const std::string out = BenchFolder() + "/copy_ours.tif";
  for (auto _ : state) {
    RasterImage im;
    if (im.Read(in.c_str()) != RasterImageResult::Ok || im.Write(out.c_str(), "tif") != RasterImageResult::Ok)
      state.SkipWithError("copy failed");
  }
  Rates(state);
}

void TiffCopy_Codec(benchmark::State& state) {
  const std::string& in = PhotoFile();
  const std::string out = BenchFolder() + "/copy_codec.tif";
  for (auto _ : state) {
    TiffCodec im;
    FILE* r = std::fopen(in.c_str(), "rb");
    const bool read = r && im.ReadTIFF(r);
    if (r) std::fclose(r);
    FILE* w = std::fopen(out.c_str(), "wb");
    if (!read || !w || !im.WriteTIFF(w)) state.SkipWithError("copy failed");
    if (w) std::fclose(w);
  }
  Rates(state);
}

void TiffCopy_Tiffcp(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/tiffcp")) {
    state.SkipWithError("/usr/bin/tiffcp is not installed");
    return;
  }
  const std::string& in = PhotoFile();
  const std::string out = BenchFolder() + "/copy_tiffcp.tif";
  for (auto _ : state) {
    platform::Process p;
    int code = -1;
    if (!p.Start(std::vector<std::string>{"/usr/bin/tiffcp", "-c", "none", in, out}) ||
        !p.ReadAllOutput(nullptr, nullptr, &code) || code != 0)
      state.SkipWithError("tiffcp failed");
  }
  Rates(state);
}

}  // namespace

BENCHMARK(TiffWrite_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffWrite_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffRead_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffRead_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffCopy_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffCopy_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffCopy_Tiffcp)->Unit(benchmark::kMillisecond)->UseRealTime();
