#include "ScanPrep/LaserProfile.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

LaserProfile::~LaserProfile()
{
    FreeList(m_pPoints);
    FreeList(m_pSpare);
}

void LaserProfile::FreeList(LaserPoint* list)
{
    while (list) {
        LaserPoint* next = list->next;
        delete list;
        list = next;
    }
}

void LaserProfile::RecyclePoints()
{
    if (m_pLast) {
        m_pLast->next = m_pSpare;
        m_pSpare = m_pPoints;
    }
    m_pPoints = m_pLast = nullptr;
    m_Count = 0;
    m_Duration = 0.0;
    m_StartTime = m_EndTime = -1.0;
}

LaserPoint* LaserProfile::AppendPoint()
{
    LaserPoint* p = m_pSpare;
    if (p)
        m_pSpare = p->next;
    else
        p = new LaserPoint;
    *p = LaserPoint();
    if (m_pLast)
        m_pLast->next = p;
    else
        m_pPoints = p;
    m_pLast = p;
    ++m_Count;
    return p;
}

double LaserProfile::GetMeanTimeStep() const
{
    if (m_Count < 2)
        return 0.0;
    double sum = 0.0;
    for (const LaserPoint* p = m_pPoints; p->next; p = p->next)
        sum += p->next->time - p->time;
    return sum / (m_Count - 1);
}

double LaserProfile::GetMeanDirectionStep() const
{
    if (m_Count < 2)
        return 0.0;
    double sum = 0.0;
    for (const LaserPoint* p = m_pPoints; p->next; p = p->next)
        sum += p->next->direction - p->direction;
    return sum / (m_Count - 1);
}

uint32_t LaserProfile::GetValidPointCount() const
{
    uint32_t n = 0;
    for (const LaserPoint* p = m_pPoints; p; p = p->next)
        n += p->distance > 0.0;
    return n;
}

uint32_t LaserProfile::GetPointCount() const
{
    return m_Count;
}

double LaserProfile::GetMinDistance() const
{
    double m = 10000000.0;
    for (const LaserPoint* p = m_pPoints; p; p = p->next)
        if (p->distance > 0.0 && p->distance < m)
            m = p->distance;
    return m;
}

double LaserProfile::GetMaxDistance() const
{
    double m = 0.0;
    for (const LaserPoint* p = m_pPoints; p; p = p->next)
        m = std::max(m, p->distance);
    return m;
}

double LaserProfile::GetMinRemission() const
{
    if (!m_pPoints)
        return 0.0;
    double m = m_pPoints->remission;
    for (const LaserPoint* p = m_pPoints; p; p = p->next)
        m = std::min(m, p->remission);
    return m;
}

double LaserProfile::GetMaxRemission() const
{
    if (!m_pPoints)
        return 0.0;
    double m = m_pPoints->remission;
    for (const LaserPoint* p = m_pPoints; p; p = p->next)
        m = std::max(m, p->remission);
    return m;
}

void LaserProfile::RemoveSpikes()
{
    double sum = 0.0;
    uint32_t pairs = 0;
    for (const LaserPoint* p = m_pPoints; p && p->next; p = p->next) {
        if (p->distance > 0.0 && p->next->distance > 0.0) {
            sum += std::fabs(p->distance - p->next->distance);
            ++pairs;
        }
    }
    if (pairs < 2)
        return;
    const double limit = 2.0 * sum / pairs;
    // Decide on the unchanged distances first, then clear.
    std::vector<LaserPoint*> marked;
    for (LaserPoint* prev = m_pPoints; prev && prev->next && prev->next->next; prev = prev->next) {
        LaserPoint* p = prev->next;
        LaserPoint* next = p->next;
        if (prev->distance > 0.0 && p->distance > 0.0 && next->distance > 0.0 &&
            std::fabs(prev->distance - p->distance) > limit && std::fabs(p->distance - next->distance) > limit)
            marked.push_back(p);
    }
    for (LaserPoint* p : marked)
        p->distance = 0.0;
}

void LaserProfile::Print() const
{
    for (const LaserPoint* p = m_pPoints; p; p = p->next)
        std::printf("%.02lf\t%.02lf\t%.02lf\n", p->direction, p->distance, p->remission);
}

LaserProfileLDOEM1000::LaserProfileLDOEM1000() : m_Buffer(BufferBytes) {}

LaserProfileLDOEM1000::~LaserProfileLDOEM1000() = default;

bool LaserProfileLDOEM1000::Parse(MemBlockDesc* block, uint64_t offset, uint64_t length, double& runningTime)
{
    RecyclePoints();
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, BufferBytes));
    if (!block || offset > static_cast<uint64_t>(INT64_MAX) ||
        !block->Read(m_Buffer.data(), static_cast<int64_t>(offset), n))
        return false;
    return ParseRecord(m_Buffer.data(), n, runningTime);
}

namespace {

// Big-endian words of one record, every index checked against the record's length.
class WordReader {
public:
    WordReader(const uint8_t* data, uint64_t length) : m_Data(data), m_Words(length / 2) {}
    bool Read(uint64_t index, uint16_t& word) const
    {
        if (index >= m_Words)
            return false;
        word = static_cast<uint16_t>((m_Data[2 * index] << 8) | m_Data[2 * index + 1]);
        return true;
    }

private:
    const uint8_t* m_Data;
    uint64_t m_Words;
};

constexpr uint32_t Bit(uint16_t format, int bit)
{
    return (format >> bit) & 1u;
}

}  // namespace

bool LaserProfileLDOEM1000::ParseRecord(const uint8_t* record, uint64_t length, double& runningTime)
{
    RecyclePoints();
    m_TimesStepBack = false;
    length = std::min<uint64_t>(length, BufferBytes);
    if (!record)
        return false;
    const WordReader words(record, length);
    uint16_t answer = 0, format = 0, counts = 0;
    if (!words.Read(0, answer) || answer != 0x8301 || !words.Read(1, format) || !words.Read(2, counts))
        return false;
    const uint32_t profiles = counts >> 8;
    const uint32_t sectors = counts & 0xFF;
    const uint16_t f = format;
    const uint32_t pointWords = Bit(f, 8) + Bit(f, 9) + Bit(f, 10);

    // Without point counts, the one sector's count follows from the record length: what is
    // left after the three fixed words and every other field, divided by the point size.
    uint32_t derivedCount = 0;
    if (!Bit(f, 5)) {
        if (profiles > 1 || sectors > 1)
            return false;
        if (pointWords > 0) {
            const int64_t fixed = 6 + 2 * Bit(f, 1) + 2 * Bit(f, 0) + 2 * int64_t(profiles) * Bit(f, 2) +
                                  2 * int64_t(profiles) * sectors *
                                      (Bit(f, 3) + Bit(f, 4) + Bit(f, 5) + Bit(f, 6) + Bit(f, 7) + Bit(f, 11) +
                                       Bit(f, 12)) +
                                  4 * Bit(f, 13);
            const int64_t rest = static_cast<int64_t>(length) - fixed;
            if (rest < 0)
                return false;
            derivedCount = static_cast<uint32_t>(rest / (2 * pointWords));
        }
    }

    // Points without a field of their own take no room in the record; do not let a count
    // conjure up more of them than the buffer has words.
    uint64_t totalPoints = 0;
    constexpr uint64_t MaxPoints = BufferBytes / 2;

    uint64_t at = 3 + Bit(f, 0) + Bit(f, 1);
    auto field = [&](int bit, uint16_t& value) {
        value = 0;
        if (!Bit(f, bit))
            return true;
        return words.Read(at++, value);
    };
    uint16_t skipped = 0;
    const double runningBefore = runningTime;
    auto refuse = [&]() {
        RecyclePoints();
        runningTime = runningBefore;
        return false;
    };
    for (uint32_t p = 0; p < profiles; ++p) {
        if (!field(2, skipped))
            return refuse();
        for (uint32_t s = 0; s < sectors; ++s) {
            uint16_t step = 0, count = 0, rawStart = 0, startDir = 0, rawEnd = 0;
            if (!field(3, skipped) || !field(4, step) || !field(5, count) || !field(6, rawStart) ||
                !field(7, startDir))
                return refuse();
            const uint32_t n = Bit(f, 5) ? count : derivedCount;
            totalPoints += n;
            if (totalPoints > MaxPoints)
                return refuse();
            LaserPoint* first = nullptr;
            for (uint32_t j = 0; j < n; ++j) {
                uint16_t distance = 0, direction = 0, echo = 0;
                if (!field(8, distance) || !field(9, direction) || !field(10, echo))
                    return refuse();
                if (!Bit(f, 9))
                    direction = static_cast<uint16_t>(j * step + startDir);
                LaserPoint* point = AppendPoint();
                if (!first)
                    first = point;
                point->distance = distance * 3.90625;
                point->direction = direction * 0.0625;
                point->remission = echo;
            }
            if (!field(11, rawEnd) || !field(12, skipped))
                return refuse();

            // Unwrap the 16-bit times against the running time. A start more than 25 ms
            // before the running time (within its 65,536 ms period) means the timer wrapped.
            // The counter tells only where the start lies within its range, so the start is
            // taken the short way round from the running time: a start that lies back by
            // less than half the range (32,768 ms), also across a wrap, steps back behind the
            // telegram before (a profile stamped with its predecessor's times) and the
            // telegram is refused; read as a wrap, or as a leap forward, it would move every
            // later profile 65.5 s on. A running time of 0 stands for no telegram before.
            const double base = 65536.0 * std::floor(runningTime / 65536.0);
            const double within = runningTime - base;
            double startBase = base, endBase = base;
            if (within > rawStart + 25.0) {
                if (within - rawStart <= 32768.0) {
                    m_TimesStepBack = true;
                    return refuse();
                }
                startBase = endBase = base + 65536.0;
            } else if (runningTime > 0.0 && rawStart - within >= 32768.0) {
                if (rawStart - within - 65536.0 < -25.0) {
                    m_TimesStepBack = true;
                    return refuse();
                }
                // Within the tolerance before the running time, on the other side of a wrap.
                startBase = endBase = base - 65536.0;
                if (rawEnd < rawStart)
                    endBase = base;
            } else if (rawEnd < rawStart) {
                endBase = base + 65536.0;
            }
            const double start = rawStart + startBase;
            const double end = rawEnd + endBase;
            uint32_t j = 0;
            for (LaserPoint* point = first; point; point = point->next, ++j)
                point->time = start + (end - start) * j / n;

            runningTime = end;
            m_Duration += end - start;
            if (m_StartTime == -1.0 || start < m_StartTime)
                m_StartTime = start;
            if (m_EndTime == -1.0 || end > m_EndTime)
                m_EndTime = end;
        }
    }
    return true;
}
