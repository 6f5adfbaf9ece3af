// finetune_accuracy: how closely the fine tuning recovers a known head speed error, over
// capture shapes. For every combination of the lists given it simulates a capture
// (synthcapture), loads and analyses it as ScanPrep does, runs the fine tuning and prints one
// line: the shape, the speed error simulated, the error left in the fitted head motion before
// and after the fine tuning (ppm of the true head speed) and the adjustment chosen.
//
//   finetune_accuracy [--profiles 400,1000] [--fractions 0,0.2,0.5] [--ppm -300,0,200]
//                     [--overlap 0.05] [--step16 8] [--noise 2] [--no-boxes] [--seeds 1,2]
//                     [--start-angles 0,120] [--outliers 0,0.0001]
//                     [--turns F] [--landscape LO:HI:STEP]
//
// --fractions sets where one head turn ends, as a fraction of a profile: one turn takes
// floor(profiles / (1 + overlap)) + fraction profiles. --turns sets the turns directly
// instead. --landscape prints the score of every candidate LO, LO + STEP, .. HI instead of
// searching (one line per candidate). --outliers gives fractions of the ranges that come
// back doubled or halved (0.0001: 0.01 %). Everything else is the small capture's default.
#include "ScanPrep/Analysis.h"
#include "ScanPrep/FineTuning.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "BenchSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace sc = synthcapture;

std::vector<double> NumberList(const char* text)
{
    std::vector<double> out;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        out.push_back(std::strtod(p, &end));
        if (end == p) {
            std::fprintf(stderr, "finetune_accuracy: bad list %s\n", text);
            std::exit(2);
        }
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

struct Shape {
    uint32_t profiles;
    double fraction;  // < 0: turns given directly
    double turns;
    double ppm;
    uint64_t seed;
    double startAngle;
    double outliers;
};

// Output lines go to the terminal's standard output; the program's own lines are kept away.
FILE* g_Out = stdout;

bool Run(const Shape& shape, const sc::Options& base, bool landscape, int lo, int hi, int step)
{
    sc::Options o = base;
    o.profiles = shape.profiles;
    o.turns = shape.turns;
    o.speedErrorPpm = shape.ppm;
    o.seed = shape.seed;
    o.startAngle = shape.startAngle;
    o.rangeOutlierFraction = shape.outliers;
    o.writeRaw = o.writeCalibration = o.writeScene = false;
    char name[] = "/tmp/finetune-accuracy-XXXXXX";
    if (!mkdtemp(name))
        return false;
    const std::string folder = name;
    sc::Result r;
    std::string error;
    bool ok = sc::WriteCapture(o, folder, "ft", r, error);
    if (!ok) {
        std::fprintf(stderr, "finetune_accuracy: %s\n", error.c_str());
        std::filesystem::remove_all(folder);
        return false;
    }
    const double period = 1000.0 / o.scannerHz;
    const double trueSpeed = o.turns * 360.0 / (o.profiles * period);
    MemBlockDesc laser;
    uint32_t profiles = 0, recordSize = 0;
    HeadMotion motion;
    {
        benchsupport::Quiet quiet;
        LaserAnalysis analysis;
        MemBlockDesc gear;
        uint32_t positions = 0;
        bool hasGear = false;
        ok = LoadLaserBinary(benchsupport::Wide(r.laserTagged), laser, profiles, recordSize) &&
             AnalyzeLaserProfiles(laser, recordSize, profiles, analysis) &&
             LoadGearBinary(benchsupport::Wide(r.gearTagged), gear, positions, hasGear) &&
             AnalyzeGearData(gear, positions, analysis.stats.period, motion);
    }
    std::filesystem::remove_all(folder);
    if (!ok) {
        std::fprintf(stderr, "finetune_accuracy: the capture did not load\n");
        return false;
    }
    // Rounded to 1e-9, so that a whole number of profiles does not print as 0.99999.
    const double perTurn = std::round(o.profiles / o.turns * 1e9) / 1e9;
    const double before = (motion.f.get(1) / trueSpeed - 1.0) * 1e6;
    if (landscape) {
        const ProfileTimes times = CollectProfileTimes(laser, recordSize, profiles, motion.t0);
        for (int i = lo; i <= hi; i += step) {
            double score = 0.0;
            const bool scored = ScoreSpeedFactor(laser, recordSize, times, motion.f, SpeedFactor(i),
                                                 TurnSearch::MovingPointer, score);
            const double left = (motion.f.get(1) * SpeedFactor(i) / trueSpeed - 1.0) * 1e6;
            std::fprintf(g_Out, "%5d %7d %9.2f %s\n", i, AdjustmentPpm(i), left,
                         scored ? std::to_string(score).c_str() : "-");
        }
        return true;
    }
    SpeedSearchResult result;
    const auto start = std::chrono::steady_clock::now();
    {
        benchsupport::Quiet quiet;
        result = FineTuneHeadMotion(laser, recordSize, profiles, motion);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double after = (motion.f.get(1) / trueSpeed - 1.0) * 1e6;
    std::fprintf(g_Out, "%6u %5u %9.3f %6.3f %6.0f %7.0f %8.4f %4llu %8.1f %7s %8.1f %8.3f %6.2f\n", o.profiles,
                 5760u / o.dirStep16 + 1u, perTurn, perTurn - std::floor(perTurn), o.startAngle, shape.ppm,
                 shape.outliers * 100.0,
                 static_cast<unsigned long long>(shape.seed), before,
                 result.found ? std::to_string(AdjustmentPpm(result.best)).c_str() : "none", after,
                 result.found ? std::sqrt(result.score) : 0.0, seconds);
    std::fflush(g_Out);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<double> profiles = {400, 1000, 2000, 4000}, fractions = {0.0, 0.2, 0.5, 0.8}, ppms = {200},
                        seeds = {1}, turnsList, startAngles = {0.0}, outliers = {0.0};
    double overlap = 0.05;
    bool landscape = false;
    int lo = 0, hi = 0, step = 1;
    sc::Options base;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--profiles" && hasValue)
            profiles = NumberList(argv[++i]);
        else if (a == "--fractions" && hasValue)
            fractions = NumberList(argv[++i]);
        else if (a == "--ppm" && hasValue)
            ppms = NumberList(argv[++i]);
        else if (a == "--seeds" && hasValue)
            seeds = NumberList(argv[++i]);
        else if (a == "--turns" && hasValue)
            turnsList = NumberList(argv[++i]);
        else if (a == "--overlap" && hasValue)
            overlap = std::strtod(argv[++i], nullptr);
        else if (a == "--step16" && hasValue)
            base.dirStep16 = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--noise" && hasValue)
            base.rangeNoiseMm = std::strtod(argv[++i], nullptr);
        else if (a == "--start-angles" && hasValue)
            startAngles = NumberList(argv[++i]);
        else if (a == "--outliers" && hasValue)
            outliers = NumberList(argv[++i]);
        else if (a == "--no-boxes")
            base.boxes = false;
        else if (a == "--landscape" && hasValue) {
            landscape = std::sscanf(argv[++i], "%d:%d:%d", &lo, &hi, &step) == 3 && step > 0;
            if (!landscape) {
                std::fprintf(stderr, "finetune_accuracy: --landscape LO:HI:STEP\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "finetune_accuracy: bad argument %s (see the head of the source)\n", a.c_str());
            return 2;
        }
    }
    // The program's lines are printed on standard output: keep a copy of it for the table.
    g_Out = fdopen(dup(1), "w");
    InitProgress(0);
    if (!landscape)
        std::fprintf(g_Out,
                     "profiles points per-turn  frac  start     ppm outlier%% seed  before  adjust    after  err(mm)   time\n");
    bool ok = true;
    for (double p : profiles)
        for (double s : seeds)
            for (double e : ppms)
                for (double start : startAngles)
                    for (double out : outliers) {
                        std::vector<Shape> shapes;
                        const uint32_t n = static_cast<uint32_t>(p);
                        if (!turnsList.empty()) {
                            for (double t : turnsList)
                                shapes.push_back({n, -1.0, t, e, static_cast<uint64_t>(s), start, out});
                        } else {
                            for (double f : fractions) {
                                const double perTurn = std::floor(n / (1.0 + overlap)) + f;
                                shapes.push_back({n, f, n / perTurn, e, static_cast<uint64_t>(s), start, out});
                            }
                        }
                        for (const Shape& shape : shapes)
                            ok = Run(shape, base, landscape, lo, hi, step) && ok;
                    }
    return ok ? 0 : 1;
}
