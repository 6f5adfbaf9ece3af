#include "PTBFile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "CloudFormat.h"
#include "CloudFormatSupport.h"
#include "PointCloud/PointCloudInterface.h"

using namespace cloudformat;

namespace {

constexpr char kMagic[7] = {'P', 'T', 'B', '_', '1', '.', '0'};
constexpr size_t kHeaderSize = 147;
constexpr uint8_t kReaderOrientation = 5;
constexpr uint32_t kFlagIntensity = 1;
constexpr uint32_t kFlagColour = 2;
constexpr uint32_t kReadBatch = 4096;

File* CreatePTBFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new PTBFile(fileName, window);
}

uint32_t U32At(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float F32At(const uint8_t* p)
{
    return std::bit_cast<float>(U32At(p));
}

double F64At(const uint8_t* p)
{
    return std::bit_cast<double>(uint64_t(U32At(p)) | uint64_t(U32At(p + 4)) << 32);
}

// The point of record i = q x columns + r by the grid's orientation code, with o the column
// counted from the other side (codes outside 0 .. 7 count as 0, as for the native format).
int64_t PointAt(uint8_t code, int64_t C, int64_t R, int64_t q, int64_t r)
{
    const int64_t o = C - 1 - r;
    switch (code) {
    case 1: return q + r * R;
    case 2: return (o + 1) * R - q - 1;
    case 3: return (C - o) * R - q - 1;
    case 4: return o + q * C;
    case 5: return q * C + r;
    case 6: return o + (R - 1 - q) * C;
    case 7: return (R - q) * C - o - 1;
    default: return q + o * R;
    }
}

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    static const CloudFormatInfo info = {L"LupoScan", L"ptb", &CreatePTBFile, false};
    return info;
}

PTBFile::PTBFile(const wchar_t* fileName, platform::WindowHandle window) : File(fileName, window)
{
}

PTBFile::~PTBFile() = default;

CloudError PTBFile::ExportBitmap(const wchar_t*, bool)
{
    return CloudErrUnsupported;
}

CloudError PTBFile::Load(Octree* octree, int32_t loadFlag)
{
    const CloudError base = File::Load(octree, loadFlag);
    if (base != CloudOk)
        return base;
    // Text and binary streams are the same here: the stream goes on as it is.
    const uint64_t fileSize = StreamSize(m_Stream);

    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, 19, m_Stream) != 19 || std::memcmp(header, kMagic, 7) != 0)
        return CloudErrLoad;
    const uint32_t flags = U32At(header + 7);
    const uint32_t columns = U32At(header + 11);
    const uint32_t rows = U32At(header + 15);
    if (columns == 0 || rows == 0)
        return CloudErrLoad;
    SetGrid(CloudGrid{columns, rows, 1, kReaderOrientation});
    if (std::fread(header + 19, 1, 128, m_Stream) != 128)
        return CloudErrLoad;
    double matrix[16];
    for (int k = 0; k < 16; ++k)
        matrix[k] = F64At(header + 19 + 8 * k);
    SetTransform(matrix);

    const bool intensity = (flags & kFlagIntensity) != 0;
    const bool colour = (flags & kFlagColour) != 0;
    m_Template = ReaderTemplate(ComponentFloat, intensity, ComponentFloat, colour);
    m_TemplateValid = 1;

    // The record size follows the two bits; the values are taken only for the flags values
    // 1, 2 and 3 (other values leave the template's values in place).
    const bool fillIntensity = flags == 1 || flags == 3;
    const bool fillColour = flags == 2 || flags == 3;
    const size_t floats = 3 + (intensity ? 1 : 0) + (colour ? 3 : 0);
    const size_t recordSize = floats * 4;
    // Room for one batch, or for the records the file holds when they are fewer (a file of
    // unknown size gets a whole batch).
    const uint64_t fileRecords = fileSize > kHeaderSize ? (fileSize - kHeaderSize) / recordSize : 0;
    const uint32_t batchRecords =
        fileSize == 0 ? kReadBatch : uint32_t(std::clamp<uint64_t>(fileRecords, 1, kReadBatch));
    std::vector<uint8_t> raw(recordSize * batchRecords);
    std::vector<_PointCloud_Point> batch(batchRecords);
    BoxTracker box;
    for (;;) {
        const uint32_t want = std::min(batchRecords, uint32_t(INT32_MAX) - m_PointCount);
        if (want == 0)
            break;
        const size_t got = std::fread(raw.data(), recordSize, want, m_Stream);
        for (size_t k = 0; k < got; ++k) {
            const uint8_t* q = raw.data() + k * recordSize;
            _PointCloud_Point& p = batch[k];
            p = m_Template;
            float f[7];
            for (size_t i = 0; i < floats; ++i)
                f[i] = F32At(q + 4 * i);
            for (int c = 0; c < 3; ++c)
                SetPointComponentFloat(p.component[c], ToFloat(double(f[c]) * 1000.0));
            if (fillIntensity)
                SetPointComponentFloat(p.component[CompIntensity], f[3]);
            if (fillColour)
                for (int c = 0; c < 3; ++c)
                    SetPointComponentFloat(p.component[CompRed + c], f[(intensity ? 4 : 3) + c]);
            if (f[0] == 0.0f && f[1] == 0.0f && f[2] == 0.0f)
                for (int c = CompX; c <= CompZ; ++c)
                    p.component[c].present = 0;
            box.Add(PointComponentValue(p.component[CompX]),
                    PointComponentValue(p.component[CompY]),
                    PointComponentValue(p.component[CompZ]));
            if (IsInvalidPoint(p))
                ++m_InvalidPoints;
            if ((m_PointCount + k + 1) % 10000 == 0 && fileSize > 0) {
                const uint64_t position = kHeaderSize + (m_PointCount + k + 1) * recordSize;
                PostProgress(WM_CLOUD_PROGRESS,
                             std::min<uint64_t>(position * 1000 / fileSize, 1000), 0);
            }
        }
        WritePointRecords(m_PointCount, batch.data(), static_cast<uint32_t>(got));
        m_PointCount += static_cast<uint32_t>(got);
        if (got < want)
            break;
    }
    box.Store(m_BoundingBox);
    return CloudOk;
}

CloudError PTBFile::Save(Octree*, int32_t)
{
    // A grid needs at least one column and one row.
    if (!m_GridValid || m_GridColumns == 0 || m_GridRows == 0 ||
        m_GridColumns > uint32_t(INT32_MAX) || m_GridRows > uint32_t(INT32_MAX))
        return CloudErrWrite;
    // Header and records go into one stream (text and binary streams are the same here, so
    // truncating in text mode and appending in binary mode is one open); the base opens it
    // and clears the modified flags.
    if (File::Save(nullptr, 0) != CloudOk)
        return CloudErrWrite;

    const uint32_t flags = (m_Template.component[CompIntensity].present ? kFlagIntensity : 0) |
                           (HasColours(m_Template) ? kFlagColour : 0);
    const int64_t C = m_GridColumns;
    const int64_t R = m_GridRows;
    Output out(m_Stream);
    out.Bytes(kMagic, sizeof kMagic);
    out.U32LE(flags);
    out.U32LE(m_GridColumns);
    out.U32LE(m_GridRows);
    double matrix[16];
    GetTransform(matrix);
    for (double v : matrix)
        out.F64LE(v);

    ValueRange intensity;
    ValueRange colour;
    FindGridValueRanges(*this, intensity, colour);
    _PointCloud_Point p;
    for (uint32_t i = 0; i < m_PointCount; ++i) {
        if (i % 100000 == 0)
            PostProgress(WM_CLOUD_PROGRESS, uint64_t(i) * 1000 / m_PointCount, 0);
        const int32_t index = PointIndexOf(PointAt(m_GridOrientation, C, R, i / C, i % C));
        if (!GetPoint(index, p))
            continue;
        double xyz[3] = {0, 0, 0};
        if (p.deleted || !CartesianOf(p, xyz))
            xyz[0] = xyz[1] = xyz[2] = 0.0;
        for (double v : xyz)
            out.F32LE(ToFloat(v / 1000.0));
        const PointComponent* c = p.component;
        if (flags & kFlagIntensity) {
            const double v = c[CompIntensity].present ? PointComponentValue(c[CompIntensity]) : 0.0;
            out.F32LE(ToFloat(intensity.Normalise(v)));
        }
        if (flags & kFlagColour) {
            for (int k = CompRed; k <= CompBlue; ++k) {
                const double v = c[k].present ? PointComponentValue(c[k]) : 0.0;
                out.F32LE(ToFloat(colour.Normalise(v)));
            }
        }
    }
    return FinishOutput(*this, out);
}
