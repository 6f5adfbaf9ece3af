// Loading, parsing and analysing the recordings of a full-size synthetic capture, next to
// what one would otherwise do with the file: read it with stdio and check it with zlib's
// crc32 (the floor for the loader), and byte-swap the words of every telegram (the floor for
// the parser).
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
#include <string>
#include <vector>

namespace {

using benchsupport::Capture;
using benchsupport::Quiet;
using benchsupport::TheCapture;
using benchsupport::Wide;

// The loaders print: keep the benchmark table readable.

void BM_LoadTaggedLaser(benchmark::State& state)
{
    const Capture& c = TheCapture();
    Quiet quiet;
    InitProgress(0);
    for (auto _ : state) {
        MemBlockDesc block;
        uint32_t count = 0, size = 0;
        if (!LoadLaserBinary(Wide(c.result.laserTagged), block, count, size))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(block.m_Size);
    }
    state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(c.result.laserTagged));
}
BENCHMARK(BM_LoadTaggedLaser)->Unit(benchmark::kMillisecond);

void BM_StdioReadWithZlibCrc(benchmark::State& state)
{
    const Capture& c = TheCapture();
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        FILE* f = std::fopen(c.result.laserTagged.c_str(), "rb");
        uLong crc = 0;
        size_t n;
        std::vector<uint8_t> all;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        }
        std::fclose(f);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(c.result.laserTagged));
}
BENCHMARK(BM_StdioReadWithZlibCrc)->Unit(benchmark::kMillisecond);

struct LoadedLaser {
    MemBlockDesc block;
    uint32_t count = 0, size = 0;
    LoadedLaser()
    {
        Quiet quiet;
        LoadLaserBinary(Wide(TheCapture().result.laserRaw), block, count, size);
    }
};

void BM_ParseAllProfiles(benchmark::State& state)
{
    static LoadedLaser laser;
    LaserProfileLDOEM1000 profile;
    uint64_t points = 0;
    for (auto _ : state) {
        double running = 0;
        for (uint32_t i = 0; i < laser.count; ++i) {
            profile.Parse(&laser.block, uint64_t(i) * laser.size, laser.size, running);
            points += profile.GetPointCount();
        }
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAllProfiles)->Unit(benchmark::kMillisecond);

void BM_ByteSwapAllRecords(benchmark::State& state)
{
    static LoadedLaser laser;
    std::vector<uint8_t> record(laser.size);
    std::vector<uint16_t> words(laser.size / 2);
    uint64_t points = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < laser.count; ++i) {
            laser.block.Read(record.data(), int64_t(i) * laser.size, laser.size);
            for (size_t w = 0; w < words.size(); ++w)
                words[w] = static_cast<uint16_t>(record[2 * w] << 8 | record[2 * w + 1]);
            benchmark::DoNotOptimize(words.data());
            points += 2881;
        }
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ByteSwapAllRecords)->Unit(benchmark::kMillisecond);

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
