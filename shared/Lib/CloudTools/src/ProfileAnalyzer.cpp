/*
 * Turns a scanner telegram into sectors of points and works out when the scan passed direction 0.
 * Parse copies the bytes and walks them once with a cursor that refuses to read past the end, bits
 * of the format word deciding whether a field is consumed or left at 0. The timing methods use
 * only the sectors of the last successful walk, so ZeroCrossingTime gives 65535 after a failed
 * one.
 */
#include "ProfileAnalyzer.h"

namespace {

// Bounds-checked reader of big-endian words.
class WordReader {
public:
    WordReader(const uint8_t* data, size_t length) : m_Data(data), m_Length(length) {}
    bool Word(uint16_t& out)
    {
        // The second test matters because the subtraction is unsigned: a cursor beyond the end
        // would wrap it to a huge value and pass the first.
        if (m_Length - m_At < 2 || m_At > m_Length)
            return false;
        out = uint16_t((m_Data[m_At] << 8) | m_Data[m_At + 1]);
        m_At += 2;
        return true;
    }
    // Reads a word when the bit is set; an absent field reads as 0.
    bool Field(bool present, uint16_t& out)
    {
        out = 0;
        return !present || Word(out);
    }
    bool Bytes(size_t n, const uint8_t*& out)
    {
        if (m_At > m_Length || m_Length - m_At < n)
            return false;
        out = m_Data + m_At;
        m_At += n;
        return true;
    }
    bool AtEnd() const { return m_At == m_Length; }
    void Seek(size_t at) { m_At = at; }

private:
    const uint8_t* m_Data;
    size_t m_Length;
    size_t m_At = 0;
};

constexpr uint16_t kFullTurn16 = 5760;  // 360 degrees in sixteenths

}  // namespace

bool ProfileAnalyzer::Parse(const uint8_t* data, size_t length)
{
    m_Sectors.clear();
    m_Telegram.clear();
    m_Format = m_Header[0] = m_Header[1] = 0;
    m_SectorCount = 0;
    m_TrailerHigh = m_TrailerLow = 0;
    if (!data || length <= 5 || data[0] != 0x83 || data[1] != 0x01)
        return false;
    m_Telegram.assign(data, data + length);
    WordReader in(m_Telegram.data(), m_Telegram.size());
    in.Seek(2);
    uint16_t counts = 0;
    if (!in.Word(m_Format) || !in.Word(counts))
        return false;
    const uint16_t f = m_Format;
    auto bit = [f](int b) { return (f >> b) & 1; };
    // A point that carries none of distance, direction and echo holds nothing to read: such a
    // telegram is not accepted (its point counts could ask for any amount of memory).
    const bool pointFields = bit(8) || bit(9) || bit(10);
    m_SectorCount = uint8_t(counts & 0xFF);  // the profile count (high byte) is not used
    // Unused fields are still read, since each one present moves the cursor on to the next.
    uint16_t skipped = 0;
    if (!in.Field(bit(0), m_Header[0]) || !in.Field(bit(1), m_Header[1]) || !in.Field(bit(2), skipped))
        return false;
    // Filled locally and swapped in at the very end, so a failure halfway leaves m_Sectors empty,
    // though the format and header words may already be set.
    std::vector<Sector> sectors(m_SectorCount);
    for (Sector& s : sectors) {
        if (!in.Field(bit(3), s.sectorWord) || !in.Field(bit(4), s.directionStep) ||
            !in.Field(bit(5), s.pointCount) || !in.Field(bit(6), s.startTime) || !in.Field(bit(7), s.startDirection))
            return false;
        if (s.pointCount && !pointFields)
            return false;
        s.points.resize(s.pointCount);
        for (uint32_t j = 0; j < s.pointCount; ++j) {
            Point& p = s.points[j];
            if (!in.Field(bit(8), p.distance) || !in.Field(bit(9), p.direction) || !in.Field(bit(10), p.echo))
                return false;
            // With a start of 100 and a step of 8, point 3 gets 3 * 8 + 100 = 124.
            if (!bit(9))
                p.direction = uint16_t(j * s.directionStep + s.startDirection);
        }
        if (!in.Field(bit(11), s.endTime) || !in.Field(bit(12), skipped))
            return false;
        s.endDirection = s.points.empty() ? s.startDirection : s.points.back().direction;
    }
    if (bit(13)) {
        const uint8_t* trailer = nullptr;
        if (!in.Bytes(4, trailer))
            return false;
        // A last byte of 0x5A gives 5 and 10.
        m_TrailerHigh = uint8_t(trailer[3] >> 4);
        m_TrailerLow = uint8_t(trailer[3] & 0x0F);
    }
    if (!in.AtEnd())
        return false;
    m_Sectors.swap(sectors);
    return true;
}

double ProfileAnalyzer::SectorSpeed(const Sector& s)
{
    int32_t time = int32_t(uint16_t(s.endTime - s.startTime));
    if (s.endTime < s.startTime)
        time -= 1;
    int32_t direction = int32_t(uint16_t(s.endDirection - s.startDirection));
    // Directions wrap at 5760, not at 65536, so the 16-bit difference does not serve here: from
    // 5700 to 60 is 60 - 5700 + 5760 = 120 steps.
    if (s.endDirection < s.startDirection)
        direction = int32_t(s.endDirection) - int32_t(s.startDirection) + kFullTurn16;
    if (direction == 0)
        return 0.0;
    return double(time) / double(direction);
}

uint16_t ProfileAnalyzer::ZeroCrossingTime() const
{
    for (const Sector& s : m_Sectors) {
        if (s.startDirection == 0)
            return s.startTime;
        if (s.endDirection < s.startDirection) {
            const double speed = SectorSpeed(s);
            if (speed == 0.0)
                return 0xFFFF;
            // Interpolates from the sector's start: 5700 at time 1000 with 0.1 ms per step leaves
            // 60 steps to go, giving 1006.
            const double t = s.startTime + (kFullTurn16 - double(s.startDirection)) * speed;
            // Back to the 16-bit timer, fractions dropped: 65541 becomes 5.
            const int64_t wrapped = int64_t(t) % 65536;
            return uint16_t(wrapped < 0 ? wrapped + 65536 : wrapped);
        }
    }
    return 0xFFFF;
}
