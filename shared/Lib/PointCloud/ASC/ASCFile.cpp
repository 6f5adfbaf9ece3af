#include "ASCFile.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "CloudFormat.h"
#include "CloudFormatSupport.h"
#include "PointCloud/PointCloudInterface.h"

using namespace cloudformat;

namespace {

File* CreateASCFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new ASCFile(fileName, window);
}

// Colours and intensities go out on the 0 .. 255 scale of the format, which the reader takes
// back as ratios over 255 (see README.md). A ratio is its value times 255: its numerator
// when its denominator is 255, as the reader makes them (or 0, which has no value). A float
// colour is a fraction of full scale, times 255, rounded.
int32_t Scale255(const PointComponent& c)
{
    if (c.kind == ComponentRatio && (c.denominator == 255 || c.denominator == 0))
        return c.value.numerator;
    return TruncToInt32(std::round(PointComponentValue(c) * 255.0));
}

// A float intensity has no scale of its own (a scanner's raw remission, or a fraction): the
// float intensities are spread over 0 .. 255 by their range over the points that are written
// (not deleted), as the PTS writer spreads intensities over its 12-bit scale. Equal ones all
// give 0.
ValueRange FloatIntensityRange(const File& document)
{
    ValueRange range;
    uint32_t points = 0;
    uint32_t triangles = 0;
    document.GetCounts(points, triangles);
    constexpr uint32_t kBatch = 4096;
    std::vector<_PointCloud_Point> batch(std::min(points, kBatch));
    for (uint32_t first = 0; first < points; first += kBatch) {
        const uint32_t n = std::min(kBatch, points - first);
        if (document.ReadPointRecords(first, n, batch.data()) != CloudOk)
            break;
        for (uint32_t k = 0; k < n; ++k) {
            const PointComponent& c = batch[k].component[CompIntensity];
            if (!batch[k].deleted && c.present && c.kind == ComponentFloat)
                range.Add(c.value.f);
        }
    }
    return range;
}

int32_t IntensityScale255(const PointComponent& c, const ValueRange& floats)
{
    if (c.kind == ComponentFloat)
        return TruncToInt32(std::round(floats.Normalise(c.value.f) * 255.0));
    return Scale255(c);
}

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    static const CloudFormatInfo info = {L"ASCII file format", L"asc", &CreateASCFile, false};
    return info;
}

ASCFile::ASCFile(const wchar_t* fileName, platform::WindowHandle window) : File(fileName, window)
{
}

ASCFile::~ASCFile() = default;

CloudError ASCFile::ExportBitmap(const wchar_t*, bool)
{
    return CloudErrUnsupported;
}

CloudError ASCFile::Load(Octree* octree, int32_t loadFlag)
{
    const CloudError base = File::Load(octree, loadFlag);
    if (base != CloudOk)
        return base;
    const uint64_t fileSize = StreamSize(m_Stream);

    m_Template = ReaderTemplate(ComponentRatio, false, ComponentRatio, false);
    m_TemplateValid = 1;

    LineReader lines(m_Stream);
    std::string_view line;
    BoxTracker box;
    while (lines.Next(line) && m_PointCount < uint32_t(INT32_MAX)) {
        ++m_LineCounter;
        double xyz[3];
        int32_t v[4];
        const int fields = ScanPointLine(line, xyz, v);
        if (fields < 3)
            return CloudErrLoad;
        _PointCloud_Point p = LinePoint(m_Template, xyz);
        const int extra = fields - 3;
        if (extra == 1)
            SetPointComponentRatio(p.component[CompIntensity], v[0], 255);
        if (extra >= 3)
            for (int c = 0; c < 3; ++c)
                SetPointComponentRatio(p.component[CompRed + c], v[c], 255);
        if (extra == 4)
            SetPointComponentRatio(p.component[CompIntensity], v[3], 255);
        MarkTemplate(m_Template, p);
        box.Add(PointComponentValue(p.component[CompX]), PointComponentValue(p.component[CompY]),
                PointComponentValue(p.component[CompZ]));
        WritePointRecord(m_PointCount++, p);
        if (m_LineCounter % 100 == 0 && fileSize > 0) {
            const long position = std::ftell(m_Stream);
            if (position >= 0)
                PostProgress(WM_CLOUD_PROGRESS, uint64_t(position) * 1000 / fileSize, 0);
        }
    }
    box.Store(m_BoundingBox);
    return CloudOk;
}

CloudError ASCFile::Save(Octree*, int32_t)
{
    // The base opens the output and clears the modified flags.
    if (File::Save(nullptr, 0) != CloudOk)
        return CloudErrWrite;

    const ValueRange floatIntensities = FloatIntensityRange(*this);
    Output out(m_Stream);
    const bool ok = ForEachTextPoint(*this, [&](const _PointCloud_Point& point,
                                                const double metres[3]) {
        out.Fixed(metres[0], 3);
        out.Char(' ');
        out.Fixed(metres[1], 3);
        out.Char(' ');
        out.Fixed(metres[2], 3);
        const PointComponent* c = point.component;
        const bool colours = HasColours(point);
        const bool intensity = c[CompIntensity].present != 0;
        if (colours || intensity)
            out.Char(' ');
        if (colours) {
            out.Int(Scale255(c[CompRed]));
            out.Char(' ');
            out.Int(Scale255(c[CompGreen]));
            out.Char(' ');
            out.Int(Scale255(c[CompBlue]));
            if (intensity)
                out.Char(' ');
        }
        if (intensity)
            out.Int(IntensityScale255(c[CompIntensity], floatIntensities));
        out.LineEnd();
    });
    if (!ok) {
        DiscardOutput();
        return CloudErrWrite;
    }
    return FinishOutput(*this, out);
}
