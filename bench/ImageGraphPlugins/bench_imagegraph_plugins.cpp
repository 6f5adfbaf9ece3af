// The plug-in nodes against OpenCV (python3-opencv, installed by bench/ZEDA/peer_setup.sh when
// missing), in one run, on the same synthetic photo-like grey images:
//  - BM_KeypointNode: the keypoint node (loaded through the host helper, Arc 9, Sensitivity
//    20, patches cut) on 4096 x 3072, against OpenCV's FAST-9 with non-maximum suppression at
//    threshold 20, in turns five times each (ours, OpenCV, ours, ...), and 40 once (the node
//    tests every threshold from 20 to 40). Counters: min and median seconds of each, the ratio
//    of the medians, keypoints of each.
//  - BM_ScaleSpaceNode: the scale-space node (3 divisions, 8 octaves) on 2048 x 1536 with its
//    cache files present, against OpenCV's SIFT detection, in turns three times each; the
//    one-time cost of the caches in a fresh folder is the counter cache_s.
// Each comparison prints its summary line for the table of `make bench`.
#include <benchmark/benchmark.h>

#include "BenchCommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ImageGraph/IFList.h"
#include "ImageGraph/InitPictureProcess.h"
#include "ImageGraph/PictureProcessMaster.h"
#include "ImageGraph/PluginHost.h"
#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

using benchcommon::Quiet;

const std::string& Scratch() {
  static benchcommon::ScratchFolder folder("bench-plugins");
  return folder.path;
}

// The built-in kinds and the two modules, once, as a host starts.
bool Setup() {
  static const bool ok = [] {
    InitPictureProcess();
    std::string error;
    const bool loaded = LoadPictureProcessPlugin(L"KeypointModule.so", nullptr, &error) &&
                        LoadPictureProcessPlugin(L"ScaleSpaceModule.so", nullptr, &error);
    if (!loaded) std::fprintf(stderr, "%s\n", error.c_str());
    return loaded;
  }();
  return ok;
}

// A photo-like grey scene: smooth light, texture at four scales (bilinear value noise), a few
// thousand shapes of their own shade with soft edges, and sensor noise. The same pixels for
// the same size.
std::vector<uint8_t> Scene(int W, int H) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> v(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double u = double(x) / W, t = double(y) / H;
      v[static_cast<size_t>(y) * W + x] = 70 + 80 * u + 30 * std::sin(5 * t + 2 * u);
    }
  for (auto [cell, amplitude] : {std::pair<int, double>{256, 30}, {64, 16}, {16, 9}, {4, 5}}) {
    const int gw = W / cell + 2, gh = H / cell + 2;
    std::vector<double> grid(static_cast<size_t>(gw) * gh);
    for (double& g : grid) g = amplitude * (2 * unit(rng) - 1);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double gx = double(x) / cell, gy = double(y) / cell;
        const int ix = int(gx), iy = int(gy);
        const double fx = gx - ix, fy = gy - iy;
        auto at = [&](int i, int j) { return grid[static_cast<size_t>(j) * gw + i]; };
        v[static_cast<size_t>(y) * W + x] += (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy)) +
                                             fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1));
      }
  }
  const int shapes = W * H / 4000;
  for (int s = 0; s < shapes; ++s) {
    const double cx = unit(rng) * W, cy = unit(rng) * H, rx = 3 + unit(rng) * W / 40, ry = 3 + unit(rng) * H / 40;
    const double shade = -60 + 120 * unit(rng), angle = unit(rng) * 3.14159;
    const bool ellipse = unit(rng) < 0.5;
    const int x0 = std::max(0, int(cx - rx - ry)), x1 = std::min(W - 1, int(cx + rx + ry));
    const int y0 = std::max(0, int(cy - rx - ry)), y1 = std::min(H - 1, int(cy + rx + ry));
    const double c = std::cos(angle), sn = std::sin(angle);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double a = ((x - cx) * c + (y - cy) * sn) / rx, b = (-(x - cx) * sn + (y - cy) * c) / ry;
        const double d = ellipse ? std::sqrt(a * a + b * b) : std::max(std::fabs(a), std::fabs(b));
        // A soft edge about a pixel wide.
        const double cover = std::clamp((1 - d) * std::min(rx, ry) + 0.5, 0.0, 1.0);
        double& p = v[static_cast<size_t>(y) * W + x];
        p += shade * cover;
      }
  }
  std::normal_distribution<double> noise(0, 2.0);
  std::vector<uint8_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = uint8_t(std::clamp(std::lround(v[i] + noise(rng)), 0L, 255L));
  return out;
}

std::unique_ptr<RasterImage> Image(int W, int H, const std::vector<uint8_t>& pixels) {
  auto image = std::make_unique<RasterImage>();
  image->Create(uint32_t(W), uint32_t(H), 0x31);
  for (int y = 0; y < H; ++y) image->SetHLine(const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(y) * W, 0, W - 1, y);
  return image;
}

// The scene as a PGM file for the peer.
std::string Pgm(int W, int H, const std::vector<uint8_t>& pixels) {
  const std::string path = Scratch() + "/scene-" + std::to_string(W) + ".pgm";
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << W << " " << H << "\n255\n";
  f.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  return path;
}

bool PeerReady() {
  static const bool ready = [] {
    platform::Process p;
    int code = -1;
    platform::ProcessOptions o;
    o.captureStdout = false;
    o.captureStderr = false;
    return p.Start(std::vector<std::string>{"/bin/sh", OPENCV_PEER_SETUP}, o) && p.Wait(0xFFFFFFFF, &code) &&
           code == 0;
  }();
  return ready;
}

// The peer's "seconds count", or false.
bool Peer(const std::vector<std::string>& args, double& seconds, double& count) {
  if (!PeerReady()) return false;
  std::vector<std::string> argv{"/usr/bin/python3", std::string(PLUGINS_BENCH_DIR) + "/opencv_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Process p;
  std::string out, err;
  int code = -1;
  if (!p.Start(argv) || !p.ReadAllOutput(&out, &err, &code) || code != 0) {
    std::fprintf(stderr, "OpenCV peer failed: %s\n", err.c_str());
    return false;
  }
  std::istringstream in(out);
  return bool(in >> seconds >> count);
}

void BM_KeypointNode(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("modules not loaded");
  constexpr int W = 4096, H = 3072;
  static const std::vector<uint8_t> pixels = Scene(W, H);
  static const std::unique_ptr<RasterImage> image = Image(W, H, pixels);
  PictureProcess* node = PictureProcessMaster::ConstructProcess(0xFFFFF001u);
  IFDWord arc, sensitivity;
  arc.value = 9;
  sensitivity.value = 20;
  node->SetParameter(0, DataType::DWord, &arc);
  node->SetParameter(1, DataType::DWord, &sensitivity);
  IFImage value;
  value.image = image.get();
  node->SetInputInterface(0, IFStruct{DataType::Image, &value, nullptr});
  const std::string pgm = Pgm(W, H, pixels);
  double count = 0;
  auto ours = [&] {
    return benchcommon::TimeCall([&] {
      node->Proceed();
      return true;
    });
  };
  auto opencv = [&] {
    benchcommon::Run r;
    r.ok = Peer({"fast", pgm, "20", "1"}, r.seconds, count);
    return r;
  };
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(5, ours, opencv, 0, {.singleThreaded = true});
    if (!c.ok) {
      delete node;
      return state.SkipWithError("a keypoint run failed (is the OpenCV peer there?)");
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  auto* list = dynamic_cast<IFList*>(node->GetOutputInterface(4).data);
  benchcommon::SetCounters(state, c, "opencv_t20");
  state.counters["ours_keypoints"] = list ? list->count : 0;
  state.counters["opencv_t20_keypoints"] = count;
  delete node;
  double seconds = 0;
  if (Peer({"fast", pgm, "40", "1"}, seconds, count)) {
    state.counters["opencv_t40_s"] = seconds;
    state.counters["opencv_t40_keypoints"] = count;
  }
  state.counters["megapixels"] = W * H / 1e6;
  benchcommon::ReportTime("imagegraphplugins.keypoint_vs_fast", c, 0,
                          "keypoint node 4096 x 3072, one thread (thresholds 20 to 40, patches cut)",
                          "OpenCV FAST-9 t=20");
}

void BM_ScaleSpaceNode(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("modules not loaded");
  constexpr int W = 2048, H = 1536;
  static const std::vector<uint8_t> pixels = Scene(W, H);
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(Scratch());
  PictureProcess* node = PictureProcessMaster::ConstructProcess(0xFFFFF000u);
  IFDWord divisions;
  divisions.value = 3;
  node->SetParameter(0, DataType::DWord, &divisions);
  // The first run in a fresh folder makes the kernel table and the five band-pass kernels.
  double cache = 0;
  {
    auto small = Image(64, 64, std::vector<uint8_t>(64 * 64, 100));
    IFImage value;
    value.image = small.get();
    node->SetInputInterface(0, IFStruct{DataType::Image, &value, nullptr});
    Quiet quiet;
    const auto start = Clock::now();
    node->Proceed();
    cache = Seconds(start);
  }
  int features = 0;
  const std::string pgm = Pgm(W, H, pixels);
  double count = 0;
  auto ours = [&] {
    auto image = Image(W, H, pixels);  // the node marks its input: a fresh copy per run
    IFImage value;
    value.image = image.get();
    node->SetInputInterface(0, IFStruct{DataType::Image, &value, nullptr});
    benchcommon::Run r;
    {
      Quiet quiet;
      r = benchcommon::TimeCall([&] {
        node->Proceed();
        return true;
      });
    }
    std::ifstream samples("samples.txt");
    features = int(std::count(std::istreambuf_iterator<char>(samples), std::istreambuf_iterator<char>(), '\n'));
    return r;
  };
  auto opencv = [&] {
    benchcommon::Run r;
    r.ok = Peer({"sift", pgm, "1"}, r.seconds, count);
    return r;
  };
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(3, ours, opencv);
    if (!c.ok) {
      delete node;
      std::filesystem::current_path(old);
      return state.SkipWithError("a scale-space run failed (is the OpenCV peer there?)");
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  delete node;
  std::filesystem::current_path(old);
  benchcommon::SetCounters(state, c, "opencv");
  state.counters["cache_s"] = cache;
  state.counters["ours_keypoints"] = features;
  state.counters["opencv_keypoints"] = count;
  benchcommon::ReportTime("imagegraphplugins.scalespace_vs_sift", c, 0,
                          "scale-space node 2048 x 1536 (3 divisions, 8 octaves, caches present)",
                          "OpenCV SIFT detection");
}

}  // namespace

BENCHMARK(BM_KeypointNode)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleSpaceNode)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
