// Rendering panorama projects with all cores: the library's RenderImage (area sampling, as
// ScanPrep renders, and point sampling) against hugin-tools' nona on the same tiles (the
// project written as .pto). Each renderer runs as a program of its own under /usr/bin/time -v,
// from reading the project to the written TIFF, so wall time, processor time and peak memory
// compare like for like. The renderers take turns, round after round (ours, nona, ours, ...),
// so a change in the machine's load falls on all of them; each line gives the min and the
// median over the rounds, and the ratios are those of the medians.
//
// Three projects (JPEG tiles of an ideal rectilinear camera looking at a patterned sphere, made
// once and kept in <bin>/../bench-data/):
//   128    16 x 8 tiles of 4000 x 3000 pixels into 8192 x 4096 (pano-render/, about 250 MB)
//   many   63 x 32 = 2,016 tiles of 200 x 150 pixels into 3969 x 1984 (pano-render-many/)
//   few    20 x 10 = 200 tiles of 632 x 474 pixels into 3969 x 1984 (pano-render-few/): the
//          same source pixels at the same source resolution as `many` in a tenth of the tiles,
//          so many / few shows what a render pays per tile beyond the pixels it reads
//
//   pano_render_bench [--rounds=N] [--no-point] [--cases=128,many,few] [--compare=PROGRAM]
//                     [--compare-all] [--nona-every-round] [benchmark options]
//       N rounds (default 3); --no-point leaves point sampling out (of the 128-tile case); nona
//       renders the 2,016 tiles (about ten minutes) in the first round only unless
//       --nona-every-round; the 200 tiles are ours alone;
//       PROGRAM: another build's pano_render_bench (its bench-data folder must be this one's),
//       whose library renders the 128-tile case (area sampling) in each round too, for a
//       before-and-after with a byte comparison of the panoramas; with --compare-all it renders
//       the many-tile cases as well (a build that knows --render-case).
//   pano_render_bench --render FLAGS OUT.tif              the 128-tile case by the library (child)
//   pano_render_bench --render-case CASE FLAGS OUT.tif    any case by the library (child)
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

constexpr double Rad = 3.14159265358979323846 / 180.0;

// One project: a grid of `across` x `down` tiles, rows evenly over the tilts `firstTilt` to
// `-firstTilt`, columns evenly over the circle; rendered into a panW x panH panorama.
struct Case {
    const char* key;     // the name on the command line
    const char* folder;  // below bench-data/
    const char* id;      // of the BENCH-RATIO lines
    uint32_t across, down, tileW, tileH;
    double fovX;
    double firstTilt;
    uint32_t panoW, panoH;
};

// The many-tile cases hold the same source pixels per degree: 632 / 36 = 200 / (36 x 200 / 632).
const Case kCases[] = {
    {"128", "pano-render", "render128", 16, 8, 4000, 3000, 36.0, -78.75, 8192, 4096},
    {"many", "pano-render-many", "render2000", 63, 32, 200, 150, 36.0 * 200 / 632, -90.0 + 90.0 / 32, 3969, 1984},
    {"few", "pano-render-few", "render200", 20, 10, 632, 474, 36.0, -81.0, 3969, 1984},
};

const Case* FindCase(const std::string& key)
{
    for (const Case& c : kCases)
        if (key == c.key)
            return &c;
    return nullptr;
}

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

std::string DataFolder(const Case& c)
{
    return std::filesystem::weakly_canonical(ProgramFolder() + "/../bench-data/" + c.folder).string();
}

double FovY(const Case& c)
{
    return 2 * std::atan((c.tileH - 1.0) / (c.tileW - 1.0) * std::tan(c.fovX / 2 * Rad)) / Rad;
}

struct Tile {
    double pan, tilt;
    std::string file;
};

std::vector<Tile> Tiles(const Case& c)
{
    std::vector<Tile> tiles;
    const double step = c.down > 1 ? -2 * c.firstTilt / (c.down - 1) : 0.0;
    for (uint32_t row = 0; row < c.down; ++row)
        for (uint32_t col = 0; col < c.across; ++col) {
            char name[64];
            if (c.across <= 100)
                std::snprintf(name, sizeof name, "/tile_%u_%02u.jpg", row, col);
            else
                std::snprintf(name, sizeof name, "/tile_%u_%03u.jpg", row, col);
            tiles.push_back(Tile{360.0 * col / c.across, c.firstTilt + step * row, DataFolder(c) + name});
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

bool WriteTile(const Case& c, const Tile& t)
{
    RasterImage image;
    if (image.Create(c.tileW, c.tileH, 0x51) != 0)
        return false;
    const double tx = std::tan(c.fovX / 2 * Rad), ty = std::tan(FovY(c) / 2 * Rad);
    const double T = t.tilt * Rad;
    std::vector<pixel_argb8> row(c.tileW);
    for (uint32_t y = 0; y < c.tileH; ++y) {
        const double down = (y / (c.tileH - 1.0) - 0.5) * 2 * ty;
        for (uint32_t x = 0; x < c.tileW; ++x) {
            const double right = (x / (c.tileW - 1.0) - 0.5) * 2 * tx;
            const double fx = std::cos(T) + down * std::sin(T), fz = std::sin(T) - down * std::cos(T);
            const double pan = std::fmod(t.pan + std::atan2(right, fx) / Rad + 720.0, 360.0);
            const double tilt = std::atan2(fz, std::hypot(fx, right)) / Rad;
            uint8_t rgb[3];
            Pattern(pan, tilt, rgb);
            row[x] = pixel_argb8{rgb[2], rgb[1], rgb[0], 255};
        }
        image.SetHLine(row.data(), 0, int32_t(c.tileW) - 1, int32_t(y));
    }
    return image.Write(t.file.c_str(), "jpg") == 0;
}

// Makes the tiles, the project and the .pto once.
bool PrepareData(const Case& c)
{
    const std::string folder = DataFolder(c);
    const std::string stamp = folder + "/complete";
    if (std::filesystem::exists(stamp))
        return true;
    std::filesystem::create_directories(folder);
    const std::vector<Tile> tiles = Tiles(c);
    std::fprintf(stderr, "Making %zu tiles of %u x %u pixels in %s ...\n", tiles.size(), c.tileW, c.tileH,
                 folder.c_str());
    std::vector<std::thread> workers;
    std::vector<int> ok(tiles.size(), 0);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w)
        workers.emplace_back([&, w] {
            for (size_t i = w; i < tiles.size(); i += n)
                ok[i] = WriteTile(c, tiles[i]);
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
    pto << "p f2 w" << c.panoW << " h" << c.panoH << " v360 n\"TIFF c:NONE\"\nm i0\n";
    // nona's focal length is w / (2 tan(v / 2)), the project's (w - 1) / (2 tan(fov_x / 2)).
    const double v = 2 * std::atan(c.tileW / (c.tileW - 1.0) * std::tan(c.fovX / 2 * Rad)) / Rad;
    for (const Tile& t : tiles) {
        tpp << "<TILE pos_x=\"" << fmt(t.pan) << "\" pos_y=\"" << fmt(t.tilt) << "\" fov_x=\"" << fmt(c.fovX)
            << "\" fov_y=\"" << fmt(FovY(c)) << "\"><BRACKETING images=\"1\"><IMAGE filename=\"" << t.file
            << "\"/></BRACKETING></TILE>";
        pto << "i w" << c.tileW << " h" << c.tileH << " f0 v" << fmt(v) << " r0 p" << fmt(t.tilt) << " y"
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

// The child: one rendering of a case's project by the library.
int RenderOnce(const Case& c, uint32_t flags, const std::string& out)
{
    std::ifstream in(DataFolder(c) + "/project.tpp", std::ios::binary);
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
        stitcher.RenderImage(c.panoW, c.panoH, flags, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x51));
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
bool Measure(const std::string& folder, const std::vector<std::string>& command, TimeReport& r, std::string& output)
{
    const std::string report = folder + "/time.txt";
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

// What a renderer is: ours with area or point sampling, nona, or the compared build.
enum class Kind { Area, Nona, Point, Compared };

struct Renderer {
    std::string name;
    Kind kind;
    const Case* project;
    std::vector<std::string> command;
    std::string output;  // the panorama it writes
    std::vector<TimeReport> runs;
    bool once = false;   // takes part in the first round only
};

double Median(std::vector<double> v)
{
    return benchcommon::Median(std::move(v));
}

double Min(const std::vector<double>& v)
{
    return benchcommon::Min(v);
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
std::string g_Compare;       // another build's pano_render_bench
bool g_CompareAll = false;   // it renders the many-tile cases as well
bool g_Identical = true;     // its panoramas and ours were the same in every round
bool g_Point = true;         // point sampling takes its turn too (128-tile case)
bool g_NonaEveryRound = false;
std::vector<const Case*> g_Cases;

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

bool Selected(const Case& c)
{
    return std::find(g_Cases.begin(), g_Cases.end(), &c) != g_Cases.end();
}

// The renderers of one case, in the order of their turns.
void AddRenderers(const Case& c, bool withNona, std::vector<Renderer>& out)
{
    const std::string self = ProgramFolder() + "/pano_render_bench", folder = DataFolder(c);
    const bool is128 = std::string(c.key) == "128";
    const auto child = [&](const std::string& program, const char* flags, const std::string& file) {
        // The 128-tile case through the first child form, which every earlier build knows.
        return is128 ? std::vector<std::string>{program, "--render", flags, file}
                     : std::vector<std::string>{program, "--render-case", c.key, flags, file};
    };
    const std::string area = folder + "/ours_area.tif";
    out.push_back({std::string("RenderImage, area sampling (") + c.key + ")", Kind::Area, &c, child(self, "2", area), area, {}});
    if (withNona) {
        // nona takes about ten minutes for the 2,016 small tiles (it maps every image over the
        // whole panorama): once is enough to know its size, unless --nona-every-round.
        const bool once = std::string(c.key) == "many" && !g_NonaEveryRound;
        out.push_back({std::string("nona (") + c.key + ")" + (once ? ", first round only" : ""), Kind::Nona, &c,
                       {"/usr/bin/nona", "-z", "NONE", "-o", folder + "/nona", folder + "/project.pto"}, "", {},
                       once});
    }
    if (is128 && g_Point) {
        const std::string point = folder + "/ours_point.tif";
        out.push_back({"RenderImage, point sampling (128)", Kind::Point, &c, child(self, "0", point), point, {}});
    }
    if (!g_Compare.empty() && (is128 || g_CompareAll)) {
        const std::string compared = folder + "/compared_area.tif";
        out.push_back({std::string("compared build, area sampling (") + c.key + ")", Kind::Compared, &c,
                       child(g_Compare, "2", compared), compared, {}});
    }
}

const Renderer* Find(const std::vector<Renderer>& all, const Case* c, Kind kind)
{
    for (const Renderer& r : all)
        if (r.project == c && r.kind == kind)
            return &r;
    return nullptr;
}

void BM_RenderInterleaved(benchmark::State& state)
{
    for (const Case* c : g_Cases)
        if (!PrepareData(*c)) {
            state.SkipWithError((std::string("the tiles of case ") + c->key + " could not be made").c_str());
            return;
        }
    const bool withNona = access("/usr/bin/nona", X_OK) == 0;
    if (!withNona)
        std::fprintf(stderr, "nona is missing (bench_pano_render installs hugin-tools): ours alone\n");
    std::vector<Renderer> renderers;
    for (const Case* c : g_Cases)
        AddRenderers(*c, withNona && std::string(c->key) != "few", renderers);
    std::vector<double> loads;
    for (auto _ : state) {
        for (int round = 0; round < g_Rounds; ++round) {
            for (Renderer& r : renderers) {
                if (r.once && round > 0)
                    continue;
                TimeReport t;
                std::string output;
                loads.push_back(benchcommon::LoadAverage());
                if (!Measure(DataFolder(*r.project), r.command, t, output)) {
                    state.SkipWithError((r.name + " failed: " + output).c_str());
                    return;
                }
                r.runs.push_back(t);
            }
            // The compared build renders the same panoramas, or the change is not the same arithmetic.
            for (const Renderer& r : renderers)
                if (r.kind == Kind::Compared && !SameFile(Find(renderers, r.project, Kind::Area)->output, r.output))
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
    std::printf("\n%d rounds, renderers in turn; load average %.1f to %.1f (median %.1f)\n", g_Rounds, Min(loads),
                *std::max_element(loads.begin(), loads.end()), Median(loads));
    std::printf("%-40s %17s %17s %17s\n", "renderer", "wall s min/med", "CPU s min/med", "peak MB min/med");
    for (const Renderer& r : renderers) {
        std::printf("%-40s %8.2f %8.2f %8.2f %8.2f %8.0f %8.0f\n", r.name.c_str(), Min(Field(r, wall)),
                    Median(Field(r, wall)), Min(Field(r, cpu)), Median(Field(r, cpu)), Min(Field(r, peak)),
                    Median(Field(r, peak)));
        const char* kind = r.kind == Kind::Nona ? "nona" : r.kind == Kind::Point ? "point"
                           : r.kind == Kind::Compared                            ? "compared"
                                                                                 : "area";
        const std::string key = std::string(r.project->key) + "_" + kind;
        state.counters[key + "_wall_s"] = Median(Field(r, wall));
        state.counters[key + "_cpu_s"] = Median(Field(r, cpu));
        state.counters[key + "_peak_MB"] = Median(Field(r, peak));
    }
    const auto ratio = [&](const Renderer& a, const Renderer& b, double (*f)(const TimeReport&)) {
        return Median(Field(a, f)) / Median(Field(b, f));
    };
    // The ratio of two renderers' medians with its context: CPU ratio, load, the drift of b.
    const auto context = [&](const Renderer& a, const Renderer& b) {
        benchcommon::RatioContext context;
        context.cpuRatio = ratio(a, b, cpu);
        context.loadBefore = loads.front();
        context.loadAfter = loads.back();
        context.peerDrift = benchcommon::Drift(Field(b, wall));
        return context;
    };
    for (const Case* c : g_Cases) {
        const Renderer* area = Find(renderers, c, Kind::Area);
        if (const Renderer* nona = Find(renderers, c, Kind::Nona))
            std::printf("%s: area sampling / nona, medians: wall %.2f, CPU %.2f, peak memory %.2f\n", c->key,
                        ratio(*area, *nona, wall), ratio(*area, *nona, cpu), ratio(*area, *nona, peak));
        if (const Renderer* compared = Find(renderers, c, Kind::Compared))
            std::printf("%s: area sampling / compared build, medians: wall %.2f, CPU %.2f, peak memory %.2f\n",
                        c->key, ratio(*area, *compared, wall), ratio(*area, *compared, cpu),
                        ratio(*area, *compared, peak));
    }
    if (!g_Compare.empty())
        std::printf("panoramas of the compared build: %s\n", g_Identical ? "byte for byte the same" : "DIFFER");
    state.counters["load1"] = Median(loads);

    // The ratios against their goals, one line each, for the summary of make bench.
    std::fflush(stdout);
    char what[200];
    for (const Case* c : g_Cases) {
        const Renderer* area = Find(renderers, c, Kind::Area);
        const Renderer* nona = Find(renderers, c, Kind::Nona);
        const Renderer* compared = Find(renderers, c, Kind::Compared);
        const uint32_t tiles = c->across * c->down;
        const std::string id = std::string("pano.") + c->id;
        if (std::string(c->key) == "128") {
            std::snprintf(what, sizeof what, "peak GB of the 128-tile render (area sampling), median of %d", g_Rounds);
            std::printf("BENCH-RATIO\t%s.peak_gb\t%.3f\t1\t%s\n", id.c_str(), Median(Field(*area, peak)) / 1024.0, what);
        }
        if (nona) {
            std::snprintf(what, sizeof what, "wall time of the %u-tile render / nona's, medians of %d / %zu", tiles,
                          g_Rounds, nona->runs.size());
            benchcommon::PrintRatio(id + ".wall_vs_nona", ratio(*area, *nona, wall), 0, what, context(*area, *nona));
            std::snprintf(what, sizeof what, "peak memory of the %u-tile render / nona's, medians of %d / %zu", tiles,
                          g_Rounds, nona->runs.size());
            std::printf("BENCH-RATIO\t%s.peak_vs_nona\t%.3f\t-\t%s\n", id.c_str(), ratio(*area, *nona, peak), what);
        }
        if (compared) {
            std::snprintf(what, sizeof what, "wall time of the %u-tile render / the compared build's, medians of %d",
                          tiles, g_Rounds);
            benchcommon::PrintRatio(id + ".wall_vs_before", ratio(*area, *compared, wall), 1, what,
                                    context(*area, *compared));
        }
    }
    // What a render pays per tile: the 2,016 small tiles against the 200 large ones of the same
    // source pixels and panorama.
    const Case* many = FindCase("many");
    const Case* few = FindCase("few");
    if (Selected(*many) && Selected(*few)) {
        const Renderer& a = *Find(renderers, many, Kind::Area);
        const Renderer& b = *Find(renderers, few, Kind::Area);
        std::snprintf(what, sizeof what,
                      "wall time of the %u-tile render / the %u-tile render of the same pixels, medians of %d",
                      many->across * many->down, few->across * few->down, g_Rounds);
        benchcommon::PrintRatio(std::string("pano.") + many->id + ".wall_vs_" + few->id, ratio(a, b, wall), 2.5, what,
                                context(a, b));
    }
    std::fflush(stdout);
}

BENCHMARK(BM_RenderInterleaved)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--render")
        return RenderOnce(*FindCase("128"), uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    if (argc == 5 && std::string(argv[1]) == "--render-case") {
        const Case* c = FindCase(argv[2]);
        return c ? RenderOnce(*c, uint32_t(std::strtoul(argv[3], nullptr, 10)), argv[4]) : 2;
    }
    std::vector<char*> rest;
    std::string cases = "128,many,few";
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            g_Rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--no-point")
            g_Point = false;
        else if (a.rfind("--compare=", 0) == 0)
            g_Compare = a.substr(10);
        else if (a == "--compare-all")
            g_CompareAll = true;
        else if (a == "--nona-every-round")
            g_NonaEveryRound = true;
        else if (a.rfind("--cases=", 0) == 0)
            cases = a.substr(8);
        else
            rest.push_back(argv[i]);
    }
    std::stringstream list(cases);
    std::string key;
    while (std::getline(list, key, ','))
        if (const Case* c = FindCase(key); c && !Selected(*c))
            g_Cases.push_back(c);
        else if (!c) {
            std::fprintf(stderr, "unknown case %s (128, many, few)\n", key.c_str());
            return 2;
        }
    if (g_Cases.empty())
        return 2;
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
