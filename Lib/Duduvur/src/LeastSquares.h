// Shared least-squares solver of the fits (Eigen stays inside the library).
#pragma once

#include <Eigen/Dense>

namespace duduvur::detail {

// Solves min |A x - b| after scaling every column of A to unit length (zero columns stay as
// they are) with a complete orthogonal decomposition (column-pivoting QR); pivots below
// max(rows, cols) * eps * the largest count as zero, so a rank-deficient system gets its
// minimum-norm solution in the scaled columns. A is consumed (scaled in place). false when
// the system is empty or the result is not finite. `rank` (when given) receives the rank found.
bool SolveScaledLeastSquares(Eigen::MatrixXd& a, const Eigen::VectorXd& b, Eigen::VectorXd& x,
                             Eigen::Index* rank = nullptr);

}  // namespace duduvur::detail
