// Rendering a panorama project of 16 x 8 tiles of 4000 x 3000 pixels (JPEG) into an
// equirectangular panorama of 8192 x 4096 pixels with all cores: the library's RenderImage
// (area sampling, as ScanPrep renders, and point sampling) against hugin-tools' nona on the
// same tiles (the project written as .pto). Each renderer runs as a program of its own under
// /usr/bin/time -v, from reading the project to the written TIFF, so wall time, processor time
// and peak memory compare like for like. The renderers take turns, round after round (ours,
// nona, ours, ...), so a change in the machine's load falls on all of them; each line gives
// the min and the median over the rounds, and the ratios are those of the medians.
//
// The tiles are made once (an ideal rectilinear camera looking at a patterned sphere, about
// 250 MB of JPEG files) and kept in <bin>/../bench-data/pano-render/.
//
//   pano_render_bench [--rounds=N] [--no-point] [--compare=PROGRAM] [benchmark options]
//       the benchmark, N rounds (default 3); --no-point leaves point sampling out; PROGRAM:
//       another build's pano_render_bench (its bench-data folder must be this one's), whose
//       library renders (area sampling) in each round too, for a before-and-after
//   pano_render_bench --render FLAGS OUT.tif     one rendering by the library (the child)
//
// Counters (medians): wall_s, cpu_s and peak_MB of each renderer, the load average.
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

#include "BenchCommon.h"
#include "Platform/Process.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t Across = 16, Down = 8, TileW = 4000, TileH = 3000;
constexpr uint32_t PanoW = 8192, PanoH = 4096;
constexpr double FovX = 36.0;
constexpr double Rad = 3.14159265358979323846 / 180.0;

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

std::string DataFolder()
{
    return std::filesystem::weakly_canonical(ProgramFolder() + "/../bench-data/pano-render").string();
}

double FovY()
{
    return 2 * std::atan((TileH - 1.0) / (TileW - 1.0) * std::tan(FovX / 2 * Rad)) / Rad;
}

struct Tile {
    double pan, tilt;
    std::string file;
};

std::vector<Tile> Tiles()
{
    std::vector<Tile> tiles;
    for (uint32_t row = 0; row < Down; ++row)
        for (uint32_t col = 0; col < Across; ++col) {
            char name[64];
            std::snprintf(name, sizeof name, "/tile_%u_%02u.jpg", row, col);
            tiles.push_back(Tile{360.0 * col / Across, -78.75 + 22.5 * row, DataFolder() + name});
        }
    return tiles;
}

// The pattern on the sphere: 5-degree cells of changing colour, one-degree lines and a smooth
// shade, so that every renderer has detail to interpolate.
void Pattern(double pan, double tilt, uint8_t rgb[3])
{
    const int cell = int(std::floor(pan / 5)) * 7 + int(std::floor((tilt + 90) / 5)) * 13;
    const double shade = 0.6 + 0.4 * std::cos(pan * 3 * Rad) * std::cos(tilt * 2 * Rad);
    const bool line = std::fabs(pan - std::round(pan)) < 0.02 || std::fabs(tilt - std::round(tilt)) < 0.02;
    const double base[3] = {double(40 + (cell * 37) % 200), double(40 + (cell * 59) % 200), double(40 + (cell * 83) % 200)};
    for (int c = 0; c < 3; ++c)
        rgb[c] = uint8_t(line ? 20 : std::lround(base[c] * shade));
}

bool WriteTile(const Tile& t)
{
    RasterImage image;
    if (image.Create(TileW, TileH, 0x51) != 0)
        return false;
    const double tx = std::tan(FovX / 2 * Rad), ty = std::tan(FovY() / 2 * Rad);
    const double T = t.tilt * Rad;
    std::vector<pixel_argb8> row(TileW);
    for (uint32_t y = 0; y < TileH; ++y) {
        const double down = (y / (TileH - 1.0) - 0.5) * 2 * ty;
        for (uint32_t x = 0; x < TileW; ++x) {
            const double right = (x / (TileW - 1.0) - 0.5) * 2 * tx;
            const double fx = std::cos(T) + down * std::sin(T), fz = std::sin(T) - down * std::cos(T);
            const double pan = std::fmod(t.pan + std::atan2(right, fx) / Rad + 720.0, 360.0);
            const double tilt = std::atan2(fz, std::hypot(fx, right)) / Rad;
            uint8_t rgb[3];
            Pattern(pan, tilt, rgb);
            row[x] = pixel_argb8{rgb[2], rgb[1], rgb[0], 255};
        }
        image.SetHLine(row.data(), 0, TileW - 1, int32_t(y));
    }
    return image.Write(t.file.c_str(), "jpg") == 0;
}

// Makes the tiles, the project and the .pto once.
bool PrepareData()
{
    const std::string folder = DataFolder();
    const std::string stamp = folder + "/complete";
    if (std::filesystem::exists(stamp))
        return true;
    std::filesystem::create_directories(folder);
    const std::vector<Tile> tiles = Tiles();
    std::fprintf(stderr, "Making %zu tiles of %u x %u pixels in %s ...\n", tiles.size(), TileW, TileH, folder.c_str());
    std::vector<std::thread> workers;
    std::vector<int> ok(tiles.size(), 0);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w)
        workers.emplace_back([&, w] {
            for (size_t i = w; i < tiles.size(); i += n)
                ok[i] = WriteTile(tiles[i]);
        });
    for (auto& w : workers)
        w.join();
    for (int good : ok)
        if (!good)
            return false;

    char number[64];
    auto fmt = [&](double v) {
        std::snprintf(number, sizeof number, "%.9f", v);
        return std::string(number);
    };
    std::ofstream tpp(folder + "/project.tpp");
    tpp << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_PANORAMA_PROJECT rev=\"1\"><META project_path=\""
        << folder << "\"><fov begin_theta=\"0\" end_theta=\"360\" begin_phi=\"-90\" end_phi=\"90\"/></META>";
    std::ofstream pto(folder + "/project.pto");
    pto << "p f2 w" << PanoW << " h" << PanoH << " v360 n\"TIFF c:NONE\"\nm i0\n";
    // nona's focal length is w / (2 tan(v / 2)), the project's (w - 1) / (2 tan(fov_x / 2)).
    const double v = 2 * std::atan(TileW / (TileW - 1.0) * std::tan(FovX / 2 * Rad)) / Rad;
    for (const Tile& t : tiles) {
        tpp << "<TILE pos_x=\"" << fmt(t.pan) << "\" pos_y=\"" << fmt(t.tilt) << "\" fov_x=\"" << fmt(FovX)
            << "\" fov_y=\"" << fmt(FovY()) << "\"><BRACKETING images=\"1\"><IMAGE filename=\"" << t.file
            << "\"/></BRACKETING></TILE>";
        pto << "i w" << TileW << " h" << TileH << " f0 v" << fmt(v) << " r0 p" << fmt(t.tilt) << " y"
            << fmt(t.pan - 180.0) << " n\"" << t.file << "\"\n";
    }
    tpp << "</TARVEN_PANORAMA_PROJECT>\n";
    if (!tpp.good() || !pto.good())
        return false;
    tpp.close();
    pto.close();
    std::ofstream(stamp) << "ok\n";
    return true;
}

// The child: one rendering of the project by the library.
int RenderOnce(uint32_t flags, const std::string& out)
{
    std::ifstream in(DataFolder() + "/project.tpp", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MemBlockDesc block;
    block.Create(text.data(), int64_t(text.size()));
    TARVENPanoramaProject project;
    if (!project.Load(&block))
        return 2;
    InitGlobalThreadPool();
    TARVENPanoramaStitcher stitcher;
    stitcher.project = &project;
    auto* image = static_cast<RasterImage*>(
        stitcher.RenderImage(PanoW, PanoH, flags, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x51));
    int code = image && image->Write(out.c_str(), "tif") == 0 ? 0 : 3;
    delete_RasterImage(image);
    DeinitGlobalThreadPool();
    return code;
}

struct TimeReport {
    double wall = 0, peakMB = 0, cpu = 0;  // cpu: user + system seconds
};

TimeReport ReadTimeReport(const std::string& path)
{
    TimeReport r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::string value = line.substr(line.rfind(": ") == std::string::npos ? 0 : line.rfind(": ") + 2);
        if (line.find("Maximum resident set size (kbytes)") != std::string::npos)
            r.peakMB = std::strtod(value.c_str(), nullptr) / 1024.0;
        if (line.find("User time (seconds)") != std::string::npos || line.find("System time (seconds)") != std::string::npos)
            r.cpu += std::strtod(value.c_str(), nullptr);
        if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            double seconds = 0;
            std::stringstream parts(line.substr(line.find("): ") + 3));
            std::string part;
            while (std::getline(parts, part, ':'))
                seconds = seconds * 60 + std::strtod(part.c_str(), nullptr);
            r.wall = seconds;
        }
    }
    return r;
}

// One program under /usr/bin/time -v; false (with its output) when it fails.
bool Measure(const std::vector<std::string>& command, TimeReport& r, std::string& output)
{
    const std::string report = DataFolder() + "/time.txt";
    std::vector<std::string> argv = {"/usr/bin/time", "-v", "-o", report};
    argv.insert(argv.end(), command.begin(), command.end());
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    int code = -1;
    if (!process.Start(argv, options) || !process.ReadAllOutput(&output, nullptr, &code) || code != 0)
        return false;
    r = ReadTimeReport(report);
    return true;
}

struct Renderer {
    std::string name;
    std::vector<std::string> command;
    std::vector<TimeReport> runs;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

template <class F>
std::vector<double> Field(const Renderer& r, F f)
{
    std::vector<double> v;
    for (const TimeReport& t : r.runs)
        v.push_back(f(t));
    return v;
}

int g_Rounds = 3;
std::string g_Compare;    // another build's pano_render_bench
bool g_Identical = true;  // its panoramas and ours were the same in every round
bool g_Point = true;      // point sampling takes its turn too

// Whether two files hold the same bytes.
bool SameFile(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    const std::string ta((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    const std::string tb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    return ta == tb;
}

void BM_RenderInterleaved(benchmark::State& state)
{
    if (!PrepareData()) {
        state.SkipWithError("the tiles could not be made");
        return;
    }
    const std::string self = ProgramFolder() + "/pano_render_bench";
    std::vector<Renderer> renderers = {
        {"RenderImage, area sampling", {self, "--render", "2", DataFolder() + "/ours_area.tif"}, {}},
        {"nona", {"/usr/bin/nona", "-z", "NONE", "-o", DataFolder() + "/nona", DataFolder() + "/project.pto"}, {}},
        {"RenderImage, point sampling", {self, "--render", "0", DataFolder() + "/ours_point.tif"}, {}},
    };
    if (!g_Point)
        renderers.pop_back();
    if (access("/usr/bin/nona", X_OK) != 0) {
        std::fprintf(stderr, "nona is missing (bench_pano_render installs hugin-tools): ours alone\n");
        renderers.erase(renderers.begin() + 1);
    }
    if (!g_Compare.empty())
        renderers.push_back({"compared build, area sampling", {g_Compare, "--render", "2", DataFolder() + "/compared_area.tif"}, {}});
    std::vector<double> loads;
    for (auto _ : state) {
        for (int round = 0; round < g_Rounds; ++round) {
            for (Renderer& r : renderers) {
                TimeReport t;
                std::string output;
                loads.push_back(benchcommon::LoadAverage());
                if (!Measure(r.command, t, output)) {
                    state.SkipWithError((r.name + " failed: " + output).c_str());
                    return;
                }
                r.runs.push_back(t);
            }
            // The compared build renders the same panorama, or the change is not the same arithmetic.
            if (!g_Compare.empty() && !SameFile(DataFolder() + "/ours_area.tif", DataFolder() + "/compared_area.tif"))
                g_Identical = false;
        }
        double total = 0;
        for (const Renderer& r : renderers)
            for (const TimeReport& t : r.runs)
                total += t.wall;
        state.SetIterationTime(total);
    }

    const auto wall = [](const TimeReport& t) { return t.wall; };
    const auto cpu = [](const TimeReport& t) { return t.cpu; };
    const auto peak = [](const TimeReport& t) { return t.peakMB; };
    const char* keys[] = {"area", "nona", "point", "compared"};
    std::printf("\n%d rounds, renderers in turn; load average %.1f to %.1f (median %.1f)\n", g_Rounds, Min(loads),
                *std::max_element(loads.begin(), loads.end()), Median(loads));
    std::printf("%-32s %17s %17s %17s\n", "renderer", "wall s min/med", "CPU s min/med", "peak MB min/med");
    for (const Renderer& r : renderers) {
        std::printf("%-32s %8.1f %8.1f %8.1f %8.1f %8.0f %8.0f\n", r.name.c_str(), Min(Field(r, wall)),
                    Median(Field(r, wall)), Min(Field(r, cpu)), Median(Field(r, cpu)), Min(Field(r, peak)),
                    Median(Field(r, peak)));
        const std::string key = r.name == "nona" ? keys[1]
                                : r.name.find("point") != std::string::npos ? keys[2]
                                : r.name.find("compared") != std::string::npos ? keys[3]
                                                                              : keys[0];
        state.counters[key + std::string("_wall_s")] = Median(Field(r, wall));
        state.counters[key + std::string("_cpu_s")] = Median(Field(r, cpu));
        state.counters[key + std::string("_peak_MB")] = Median(Field(r, peak));
    }
    const Renderer& area = renderers[0];
    const auto ratio = [&](const Renderer& a, const Renderer& b, double (*f)(const TimeReport&)) {
        return Median(Field(a, f)) / Median(Field(b, f));
    };
    const bool withNona = renderers.size() > 1 && renderers[1].name == "nona";
    if (withNona)
        std::printf("area sampling / nona, medians: wall %.2f, peak memory %.2f\n", ratio(area, renderers[1], wall),
                    ratio(area, renderers[1], peak));
    if (!g_Compare.empty())
        std::printf("area sampling / compared build, medians: wall %.2f, CPU %.2f, peak memory %.2f; panoramas %s\n",
                    ratio(area, renderers.back(), wall), ratio(area, renderers.back(), cpu),
                    ratio(area, renderers.back(), peak), g_Identical ? "byte for byte the same" : "DIFFER");
    state.counters["load1"] = Median(loads);

    // The ratios against their goals, one line each, for the summary of make bench.
    std::fflush(stdout);
    char what[160];
    std::snprintf(what, sizeof what, "peak GB of the 128-tile render (area sampling), median of %d", g_Rounds);
    std::printf("BENCH-RATIO\tpano.render128.peak_gb\t%.3f\t1\t%s\n", Median(Field(area, peak)) / 1024.0, what);
    if (withNona) {
        std::snprintf(what, sizeof what, "wall time of the 128-tile render / nona's, medians of %d", g_Rounds);
        benchcommon::RatioContext context;
        context.cpuRatio = ratio(area, renderers[1], cpu);
        context.loadBefore = loads.front();
        context.loadAfter = loads.back();
        context.peerDrift = benchcommon::Drift(Field(renderers[1], wall));
        benchcommon::PrintRatio("pano.render128.wall_vs_nona", ratio(area, renderers[1], wall), 0, what, context);
        std::snprintf(what, sizeof what, "peak memory of the 128-tile render / nona's, medians of %d", g_Rounds);
        std::printf("BENCH-RATIO\tpano.render128.peak_vs_nona\t%.3f\t-\t%s\n", ratio(area, renderers[1], peak), what);
    }
    if (!g_Compare.empty()) {
        std::snprintf(what, sizeof what, "wall time of the 128-tile render / the compared build's, medians of %d", g_Rounds);
        std::printf("BENCH-RATIO\tpano.render128.wall_vs_before\t%.3f\t1\t%s\n", ratio(area, renderers.back(), wall), what);
    }
    std::fflush(stdout);
}

BENCHMARK(BM_RenderInterleaved)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--render")
        return RenderOnce(uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            g_Rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--no-point")
            g_Point = false;
        else if (a.rfind("--compare=", 0) == 0)
            g_Compare = a.substr(10);
        else
            rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
