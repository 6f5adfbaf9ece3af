/*
 * Measures and rescales 2-D and 3-D vectors, converts between cartesian and polar form, and
 * manages the array that vectormat owns. Both resize methods take their length from lenld(), so a
 * vector it counts as zero has no direction to scale and gives the zero vector. Allocations use
 * nothrow new, and a failure shows as a null pointer, a false result or an empty copy.
 */
#include "Duduvur/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace duduvur {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

double vector::lenld() const {
  const double len = std::hypot(x, y);
  return len < kZeroLength ? 0.0 : len;
}

// A negative length turns the vector round: (3, 4) resized to -10 has len 5 and s -2, giving (-6,
// -8).
vector vector::resize(double length) const {
  const double len = lenld();
  if (len == 0.0) return vector();
  const double s = length / len;
  return vector(x * s, y * s);
}

vector3d::vector3d(const polarvector3d& p) {
  const double ce = std::cos(p.elevation);
  x = p.range * ce * std::cos(p.azimuth);
  y = p.range * ce * std::sin(p.azimuth);
  z = p.range * std::sin(p.elevation);
}

double vector3d::lenld() const {
  const double len = std::hypot(x, y, z);
  return len < kZeroLength ? 0.0 : len;
}

vector3d vector3d::resize(double length) const {
  const double len = lenld();
  if (len == 0.0) return vector3d();
  const double s = length / len;
  return vector3d(x * s, y * s, z * s);
}

polarvector3d::polarvector3d(const vector3d& v) {
  const double horizontal = std::hypot(v.x, v.y);
  // The raw length, without the kZeroLength cut, keeps the direction of very short vectors.
  range = std::hypot(v.x, v.y, v.z);
  if (range == 0.0) {
    azimuth = elevation = 0.0;
    return;
  }
  // atan2 keeps full accuracy near the poles where asin(z / r) would not.
  elevation = std::atan2(v.z, horizontal);
  double a = std::atan2(v.y, v.x);  // (-pi, pi], 0 on the z axis
  if (a < 0.0) {
    // Moves the angle into [0, 2 pi): for (0, -1, 0) atan2 gives -pi/2, stored as 3 pi/2.
    a += kTwoPi;
    if (a >= kTwoPi) a = 0.0;  // a tiny negative angle rounds up to 2 pi
  }
  azimuth = a;
}

vector* new_vector(uint32_t count) { return new (std::nothrow) vector[count]; }

vector3d* new_vector3d(uint32_t count) { return new (std::nothrow) vector3d[count]; }

vectormat::vectormat(const vectormat& other) { *this = other; }

vectormat& vectormat::operator=(const vectormat& other) {
  if (this == &other) return *this;
  // Freed first, so a failed allocation below leaves an empty array, not the old contents.
  empty();
  if (other.count == 0) return *this;
  items = new (std::nothrow) vector[other.count];
  if (!items) return *this;
  std::copy(other.items, other.items + other.count, items);
  count = m_Capacity = other.count;
  return *this;
}

vectormat::~vectormat() { delete[] items; }

bool vectormat::add(const vector& v) {
  if (count == m_Capacity) {
    if (m_Capacity == UINT32_MAX) return false;
    // Capacity runs 16, 32, 64 and so on; above half of UINT32_MAX doubling would overflow, so it
    // jumps to the maximum.
    const uint32_t grown = m_Capacity < 16 ? 16
                           : m_Capacity > UINT32_MAX / 2 ? UINT32_MAX
                                                         : m_Capacity * 2;
    vector* bigger = new (std::nothrow) vector[grown];
    // The old array is still in place here, so a failed add loses nothing.
    if (!bigger) return false;
    if (count) std::copy(items, items + count, bigger);
    delete[] items;
    items = bigger;
    m_Capacity = grown;
  }
  items[count++] = v;
  return true;
}

void vectormat::empty() {
  delete[] items;
  items = nullptr;
  count = m_Capacity = 0;
}

void vectormat::sort() {
  if (count < 2) return;
  std::stable_sort(items, items + count, [](const vector& a, const vector& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
}

void vectormat::flip() {
  for (uint32_t i = 0; i < count; ++i) std::swap(items[i].x, items[i].y);
}

}  // namespace duduvur
