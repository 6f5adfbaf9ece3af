/*
 * Keeps dense matrices of doubles as row-major arrays and does their products, linear solves and
 * point transforms. Both classes get zeroed cells from one shared helper and set their dimensions
 * only after it succeeds, so the bounds checks in the accessors reject every index after a failed
 * create. The product and the solver read those cells through Eigen maps.
 */
#include "Duduvur/Matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Dense>

namespace duduvur {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Allocates width * height zeroed elements; false when the count overflows or memory runs out.
bool Allocate(std::vector<double>& data, uint64_t cells) {
  if (cells > std::numeric_limits<size_t>::max() / sizeof(double) ||
      cells > static_cast<uint64_t>(std::numeric_limits<Eigen::Index>::max()))
    return false;
  try {
    std::vector<double> fresh(static_cast<size_t>(cells), 0.0);
    data.swap(fresh);
    return true;
  } catch (const std::exception&) {
    data.clear();
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// mat

template <class T>
mat<T>::~mat() = default;

template <class T>
bool mat<T>::create(uint32_t width, uint32_t height) {
  m_Width = m_Height = 0;
  // Widening before multiplying matters: 65536 x 65536 is 2^32 cells, which would wrap to 0 in 32
  // bits.
  if (!Allocate(m_Data, static_cast<uint64_t>(width) * height)) return false;
  // A zero width or height still succeeds but leaves both dimensions 0, so 5 x 0 becomes 0 x 0.
  if (!m_Data.empty()) {
    m_Width = width;
    m_Height = height;
  }
  return true;
}

template <class T>
T mat<T>::get(uint32_t x, uint32_t y) const {
  if (x >= m_Width || y >= m_Height) return T();
  // With width 3, column 2 of row 1 is element 1 * 3 + 2 = 5.
  return m_Data[static_cast<size_t>(y) * m_Width + x];
}

template <class T>
void mat<T>::set(uint32_t x, uint32_t y, T value) {
  if (x >= m_Width || y >= m_Height) return;
  m_Data[static_cast<size_t>(y) * m_Width + x] = value;
}

// invert (the pseudo-inverse) lives in PseudoInverse.cpp, the one source that compiles the
// SVD.

template <class T>
mat<T> mat<T>::operator*(const mat& other) const {
  mat out;
  if (m_Data.empty() || other.m_Data.empty() || m_Width != other.m_Height) return out;
  if (!out.create(other.m_Width, m_Height)) return mat();
  Eigen::Map<const RowMajor> a(m_Data.data(), m_Height, m_Width);
  Eigen::Map<const RowMajor> b(other.m_Data.data(), other.m_Height, other.m_Width);
  Eigen::Map<RowMajor> c(out.m_Data.data(), m_Height, other.m_Width);
  // Writing without a temporary is valid because out has its own storage, separate from both
  // operands.
  c.noalias() = a * b;
  return out;
}

// ---------------------------------------------------------------------------------------
// sqmat

template <class T>
sqmat<T>::~sqmat() = default;

template <class T>
bool sqmat<T>::create(uint32_t order) {
  m_Order = 0;
  if (!Allocate(m_Data, static_cast<uint64_t>(order) * order)) return false;
  m_Order = order;
  return true;
}

// Takes the row first, whereas mat::get takes the column first.
template <class T>
T sqmat<T>::get(uint32_t row, uint32_t column) const {
  if (row >= m_Order || column >= m_Order) return T();
  return m_Data[static_cast<size_t>(row) * m_Order + column];
}

template <class T>
void sqmat<T>::set(uint32_t row, uint32_t column, T value) {
  if (row >= m_Order || column >= m_Order) return;
  m_Data[static_cast<size_t>(row) * m_Order + column] = value;
}

// Overwrites b with the solution only on success; every false return leaves it unchanged.
template <class T>
bool sqmat<T>::solve(mat<T>& b) const {
  if (m_Order == 0 || b.getWidth() != 1 || b.getHeight() != m_Order) return false;
  Eigen::Map<const RowMajor> a(m_Data.data(), m_Order, m_Order);
  Eigen::FullPivLU<Eigen::MatrixXd> lu(a);
  if (!lu.isInvertible()) return false;
  Eigen::Map<Eigen::VectorXd> rhs(b.getData(), m_Order);
  const Eigen::VectorXd x = lu.solve(rhs);
  if (!x.allFinite()) return false;
  rhs = x;
  return true;
}

template <class T>
bool sqmat<T>::transform(const vector3d& in, vector3d& out) const {
  if (m_Order != 4) return false;
  const double* m = m_Data.data();
  // The copy lets in and out be the same object, since out.x is written before the later rows read
  // p.x.
  const vector3d p = in;
  // Elements 3, 7 and 11 are the translation; the bottom row is not read and no division by w
  // follows.
  out.x = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
  out.y = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
  out.z = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
  return true;
}

template class mat<double>;
template class sqmat<double>;

}  // namespace duduvur
