// The pseudo-inverse of mat<double>, by Eigen's divide-and-conquer SVD. This is the one source
// of the library that instantiates it: the SVD costs about two minutes of one core to compile
// in the sanitizer build, paid once here (and cached), while the Jacobi SVD, a third of the
// compile time, takes 10 to 20 times as long to run on the systems of the response curves
// (2049 x 512: about 5 s against 0.3 s).
#include <algorithm>
#include <exception>
#include <limits>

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

template bool mat<double>::invert(mat<double>& result) const;

}  // namespace duduvur
