/*
 * Checks the layout, product, pseudo-inverse and least-squares solve of mat<double>, then the
 * addressing, solve and transform of sqmat<double>. Small cases are compared with results worked
 * out by hand, the pseudo-inverse and least-squares cases with numpy when it is installed. One
 * table of matrices feeds both the pseudo-inverse and the solve tests, so a case added there is
 * checked by both. mat is addressed by column then row, sqmat by row then column, while both store
 * row after row.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duduvur/Matrix.h"
#include "NumpyOracle.h"

using duduvur::mat;
using duduvur::sqmat;
using duduvur::vector3d;

namespace {

// Builds a mat from values given row after row.
mat<double> Make(uint32_t width, uint32_t height, const std::vector<double>& rows) {
  mat<double> m;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so need a
  // void function.
  EXPECT_TRUE(m.create(width, height));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) m.set(x, y, rows[y * width + x]);
  return m;
}

// Copies the elements in storage order, row after row, so they compare directly with a flat list
// or with numpy's raveled output.
std::vector<double> Values(const mat<double>& m) {
  return std::vector<double>(m.getData(), m.getData() + m.getWidth() * m.getHeight());
}

// One input matrix: rows must hold width * height values, row after row, and name labels a failure
// through SCOPED_TRACE.
struct PinvCase {
  const char* name;
  uint32_t width, height;
  std::vector<double> rows;
};

// Full rank tall and wide, rank deficient, a zero column, a zero matrix, ill-conditioned.
const PinvCase kPinvCases[] = {
    {"tall", 2, 3, {1, 2, 3, 4, 5, 6}},
    {"wide", 4, 2, {1, 0, -2, 3, 0.5, 4, 1, -1}},
    {"rank1", 3, 3, {1, 2, 3, 2, 4, 6, -1, -2, -3}},
    {"rank2", 3, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1}},
    {"zerocolumn", 3, 4, {1, 0, 2, 3, 0, -1, 0, 0, 4, 5, 0, 1}},
    {"zero", 2, 2, {0, 0, 0, 0}},
    {"single", 1, 1, {4}},
    {"hilbert", 4, 4, {1, 1. / 2, 1. / 3, 1. / 4, 1. / 2, 1. / 3, 1. / 4, 1. / 5, 1. / 3, 1. / 4,
                       1. / 5, 1. / 6, 1. / 4, 1. / 5, 1. / 6, 1. / 7}},
};

}  // namespace

TEST(Mat, CreateGetSetAndLayout) {
  mat<double> m;
  EXPECT_EQ(m.getData(), nullptr);
  ASSERT_TRUE(m.create(3, 2));
  EXPECT_EQ(m.getWidth(), 3u);
  EXPECT_EQ(m.getHeight(), 2u);
  // create() must hand out zeroed elements; later tests set only what they need.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.getData()[i], 0.0);
  m.set(2, 1, 7.5);  // column 2, row 1
  EXPECT_EQ(m.get(2, 1), 7.5);
  EXPECT_EQ(m.getData()[1 * 3 + 2], 7.5);  // row after row
  m.set(3, 0, 1.0);                          // out of range: ignored
  m.set(0, 2, 1.0);
  EXPECT_EQ(m.get(3, 0), 0.0);
  EXPECT_EQ(m.get(0, 2), 0.0);
  // A column vector holds element y at index y.
  mat<double> b;
  ASSERT_TRUE(b.create(1, 4));
  b.set(0, 3, 9.0);
  EXPECT_EQ(b.getData()[3], 9.0);
  // Copies are independent.
  mat<double> c(m);
  c.set(2, 1, -1.0);
  EXPECT_EQ(m.get(2, 1), 7.5);
  mat<double> d;
  // The change to c after this assignment must not reach d, which keeps the -1 copied from c but
  // not the later 3.
  d = c;
  c.set(0, 0, 3.0);
  EXPECT_EQ(d.get(0, 0), 0.0);
  EXPECT_EQ(d.get(2, 1), -1.0);
  // create() clears and resizes.
  ASSERT_TRUE(m.create(2, 2));
  EXPECT_EQ(m.get(0, 0), 0.0);
  // One zero dimension is a valid request that gives an empty matrix with no data, not a failure.
  ASSERT_TRUE(m.create(0, 5));
  EXPECT_EQ(m.getData(), nullptr);
  EXPECT_EQ(m.getWidth(), 0u);
}

TEST(Mat, Product) {
  const mat<double> a = Make(3, 2, {1, 2, 3, 4, 5, 6});
  const mat<double> b = Make(2, 3, {7, 8, 9, 10, 11, 12});
  const mat<double> c = a * b;
  ASSERT_EQ(c.getWidth(), 2u);
  ASSERT_EQ(c.getHeight(), 2u);
  // The first element is row 0 of a times column 0 of b: 1*7 + 2*9 + 3*11 = 58.
  EXPECT_EQ(Values(c), (std::vector<double>{58, 64, 139, 154}));
  // Width of the left must equal height of the right.
  EXPECT_EQ((a * a).getWidth(), 0u);
  EXPECT_EQ((a * mat<double>()).getHeight(), 0u);
}

TEST(Mat, PseudoInverseAgainstNumpy) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  for (const PinvCase& c : kPinvCases) {
    SCOPED_TRACE(c.name);
    const mat<double> a = Make(c.width, c.height, c.rows);
    mat<double> p;
    ASSERT_TRUE(a.invert(p));
    // The pseudo-inverse has the transposed shape, so the 2 x 3 "tall" case gives a matrix 3 wide
    // and 2 high.
    ASSERT_EQ(p.getWidth(), c.height);
    ASSERT_EQ(p.getHeight(), c.width);
    std::vector<double> expected;
    ASSERT_TRUE(duduvur_test::RunNumpy(
        "out(np.linalg.pinv(" + duduvur_test::NumpyMatrix(c.rows, c.height, c.width) + "))",
        expected));
    const std::vector<double> got = Values(p);
    ASSERT_EQ(got.size(), expected.size());
    // The tolerance grows with the largest expected element, but never drops below 1e-9. The
    // inverse of the "hilbert" case has elements up to 6480, so it is allowed about 6.5e-6.
    double scale = 1.0;
    for (double e : expected) scale = std::max(scale, std::fabs(e));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-9 * scale) << i;
  }
}

TEST(Mat, PseudoInverseGivesLeastSquaresSolution) {
  // Over-determined line fit y = 2 + 3 x through noisy points, as pinv(A) * b.
  const double xs[] = {0, 1, 2, 3, 4, 5};
  const double ys[] = {2.1, 4.9, 8.2, 10.8, 14.1, 17.0};
  mat<double> a, b;
  ASSERT_TRUE(a.create(2, 6));
  ASSERT_TRUE(b.create(1, 6));
  std::vector<double> flat;
  for (uint32_t k = 0; k < 6; ++k) {
    a.set(0, k, 1.0);
    a.set(1, k, xs[k]);
    b.set(0, k, ys[k]);
    // The same matrix again in numpy's order, one row (1, x) per point, so both sides solve the
    // same system.
    flat.insert(flat.end(), {1.0, xs[k]});
  }
  mat<double> p;
  ASSERT_TRUE(a.invert(p));
  // p is 6 wide and 2 high, so the product with the 6-high b is a column of two: intercept, then
  // slope. Here they are about 2.038 and 2.991, near the 2 and 3 of the line.
  const mat<double> x = p * b;
  ASSERT_EQ(x.getHeight(), 2u);
  // Skipped only here, so the inversion and the shape are still checked without numpy.
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  std::vector<double> expected;
  ASSERT_TRUE(duduvur_test::RunNumpy(
      "out(np.linalg.lstsq(" + duduvur_test::NumpyMatrix(flat, 6, 2) + ", " +
          duduvur_test::NumpyArray(std::vector<double>(ys, ys + 6)) + ", rcond=None)[0])",
      expected));
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_NEAR(x.get(0, 0), expected[0], 1e-12);
  EXPECT_NEAR(x.get(0, 1), expected[1], 1e-12);
}

// The solve through the SVD of the QR factor gives the pseudo-inverse's solution, also for
// rank-deficient, wide and tall matrices, and numpy's minimum-norm lstsq.
TEST(Mat, LeastSquaresSolveEqualsPseudoInverseTimesB) {
  // Only "tall" and "zerocolumn" have more rows than columns and so take the QR step; the other
  // cases go straight to the SVD.
  for (const PinvCase& c : kPinvCases) {
    SCOPED_TRACE(c.name);
    const mat<double> a = Make(c.width, c.height, c.rows);
    mat<double> b;
    ASSERT_TRUE(b.create(1, c.height));
    std::vector<double> bs;
    for (uint32_t k = 0; k < c.height; ++k) {
      // Gives 1.5, 0.875, 0.5, 0.375 for k = 0 to 3, all exact in binary. For the singular cases
      // this b need not lie in the column space, so the residual may be non-zero.
      b.set(0, k, 1.5 - 0.75 * k + 0.125 * k * k);
      bs.push_back(b.get(0, k));
    }
    mat<double> p, x;
    ASSERT_TRUE(a.invert(p));
    ASSERT_TRUE(a.solveLeastSquares(b, x));
    const mat<double> px = p * b;
    ASSERT_EQ(x.getWidth(), 1u);
    ASSERT_EQ(x.getHeight(), c.width);
    double scale = 1.0;
    for (uint32_t k = 0; k < c.width; ++k) scale = std::max(scale, std::fabs(px.get(0, k)));
    // Much tighter than the numpy check below, since both results come from the same library with
    // the same singular value cut.
    for (uint32_t k = 0; k < c.width; ++k) EXPECT_NEAR(x.get(0, k), px.get(0, k), 1e-12 * scale) << k;
    // Continues instead of skipping the test, so the remaining cases are still compared with p *
    // b.
    if (!duduvur_test::NumpyAvailable()) continue;
    std::vector<double> expected;
    ASSERT_TRUE(duduvur_test::RunNumpy("out(np.linalg.lstsq(" + duduvur_test::NumpyMatrix(c.rows, c.height, c.width) +
                                           ", " + duduvur_test::NumpyArray(bs) + ", rcond=None)[0])",
                                       expected));
    ASSERT_EQ(expected.size(), c.width);
    for (uint32_t k = 0; k < c.width; ++k) EXPECT_NEAR(x.get(0, k), expected[k], 1e-9 * scale) << k;
  }
  // Starts non-empty, so the null data below proves that a refused solve clears x.
  mat<double> x = Make(1, 1, {3});
  const mat<double> a = Make(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(a.solveLeastSquares(Make(1, 2, {1, 2}), x));  // b must have a's height
  EXPECT_EQ(x.getData(), nullptr);
  // An empty matrix counts as solved, with an empty x; that check comes before the one on b's
  // shape.
  EXPECT_TRUE(mat<double>().solveLeastSquares(mat<double>(), x));
  EXPECT_EQ(x.getData(), nullptr);
}

TEST(Mat, PseudoInverseOfEmptyMatrix) {
  // Filled beforehand to show that invert() replaces the old contents with an empty matrix.
  mat<double> p = Make(2, 2, {1, 2, 3, 4});
  ASSERT_TRUE(mat<double>().invert(p));
  EXPECT_EQ(p.getWidth(), 0u);
  EXPECT_EQ(p.getData(), nullptr);
}

TEST(SqMat, RowColumnAddressingAndSolve) {
  sqmat<double> s;
  EXPECT_EQ(s.getOrder(), 0u);
  ASSERT_TRUE(s.create(3));
  // 2x + y - z = 8, -3x - y + 2z = -11, -2x + y + 2z = -3  ->  (2, 3, -1)
  const double rows[3][3] = {{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}};
  // sqmat::set takes the row first, the reverse of mat::set(x, y); swapping them here would build
  // the transposed system.
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 3; ++c) s.set(r, c, rows[r][c]);
  EXPECT_EQ(s.get(0, 2), -1.0);          // row 0, column 2
  EXPECT_EQ(s.getData()[0 * 3 + 2], -1.0);  // row after row
  EXPECT_EQ(s.get(3, 0), 0.0);
  mat<double> b = Make(1, 3, {8, -11, -3});
  // solve() works in place: b goes in as the right-hand side and comes out as the solution.
  ASSERT_TRUE(s.solve(b));
  EXPECT_NEAR(b.get(0, 0), 2.0, 1e-12);
  EXPECT_NEAR(b.get(0, 1), 3.0, 1e-12);
  EXPECT_NEAR(b.get(0, 2), -1.0, 1e-12);
  // Wrong right-hand side shapes are refused and left alone.
  mat<double> wide = Make(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(s.solve(wide));
  EXPECT_EQ(wide.get(1, 2), 6.0);
  mat<double> shortb = Make(1, 2, {1, 2});
  EXPECT_FALSE(s.solve(shortb));
}

TEST(SqMat, SingularSystemFails) {
  sqmat<double> s;
  ASSERT_TRUE(s.create(2));
  s.set(0, 0, 1);
  s.set(0, 1, 2);
  s.set(1, 0, 2);
  s.set(1, 1, 4);
  // Row 1 is twice row 0, so the determinant is 1*4 - 2*2 = 0. This b is consistent with the rows,
  // yet the solve must still fail and leave b as it was.
  mat<double> b = Make(1, 2, {1, 2});
  EXPECT_FALSE(s.solve(b));
  EXPECT_EQ(b.get(0, 0), 1.0);
  EXPECT_EQ(b.get(0, 1), 2.0);
  sqmat<double> empty;
  mat<double> none;
  // Order zero is a failure here, unlike mat::solveLeastSquares, which accepts an empty matrix.
  EXPECT_FALSE(empty.solve(none));
}

TEST(SqMat, TransformOfOrderFour) {
  // A pose stored column by column (element of row r, column c at index 4c + r): rotation
  // of 90 degrees about z, then a shift by (10, 20, 30).
  const double columns[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  sqmat<double> t;
  ASSERT_TRUE(t.create(4));
  for (uint32_t c = 0; c < 4; ++c)
    for (uint32_t r = 0; r < 4; ++r) t.set(r, c, columns[4 * c + r]);
  vector3d out;
  ASSERT_TRUE(t.transform(vector3d(1, 2, 3), out));
  // The rotation takes (1, 2, 3) to (-2, 1, 3), and the shift then gives (8, 21, 33). Exact
  // comparison works because all the values are small integers.
  EXPECT_EQ(out, vector3d(10 - 2, 20 + 1, 33));
  vector3d same(1, 0, 0);
  // Input and output are one object, so the input must be read before any of it is overwritten:
  // with x already set to 10, y would come out as 30 instead of 21.
  ASSERT_TRUE(t.transform(same, same));  // in place
  EXPECT_EQ(same, vector3d(10, 21, 30));
  sqmat<double> three;
  ASSERT_TRUE(three.create(3));
  vector3d untouched(5, 5, 5);
  // Only order four can transform a point; a refusal must leave the output alone.
  EXPECT_FALSE(three.transform(vector3d(1, 1, 1), untouched));
  EXPECT_EQ(untouched, vector3d(5, 5, 5));
  // Copies are independent.
  sqmat<double> copy = t;
  // Row 0, column 3 holds the x shift, so t must still have its 10 afterwards.
  copy.set(0, 3, 0.0);
  EXPECT_EQ(t.get(0, 3), 10.0);
}
