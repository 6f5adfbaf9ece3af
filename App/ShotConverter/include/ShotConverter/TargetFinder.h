#pragma once
// The target finder of "-target": a bright circular mark in an 8-bit grey picture of width x
// height bytes, row after row. Regions are grown from the brightest pixels downwards; small,
// bright, nearly round ones qualify; the most uniform is chosen and its centre fitted to its
// edge pixels.
#include <cstdint>

// True when a target was chosen; x and y (pixels) are set in every case, -1 when none.
// Prints "%d Objects found\n" and, for a chosen target, its centre and measures.
bool FindTarget(const unsigned char* grey, uint32_t width, uint32_t height, double* x, double* y);

// Refines the centre (x, y) of the bright region that contains it to the circle through the
// region's edge pixels. False, x and y unchanged, when the region has no edge pixel.
bool GrowRegions(const unsigned char* grey, uint32_t width, uint32_t height, double* x, double* y);

// One step of the pattern search: of the nine centres (x + j step, y + i step), i, j in
// -1, 0, 1, the one whose distances to the points spread least. Moves there and returns
// true, or keeps the centre and returns false when no candidate spreads less than the centre
// itself (so the search ends also when all spreads are equal).
bool RefineCircleCentre(const int* xs, const int* ys, uint32_t count, double* x, double* y,
                        double step);
