// Fuzz target: the laser profile telegram parser on arbitrary records.
#include "ScanPrep/LaserProfile.h"

#include "SynthCapture/SynthCapture.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept between inputs, so each record is parsed into an object that an earlier one may have
    // filled.
    static LaserProfileLDOEM1000 profile;
    // The first byte also sets the running time, from 0 to 76500 in steps of 300, so values beyond
    // 16 bits occur.
    double running = size ? data[0] * 300.0 : 0.0;
    if (profile.ParseRecord(data, size, running)) {
        profile.GetMeanTimeStep();
        profile.GetMinDistance();
        profile.RemoveSpikes();
    }
    return 0;
}

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    namespace sc = synthcapture;
    for (uint16_t format : {uint16_t(sc::DefaultFormat), uint16_t(0x3FFF), uint16_t(0x0F60), uint16_t(0x09D0)}) {
        sc::TelegramData t;
        t.format = format;
        sc::SectorData s;
        // The end lies past the 16-bit wrap: 65536 + 6 - 65530 makes 12 ticks.
        s.startTime = 65530;
        s.endTime = 6;
        s.dirStep16 = 16;
        s.distance = {256, 0, 512, 768};
        s.direction = {0, 16, 32, 48};
        s.echo = {1, 2, 3, 4};
        t.profiles = {{s}};
        // Only formats that carry a point count get several sectors.
        if (format & sc::FmtPointCount)
            t.profiles = {{s, s}, {s, s}};
        std::vector<uint8_t> out;
        if (sc::EncodeTelegram(t, out))
            seeds.push_back(out);
    }
}
