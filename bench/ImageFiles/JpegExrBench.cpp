// JPEG and OpenEXR writing of a 4096 x 2048 picture into new files on the disk of the
// temporary folder. JPEG: our writer in this process (the front end with its temporary file
// and rename, and the bare codec into an open file; rates only), and as a whole program
// against cjpeg -quality 100 -dct float -optimize on the same pixels, both processes reading
// an uncompressed picture, in turns. OpenEXR (PIZ): the front end (rates), and our codec from
// an ARGB double image against the OpenEXR library writing the same pixels from a ready half
// buffer, both in this process on one thread, in turns. Rates: Mpix/s and MB/s of pixel input
// (RGB8 for JPEG, half RGBA for OpenEXR). The comparisons print their summary lines.
#include <benchmark/benchmark.h>

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "BenchCommon.h"
#include "BenchSupport.h"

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

// Like with like: both writers as whole programs that read an uncompressed picture from memory
// (tmpfs) and write a new JPEG file on disk, in turns (ours, cjpeg, ours, ...). Ours:
// imagefiles_copy reading our TIFF of the picture and writing through the front end; cjpeg
// reading a PPM of the same pixels, at the same settings as our writer.
constexpr int kJpegRounds = 7;

void JpegWrite_ProgramVsCjpeg(benchmark::State& state) {
  const std::string tool = BuildProgram("imagefiles_copy");
  if (!std::filesystem::exists("/usr/bin/cjpeg") || !std::filesystem::exists(tool)) {
    state.SkipWithError("/usr/bin/cjpeg or imagefiles_copy is missing");
    return;
  }
  Codec& im = PhotoRgb();
  const std::string tif = MemoryFolder() + "/src.tif", ppm = MemoryFolder() + "/src.ppm";
  const std::string ours = BenchFolder() + "/program.jpg", theirs = BenchFolder() + "/cjpeg.jpg";
  if (im.Write(tif.c_str(), "tif") != RasterImageResult::Ok) {
    state.SkipWithError("cannot write the source picture");
    return;
  }
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    f.write(reinterpret_cast<const char*>(im.m_Pixels.m_pData), std::streamsize(im.m_Pixels.m_Size));
  }
  auto program = [&] {
    std::filesystem::remove(ours);
    return benchcommon::RunProcess({tool, tif, ours}, false);
  };
  auto cjpeg = [&] {
    std::filesystem::remove(theirs);
    return benchcommon::RunProcess(
        {"/usr/bin/cjpeg", "-quality", "100", "-dct", "float", "-optimize", "-outfile", theirs, ppm}, false);
  };
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(kJpegRounds, program, cjpeg, 1);
    if (!c.ok) {
      state.SkipWithError("a JPEG write failed");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, "cjpeg");
  state.counters["file MB"] = double(std::filesystem::file_size(ours)) * 1e-6;
  state.counters["cjpeg file MB"] = double(std::filesystem::file_size(theirs)) * 1e-6;
  benchcommon::ReportTime("imagefiles.jpeg_write_vs_cjpeg", c, 0,
                          "JPEG write 4096 x 2048 RGB8 q100, whole programs reading a raw picture from tmpfs",
                          "cjpeg -dct float -optimize");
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

// Our codec into an open file against the OpenEXR library from a ready half buffer, both in
// this process on one thread, in turns.
constexpr int kExrRounds = 7;

void ExrWrite_CodecVsLibrary(benchmark::State& state) {
  Codec& im = PhotoHdr();
  std::vector<Imf::Rgba> px(size_t(kWidth) * kHeight);
  std::vector<pixel_argbfp64> row(kWidth);
  for (uint32_t y = 0; y < kHeight; ++y) {
    im.GetHLine(row.data(), 0, int32_t(kWidth) - 1, int32_t(y));
    for (uint32_t x = 0; x < kWidth; ++x)
      px[size_t(y) * kWidth + x] = Imf::Rgba(float(row[x].r), float(row[x].g), float(row[x].b), float(row[x].a));
  }
  const std::string ours = BenchFolder() + "/codec.exr", theirs = BenchFolder() + "/library.exr";
  Imf::setGlobalThreadCount(0);
  auto codec = [&] {
    std::filesystem::remove(ours);
    return benchcommon::TimeCall([&] {
      FILE* f = std::fopen(ours.c_str(), "wb");
      const bool ok = f && im.WriteEXR(f);
      return (f ? std::fclose(f) == 0 : false) && ok;
    });
  };
  auto library = [&] {
    std::filesystem::remove(theirs);
    return benchcommon::TimeCall([&] {
      Imf::Header header(int(kWidth), int(kHeight), 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                         Imf::PIZ_COMPRESSION);
      Imf::RgbaOutputFile file(theirs.c_str(), header, Imf::WRITE_RGBA, 0);
      file.setFrameBuffer(px.data(), 1, kWidth);
      file.writePixels(int(kHeight));
      return true;
    });
  };
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(kExrRounds, codec, library, 1, {.singleThreaded = true});
    if (!c.ok) {
      state.SkipWithError("write failed");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, "openexr");
  state.counters["file MB"] = double(std::filesystem::file_size(ours)) * 1e-6;
  benchcommon::ReportTime("imagefiles.exr_piz_write_vs_openexr", c, 0,
                          "OpenEXR PIZ write 4096 x 2048, in this process, one thread (ours from ARGB doubles)",
                          "OpenEXR library from a half buffer");
}

}  // namespace

BENCHMARK(JpegWrite_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegWrite_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegWrite_ProgramVsCjpeg)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(ExrWrite_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExrWrite_CodecVsLibrary)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
