// finetune_accuracy: how closely the fine tuning recovers a known head speed error, over
// capture shapes. For every combination of the lists given it simulates a capture
// (synthcapture), loads and analyses it as ScanPrep does, runs the fine tuning and prints one
// line: the shape, the speed error simulated, the error left in the fitted head motion before
// and after the fine tuning (ppm of the true head speed) and the adjustment chosen; with
// --plain also the error left by the plain search (every point of the three profiles of a
// match, a squared difference at linear interpolation, no screening, no noise factor).
//
//   finetune_accuracy [--profiles 400,1000] [--fractions 0,0.2,0.5] [--ppm -300,0,200]
//                     [--overlap 0.05] [--step16 8] [--noise 2] [--no-boxes] [--seeds 1,2]
//                     [--start-angles 0,120] [--outliers 0,0.0001] [--dropouts 0.002]
//                     [--drop-fractions 0,0.5] [--turns F] [--plain] [--landscape LO:HI:STEP]
//
// --fractions sets where one head turn ends, as a fraction of a profile: one turn takes
// floor(profiles / (1 + overlap)) + fraction profiles. --turns sets the turns directly
// instead. --landscape prints the score of every candidate LO, LO + STEP, .. HI instead of
// searching (one line per candidate; with --plain the plain score too). --outliers gives
// fractions of the ranges that come back doubled or halved (0.0001: 0.01 %), --dropouts
// fractions of the points without echo (synthcapture's --dropout), --drop-fractions
// fractions of the profiles not recorded (--drop-fraction). Everything else is the small
// capture's default.
#include "ScanPrep/Analysis.h"
#include "ScanPrep/FineTuning.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "BenchSupport.h"

#include "ScanPrep/LaserProfile.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    double dropout;       // points without echo
    double dropProfiles;  // profiles not recorded
};

// The plain score: for every pair (a - 1, a) of usable profiles the profile b one turn later
// (the highest usable one that parses), w as in the fine tuning, and the mean of
// (d(b) - (w d(a - 1) + (1 - w) d(a)))^2 over the points where all three have a distance.
bool PlainScore(MemBlockDesc& laser, uint32_t recordSize, const ProfileTimes& times, const duduvur::binom& f,
                double factor, double& score)
{
    const size_t n = times.usable.size();
    const std::vector<double> angles = HeadAngles(times, f, factor);
    const std::vector<int64_t> match = FindProfilesOneTurnLater(times.usable, angles, TurnSearch::MovingPointer);
    LaserProfileLDOEM1000 p0, p1, pb;
    auto parse = [&](LaserProfileLDOEM1000& p, size_t i) {
        double running = times.runningBefore[i];
        return p.Parse(&laser, static_cast<uint64_t>(i) * recordSize, recordSize, running);
    };
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t a = 1; a + 1 < n; ++a) {
        const int64_t b = match[a];
        if (b < 0 || !parse(p0, a - 1) || !parse(p1, a) || !parse(pb, static_cast<size_t>(b)))
            continue;
        const double a1 = angles[a - 1], a2 = angles[a], ab = angles[b];
        const bool upward = ab - 360.0 >= a1 && ab - 360.0 < a2;
        const double w = upward ? (a2 + 360.0 - ab) / (a2 - a1) : (ab + 360.0 - a2) / (a1 - a2);
        for (const LaserPoint *q0 = p0.GetFirstPoint(), *q1 = p1.GetFirstPoint(), *qb = pb.GetFirstPoint();
             q0 && q1 && qb; q0 = q0->next, q1 = q1->next, qb = qb->next) {
            if (q0->distance > 0.0 && q1->distance > 0.0 && qb->distance > 0.0) {
                const double e = qb->distance - (w * q0->distance + (1.0 - w) * q1->distance);
                sum += e * e;
                ++count;
            }
        }
    }
    if (count == 0)
        return false;
    score = count >= 2 ? sum / static_cast<double>(count) : sum;
    return true;
}

// Output lines go to the terminal's standard output; the program's own lines are kept away.
FILE* g_Out = stdout;

bool Run(const Shape& shape, const sc::Options& base, bool plain, bool landscape, int lo, int hi, int step)
{
    sc::Options o = base;
    o.profiles = shape.profiles;
    o.turns = shape.turns;
    o.speedErrorPpm = shape.ppm;
    o.seed = shape.seed;
    o.startAngle = shape.startAngle;
    o.rangeOutlierFraction = shape.outliers;
    o.dropoutFraction = shape.dropout;
    o.profileDropFraction = shape.dropProfiles;
    o.writeRaw = o.writeCalibration = o.writeScene = false;
    char name[] = "/tmp/finetune-accuracy-XXXXXX";
    if (!mkdtemp(name)) {
        std::fprintf(stderr, "finetune_accuracy: no scratch folder under /tmp: %s\n", std::strerror(errno));
        return false;
    }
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
            double score = 0.0, plainScore = 0.0;
            const bool scored = ScoreSpeedFactor(laser, recordSize, times, motion.f, SpeedFactor(i),
                                                 TurnSearch::MovingPointer, score);
            const bool plainScored = plain && PlainScore(laser, recordSize, times, motion.f, SpeedFactor(i), plainScore);
            const double left = (motion.f.get(1) * SpeedFactor(i) / trueSpeed - 1.0) * 1e6;
            std::fprintf(g_Out, "%5d %7d %9.2f %s %s\n", i, AdjustmentPpm(i), left,
                         scored ? std::to_string(score).c_str() : "-",
                         plainScored ? std::to_string(plainScore).c_str() : (plain ? "-" : ""));
        }
        return true;
    }
    std::string plainColumns;
    if (plain) {
        const ProfileTimes times = CollectProfileTimes(laser, recordSize, profiles, motion.t0);
        SpeedSearchResult p;
        {
            benchsupport::Quiet quiet;
            p = SearchSpeedFactor([&](uint32_t i, double& score) {
                return PlainScore(laser, recordSize, times, motion.f, SpeedFactor(i), score);
            });
        }
        char text[64];
        std::snprintf(text, sizeof text, " %7s %8.1f",
                      p.found ? std::to_string(AdjustmentPpm(p.best)).c_str() : "none",
                      p.found ? (motion.f.get(1) * SpeedFactor(p.best) / trueSpeed - 1.0) * 1e6 : before);
        plainColumns = text;
    }
    SpeedSearchResult result;
    const auto start = std::chrono::steady_clock::now();
    {
        benchsupport::Quiet quiet;
        result = FineTuneHeadMotion(laser, recordSize, profiles, motion);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double after = (motion.f.get(1) / trueSpeed - 1.0) * 1e6;
    std::fprintf(g_Out, "%8u %6u %6.3f %9.3f %6.3f %6.0f %7.0f %8.4f %6.2f %5.1f %4llu %8.1f %7s %8.1f%s %8.3f %6.2f\n",
                 o.profiles, 5760u / o.dirStep16 + 1u, o.turns, perTurn, perTurn - std::floor(perTurn), o.startAngle,
                 shape.ppm, shape.outliers * 100.0, shape.dropout * 100.0, shape.dropProfiles * 100.0,
                 static_cast<unsigned long long>(shape.seed), before,
                 result.found ? std::to_string(AdjustmentPpm(result.best)).c_str() : "none", after,
                 plainColumns.c_str(), result.found ? std::sqrt(result.score) : 0.0, seconds);
    std::fflush(g_Out);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<double> profiles = {400, 1000, 2000, 4000}, fractions = {0.0, 0.2, 0.5, 0.8}, ppms = {200},
                        seeds = {1}, turnsList, startAngles = {0.0}, outliers = {0.0},
                        dropouts = {sc::Options().dropoutFraction}, dropFractions = {0.0};
    double overlap = 0.05;
    bool landscape = false, plain = false;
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
        else if (a == "--dropouts" && hasValue)
            dropouts = NumberList(argv[++i]);
        else if (a == "--drop-fractions" && hasValue)
            dropFractions = NumberList(argv[++i]);
        else if (a == "--plain")
            plain = true;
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
        std::fprintf(g_Out, "profiles points  turns  per-turn   frac  start     ppm outlier%% dropout%% drop%% seed"
                            "   before  adjust    after%s  err(mm)   time\n",
                     plain ? "   plain p-after" : "");
    bool ok = true;
    for (double p : profiles)
        for (double s : seeds)
            for (double e : ppms)
                for (double start : startAngles)
                    for (double out : outliers)
                        for (double dropout : dropouts)
                            for (double drop : dropFractions) {
                                std::vector<Shape> shapes;
                                const uint32_t n = static_cast<uint32_t>(p);
                                const auto seed = static_cast<uint64_t>(s);
                                if (!turnsList.empty()) {
                                    for (double t : turnsList)
                                        shapes.push_back({n, -1.0, t, e, seed, start, out, dropout, drop});
                                } else {
                                    for (double f : fractions) {
                                        const double perTurn = std::floor(n / (1.0 + overlap)) + f;
                                        shapes.push_back({n, f, n / perTurn, e, seed, start, out, dropout, drop});
                                    }
                                }
                                for (const Shape& shape : shapes)
                                    ok = Run(shape, base, plain, landscape, lo, hi, step) && ok;
                            }
    return ok ? 0 : 1;
}
