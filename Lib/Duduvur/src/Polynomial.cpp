#include "Duduvur/Polynomial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
  return duduvur::find_zero(m_Coef.data(), static_cast<uint32_t>(m_Coef.size()), from, to, step,
                            precision, zero);
}

double binom::find_zero(double from, double to, double step, double precision) const {
  double zero = 0.0;
  return find_zero(from, to, step, precision, zero) ? zero : -1.0;
}

// ---------------------------------------------------------------------------------------
// small fits without allocation

bool find_zero(const double* coef, uint32_t count, double from, double to, double step,
               double precision, double& zero) {
  const double* const end = coef + (coef ? count : 0);
  // Horner, as binom::func.
  auto func = [&](double x) {
    double v = 0.0;
    for (const double* c = end; c != coef;) v = v * x + *--c;
    return v;
  };
  if (!std::isfinite(from) || !std::isfinite(to)) return false;
  if (std::all_of(coef, end, [](double c) { return c == 0.0; }))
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
  // The samples are evaluated four at a time (independent Horner chains run side by side)
  // and then taken in order: the same values, decisions and result as one at a time.
  constexpr uint64_t kBatch = 4;
  double xs[kBatch], fs[kBatch];
  for (uint64_t k = 1; k <= n; ++k) {
    const uint64_t slot = (k - 1) % kBatch;
    if (slot == 0) {
      for (uint64_t m = 0; m < kBatch; ++m) {
        const uint64_t km = std::min(k + m, n);
        double x = km == n ? to : from + dir * static_cast<double>(km) * step;
        if (dir * (x - to) > 0.0) x = to;
        xs[m] = x;
      }
      for (uint64_t m = 0; m < kBatch; ++m) fs[m] = 0.0;
      for (const double* c = end; c != coef;) {
        const double ci = *--c;
        for (uint64_t m = 0; m < kBatch; ++m) fs[m] = fs[m] * xs[m] + ci;
      }
    }
    double xb = xs[slot];
    const double fb = fs[slot];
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


namespace {

constexpr uint32_t kSmallFitPoints = 64;
constexpr uint32_t kSmallFitGrade = 4;

// The general fit's coefficients copied into a table of grade x grade.
bool GeneralSurface(const vector3d* points, const double* weights, uint32_t count, uint32_t grade,
                    double* coef) {
  hyperbinom general;
  if (!general.create(points, weights, count, grade)) return false;
  for (uint32_t j = 0; j < grade; ++j)
    for (uint32_t i = 0; i < grade; ++i) coef[i + grade * j] = general.get(i, j);
  return true;
}

// The unknowns of a fit of grade G in the general fit's order (j outer, i inner): coefficient
// (i[u], j[u]).
template <uint32_t G>
struct Unknowns {
  static constexpr uint32_t count = G * (G + 1) / 2;
  uint32_t i[count] = {};
  uint32_t j[count] = {};
  constexpr Unknowns() {
    uint32_t u = 0;
    for (uint32_t jj = 0; jj < G; ++jj)
      for (uint32_t ii = 0; ii + jj < G; ++ii, ++u) {
        i[u] = ii;
        j[u] = jj;
      }
  }
};

// Solves L D L^T y = b in place (L unit lower triangular, row-major U x U; invd the
// reciprocals of D). Column by column, so that the updates of one step are independent.
template <uint32_t U>
void LdltSolve(const double (&l)[U][U], const double (&invd)[U], double (&b)[U]) {
#pragma GCC unroll 10
  for (uint32_t c = 0; c < U; ++c)
#pragma GCC unroll 10
    for (uint32_t r = c + 1; r < U; ++r) b[r] -= l[r][c] * b[c];
  for (uint32_t r = 0; r < U; ++r) b[r] *= invd[r];
#pragma GCC unroll 10
  for (uint32_t back = 0; back < U; ++back) {
    const uint32_t c = U - 1 - back;
#pragma GCC unroll 10
    for (uint32_t r = 0; r < c; ++r) b[r] -= l[c][r] * b[c];
  }
}

// Two doubles side by side (SSE2 on x86-64, the baseline): the sums over the points below
// run two at a time.
typedef double Pair __attribute__((vector_size(16)));

inline Pair LoadPair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// sum a[k] b[k] over k < n. The arrays hold an even count: when n is odd, element n is 0.
inline double Dot(const double* a, const double* b, uint32_t n) {
  const uint32_t even = (n + 1) & ~1u;
  Pair s0 = {0.0, 0.0}, s1 = {0.0, 0.0};
  uint32_t k = 0;
  for (; k + 4 <= even; k += 4) {
    s0 += LoadPair(a + k) * LoadPair(b + k);
    s1 += LoadPair(a + k + 2) * LoadPair(b + k + 2);
  }
  if (k < even) s0 += LoadPair(a + k) * LoadPair(b + k);
  const Pair s = s0 + s1;
  return s[0] + s[1];
}

// sum a[k] b[k] c[k] over k < n (arrays as for Dot).
inline double Dot(const double* a, const double* b, const double* c, uint32_t n) {
  const uint32_t even = (n + 1) & ~1u;
  Pair s = {0.0, 0.0};
  for (uint32_t k = 0; k < even; k += 2) s += LoadPair(a + k) * LoadPair(b + k) * LoadPair(c + k);
  return s[0] + s[1];
}

// The fit of grade G through the n points used[] on the stack; false when the system is not
// clearly of full rank or the refinement does not settle (the caller takes the general fit).
// Arrays run over the points (one row per power), so that the sums vectorise.
template <uint32_t G>
bool SmallSurface(const vector3d* points, const double* weights, const uint32_t* used, uint32_t n,
                  double* coef) {
  constexpr uint32_t U = Unknowns<G>::count;
  constexpr uint32_t P = 2 * G - 1;  // powers 0 .. 2 G - 2 of the normal equations
  constexpr Unknowns<G> e;
  // Powers x^a weighted by w and by w z, powers y^b.
  alignas(16) double wx[P][kSmallFitPoints], wzx[G][kSmallFitPoints], yp[P][kSmallFitPoints];
  for (uint32_t k = 0; k < n; ++k) {
    const vector3d& p = points[used[k]];
    double wa = weights ? weights[used[k]] : 1.0, yb = 1.0;
    for (uint32_t a = 0; a < P; ++a) {
      if (a < G) wzx[a][k] = wa * p.z;
      wx[a][k] = wa;
      yp[a][k] = yb;
      wa *= p.x;
      yb *= p.y;
    }
  }
  if (n % 2) {  // the sums run over pairs of points
    for (uint32_t a = 0; a < P; ++a) {
      if (a < G) wzx[a][n] = 0.0;
      wx[a][n] = yp[a][n] = 0.0;
    }
  }
  // The weighted moments sum w x^a y^b (a + b < P) and sum w z x^i y^j: the entries of the
  // normal equations.
  double moment[P][P];
  for (uint32_t a = 0; a < P; ++a)
    for (uint32_t b = 0; a + b < P; ++b) moment[a][b] = Dot(wx[a], yp[b], n);
  // Columns scaled to unit length, as the general fit scales them.
  double inverse[U];
  for (uint32_t u = 0; u < U; ++u) {
    const double norm = std::sqrt(moment[2 * e.i[u]][2 * e.j[u]]);
    inverse[u] = norm > 0.0 && std::isfinite(norm) ? 1.0 / norm : 1.0;
  }
  // L D L^T of the scaled normal matrix (unit diagonal), right-looking: the updates of the
  // trailing rows by one column are independent of each other. A pivot that all but
  // vanishes means a rank the general fit must decide.
  double l[U][U], invd[U], smallest = 1.0;
  for (uint32_t r = 0; r < U; ++r)
    for (uint32_t c = 0; c <= r; ++c)
      l[r][c] = moment[e.i[r] + e.i[c]][e.j[r] + e.j[c]] * (inverse[r] * inverse[c]);
#pragma GCC unroll 10
  for (uint32_t c = 0; c < U; ++c) {
    const double d = l[c][c];
    if (!(d > 1e-12)) return false;
    smallest = std::min(smallest, d);
    invd[c] = 1.0 / d;
    // Row r keeps l[r][c] * d for the updates, then becomes the multiplier.
    double m[U];
#pragma GCC unroll 10
    for (uint32_t r = c + 1; r < U; ++r) m[r] = l[r][c] * invd[c];
#pragma GCC unroll 10
    for (uint32_t r = c + 1; r < U; ++r)
#pragma GCC unroll 10
      for (uint32_t t = c + 1; t <= r; ++t) l[r][t] -= m[r] * l[t][c];
#pragma GCC unroll 10
    for (uint32_t r = c + 1; r < U; ++r) l[r][c] = m[r];
  }
  double y[U];
  for (uint32_t u = 0; u < U; ++u) y[u] = Dot(wzx[e.i[u]], yp[e.j[u]], n) * inverse[u];
  LdltSolve(l, invd, y);
  // With every pivot above 1e-3 the scaled system is well conditioned and the normal
  // equations are as accurate as an orthogonal factorisation. Otherwise they lose up to the
  // square of the condition: refinement from the residuals of the points themselves wins it
  // back, step by step, until the correction is negligible.
  bool settled = smallest >= 1e-3;
  for (int step = 0; step < 4 && !settled; ++step) {
    double x[U];
    for (uint32_t u = 0; u < U; ++u) x[u] = y[u] * inverse[u];
    // Weighted residuals w (z - h) at the points; the weighted x powers carry w.
    alignas(16) double r[kSmallFitPoints];
    r[n % 2 ? n : 0] = 0.0;
    for (uint32_t k = 0; k < n; ++k) {
      double h = 0.0;
      for (uint32_t u = 0; u < U; ++u) h += x[u] * wx[e.i[u]][k] * yp[e.j[u]][k];
      r[k] = wzx[0][k] - h;
    }
    // r holds w (z - h); the products below need (z - h) times w x^i y^j.
    double g[U];
    for (uint32_t k = 0; k < n; ++k) r[k] /= wx[0][k];
    for (uint32_t u = 0; u < U; ++u) g[u] = Dot(r, wx[e.i[u]], yp[e.j[u]], n) * inverse[u];
    LdltSolve(l, invd, g);
    double largest = 0.0, correction = 0.0;
    for (uint32_t u = 0; u < U; ++u) {
      y[u] += g[u];
      largest = std::max(largest, std::fabs(y[u]));
      correction = std::max(correction, std::fabs(g[u]));
    }
    settled = correction <= 1e-10 * largest;
  }
  if (!settled) return false;
  for (uint32_t u = 0; u < U; ++u) {
    const double v = y[u] * inverse[u];
    if (!std::isfinite(v)) return false;
    coef[e.i[u] + G * e.j[u]] = v;
  }
  return true;
}

}  // namespace

bool fitsurface(const vector3d* points, const double* weights, uint32_t count, uint32_t grade,
                double* coef) {
  if (coef == nullptr) return false;
  for (uint32_t k = 0; k < grade * grade; ++k) coef[k] = 0.0;
  if (grade == 0 || points == nullptr) return false;
  if (grade > kSmallFitGrade || count > kSmallFitPoints)
    return GeneralSurface(points, weights, count, grade, coef);
  // The usable points, as the general fit takes them.
  uint32_t used[kSmallFitPoints];
  uint32_t n = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const vector3d& p = points[k];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    if (weights && !(std::isfinite(weights[k]) && weights[k] > 0.0)) continue;
    used[n++] = k;
  }
  if (n == 0) return false;
  bool solved = false;
  if (n >= grade * (grade + 1) / 2) {
    switch (grade) {
      case 1: solved = SmallSurface<1>(points, weights, used, n, coef); break;
      case 2: solved = SmallSurface<2>(points, weights, used, n, coef); break;
      case 3: solved = SmallSurface<3>(points, weights, used, n, coef); break;
      default: solved = SmallSurface<4>(points, weights, used, n, coef); break;
    }
  }
  if (solved) return true;
  for (uint32_t k = 0; k < grade * grade; ++k) coef[k] = 0.0;
  return GeneralSurface(points, weights, count, grade, coef);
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
                        uint32_t grade, uint32_t* rank) {
  empty();
  if (rank) *rank = 0;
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
    Eigen::Index found = 0;
    if (!detail::SolveScaledLeastSquares(a, b, x, &found)) return false;
    if (rank) *rank = static_cast<uint32_t>(found);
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
