// Speed of the image core. Row access and conversion are measured against memcpy of the
// same bytes; StretchBlt against the platform bitmap scaler and ImageMagick; LowPass
// against ImageMagick's blur. Rates are reported as pixels per second (items/s). The
// comparisons with ImageMagick run in turns and print their summary lines for `make bench`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "ConvertPixels.h"
#include "Platform/Bitmap.h"
#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"

namespace {

// Measures row, column and single-point access to an image, bare pixel conversion, and whole-image
// scaling and blurring. The access cases build their image with Fill outside the timed loop, then
// repeat one call per iteration and step to the next row, column or point. The ImageMagick cases
// instead pass a callable to VersusMagick, which prepares the input file, alternates the callable
// with a child process and reports medians as manual time. Random data comes from generators with
// fixed seeds, so repeated runs work on the same input.
constexpr int kRow = 4096;
constexpr int kRows = 256;

// Writes random bytes straight into the pixel block, bypassing the pixel setters, so m_pData is
// used only between EnterAccess and LeaveAccess. For a floating-point model the bytes form
// arbitrary bit patterns, possibly NaN or huge values, not numbers in a normal pixel range.
void Fill(RasterImage& im, uint32_t w, uint32_t h, uint8_t model, bool bgr) {
  im.m_OrderBGR = bgr;
  im.Create(w, h, model);
  im.m_Pixels.EnterAccess();
  std::mt19937 rng(1);
  for (int64_t i = 0; i < im.m_Pixels.m_Size; ++i) im.m_Pixels.m_pData[i] = uint8_t(rng());
  im.m_Pixels.LeaveAccess();
}

// T is the pixel type delivered to the caller, while model and bgr describe the stored form, so
// the pair selects the conversion being timed. The end coordinate is inclusive: 0 to 4095 fills
// exactly the 4096 elements of row.
template <class T>
void RowRead(benchmark::State& state, uint8_t model, bool bgr) {
  RasterImage im;
  Fill(im, kRow, kRows, model, bgr);
  std::vector<T> row(kRow);
  int y = 0;
  for (auto _ : state) {
    im.GetHLine(row.data(), 0, kRow - 1, y);
    benchmark::DoNotOptimize(row.data());
    // Moving on each time spreads the reads over the whole image instead of one cached row; after
    // row 255 it wraps to 0.
    y = (y + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}

// Mirror of RowRead: T is the type handed in, model and bgr the stored form. The source row never
// changes, so from the 257th iteration on each row is overwritten with the same values.
template <class T>
void RowWrite(benchmark::State& state, uint8_t model, bool bgr) {
  RasterImage im;
  Fill(im, kRow, kRows, model, bgr);
  std::vector<T> row(kRow);
  // The cast to void* keeps compilers from warning about memset on a class type.
  std::memset(static_cast<void*>(row.data()), 0x5A, row.size() * sizeof(T));
  int y = 0;
  for (auto _ : state) {
    im.SetHLine(row.data(), 0, kRow - 1, y);
    // The result lies in the image's own memory, not in a local buffer, so all memory is declared
    // observed to keep the stores from being dropped.
    benchmark::ClobberMemory();
    y = (y + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}

// memcpy of one row of `bytes` per pixel through the same number of rows.
void Memcpy(benchmark::State& state, int bytes) {
  // The image has the same 4096 x 256 pixels as the row tests, so its size grows with bytes: 1 MiB
  // for 1, 4 MiB for 4, 32 MiB for 32. Filling it with ones also touches its pages before timing
  // starts.
  std::vector<uint8_t> image(size_t(kRow) * kRows * bytes, 1), row(size_t(kRow) * bytes);
  int y = 0;
  for (auto _ : state) {
    std::memcpy(row.data(), image.data() + size_t(y) * row.size(), row.size());
    benchmark::DoNotOptimize(row.data());
    y = (y + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}

// These wrappers give each instantiation a plain name, which BENCHMARK_CAPTURE uses as the first
// part of the benchmark's name, as in RowReadU8/grey8_to_u8.
void RowReadF64(benchmark::State& s, uint8_t m, bool bgr) { RowRead<double>(s, m, bgr); }
void RowReadArgb16(benchmark::State& s, uint8_t m, bool bgr) { RowRead<pixel_argb16>(s, m, bgr); }
void RowReadArgb8(benchmark::State& s, uint8_t m, bool bgr) { RowRead<pixel_argb8>(s, m, bgr); }
void RowReadArgbFp64(benchmark::State& s, uint8_t m, bool bgr) { RowRead<pixel_argbfp64>(s, m, bgr); }
void RowReadU8(benchmark::State& s, uint8_t m, bool bgr) { RowRead<uint8_t>(s, m, bgr); }
void RowWriteArgb8(benchmark::State& s, uint8_t m, bool bgr) { RowWrite<pixel_argb8>(s, m, bgr); }
void RowWriteU8(benchmark::State& s, uint8_t m, bool bgr) { RowWrite<uint8_t>(s, m, bgr); }

// Each Memcpy entry stands before the conversions it is the yardstick for, matched by the bytes
// per pixel on the caller's side: 1 for uint8_t, 4 for ARGB8, 8 for double and ARGB16, 32 for four
// doubles. Keep that order when adding cases, so the table stays readable.
BENCHMARK_CAPTURE(Memcpy, bytes1, 1);
BENCHMARK_CAPTURE(RowReadU8, grey8_to_u8, Colormodel::GREY8, false);
BENCHMARK_CAPTURE(RowWriteU8, u8_to_grey8, Colormodel::GREY8, false);
BENCHMARK_CAPTURE(RowReadU8, rgb8_to_u8, Colormodel::RGB8, false);
BENCHMARK_CAPTURE(Memcpy, bytes4, 4);
BENCHMARK_CAPTURE(RowReadArgb8, argb8bgr_to_argb8, Colormodel::ARGB8, true);
BENCHMARK_CAPTURE(RowWriteArgb8, argb8_to_argb8bgr, Colormodel::ARGB8, true);
BENCHMARK_CAPTURE(RowReadArgb8, rgb8_to_argb8, Colormodel::RGB8, false);
BENCHMARK_CAPTURE(RowWriteArgb8, argb8_to_rgb8, Colormodel::RGB8, false);
BENCHMARK_CAPTURE(RowReadArgb8, argb8rgb_to_argb8, Colormodel::ARGB8, false);
BENCHMARK_CAPTURE(Memcpy, bytes8, 8);
BENCHMARK_CAPTURE(RowReadF64, greyfp64_to_f64, Colormodel::GREYFP64, false);
BENCHMARK_CAPTURE(RowReadF64, grey8_to_f64, Colormodel::GREY8, false);
BENCHMARK_CAPTURE(RowReadArgb16, argb16bgr_to_argb16, Colormodel::ARGB16, true);
BENCHMARK_CAPTURE(RowReadArgb16, rgb16_to_argb16, Colormodel::RGB16, false);
BENCHMARK_CAPTURE(Memcpy, bytes32, 32);
BENCHMARK_CAPTURE(RowReadArgbFp64, rgb8_to_argbfp64, Colormodel::RGB8, false);

// Same image and loop as RowReadArgb8/rgb8_to_argb8, so the difference between the two is the
// effect of EnableCache. It is switched on after Fill has written the raw bytes.
void Cached(benchmark::State& state) {
  RasterImage im;
  Fill(im, kRow, kRows, Colormodel::RGB8, false);
  im.EnableCache(true);
  std::vector<pixel_argb8> row(kRow);
  int y = 0;
  for (auto _ : state) {
    im.GetHLine(row.data(), 0, kRow - 1, y);
    benchmark::DoNotOptimize(row.data());
    y = (y + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}
BENCHMARK(Cached)->Name("RowReadArgb8/rgb8_to_argb8_cached");

// A column of a turned image: one block read per pixel.
void Column(benchmark::State& state) {
  RasterImage im;
  // Width and height are swapped, 256 wide and 4096 high, so a column has as many pixels as a row
  // elsewhere and the rates compare directly. This is also why x wraps at kRows.
  Fill(im, kRows, kRow, Colormodel::RGB8, false);
  std::vector<pixel_argb8> col(kRow);
  int x = 0;
  for (auto _ : state) {
    im.GetVLine(col.data(), 0, kRow - 1, x);
    benchmark::DoNotOptimize(col.data());
    x = (x + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}
BENCHMARK(Column)->Name("ColumnReadArgb8/rgb8_to_argb8");

// Bilinear samples at real points (four single-pixel reads each).
void Sample(benchmark::State& state) {
  RasterImage im;
  Fill(im, kRow, kRows, Colormodel::RGB8, false);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> ux(0.0, kRow), uy(0.0, kRows);
  std::vector<std::pair<double, double>> points(4096);
  // Points are drawn beforehand to keep the random generator out of the timing. They cover [0,
  // 4096) by [0, 256), so some lie beyond the last pixel index, 4095 or 255.
  for (auto& p : points) p = {ux(rng), uy(rng)};
  size_t i = 0;
  for (auto _ : state) {
    // The mask works as a modulo only because the table holds 4096 points, a power of two: index
    // 4096 becomes 0 again. Change both numbers together.
    const auto& p = points[i++ & 4095];
    benchmark::DoNotOptimize(im.GetPixelARGB8(p.first, p.second));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Sample)->Name("SampleArgb8/rgb8_bilinear");

// Calls the converter on bare buffers, 3 bytes per pixel in and 4 out, without a RasterImage. Set
// against RowReadArgb8/rgb8_to_argb8 it shows what the image access around the conversion costs.
void Convert(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kRow) * 3, 7), dst(size_t(kRow) * 4);
  for (auto _ : state) {
    rasterimage::ConvertPixels(Colormodel::RGB8, Colormodel::ARGB8, dst.data(), src.data(), false, true, kRow);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}
BENCHMARK(Convert)->Name("ConvertPixels/rgb8_to_argb8");

// Source and destination sizes, a reduction by 4 in each direction. The benchmark names, the
// summary texts and the "1024x512!" argument repeat these numbers as literals and must be changed
// along with them.
constexpr uint32_t kSW = 4096, kSH = 2048, kDW = 1024, kDH = 512;

void BitmapScale(benchmark::State& state) {
  platform::Bitmap bm(kSW, kSH, 24);
  std::mt19937 rng(1);
  for (size_t i = 0; i < bm.ByteSize(); ++i) bm.Data()[i] = uint8_t(rng());
  for (auto _ : state) {
    platform::Bitmap out = bm.Scale(kDW, kDH, true);
    benchmark::DoNotOptimize(out.Data());
  }
  // Counts source pixels, 4096 x 2048 = 8,388,608 per iteration, not the smaller output.
  state.SetItemsProcessed(state.iterations() * int64_t(kSW) * kSH);
}
BENCHMARK(BitmapScale)->Name("PlatformBitmapScale/smooth_4096x2048_to_1024x512")->Unit(benchmark::kMillisecond);

// Ours in this process against ImageMagick as a user would run it: raw RGB in, resized or
// blurred raw RGB out (its figure includes its start-up and the raw file transfer), in turns
// (ours, ImageMagick, ours, ...), five times each.
void VersusMagick(benchmark::State& state, const std::function<void()>& ours, const std::vector<std::string>& op,
                  const std::string& id, const std::string& what) {
  if (!std::filesystem::exists("/usr/bin/convert")) {
    state.SkipWithError("ImageMagick (/usr/bin/convert) is not installed");
    return;
  }
  const benchcommon::ScratchFolder dir("bench_rasterimage");
  std::vector<char> data(size_t(kSW) * kSH * 3);
  std::mt19937 rng(1);
  for (char& c : data) c = char(rng());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the first convert process opens the file.
  std::ofstream(dir.path + "/in.rgb", std::ios::binary).write(data.data(), std::streamsize(data.size()));
  // Raw RGB has no header, so -size and -depth must come before the input name for convert to
  // interpret the bytes.
  std::vector<std::string> argv{"/usr/bin/convert", "-size", std::to_string(kSW) + "x" + std::to_string(kSH),
                                "-depth", "8", "rgb:" + dir.path + "/in.rgb"};
  argv.insert(argv.end(), op.begin(), op.end());
  argv.push_back("rgb:" + dir.path + "/out.rgb");
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(
        5,
        [&] {
          return benchcommon::TimeCall([&] {
            ours();
            return true;
          });
        },
        [&] { return benchcommon::RunProcess(argv, false); }, 1);
    // Leaving here skips the counters and the summary line, which would otherwise be computed from
    // a failed comparison.
    if (!c.ok) {
      state.SkipWithError("convert failed");
      return;
    }
    // The registrations use manual time, so the table shows the median of our runs, not the whole
    // alternating sequence with convert's share in it.
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, "magick");
  state.counters["ours_Mpix/s"] = double(kSW) * kSH * 1e-6 / c.ours.MedianSeconds();
  state.counters["magick_Mpix/s"] = double(kSW) * kSH * 1e-6 / c.peer.MedianSeconds();
  benchcommon::ReportTime(id, c, 0, what, "ImageMagick convert (a process, raw RGB files)");
}

void StretchVsMagick(benchmark::State& state) {
  RasterImage src, dst;
  Fill(src, kSW, kSH, Colormodel::RGB8, false);
  // The destination is created once and reused, so its allocation is not part of our time.
  dst.Create(kDW, kDH, Colormodel::RGB8);
  VersusMagick(
      state, [&] { src.StretchBlt(dst, 0, kDW - 1, 0, kDH - 1, 0, kSW - 1, 0, kSH - 1, 2, 0.0); },
      {"-filter", "Triangle", "-resize", "1024x512!"}, "rasterimage.stretchblt_vs_magick",
      "StretchBlt 4096 x 2048 RGB8 to 1024 x 512, tent, in this process");
}
// One iteration is enough because VersusMagick already repeats both sides five times inside it.
BENCHMARK(StretchVsMagick)->Name("StretchBlt_vs_Magick/rgb8_4096x2048_to_1024x512_tent")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void LowPassVsMagick(benchmark::State& state) {
  RasterImage im;
  Fill(im, kSW, kSH, Colormodel::RGB8, false);
  // The same image goes into each run without being refilled in between. On the other side, the 0
  // in "0x1.25" lets ImageMagick choose the blur radius itself for a sigma of 1.25.
  VersusMagick(
      state, [&] { im.LowPass(2.0, 2.0, 3, 0.0); }, {"-blur", "0x1.25"}, "rasterimage.lowpass_vs_magick_blur",
      "LowPass 4096 x 2048 RGB8, factor 2, in this process");
}
BENCHMARK(LowPassVsMagick)->Name("LowPass_vs_MagickBlur/rgb8_4096x2048_gauss_factor2")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
