/*
 * Turns the laser recording into a matrix of fixed-size point records, one column per accepted
 * profile and the same number of rows in each, and converts single records to ranges and vectors
 * and back. ComputePointMatrix reads the recording twice: a pass in order finds the running times,
 * the accepted records and the row count, then a parallel pass parses the accepted ones again from
 * those saved times. The parallel pass works in bands, appended to the matrix in recording order.
 * Absent measurements still take up a record, so that a row and column lead straight to a position
 * in the block.
 */
#include "ScanPrep/PointMatrix.h"

#include "ScanPrep/LaserProfile.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double Pi = 3.14159265358979323846;

uint64_t RecordOffset(uint32_t index, uint32_t recordSize)
{
    // Widened before the multiplication: record 100000 of 50000 bytes starts at 5000000000, which
    // 32 bits cannot hold.
    return static_cast<uint64_t>(index) * recordSize;
}

// One more turn of the azimuth does not move a point: keep the turn of `previous`.
double SameTurn(double angle, double previous, double turn)
{
    // VectorToPoint passes NaN when the record had no azimuth before; there is then no turn to
    // keep.
    if (!std::isfinite(previous))
        return angle;
    // Adds whole turns until the angle lies within half a turn of `previous`: in degrees, 10 with
    // a previous 725 gives nearbyint(715 / 360) = 2 turns, so 730.
    return angle + turn * std::nearbyint((previous - angle) / turn);
}

void SetComponent(PointComponent& c, double value)
{
    // Only the value is written, in the form the component already has; its kind, denominator and
    // presence stay as they were.
    if (c.kind == ComponentRatio) {
        // Truncated toward zero: 1.2349 with a denominator of 1000 is stored as 1234.
        const double scaled = std::trunc(value * c.denominator);
        const double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
        // Converting a double beyond the int32_t range is undefined in C++, so the value is held
        // to the ends of the range before the cast.
        c.value.numerator = static_cast<int32_t>(scaled < lo ? lo : (scaled > hi ? hi : scaled));
    } else {
        c.value.f = static_cast<float>(value);
    }
}

}  // namespace

_PointCloud_Point AbsentMatrixRecord()
{
    _PointCloud_Point p{};
    p.size = PointRecordSize;
    p.system = CoordPolarRadians;
    return p;
}

double MirrorElevation(double direction)
{
    // The two constants lie a full turn apart, so sine and cosine do not depend on the choice; it
    // keeps directions of 0 to 360 degrees within -180 to 180. Direction 180 gives 90 degrees, 270
    // gives 0 and 0 gives -90, each returned in radians.
    const double c = direction > 90.0 ? 270.0 : -90.0;
    return (c - direction) * Pi / 180.0;
}

_PointCloud_Point MatrixRecord(double distance, double direction, double remission, double headAngle,
                               const ScannerGeometry& g)
{
    _PointCloud_Point p = AbsentMatrixRecord();
    // Written as a negation so that NaN is treated like zero and negative distances: the record
    // stays absent.
    if (!(distance > 0.0))
        return p;
    const double h = headAngle * Pi / 180.0;
    const double e = MirrorElevation(direction);
    // The point as seen at head angle zero. The offset of `position` goes in before the polar
    // conversion, so the stored range counts from the origin of the coordinates and can differ
    // from `distance`.
    const duduvur::vector3d v = g.position + g.zeroView * (distance * std::cos(e)) + g.zeroUp * (distance * std::sin(e));
    const duduvur::polarvector3d polar(v);
    // The head's turn changes the azimuth alone. The sum is not wrapped: a head angle of 370
    // degrees adds 6.46 radians, not 0.17.
    SetPointComponentFloat(p.component[CompAzimuth], static_cast<float>(polar.azimuth + h));
    SetPointComponentFloat(p.component[CompElevation], static_cast<float>(polar.elevation));
    SetPointComponentFloat(p.component[CompRange], static_cast<float>(polar.range));
    SetPointComponentFloat(p.component[CompIntensity], static_cast<float>(remission));
    return p;
}

namespace {

// Columns of the matrix computed side by side: the records of accepted profile
// first + k go to column k of the band.
struct MatrixBand {
    MemBlockDesc* laser = nullptr;
    uint32_t recordSize = 0;
    const HeadMotion* motion = nullptr;
    const ScannerGeometry* geometry = nullptr;
    const std::vector<uint32_t>* accepted = nullptr;
    const std::vector<double>* before = nullptr;  // running time before each record
    std::vector<LaserProfileLDOEM1000>* profiles = nullptr;  // one per worker
    // Column k starts at k * rows. The buffer is reused from band to band.
    std::vector<_PointCloud_Point> columns;
    // Bytes rather than vector<bool>, whose packed bits would make workers that set neighbouring
    // flags write to the same memory.
    std::vector<uint8_t> parsed;  // per column of the band
    // `first` moves on between the ParallelFor calls; the workers only read it.
    uint32_t rows = 0, first = 0;
};

// Runs on a pool worker. It writes to the column and flag of its own index and to the profile of
// its own worker, so columns can be computed at once without a lock.
void ComputeMatrixColumn(void* object, uint32_t index, uint32_t worker)
{
    auto& band = *static_cast<MatrixBand*>(object);
    const uint32_t record = (*band.accepted)[band.first + index];
    LaserProfileLDOEM1000& profile = (*band.profiles)[worker];
    // The same running time as the pass that accepted the record, so the same point times.
    double running = (*band.before)[record];
    _PointCloud_Point* column = band.columns.data() + static_cast<size_t>(index) * band.rows;
    band.parsed[index] = profile.Parse(band.laser, RecordOffset(record, band.recordSize), band.recordSize, running);
    // The column still holds whatever an earlier band left there; the cleared flag makes the
    // caller skip it.
    if (!band.parsed[index])
        return;
    uint32_t r = 0;
    for (const LaserPoint* p = profile.GetFirstPoint(); p && r < band.rows; p = p->next, ++r)
        column[r] = MatrixRecord(p->distance, p->direction, p->remission, band.motion->f.func(p->time), *band.geometry);
    // Pads a short profile: with 3 points and 5 rows, rows 3 and 4 become absent records,
    // replacing old contents of the reused buffer.
    for (; r < band.rows; ++r)
        column[r] = AbsentMatrixRecord();
}

}  // namespace

// Returns false only when the matrix cannot take more data. A recording without an accepted
// profile gives true with an empty matrix and zero columns and rows.
bool ComputePointMatrix(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, const HeadMotion& motion,
                        const ScannerGeometry& geometry, MemBlockDesc& matrix, uint32_t& columns, uint32_t& rows,
                        uint64_t* measured)
{
    matrix.Delete();
    matrix.Swap(0);
    PrintMessage("Computing Pointcloud");
    columns = rows = 0;
    if (measured)
        *measured = 0;

    // One pass in order: the running time before every record (each parse carries it on to
    // the next), the records that parse and end at or after t0, and the row count, so that
    // every column can be padded to it.
    std::vector<double> before(profileCount);
    std::vector<uint32_t> accepted;
    {
        LaserProfileLDOEM1000 profile;
        double running = 0.0;
        for (uint32_t i = 0; i < profileCount; ++i) {
            before[i] = running;
            // Records before t0 must be parsed too, since they carry the running time forward. The
            // comparison comes after the parse and so sees the time at the end of the record.
            if (profile.Parse(&laser, RecordOffset(i, recordSize), recordSize, running) && running >= motion.t0) {
                rows = std::max(rows, profile.GetPointCount());
                accepted.push_back(i);
            }
        }
    }

    // The accepted records become columns in bands: parsed again and turned into point
    // records on the worker pool, each band appended to the matrix at once.
    if (rows > 0 && !accepted.empty()) {
        constexpr uint64_t BandBytes = uint64_t{16} << 20;
        // As many columns as fit in BandBytes, but from 1 to 64: columns of 1 MiB give 16, columns
        // of 20 MiB still give 1, and columns of 100 KiB are held to 64.
        const uint32_t width = static_cast<uint32_t>(
            std::clamp<uint64_t>(BandBytes / (uint64_t{rows} * PointRecordSize), 1, 64));
        std::vector<LaserProfileLDOEM1000> profiles(ScanPool().WorkerCount());
        MatrixBand band;
        band.laser = &laser;
        band.recordSize = recordSize;
        band.motion = &motion;
        band.geometry = &geometry;
        band.accepted = &accepted;
        band.before = &before;
        band.profiles = &profiles;
        band.rows = rows;
        band.columns.resize(static_cast<size_t>(width) * rows);
        band.parsed.resize(width);
        const uint32_t total = static_cast<uint32_t>(accepted.size());
        for (band.first = 0; band.first < total; band.first += width) {
            // The last band may be narrower: 150 accepted records at a width of 64 make bands of
            // 64, 64 and 22.
            const uint32_t count = std::min(width, total - band.first);
            PostSubStepRatio(accepted[band.first], profileCount);
            ScanPool().ParallelFor(ComputeMatrixColumn, &band, count);
            // Runs of parsed columns (a record parses again as it parsed the first time; one
            // that does not is left out, as it would be in a single pass).
            for (uint32_t k = 0; k < count;) {
                uint32_t end = k;
                // With flags 1 1 0 1 the first run covers columns 0 and 1, k moves past the failed
                // column to 3, and the second run holds column 3 alone.
                while (end < count && band.parsed[end])
                    ++end;
                const _PointCloud_Point* run = band.columns.data() + static_cast<size_t>(k) * rows;
                if (end > k && !matrix.Add(run, (end - k) * rows * PointRecordSize)) {
                    PrintStorageError("Not enough memory for the point matrix.");
                    return false;
                }
                // Padding and unmeasured points have no range component, so they are not counted.
                if (measured)
                    for (const _PointCloud_Point* p = run; p < run + size_t(end - k) * rows; ++p)
                        *measured += p->component[CompRange].present != 0;
                columns += end - k;
                k = end + 1;
            }
        }
    }
    PrintMessageF("Uncompressed Pointcloud Data: %.03lf MB", static_cast<double>(matrix.m_Size) / 1024.0 / 1024.0);
    PrintMessageF("Pointcloud Matrix: %d x %d", static_cast<int>(columns), static_cast<int>(rows));
    FinishSubStep();
    return true;
}

bool ComponentValue(const PointComponent& c, double& value)
{
    // On failure `value` is left untouched; VectorToPoint relies on this to keep its NaN.
    if (!c.present)
        return false;
    if (c.kind == ComponentFloat) {
        value = c.value.f;
        return true;
    }
    if (c.kind == ComponentRatio && c.denominator != 0) {
        value = static_cast<double>(c.value.numerator) / c.denominator;
        return true;
    }
    return false;
}

bool PointRange(const _PointCloud_Point& p, double& range)
{
    if (p.deleted)
        return false;
    // Cartesian records need all three components for a range; polar ones store it directly, so
    // their angles may be missing.
    if (p.system == CoordCartesian) {
        double x, y, z;
        if (!ComponentValue(p.component[CompX], x) || !ComponentValue(p.component[CompY], y) ||
            !ComponentValue(p.component[CompZ], z))
            return false;
        range = std::sqrt(x * x + y * y + z * z);
        return true;
    }
    if (p.system == CoordPolarDegrees || p.system == CoordPolarRadians)
        return ComponentValue(p.component[CompRange], range);
    return false;
}

bool PointToVector(const _PointCloud_Point& p, duduvur::vector3d& v)
{
    if (p.deleted)
        return false;
    double a, b, c;
    // All three components must be readable whatever the system; otherwise `v` stays unchanged.
    if (!ComponentValue(p.component[0], a) || !ComponentValue(p.component[1], b) ||
        !ComponentValue(p.component[2], c))
        return false;
    switch (p.system) {
    case CoordCartesian:
        v = duduvur::vector3d(a, b, c);
        return true;
    case CoordPolarRadians:
        // Stored azimuths run opposite to those of polarvector3d: a stored quarter turn is read as
        // three quarters. VectorToPoint applies the same mirroring on the way back.
        v = duduvur::vector3d(duduvur::polarvector3d(2.0 * Pi - a, b, c));
        return true;
    case CoordPolarDegrees:
        v = duduvur::vector3d(duduvur::polarvector3d((360.0 - a) * Pi / 180.0, b * Pi / 180.0, c));
        return true;
    default:
        return false;
    }
}

void VectorToPoint(const duduvur::vector3d& v, _PointCloud_Point& p)
{
    // The record keeps its coordinate system; any system that is not polar receives x, y and z as
    // they are.
    double x = v.x, y = v.y, z = v.z;
    if (p.system == CoordPolarRadians || p.system == CoordPolarDegrees) {
        const duduvur::polarvector3d polar(v);
        double previous = std::numeric_limits<double>::quiet_NaN();
        // Read before the components are overwritten below, since the old azimuth decides the turn
        // of the new one.
        ComponentValue(p.component[CompAzimuth], previous);
        if (p.system == CoordPolarRadians) {
            x = SameTurn(2.0 * Pi - polar.azimuth, previous, 2.0 * Pi);
            y = polar.elevation;
        } else {
            // A vector azimuth of 350 mirrors to 10; if the record held 370 before, it becomes 370
            // again.
            x = SameTurn(360.0 - polar.azimuth * 180.0 / Pi, previous, 360.0);
            y = polar.elevation * 180.0 / Pi;
        }
        z = polar.range;
    }
    SetComponent(p.component[0], x);
    SetComponent(p.component[1], y);
    SetComponent(p.component[2], z);
}
