// A plane in 3-D with a point, a unit normal and two in-plane axes.
#pragma once

#include <cstdint>

#include "Duduvur/DuduvurExport.h"
#include "Duduvur/Vector.h"

namespace duduvur {

// Members, in this order: a point on the plane, the unit normal, the first and the second
// in-plane axis. Callers read them directly and may rescale or replace the axes; cross()
// reports plane coordinates in units of the axes as they are at the time of the call.
//
// Axis rule (it depends on the normal's direction alone, so that two planes with the same
// normal have the same axes): with the normal n at azimuth a and elevation e,
//   axis1 = (-sin a, cos a, 0)                       horizontal, towards increasing azimuth,
//   axis2 = axis1 x n = (sin e cos a, sin e sin a, -cos e)   pointing "down" in the plane.
// Seen from the origin looking along n this is image order: axis1 to the right (columns),
// axis2 downwards (rows). For a vertical normal (no horizontal part) azimuth 0 is used:
// axis1 = (0, 1, 0).
//
// Not thread-safe for writing; const operations may run concurrently.
class DUDUVUR_EXPORT plane {
public:
  vector3d point;   // a point on the plane
  vector3d normal;  // unit normal; (0, 0, 0) for a degenerate plane
  vector3d axis1;   // first in-plane axis (horizontal)
  vector3d axis2;   // second in-plane axis (vertical, replaceable)

  // The cleared plane: all members (0, 0, 0); cross() never meets it.
  plane() = default;
  // The plane through point perpendicular to direction; unit axes by the axis rule. A zero
  // direction gives a degenerate plane (normal and axes zero) at that point.
  plane(const vector3d& point, const vector3d& direction);
  // The plane through origin spanned by axis1 and axis2, kept as given (not normalised), so
  // that cross() reports coordinates in units of them. normal = unit(axis2 x axis1), the
  // orientation of the frame above (axis1 right, axis2 down, normal away from the viewer);
  // parallel or zero axes give a zero normal (degenerate plane).
  plane(const vector3d& origin, const vector3d& axis1, const vector3d& axis2);
  // Least-squares plane through the points (orthogonal distance, by SVD): point = centroid,
  // normal = direction of least spread, oriented away from the coordinate origin
  // (normal . centroid >= 0; for a plane through the origin its first non-zero component is
  // positive); unit axes by the axis rule. One or two points or collinear points still give
  // a plane (one of those that contain them); non-finite points are left out; no points
  // give the cleared plane.
  plane(const vector3d* points, uint32_t count);
  virtual ~plane();

  // Turns the plane about the coordinate origin by three angles (radians), applied in this
  // order, each about the current frame of the plane: a1 about the normal (roll of the
  // in-plane axes), a2 about axis1, a3 about axis2. Positive angles turn counter-clockwise
  // when looking against the rotation axis (right-hand rule). Point, normal and both axes
  // turn together; axis lengths are kept.
  void rotate(double a1, double a2, double a3);

  // Where the line through the origin along direction meets the plane (both senses of the
  // line: the result may lie behind, callers compare signs). uv receives the coordinates of
  // that point relative to the plane's point in units of axis1 (uv.x) and axis2 (uv.y);
  // non-orthogonal axes are handled exactly. When the line is parallel to the plane, the
  // plane or the direction is degenerate, or the axes are parallel, the result is the zero
  // vector and uv is (0, 0).
  vector3d cross(const vector3d& direction, vector& uv) const;
};

// The least-squares plane of plane(points, count) for many small fits: the same point,
// normal, orientation and axes, from the 3 x 3 scatter matrix of the points with a closed-form
// symmetric eigen solve, without allocating. Where the normal is not clearly the direction of
// least spread (the two smallest eigenvalues closer than 1e-6 of the largest, or fewer than
// three usable points) the general fit is used, so the result always agrees with the general
// fit to rounding. scatter, when given, receives the scatter matrix about the centroid (sums
// of products of the coordinates' offsets) as xx, yy, zz, xy, xz, yz. false, with `out`
// cleared and the scatter 0, when no point is usable. Thread-safe.
DUDUVUR_EXPORT bool fitplane(const vector3d* points, uint32_t count, plane& out,
                             double* scatter = nullptr);

}  // namespace duduvur
