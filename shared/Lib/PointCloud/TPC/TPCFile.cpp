#include "TPCFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "CloudFormat.h"
#include "Octree.h"
#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "PointCloud/PointCloudInterface.h"

namespace {

constexpr uint32_t kBatchRecords = 13797;
constexpr size_t kLineBuffer = 256;  // lines of up to 255 characters

// Splits a header line at blanks (a run of blanks separates like one). The last token keeps
// the line end, so "end_header\n" is a token of its own.
std::vector<std::string_view> Tokens(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string_view WithoutLineEnd(std::string_view token)
{
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    return token;
}

bool TokenU32(const std::vector<std::string_view>& t, size_t i, uint32_t& value)
{
    uint64_t v = 0;
    if (i >= t.size() || !platform::ParseUInt64(WithoutLineEnd(t[i]), v) || v > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool TokenI64(const std::vector<std::string_view>& t, size_t i, int64_t& value)
{
    return i < t.size() && platform::ParseInt64(WithoutLineEnd(t[i]), value);
}

bool TokenDouble(const std::vector<std::string_view>& t, size_t i, double& value)
{
    return i < t.size() && platform::ParseDouble(WithoutLineEnd(t[i]), value) &&
           std::isfinite(value);
}

// Reads one header line as a text-mode stream delivers it (CR LF becomes LF); false at the
// end of the file.
bool ReadLine(FILE* stream, std::string& line)
{
    char buffer[kLineBuffer];
    if (!std::fgets(buffer, sizeof buffer, stream))
        return false;
    line.assign(buffer);
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
        line.erase(line.size() - 2, 1);
    }
    return true;
}

bool WriteText(FILE* stream, const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// Grey value of an intensity component: the integer part of value x 255, low 8 bits.
uint8_t GreyOf(const PointComponent& c)
{
    double v;
    if (c.kind == ComponentFloat)
        v = double(c.value.f) * 255.0;
    else
        v = double(c.value.numerator) * 255.0 / double(c.denominator);
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
        return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(v) & 0xFF);
}

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Whether the loader reads a header back as it was written: every line fits its line buffer
// (with the CR LF) and every number in it is finite (the loader refuses "nan" and "inf").
bool HeaderReadsBack(const std::string& header, std::initializer_list<double> values)
{
    for (const double v : values)
        if (!std::isfinite(v))
            return false;
    size_t start = 0;
    while (start < header.size()) {
        const size_t end = header.find('\n', start);
        if (end == std::string::npos || end + 1 - start >= kLineBuffer)
            return false;
        start = end + 1;
    }
    return true;
}

File* CreateTPCFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new TPCFile(fileName, window);
}

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    static const CloudFormatInfo info = {L"Terrestrial Point Cloud file format", L"tpc",
                                         &CreateTPCFile, true};
    return info;
}

TPCFile::TPCFile(const wchar_t* fileName, platform::WindowHandle window) : File(fileName, window)
{
}

TPCFile::~TPCFile() = default;

CloudError TPCFile::Load(Octree* octree, int32_t loadFlag)
{
    const CloudError base = File::Load(octree, loadFlag);
    if (base != CloudOk)
        return base;

    std::string line;
    if (!ReadLine(m_Stream, line) || line != "tpc\n")
        return CloudErrLoad;
    uint32_t pointNumber = 0;
    uint32_t invalid = 0;
    enum : unsigned { kRoot = 1, kFree = 2, kCentre = 4, kLength = 8, kAllOctree = 15 };
    unsigned octreeLines = 0;
    int64_t root = -1;
    int64_t freeHead = -1;
    double centre[3] = {0, 0, 0};
    double length = 0;
    while (ReadLine(m_Stream, line)) {
        ++m_LineCounter;
        const std::vector<std::string_view> t = Tokens(line);
        if (t.empty())
            continue;
        if (t[0] == "end_header\n")
            break;
        if (t[0] == "points") {
            if (t.size() < 2)
                return CloudErrLoad;
            const std::string_view what = t[1];
            if (what == "number") {
                if (!TokenU32(t, 2, pointNumber))
                    return CloudErrLoad;
            } else if (what == "invalid") {
                if (!TokenU32(t, 2, invalid) || invalid > uint32_t(INT32_MAX))
                    return CloudErrLoad;
            } else if (what == "grid") {
                uint32_t c = 0;
                uint32_t r = 0;
                if (!TokenU32(t, 2, c) || !TokenU32(t, 3, r))
                    return CloudErrLoad;
                m_GridColumns = c;
                m_GridRows = r;
                m_GridValid = 1;
            } else if (what == "orientation") {
                // A missing code (only the line end follows) leaves the orientation alone;
                // any code other than 1 to 7, a malformed one included, reads as 0.
                if (t.size() > 2 && !WithoutLineEnd(t[2]).empty()) {
                    int64_t k = 0;
                    if (!TokenI64(t, 2, k))
                        k = 0;
                    m_GridOrientation = (k >= 1 && k <= 7) ? static_cast<uint8_t>(k) : 0;
                }
            } else if (what == "area") {
                double a[4];
                for (int i = 0; i < 4; ++i)
                    if (!TokenDouble(t, 2 + i, a[i]))
                        return CloudErrLoad;
                std::memcpy(m_Area, a, sizeof a);
                m_AreaValid = 1;
            } else {
                return CloudErrLoad;
            }
        } else if (t[0] == "octree") {
            if (t.size() < 2)
                return CloudErrLoad;
            if (t[1] == "offset") {
                if (t.size() < 3)
                    return CloudErrLoad;
                if (t[2] == "root") {
                    if (!TokenI64(t, 3, root))
                        return CloudErrLoad;
                    octreeLines |= kRoot;
                } else if (t[2] == "free") {
                    if (!TokenI64(t, 3, freeHead))
                        return CloudErrLoad;
                    octreeLines |= kFree;
                } else {
                    return CloudErrLoad;
                }
            } else if (t[1] == "center") {
                for (int i = 0; i < 3; ++i)
                    if (!TokenDouble(t, 2 + i, centre[i]))
                        return CloudErrLoad;
                octreeLines |= kCentre;
            } else if (t[1] == "length") {
                if (!TokenDouble(t, 2, length))
                    return CloudErrLoad;
                octreeLines |= kLength;
            } else {
                return CloudErrLoad;
            }
        } else {
            return CloudErrLoad;
        }
    }
    const bool storedOctree = octree && octreeLines == kAllOctree;
    if (storedOctree)
        octree->SetGeometry(duduvur::vector3d(centre[0], centre[1], centre[2]), length,
                            static_cast<uint64_t>(root), static_cast<uint64_t>(freeHead));

    // Records follow the header at the stream's position (text and binary reads are the
    // same here, so the stream goes on as it is).
    const uint64_t batches = (pointNumber + uint64_t(kBatchRecords) - 1) / kBatchRecords;
    const uint64_t steps = batches + (octree && !storedOctree ? pointNumber : 0);
    const uint64_t every = steps >= 1024 ? steps / 1024 : 0;
    uint64_t step = 0;
    auto progress = [&] {
        ++step;
        if (every && step % every == 0)
            PostProgress(WM_CLOUD_PROGRESS, std::min<uint64_t>(step * 1000 / steps, 1000), 0);
    };

    std::vector<_PointCloud_Point> batch(std::min(pointNumber, kBatchRecords));
    uint32_t loaded = 0;
    while (loaded < pointNumber) {
        const uint32_t want = std::min(kBatchRecords, pointNumber - loaded);
        const size_t got = std::fread(batch.data(), kPointRecordSize, want, m_Stream);
        if (got > 0)
            WritePointRecords(loaded, batch.data(), static_cast<uint32_t>(got));
        loaded += static_cast<uint32_t>(got);
        progress();
        // A file that ends before the header's count of records is damaged.
        if (got < want)
            return CloudErrLoad;
    }
    m_PointCount = pointNumber;
    m_InvalidPoints = static_cast<int32_t>(invalid);

    if (storedOctree) {
        if (!octree->ReadNodes(m_Stream) || !octree->CheckStructure())
            return CloudErrLoad;
    } else if (octree) {
        for (uint32_t first = 0; first < pointNumber; first += kBatchRecords) {
            const uint32_t n = std::min(kBatchRecords, pointNumber - first);
            if (ReadPointRecords(first, n, batch.data()) != CloudOk)
                return CloudErrLoad;
            for (uint32_t k = 0; k < n; ++k) {
                if (octree->AddRecord(*this, static_cast<int32_t>(first + k), batch[k]) == 1)
                    return CloudErrLoad;
                progress();
            }
        }
    }
    return CloudOk;
}

CloudError TPCFile::Save(Octree* octree, int32_t)
{
    // A grid addresses point c x rows + r, so a cloud with a grid keeps every record in its
    // place: a deleted one is written as a record without any component (an invalid point,
    // which the loader counts among the invalid ones and the meshing passes over). Without a
    // grid deleted records are dropped, which renumbers the ones after them.
    const bool placesKept = m_GridValid != 0;
    // The node block holds the numbers of the records in memory: after a delete it is left
    // out and the loader rebuilds the octree from the records.
    if (m_DeletedPoints != 0)
        octree = nullptr;

    const uint32_t deleted = static_cast<uint32_t>(std::max(m_DeletedPoints, 0));
    const uint32_t written = placesKept ? m_PointCount : m_PointCount - deleted;
    const uint32_t invalid =
        static_cast<uint32_t>(std::max(m_InvalidPoints, 0)) + (placesKept ? deleted : 0u);
    std::string header = "tpc\r\n";
    header += platform::Format("points number %lu\r\n", static_cast<unsigned long>(written));
    header += platform::Format("points invalid %lu\r\n", static_cast<unsigned long>(invalid));
    if (m_GridValid) {
        header += platform::Format("points grid %lu %lu\r\n",
                                   static_cast<unsigned long>(m_GridColumns),
                                   static_cast<unsigned long>(m_GridRows));
        header += platform::Format("points orientation %d\r\n", int(m_GridOrientation));
    }
    if (m_AreaValid)
        header += platform::Format("points area %.3f %.3f %.3f %.3f\r\n", m_Area[0], m_Area[1],
                                   m_Area[2], m_Area[3]);
    if (octree) {
        const duduvur::vector3d& c = octree->Centre();
        header += platform::Format("octree offset root %lld\r\n",
                                   static_cast<long long>(octree->Root()));
        header += platform::Format("octree offset free %lld\r\n",
                                   static_cast<long long>(octree->FreeHead()));
        header += platform::Format("octree center %.3f %.3f %.3f\r\n", double(float(c.x)),
                                   double(float(c.y)), double(float(c.z)));
        header += platform::Format("octree length %.3f\r\n", double(float(octree->EdgeLength())));
    }
    header += "end_header\r\n";
    // A header that the loader could not read back would replace the file by one that no
    // longer loads: the save is refused and the old file stays.
    const duduvur::vector3d centre = octree ? octree->Centre() : duduvur::vector3d(0, 0, 0);
    const double length = octree ? double(float(octree->EdgeLength())) : 0.0;
    const double area[4] = {m_AreaValid ? m_Area[0] : 0.0, m_AreaValid ? m_Area[1] : 0.0,
                            m_AreaValid ? m_Area[2] : 0.0, m_AreaValid ? m_Area[3] : 0.0};
    if (!HeaderReadsBack(header, {area[0], area[1], area[2], area[3], double(float(centre.x)),
                                  double(float(centre.y)), double(float(centre.z)), length}))
        return CloudErrWrite;

    if (!(m_Stream && m_OpenMode == OpenWriteText)) {
        const CloudError e = Open(OpenWriteText);
        if (e == CloudErrClose)
            return e;
        if (e != CloudOk)
            return CloudErrWrite;
    }
    m_PointsModified = 0;
    m_TrianglesModified = 0;
    if (!WriteText(m_Stream, header)) {
        DiscardOutput();
        return CloudErrWrite;
    }

    const uint64_t every = written > 1023 ? written / 1024 : 0;
    std::vector<_PointCloud_Point> batch(std::min(m_PointCount, kBatchRecords));
    std::vector<_PointCloud_Point> out;
    out.reserve(batch.size());
    for (uint32_t first = 0; first < m_PointCount; first += kBatchRecords) {
        const uint32_t n = std::min(kBatchRecords, m_PointCount - first);
        if (ReadPointRecords(first, n, batch.data()) != CloudOk) {
            DiscardOutput();
            return CloudErrWrite;
        }
        out.clear();
        for (uint32_t k = 0; k < n; ++k) {
            if (!batch[k].deleted) {
                out.push_back(batch[k]);
            } else if (placesKept) {
                _PointCloud_Point empty = batch[k];
                std::memset(empty.component, 0, sizeof empty.component);
                empty.deleted = 0;
                out.push_back(empty);
            }
            const uint64_t i = uint64_t(first) + k;
            if (every && i % every == 0)
                PostProgress(WM_CLOUD_PROGRESS, std::min<uint64_t>(i * 1000 / written, 1000), 0);
        }
        if (!out.empty() &&
            std::fwrite(out.data(), kPointRecordSize, out.size(), m_Stream) != out.size()) {
            DiscardOutput();
            return CloudErrWrite;
        }
    }
    if (octree && !octree->WriteNodes(m_Stream)) {
        DiscardOutput();
        return CloudErrWrite;
    }
    // The output file replaces the target only now, when everything was written.
    if (Close() != CloudOk)
        return CloudErrWrite;
    return CloudOk;
}

CloudError TPCFile::ExportBitmap(const wchar_t* fileName, bool deriveColumns)
{
    if (!fileName || m_PointCount == 0 || !m_GridValid)
        return CloudErrUnsupported;
    _PointCloud_Point first;
    if (!GetPoint(0, first) || !first.component[CompIntensity].present)
        return CloudErrUnsupported;
    if (deriveColumns) {
        if (m_GridRows == 0)
            return CloudErrUnsupported;
        m_GridColumns = m_PointCount / m_GridRows;
    }
    const uint64_t columns = m_GridColumns;
    const uint64_t rows = m_GridRows;
    const uint64_t rowBytes = (columns * 3 + 3) & ~uint64_t(3);
    const uint64_t fileSize = rowBytes * rows + 54;
    // The header holds the width and the height as 32-bit signed values and the file size
    // as a 32-bit unsigned one.
    if (columns > uint64_t(INT32_MAX) || rows > uint64_t(INT32_MAX) || fileSize > UINT32_MAX)
        return CloudErrUnsupported;

    platform::AtomicFileWriter output;
    FILE* f = output.Open(std::wstring_view(fileName));
    if (!f)
        return CloudErrUnsupported;
    uint8_t head[54] = {};
    head[0] = 'B';
    head[1] = 'M';
    PutU32(head + 2, static_cast<uint32_t>(fileSize));
    PutU32(head + 10, 54);
    PutU32(head + 14, 40);
    PutU32(head + 18, static_cast<uint32_t>(columns));
    PutU32(head + 22, static_cast<uint32_t>(-static_cast<int64_t>(rows)));
    PutU16(head + 26, 1);
    PutU16(head + 28, 24);
    if (std::fwrite(head, 1, sizeof head, f) != sizeof head)
        return CloudErrUnsupported;

    const uint64_t pixels = columns * rows;
    const uint64_t every = pixels >= 1024 ? pixels / 1024 : 0;
    uint64_t done = 0;
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
            const uint64_t index = c * rows + r;
            uint8_t grey = 0;
            _PointCloud_Point p;
            if (index <= uint64_t(INT32_MAX) && GetPoint(static_cast<int32_t>(index), p) &&
                p.component[CompIntensity].present)
                grey = GreyOf(p.component[CompIntensity]);
            row[3 * c] = row[3 * c + 1] = row[3 * c + 2] = grey;
            ++done;
            if (every && done % every == 0)
                PostProgress(WM_CLOUD_PROGRESS, done * 1000 / pixels, 0);
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size())
            return CloudErrUnsupported;
    }
    return output.Commit() ? CloudOk : CloudErrUnsupported;
}
