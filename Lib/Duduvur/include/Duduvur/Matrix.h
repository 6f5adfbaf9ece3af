// Dense matrices: a rectangular mat<double> with a pseudo-inverse and a square
// sqmat<double> with a solver and a 4 x 4 point transform. Only the double forms exist
// (explicitly instantiated in the library).
#pragma once

#include <cstdint>
#include <vector>

#include "Duduvur/DuduvurExport.h"
#include "Duduvur/Vector.h"

namespace duduvur {

// Rectangular matrix of width (columns, x) and height (rows, y).
// Addressing: get(x, y) / set(x, y, v) take the COLUMN first, then the ROW.
// Storage: one contiguous block, row after row: element (x, y) at index y * width + x, so a
// matrix of width 1 holds element y at index y.
// Copies are independent. Out-of-range get() gives 0 and set() does nothing.
template <class T>
class DUDUVUR_EXPORT mat {
public:
  mat() = default;
  mat(const mat& other) = default;
  mat& operator=(const mat& other) = default;
  virtual ~mat();

  // Resizes to width x height, all elements 0. false (and an empty matrix) when the element
  // count overflows or memory runs out.
  bool create(uint32_t width, uint32_t height);
  T get(uint32_t x, uint32_t y) const;
  void set(uint32_t x, uint32_t y, T value);
  uint32_t getWidth() const { return m_Width; }
  uint32_t getHeight() const { return m_Height; }
  // The contiguous element block (null while empty).
  T* getData() { return m_Data.empty() ? nullptr : m_Data.data(); }
  const T* getData() const { return m_Data.empty() ? nullptr : m_Data.data(); }

  // Writes the Moore-Penrose pseudo-inverse (height x width) into result, computed by SVD;
  // singular values below max(width, height) * eps * largest singular value count as zero.
  // So result * b is the minimum-norm least-squares solution of this * x = b. An empty
  // matrix gives an empty result; false only when memory runs out (result empty then).
  bool invert(mat& result) const;

  // x = the pseudo-inverse of this times b (b of width 1 and this matrix's height): the
  // minimum-norm least-squares solution of this * x = b, with the singular values that
  // invert() counts as zero counted so, but without forming the pseudo-inverse. A matrix
  // taller than wide is first reduced by a QR decomposition (Householder), and only its
  // square triangular factor goes through the SVD: four times faster than invert() and the
  // product on the 2049 x 512 systems of the response curves. The result equals invert()'s
  // times b up to rounding (relative differences about 1e-12), not bit for bit. false (x
  // empty) when the sizes do not fit or memory runs out; an empty matrix gives an empty x.
  bool solveLeastSquares(const mat& b, mat& x) const;

  // Matrix product this * other (this->width must equal other.height); a size mismatch or
  // an empty operand gives an empty matrix.
  mat operator*(const mat& other) const;

private:
  uint32_t m_Width = 0;
  uint32_t m_Height = 0;
  std::vector<T> m_Data;
};

// Square matrix of a given order.
// Addressing: get(row, column) / set(row, column, v) take the ROW first (unlike mat).
// Storage: row after row, element (row, column) at index row * order + column.
// A new matrix is empty (order 0); create(n) makes it n x n of zeros.
template <class T>
class DUDUVUR_EXPORT sqmat {
public:
  sqmat() = default;
  sqmat(const sqmat& other) = default;
  sqmat& operator=(const sqmat& other) = default;
  virtual ~sqmat();

  // Resizes to order x order, all elements 0; false (and order 0) when too large.
  bool create(uint32_t order);
  T get(uint32_t row, uint32_t column) const;
  void set(uint32_t row, uint32_t column, T value);
  uint32_t getOrder() const { return m_Order; }
  T* getData() { return m_Data.empty() ? nullptr : m_Data.data(); }
  const T* getData() const { return m_Data.empty() ? nullptr : m_Data.data(); }

  // Solves this * x = b for b of width 1 and height order (LU with full pivoting) and leaves
  // x in b. false, with b unchanged, when the sizes do not fit or the matrix is singular
  // (numerically rank deficient).
  bool solve(mat<T>& b) const;

  // out = the first three components of M * (in.x, in.y, in.z, 1) for an order-4 matrix
  // (the fourth row is not used: the transform is affine). false, with out unchanged, for
  // any other order. in and out may be the same object.
  bool transform(const vector3d& in, vector3d& out) const;

private:
  uint32_t m_Order = 0;
  std::vector<T> m_Data;
};

extern template class mat<double>;
extern template class sqmat<double>;

}  // namespace duduvur
