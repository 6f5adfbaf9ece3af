// ProfileAnalyzer: the rebuilding's parser of one get-profile answer telegram of the laser
// scanner (big-endian 16-bit words: answer code 0x8301, the profile format word whose bits say
// which fields follow, the profile and sector counts, then the fields). It reads only the
// first profile, bounds-checks every field against the telegram's length and keeps the raw
// values. A telegram parses only when its fields end exactly at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ProfileAnalyzer {
public:
    struct Point {
        uint16_t distance;   // 1/256 m
        uint16_t direction;  // 1/16 degree; derived from the step when the telegram has none
        uint16_t echo;
    };
    struct Sector {
        uint16_t sectorWord = 0;
        uint16_t directionStep = 0;
        uint16_t pointCount = 0;
        uint16_t startTime = 0;       // 16-bit millisecond timer
        uint16_t startDirection = 0;  // 1/16 degree
        uint16_t endTime = 0;
        uint16_t endDirection = 0;    // the direction of the last point (the start without points)
        std::vector<Point> points;
    };

    // Parses a telegram; false (and no sectors) when it is not one.
    bool Parse(const uint8_t* data, size_t length);

    // Time per direction step of a sector in ms per 1/16 degree; 0 when its directions do not
    // differ.
    static double SectorSpeed(const Sector& sector);
    // The timer value at which the profile passed direction 0; 65535 when it did not (or its
    // speed is 0).
    uint16_t ZeroCrossingTime() const;

    uint16_t Format() const { return m_Format; }
    uint16_t HeaderWord(int i) const { return m_Header[i & 1]; }
    const std::vector<Sector>& Sectors() const { return m_Sectors; }
    // The two nibbles of the last of the four trailing bytes (high, low).
    uint8_t TrailerHigh() const { return m_TrailerHigh; }
    uint8_t TrailerLow() const { return m_TrailerLow; }

private:
    std::vector<uint8_t> m_Telegram;
    uint16_t m_Format = 0;
    uint16_t m_Header[2] = {0, 0};
    uint8_t m_SectorCount = 0;
    std::vector<Sector> m_Sectors;
    uint8_t m_TrailerHigh = 0;
    uint8_t m_TrailerLow = 0;
};
