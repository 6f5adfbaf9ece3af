// JPEG and OpenEXR writing of a 4096 x 2048 picture into new files on the disk of the
// temporary folder. JPEG: our writer (the front end with its temporary file and rename, and
// the bare codec into an open file) against
// cjpeg -quality 100 -dct float -optimize on the same pixels (a process reading a PPM file).
// OpenEXR (PIZ): our writer from an ARGB double image against the OpenEXR library writing the
// same pixels from a ready half buffer, both on one thread. Rates: Mpix/s and MB/s of pixel
// input (RGB8 for JPEG, half RGBA for OpenEXR).
#include <benchmark/benchmark.h>

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "BenchSupport.h"
#include "Platform/Process.h"

namespace {

using namespace imagebench;

class Codec : public RasterImage {
 public:
  using RasterImage::WriteEXR;
  using RasterImage::WriteJPEG;
};

Codec& PhotoRgb() {
  static Codec im = [] {
    Codec c;
    FillPhoto(c, kWidth, kHeight, Colormodel::RGB8);
    return c;
  }();
  return im;
}

Codec& PhotoHdr() {
  static Codec im = [] {
    Codec c;
    c.Create(kWidth, kHeight, Colormodel::ARGBFP64);
    std::vector<pixel_argbfp64> row(kWidth);
    std::vector<pixel_argb8> src(kWidth);
    for (uint32_t y = 0; y < kHeight; ++y) {
      PhotoRgb().GetHLine(src.data(), 0, int32_t(kWidth) - 1, int32_t(y));
      for (uint32_t x = 0; x < kWidth; ++x)  // a high dynamic range: up to 4
        row[x] = pixel_argbfp64{src[x].b / 64.0, src[x].g / 64.0, src[x].r / 64.0, 1.0};
      c.SetHLine(row.data(), 0, int32_t(kWidth) - 1, int32_t(y));
    }
    return c;
  }();
  return im;
}

void Rates(benchmark::State& state, uint64_t pixelBytes) {
  const double pixels = double(kWidth) * kHeight;
  state.counters["Mpix/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(pixelBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// Removes a file before a timed pass, so that every writer makes a new file.
void Fresh(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  std::filesystem::remove(path);
  state.ResumeTiming();
}

void JpegWrite_FrontEnd(benchmark::State& state) {
  Codec& im = PhotoRgb();
  const std::string out = BenchFolder() + "/ours.jpg";
  for (auto _ : state) {
    Fresh(state, out);
    if (im.Write(out.c_str(), "jpg") != RasterImageResult::Ok) state.SkipWithError("write failed");
  }
  Rates(state, uint64_t(kWidth) * kHeight * 3);
  state.counters["file MB"] = double(std::filesystem::file_size(out)) * 1e-6;
}

void JpegWrite_Codec(benchmark::State& state) {
  Codec& im = PhotoRgb();
  const std::string out = BenchFolder() + "/codec.jpg";
  for (auto _ : state) {
    Fresh(state, out);
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || !im.WriteJPEG(f)) state.SkipWithError("write failed");
    if (f) std::fclose(f);
  }
  Rates(state, uint64_t(kWidth) * kHeight * 3);
}

void JpegWrite_Cjpeg(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/cjpeg")) {
    state.SkipWithError("/usr/bin/cjpeg is not installed");
    return;
  }
  const std::string ppm = BenchFolder() + "/src.ppm", out = BenchFolder() + "/cjpeg.jpg";
  {
    Codec& im = PhotoRgb();
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    f.write(reinterpret_cast<const char*>(im.m_Pixels.m_pData), std::streamsize(im.m_Pixels.m_Size));
  }
  for (auto _ : state) {
    Fresh(state, out);
    platform::Process p;
    int code = -1;
    if (!p.Start(std::vector<std::string>{"/usr/bin/cjpeg", "-quality", "100", "-dct", "float", "-optimize",
                                          "-outfile", out, ppm}) ||
        !p.ReadAllOutput(nullptr, nullptr, &code) || code != 0)
      state.SkipWithError("cjpeg failed");
  }
  Rates(state, uint64_t(kWidth) * kHeight * 3);
  state.counters["file MB"] = double(std::filesystem::file_size(out)) * 1e-6;
}

void ExrWrite_FrontEnd(benchmark::State& state) {
  Codec& im = PhotoHdr();
  const std::string out = BenchFolder() + "/ours.exr";
  for (auto _ : state) {
    Fresh(state, out);
    if (im.Write(out.c_str(), "exr") != RasterImageResult::Ok) state.SkipWithError("write failed");
  }
  Rates(state, uint64_t(kWidth) * kHeight * 8);  // as half RGBA, what both sides write
  state.counters["file MB"] = double(std::filesystem::file_size(out)) * 1e-6;
}

void ExrWrite_Codec(benchmark::State& state) {
  Codec& im = PhotoHdr();
  const std::string out = BenchFolder() + "/codec.exr";
  for (auto _ : state) {
    Fresh(state, out);
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || !im.WriteEXR(f)) state.SkipWithError("write failed");
    if (f) std::fclose(f);
  }
  Rates(state, uint64_t(kWidth) * kHeight * 8);
}

void ExrWrite_Library(benchmark::State& state) {
  Codec& im = PhotoHdr();
  std::vector<Imf::Rgba> px(size_t(kWidth) * kHeight);
  std::vector<pixel_argbfp64> row(kWidth);
  for (uint32_t y = 0; y < kHeight; ++y) {
    im.GetHLine(row.data(), 0, int32_t(kWidth) - 1, int32_t(y));
    for (uint32_t x = 0; x < kWidth; ++x)
      px[size_t(y) * kWidth + x] = Imf::Rgba(float(row[x].r), float(row[x].g), float(row[x].b), float(row[x].a));
  }
  const std::string out = BenchFolder() + "/library.exr";
  Imf::setGlobalThreadCount(0);
  for (auto _ : state) {
    Fresh(state, out);
    Imf::Header header(int(kWidth), int(kHeight), 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                       Imf::PIZ_COMPRESSION);
    Imf::RgbaOutputFile file(out.c_str(), header, Imf::WRITE_RGBA, 0);
    file.setFrameBuffer(px.data(), 1, kWidth);
    file.writePixels(int(kHeight));
  }
  Rates(state, uint64_t(kWidth) * kHeight * 8);
  state.counters["file MB"] = double(std::filesystem::file_size(out)) * 1e-6;
}

}  // namespace

BENCHMARK(JpegWrite_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegWrite_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegWrite_Cjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExrWrite_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExrWrite_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExrWrite_Library)->Unit(benchmark::kMillisecond)->UseRealTime();
