// Tone operators on the tone scale [-0.5, 0.5] and the cubic Hermite table interpolation
// they share. The operators work on blocks of rows on several threads (every value is mapped
// on its own).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Duduvur/Matrix.h"
#include "Support.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

namespace {

// The three columns are parallel: entry i of A and of B belongs to entry i of x. The x column has
// to rise strictly from 0 to 1; a repeated or falling x would cost TableCurve its index and send
// each lookup through the linear search.
constexpr uint32_t kTransferPoints = 77;
// Two characteristic curves over one x column: A with a long dark toe, B a gentle S-curve.
constexpr double kTransferX[kTransferPoints] = {
    0.0, 0.00844, 0.01735, 0.0267, 0.03657, 0.04693, 0.05772, 0.06893, 0.08068, 0.09274, 0.10518,
    0.118, 0.13097, 0.14421, 0.15767, 0.17123, 0.18479, 0.19841, 0.21197, 0.22559, 0.23915,
    0.25271, 0.26632, 0.27989, 0.29345, 0.30706, 0.32063, 0.33424, 0.3478, 0.36136, 0.37503,
    0.38865, 0.40221, 0.41583, 0.42939, 0.44295, 0.45656, 0.47013, 0.48369, 0.4973, 0.51087,
    0.52448, 0.53804, 0.5516, 0.56522, 0.57878, 0.59245, 0.60607, 0.61963, 0.63319, 0.6468,
    0.66037, 0.67393, 0.68754, 0.70111, 0.71472, 0.72828, 0.74184, 0.75546, 0.76902, 0.78258,
    0.79625, 0.80987, 0.82343, 0.83699, 0.85061, 0.86417, 0.87778, 0.89134, 0.90491, 0.91852,
    0.93208, 0.9457, 0.95926, 0.97282, 0.98644, 1.0,
};
constexpr double kTransferA[kTransferPoints] = {
    0.0, 0.0000560758, 0.000504682, 0.00101, 0.00179, 0.00269, 0.00364, 0.00477, 0.006, 0.00723,
    0.00864, 0.01009, 0.01194, 0.01408, 0.0166, 0.01957, 0.02316, 0.02725, 0.03202, 0.03735,
    0.04329, 0.04985, 0.05703, 0.06471, 0.07312, 0.08215, 0.09196, 0.10251, 0.11417, 0.12684,
    0.14086, 0.15628, 0.17316, 0.19172, 0.21185, 0.23356, 0.25683, 0.2815, 0.30769, 0.33517,
    0.36404, 0.39416, 0.42539, 0.45752, 0.49021, 0.52341, 0.55683, 0.59025, 0.62339, 0.65614,
    0.68816, 0.71934, 0.74934, 0.77794, 0.80502, 0.83015, 0.85314, 0.87389, 0.89245, 0.90888,
    0.9234, 0.93619, 0.94729, 0.95693, 0.96523, 0.97224, 0.97819, 0.98318, 0.98721, 0.99047,
    0.99305, 0.99507, 0.99675, 0.99798, 0.99882, 0.99955, 1.0,
};
constexpr double kTransferB[kTransferPoints] = {
    0.0, 0.001902025, 0.007761245, 0.012099451, 0.017451226, 0.022648605, 0.027485579,
    0.032677721, 0.037845722, 0.042643075, 0.047793496, 0.052782547, 0.058787199, 0.065328953,
    0.072588726, 0.080652555, 0.089832332, 0.099686091, 0.110527323, 0.121973641, 0.134056555,
    0.146725536, 0.159921243, 0.173389061, 0.187492179, 0.201998825, 0.217121753, 0.232750375,
    0.249363727, 0.266737447, 0.285248992, 0.304858408, 0.325541567, 0.347461867, 0.370389119,
    0.394253011, 0.418960695, 0.444289629, 0.470319044, 0.49678639, 0.523763738, 0.551100026,
    0.578660525, 0.606264939, 0.63364292, 0.660783044, 0.687483818, 0.713613467, 0.739003154,
    0.763620835, 0.787265522, 0.809912114, 0.831370301, 0.851540887, 0.870394762, 0.887687708,
    0.903343648, 0.917344228, 0.929766067, 0.940684937, 0.950275466, 0.958678436, 0.96593764,
    0.972217219, 0.977605687, 0.982143689, 0.985986253, 0.989202357, 0.991795445, 0.993890292,
    0.995546418, 0.996841994, 0.997918781, 0.99870673, 0.99924464, 0.999711977, 1.0,
};

// Applies f to r, g and b of every pixel, row by row; alpha stays.
template <class F>
void EachValue(RasterImage* image, const F& f) {
  if (!image) return;
  const uint32_t W = image->GetWidth(), H = image->GetHeight();
  zeda::ParallelBlocks(H, 8, zeda::RowWorkers(), [&](uint32_t from, uint32_t to) {
    // Each block has its own row buffer, so the threads share only the image and f. That is why f
    // must be callable from several threads at once.
    std::vector<pixel_argbfp64> row(W);
    for (uint32_t y = from; y < to; ++y) {
      image->GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
      for (pixel_argbfp64& p : row) {
        p.r = f(p.r);
        p.g = f(p.g);
        p.b = f(p.b);
      }
      image->SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    }
  });
}

// Slope (y1 - y0) / (x1 - x0); 0 where the two x coincide.
double Secant(double x0, double y0, double x1, double y1) {
  return x1 != x0 ? (y1 - y0) / (x1 - x0) : 0.0;
}

// Number of equal-width buckets laid over the x range of a table to find a segment without
// scanning from the first point.
constexpr uint32_t kBuckets = 256;

}  // namespace

namespace zeda {

// Prepares slopes, polynomial coefficients and a bucket index for tables with strictly rising x.
// Any other table leaves m_Indexed false, and the lookups fall back to InterpolateTable. The
// columns are kept by pointer, so they must outlive the curve.
TableCurve::TableCurve(const double* xs, const double* ys, uint32_t count)
    : m_Xs(xs), m_Ys(ys), m_Count(count), m_Indexed(xs && ys && count >= 3) {
  for (uint32_t i = 0; m_Indexed && i + 1 < count; ++i) m_Indexed = xs[i] < xs[i + 1];
  if (!m_Indexed) return;
  const uint32_t last = count - 1;
  // Buckets per unit of x, 256 for a table from 0 to 1. A range so small or so large that this
  // becomes infinite or 0 cannot be indexed.
  m_Scale = kBuckets / (xs[last] - xs[0]);
  m_Indexed = std::isfinite(m_Scale) && m_Scale > 0;
  if (!m_Indexed) return;
  for (uint32_t i = 0; i < last; ++i) {
    // The slopes InterpolateTable takes for segment i.
    const double s0 = i == 0 ? Secant(xs[0], ys[0], xs[1], ys[1]) : Secant(xs[i - 1], ys[i - 1], xs[i + 1], ys[i + 1]);
    const double s1 = i == count - 2 ? Secant(xs[i], ys[i], xs[i + 1], ys[i + 1]) : Secant(xs[i], ys[i], xs[i + 2], ys[i + 2]);
    m_S0.push_back(s0);
    m_S1.push_back(s1);
    // The segment's cubic in powers of d = x - xs[i]. At d = 0 it gives ys[i] with slope s0, at d
    // = h it gives ys[i + 1] with slope s1. With s0 = s1 = secant the last two coefficients vanish
    // and a straight line is left.
    const double h = xs[i + 1] - xs[i], secant = (ys[i + 1] - ys[i]) / h;
    m_C.insert(m_C.end(), {ys[i], s0, (3 * secant - 2 * s0 - s1) / h, (s0 + s1 - 2 * secant) / (h * h)});
  }
  // Bucket edges only rise, so i carries on from one bucket to the next and the points are walked
  // once.
  uint32_t i = 0;
  const double inf = std::numeric_limits<double>::infinity();
  for (uint32_t b = 0; b < kBuckets; ++b) {
    const double edge = xs[0] + b / m_Scale, next = xs[0] + (b + 1) / m_Scale;
    while (i < count - 2 && xs[i + 1] <= edge) ++i;
    m_Start.push_back(i);
    // Infinity marks a bucket without a knot, so the comparison in Segment then adds nothing. The
    // last segment gets it as well, which keeps the index at count - 2 or below.
    m_Knot.push_back(i < count - 2 && xs[i + 1] < next ? xs[i + 1] : inf);
  }
}

uint32_t TableCurve::Segment(double x) const {
  // The bucket tells the segment at its lower edge and the knot inside it, if any; a guess
  // that does not hold x (a bucket with more knots, a rounding at its edge) is corrected.
  const double at = (x - m_Xs[0]) * m_Scale;
  // Clamped before the cast: x at the upper end gives 256 and belongs in bucket 255, and a NaN,
  // which fails every comparison, takes bucket 0.
  const uint32_t b = at >= 0 && at < kBuckets ? uint32_t(at) : (at >= kBuckets ? kBuckets - 1 : 0);
  // With the transfer tables, x = 0.01 gives 2.56 and so bucket 2, which starts in segment 0 and
  // holds the knot 0.00844; x is past it, so the segment is 1.
  uint32_t i = m_Start[b] + (x >= m_Knot[b]);
  if (m_Xs[i] <= x && (i == m_Count - 2 || x < m_Xs[i + 1])) return i;
  while (i > 0 && !(m_Xs[i] <= x)) --i;
  while (i < m_Count - 2 && !(x < m_Xs[i + 1])) ++i;
  return i;
}

// Finds the segment through the index but evaluates it with CubicSegment and the slopes
// InterpolateTable would take, so both give the same value. Outside the table the result is 0, as
// there.
double TableCurve::operator()(double x) const {
  if (!m_Indexed) return InterpolateTable(m_Xs, m_Ys, m_Count, x);
  if (x < m_Xs[0] || x > m_Xs[m_Count - 1]) return 0;
  const uint32_t i = Segment(x);
  return CubicSegment(m_Xs[i], m_Ys[i], m_Xs[i + 1], m_Ys[i + 1], m_S0[i], m_S1[i], x);
}

double TableCurve::Approx(double x) const {
  if (!m_Indexed) return InterpolateTable(m_Xs, m_Ys, m_Count, x);
  if (x < m_Xs[0] || x > m_Xs[m_Count - 1]) return 0;
  const uint32_t i = Segment(x);
  const double* c = &m_C[size_t(i) * 4];
  const double d = x - m_Xs[i];
  // The same cubic as in operator(), by Horner's rule and without a division; the two can differ
  // by rounding.
  return c[0] + d * (c[1] + d * (c[2] + d * c[3]));
}

// Four knots that pull the quarter points away from the middle: factor 1.3 maps 0.25 to about
// 0.192 and 0.75 to about 0.808, while factor 1 gives the identity. m_Curve reads m_X and m_Y
// while it is built, so both must be declared before it.
ContrastCurve::ContrastCurve(double factor)
    : m_X{0, 0.25, 0.75, 1}, m_Y{0, 0.25 / factor, 1 - 0.25 / factor, 1}, m_Curve(m_X, m_Y, 4) {}

double ContrastCurve::operator()(double v) const {
  // The curve works on [0, 1], hence the shift by 0.5 both ways. Values off the tone scale, and
  // NaN, pass unchanged instead of becoming the table's 0.
  return v >= -0.5 && v <= 0.5 ? m_Curve(v + 0.5) - 0.5 : v;
}

double ContrastCurve::Approx(double v) const {
  return v >= -0.5 && v <= 0.5 ? m_Curve.Approx(v + 0.5) - 0.5 : v;
}

namespace {

struct TransferCurves {
  TableCurve a{kTransferX, kTransferA, kTransferPoints}, b{kTransferX, kTransferB, kTransferPoints};
  // Must equal the factor in transfer, or TransferValue and the image pass would disagree.
  ContrastCurve contrast{1.3};
};

const TransferCurves& Curves() {
  // Built once on first use; the language makes that initialization thread-safe, so row workers
  // may get here together.
  static const TransferCurves curves;
  return curves;
}

// The table step of `transfer` (table A for LDR_TRANSFER, else B).
double TableStep(uint32_t mode, double v) {
  const TransferCurves& c = Curves();
  const TableCurve& table = mode == LDR_TRANSFER ? c.a : c.b;
  return v >= -0.5 && v <= 0.5 ? table(v + 0.5) - 0.5 : v;
}

}  // namespace

double TransferValue(uint32_t mode, double v) {
  v = TableStep(mode, v);
  // Only LDR_TRANSFER_ALT adds the contrast, although every mode other than LDR_TRANSFER reads
  // table B.
  return mode == LDR_TRANSFER_ALT ? Curves().contrast(v) : v;
}

double TransferValueApprox(uint32_t mode, double v) {
  const TransferCurves& c = Curves();
  const TableCurve& table = mode == LDR_TRANSFER ? c.a : c.b;
  v = v >= -0.5 && v <= 0.5 ? table.Approx(v + 0.5) - 0.5 : v;
  return mode == LDR_TRANSFER_ALT ? c.contrast.Approx(v) : v;
}

void TransferTable(uint32_t mode, const double*& xs, const double*& ys, uint32_t& count) {
  xs = kTransferX;
  ys = mode == LDR_TRANSFER ? kTransferA : kTransferB;
  count = kTransferPoints;
}

// Keeps -0.5, 0 and 0.5 in place and flattens to slope 0 at both ends: 0.25 becomes 0.5 - 0.125 =
// 0.375, and -0.25 becomes -0.375.
double SCurveValue(double v) { return 2 * v + (v < 0 ? 2.0 : -2.0) * v * v; }

double ExponentialValue(double v) { return std::pow(2.718281828459045, 0.962424 * v) - 1.118034; }

}  // namespace zeda

double CubicSegment(double x0, double y0, double x1, double y1, double s0, double s1, double x) {
  const double h = x1 - x0;
  if (h == 0) return y1;
  // t runs from 0 to 1 over the segment; the slopes are per unit of x, so they are multiplied by
  // h.
  const double t = (x - x0) / h, t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * s0 + (-2 * t3 + 3 * t2) * y1 +
         (t3 - t2) * h * s1;
}

double InterpolateTable(const double* xs, const double* ys, uint32_t count, double x) {
  if (!xs || !ys || count < 3 || x < xs[0] || x > xs[count - 1]) return 0;
  // The scan stops at the last segment, so x equal to the last point is still interpolated.
  uint32_t i = 0;
  while (i < count - 2 && !(xs[i] <= x && x < xs[i + 1])) ++i;
  // An inner point takes the slope between its two neighbours, so the segments on either side
  // share it and the curve has no kink there. The first and last points have one neighbour and use
  // the secant of their own segment.
  const double s0 = i == 0 ? Secant(xs[0], ys[0], xs[1], ys[1])
                           : Secant(xs[i - 1], ys[i - 1], xs[i + 1], ys[i + 1]);
  const double s1 = i == count - 2 ? Secant(xs[i], ys[i], xs[i + 1], ys[i + 1])
                                   : Secant(xs[i], ys[i], xs[i + 2], ys[i + 2]);
  return CubicSegment(xs[i], ys[i], xs[i + 1], ys[i + 1], s0, s1, x);
}

void equalize(RasterImage* image) {
  if (!image) return;
  const uint32_t W = image->GetWidth(), H = image->GetHeight();
  // An empty image would make the mean below 0 / 0.
  if (W == 0 || H == 0) return;
  double sum = 0;
  std::vector<pixel_argbfp64> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    image->GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    for (const pixel_argbfp64& p : row) sum += (p.r + p.g + p.b) / 3;
  }
  const double m = sum / (double(W) * double(H));
  // y = a x^2 + b x + c through (-0.5, -0.5), (m, 0) and (0.5, 0.5); singular for m = +-0.5,
  // where the image stays as it is.
  duduvur::sqmat<double> S;
  duduvur::mat<double> abc;
  if (!S.create(3) || !abc.create(1, 3)) return;
  const double px[3] = {-0.5, m, 0.5}, py[3] = {-0.5, 0, 0.5};
  for (uint32_t k = 0; k < 3; ++k) {
    S.set(k, 0, px[k] * px[k]);
    S.set(k, 1, px[k]);
    S.set(k, 2, 1);
    abc.set(0, k, py[k]);
  }
  if (!S.solve(abc)) return;
  const double a = abc.get(0, 0), b = abc.get(0, 1), c = abc.get(0, 2);
  EachValue(image, [&](double v) { return b * v + a * v * v + c; });
}

void scurve(RasterImage* image) { EachValue(image, zeda::SCurveValue); }

void exponential(RasterImage* image) { EachValue(image, zeda::ExponentialValue); }

void contrast(RasterImage* image, double factor) {
  // Built once per call and only read by the row workers.
  const zeda::ContrastCurve curve(factor);
  EachValue(image, [&](double v) { return curve(v); });
}

// The contrast step of table B is a pass of its own: an image that does not keep doubles
// rounds the table's values before the contrast reads them.
void transfer(RasterImage* image, uint32_t mode) {
  if (mode != LDR_TRANSFER && mode != LDR_TRANSFER_ALT) return;
  EachValue(image, [mode](double v) { return zeda::TableStep(mode, v); });
  if (mode == LDR_TRANSFER_ALT) contrast(image, 1.3);
}
