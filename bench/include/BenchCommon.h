// Helpers shared by the benchmark programs: a guard that keeps console lines of the code under
// test out of the benchmark table, a private scratch folder, the machine's load, and the
// interleaved comparison of our code with a peer (timing, whole processes, the summary line).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#if __has_include("Platform/Process.h")
#include "Platform/Process.h"
#define BENCHCOMMON_HAVE_PROCESS 1
#endif

namespace benchcommon {

// Standard output goes to /dev/null while it lives.
struct Quiet {
    int saved;
    Quiet()
    {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

// A new private folder under /tmp named after `prefix`, removed with everything in it.
struct ScratchFolder {
    std::string path;
    explicit ScratchFolder(const std::string& prefix)
    {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot make a scratch folder under /tmp");
        path = name;
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The one-minute load average of the machine, as the benchmarks ran (-1 when unknown).
inline double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = -1.0;
    in >> load;
    return load;
}

// ---- Interleaved comparisons ----------------------------------------------------------------
// The machines are shared and their load swings within minutes, so ours and the peer run in
// turns (ours, peer, ours, peer, ...) and each side is summed up by its minimum and median; the
// figure that counts is the ratio of the medians.

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline double Min(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// One run of one side: wall seconds, and for a whole process its CPU seconds (user + system)
// and peak resident memory (MB) when known.
struct Run {
    bool ok = false;
    double seconds = 0.0, cpuSeconds = 0.0, peakMB = 0.0;
};

// The runs of one side.
struct Side {
    std::vector<double> seconds, cpuSeconds, peakMB;
    void Add(const Run& r)
    {
        seconds.push_back(r.seconds);
        cpuSeconds.push_back(r.cpuSeconds);
        peakMB.push_back(r.peakMB);
    }
    double MinSeconds() const { return Min(seconds); }
    double MedianSeconds() const { return Median(seconds); }
    double MedianPeakMB() const { return Median(peakMB); }
    double MedianCpuSeconds() const { return Median(cpuSeconds); }
};

struct Comparison {
    bool ok = false;
    int rounds = 0;
    Side ours, peer;
    double load = -1.0;  // the machine's one-minute load, mean of before and after
    double TimeRatio() const
    {
        return peer.MedianSeconds() > 0.0 ? ours.MedianSeconds() / peer.MedianSeconds() : 0.0;
    }
    double PeakRatio() const
    {
        return peer.MedianPeakMB() > 0.0 ? ours.MedianPeakMB() / peer.MedianPeakMB() : 0.0;
    }
};

// Wall time of one call of `f`, which returns whether it succeeded.
inline Run TimeCall(const std::function<bool()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    Run r;
    r.ok = f();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Runs `warmups` untimed rounds, then `rounds` timed ones; each round runs ours, then the
// peer. Stops at the first failed run (ok is then false).
inline Comparison Interleave(int rounds, const std::function<Run()>& ours, const std::function<Run()>& peer,
                             int warmups = 0)
{
    Comparison c;
    const double before = LoadAverage();
    for (int i = 0; i < warmups; ++i)
        if (!ours().ok || !peer().ok)
            return c;
    for (int i = 0; i < rounds; ++i) {
        const Run a = ours();
        if (!a.ok)
            return c;
        const Run b = peer();
        if (!b.ok)
            return c;
        c.ours.Add(a);
        c.peer.Add(b);
    }
    c.rounds = rounds;
    c.load = 0.5 * (before + LoadAverage());
    c.ok = true;
    return c;
}

// The same for two calls in this process, timed by the wall clock.
inline Comparison InterleaveCalls(int rounds, const std::function<bool()>& ours, const std::function<bool()>& peer,
                                  int warmups = 0)
{
    return Interleave(rounds, [&] { return TimeCall(ours); }, [&] { return TimeCall(peer); }, warmups);
}

// "1.23 s", "45.6 ms".
inline std::string FormatSeconds(double s)
{
    char text[32];
    if (s >= 1.0)
        std::snprintf(text, sizeof text, "%.2f s", s);
    else
        std::snprintf(text, sizeof text, "%.1f ms", s * 1e3);
    return text;
}

inline std::string FormatMB(double mb)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", mb);
    return text;
}

// The summary line that scripts/bench.sh gathers from every benchmark's standard output into
// the table at the end of `make bench` (one line per ratio, tab-separated):
//   BENCH-RATIO <id> <value> <goal: upper bound, or - when none> <what was timed, runs>
// `what` may hold three parts separated by " | ": the description, our figure and the peer's;
// the table then shows them in columns of their own. A goal <= 0 or NaN means none.
inline void PrintRatio(const std::string& id, double value, double goal, const std::string& what)
{
    std::string clean = what;
    std::replace(clean.begin(), clean.end(), '\t', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::fflush(stdout);
    if (goal > 0.0)
        std::printf("BENCH-RATIO\t%s\t%.3g\t%.3g\t%s\n", id.c_str(), value, goal, clean.c_str());
    else
        std::printf("BENCH-RATIO\t%s\t%.3g\t-\t%s\n", id.c_str(), value, clean.c_str());
    std::fflush(stdout);
}

// The time ratio of a comparison: "<what>, N interleaved runs | median (min) | peer median (min)".
inline void ReportTime(const std::string& id, const Comparison& c, double goal, const std::string& what,
                       const std::string& peerName)
{
    if (!c.ok)
        return;
    const std::string figures =
        what + ", " + std::to_string(c.rounds) + " interleaved runs each, median (min) | " +
        FormatSeconds(c.ours.MedianSeconds()) + " (" + FormatSeconds(c.ours.MinSeconds()) + ") | " + peerName +
        " " + FormatSeconds(c.peer.MedianSeconds()) + " (" + FormatSeconds(c.peer.MinSeconds()) + ")";
    PrintRatio(id, c.TimeRatio(), goal, figures);
}

// The ratio of the median peaks of memory of two processes.
inline void ReportPeak(const std::string& id, const Comparison& c, double goal, const std::string& what,
                       const std::string& peerName)
{
    if (!c.ok)
        return;
    PrintRatio(id, c.PeakRatio(), goal,
               what + ", peak memory, median of " + std::to_string(c.rounds) + " runs | " +
                   FormatMB(c.ours.MedianPeakMB()) + " | " + peerName + " " + FormatMB(c.peer.MedianPeakMB()));
}

// Counters of a comparison on a Google Benchmark state: min and median seconds of each side,
// the ratio of the medians, the peaks when measured, the load. The peer's counters are named
// after the first word of `peerName`.
template <class State>
void SetCounters(State& state, const Comparison& c, std::string peerName)
{
    if (!c.ok)
        return;
    peerName = peerName.substr(0, peerName.find(' '));
    state.counters["ours_min_s"] = c.ours.MinSeconds();
    state.counters["ours_med_s"] = c.ours.MedianSeconds();
    state.counters[peerName + "_min_s"] = c.peer.MinSeconds();
    state.counters[peerName + "_med_s"] = c.peer.MedianSeconds();
    state.counters["ratio"] = c.TimeRatio();
    if (c.ours.MedianPeakMB() > 0.0 && c.peer.MedianPeakMB() > 0.0) {
        state.counters["ours_MB"] = c.ours.MedianPeakMB();
        state.counters[peerName + "_MB"] = c.peer.MedianPeakMB();
    }
    state.counters["load"] = c.load;
}

#ifdef BENCHCOMMON_HAVE_PROCESS
// Runs a whole program to its end under /usr/bin/time -v, with its standard output and error
// going to /dev/null (no pipe, as with "program > /dev/null"): wall seconds by our clock,
// CPU seconds and peak memory from the report. With `underTime` false or without
// /usr/bin/time, the program alone (no CPU or peak figures; for runs of a few milliseconds,
// where the extra process would weigh).
inline Run RunProcess(std::vector<std::string> argv, bool underTime = true)
{
    static ScratchFolder folder("bench-run");
    const std::string report = folder.path + "/time.txt";
    const bool timed = underTime && access("/usr/bin/time", X_OK) == 0;
    if (timed)
        argv.insert(argv.begin(), {"/usr/bin/time", "-v", "-o", report});
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
    platform::ProcessOptions options;
    options.captureStdout = false;
    options.captureStderr = false;
    platform::Process p;
    int code = -1;
    const auto start = std::chrono::steady_clock::now();
    const bool ran = p.Start(argv, options) && p.Wait(0xFFFFFFFFu, &code);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    r.ok = ran && code == 0;
    if (!r.ok)
        std::fprintf(stderr, "%s failed (exit %d)\n", argv[timed ? 4 : 0].c_str(), code);
    if (timed) {
        std::ifstream in(report);
        std::string line;
        auto number = [&] { return std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr); };
        while (std::getline(in, line)) {
            if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
                r.peakMB = number() / 1024.0;
            else if (line.find("User time (seconds):") != std::string::npos ||
                     line.find("System time (seconds):") != std::string::npos)
                r.cpuSeconds += number();
        }
    }
    return r;
}
#endif

}  // namespace benchcommon
