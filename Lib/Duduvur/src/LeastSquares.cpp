#include "LeastSquares.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace duduvur::detail {

bool SolveScaledLeastSquares(Eigen::MatrixXd& a, const Eigen::VectorXd& b, Eigen::VectorXd& x,
                             Eigen::Index* rank) {
  if (a.rows() == 0 || a.cols() == 0 || b.size() != a.rows()) return false;
  // Powers of x span many orders of magnitude; unit columns keep the rank cut-off
  // meaningful (the same scaling numpy.polyfit applies).
  Eigen::VectorXd scale = a.colwise().norm().transpose();
  for (Eigen::Index c = 0; c < scale.size(); ++c) {
    if (!(scale[c] > 0.0) || !std::isfinite(scale[c])) scale[c] = 1.0;
    a.col(c) /= scale[c];
  }
  // Column-pivoting QR completed to a complete orthogonal decomposition: backward stable
  // like an SVD, several times faster at the small sizes of the per-point surface fits,
  // and it gives the minimum-norm solution when the system is rank deficient.
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod;
  cod.setThreshold(static_cast<double>(std::max(a.rows(), a.cols())) *
                   std::numeric_limits<double>::epsilon());
  cod.compute(a);
  if (rank) *rank = cod.rank();
  x = cod.solve(b);
  x = x.cwiseQuotient(scale);
  return x.allFinite();
}

}  // namespace duduvur::detail
