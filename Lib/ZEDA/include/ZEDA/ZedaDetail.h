#pragma once
// Building blocks of ZEDA's exports, exported for the tests and the benchmarks. Callers of
// the library use ZEDA.h.
#include <cstdint>
#include <vector>

#include "Duduvur/Matrix.h"
#include "RasterImage/RasterImage.h"
#include "ZEDA/ZEDAExport.h"

class ImageValueT;

namespace zeda {

// Stable sort of n records by ImageValueT::operator<= (bottom-up merge, runs 1, 2, 4, ...).
ZEDA_EXPORT void SortImageValues(ImageValueT* values, uint32_t n);

// 0.5^((a - b)^2 / c); with c = 0 the division is left out.
ZEDA_EXPORT double GaussWeight(double a, double b, double c);

// How CameraResponseFunction (sixteen false) and CameraResponseFunction12 split N samples:
// one chunk of all rows up to the base size (256, or 64 with CRF_SMALL_CHUNKS; 16-bit 1024
// or 128), else chunks of the base size, as many as cover N, at most 10.
ZEDA_EXPORT void ChunkPlan(uint32_t samples, uint32_t flags, bool sixteen, uint32_t& chunks,
                           uint32_t& rows);

// Dense least-squares response curve of 256 levels from a P x N sample matrix (element (j, i)
// = level of sample i in image j): unknowns g(0..255) and one log2 irradiance per sample,
// hat-weighted data rows, the anchor g(127) = 0 and hat-weighted second-difference rows
// times `smoothness`; x = pinv(A) b, solved through the SVD (duduvur's solveLeastSquares,
// the pseudo-inverse's solution without forming it). curve becomes width 1, height 256.
// False when memory runs out (curve is then empty).
ZEDA_EXPORT bool SolveResponseCurve(duduvur::mat<double> samples, const double* exposures,
                                    double smoothness, duduvur::mat<double>& curve);

// The same least-squares problem for any number of levels (3 or more) with the hat weight
// of that range (min(z, levels - 1 - z)) and the anchor g(anchor) = 0, solved sparsely: the
// normal equations, with g(anchor) taken out of the unknowns, by a sparse LDLT
// factorisation, and the minimum-norm solution when the data leave the slope free, as the
// pseudo-inverse gives it. levels 256 with anchor 127 is the system of SolveResponseCurve.
// curve gets `levels` values. False when memory runs out or the result is not finite.
ZEDA_EXPORT bool SolveResponseCurveSparse(const duduvur::mat<double>& samples,
                                          const double* exposures, double smoothness,
                                          uint32_t levels, uint32_t anchor,
                                          std::vector<double>& curve);

// Smooths ys in place: a weighted polynomial fit with `coefficients` coefficients around
// every point (weights GaussWeight(x_s, x_r, width1)), then a blend of the fits' values
// (weights GaussWeight(x_r, x_s, width2)). Terms whose weight underflows to 0 are skipped,
// so ascending integral xs cost a window per point; the result is the same as summing over
// all n points. ys stays as it was when one fit cannot be solved.
ZEDA_EXPORT void SmoothResponseCurve(const double* xs, double* ys, uint32_t n,
                                     uint32_t coefficients, double width1, double width2);

// How many threads share the smoothing of n points: 1 below 4096 points, else as many as the
// processors this process may run on (its CPU affinity), at most 8.
ZEDA_EXPORT uint32_t SmoothingThreads(uint32_t n);

// CIE L*a*b* of an 8-bit sRGB colour (D65), each divided by 100.
ZEDA_EXPORT void SrgbToLab(uint8_t r, uint8_t g, uint8_t b, double& L, double& A, double& B);
// The way back: sRGB channels (nominally 0..1, not clamped) of L*a*b* divided by 100.
ZEDA_EXPORT void LabToSrgb(double L, double A, double B, double& r, double& g, double& b);

// Local minimum of min(r, g, b) and maximum of max(r, g, b) over the (2r+1)-square around
// every pixel (borders reflected), into two GREYFP64 maps of the source's size. False when a
// map or a row buffer cannot be made.
ZEDA_EXPORT bool LocalMinMax(RasterImage* source, RasterImage* minMap, RasterImage* maxMap,
                             int32_t r);
// Separable blur of a GREYFP64 map in place with weights 0.5^(4k^2 / r^2), k = -r..r, rows
// streamed top to bottom (the bottom reflection reads rows already blurred). r < 1: nothing.
// False when a row buffer cannot be made (the map is then unchanged).
ZEDA_EXPORT bool GaussianBlur(RasterImage* map, int32_t r);

}  // namespace zeda
