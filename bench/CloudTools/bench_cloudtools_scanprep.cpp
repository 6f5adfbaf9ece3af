// The ScanPrep program on the demo's synthetic capture and on the full-size one (2,000
// profiles of 2,881 points, the camera head's 22 tiles of 2048 x 1536 pixels) under
// /usr/bin/time -v: the full colouring run (the panorama "pano=", the export coloured from the
// project's panorama "tpp", "colorize", with the remission image "rem=") and the export alone,
// in turns. Counters: min and median seconds of each ("ours" is the colouring run, "plain" the
// export alone), ratio (the colouring run's median over the plain one's; goal at most 4 on the
// demo's capture), median peaks, colour_s (from the density to the coloured points),
// remission_s (the remission step), load.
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

// The full-size capture with tiles of 2048 x 1536 pixels, or the demo's capture (make demo:
// 1,440 profiles of 721 points, tiles of 1024 x 768).
struct Capture {
    benchcommon::ScratchFolder scratch{"bench-colour"};  // removed with everything in it
    std::string folder = scratch.path;
    synthcapture::Result result;
    explicit Capture(bool demo)
    {
        synthcapture::Options o;
        if (demo) {
            o.profiles = 1440;
            o.dirStep16 = 8;
            o.turns = 1.0996564;
            o.startAngle = -20;
            o.speedErrorPpm = 150;
            o.seed = 7;
            o.cameraWidth = 1024;
        } else {
            synthcapture::SetFullSize(o);
            o.cameraWidth = 2048;
        }
        o.camera = true;
        std::string error;
        if (!synthcapture::WriteCapture(o, folder, demo ? "demo" : "full", result, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
};

const Capture& TheCapture(bool demo)
{
    if (demo) {
        static Capture capture(true);
        return capture;
    }
    static Capture capture(false);
    return capture;
}

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

struct Run {
    double wall = 0.0, peakMB = 0.0;  // wall: by our clock, from the start to the end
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
        if (ended && got == 0) {
            run.wall = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
            run.peakMB = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr) / 1024.0;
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

// The full colouring run and the plain export in turns (coloured, plain, coloured, ...).
// Argument: 1 the demo's capture (5 runs each), 0 the full-size capture (one run each: a
// coloured run takes most of a minute, and the goal is set on the demo's capture).
void BM_ScanPrepColourAndRemission(benchmark::State& state)
{
    const bool demo = state.range(0) != 0;
    const Capture& c = TheCapture(demo);
    std::vector<double> colour, remission;
    auto run = [&](bool coloured) {
        std::vector<std::string> args = {"laser=" + c.result.laserTagged, "gear=" + c.result.gearTagged,
                                         "calib=" + c.result.calibration};
        if (coloured) {
            args.push_back("tpp=" + c.result.project);
            args.push_back("pano=" + c.folder + "/panorama.tif");
            args.push_back("colorize");
        }
        args.push_back("exp=" + c.folder + "/cloud.ply");
        if (coloured)
            args.push_back("rem=" + c.folder + "/remission.tif");
        Run r;
        benchcommon::Run result;
        result.ok = RunProgram(args, c.folder + "/time.txt", r);
        result.seconds = r.wall;
        result.peakMB = r.peakMB;
        if (coloured && result.ok) {
            colour.push_back(Between(r, "Image Size ", "Writing out "));
            remission.push_back(Between(r, "Creating Remission Image", "Task successfully finished"));
            if (colour.size() == 1)
                for (const auto& [at, text] : r.lines)
                    if (text.rfind("Image Size ", 0) == 0 || text.rfind("Adjusting by", 0) == 0)
                        std::fprintf(stderr, "  %s\n", text.c_str());
        }
        return result;
    };
    benchcommon::Comparison cmp;
    for (auto _ : state) {
        cmp = benchcommon::Interleave(demo ? 5 : 1, [&] { return run(true); }, [&] { return run(false); });
        if (!cmp.ok) {
            state.SkipWithError("ScanPrep failed");
            return;
        }
        state.SetIterationTime(cmp.ours.MedianSeconds());
    }
    benchcommon::SetCounters(state, cmp, "plain");
    state.counters["colour_s"] = benchcommon::Median(colour);
    state.counters["remission_s"] = benchcommon::Median(remission);
    const std::string capture = demo ? "demo capture (1,440 x 721 points, 22 tiles of 1024 x 768)"
                                     : "full-size capture (2,000 x 2,881 points, 22 tiles of 2048 x 1536)";
    const std::string id = demo ? "scanprep.colouring_demo_vs_plain" : "scanprep.colouring_full_vs_plain";
    // The goal (at most 4x the plain run) is set for the demo's capture.
    benchcommon::ReportTime(id, cmp, demo ? 4.0 : 0.0,
                            "ScanPrep tpp pano= colorize exp rem= over the plain export, " + capture,
                            "plain export");
    benchcommon::PrintRatio(id + "_peak_GB", cmp.ours.MedianPeakMB() / 1024.0, 0,
                            "ScanPrep full colouring run, peak GB, " + capture + " | " +
                                benchcommon::FormatMB(cmp.ours.MedianPeakMB()) + " | plain export " +
                                benchcommon::FormatMB(cmp.peer.MedianPeakMB()));
}
BENCHMARK(BM_ScanPrepColourAndRemission)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("demo")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
