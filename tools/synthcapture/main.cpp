// synthcapture: writes a synthetic capture of the laser scanner (recordings, calibration file,
// scene description) for tests, the demo and the benchmarks.
#include "SynthCapture/SynthCapture.h"

#include "Platform/Folders.h"

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The text goes to standard output in every case, even after a bad argument, whose own message
// goes to standard error. It is a printf format string, so a literal percent sign has to be
// doubled, as in the range-outliers line. Nothing ties it to the chain of comparisons in main: an
// option added there has to be added here by hand.
void Usage()
{
    std::printf(
        "usage: synthcapture --out FOLDER [options]   (the folder is created when missing)\n"
        "  --prefix NAME          file name prefix (default \"synth\")\n"
        "  --size small|full      small test capture (default) or about 2,000 x 2,881 points\n"
        "  --seed N               noise seed (default 1)\n"
        "  --profiles N           laser profiles\n"
        "  --step16 N             direction step in sixteenths of a degree (32: 181 points)\n"
        "  --sectors N            sectors per profile telegram\n"
        "  --hz F                 profiles per second\n"
        "  --turns F              head turns during the scan (default 1.05)\n"
        "  --start-angle F        head angle at the start, degrees\n"
        "  --speed-error-ppm F    gear poll interval longer than the profile period by F ppm\n"
        "  --gear-clock-ppm F     gear timer fast by F ppm\n"
        "  --range-noise F        range noise in mm (sigma)\n"
        "  --gear-noise F         gear angle noise in degrees (sigma)\n"
        "  --dropout F            fraction of points without echo\n"
        "  --range-outliers F     fraction of the ranges doubled or halved (0.0001: 0.01 %%)\n"
        "  --timer-start N        laser timer at the first profile, ms\n"
        "  --format HEX           telegram profile format bits (default 0x3DFF)\n"
        "  --padding N            zero bytes after each telegram\n"
        "  --drop I,J,...         profiles not recorded\n"
        "  --duplicate I,J,...    profiles recorded twice\n"
        "  --corrupt I,J,...      profiles with impossible point timing\n"
        "  --drop-fraction F      fraction of the profiles not recorded, at random (0.5: half)\n"
        "  --gear-outliers N      gear angles 15 to 30 degrees off\n"
        "  --no-glitches          no gear timer glitches\n"
        "  --no-boxes             an empty room (no depth steps)\n"
        "  --table-first          laser entry table before its data (gear the other way)\n"
        "  --no-tagged --no-raw --no-calib --no-scene   leave those files out\n"
        "  --camera               also the camera head's tiles of the room and their project (.tpp)\n"
        "  --camera-width N       width of a camera tile in pixels (default 640; height 3/4)\n"
        "  --camera-pans P,Q,...  camera tiles at these pans instead of the 22 covering tiles\n"
        "  --camera-tilt F        tilt of those tiles (default 0)\n"
        "  --camera-fov F         their field of view across, degrees (default 90)\n"
        "  --camera-error I,P,T   tile I shot P degrees in pan and T in tilt off its recorded direction\n"
        "  --camera-lens          tiles carry a rectilinear lens model in the project\n"
        "  --texture              surfaces carry a pattern of cells (corners to match)\n"
        "timer and timestamp glitches (none by default):\n"
        "  --gear-step-back N,MS  N adjacent gear timers from the middle of the recording on\n"
        "                         stepped back by MS ms (2,300: two; many: a timer that jumped back)\n"
        "  --gear-doubled         every gear packet recorded twice\n"
        "  --gear-angle I,VALUE   gear sample I carries the angle VALUE (1e300, nan, inf, ...)\n"
        "  --repeat-times N       laser profiles N, 2N, ... carry the times of the profile before\n"
        "                         (2: every other profile, 1: all profiles the first one's times)\n");
}

// "N,M" of two whole numbers.
bool ParsePair(const char* text, uint32_t& first, uint32_t& second)
{
    char* end = nullptr;
    const unsigned long a = std::strtoul(text, &end, 10);
    // No digits leave end at text, so ",300" is refused here. For "2,300" strtoul stops at the
    // comma with a = 2, and the second number is read from "300".
    if (end == text || *end != ',')
        return false;
    const char* rest = end + 1;
    const unsigned long b = std::strtoul(rest, &end, 10);
    // Text left after the second number refuses the pair, so "2,300ms" fails. The upper bounds
    // matter where unsigned long has 64 bits: without them the casts below would cut off the high
    // bits.
    if (end == rest || *end || a > 0xFFFFFFFFul || b > 0xFFFFFFFFul)
        return false;
    // Both outputs are written only after every check has passed, so a refused pair leaves the
    // caller's values as they were.
    first = static_cast<uint32_t>(a);
    second = static_cast<uint32_t>(b);
    return true;
}

// "I,VALUE": a sample index and any value strtod reads, NaN and infinity included.
bool ParseIndexValue(const char* text, int64_t& index, double& value)
{
    char* end = nullptr;
    const unsigned long long i = std::strtoull(text, &end, 10);
    // The limit of 1,000,000,000 also catches "-1", which strtoull wraps to a huge unsigned
    // number. The index value that means "none" can therefore not be given this way.
    if (end == text || *end != ',' || i > 1000000000ull)
        return false;
    const char* rest = end + 1;
    // Written before the check that follows, so value may have changed when the function returns
    // false; index has not. A number too large for a double, such as 1e999, comes back as infinity
    // and is accepted.
    value = std::strtod(rest, &end);
    if (end == rest || *end)
        return false;
    index = static_cast<int64_t>(i);
    return true;
}

// Reads whole numbers separated by commas. The list is emptied first, so a repeated option
// replaces the earlier list and does not add to it. Empty text gives an empty list and true. After
// a failure, out holds the numbers read before the bad place.
bool ParseList(const char* text, std::vector<uint32_t>& out)
{
    out.clear();
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        // Refuses an empty item: in "3,,7" the second pass starts at a comma and reads no digits.
        // Without this test the gap would enter the list as profile 0.
        if (end == p)
            return false;
        out.push_back(static_cast<uint32_t>(v));
        p = end;
        // One comma is skipped and the end of the text ends the loop, so "3,7," gives the same
        // list as "3,7". Any other character after a number, as in "3;7", refuses the text.
        if (*p == ',')
            ++p;
        else if (*p)
            return false;
    }
    return true;
}

// Works like ParseList but for finite floating-point numbers, and with one more rule: at least one
// number is required.
bool ParseNumbers(const char* text, std::vector<double>& out)
{
    out.clear();
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        // strtod also accepts "nan" and "inf" and turns an overflow into infinity; none of these
        // may reach the pans or the tile errors.
        if (end == p || !std::isfinite(v))
            return false;
        out.push_back(v);
        p = end;
        if (*p == ',')
            ++p;
        else if (*p)
            return false;
    }
    // An empty cameraPans is also the state when the option was never given, so an empty argument
    // is refused and not passed on as if it were a list.
    return !out.empty();
}

}  // namespace

// Exit codes: 0 for a written capture or the help text, 1 when the folder or the capture fails, 2
// for bad or missing arguments. Options take effect from left to right, so the last of two equal
// settings wins.
int main(int argc, char** argv)
{
    synthcapture::Options o;
    std::string out, prefix = "synth";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches no branch and ends up as a bad
        // argument.
        const bool hasValue = i + 1 < argc;
        // Each call moves i on to the next argument, so a branch may call value or number once
        // only, and only after hasValue was tested. The text is taken as it is, which lets
        // negative numbers such as "-30" through.
        auto value = [&]() { return argv[++i]; };
        auto number = [&]() { return std::strtod(value(), nullptr); };
        bool ok = true;
        if (a == "--out" && hasValue)
            out = value();
        else if (a == "--prefix" && hasValue)
            prefix = value();
        else if (a == "--size" && hasValue) {
            // The full size is applied at this point of the command line and overwrites what
            // SetFullSize sets. A different profile count, for example, has to follow "--size
            // full" to survive.
            const std::string s = value();
            if (s == "full")
                synthcapture::SetFullSize(o);
            else
                ok = s == "small";
        } else if (a == "--seed" && hasValue)
            o.seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--profiles" && hasValue)
            o.profiles = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--step16" && hasValue)
            o.dirStep16 = static_cast<uint16_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--sectors" && hasValue)
            o.sectors = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--hz" && hasValue)
            o.scannerHz = number();
        else if (a == "--turns" && hasValue)
            o.turns = number();
        else if (a == "--start-angle" && hasValue)
            o.startAngle = number();
        else if (a == "--speed-error-ppm" && hasValue)
            o.speedErrorPpm = number();
        else if (a == "--gear-clock-ppm" && hasValue)
            o.gearClockPpm = number();
        else if (a == "--range-noise" && hasValue)
            o.rangeNoiseMm = number();
        else if (a == "--gear-noise" && hasValue)
            o.gearNoiseDeg = number();
        else if (a == "--dropout" && hasValue)
            o.dropoutFraction = number();
        else if (a == "--range-outliers" && hasValue)
            o.rangeOutlierFraction = number();
        else if (a == "--timer-start" && hasValue)
            o.laserTimerStart = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--format" && hasValue)
            o.format = static_cast<uint16_t>(std::strtoul(value(), nullptr, 16));
        else if (a == "--padding" && hasValue)
            o.recordPadding = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--drop" && hasValue)
            ok = ParseList(value(), o.dropProfiles);
        else if (a == "--duplicate" && hasValue)
            ok = ParseList(value(), o.duplicateProfiles);
        else if (a == "--corrupt" && hasValue)
            ok = ParseList(value(), o.corruptProfiles);
        // Profiles lost at random.
        else if (a == "--drop-fraction" && hasValue)
            o.profileDropFraction = number();
        else if (a == "--gear-outliers" && hasValue)
            o.gearOutliers = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--no-glitches")
            o.gearGlitches = false;
        else if (a == "--no-boxes")
            o.boxes = false;
        else if (a == "--table-first")
            o.tableFirst = true;
        else if (a == "--no-tagged")
            o.writeTagged = false;
        else if (a == "--no-raw")
            o.writeRaw = false;
        else if (a == "--no-calib")
            o.writeCalibration = false;
        else if (a == "--no-scene")
            o.writeScene = false;
        else if (a == "--camera")
            o.camera = true;
        else if (a == "--camera-width" && hasValue)
            o.cameraWidth = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--camera-pans" && hasValue)
            ok = ParseNumbers(value(), o.cameraPans);
        else if (a == "--camera-tilt" && hasValue)
            o.cameraTilt = number();
        else if (a == "--camera-fov" && hasValue)
            o.cameraFov = number();
        else if (a == "--camera-error" && hasValue) {
            std::vector<double> e;
            // The order of the tests matters: e[0] may be read only once three numbers are known
            // to be there. The range keeps the cast to int32_t valid and shuts out negative
            // indices, as -1 stands for no tile. "3,0.5,-0.2" gives tile 3, 0.5 degrees in pan and
            // -0.2 in tilt.
            ok = ParseNumbers(value(), e) && e.size() == 3 && e[0] >= 0 && e[0] < 1e6;
            if (ok) {
                o.errorTile = static_cast<int32_t>(e[0]);
                o.errorPan = e[1];
                o.errorTilt = e[2];
            }
        } else if (a == "--camera-lens")
            o.cameraLens = true;
        else if (a == "--texture")
            o.texture = true;
        // Timer and timestamp glitches.
        else if (a == "--gear-step-back" && hasValue)
            ok = ParsePair(value(), o.gearStepBackCount, o.gearStepBackMs);
        else if (a == "--gear-doubled")
            o.gearDoubled = true;
        else if (a == "--gear-angle" && hasValue)
            ok = ParseIndexValue(value(), o.gearAngleIndex, o.gearAngleValue);
        else if (a == "--repeat-times" && hasValue)
            o.repeatTimesEvery = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (a == "--help" || a == "-h") {
            // Ends the program at once: later arguments are not looked at, and no output folder is
            // needed.
            Usage();
            return 0;
        } else
            ok = false;
        if (!ok) {
            // The message names the option, not its value: "--drop 3,x" is reported as "--drop",
            // since a was copied before value moved i.
            std::fprintf(stderr, "synthcapture: bad argument %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    // Checked after the loop because --out may stand anywhere among the arguments.
    if (out.empty()) {
        Usage();
        return 2;
    }
    // Cleared so that an error number left by an earlier call is not reported as the reason if
    // CreateFolders fails without setting one.
    errno = 0;
    if (!platform::CreateFolders(out)) {
        // Copied at once, before the calls that build and print the message can change errno. A
        // value of 0 selects the text about a file being in the way.
        const int error = errno;
        std::fprintf(stderr, "synthcapture: cannot create the folder %s: %s\n", out.c_str(),
                     error ? std::strerror(error) : "a file of that name is in the way");
        return 1;
    }
    synthcapture::Result r;
    std::string error;
    if (!synthcapture::WriteCapture(o, out, prefix, r, error)) {
        std::fprintf(stderr, "synthcapture: %s\n", error.c_str());
        return 1;
    }
    // Paths left empty in the result print nothing, so the list shows just the files the result
    // names. The first column is 12 characters wide, enough for "calibration".
    auto line = [](const char* what, const std::string& path) {
        if (!path.empty())
            std::printf("%-12s %s\n", what, path.c_str());
    };
    line("laser", r.laserTagged);
    line("gear", r.gearTagged);
    line("laser raw", r.laserRaw);
    line("gear raw", r.gearRaw);
    line("calibration", r.calibration);
    line("scene", r.scene);
    line("project", r.project);
    line("camera", r.camera);
    // The height is worked out from the option, not read from the tiles. Multiplying before
    // dividing keeps the whole-number result right: 640 x 3 / 4 = 480, while 3 / 4 on its own
    // would be 0.
    if (!r.cameraTiles.empty())
        std::printf("%zu camera tiles of %u x %u pixels\n", r.cameraTiles.size(), o.cameraWidth,
                    o.cameraWidth * 3 / 4);
    // The bracket opened here stays open for the optional outlier count and is closed further
    // down. The casts make the 64-bit counts match %llu on platforms where uint64_t is unsigned
    // long.
    std::printf("%u laser records of %u bytes, %u gear samples, %llu points (%llu valid", r.laserRecords, r.recordSize,
                r.gearSamples, static_cast<unsigned long long>(r.points),
                static_cast<unsigned long long>(r.validPoints));
    // Depends on the requested fraction, not on the count, so a run that asked for outliers but
    // got none still reports 0.
    if (o.rangeOutlierFraction > 0.0)
        std::printf(", %llu of them doubled or halved", static_cast<unsigned long long>(r.rangeOutliers));
    std::printf(")\n");
    // Depends on the count, so it covers profiles named with --drop as well as those lost at
    // random.
    if (r.profilesDropped > 0)
        std::printf("%u profiles not recorded\n", r.profilesDropped);
    return 0;
}
