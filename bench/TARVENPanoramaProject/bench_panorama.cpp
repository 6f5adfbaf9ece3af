// Speed of the panorama library.
//  - Loading a project of 200 tiles (3 images each, every image with a thumbnail and a file
//    whose size is read from its header): the library against a libxml2 DOM parse of the same
//    document, the first step any other reader would take.
//  - Thumbnails (160 x 120) of 50 JPEG files of 12 Mpix through the worker pool (all cores):
//    each image's thumbnail job starts the converter's "-small" command for the preview and
//    scales that down; against ImageMagick's "convert -thumbnail" on the same files, as many
//    processes at once as there are processors. Also with the previews present (reused).
//
// The library starts the converter from the folder of the running program. When no
// ShotConverter lies beside this program, it copies itself into a temporary folder with the
// tests' converter stand-in under that name and runs from there (the counter "stand-in" says
// which converter ran).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Bitmap.h"
#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/ImageCodec.h"
#include "Platform/Process.h"
#include "Platform/Text.h"
#include "Platform/Thread.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 50;
constexpr uint32_t kPhotoW = 4000, kPhotoH = 3000;
constexpr uint32_t kThumbW = 160, kThumbH = 120;
constexpr int kTiles = 200;
const char* const kStageMark = "bench_panorama-stage-";

const std::string& Folder() {
  static const std::string folder = [] {
    std::string t = (fs::temp_directory_path() / "bench_panorama-XXXXXX").string();
    return mkdtemp(t.data()) ? t : std::string();
  }();
  return folder;
}

// A photo-like picture: smooth ramps with a little sensor noise.
platform::Bitmap Photo(uint32_t w, uint32_t h) {
  platform::Bitmap b(w, h, 24);
  std::mt19937 rng(5);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = b.Row(y);
    for (uint32_t x = 0; x < w; ++x, p += 3) {
      const int n = int(rng() % 9) - 4;
      p[0] = uint8_t(std::clamp(int(40 + 150 * y / h) + n, 0, 255));
      p[1] = uint8_t(std::clamp(int(20 + 200 * (x + y) / (w + h)) + n, 0, 255));
      p[2] = uint8_t(std::clamp(int(30 + 180 * x / w) + n, 0, 255));
    }
  }
  return b;
}

// The 50 photos, written once.
const std::vector<std::string>& Photos() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::vector<uint8_t> jpeg;
    platform::EncodeImage(Photo(kPhotoW, kPhotoH), "image/jpeg", jpeg);
    for (int i = 0; i < kPhotos; ++i) {
      out.push_back(Folder() + "/IMG_" + std::to_string(1000 + i) + ".jpg");
      platform::ReplaceFile(std::string_view(out.back()), jpeg.data(), jpeg.size());
    }
    return out;
  }();
  return files;
}

void DeletePreviews() {
  for (const std::string& f : Photos()) platform::DeleteFile(std::string_view(f.substr(0, f.size() - 4) + "_lowres.jpg"));
}

// The project document: 200 tiles, 3 images each, each image with a 64 x 48 thumbnail and one
// of the photos as its file.
const std::string& ProjectDocument() {
  static const std::string text = [] {
    TARVENPanoramaProject p;
    const platform::Bitmap thumb = Photo(64, 48);
    for (int t = 0; t < kTiles; ++t) {
      auto* tile = new TARVENPanoramaTile();
      tile->pos_x = (t % 20) * 18.0;
      tile->pos_y = (t / 20) * 15.0 - 70;
      auto* bracket = new TARVENPanoramaBracketing();
      bracket->SetImageCnt(3);
      for (uint32_t k = 0; k < 3; ++k) {
        TARVENPanoramaImage* image = bracket->GetImage(k);
        image->ev = int32_t(k) * 3 - 3;
        image->SetFilename(platform::Utf8ToWide(Photos()[(t * 3 + k) % kPhotos]).c_str());
        image->AddThumb(new platform::Bitmap(thumb));
      }
      tile->brackets.AddItem(bracket, 0, false);
      p.AddItem(tile, p.GetItemCnt(), false);
    }
    MemBlockDesc block;
    p.Save(&block);
    return std::string(reinterpret_cast<const char*>(block.m_pData), size_t(block.m_Size));
  }();
  return text;
}

long PeakRssKb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void LoadProject_Library(benchmark::State& state) {
  const std::string& text = ProjectDocument();
  MemBlockDesc block;
  block.Create(text.data(), int64_t(text.size()));
  for (auto _ : state) {
    TARVENPanoramaProject p;
    if (!p.Load(&block) || p.GetItemCnt() != kTiles) state.SkipWithError("load failed");
  }
  state.counters["tiles/s"] = benchmark::Counter(kTiles, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(double(text.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["document MB"] = double(text.size()) * 1e-6;
  state.counters["peak RSS MB"] = double(PeakRssKb()) / 1024.0;
}

void LoadProject_Libxml2Dom(benchmark::State& state) {
  const std::string& text = ProjectDocument();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) state.SkipWithError("parse failed");
    xmlFreeDoc(doc);
  }
  state.counters["tiles/s"] = benchmark::Counter(kTiles, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(double(text.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

bool StandInConverter() {
  const std::string converter = platform::ProgramFolderUtf8() + "/ShotConverter";
  std::error_code ec;
  return fs::is_symlink(converter, ec) && fs::read_symlink(converter, ec).filename() == "PanoBenchConverter";
}

void Rates(benchmark::State& state) {
  state.counters["images/s"] = benchmark::Counter(kPhotos, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["Mpix/s"] = benchmark::Counter(kPhotos * double(kPhotoW) * kPhotoH * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["processes"] = double(platform::ProcessorCount());
}

void MakeThumbnails(benchmark::State& state, bool previewsPresent) {
  const std::vector<std::string>& photos = Photos();
  InitGlobalThreadPool();
  if (previewsPresent) {  // made once before timing
    for (const std::string& f : photos) {
      TARVENPanoramaImage image;
      image.SetFilename(platform::Utf8ToWide(f).c_str());
      image.LoadImageW(true);
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!previewsPresent) DeletePreviews();
    std::vector<std::unique_ptr<TARVENPanoramaImage>> images;
    for (const std::string& f : photos) {
      images.push_back(std::make_unique<TARVENPanoramaImage>());
      images.back()->SetFilename(platform::Utf8ToWide(f).c_str());
    }
    state.ResumeTiming();
    for (auto& image : images) {
      platform::Bitmap* out = nullptr;
      image->GetImage(&out, kThumbW, 0, false, false);
    }
    int made = 0;
    for (auto& image : images) {
      WaitOnWorker(reinterpret_cast<uintptr_t>(image.get()));
      made += image->GetThumb(kThumbW, kThumbH).width == kThumbW;
    }
    if (made != kPhotos) state.SkipWithError("thumbnails missing");
  }
  DeinitGlobalThreadPool();
  Rates(state);
  state.counters["stand-in"] = StandInConverter() ? 1 : 0;
}

void Thumbnails_LibraryPool(benchmark::State& state) { MakeThumbnails(state, false); }
void Thumbnails_LibraryPoolPreviewsPresent(benchmark::State& state) { MakeThumbnails(state, true); }

void Thumbnails_ImageMagick(benchmark::State& state) {
  const std::vector<std::string>& photos = Photos();
  const size_t parallel = platform::ProcessorCount();
  const std::string size = std::to_string(kThumbW) + "x" + std::to_string(kThumbH);
  for (auto _ : state) {
    std::vector<std::unique_ptr<platform::Process>> running;
    size_t next = 0;
    bool ok = true;
    while (next < photos.size() || !running.empty()) {
      while (running.size() < parallel && next < photos.size()) {
        auto p = std::make_unique<platform::Process>();
        const std::string& in = photos[next++];
        ok &= p->Start(std::vector<std::string>{"/usr/bin/convert", in, "-thumbnail", size, in + ".im.jpg"});
        running.push_back(std::move(p));
      }
      int code = 0;
      ok &= running.front()->ReadAllOutput(nullptr, nullptr, &code) && code == 0;
      running.erase(running.begin());
    }
    if (!ok) state.SkipWithError("convert failed");
  }
  Rates(state);
}

// Runs this program from a temporary folder that holds the converter stand-in under the
// name the library starts, unless a converter lies beside it already. True when the caller
// should go on here.
bool StageConverter(char** argv) {
  const fs::path here = platform::ProgramFolderUtf8();
  std::error_code ec;
  if (fs::exists(here / "ShotConverter", ec)) return true;
  if (!fs::exists(here / "PanoBenchConverter", ec)) return true;  // nothing to stage with
  std::string stage = (fs::temp_directory_path() / (std::string(kStageMark) + "XXXXXX")).string();
  if (!mkdtemp(stage.data())) return true;
  for (const auto& entry : fs::directory_iterator(here, ec))
    if (entry.path().filename().string().find(".so") != std::string::npos)
      fs::create_symlink(entry.path(), fs::path(stage) / entry.path().filename(), ec);
  fs::create_symlink(here / "PanoBenchConverter", fs::path(stage) / "ShotConverter", ec);
  const fs::path self = fs::path(stage) / "bench_panorama";
  fs::copy_file("/proc/self/exe", self, ec);
  if (ec) return true;
  execv(self.c_str(), argv);
  return true;  // exec failed: go on without a converter
}

}  // namespace

BENCHMARK(LoadProject_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadProject_Libxml2Dom)->Unit(benchmark::kMillisecond);
BENCHMARK(Thumbnails_LibraryPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Thumbnails_LibraryPoolPreviewsPresent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Thumbnails_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  if (!StageConverter(argv)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!Folder().empty()) fs::remove_all(Folder(), ec);
  const std::string here = platform::ProgramFolderUtf8();
  if (fs::path(here).filename().string().rfind(kStageMark, 0) == 0) fs::remove_all(here, ec);
  return 0;
}
