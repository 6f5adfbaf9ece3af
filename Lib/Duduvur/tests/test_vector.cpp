/*
 * Checks the vector header's 2D, 3D and polar types and its growable list of 2D points against
 * values worked out by hand. One table of polar and Cartesian pairs drives the conversion tests in
 * both directions, and a sweep of computed points then checks that converting there and back
 * returns the start. Arithmetic is mostly compared exactly, since the chosen operands have exact
 * binary results, while results that pass through trigonometry or roots get a tolerance. The list
 * test is one sequence: each step works on the state left by the step before, so its order
 * matters.
 */
#include <cmath>
#include <cstddef>
#include <numbers>
#include <type_traits>

#include <gtest/gtest.h>

#include "Duduvur/Vector.h"

using duduvur::polarvector3d;
using duduvur::vector;
using duduvur::vector3d;
using duduvur::vectormat;

namespace {

constexpr double kPi = std::numbers::pi;

void ExpectNear(const vector3d& a, const vector3d& b, double tol = 1e-12) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// Hand geometry: polar (azimuth, elevation, range) and the Cartesian point it names.
struct PolarCase {
  // Angles are in radians. The table also supplies expected results for the reverse conversion, so
  // a new row needs azimuth in [0, 2 pi) and elevation in [-pi/2, pi/2].
  double azimuth, elevation, range;
  vector3d cartesian;
};

// Example: azimuth 3 pi/2, elevation -pi/6, range 2 gives a horizontal radius of 2 cos(pi/6) =
// sqrt(3), pointing along -y, and z = 2 sin(-pi/6) = -1.
const PolarCase kPolarCases[] = {
    {0.0, 0.0, 1.0, {1, 0, 0}},
    {kPi / 2, 0.0, 2.0, {0, 2, 0}},
    {kPi, 0.0, 1.5, {-1.5, 0, 0}},
    {3 * kPi / 2, 0.0, 1.0, {0, -1, 0}},
    {0.0, kPi / 2, 3.0, {0, 0, 3}},
    {0.0, -kPi / 2, 0.5, {0, 0, -0.5}},
    {kPi, kPi / 4, std::sqrt(2.0), {-1, 0, 1}},
    {3 * kPi / 2, -kPi / 6, 2.0, {0, -std::sqrt(3.0), -1}},
    {kPi / 4, std::atan(1 / std::sqrt(2.0)), std::sqrt(3.0), {1, 1, 1}},
    {7 * kPi / 4, 0.0, std::sqrt(8.0), {2, -2, 0}},
};

}  // namespace

TEST(Vector3d, PlainValueTypes) {
  // Arrays of vectors are copied as bytes by callers.
  static_assert(std::is_trivially_copyable_v<vector3d>);
  static_assert(std::is_trivially_copyable_v<vector>);
  static_assert(std::is_trivially_copyable_v<polarvector3d>);
  // Exactly three and two doubles: a virtual function or an extra member would change the size and
  // break the byte copies.
  static_assert(sizeof(vector3d) == 24 && sizeof(vector) == 16);
  static_assert(offsetof(polarvector3d, azimuth) == 0 && offsetof(polarvector3d, range) == 16);
}

TEST(Vector3d, PolarToCartesianByHand) {
  for (const PolarCase& c : kPolarCases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " " << c.elevation << " " << c.range);
    ExpectNear(vector3d(polarvector3d(c.azimuth, c.elevation, c.range)), c.cartesian);
  }
}

TEST(Vector3d, CartesianToPolarByHand) {
  for (const PolarCase& c : kPolarCases) {
    SCOPED_TRACE(testing::Message() << c.cartesian.x << " " << c.cartesian.y << " "
                                    << c.cartesian.z);
    const polarvector3d p(c.cartesian);
    EXPECT_NEAR(p.elevation, c.elevation, 1e-12);
    EXPECT_NEAR(p.range, c.range, 1e-12);
    // On the z axis the azimuth is 0 by convention.
    EXPECT_NEAR(p.azimuth, std::fabs(c.elevation) == kPi / 2 ? 0.0 : c.azimuth, 1e-12);
  }
}

TEST(Vector3d, PolarRangesAndRoundTrip) {
  const polarvector3d zero{vector3d()};
  EXPECT_EQ(zero.azimuth, 0.0);
  EXPECT_EQ(zero.elevation, 0.0);
  EXPECT_EQ(zero.range, 0.0);
  // A tiny negative azimuth must not come back as 2 pi (outside [0, 2 pi)).
  const polarvector3d tiny{vector3d(1.0, -1e-300, 0.0)};
  EXPECT_GE(tiny.azimuth, 0.0);
  // Adding 2 pi to an angle near -1e-300 rounds to 2 pi itself in double, so wrapping negative
  // angles by addition alone would fail here.
  EXPECT_LT(tiny.azimuth, 2 * kPi);
  for (int i = 0; i < 200; ++i) {
    // Unrelated frequencies spread the points over different signs and magnitudes; i = 0 gives (0,
    // 2, 0), a point on an axis.
    const vector3d v(std::sin(i * 1.7) * 3, std::cos(i * 0.9) * 2, std::sin(i * 0.37) * 4);
    const polarvector3d p(v);
    EXPECT_GE(p.azimuth, 0.0);
    EXPECT_LT(p.azimuth, 2 * kPi);
    EXPECT_GE(p.elevation, -kPi / 2);
    EXPECT_LE(p.elevation, kPi / 2);
    ExpectNear(vector3d(p), v, 1e-12);
  }
}

TEST(Vector3d, DefaultPolarIsUnitVector) {
  polarvector3d p;
  // Exact comparison holds because cos(0) is 1 and sin(0) is 0; it also pins the default range to
  // 1.
  EXPECT_EQ(vector3d(p), vector3d(1, 0, 0));
  p.azimuth = kPi / 2;
  p.elevation = kPi / 6;
  EXPECT_NEAR(vector3d(p).lenld(), 1.0, 1e-15);
  const polarvector3d two(1.0, 0.5);
  EXPECT_EQ(two.range, 1.0);
}

TEST(Vector3d, Arithmetic) {
  const vector3d a(1, 2, 3), b(-2, 0.5, 4);
  EXPECT_EQ(a + b, vector3d(-1, 2.5, 7));
  EXPECT_EQ(a - b, vector3d(3, 1.5, -1));
  EXPECT_EQ(a * 2.0, vector3d(2, 4, 6));
  EXPECT_EQ(a / 2.0, vector3d(0.5, 1, 1.5));
  // Between two vectors, * is the dot product, here 11.
  EXPECT_DOUBLE_EQ(a * b, -2 + 1 + 12);
  // Right-hand rule: x cross y = z.
  EXPECT_EQ(vector3d(1, 0, 0).cross(vector3d(0, 1, 0)), vector3d(0, 0, 1));
  EXPECT_EQ(a.cross(b), vector3d(2 * 4 - 3 * 0.5, 3 * -2 - 1 * 4, 1 * 0.5 - 2 * -2));
  EXPECT_TRUE(vector3d() == vector3d(0, 0, 0));
  // Equality has no tolerance, unlike lenld, which treats such a tiny vector as having length
  // zero.
  EXPECT_FALSE(vector3d(0, 0, 1e-300) == vector3d());
  // The caller owns the array and must release it with delete[].
  const vector3d* arr = duduvur::new_vector3d(3);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr[2], vector3d());
  delete[] arr;
}

TEST(Vector3d, LengthAndResize) {
  EXPECT_DOUBLE_EQ(vector3d(3, 4, 12).lenld(), 13.0);
  // Below 2^-52 counts as zero; just above does not.
  EXPECT_EQ(vector3d(1e-16, 0, 0).lenld(), 0.0);
  EXPECT_GT(vector3d(3e-16, 0, 0).lenld(), 0.0);
  // The length, about 1.4e-17, is under the zero threshold, so resize yields the zero vector
  // instead of scaling up a meaningless direction.
  EXPECT_EQ(vector3d(1e-17, 1e-17, 0).resize(5.0), vector3d());
  ExpectNear(vector3d(3, 4, 0).resize(10.0), vector3d(6, 8, 0));
  // A negative length reverses the direction: the factor is -5 / 5 = -1.
  ExpectNear(vector3d(3, 4, 0).resize(-5.0), vector3d(-3, -4, 0));
  // Huge components do not overflow the length.
  EXPECT_DOUBLE_EQ(vector3d(3e200, 4e200, 0).lenld(), 5e200);
}

TEST(Vector2d, ArithmeticLengthResize) {
  vector v(3, 4);
  EXPECT_DOUBLE_EQ(v.lenld(), 5.0);
  EXPECT_EQ(v * 2.0, vector(6, 8));
  v += vector(1, 1);
  EXPECT_EQ(v, vector(4, 5));
  v /= 2.0;
  EXPECT_EQ(v, vector(2, 2.5));
  const vector r = vector(0, -2).resize(3.0);
  EXPECT_DOUBLE_EQ(r.x, 0.0);
  EXPECT_DOUBLE_EQ(r.y, -3.0);
  EXPECT_EQ(vector(1e-17, 0).lenld(), 0.0);
  EXPECT_EQ(vector(1e-17, 0).resize(1.0), vector());
  vector* arr = duduvur::new_vector(4);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr[3], vector());
  delete[] arr;
}

TEST(VectorMat, AddSortFlipCopyEmpty) {
  vectormat m;
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(m.items, nullptr);
  // Two points share x = -1 with y values 5 and -10, added in descending y, so the sort has to
  // break the tie by y.
  const double xs[] = {3, -1, 2, -1, 0};
  const double ys[] = {30, 5, 20, -10, 0};
  for (int i = 0; i < 5; ++i) m += vector(xs[i], ys[i]);
  ASSERT_EQ(m.count, 5u);
  EXPECT_EQ(m.items[0], vector(3, 30));

  vectormat copy(m);
  m.sort();
  const vector sorted[] = {{-1, -10}, {-1, 5}, {0, 0}, {2, 20}, {3, 30}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.items[i], sorted[i]) << i;
  EXPECT_EQ(copy.items[0], vector(3, 30));  // the copy is independent

  // flip swaps x and y within each item and keeps the item order, so (-1, -10) in front becomes
  // (-10, -1).
  m.flip();
  EXPECT_EQ(m.items[0], vector(-10, -1));
  EXPECT_EQ(m.items[4], vector(30, 3));

  // The target already holds five items, so this covers assignment over existing content.
  copy = m;
  EXPECT_EQ(copy.count, 5u);
  EXPECT_EQ(copy.items[4], vector(30, 3));
  m.empty();
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(m.items, nullptr);
  // Emptying the source leaves the assigned list intact, which shows that the two do not share
  // storage.
  EXPECT_EQ(copy.count, 5u);

  // Growth keeps every item.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(m.add(vector(i, -i)));
  ASSERT_EQ(m.count, 10000u);
  EXPECT_EQ(m.items[9999], vector(9999, -9999));
  m = m;  // self-assignment keeps the list
  EXPECT_EQ(m.count, 10000u);
}
