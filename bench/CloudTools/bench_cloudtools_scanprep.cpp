// The ScanPrep program on the full-size synthetic capture (2,000 profiles of 2,881 points, the
// camera head's 22 tiles of 2048 x 1536 pixels) under /usr/bin/time -v: the export alone, and
// the export coloured from the project's panorama ("tpp", "colorize") with the remission image
// ("rem"). Counters: wall_s and peak_MB of each run; for the coloured run colour_s (from the
// density to the coloured points), remission_s (the remission step) and per_plain (its wall
// time over the plain export's); load1 is the machine's load as the run ended.
#include <benchmark/benchmark.h>

#include "BenchCommon.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process.h"
#include "SynthCapture/SynthCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Capture {
    std::string folder;
    synthcapture::Result result;
    Capture()
    {
        char name[] = "/tmp/bench-colour-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        folder = name;
        synthcapture::Options o;
        synthcapture::SetFullSize(o);
        o.camera = true;
        o.cameraWidth = 2048;
        std::string error;
        if (!synthcapture::WriteCapture(o, folder, "full", result, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
    ~Capture() { std::filesystem::remove_all(folder); }
};

const Capture& TheCapture()
{
    static Capture capture;
    return capture;
}

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

using benchcommon::LoadAverage;

struct Run {
    double wall = 0.0, peakMB = 0.0;
    std::vector<std::pair<double, std::string>> lines;  // when each console line came
};

// Runs the program under /usr/bin/time -v, noting when each console line arrives.
bool RunProgram(std::vector<std::string> args, const std::string& report, Run& run)
{
    std::vector<std::string> argv = {"/usr/bin/time", "-v", "-o", report, ProgramFolder() + "/ScanPrep"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    const auto start = Clock::now();
    if (!process.Start(argv, options))
        return false;
    std::string pending;
    int exitCode = -1;
    for (;;) {
        const bool ended = process.Poll(&exitCode);
        const size_t got = process.ReadStdout(pending);
        for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1))
            run.lines.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), pending.substr(0, at));
        if (ended && got == 0)
            break;
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
            run.peakMB = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr) / 1024.0;
        if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            double seconds = 0.0;
            std::string value = line.substr(line.find("): ") + 3), part;
            for (size_t at; (at = value.find(':')) != std::string::npos; value.erase(0, at + 1))
                seconds = seconds * 60.0 + std::strtod(value.substr(0, at).c_str(), nullptr);
            run.wall = seconds * 60.0 + std::strtod(value.c_str(), nullptr);
        }
    }
    return exitCode == 0;
}

// Seconds from the first line starting with `from` to the first later one starting with `to`.
double Between(const Run& run, const std::string& from, const std::string& to)
{
    double start = -1.0;
    for (const auto& [at, text] : run.lines) {
        if (start < 0.0 && text.rfind(from, 0) == 0)
            start = at;
        else if (start >= 0.0 && text.rfind(to, 0) == 0)
            return at - start;
    }
    return -1.0;
}

void BM_ScanPrepColourAndRemission(benchmark::State& state)
{
    const Capture& c = TheCapture();
    const bool coloured = state.range(0) != 0;
    static double plain = 0.0;
    for (auto _ : state) {
        std::vector<std::string> args = {"laser=" + c.result.laserTagged, "gear=" + c.result.gearTagged,
                                         "calib=" + c.result.calibration};
        if (coloured) {
            args.push_back("tpp=" + c.result.project);
            args.push_back("colorize");
        }
        args.push_back("exp=" + c.folder + "/cloud.ply");
        if (coloured)
            args.push_back("rem=" + c.folder + "/remission.tif");
        Run run;
        if (!RunProgram(args, c.folder + "/time.txt", run)) {
            state.SkipWithError("ScanPrep failed");
            return;
        }
        state.SetIterationTime(run.wall);
        state.counters["wall_s"] = run.wall;
        state.counters["peak_MB"] = run.peakMB;
        state.counters["load1"] = LoadAverage();
        if (!coloured) {
            plain = run.wall;
            continue;
        }
        state.counters["colour_s"] = Between(run, "Image Size ", "Writing out ");
        state.counters["remission_s"] = Between(run, "Creating Remission Image", "Task successfully finished");
        if (plain > 0.0)
            state.counters["per_plain"] = run.wall / plain;
        for (const auto& [at, text] : run.lines)
            if (text.rfind("Image Size ", 0) == 0 || text.rfind("Adjusting by", 0) == 0)
                std::fprintf(stderr, "  %s\n", text.c_str());
    }
}
BENCHMARK(BM_ScanPrepColourAndRemission)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("coloured")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
