// The ShotConverter program next to the tools a user would otherwise run, in one run, each
// as a separate process under /usr/bin/time -v (wall time and peak memory), ours and the
// peer in turns (ours, peer, ours, ...); counters: min and median seconds of each, the ratio of
// the medians, median peaks (MB), the load; one summary line per ratio for `make bench`:
//  - BM_Small: "-small" on a 24 Mpix JPEG (6000 x 4000) and ImageMagick's
//    `convert <in> -resize 1000x666! <out>` to the same size, five runs each.
//  - BM_CreateHdr: "-createhdr" with -exr, -tiff16 and -tiff on 7 JPEG photos of 12 Mpix
//    (4000 x 3000) and an OpenCV script (python3-opencv, installed by the ZEDA benchmark's
//    set-up when missing) that reads the same photos, merges them with the same response,
//    writes OpenEXR and tone-maps into 16-bit and 8-bit TIFF, three runs each; goal: at most
//    half the script's wall time. Both sides use every processor, so the pair is not pinned;
//    the CPU-time ratio stands beside the wall ratio.
#include <benchmark/benchmark.h>

#include "BenchCommon.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Numbers.h"
#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"

namespace {

std::string Bin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// The photos (about 400 MB) live in a private folder that goes with the program's end: the
// folder and its name are one object, so the name cannot be gone before the removal.
const std::string& Scratch() {
  static const benchcommon::ScratchFolder folder("bench-shotconverter");
  return folder.path;
}

bool Run(const std::vector<std::string>& argv, bool quiet = true) {
  platform::Process p;
  platform::ProcessOptions o;
  o.stderrToStdout = true;
  std::string out;
  int code = -1;
  if (!p.Start(argv, o) || !p.ReadAllOutput(&out, nullptr, &code)) return false;
  if (code != 0 && !quiet) std::fprintf(stderr, "%s\n", out.c_str());
  return code == 0;
}

// A photo-like RGB picture: smooth light with fine texture (JPEG has work to do).
bool WritePhoto(const std::string& path, uint32_t w, uint32_t h, const std::function<double(uint32_t, uint32_t, int)>& value) {
  RasterImage image;
  if (image.Create(w, h, Colormodel::RGB8) != 0) return false;
  std::vector<pixel_argb8> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t c[3];
      for (int k = 0; k < 3; ++k) c[k] = uint8_t(std::clamp(std::lround(value(x, y, k)), 0L, 255L));
      row[x] = {c[2], c[1], c[0], 255};
    }
    image.SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  return image.Write(path.c_str(), "jpg") == 0;
}

double Texture(uint32_t x, uint32_t y) {
  uint32_t n = x * 374761393u + y * 668265263u;
  n = (n ^ (n >> 13)) * 1274126177u;
  return ((n >> 16) & 0xFF) / 255.0 - 0.5;
}

const std::string& BigJpeg() {
  static const std::string path = [] {
    const std::string p = Scratch() + "/photo24.jpg";
    WritePhoto(p, 6000, 4000, [](uint32_t x, uint32_t y, int k) {
      return 128 + 90 * std::sin(x * 0.002 + k) * std::cos(y * 0.003 - k) + 20 * Texture(x + k, y);
    });
    return p;
  }();
  return path;
}

// Seven photos 1 EV apart of a scene over 12 stops, through z = 255 (E t)^(1/2.2); the
// response curve as the calibration file and as the peer's curve file.
struct Series {
  std::vector<std::string> photos, times;
  std::string tmc, curve;
};

const Series& TheSeries() {
  static const Series series = [] {
    Series s;
    for (int i = 0; i < 7; ++i) {
      const double t = std::ldexp(1.0, i);  // milliseconds
      s.photos.push_back(Scratch() + "/hdr" + std::to_string(i) + ".jpg");
      s.times.push_back(platform::Format("%g", t));
      WritePhoto(s.photos.back(), 4000, 3000, [t](uint32_t x, uint32_t y, int k) {
        const double e = -12.0 * (0.6 * x / 4000.0 + 0.4 * y / 3000.0) + 0.5 * std::sin(x * 0.01) + 0.1 * k +
                         0.2 * Texture(x, y);
        return 255.0 * std::pow(std::min(std::exp2(e) * t / 2.0, 1.0), 1 / 2.2);
      });
    }
    std::string points, lines;
    for (int v = 0; v < 256; ++v) {
      const double g = 2.2 * std::log2(std::max(v, 1) / 255.0);
      points += platform::Format("<entry in=\"%d\" out=\"%.6f\"/>", v, g);
      lines += platform::Format("%.6f\n", g);
    }
    s.tmc = Scratch() + "/crc.tmc";
    s.curve = Scratch() + "/curve.txt";
    std::ofstream(s.tmc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_CALIB><CAMERA_RESPONSE_CURVE revision=\"1\">"
                         << "<LUT_Red>" << points << "</LUT_Red><LUT_Green>" << points << "</LUT_Green><LUT_Blue>" << points
                         << "</LUT_Blue></CAMERA_RESPONSE_CURVE></TARVEN_CALIB>\n";
    std::ofstream(s.curve) << lines;
    return s;
  }();
  return series;
}

constexpr int kSmallRounds = 5, kHdrRounds = 3;

void BM_Small(benchmark::State& state) {
  const std::string in = BigJpeg(), ours = Scratch() + "/ours_lowres.jpg", theirs = Scratch() + "/magick.jpg";
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(
        kSmallRounds,
        [&] { return benchcommon::RunProcess({Bin() + "/ShotConverter", "-small", "-i", in, "-o", ours, "-orientation0"}); },
        [&] { return benchcommon::RunProcess({"/usr/bin/convert", in, "-resize", "1000x666!", theirs}); });
    if (!c.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, "magick");
  const std::string what = "ShotConverter -small, 24 Mpix JPEG to 1000 x 666, whole processes";
  benchcommon::ReportTime("shotconverter.small_vs_magick", c, 0, what, "ImageMagick convert -resize");
  benchcommon::ReportPeak("shotconverter.small_peak_vs_magick", c, 0, what, "ImageMagick convert -resize");
}
BENCHMARK(BM_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CreateHdr(benchmark::State& state) {
  const Series& s = TheSeries();
  if (!Run({"/bin/sh", std::string(ZEDA_BENCH_DIR) + "/peer_setup.sh"})) {
    state.SkipWithError("no OpenCV peer (the ZEDA benchmark's peer_setup.sh failed)");
    return;
  }
  std::vector<std::string> argv = {Bin() + "/ShotConverter", "-createhdr", "-tmc", s.tmc, "-exr", Scratch() + "/o.exr",
                                   "-tiff16", Scratch() + "/o16.tif", "-tiff", Scratch() + "/o8.tif"};
  std::vector<std::string> peer = {"/usr/bin/python3", std::string(SHOTCONVERTER_BENCH_DIR) + "/hdr_peer.py", s.curve,
                                   Scratch() + "/p.exr", Scratch() + "/p16.tif", Scratch() + "/p8.tif"};
  for (size_t i = 0; i < s.photos.size(); ++i) {
    argv.insert(argv.end(), {"-i", s.photos[i], "-t", s.times[i]});
    peer.insert(peer.end(), {s.photos[i], s.times[i]});
  }
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(kHdrRounds, [&] { return benchcommon::RunProcess(argv); },
                                [&] { return benchcommon::RunProcess(peer); });
    if (!c.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, "opencv");
  const std::string what = "ShotConverter -createhdr, 7 x 12 Mpix JPEG to EXR + 16-bit + 8-bit TIFF, whole processes";
  // Goal: at most half the OpenCV script's wall time (both sides use every processor).
  benchcommon::ReportTime("shotconverter.createhdr_vs_opencv", c, 0.5, what, "OpenCV script");
  benchcommon::ReportPeak("shotconverter.createhdr_peak_vs_opencv", c, 0, what, "OpenCV script");
}
BENCHMARK(BM_CreateHdr)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
