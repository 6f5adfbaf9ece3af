// Loading, parsing and analysing the recordings of a full-size synthetic capture, next to
// what one would otherwise do with the file: read it with stdio and check it with zlib's
// crc32 (the floor for the loader), and byte-swap the words of every telegram (the floor for
// the parser); ours and the floor in turns, nine runs each, with the summary lines of
// `make bench`.
#include "ScanPrep/Analysis.h"
#include "ScanPrep/LaserProfile.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "BenchSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using benchsupport::Capture;
using benchsupport::Quiet;
using benchsupport::TheCapture;
using benchsupport::Wide;

// Ours and the floor in turns (ours, floor, ours, ...), nine runs each, and the summary line.
void Pair(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& floor,
          const std::string& id, const std::string& what, const std::string& floorName)
{
    benchcommon::Comparison c;
    for (auto _ : state) {
        {
            Quiet quiet;  // the loaders print: keep the benchmark table readable
            c = benchcommon::InterleaveCalls(9, ours, floor, 1, {.singleThreaded = true});
        }
        if (!c.ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(c.ours.MedianSeconds());
    }
    benchcommon::SetCounters(state, c, "floor");
    benchcommon::ReportTime(id, c, 0, what, floorName);
}

void BM_LoadTaggedLaser(benchmark::State& state)
{
    const Capture& c = TheCapture();
    InitProgress(0);
    std::vector<uint8_t> buffer(1 << 20);
    Pair(
        state,
        [&] {
            MemBlockDesc block;
            uint32_t count = 0, size = 0;
            return LoadLaserBinary(Wide(c.result.laserTagged), block, count, size);
        },
        [&] {
            FILE* f = std::fopen(c.result.laserTagged.c_str(), "rb");
            if (!f)
                return false;
            uLong crc = 0;
            size_t n;
            std::vector<uint8_t> all;
            while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
                crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
                all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
            }
            std::fclose(f);
            benchmark::DoNotOptimize(crc);
            return true;
        },
        "scanprep.load_laser_vs_stdio_crc", "ScanPrep laser recording load, full-size capture",
        "stdio read + zlib crc32");
    state.counters["MB"] = double(std::filesystem::file_size(c.result.laserTagged)) * 1e-6;
}
BENCHMARK(BM_LoadTaggedLaser)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

struct LoadedLaser {
    MemBlockDesc block;
    uint32_t count = 0, size = 0;
    LoadedLaser()
    {
        Quiet quiet;
        LoadLaserBinary(Wide(TheCapture().result.laserRaw), block, count, size);
    }
};

// Parsing every profile against byte-swapping the words of every telegram (the floor).
void BM_ParseAllProfiles(benchmark::State& state)
{
    static LoadedLaser laser;
    LaserProfileLDOEM1000 profile;
    std::vector<uint8_t> record(laser.size);
    std::vector<uint16_t> words(laser.size / 2);
    Pair(
        state,
        [&] {
            double running = 0;
            uint64_t points = 0;
            for (uint32_t i = 0; i < laser.count; ++i) {
                profile.Parse(&laser.block, uint64_t(i) * laser.size, laser.size, running);
                points += profile.GetPointCount();
            }
            benchmark::DoNotOptimize(points);
            return true;
        },
        [&] {
            for (uint32_t i = 0; i < laser.count; ++i) {
                laser.block.Read(record.data(), int64_t(i) * laser.size, laser.size);
                for (size_t w = 0; w < words.size(); ++w)
                    words[w] = static_cast<uint16_t>(record[2 * w] << 8 | record[2 * w + 1]);
                benchmark::DoNotOptimize(words.data());
            }
            return true;
        },
        "scanprep.parse_profiles_vs_byteswap", "ScanPrep parsing of every laser profile, full-size capture",
        "byte swap of every telegram");
}
BENCHMARK(BM_ParseAllProfiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_AnalyzeLaser(benchmark::State& state)
{
    static LoadedLaser laser;
    Quiet quiet;
    InitProgress(0);
    for (auto _ : state) {
        state.PauseTiming();
        MemBlockDesc copy;
        copy.AddPart(laser.block);
        state.ResumeTiming();
        LaserAnalysis analysis;
        AnalyzeLaserProfiles(copy, laser.size, laser.count, analysis);
        benchmark::DoNotOptimize(analysis.stats.period);
    }
}
BENCHMARK(BM_AnalyzeLaser)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
