/*
 * Reads and writes one scan grid as text: ten header lines, then one line per point.
 * ThisCloudFormat hands out the factory through which a PTXFile is made. Load keeps the points in
 * file order and sets the grid only once the number of lines matches it. Save goes the other way:
 * it counts output lines and asks PointAt which stored point belongs on each, so the grid's
 * orientation code decides the order. The template links the two, since the colour flags that Load
 * sets there decide whether Save writes colour columns.
 */
#include "PTXFile.h"

#include <string_view>
#include <vector>

#include "CloudFormat.h"
#include "CloudFormatSupport.h"
#include "PointCloud/PointCloudInterface.h"

using namespace cloudformat;

namespace {

// Under this code PointAt takes the first block of stored points as the last one to write, so a
// file that is read and saved comes out with its blocks of columns in reverse order.
constexpr uint8_t kReaderOrientation = 6;

File* CreatePTXFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new PTXFile(fileName, window);
}

// A header line of exactly `count` numbers separated by blanks or tabs.
bool NumberLine(LineReader& lines, size_t count, std::vector<std::string_view>& t)
{
    std::string_view line;
    if (!lines.Next(line))
        return false;
    SplitTokens(line, t);
    if (t.size() != count)
        return false;
    for (std::string_view token : t)
        if (!TokenIsNumber(token))
            return false;
    return true;
}

// The point written at line i = q x columns + r, by the grid's orientation code (codes
// outside 0 .. 7 count as 0, as for the native format).
int64_t PointAt(uint8_t code, int64_t C, int64_t R, int64_t q, int64_t r)
{
    switch (code) {
    case 1: return (C - r - 1) * R + q;
    case 2: return (r + 1) * R - q - 1;
    case 3: return (C - r) * R - q - 1;
    case 4: return C * q + r;
    case 5: return (q + 1) * C - r - 1;
    case 6: return (R - q - 1) * C + r;
    case 7: return (R - q) * C - r - 1;
    default: return R * r + q;
    }
}

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    static const CloudFormatInfo info = {L"Cyclon PTX", L"ptx", &CreatePTXFile, false};
    return info;
}

PTXFile::PTXFile(const wchar_t* fileName, platform::WindowHandle window) : File(fileName, window)
{
}

PTXFile::~PTXFile() = default;

CloudError PTXFile::ExportBitmap(const wchar_t*, bool)
{
    return CloudErrUnsupported;
}

CloudError PTXFile::Load(Octree* octree, int32_t loadFlag)
{
    // Has to come first, because the line reader below works on m_Stream.
    const CloudError base = File::Load(octree, loadFlag);
    if (base != CloudOk)
        return base;
    m_Template = ReaderTemplate(ComponentFloat, true, ComponentRatio, false);
    m_TemplateValid = 1;

    LineReader lines(m_Stream);
    std::string_view line;
    if (!lines.Next(line))
        return CloudErrLoad;
    const int32_t columns = TokenToInt32(line);
    if (!lines.Next(line))
        return CloudErrLoad;
    const int32_t rows = TokenToInt32(line);
    m_LineCounter = 2;
    // Both grid numbers must be positive (two negative ones also give a positive product),
    // and the grid must fit into a document.
    if (columns <= 0 || rows <= 0)
        return CloudErrLoad;
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit below.
    const int64_t expected = int64_t(columns) * rows;
    if (expected > INT32_MAX)
        return CloudErrLoad;

    std::vector<std::string_view> t;
    // Four pose lines of three numbers, then four transform lines of four. Only their shape is
    // checked; the values are not applied to the points.
    for (int i = 0; i < 8; ++i) {
        ++m_LineCounter;
        if (!NumberLine(lines, i < 4 ? 3 : 4, t))
            return CloudErrLoad;
    }

    BoxTracker box;
    while (lines.Next(line)) {
        ++m_LineCounter;
        SplitTokens(line, t);
        if (t.size() < 4)
            return CloudErrLoad;
        // More points than the grid holds: the file is not a grid of this size.
        if (m_PointCount >= expected)
            return CloudErrLoad;
        // The copy also carries colour flags that earlier lines have set in the template, which is
        // why they are cleared again below.
        _PointCloud_Point p = m_Template;
        double xyz[3];
        for (int c = 0; c < 3; ++c) {
            xyz[c] = TokenToDouble(t[c]) * 1000.0;
            SetPointComponentFloat(p.component[c], ToFloat(xyz[c]));
        }
        SetPointComponentFloat(p.component[CompIntensity], ToFloat(TokenToDouble(t[3])));
        // An empty position still becomes a record, so the points after it keep their places in
        // the grid.
        if (xyz[0] == 0.0 && xyz[1] == 0.0 && xyz[2] == 0.0) {
            for (int c : {CompX, CompY, CompZ, CompIntensity})
                p.component[c].present = 0;
        }
        // Colours only from a line that has all three of them.
        for (int c = CompRed; c <= CompBlue; ++c)
            p.component[c].present = 0;
        if (t.size() >= 7) {
            for (int c = 0; c < 3; ++c) {
                SetPointComponentRatio(p.component[CompRed + c], TokenToInt32(t[4 + c]), 255);
                // A single coloured line is enough to give the whole cloud colour columns when it
                // is saved.
                m_Template.component[CompRed + c].present = 1;
            }
        }
        box.Add(PointComponentValue(p.component[CompX]), PointComponentValue(p.component[CompY]),
                PointComponentValue(p.component[CompZ]));
        if (IsInvalidPoint(p))
            ++m_InvalidPoints;
        const uint32_t index = m_PointCount++;
        WritePointRecord(index, p);
        if (index % 100000 == 0)
            PostProgress(WM_CLOUD_PROGRESS, uint64_t(index) * 1000 / uint64_t(expected), 0);
    }
    // Too many lines already failed inside the loop, so this catches too few.
    if (m_PointCount != expected)
        return CloudErrLoad;
    box.Store(m_BoundingBox);
    SetGrid(CloudGrid{uint32_t(columns), uint32_t(rows), 1, kReaderOrientation});
    return CloudOk;
}

CloudError PTXFile::Save(Octree*, int32_t)
{
    // A grid needs at least one column and one row; both are written as signed numbers.
    if (!m_GridValid || m_GridColumns == 0 || m_GridRows == 0 ||
        m_GridColumns > uint32_t(INT32_MAX) || m_GridRows > uint32_t(INT32_MAX))
        return CloudErrWrite;
    // The base opens the output and clears the modified flags.
    if (File::Save(nullptr, 0) != CloudOk)
        return CloudErrWrite;

    const int64_t C = m_GridColumns;
    const int64_t R = m_GridRows;
    Output out(m_Stream);
    out.Int(C);
    out.LineEnd();
    out.Int(R);
    out.LineEnd();
    // The pose is always the neutral one. The transform goes into the matrix lines that follow,
    // and the points are written without it.
    out.Text("0.0 0.0 0.0\r\n1.0 0.0 0.0\r\n0.0 1.0 0.0\r\n0.0 0.0 1.0\r\n");
    double matrix[16];
    GetTransform(matrix);
    for (int line = 0; line < 4; ++line) {
        for (int k = 0; k < 4; ++k) {
            if (k)
                out.Char(' ');
            out.Fixed(matrix[4 * line + k], 6);
        }
        out.LineEnd();
    }

    ValueRange intensity;
    ValueRange colour;
    // Needs its own pass before the first point line, as each value is written relative to the
    // minimum and maximum of the cloud.
    FindGridValueRanges(*this, intensity, colour);
    const bool colours = HasColours(m_Template);
    _PointCloud_Point p;
    // Runs over the points, not over the grid, so a grid larger than the cloud gives no more lines
    // than there are points.
    for (uint32_t i = 0; i < m_PointCount; ++i) {
        if (i % 100000 == 0)
            PostProgress(WM_CLOUD_PROGRESS, uint64_t(i) * 1000 / m_PointCount, 0);
        const int32_t index = PointIndexOf(PointAt(m_GridOrientation, C, R, i / C, i % C));
        if (!GetPoint(index, p))
            continue;
        double xyz[3] = {0, 0, 0};
        // A deleted point keeps its line as 0 0 0, which Load reads as an empty position; leaving
        // it out would shift the lines after it.
        if (p.deleted || !CartesianOf(p, xyz))
            xyz[0] = xyz[1] = xyz[2] = 0.0;
        for (int c = 0; c < 3; ++c) {
            out.Fixed(xyz[c] / 1000.0, 6);
            out.Char(' ');
        }
        const PointComponent* c = p.component;
        out.Fixed(c[CompIntensity].present ? intensity.Normalise(PointComponentValue(c[CompIntensity]))
                                           : 0.0,
                  6);
        if (colours) {
            for (int k = CompRed; k <= CompBlue; ++k) {
                const double v = c[k].present ? PointComponentValue(c[k]) : 0.0;
                out.Char(' ');
                // Adding 0.5 before the cut rounds positive values to the nearest step.
                out.Int(TruncToInt32(colour.Normalise(v) * 255.0 + 0.5));
            }
        }
        out.LineEnd();
    }
    return FinishOutput(*this, out);
}
