/*
 * Converts the first three components of a point record to a cartesian or polar position, with one
 * validity check shared by both directions. An invalid record leaves the outputs untouched, but a
 * non-finite result may already have been written when false is returned.
 */
#include "PointPosition.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

bool IsInvalidPointRecord(const _PointCloud_Point& p)
{
    // Relies on CoordPolarRadians being the highest valid system value.
    if (p.system > CoordPolarRadians)
        return true;
    return !p.component[0].present || !p.component[1].present || !p.component[2].present;
}

bool PointPosition(const _PointCloud_Point& p, duduvur::vector3d& out)
{
    if (IsInvalidPointRecord(p))
        return false;
    const double a = PointComponentValue(p.component[0]);
    const double b = PointComponentValue(p.component[1]);
    const double c = PointComponentValue(p.component[2]);
    if (p.system == CoordCartesian) {
        out = duduvur::vector3d(a, b, c);
    } else {
        // The polar vector takes radians, so 180 degrees becomes pi; the range is not scaled.
        const double k = p.system == CoordPolarDegrees ? kPi / 180.0 : 1.0;
        out = duduvur::vector3d(duduvur::polarvector3d(a * k, b * k, c));
    }
    // Present components can still hold NaN or infinity, which the validity check does not look
    // at.
    return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z);
}

bool PointPolarPosition(const _PointCloud_Point& p, double& azimuth, double& elevation,
                        double& range)
{
    if (IsInvalidPointRecord(p))
        return false;
    if (p.system == CoordCartesian) {
        duduvur::vector3d v;
        if (!PointPosition(p, v))
            return false;
        const duduvur::polarvector3d pv(v);
        azimuth = pv.azimuth * 180.0 / kPi;
        elevation = pv.elevation * 180.0 / kPi;
        range = pv.range;
    } else {
        // Inverse of the factor in PointPosition: pi / 2 radians gives 90, degrees pass unchanged.
        const double k = p.system == CoordPolarRadians ? 180.0 / kPi : 1.0;
        azimuth = PointComponentValue(p.component[0]) * k;
        elevation = PointComponentValue(p.component[1]) * k;
        range = PointComponentValue(p.component[2]);
    }
    return std::isfinite(azimuth) && std::isfinite(elevation) && std::isfinite(range);
}
