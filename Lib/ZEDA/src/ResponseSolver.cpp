// The least-squares response curve of one chunk of samples: dense through the
// pseudo-inverse (256 levels), or sparse through the normal equations (any number of levels).
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include "Support.h"
#include "ZEDA/ZedaDetail.h"

namespace zeda {

namespace {

// The level of a sample value: truncated toward zero and kept inside the table (a value
// outside, or not a number, lands on an end, where the weight is 0).
uint32_t Level(double v, uint32_t levels) {
  if (!(v >= 0.0)) return 0;
  if (v >= static_cast<double>(levels - 1)) return levels - 1;
  return static_cast<uint32_t>(v);
}

double Hat(uint32_t z, uint32_t levels) {
  const uint32_t up = levels - 1 - z;
  return static_cast<double>(z < up ? z : up);
}

}  // namespace

bool SolveResponseCurve(duduvur::mat<double> samples, const double* exposures, double smoothness,
                        duduvur::mat<double>& curve) {
  constexpr uint32_t L = 256;
  const uint32_t P = samples.getWidth(), N = samples.getHeight();
  const uint64_t rows64 = uint64_t(P) * N + L + 1;
  if (rows64 > 0xFFFFFFFFu || uint64_t(L) + N > 0xFFFFFFFFu) {
    curve = duduvur::mat<double>();
    return false;
  }
  const uint32_t unknowns = L + N, rows = static_cast<uint32_t>(rows64);
  duduvur::mat<double> A, b;
  if (!A.create(unknowns, rows) || !b.create(1, rows)) {
    curve = duduvur::mat<double>();
    return false;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < N; ++i)
    for (uint32_t j = 0; j < P; ++j, ++k) {
      const uint32_t z = Level(samples.get(j, i), L);
      const double w = HatWeight8(static_cast<int32_t>(z));
      A.set(z, k, w);
      A.set(L + i, k, -w);
      b.set(0, k, w * std::log(exposures[j]) / std::log(2.0));
    }
  A.set(127, k++, 1.0);
  for (uint32_t n = 1; n + 1 < L; ++n, ++k) {
    const double h = HatWeight8(static_cast<int32_t>(n));
    A.set(n - 1, k, smoothness * h);
    A.set(n, k, -2.0 * smoothness * h);
    A.set(n + 1, k, smoothness * h);
  }
  // The last two rows stay zero. x = pinv(A) b, solved through the SVD without forming the
  // pseudo-inverse (a QR of the tall A first): a quarter of the time of the pseudo-inverse
  // and the product, the same solution to rounding.
  duduvur::mat<double> x;
  if (!A.solveLeastSquares(b, x) || x.getHeight() != unknowns || !curve.create(1, L)) {
    curve = duduvur::mat<double>();
    return false;
  }
  for (uint32_t z = 0; z < L; ++z) curve.set(0, z, x.get(0, z));
  return true;
}

bool SolveResponseCurveSparse(const duduvur::mat<double>& samples, const double* exposures,
                              double smoothness, uint32_t levels, uint32_t anchor,
                              std::vector<double>& curve) {
  if (levels < 3 || anchor >= levels) return false;
  using Triplet = Eigen::Triplet<double, int>;
  const uint32_t P = samples.getWidth(), N = samples.getHeight();
  try {
    // Only the anchor row fixes the common offset of g and the log irradiances, so its
    // residual is 0 at the optimum: g(anchor) = 0 is taken out of the unknowns instead of
    // weighing it against rows a billion times heavier, which would cost the solution most
    // of its digits. Unknowns: g of the other levels, then one log irradiance per sample
    // that has a data row of nonzero weight (the others are free and 0 in the minimum-norm
    // solution).
    std::vector<int> gColumn(levels);
    int unknowns = 0;
    for (uint32_t z = 0; z < levels; ++z) gColumn[z] = z == anchor ? -1 : unknowns++;
    std::vector<int> eColumn(N, -1);
    std::vector<double> logT(P);
    for (uint32_t j = 0; j < P; ++j) logT[j] = std::log(exposures[j]) / std::log(2.0);
    bool slopeFixed = false;                  // some sample sees two levels with weight
    std::vector<int64_t> commonLevel(N, -1);  // the one level of a sample that sees one
    for (uint32_t i = 0; i < N; ++i) {
      for (uint32_t j = 0; j < P; ++j) {
        const uint32_t z = Level(samples.get(j, i), levels);
        if (Hat(z, levels) == 0.0) continue;
        if (commonLevel[i] < 0) {
          commonLevel[i] = z;
          eColumn[i] = unknowns++;
        } else if (commonLevel[i] != z) {
          slopeFixed = true;
        }
      }
    }

    // Normal equations (lower triangle) of the data rows and the smoothness rows.
    std::vector<Triplet> t;
    t.reserve(size_t(3) * P * N + size_t(6) * levels + 1);
    auto add = [&t](int a, int b, double v) {
      if (a < 0 || b < 0) return;  // the anchor's g, fixed at 0
      t.emplace_back(a > b ? a : b, a > b ? b : a, v);
    };
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(unknowns);
    for (uint32_t i = 0; i < N; ++i) {
      const int e = eColumn[i];
      if (e < 0) continue;
      for (uint32_t j = 0; j < P; ++j) {
        const uint32_t z = Level(samples.get(j, i), levels);
        const double w = Hat(z, levels);
        if (w == 0.0) continue;
        const double bk = w * logT[j];
        const int g = gColumn[z];
        add(g, g, w * w);
        add(e, g, -w * w);
        add(e, e, w * w);
        if (g >= 0) rhs[g] += w * bk;
        rhs[e] -= w * bk;
      }
    }
    for (uint32_t n = 1; n + 1 < levels; ++n) {
      const double h = smoothness * Hat(n, levels);
      const double c[3] = {h, -2.0 * h, h};
      const int col[3] = {gColumn[n - 1], gColumn[n], gColumn[n + 1]};
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q <= p; ++q) add(col[p], col[q], c[p] * c[q]);
    }
    // Without a sample that sees two levels, g(z) = s (z - anchor) fits every row for any s:
    // one more row, g(partner) = 0, fixes s for a particular solution, which is then made
    // orthogonal to that direction below (the minimum-norm solution).
    if (!slopeFixed) {
      const uint32_t partner = anchor + 1 < levels ? anchor + 1 : anchor - 1;
      add(gColumn[partner], gColumn[partner], 1.0);
    }
    Eigen::SparseMatrix<double> M(unknowns, unknowns);
    M.setFromTriplets(t.begin(), t.end());
    std::vector<Triplet>().swap(t);

    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> ldlt;
    ldlt.compute(M);
    if (ldlt.info() != Eigen::Success) return false;
    const Eigen::VectorXd x = ldlt.solve(rhs);
    curve.assign(levels, 0.0);
    for (uint32_t z = 0; z < levels; ++z)
      if (gColumn[z] >= 0) curve[z] = x[gColumn[z]];

    if (!slopeFixed) {
      double nx = 0.0, nn = 0.0;
      for (uint32_t z = 0; z < levels; ++z) {
        const double d = double(z) - double(anchor);
        nx += d * curve[z];
        nn += d * d;
      }
      for (uint32_t i = 0; i < N; ++i)
        if (eColumn[i] >= 0) {
          const double d = double(commonLevel[i]) - double(anchor);
          nx += d * x[eColumn[i]];
          nn += d * d;
        }
      const double s = nx / nn;
      for (uint32_t z = 0; z < levels; ++z) curve[z] -= s * (double(z) - double(anchor));
    }
    for (double v : curve)
      if (!std::isfinite(v)) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zeda
