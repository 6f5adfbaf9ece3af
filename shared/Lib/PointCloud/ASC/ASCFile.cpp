#include "ASCFile.h"

#include <cmath>
#include <string_view>

#include "CloudFormat.h"
#include "CloudFormatSupport.h"
#include "PointCloud/PointCloudInterface.h"

using namespace cloudformat;

namespace {

File* CreateASCFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new ASCFile(fileName, window);
}

// A colour or intensity on the 0 .. 255 scale that the reader reads back: the numerator of
// a ratio, a float (a fraction of full scale) times 255, rounded.
int32_t Scale255(const PointComponent& c)
{
    if (c.kind == ComponentRatio)
        return c.value.numerator;
    return TruncToInt32(std::round(double(c.value.f) * 255.0));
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
            out.Int(Scale255(c[CompIntensity]));
        out.LineEnd();
    });
    if (!ok) {
        DiscardOutput();
        return CloudErrWrite;
    }
    return FinishOutput(*this, out);
}
