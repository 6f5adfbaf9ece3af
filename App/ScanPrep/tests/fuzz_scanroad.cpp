// Fuzz target: the recordings step as the program runs it (LoadScanData: loaders, laser and
// gear analyses, calibration, fine tuning of the head speed, point matrix), then both point
// matrix filters on what it yields, at the sizes the program takes (no bound on profiles or
// points beyond what the files hold). The moving-least-squares filter, which took 80 % of a
// run on a whole matrix (a surface fit per point), works on a window of it (up to 8 columns of
// up to 16 rows, whose inner 4 x 12 points it moves), so the loaders and analyses get the
// executions.
//
// An input holds the files of one capture:
//   byte 0        bit 0: a gear recording follows; bit 1: a calibration file follows;
//                 bits 2-4 and 5-7: where the window lies across the columns and the rows
//                 (0: first, 7: last)
//   u32 LE n, n bytes   the laser recording (n is cut to what the input holds)
//   u32 LE m, m bytes   the gear recording (with bit 0)
//   the rest            the calibration file (with bit 1)
#include "ScanPrep/Filters.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/ScanData.h"
#include "ScanPrep/WorkerPool.h"

#include "SynthCapture/SynthCapture.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Paths {
    std::string folder, laser, gear, calibration;
};

Paths g_Paths;

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// One length-prefixed part of the input.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    void Part(const uint8_t*& part, size_t& length)
    {
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k)
            n |= uint32_t(at < size ? data[at++] : 0) << (8 * k);
        length = std::min<size_t>(n, size - at);
        part = data + at;
        at += length;
    }
};

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The window of the matrix that the moving-least-squares filter works on: up to
// kWindowColumns columns of up to kWindowRows rows, placed by the input's byte 0, as a
// matrix of its own.
constexpr uint32_t kWindowColumns = 8;
constexpr uint32_t kWindowRows = 16;

bool MatrixWindow(const MemBlockDesc& matrix, uint32_t columns, uint32_t rows, uint8_t flags, MemBlockDesc& window,
                  uint32_t& windowColumns, uint32_t& windowRows)
{
    windowColumns = std::min(columns, kWindowColumns);
    windowRows = std::min(rows, kWindowRows);
    const uint64_t firstColumn = uint64_t(columns - windowColumns) * ((flags >> 2) & 7u) / 7u;
    const uint64_t firstRow = uint64_t(rows - windowRows) * (flags >> 5) / 7u;
    std::vector<uint8_t> bytes(size_t(windowColumns) * windowRows * PointRecordSize);
    for (uint32_t c = 0; c < windowColumns; ++c) {
        const int64_t from = int64_t((firstColumn + c) * rows + firstRow);
        if (!matrix.Read(bytes.data() + size_t(c) * windowRows * PointRecordSize, from * PointRecordSize,
                         windowRows * PointRecordSize))
            return false;
    }
    return window.Create(bytes.data(), int64_t(bytes.size()));
}

void PutPart(std::vector<uint8_t>& out, const std::vector<uint8_t>& part)
{
    const uint32_t n = static_cast<uint32_t>(part.size());
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<uint8_t>(n >> (8 * k)));
    out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The steps print a line per message; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    char folder[] = "/tmp/scanprep-road-fuzz-XXXXXX";
    if (!mkdtemp(folder))
        return 0;
    g_Paths.folder = folder;
    g_Paths.laser = g_Paths.folder + "/Laser.bin";
    g_Paths.gear = g_Paths.folder + "/Gear.bin";
    g_Paths.calibration = g_Paths.folder + "/scanner.tmc";
    std::atexit([] {
        for (const std::string* p : {&g_Paths.laser, &g_Paths.gear, &g_Paths.calibration})
            unlink(p->c_str());
        rmdir(g_Paths.folder.c_str());
    });
    // Two workers: the filters run their columns on the pool as in the program, without
    // taking the machine.
    ScanPool().Start(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_Paths.folder.empty() || size == 0)
        return 0;
    const uint8_t flags = data[0];
    Reader in{data, size, 1};
    const uint8_t* part = nullptr;
    size_t length = 0;
    in.Part(part, length);
    if (!WriteFile(g_Paths.laser, part, length))
        return 0;
    std::wstring gear, calibration;
    if (flags & 1) {
        in.Part(part, length);
        if (!WriteFile(g_Paths.gear, part, length))
            return 0;
        gear = platform::Utf8ToWide(g_Paths.gear);
    }
    if (flags & 2) {
        if (!WriteFile(g_Paths.calibration, data + in.at, size - in.at))
            return 0;
        calibration = platform::Utf8ToWide(g_Paths.calibration);
    }

    InitProgress(0);
    SetStepTotal(3);
    MemBlockDesc matrix;
    uint32_t columns = 0, rows = 0;
    double vertical = 0.0, horizontal = 0.0;
    if (LoadScanData(calibration, platform::Utf8ToWide(g_Paths.laser), gear, matrix, columns, rows, vertical,
                     horizontal)) {
        NextStep();
        SaltAndPepperFilter(matrix, columns, rows, 2.0);
        NextStep();
        MemBlockDesc window;
        uint32_t windowColumns = 0, windowRows = 0;
        if (MatrixWindow(matrix, columns, rows, flags, window, windowColumns, windowRows))
            MovingLeastSquaresFilter(window, windowColumns, windowRows);
    }
    matrix.Delete();
    return 0;
}

// Small captures of the simulated room: raw and tagged recordings, with and without gear
// data and calibration, glitches and noise as the simulation makes them by default.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    char folder[] = "/tmp/scanprep-road-seeds-XXXXXX";
    if (!mkdtemp(folder))
        return;
    const std::string dir = folder;
    namespace sc = synthcapture;
    struct Variant {
        uint32_t profiles;
        uint16_t dirStep16;
        double turns;
        bool tagged, withGear, withCalibration;
    } variants[] = {
        {48, 160, 1.15, false, true, true},
        {40, 200, 1.1, true, true, false},
        {30, 240, 1.05, false, false, false},
        {36, 180, 1.2, true, true, true},
    };
    int k = 0;
    for (const Variant& v : variants) {
        sc::Options o;
        o.seed = 11 + k;
        // A fast mirror keeps the few points of a profile less than a millisecond apart (the
        // analysis takes slower profiles for corrupt).
        o.scannerHz = 40.0;
        o.profiles = v.profiles;
        o.dirStep16 = v.dirStep16;
        o.turns = v.turns;
        o.duplicateProfiles = {7};
        o.dropProfiles = {12};
        sc::Result r;
        std::string error;
        const std::string prefix = "s" + std::to_string(k++);
        if (!sc::WriteCapture(o, dir, prefix, r, error))
            continue;
        // Windows at the first columns and rows, in the middle and at the last ones.
        const uint8_t where = static_cast<uint8_t>((k * 3 % 8) << 2 | (k * 5 % 8) << 5);
        std::vector<uint8_t> seed = {static_cast<uint8_t>((v.withGear ? 1 : 0) | (v.withCalibration ? 2 : 0) | where)};
        PutPart(seed, FileBytes(v.tagged ? r.laserTagged : r.laserRaw));
        if (v.withGear)
            PutPart(seed, FileBytes(v.tagged ? r.gearTagged : r.gearRaw));
        if (v.withCalibration) {
            const std::vector<uint8_t> c = FileBytes(r.calibration);
            seed.insert(seed.end(), c.begin(), c.end());
        }
        seeds.push_back(seed);
        for (const std::string* f : {&r.laserTagged, &r.gearTagged, &r.laserRaw, &r.gearRaw, &r.calibration,
                                     &r.scene})
            unlink(f->c_str());
    }
    rmdir(dir.c_str());
}
