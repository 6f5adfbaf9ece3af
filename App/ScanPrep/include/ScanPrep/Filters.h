// The two point matrix filters. Both stream the matrix column by column through a few
// column buffers (the matrix may stay swapped out) and run each column's rows on the scan
// worker pool. The outermost columns and rows are never changed; every decision uses the
// unfiltered neighbours.
#pragma once

#include <cstdint>

class MemBlockDesc;

// Salt and pepper: a point whose range lies further from the mean of its (at least 4
// usable) eight neighbours than `factor` times their spread is marked deleted. Prints
// "SNP-Filter". False for fewer than 3 columns or rows, or when the block cannot be read or
// written.
bool SaltAndPepperFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows, double factor);

// Moving least squares: every point is moved along its viewing ray onto a smooth surface
// (a plane plus a weighted cubic height field) fitted through the points of its 5 x 5
// neighbourhood that lie within 50 mm of it along the ray. A point that would move 50 mm or
// more stays. Prints "MLS-Filter" and one "%d/%d" line per column. False for fewer than 5
// columns or rows, or when the block cannot be read or written.
bool MovingLeastSquaresFilter(MemBlockDesc& matrix, uint32_t columns, uint32_t rows);
