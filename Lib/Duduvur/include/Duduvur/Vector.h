// 2-D and 3-D vectors, the polar form of a 3-D vector and a growing list of 2-D points.
//
// Conventions shared by every part of the system:
//  - Frame: x along the view at azimuth 0 and elevation 0, y at azimuth +90 degrees, z up.
//  - Polar to Cartesian: range * (cos el * cos az, cos el * sin az, sin el); angles in radians.
//  - Cartesian to polar (the exact inverse): azimuth in [0, 2*pi), elevation in
//    [-pi/2, pi/2], range >= 0. A vector on the z axis has azimuth 0; the zero vector gives
//    (0, 0, 0).
//  - Lengths below 2^-52 count as zero (lenld returns 0, resize gives the zero vector).
//
// vector, vector3d and polarvector3d are plain values (trivially copyable, no virtual
// functions) so that arrays of them can be copied as bytes and cost no table pointer;
// nothing derives from them. Not thread-safe beyond ordinary value semantics.
#pragma once

#include <cstdint>

#include "Duduvur/DuduvurExport.h"

namespace duduvur {

class polarvector3d;

// Length threshold below which a vector counts as zero (2^-52).
inline constexpr double kZeroLength = 2.220446049250313080847263336181640625e-16;

// 2-D vector or point (x, y).
class DUDUVUR_EXPORT vector {
public:
  double x = 0.0;
  double y = 0.0;

  vector() = default;
  vector(double x_, double y_) : x(x_), y(y_) {}

  vector operator*(double s) const { return vector(x * s, y * s); }
  vector& operator+=(const vector& v) { x += v.x; y += v.y; return *this; }
  vector& operator/=(double s) { x /= s; y /= s; return *this; }
  bool operator==(const vector& v) const { return x == v.x && y == v.y; }

  // Length; 0 when below 2^-52.
  double lenld() const;
  // Same direction with the given length (negative: opposite direction); the zero vector
  // stays zero.
  vector resize(double length) const;
};

// 3-D Cartesian vector (x, y, z).
class DUDUVUR_EXPORT vector3d {
public:
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  vector3d() = default;  // the cleared value (0, 0, 0)
  vector3d(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  // Cartesian form of a polar vector (see the conventions above).
  vector3d(const polarvector3d& p);  // NOLINT: implicit on purpose, callers assign polar values

  vector3d operator+(const vector3d& v) const { return vector3d(x + v.x, y + v.y, z + v.z); }
  vector3d operator-(const vector3d& v) const { return vector3d(x - v.x, y - v.y, z - v.z); }
  vector3d operator*(double s) const { return vector3d(x * s, y * s, z * s); }
  // Dot product.
  double operator*(const vector3d& v) const { return x * v.x + y * v.y + z * v.z; }
  vector3d operator/(double s) const { return vector3d(x / s, y / s, z / s); }
  // Exact comparison (callers test against (0, 0, 0)).
  bool operator==(const vector3d& v) const { return x == v.x && y == v.y && z == v.z; }

  // this x v (right-hand rule on the components).
  vector3d cross(const vector3d& v) const {
    return vector3d(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
  }
  // Length; 0 when below 2^-52.
  double lenld() const;
  // Same direction with the given length (negative: opposite direction); the zero vector
  // stays zero.
  vector3d resize(double length) const;
};

// A 3-D vector by azimuth, elevation (radians) and range, in this member order. The
// default is azimuth 0, elevation 0, range 1, so callers that set only the angles get a
// unit vector.
class DUDUVUR_EXPORT polarvector3d {
public:
  double azimuth = 0.0;
  double elevation = 0.0;
  double range = 1.0;

  polarvector3d() = default;
  polarvector3d(double azimuth_, double elevation_, double range_ = 1.0)
      : azimuth(azimuth_), elevation(elevation_), range(range_) {}
  // Polar form of a Cartesian vector (see the conventions above).
  polarvector3d(const vector3d& v);  // NOLINT: implicit on purpose
};

// Arrays for callers that hold points by count; release them with delete[].
DUDUVUR_EXPORT vector* new_vector(uint32_t count);
DUDUVUR_EXPORT vector3d* new_vector3d(uint32_t count);

// A growing list of 2-D points with a public item array and count. The list owns the
// array; copies are deep. items is null while the list is empty.
class DUDUVUR_EXPORT vectormat {
public:
  vector* items = nullptr;
  uint32_t count = 0;

  vectormat() = default;
  vectormat(const vectormat& other);
  vectormat& operator=(const vectormat& other);
  virtual ~vectormat();

  // Appends a copy; false only when memory runs out (the list is unchanged then).
  bool add(const vector& v);
  vectormat& operator+=(const vector& v) { add(v); return *this; }
  // Removes all items and frees the array.
  void empty();
  // Orders the items by ascending x, equal x by ascending y.
  void sort();
  // Swaps x and y of every item (turns a table y(x) into x(y)).
  void flip();

private:
  uint32_t m_Capacity = 0;
};

}  // namespace duduvur
