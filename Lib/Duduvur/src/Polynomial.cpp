#include "Duduvur/Polynomial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "LeastSquares.h"

namespace duduvur {

namespace {

// Resizes a coefficient array without letting an allocation failure escape.
bool ResizeZeroed(std::vector<double>& coef, size_t count) {
  try {
    std::vector<double> fresh(count, 0.0);
    coef.swap(fresh);
    return true;
  } catch (const std::exception&) {
    coef.clear();
    return false;
  }
}

// The usable points of a one-variable fit (both coordinates finite).
void CollectPoints(const vector* points, uint32_t count, std::vector<double>& xs,
                   std::vector<double>& ys) {
  xs.reserve(count);
  ys.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    if (std::isfinite(points[k].x) && std::isfinite(points[k].y)) {
      xs.push_back(points[k].x);
      ys.push_back(points[k].y);
    }
  }
}

// Least-squares coefficients of a polynomial with grade coefficients through (xs, ys).
bool FitPowers(const std::vector<double>& xs, const std::vector<double>& ys, uint32_t grade,
               Eigen::VectorXd& coef) {
  const Eigen::Index rows = static_cast<Eigen::Index>(xs.size());
  Eigen::MatrixXd a(rows, grade);
  Eigen::VectorXd b(rows);
  for (Eigen::Index r = 0; r < rows; ++r) {
    double power = 1.0;
    for (uint32_t i = 0; i < grade; ++i) {
      a(r, i) = power;
      power *= xs[r];
    }
    b[r] = ys[r];
  }
  return detail::SolveScaledLeastSquares(a, b, coef);
}

double Binomial(uint32_t n, uint32_t k) {
  double r = 1.0;
  for (uint32_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// binom

binom::~binom() = default;

void binom::empty() { m_Coef.clear(); m_Coef.shrink_to_fit(); }

bool binom::create(uint32_t count) { return ResizeZeroed(m_Coef, count); }

bool binom::create(const vector* points, uint32_t count, uint32_t grade) {
  empty();
  if (grade == 0 || points == nullptr) return false;
  try {
    std::vector<double> xs, ys;
    CollectPoints(points, count, xs, ys);
    if (xs.empty()) return false;
    Eigen::VectorXd coef;
    if (!FitPowers(xs, ys, grade, coef)) return false;
    m_Coef.assign(coef.data(), coef.data() + coef.size());
    return true;
  } catch (const std::exception&) {
    empty();
    return false;
  }
}

bool binom::createtan(const vector* points, uint32_t count, uint32_t grade) {
  empty();
  if (grade == 0 || points == nullptr) return false;
  try {
    std::vector<double> xs, ys;
    CollectPoints(points, count, xs, ys);
    if (xs.empty()) return false;
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    const double centre = 0.5 * (*lo + *hi);
    double half = 0.5 * (*hi - *lo);
    if (!(half > 0.0) || !std::isfinite(half)) half = 1.0;
    std::vector<double> ts(xs.size());
    for (size_t k = 0; k < xs.size(); ++k) ts[k] = (xs[k] - centre) / half;
    Eigen::VectorXd d;
    if (!FitPowers(ts, ys, grade, d)) return false;
    // p(x) = sum_k d_k ((x - c) / h)^k, expanded into powers of x.
    std::vector<double> coef(grade, 0.0);
    for (uint32_t k = 0; k < grade; ++k) {
      const double dk = d[k] / std::pow(half, static_cast<double>(k));
      for (uint32_t m = 0; m <= k; ++m)
        coef[m] += dk * Binomial(k, m) * std::pow(-centre, static_cast<double>(k - m));
    }
    for (double c : coef)
      if (!std::isfinite(c)) return false;
    m_Coef.swap(coef);
    return true;
  } catch (const std::exception&) {
    empty();
    return false;
  }
}

bool binom::set(uint32_t power, double value) {
  if (power >= m_Coef.size()) return false;
  m_Coef[power] = value;
  return true;
}

double binom::get(uint32_t power) const { return power < m_Coef.size() ? m_Coef[power] : 0.0; }

double binom::func(double x) const {
  double v = 0.0;
  for (size_t i = m_Coef.size(); i-- > 0;) v = v * x + m_Coef[i];
  return v;
}

void binom::func_1(binom& out) const {
  std::vector<double> d;
  if (m_Coef.size() == 1) {
    d.assign(1, 0.0);
  } else if (m_Coef.size() >= 2) {
    d.resize(m_Coef.size() - 1);
    for (size_t i = 1; i < m_Coef.size(); ++i) d[i - 1] = m_Coef[i] * static_cast<double>(i);
  }
  out.m_Coef.swap(d);
}

void binom::shift_v(double v) {
  if (m_Coef.empty()) m_Coef.assign(1, 0.0);
  m_Coef[0] += v;
}

void binom::copy(const binom& source) {
  if (this != &source) m_Coef = source.m_Coef;
}

bool binom::find_zero(double from, double to, double step, double precision,
                      double& zero) const {
  if (!std::isfinite(from) || !std::isfinite(to)) return false;
  if (std::all_of(m_Coef.begin(), m_Coef.end(), [](double c) { return c == 0.0; }))
    return false;  // identically zero (or empty): no isolated zero to report
  const double length = std::fabs(to - from);
  if (!std::isfinite(length)) return false;
  if (length == 0.0) {
    if (func(from) != 0.0) return false;
    zero = from;
    return true;
  }
  const double dir = to >= from ? 1.0 : -1.0;
  // Bound the number of samples so that a vanishing step cannot stall the caller.
  constexpr double kMaxSamples = 1e7;
  if (!(step > 0.0) || !std::isfinite(step) || step > length) step = length;
  if (length / step > kMaxSamples) step = length / kMaxSamples;
  if (!(precision > 0.0)) precision = 1e-12 * length;
  const uint64_t n = static_cast<uint64_t>(std::ceil(length / step));

  double xa = from;
  double fa = func(xa);
  if (fa == 0.0) {
    zero = xa;
    return true;
  }
  for (uint64_t k = 1; k <= n; ++k) {
    double xb = k == n ? to : from + dir * static_cast<double>(k) * step;
    if (dir * (xb - to) > 0.0) xb = to;
    const double fb = func(xb);
    if (fb == 0.0) {
      zero = xb;
      return true;
    }
    if (!std::isnan(fa) && !std::isnan(fb) && std::signbit(fa) != std::signbit(fb)) {
      // Bisection of the bracket [xa, xb].
      for (int it = 0; it < 2000 && std::fabs(xb - xa) >= precision; ++it) {
        const double xm = 0.5 * (xa + xb);
        if (xm == xa || xm == xb) break;  // no representable point left between them
        const double fm = func(xm);
        if (fm == 0.0) {
          zero = xm;
          return true;
        }
        if (std::signbit(fm) == std::signbit(fa)) {
          xa = xm;
          fa = fm;
        } else {
          xb = xm;
        }
      }
      zero = 0.5 * (xa + xb);
      return true;
    }
    xa = xb;
    fa = fb;
  }
  return false;
}

double binom::find_zero(double from, double to, double step, double precision) const {
  double zero = 0.0;
  return find_zero(from, to, step, precision, zero) ? zero : -1.0;
}

// ---------------------------------------------------------------------------------------
// hyperbinom

hyperbinom::~hyperbinom() = default;

void hyperbinom::empty() {
  m_Grade = 0;
  m_Coef.clear();
  m_Coef.shrink_to_fit();
}

bool hyperbinom::create(uint32_t n) {
  empty();
  const uint64_t cells = static_cast<uint64_t>(n) * n;
  if (cells > std::numeric_limits<size_t>::max() / sizeof(double)) return false;
  if (!ResizeZeroed(m_Coef, static_cast<size_t>(cells))) return false;
  m_Grade = n;
  return true;
}

bool hyperbinom::create(const vector3d* points, uint32_t count, uint32_t grade) {
  return create(points, nullptr, count, grade);
}

bool hyperbinom::create(const vector3d* points, const double* weights, uint32_t count,
                        uint32_t grade) {
  empty();
  if (grade == 0 || points == nullptr) return false;
  try {
    std::vector<uint32_t> used;
    used.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      const vector3d& p = points[k];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
      if (weights && !(std::isfinite(weights[k]) && weights[k] > 0.0)) continue;
      used.push_back(k);
    }
    if (used.empty()) return false;
    // Unknowns: the coefficients (i, j) with i + j < grade.
    const Eigen::Index unknowns = static_cast<Eigen::Index>(grade) * (grade + 1) / 2;
    const Eigen::Index rows = static_cast<Eigen::Index>(used.size());
    Eigen::MatrixXd a(rows, unknowns);
    Eigen::VectorXd b(rows);
    std::vector<double> xp(grade), yp(grade);
    for (Eigen::Index r = 0; r < rows; ++r) {
      const uint32_t k = used[r];
      const vector3d& p = points[k];
      const double sw = weights ? std::sqrt(weights[k]) : 1.0;
      xp[0] = yp[0] = 1.0;
      for (uint32_t i = 1; i < grade; ++i) {
        xp[i] = xp[i - 1] * p.x;
        yp[i] = yp[i - 1] * p.y;
      }
      Eigen::Index c = 0;
      for (uint32_t j = 0; j < grade; ++j)
        for (uint32_t i = 0; i + j < grade; ++i) a(r, c++) = sw * xp[i] * yp[j];
      b[r] = sw * p.z;
    }
    Eigen::VectorXd x;
    if (!detail::SolveScaledLeastSquares(a, b, x)) return false;
    if (!create(grade)) return false;
    Eigen::Index c = 0;
    for (uint32_t j = 0; j < grade; ++j)
      for (uint32_t i = 0; i + j < grade; ++i) m_Coef[i + static_cast<size_t>(grade) * j] = x[c++];
    return true;
  } catch (const std::exception&) {
    empty();
    return false;
  }
}

bool hyperbinom::set(uint32_t i, uint32_t j, double value) {
  if (i >= m_Grade || j >= m_Grade) return false;
  m_Coef[i + static_cast<size_t>(m_Grade) * j] = value;
  return true;
}

double hyperbinom::get(uint32_t i, uint32_t j) const {
  if (i >= m_Grade || j >= m_Grade) return 0.0;
  return m_Coef[i + static_cast<size_t>(m_Grade) * j];
}

double hyperbinom::func(double x, double y) const {
  // Horner in x for every power of y, then Horner in y.
  double v = 0.0;
  for (uint32_t j = m_Grade; j-- > 0;) {
    double row = 0.0;
    for (uint32_t i = m_Grade; i-- > 0;) row = row * x + m_Coef[i + static_cast<size_t>(m_Grade) * j];
    v = v * y + row;
  }
  return v;
}

}  // namespace duduvur
