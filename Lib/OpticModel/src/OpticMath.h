// Small numeric helpers shared by the lens model kinds.
#pragma once

#include <cmath>

namespace optic {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kPi = 3.14159265358979323846;

// Mesh weight of a squared distance: close to 6^(-5 d2), 0 from d2 = 3.9995 on.
double MeshWeight(double d2);

// Into -180..180 (180 and -180 stay): subtract 360 while above 180, then add 360 while
// below -180. Infinite and NaN angles are returned as they are.
double WrapAngle(double angle);

// asin and acos of arguments that rounding pushed slightly past +-1.
inline double ClampedAsin(double v)
{
    return std::asin(v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v));
}

inline double ClampedAcos(double v)
{
    return std::acos(v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v));
}

// Pan and tilt in degrees of a direction: straight up or down (first two components exactly
// 0) gives pan 0 and tilt 90, -90 or 0 by the sign of the third; otherwise tilt = asin(dz / n)
// and pan = asin(dy / (n cos tilt)), mirrored to pi - pan when dx < 0. n is the direction's
// length as the caller knows it (1 for unit directions).
inline void DirectionAngles(double dx, double dy, double dz, double n, double& pan,
                            double& tilt)
{
    if (dx == 0.0 && dy == 0.0) {
        pan = 0.0;
        tilt = dz > 0.0 ? 90.0 : (dz < 0.0 ? -90.0 : 0.0);
        return;
    }
    const double t = ClampedAsin(dz / n);
    double p = ClampedAsin(dy / (n * std::cos(t)));
    if (dx < 0.0)
        p = kPi - p;
    pan = p * kRadToDeg;
    tilt = t * kRadToDeg;
}

// Turns a direction about z (pan) by the angle of the given cosine and sine.
inline void TurnAboutZ(double d[3], double c, double s)
{
    const double x = d[0] * c - d[1] * s;
    const double y = d[0] * s + d[1] * c;
    d[0] = x;
    d[1] = y;
}

// The unit direction of pan and tilt in degrees: (cos t cos p, cos t sin p, sin t).
inline void PanTiltDirection(double pan, double tilt, double d[3])
{
    const double p = pan * kDegToRad;
    const double t = tilt * kDegToRad;
    d[0] = std::cos(t) * std::cos(p);
    d[1] = std::cos(t) * std::sin(p);
    d[2] = std::sin(t);
}

} // namespace optic
