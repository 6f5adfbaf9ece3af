#include "Duduvur/Plane.h"

#include <cmath>
#include <vector>

#include <Eigen/Dense>

namespace duduvur {

namespace {

vector3d Unit(const vector3d& v) {
  const double len = v.lenld();
  return len == 0.0 ? vector3d() : v / len;
}

// The in-plane axes of a unit normal: they depend on its direction alone.
void AxesFromNormal(const vector3d& n, vector3d& axis1, vector3d& axis2) {
  const double horizontal = std::hypot(n.x, n.y);
  axis1 = horizontal > 0.0 ? vector3d(-n.y / horizontal, n.x / horizontal, 0.0)
                           : vector3d(0.0, 1.0, 0.0);
  axis2 = axis1.cross(n);
}

// v turned by angle about the unit axis k (right-hand rule).
vector3d Turn(const vector3d& v, const vector3d& k, double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return v * c + k.cross(v) * s + k * ((k * v) * (1.0 - c));
}

}  // namespace

plane::plane(const vector3d& p, const vector3d& direction) : point(p) {
  normal = Unit(direction);
  if (normal == vector3d()) return;
  AxesFromNormal(normal, axis1, axis2);
}

plane::plane(const vector3d& origin, const vector3d& a1, const vector3d& a2)
    : point(origin), normal(Unit(a2.cross(a1))), axis1(a1), axis2(a2) {}

plane::plane(const vector3d* points, uint32_t count) {
  if (points == nullptr) return;
  std::vector<vector3d> used;
  used.reserve(count);
  for (uint32_t k = 0; k < count; ++k)
    if (std::isfinite(points[k].x) && std::isfinite(points[k].y) && std::isfinite(points[k].z))
      used.push_back(points[k]);
  if (used.empty()) return;

  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const vector3d& p : used) centroid += Eigen::Vector3d(p.x, p.y, p.z);
  centroid /= static_cast<double>(used.size());
  Eigen::Matrix<double, Eigen::Dynamic, 3> centred(static_cast<Eigen::Index>(used.size()), 3);
  for (size_t k = 0; k < used.size(); ++k)
    centred.row(static_cast<Eigen::Index>(k)) =
        (Eigen::Vector3d(used[k].x, used[k].y, used[k].z) - centroid).transpose();
  // The right singular vector of the smallest singular value is the direction of least
  // spread; the full V exists even for fewer than three points.
  Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 3>> svd(centred, Eigen::ComputeFullV);
  Eigen::Vector3d n = svd.matrixV().col(2).normalized();

  point = vector3d(centroid.x(), centroid.y(), centroid.z());
  normal = vector3d(n.x(), n.y(), n.z());
  const double side = normal * point;
  bool flip = side < 0.0;
  if (side == 0.0) {
    const double first = normal.x != 0.0 ? normal.x : normal.y != 0.0 ? normal.y : normal.z;
    flip = first < 0.0;
  }
  if (flip) normal = normal * -1.0;
  AxesFromNormal(normal, axis1, axis2);
}

plane::~plane() = default;

void plane::rotate(double a1, double a2, double a3) {
  const vector3d k1 = Unit(normal);
  if (!(k1 == vector3d()) && a1 != 0.0) {
    point = Turn(point, k1, a1);
    axis1 = Turn(axis1, k1, a1);
    axis2 = Turn(axis2, k1, a1);
  }
  const vector3d k2 = Unit(axis1);
  if (!(k2 == vector3d()) && a2 != 0.0) {
    point = Turn(point, k2, a2);
    normal = Turn(normal, k2, a2);
    axis2 = Turn(axis2, k2, a2);
  }
  const vector3d k3 = Unit(axis2);
  if (!(k3 == vector3d()) && a3 != 0.0) {
    point = Turn(point, k3, a3);
    normal = Turn(normal, k3, a3);
    axis1 = Turn(axis1, k3, a3);
  }
}

vector3d plane::cross(const vector3d& direction, vector& uv) const {
  uv = vector();
  const double denom = normal * direction;
  if (denom == 0.0 || !std::isfinite(denom)) return vector3d();
  const double t = (normal * point) / denom;
  const vector3d hit = direction * t;
  if (!std::isfinite(hit.x) || !std::isfinite(hit.y) || !std::isfinite(hit.z)) return vector3d();
  // Coordinates along the (possibly scaled or skewed) axes: solve the 2 x 2 Gram system.
  const vector3d r = hit - point;
  const double g11 = axis1 * axis1;
  const double g12 = axis1 * axis2;
  const double g22 = axis2 * axis2;
  const double det = g11 * g22 - g12 * g12;
  if (!(det > 0.0) || !std::isfinite(det)) return vector3d();
  const double b1 = axis1 * r;
  const double b2 = axis2 * r;
  uv = vector((b1 * g22 - b2 * g12) / det, (b2 * g11 - b1 * g12) / det);
  return hit;
}

}  // namespace duduvur
