// Exchange-format benchmarks (Release), through the format modules loaded the way the
// programs load them, each against its peer in turns (ours, peer, ours, ...; min and median of
// each, the ratio of the medians, one summary line per ratio for `make bench`):
// - binary PLY write and read of 5 million points (x, y, z, red, green, blue, intensity)
//   against a plain fwrite / fread of the same file bytes, the physical limit a hand-made
//   writer would reach (5 runs each);
// - binary PLY to binary PLY as whole programs against numpy (7 runs each);
// - PTS text write of 5 million points against a plain fprintf loop printing the same lines
//   (3 runs each).
// Files go to a folder in /dev/shm when there is one, so that the disk does not dominate
// (our saves also flush the file to disk before renaming it over the target; tmpfs makes
// that free, as it is for the plain writes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "Platform/Process.h"
#include "Platform/Text.h"
#include "PointCloudBinder/PointCloud.h"

namespace {

constexpr int kPoints = 5000000;

std::string Folder()
{
    static std::string folder = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "benchformats-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const char* made = mkdtemp(buffer.data());
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

std::wstring Wide(const std::string& path)
{
    return platform::Utf8ToWide(path);
}

_PointCloud_Point MakePoint(float x, float y, float z, int r, int g, int b, float intensity)
{
    _PointCloud_Point p{};
    p.size = sizeof p;
    p.system = CoordCartesian;
    SetPointComponentFloat(p.component[CompX], x);
    SetPointComponentFloat(p.component[CompY], y);
    SetPointComponentFloat(p.component[CompZ], z);
    SetPointComponentRatio(p.component[CompRed], r, 255);
    SetPointComponentRatio(p.component[CompGreen], g, 255);
    SetPointComponentRatio(p.component[CompBlue], b, 255);
    SetPointComponentFloat(p.component[CompIntensity], intensity);
    return p;
}

// One cloud of 5 million coloured points held by a module, made once per module.
struct Cloud {
    explicit Cloud(const wchar_t* module, const std::string& file)
        : binder(module), path(Folder() + "/" + file)
    {
        if (!binder.IsBound())
            return;
        handle = binder.PointCloud_Init(Wide(path).c_str(), false, false, 0, 0);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> c(-20000.0f, 20000.0f);
        for (int i = 0; i < kPoints && handle; ++i) {
            const int v = int(rng() & 0xFFFFFF);
            binder.PointCloud_SetPoint(handle, -1,
                                       MakePoint(c(rng), c(rng), c(rng), v & 255, (v >> 8) & 255,
                                                 v >> 16, float(i % 1000) / 999.0f));
        }
    }
    ~Cloud()
    {
        if (handle)
            binder.PointCloud_DeInit(handle);
    }
    PointCloud binder;
    std::string path;
    CloudHandle* handle = nullptr;
};

Cloud& PlyCloud()
{
    static Cloud cloud(L"CloudFormat_PLY.dll", "cloud.ply");
    static const bool binary = [] {
        const uint8_t storage = 1;
        return cloud.handle &&
               cloud.binder.PointCloud_SetMeta(cloud.handle, MetaStorage, &storage, 1);
    }();
    (void)binary;
    return cloud;
}

std::vector<char> ReadAll(const std::string& path)
{
    std::vector<char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::rewind(f);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        bytes.clear();
    std::fclose(f);
    return bytes;
}

// Ours and the plain calls in turns (ours, plain, ours, ...), in this process, and the summary
// line of their ratio; rates of our side's median.
void Pair(benchmark::State& state, int rounds, const std::function<bool()>& ours, const std::function<bool()>& plain,
          const std::string& id, const std::string& what, const std::string& plainName, uint64_t bytes)
{
    benchcommon::Comparison c;
    for (auto _ : state) {
        c = benchcommon::InterleaveCalls(rounds, ours, plain, 1);
        if (!c.ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(c.ours.MedianSeconds());
    }
    benchcommon::SetCounters(state, c, "plain");
    state.counters["Mpoints/s"] = double(kPoints) * 1e-6 / c.ours.MedianSeconds();
    state.counters["MB/s"] = double(bytes) * 1e-6 / c.ours.MedianSeconds();
    benchcommon::ReportTime(id, c, 0, what, plainName);
}

bool WriteBytes(const std::string& path, const std::vector<char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    constexpr size_t kChunk = 1 << 16;
    bool ok = true;
    for (size_t at = 0; at < bytes.size() && ok; at += kChunk)
        ok = std::fwrite(bytes.data() + at, 1, std::min(kChunk, bytes.size() - at), f) ==
             std::min(kChunk, bytes.size() - at);
    return std::fclose(f) == 0 && ok;
}

// Binary PLY write of the module against fwrite of the same bytes in 64 KiB pieces.
void BM_PlyBinaryWrite(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("CloudFormat_PLY not bound, or no PLY file");
        return;
    }
    const std::vector<char> bytes = ReadAll(cloud.path);
    const std::string out = Folder() + "/plain.bin";
    Pair(
        state, 5, [&] { return cloud.binder.PointCloud_Save(cloud.handle, false, 0); },
        [&] { return WriteBytes(out, bytes); }, "cloudformats.ply_write_vs_fwrite",
        "binary PLY write, 5 M points, tmpfs, in this process", "fwrite of the same bytes", bytes.size());
}

// Binary PLY read into a new document against fread of the file into ready memory.
void BM_PlyBinaryRead(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("no PLY file to read");
        return;
    }
    const std::wstring name = Wide(cloud.path);
    const size_t size = std::filesystem::file_size(cloud.path);
    std::vector<char> bytes(size);
    Pair(
        state, 5,
        [&] {
            CloudHandle* h = cloud.binder.PointCloud_Init(name.c_str(), true, false, 0, 0);
            if (h)
                cloud.binder.PointCloud_DeInit(h);
            return h != nullptr;
        },
        [&] {
            FILE* f = std::fopen(cloud.path.c_str(), "rb");
            if (!f)
                return false;
            constexpr size_t kChunk = 1 << 16;
            for (size_t at = 0; at < size; at += kChunk)
                if (std::fread(bytes.data() + at, 1, std::min(kChunk, size - at), f) == 0)
                    break;
            std::fclose(f);
            benchmark::DoNotOptimize(bytes.data());
            return true;
        },
        "cloudformats.ply_read_vs_fread", "binary PLY read, 5 M points, tmpfs, in this process",
        "fread into ready memory", size);
}

// ---- Binary PLY to binary PLY as whole programs, ours and numpy's runs interleaved ----------

std::string Bin()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// The conversion as a user meets it: cloudformats_convert (the toolkit module loaded by a
// program, CloudTools_PointCloudConversion) against ply_copy_numpy.py (numpy fromfile +
// tofile), each a whole process under /usr/bin/time -v, in turns: ours, numpy, ours, numpy,
// ... Counters: min and median seconds and peak memory (MB) of each, the ratio of the medians,
// the file's size and the peak over it, and the machine's load average; both sides run on one
// processor (both copy on one thread). Goals: at most 1.5x
// numpy's time and at most 2x the file's size in memory. The two outputs are compared byte
// for byte once.
void BM_PlyToPlyProcesses(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!std::filesystem::exists("/usr/bin/time") || !std::filesystem::exists("/usr/bin/python3") ||
        !cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("/usr/bin/time, python3 or the PLY file is missing");
        return;
    }
    const std::string ours = Folder() + "/ours.ply", theirs = Folder() + "/numpy.ply";
    benchcommon::Comparison c;
    for (auto _ : state) {
        c = benchcommon::Interleave(
            7, [&] { return benchcommon::RunProcess({Bin() + "/cloudformats_convert", cloud.path, ours}); },
            [&] {
                return benchcommon::RunProcess({"/usr/bin/python3",
                                                std::string(CLOUDFORMATS_BENCH_DIR) + "/ply_copy_numpy.py",
                                                cloud.path, theirs});
            },
            0, {.singleThreaded = true});  // both copy on one thread (ours in blocks of the file's bytes)
        if (!c.ok) {
            state.SkipWithError("a conversion failed");
            return;
        }
        state.SetIterationTime(c.ours.MedianSeconds());
    }
    if (ReadAll(ours) != ReadAll(theirs))
        state.SkipWithError("the two outputs differ");
    const double fileMB = double(std::filesystem::file_size(cloud.path)) / (1024.0 * 1024.0);
    benchcommon::SetCounters(state, c, "numpy");
    state.counters["file_MB"] = fileMB;
    state.counters["ours_MB/file"] = c.ours.MedianPeakMB() / fileMB;
    const std::string what = "binary PLY to binary PLY, 5 M points (" + benchcommon::FormatMB(fileMB) +
                             "), whole programs (toolkit conversion)";
    benchcommon::ReportTime("cloudformats.ply_to_ply_vs_numpy", c, 1.5, what, "numpy fromfile + tofile");
    benchcommon::PrintRatio("cloudformats.ply_to_ply_peak_vs_file", c.ours.MedianPeakMB() / fileMB, 2.0,
                            what + ", our peak memory over the file's size, median of " + std::to_string(c.rounds) +
                                " runs | " + benchcommon::FormatMB(c.ours.MedianPeakMB()) + " | numpy " +
                                benchcommon::FormatMB(c.peer.MedianPeakMB()));
}

Cloud& PtsCloud()
{
    static Cloud cloud(L"CloudFormat_PTS.dll", "cloud.pts");
    return cloud;
}

// PTS text write of the module against what a user would write by hand: fprintf of the same
// lines from the same records.
void BM_PtsWrite(benchmark::State& state)
{
    Cloud& cloud = PtsCloud();
    if (!cloud.handle) {
        state.SkipWithError("CloudFormat_PTS not bound");
        return;
    }
    std::vector<_PointCloud_Point> points(kPoints);
    for (int i = 0; i < kPoints; ++i)
        cloud.binder.PointCloud_GetPoint(cloud.handle, i, &points[size_t(i)]);
    const std::string out = Folder() + "/plain.pts";
    auto plain = [&] {
        FILE* f = std::fopen(out.c_str(), "wb");
        if (!f)
            return false;
        std::fprintf(f, "%-20d\r\n", kPoints);
        for (const _PointCloud_Point& p : points) {
            const PointComponent* c = p.component;
            const double i = PointComponentValue(c[CompIntensity]);
            std::fprintf(f, "%.3f %.3f %.3f  %ld %ld %ld %ld\r\n", c[0].value.f * 0.001, c[1].value.f * 0.001,
                         c[2].value.f * 0.001, long(i * 4095) - 2048, long(c[CompRed].value.numerator),
                         long(c[CompGreen].value.numerator), long(c[CompBlue].value.numerator));
        }
        return std::fclose(f) == 0;
    };
    if (!cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("save failed");
        return;
    }
    Pair(
        state, 3, [&] { return cloud.binder.PointCloud_Save(cloud.handle, false, 0); }, plain,
        "cloudformats.pts_write_vs_fprintf", "PTS text write, 5 M points, tmpfs, in this process",
        "fprintf of the same lines", std::filesystem::file_size(cloud.path));
}

BENCHMARK(BM_PlyBinaryWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_PlyBinaryRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_PlyToPlyProcesses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_PtsWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The clouds go before the modules' binders; the folder goes last.
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return 0;
}
