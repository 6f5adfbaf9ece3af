// The outputs of a finished resampling run: one layer as a grey bitmap file or in a caller's
// RasterImage, normalised to 0..1, and all layers as a grid cloud.
#include <cmath>
#include <cstdio>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Files.h"
#include "PointCloudBinder/PointCloud.h"
#include "RasterImage/RasterImage.h"
#include "Resampling.h"

namespace {

// Markers for a range that has not been computed: the output methods scan a layer while its m_Min
// or m_Max still equals one of these. The second is the smallest positive normal double, so an
// all-zero layer keeps it as maximum, is scanned again for each output and still normalises to 0.
constexpr double kInitialMinimum = 1.7976931348623157e308;
constexpr double kInitialMaximum = 2.2250738585072014e-308;

// (v - minimum) / (maximum - minimum); 0 when the layer has a single value (a layer that the
// cloud does not carry, for example), where the quotient would be 0 / 0.
double Normalised(double v, double minimum, double maximum)
{
    // For example, v = 3 in a layer from 2 to 6 gives 1 / 4 = 0.25.
    const double span = maximum - minimum;
    if (span == 0.0)
        return 0.0;
    return (v - minimum) / span;
}

// Appends the low byte first whatever the machine's byte order: 54 in 4 bytes becomes 54, 0, 0, 0.
void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

// Reduces a request with possibly several bits to one layer. Coverage wins when asked for;
// otherwise the lowest set bit from 1 upwards does, so bits 3 and 4 together give layer 3.
bool CResampling::ChooseLayer(uint8_t request, uint32_t& layer) const
{
    if (!(request & m_LayerMask))
        return false;
    if (request & LayerCoverage) {
        layer = 0;
    } else {
        // The layer count serves as "none found", as it is one past the last valid index.
        layer = kResamplingLayers;
        for (uint32_t j = 1; j < kResamplingLayers; ++j) {
            if (request & (1u << j)) {
                layer = j;
                break;
            }
        }
        if (layer == kResamplingLayers)
            return false;
    }
    // The mask test passes if just one requested bit belongs to the run, so the layer chosen may
    // be a different one without an image. Callers rely on this check before they read rows.
    return m_Image[layer] != nullptr;
}

// A row of a layer's values: the sums, divided by the coverage where the layer is not the
// coverage itself and the coverage is nonzero.
bool CResampling::ReadLayerRow(uint32_t layer, uint32_t row, double* values, std::vector<double>& coverage)
{
    if (!ReadRow(layer, row, values, m_Width))
        return false;
    // A sum of 12 with coverage 3 becomes 4. Cells with zero coverage keep their sum, and if the
    // coverage row cannot be read the whole row stays undivided, yet still counts as read.
    if (layer != 0 && ReadRow(0, row, coverage.data(), m_Width)) {
        for (uint32_t x = 0; x < m_Width; ++x)
            if (coverage[x] != 0.0)
                values[x] /= coverage[x];
    }
    return true;
}

void CResampling::ComputeMinMax(uint32_t layer)
{
    if (layer >= kResamplingLayers || !m_Image[layer] || m_Width == 0)
        return;
    std::vector<double> values(m_Width), coverage(m_Width);
    for (uint32_t y = 0; y < m_Height; ++y) {
        // Rows that cannot be read are left out of the range.
        if (ReadLayerRow(layer, y, values.data(), coverage)) {
            for (double v : values) {
                // A NaN fails both comparisons and so cannot spoil the range.
                if (v < m_Min[layer])
                    m_Min[layer] = v;
                if (v > m_Max[layer])
                    m_Max[layer] = v;
            }
        }
        // Progress in thousandths: row 50 of 200 gives 250. The last row stays below 1000, and the
        // 64-bit product cannot overflow.
        PostProgress(WM_CLOUD_PROGRESS, uint64_t(y) * 1000 / m_Height, 0);
    }
}

bool CResampling::SaveResampledImage(uint8_t request, const wchar_t* fileName)
{
    uint32_t layer = 0;
    // Refused while a run is still busy, since its layers are not final. ChooseLayer comes last
    // and fills in the layer used below.
    if (!fileName || m_Width == 0 || m_Height == 0 || !m_Idle.load() || !ChooseLayer(request, layer))
        return false;
    if (m_Min[layer] == kInitialMinimum || m_Max[layer] == kInitialMaximum)
        ComputeMinMax(layer);

    // Bitmap rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes, and (15 + 3) / 4 *
    // 4 gives 16.
    const uint64_t rowBytes = (uint64_t(m_Width) * 3 + 3) / 4 * 4;
    const uint64_t fileSize = 54 + rowBytes * m_Height;
    if (fileSize > 0xFFFFFFFFu || m_Height > uint32_t(INT32_MAX))
        return false;  // beyond what the bitmap header can state
    std::vector<uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    PutLE(header, uint32_t(fileSize), 4);
    PutLE(header, 0, 4);   // two reserved words
    PutLE(header, 54, 4);  // pixel data offset
    PutLE(header, 40, 4);  // header size
    PutLE(header, m_Width, 4);
    PutLE(header, uint32_t(-int32_t(m_Height)), 4);  // negative: rows top-down
    PutLE(header, 1, 2);
    PutLE(header, 24, 2);
    for (int i = 0; i < 6; ++i)  // compression, image size, resolutions, colours
        PutLE(header, 0, 4);

    platform::AtomicFileWriter writer;
    FILE* file = writer.Open(std::wstring_view(fileName));
    if (!file)
        return false;
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size())
        return false;
    std::vector<double> values(m_Width), coverage(m_Width);
    // Zeroed once; the loop writes only the first 3 * width bytes, so the padding stays 0 in each
    // row.
    std::vector<uint8_t> pixels(rowBytes, 0);
    for (uint32_t y = 0; y < m_Height; ++y) {
        // A row that cannot be read is written as black and not skipped, because the header has
        // already stated the file size.
        const bool read = ReadLayerRow(layer, y, values.data(), coverage);
        for (uint32_t x = 0; x < m_Width; ++x) {
            double v = read ? Normalised(values[x], m_Min[layer], m_Max[layer]) : 0.0;
            // Written as a negated test so that NaN also ends up as 0; converting NaN to an
            // integer would be undefined.
            if (!(v >= 0.0))
                v = 0.0;
            else if (v > 1.0)
                v = 1.0;
            // The conversion truncates: 0.5 gives 127, and only exactly 1.0 gives 255.
            const uint8_t grey = uint8_t(v * 255.0);
            pixels[size_t(x) * 3] = pixels[size_t(x) * 3 + 1] = pixels[size_t(x) * 3 + 2] = grey;
        }
        if (std::fwrite(pixels.data(), 1, pixels.size(), file) != pixels.size())
            return false;
        PostProgress(WM_CLOUD_PROGRESS, uint64_t(y) * 1000 / m_Height, 0);
    }
    // Reached only when the header and every row were written in full; each earlier failure
    // returns without a commit.
    return writer.Commit();
}

bool CResampling::GetRasterImage(uint8_t request, RasterImage* image)
{
    uint32_t layer = 0;
    if (!image || m_Width == 0 || m_Height == 0 || !m_Idle.load() || !ChooseLayer(request, layer))
        return false;
    if (m_Min[layer] == kInitialMinimum || m_Max[layer] == kInitialMaximum)
        ComputeMinMax(layer);
    // Create reports success as 0. It comes after the range scan, so a refused request leaves the
    // caller's image alone.
    if (image->Create(m_Width, m_Height, 0x38) != 0)
        return false;
    std::vector<double> values(m_Width), coverage(m_Width), out(m_Width);
    for (uint32_t y = 0; y < m_Height; ++y) {
        // An unreadable row is not set at all, unlike in the bitmap file, where it turns black.
        if (ReadLayerRow(layer, y, values.data(), coverage)) {
            // Columns mirrored: image column k shows layer column width - 1 - k.
            for (uint32_t k = 0; k < m_Width; ++k) {
                const double v = Normalised(values[m_Width - 1 - k], m_Min[layer], m_Max[layer]);
                out[k] = !(v > 0.0) ? 0.0 : v > 1.0 ? 1.0 : v;  // (not a number: 0)
            }
            image->SetHLine(out.data(), 0, int32_t(m_Width - 1), int32_t(y));
        }
        PostProgress(WM_CLOUD_PROGRESS, uint64_t(y) * 1000 / m_Height, 0);
    }
    return true;
}

bool CResampling::WriteGridCloud()
{
    // m_Finishing admits a call made before m_Idle is set, which the two image outputs do not
    // allow.
    if (!m_GridCloud || !m_GridBinder || !m_GridBinder->IsBound() || !(m_Idle.load() || m_Finishing))
        return false;
    PointCloud& out = *m_GridBinder;
    CloudCounts counts{};
    // The cloud must still be empty, so that the grid and area stored at the end describe exactly
    // the points added here.
    if (out.PointCloud_GetMeta(m_GridCloud, MetaCounts, sizeof counts, &counts) != sizeof counts ||
        counts.points != 0)
        return false;

    // Only layers with an image get a buffer. The others stay empty, and the m_Image test in the
    // loop keeps them from being read.
    std::vector<double> rows[kResamplingLayers];
    for (uint32_t j = 0; j < kResamplingLayers; ++j)
        if (m_Image[j])
            rows[j].resize(m_Width);
    for (uint32_t i = 0; i < m_Height; ++i) {
        bool read[kResamplingLayers] = {};
        for (uint32_t j = 0; j < kResamplingLayers; ++j)
            read[j] = m_Image[j] && ReadRow(j, i, rows[j].data(), m_Width);
        for (uint32_t jColumn = 0; jColumn < m_Width; ++jColumn) {
            double cell[kResamplingLayers] = {};
            bool present[kResamplingLayers] = {};
            for (uint32_t j = 0; j < kResamplingLayers; ++j) {
                present[j] = read[j];
                if (read[j])
                    cell[j] = rows[j][jColumn];
            }
            if (present[0]) {
                // Turns sums into means, as ReadLayerRow does, but a cell without coverage loses
                // its values here: the point is written with those components absent.
                for (uint32_t j = 1; j < kResamplingLayers; ++j) {
                    if (cell[0] != 0.0)
                        cell[j] /= cell[0];
                    else
                        present[j] = false;
                }
            }
            // Each cell yields a point even if nothing was measured there, so the cloud holds
            // width * height points and matches its grid.
            _PointCloud_Point p{};
            p.size = sizeof(_PointCloud_Point);
            p.system = CoordPolarDegrees;
            if (present[1]) {
                // Columns divide the range evenly and the end is not reached: from 0 to 360 with 4
                // columns, column 1 lies at 90 and column 3 at 270.
                const double azimuth = m_AzimuthBegin + double(jColumn) / m_Width * (m_AzimuthEnd - m_AzimuthBegin);
                // Row 0 is the top and lies at the end elevation. From 0 to 80 with 4 rows, row 1
                // lies at 0.75 * 80 = 60.
                const double elevation =
                    m_ElevationBegin + (1.0 - double(i) / m_Height) * (m_ElevationEnd - m_ElevationBegin);
                SetPointComponentFloat(p.component[CompAzimuth], float(azimuth));
                SetPointComponentFloat(p.component[CompElevation], float(elevation));
                SetPointComponentFloat(p.component[CompRange], float(cell[1]));
            }
            // Indexed by layer. Layers 0 and 1 have no entry of their own: coverage is only the
            // divisor, and layer 1 has become the range above. The loop therefore starts at 2.
            const int component[kResamplingLayers] = {-1, -1, CompIntensity, CompRed, CompGreen, CompBlue};
            for (uint32_t j = 2; j < kResamplingLayers; ++j)
                if (present[j])
                    SetPointComponentFloat(p.component[component[j]], float(cell[j]));
            // A failure here leaves the points added so far in the cloud, without grid or area.
            if (out.PointCloud_SetPoint(m_GridCloud, -1, p) < 0)
                return false;
        }
        PostProgress(WM_CLOUD_PROGRESS, uint64_t(i) * 1000 / m_Height, 0);
    }
    const CloudGrid grid{m_Width, m_Height, 1, 4};
    const CloudArea area{m_AzimuthBegin, m_AzimuthEnd, m_ElevationBegin, m_ElevationEnd, 1};
    out.PointCloud_SetMeta(m_GridCloud, MetaGrid, &grid, sizeof grid);
    return out.PointCloud_SetMeta(m_GridCloud, MetaArea, &area, sizeof area);
}
