#include "Duduvur/Plane.h"

#include <algorithm>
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

// The frame of a fitted plane: the unit normal oriented away from the coordinate origin
// (normal . centroid >= 0; for a plane through the origin its first non-zero component is
// positive) and the axes by the axis rule.
void OrientFit(const vector3d& centroid, const vector3d& unitNormal, plane& out) {
  out.point = centroid;
  out.normal = unitNormal;
  const double side = out.normal * out.point;
  bool flip = side < 0.0;
  if (side == 0.0) {
    const vector3d& n = out.normal;
    const double first = n.x != 0.0 ? n.x : n.y != 0.0 ? n.y : n.z;
    flip = first < 0.0;
  }
  if (flip) out.normal = out.normal * -1.0;
  AxesFromNormal(out.normal, out.axis1, out.axis2);
}

// Symmetric 3 x 3 matrix by its six entries.
struct Symmetric3 {
  double xx, yy, zz, xy, xz, yz;
};

// Eigenvalues of a symmetric 3 x 3 matrix, largest first (closed form: the characteristic
// cubic solved by its trigonometric form). false when all three coincide.
bool SymmetricEigenvalues(const Symmetric3& a, double ev[3]) {
  const double q = (a.xx + a.yy + a.zz) / 3.0;
  const double off = a.xy * a.xy + a.xz * a.xz + a.yz * a.yz;
  const double bxx = a.xx - q, byy = a.yy - q, bzz = a.zz - q;
  const double p = std::sqrt((bxx * bxx + byy * byy + bzz * bzz + 2.0 * off) / 6.0);
  if (!(p > 0.0)) return false;
  // det((A - qI) / p) / 2 = cos(3 phi)
  const double cxx = bxx / p, cyy = byy / p, czz = bzz / p;
  const double cxy = a.xy / p, cxz = a.xz / p, cyz = a.yz / p;
  const double det = cxx * (cyy * czz - cyz * cyz) - cxy * (cxy * czz - cyz * cxz) +
                     cxz * (cxy * cyz - cyy * cxz);
  const double r = std::clamp(det / 2.0, -1.0, 1.0);
  const double phi = std::acos(r) / 3.0;
  constexpr double kThird = 2.0943951023931954923;  // 2 pi / 3
  ev[0] = q + 2.0 * p * std::cos(phi);
  ev[2] = q + 2.0 * p * std::cos(phi + kThird);
  ev[1] = 3.0 * q - ev[0] - ev[2];
  return true;
}

// Unit eigenvector of a symmetric 3 x 3 matrix for a simple eigenvalue: the longest cross
// product of two rows of A - value I.
vector3d Eigenvector(const Symmetric3& a, double value) {
  const vector3d r0(a.xx - value, a.xy, a.xz), r1(a.xy, a.yy - value, a.yz),
      r2(a.xz, a.yz, a.zz - value);
  const vector3d c[3] = {r0.cross(r1), r0.cross(r2), r1.cross(r2)};
  int best = 0;
  double length = c[0] * c[0];
  for (int k = 1; k < 3; ++k)
    if (c[k] * c[k] > length) {
      best = k;
      length = c[k] * c[k];
    }
  return length > 0.0 ? c[best] / std::sqrt(length) : vector3d();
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

  OrientFit(vector3d(centroid.x(), centroid.y(), centroid.z()), vector3d(n.x(), n.y(), n.z()), *this);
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


bool fitplane(const vector3d* points, uint32_t count, plane& out, double* scatter) {
  out.point = out.normal = out.axis1 = out.axis2 = vector3d();
  if (scatter) std::fill(scatter, scatter + 6, 0.0);
  if (points == nullptr) return false;
  // The centroid as the general fit sums it (same order, same division).
  double cx = 0.0, cy = 0.0, cz = 0.0;
  uint32_t n = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const vector3d& p = points[k];
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
    cx += p.x;
    cy += p.y;
    cz += p.z;
    ++n;
  }
  if (n == 0) return false;
  const double used = static_cast<double>(n);
  cx /= used;
  cy /= used;
  cz /= used;
  Symmetric3 s{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const bool allFinite = n == count;
  for (uint32_t k = 0; k < count; ++k) {
    const vector3d& p = points[k];
    if (!allFinite && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
    const double dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    s.xx += dx * dx;
    s.yy += dy * dy;
    s.zz += dz * dz;
    s.xy += dx * dy;
    s.xz += dx * dz;
    s.yz += dy * dz;
  }
  // Scaled to entries of at most 1, so that the closed form neither overflows nor underflows.
  const double largest = std::max({std::fabs(s.xx), std::fabs(s.yy), std::fabs(s.zz),
                                   std::fabs(s.xy), std::fabs(s.xz), std::fabs(s.yz)});
  double ev[3] = {0.0, 0.0, 0.0};
  bool separated = false;
  if (largest > 0.0 && std::isfinite(largest)) {
    const Symmetric3 a{s.xx / largest, s.yy / largest, s.zz / largest,
                       s.xy / largest, s.xz / largest, s.yz / largest};
    if (SymmetricEigenvalues(a, ev)) {
      separated = n >= 3 && ev[1] - ev[2] > 1e-6 * ev[0];
      if (separated) {
        const vector3d normal = Eigenvector(a, ev[2]);
        separated = !(normal == vector3d());
        if (separated) OrientFit(vector3d(cx, cy, cz), normal, out);
      }
    }
  }
  if (scatter) {
    const double entries[6] = {s.xx, s.yy, s.zz, s.xy, s.xz, s.yz};
    std::copy(entries, entries + 6, scatter);
  }
  if (!separated) {
    const plane general(points, count);
    out.point = general.point;
    out.normal = general.normal;
    out.axis1 = general.axis1;
    out.axis2 = general.axis2;
  }
  return true;
}

}  // namespace duduvur
