// The scan road on a full-size synthetic capture (2,000 profiles of 2,881 points): the
// ScanPrep program from the recordings to a binary PLY, without and with the two filters,
// run under /usr/bin/time -v for its wall time and peak memory. The share of each step comes
// from the moments its console lines arrive. The export step is also timed in this process
// next to what one would otherwise do with the matrix: numpy turning the polar points into
// cartesian ones and writing the same binary PLY.
//
// Each program run is made three times; the counters are those of the fastest (the machine is
// shared). Counters: wall_s, peak_MB, matrix_MB, peak_per_matrix (must stay below 3), share_<step> in
// percent of the wall time, per_unfiltered (the filtered run's wall time over the unfiltered
// one's) and load1 (the machine's load average as the run ended). A run whose peak memory reaches three times the
// point matrix is reported as an error.
#include "ScanPrep/Export.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/ScanData.h"

#include "BenchSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Process.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsupport::Capture;
using benchsupport::Quiet;
using benchsupport::TheCapture;
using benchsupport::Wide;

using Clock = std::chrono::steady_clock;

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// What /usr/bin/time -v reported.
struct TimeReport {
    double wallSeconds = 0.0;
    double peakMB = 0.0;
};

TimeReport ReadTimeReport(const std::string& path)
{
    TimeReport r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
            r.peakMB = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr) / 1024.0;
        if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            // h:mm:ss or m:ss(.ss)
            const std::string value = line.substr(line.find("): ") + 3);
            double seconds = 0.0;
            std::stringstream parts(value);
            std::string part;
            while (std::getline(parts, part, ':'))
                seconds = seconds * 60.0 + std::strtod(part.c_str(), nullptr);
            r.wallSeconds = seconds;
        }
    }
    return r;
}

// The program's console lines with the moment each arrived (seconds from the start).
struct TimedLine {
    double at;
    std::string text;
};

bool RunTimed(const std::vector<std::string>& argv, std::vector<TimedLine>& lines, int& exitCode)
{
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    const auto start = Clock::now();
    if (!process.Start(argv, options)) {
        std::fprintf(stderr, "%s\n", process.LastError().c_str());
        return false;
    }
    std::string pending;
    auto collect = [&] {
        size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
            lines.push_back({std::chrono::duration<double>(Clock::now() - start).count(), pending.substr(0, at)});
            pending.erase(0, at + 1);
        }
    };
    for (;;) {
        const bool ended = process.Poll(&exitCode);
        const size_t got = process.ReadStdout(pending);
        collect();
        if (ended && got == 0)
            break;
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Step boundaries: the line that starts a step (the next step's first line ends it).
const std::vector<std::pair<std::string, std::string>> Steps = {
    {"load_laser", "Loading VORLAK TTS Laser binary"},
    {"laser_analysis", "Analyzing Laser profiles 1/4"},
    {"gear", "Loading Gear binary"},
    {"calibration", "Loading Calibration File"},
    {"fine_tuning", "Fine Tuning"},
    {"point_matrix", "Computing Pointcloud"},
    {"snp_filter", "SNP-Filter"},
    {"mls_filter", "MLS-Filter"},
    {"export_fill", "Exporting Pointcloud"},
    {"export_write", "Writing out "},
    {"end", "Task successfully finished"},
};

void BM_ScanPrepProgram(benchmark::State& state)
{
    const Capture& c = TheCapture();
    const bool filters = state.range(0) != 0;
    const std::string bin = ProgramFolder();
    const std::string cloud = c.folder + "/cloud.ply", report = c.folder + "/time.txt";
    double best = 0.0;  // the counters describe the fastest of the runs
    for (auto _ : state) {
        std::vector<std::string> argv = {"/usr/bin/time", "-v", "-o", report, bin + "/ScanPrep",
                                         "laser=" + c.result.laserTagged, "gear=" + c.result.gearTagged,
                                         "calib=" + c.result.calibration};
        if (filters) {
            argv.push_back("saltnpepper");
            argv.push_back("mls");
        }
        argv.push_back("exp=" + cloud);
        std::vector<TimedLine> lines;
        int exitCode = -1;
        if (!RunTimed(argv, lines, exitCode) || exitCode != 0) {
            state.SkipWithError("ScanPrep failed");
            return;
        }
        const TimeReport t = ReadTimeReport(report);
        state.SetIterationTime(t.wallSeconds);
        if (best > 0.0 && t.wallSeconds >= best)
            continue;
        best = t.wallSeconds;

        double matrixMB = 0.0;
        std::map<std::string, double> starts;
        for (const TimedLine& l : lines) {
            if (l.text.rfind("Uncompressed Pointcloud Data: ", 0) == 0)
                matrixMB = std::strtod(l.text.c_str() + 30, nullptr);
            for (const auto& [name, first] : Steps)
                if (l.text.rfind(first, 0) == 0 && !starts.count(name))
                    starts[name] = l.at;
        }
        starts["load_laser"] = 0.0;  // from the start of the program
        const double total = lines.empty() ? 0.0 : lines.back().at;
        for (size_t i = 0; i + 1 < Steps.size(); ++i) {
            if (!starts.count(Steps[i].first))
                continue;
            double end = total;
            for (size_t j = i + 1; j < Steps.size(); ++j)
                if (starts.count(Steps[j].first)) {
                    end = starts[Steps[j].first];
                    break;
                }
            state.counters["share_" + Steps[i].first] = 100.0 * (end - starts[Steps[i].first]) / total;
        }
        // The filtered run against the unfiltered one of this process (it runs first).
        static double unfiltered = 0.0;
        if (!filters)
            unfiltered = t.wallSeconds;
        else if (unfiltered > 0.0)
            state.counters["per_unfiltered"] = t.wallSeconds / unfiltered;
        state.counters["load1"] = benchsupport::LoadAverage();
        state.counters["wall_s"] = t.wallSeconds;
        state.counters["peak_MB"] = t.peakMB;
        state.counters["matrix_MB"] = matrixMB;
        state.counters["peak_per_matrix"] = matrixMB > 0.0 ? t.peakMB / matrixMB : 0.0;
        state.counters["cloud_MB"] = static_cast<double>(std::filesystem::file_size(cloud)) / 1048576.0;
        if (matrixMB > 0.0 && t.peakMB >= 3.0 * matrixMB)
            state.SkipWithError("peak memory reached three times the point matrix");
    }
}
BENCHMARK(BM_ScanPrepProgram)->Arg(0)->Arg(1)->ArgName("filters")->Iterations(3)->UseManualTime()->Unit(
    benchmark::kSecond);

// ---- the export step in this process, and numpy doing the same ----

// The valid points of the matrix as float32 azimuth, elevation, range and intensity, for numpy.
struct RawPoints {
    std::string path;
    uint64_t valid = 0;
    RawPoints()
    {
        const benchsupport::Matrix& m = benchsupport::TheMatrix();
        path = TheCapture().folder + "/points.f32";
        std::ofstream out(path, std::ios::binary);
        std::vector<_PointCloud_Point> column(m.rows);
        for (uint32_t k = 0; k < m.columns; ++k) {
            m.block.Read(column.data(), int64_t(k) * m.rows * 76, m.rows * 76);
            for (const _PointCloud_Point& p : column) {
                if (!p.component[CompRange].present)
                    continue;
                const float f[4] = {p.component[0].value.f, p.component[1].value.f, p.component[2].value.f,
                                    p.component[6].value.f};
                out.write(reinterpret_cast<const char*>(f), sizeof f);
                ++valid;
            }
        }
    }
};

RawPoints& TheRawPoints()
{
    static RawPoints r;
    return r;
}

void BM_ExportPly_ScanPrep(benchmark::State& state)
{
    const benchsupport::Matrix& m = benchsupport::TheMatrix();
    const std::wstring target = L"/tmp/" + std::to_wstring(getpid()) + L"-bench-export.ply";
    for (auto _ : state) {
        Quiet quiet;
        if (!ExportPointCloud(target, m.block, m.columns, m.rows, nullptr, 0))
            state.SkipWithError("export failed");
    }
    std::filesystem::remove(std::string(target.begin(), target.end()));
    state.counters["points"] = static_cast<double>(TheRawPoints().valid);
}
BENCHMARK(BM_ExportPly_ScanPrep)->Unit(benchmark::kSecond)->Iterations(2);

// The same points, converted and written by numpy (python start-up included, about 0.1 s).
void BM_ExportPly_Numpy(benchmark::State& state)
{
    const RawPoints& m = TheRawPoints();
    if (access("/usr/bin/python3", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/python3");
        return;
    }
    const std::string target = "/tmp/" + std::to_string(getpid()) + "-bench-numpy.ply";
    const std::string script =
        "import sys, numpy as np\n"
        "a = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 4).astype(np.float64)\n"
        "ce = np.cos(a[:, 1])\n"
        "v = np.empty(len(a), dtype=[('x', '<f4'), ('y', '<f4'), ('z', '<f4'), ('i', '<f4')])\n"
        "v['x'] = a[:, 2] * ce * np.cos(a[:, 0]); v['y'] = a[:, 2] * ce * np.sin(a[:, 0])\n"
        "v['z'] = a[:, 2] * np.sin(a[:, 1]); v['i'] = a[:, 3]\n"
        "with open(sys.argv[2], 'wb') as f:\n"
        "    f.write(('ply\\nformat binary_little_endian 1.0\\nelement vertex %d\\nproperty float x\\n'\n"
        "             'property float y\\nproperty float z\\nproperty float intensity\\nend_header\\n'\n"
        "             % len(v)).encode())\n"
        "    v.tofile(f)\n";
    for (auto _ : state) {
        platform::Process p;
        int code = -1;
        std::string out, err;
        if (!p.Start(std::vector<std::string>{"/usr/bin/python3", "-c", script, m.path, target}) ||
            !p.ReadAllOutput(&out, &err, &code) || code != 0) {
            state.SkipWithError(("numpy failed: " + err).c_str());
            return;
        }
    }
    std::filesystem::remove(target);
    state.counters["points"] = static_cast<double>(m.valid);
}
BENCHMARK(BM_ExportPly_Numpy)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
