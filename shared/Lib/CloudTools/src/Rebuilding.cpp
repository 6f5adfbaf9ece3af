#include "Rebuilding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Polynomial.h"
#include "GearMotion/GearMotion.h"
#include "Platform/Files.h"
#include "Platform/RegularFile.h"
#include "PointCloudBinder/PointCloud.h"
#include "TARVENcalib/Sections.h"
#include "ThrottledPost.h"
#include "ProfileAnalyzer.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr uint32_t kGearRecordSize = 12;
// Laser records longer than this are refused (a telegram of the scanner is a few KiB; the
// size comes from the recording and must not decide how much memory is taken).
constexpr uint32_t kLargestLaserRecord = 16u << 20;
constexpr uint32_t kSkippedWithoutGear = 25;
constexpr double kNearestWithoutGear = 1500.0;  // mm
// How far (ms) a profile may start before the end of the one before: the laser timer's jitter.
constexpr int64_t kTimerTolerance = 25;

// The next moment a rebuilder of this module may post progress.
std::atomic<uint64_t> g_NextProgress{0};

// a - b for two values of a 16-bit millisecond counter, the short way round (-32768..32767).
int64_t TimerDifference(int64_t a, int64_t b)
{
    int64_t d = (a - b) % 65536;
    if (d < -32768)
        d += 65536;
    else if (d >= 32768)
        d -= 65536;
    return d;
}

}  // namespace

// The records of one recording: a raw file (u32 record size, then records; a trailing part
// shorter than a record is ignored) or a memory block of records.
struct CRebuilding::Source {
    FILE* file = nullptr;
    MemBlockDesc* block = nullptr;
    uint32_t recordSize = 0;
    uint64_t count = 0;

    ~Source()
    {
        if (file)
            std::fclose(file);
    }
    bool OpenFile(const std::wstring& name, uint32_t largest)
    {
        file = platform::OpenRegularFile(name);  // a pipe would block
        uint8_t size[4];
        if (!file || std::fread(size, 1, 4, file) != 4 || std::fseek(file, 0, SEEK_END) != 0)
            return false;
        recordSize = uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 | uint32_t(size[3]) << 24;
        const off_t length = ftello(file);
        if (recordSize == 0 || recordSize > largest || length < 4)
            return false;
        count = uint64_t(length - 4) / recordSize;
        return true;
    }
    bool OpenBlock(MemBlockDesc* memory, uint32_t size, uint32_t largest)
    {
        block = memory;
        recordSize = size;
        if (!block || recordSize == 0 || recordSize > largest || block->m_Size < 0)
            return false;
        count = uint64_t(block->m_Size) / recordSize;
        return true;
    }
    bool Read(uint64_t index, std::vector<uint8_t>& out) const
    {
        out.resize(recordSize);
        if (block)
            return block->Read(out.data(), int64_t(index * recordSize), recordSize);
        return file && fseeko(file, off_t(4 + index * recordSize), SEEK_SET) == 0 &&
               std::fread(out.data(), 1, recordSize, file) == recordSize;
    }
};

// What the sources of one run share: the grid and the area so far.
struct CRebuilding::Pass {
    uint32_t columns = 0;
    uint32_t rows = 0;  // the most points a profile of the first source with profiles holds
    bool rowsKnown = false;
    uint64_t validPoints = 0;  // appended by this run
    CloudArea area{};
};

CRebuilding::CRebuilding(platform::WindowHandle window) : m_Window(window) {}

CRebuilding::~CRebuilding()
{
    Abort();
    CloseOwnedTarget();
}

void CRebuilding::ReplaceString(std::wstring& stored, const wchar_t* text)
{
    stored = text ? std::wstring(text) : std::wstring();
}

bool CRebuilding::Intensity(uint16_t echo, uint16_t low, uint16_t high, double& intensity)
{
    if (low == high) {
        intensity = 1.0;
        return echo == high;
    }
    if (echo < low || echo > high)
        return false;
    intensity = double(echo - low) / double(high - low);
    return true;
}

bool CRebuilding::FitHeadMotion(const std::vector<GearPair>& pairs, duduvur::binom& motion)
{
    std::vector<duduvur::vector> points;
    points.reserve(pairs.size());
    for (const GearPair& p : pairs)
        points.emplace_back(p.time, p.angle);
    duduvur::binom first;
    if (points.size() < 2 || !FirstGearFit(points, first))
        return false;
    RemoveGearOutliers(points, first);
    // More positions off the first fit than on it: the motion is not a steady turn.
    if (points.size() < 2 || points.size() * 2 < pairs.size())
        return false;
    return motion.create(points.data(), uint32_t(points.size()), 2) && std::isfinite(motion.get(0)) &&
           std::isfinite(motion.get(1));
}

double CRebuilding::HeadAngleWithoutGear(uint16_t profilesPerTurn, uint32_t profile, double f)
{
    return -(360.0 / profilesPerTurn) * (profile + f);
}

bool CRebuilding::TakeParameters(const RebuildingParameters& p)
{
    if (!m_Idle.load())
        return false;
    if ((p.targetKind == 1 && !p.target.fileName) || (p.targetKind == 2 && !p.target.handle) ||
        (p.targetKind != 1 && p.targetKind != 2) || p.openMode == 0)
        return false;
    if (p.sourceKind != 1 && p.sourceKind != 2)
        return false;
    const bool withGear = p.noGear == 0;
    if (p.sourceCount && !p.laser.fileNames)
        return false;
    if (withGear && (p.sourceCount == 0 || !p.gear.fileNames))
        return false;
    // Without gear data the head angle is spread over the profiles of one turn.
    if (!withGear && p.profilesPerTurn == 0)
        return false;
    // Vectors that cannot place the scanner would turn every range into a wrong point.
    std::string reason;
    if (!CSectionLaserScanner::UnusableScannerVector(duduvur::vector3d(p.position[0], p.position[1], p.position[2]),
                                                     duduvur::vector3d(p.zeroView[0], p.zeroView[1], p.zeroView[2]),
                                                     duduvur::vector3d(p.zeroUp[0], p.zeroUp[1], p.zeroUp[2]), reason)
             .empty())
        return false;

    m_ParametersSet = 0;
    m_TargetKind = p.targetKind;
    if (p.targetKind == 1) {
        ReplaceString(m_TargetName, p.target.fileName);
        m_TargetHandle = nullptr;
    } else {
        m_TargetName.clear();
        m_TargetHandle = p.target.handle;
    }
    m_OpenMode = p.openMode;
    m_SourceKind = p.sourceKind;
    m_LaserNames.clear();
    m_GearNames.clear();
    m_LaserBlocks.clear();
    m_GearBlocks.clear();
    for (uint32_t i = 0; i < p.sourceCount; ++i) {
        if (p.sourceKind == 1) {
            m_LaserNames.emplace_back();
            ReplaceString(m_LaserNames.back(), p.laser.fileNames[i]);
            if (withGear) {
                m_GearNames.emplace_back();
                ReplaceString(m_GearNames.back(), p.gear.fileNames[i]);
            }
        } else {
            m_LaserBlocks.push_back(p.laser.blocks[i]);
            if (withGear)
                m_GearBlocks.push_back(p.gear.blocks[i]);
        }
    }
    m_SourceCount = p.sourceCount;
    m_LaserRecordSize = p.sourceKind == 2 ? p.laserRecordSize : 0;
    m_GearRecordSize = p.sourceKind == 2 ? p.gearRecordSize : 0;
    m_EchoLow = p.echoLow ? p.echoLow : 70;
    m_EchoHigh = p.echoHigh ? p.echoHigh : 700;
    m_NoGear = p.noGear;
    m_ProfilesPerTurn = p.profilesPerTurn;
    m_AngleLimit = p.angleLimit;
    if (m_NoGear && m_AngleLimit > 360.0)
        m_AngleLimit = 360.0;
    m_Position = duduvur::vector3d(p.position[0], p.position[1], p.position[2]);
    m_ZeroView = duduvur::vector3d(p.zeroView[0], p.zeroView[1], p.zeroView[2]);
    m_ZeroUp = duduvur::vector3d(p.zeroUp[0], p.zeroUp[1], p.zeroUp[2]);
    m_ParametersSet = 1;
    return true;
}

void CRebuilding::CloseOwnedTarget()
{
    if (m_OwnsTarget && m_Target && m_Binder && m_Binder->IsBound())
        m_Binder->PointCloud_DeInit(m_Target);
    m_Target = nullptr;
    m_OwnsTarget = 0;
    m_Binder.reset();
}

bool CRebuilding::Start()
{
    if (!m_ParametersSet || !m_Idle.load())
        return false;
    if (m_Thread.joinable())
        m_Thread.join();
    CloseOwnedTarget();
    if (m_TargetKind == 1) {
        const size_t dot = m_TargetName.rfind(L'.');
        if (dot == std::wstring::npos)
            return false;
        const std::wstring extension = m_TargetName.substr(dot + 1);
        const wchar_t* module = extension == L"asc"   ? L"CloudFormat_ASC.dll"
                                : extension == L"ply" ? L"CloudFormat_PLY.dll"
                                : extension == L"tpc" ? L"CloudFormat_TPC.dll"
                                                      : nullptr;
        if (!module)
            return false;
        m_Binder = std::make_unique<PointCloud>(module);
        if (!m_Binder->IsBound()) {
            m_Binder.reset();
            return false;
        }
        m_Target = m_Binder->PointCloud_Init(m_TargetName.c_str(), m_OpenMode == 2, false, 0, m_Window);
        if (!m_Target) {
            m_Binder.reset();
            return false;
        }
        m_OwnsTarget = 1;
    } else {
        m_Binder = std::make_unique<PointCloud>(m_TargetHandle);
        if (!m_Binder->IsBound()) {
            m_Binder.reset();
            return false;
        }
        m_Target = m_TargetHandle;
        m_OwnsTarget = 0;
    }
    m_Idle = 0;
    m_Stop.Reset();
    m_Stopping = false;
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        m_Idle = 1;
        CloseOwnedTarget();
        return false;
    }
    return true;
}

void CRebuilding::Abort()
{
    if (!m_Thread.joinable())
        return;
    m_Stop.Set();
    m_Stopping = true;
    m_Thread.join();
    m_Stop.Reset();
    m_Stopping = false;
    m_Idle = 1;
}

void CRebuilding::Result(void* grid16, void* area33)
{
    if (grid16) {
        std::memset(grid16, 0, kRebuildGridBlockSize);
        std::memcpy(grid16, &m_Grid, sizeof m_Grid);
    }
    if (area33)
        std::memcpy(area33, &m_Area, sizeof m_Area);
}

void CRebuilding::PostProgress(uint32_t message, uint64_t wParam, int64_t lParam)
{
    cloudtools::PostThrottled(g_NextProgress, 500, m_Window, message, wParam, lParam);
}

void CRebuilding::Run()
{
    PointCloud& out = *m_Binder;
    Pass pass;
    CloudArea area{};
    if (out.PointCloud_GetMeta(m_Target, MetaArea, sizeof area, &area) == sizeof area && area.valid) {
        pass.area = area;
    } else {
        const double largest = std::numeric_limits<double>::max();
        pass.area = CloudArea{largest, -largest, largest, -largest, 0};
    }
    RebuildingFailure failure = RebuildingSucceeded;
    for (uint32_t pair = 0; pair < m_SourceCount && failure == RebuildingSucceeded; ++pair)
        failure = m_Stopping.load() ? RebuildingStopped : RebuildSource(pair, pass);
    if (failure == RebuildingSucceeded && m_Stopping.load())
        failure = RebuildingStopped;
    // A run that added no point is no rebuilt cloud: it fails with its cause instead of
    // saving an empty one as a success.
    if (failure == RebuildingSucceeded && pass.validPoints == 0)
        failure = pass.columns == 0 ? RebuildingNoProfile : RebuildingNoPointInRange;
    // Valid once a point widened it (or when the target had one).
    pass.area.valid = pass.area.firstAzimuth <= pass.area.lastAzimuth ? 1 : 0;
    if (failure == RebuildingSucceeded) {
        CloudPointTemplate layout{};
        layout.point.size = sizeof(_PointCloud_Point);
        layout.point.system = CoordPolarRadians;
        for (int k : {CompAzimuth, CompElevation, CompRange, CompIntensity})
            SetPointComponentFloat(layout.point.component[k], 0.0f);
        layout.valid = 1;
        const CloudGrid grid{pass.columns, pass.rows, 1, 0};
        if (!out.PointCloud_SetMeta(m_Target, MetaPointTemplate, &layout, sizeof layout) ||
            !out.PointCloud_SetMeta(m_Target, MetaGrid, &grid, sizeof grid) ||
            !out.PointCloud_SetMeta(m_Target, MetaArea, &pass.area, sizeof pass.area) ||
            !out.PointCloud_Save(m_Target, true, 0))
            failure = RebuildingNotWritten;
    }
    m_Grid = CloudGrid{pass.columns, pass.rows, 1, 0};
    m_Area = pass.area;
    // A cloud the toolkit opened is closed here; a caller's handle stays the caller's.
    if (m_OwnsTarget) {
        if (!out.PointCloud_DeInit(m_Target) && failure == RebuildingSucceeded)
            failure = RebuildingNotWritten;
        m_Target = nullptr;
        m_OwnsTarget = 0;
    }
    m_Failure = failure;
    if (m_Window)
        platform::PostMessage(m_Window, WM_REBUILDING_DONE, failure == RebuildingSucceeded ? 1 : 0, failure);
    m_Idle = 1;
}

RebuildingFailure CRebuilding::RebuildSource(uint32_t pair, Pass& pass)
{
    const bool withGear = !m_NoGear;
    Source laser, gear;
    if (m_SourceKind == 1) {
        if (!laser.OpenFile(m_LaserNames[pair], kLargestLaserRecord))
            return RebuildingSourceUnreadable;
        if (withGear && (!gear.OpenFile(m_GearNames[pair], kGearRecordSize) || gear.recordSize != kGearRecordSize))
            return RebuildingSourceUnreadable;
    } else {
        if (!laser.OpenBlock(m_LaserBlocks[pair], m_LaserRecordSize, kLargestLaserRecord))
            return RebuildingSourceUnreadable;
        if (withGear && (!gear.OpenBlock(m_GearBlocks[pair], m_GearRecordSize, UINT32_MAX) ||
                         gear.recordSize < kGearRecordSize))
            return RebuildingSourceUnreadable;
    }
    const uint64_t profiles = laser.count;
    if (profiles == 0 || (withGear && gear.count < 2))
        return RebuildingSourceUnreadable;

    std::vector<GearRecord> gears;
    std::vector<uint8_t> record;
    if (withGear) {
        gears.resize(gear.count);
        for (uint64_t k = 0; k < gear.count; ++k) {
            if (!gear.Read(k, record))
                return RebuildingSourceUnreadable;
            std::memcpy(&gears[k], record.data(), sizeof(GearRecord));
        }
    }

    ProfileAnalyzer analyzer;
    uint64_t first = 0;
    double offset = 0.0;
    bool downward = false;
    duduvur::binom motion;
    double lastGearTime = 0.0;
    if (withGear) {
        // The gear positions as the pre-processor's analysis reads the same recordings:
        // single steps back of the timer replaced, repeats and impossible timers (above
        // 65,535) skipped, the timer unwrapped where it falls.
        RemoveSingleStepsBack(gears);
        std::vector<GearPair> pairs;
        UnwrapGearTimers(gears, pairs);
        if (pairs.size() < 2)
            return RebuildingNoHeadMotion;

        // The profile whose zero crossing lies nearest the first gear poll (the first one
        // the unwrapping kept, whose timer it left as it was); the timers are compared as
        // 16-bit counters, so a difference across a wrap is the short way round.
        int64_t best = 32768;
        int64_t bestDifference = 0;
        bool found = false;
        bool firstUsable = true;   // the best is the first profile that crosses direction 0
        double crossing = 0.0;     // its zero crossing on the pass's laser timer
        const double timer0 = pairs.front().time;
        for (uint64_t i = 0; i < profiles; ++i) {
            if (m_Stopping.load())
                return RebuildingStopped;
            if (!laser.Read(i, record) || !analyzer.Parse(record.data(), record.size()) ||
                analyzer.Sectors().empty())
                continue;
            const uint16_t z = analyzer.ZeroCrossingTime();
            if (z == 0xFFFF)
                continue;  // the profile did not pass direction 0
            const int64_t difference = TimerDifference(z, int64_t(timer0));
            if (std::llabs(difference) >= best)
                break;
            firstUsable = !found;
            best = std::llabs(difference);
            bestDifference = difference;
            first = i;
            // The pass unwraps the laser timer from this profile's first sector on.
            crossing = z + (z < analyzer.Sectors().front().startTime ? 65536.0 : 0.0);
            found = true;
        }
        if (!found)
            return RebuildingSucceeded;  // the source adds no point
        // When the first profile crosses direction 0 after the first gear poll, the gear
        // recording began first: the poll taken with that crossing is the one nearest it, not
        // the first (whose own crossing was never recorded).
        double poll = timer0;
        if (firstUsable && bestDifference > 0) {
            const double target = timer0 + double(bestDifference);
            double nearest = std::fabs(target - poll);
            for (size_t k = 1; k < pairs.size(); ++k) {
                const double d = std::fabs(target - pairs[k].time);
                if (d >= nearest)
                    break;
                nearest = d;
                poll = pairs[k].time;
            }
        }
        // Laser time minus gear time, each on the timer as the pass and the fit unwrap it.
        offset = crossing - poll;

        // A straight fit through the positions within 10 degrees of a first fit, as the
        // analysis makes it. A recording that no steady turn describes fails the source
        // instead of giving a cloud of wrong angles.
        if (!FitHeadMotion(pairs, motion))
            return RebuildingNoHeadMotion;
        // The last unwrapped gear time ends the usable time; the head's direction is that of
        // the fitted motion (the first two positions may be glitches).
        lastGearTime = pairs.back().time;
        downward = motion.get(1) < 0.0;
    } else {
        first = kSkippedWithoutGear;
    }

    // The grid's rows: the most points a profile of the pass holds. A profile is one column of
    // all its points, whatever its sectors hold, and a shorter one is padded with absent
    // records, as the pre-processor's point matrix is; the first source with profiles decides.
    uint32_t longest = 0;
    for (uint64_t i = first; i < profiles; ++i) {
        if (m_Stopping.load())
            return RebuildingStopped;
        if (!laser.Read(i, record) || !analyzer.Parse(record.data(), record.size()))
            continue;
        uint32_t total = 0;
        for (const auto& s : analyzer.Sectors())
            total += s.pointCount;
        longest = std::max(longest, total);
    }
    if (!pass.rowsKnown && longest > 0) {
        pass.rowsKnown = true;
        pass.rows = longest;
    } else if (longest > pass.rows) {
        return RebuildingProfilesDiffer;
    }

    // The point pass, one grid column per profile.
    std::vector<_PointCloud_Point> column;
    uint32_t profileNumber = 0;
    uint32_t wraps = 0;
    uint64_t parsedProfiles = 0, steppedBack = 0;
    bool havePreviousEnd = false;
    uint16_t previousRawEnd = 0;
    bool haveLastAngle = false;
    double lastAngle = 0.0;
    std::vector<uint8_t> previous;
    for (uint64_t i = first; i < profiles; ++i) {
        if (m_Stopping.load())
            return RebuildingStopped;
        if (m_SourceKind == 2)
            PostProgress(WM_CLOUD_PROGRESS, i * 1000 / profiles, 0);
        if (!laser.Read(i, record))
            continue;
        // A record the capture wrote twice is passed over, as the pre-processor's analysis
        // blanks it: its times step back, which would read as a wrap of the laser timer and
        // lift every later profile beyond the gear data.
        const bool repeated = record == previous;
        previous.swap(record);
        if (repeated || !analyzer.Parse(previous.data(), previous.size()))
            continue;
        const auto& sectors = analyzer.Sectors();
        if (sectors.empty())
            continue;

        // A profile whose times lie before the end of the one before (stamped with its
        // predecessor's times) is left out, as the pre-processor's analysis leaves it out:
        // the counter is read the short way round, so only a fall by more than half its range
        // is a wrap. Read as a wrap, such a fall would lift every later profile 65.5 s on and
        // end the pass there as if the gear data had ended.
        ++parsedProfiles;
        if (havePreviousEnd && TimerDifference(sectors.front().startTime, previousRawEnd) < -kTimerTolerance) {
            ++steppedBack;
            continue;
        }

        // Sector times on the unwrapped laser timer.
        std::vector<double> start(sectors.size()), end(sectors.size());
        for (size_t k = 0; k < sectors.size(); ++k) {
            const auto& s = sectors[k];
            if (havePreviousEnd && s.startTime < previousRawEnd)
                ++wraps;
            start[k] = s.startTime + 65536.0 * wraps;
            if (s.endTime < s.startTime)
                ++wraps;
            end[k] = s.endTime + 65536.0 * wraps;
            previousRawEnd = s.endTime;
            havePreviousEnd = true;
        }
        if (withGear && end.back() - offset > lastGearTime)
            break;

        column.clear();
        uint64_t validInColumn = 0;
        bool endPass = false;
        for (size_t k = 0; k < sectors.size() && !endPass; ++k) {
            const auto& s = sectors[k];
            int32_t span = int32_t(s.endDirection) - int32_t(s.startDirection);
            if (span < 0)
                span += 5760;
            for (size_t j = 0; j < s.points.size(); ++j) {
                const auto& raw = s.points[j];
                // Position within the sector; a sector whose ends share one direction (one
                // point) puts its points at its start.
                int32_t into = int32_t(raw.direction) - int32_t(s.startDirection);
                if (into < 0 && s.endDirection < s.startDirection)
                    into += 5760;
                const double f = span != 0 ? double(into) / span : 0.0;
                double head;
                if (withGear) {
                    head = motion.func((1.0 - f) * start[k] + f * end[k] - offset);
                    if (j == 0 && haveLastAngle && (downward ? head > lastAngle : head < lastAngle)) {
                        endPass = true;  // the head turned back
                        break;
                    }
                } else {
                    head = HeadAngleWithoutGear(m_ProfilesPerTurn, profileNumber, f);
                    if (head < -m_AngleLimit) {
                        endPass = true;
                        break;
                    }
                }
                if (j + 1 == s.points.size()) {
                    haveLastAngle = true;
                    lastAngle = head;
                }
                const double direction = raw.direction * 0.0625;
                const double distance = raw.distance * 3.90625;
                double intensity = 0.0;
                bool valid = Intensity(raw.echo, m_EchoLow, m_EchoHigh, intensity);
                const double e = ((direction > 90.0 ? 270.0 : -90.0) - direction) * kDegree;
                const duduvur::vector3d p =
                    m_Position + m_ZeroView * (distance * std::cos(e)) + m_ZeroUp * (distance * std::sin(e));
                const duduvur::polarvector3d polar(p);
                double azimuth = polar.azimuth + head * kDegree;
                double elevation = polar.elevation;
                if (elevation > kPi / 2) {
                    elevation = kPi - elevation;
                    azimuth += kPi;
                } else if (elevation < -kPi / 2) {
                    elevation = -kPi - elevation;
                    azimuth += kPi;
                }
                azimuth = std::fmod(azimuth, 2 * kPi);
                if (azimuth < 0)
                    azimuth += 2 * kPi;
                if (azimuth >= 2 * kPi)
                    azimuth -= 2 * kPi;
                if (!withGear && distance < kNearestWithoutGear)
                    valid = false;
                if (!std::isfinite(azimuth) || !std::isfinite(elevation))
                    valid = false;
                _PointCloud_Point rec{};
                rec.size = sizeof(_PointCloud_Point);
                rec.system = CoordPolarRadians;
                if (valid) {
                    // (The record is packed: no references into it.)
                    const double a = -head, el = elevation / kDegree;
                    if (a < pass.area.firstAzimuth)
                        pass.area.firstAzimuth = a;
                    if (a > pass.area.lastAzimuth)
                        pass.area.lastAzimuth = a;
                    if (el < pass.area.firstElevation)
                        pass.area.firstElevation = el;
                    if (el > pass.area.lastElevation)
                        pass.area.lastElevation = el;
                    SetPointComponentFloat(rec.component[CompAzimuth], float(azimuth));
                    SetPointComponentFloat(rec.component[CompElevation], float(elevation));
                    SetPointComponentFloat(rec.component[CompRange], float(polar.range));
                    SetPointComponentFloat(rec.component[CompIntensity], float(intensity));
                    ++validInColumn;
                }
                column.push_back(rec);
            }
        }
        // A profile is written whole or not at all, so the cloud stays a grid.
        if (endPass)
            break;
        if (column.size() > pass.rows)
            return RebuildingProfilesDiffer;  // the recording changed since its rows were counted
        _PointCloud_Point absent{};
        absent.size = sizeof(_PointCloud_Point);
        absent.system = CoordPolarRadians;
        column.resize(pass.rows, absent);
        for (const _PointCloud_Point& rec : column)
            if (m_Binder->PointCloud_SetPoint(m_Target, -1, rec) < 0)
                return RebuildingNotWritten;
        ++pass.columns;
        pass.validPoints += validInColumn;
        ++profileNumber;
    }
    // When most profiles step back behind their predecessors, the recording's times describe
    // no scan: the rest would be placed by times that cannot be trusted.
    if (steppedBack * 2 > parsedProfiles)
        return RebuildingTimesStepBack;
    return RebuildingSucceeded;
}
