// Corner detection, corner matching and position tuning on a project of 16 tiles of
// 4000 x 3000 pixels (a ring of pans 22.5 degrees apart, 40 degrees across, rectilinear lens
// models), one tile shot 0.8 degrees in pan and -0.6 in tilt off its recorded direction,
// with all cores; against OpenCV's FAST keypoints with ORB descriptors and brute-force
// Hamming matching of neighbouring tiles on the same files (python3-opencv, all cores through
// a process pool), in the same run.
//
// The tiles are made once by synthcapture (its textured room) into
// <bin>/../bench-data/pano-align/. Counters: corners, linked points, the measure before and
// after tuning (degrees) and the tuned tile's distance from its true direction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "ImageGraph/InitPictureProcess.h"
#include "ImageGraph/PluginHost.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

// The recorded pans are 22.5 * i, so 16 tiles close the circle: 16 * 22.5 = 360. The 22.5 is
// written out again in MakeData and in Library's distance check, and all of them have to change
// together with kTiles.
constexpr int kTiles = 16, kErrorTile = 5;
constexpr double kPanError = 0.8, kTiltError = -0.6;

std::string ProgramFolder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }
// weakly_canonical resolves the ".." even while the data folder does not exist yet, as on the
// first run; canonical would throw there.
std::string DataFolder() {
  return std::filesystem::weakly_canonical(ProgramFolder() + "/../bench-data/pano-align").string();
}
// The name has to match what synthcapture writes for the prefix "room", since MakeData looks for
// it and both benchmarks open it; tile 5 is /room_cam05.tif.
std::string TileFile(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/room_cam%02d.tif", i);
  return DataFolder() + name;
}

// The last tile and the project file together stand for a finished set. Whatever is found is
// reused without comparing it to the constants above, so after changing them the folder has to be
// deleted to get new tiles.
bool MakeData() {
  if (std::filesystem::exists(TileFile(kTiles - 1)) && std::filesystem::exists(DataFolder() + "/room.tpp"))
    return true;
  std::filesystem::create_directories(DataFolder());
  std::ostringstream command;
  command << "'" << ProgramFolder() << "/synthcapture' --out '" << DataFolder()
          << "' --prefix room --no-tagged --no-raw --no-calib --no-scene --profiles 10 --camera"
             " --camera-width 4000 --camera-fov 40 --camera-lens --texture --camera-pans ";
  // Builds the comma-separated list 0,22.5,45 and so on up to 337.5, with no comma before the
  // first value.
  for (int i = 0; i < kTiles; ++i) command << (i ? "," : "") << 22.5 * i;
  command << " --camera-error " << kErrorTile << ',' << kPanError << ',' << kTiltError << " > /dev/null";
  std::fprintf(stderr, "Making the 16 tiles once ...\n");
  return std::system(command.str().c_str()) == 0;
}

// Fills an empty project from room.tpp and returns false unless it holds exactly kTiles tiles,
// each with a first bracket and a first image. Library relies on this when it later uses its casts
// unchecked.
bool Load(TARVENPanoramaProject& project) {
  std::ifstream in(DataFolder() + "/room.tpp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  MemBlockDesc block;
  block.Create(s.data(), int64_t(s.size()));
  if (!project.Load(&block) || project.GetItemCnt() != kTiles) return false;
  for (uint32_t i = 0; i < kTiles; ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i));
    auto* bracket = tile ? dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0)) : nullptr;
    if (!bracket || !bracket->GetImage(0)) return false;
    const std::string f = TileFile(int(i));
    // Replaces the file name stored in the project with the tile's path under the present data
    // folder.
    bracket->GetImage(0)->SetFilename(std::wstring(f.begin(), f.end()).c_str());
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Library(benchmark::State& state) {
  if (!MakeData()) return state.SkipWithError("synthcapture failed");
  InitPictureProcess();
  std::string error;
  // The second plugin is tried only after the first has loaded, so the error text belongs to the
  // one that failed.
  if (!LoadPictureProcessPlugin(L"ContrastModule.so", nullptr, &error) ||
      !LoadPictureProcessPlugin(L"KeypointModule.so", nullptr, &error))
    return state.SkipWithError(error.c_str());
  InitGlobalThreadPool();
  for (auto _ : state) {
    // Loaded anew in each iteration because tuning moves a tile. Loading, counting corners and the
    // first measure fall outside the three stage times, but inside the benchmark's total.
    TARVENPanoramaProject project;
    if (!Load(project)) return state.SkipWithError("project not loaded");
    TARVENPanoramaStitcher stitcher;
    stitcher.project = &project;
    auto t = std::chrono::steady_clock::now();
    stitcher.FindCorners(0, 20, nullptr);
    state.counters["detect_s"] = Seconds(t);
    double corners = 0;
    for (uint32_t i = 0; i < kTiles; ++i) {
      auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i));
      auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0));
      for (auto* c = bracket->GetImage(0)->GetCorners(); c; c = c->next) ++corners;
    }
    t = std::chrono::steady_clock::now();
    uint32_t linked = 0;
    auto* chain = stitcher.ConnectCorners(0, nullptr, 3.0, 0.1, true, &linked);
    state.counters["match_s"] = Seconds(t);
    // Taken before TunePos and on the same chain, so that both measures rest on the same linked
    // points.
    const double before = stitcher.CornerRMS(0, nullptr, chain);
    t = std::chrono::steady_clock::now();
    const double after = stitcher.TunePos(0.005, 0, kErrorTile, nullptr, true, true, 5.0, 5.0, 1.0, chain);
    state.counters["tune_s"] = Seconds(t);
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(kErrorTile));
    state.counters["corners"] = corners;
    state.counters["linked"] = linked;
    state.counters["rms_before"] = before;
    state.counters["rms_after"] = after;
    // The true direction of tile 5 is pan 22.5 * 5 + 0.8 = 113.3, tilt -0.6. Left at its recorded
    // 112.5 and 0, the tile would score hypot(0.8, 0.6) = 1.0; a perfect tuning gives 0.
    state.counters["tile_off_deg"] =
        std::hypot(tile->pos_x - (22.5 * kErrorTile + kPanError), tile->pos_y - kTiltError);
    TARVENPanoramaStitcher::DeleteSpherePointChain(chain);
  }
  DeinitGlobalThreadPool();
}

// OpenCV: FAST keypoints with ORB descriptors on every tile, then neighbouring tiles matched
// with a cross-checked brute-force Hamming matcher; both stages over a pool of all cores.
void OpenCV(benchmark::State& state) {
  if (!MakeData()) return state.SkipWithError("synthcapture failed");
  const std::string script = DataFolder() + "/orb.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 reads it. Each worker keeps OpenCV to one thread, as the pool already fills the
  // cores. The modulo pairs tile 15 with tile 0 to close the ring. Starting Python and the pool is
  // outside both times.
  std::ofstream(script) << "import cv2, sys, time, os\n"
                           "from multiprocessing import Pool\n"
                           "files = sys.argv[1:]\n"
                           "def detect(f):\n"
                           "    cv2.setNumThreads(1)\n"
                           "    g = cv2.imread(f, cv2.IMREAD_GRAYSCALE)\n"
                           "    orb = cv2.ORB_create(nfeatures=5000, scoreType=cv2.ORB_FAST_SCORE)\n"
                           "    k, d = orb.detectAndCompute(g, None)\n"
                           "    return [p.pt for p in k], d\n"
                           "def match(ab):\n"
                           "    a, b = ab\n"
                           "    if a[1] is None or b[1] is None: return 0\n"
                           "    return len(cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True).match(a[1], b[1]))\n"
                           "if __name__ == '__main__':\n"
                           "    with Pool(os.cpu_count()) as pool:\n"
                           "        t = time.time(); r = pool.map(detect, files); d = time.time() - t\n"
                           "        t = time.time(); m = pool.map(match, [(r[i], r[(i + 1) % len(r)]) for i in range(len(r))])\n"
                           "        print(d, time.time() - t, sum(len(x[0]) for x in r), sum(m))\n";
  std::string files;
  for (int i = 0; i < kTiles; ++i) files += " '" + TileFile(i) + "'";
  for (auto _ : state) {
    FILE* p = popen(("/usr/bin/python3 '" + script + "'" + files).c_str(), "r");
    if (!p) return state.SkipWithError("python3 not started");
    double detect = 0, match = 0, corners = 0, matches = 0;
    // The order follows the script's print: detection seconds, matching seconds, keypoints,
    // matches.
    const int got = std::fscanf(p, "%lf %lf %lf %lf", &detect, &match, &corners, &matches);
    // pclose stands first so that it runs whatever was read, which reaps the child and yields its
    // exit status.
    if (pclose(p) != 0 || got != 4) return state.SkipWithError("python3-opencv missing or failed");
    state.counters["detect_s"] = detect;
    state.counters["match_s"] = match;
    state.counters["corners"] = corners;
    state.counters["matches"] = matches;
  }
}

// Real time is used because the work runs on pool threads here and in child processes below, which
// the main thread's processor time would not show.
BENCHMARK(Library)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(OpenCV)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
