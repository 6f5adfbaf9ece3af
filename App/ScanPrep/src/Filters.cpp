#include "ScanPrep/Filters.h"

#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Plane.h"
#include "Duduvur/Polynomial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace {

using Column = std::vector<_PointCloud_Point>;

bool ReadColumn(const MemBlockDesc& matrix, uint32_t column, uint32_t rows, Column& out)
{
    return matrix.Read(out.data(), static_cast<int64_t>(column) * rows * PointRecordSize, rows * PointRecordSize);
}

bool WriteColumn(MemBlockDesc& matrix, uint32_t column, uint32_t rows, const Column& data)
{
    return matrix.Write(data.data(), static_cast<int64_t>(column) * rows * PointRecordSize, rows * PointRecordSize);
}

// ---- salt and pepper ----

struct SaltAndPepperJob {
    const Column* previous;
    const Column* current;
    const Column* next;
    Column* output;
    double factor;
};

void SaltAndPepperRow(void* object, uint32_t index, uint32_t)
{
    const auto& job = *static_cast<const SaltAndPepperJob*>(object);
    const uint32_t row = index + 1;
    double v;
    if (!PointRange((*job.current)[row], v))
        return;
    double sum = 0.0, lo = 0.0, hi = 0.0;
    uint32_t n = 0;
    for (const Column* column : {job.previous, job.current, job.next}) {
        for (uint32_t r = row - 1; r <= row + 1; ++r) {
            double range;
            if ((column == job.current && r == row) || !PointRange((*column)[r], range))
                continue;
            lo = n ? std::min(lo, range) : range;
            hi = n ? std::max(hi, range) : range;
            sum += range;
            ++n;
        }
    }
    if (n >= 4 && job.factor * (hi - lo) < std::fabs(v - sum / n))
        (*job.output)[row].deleted = 1;
}

// ---- moving least squares ----

constexpr double AlongRayLimit = 50.0;   // mm
constexpr double GrazingLimit = 0.0872;  // |cos| of about 85 degrees
constexpr uint32_t SurfaceGrade = 4;

// A column with the cartesian position of each record (converted once per column).
struct MlsColumn {
    Column records;
    std::vector<duduvur::vector3d> position;
    std::vector<uint8_t> usable;

    explicit MlsColumn(uint32_t rows) : records(rows), position(rows), usable(rows, 0) {}
    void Convert()
    {
        for (size_t r = 0; r < records.size(); ++r)
            usable[r] = PointToVector(records[r], position[r]);
    }
};

struct MlsJob {
    std::array<const MlsColumn*, 5> columns;
    Column* output;
};

constexpr double KernelLine[5] = {1.0 / 16.0, 0.5, 1.0, 0.5, 1.0 / 16.0};

// Where the ray through `centre` meets the surface fitted through the kept points, or false
// when there is no usable surface along the ray.
bool SurfacePointOnRay(const duduvur::vector3d& u, const duduvur::vector3d* points,
                       const double* weights, uint32_t count, duduvur::vector3d& result)
{
    const duduvur::plane fit(points, count);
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
    duduvur::hyperbinom height;
    if (!height.create(local, weights, count, SurfaceGrade))
        return false;
    // The surface along the ray: S(l) = h(l a, l b) - l c with (a, b, c) the ray's unit
    // direction in the frame, so that l counts millimetres from the foot o (the centre lies
    // at l = (centre - o) . u).
    const double a = u * fit.axis1, b = u * fit.axis2, c = cosRay;
    const uint32_t grade = height.getgrade();
    duduvur::binom s;
    s.create(2 * grade - 1);
    std::vector<double> powA(grade, 1.0), powB(grade, 1.0);
    for (uint32_t i = 1; i < grade; ++i) {
        powA[i] = powA[i - 1] * a;
        powB[i] = powB[i - 1] * b;
    }
    for (uint32_t i = 0; i < grade; ++i)
        for (uint32_t j = 0; j < grade; ++j)
            s.set(i + j, s.get(i + j) + height.get(i, j) * powA[i] * powB[j]);
    s.set(1, s.get(1) - c);
    double lambda;
    if (!s.find_zero(-10.0, 10.0, 0.5, 0.01, lambda))
        return false;
    result = o + u * lambda;
    return true;
}

void MovingLeastSquaresRow(void* object, uint32_t index, uint32_t)
{
    const auto& job = *static_cast<const MlsJob*>(object);
    const uint32_t row = index + 2;
    const MlsColumn& middle = *job.columns[2];
    if (!middle.usable[row])
        return;
    const duduvur::vector3d c = middle.position[row];
    const double length = c.lenld();
    if (!(length > 0.0))
        return;
    const duduvur::vector3d u = c / length;
    duduvur::vector3d kept[25];
    double weights[25];
    uint32_t count = 0;
    for (uint32_t dc = 0; dc < 5; ++dc) {
        const MlsColumn& column = *job.columns[dc];
        for (uint32_t dr = 0; dr < 5; ++dr) {
            const uint32_t r = row - 2 + dr;
            if (!column.usable[r] || std::fabs(column.position[r] * u - length) >= AlongRayLimit)
                continue;
            kept[count] = column.position[r];
            weights[count] = KernelLine[dc] * KernelLine[dr];
            ++count;
        }
    }
    if (count <= 2)
        return;
    duduvur::vector3d moved;
    if (!SurfacePointOnRay(u, kept, weights, count, moved))
        return;
    if (std::fabs(moved * u - length) < AlongRayLimit)
        VectorToPoint(moved, (*job.output)[row]);
}

}  // namespace

bool SaltAndPepperFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows, double factor)
{
    if (columns < 3 || rows < 3)
        return false;
    BeginSubSteps(1, 1);
    PrintMessage("SNP-Filter");
    Column a(rows), b(rows), c(rows), output(rows);
    Column *previous = &a, *current = &b, *next = &c;
    if (!ReadColumn(matrix, 0, rows, *previous) || !ReadColumn(matrix, 1, rows, *current))
        return false;
    for (uint32_t column = 1; column + 1 < columns; ++column) {
        PostSubStepRatio(column, columns - 2);
        if (!ReadColumn(matrix, column + 1, rows, *next))
            return false;
        output = *current;
        SaltAndPepperJob job{previous, current, next, &output, factor};
        ScanPool().ParallelFor(SaltAndPepperRow, &job, rows - 2);
        if (!WriteColumn(matrix, column, rows, output))
            return false;
        std::swap(previous, current);  // the unfiltered column stays the neighbour
        std::swap(current, next);
    }
    return true;
}

bool MovingLeastSquaresFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows)
{
    if (columns < 5 || rows < 5)
        return false;
    BeginSubSteps(1, 1);
    PrintMessage("MLS-Filter");
    std::vector<MlsColumn> storage(5, MlsColumn(rows));
    std::array<MlsColumn*, 5> window;
    for (uint32_t k = 0; k < 5; ++k)
        window[k] = &storage[k];
    for (uint32_t k = 0; k < 4; ++k) {
        if (!ReadColumn(matrix, k, rows, window[k]->records))
            return false;
        window[k]->Convert();
    }
    Column output(rows);
    for (uint32_t j = 4; j < columns; ++j) {
        PrintMessageF("%d/%d", static_cast<int>(j - 4), static_cast<int>(columns));
        PostSubStepRatio(j - 3, columns - 4);
        if (!ReadColumn(matrix, j, rows, window[4]->records))
            return false;
        window[4]->Convert();
        output = window[2]->records;
        MlsJob job{{window[0], window[1], window[2], window[3], window[4]}, &output};
        ScanPool().ParallelFor(MovingLeastSquaresRow, &job, rows - 4);
        if (!WriteColumn(matrix, j - 2, rows, output))
            return false;
        std::rotate(window.begin(), window.begin() + 1, window.end());
    }
    return true;
}
