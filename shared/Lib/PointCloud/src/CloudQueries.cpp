/*
 * Answers two questions about a scan seen from the origin: which point lies nearest to a viewing
 * direction, and how far away the scanned surface is along it. Both queries take candidate indices
 * from the octree's cone, read the records from the document and rank them by the cosine of their
 * angle to the direction. The depth query then grows a set of accepted points, best aligned first,
 * and tests later candidates against a surface fitted to those already taken. Nothing is kept
 * between calls, so the octree and the document must describe the same points.
 */
#include "CloudQueries.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "Duduvur/Plane.h"
#include "Duduvur/Polynomial.h"
#include "File.h"
#include "Octree.h"
#include "PointPosition.h"

using duduvur::vector3d;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kMaxAccepted = 25;
constexpr double kFirstPointsTolerance = 200.0;
constexpr double kSurfaceTolerance = 40.0;
// Compared with the cosine between line of sight and plane normal, which is the sine of the angle
// between line and plane: asin(0.0872) is about 5 degrees.
constexpr double kGrazingLimit = 0.0872;
// Smallest angle (radians) that a weight is computed from: a point exactly on the line of
// sight would otherwise get an infinite weight, which the fit cannot use.
constexpr double kMinWeightAngle = 1e-9;

double Dot(const vector3d& a, const vector3d& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

vector3d Direction(double azimuth, double elevation)
{
    return vector3d(duduvur::polarvector3d(azimuth * kPi / 180.0, elevation * kPi / 180.0, 1.0));
}

std::vector<uint32_t> Candidates(const File& document, Octree& octree, double azimuth,
                                 double elevation, double halfAngle)
{
    std::vector<uint32_t> list;
    std::unique_ptr<MemBlockDesc> block(octree.QueryCone(document, azimuth, elevation, halfAngle));
    if (!block)
        return list;
    int64_t cursor = 0;
    for (;;) {
        // 0xFFFFFFFF is both the fallback value passed to Read and the end mark, so it can never
        // be returned as a point index.
        const uint32_t index = block->Read(cursor, uint32_t(0xFFFFFFFF));
        if (index == 0xFFFFFFFF)
            break;
        list.push_back(index);
    }
    return list;
}

// Alignment of a position with the unit direction u: (u . p) / r, r the stored range of a
// polar record, else |p|.
double Alignment(const _PointCloud_Point& record, const vector3d& p, const vector3d& u)
{
    double r;
    if (record.system != CoordCartesian && record.component[2].present)
        r = PointComponentValue(record.component[2]);
    else
        r = std::sqrt(Dot(p, p));
    return Dot(u, p) / r;
}

// Coordinates as PointCloud_GetPointCoords gives them: none for a deleted record (the
// octree may list deleted records when it was built after the delete).
bool GetCoords(const _PointCloud_Point& record, vector3d& p)
{
    return !record.deleted && PointPosition(record, p);
}

// Moves v onto the surface fitted to the positions along the line of sight through v.
// Succeeds only for 3 to 25 positions.
bool FitSurface(const std::vector<vector3d>& positions, const std::vector<double>& weights,
                vector3d& v)
{
    const uint32_t n = static_cast<uint32_t>(positions.size());
    if (n < 3 || n > kMaxAccepted)
        return false;
    const double vl = std::sqrt(Dot(v, v));
    if (!(vl > 0))
        return false;
    const vector3d d = v / vl;
    const duduvur::plane fitted(positions.data(), n);
    const double nl = fitted.normal.lenld();
    const double l1 = fitted.axis1.lenld();
    const double l2 = fitted.axis2.lenld();
    // Written as !(x > 0) so that NaN lengths are refused along with zero ones before the
    // divisions below.
    if (!(nl > 0) || !(l1 > 0) || !(l2 > 0))
        return false;
    const vector3d nv = fitted.normal / nl;
    const vector3d e1 = fitted.axis1 / l1;
    const vector3d e2 = fitted.axis2 / l2;
    const double dn = Dot(d, nv);
    if (std::fabs(dn) < kGrazingLimit)
        return false;
    // Where the line of sight meets the fitted plane. With d = (0, 0.6, 0.8), normal (0, 0, 1) and
    // plane point (0, 0, 1000), dn is 0.8, the factor 1250 and the origin (0, 750, 1000).
    const vector3d origin = d * (Dot(nv, fitted.point) / dn);

    std::vector<vector3d> local(n);
    for (uint32_t i = 0; i < n; ++i) {
        const vector3d q = positions[i] - origin;
        // The third local coordinate is the height above the plane, which the surface describes as
        // a polynomial in the other two.
        local[i] = vector3d(Dot(q, e1), Dot(q, e2), Dot(q, nv));
    }
    duduvur::hyperbinom surface;
    if (!surface.create(local.data(), weights.data(), n, 4))
        return false;

    // The line of sight in local coordinates, from the local origin, with t in millimetres.
    const double a = Dot(d, e1);
    const double b = Dot(d, e2);
    const double c = Dot(d, nv);
    const uint32_t g = surface.getgrade();
    if (g == 0)
        return false;
    duduvur::binom line;
    // The product of the highest powers is t^(2g-2), so 2g-1 coefficients are needed: 7 for g = 4.
    if (!line.create(2 * g - 1))
        return false;
    for (uint32_t i = 0; i < g; ++i)
        for (uint32_t j = 0; j < g; ++j)
            line.set(i + j, line.get(i + j) + surface.get(i, j) * std::pow(a, i) * std::pow(b, j));
    // The line itself has height c*t; after subtracting it, a zero of the polynomial is a point
    // where line and surface meet.
    line.set(1, line.get(1) - c);
    double t = 0;
    if (!line.find_zero(-10.0, 10.0, 0.5, 0.01, t))
        return false;
    // The only write to v: after any failure the caller still has its own value, which
    // CloudGetDepth relies on.
    v = origin + d * t;
    return true;
}

}  // namespace

int32_t CloudGetClosest(const File& document, Octree& octree, double azimuth, double elevation,
                        double halfAngle)
{
    const std::vector<uint32_t> candidates =
        Candidates(document, octree, azimuth, elevation, halfAngle);
    if (candidates.empty())
        return -1;
    const vector3d u = Direction(azimuth, elevation);
    // Starting at the cone's edge with a strict comparison below leaves out points exactly on the
    // edge, and among equals the first listed wins.
    double best = std::cos(halfAngle * kPi / 180.0);
    int32_t result = -1;
    for (uint32_t index : candidates) {
        _PointCloud_Point record;
        if (!document.GetPoint(static_cast<int32_t>(index), record))
            break;
        vector3d p;
        if (!GetCoords(record, p))
            continue;
        // Drops points behind the scanner, which a half angle above 90 degrees would let through
        // because its cosine is negative, and points at the origin, which have no direction.
        if (!(Dot(u, p) > 0))
            continue;
        const double alignment = Alignment(record, p, u);
        if (alignment > best) {
            best = alignment;
            result = static_cast<int32_t>(index);
        }
    }
    return result;
}

double CloudGetDepth(const File& document, Octree& octree, double azimuth, double elevation)
{
    std::vector<uint32_t> candidates = Candidates(document, octree, azimuth, elevation, 1.0);
    if (candidates.empty())
        return kNoDepth;
    const vector3d u = Direction(azimuth, elevation);

    // Zero is far below the cosine of one degree (about 0.99985), so records that are deleted,
    // without position or not reached after a failed read are skipped in the selection loop.
    std::vector<double> alignment(candidates.size(), 0.0);
    for (size_t i = 0; i < candidates.size(); ++i) {
        _PointCloud_Point record;
        if (!document.GetPoint(static_cast<int32_t>(candidates[i]), record))
            break;
        vector3d p;
        if (GetCoords(record, p))
            alignment[i] = Alignment(record, p, u);
    }
    // Descending by alignment; equal ones keep their list order.
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return alignment[x] > alignment[y]; });

    const double cosOneDegree = std::cos(kPi / 180.0);
    std::vector<vector3d> accepted;
    std::vector<double> weights;
    vector3d p0;
    vector3d p0Unit;
    for (size_t k : order) {
        if (accepted.size() >= kMaxAccepted)
            break;
        if (alignment[k] < cosOneDegree)
            continue;
        _PointCloud_Point record;
        if (!document.GetPoint(static_cast<int32_t>(candidates[k]), record))
            break;
        vector3d p;
        if (!GetCoords(record, p))
            continue;
        // Rounding can push the cosine slightly past 1, where acos would return NaN.
        const double angle = std::acos(std::clamp(alignment[k], -1.0, 1.0));
        // Weight falls with angle: 0.01 radians gives 100, 0.001 gives 1000.
        const double weight = 1.0 / std::max(angle, kMinWeightAngle);
        const size_t n = accepted.size();
        bool accept;
        if (n == 0) {
            accept = true;
        } else if (n <= 3) {
            // The second to fourth points have too few predecessors for the surface test, so they
            // are compared in depth with the first one. If that lies at 5000 mm, a depth of 5150
            // is taken and 5250 refused.
            const double depthDifference = Dot(p - p0, p0Unit);
            accept = depthDifference >= -kFirstPointsTolerance &&
                     depthDifference <= kFirstPointsTolerance;
        } else {
            vector3d moved = p;
            // From the fifth point on, the candidate is slid along its own line of sight onto the
            // surface of the accepted ones and refused when that moves it more than 40 mm. When no
            // surface can be fitted there is nothing to contradict it, and it is accepted.
            accept = !(FitSurface(accepted, weights, moved) &&
                       (p - moved).lenld() > kSurfaceTolerance);
        }
        if (!accept)
            continue;
        if (n == 0) {
            p0 = p;
            const double l = std::sqrt(Dot(p, p));
            p0Unit = l > 0 ? p / l : p;
        }
        accepted.push_back(p);
        weights.push_back(weight);
    }
    if (accepted.empty())
        return kNoDepth;
    // The fit uses only the direction of v, so its length serves as the fallback: with two
    // accepted points, the better aligned at 5000 mm, the fit refuses and the result is 5000.
    vector3d v = u * std::sqrt(Dot(p0, p0));
    FitSurface(accepted, weights, v);
    return std::sqrt(Dot(v, v));
}
