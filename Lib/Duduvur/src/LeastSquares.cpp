#include "LeastSquares.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace duduvur::detail {

bool SolveScaledLeastSquares(Eigen::MatrixXd& a, const Eigen::VectorXd& b, Eigen::VectorXd& x) {
  if (a.rows() == 0 || a.cols() == 0 || b.size() != a.rows()) return false;
  // Powers of x span many orders of magnitude; unit columns keep the SVD's cut-off
  // meaningful (the same scaling numpy.polyfit applies).
  Eigen::VectorXd scale = a.colwise().norm().transpose();
  for (Eigen::Index c = 0; c < scale.size(); ++c) {
    if (!(scale[c] > 0.0) || !std::isfinite(scale[c])) scale[c] = 1.0;
    a.col(c) /= scale[c];
  }
  Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const double rows = static_cast<double>(std::max(a.rows(), a.cols()));
  svd.setThreshold(rows * std::numeric_limits<double>::epsilon());
  x = svd.solve(b);
  x = x.cwiseQuotient(scale);
  return x.allFinite();
}

}  // namespace duduvur::detail
