// The pseudo-inverse of mat<double> and the least-squares solve through it, by Eigen's
// divide-and-conquer SVD. This is the one source of the library that instantiates it: the SVD costs about two minutes of one core to compile
// in the sanitizer build, paid once here (and cached), while the Jacobi SVD, a third of the
// compile time, takes 10 to 20 times as long to run on the systems of the response curves
// (2049 x 512: about 5 s against 0.3 s).
#include <algorithm>
#include <exception>
#include <limits>

#include <Eigen/QR>
#include <Eigen/SVD>

#include "Duduvur/Matrix.h"

namespace duduvur {

template <class T>
bool mat<T>::invert(mat& result) const {
  if (m_Data.empty()) {
    result = mat();
    return true;
  }
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  try {
    Eigen::Map<const RowMajor> a(m_Data.data(), m_Height, m_Width);
    Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    const double cut = static_cast<double>(std::max(m_Width, m_Height)) *
                       std::numeric_limits<double>::epsilon() * (s.size() ? s[0] : 0.0);
    Eigen::VectorXd inv(s.size());
    for (Eigen::Index k = 0; k < s.size(); ++k) inv[k] = s[k] > cut ? 1.0 / s[k] : 0.0;
    mat out;
    if (!out.create(m_Height, m_Width)) {
      result = mat();
      return false;
    }
    Eigen::Map<RowMajor> p(out.m_Data.data(), m_Width, m_Height);
    p.noalias() = svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
    result = std::move(out);
    return true;
  } catch (const std::exception&) {
    result = mat();
    return false;
  }
}

template <class T>
bool mat<T>::solveLeastSquares(const mat& b, mat& x) const {
  if (m_Data.empty()) {
    x = mat();
    return true;
  }
  if (b.getWidth() != 1 || b.getHeight() != m_Height) {
    x = mat();
    return false;
  }
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  try {
    const Eigen::Index rows = m_Height, cols = m_Width;
    Eigen::Map<const RowMajor> a(m_Data.data(), rows, cols);
    Eigen::VectorXd rhs = Eigen::Map<const Eigen::VectorXd>(b.getData(), rows);
    // A = Q R for a tall A: A+ b = R+ (Q^T b), and R has A's singular values.
    Eigen::MatrixXd square;
    if (rows > cols) {
      Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
      rhs.applyOnTheLeft(qr.householderQ().transpose());
      rhs.conservativeResize(cols);
      square = qr.matrixQR().topRows(cols).triangularView<Eigen::Upper>();
    } else {
      square = a;
    }
    Eigen::BDCSVD<Eigen::MatrixXd> svd(square, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    const double cut = static_cast<double>(std::max(m_Width, m_Height)) *
                       std::numeric_limits<double>::epsilon() * (s.size() ? s[0] : 0.0);
    Eigen::VectorXd c = svd.matrixU().transpose() * rhs;
    for (Eigen::Index k = 0; k < s.size(); ++k) c[k] = s[k] > cut ? c[k] / s[k] : 0.0;
    mat out;
    if (!out.create(1, m_Width)) {
      x = mat();
      return false;
    }
    Eigen::Map<Eigen::VectorXd>(out.m_Data.data(), cols).noalias() = svd.matrixV() * c;
    x = std::move(out);
    return true;
  } catch (const std::exception&) {
    x = mat();
    return false;
  }
}

template bool mat<double>::invert(mat<double>& result) const;
template bool mat<double>::solveLeastSquares(const mat<double>& b, mat<double>& x) const;

}  // namespace duduvur
