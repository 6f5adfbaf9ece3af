#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duduvur/Plane.h"
#include "NumpyOracle.h"

using duduvur::plane;
using duduvur::polarvector3d;
using duduvur::vector;
using duduvur::vector3d;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

void ExpectNear(const vector3d& a, const vector3d& b, double tol = 1e-12) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

void ExpectOrthonormalFrame(const plane& p) {
  EXPECT_NEAR(p.normal.lenld(), 1.0, 1e-12);
  EXPECT_NEAR(p.axis1.lenld(), 1.0, 1e-12);
  EXPECT_NEAR(p.axis2.lenld(), 1.0, 1e-12);
  EXPECT_NEAR(p.normal * p.axis1, 0.0, 1e-12);
  EXPECT_NEAR(p.normal * p.axis2, 0.0, 1e-12);
  EXPECT_NEAR(p.axis1 * p.axis2, 0.0, 1e-12);
}

}  // namespace

TEST(Plane, AxisRuleFromNormalDirection) {
  // axis1 = (-sin a, cos a, 0), axis2 = (sin e cos a, sin e sin a, -cos e).
  const double angles[][2] = {{0, 0}, {30, 20}, {200, -45}, {359, 80}, {90, -10}, {135, 0}};
  for (const auto& ae : angles) {
    const double a = ae[0] * kDeg, e = ae[1] * kDeg;
    SCOPED_TRACE(testing::Message() << ae[0] << " " << ae[1]);
    const vector3d n(polarvector3d(a, e, 1.0));
    const plane p(n * 5.0, n * 3.0);
    ExpectNear(p.point, n * 5.0);
    ExpectNear(p.normal, n);
    ExpectNear(p.axis1, vector3d(-std::sin(a), std::cos(a), 0));
    ExpectNear(p.axis2, vector3d(std::sin(e) * std::cos(a), std::sin(e) * std::sin(a), -std::cos(e)));
    ExpectOrthonormalFrame(p);
    // The axes depend on the direction alone: another point and length give the same axes.
    const plane q(vector3d(-7, 2, 1), n * 0.01);
    ExpectNear(q.axis1, p.axis1);
    ExpectNear(q.axis2, p.axis2);
  }
}

TEST(Plane, VerticalNormals) {
  const plane up(vector3d(0, 0, 2), vector3d(0, 0, 4));
  ExpectNear(up.axis1, vector3d(0, 1, 0));
  ExpectNear(up.axis2, vector3d(1, 0, 0));
  const plane down(vector3d(0, 0, -2), vector3d(0, 0, -1));
  ExpectNear(down.axis1, vector3d(0, 1, 0));
  ExpectNear(down.axis2, vector3d(-1, 0, 0));
  ExpectOrthonormalFrame(down);
}

TEST(Plane, CrossByHandGeometry) {
  // The plane x = 2 facing along +x: axis1 = +y (right), axis2 = -z (down).
  const plane p(vector3d(2, 0, 0), vector3d(1, 0, 0));
  struct Case {
    vector3d direction;
    vector3d hit;
    double u, v;
  } cases[] = {
      {{1, 0, 0}, {2, 0, 0}, 0, 0},
      {{1, 0.5, 0.25}, {2, 1, 0.5}, 1, -0.5},
      {{4, -2, -1}, {2, -1, -0.5}, -1, 0.5},
      // Behind the viewer: the line still meets the plane; the hit's x has the other sign
      // than the direction's, which is how callers tell.
      {{-1, -0.5, 0}, {2, 1, 0}, 1, 0},
  };
  for (const Case& c : cases) {
    vector uv(99, 99);
    const vector3d hit = p.cross(c.direction, uv);
    ExpectNear(hit, c.hit);
    EXPECT_NEAR(uv.x, c.u, 1e-12);
    EXPECT_NEAR(uv.y, c.v, 1e-12);
  }
  // Parallel line and zero direction: no intersection.
  vector uv(5, 5);
  EXPECT_EQ(p.cross(vector3d(0, 1, 1), uv), vector3d());
  EXPECT_EQ(uv, vector());
  uv = vector(5, 5);
  EXPECT_EQ(p.cross(vector3d(), uv), vector3d());
  EXPECT_EQ(uv, vector());
  // The cleared plane meets nothing.
  EXPECT_EQ(plane().cross(vector3d(1, 0, 0), uv), vector3d());
}

TEST(Plane, RescaledAndReplacedAxes) {
  // One vertical unit becomes one image row: coordinates follow the rescaled axis.
  plane p(vector3d(10, 0, 0), vector3d(1, 0, 0));
  p.axis2 = p.axis2.resize(0.5);
  vector uv;
  p.cross(vector3d(10, 3, -2), uv);
  EXPECT_NEAR(uv.x, 3.0, 1e-12);
  EXPECT_NEAR(uv.y, 4.0, 1e-12);
  // Skewed axes are handled exactly.
  p.axis2 = vector3d(0, 1, -1);
  p.cross(vector3d(10, 3, -2), uv);
  EXPECT_NEAR(uv.x, 1.0, 1e-12);
  EXPECT_NEAR(uv.y, 2.0, 1e-12);
  // Parallel axes give no coordinates.
  p.axis2 = p.axis1 * 2.0;
  EXPECT_EQ(p.cross(vector3d(1, 0, 0), uv), vector3d());
}

TEST(Plane, SpannedByTwoAxesLikeATile) {
  // A rectilinear tile at pan 30, tilt 20 with half fields of view 15 and 20 degrees:
  // centre C, U at pan + 90 with length 2 tan(15), V at tilt - 90 with length 2 tan(20).
  const double pan = 30 * kDeg, tilt = 20 * kDeg;
  const vector3d c(polarvector3d(pan, tilt, 1.0));
  const vector3d u(polarvector3d(pan + kPi / 2, 0.0, 2 * std::tan(15 * kDeg)));
  const vector3d v(polarvector3d(pan, tilt - kPi / 2, 2 * std::tan(20 * kDeg)));
  const plane tile(c, u, v);
  ExpectNear(tile.axis1, u);  // kept as given
  ExpectNear(tile.axis2, v);
  ExpectNear(tile.normal, c);  // u x v points at the centre here
  vector uv;
  tile.cross(c * 3.0, uv);
  EXPECT_NEAR(uv.x, 0.0, 1e-12);
  EXPECT_NEAR(uv.y, 0.0, 1e-12);
  const vector3d target = c + u * 0.25 - v * 0.4;
  const vector3d hit = tile.cross(target * 7.0, uv);
  ExpectNear(hit, target);
  EXPECT_NEAR(uv.x, 0.25, 1e-12);
  EXPECT_NEAR(uv.y, -0.4, 1e-12);
  // Degenerate spans give a zero normal.
  EXPECT_EQ(plane(c, u, u * 3.0).normal, vector3d());
}

TEST(Plane, RotateTurnsFrameAboutOrigin) {
  const double f = 4.0;
  plane p(vector3d(f, 0, 0), vector3d(1, 0, 0));  // axis1 (0,1,0), axis2 (0,0,-1)
  plane roll = p;
  roll.rotate(kPi / 2, 0, 0);  // about the normal: the axes turn, point and normal stay
  ExpectNear(roll.point, vector3d(f, 0, 0));
  ExpectNear(roll.normal, vector3d(1, 0, 0));
  ExpectNear(roll.axis1, vector3d(0, 0, 1));
  ExpectNear(roll.axis2, vector3d(0, 1, 0));

  plane tilt = p;
  tilt.rotate(0, kPi / 2, 0);  // about axis1 (+y): +x turns to -z
  ExpectNear(tilt.point, vector3d(0, 0, -f));
  ExpectNear(tilt.normal, vector3d(0, 0, -1));
  ExpectNear(tilt.axis1, vector3d(0, 1, 0));
  ExpectNear(tilt.axis2, vector3d(-1, 0, 0));

  plane pan = p;
  pan.rotate(0, 0, kPi / 2);  // about axis2 (-z): +x turns to -y
  ExpectNear(pan.point, vector3d(0, -f, 0));
  ExpectNear(pan.normal, vector3d(0, -1, 0));
  ExpectNear(pan.axis1, vector3d(1, 0, 0));

  // A general rotation keeps the frame orthonormal, the axis lengths and the distance.
  plane g(vector3d(polarvector3d(1.0, 0.3, f)), vector3d(polarvector3d(1.0, 0.3, 1.0)));
  g.axis2 = g.axis2.resize(0.25);
  g.rotate(0.2, -0.7, 1.1);
  EXPECT_NEAR(g.point.lenld(), f, 1e-12);
  EXPECT_NEAR(g.axis2.lenld(), 0.25, 1e-12);
  EXPECT_NEAR(g.normal.lenld(), 1.0, 1e-12);
  EXPECT_NEAR(g.normal * g.axis1, 0.0, 1e-12);
  EXPECT_NEAR(g.normal * g.axis2, 0.0, 1e-12);
  ExpectNear(g.point, g.normal * f);  // still perpendicular to the line of sight
  // The image centre still maps to (0, 0).
  vector uv;
  g.cross(g.normal, uv);
  EXPECT_NEAR(uv.x, 0.0, 1e-12);
  EXPECT_NEAR(uv.y, 0.0, 1e-12);
}

TEST(Plane, LeastSquaresFitOfExactPlane) {
  // Points on z = 0.5 x - 0.2 y + 3.
  std::vector<vector3d> pts;
  for (int i = -3; i <= 3; ++i)
    for (int j = -2; j <= 4; ++j) pts.emplace_back(i, j * 1.5, 0.5 * i - 0.2 * j * 1.5 + 3);
  const plane p(pts.data(), static_cast<uint32_t>(pts.size()));
  const vector3d n = vector3d(-0.5, 0.2, 1).resize(1.0);  // points away from the origin
  ExpectNear(p.normal, n);
  vector3d centroid;
  for (const vector3d& q : pts) centroid = centroid + q;
  ExpectNear(p.point, centroid / static_cast<double>(pts.size()));
  for (const vector3d& q : pts) EXPECT_NEAR((q - p.point) * p.normal, 0.0, 1e-12);
  ExpectOrthonormalFrame(p);
  // The axes follow the same rule as a plane built from the normal.
  const plane q(p.point, p.normal);
  ExpectNear(p.axis1, q.axis1);
  ExpectNear(p.axis2, q.axis2);
}

TEST(Plane, LeastSquaresFitAgainstNumpy) {
  if (!duduvur_test::NumpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
  std::vector<vector3d> pts;
  std::vector<double> flat;
  for (int k = 0; k < 25; ++k) {
    const double x = std::sin(k * 1.3) * 40, y = std::cos(k * 0.7) * 30;
    const vector3d q(x, y, 0.1 * x + 0.3 * y + 1500 + std::sin(k * 5.1) * 2.0);
    pts.push_back(q);
    flat.insert(flat.end(), {q.x, q.y, q.z});
  }
  std::vector<double> out;
  ASSERT_TRUE(duduvur_test::RunNumpy(
      "p = " + duduvur_test::NumpyMatrix(flat, 25, 3) +
          "\nc = p.mean(axis=0)\nn = np.linalg.svd(p - c)[2][2]\nout(n, c)",
      out));
  ASSERT_EQ(out.size(), 6u);
  const plane p(pts.data(), 25);
  vector3d n(out[0], out[1], out[2]);
  if (n * p.normal < 0) n = n * -1.0;
  ExpectNear(p.normal, n, 1e-10);
  ExpectNear(p.point, vector3d(out[3], out[4], out[5]), 1e-9);
  EXPECT_GT(p.normal * p.point, 0.0);
}

TEST(Plane, DegenerateFits) {
  const plane none(static_cast<const vector3d*>(nullptr), 0);
  EXPECT_EQ(none.normal, vector3d());
  const vector3d nan(std::nan(""), 0, 0);
  const plane onlyBad(&nan, 1);
  EXPECT_EQ(onlyBad.normal, vector3d());
  // Collinear points along x: the normal is perpendicular to the line.
  const vector3d line[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, nan};
  const plane l(line, 4);
  EXPECT_NEAR(l.normal.lenld(), 1.0, 1e-12);
  EXPECT_NEAR(l.normal.x, 0.0, 1e-12);
  ExpectNear(l.point, vector3d(1, 1, 1));
  // A single point gives a plane through it.
  const vector3d one(3, 4, 5);
  const plane o(&one, 1);
  ExpectNear(o.point, one);
  EXPECT_NEAR(o.normal.lenld(), 1.0, 1e-12);
  // A zero direction gives a degenerate plane.
  const plane z(vector3d(1, 2, 3), vector3d());
  EXPECT_EQ(z.normal, vector3d());
  vector uv;
  EXPECT_EQ(z.cross(vector3d(1, 0, 0), uv), vector3d());
}
