// Point cloud benchmarks (Release): building the octree of 5 million points in scan order and
// in random order (and, for reference, inserting them one by one), and saving and loading 5
// million points in the native format, each against what a user would otherwise have: a
// plain fwrite / fread of the same record bytes (the physical limit), in turns (ours, plain,
// ours, ...; five runs each), with the summary lines of `make bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "File.h"
#include "Octree.h"
#include "Platform/Text.h"
#include "PointCloud/PointCloudInterface.h"

#include "CloudExports.h"

namespace {

constexpr int kPoints = 5000000;
constexpr double kPi = 3.14159265358979323846;

std::string Folder()
{
    static std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "benchcloud-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        return std::string(mkdtemp(buffer.data()));
    }();
    return folder;
}

_PointCloud_Point Cartesian(float x, float y, float z, float intensity)
{
    _PointCloud_Point p{};
    p.size = sizeof p;
    p.system = CoordCartesian;
    SetPointComponentFloat(p.component[CompX], x);
    SetPointComponentFloat(p.component[CompY], y);
    SetPointComponentFloat(p.component[CompZ], z);
    SetPointComponentFloat(p.component[CompIntensity], intensity);
    return p;
}

// A scanner sweep of a room (10 x 8 x 3 m around the scanner): column after column of
// profiles from bottom to top, as the scan pre-processor stores its clouds.
std::vector<_PointCloud_Point> ScanOfRoom()
{
    std::vector<_PointCloud_Point> points;
    points.reserve(kPoints);
    const int rows = 2500;
    const int columns = kPoints / rows;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 2.0);
    for (int c = 0; c < columns; ++c) {
        const double az = 2 * kPi * c / columns;
        for (int r = 0; r < rows; ++r) {
            const double el = -kPi / 2 * 0.9 + kPi * 0.95 * r / rows;
            const double dx = std::cos(el) * std::cos(az), dy = std::cos(el) * std::sin(az),
                         dz = std::sin(el);
            // Distance to the walls (x = -4000 .. 6000, y = -4000 .. 4000, z = -1500 .. 1500).
            double t = 1e9;
            if (dx > 0) t = std::min(t, 6000 / dx);
            if (dx < 0) t = std::min(t, -4000 / dx);
            if (dy > 0) t = std::min(t, 4000 / dy);
            if (dy < 0) t = std::min(t, -4000 / dy);
            if (dz > 0) t = std::min(t, 1500 / dz);
            if (dz < 0) t = std::min(t, -1500 / dz);
            t += noise(rng);
            points.push_back(Cartesian(float(t * dx), float(t * dy), float(t * dz), 0.5f));
        }
    }
    return points;
}

std::vector<_PointCloud_Point> RandomInBox()
{
    std::vector<_PointCloud_Point> points;
    points.reserve(kPoints);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> c(-5000, 5000);
    for (int i = 0; i < kPoints; ++i)
        points.push_back(Cartesian(c(rng), c(rng), c(rng), 0.5f));
    return points;
}

CloudHandle* MakeCloud(const std::vector<_PointCloud_Point>& points, const std::string& name)
{
    const std::wstring wide = platform::Utf8ToWide(Folder() + "/" + name);
    CloudHandle* h = PointCloud_Init(wide.c_str(), false, false, 0, 0);
    for (const _PointCloud_Point& p : points)
        PointCloud_SetPoint(h, -1, p);
    return h;
}

CloudHandle* ScanCloud()
{
    static CloudHandle* h = MakeCloud(ScanOfRoom(), "scan.tpc");
    return h;
}

void BM_OctreeBuild_Scan(benchmark::State& state)
{
    CloudHandle* h = ScanCloud();
    for (auto _ : state)
        if (!PointCloud_BuildOctree(h, true))
            state.SkipWithError("build failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}
BENCHMARK(BM_OctreeBuild_Scan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OctreeBuild_RandomOrder(benchmark::State& state)
{
    CloudHandle* h = MakeCloud(RandomInBox(), "random.tpc");
    for (auto _ : state)
        if (!PointCloud_BuildOctree(h, true))
            state.SkipWithError("build failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
    PointCloud_DeInit(h);
}
BENCHMARK(BM_OctreeBuild_RandomOrder)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same octrees inserted one point after the other, as the build did before it took all
// points at once (the result is the same, node for node): the reference of the build.
void OneByOne(benchmark::State& state, CloudHandle* h)
{
    float box[6];
    h->document->GetBoundingBox(box);
    std::vector<_PointCloud_Point> block(4096);
    for (auto _ : state) {
        Octree tree(duduvur::vector3d(0, 0, 0), Octree::BoxToCube(box));
        for (int first = 0; first < kPoints; first += 4096) {
            const int n = std::min(4096, kPoints - first);
            h->document->ReadPointRecords(uint32_t(first), uint32_t(n), block.data());
            for (int k = 0; k < n; ++k)
                if (tree.AddRecord(*h->document, first + k, block[size_t(k)]) == 1)
                    state.SkipWithError("insert failed");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}

void BM_OctreeOneByOne_Scan(benchmark::State& state)
{
    OneByOne(state, ScanCloud());
}
BENCHMARK(BM_OctreeOneByOne_Scan)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OctreeOneByOne_RandomOrder(benchmark::State& state)
{
    CloudHandle* h = MakeCloud(RandomInBox(), "random1.tpc");
    OneByOne(state, h);
    PointCloud_DeInit(h);
}
BENCHMARK(BM_OctreeOneByOne_RandomOrder)->Unit(benchmark::kMillisecond)->Iterations(1);

// The physical limit: the same record bytes with one fwrite / fread each.
std::vector<_PointCloud_Point>& RawRecords()
{
    static std::vector<_PointCloud_Point> records = ScanOfRoom();
    return records;
}

bool PlainWrite(const std::string& path)
{
    const std::vector<_PointCloud_Point>& records = RawRecords();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(records.data(), sizeof(_PointCloud_Point), records.size(), f) == records.size();
    return std::fclose(f) == 0 && ok;
}

// Ours and the plain calls in turns (ours, plain, ours, ...), five times each, and the summary
// line of their ratio.
void Pair(benchmark::State& state, const std::function<benchcommon::Run()>& ours,
          const std::function<benchcommon::Run()>& plain, const std::string& id, const std::string& what,
          const std::string& plainName)
{
    benchcommon::Comparison c;
    for (auto _ : state) {
        c = benchcommon::Interleave(5, ours, plain, 1);
        if (!c.ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(c.ours.MedianSeconds());
    }
    benchcommon::SetCounters(state, c, "plain");
    state.counters["MB/s"] = kPoints * 76e-6 / c.ours.MedianSeconds();
    benchcommon::ReportTime(id, c, 0, what, plainName);
}

// Saves into a new file each time, as fwrite does (replacing an existing file would also wait
// for the disk, see the image file benchmarks).
void BM_TPCSave(benchmark::State& state)
{
    CloudHandle* h = ScanCloud();
    const std::string path = Folder() + "/scan.tpc", plain = Folder() + "/plain.bin";
    RawRecords();
    Pair(
        state,
        [&] {
            std::filesystem::remove(path);
            return benchcommon::TimeCall([&] { return PointCloud_Save(h, false, 0); });
        },
        [&] {
            std::filesystem::remove(plain);
            return benchcommon::TimeCall([&] { return PlainWrite(plain); });
        },
        "pointcloud.native_save_vs_fwrite", "native cloud save, 5 M points, new file in the temporary folder",
        "one fwrite of the records");
}
BENCHMARK(BM_TPCSave)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The load against the same read into memory that is new for every run (as a loader's store
// is): the page faults of fresh memory are part of the cost.
void BM_TPCLoad(benchmark::State& state)
{
    CloudHandle* saved = ScanCloud();
    PointCloud_Save(saved, false, 0);
    const std::wstring name = platform::Utf8ToWide(Folder() + "/scan.tpc");
    const std::string path = Folder() + "/plain.bin";
    if (!PlainWrite(path)) {
        state.SkipWithError("cannot write the plain file");
        return;
    }
    Pair(
        state,
        [&] {
            CloudHandle* h = nullptr;
            const benchcommon::Run r = benchcommon::TimeCall([&] {
                h = PointCloud_Init(name.c_str(), true, false, 0, 0);
                return h != nullptr;
            });
            if (h)
                PointCloud_DeInit(h);
            return r;
        },
        [&] {
            return benchcommon::TimeCall([&] {
                std::unique_ptr<_PointCloud_Point[]> records(new _PointCloud_Point[kPoints]);
                FILE* f = std::fopen(path.c_str(), "rb");
                if (!f)
                    return false;
                const size_t got = std::fread(records.get(), sizeof(_PointCloud_Point), kPoints, f);
                std::fclose(f);
                benchmark::DoNotOptimize(records.get());
                return got == size_t(kPoints);
            });
        },
        "pointcloud.native_load_vs_fread", "native cloud load, 5 M points (380 MB)", "fread into fresh memory");
}
BENCHMARK(BM_TPCLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The plain read into ready memory, for reference.
void BM_PlainFread(benchmark::State& state)
{
    const std::string path = Folder() + "/plain.bin";
    PlainWrite(path);
    std::vector<_PointCloud_Point> records(kPoints);
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        const size_t got = std::fread(records.data(), sizeof(_PointCloud_Point), kPoints, f);
        std::fclose(f);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPoints * 76);
}
BENCHMARK(BM_PlainFread)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder());
    return 0;
}
