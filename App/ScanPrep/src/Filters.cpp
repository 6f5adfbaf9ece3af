#include "ScanPrep/Filters.h"

#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Plane.h"
#include "Duduvur/Polynomial.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

// Both filters work on bands of consecutive columns: the band's columns are read (and
// converted) in parallel, every work item filters a run of rows of one column, and the
// filtered columns are written back in parallel. The unfiltered columns at the end of a band
// are kept for the next one, so every decision still sees the unfiltered neighbours. A band
// per parallel loop, rather than a loop per column, keeps the workers busy: a loop per column
// waited for its slowest worker two thousand times and handed out one index per row.

namespace {

constexpr uint32_t BandColumns = 64;

uint32_t ChunkCount(uint32_t inner, uint32_t chunk)
{
    return (inner + chunk - 1) / chunk;
}

int64_t ColumnOffset(uint32_t column, uint32_t rows)
{
    return static_cast<int64_t>(column) * rows * PointRecordSize;
}

// ---- salt and pepper ----

constexpr uint32_t SnpRowChunk = 2048;

struct SaltAndPepperBand {
    const MemBlockDesc* source = nullptr;
    MemBlockDesc* target = nullptr;
    uint32_t rows = 0;
    double factor = 2.0;
    // Input columns: band column k is matrix column first - 1 + k (count + 2 of them).
    std::vector<_PointCloud_Point> records;
    std::vector<double> range;
    std::vector<uint8_t> usable;
    // The filtered centre columns first .. first + count - 1; per work item whether it
    // deleted a point (columns without any stay as they are in the matrix).
    std::vector<_PointCloud_Point> output;
    std::vector<uint8_t> changed;
    uint32_t first = 1, count = 0, loaded = 0, chunks = 1;
    std::atomic<bool> failed{false};

    _PointCloud_Point* Column(uint32_t k) { return records.data() + static_cast<size_t>(k) * rows; }
    double* Ranges(uint32_t k) { return range.data() + static_cast<size_t>(k) * rows; }
    uint8_t* Usable(uint32_t k) { return usable.data() + static_cast<size_t>(k) * rows; }
};

void SaltAndPepperLoad(void* object, uint32_t index, uint32_t)
{
    auto& band = *static_cast<SaltAndPepperBand*>(object);
    const uint32_t k = band.loaded + index;
    _PointCloud_Point* column = band.Column(k);
    if (!band.source->Read(column, ColumnOffset(band.first - 1 + k, band.rows), band.rows * PointRecordSize)) {
        band.failed = true;
        return;
    }
    double* ranges = band.Ranges(k);
    uint8_t* usable = band.Usable(k);
    for (uint32_t r = 0; r < band.rows; ++r) {
        ranges[r] = 0.0;
        usable[r] = PointRange(column[r], ranges[r]);
    }
}

void SaltAndPepperRows(void* object, uint32_t index, uint32_t)
{
    auto& band = *static_cast<SaltAndPepperBand*>(object);
    const uint32_t rows = band.rows, chunks = band.chunks;
    const uint32_t b = index / chunks, begin = 1 + (index % chunks) * SnpRowChunk;
    const uint32_t end = std::min(begin + SnpRowChunk, rows - 1);
    const double* columns[3] = {band.Ranges(b), band.Ranges(b + 1), band.Ranges(b + 2)};
    const uint8_t* usable[3] = {band.Usable(b), band.Usable(b + 1), band.Usable(b + 2)};
    const _PointCloud_Point* centre = band.Column(b + 1);
    _PointCloud_Point* output = band.output.data() + static_cast<size_t>(b) * rows;
    std::copy(centre + begin, centre + end, output + begin);
    for (uint32_t row = begin; row < end; ++row) {
        if (!usable[1][row])
            continue;
        const double v = columns[1][row];
        double sum = 0.0, lo = 0.0, hi = 0.0;
        uint32_t n = 0;
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t r = row - 1; r <= row + 1; ++r) {
                if ((c == 1 && r == row) || !usable[c][r])
                    continue;
                const double range = columns[c][r];
                lo = n ? std::min(lo, range) : range;
                hi = n ? std::max(hi, range) : range;
                sum += range;
                ++n;
            }
        // The ranges are recorded in whole distance units, so the neighbours' largest
        // difference may fall short of their true spread by up to one unit. Without that unit
        // a surface facing the scanner, whose neighbours all round to the same unit, loses
        // every point that rounds to the next one.
        if (n >= 4 && band.factor * (hi - lo + RangeResolution) < std::fabs(v - sum / n)) {
            output[row].deleted = 1;
            band.changed[index] = 1;
        }
    }
}

void SaltAndPepperStore(void* object, uint32_t index, uint32_t)
{
    auto& band = *static_cast<SaltAndPepperBand*>(object);
    const uint32_t rows = band.rows;
    const uint8_t* changed = band.changed.data() + static_cast<size_t>(index) * band.chunks;
    if (std::find(changed, changed + band.chunks, 1) == changed + band.chunks)
        return;
    _PointCloud_Point* output = band.output.data() + static_cast<size_t>(index) * rows;
    // The outermost rows stay as they are.
    output[0] = band.Column(index + 1)[0];
    output[rows - 1] = band.Column(index + 1)[rows - 1];
    if (!band.target->Write(output, ColumnOffset(band.first + index, rows), rows * PointRecordSize))
        band.failed = true;
}

// ---- moving least squares ----

constexpr double AlongRayLimit = 50.0;   // mm
constexpr double GrazingLimit = 0.0872;  // |cos| of about 85 degrees
constexpr uint32_t SurfaceGrade = 4;
constexpr uint32_t MlsRowChunk = 128;
constexpr double KernelLine[5] = {1.0 / 16.0, 0.5, 1.0, 0.5, 1.0 / 16.0};

// Whether the window is too narrow for a surface. Seen from the scanner, the offsets of the
// window's points across the centre's ray u carry next to no range noise. Across their
// narrow direction they must spread more than the depths scatter about their best linear
// fit over those offsets: the sum of squares of the one must exceed twice that of the
// other. Where the columns of the matrix converge (near the vertical axis) the window
// becomes a line of rows, and the tilt of any surface across it, and with it the surface's
// height along the ray, would follow the noise. All sums come from the window's scatter
// matrix about its centroid (xx, yy, zz, xy, xz, yz).
bool WindowDegenerate(const duduvur::vector3d& u, const double* scatter)
{
    const duduvur::vector3d helper = std::fabs(u.x) < 0.6 ? duduvur::vector3d(1.0, 0.0, 0.0)
                                                          : duduvur::vector3d(0.0, 1.0, 0.0);
    duduvur::vector3d e1 = u.cross(helper);
    e1 = e1 / std::sqrt(e1 * e1);
    const duduvur::vector3d e2 = u.cross(e1);
    auto times = [scatter](const duduvur::vector3d& v) {
        return duduvur::vector3d(scatter[0] * v.x + scatter[3] * v.y + scatter[4] * v.z,
                                 scatter[3] * v.x + scatter[1] * v.y + scatter[5] * v.z,
                                 scatter[4] * v.x + scatter[5] * v.y + scatter[2] * v.z);
    };
    const duduvur::vector3d c1 = times(e1), c2 = times(e2), cu = times(u);
    const double sss = e1 * c1, sst = e2 * c1, stt = e2 * c2;
    const double ssd = e1 * cu, std_ = e2 * cu, sdd = u * cu;
    const double det = sss * stt - sst * sst;
    if (!(det > 0.0))
        return true;
    const double explained = (stt * ssd * ssd - 2.0 * sst * ssd * std_ + sss * std_ * std_) / det;
    const double residual = std::max(sdd - explained, 0.0);
    const double narrow = 0.5 * (sss + stt - std::hypot(sss - stt, 2.0 * sst));
    return narrow <= 2.0 * residual;
}

struct MlsBand {
    const MemBlockDesc* source = nullptr;
    MemBlockDesc* target = nullptr;
    uint32_t rows = 0;
    // Input columns: band column k is matrix column first - 2 + k (count + 4 of them).
    std::vector<_PointCloud_Point> records;
    std::vector<duduvur::vector3d> position;
    std::vector<uint8_t> usable;
    std::vector<_PointCloud_Point> output;
    uint32_t first = 2, count = 0, loaded = 0;
    std::atomic<bool> failed{false};

    size_t At(uint32_t k) const { return static_cast<size_t>(k) * rows; }
};

void MlsLoad(void* object, uint32_t index, uint32_t)
{
    auto& band = *static_cast<MlsBand*>(object);
    const uint32_t k = band.loaded + index;
    _PointCloud_Point* column = band.records.data() + band.At(k);
    if (!band.source->Read(column, ColumnOffset(band.first - 2 + k, band.rows), band.rows * PointRecordSize)) {
        band.failed = true;
        return;
    }
    for (uint32_t r = 0; r < band.rows; ++r)
        band.usable[band.At(k) + r] = PointToVector(column[r], band.position[band.At(k) + r]);
}

void MlsRows(void* object, uint32_t index, uint32_t)
{
    auto& band = *static_cast<MlsBand*>(object);
    const uint32_t rows = band.rows, chunks = ChunkCount(rows - 4, MlsRowChunk);
    const uint32_t b = index / chunks, begin = 2 + (index % chunks) * MlsRowChunk;
    const uint32_t end = std::min(begin + MlsRowChunk, rows - 2);
    const _PointCloud_Point* centre = band.records.data() + band.At(b + 2);
    _PointCloud_Point* output = band.output.data() + static_cast<size_t>(b) * rows;
    std::copy(centre + begin, centre + end, output + begin);
    const duduvur::vector3d* position = band.position.data();
    const uint8_t* usable = band.usable.data();
    for (uint32_t row = begin; row < end; ++row) {
        const size_t middle = band.At(b + 2) + row;
        if (!usable[middle])
            continue;
        const duduvur::vector3d c = position[middle];
        const double length = c.lenld();
        if (!(length > 0.0))
            continue;
        const duduvur::vector3d u = c / length;
        duduvur::vector3d kept[25];
        double weights[25];
        uint32_t count = 0;
        for (uint32_t dc = 0; dc < 5; ++dc) {
            const size_t column = band.At(b + dc);
            for (uint32_t dr = 0; dr < 5; ++dr) {
                const size_t at = column + row - 2 + dr;
                if (!usable[at] || std::fabs(position[at] * u - length) >= AlongRayLimit)
                    continue;
                kept[count] = position[at];
                weights[count] = KernelLine[dc] * KernelLine[dr];
                ++count;
            }
        }
        duduvur::vector3d moved;
        if (MlsMovePoint(c, kept, weights, count, moved))
            VectorToPoint(moved, output[row]);
    }
}

void MlsStore(void* object, uint32_t index, uint32_t)
{
    auto& band = *static_cast<MlsBand*>(object);
    const uint32_t rows = band.rows;
    _PointCloud_Point* output = band.output.data() + static_cast<size_t>(index) * rows;
    const _PointCloud_Point* centre = band.records.data() + band.At(index + 2);
    std::copy(centre, centre + 2, output);
    std::copy(centre + rows - 2, centre + rows, output + rows - 2);
    if (!band.target->Write(output, ColumnOffset(band.first + index, rows), rows * PointRecordSize))
        band.failed = true;
}

// Fills the band's input columns from `loaded` on (count + halo in all) in parallel.
template <typename Band>
bool LoadBand(Band& band, ParallelCallback load, uint32_t halo)
{
    const uint32_t total = band.count + halo;
    ScanPool().ParallelFor(load, &band, total - band.loaded);
    band.loaded = total;
    return !band.failed;
}

}  // namespace

bool MlsMovePoint(const duduvur::vector3d& centre, const duduvur::vector3d* points, const double* weights,
                  uint32_t count, duduvur::vector3d& moved, MlsSolvers solvers)
{
    if (count <= 2 || count > 25)
        return false;
    const double length = centre.lenld();
    if (!(length > 0.0))
        return false;
    const duduvur::vector3d u = centre / length;
    // A window of fewer points than the height field has coefficients gets the general fits:
    // their minimum-norm surface hangs on the last bits of the frame.
    const bool small = solvers == MlsSolvers::Small && count >= SurfaceGrade * (SurfaceGrade + 1) / 2;
    duduvur::plane fit;
    double scatter[6];
    duduvur::fitplane(points, count, fit, scatter);
    if (WindowDegenerate(u, scatter))
        return false;
    if (!small) {
        const duduvur::plane general(points, count);
        fit.point = general.point;
        fit.normal = general.normal;
        fit.axis1 = general.axis1;
        fit.axis2 = general.axis2;
    }
    const duduvur::vector3d& normal = fit.normal;
    const double cosRay = normal * u;
    if (std::fabs(cosRay) < GrazingLimit)
        return false;
    // The ray's foot on the plane, and the frame (first axis, second axis, normal) there.
    const duduvur::vector3d o = u * ((normal * fit.point) / cosRay);
    duduvur::vector3d local[25];
    for (uint32_t k = 0; k < count; ++k) {
        const duduvur::vector3d d = points[k] - o;
        local[k] = duduvur::vector3d(d * fit.axis1, d * fit.axis2, d * normal);
    }
    constexpr uint32_t grade = SurfaceGrade;
    double height[grade * grade];
    if (small) {
        if (!duduvur::fitsurface(local, weights, count, grade, height))
            return false;
    } else {
        duduvur::hyperbinom general;
        if (!general.create(local, weights, count, grade))
            return false;
        for (uint32_t j = 0; j < grade; ++j)
            for (uint32_t i = 0; i < grade; ++i)
                height[i + grade * j] = general.get(i, j);
    }
    // The surface along the ray: S(l) = h(l a, l b) - l c with (a, b, c) the ray's unit
    // direction in the frame, so that l counts millimetres from the foot o (the centre lies
    // at l = (centre - o) . u).
    const double a = u * fit.axis1, b = u * fit.axis2, c = cosRay;
    double powA[grade], powB[grade];
    powA[0] = powB[0] = 1.0;
    for (uint32_t i = 1; i < grade; ++i) {
        powA[i] = powA[i - 1] * a;
        powB[i] = powB[i - 1] * b;
    }
    double s[2 * grade - 1] = {};
    for (uint32_t i = 0; i < grade; ++i)
        for (uint32_t j = 0; j < grade; ++j)
            s[i + j] = s[i + j] + height[i + grade * j] * powA[i] * powB[j];
    s[1] = s[1] - c;
    double lambda;
    if (small) {
        if (!duduvur::find_zero(s, 2 * grade - 1, -10.0, 10.0, 0.5, 0.01, lambda))
            return false;
    } else {
        duduvur::binom polynomial;
        polynomial.create(2 * grade - 1);
        for (uint32_t k = 0; k < 2 * grade - 1; ++k)
            polynomial.set(k, s[k]);
        if (!polynomial.find_zero(-10.0, 10.0, 0.5, 0.01, lambda))
            return false;
    }
    moved = o + u * lambda;
    return std::fabs(moved * u - length) < AlongRayLimit;
}

bool SaltAndPepperFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows, double factor)
{
    if (columns < 3 || rows < 3)
        return false;
    BeginSubSteps(1, 1);
    PrintMessage("SNP-Filter");
    SaltAndPepperBand band;
    band.source = &matrix;
    band.target = &matrix;
    band.rows = rows;
    band.factor = factor;
    const uint32_t width = std::min(BandColumns, columns - 2);
    try {
        band.records.resize(static_cast<size_t>(width + 2) * rows);
        band.range.resize(static_cast<size_t>(width + 2) * rows);
        band.usable.resize(static_cast<size_t>(width + 2) * rows);
        band.output.resize(static_cast<size_t>(width) * rows);
        band.chunks = ChunkCount(rows - 2, SnpRowChunk);
        band.changed.resize(static_cast<size_t>(width) * band.chunks);
    } catch (const std::bad_alloc&) {
        PrintError("Not enough memory for the filter.");
        return false;
    }
    const uint32_t chunks = band.chunks;
    for (band.first = 1; band.first + 1 < columns; band.first += band.count) {
        band.count = std::min(width, columns - 1 - band.first);
        if (!LoadBand(band, SaltAndPepperLoad, 2))
            return false;
        for (uint32_t k = 0; k < band.count; ++k)
            PostSubStepRatio(band.first + k, columns - 2);
        std::fill(band.changed.begin(), band.changed.end(), 0);
        ScanPool().ParallelFor(SaltAndPepperRows, &band, band.count * chunks);
        ScanPool().ParallelFor(SaltAndPepperStore, &band, band.count);
        if (band.failed)
            return false;
        // The last two unfiltered columns begin the next band.
        for (uint32_t k = 0; k < 2; ++k) {
            std::copy_n(band.Column(band.count + k), rows, band.Column(k));
            std::copy_n(band.Ranges(band.count + k), rows, band.Ranges(k));
            std::copy_n(band.Usable(band.count + k), rows, band.Usable(k));
        }
        band.loaded = 2;
    }
    return true;
}

bool MovingLeastSquaresFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows)
{
    if (columns < 5 || rows < 5)
        return false;
    BeginSubSteps(1, 1);
    PrintMessage("MLS-Filter");
    MlsBand band;
    band.source = &matrix;
    band.target = &matrix;
    band.rows = rows;
    const uint32_t width = std::min(BandColumns, columns - 4);
    try {
        band.records.resize(static_cast<size_t>(width + 4) * rows);
        band.position.resize(static_cast<size_t>(width + 4) * rows);
        band.usable.resize(static_cast<size_t>(width + 4) * rows);
        band.output.resize(static_cast<size_t>(width) * rows);
    } catch (const std::bad_alloc&) {
        PrintError("Not enough memory for the filter.");
        return false;
    }
    const uint32_t chunks = ChunkCount(rows - 4, MlsRowChunk);
    for (band.first = 2; band.first + 2 < columns; band.first += band.count) {
        band.count = std::min(width, columns - 2 - band.first);
        if (!LoadBand(band, MlsLoad, 4))
            return false;
        // One line per filtered column j - 2, numbered from column j = 4 on.
        for (uint32_t k = 0; k < band.count; ++k) {
            const uint32_t j = band.first + k + 2;
            PrintMessageF("%d/%d", static_cast<int>(j - 4), static_cast<int>(columns));
            PostSubStepRatio(j - 3, columns - 4);
        }
        ScanPool().ParallelFor(MlsRows, &band, band.count * chunks);
        ScanPool().ParallelFor(MlsStore, &band, band.count);
        if (band.failed)
            return false;
        // The last four unfiltered columns begin the next band.
        const size_t keep = static_cast<size_t>(4) * rows;
        std::copy_n(band.records.begin() + band.At(band.count), keep, band.records.begin());
        std::copy_n(band.position.begin() + band.At(band.count), keep, band.position.begin());
        std::copy_n(band.usable.begin() + band.At(band.count), keep, band.usable.begin());
        band.loaded = 4;
    }
    return true;
}
