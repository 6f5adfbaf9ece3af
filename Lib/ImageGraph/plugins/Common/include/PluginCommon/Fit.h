#pragma once
// A weighted least-squares quadratic surface through a 7 x 7 patch,
//   z(x, y) = A x^2 + B y^2 + C x y + D x + E y + F,
// x the column and y the row offset (-3 .. 3) from the patch centre, and from it an
// elliptic paraboloid: its stationary point, orientation and two half-axes.
#include <cstdint>

class RasterImage;

namespace igplugin {

// kFitMasks[k][row][column] for k = A, B, C, D, E, F: the rows of (X^T W X)^-1 X^T W over the
// 29 offsets with x^2 + y^2 <= 9 (X: one row (x^2, y^2, x y, x, y, 1) per offset; W: the
// weights exp(-(x^2 + y^2) / 2)), rounded to nine decimals; 0 at the other 20 places.
extern const double kFitMasks[6][7][7];

// Fits the 49 patch values (rows top to bottom, columns left to right). False when the surface
// is no elliptic paraboloid (A and B not of the same strict sign), when 4AB - C^2 is 0, and
// for degenerate fits whose half-axes would be 0 or not finite. Otherwise the stationary point
// (dx, dy), the angle theta and the half-axes r1 <= r2 (theta turned by pi/2 when they swap).
bool LeastSquaresSolve(const double patch[49], double& dx, double& dy, double& theta, double& r1, double& r2);

// Fits the patch around pixel (x, y) of a band image whose values v are stored as
// 0.5 + 0.5 v (read as grey doubles and turned into 2 (value - 0.5)). False unless
// 3 <= x <= width - 4 and 3 <= y <= height - 4, or when the fit fails.
bool FitPatch(int32_t x, int32_t y, RasterImage* image, double& dx, double& dy, double& theta, double& r1,
              double& r2);

}  // namespace igplugin
