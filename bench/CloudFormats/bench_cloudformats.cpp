// Exchange-format benchmarks (Release), through the format modules loaded the way the
// programs load them:
// - binary PLY write and read of 5 million points (x, y, z, red, green, blue, intensity)
//   against a plain fwrite / fread of the same file bytes, the physical limit a hand-made
//   writer would reach;
// - PTS text write of 5 million points against a plain fprintf loop printing the same lines.
// Files go to a folder in /dev/shm when there is one, so that the disk does not dominate
// (our saves also flush the file to disk before renaming it over the target; tmpfs makes
// that free, as it is for the plain writes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "Platform/Process.h"
#include "Platform/Text.h"
#include "PointCloudBinder/PointCloud.h"

namespace {

constexpr int kPoints = 5000000;

std::string Folder()
{
    static std::string folder = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "benchformats-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const char* made = mkdtemp(buffer.data());
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

std::wstring Wide(const std::string& path)
{
    return platform::Utf8ToWide(path);
}

_PointCloud_Point MakePoint(float x, float y, float z, int r, int g, int b, float intensity)
{
    _PointCloud_Point p{};
    p.size = sizeof p;
    p.system = CoordCartesian;
    SetPointComponentFloat(p.component[CompX], x);
    SetPointComponentFloat(p.component[CompY], y);
    SetPointComponentFloat(p.component[CompZ], z);
    SetPointComponentRatio(p.component[CompRed], r, 255);
    SetPointComponentRatio(p.component[CompGreen], g, 255);
    SetPointComponentRatio(p.component[CompBlue], b, 255);
    SetPointComponentFloat(p.component[CompIntensity], intensity);
    return p;
}

// One cloud of 5 million coloured points held by a module, made once per module.
struct Cloud {
    explicit Cloud(const wchar_t* module, const std::string& file)
        : binder(module), path(Folder() + "/" + file)
    {
        if (!binder.IsBound())
            return;
        handle = binder.PointCloud_Init(Wide(path).c_str(), false, false, 0, 0);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> c(-20000.0f, 20000.0f);
        for (int i = 0; i < kPoints && handle; ++i) {
            const int v = int(rng() & 0xFFFFFF);
            binder.PointCloud_SetPoint(handle, -1,
                                       MakePoint(c(rng), c(rng), c(rng), v & 255, (v >> 8) & 255,
                                                 v >> 16, float(i % 1000) / 999.0f));
        }
    }
    ~Cloud()
    {
        if (handle)
            binder.PointCloud_DeInit(handle);
    }
    PointCloud binder;
    std::string path;
    CloudHandle* handle = nullptr;
};

Cloud& PlyCloud()
{
    static Cloud cloud(L"CloudFormat_PLY.dll", "cloud.ply");
    static const bool binary = [] {
        const uint8_t storage = 1;
        return cloud.handle &&
               cloud.binder.PointCloud_SetMeta(cloud.handle, MetaStorage, &storage, 1);
    }();
    (void)binary;
    return cloud;
}

std::vector<char> ReadAll(const std::string& path)
{
    std::vector<char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::rewind(f);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        bytes.clear();
    std::fclose(f);
    return bytes;
}

void SetCounters(benchmark::State& state, uint64_t bytes)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["Mpoints/s"] =
        benchmark::Counter(double(kPoints) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlyBinaryWrite(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle) {
        state.SkipWithError("CloudFormat_PLY not bound");
        return;
    }
    for (auto _ : state)
        if (!cloud.binder.PointCloud_Save(cloud.handle, false, 0))
            state.SkipWithError("save failed");
    SetCounters(state, std::filesystem::file_size(cloud.path));
}

void BM_PlainFwrite(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("no PLY file to copy");
        return;
    }
    const std::vector<char> bytes = ReadAll(cloud.path);
    const std::string out = Folder() + "/plain.bin";
    for (auto _ : state) {
        FILE* f = std::fopen(out.c_str(), "wb");
        constexpr size_t kChunk = 1 << 16;
        for (size_t at = 0; at < bytes.size(); at += kChunk)
            std::fwrite(bytes.data() + at, 1, std::min(kChunk, bytes.size() - at), f);
        std::fclose(f);
    }
    SetCounters(state, bytes.size());
}

void BM_PlyBinaryRead(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("no PLY file to read");
        return;
    }
    const std::wstring name = Wide(cloud.path);
    for (auto _ : state) {
        CloudHandle* h = cloud.binder.PointCloud_Init(name.c_str(), true, false, 0, 0);
        if (!h) {
            state.SkipWithError("load failed");
            break;
        }
        cloud.binder.PointCloud_DeInit(h);
    }
    SetCounters(state, std::filesystem::file_size(cloud.path));
}

void BM_PlainFread(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("no PLY file to read");
        return;
    }
    const size_t size = std::filesystem::file_size(cloud.path);
    std::vector<char> bytes(size);
    for (auto _ : state) {
        FILE* f = std::fopen(cloud.path.c_str(), "rb");
        constexpr size_t kChunk = 1 << 16;
        for (size_t at = 0; at < size; at += kChunk)
            if (std::fread(bytes.data() + at, 1, std::min(kChunk, size - at), f) == 0)
                break;
        std::fclose(f);
        benchmark::DoNotOptimize(bytes.data());
    }
    SetCounters(state, size);
}

// The same conversion as a user of numpy would write it: the vertex records read from the
// file at the body's offset as one structured array (numpy.fromfile) and written behind the
// same header into a new file (tofile). Runs in one python3 process; the time of each pass
// is measured inside the script, without the interpreter's start.
constexpr const char* kNumpyCopy =
    "import sys, time, numpy as np\n"
    "src, dst, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
    "head = open(src, 'rb').read(4096)\n"
    "body = head.index(b'end_header') + len(b'end_header\\r\\n')\n"
    "names = [l.split()[-1].decode() for l in head[:body].splitlines() if l.startswith(b'property')]\n"
    "types = {b'float': '<f4', b'int': '<i4'}\n"
    "kinds = [types[l.split()[1]] for l in head[:body].splitlines() if l.startswith(b'property')]\n"
    "record = np.dtype(list(zip(names, kinds)))\n"
    "for _ in range(passes):\n"
    "    t = time.perf_counter()\n"
    "    points = np.fromfile(src, dtype=record, offset=body)\n"
    "    with open(dst, 'wb') as f:\n"
    "        f.write(head[:body])\n"
    "        points.tofile(f)\n"
    "    print(time.perf_counter() - t)\n";

// Binary PLY to binary PLY through the conversion of the binder (both documents, the copy of
// every point through the modules' interface, and the save), in this process.
void BM_PlyToPlyConversion(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("no PLY file to convert");
        return;
    }
    const std::wstring source = Wide(cloud.path);
    const std::wstring target = Wide(Folder() + "/converted.ply");
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::fflush(stdout));
        const int saved = dup(1);  // the conversion's console lines go to /dev/null
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
        const bool ok = PointCloudConversion(source.c_str(), target.c_str(), 0, 0);
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        if (!ok)
            state.SkipWithError("conversion failed");
    }
    SetCounters(state, std::filesystem::file_size(cloud.path));
}

void BM_PlyToPlyNumpy(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!std::filesystem::exists("/usr/bin/python3") || !cloud.handle ||
        !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("python3 or the PLY file is missing");
        return;
    }
    const std::string script = Folder() + "/copy.py";
    std::FILE* f = std::fopen(script.c_str(), "wb");
    std::fputs(kNumpyCopy, f);
    std::fclose(f);
    for (auto _ : state) {
        const std::string command = "/usr/bin/python3 " + script + " " + cloud.path + " " +
                                    Folder() + "/numpy.ply 1";
        std::FILE* p = popen(command.c_str(), "r");
        double seconds = -1;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1)
            state.SkipWithError("numpy copy failed");
        if (p)
            pclose(p);
        state.SetIterationTime(seconds);
    }
    SetCounters(state, std::filesystem::file_size(cloud.path));
}

// ---- Binary PLY to binary PLY as whole programs, ours and numpy's runs interleaved ----------

std::string Bin()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// Wall time and peak memory of one program run under /usr/bin/time -v (its output goes to
// /dev/null).
struct Run {
    bool ok = false;
    double seconds = 0.0, peakMB = 0.0;
};

Run Timed(std::vector<std::string> argv)
{
    const std::string report = Folder() + "/time.txt";
    argv.insert(argv.begin(), {"/usr/bin/time", "-v", "-o", report});
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    std::string out;
    int code = -1;
    Run run;
    run.ok = process.Start(argv, options) && process.ReadAllOutput(&out, nullptr, &code) && code == 0;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
            run.peakMB = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr) / 1024.0;
        if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            std::stringstream parts(line.substr(line.find("): ") + 3));
            std::string part;
            while (std::getline(parts, part, ':'))
                run.seconds = run.seconds * 60.0 + std::strtod(part.c_str(), nullptr);
        }
    }
    if (!run.ok)
        std::fprintf(stderr, "%s failed: %s\n", argv[4].c_str(), out.c_str());
    return run;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

double Min(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// The conversion as a user meets it: cloudformats_convert (the toolkit module loaded by a
// program, CloudTools_PointCloudConversion) against ply_copy_numpy.py (numpy fromfile +
// tofile), each a whole process, in turns: ours, numpy, ours, numpy, ... Counters: min and
// median seconds and peak memory (MB) of each, the ratio of the medians, the file's size and
// the peaks over it, and the machine's load average. The two outputs are compared byte for
// byte once.
void BM_PlyToPlyProcesses(benchmark::State& state)
{
    Cloud& cloud = PlyCloud();
    if (!std::filesystem::exists("/usr/bin/time") || !std::filesystem::exists("/usr/bin/python3") ||
        !cloud.handle || !cloud.binder.PointCloud_Save(cloud.handle, false, 0)) {
        state.SkipWithError("/usr/bin/time, python3 or the PLY file is missing");
        return;
    }
    const std::string ours = Folder() + "/ours.ply", theirs = Folder() + "/numpy.ply";
    std::vector<double> ourSeconds, ourMB, peerSeconds, peerMB;
    const double loadBefore = benchcommon::LoadAverage();
    for (auto _ : state) {
        const Run a = Timed({Bin() + "/cloudformats_convert", cloud.path, ours});
        const Run b = Timed({"/usr/bin/python3", std::string(CLOUDFORMATS_BENCH_DIR) + "/ply_copy_numpy.py",
                             cloud.path, theirs});
        if (!a.ok || !b.ok) {
            state.SkipWithError("a conversion failed");
            break;
        }
        ourSeconds.push_back(a.seconds);
        ourMB.push_back(a.peakMB);
        peerSeconds.push_back(b.seconds);
        peerMB.push_back(b.peakMB);
        state.SetIterationTime(a.seconds);
    }
    if (ourSeconds.empty())
        return;
    if (ReadAll(ours) != ReadAll(theirs))
        state.SkipWithError("the two outputs differ");
    const double fileMB = double(std::filesystem::file_size(cloud.path)) / (1024.0 * 1024.0);
    state.counters["ours_min_s"] = Min(ourSeconds);
    state.counters["ours_med_s"] = Median(ourSeconds);
    state.counters["numpy_min_s"] = Min(peerSeconds);
    state.counters["numpy_med_s"] = Median(peerSeconds);
    state.counters["time_ratio"] = Median(ourSeconds) / Median(peerSeconds);
    state.counters["ours_MB"] = Median(ourMB);
    state.counters["numpy_MB"] = Median(peerMB);
    state.counters["file_MB"] = fileMB;
    state.counters["ours_MB/file"] = Median(ourMB) / fileMB;
    state.counters["load"] = 0.5 * (loadBefore + benchcommon::LoadAverage());
}

Cloud& PtsCloud()
{
    static Cloud cloud(L"CloudFormat_PTS.dll", "cloud.pts");
    return cloud;
}

void BM_PtsWrite(benchmark::State& state)
{
    Cloud& cloud = PtsCloud();
    if (!cloud.handle) {
        state.SkipWithError("CloudFormat_PTS not bound");
        return;
    }
    for (auto _ : state)
        if (!cloud.binder.PointCloud_Save(cloud.handle, false, 0))
            state.SkipWithError("save failed");
    SetCounters(state, std::filesystem::file_size(cloud.path));
}

// What a user would write by hand: fprintf of the same lines from the same records.
void BM_PlainFprintfPts(benchmark::State& state)
{
    Cloud& cloud = PtsCloud();
    if (!cloud.handle) {
        state.SkipWithError("CloudFormat_PTS not bound");
        return;
    }
    std::vector<_PointCloud_Point> points(kPoints);
    for (int i = 0; i < kPoints; ++i)
        cloud.binder.PointCloud_GetPoint(cloud.handle, i, &points[size_t(i)]);
    const std::string out = Folder() + "/plain.pts";
    for (auto _ : state) {
        FILE* f = std::fopen(out.c_str(), "wb");
        std::fprintf(f, "%-20d\r\n", kPoints);
        for (const _PointCloud_Point& p : points) {
            const PointComponent* c = p.component;
            const double i = PointComponentValue(c[CompIntensity]);
            std::fprintf(f, "%.3f %.3f %.3f  %ld %ld %ld %ld\r\n", c[0].value.f * 0.001,
                         c[1].value.f * 0.001, c[2].value.f * 0.001, long(i * 4095) - 2048,
                         long(c[CompRed].value.numerator), long(c[CompGreen].value.numerator),
                         long(c[CompBlue].value.numerator));
        }
        std::fclose(f);
    }
    SetCounters(state, std::filesystem::file_size(out));
}

BENCHMARK(BM_PlyBinaryWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainFwrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlyBinaryRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainFread)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlyToPlyConversion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlyToPlyNumpy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PlyToPlyProcesses)->Unit(benchmark::kMillisecond)->Iterations(7)->UseManualTime();
BENCHMARK(BM_PtsWrite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainFprintfPts)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The clouds go before the modules' binders; the folder goes last.
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return 0;
}
