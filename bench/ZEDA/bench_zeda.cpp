// ZEDA's response curves and HDR pipeline against OpenCV (python3-opencv, installed by
// peer_setup.sh when missing), in one run:
//  - BM_ResponseCurve8: CameraResponseFunction on 256 samples of a 7-photo series, and
//    OpenCV's CalibrateDebevec on the same samples (a 16 x 16 series whose pixels are the
//    samples, sampled on its full grid), run in turn nine times each: counters ours_min_s,
//    ours_med_s, opencv_min_s, opencv_med_s, ratio (of the medians; goal at most 0.5), load.
//  - BM_ResponseCurve16: SampleValues12 (2048 samples) and CameraResponseFunction12 on a
//    7-photo 16-bit series, in a child process under /usr/bin/time -v: counters crf_s,
//    sample_s, peak_MB (goal: under 60 s and 2 GB).
//  - BM_HdrLdr: ComputeHDR and ComputeLDR (table B, as the 8-bit TIFF output) on 7 photos of
//    12 Mpix in a child process, and OpenCV's MergeDebevec with a gamma tone map on the same
//    photos and response: counters hdr_s, ldr_s, peak_MB, opencv_s, opencv_peak_MB.
#include <benchmark/benchmark.h>

#include "BenchCommon.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Duduvur/Matrix.h"
#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"
#include "ZEDA/ZEDA.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

using benchcommon::Quiet;

const std::string& Scratch() {
  static benchcommon::ScratchFolder folder("bench-zeda");
  return folder.path;
}

// Exposure times about 1.1 stops apart, not exact powers of two.
std::vector<double> Times() {
  std::vector<double> t;
  for (int j = 0; j < 7; ++j) t.push_back(std::pow(2.0, 1.1 * j) / 512.0);
  return t;
}

// A scene of smooth light with texture over 14 stops, seen through z = (E t)^(1 / 2.2) on
// `full` + 1 levels. Pixel (x, y) of photo j, channel c (0 red, 1 green, 2 blue).
class Scene {
 public:
  Scene(uint32_t W, uint32_t H) : m_W(W), m_H(H), m_Log2E(size_t(W) * H * 3) {
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const double u = double(x) / W, v = double(y) / H;
        const double base = -5 + 14 * (0.6 * u + 0.4 * v) + 0.8 * std::sin(37 * u) * std::sin(23 * v);
        for (int c = 0; c < 3; ++c) m_Log2E[(size_t(y) * W + x) * 3 + c] = base + 0.3 * (c - 1);
      }
  }
  // Level table by log2 exposure in steps of 1/1024 stop from -30.
  static std::vector<uint16_t> Levels(double full) {
    std::vector<uint16_t> table(60 * 1024);
    for (size_t k = 0; k < table.size(); ++k) {
      const double e = std::exp2(double(k) / 1024 - 30);
      table[k] = uint16_t(std::floor(full * std::pow(std::min(1.0, e), 1 / 2.2)));
    }
    return table;
  }
  uint16_t Level(const std::vector<uint16_t>& table, uint32_t x, uint32_t y, int c, double log2t) const {
    const double k = (m_Log2E[(size_t(y) * m_W + x) * 3 + c] + log2t + 30) * 1024;
    return table[size_t(std::clamp(k, 0.0, double(table.size() - 1)))];
  }
  uint32_t W() const { return m_W; }
  uint32_t H() const { return m_H; }

 private:
  uint32_t m_W, m_H;
  std::vector<double> m_Log2E;
};

// Photo j of the scene as RGB8 (sixteen false) or RGB16.
void Photo(const Scene& scene, double t, bool sixteen, RasterImage& out) {
  static const std::vector<uint16_t> t8 = Scene::Levels(255), t16 = Scene::Levels(65535);
  const uint32_t W = scene.W(), H = scene.H();
  out.Create(W, H, sixteen ? Colormodel::RGB16 : Colormodel::RGB8);
  const double log2t = std::log2(t);
  std::vector<pixel_argb8> row8(W);
  std::vector<pixel_argb16> row16(W);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const auto& tb = sixteen ? t16 : t8;
      const uint16_t r = scene.Level(tb, x, y, 0, log2t), g = scene.Level(tb, x, y, 1, log2t),
                     b = scene.Level(tb, x, y, 2, log2t);
      if (sixteen)
        row16[x] = {b, g, r, 65535};
      else
        row8[x] = {uint8_t(b), uint8_t(g), uint8_t(r), 255};
    }
    if (sixteen)
      out.SetHLine(row16.data(), 0, int32_t(W) - 1, int32_t(y));
    else
      out.SetHLine(row8.data(), 0, int32_t(W) - 1, int32_t(y));
  }
}

bool PeerReady() {
  static const bool ready = [] {
    platform::Process p;
    int code = -1;
    platform::ProcessOptions o;
    o.captureStdout = false;
    o.captureStderr = false;
    return p.Start(std::vector<std::string>{"/bin/sh", std::string(ZEDA_BENCH_DIR) + "/peer_setup.sh"}, o) &&
           p.Wait(0xFFFFFFFF, &code) && code == 0;
  }();
  return ready;
}

// Runs a program and returns its standard output; false when it fails.
bool Run(const std::vector<std::string>& argv, std::string& out) {
  platform::Process p;
  std::string err;
  int code = -1;
  if (!p.Start(argv) || !p.ReadAllOutput(&out, &err, &code) || code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), err.c_str());
    return false;
  }
  return true;
}

void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

template <class T>
void WriteValues(const std::string& file, const std::vector<T>& values) {
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

// Wall time and peak memory of a child run under /usr/bin/time -v.
struct TimeReport {
  double wall = 0, peakMB = 0;
};

TimeReport ReadTimeReport(const std::string& path) {
  TimeReport r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
      r.peakMB = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr) / 1024.0;
    if (line.find("Elapsed (wall clock) time") != std::string::npos) {
      std::stringstream parts(line.substr(line.find("): ") + 3));
      std::string part;
      double s = 0;
      while (std::getline(parts, part, ':')) s = s * 60 + std::strtod(part.c_str(), nullptr);
      r.wall = s;
    }
  }
  return r;
}

// Runs this program in one of its child modes under /usr/bin/time -v; the child's lines
// "name value" become counters.
bool RunChild(const std::string& mode, benchmark::State& state, TimeReport& report) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string reportFile = Scratch() + "/time-" + mode + ".txt";
  std::string out;
  if (!Run({"/usr/bin/time", "-v", "-o", reportFile, self, "--child", mode, Scratch()}, out)) return false;
  report = ReadTimeReport(reportFile);
  std::istringstream lines(out);
  std::string name;
  double value;
  while (lines >> name >> value) state.counters[name] = value;
  state.counters["peak_MB"] = report.peakMB;
  return true;
}

// --- 8-bit response curve ---------------------------------------------------------------

struct Samples8 {
  duduvur::mat<double> r, g, b;
  std::vector<double> times = Times();
  Samples8() {
    const Scene scene(800, 600);
    std::vector<RasterImage> photos(times.size());
    std::vector<RasterImage*> list;
    for (size_t j = 0; j < times.size(); ++j) {
      Photo(scene, times[j], false, photos[j]);
      list.push_back(&photos[j]);
    }
    ZedaSeededRandom random(1);
    Quiet quiet;
    if (!SampleValues(list.data(), times.data(), uint32_t(list.size()), 256, r, g, b, nullptr, &random))
      std::abort();
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? -1 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double Min(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

// Ours and OpenCV's in turn, kRounds each (ours, peer, ours, peer, ...): the machine's load
// swings within minutes, so each pair sees about the same load; medians and minima of both,
// the ratio of the medians (goal: at most 0.5) and the load average before and after.
constexpr int kRounds = 9;

void BM_ResponseCurve8(benchmark::State& state) {
  static Samples8 s;
  const bool peer = PeerReady();
  // The samples as a 16 x 16 series, b g r bytes, for the peer's grid sampling.
  const uint32_t P = s.r.getWidth();
  if (peer) {
    std::vector<uint8_t> series;
    for (uint32_t j = 0; j < P; ++j)
      for (uint32_t k = 0; k < 256; ++k)
        series.insert(series.end(), {uint8_t(s.b.get(j, k)), uint8_t(s.g.get(j, k)), uint8_t(s.r.get(j, k))});
    WriteBytes(Scratch() + "/samples.bin", series);
    WriteValues(Scratch() + "/times.bin", s.times);
  }
  std::vector<double> cr(256), cg(256), cb(256);
  std::vector<double> ours, opencv;
  const double loadBefore = benchcommon::LoadAverage();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      {
        Quiet quiet;
        ZedaSeededRandom random(2);
        const auto a = Clock::now();
        if (!CameraResponseFunction(s.times.data(), s.r, s.g, s.b, cr.data(), cg.data(), cb.data(), 0, nullptr,
                                    &random)) {
          state.SkipWithError("CameraResponseFunction failed");
          return;
        }
        ours.push_back(Seconds(a));
      }
      if (!peer) continue;
      std::string out;
      if (!Run({"/usr/bin/python3", std::string(ZEDA_BENCH_DIR) + "/opencv_peer.py", "curve", Scratch() + "/samples.bin",
                Scratch() + "/times.bin", std::to_string(P), "16", "16", "256", "1"},
               out)) {
        state.SkipWithError("OpenCV peer failed");
        return;
      }
      opencv.push_back(std::strtod(out.c_str(), nullptr));
    }
    state.SetIterationTime(Median(ours));
  }
  state.counters["ours_min_s"] = Min(ours);
  state.counters["ours_med_s"] = Median(ours);
  state.counters["load"] = 0.5 * (loadBefore + benchcommon::LoadAverage());
  if (!peer) {
    state.SetLabel("no OpenCV peer");
    return;
  }
  state.counters["opencv_min_s"] = Min(opencv);
  state.counters["opencv_med_s"] = Median(opencv);
  state.counters["ratio"] = Median(ours) / Median(opencv);
  state.SetLabel(Median(ours) <= 0.5 * Median(opencv) ? "goal met (ratio <= 0.5)" : "GOAL MISSED (ratio > 0.5)");
}
BENCHMARK(BM_ResponseCurve8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 16-bit response curve (child) -------------------------------------------------------

int Crf16Child() {
  std::vector<double> times = Times();
  std::vector<RasterImage> photos(times.size());
  std::vector<RasterImage*> list;
  {
    const Scene scene(1200, 900);
    for (size_t j = 0; j < times.size(); ++j) {
      Photo(scene, times[j], true, photos[j]);
      list.push_back(&photos[j]);
    }
  }
  duduvur::mat<double> r, g, b;
  std::vector<double> cr(65536), cg(65536), cb(65536);
  ZedaSeededRandom random(3);
  double sampleS, crfS;
  {
    Quiet quiet;
    auto a = Clock::now();
    if (!SampleValues12(list.data(), times.data(), uint32_t(list.size()), 2048, r, g, b, nullptr, 0, 0, 0, 0, &random))
      return 1;
    sampleS = Seconds(a);
    a = Clock::now();
    if (!CameraResponseFunction12(times.data(), r, g, b, cr.data(), cg.data(), cb.data(), 0, nullptr, &random))
      return 2;
    crfS = Seconds(a);
  }
  // Largest distance from log2 of the true inverse response in the well-exposed range.
  double worst = 0;
  for (uint32_t z = 8000; z <= 64000; z += 100) {
    const double truth = 2.2 * std::log2((z + 0.5) / 65535.0) - 2.2 * std::log2(32767.5 / 65535.0);
    worst = std::max(worst, std::fabs(cg[z] - cg[32767] - truth));
  }
  std::printf("sample_s %f\ncrf_s %f\ncurve_err %f\n", sampleS, crfS, worst);
  return 0;
}

void BM_ResponseCurve16(benchmark::State& state) {
  for (auto _ : state) {
    TimeReport report;
    if (!RunChild("crf16", state, report)) {
      state.SkipWithError("child failed");
      return;
    }
    state.SetIterationTime(state.counters["crf_s"]);
    if (state.counters["crf_s"] >= 60 || report.peakMB >= 2048)
      state.SkipWithError("over 60 s or 2 GB");
  }
}
BENCHMARK(BM_ResponseCurve16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// --- HDR merge and tone mapping on 7 x 12 Mpix (child) ----------------------------------

int HdrChild(const std::string& folder) {
  std::vector<double> times = Times();
  std::vector<RasterImage> photos(times.size());
  std::vector<RasterImage*> list;
  {
    const Scene scene(4000, 3000);
    // The series for the peer, b g r bytes, photo after photo.
    std::ofstream series(folder + "/series.bin", std::ios::binary);
    std::vector<pixel_argb8> row(scene.W());
    std::vector<uint8_t> bytes(size_t(scene.W()) * 3);
    for (size_t j = 0; j < times.size(); ++j) {
      Photo(scene, times[j], false, photos[j]);
      list.push_back(&photos[j]);
      for (uint32_t y = 0; y < scene.H(); ++y) {
        photos[j].GetHLine(row.data(), 0, int32_t(scene.W()) - 1, int32_t(y));
        for (uint32_t x = 0; x < scene.W(); ++x) {
          bytes[3 * x] = row[x].b, bytes[3 * x + 1] = row[x].g, bytes[3 * x + 2] = row[x].r;
        }
        series.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      }
    }
  }
  std::vector<double> curve(256);
  std::vector<float> response(256 * 3);
  for (int z = 0; z < 256; ++z) {
    curve[z] = 2.2 * std::log2((z + 0.5) / 255.0);
    for (int c = 0; c < 3; ++c) response[size_t(z) * 3 + c] = float(std::exp2(curve[z]));
  }
  WriteValues(folder + "/times.bin", times);
  WriteValues(folder + "/response.bin", response);
  RasterImage hdr, ldr;
  double minE = 1000, maxE = -1000, midE = 0, hdrS, ldrS;
  {
    Quiet quiet;
    auto a = Clock::now();
    if (!ComputeHDR(list.data(), times.data(), uint32_t(list.size()), curve.data(), curve.data(), curve.data(), 0,
                    hdr, minE, maxE, midE, nullptr))
      return 1;
    hdrS = Seconds(a);
    a = Clock::now();
    if (!ComputeLDR(hdr, minE, maxE, midE, LDR_TRANSFER_ALT, ldr, nullptr)) return 2;
    ldrS = Seconds(a);
  }
  std::printf("hdr_s %f\nldr_s %f\n", hdrS, ldrS);
  return 0;
}

void BM_HdrLdr(benchmark::State& state) {
  for (auto _ : state) {
    TimeReport report;
    if (!RunChild("hdr", state, report)) {
      state.SkipWithError("child failed");
      return;
    }
    state.SetIterationTime(state.counters["hdr_s"] + state.counters["ldr_s"]);
    if (PeerReady()) {
      std::string out;
      const std::string f = Scratch();
      if (Run({"/usr/bin/python3", std::string(ZEDA_BENCH_DIR) + "/opencv_peer.py", "hdr", f + "/series.bin",
               f + "/times.bin", "7", "4000", "3000", f + "/response.bin"},
              out)) {
        std::istringstream in(out);
        double s = -1, peak = -1;
        in >> s >> peak;
        state.counters["opencv_s"] = s;
        state.counters["opencv_peak_MB"] = peak;
      }
    }
    std::filesystem::remove(Scratch() + "/series.bin");
  }
}
BENCHMARK(BM_HdrLdr)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[2], "crf16") == 0) return Crf16Child();
    if (std::strcmp(argv[2], "hdr") == 0) return HdrChild(argv[3]);
    return 3;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
