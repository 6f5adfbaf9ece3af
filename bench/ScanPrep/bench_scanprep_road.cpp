// The scan road on a full-size synthetic capture (2,000 profiles of 2,881 points): the
// ScanPrep program from the recordings to a binary PLY, without and with the two filters,
// pinned to 1, 2, 4 and 8 processors (taskset), run under /usr/bin/time -v for its wall time,
// CPU time and peak memory. The share of each step comes from the moments its console lines
// arrive; what the threads of the program did in each step comes from their scheduler
// statistics (/proc/<pid>/task/*/schedstat: time running, time runnable but waiting for a
// processor). The export step is also timed in this process next to what one would
// otherwise do with the matrix: numpy turning the polar points into cartesian ones and
// writing the same binary PLY.
//
// Per processor count the unfiltered and the filtered run alternate, five times each (the
// machine is shared and its load swings), and the counters are medians (min_* the fastest):
// wall_s / filtered_wall_s, per_unfiltered (median filtered over median unfiltered wall
// time), cpu_ratio (the same for user + system time), mls_granted (processors the program's
// threads ran on during the surface filter: CPU time over wall time), mls_offered (threads
// that were running or ready to run during it: could the program have used more
// processors?), peak_MB, matrix_MB, peak_per_matrix (must stay below 3), share_<step> (of
// the filtered run, percent of its wall time) and load1 (the machine's load average). A run
// whose peak memory reaches three times the point matrix is reported as an error. Every run
// writes a new cloud file (a file replaced is flushed to disk first, which is the disk's
// time, not the program's). Summary lines for `make bench`: the filtered over the unfiltered
// run per processor count, the peak over the matrix, the export against numpy.
#include "ScanPrep/Export.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/ScanData.h"

#include "BenchSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Numbers.h"
#include "Platform/Process.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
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
    double cpuSeconds = 0.0;  // user + system
    double peakMB = 0.0;
};

TimeReport ReadTimeReport(const std::string& path)
{
    TimeReport r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("User time (seconds):") != std::string::npos ||
            line.find("System time (seconds):") != std::string::npos)
            r.cpuSeconds += std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr);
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

// What the scheduler counted for the threads of a process: seconds running, and seconds
// ready to run but waiting for a processor.
struct SchedTimes {
    double run = 0.0, wait = 0.0;
};

SchedTimes ReadSchedTimes(int pid)
{
    SchedTimes t;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0.0, wait = 0.0;
        if (in >> run >> wait) {
            t.run += run * 1e-9;
            t.wait += wait * 1e-9;
        }
    }
    return t;
}

// The first child of a process (/usr/bin/time runs the program as its child; taskset becomes
// the program); 0 while there is none.
int ChildOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    in >> child;
    return child;
}

// The program's console lines with the moment each arrived (seconds from the start), and the
// scheduler's times of its threads when a line that starts a step arrived.
struct TimedLine {
    double at;
    std::string text;
    SchedTimes sched;
};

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

bool StartsAStep(const std::string& line)
{
    for (const auto& step : Steps)
        if (line.rfind(step.second, 0) == 0)
            return true;
    return false;
}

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
    int program = 0;
    std::string pending;
    auto collect = [&] {
        size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
            TimedLine line{std::chrono::duration<double>(Clock::now() - start).count(), pending.substr(0, at), {}};
            if (StartsAStep(line.text)) {
                if (program == 0)
                    program = ChildOf(process.Pid());
                if (program != 0)
                    line.sched = ReadSchedTimes(program);
            }
            lines.push_back(line);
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

// One run of the program, as measured.
struct ProgramRun {
    double wall = 0.0, cpu = 0.0, peakMB = 0.0, matrixMB = 0.0;
    std::map<std::string, double> share;     // percent of the wall time, by step
    double mlsGranted = 0.0, mlsOffered = 0.0;  // processors during the surface filter
    double load = 0.0;
};

bool RunProgram(uint32_t processors, bool filters, ProgramRun& run)
{
    const Capture& c = TheCapture();
    const std::string bin = ProgramFolder();
    const std::string cloud = c.folder + "/cloud.ply", report = c.folder + "/time.txt";
    std::filesystem::remove(cloud);
    std::vector<std::string> argv = {"/usr/bin/time", "-v", "-o", report, "/usr/bin/taskset", "-c",
                                     "0-" + std::to_string(processors - 1), bin + "/ScanPrep",
                                     "laser=" + c.result.laserTagged, "gear=" + c.result.gearTagged,
                                     "calib=" + c.result.calibration};
    if (filters) {
        argv.push_back("saltnpepper");
        argv.push_back("mls");
    }
    argv.push_back("exp=" + cloud);
    std::vector<TimedLine> lines;
    int exitCode = -1;
    if (!RunTimed(argv, lines, exitCode) || exitCode != 0)
        return false;
    const TimeReport t = ReadTimeReport(report);
    run.wall = t.wallSeconds;
    run.cpu = t.cpuSeconds;
    run.peakMB = t.peakMB;
    run.load = benchsupport::LoadAverage();
    struct Mark {
        double at;
        SchedTimes sched;
    };
    std::map<std::string, Mark> starts;
    for (const TimedLine& l : lines) {
        if (l.text.rfind("Uncompressed Pointcloud Data: ", 0) == 0)
            run.matrixMB = std::strtod(l.text.c_str() + 30, nullptr);
        for (const auto& [name, first] : Steps)
            if (l.text.rfind(first, 0) == 0 && !starts.count(name))
                starts[name] = {l.at, l.sched};
    }
    starts["load_laser"] = {0.0, {}};  // from the start of the program
    const double total = lines.empty() ? 0.0 : lines.back().at;
    for (size_t i = 0; i + 1 < Steps.size(); ++i) {
        if (!starts.count(Steps[i].first))
            continue;
        const Mark& begin = starts[Steps[i].first];
        Mark end{total, {}};
        for (size_t j = i + 1; j < Steps.size(); ++j)
            if (starts.count(Steps[j].first)) {
                end = starts[Steps[j].first];
                break;
            }
        run.share[Steps[i].first] = 100.0 * (end.at - begin.at) / total;
        if (Steps[i].first == "mls_filter" && end.at > begin.at) {
            run.mlsGranted = (end.sched.run - begin.sched.run) / (end.at - begin.at);
            run.mlsOffered = (end.sched.run + end.sched.wait - begin.sched.run - begin.sched.wait) / (end.at - begin.at);
        }
    }
    return true;
}

using benchcommon::Median;
using benchcommon::Min;

constexpr int Rounds = 5;

// The table's context of the filtered / unfiltered pair: CPU ratio, load at the first and last
// run, the unfiltered run's drift from its own median.
benchcommon::RatioContext RunContext(const std::vector<ProgramRun>& plain, const std::vector<ProgramRun>& filtered,
                                     const std::vector<double>& loads)
{
    std::vector<double> plainWall, plainCpu, filteredCpu;
    for (const ProgramRun& r : plain) {
        plainWall.push_back(r.wall);
        plainCpu.push_back(r.cpu);
    }
    for (const ProgramRun& r : filtered)
        filteredCpu.push_back(r.cpu);
    benchcommon::RatioContext context;
    context.cpuRatio = Median(plainCpu) > 0.0 ? Median(filteredCpu) / Median(plainCpu) : -1.0;
    if (!loads.empty()) {
        context.loadBefore = loads.front();
        context.loadAfter = loads.back();
    }
    context.peerDrift = benchcommon::Drift(plainWall);
    return context;
}

void BM_ScanPrepProgram(benchmark::State& state)
{
    const uint32_t processors = static_cast<uint32_t>(state.range(0));
    if (processors > std::thread::hardware_concurrency()) {
        state.SkipWithError("fewer processors on this machine");
        return;
    }
    std::vector<ProgramRun> plain, filtered;
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round)
            for (bool filters : {false, true}) {
                ProgramRun run;
                if (!RunProgram(processors, filters, run)) {
                    state.SkipWithError("ScanPrep failed");
                    return;
                }
                (filters ? filtered : plain).push_back(run);
            }
        state.SetIterationTime(0.0);
    }
    auto of = [](const std::vector<ProgramRun>& runs, double ProgramRun::*field) {
        std::vector<double> v;
        for (const ProgramRun& r : runs)
            v.push_back(r.*field);
        return v;
    };
    const double wall = Median(of(plain, &ProgramRun::wall)), wallFiltered = Median(of(filtered, &ProgramRun::wall));
    state.counters["wall_s"] = wall;
    state.counters["min_wall_s"] = Min(of(plain, &ProgramRun::wall));
    state.counters["filtered_wall_s"] = wallFiltered;
    state.counters["min_filtered_wall_s"] = Min(of(filtered, &ProgramRun::wall));
    state.counters["per_unfiltered"] = wall > 0.0 ? wallFiltered / wall : 0.0;
    const double cpu = Median(of(plain, &ProgramRun::cpu));
    state.counters["cpu_s"] = cpu;
    state.counters["filtered_cpu_s"] = Median(of(filtered, &ProgramRun::cpu));
    state.counters["cpu_ratio"] = cpu > 0.0 ? Median(of(filtered, &ProgramRun::cpu)) / cpu : 0.0;
    state.counters["mls_granted"] = Median(of(filtered, &ProgramRun::mlsGranted));
    state.counters["mls_offered"] = Median(of(filtered, &ProgramRun::mlsOffered));
    std::vector<ProgramRun> all = plain;
    all.insert(all.end(), filtered.begin(), filtered.end());
    const double peak = std::max(Median(of(plain, &ProgramRun::peakMB)), Median(of(filtered, &ProgramRun::peakMB)));
    const double matrix = Median(of(all, &ProgramRun::matrixMB));
    state.counters["peak_MB"] = peak;
    state.counters["matrix_MB"] = matrix;
    state.counters["peak_per_matrix"] = matrix > 0.0 ? peak / matrix : 0.0;
    state.counters["load1"] = Median(of(all, &ProgramRun::load));
    for (const auto& step : Steps) {
        std::vector<double> v;
        for (const ProgramRun& r : filtered)
            if (r.share.count(step.first))
                v.push_back(r.share.at(step.first));
        if (!v.empty())
            state.counters["share_" + step.first] = Median(v);
    }
    const std::string cpus = std::to_string(processors) + (processors == 1 ? " processor" : " processors");
    benchcommon::PrintRatio("scanprep.filtered_vs_plain_" + std::to_string(processors) + "cpu",
                            wall > 0.0 ? wallFiltered / wall : 0.0, 0,
                            "ScanPrep saltnpepper mls over the unfiltered run, full-size capture to binary PLY, " + cpus +
                                " (taskset), " + std::to_string(Rounds) + " interleaved runs each, median (min); CPU ratio " +
                                platform::Format("%.2f", state.counters["cpu_ratio"].value) + " | " +
                                benchcommon::FormatSeconds(wallFiltered) + " (" +
                                benchcommon::FormatSeconds(Min(of(filtered, &ProgramRun::wall))) + ") | unfiltered " +
                                benchcommon::FormatSeconds(wall) + " (" +
                                benchcommon::FormatSeconds(Min(of(plain, &ProgramRun::wall))) + ")",
                            RunContext(plain, filtered, of(all, &ProgramRun::load)));
    if (processors == 8 || processors == std::thread::hardware_concurrency())
        benchcommon::PrintRatio("scanprep.peak_per_matrix", matrix > 0.0 ? peak / matrix : 0.0, 3,
                                "ScanPrep peak memory over the point matrix, full-size capture, " + cpus + " | " +
                                    benchcommon::FormatMB(peak) + " | matrix " + benchcommon::FormatMB(matrix));
    if (matrix > 0.0 && peak >= 3.0 * matrix)
        state.SkipWithError("peak memory reached three times the point matrix");
}
BENCHMARK(BM_ScanPrepProgram)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("processors")->Iterations(1)->UseManualTime()->Unit(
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

// The export step in this process against the same points converted and written by numpy
// (a process: python's start-up, about 0.1 s, is included), in turns, three runs each.
void BM_ExportPly(benchmark::State& state)
{
    const benchsupport::Matrix& m = benchsupport::TheMatrix();
    const RawPoints& raw = TheRawPoints();
    if (access("/usr/bin/python3", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/python3");
        return;
    }
    const std::wstring target = L"/tmp/" + std::to_wstring(getpid()) + L"-bench-export.ply";
    const std::string numpyTarget = "/tmp/" + std::to_string(getpid()) + "-bench-numpy.ply";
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
    auto ours = [&] {
        Quiet quiet;
        return benchcommon::TimeCall([&] { return ExportPointCloud(target, m.block, m.columns, m.rows, nullptr, 0); });
    };
    auto numpy = [&] { return benchcommon::RunProcess({"/usr/bin/python3", "-c", script, raw.path, numpyTarget}, false); };
    benchcommon::Comparison c;
    for (auto _ : state) {
        c = benchcommon::Interleave(3, ours, numpy);
        if (!c.ok) {
            state.SkipWithError("the export or numpy failed");
            break;
        }
        state.SetIterationTime(c.ours.MedianSeconds());
    }
    std::filesystem::remove(std::string(target.begin(), target.end()));
    std::filesystem::remove(numpyTarget);
    state.counters["points"] = static_cast<double>(raw.valid);
    benchcommon::SetCounters(state, c, "numpy");
    benchcommon::ReportTime("scanprep.export_ply_vs_numpy", c, 0,
                            "ScanPrep binary PLY export of the full-size capture's matrix, in this process",
                            "numpy, a process");
}
BENCHMARK(BM_ExportPly)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
