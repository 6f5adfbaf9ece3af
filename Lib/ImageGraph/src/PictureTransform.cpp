// Plane-to-sphere projection: single image, batch window and error measurement.
#include "ImageGraph/PictureTransform.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "Duduvur/Plane.h"
#include "RasterImage/RasterImage.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Angles are in radians. Inside this open range tan(fov / 2) is positive and finite, which the
// focal length depends on; NaN fails the test as well.
bool UsableFov(double fov) { return std::isfinite(fov) && fov > 0 && fov < kPi; }

// The image plane of a source image: perpendicular to its direction at the focal length in
// pixels, one horizontal unit a column and one vertical unit a row, rows counted upwards.
duduvur::plane ImagePlane(const duduvur::polarvector3d& direction, double hfov, double vfov, uint32_t W, uint32_t H) {
  // Half the width divided by the tangent of half the angle: 1000 columns at 90 degrees give 1000
  // / 1 * 0.5 = 500.
  const double f = (W / std::tan(hfov / 2)) * 0.5;
  const duduvur::vector3d d(direction);
  duduvur::plane p(d.resize(f), d);
  // The length is the height of one row in column units. With f = 500, H = 500 and tan(vfov / 2) =
  // 0.5 it is 2 * 500 * 0.5 / 500 = 1, that is, square pixels.
  p.axis2 = p.axis2.resize(-(2 * f * std::tan(vfov / 2) / H));
  return p;
}

// Where a ray from the origin meets the plane in front of the viewer; false when it does not.
bool Hit(const duduvur::plane& p, const duduvur::vector3d& ray, duduvur::vector& uv) {
  const duduvur::vector3d at = p.cross(ray, uv);
  // The zero vector is how a ray without an intersection shows up. It cannot be a real point of an
  // image plane, which lies at the focal length from the origin.
  if (at == duduvur::vector3d()) return false;
  // A line also meets the plane backwards; a negative product means that the point lies behind the
  // viewer.
  return at * ray >= 0;
}

// A limit pair that is no interval would divide by zero in the edge weights.
bool UsableEntry(const PlaneToSphere_Batch& e) {
  // An entry without an image is allowed, and the projection loops pass over it.
  if (!e.image) return true;
  if (!UsableFov(e.hfov) || !UsableFov(e.vfov) || e.image->GetWidth() == 0 || e.image->GetHeight() == 0) return false;
  if (!e.lens) return true;
  // Equal limits matter only if the lower one is not 0, since a lower limit of 0 makes EdgePart
  // work from the pixel position and leave the limits unused.
  return !((e.lens->m_HMin != 0 && e.lens->m_HMax == e.lens->m_HMin) ||
           (e.lens->m_VMin != 0 && e.lens->m_VMax == e.lens->m_VMin));
}

// Part of the edge weight along one axis: 0 at the image's border, 0.5 in its middle.
double EdgePart(double lower, double upper, double angle, double position, double size, bool errorForm) {
  double m;
  if (lower == 0) m = ((errorForm ? 0.0 : std::floor(size / 2)) + position + 0.5) / size;
  else m = std::fabs((angle - lower) / (upper - lower));
  return m > 0.5 ? 1 - m : m;
}

// The angles come from the lens object and not from the arguments, so both callers ask for the
// weight straight after SampleEntry for the same entry. That success also guarantees that the lens
// is not null.
double EdgeWeight(const PlaneToSphere_Batch& e, const duduvur::vector& uv, bool errorForm) {
  const PictureMatrixTransform& L = *e.lens;
  const double M = EdgePart(L.m_HMin, L.m_HMax, L.m_LastHAngle, uv.x, e.image->GetWidth(), errorForm);
  const double P = EdgePart(L.m_VMin, L.m_VMax, L.m_LastVAngle, uv.y, e.image->GetHeight(), errorForm);
  // The factor 4 brings the product of two middle values, 0.5 * 0.5, to 1. An angle beyond the
  // limits can make a part negative, which fabs removes.
  return std::fabs(4 * M * P);
}

// Gaussian weights of the n x n sub-samples, summing to 1.
std::vector<double> SubsampleWeights(int n) {
  std::vector<double> g(size_t(n) * n, 1.0);
  // A single sample keeps the weight 1. Going on would divide by a `half` of 0.
  if (n <= 1) return g;
  double sum = 0;
  const double half = (n - 1) / 2.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Offsets run from -1 to 1 whatever n is. For n = 3 the unscaled weights are 1 in the
      // centre, about 0.61 at the sides and 0.37 in the corners, or roughly 0.20, 0.12 and 0.08
      // after division by the sum.
      const double ti = (i - half) / half, tj = (j - half) / half;
      g[i * n + j] = std::exp(-(ti * ti + tj * tj) / 2) / std::sqrt(2 * kPi);
      sum += g[i * n + j];
    }
  for (double& v : g) v /= sum;
  return g;
}

// Position of sub-sample k of cell `index` among `cells` cells of [from, to].
double SubPosition(double from, double to, uint32_t cells, int64_t index, int k, int n) {
  // Without supersampling the sample sits at the start of the cell, not in its middle.
  if (n <= 1) return from + index * (to - from) / cells;
  // The sub-samples span one cell width centred on that same point. With cells of 0.1 from 0, cell
  // 2 and n = 3 they lie at 0.15, 0.20 and 0.25, so neighbouring cells share the samples on their
  // border.
  return from + (index - 0.5 + double(k) / (n - 1)) * (to - from) / cells;
}

// A sample of an entry through its plane and lens; false when the entry does not see it.
bool SampleEntry(const PlaneToSphere_Batch& e, const duduvur::plane& p, const duduvur::vector3d& ray,
                 duduvur::vector& uv, pixel_argb8& sample) {
  // The order matters: Hit fills uv with plane coordinates and the lens then maps them in place.
  // An entry without a lens counts as not seeing the ray.
  if (!Hit(p, ray, uv) || !e.lens || !e.lens->Get(uv, uv)) return false;
  // The coordinates are measured from the image centre, so half the size, rounded down, is added
  // to get pixel positions: 50 for a width of 101.
  sample = e.image->GetPixelARGB8(uv.x + std::floor(e.image->GetWidth() / 2.0),
                                  uv.y + std::floor(e.image->GetHeight() / 2.0));
  return true;
}

}  // namespace

PictureTransform::PictureTransform()
    : m_MinAzimuth(0), m_MaxAzimuth(0), m_MaxElevation(0), m_MinElevation(0), m_ErrorSum(0), m_ErrorCount(0),
      m_Supersampling(1), m_Abort(false), m_Busy(0), m_Progress(0) {}

// Written out because the atomic members cannot be copied as such; their values are loaded one by
// one.
PictureTransform::PictureTransform(const PictureTransform& other)
    : m_MinAzimuth(other.m_MinAzimuth), m_MaxAzimuth(other.m_MaxAzimuth), m_MaxElevation(other.m_MaxElevation),
      m_MinElevation(other.m_MinElevation), m_ErrorSum(other.m_ErrorSum), m_ErrorCount(other.m_ErrorCount),
      m_Supersampling(other.m_Supersampling), m_Abort(other.m_Abort.load()), m_Busy(other.m_Busy.load()),
      m_Progress(other.m_Progress.load()) {}

PictureTransform& PictureTransform::operator=(const PictureTransform& other) {
  m_MinAzimuth = other.m_MinAzimuth;
  m_MaxAzimuth = other.m_MaxAzimuth;
  m_MaxElevation = other.m_MaxElevation;
  m_MinElevation = other.m_MinElevation;
  m_ErrorSum = other.m_ErrorSum;
  m_ErrorCount = other.m_ErrorCount;
  m_Supersampling = other.m_Supersampling;
  m_Abort = other.m_Abort.load();
  m_Busy = other.m_Busy.load();
  m_Progress = other.m_Progress.load();
  return *this;
}

PictureTransform::~PictureTransform() = default;

// Goes backwards from the target: for each sphere pixel it casts a ray and looks up the source
// pixel it meets. That way no sphere pixel is left unwritten, which projecting the source pixels
// forwards could not ensure.
void PictureTransform::PlaneToSphere(RasterImage* sphere, RasterImage* plane, duduvur::polarvector3d& direction,
                                     double hfov, double vfov) {
  if (!sphere || !plane || !UsableFov(hfov) || !UsableFov(vfov)) return;
  const uint32_t W = plane->GetWidth(), H = plane->GetHeight();
  const uint32_t Ws = sphere->GetWidth(), Hs = sphere->GetHeight();
  if (!W || !H) return;
  const double f = (W / std::tan(hfov / 2)) * 0.5;
  const duduvur::plane p = ImagePlane(direction, hfov, vfov, W, H);
  for (uint32_t x = 0; x < Ws; ++x)
    for (uint32_t y = 0; y < Hs; ++y) {
      // Columns cover a full turn and rows run from -90 degrees upwards. On a 360 x 180 sphere, x
      // = 90 and y = 90 give an azimuth of pi / 2 and an elevation of 0. The length 2 * f does not
      // affect the direction.
      const duduvur::vector3d ray(duduvur::polarvector3d(2 * kPi * x / Ws, kPi * y / Hs - kPi / 2, 2 * f));
      duduvur::vector uv;
      const bool hit = Hit(p, ray, uv);
      const double sx = uv.x + std::floor(W / 2.0), sy = uv.y + std::floor(H / 2.0);
      // The bounds are tested here because the plane goes on beyond the image. A miss is written
      // as opaque black.
      if (!hit || sx < 0 || sx >= W || sy < 0 || sy >= H)
        sphere->SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), uint8_t{255}, uint8_t{0}, uint8_t{0},
                         uint8_t{0});
      else sphere->SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), plane->GetPixelARGB8(sx, sy));
    }
}

// Fills the window by casting rays through each output pixel and merging what the entries show
// there. Invalid arguments are refused before m_Busy is raised, so those exits have nothing to
// undo. After an abort it still returns true, with the remaining pixels untouched.
bool PictureTransform::PlaneToSphere(RasterImage* out, double azimuthFrom, double azimuthTo, double elevationFrom,
                                     double elevationTo, PlaneToSphere_Batch* batch, uint32_t count, bool blend) {
  if (count == 0 || !batch || !out) return false;
  for (uint32_t e = 0; e < count; ++e)
    if (!UsableEntry(batch[e])) return false;
  ++m_Busy;
  // The planes depend on the entry alone and are built once, ahead of the pixel loops. An entry
  // without an image keeps a default plane, which is not read.
  std::vector<duduvur::plane> planes(count);
  for (uint32_t e = 0; e < count; ++e) {
    const PlaneToSphere_Batch& b = batch[e];
    if (!b.image) continue;
    planes[e] = ImagePlane(b.direction, b.hfov, b.vfov, b.image->GetWidth(), b.image->GetHeight());
    planes[e].rotate(b.rotate1, b.rotate2, b.rotate3);
  }
  const int n = m_Supersampling > 1 ? m_Supersampling : 1;
  const std::vector<double> g = SubsampleWeights(n);
  m_Progress = 0;
  const uint32_t Wo = out->GetWidth(), Ho = out->GetHeight();
  // One entry's sample for the current ray together with its edge weight.
  struct Counted {
    pixel_argb8 p;
    double w;
  };
  std::vector<Counted> counted;
  std::vector<pixel_argb8> subs(size_t(n) * n);
  for (uint32_t x = 0; x < Wo && !m_Abort; ++x) {
    for (uint32_t y = 0; y < Ho && !m_Abort; ++y) {
      bool complete = true;
      for (int k = 0; k < n && complete; ++k)
        for (int l = 0; l < n; ++l) {
          if (m_Abort) {
            // `complete` carries the abort out of both sub-sample loops, so that a pixel with
            // missing sub-samples is not written.
            complete = false;
            break;
          }
          const double az = SubPosition(azimuthFrom, azimuthTo, Wo, x, k, n);
          const double el = SubPosition(elevationFrom, elevationTo, Ho, y, l, n);
          const duduvur::vector3d ray(duduvur::polarvector3d(az, el, 1));
          counted.clear();
          for (uint32_t e = 0; e < count; ++e) {
            if (!batch[e].image) continue;
            duduvur::vector uv;
            pixel_argb8 s;
            // A sample with alpha 0 shows nothing and must neither take part in the blend nor win
            // as the last image.
            if (!SampleEntry(batch[e], planes[e], ray, uv, s) || s.a == 0) continue;
            counted.push_back({s, EdgeWeight(batch[e], uv, false)});
          }
          pixel_argb8 v{0, 0, 0, 0};
          if (!counted.empty()) {
            double total = 0;
            for (const Counted& c : counted) total += c.w;
            // Weights that sum to nothing cannot blend: the last image wins, as without blend.
            if (blend && counted.size() >= 2 && total > 0) {
              double ch[4] = {0, 0, 0, 0};
              for (const Counted& c : counted) {
                // Images fade into each other towards their borders: weights 0.6 and 0.2 give
                // shares 0.75 and 0.25, so channel values 200 and 100 become 175.
                const double share = c.w / total;
                ch[0] += share * c.p.b;
                ch[1] += share * c.p.g;
                ch[2] += share * c.p.r;
                ch[3] += share * c.p.a;
              }
              v = pixel_argb8{static_cast<uint8_t>(ch[0]), static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[2]),
                              static_cast<uint8_t>(ch[3])};
            } else {
              // Without blending the order of the batch decides: a later entry covers an earlier
              // one.
              v = counted.back().p;
            }
          }
          subs[size_t(k) * n + l] = v;
        }
      if (!complete) break;
      if (n == 1) {
        out->SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), subs[0]);
      } else {
        // The order here is alpha, red, green, blue, as the SetPixel call below takes them,
        // whereas the blend above follows the member order of pixel_argb8.
        double ch[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < subs.size(); ++i) {
          ch[0] += g[i] * subs[i].a;
          ch[1] += g[i] * subs[i].r;
          ch[2] += g[i] * subs[i].g;
          ch[3] += g[i] * subs[i].b;
        }
        out->SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>(ch[0]),
                      static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[2]), static_cast<uint8_t>(ch[3]));
      }
    }
    // Thousandths of the columns done. The 64-bit factor keeps wide images from overflowing.
    m_Progress = static_cast<uint32_t>((x + 1) * 1000ull / Wo);
  }
  --m_Busy;
  return true;
}

bool PictureTransform::PlaneToSphere(double azimuthFrom, double azimuthTo, double elevationFrom, double elevationTo,
                                     double step, PlaneToSphere_Batch* batch, uint32_t count) {
  m_ErrorSum = 0;
  m_ErrorCount = 0;
  // The limits start the wrong way round, the minimum at the upper end and the maximum at the
  // lower, so that the samples can narrow them down. If no overlap is found they stay reversed.
  m_MinAzimuth = azimuthTo;
  m_MaxAzimuth = azimuthFrom;
  m_MaxElevation = elevationFrom;
  m_MinElevation = elevationTo;
  if (count == 0 || !batch) return false;
  // A step that is not positive gives no grid; grids beyond 32-bit counts are refused too.
  if (!(step > 0) || !std::isfinite(step)) return false;
  // Partial cells are cut off, and SubPosition then stretches the rest over the whole window: a
  // range of 1.0 with a step of 0.3 gives 3 cells of one third each.
  const double cellsHd = std::trunc((azimuthTo - azimuthFrom) / step);
  const double cellsVd = std::trunc((elevationTo - elevationFrom) / step);
  // Written as a negated range so that NaN is refused too. Zero cells pass and simply leave the
  // loops without work.
  if (!(cellsHd >= 0 && cellsHd < 2147483648.0) || !(cellsVd >= 0 && cellsVd < 2147483648.0)) return false;
  for (uint32_t e = 0; e < count; ++e)
    if (!UsableEntry(batch[e])) return false;
  const uint32_t cellsH = static_cast<uint32_t>(cellsHd), cellsV = static_cast<uint32_t>(cellsVd);
  ++m_Busy;
  std::vector<duduvur::plane> planes(count);
  for (uint32_t e = 0; e < count; ++e) {
    const PlaneToSphere_Batch& b = batch[e];
    if (!b.image) continue;
    planes[e] = ImagePlane(b.direction, b.hfov, b.vfov, b.image->GetWidth(), b.image->GetHeight());
    planes[e].rotate(b.rotate1, b.rotate2, b.rotate3);
  }
  const int n = m_Supersampling > 1 ? m_Supersampling : 1;
  const size_t subCount = size_t(n) * n;
  const std::vector<double> g = SubsampleWeights(n);
  m_Progress = 0;
  // Tells for the current cell which entries have seen all sub-samples so far; the others are left
  // out of the error sum.
  std::vector<bool> valid(count);
  // The samples of an entry lie together, starting at e * subCount, so that `combine` can take a
  // pointer to its block.
  std::vector<pixel_argb8> samples(count * subCount), means(subCount);
  for (uint32_t i = 0; i < cellsH && !m_Abort; ++i) {
    for (uint32_t w = 0; w < cellsV && !m_Abort; ++w) {
      std::fill(valid.begin(), valid.end(), true);
      bool abandoned = false;
      for (int j = 0; j < n && !abandoned; ++j)
        for (int k = 0; k < n; ++k) {
          if (m_Abort) {
            abandoned = true;
            break;
          }
          const double az = SubPosition(azimuthFrom, azimuthTo, cellsH, i, j, n);
          const double el = SubPosition(elevationFrom, elevationTo, cellsV, w, k, n);
          const duduvur::vector3d ray(duduvur::polarvector3d(az, el, 1));
          const size_t sub = size_t(j) * n + k;
          int counted = 0;
          double sum[4] = {0, 0, 0, 0};
          for (uint32_t e = 0; e < count; ++e) {
            duduvur::vector uv;
            pixel_argb8 s{0, 0, 0, 0};
            if (!batch[e].image || !SampleEntry(batch[e], planes[e], ray, uv, s)) {
              valid[e] = false;
              continue;
            }
            samples[e * subCount + sub] = s;
            if (s.a == 0) continue;
            ++counted;
            if (EdgeWeight(batch[e], uv, true) > 0) {
              sum[0] += s.b;
              sum[1] += s.g;
              sum[2] += s.r;
              sum[3] += s.a;
            }
          }
          // An error needs at least two images to compare. One sub-sample without such an overlap
          // drops the whole cell.
          if (counted < 2) {
            abandoned = true;
            break;
          }
          means[sub] = pixel_argb8{static_cast<uint8_t>(sum[0] / counted), static_cast<uint8_t>(sum[1] / counted),
                                   static_cast<uint8_t>(sum[2] / counted), static_cast<uint8_t>(sum[3] / counted)};
          // Reached only by rays that at least two entries see, so the limits close around the
          // overlap.
          if (az < m_MinAzimuth) m_MinAzimuth = az;
          if (az > m_MaxAzimuth) m_MaxAzimuth = az;
          if (el < m_MinElevation) m_MinElevation = el;
          if (el > m_MaxElevation) m_MaxElevation = el;
        }
      if (abandoned) continue;
      // One sample per valid entry and one mean, combined over the sub-samples.
      auto combine = [&](const pixel_argb8* subs) {
        // With a single sub-sample there is nothing to weigh and the pixel is passed through as it
        // is.
        if (n == 1) return subs[0];
        double ch[3] = {0, 0, 0};
        for (size_t s = 0; s < subCount; ++s) {
          ch[0] += g[s] * subs[s].r;
          ch[1] += g[s] * subs[s].g;
          ch[2] += g[s] * subs[s].b;
        }
        return pixel_argb8{static_cast<uint8_t>(ch[2]), static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[0]), 255};
      };
      const pixel_argb8 mean = combine(means.data());
      for (uint32_t e = 0; e < count; ++e) {
        if (!valid[e]) continue;
        const pixel_argb8 s = combine(&samples[e * subCount]);
        // The mean difference of the three colour channels, cut towards zero. A mean of (100, 100,
        // 100) against a sample of (90, 100, 95) gives (300 - 285) / 3 = 5 and adds 25 to the sum.
        const int64_t d = ((int64_t{mean.r} + mean.g + mean.b) - (int64_t{s.r} + s.g + s.b)) / 3;
        m_ErrorSum += d * d;
        // Counted per entry and cell, so m_ErrorSum divided by m_ErrorCount is the mean square
        // error, provided the count is not 0.
        ++m_ErrorCount;
      }
    }
    m_Progress = static_cast<uint32_t>((i + 1) * 1000ull / cellsH);
  }
  --m_Busy;
  return true;
}

// --- Threads -----------------------------------------------------------------------------

PictureTransformHelperThread::PictureTransformHelperThread() : m_Transform(nullptr) {}

// The derived classes make the same call in their own destructors, because the thread works with
// their members, which are already gone when this one runs.
PictureTransformHelperThread::~PictureTransformHelperThread() { ExitAsyncProceedLoop(false, true); }

int64_t PictureTransformHelperThread::ProceedLoop(bool) {
  PictureTransform* t = m_Transform;
  if (!t) return 0;
  // Run has raised the counter for this job already, so 1 means that the transform is otherwise
  // idle. With a higher value another job is using it, and this one ends without doing its work.
  if (t->m_Busy.load() <= 1) {
    // Clears a stop request left from an earlier job; otherwise the projection loops would end at
    // once.
    t->m_Abort = false;
    Proceed();
  }
  // Pairs with the increment in Run and is reached whether or not the work was done.
  --t->m_Busy;
  return 0;
}

void PictureTransformHelperThread::StopProceedLoop() {
  // The flag belongs to the transform, not to the thread, so it stops whatever projection is
  // running on it. The loops notice it at their next check.
  if (m_Transform) m_Transform->m_Abort = true;
}

PictureTransformPlaneToSphereThread::PictureTransformPlaneToSphereThread()
    : m_Out(nullptr), m_AzimuthFrom(0), m_AzimuthTo(0), m_ElevationFrom(0), m_ElevationTo(0), m_Batch(nullptr),
      m_Count(0), m_Blend(false), m_Result(false) {}

PictureTransformPlaneToSphereThread::~PictureTransformPlaneToSphereThread() { ExitAsyncProceedLoop(false, true); }

void PictureTransformPlaneToSphereThread::Run(RasterImage* out, double azimuthFrom, double azimuthTo,
                                              double elevationFrom, double elevationTo, PlaneToSphere_Batch* batch,
                                              uint32_t count, PictureTransform* transform, bool blend) {
  // While a thread exists it may be reading the fields below, so a second start is ignored.
  if (!transform || m_hThread.load() || m_ThreadId.load()) return;
  m_Transform = transform;
  m_Out = out;
  m_AzimuthFrom = azimuthFrom;
  // A window that crosses azimuth 0 gets its end moved one turn on: from 350 to 10 degrees becomes
  // 350 to 370, and the range runs forwards.
  m_AzimuthTo = azimuthFrom > azimuthTo ? azimuthTo + 2 * kPi : azimuthTo;
  m_ElevationFrom = elevationFrom;
  m_ElevationTo = elevationTo;
  // The pointers are stored and not copied. The batch, its images and the output have to stay
  // alive until the run has ended.
  m_Batch = batch;
  m_Count = count;
  m_Blend = blend;
  // Raised before the thread starts because ProceedLoop lowers it at its end. If the start fails
  // no loop will do that, so it is lowered here.
  ++transform->m_Busy;
  if (BeginAsyncProceedLoop(false) != 0) --transform->m_Busy;
}

// Runs on the helper thread. ProceedLoop has already made sure that m_Transform is not null.
void PictureTransformPlaneToSphereThread::Proceed() {
  m_Result = m_Transform->PlaneToSphere(m_Out, m_AzimuthFrom, m_AzimuthTo, m_ElevationFrom, m_ElevationTo, m_Batch,
                                        m_Count, m_Blend);
}

PictureTransformPlaneToSphereErrorThread::PictureTransformPlaneToSphereErrorThread()
    : m_AzimuthFrom(0), m_AzimuthTo(0), m_ElevationFrom(0), m_ElevationTo(0), m_Step(0), m_Batch(nullptr),
      m_Count(0), m_Result(false) {}

PictureTransformPlaneToSphereErrorThread::~PictureTransformPlaneToSphereErrorThread() {
  ExitAsyncProceedLoop(false, true);
}

void PictureTransformPlaneToSphereErrorThread::Run(double azimuthFrom, double azimuthTo, double elevationFrom,
                                                   double elevationTo, double step, PlaneToSphere_Batch* batch,
                                                   uint32_t count, PictureTransform* transform) {
  if (!transform || m_hThread.load() || m_ThreadId.load()) return;
  m_Transform = transform;
  m_AzimuthFrom = azimuthFrom;
  // Without the extra turn a window across azimuth 0 would give a negative number of cells, which
  // PlaneToSphere refuses.
  m_AzimuthTo = azimuthFrom > azimuthTo ? azimuthTo + 2 * kPi : azimuthTo;
  m_ElevationFrom = elevationFrom;
  m_ElevationTo = elevationTo;
  m_Step = step;
  m_Batch = batch;
  m_Count = count;
  // Claims the transform in the same way as the projection thread does, so the two kinds of job
  // keep each other out through the one counter.
  ++transform->m_Busy;
  if (BeginAsyncProceedLoop(false) != 0) --transform->m_Busy;
}

void PictureTransformPlaneToSphereErrorThread::Proceed() {
  // The result tells whether the measurement was accepted; the error sum, the count and the limits
  // of the overlap are left in the transform.
  m_Result = m_Transform->PlaneToSphere(m_AzimuthFrom, m_AzimuthTo, m_ElevationFrom, m_ElevationTo, m_Step, m_Batch,
                                        m_Count);
}
