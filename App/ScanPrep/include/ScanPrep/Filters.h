// The two point matrix filters. Both stream the matrix column by column through a few
// column buffers (the matrix may stay swapped out) and run each column's rows on the scan
// worker pool. The outermost columns and rows are never changed; every decision uses the
// unfiltered neighbours.
#pragma once

#include "Duduvur/Vector.h"

#include <cstdint>

class MemBlockDesc;

// Salt and pepper: a point whose range lies further from the mean of its (at least 4
// usable) eight neighbours than `factor` times their spread is marked deleted. The spread is
// the neighbours' largest range difference plus one distance unit (RangeResolution): the
// ranges are recorded in whole units, so a surface that faces the scanner shows neighbours
// of equal range. Prints
// "SNP-Filter". False for fewer than 3 columns or rows, or when the block cannot be read or
// written.
bool SaltAndPepperFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows, double factor);

// Moving least squares: every point is moved along its viewing ray onto a smooth surface
// (a plane plus a weighted cubic height field) fitted through the points of its 5 x 5
// neighbourhood that lie within 50 mm of it along the ray. A point that would move 50 mm or
// more stays, and so does a point whose neighbourhood is too narrow to orient a surface
// (see MlsMovePoint). Prints "MLS-Filter" and one "%d/%d" line per column. False for fewer
// than 5 columns or rows, or when the block cannot be read or written.
bool MovingLeastSquaresFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows);

// The surface step of the moving-least-squares filter for one centre point, given the
// points of its window that lie within 50 mm of it along its ray (`count` of them, at most
// 25, with their kernel weights). True with `moved` the point where the centre's ray meets
// the fitted surface, within 50 mm of the centre along the ray; false when the point stays:
// 2 or fewer points, a window too narrow for a surface (seen from the scanner, its spread
// across its narrow direction does not exceed the scatter of the depths about their best
// linear fit, as where the matrix columns converge near the vertical axis), a ray that
// grazes the plane, no surface fit or no zero along the ray. The filter uses the small
// fixed-size solvers; the general ones of the mathematics library give the same results
// within rounding and are there for comparison.
enum class MlsSolvers { Small, General };
bool MlsMovePoint(const duduvur::vector3d& centre, const duduvur::vector3d* points, const double* weights,
                  uint32_t count, duduvur::vector3d& moved, MlsSolvers solvers = MlsSolvers::Small);
