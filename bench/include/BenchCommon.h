// Helpers shared by the benchmark programs: a guard that keeps console lines of the code under
// test out of the benchmark table, a private scratch folder, the machine's load, and the
// interleaved comparison of our code with a peer (timing, whole processes, the summary line).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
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

// CPU seconds this process has used so far, all its threads together.
inline double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Keeps every thread of this process (and every process it starts while it lives: children
// inherit the mask) on the one processor the calling thread runs on now, so that both sides of
// a single-threaded pair run on the same core; each thread's previous mask comes back at the
// end. Threads started meanwhile inherit the pinned mask of their starter.
struct PinnedToOneProcessor {
    std::vector<std::pair<pid_t, cpu_set_t>> saved;
    bool pinned = false;
    PinnedToOneProcessor()
    {
        const int processor = sched_getcpu();
        if (processor < 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
            const pid_t tid = pid_t(std::atoi(entry.path().filename().c_str()));
            cpu_set_t mask;
            if (tid <= 0 || sched_getaffinity(tid, sizeof mask, &mask) != 0 || !CPU_ISSET(processor, &mask))
                continue;
            if (sched_setaffinity(tid, sizeof one, &one) == 0) {
                saved.emplace_back(tid, mask);
                pinned = pinned || tid == pid_t(gettid());
            }
        }
    }
    ~PinnedToOneProcessor()
    {
        for (const auto& [tid, mask] : saved)
            sched_setaffinity(tid, sizeof mask, &mask);
    }
    PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
    PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;
};

// One run of one side: wall seconds, CPU seconds (user + system; of the process for a call in
// this process, of the child for a whole process) and, for a whole process, peak resident
// memory (MB) when known.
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

// How a pair is run. A single-threaded pair (both sides use one processor) is pinned to one
// processor; a pair whose rounds disagree (the spread of the per-round ratios over their median
// above `disagreement`) is run again, at most `maxRepeats` times, and the attempt whose rounds
// agree best is kept.
struct PairOptions {
    bool singleThreaded = false;
    int maxRepeats = 2;
    double disagreement = 0.2;
};

// Beyond this relative move of the peer's time from its median over every round of the pair
// (all attempts), the machine changed under the pair: its ratio is "noisy", not evidence.
constexpr double kNoisyPeerDrift = 0.5;

struct Comparison {
    bool ok = false;
    int rounds = 0;
    Side ours, peer;
    double load = -1.0;  // the machine's one-minute load, mean of before and after
    double loadBefore = -1.0, loadAfter = -1.0;
    bool pinned = false;     // both sides ran on one processor
    int repeats = 0;         // attempts beyond the first, for rounds that disagreed
    double spread = 0.0;     // (max - min) / median of the per-round ratios of the kept attempt
    double peerDrift = 0.0;  // largest |peer round - peer median| / peer median, all attempts
    bool Noisy() const { return peerDrift > kNoisyPeerDrift; }
    double TimeRatio() const
    {
        return peer.MedianSeconds() > 0.0 ? ours.MedianSeconds() / peer.MedianSeconds() : 0.0;
    }
    double CpuRatio() const
    {
        return peer.MedianCpuSeconds() > 0.0 ? ours.MedianCpuSeconds() / peer.MedianCpuSeconds() : 0.0;
    }
    double PeakRatio() const
    {
        return peer.MedianPeakMB() > 0.0 ? ours.MedianPeakMB() / peer.MedianPeakMB() : 0.0;
    }
};

// Wall time and process CPU time of one call of `f`, which returns whether it succeeded.
inline Run TimeCall(const std::function<bool()>& f)
{
    const double cpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Run r;
    r.ok = f();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpuSeconds = ProcessCpuSeconds() - cpu;
    return r;
}

// (max - min) / median of the per-round ratios ours / peer.
inline double RatioSpread(const Side& ours, const Side& peer)
{
    std::vector<double> r;
    for (size_t i = 0; i < ours.seconds.size() && i < peer.seconds.size(); ++i)
        if (peer.seconds[i] > 0.0)
            r.push_back(ours.seconds[i] / peer.seconds[i]);
    const double m = Median(r);
    return r.empty() || m <= 0.0 ? 0.0 : (*std::max_element(r.begin(), r.end()) - Min(r)) / m;
}

// Largest relative distance of a run from the median of the runs.
inline double Drift(const std::vector<double>& v)
{
    const double m = Median(v);
    double d = 0.0;
    if (m > 0.0)
        for (double x : v)
            d = std::max(d, std::abs(x - m) / m);
    return d;
}

// Runs `warmups` untimed rounds, then `rounds` timed ones; each round runs ours, then the
// peer. Stops at the first failed run (ok is then false). See PairOptions for pinning and
// repeats.
inline Comparison Interleave(int rounds, const std::function<Run()>& ours, const std::function<Run()>& peer,
                             int warmups = 0, const PairOptions& options = {})
{
    Comparison c;
    c.loadBefore = LoadAverage();
    std::unique_ptr<PinnedToOneProcessor> pin;
    if (options.singleThreaded)
        pin = std::make_unique<PinnedToOneProcessor>();
    for (int i = 0; i < warmups; ++i)
        if (!ours().ok || !peer().ok)
            return c;
    std::vector<double> everyPeerRound;
    bool kept = false;
    for (int attempt = 0; attempt <= std::max(0, options.maxRepeats); ++attempt) {
        Side a, b;
        for (int i = 0; i < rounds; ++i) {
            const Run x = ours();
            if (!x.ok)
                return c;
            const Run y = peer();
            if (!y.ok)
                return c;
            a.Add(x);
            b.Add(y);
        }
        everyPeerRound.insert(everyPeerRound.end(), b.seconds.begin(), b.seconds.end());
        const double spread = RatioSpread(a, b);
        if (!kept || spread < c.spread) {
            c.ours = a;
            c.peer = b;
            c.spread = spread;
            kept = true;
        }
        c.repeats = attempt;
        if (spread <= options.disagreement || rounds < 2)
            break;
    }
    c.pinned = pin && pin->pinned;
    pin.reset();
    c.rounds = rounds;
    c.peerDrift = Drift(everyPeerRound);
    c.loadAfter = LoadAverage();
    c.load = 0.5 * (c.loadBefore + c.loadAfter);
    c.ok = true;
    return c;
}

// The same for two calls in this process, timed by the wall clock.
inline Comparison InterleaveCalls(int rounds, const std::function<bool()>& ours, const std::function<bool()>& peer,
                                  int warmups = 0, const PairOptions& options = {})
{
    return Interleave(rounds, [&] { return TimeCall(ours); }, [&] { return TimeCall(peer); }, warmups, options);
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

// What the table shows beside a ratio: the CPU-time ratio, the load before and after the pair,
// whether it ran pinned to one processor, how often it was repeated, and whether the peer's
// own time moved so much that the ratio is noise. Negative figures are unknown.
struct RatioContext {
    double cpuRatio = -1.0;
    double loadBefore = -1.0, loadAfter = -1.0;
    bool pinned = false;
    int repeats = 0;
    double peerDrift = -1.0;
};

inline RatioContext ContextOf(const Comparison& c, bool withCpu = true)
{
    RatioContext r;
    r.cpuRatio = withCpu && c.peer.MedianCpuSeconds() > 0.0 && c.ours.MedianCpuSeconds() > 0.0 ? c.CpuRatio() : -1.0;
    r.loadBefore = c.loadBefore;
    r.loadAfter = c.loadAfter;
    r.pinned = c.pinned;
    r.repeats = c.repeats;
    r.peerDrift = c.peerDrift;
    return r;
}

// The summary line that scripts/bench.sh gathers from every benchmark's standard output into
// the table at the end of `make bench` (one line per ratio, tab-separated):
//   BENCH-RATIO <id> <value> <goal: upper bound, or - when none> <what was timed, runs>
//       [<key>=<value> ...]
// `what` may hold three parts separated by " | ": the description, our figure and the peer's;
// the table then shows them in columns of their own. A goal <= 0 or NaN means none. The
// trailing fields carry the context: cpu (CPU-time ratio), load (before-after), pinned,
// repeats, drift (of the peer's own time; above kNoisyPeerDrift the row is "noisy").
inline void PrintRatio(const std::string& id, double value, double goal, const std::string& what,
                       const RatioContext& context = {})
{
    std::string clean = what;
    std::replace(clean.begin(), clean.end(), '\t', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::string extra;
    char field[64];
    if (context.cpuRatio >= 0.0) {
        std::snprintf(field, sizeof field, "\tcpu=%.3g", context.cpuRatio);
        extra += field;
    }
    if (context.loadBefore >= 0.0 || context.loadAfter >= 0.0) {
        std::snprintf(field, sizeof field, "\tload=%.2f-%.2f", context.loadBefore, context.loadAfter);
        extra += field;
    }
    if (context.pinned)
        extra += "\tpinned=1";
    if (context.repeats > 0)
        extra += "\trepeats=" + std::to_string(context.repeats);
    if (context.peerDrift >= 0.0) {
        std::snprintf(field, sizeof field, "\tdrift=%.3f", context.peerDrift);
        extra += field;
    }
    std::fflush(stdout);
    if (goal > 0.0)
        std::printf("BENCH-RATIO\t%s\t%.3g\t%.3g\t%s%s\n", id.c_str(), value, goal, clean.c_str(), extra.c_str());
    else
        std::printf("BENCH-RATIO\t%s\t%.3g\t-\t%s%s\n", id.c_str(), value, clean.c_str(), extra.c_str());
    std::fflush(stdout);
}

// One console line per pair: the load before and after, the rounds' agreement and repeats.
inline void PrintPairLine(const std::string& id, const Comparison& c)
{
    std::printf("pair %s: load %.2f -> %.2f, %d rounds%s, ratio spread %.0f %%, %d repeat(s), peer drift %.0f %%%s\n",
                id.c_str(), c.loadBefore, c.loadAfter, c.rounds, c.pinned ? " pinned to one processor" : "",
                c.spread * 100.0, c.repeats, c.peerDrift * 100.0, c.Noisy() ? " (noisy)" : "");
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
    PrintPairLine(id, c);
    PrintRatio(id, c.TimeRatio(), goal, figures, ContextOf(c));
}

// The ratio of the median peaks of memory of two processes.
inline void ReportPeak(const std::string& id, const Comparison& c, double goal, const std::string& what,
                       const std::string& peerName)
{
    if (!c.ok)
        return;
    RatioContext context;
    context.loadBefore = c.loadBefore;
    context.loadAfter = c.loadAfter;
    PrintRatio(id, c.PeakRatio(), goal,
               what + ", peak memory, median of " + std::to_string(c.rounds) + " runs | " +
                   FormatMB(c.ours.MedianPeakMB()) + " | " + peerName + " " + FormatMB(c.peer.MedianPeakMB()),
               context);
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
    if (c.peer.MedianCpuSeconds() > 0.0)
        state.counters["cpu_ratio"] = c.CpuRatio();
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
