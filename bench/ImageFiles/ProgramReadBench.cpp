// Whole programs reading an image file, each next to the tool a user would otherwise run on
// the same file, in turns (ours, peer, ours, ...) so that a swing of the shared machine's load
// reaches both sides alike. Files live in memory (tmpfs), so the disk is out of the figures.
// - JPEG: `imagefiles_copy photo.jpg` (the front end reads the file into an image) against
//   `djpeg -dct float photo.jpg > /dev/null` (the same decoding with the same DCT), on a
//   24 Mpix photo (6000 x 4000 RGB8, 68.7 MiB of pixels) written by our writer.
// - TIFF: `imagefiles_copy photo.tif` against `cat photo.tif > /dev/null` on the 4096 x 2048
//   RGB8 picture (24 MiB of pixels). A third side in the same turns, `imagefiles_copy` on a
//   1 x 1 TIFF, is the program's start and end alone: what the read costs at least.
// - `ShotConverter -small` of the 24 Mpix photo: its peak memory.
// Counters: min and median wall milliseconds of each side over the rounds (ours_*, peer_*,
// start_*), the ratio of the medians, the median user and system CPU milliseconds of ours and
// the peer, our median peak memory (MiB, from /usr/bin/time over kPeakRuns runs after the
// rounds), the decoded picture's MiB and our peak over it, and the one-minute load average as
// the rounds ended.
// At the end of the program one line per goal goes to standard output:
//   BENCH-RATIO <tab> id <tab> value <tab> goal upper bound <tab> what was timed, runs
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "BenchSupport.h"

namespace {

using namespace imagebench;

constexpr int kRounds = 11;
constexpr int kPeakRuns = 3;
constexpr double kMiB = 1024.0 * 1024.0;

// Goals: the whole-program JPEG read at most 1.5 times djpeg's time, its peak at most 1.2
// times the decoded picture, the TIFF read at most 1.3 times cat's time, and -small of the
// 24 Mpix photo within a tenth of the 78 MiB peak its README gave before the growth of memory
// blocks went wrong (the picture alone is 68.7 MiB).
constexpr double kJpegGoal = 1.5;
constexpr double kJpegPeakGoal = 1.2;
constexpr double kTiffGoal = 1.3;
constexpr double kSmallReadmeMiB = 78.0;
constexpr double kSmallPeakGoal = 1.1;

// BENCH-RATIO lines, printed when the program ends (after the benchmark table).
struct RatioLine {
  std::string id;
  double value;
  double bound;
  std::string what;
  benchcommon::RatioContext context;
};

std::vector<RatioLine>& RatioLines() {
  static std::vector<RatioLine> lines;
  return lines;
}

void PrintRatioLines() {
  for (const RatioLine& l : RatioLines()) benchcommon::PrintRatio(l.id, l.value, l.bound, l.what, l.context);
}

void AddRatio(const std::string& id, double value, double bound, const std::string& what,
              const benchcommon::RatioContext& context = {}) {
  // The list exists before the handler is registered, so it outlives the handler's call.
  std::vector<RatioLine>& lines = RatioLines();
  static const bool registered = std::atexit(PrintRatioLines) == 0;
  (void)registered;
  lines.push_back({id, value, bound, what, context});
}

std::string Fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// A photo-like picture: smooth light with fine texture, so the JPEG coder has work to do.
double Texture(uint32_t x, uint32_t y) {
  uint32_t n = x * 374761393u + y * 668265263u;
  n = (n ^ (n >> 13)) * 1274126177u;
  return ((n >> 16) & 0xFF) / 255.0 - 0.5;
}

constexpr uint32_t kPhotoWidth = 6000, kPhotoHeight = 4000;

const std::string& Photo24Jpeg() {
  static const std::string path = [] {
    const std::string p = MemoryFolder() + "/photo24.jpg";
    RasterImage image;
    image.Create(kPhotoWidth, kPhotoHeight, Colormodel::RGB8);
    std::vector<pixel_argb8> row(kPhotoWidth);
    for (uint32_t y = 0; y < kPhotoHeight; ++y) {
      for (uint32_t x = 0; x < kPhotoWidth; ++x) {
        uint8_t c[3];
        for (int k = 0; k < 3; ++k) {
          const double v =
              128 + 90 * std::sin(x * 0.002 + k) * std::cos(y * 0.003 - k) + 20 * Texture(x + k, y);
          c[k] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
        }
        row[x] = {c[2], c[1], c[0], 255};
      }
      image.SetHLine(row.data(), 0, int32_t(kPhotoWidth) - 1, int32_t(y));
    }
    return image.Write(p.c_str(), "jpg") == RasterImageResult::Ok ? p : std::string();
  }();
  return path;
}

// A photo-like RGB8 TIFF of w x h in the memory folder; empty when it cannot be written.
std::string WriteTiff(uint32_t w, uint32_t h, const std::string& name) {
  const std::string p = MemoryFolder() + "/" + name;
  RasterImage image;
  FillPhoto(image, w, h, Colormodel::RGB8);
  return image.Write(p.c_str(), "tif") == RasterImageResult::Ok ? p : std::string();
}

// CPU milliseconds (user, system) of the children waited for so far.
struct Cpu {
  double user = 0, system = 0;
};

Cpu ChildrenCpu() {
  rusage use{};
  getrusage(RUSAGE_CHILDREN, &use);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec * 1e-3; };
  return {ms(use.ru_utime), ms(use.ru_stime)};
}

// Wall seconds of one quiet run; negative when it failed. `cpu` gets the run's CPU time.
double WallSeconds(const std::vector<std::string>& argv, Cpu* cpu = nullptr) {
  const Cpu before = ChildrenCpu();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = RunQuietly(argv);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const Cpu after = ChildrenCpu();
  if (cpu) *cpu = {after.user - before.user, after.system - before.system};
  return ok ? took.count() : -1.0;
}

// Peak resident memory (MiB) of one run, as /usr/bin/time reports it; 0 when unknown.
double PeakMiB(const std::vector<std::string>& argv) {
  const std::string report = MemoryFolder() + "/peak.txt";
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), argv.begin(), argv.end());
  if (!std::filesystem::exists("/usr/bin/time") || !RunQuietly(timed)) return 0.0;
  double kb = 0.0;
  std::ifstream(report) >> kb;
  return kb / 1024.0;
}

struct Spread {
  double min = 0, median = 0;
};

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  if (v.empty()) return s;
  s.min = v.front();
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

double MedianPeakMiB(const std::vector<std::string>& argv) {
  std::vector<double> peaks;
  for (int i = 0; i < kPeakRuns; ++i) peaks.push_back(PeakMiB(argv));
  return Of(peaks).median;
}

bool Present(benchmark::State& state, const std::string& tool) {
  if (std::filesystem::exists(tool)) return true;
  state.SkipWithError((tool + " is not there").c_str());
  return false;
}

struct Turns {
  Spread ours, peer, start;  // wall milliseconds
  Cpu oursCpu, peerCpu;      // medians of CPU milliseconds
  benchcommon::RatioContext context;
  bool ok = false;
};

// One warm-up each, then kRounds turns of ours, the peer and (when given) the start alone,
// every process on the one processor this program runs on (the programs read on one thread).
// Turns whose ratios disagree by more than a fifth are taken again (at most twice), keeping
// the attempt that agrees best.
Turns Interleaved(benchmark::State& state, const std::vector<std::string>& ours,
                  const std::vector<std::string>& peer, const std::vector<std::string>& start) {
  Turns t;
  if (!Present(state, ours.front()) || !Present(state, peer.front())) return t;
  std::vector<std::vector<std::string>> sides = {ours, peer};
  if (!start.empty()) sides.push_back(start);
  const benchcommon::PairOptions options{.singleThreaded = true};
  t.context.loadBefore = benchcommon::LoadAverage();
  benchcommon::PinnedToOneProcessor pin;
  std::vector<std::vector<double>> ms, user, system;
  std::vector<double> everyPeerRound;
  double bestSpread = -1;
  for (auto _ : state) {
    for (const auto& side : sides)
      if (WallSeconds(side) < 0) {
        state.SkipWithError("a run failed");
        return t;
      }
    for (int attempt = 0; attempt <= options.maxRepeats; ++attempt) {
      std::vector<std::vector<double>> m(sides.size()), u(sides.size()), sy(sides.size());
      benchcommon::Side a, b;
      for (int i = 0; i < kRounds; ++i)
        for (size_t s = 0; s < sides.size(); ++s) {
          Cpu cpu;
          m[s].push_back(WallSeconds(sides[s], &cpu) * 1e3);
          u[s].push_back(cpu.user);
          sy[s].push_back(cpu.system);
        }
      a.seconds = m[0];
      b.seconds = m[1];
      everyPeerRound.insert(everyPeerRound.end(), m[1].begin(), m[1].end());
      const double spread = benchcommon::RatioSpread(a, b);
      if (bestSpread < 0 || spread < bestSpread) {
        bestSpread = spread;
        ms = m;
        user = u;
        system = sy;
      }
      t.context.repeats = attempt;
      if (spread <= options.disagreement) break;
    }
    state.SetIterationTime(Of(ms[0]).median * 1e-3);
  }
  t.ours = Of(ms[0]);
  t.peer = Of(ms[1]);
  if (!start.empty()) t.start = Of(ms[2]);
  t.oursCpu = {Of(user[0]).median, Of(system[0]).median};
  t.peerCpu = {Of(user[1]).median, Of(system[1]).median};
  const double peerCpu = t.peerCpu.user + t.peerCpu.system;
  t.context.cpuRatio = peerCpu > 0 ? (t.oursCpu.user + t.oursCpu.system) / peerCpu : -1.0;
  t.context.pinned = pin.pinned;
  t.context.peerDrift = benchcommon::Drift(everyPeerRound);
  t.context.loadAfter = benchcommon::LoadAverage();
  t.ok = true;
  state.counters["ours_user_ms"] = t.oursCpu.user;
  state.counters["ours_sys_ms"] = t.oursCpu.system;
  state.counters["peer_user_ms"] = t.peerCpu.user;
  state.counters["peer_sys_ms"] = t.peerCpu.system;
  state.counters["ours_min_ms"] = t.ours.min;
  state.counters["ours_med_ms"] = t.ours.median;
  state.counters["peer_min_ms"] = t.peer.min;
  state.counters["peer_med_ms"] = t.peer.median;
  state.counters["ratio_med"] = t.peer.median > 0 ? t.ours.median / t.peer.median : 0.0;
  state.counters["load"] = benchcommon::LoadAverage();
  return t;
}

std::string Timings(const Turns& t, const char* peer) {
  return "ours min/med " + Fixed(t.ours.min, 1) + "/" + Fixed(t.ours.median, 1) + " ms, " + peer +
         " " + Fixed(t.peer.min, 1) + "/" + Fixed(t.peer.median, 1) + " ms, " +
         std::to_string(kRounds) + " interleaved runs each, load " +
         Fixed(benchcommon::LoadAverage(), 1) + "; median CPU user+sys ours " +
         Fixed(t.oursCpu.user, 0) + "+" + Fixed(t.oursCpu.system, 0) + " ms, " + peer + " " +
         Fixed(t.peerCpu.user, 0) + "+" + Fixed(t.peerCpu.system, 0) + " ms";
}

void ProgramRead_Jpeg(benchmark::State& state) {
  const std::string& in = Photo24Jpeg();
  if (in.empty()) {
    state.SkipWithError("cannot write the test photo");
    return;
  }
  const std::vector<std::string> ours = {BuildProgram("imagefiles_copy"), in};
  const Turns t = Interleaved(state, ours, {"/usr/bin/djpeg", "-dct", "float", in}, {});
  if (!t.ok) return;
  const double pictureMiB = double(kPhotoWidth) * kPhotoHeight * 3 / kMiB;
  const double oursMiB = MedianPeakMiB(ours);
  state.counters["ours_MiB"] = oursMiB;
  state.counters["picture_MiB"] = pictureMiB;
  state.counters["ours_over_picture"] = oursMiB / pictureMiB;
  state.SetLabel("24 Mpix, djpeg -dct float");
  if (t.peer.median > 0)
    AddRatio("imagefiles.jpeg_read_vs_djpeg", t.ours.median / t.peer.median, kJpegGoal,
             "whole-program read of a 24 Mpix JPEG (imagefiles_copy) / djpeg -dct float > /dev/null, "
             "medians; " + Timings(t, "djpeg"), t.context);
  if (oursMiB > 0)
    AddRatio("imagefiles.jpeg_read_peak_vs_picture", oursMiB / pictureMiB, kJpegPeakGoal,
             "peak RSS of that read " + Fixed(oursMiB, 1) + " MiB / decoded picture " +
                 Fixed(pictureMiB, 1) + " MiB, median of " + std::to_string(kPeakRuns) +
                 " runs under /usr/bin/time");
}

void ProgramRead_Tiff(benchmark::State& state) {
  static const std::string in = WriteTiff(kWidth, kHeight, "program_read.tif");
  static const std::string tiny = WriteTiff(1, 1, "program_start.tif");
  if (in.empty() || tiny.empty()) {
    state.SkipWithError("cannot write the test pictures");
    return;
  }
  const std::string tool = BuildProgram("imagefiles_copy");
  const Turns t = Interleaved(state, {tool, in}, {"/bin/cat", in}, {tool, tiny});
  if (!t.ok) return;
  state.counters["start_min_ms"] = t.start.min;
  state.counters["start_med_ms"] = t.start.median;
  state.counters["start_over_peer"] = t.peer.median > 0 ? t.start.median / t.peer.median : 0.0;
  state.SetLabel("4096 x 2048, cat; start = 1 x 1 TIFF");
  if (t.peer.median > 0)
    AddRatio("imagefiles.tiff_read_vs_cat", t.ours.median / t.peer.median, kTiffGoal,
             "whole-program read of a 4096 x 2048 RGB8 TIFF (imagefiles_copy) / cat > /dev/null, "
             "medians; " + Timings(t, "cat") + "; the program's start and end alone (1 x 1 TIFF) " +
                 Fixed(t.start.min, 1) + "/" + Fixed(t.start.median, 1) + " ms = " +
                 Fixed(t.start.median / t.peer.median, 2) + " x cat",
             t.context);
}

void ProgramRead_SmallPeak(benchmark::State& state) {
  const std::string& in = Photo24Jpeg();
  if (in.empty()) {
    state.SkipWithError("cannot write the test photo");
    return;
  }
  const std::vector<std::string> argv = {BuildProgram("ShotConverter"), "-small", "-i", in, "-o",
                                         MemoryFolder() + "/small.jpg", "-orientation0"};
  if (!Present(state, argv.front())) return;
  double peak = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    peak = MedianPeakMiB(argv);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / kPeakRuns);
  }
  if (peak <= 0) {
    state.SkipWithError("no peak measured (/usr/bin/time missing or the run failed)");
    return;
  }
  state.counters["peak_MiB"] = peak;
  state.counters["over_readme"] = peak / kSmallReadmeMiB;
  state.SetLabel("ShotConverter -small, 24 Mpix JPEG");
  AddRatio("shotconverter.small_peak_vs_readme", peak / kSmallReadmeMiB, kSmallPeakGoal,
           "peak RSS of ShotConverter -small on a 24 Mpix JPEG " + Fixed(peak, 1) +
               " MiB / the README's 78 MiB, median of " + std::to_string(kPeakRuns) +
               " runs under /usr/bin/time");
}

}  // namespace

BENCHMARK(ProgramRead_Jpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProgramRead_Tiff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProgramRead_SmallPeak)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
