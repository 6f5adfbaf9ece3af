// TIFF reading, writing and copying of a 4096 x 2048 RGB8 picture (24 MiB of pixels).
// - Read: our codec and front end in this process (rates); the whole program against `cat`
//   is ProgramReadBench.cpp's.
// - Copy: imagefiles_copy (read and write through the front end) against
//   `tiffcp -c none`, both whole programs writing a new file, in memory (tmpfs) and on the
//   disk of the temporary folder, in turns (11 runs each) on one processor; CPU time of the
//   programs beside the wall time.
// - Write: our codec into an open file, the front end writing a new file and replacing an
//   existing one (which waits for the disk so that a crash cannot lose both versions).
// - Many small files: 200 pictures of 64 x 64 written as new files and replacing existing
//   ones, against the codec writing them with plain fopen.
// MB/s count the 24 MiB of pixels once per pass.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "BenchCommon.h"
#include "BenchSupport.h"

namespace {

using namespace imagebench;

class TiffCodec : public RasterImage {
 public:
  using RasterImage::ReadTIFF;
  using RasterImage::WriteTIFF;
};

constexpr uint64_t kPixelBytes = uint64_t(kWidth) * kHeight * 3;

// Goal: a whole-program copy takes no longer than tiffcp's.
constexpr double kCopyGoal = 1.0;

TiffCodec& Photo() {
  static TiffCodec im = [] {
    TiffCodec c;
    FillPhoto(c, kWidth, kHeight, Colormodel::RGB8);
    return c;
  }();
  return im;
}

// Our file of the picture in a folder, written once.
std::string PhotoFile(const std::string& folder) {
  const std::string p = folder + "/photo.tif";
  if (!std::filesystem::exists(p)) Photo().Write(p.c_str(), "tif");
  return p;
}

const std::string& Folder(bool memory) { return memory ? MemoryFolder() : BenchFolder(); }

void Rates(benchmark::State& state) {
  state.counters["MB/s"] =
      benchmark::Counter(double(kPixelBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["Mpix/s"] =
      benchmark::Counter(double(kWidth) * kHeight * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

bool HaveTool(benchmark::State& state, const std::string& path) {
  if (std::filesystem::exists(path)) return true;
  state.SkipWithError((path + " is not installed").c_str());
  return false;
}

void TiffRead_Codec(benchmark::State& state) {
  const std::string in = PhotoFile(MemoryFolder());
  for (auto _ : state) {
    TiffCodec im;
    FILE* f = std::fopen(in.c_str(), "rb");
    if (!f || !im.ReadTIFF(f)) state.SkipWithError("read failed");
    if (f) std::fclose(f);
  }
  Rates(state);
}

void TiffRead_FrontEnd(benchmark::State& state) {
  const std::string in = PhotoFile(MemoryFolder());
  for (auto _ : state) {
    RasterImage im;
    if (im.Read(in.c_str()) != RasterImageResult::Ok) state.SkipWithError("read failed");
  }
  Rates(state);
}

// Wall time of one call of `f`, which runs whole programs and returns whether they
// succeeded, and the CPU time of the programs it waited for.
benchcommon::Run TimeChildren(const std::function<bool()>& f) {
  auto cpu = [] {
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + 1e-6 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  };
  const double before = cpu();
  benchcommon::Run r = benchcommon::TimeCall(f);
  r.cpuSeconds = cpu() - before;
  return r;
}

// Whole single-threaded programs in turns (ours, peer, ours, ...), pinned to one processor,
// and the summary line of their ratio.
void Processes(benchmark::State& state, int rounds, const std::function<bool()>& ours,
               const std::function<bool()>& peer, const std::string& id, double goal, const std::string& what,
               const std::string& peerName) {
  benchcommon::Comparison c;
  for (auto _ : state) {
    c = benchcommon::Interleave(rounds, [&] { return TimeChildren(ours); }, [&] { return TimeChildren(peer); }, 1,
                                benchcommon::PairOptions{.singleThreaded = true});
    if (!c.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(c.ours.MedianSeconds());
  }
  benchcommon::SetCounters(state, c, peerName);
  benchcommon::ReportTime(id, c, goal, what, peerName);
}

// A copy into a new file by whole programs, imagefiles_copy against tiffcp -c none; argument
// 1: in memory (tmpfs), 0: on disk.
void TiffCopy_ProgramVsTiffcp(benchmark::State& state) {
  const std::string tool = BuildProgram("imagefiles_copy");
  if (!HaveTool(state, tool) || !HaveTool(state, "/usr/bin/tiffcp")) return;
  const bool memory = state.range(0) != 0;
  const std::string& folder = Folder(memory);
  const std::string in = PhotoFile(folder);
  const std::string ours = folder + "/copy_ours.tif", theirs = folder + "/copy_tiffcp.tif";
  state.SetLabel(memory ? "tmpfs" : "disk");
  Processes(
      state, 11,
      [&] {
        std::filesystem::remove(ours);
        return RunQuietly({tool, in, ours});
      },
      [&] {
        std::filesystem::remove(theirs);
        return RunQuietly({"/usr/bin/tiffcp", "-c", "none", in, theirs});
      },
      memory ? "imagefiles.tiff_copy_tmpfs_vs_tiffcp" : "imagefiles.tiff_copy_disk_vs_tiffcp", kCopyGoal,
      std::string("TIFF copy 4096 x 2048 RGB8 to a new file on ") + (memory ? "tmpfs" : "disk") + ", whole programs",
      "tiffcp -c none");
}

void TiffWrite_Codec(benchmark::State& state) {
  TiffCodec& im = Photo();
  const std::string out = MemoryFolder() + "/codec.tif";
  for (auto _ : state) {
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || !im.WriteTIFF(f)) state.SkipWithError("write failed");
    if (f) std::fclose(f);
  }
  Rates(state);
}

// Argument 1: the target exists (is replaced); 0: a new file each time. On disk.
void TiffWrite_FrontEnd(benchmark::State& state) {
  TiffCodec& im = Photo();
  const bool replace = state.range(0) != 0;
  const std::string out = BenchFolder() + "/front.tif";
  im.Write(out.c_str(), "tif");
  for (auto _ : state) {
    if (!replace) {
      state.PauseTiming();
      std::filesystem::remove(out);
      state.ResumeTiming();
    }
    if (im.Write(out.c_str(), "tif") != RasterImageResult::Ok) state.SkipWithError("write failed");
  }
  state.SetLabel(replace ? "replacing" : "new file");
  Rates(state);
}

// 200 small pictures on disk: 0 codec with plain fopen, 1 front end to new files, 2 front
// end replacing existing files.
void TiffWrite_200Small(benchmark::State& state) {
  TiffCodec im;
  FillPhoto(im, 64, 64, Colormodel::RGB8);
  const int mode = int(state.range(0));
  const std::string folder = BenchFolder() + "/small" + std::to_string(mode);
  std::filesystem::create_directory(folder);
  auto name = [&](int i) { return folder + "/s" + std::to_string(i) + ".tif"; };
  for (int i = 0; i < 200; ++i) im.Write(name(i).c_str(), "tif");
  for (auto _ : state) {
    if (mode == 1) {
      state.PauseTiming();
      for (int i = 0; i < 200; ++i) std::filesystem::remove(name(i));
      state.ResumeTiming();
    }
    for (int i = 0; i < 200; ++i) {
      bool ok;
      if (mode == 0) {
        FILE* f = std::fopen(name(i).c_str(), "wb");
        ok = f && im.WriteTIFF(f);
        if (f) ok = std::fclose(f) == 0 && ok;
      } else {
        ok = im.Write(name(i).c_str(), "tif") == RasterImageResult::Ok;
      }
      if (!ok) state.SkipWithError("write failed");
    }
  }
  state.SetLabel(mode == 0 ? "plain fopen" : mode == 1 ? "new files" : "replacing");
}

}  // namespace

BENCHMARK(TiffRead_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffRead_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffCopy_ProgramVsTiffcp)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(TiffWrite_Codec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffWrite_FrontEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffWrite_200Small)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
