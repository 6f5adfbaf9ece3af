#pragma once
// ZEDA: exposure series sampling, camera response curves, HDR merge and tone mapping.
//
// All exports are free functions called on the caller's thread; some spread their work over
// threads they start and join before they return (the response-curve solvers three per chunk
// of samples, the merge, the tone mapping and the tone operators one per processor for blocks
// of rows). Their results do not depend on the number of threads. They work on the caller's data in place: the sampling and merge functions compact
// the caller's image and exposure arrays, ComputeLDR rewrites the HDR image it is given.
// Failures are reported by the bool result; nothing throws.
//
// Progress: every export that reports takes an optional ZedaProgress object. Without one
// (null) each status text is printed to standard output as a UTF-8 line; the start and
// task messages then have no console counterpart.
#include <cstdint>

#include "Duduvur/Matrix.h"
#include "RasterImage/RasterImage.h"
#include "ZEDA/ZEDAExport.h"

// --- Flags --------------------------------------------------------------------------------
// CameraResponseFunction / CameraResponseFunction12: small chunks of samples.
inline constexpr uint32_t CRF_SMALL_CHUNKS = 0x400;

// ComputeLDR. Of EQUALIZE, TRANSFER, TRANSFER_ALT, SCURVE and EXPONENTIAL the first set bit
// in that order picks the one tone operator that runs.
inline constexpr uint32_t LDR_EQUALIZE = 0x10;
inline constexpr uint32_t LDR_SCURVE = 0x20;
inline constexpr uint32_t LDR_EXPONENTIAL = 0x40;
inline constexpr uint32_t LDR_LAGC = 0x80;
inline constexpr uint32_t LDR_CENTER_WIDE_RANGE = 0x100;
inline constexpr uint32_t LDR_16BIT = 0x800;
inline constexpr uint32_t LDR_TRANSFER = 0x1000000;
inline constexpr uint32_t LDR_TRANSFER_ALT = 0x2000000;

// --- Progress -----------------------------------------------------------------------------
// The progress protocol. The message numbers of the window form are noted per operation.
// A subclass overrides what it shows; the defaults do nothing.
class ZEDA_EXPORT ZedaProgress {
 public:
  virtual ~ZedaProgress();
  // WM_USER + 1: the solver tasks of CameraResponseFunction(12) are about to start.
  // Caller's thread.
  virtual void Start();
  // WM_USER + 2: a status text, NUL-terminated, valid only during the call. Caller's thread.
  virtual void Status(const wchar_t* text);
  // WM_USER + 10 (wParam 1, lParam total): one solver task is done; total is the number of
  // tasks of the call (3 x chunks). Called on the solver threads, one call at a time, and
  // always before the solving function returns (it joins them), so it must not wait for the
  // calling thread.
  virtual void TaskDone(uint32_t total);
};

// --- Random source ------------------------------------------------------------------------
// Where the sampling and the chunk draws take their 32-bit random numbers. Without a source
// (null) each call uses a private generator seeded from the system.
class ZEDA_EXPORT ZedaRandom {
 public:
  virtual ~ZedaRandom();
  // One uniform 32-bit value; false when the source fails (the caller then fails).
  virtual bool Draw(uint32_t& value) = 0;
};

// A reproducible source (Mersenne twister with a given seed), for tests.
class ZEDA_EXPORT ZedaSeededRandom : public ZedaRandom {
 public:
  explicit ZedaSeededRandom(uint32_t seed);
  ~ZedaSeededRandom() override;
  bool Draw(uint32_t& value) override;

 private:
  struct Engine;
  Engine* m_Engine;
  ZedaSeededRandom(const ZedaSeededRandom&) = delete;
  ZedaSeededRandom& operator=(const ZedaSeededRandom&) = delete;
};

// --- Sampling -----------------------------------------------------------------------------
// One channel value of one image with that image's exposure time.
class ZEDA_EXPORT ImageValueT {
 public:
  int32_t value = 0;
  double exposure = 0.0;

  ImageValueT() = default;
  ImageValueT(int32_t v, double e) : value(v), exposure(e) {}
  ImageValueT(const ImageValueT& other) = default;
  ImageValueT& operator=(const ImageValueT& other) = default;
  virtual ~ImageValueT();
  // a <= b: a.value < b.value, or equal values and a.exposure <= b.exposure.
  bool operator<=(const ImageValueT& other) const;
};

// Weight of a level by its distance from the nearer end of the range.
inline int32_t HatWeight8(int32_t v) { return v <= 127 ? v : 255 - v; }
inline int32_t HatWeight16(int32_t v) { return v <= 32767 ? v : 65535 - v; }

// Draws `samples` random pixel positions of an exposure series that behave consistently
// with the exposure times (a higher value never at a shorter exposure, in every channel) and
// carry enough mid-range signal, and stores their red, green and blue values in three
// matrices of width n (usable images) and height `samples`: element (i, k) is the value of
// image i at sample k. Null entries of `images` are compacted away in place, the exposure
// times moving with them. True when all positions were found; false for a null array, no
// image, different sizes (status "Non-corresponding image dimensions."), a failed draw
// ("Abnormal termination.") or 1,000,000 draws without completing the set ("No suitable
// image data found.").
ZEDA_EXPORT bool SampleValues(RasterImage** images, double* exposures, uint32_t count,
                              uint32_t samples, duduvur::mat<double>& red,
                              duduvur::mat<double>& green, duduvur::mat<double>& blue,
                              ZedaProgress* progress, ZedaRandom* random = nullptr);

// The same for images with 16-bit channels (values 0..65535), drawing inside the window
// left, top, width, height (a width or height of 0 means up to the image's edge).
ZEDA_EXPORT bool SampleValues12(RasterImage** images, double* exposures, uint32_t count,
                                uint32_t samples, duduvur::mat<double>& red,
                                duduvur::mat<double>& green, duduvur::mat<double>& blue,
                                ZedaProgress* progress, int32_t left, int32_t top,
                                int32_t width, int32_t height, ZedaRandom* random = nullptr);

// --- Response curves ----------------------------------------------------------------------
// Solves the camera response from the sample matrices of SampleValues: for every level z the
// base-2 logarithm of the exposure that gives it, with g(127) = 0 per chunk. The three
// outputs (256 doubles each, caller-owned) receive one smoothed mean curve. False, outputs
// untouched, when the matrices differ in size, an exposure time of the matrices' columns is
// not a positive finite number, a random draw fails or a solver thread cannot start.
ZEDA_EXPORT bool CameraResponseFunction(double* exposures, duduvur::mat<double>& red,
                                        duduvur::mat<double>& green, duduvur::mat<double>& blue,
                                        double* const curveRed, double* const curveGreen,
                                        double* const curveBlue, uint32_t flags,
                                        ZedaProgress* progress, ZedaRandom* random = nullptr);

// The 16-bit form: 65,536 levels, the anchor g(32767) = 0 per chunk, three curves of
// 65,536 doubles (the smoothed mean plus each channel's smoothed residual).
ZEDA_EXPORT bool CameraResponseFunction12(double* exposures, duduvur::mat<double>& red,
                                          duduvur::mat<double>& green, duduvur::mat<double>& blue,
                                          double* const curveRed, double* const curveGreen,
                                          double* const curveBlue, uint32_t flags,
                                          ZedaProgress* progress, ZedaRandom* random = nullptr);

// --- HDR merge ----------------------------------------------------------------------------
// Merges a series of 8-bit colour photos through the response curve curveRed (256 entries;
// the green and blue curves and the flags are not read) into `out`, re-created as
// Colormodel::ARGBFP64 with log2-exposure values per channel and alpha 1. minE and maxE are
// lowered and raised by the channel values (not reset); midE is set to their mean. False for
// a null array, no image, different sizes, an exposure time that is not a positive finite
// number, or an output that cannot be created (`out` is then empty).
ZEDA_EXPORT bool ComputeHDR(RasterImage** images, double* exposures, uint32_t count,
                            double* const curveRed, double* const curveGreen,
                            double* const curveBlue, uint32_t flags, RasterImage& out,
                            double& minE, double& maxE, double& midE, ZedaProgress* progress);

// --- Tone mapping -------------------------------------------------------------------------
// Maps the ARGBFP64 HDR image (rewritten in place) onto [-0.5, 0.5] (globally, or locally
// with LDR_LAGC), applies at most one tone operator and quantises into `out`, re-created as
// Colormodel::RGB8 or, with LDR_16BIT, Colormodel::RGB16. False when `out` cannot be created.
ZEDA_EXPORT bool ComputeLDR(RasterImage& hdr, double min, double max, double mean,
                            uint32_t flags, RasterImage& out, ZedaProgress* progress);
// The same; false at once, touching nothing, when hdr or out is null.
ZEDA_EXPORT bool ComputeLDR(RasterImage* hdr, double min, double max, double mean,
                            uint32_t flags, RasterImage* out, ZedaProgress* progress);

// The same mapping without rewriting `hdr`, which keeps its HDR values: for a caller that maps
// one HDR image more than once (the image converter's 16-bit and 8-bit TIFF). `out` is
// re-created as ComputeLDR does, with the given swap threshold, and gets the pixels ComputeLDR
// would give it; the same status texts. With LDR_LAGC or LDR_EQUALIZE (which work on the whole
// image), and for an image that is not ARGBFP64 (whose stages round their values to its
// model), a copy of hdr is mapped. False when `out` or that copy cannot be made.
ZEDA_EXPORT bool ComputeLDRKeepingHDR(RasterImage& hdr, double min, double max, double mean,
                                      uint32_t flags, RasterImage& out, uint32_t swapThreshold,
                                      ZedaProgress* progress);

// Local adaptive range compression of an ARGBFP64 HDR image in place: a window of `stops`
// log2-exposure units around a local centre fills [-0.5, 0.5]. Prints two lines to standard
// output. Leaves the image unchanged for a null image, stops 0 or a working map that cannot
// be made.
ZEDA_EXPORT void lagc(RasterImage* image, double radius, uint32_t stops, double max, double min,
                      uint32_t flags);

// Tone operators on an ARGBFP64 image in the tone scale [-0.5, 0.5] (r, g, b only; alpha
// stays). Each keeps -0.5 and 0.5 in place.
ZEDA_EXPORT void equalize(RasterImage* image);     // moves the mean to 0 (quadratic)
ZEDA_EXPORT void scurve(RasterImage* image);       // 2v - 2v|v|
ZEDA_EXPORT void exponential(RasterImage* image);  // e^(0.962424 v) - 1.118034
ZEDA_EXPORT void contrast(RasterImage* image, double factor);
// LDR_TRANSFER: table A; LDR_TRANSFER_ALT: table B and then contrast 1.3; other modes:
// nothing.
ZEDA_EXPORT void transfer(RasterImage* image, uint32_t mode);

// Cubic Hermite interpolation of a table (xs ascending), one cubic per segment, with
// central-difference slopes inside and secants at the ends. 0 for fewer than 3 points or x outside
// [xs[0], xs[count - 1]]. A segment of zero length (a repeated x) gives its later y.
ZEDA_EXPORT double InterpolateTable(const double* xs, const double* ys, uint32_t count, double x);
// The cubic p with p(x0) = y0, p(x1) = y1, p'(x0) = s0, p'(x1) = s1, at x. x0 = x1 gives y1.
ZEDA_EXPORT double CubicSegment(double x0, double y0, double x1, double y1, double s0, double s1,
                                double x);
