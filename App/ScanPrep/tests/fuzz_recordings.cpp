// Fuzz target: the laser and gear loaders and the analysis on arbitrary recording files, at
// whatever size the file holds (ScanPrepFuzzScanRoad goes on to the point matrix and filters).
#include "ScanPrep/Analysis.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "SynthCapture/SynthCapture.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Text.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One temporary file serves all inputs. It stays empty when setup failed, and each input is then
// skipped.
std::string g_Path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The loaders print a line per fault; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    char name[] = "/tmp/scanprep-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
        // Only the name is needed, since each input opens the file again by path.
        close(fd);
        g_Path = name;
    }
    // Registered after g_Path was constructed, so it runs before that string is destroyed.
    std::atexit([] {
        if (!g_Path.empty())
            unlink(g_Path.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_Path.empty())
        return 0;
    // Opening with "wb" truncates the file, so no bytes of a longer earlier input remain behind a
    // shorter one.
    FILE* f = std::fopen(g_Path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    // Closing flushes the bytes; the loaders open the file by its path and would otherwise miss
    // them.
    std::fclose(f);
    const std::wstring path = platform::Utf8ToWide(g_Path);
    InitProgress(0);
    BeginSubSteps(7, 0);
    MemBlockDesc laser, gear;
    uint32_t count = 0, recordSize = 0, positions = 0;
    bool hasGear = false;
    // The same bytes go to both loaders, so an input can reach either analysis without a selector.
    // A rejected laser recording does not keep the gear loader from running.
    if (LoadLaserBinary(path, laser, count, recordSize)) {
        LaserAnalysis analysis;
        AnalyzeLaserProfiles(laser, recordSize, count, analysis);
    }
    if (LoadGearBinary(path, gear, positions, hasGear) && hasGear) {
        HeadMotion motion;
        // A fixed profile period is passed, so this analysis does not depend on a usable laser
        // result.
        AnalyzeGearData(gear, positions, 100.0, motion);
    }
    return 0;
}

// Builds four valid recordings, laser and gear, each in a tagged and a raw form, so that mutation
// starts from files with the expected layout.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    namespace sc = synthcapture;
    sc::SectorData s;
    s.startTime = 100;
    s.endTime = 140;
    s.dirStep16 = 16;
    s.distance = {256, 300, 512, 768};
    s.echo = {1, 2, 3, 4};
    sc::TelegramData t;
    t.profiles = {{s}};
    std::vector<uint8_t> records, one;
    for (int i = 0; i < 4; ++i) {
        // Each profile starts where the one before ended: 100 to 140, 140 to 180, 180 to 220 and
        // 220 to 260.
        t.profiles[0][0].startTime = static_cast<uint16_t>(100 + 40 * i);
        t.profiles[0][0].endTime = static_cast<uint16_t>(140 + 40 * i);
        sc::EncodeTelegram(t, one);
        records.insert(records.end(), one.begin(), one.end());
    }
    sc::TaggedEntry data, countEntry, sizeEntry;
    data.tag = 1;
    data.isData = true;
    data.data = records;
    countEntry.tag = 3;
    countEntry.value = 4;
    sizeEntry.tag = 4;
    // Only the times differ between the telegrams, so the size of the last one holds for all four.
    sizeEntry.value = static_cast<uint32_t>(one.size());
    seeds.push_back(sc::BuildTaggedFile({countEntry, data, sizeEntry}, false));
    // The raw form starts with the record size, low byte first. Only that byte is filled, so a
    // telegram must stay below 256 bytes.
    std::vector<uint8_t> raw = {static_cast<uint8_t>(one.size()), 0, 0, 0};
    raw.insert(raw.end(), records.begin(), records.end());
    seeds.push_back(raw);
    std::vector<sc::GearSample> gear;
    for (uint32_t i = 0; i < 12; ++i)
        gear.push_back({65500 + 10 * i, 0.3 * i});
    // Sample 4 already has 65540, past the 16-bit range; sample 5 gets 3 in place of 65550, which
    // breaks the even steps of 10.
    gear[5].timer = 3;
    std::vector<uint8_t> rawGear = {12, 0, 0, 0};
    const auto g = sc::EncodeGearRecords(gear);
    rawGear.insert(rawGear.end(), g.begin(), g.end());
    seeds.push_back(rawGear);
    // The entries are reused with the gear tags, and the data now comes before the count.
    data.tag = 2;
    data.data = g;
    countEntry.tag = 5;
    countEntry.value = 12;
    sizeEntry.tag = 6;
    sizeEntry.value = 12;
    seeds.push_back(sc::BuildTaggedFile({data, countEntry, sizeEntry}, true));
}
