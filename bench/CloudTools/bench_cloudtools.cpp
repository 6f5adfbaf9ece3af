// The toolkit's resampling (Release): a scan of 5 million points (2,500 profiles of 2,000
// points, stored column by column with its grid, as the scan pre-processor writes them) into
// 7200 x 3600 layers of coverage and intensity on all cores, next to a numpy user's splat of
// the same points with np.bincount (splat_numpy.py), run as a process of its own.
//
// The designed thread count (2 x processors) runs first, in turns with numpy (ours, numpy,
// ours, ...; three runs each), then 1 and 4 threads once each for comparison.
// Counters: min and median seconds of each side and the ratio of the medians (the summary
// line of `make bench`), peak_MB of the resampling (set-up, run and flush; the peak is the
// growth of the process's resident memory over the run), numpy_peak_MB (the growth over the
// loaded points), kernel (its size), and coverage_rel (the relative difference of the two
// coverage sums, a check that both made the same splat).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Event.h"
#include "Platform/Process.h"
#include "Platform/Text.h"
#include "Platform/Thread.h"
#include "PointCloudBinder/PointCloud.h"
#include "Resampling.h"

namespace {

constexpr uint32_t kColumns = 2500, kRows = 2000;
constexpr uint32_t kWidth = 7200, kHeight = 3600;

std::string Folder()
{
    static std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "benchtools-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        return std::string(mkdtemp(buffer.data()));
    }();
    return folder;
}

// Resident memory now and at its peak (MB); writing 5 to clear_refs resets the peak.
double StatusMB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
    return 0.0;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The scan in a native cloud (in memory) and its points for numpy.
struct Scan {
    PointCloud binder{L"CloudFormat_TPC.dll"};
    CloudHandle* handle = nullptr;
    std::string points;

    Scan()
    {
        handle = binder.PointCloud_Init(platform::Utf8ToWide(Folder() + "/scan.tpc").c_str(), false, false, 0, 0);
        if (!handle)
            std::abort();
        std::mt19937 random(1);
        std::normal_distribution<double> jitter(0.0, 0.01);
        std::vector<float> out;
        out.reserve(size_t(kColumns) * kRows * 3);
        for (uint32_t c = 0; c < kColumns; ++c) {
            for (uint32_t r = 0; r < kRows; ++r) {
                const float azimuth = float(c * 360.0 / kColumns + jitter(random));
                const float elevation = float(-90.0 + (r + 0.5) * 180.0 / kRows + jitter(random));
                const float intensity = float(0.5 + 0.4 * std::sin(c * 0.01) * std::cos(r * 0.013));
                _PointCloud_Point p{};
                p.size = sizeof p;
                p.system = CoordPolarDegrees;
                SetPointComponentFloat(p.component[CompAzimuth], azimuth);
                SetPointComponentFloat(p.component[CompElevation], elevation);
                SetPointComponentFloat(p.component[CompRange], 3000.0f);
                SetPointComponentFloat(p.component[CompIntensity], intensity);
                binder.PointCloud_SetPoint(handle, -1, p);
                out.insert(out.end(), {azimuth, elevation, intensity});
            }
        }
        const CloudGrid grid{kColumns, kRows, 1, 0};
        const CloudArea area{0.0, 360.0, -90.0, 90.0, 1};
        binder.PointCloud_SetMeta(handle, MetaGrid, &grid, sizeof grid);
        binder.PointCloud_SetMeta(handle, MetaArea, &area, sizeof area);
        points = Folder() + "/points.f32";
        std::ofstream(points, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                       std::streamsize(out.size() * sizeof(float)));
    }
    ~Scan()
    {
        binder.PointCloud_DeInit(handle);
        std::filesystem::remove_all(Folder());
    }
};

Scan& TheScan()
{
    static Scan scan;
    return scan;
}

// "key=value" of the numpy script's line.
double Value(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

// Ours with the designed thread count and numpy in turns (ours, numpy, ours, ...).
constexpr int kRounds = 3;

void BM_Resampling(benchmark::State& state)
{
    Scan& scan = TheScan();
    std::vector<double> peaks, numpyPeaks, coverages, numpyCoverages;
    uint32_t kernel = 0;
    const uint32_t threads = uint32_t(state.range(0));  // 0: as designed, 2 x processors
    auto ours = [&] {
        benchcommon::Run run;
        CResampling r(0);
        r.SetThreadCount(threads);
        platform::Event done(true, false);
        ResamplingParameters p{scan.handle, nullptr, &done, kWidth, kHeight, 0.0, 360.0, -90.0, 90.0,
                               LayerIntensity, 0};
        const double base = StatusMB("VmRSS:");
        ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        if (!r.Setup(p) || !r.Start())
            return run;
        done.Wait();
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.ok = true;
        peaks.push_back(StatusMB("VmHWM:") - base);
        kernel = r.KernelSize();
        r.Abort();
        double coverage = 0;
        std::vector<double> row(kWidth);
        for (uint32_t y = 0; y < kHeight; ++y) {
            r.ReadRow(0, y, row.data(), kWidth);
            for (double v : row)
                coverage += v;
        }
        coverages.push_back(coverage);
        return run;
    };
    // The script times its splat itself (without loading the points) and reports its memory.
    auto numpy = [&] {
        benchcommon::Run run;
        std::string out;
        platform::Process process;
        const std::vector<std::string> argv = {"/usr/bin/python3",
                                               std::string(CLOUDTOOLS_BENCH_SOURCE) + "/splat_numpy.py",
                                               scan.points,
                                               std::to_string(kWidth),
                                               std::to_string(kHeight),
                                               std::to_string(kernel)};
        int code = -1;
        run.ok = process.Start(argv) && process.ReadAllOutput(&out, nullptr, &code) && code == 0;
        run.seconds = Value(out, "seconds");
        numpyPeaks.push_back(Value(out, "peak_mb") - Value(out, "base_mb"));
        numpyCoverages.push_back(Value(out, "coverage"));
        return run;
    };
    benchcommon::Comparison c;
    for (auto _ : state) {
        if (threads) {
            const benchcommon::Run run = ours();
            if (!run.ok) {
                state.SkipWithError("the resampling was refused");
                return;
            }
            state.SetIterationTime(run.seconds);
            state.counters["seconds"] = run.seconds;
        } else {
            c = benchcommon::Interleave(kRounds, ours, numpy);
            if (!c.ok) {
                state.SkipWithError("the resampling or numpy failed");
                return;
            }
            state.SetIterationTime(c.ours.MedianSeconds());
        }
    }
    state.counters["peak_MB"] = benchcommon::Median(peaks);
    state.counters["kernel"] = kernel;
    state.counters["threads"] = threads ? threads : 2 * platform::ProcessorCount();
    if (threads)
        return;
    benchcommon::SetCounters(state, c, "numpy");
    state.counters["numpy_peak_MB"] = benchcommon::Median(numpyPeaks);
    state.counters["coverage_rel"] = std::fabs(coverages.back() / numpyCoverages.back() - 1.0);
    benchcommon::ReportTime("cloudtools.resample_vs_numpy", c, 0,
                            "resampling 5 M points into 7200 x 3600 layers, all cores, in this process",
                            "numpy bincount splat");
}

}  // namespace

BENCHMARK(BM_Resampling)->Arg(0)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
