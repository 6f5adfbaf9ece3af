// Polynomials in one variable (binom) and in two variables (hyperbinom) with
// least-squares fits.
//
// GRADE and ORDER: the number that a fit takes (called grade, order or coefficient count by
// callers) is the NUMBER OF COEFFICIENTS PER VARIABLE, not the highest power:
//  - binom fit of grade n: p(x) = c0 + c1 x + ... + c(n-1) x^(n-1); grade 2 is a straight
//    line, grade 3 a parabola, grade 10 goes up to x^9. getcofcnt() is n afterwards.
//  - hyperbinom of grade n: an n x n coefficient table, h(x, y) = sum over i, j < n of
//    c(i, j) x^i y^j; getgrade() is n (grade 6 gives a square table of side 6). A fit of
//    grade n determines the coefficients with i + j < n (total degree n - 1, n(n+1)/2
//    unknowns) and sets the others to 0; evaluation always uses the whole table, so tables
//    set coefficient by coefficient (for example loaded from a file) may fill it all.
//
// Fitting method: weighted linear least squares on a Vandermonde-type design matrix whose
// columns are first scaled to unit length (rows scaled by sqrt(weight)), solved by a
// complete orthogonal decomposition (column-pivoting QR; pivots below
// max(points, unknowns) * eps * the largest count as zero) - no normal equations. A
// well-determined fit gives the least-squares coefficients (the same as numpy.polyfit /
// numpy.linalg.lstsq); fewer distinct points than unknowns give the minimum-norm solution
// of the scaled system.
// Points with a non-finite coordinate (and weights that are not finite and positive) are
// left out. Repeated points act as weights.
//
// Objects are not thread-safe for writing; const operations may run concurrently.
#pragma once

#include <cstdint>
#include <vector>

#include "Duduvur/DuduvurExport.h"
#include "Duduvur/Vector.h"

namespace duduvur {

// Polynomial in one variable with coefficient i belonging to x^i. An empty polynomial has no
// coefficients (getcofcnt() 0) and the value 0 everywhere.
class DUDUVUR_EXPORT binom {
public:
  binom() = default;
  binom(const binom& other) = default;
  binom& operator=(const binom& other) = default;
  virtual ~binom();
  // Removes all coefficients (getcofcnt() becomes 0).
  virtual void empty();

  // count coefficients, all 0. false (and empty) when memory runs out.
  bool create(uint32_t count);
  // Least-squares fit of y over x through the points with grade coefficients (see above).
  // false, leaving the polynomial empty, when grade is 0, points is null or no point is
  // usable.
  bool create(const vector* points, uint32_t count, uint32_t grade);
  // The fit for angle tables (x an angle in radians, y a position): the same model and
  // least-squares criterion as create(points, count, grade); the abscissa is centred and
  // scaled to [-1, 1] before the solve and the result expanded back into powers of x, which
  // keeps high grades over narrow angle ranges accurate. Same failure cases.
  bool createtan(const vector* points, uint32_t count, uint32_t grade);

  // Sets coefficient power; false (nothing changes) when power >= getcofcnt().
  bool set(uint32_t power, double value);
  // Coefficient power; 0 when power >= getcofcnt().
  double get(uint32_t power) const;
  uint32_t getcofcnt() const { return static_cast<uint32_t>(m_Coef.size()); }
  // Value at x (Horner); 0 for an empty polynomial.
  double func(double x) const;
  // The derivative into out: n - 1 coefficients for n >= 2, one zero coefficient for a
  // constant, empty for an empty polynomial. out may be this object.
  void func_1(binom& out) const;
  // Adds v to the polynomial's value (to coefficient 0; an empty polynomial becomes the
  // constant v).
  void shift_v(double v);
  // Makes this a copy of source.
  void copy(const binom& source);

  // Zero search in [from, to]: samples the polynomial at from, from + step, ... and at to,
  // takes the first sample that is exactly 0 or the first pair of neighbouring samples whose
  // signs differ, and refines that bracket by bisection until it is narrower than precision.
  // The first zero from the "from" end is found. from > to searches downwards; a step that
  // is not positive and finite, or wider than the range, uses the whole range as one step;
  // a precision that is not positive uses 1e-12 of the range. A polynomial that is
  // identically 0 (empty or all coefficients 0), non-finite bounds, and ranges without a
  // sign change have no zero. Zeros where the polynomial only touches 0 between samples
  // are not found.
  //
  // This form reports "no zero" separately: true with the zero in *zero, false (zero
  // unchanged) when there is none. Use it whenever -1 can be a real zero of the range.
  bool find_zero(double from, double to, double step, double precision, double& zero) const;
  // The interface form: the zero, or -1.0 when there is none (ambiguous when -1 lies in
  // the range; see the form above).
  double find_zero(double from, double to, double step, double precision) const;

private:
  std::vector<double> m_Coef;
};

// Polynomial in two variables with a square coefficient table of side getgrade();
// coefficient (i, j) belongs to x^i y^j.
class DUDUVUR_EXPORT hyperbinom {
public:
  hyperbinom() = default;
  hyperbinom(const hyperbinom& other) = default;
  hyperbinom& operator=(const hyperbinom& other) = default;
  virtual ~hyperbinom();
  // Removes the table (getgrade() becomes 0).
  virtual void empty();

  // An n x n table of zeros; false (and empty) when memory runs out or n * n overflows.
  bool create(uint32_t n);
  // Least-squares fit of z over (x, y) of the given grade (see above). false, leaving the
  // polynomial empty, when grade is 0, points is null or no point is usable.
  bool create(const vector3d* points, uint32_t count, uint32_t grade);
  // The same fit with a weight per point (weights[k] for points[k]); weights that are not
  // finite and positive leave their point out. weights null acts as all 1. When `rank` is
  // given it receives the rank of the fit's scaled design: the fit is determined (a unique
  // least-squares solution) only when that equals the number of unknowns, grade (grade + 1)
  // / 2; less means too few points, or points that leave coefficients free (for example all
  // on one line), and the result is the minimum-norm one.
  bool create(const vector3d* points, const double* weights, uint32_t count, uint32_t grade,
              uint32_t* rank = nullptr);

  // Sets coefficient (i, j); false (nothing changes) when i or j >= getgrade().
  bool set(uint32_t i, uint32_t j, double value);
  // Coefficient (i, j); 0 when i or j >= getgrade().
  double get(uint32_t i, uint32_t j) const;
  // The table side n (0 while empty).
  uint32_t getgrade() const { return m_Grade; }
  // Value at (x, y); 0 for an empty table.
  double func(double x, double y) const;

private:
  uint32_t m_Grade = 0;
  std::vector<double> m_Coef;  // coefficient (i, j) at index i + n * j
};

// Small fits without allocation, for callers that make many of them (one per point of a
// scan): the same results as the general fits above, within rounding.

// binom::find_zero on the coefficients coef[0 .. count - 1] (coefficient i belongs to x^i):
// the same samples, bisection and results, without a polynomial object.
DUDUVUR_EXPORT bool find_zero(const double* coef, uint32_t count, double from, double to,
                              double step, double precision, double& zero);

// The coefficient table of hyperbinom::create(points, weights, count, grade) written into
// coef (grade x grade values, coefficient (i, j) at i + grade * j; those with i + j >= grade
// are 0). Up to grade 4 and 64 points a well-determined fit is solved on the stack: the
// normal equations of the column-scaled system by Cholesky, refined from the residuals of the
// points until the correction is below 1e-10 of the coefficients. Fits with fewer usable
// points than unknowns, a nearly singular system, or no convergence in four refinement steps
// (and larger fits) go through hyperbinom::create itself, so that rank-deficient systems get
// its minimum-norm solution. Same failure cases as hyperbinom::create (coef all 0 then).
// Thread-safe.
DUDUVUR_EXPORT bool fitsurface(const vector3d* points, const double* weights, uint32_t count,
                               uint32_t grade, double* coef);

}  // namespace duduvur
