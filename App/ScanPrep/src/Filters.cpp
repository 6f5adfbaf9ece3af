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

// Both filters run on the scan worker pool with coarse work items: runs of columns (salt and
// pepper) or a stretch of rows of one column (moving least squares, in bands of columns). The
// matrix is read and written in slices of up to 1,024 records straight from and to its store
// (no copy of whole columns or bands is kept), so the filters need little fresh memory, and
// every decision sees the unfiltered neighbours: salt and pepper writes nothing before all
// decisions are made, and the surface filter keeps the positions of the unfiltered columns
// that the next band still needs.

namespace {

constexpr uint32_t BandColumns = 64;
constexpr uint32_t Slice = 1024;  // records read or written at once

uint32_t ChunkCount(uint32_t inner, uint32_t chunk)
{
    return (inner + chunk - 1) / chunk;
}

int64_t RecordOffset(uint32_t column, uint32_t row, uint32_t rows)
{
    return (static_cast<int64_t>(column) * rows + row) * PointRecordSize;
}

// A worker's buffer for one slice of a column.
struct Slices {
    std::vector<std::vector<_PointCloud_Point>> buffer;  // per worker
    explicit Slices(uint32_t rows)
        : buffer(ScanPool().WorkerCount(), std::vector<_PointCloud_Point>(std::min(rows, Slice)))
    {
    }
    _PointCloud_Point* For(uint32_t worker) { return buffer[worker].data(); }
};

// ---- salt and pepper ----

constexpr uint32_t SnpSectionColumns = 512;  // progress is posted between sections

struct SaltAndPepperPass {
    MemBlockDesc* matrix = nullptr;
    uint32_t columns = 0, rows = 0, width = 1;  // width: centre columns per work item
    double factor = 2.0;
    uint32_t first = 1, end = 1;  // the section's centre columns
    // Per worker: the ranges (and whether usable) of its columns and their neighbours.
    std::vector<std::vector<double>> range;
    std::vector<std::vector<uint8_t>> usable;
    Slices* slices = nullptr;
    std::vector<std::vector<uint32_t>> deleted;  // per column: its rows to delete
    std::vector<uint32_t> rewrite;  // the columns that lost points
    std::atomic<bool> failed{false};
};

void SaltAndPepperDecide(void* object, uint32_t index, uint32_t worker)
{
    auto& pass = *static_cast<SaltAndPepperPass*>(object);
    const uint32_t rows = pass.rows;
    const uint32_t first = pass.first + index * pass.width;
    const uint32_t last = std::min(first + pass.width, pass.end);  // centre columns first .. last - 1
    double* range = pass.range[worker].data();
    uint8_t* usable = pass.usable[worker].data();
    _PointCloud_Point* slice = pass.slices->For(worker);
    // The ranges of matrix columns first - 1 .. last.
    for (uint32_t k = 0; k < last - first + 2; ++k)
        for (uint32_t row = 0; row < rows; row += Slice) {
            const uint32_t n = std::min(Slice, rows - row);
            if (!pass.matrix->Read(slice, RecordOffset(first - 1 + k, row, rows), n * PointRecordSize)) {
                pass.failed = true;
                return;
            }
            for (uint32_t r = 0; r < n; ++r) {
                const size_t at = size_t(k) * rows + row + r;
                range[at] = 0.0;
                usable[at] = PointRange(slice[r], range[at]);
            }
        }
    for (uint32_t column = first; column < last; ++column) {
        const size_t at = size_t(column - first) * rows;  // the left neighbour column
        const double* ranges[3] = {range + at, range + at + rows, range + at + 2 * rows};
        const uint8_t* use[3] = {usable + at, usable + at + rows, usable + at + 2 * rows};
        for (uint32_t row = 1; row + 1 < rows; ++row) {
            if (!use[1][row])
                continue;
            const double v = ranges[1][row];
            double sum = 0.0, lo = 0.0, hi = 0.0;
            uint32_t n = 0;
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t r = row - 1; r <= row + 1; ++r) {
                    if ((c == 1 && r == row) || !use[c][r])
                        continue;
                    const double q = ranges[c][r];
                    lo = n ? std::min(lo, q) : q;
                    hi = n ? std::max(hi, q) : q;
                    sum += q;
                    ++n;
                }
            // The ranges are recorded in whole distance units, so the neighbours' largest
            // difference may fall short of their true spread by up to one unit. Without that
            // unit a surface facing the scanner, whose neighbours all round to the same unit,
            // loses every point that rounds to the next one.
            if (n >= 4 && pass.factor * (hi - lo + RangeResolution) < std::fabs(v - sum / n))
                pass.deleted[column].push_back(row);
        }
    }
}

void SaltAndPepperRewrite(void* object, uint32_t index, uint32_t worker)
{
    auto& pass = *static_cast<SaltAndPepperPass*>(object);
    const uint32_t column = pass.rewrite[index], rows = pass.rows;
    const std::vector<uint32_t>& deleted = pass.deleted[column];
    _PointCloud_Point* slice = pass.slices->For(worker);
    // The slices of the column that hold deleted rows (in order).
    for (size_t k = 0; k < deleted.size();) {
        const uint32_t row = deleted[k] / Slice * Slice, n = std::min(Slice, rows - row);
        const int64_t offset = RecordOffset(column, row, rows);
        if (!pass.matrix->Read(slice, offset, n * PointRecordSize)) {
            pass.failed = true;
            return;
        }
        for (; k < deleted.size() && deleted[k] < row + n; ++k)
            slice[deleted[k] - row].deleted = 1;
        if (!pass.matrix->Write(slice, offset, n * PointRecordSize)) {
            pass.failed = true;
            return;
        }
    }
}

// ---- moving least squares ----

constexpr double AlongRayLimit = 50.0;   // mm
constexpr double GrazingLimit = 0.0872;  // |cos| of about 85 degrees
constexpr uint32_t SurfaceGrade = 4;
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

// A band of columns of the surface filter: the positions of its columns and of two neighbour
// columns on each side, band column k being matrix column first - 2 + k.
struct MlsBand {
    MemBlockDesc* matrix = nullptr;
    uint32_t rows = 0;
    std::vector<duduvur::vector3d> position;
    std::vector<uint8_t> usable;
    uint32_t first = 2, count = 0, loaded = 0;
    Slices* slices = nullptr;
    std::atomic<bool> failed{false};

    size_t At(uint32_t k) const { return static_cast<size_t>(k) * rows; }
};

void MlsLoad(void* object, uint32_t index, uint32_t worker)
{
    auto& band = *static_cast<MlsBand*>(object);
    const uint32_t k = band.loaded + index, rows = band.rows;
    _PointCloud_Point* slice = band.slices->For(worker);
    for (uint32_t row = 0; row < rows; row += Slice) {
        const uint32_t n = std::min(Slice, rows - row);
        if (!band.matrix->Read(slice, RecordOffset(band.first - 2 + k, row, rows), n * PointRecordSize)) {
            band.failed = true;
            return;
        }
        for (uint32_t r = 0; r < n; ++r)
            band.usable[band.At(k) + row + r] = PointToVector(slice[r], band.position[band.At(k) + row + r]);
    }
}

// One slice of rows of one column of the band, written back when a point moved.
void MlsRows(void* object, uint32_t index, uint32_t worker)
{
    auto& band = *static_cast<MlsBand*>(object);
    const uint32_t rows = band.rows, chunks = ChunkCount(rows - 4, Slice);
    const uint32_t b = index / chunks, begin = 2 + (index % chunks) * Slice;
    const uint32_t end = std::min(begin + Slice, rows - 2);
    const duduvur::vector3d* position = band.position.data();
    const uint8_t* usable = band.usable.data();
    _PointCloud_Point* slice = band.slices->For(worker);
    bool read = false, moved = false;
    const int64_t offset = RecordOffset(band.first + b, begin, rows);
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
        duduvur::vector3d to;
        if (!MlsMovePoint(c, kept, weights, count, to))
            continue;
        if (!read && !band.matrix->Read(slice, offset, (end - begin) * PointRecordSize)) {
            band.failed = true;
            return;
        }
        read = moved = true;
        VectorToPoint(to, slice[row - begin]);
    }
    // Only this item writes these records, and no later read of the filter needs them.
    if (moved && !band.matrix->Write(slice, offset, (end - begin) * PointRecordSize))
        band.failed = true;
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
    SaltAndPepperPass pass;
    pass.matrix = &matrix;
    pass.columns = columns;
    pass.rows = rows;
    pass.factor = factor;
    // Up to 16 centre columns per work item, with at most 512 KB of ranges.
    const uint64_t columnBytes = uint64_t{rows} * sizeof(double);
    pass.width = static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{512} << 10) / columnBytes, 3, 18) - 2);
    try {
        Slices slices(rows);
        pass.slices = &slices;
        pass.range.assign(ScanPool().WorkerCount(), std::vector<double>(size_t(pass.width + 2) * rows));
        pass.usable.assign(ScanPool().WorkerCount(), std::vector<uint8_t>(size_t(pass.width + 2) * rows));
        pass.deleted.resize(columns);
        // Sections of columns, so that progress is posted along the way; then the columns
        // that lost points are rewritten.
        for (pass.first = 1; pass.first + 1 < columns; pass.first += SnpSectionColumns) {
            pass.end = std::min(pass.first + SnpSectionColumns, columns - 1);
            ScanPool().ParallelFor(SaltAndPepperDecide, &pass, ChunkCount(pass.end - pass.first, pass.width));
            if (pass.failed)
                return false;
            for (uint32_t column = pass.first; column < pass.end; ++column)
                PostSubStepRatio(column, columns - 2);
        }
        for (uint32_t column = 1; column + 1 < columns; ++column)
            if (!pass.deleted[column].empty())
                pass.rewrite.push_back(column);
        ScanPool().ParallelFor(SaltAndPepperRewrite, &pass, static_cast<uint32_t>(pass.rewrite.size()));
    } catch (const std::bad_alloc&) {
        return false;  // the caller says the filter could not work on the matrix
    }
    return !pass.failed;
}

bool MovingLeastSquaresFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows)
{
    if (columns < 5 || rows < 5)
        return false;
    BeginSubSteps(1, 1);
    PrintMessage("MLS-Filter");
    MlsBand band;
    band.matrix = &matrix;
    band.rows = rows;
    const uint32_t width = std::min(BandColumns, columns - 4);
    try {
        Slices slices(rows);
        band.slices = &slices;
        band.position.resize(size_t(width + 4) * rows);
        band.usable.resize(size_t(width + 4) * rows);
        const uint32_t chunks = ChunkCount(rows - 4, Slice);
        for (band.first = 2; band.first + 2 < columns; band.first += band.count) {
            band.count = std::min(width, columns - 2 - band.first);
            const uint32_t total = band.count + 4;
            ScanPool().ParallelFor(MlsLoad, &band, total - band.loaded);
            band.loaded = total;
            if (band.failed)
                return false;
            // One line per filtered column j - 2, numbered from column j = 4 on.
            for (uint32_t k = 0; k < band.count; ++k) {
                const uint32_t j = band.first + k + 2;
                PrintMessageF("%d/%d", static_cast<int>(j - 4), static_cast<int>(columns));
                PostSubStepRatio(j - 3, columns - 4);
            }
            ScanPool().ParallelFor(MlsRows, &band, band.count * chunks);
            if (band.failed)
                return false;
            // The last four unfiltered columns begin the next band.
            const size_t keep = size_t(4) * rows;
            std::copy_n(band.position.begin() + band.At(band.count), keep, band.position.begin());
            std::copy_n(band.usable.begin() + band.At(band.count), keep, band.usable.begin());
            band.loaded = 4;
        }
    } catch (const std::bad_alloc&) {
        return false;  // the caller says the filter could not work on the matrix
    }
    return true;
}
