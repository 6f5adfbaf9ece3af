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

// What the merge takes from an 8-bit colour of a photo: the levels Quantise(L),
// Quantise(L + a/5) and Quantise(L - b/2) of its L*a*b* (divided by 100), where Quantise(v) is
// 0 below half a step, 255 from the last half step and trunc(255 v + 0.5) between.
struct LabLevels {
  uint8_t l, a, b;
};
// The same colour's weight class: end -1 for L < 0.02, 1 for L > 0.98 (the photo's exposure
// time then decides), else 0 with weight = trunc(255 x 0.5^(((L - 0.5) / 0.1875)^2)).
struct LightnessWeight {
  uint8_t weight;
  int8_t end;
};
// Both by the formulas (tables false: cbrt and pow of the C library) or as the merge works
// them out (tables true: the table forms, and the formulas for a value near a rounding step);
// the two agree for every colour.
ZEDA_EXPORT LabLevels LabLevelsOf(uint8_t r, uint8_t g, uint8_t b, bool tables);
ZEDA_EXPORT LightnessWeight LightnessWeightOf(uint8_t r, uint8_t g, uint8_t b, bool tables);

// At most `limit` threads for the loops over rows of the merge and the tone mapping (0: as
// many as the processors this process may run on). For tests that check that the results do
// not depend on the number of threads.
ZEDA_EXPORT void SetRowWorkerLimit(uint32_t limit);

// Local minimum of min(r, g, b) and maximum of max(r, g, b) over the (2r+1)-square around
// every pixel (borders reflected), into two GREYFP64 maps of the source's size. False when a
// map or a row buffer cannot be made.
ZEDA_EXPORT bool LocalMinMax(RasterImage* source, RasterImage* minMap, RasterImage* maxMap,
                             int32_t r);
// Separable blur of a GREYFP64 map in place with weights 0.5^(4k^2 / r^2), k = -r..r, rows
// streamed top to bottom (the bottom reflection reads rows already blurred). r < 1: nothing.
// False when a row buffer cannot be made (the map is then unchanged).
ZEDA_EXPORT bool GaussianBlur(RasterImage* map, int32_t r);

// --- Tone operators value by value ---------------------------------------------------------
// A table curve for InterpolateTable. operator() gives the same value for every x, with the
// segment found through a bucket index and the slopes worked out once (by the same
// arithmetic); Approx evaluates the segment's cubic in powers of x - xs[i] instead, within a
// few units in the last place of it, for the guarded paths of the tone mapping.
class ZEDA_EXPORT TableCurve {
 public:
  TableCurve(const double* xs, const double* ys, uint32_t count);
  double operator()(double x) const;
  double Approx(double x) const;

 private:
  // The segment i with xs[i] <= x < xs[i + 1] (the last one for x = xs[count - 1] and NaN),
  // for x within the table and an indexed curve.
  uint32_t Segment(double x) const;

  const double* m_Xs;
  const double* m_Ys;
  uint32_t m_Count;
  bool m_Indexed;  // at least 3 strictly ascending xs; otherwise InterpolateTable itself
  double m_Scale = 0;
  std::vector<double> m_S0, m_S1;  // the slopes of each segment's ends
  std::vector<double> m_C;         // the cubic of each segment in powers of x - xs[i], 4 each
  std::vector<uint32_t> m_Start;   // per bucket, the segment at or below its lower edge
  std::vector<double> m_Knot;      // per bucket, the next knot when it lies inside, else infinity
};

// The contrast curve of a factor (four points): what `contrast` does to a value.
class ZEDA_EXPORT ContrastCurve {
 public:
  explicit ContrastCurve(double factor);
  ContrastCurve(const ContrastCurve&) = delete;
  ContrastCurve& operator=(const ContrastCurve&) = delete;
  double operator()(double v) const;
  double Approx(double v) const;

 private:
  double m_X[4], m_Y[4];
  TableCurve m_Curve;
};

// What `transfer` does to a value in the given mode (LDR_TRANSFER, or LDR_TRANSFER_ALT with
// the contrast 1.3 that follows its table); Approx through the curves' Approx.
ZEDA_EXPORT double TransferValue(uint32_t mode, double v);
ZEDA_EXPORT double TransferValueApprox(uint32_t mode, double v);
ZEDA_EXPORT double SCurveValue(double v);
ZEDA_EXPORT double ExponentialValue(double v);

// The built-in table of a transfer mode (for the tests).
ZEDA_EXPORT void TransferTable(uint32_t mode, const double*& xs, const double*& ys, uint32_t& count);

}  // namespace zeda
