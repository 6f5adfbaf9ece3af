// Fuzz target: the toolkit's rebuilding of a cloud from raw recordings (CRebuilding, as
// CloudTools_Rebuilding runs it): gear positions, synchronisation, the point pass, and the
// target cloud written through a format module (native, PLY or ASCII).
//
// An input holds one capture and the settings that come with it:
//   byte 0        bit 0: with gear data; bit 1: the records handed over in memory blocks
//                 (the record size is the raw file's first word); bits 2-3: the target
//                 format (0 native, 1 PLY, 2 ASCII, 3 native)
//   6 bytes       u16 LE echo low, echo high (0: the defaults) and profiles per turn (without
//                 gear data; 0 reads as 120)
//   u32 LE n, n bytes   the raw laser recording (n cut to what the input holds)
//   the rest      the raw gear recording (with bit 0)
//
// The format modules are loaded once and kept (RTLD_NODELETE): the rebuilding binds and
// releases one per run, and libFuzzer's coverage scan faults on an instrumented module that
// was unloaded.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "CloudTools/CloudToolsInterface.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"
#include "Rebuilding.h"
#include "SynthCapture/SynthCapture.h"

namespace {

std::string g_Folder;

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

uint32_t Take(const uint8_t* data, size_t size, size_t& at, int bytes)
{
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k)
        v |= uint32_t(at < size ? data[at++] : 0) << (8 * k);
    return v;
}

// The raw recording as a block of records and its record size (its first word).
bool ToBlock(const uint8_t* data, size_t size, MemBlockDesc& block, uint32_t& recordSize)
{
    if (size < 4)
        return false;
    std::memcpy(&recordSize, data, 4);
    return block.Create(data + 4, static_cast<int64_t>(size - 4));
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string modules = platform::ProgramFolderUtf8();
    for (const char* name : {"CloudFormat_TPC.so", "CloudFormat_PLY.so", "CloudFormat_ASC.so"}) {
        const std::string path = modules + "/" + name;
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
            std::fprintf(stderr, "fuzz_rebuilding: %s not loadable: the runs with that target fail early\n",
                         path.c_str());
    }
    char folder[] = "/tmp/cloudtools-rebuild-fuzz-XXXXXX";
    if (!mkdtemp(folder))
        return 0;
    g_Folder = folder;
    std::atexit([] {
        for (const char* name : {"laser.bin", "gear.bin", "t.tpc", "t.ply", "t.asc"})
            unlink((g_Folder + "/" + name).c_str());
        rmdir(g_Folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_Folder.empty() || size == 0)
        return 0;
    size_t at = 0;
    const uint8_t flags = static_cast<uint8_t>(Take(data, size, at, 1));
    const bool withGear = flags & 1;
    const bool inMemory = flags & 2;
    static const char* const targets[] = {"t.tpc", "t.ply", "t.asc", "t.tpc"};
    const std::string target = g_Folder + "/" + targets[(flags >> 2) & 3];
    const uint16_t echoLow = static_cast<uint16_t>(Take(data, size, at, 2));
    const uint16_t echoHigh = static_cast<uint16_t>(Take(data, size, at, 2));
    const uint16_t perTurn = static_cast<uint16_t>(Take(data, size, at, 2));
    const uint32_t claimed = Take(data, size, at, 4);
    const size_t laserSize = std::min<size_t>(claimed, size - std::min(at, size));
    const uint8_t* laser = data + std::min(at, size);
    const uint8_t* gear = laser + laserSize;
    const size_t gearSize = size - std::min(at, size) - laserSize;

    const std::string laserPath = g_Folder + "/laser.bin", gearPath = g_Folder + "/gear.bin";
    const std::wstring laserName = platform::Utf8ToWide(laserPath), gearName = platform::Utf8ToWide(gearPath);
    const std::wstring targetName = platform::Utf8ToWide(target);
    const wchar_t* laserNames[1] = {laserName.c_str()};
    const wchar_t* gearNames[1] = {gearName.c_str()};
    MemBlockDesc laserBlock, gearBlock;
    MemBlockDesc* laserBlocks[1] = {&laserBlock};
    MemBlockDesc* gearBlocks[1] = {&gearBlock};

    RebuildingParameters p{};
    p.targetKind = 1;
    p.target.fileName = targetName.c_str();
    p.openMode = 1;
    p.sourceCount = 1;
    p.echoLow = echoLow;
    p.echoHigh = echoHigh;
    p.noGear = withGear ? 0 : 1;
    p.profilesPerTurn = perTurn ? perTurn : 120;
    p.angleLimit = 360;
    p.position[0] = 12.5;
    p.position[2] = 215;
    p.zeroView[0] = 1;
    p.zeroUp[2] = 1;
    if (inMemory) {
        p.sourceKind = 2;
        // The parameters are packed: the record sizes go through aligned copies.
        uint32_t laserRecordSize = 0, gearRecordSize = 0;
        if (!ToBlock(laser, laserSize, laserBlock, laserRecordSize))
            return 0;
        if (withGear && !ToBlock(gear, gearSize, gearBlock, gearRecordSize))
            return 0;
        p.laserRecordSize = laserRecordSize;
        p.gearRecordSize = gearRecordSize;
        p.laser.blocks = laserBlocks;
        p.gear.blocks = withGear ? gearBlocks : nullptr;
    } else {
        p.sourceKind = 1;
        if (!WriteFile(laserPath, laser, laserSize) || (withGear && !WriteFile(gearPath, gear, gearSize)))
            return 0;
        p.laser.fileNames = laserNames;
        p.gear.fileNames = withGear ? gearNames : nullptr;
    }

    CRebuilding rebuilding(platform::WindowHandle(0));
    if (rebuilding.TakeParameters(p) && rebuilding.Start()) {
        while (!rebuilding.IsIdle())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        uint8_t grid[kRebuildGridBlockSize];
        CloudArea area;
        rebuilding.Result(grid, &area);
    }
    unlink(target.c_str());
    return 0;
}

// Small captures of the simulated room (glitches and noise as the simulation makes them by
// default), rebuilt with and without gear data, from files and from memory, into each format.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    char folder[] = "/tmp/cloudtools-rebuild-seeds-XXXXXX";
    if (!mkdtemp(folder))
        return;
    const std::string dir = folder;
    namespace sc = synthcapture;
    struct Variant {
        uint8_t flags;
        uint32_t profiles;
        uint16_t dirStep16, perTurn;
    } variants[] = {{1, 48, 320, 0}, {1 | 2 | 4, 40, 400, 0}, {0 | 8, 60, 480, 40}, {2 | 4, 36, 360, 30}};
    int k = 0;
    for (const Variant& v : variants) {
        sc::Options o;
        o.seed = 21 + k;
        o.profiles = v.profiles;
        o.dirStep16 = v.dirStep16;
        o.writeTagged = false;
        o.duplicateProfiles = {5};
        sc::Result r;
        std::string error;
        if (!sc::WriteCapture(o, dir, "s" + std::to_string(k++), r, error))
            continue;
        const std::vector<uint8_t> laser = FileBytes(r.laserRaw);
        const std::vector<uint8_t> gear = FileBytes(r.gearRaw);
        std::vector<uint8_t> seed = {v.flags, 70, 0, 0xBC, 0x02, static_cast<uint8_t>(v.perTurn),
                                     static_cast<uint8_t>(v.perTurn >> 8)};
        const uint32_t n = static_cast<uint32_t>(laser.size());
        for (int b = 0; b < 4; ++b)
            seed.push_back(static_cast<uint8_t>(n >> (8 * b)));
        seed.insert(seed.end(), laser.begin(), laser.end());
        if (v.flags & 1)
            seed.insert(seed.end(), gear.begin(), gear.end());
        seeds.push_back(seed);
        for (const std::string* f : {&r.laserRaw, &r.gearRaw, &r.calibration, &r.scene})
            unlink(f->c_str());
    }
    rmdir(dir.c_str());
}
