// The colouring road on the demo's capture (synthcapture as scripts/demo.sh makes it: 1,440
// profiles of 721 points and 22 camera tiles of 1024 x 768): the ScanPrep program from the
// recordings to a binary PLY without filters ("unfiltered"), and the same with the panorama
// project, the panorama TIFF, the colouring and the remission TIFF ("colouring"; the run that
// renders the panorama once for both). Whole processes under /usr/bin/time -v, the two
// alternating Rounds times (the machine is shared and its load swings); the counters are
// medians (min_* the fastest): wall_s, colour_wall_s, per_unfiltered (median colouring over
// median unfiltered wall time, the goal is at most 4), peak_MB, colour_peak_MB, load1 and
// s_<step>: the seconds of each step of the colouring run (from the moments its console lines
// arrive), which tell what bounds the ratio.
// At the end one line for make bench's table of ratios:
//   BENCH-RATIO <tab> scanprep.colorize_vs_unfiltered <tab> ratio <tab> 4 <tab> what was timed
#include "BenchSupport.h"

#include "Platform/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int Rounds = 5;

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// The demo's capture, made once per process in a private folder.
struct DemoCapture {
    benchcommon::ScratchFolder folder{"bench-scanprep-colour"};
    synthcapture::Result result;
    DemoCapture()
    {
        synthcapture::Options o;
        o.profiles = 1440;
        o.dirStep16 = 8;
        o.turns = 1.0996564;
        o.startAngle = -20;
        o.speedErrorPpm = 150;
        o.seed = 7;
        o.camera = true;
        o.cameraWidth = 1024;
        std::string error;
        if (!synthcapture::WriteCapture(o, folder.path, "demo", result, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
};

DemoCapture& TheDemo()
{
    static DemoCapture demo;
    return demo;
}

// The steps of the colouring run by the console line that starts each (the next step's
// line ends it): seconds spent in each tell what bounds the ratio.
const std::vector<std::pair<std::string, std::string>> Steps = {
    {"recordings", "Loading VORLAK TTS Laser binary"},
    {"project", "Reading ("},
    {"pano_render", "Rendering Tile"},
    {"export_fill", "Exporting Pointcloud"},
    {"colour_resample", "Extracting Pointcloud data..."},
    {"colour_panorama", "Computing Image Data..."},
    {"colour_search", "Adjusting geometry..."},
    {"colour_points", "Colorizing..."},
    {"export_write", "Writing out "},
    {"remission", "Creating Remission Image"},
    {"end", "Task successfully finished"},
};

struct Measured {
    double wall = 0.0, peakMB = 0.0, load = 0.0;
    std::map<std::string, double> seconds;  // by step
};

// Runs the program under /usr/bin/time -v; false when it or its report failed.
bool RunProgram(bool colouring, Measured& m)
{
    const DemoCapture& c = TheDemo();
    const std::string out = c.folder.path, report = out + "/time.txt";
    // Every run writes new files (a file replaced is flushed to disk first: the disk's time).
    for (const char* name : {"/cloud.ply", "/pano.tif", "/rem.tif"})
        std::filesystem::remove(out + name);
    std::vector<std::string> argv = {"/usr/bin/time",
                                     "-v",
                                     "-o",
                                     report,
                                     "/usr/bin/stdbuf",  // each console line as it is written
                                     "-oL",
                                     ProgramFolder() + "/ScanPrep",
                                     "laser=" + c.result.laserTagged,
                                     "gear=" + c.result.gearTagged,
                                     "calib=" + c.result.calibration};
    if (colouring) {
        argv.push_back("tpp=" + c.result.project);
        argv.push_back("pano=" + out + "/pano.tif");
        argv.push_back("colorize");
        argv.push_back("rem=" + out + "/rem.tif");
    }
    argv.push_back("exp=" + out + "/cloud.ply");
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    std::string stdoutText;
    int code = -1;
    if (!process.Start(argv, options)) {
        std::fprintf(stderr, "%s\n", process.LastError().c_str());
        return false;
    }
    // The moment each step's first line arrives.
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, double> starts;
    size_t scanned = 0;
    for (;;) {
        const bool ended = process.Poll(&code);
        const size_t got = process.ReadStdout(stdoutText);
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t at;
        while ((at = stdoutText.find('\n', scanned)) != std::string::npos) {
            const std::string line = stdoutText.substr(scanned, at - scanned);
            for (const auto& [name, first] : Steps)
                if (line.rfind(first, 0) == 0 && !starts.count(name))
                    starts[name] = now;
            scanned = at + 1;
        }
        if (ended && got == 0)
            break;
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (code != 0) {
        std::fprintf(stderr, "ScanPrep failed (%d): %s\n", code, stdoutText.c_str());
        return false;
    }
    starts["recordings"] = 0.0;
    for (size_t i = 0; i + 1 < Steps.size(); ++i) {
        if (!starts.count(Steps[i].first))
            continue;
        for (size_t j = i + 1; j < Steps.size(); ++j)
            if (starts.count(Steps[j].first)) {
                m.seconds[Steps[i].first] = starts[Steps[j].first] - starts[Steps[i].first];
                break;
            }
    }
    if (colouring && stdoutText.find("Adjusting by") == std::string::npos) {
        std::fprintf(stderr, "ScanPrep did not colour:\n%s\n", stdoutText.c_str());
        return false;
    }
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
            m.peakMB = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr) / 1024.0;
        if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            std::stringstream parts(line.substr(line.find("): ") + 3));
            std::string part;
            double seconds = 0.0;
            while (std::getline(parts, part, ':'))
                seconds = seconds * 60.0 + std::strtod(part.c_str(), nullptr);
            m.wall = seconds;
        }
    }
    m.load = benchsupport::LoadAverage();
    return m.wall > 0.0;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double Min(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// The ratio of the last run, for the line after the table (-1: not measured).
double g_Ratio = -1.0;
int g_Runs = 0;
benchcommon::RatioContext g_Context;

void BM_ScanPrepColouring(benchmark::State& state)
{
    std::vector<double> plain, colour, plainPeak, colourPeak, load;
    std::map<std::string, std::vector<double>> stepSeconds;  // of the colouring runs
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round)
            for (bool colouring : {false, true}) {
                Measured m;
                if (!RunProgram(colouring, m)) {
                    state.SkipWithError("ScanPrep failed");
                    return;
                }
                (colouring ? colour : plain).push_back(m.wall);
                (colouring ? colourPeak : plainPeak).push_back(m.peakMB);
                load.push_back(m.load);
                if (colouring)
                    for (const auto& [name, seconds] : m.seconds)
                        stepSeconds[name].push_back(seconds);
            }
        state.SetIterationTime(0.0);
    }
    const double wall = Median(plain), colourWall = Median(colour);
    state.counters["wall_s"] = wall;
    state.counters["min_wall_s"] = Min(plain);
    state.counters["colour_wall_s"] = colourWall;
    state.counters["min_colour_wall_s"] = Min(colour);
    state.counters["per_unfiltered"] = wall > 0.0 ? colourWall / wall : 0.0;
    state.counters["peak_MB"] = Median(plainPeak);
    state.counters["colour_peak_MB"] = Median(colourPeak);
    state.counters["load1"] = Median(load);
    for (const auto& [name, seconds] : stepSeconds)
        state.counters["s_" + name] = Median(seconds);
    g_Ratio = wall > 0.0 ? colourWall / wall : -1.0;
    g_Runs = int(plain.size());
    g_Context.loadBefore = load.empty() ? -1.0 : load.front();
    g_Context.loadAfter = load.empty() ? -1.0 : load.back();
    g_Context.peerDrift = benchcommon::Drift(plain);
}
BENCHMARK(BM_ScanPrepColouring)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_Ratio >= 0.0)
        benchcommon::PrintRatio("scanprep.colorize_vs_unfiltered", g_Ratio, 4,
                                "demo capture, ScanPrep tpp pano colorize exp rem over laser gear calib exp, whole "
                                "processes interleaved, medians of " + std::to_string(g_Runs) + " runs each",
                                g_Context);
    return 0;
}
