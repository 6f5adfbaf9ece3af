// Simulation of a scanner capture and the encoders of its recordings.
#include "SynthCapture/SynthCapture.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>

namespace synthcapture {

namespace {

constexpr double Pi = 3.14159265358979323846;
// Distances are stored in units of 3.90625 mm, 256 to the metre, so the largest 16-bit value
// reaches just under 256 m.
constexpr double DistanceUnitMm = 1000.0 / 256.0;

// High byte first, the order of every 16-bit word in a telegram. The table and gear records use
// the opposite order through PutLE.
void PutBE16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Writes the low bytes first and drops whatever lies above the requested width. The shift stays
// defined only for widths up to 8.
void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites bytes that already exist, to patch offsets and table rows once they are known. The
// caller must have sized the vector to at least at + bytes.
void PutLEAt(std::vector<uint8_t>& out, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Deterministic normal deviates (Box-Muller on mt19937_64) so that a seed gives the same
// capture with every standard library.
class Noise {
public:
    explicit Noise(uint64_t seed) : m_Rng(seed) {}
    // Keeps the top 53 bits of the draw and scales them by 2^-53, which gives an exact double in
    // 0..1 with 1 excluded.
    double Uniform() { return (m_Rng() >> 11) * (1.0 / 9007199254740992.0); }
    double Normal()
    {
        // Each Box-Muller step yields two deviates from two uniform draws. The second is kept
        // here, so every other call takes nothing from the generator. Adding or removing a call
        // therefore shifts all later values of the same generator.
        if (m_HasSpare) {
            m_HasSpare = false;
            return m_Spare;
        }
        double u1 = Uniform();
        const double u2 = Uniform();
        // Uniform can return 0, whose logarithm is minus infinity; the floor keeps the radius
        // finite.
        if (u1 < 1e-300)
            u1 = 1e-300;
        const double r = std::sqrt(-2.0 * std::log(u1));
        m_Spare = r * std::sin(2.0 * Pi * u2);
        m_HasSpare = true;
        return r * std::cos(2.0 * Pi * u2);
    }

private:
    std::mt19937_64 m_Rng;
    bool m_HasSpare = false;
    double m_Spare = 0.0;
};

struct Vec {
    double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Normalized(Vec a)
{
    // A zero vector is handed back unchanged instead of being divided by zero, so the result is
    // not of unit length in that case.
    const double l = std::sqrt(Dot(a, a));
    return l > 0 ? a * (1.0 / l) : a;
}
// Turns the vector about the vertical axis, from +x towards +y for a positive angle; the height is
// left alone.
Vec RotZ(Vec a, double rad)
{
    const double c = std::cos(rad), s = std::sin(rad);
    return {c * a.x - s * a.y, s * a.x + c * a.y, a.z};
}
double Axis(Vec v, int a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); }

// Nearest surface along the ray from o (inside the room) in the unit direction d.
// Returns the distance in mm, the remission and |cos| of the incidence angle.
double Cast(const Scene& scene, Vec o, Vec d, double& remission, double& cosIncidence)
{
    // The room is treated as a hollow box seen from inside: on each axis only the plane ahead of
    // the ray can be hit, and the smallest of the three distances is the exit point. With the
    // default scene, a ray from the origin along +x gives 5000 mm and the remission 0.6.
    double best = 1e300;
    int bestAxis = 0;
    remission = scene.floorRemission;
    for (int a = 0; a < 3; ++a) {
        const double da = Axis(d, a), oa = Axis(o, a);
        // A ray parallel to this pair of planes meets neither of them, and dividing by zero would
        // spoil the comparison below.
        if (da == 0.0)
            continue;
        const double t = ((da > 0 ? scene.room.max[a] : scene.room.min[a]) - oa) / da;
        if (t < best) {
            best = t;
            bestAxis = a;
            // Wall remissions are indexed axis by axis with the negative side first: 0 is -x, 1 is
            // +x, 2 is -y and 3 is +y. Axis 2 has separate values for floor and ceiling.
            if (a == 2)
                remission = da > 0 ? scene.ceilingRemission : scene.floorRemission;
            else
                remission = scene.wallRemission[a * 2 + (da > 0 ? 1 : 0)];
        }
    }
    const double origin[3] = {o.x, o.y, o.z}, direction[3] = {d.x, d.y, d.z};
    for (const Box& box : scene.boxes) {
        double t;
        int axis;
        // A box replaces the room surface only when it is strictly nearer. t and axis are read
        // only after RayEntersBox has returned true, since it leaves them unset otherwise.
        if (RayEntersBox(box, origin, direction, t, axis) && t < best) {
            best = t;
            bestAxis = axis;
            remission = box.remission;
        }
    }
    // All surfaces are perpendicular to an axis, so the cosine of the incidence angle is simply
    // the component of the ray along that axis. This holds only for a ray of unit length.
    cosIncidence = std::fabs(Axis(d, bestAxis));
    return best;
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    // An empty folder means a path relative to the working directory; adding a slash here would
    // turn it into one at the root.
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Closes the file on early returns, where the outcome of fclose is lost. Paths that must know
// whether buffered data reached the disk release the pointer and call fclose themselves.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool WriteAll(FILE* f, const void* data, size_t n)
{
    // A length of zero succeeds without touching the pointer, which may be null for an empty
    // vector.
    return n == 0 || std::fwrite(data, 1, n, f) == n;
}

// A tagged recording written as a stream: header, data, table (the table needs the data's
// CRC, so with tableFirst the whole data is kept and written at the end).
class TaggedWriter {
public:
    // Calls must run Open, then Append as often as needed, then Close once. The running CRC and
    // size are not reset here, so one object serves one file.
    bool Open(const std::string& path, bool tableFirst, uint16_t dataTag, uint16_t countTag,
              uint16_t sizeTag, bool unknownEntry)
    {
        m_File.reset(std::fopen(path.c_str(), "wb"));
        m_TableFirst = tableFirst;
        m_DataTag = dataTag;
        m_CountTag = countTag;
        m_SizeTag = sizeTag;
        m_Unknown = unknownEntry;
        if (!m_File)
            return false;
        // The header goes out as zeros and is filled in by Close. Until then the file lacks its
        // signature, so an interrupted recording cannot pass for a finished one.
        std::vector<uint8_t> header(16, 0);
        // Reserves the exact room of the table so that data can be streamed straight after it.
        // Three entries of 18 bytes put the data at offset 70, four put it at 88.
        if (m_TableFirst)
            header.resize(16 + 18 * EntryCount(), 0);  // placeholder table
        return WriteAll(m_File.get(), header.data(), header.size());
    }
    bool Append(const uint8_t* data, size_t n)
    {
        // The CRC is carried from call to call, so the result equals one CRC over all appended
        // bytes, however they were split.
        m_Crc = static_cast<uint32_t>(crc32(m_Crc, data, static_cast<uInt>(n)));
        m_Size += n;
        return WriteAll(m_File.get(), data, n);
    }
    bool Close(uint32_t count, uint32_t recordSize)
    {
        if (!m_File)
            return false;
        // These offsets must agree with what Open reserved. With the table at the end, the data
        // follows the 16-byte header and the table starts right after the last data byte.
        const uint64_t dataOffset = m_TableFirst ? 16 + 18 * EntryCount() : 16;
        const uint64_t tableOffset = m_TableFirst ? 16 : 16 + m_Size;
        std::vector<uint8_t> table;
        // A value entry keeps its number in the 8 bytes where the data entry has its offset. Its
        // size is 1, and its CRC covers the value as four little-endian bytes. Tag, size, CRC and
        // value take 2 + 4 + 4 + 8 = 18 bytes.
        auto valueEntry = [&](uint16_t tag, uint32_t value) {
            uint8_t le[4];
            for (int i = 0; i < 4; ++i)
                le[i] = static_cast<uint8_t>(value >> (8 * i));
            PutLE(table, tag, 2);
            PutLE(table, 1, 4);
            PutLE(table, crc32(0, le, 4), 4);
            PutLE(table, value, 8);
        };
        // Counts first, data last: the order of the entries is free.
        valueEntry(m_CountTag, count);
        // This tag is none of those passed to Open in this code, yet the entry is well formed and
        // its CRC matches.
        if (m_Unknown)
            valueEntry(0x7E, 0xC0FFEE);
        PutLE(table, m_DataTag, 2);
        PutLE(table, m_Size, 4);
        PutLE(table, m_Crc, 4);
        PutLE(table, dataOffset, 8);
        valueEntry(m_SizeTag, recordSize);
        std::vector<uint8_t> header;
        header.insert(header.end(), {'V', 'T', 'T', 'S'});
        PutLE(header, EntryCount(), 4);
        PutLE(header, tableOffset, 8);
        bool ok = true;
        if (m_TableFirst) {
            // Header and table are adjacent here, so one seek is enough and the table lands
            // exactly on the placeholder. A table of another length would leave a gap or run into
            // the data.
            ok = std::fseek(m_File.get(), 0, SEEK_SET) == 0 && WriteAll(m_File.get(), header.data(), 16) &&
                 WriteAll(m_File.get(), table.data(), table.size());
        } else {
            // The position is still at the end of the data, so the table must be written before
            // seeking back for the header.
            ok = WriteAll(m_File.get(), table.data(), table.size()) && std::fseek(m_File.get(), 0, SEEK_SET) == 0 &&
                 WriteAll(m_File.get(), header.data(), 16);
        }
        // fclose stands first in the condition so that the file is closed even after a failed
        // write. Releasing the pointer keeps the deleter from closing it again.
        ok = std::fclose(m_File.release()) == 0 && ok;
        return ok;
    }

private:
    // The placeholder, the data offset and the count in the header all depend on this number, so
    // it has to match the entries that Close writes.
    uint32_t EntryCount() const { return m_Unknown ? 4 : 3; }
    File m_File;
    bool m_TableFirst = false, m_Unknown = false;
    uint16_t m_DataTag = 0, m_CountTag = 0, m_SizeTag = 0;
    uint32_t m_Crc = 0;
    uint64_t m_Size = 0;
};

// The format must take exactly one double. Text beyond 63 characters is cut off.
std::string Fmt(const char* format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

bool RayEntersBox(const Box& box, const double o[3], const double d[3], double& t, int& axis)
{
    // Slabs: the ray is inside the box between the largest entry and the smallest exit.
    double tNear = -1e300, tFar = 1e300;
    // The axis whose slab is entered last names the face that is hit. From (0, 0, -1000) along
    // (0.8, -0.6, 0), the first default box is entered at 1875 in x and 1667 in y and left at
    // 3125, so t is 1875 and the axis is 0.
    int nearAxis = 0;
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to the slab has no entry or exit there: it either misses the box
        // altogether or the axis sets no limit.
        if (d[a] == 0.0) {
            if (o[a] < box.min[a] || o[a] > box.max[a])
                return false;
            continue;
        }
        double t1 = (box.min[a] - o[a]) / d[a], t2 = (box.max[a] - o[a]) / d[a];
        // Against a negative direction the max plane is met first, so the two distances are put in
        // order.
        if (t1 > t2)
            std::swap(t1, t2);
        if (t1 > tNear) {
            tNear = t1;
            nearAxis = a;
        }
        tFar = std::min(tFar, t2);
    }
    // The second test also rejects a box behind the origin and a box that contains the origin, so
    // a hit lies strictly ahead. t and axis are assigned only on success.
    if (tNear > tFar || tNear <= 0.0)
        return false;
    t = tNear;
    axis = nearAxis;
    return true;
}

// Passing the result of an earlier call as crc continues it over the next block.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc)
{
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(length)));
}

bool EncodeTelegram(const TelegramData& t, std::vector<uint8_t>& out)
{
    // The output is cleared first and filled as the checks proceed, so after a false return it can
    // hold part of a telegram and must not be used.
    out.clear();
    const uint16_t f = t.format;
    const size_t profileCount = t.profiles.size();
    const size_t sectorCount = profileCount ? t.profiles[0].size() : 0;
    // Both counts share one 16-bit word, a byte each: one profile of three sectors is written as
    // 0x0103.
    if (profileCount > 255 || sectorCount > 255)
        return false;
    PutBE16(out, 0x8301);
    PutBE16(out, f);
    PutBE16(out, static_cast<uint16_t>((profileCount << 8) | sectorCount));
    if (f & FmtHeader0)
        PutBE16(out, t.headerWord0);
    if (f & FmtHeader1)
        PutBE16(out, t.headerWord1);
    uint16_t counter = 0;
    for (const auto& profile : t.profiles) {
        // The sector count is written once for the whole telegram, so profiles of different
        // lengths cannot be expressed.
        if (profile.size() != sectorCount)
            return false;
        if (f & FmtProfileWord)
            PutBE16(out, counter++);
        uint16_t sectorNumber = 0;
        for (const SectorData& s : profile) {
            const size_t n = s.distance.size();
            // The echo list must match the distances even if the format leaves echoes out, while
            // directions are checked only if they are written. The upper limit comes from the
            // 16-bit point count.
            if (n > 0xFFFF || s.echo.size() != n || ((f & FmtDirection) && s.direction.size() != n))
                return false;
            if (f & FmtSectorWord)
                PutBE16(out, sectorNumber);
            if (f & FmtDirStep)
                PutBE16(out, s.dirStep16);
            if (f & FmtPointCount)
                PutBE16(out, static_cast<uint16_t>(n));
            if (f & FmtStartTime)
                PutBE16(out, s.startTime);
            if (f & FmtStartDir)
                PutBE16(out, s.startDir16);
            // Values are interleaved point by point, not stored as separate arrays. Any change to
            // the fields written here must be repeated in telegramBytes in WriteCapture, which
            // computes the record size from the same flags.
            for (size_t j = 0; j < n; ++j) {
                if (f & FmtDistance)
                    PutBE16(out, s.distance[j]);
                if (f & FmtDirection)
                    PutBE16(out, s.direction[j]);
                if (f & FmtEcho)
                    PutBE16(out, s.echo[j]);
            }
            if (f & FmtEndTime)
                PutBE16(out, s.endTime);
            // The sector number is at most 254, so it stays clear of the marker in the upper bits:
            // sector 2 ends with 0xA002.
            if (f & FmtSectorTrailer)
                PutBE16(out, static_cast<uint16_t>(0xA000 | sectorNumber));
            ++sectorNumber;
        }
    }
    if (f & FmtTelegramTrailer)
        out.insert(out.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    return true;
}

std::vector<uint8_t> BuildTaggedFile(const std::vector<TaggedEntry>& entries, bool tableFirst)
{
    // Builds the file in memory in two passes: the data blocks first, which fixes their offsets,
    // then the table rows that refer to them. Unlike TaggedWriter it takes any list of entries and
    // can falsify their size and CRC.
    std::vector<uint8_t> out = {'V', 'T', 'T', 'S'};
    PutLE(out, entries.size(), 4);
    // The table offset at byte 8 is unknown until the layout is settled, so it starts as zero and
    // is patched in either branch.
    PutLE(out, 0, 8);
    const size_t tableSize = 18 * entries.size();
    if (tableFirst) {
        PutLEAt(out, 8, 16, 8);
        out.resize(16 + tableSize, 0);
    }
    std::vector<uint64_t> offsets(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].isData)
            continue;
        // The offset is taken before the block is appended, and counts from the start of the file.
        offsets[i] = out.size();
        out.insert(out.end(), entries[i].data.begin(), entries[i].data.end());
    }
    size_t tableAt = 16;
    if (!tableFirst) {
        tableAt = out.size();
        PutLEAt(out, 8, tableAt, 8);
        out.resize(tableAt + tableSize, 0);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const TaggedEntry& e = entries[i];
        const size_t at = tableAt + 18 * i;
        uint32_t crc;
        uint32_t size;
        uint64_t value;
        if (e.isData) {
            crc = Crc32(e.data.data(), e.data.size());
            size = static_cast<uint32_t>(e.data.size());
            value = offsets[i];
        } else {
            uint8_t le[4];
            for (int b = 0; b < 4; ++b)
                le[b] = static_cast<uint8_t>(e.value >> (8 * b));
            crc = Crc32(le, 4);
            size = 1;
            value = e.value;
        }
        // A size field other than zero replaces the true size. Zero means no override, so a size
        // of 0 cannot be forced this way.
        if (e.sizeField)
            size = e.sizeField;
        // Flipping a single bit guarantees a mismatch, whatever the correct CRC is.
        if (e.breakCrc)
            crc ^= 0x00010000u;
        PutLEAt(out, at, e.tag, 2);
        PutLEAt(out, at + 2, size, 4);
        PutLEAt(out, at + 6, crc, 4);
        PutLEAt(out, at + 10, value, 8);
    }
    return out;
}

std::vector<uint8_t> EncodeGearRecords(const std::vector<GearSample>& samples)
{
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 12);
    for (const GearSample& s : samples) {
        // The angle is copied as its bit pattern and then written low byte first, so the record
        // does not depend on the byte order of the host. Each record is 4 + 8 = 12 bytes.
        uint64_t bits;
        std::memcpy(&bits, &s.angle, 8);
        PutLE(out, s.timer, 4);
        PutLE(out, bits, 8);
    }
    return out;
}

namespace {

// --- Timer and timestamp glitches (the options after gearStepBackCount) ------------------

// Profile k = N, 2N, ... takes the sector times of the profile before it, as written.
void RepeatPreviousTimes(const Options& o, uint32_t k, TelegramData& td,
                         std::vector<std::pair<uint16_t, uint16_t>>& previousTimes)
{
    std::vector<SectorData>& sectors = td.profiles[0];
    // With N = 3 the profiles 3, 6, 9 and so on are changed. The size test also covers a missing
    // predecessor, whose list is empty.
    if (o.repeatTimesEvery > 0 && k > 0 && k % o.repeatTimesEvery == 0 && previousTimes.size() == sectors.size())
        for (size_t s = 0; s < sectors.size(); ++s) {
            sectors[s].startTime = previousTimes[s].first;
            sectors[s].endTime = previousTimes[s].second;
        }
    // The times are saved after the replacement, so repeats chain: with N = 1 every profile
    // carries the times of profile 0.
    previousTimes.clear();
    for (const SectorData& sd : sectors)
        previousTimes.emplace_back(sd.startTime, sd.endTime);
}

bool AddGearGlitches(const Options& o, std::vector<GearSample>& gear, std::string& error)
{
    // The steps run in a fixed order: timers, then the single angle, then doubling. The angle
    // index therefore refers to the recording before it is doubled. A false return may leave
    // earlier changes in place.
    if (o.gearStepBackCount > 0) {
        const size_t first = gear.size() / 2;
        if (first + o.gearStepBackCount > gear.size()) {
            error = "the gear recording holds too few samples for that many timers stepped back";
            return false;
        }
        // Adding 65536 before subtracting keeps the unsigned value from going below zero, and the
        // mask wraps it like a 16-bit timer: 5 stepped back by 10 becomes 65531.
        for (size_t i = first; i < first + o.gearStepBackCount; ++i)
            gear[i].timer = (gear[i].timer + 65536u - o.gearStepBackMs % 65536u) & 0xFFFFu;
    }
    // A negative index means that no angle is replaced.
    if (o.gearAngleIndex >= 0) {
        if (static_cast<uint64_t>(o.gearAngleIndex) >= gear.size()) {
            error = "the gear recording has no sample " + std::to_string(o.gearAngleIndex);
            return false;
        }
        gear[static_cast<size_t>(o.gearAngleIndex)].angle = o.gearAngleValue;
    }
    if (o.gearDoubled) {
        std::vector<GearSample> doubled;
        doubled.reserve(2 * gear.size());
        for (const GearSample& g : gear) {
            doubled.push_back(g);
            doubled.push_back(g);
        }
        gear.swap(doubled);
    }
    return true;
}

}  // namespace

void SetFullSize(Options& options)
{
    // Sets only these three options and leaves the rest as the caller had them. At 10 Hz the 2000
    // profiles span 200 seconds.
    options.profiles = 2000;
    options.dirStep16 = 2;  // 0.125 degree: 2,881 points
    options.scannerHz = 10.0;
}

Scene DefaultScene()
{
    Scene s;
    // Lengths are in millimetres, with the origin inside the room and outside all boxes, as Cast
    // expects. The boxes stand on the floor at z = -1600. Cast takes the room's surfaces from the
    // separate remission fields, not from the last value here.
    s.room = {{-4000, -3000, -1600}, {5000, 3500, 1400}, 0.3};
    s.floorRemission = 0.3;
    s.ceilingRemission = 0.8;
    s.wallRemission[0] = 0.5;
    s.wallRemission[1] = 0.6;
    s.wallRemission[2] = 0.7;
    s.wallRemission[3] = 0.4;
    s.boxes.push_back({{1500, -2000, -1600}, {2500, -1000, -600}, 0.9});
    s.boxes.push_back({{-3000, 1500, -1600}, {-2200, 2800, 0}, 0.2});
    s.boxes.push_back({{2500, 1800, -1600}, {3200, 2600, -1100}, 0.55});
    return s;
}

Scene SceneOf(const Options& options)
{
    Scene s = DefaultScene();
    if (!options.boxes)
        s.boxes.clear();
    return s;
}

bool WriteCapture(const Options& o, const std::string& folder, const std::string& prefix, Result& result,
                  std::string& error)
{
    // Starts from an empty result. The function then writes laser recording, gear recording,
    // calibration and scene in that order and stops at the first failure; files written up to then
    // stay on disk.
    result = Result();
    const uint16_t f = o.format;
    // A full circle is 360 x 16 = 5760 sixteenths of a degree.
    if (o.dirStep16 == 0 || o.dirStep16 > 5760) {
        error = "direction step must be 1..5760 sixteenths of a degree";
        return false;
    }
    if (o.profiles < 2 || o.scannerHz <= 0.0 || o.sectors == 0 || o.sectors > 255) {
        error = "need at least 2 profiles, a positive frequency and 1..255 sectors";
        return false;
    }
    // A reader must be able to work out each point's direction: either it is stored per point, or
    // it follows from start and step. With a single sector the start is 0, so the step alone is
    // enough.
    if (!(f & FmtStartTime) || !(f & FmtEndTime) || !(f & FmtDistance) ||
        !((f & FmtDirection) || ((f & FmtDirStep) && ((f & FmtStartDir) || o.sectors == 1)))) {
        error = "the telegram format must carry times, distances and the point directions";
        return false;
    }
    // Without a count, the number of points can only be derived from the record length, which
    // padding or a shortened profile would falsify.
    if (!(f & FmtPointCount) && (o.sectors != 1 || o.recordPadding != 0 || !o.corruptProfiles.empty())) {
        error = "without point counts a telegram holds one sector and fills its record exactly";
        return false;
    }
    // Both ends of the circle are measured, hence the extra point: a step of 16, one degree, gives
    // 361 points.
    const uint32_t pointsTotal = 5760u / o.dirStep16 + 1u;
    if (pointsTotal < o.sectors) {
        error = "fewer points than sectors";
        return false;
    }

    // The condition is written as a negated range so that NaN is refused too.
    if (!(o.rangeOutlierFraction >= 0.0 && o.rangeOutlierFraction <= 1.0)) {
        error = "the fraction of range outliers must lie in 0..1";
        return false;
    }
    if (!(o.profileDropFraction >= 0.0 && o.profileDropFraction < 1.0)) {
        error = "the fraction of dropped profiles must lie in 0..1 (1 excluded)";
        return false;
    }
    const Scene scene = SceneOf(o);
    Noise noise(o.seed);
    // Outliers draw from their own generator, so switching them on leaves the noise of the other
    // points as it was.
    Noise outlierNoise(o.seed ^ 0x6F75746C69657273ull);
    const double period = 1000.0 / o.scannerHz;
    const double tStart = o.laserTimerStart;
    // The turns are spread evenly over the whole capture: one turn in 2000 profiles of 100 ms is
    // 0.0018 degrees per ms.
    const double omega = o.turns * 360.0 / (o.profiles * period);  // degrees per ms
    auto headAngle = [&](double t) { return o.startAngle + omega * (t - tStart); };

    // Scanner geometry as it is written to the calibration file (9 decimals), so that the
    // simulation uses exactly what a reader gets.
    auto rounded = [](double v) { return std::strtod(Fmt("%.9f", v).c_str(), nullptr); };
    Vec view = Normalized({o.zeroView[0], o.zeroView[1], o.zeroView[2]});
    Vec up = {o.zeroUp[0], o.zeroUp[1], o.zeroUp[2]};
    // Removes the part of up that lies along view, since the ray formula below needs two
    // perpendicular unit vectors. With view (1, 0, 0), an up of (1, 0, 1) becomes (0, 0, 1).
    up = Normalized(up + view * -Dot(up, view));
    Vec pos = {rounded(o.position[0]), rounded(o.position[1]), rounded(o.position[2])};
    view = {rounded(view.x), rounded(view.y), rounded(view.z)};
    up = {rounded(up.x), rounded(up.y), rounded(up.z)};

    // Listed and random losses are merged in one set, so a profile named twice is dropped once.
    std::set<uint32_t> drop(o.dropProfiles.begin(), o.dropProfiles.end());
    // Profiles lost at random, drawn before the simulation from their own generator.
    if (o.profileDropFraction > 0.0) {
        Noise dropNoise(o.seed ^ 0x70726F66696C6573ull);
        for (uint32_t k = 0; k < o.profiles; ++k)
            if (dropNoise.Uniform() < o.profileDropFraction)
                drop.insert(k);
    }
    const std::set<uint32_t> dup(o.duplicateProfiles.begin(), o.duplicateProfiles.end());
    const std::set<uint32_t> corrupt(o.corruptProfiles.begin(), o.corruptProfiles.end());

    // Record size: the longest telegram (every profile has the same point count, a corrupt
    // one fewer) plus the padding.
    auto telegramBytes = [&](uint32_t points, uint32_t sectors) {
        uint32_t w = 3 + !!(f & FmtHeader0) + !!(f & FmtHeader1) + !!(f & FmtProfileWord);
        const uint32_t sectorWords = !!(f & FmtSectorWord) + !!(f & FmtDirStep) + !!(f & FmtPointCount) +
                                     !!(f & FmtStartTime) + !!(f & FmtStartDir) + !!(f & FmtEndTime) +
                                     !!(f & FmtSectorTrailer);
        const uint32_t pointWords = !!(f & FmtDistance) + !!(f & FmtDirection) + !!(f & FmtEcho);
        w += sectors * sectorWords + points * pointWords;
        return 2 * w + ((f & FmtTelegramTrailer) ? 4 : 0);
    };
    const uint32_t recordSize = telegramBytes(pointsTotal, o.sectors) + o.recordPadding;
    result.recordSize = recordSize;

    const std::string laserTts = JoinPath(folder, prefix + "Laser.tts");
    const std::string gearTts = JoinPath(folder, prefix + "Gear.tts");
    const std::string laserBin = JoinPath(folder, prefix + "Laser.bin");
    const std::string gearBin = JoinPath(folder, prefix + "Gear.bin");
    TaggedWriter taggedLaser;
    File rawLaser;
    if (o.writeTagged && !taggedLaser.Open(laserTts, o.tableFirst, 1, 3, 4, o.unknownEntry)) {
        error = "cannot create " + laserTts + ": " + std::strerror(errno);
        return false;
    }
    // The raw file is a four-byte record size followed by the bare records, with no count and no
    // CRC.
    if (o.writeRaw) {
        rawLaser.reset(std::fopen(laserBin.c_str(), "wb"));
        std::vector<uint8_t> size;
        PutLE(size, recordSize, 4);
        if (!rawLaser || !WriteAll(rawLaser.get(), size.data(), 4)) {
            error = "cannot create " + laserBin;
            return false;
        }
    }

    std::vector<uint8_t> telegram;
    std::vector<uint8_t> record(recordSize, 0);
    uint32_t recordsWritten = 0;
    std::vector<std::pair<uint16_t, uint16_t>> previousTimes;  // sector times of the profile before
    for (uint32_t k = 0; k < o.profiles; ++k) {
        const double t0 = tStart + k * period;
        TelegramData td;
        td.format = f;
        // The number counts dropped profiles too, so losses show as gaps and duplicates repeat it.
        // It wraps after 65536 profiles.
        td.headerWord1 = static_cast<uint16_t>(k);
        td.profiles.resize(1);
        for (uint32_t s = 0; s < o.sectors; ++s) {
            // Integer division spreads the points without gap or overlap, because each sector ends
            // where the next begins: 361 points in 3 sectors give 120, 120 and 121. The product is
            // formed in 64 bits to avoid overflow.
            const uint32_t a = static_cast<uint32_t>(uint64_t(s) * pointsTotal / o.sectors);
            const uint32_t b = static_cast<uint32_t>(uint64_t(s + 1) * pointsTotal / o.sectors);
            // Sector times are whole milliseconds, as the telegram can hold no fractions.
            const double start = std::floor(t0 + period * a / pointsTotal + 0.5);
            const double end = std::floor(t0 + period * b / pointsTotal + 0.5);
            uint32_t n = b - a;
            // A 100 ms sector of 361 points is cut to 80, which makes the steps exactly 1.25 ms.
            // The outer minimum keeps a sector from gaining points.
            if (corrupt.count(k))  // too few points for the time: steps of 1.25 ms or more
                n = std::min(n, std::max(2u, static_cast<uint32_t>((end - start) / 1.25)));
            SectorData sd;
            sd.dirStep16 = o.dirStep16;
            sd.startDir16 = static_cast<uint16_t>(a * o.dirStep16);
            // The timer wraps every 65.536 seconds. The detour through 64 bits is needed because
            // converting a double that does not fit in 16 bits is undefined.
            sd.startTime = static_cast<uint16_t>(static_cast<uint64_t>(start) & 0xFFFF);
            sd.endTime = static_cast<uint16_t>(static_cast<uint64_t>(end) & 0xFFFF);
            for (uint32_t j = 0; j < n; ++j) {
                // Point times are interpolated from the rounded sector times, the same values a
                // reader finds in the telegram. The last point lies one step before the end.
                const double t = start + (end - start) * j / n;
                const uint16_t dir16 = static_cast<uint16_t>(sd.startDir16 + j * o.dirStep16);
                const double direction = dir16 / 16.0;
                // Maps the scan direction to an angle from view towards up: 0 points against up,
                // 90 against view, 180 along up and 270 along view. The two branches differ by a
                // full turn, so the ray moves on smoothly past 90.
                const double e = ((direction > 90.0 ? 270.0 : -90.0) - direction) * Pi / 180.0;
                const double h = headAngle(t) * Pi / 180.0;
                // The scanner's position turns with the head as well, so a scanner mounted off the
                // axis moves on a circle.
                const Vec origin = RotZ(pos, h);
                const Vec ray = Normalized(RotZ(view * std::cos(e) + up * std::sin(e), h));
                double remission, cosInc;
                const double d = Cast(scene, origin, ray, remission, cosInc);
                uint16_t raw = 0, echo = 0;
                // Distance noise and the dropout draw are taken for every point, even if the point
                // then yields no echo.
                double measured = d + o.rangeNoiseMm * noise.Normal();
                const bool dropout = noise.Uniform() < o.dropoutFraction;
                bool outlier = false;
                // A dropout is skipped before the draw, so it uses up nothing from the outlier
                // generator.
                if (o.rangeOutlierFraction > 0.0 && !dropout && outlierNoise.Uniform() < o.rangeOutlierFraction) {
                    measured *= outlierNoise.Uniform() < 0.5 ? 2.0 : 0.5;
                    outlier = true;
                }
                const double units = std::floor(measured / DistanceUnitMm + 0.5);
                // Distance 0 stands for no measurement. Dropouts and values outside 1..65535 keep
                // raw and echo at 0 but are still stored, so the directions stay evenly spaced. A
                // distance of 2000 mm becomes 512 units.
                if (!dropout && units >= 1.0 && units <= 65535.0) {
                    raw = static_cast<uint16_t>(units);
                    // Brightness falls to 60 percent at grazing incidence: a remission of 0.5
                    // gives about 500 head-on and 300 at the limit.
                    const double ev = remission * 1000.0 * (0.6 + 0.4 * cosInc) + 3.0 * noise.Normal();
                    // The lower limit of 1 ensures that a valid point does not carry the echo
                    // value 0.
                    echo = static_cast<uint16_t>(std::clamp(std::floor(ev + 0.5), 1.0, 65535.0));
                    ++result.validPoints;
                    // An outlier that was pushed out of the range is not counted.
                    result.rangeOutliers += outlier;
                }
                ++result.points;
                sd.distance.push_back(raw);
                sd.direction.push_back(dir16);
                sd.echo.push_back(echo);
            }
            td.profiles[0].push_back(std::move(sd));
        }
        // Has to run before the drop test, so that a dropped profile still counts as the
        // predecessor of the next one.
        RepeatPreviousTimes(o, k, td, previousTimes);
        // Dropped profiles are left out only after they were simulated. Their noise draws are used
        // up, so the remaining profiles do not depend on which ones are lost. Their points remain
        // in the result's totals.
        if (drop.count(k)) {
            ++result.profilesDropped;
            continue;
        }
        // Checked before the copy below, which would otherwise run past the end of the record
        // buffer.
        if (!EncodeTelegram(td, telegram) || telegram.size() > recordSize) {
            error = "telegram does not fit its record";
            return false;
        }
        // The buffer is reused, so without clearing it a shorter telegram would be followed by the
        // tail of the previous one.
        std::fill(record.begin(), record.end(), 0);
        std::copy(telegram.begin(), telegram.end(), record.begin());
        const int copies = dup.count(k) ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            if ((o.writeTagged && !taggedLaser.Append(record.data(), record.size())) ||
                (rawLaser && !WriteAll(rawLaser.get(), record.data(), record.size()))) {
                error = "writing the laser recording failed";
                return false;
            }
            ++recordsWritten;
        }
    }
    // Counts records as written, with duplicates and without dropped profiles.
    result.laserRecords = recordsWritten;
    if (o.writeTagged && !taggedLaser.Close(recordsWritten, recordSize)) {
        error = "writing " + laserTts + " failed";
        return false;
    }
    if (rawLaser && std::fclose(rawLaser.release()) != 0) {
        error = "writing " + laserBin + " failed";
        return false;
    }

    // Gear: polls every period x (1 + speed error) of laser time, stamped by a timer that runs
    // fast by the clock error; the angle is the head angle at the poll.
    const double pollInterval = period * (1.0 + o.speedErrorPpm * 1e-6);
    const double clock = 1.0 + o.gearClockPpm * 1e-6;
    const double tEnd = tStart + o.profiles * period;
    std::vector<GearSample> gear;
    // Polling starts two intervals early and ends two late, so that head angles enclose the laser
    // times. The start is held at zero because a negative time cannot be converted to the unsigned
    // timer.
    for (double tau = std::max(0.0, tStart - 2 * pollInterval); tau <= tEnd + 2 * pollInterval; tau += pollInterval) {
        GearSample g;
        g.timer = static_cast<uint32_t>(static_cast<uint64_t>(std::floor(tau * clock)) & 0xFFFF);
        g.angle = headAngle(tau) + o.gearNoiseDeg * noise.Normal();
        gear.push_back(g);
    }
    // The fixed positions used below need a recording of this length.
    if (o.gearGlitches && gear.size() >= 30) {
        // A lost poll (one interval of twice the length).
        gear.erase(gear.begin() + 13);
        // A packet repeated, and one with a timer that a 16-bit counter cannot have.
        gear.insert(gear.begin() + 9, gear[8]);
        // Placed right behind the sample it copies, with the same angle and only the timer
        // changed.
        GearSample impossible = gear[20];
        impossible.timer = 70000;
        gear.insert(gear.begin() + 21, impossible);
        // A single step back of the timer, where the neighbours do not wrap.
        for (size_t i = 4; i + 1 < gear.size(); ++i) {
            // The neighbours must be more than 10 apart in rising order, which rules out a wrap
            // between them, and the earlier one must be at least 10 so that subtracting 7 cannot
            // go below zero. Timers 1000, 1100, 1200 become 1000, 993, 1200.
            if (gear[i - 1].timer + 10 < gear[i + 1].timer && gear[i - 1].timer >= 10 && gear[i].timer > gear[i - 1].timer) {
                gear[i].timer = gear[i - 1].timer - 7;
                break;
            }
        }
    }
    // The stride of 37 scatters the outliers from sample 25 to the sixth from the end. In a
    // recording of 130 samples they fall on 25, 62, 99 and 36. The errors are 15 to 30 degrees
    // with alternating sign.
    for (uint32_t i = 0; i < o.gearOutliers && gear.size() > 40; ++i) {
        GearSample& g = gear[25 + (i * 37) % (gear.size() - 30)];
        g.angle += (i % 2 ? -1.0 : 1.0) * (15.0 + 15.0 * noise.Uniform());
    }
    if (!AddGearGlitches(o, gear, error))
        return false;
    // Taken after all glitches, so doubled samples count twice and the number matches the records
    // in the file.
    result.gearSamples = static_cast<uint32_t>(gear.size());
    const std::vector<uint8_t> gearBytes = EncodeGearRecords(gear);
    if (o.writeTagged) {
        TaggedWriter tw;
        // The gear file takes the other table layout, so one capture holds both.
        if (!tw.Open(gearTts, !o.tableFirst, 2, 5, 6, o.unknownEntry) ||
            !tw.Append(gearBytes.data(), gearBytes.size()) || !tw.Close(result.gearSamples, 12)) {
            error = "writing " + gearTts + " failed";
            return false;
        }
    }
    if (o.writeRaw) {
        File raw(std::fopen(gearBin.c_str(), "wb"));
        std::vector<uint8_t> size;
        PutLE(size, 12, 4);
        // The file is closed by hand only if all writes succeeded; after a failure the condition
        // stops early and the deleter closes it.
        if (!raw || !WriteAll(raw.get(), size.data(), 4) || !WriteAll(raw.get(), gearBytes.data(), gearBytes.size()) ||
            std::fclose(raw.release()) != 0) {
            error = "writing " + gearBin + " failed";
            return false;
        }
    }

    const std::string calibPath = JoinPath(folder, prefix + ".tmc");
    if (o.writeCalibration) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        char serial[32];
        // The serial carries the last four digits of the seed, padded with zeros: 12345 gives
        // SYN2345 and 7 gives SYN0007.
        std::snprintf(serial, sizeof serial, "SYN%04u", static_cast<unsigned>(o.seed % 10000));
        xml += "<TARVEN_CALIB edition=\"TARVENscan\" checksum=\"0\">";
        xml += "<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/>"
               "<date day=\"05\" month=\"03\" year=\"2010\"/><device serial=\"";
        xml += serial;
        xml += "\"/></META>";
        // The vectors were already rounded to nine decimals before the simulation, so printing
        // them this way loses nothing.
        auto vec = [](const char* name, Vec v) {
            return std::string("<") + name + " x=\"" + Fmt("%.9f", v.x) + "\" y=\"" + Fmt("%.9f", v.y) + "\" z=\"" +
                   Fmt("%.9f", v.z) + "\"/>";
        };
        xml += "<LASER_SCANNER revision=\"1\"><ethernet ip=\"10.0.0.5\" port=\"2111\"/><scanner_vectors>";
        xml += vec("position", pos) + vec("zeroview", view) + vec("zeroup", up);
        xml += "</scanner_vectors><control_points/></LASER_SCANNER></TARVEN_CALIB>\n";
        File cf(std::fopen(calibPath.c_str(), "wb"));
        if (!cf || !WriteAll(cf.get(), xml.data(), xml.size()) || std::fclose(cf.release()) != 0) {
            error = "writing " + calibPath + " failed";
            return false;
        }
    }

    const std::string scenePath = JoinPath(folder, prefix + "_scene.json");
    if (o.writeScene) {
        std::string j = "{\n";
        // Seventeen significant digits let a reader recover the exact double.
        auto num = [](double v) { return Fmt("%.17g", v); };
        auto box = [&](const Box& b) {
            return "{\"min\": [" + num(b.min[0]) + ", " + num(b.min[1]) + ", " + num(b.min[2]) + "], \"max\": [" +
                   num(b.max[0]) + ", " + num(b.max[1]) + ", " + num(b.max[2]) + "], \"remission\": " +
                   num(b.remission) + "}";
        };
        auto list = [&](const std::vector<uint32_t>& v) {
            std::string s = "[";
            for (size_t i = 0; i < v.size(); ++i)
                s += (i ? ", " : "") + std::to_string(v[i]);
            return s + "]";
        };
        j += "  \"room\": " + box(scene.room) + ",\n";
        j += "  \"remission\": {\"floor\": " + num(scene.floorRemission) + ", \"ceiling\": " +
             num(scene.ceilingRemission) + ", \"walls\": [" + num(scene.wallRemission[0]) + ", " +
             num(scene.wallRemission[1]) + ", " + num(scene.wallRemission[2]) + ", " + num(scene.wallRemission[3]) +
             "]},\n";
        j += "  \"boxes\": [";
        for (size_t i = 0; i < scene.boxes.size(); ++i)
            j += (i ? ", " : "") + box(scene.boxes[i]);
        j += "],\n";
        j += "  \"scanner\": {\"position\": [" + num(pos.x) + ", " + num(pos.y) + ", " + num(pos.z) +
             "], \"zeroview\": [" + num(view.x) + ", " + num(view.y) + ", " + num(view.z) + "], \"zeroup\": [" +
             num(up.x) + ", " + num(up.y) + ", " + num(up.z) + "]},\n";
        // Gives a reader the true head angle at laser time t: start angle plus speed times (t -
        // start time).
        j += "  \"head\": {\"start_angle_deg\": " + num(o.startAngle) + ", \"speed_deg_per_ms\": " + num(omega) +
             ", \"start_time_ms\": " + num(tStart) + "},\n";
        j += "  \"seed\": " + std::to_string(o.seed) + ", \"profiles\": " + std::to_string(o.profiles) +
             ", \"records\": " + std::to_string(recordsWritten) + ", \"record_size\": " + std::to_string(recordSize) +
             ", \"points_per_profile\": " + std::to_string(pointsTotal) + ", \"sectors\": " +
             std::to_string(o.sectors) + ", \"format\": " + std::to_string(f) + ",\n";
        j += "  \"period_ms\": " + num(period) + ", \"speed_error_ppm\": " + num(o.speedErrorPpm) +
             ", \"gear_clock_ppm\": " + num(o.gearClockPpm) + ", \"range_noise_mm\": " + num(o.rangeNoiseMm) +
             ", \"gear_noise_deg\": " + num(o.gearNoiseDeg) + ", \"gear_samples\": " +
             std::to_string(result.gearSamples) + ", \"range_outlier_fraction\": " + num(o.rangeOutlierFraction) +
             ", \"range_outliers\": " + std::to_string(result.rangeOutliers) + ",\n";
        // The dropped list comes from the merged set, sorted and with random losses included,
        // while the other two repeat the options as given.
        j += "  \"dropped\": " + list(std::vector<uint32_t>(drop.begin(), drop.end())) +
             ", \"duplicated\": " + list(o.duplicateProfiles) + ", \"corrupt\": " + list(o.corruptProfiles) + "\n}\n";
        File sf(std::fopen(scenePath.c_str(), "wb"));
        if (!sf || !WriteAll(sf.get(), j.data(), j.size()) || std::fclose(sf.release()) != 0) {
            error = "writing " + scenePath + " failed";
            return false;
        }
    }
    // Paths are entered only after all the files above were written, so after a failure there they
    // remain empty.
    if (o.writeTagged) {
        result.laserTagged = laserTts;
        result.gearTagged = gearTts;
    }
    if (o.writeRaw) {
        result.laserRaw = laserBin;
        result.gearRaw = gearBin;
    }
    if (o.writeCalibration)
        result.calibration = calibPath;
    if (o.writeScene)
        result.scene = scenePath;
    // The camera part comes last and its outcome becomes the return value; without it the capture
    // is complete here.
    return !o.camera || WriteCameraCapture(o, folder, prefix, result, error);
}

}  // namespace synthcapture
