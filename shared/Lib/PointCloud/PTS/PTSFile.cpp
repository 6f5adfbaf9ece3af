/*
 * Reads and writes point clouds as text: a line with the point count, then one line per point with
 * x, y, z and optionally an intensity, a colour or both. Load tells these apart by the number of
 * fields alone and lets the template pick up what the points carry. Save first scans all records
 * for the intensity range, then writes the points and finally returns to the start to fill in the
 * count. Intensities therefore come back relative to that range, not with their former values.
 */
#include "PTSFile.h"

#include <string_view>

#include "CloudFormat.h"
#include "CloudFormatSupport.h"
#include "PointCloud/PointCloudInterface.h"

using namespace cloudformat;

namespace {

File* CreatePTSFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new PTSFile(fileName, window);
}

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    // The PTS module reports neither a description nor an extension.
    static const CloudFormatInfo info = {nullptr, nullptr, &CreatePTSFile, false};
    return info;
}

PTSFile::PTSFile(const wchar_t* fileName, platform::WindowHandle window) : File(fileName, window)
{
}

PTSFile::~PTSFile() = default;

CloudError PTSFile::ExportBitmap(const wchar_t*, bool)
{
    return CloudErrUnsupported;
}

CloudError PTSFile::Load(Octree* octree, int32_t loadFlag)
{
    const CloudError base = File::Load(octree, loadFlag);
    if (base != CloudOk)
        return base;
    m_Template = ReaderTemplate(ComponentFloat, false, ComponentRatio, false);
    m_TemplateValid = 1;

    LineReader lines(m_Stream);
    std::string_view line;
    // The count on the first line must be above 0; the points are read to the end anyway.
    if (!lines.Next(line) || TokenToInt32(line) <= 0)
        return CloudErrLoad;
    ++m_LineCounter;

    BoxTracker box;
    // The limit keeps every point index within int32_t.
    while (lines.Next(line) && m_PointCount < uint32_t(INT32_MAX)) {
        ++m_LineCounter;
        double xyz[3];
        int32_t v[4];
        const int fields = ScanPointLine(line, xyz, v);
        // One line with fewer than three fields fails the whole load, and the bounding box is then
        // not stored.
        if (fields < 3)
            return CloudErrLoad;
        _PointCloud_Point p = LinePoint(m_Template, xyz);
        const int extra = fields - 3;
        // One extra field is an intensity, three are a colour, four are both with the intensity
        // first; two extra fields are ignored. The stored scale -2048 .. 2047 maps to 0 .. 1, and
        // adding in double keeps values near the int32_t limit from overflowing.
        if (extra == 1 || extra == 4)
            SetPointComponentFloat(p.component[CompIntensity],
                                   static_cast<float>((double(v[0]) + 2048.0) / 4095.0));
        if (extra == 3 || extra == 4) {
            const int32_t* rgb = extra == 3 ? v : v + 1;
            for (int c = 0; c < 3; ++c)
                SetPointComponentRatio(p.component[CompRed + c], rgb[c], 255);
        }
        // Done for each point because the number of fields may change from line to line, while the
        // template starts with neither intensity nor colour.
        MarkTemplate(m_Template, p);
        box.Add(PointComponentValue(p.component[CompX]), PointComponentValue(p.component[CompY]),
                PointComponentValue(p.component[CompZ]));
        WritePointRecord(m_PointCount++, p);
    }
    box.Store(m_BoundingBox);
    return CloudOk;
}

CloudError PTSFile::Save(Octree*, int32_t)
{
    // The base opens the output and clears the modified flags.
    if (File::Save(nullptr, 0) != CloudOk)
        return CloudErrWrite;

    // Intensities are spread over the 12-bit scale by their range over every record.
    ValueRange range;
    // No colour range is asked for, since colours are written without stretching.
    ScanValueRanges(*this, range, nullptr);
    const double minimum = range.Minimum();
    const double spread = range.Maximum() - range.Minimum();

    Output out(m_Stream);
    out.Text("                    ");  // the count goes over these blanks at the end
    out.LineEnd();
    uint64_t lines = 0;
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
        // This blank comes on top of the one before each value, so two blanks separate the
        // coordinates from what follows.
        if (colours || intensity)
            out.Char(' ');
        if (intensity) {
            // Equal intensities have no spread: they all go to the bottom of the scale.
            const double v = PointComponentValue(c[CompIntensity]);
            // With a range of 0 .. 1, 0.5 becomes 2047.5, is cut to 2047 and written as -1; the
            // ends become -2048 and 2047.
            const double scaled = spread > 0 ? (v - minimum) * 4095.0 / spread : 0.0;
            out.Char(' ');
            out.Int(int64_t(TruncToInt32(scaled)) - 2048);
        }
        if (colours) {
            for (int k = CompRed; k <= CompBlue; ++k) {
                out.Char(' ');
                // A ratio's numerator goes out as it is, 128 of 255 as 128; other kinds are scaled
                // and cut, 0.5 to 127.
                out.Int(c[k].kind == ComponentRatio
                            ? c[k].value.numerator
                            : TruncToInt32(PointComponentValue(c[k]) * 255.0));
            }
        }
        out.LineEnd();
        ++lines;
    });
    // The text must be flushed before seeking, or what is still held back would land at the start
    // of the file.
    if (!ok || !out.Flush() || std::fseek(m_Stream, 0, SEEK_SET) != 0) {
        DiscardOutput();
        return CloudErrWrite;
    }
    // Counts the lines actually written rather than m_PointCount. It covers only the leading
    // blanks, so the line's length and the points after it stay as they are.
    Output count(m_Stream);
    count.Int(int64_t(lines));
    return FinishOutput(*this, count);
}
