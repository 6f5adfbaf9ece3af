// The two point matrix filters on the matrix of a full-size synthetic capture (2,000
// profiles of 2,881 points).
//
// - The moving-least-squares step on the whole matrix (three runs), and against the same work
//   written with numpy (mls_numpy.py: the same windows, plane, narrow-window test, height fit
//   and zero search, vectorised over the points), both on the first 100 columns, in turns
//   (ours, numpy, ours, ...; three runs each). Counters: cpu_s_per_Mpoint (process CPU seconds
//   per million filtered points), cores (CPU time over wall time), min and median CPU seconds
//   of each side and their ratio (the summary line of `make bench`), agree / within_0_05mm
//   (the share of points where both move or keep the point alike, and where both moved points
//   lie within 0.05 mm of each other).
// - The salt-and-pepper filter with 1 to 9 worker threads.
// load1 is the machine's load average (the machine is shared).
#include "ScanPrep/Filters.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/WorkerPool.h"

#include "BenchSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Process.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using benchsupport::Quiet;
using benchsupport::TheCapture;
using benchsupport::TheMatrix;

constexpr uint32_t PeerColumns = 100;

std::string SourceFolder()
{
    return SCANPREP_BENCH_SOURCE;
}

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The first `columns` columns of the matrix in a block of their own, swapped as the program
// keeps its matrix.
void CopyColumns(uint32_t columns, MemBlockDesc& block)
{
    const benchsupport::Matrix& m = TheMatrix();
    block.Delete();
    block.Swap(0);
    std::vector<_PointCloud_Point> column(m.rows);
    for (uint32_t k = 0; k < columns; ++k) {
        m.block.Read(column.data(), int64_t(k) * m.rows * PointRecordSize, m.rows * PointRecordSize);
        block.Add(column.data(), m.rows * PointRecordSize);
    }
}

// Cartesian positions (as the filter sees them) of a block's points, NaN where there is none.
std::vector<double> Positions(const MemBlockDesc& block, uint32_t columns, uint32_t rows)
{
    std::vector<double> out(size_t(columns) * rows * 3, std::numeric_limits<double>::quiet_NaN());
    std::vector<_PointCloud_Point> column(rows);
    for (uint32_t k = 0; k < columns; ++k) {
        block.Read(column.data(), int64_t(k) * rows * PointRecordSize, rows * PointRecordSize);
        for (uint32_t r = 0; r < rows; ++r) {
            duduvur::vector3d v;
            if (PointToVector(column[r], v)) {
                double* p = &out[(size_t(k) * rows + r) * 3];
                p[0] = v.x, p[1] = v.y, p[2] = v.z;
            }
        }
    }
    return out;
}

struct MlsRun {
    double wall = 0.0, cpu = 0.0;
    std::vector<double> moved;  // the peer's form: positions of moved points, NaN elsewhere
};

MlsRun RunOurs(uint32_t columns)
{
    const uint32_t rows = TheMatrix().rows;
    MemBlockDesc block;
    CopyColumns(columns, block);
    const std::vector<double> before = Positions(block, columns, rows);
    MlsRun run;
    {
        Quiet quiet;
        const double cpu = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (!MovingLeastSquaresFilter(block, columns, rows))
            std::abort();
        run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.cpu = ProcessCpuSeconds() - cpu;
    }
    run.moved = Positions(block, columns, rows);
    for (size_t i = 0; i < run.moved.size(); i += 3)
        if (run.moved[i] == before[i] && run.moved[i + 1] == before[i + 1] && run.moved[i + 2] == before[i + 2])
            run.moved[i] = run.moved[i + 1] = run.moved[i + 2] = std::numeric_limits<double>::quiet_NaN();
    return run;
}

double FilteredPoints(uint32_t columns)
{
    return double(columns - 4) * (TheMatrix().rows - 4);
}

// The step on the whole matrix, three runs: median wall time, CPU seconds per million points.
void BM_MlsStep_ScanPrep(benchmark::State& state)
{
    const uint32_t columns = TheMatrix().columns;
    ScanPool().Start();
    std::vector<double> walls, cpus;
    for (auto _ : state) {
        const MlsRun run = RunOurs(columns);
        state.SetIterationTime(run.wall);
        walls.push_back(run.wall);
        cpus.push_back(run.cpu);
    }
    ScanPool().Stop();
    const double mpoints = FilteredPoints(columns) / 1e6;
    state.counters["points"] = FilteredPoints(columns);
    state.counters["wall_min_s"] = benchcommon::Min(walls);
    state.counters["wall_med_s"] = benchcommon::Median(walls);
    state.counters["cpu_s_per_Mpoint"] = benchcommon::Median(cpus) / mpoints;
    state.counters["cores"] = benchcommon::Median(cpus) / benchcommon::Median(walls);
    state.counters["load1"] = benchsupport::LoadAverage();
}
BENCHMARK(BM_MlsStep_ScanPrep)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// Ours (on the worker pool) and numpy (one thread) on the same first columns, in turns, three
// runs each; the figure compared is the CPU time, since the two use different thread counts.
void BM_MlsStep_VsNumpy(benchmark::State& state)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/python3");
        return;
    }
    const uint32_t columns = PeerColumns, rows = TheMatrix().rows;
    const std::string folder = TheCapture().folder;
    const std::string in = folder + "/mls_in.f64", out = folder + "/mls_out.f64";
    {
        MemBlockDesc block;
        CopyColumns(columns, block);
        const std::vector<double> p = Positions(block, columns, rows);
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(double));
    }
    ScanPool().Start();
    MlsRun last;
    std::vector<double> walls, peerWalls;
    auto ours = [&] {
        last = RunOurs(columns);
        walls.push_back(last.wall);
        benchcommon::Run r;
        r.ok = true;
        r.seconds = last.cpu;
        return r;
    };
    auto numpy = [&] {
        benchcommon::Run r;
        platform::Process p;
        int code = -1;
        std::string text, err;
        double wall = 0.0;
        r.ok = p.Start(std::vector<std::string>{"/usr/bin/python3", SourceFolder() + "/mls_numpy.py", in,
                                                std::to_string(columns), std::to_string(rows), out}) &&
               p.ReadAllOutput(&text, &err, &code) && code == 0 &&
               std::sscanf(text.c_str(), "wall=%lf cpu=%lf", &wall, &r.seconds) == 2;
        if (!r.ok)
            std::fprintf(stderr, "numpy failed: %s\n", err.c_str());
        peerWalls.push_back(wall);
        return r;
    };
    benchcommon::Comparison c;
    for (auto _ : state) {
        c = benchcommon::Interleave(3, ours, numpy);
        if (!c.ok) {
            state.SkipWithError("the filter or numpy failed");
            ScanPool().Stop();
            return;
        }
        state.SetIterationTime(benchcommon::Median(walls));
    }
    ScanPool().Stop();
    std::vector<double> theirs(size_t(columns) * rows * 3);
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(theirs.data()), theirs.size() * sizeof(double));
    const std::vector<double>& moved = last.moved;
    if (moved.size() == theirs.size()) {
        double agree = 0.0, close = 0.0, both = 0.0;
        for (size_t i = 0; i < moved.size(); i += 3) {
            const bool a = std::isfinite(moved[i]), b = std::isfinite(theirs[i]);
            agree += a == b;
            if (a && b) {
                ++both;
                const double d =
                    std::hypot(moved[i] - theirs[i], moved[i + 1] - theirs[i + 1], moved[i + 2] - theirs[i + 2]);
                close += d < 0.05;
            }
        }
        state.counters["agree"] = agree / double(moved.size() / 3);
        state.counters["within_0_05mm"] = both > 0.0 ? close / both : 0.0;
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    const double mpoints = FilteredPoints(columns) / 1e6;
    benchcommon::SetCounters(state, c, "numpy");  // seconds of CPU
    state.counters["points"] = FilteredPoints(columns);
    state.counters["ours_wall_s"] = benchcommon::Median(walls);
    state.counters["numpy_wall_s"] = benchcommon::Median(peerWalls);
    state.counters["cpu_s_per_Mpoint"] = c.ours.MedianSeconds() / mpoints;
    state.counters["numpy_cpu_s_per_Mpoint"] = c.peer.MedianSeconds() / mpoints;
    benchcommon::ReportTime("scanprep.mls_cpu_vs_numpy", c, 0,
                            "MLS filter step, CPU time, first " + std::to_string(columns) +
                                " columns of the full-size capture",
                            "numpy");
}
BENCHMARK(BM_MlsStep_VsNumpy)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Salt and pepper on the whole matrix with `threads` workers (min and median of three runs).
void BM_SaltAndPepper(benchmark::State& state)
{
    const benchsupport::Matrix& m = TheMatrix();
    ScanPool().Start(static_cast<uint32_t>(state.range(0)));
    MemBlockDesc block;
    std::vector<double> walls;
    for (auto _ : state) {
        CopyColumns(m.columns, block);
        Quiet quiet;
        const auto start = std::chrono::steady_clock::now();
        if (!SaltAndPepperFilter(block, m.columns, m.rows, 2.0))
            std::abort();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        walls.push_back(wall);
    }
    ScanPool().Stop();
    state.counters["min_s"] = benchcommon::Min(walls);
    state.counters["med_s"] = benchcommon::Median(walls);
    state.counters["load1"] = benchsupport::LoadAverage();
}
BENCHMARK(BM_SaltAndPepper)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(9)
    ->ArgName("threads")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
