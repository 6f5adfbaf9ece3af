// Area detection by region growing, and its helper threads.
#include "ImageGraph/PictureDetect.h"

#include <cmath>
#include <new>
#include <vector>

#include "RasterImage/RasterImage.h"

// Grows a region from a seed pixel over neighbours whose colour lies in a window that moves with
// the colours gathered so far, and returns the mean position of its pixels. FindAreaMiddlepoint
// can be called directly or through a helper thread: Run stores the arguments and starts the
// thread, whose ProceedLoop calls Proceed. The helpers of one PictureDetect share its m_Abort,
// which ends a search early, and its m_Busy, which counts requested runs.
PictureDetect::PictureDetect() : m_Abort(false), m_Busy(0) {}

PictureDetect::PictureDetect(const PictureDetect& other) : m_Abort(other.m_Abort.load()), m_Busy(other.m_Busy.load()) {}

PictureDetect& PictureDetect::operator=(const PictureDetect& other) {
  m_Abort = other.m_Abort.load();
  m_Busy = other.m_Busy.load();
  return *this;
}

PictureDetect::~PictureDetect() = default;

// Returns (-1, -1) for a null image, a seed outside it or a mask that cannot be allocated. In the
// mask 0 is untouched, 1 accepted but not expanded, and 2 expanded. The seed is accepted without a
// colour test, so the final count is at least 1.
duduvur::vector PictureDetect::FindAreaMiddlepoint(RasterImage* image, duduvur::vector seed, double tolerance) {
  const duduvur::vector none(-1.0, -1.0);
  if (!image) return none;
  const int64_t W = image->GetWidth(), H = image->GetHeight();
  // The negated tests also refuse NaN.
  if (!(seed.x >= 0) || !(seed.x < W) || !(seed.y >= 0) || !(seed.y < H)) return none;
  std::vector<uint8_t> mask;
  try {
    mask.assign(static_cast<size_t>(W * H), 0);
  } catch (const std::bad_alloc&) {
    return none;
  }
  auto at = [&](int64_t x, int64_t y) -> uint8_t& { return mask[static_cast<size_t>(y * W + x)]; };
  const int64_t sx = static_cast<int64_t>(seed.x), sy = static_cast<int64_t>(seed.y);
  at(sx, sy) = 1;
  int64_t xmin = sx, xmax = sx, ymin = sy, ymax = sy;
  uint64_t accepted = 1;
  double sum[3] = {0, 0, 0};
  // The tolerance is a fraction of the channel range: 0.1 allows 25.5 either way.
  const double D = tolerance * 255.0;
  bool changed = true;
  // Passes over the bounding box repeat until one accepts no new pixel. The box may grow during a
  // pass, and the loop conditions follow it.
  while (changed) {
    changed = false;
    const int64_t mx = (xmin + xmax) / 2;
    for (int64_t j = 0; j <= xmax - xmin + 2; ++j) {
      // Visits columns from the middle outwards: with mx = 10 the order is 10, 10, 9, 11, 8. The
      // repeated middle does no harm, since expanded pixels are skipped. Rows follow the same
      // pattern.
      const int64_t c = (j & 1) ? mx + j / 2 : mx - j / 2;
      if (c < 0 || c >= W) continue;
      const int64_t my = (ymin + ymax) / 2;
      for (int64_t k = 0; k <= ymax - ymin + 2; ++k) {
        const int64_t r = (k & 1) ? my + k / 2 : my - k / 2;
        if (r < 0 || r >= H || at(c, r) != 1) continue;
        // Expand (c, r): its colour joins the sums, then its neighbours are tested against
        // the window around the mean.
        const pixel_argb8 p = image->GetPixelARGB8(static_cast<int32_t>(c), static_cast<int32_t>(r));
        sum[0] += p.r;
        sum[1] += p.g;
        sum[2] += p.b;
        double low[3], high[3];
        for (int ch = 0; ch < 3; ++ch) {
          const double m = sum[ch] / static_cast<double>(accepted);
          // The window is cut to whole values within 0 to 255: a mean of 100.6 with D = 25.5 gives
          // 75 to 126.
          low[ch] = m - D < 0 ? 0 : std::trunc(m - D);
          high[ch] = m + D > 255 ? 255 : std::trunc(m + D);
        }
        static const int kDx[8] = {1, 0, -1, 0, -1, 1, -1, 1}, kDy[8] = {0, 1, 0, -1, -1, -1, 1, 1};
        for (int n = 0; n < 8; ++n) {
          const int64_t x = c + kDx[n], y = r + kDy[n];
          if (x < 0 || x >= W || y < 0 || y >= H || at(x, y) != 0) continue;
          const pixel_argb8 q = image->GetPixelARGB8(static_cast<int32_t>(x), static_cast<int32_t>(y));
          const double v[3] = {double(q.r), double(q.g), double(q.b)};
          bool inside = true;
          for (int ch = 0; ch < 3 && inside; ++ch) inside = v[ch] >= low[ch] && v[ch] <= high[ch];
          if (!inside) continue;
          at(x, y) = 1;
          ++accepted;
          if (x < xmin) xmin = x;
          if (x > xmax) xmax = x;
          if (y < ymin) ymin = y;
          if (y > ymax) ymax = y;
          changed = true;
        }
        at(c, r) = 2;
      }
    }
    // The flag is tested once per pass; the region found so far still yields a point.
    if (m_Abort) break;
  }
  double sumX = 0, sumY = 0;
  uint64_t count = 0;
  for (int64_t y = ymin; y <= ymax; ++y)
    for (int64_t x = xmin; x <= xmax; ++x)
      if (at(x, y) != 0) {
        sumX += static_cast<double>(x);
        sumY += static_cast<double>(y);
        ++count;
      }
  return duduvur::vector(sumX / static_cast<double>(count), sumY / static_cast<double>(count));
}

PictureDetectHelperThread::PictureDetectHelperThread() : m_Owner(nullptr) {}

PictureDetectHelperThread::~PictureDetectHelperThread() {
  ExitAsyncProceedLoop(false, true);
  m_Owner = nullptr;
}

// Run has already counted this request, so a value above 1 means another one is pending or running
// on the same owner, and this one is dropped.
int64_t PictureDetectHelperThread::ProceedLoop(bool) {
  PictureDetect* owner = m_Owner;
  if (!owner) return 0;
  if (owner->m_Busy.load() > 1) {
    --owner->m_Busy;
    return 0;
  }
  owner->m_Abort = false;
  Proceed();
  --owner->m_Busy;
  return 0;
}

void PictureDetectHelperThread::StopProceedLoop() {
  if (m_Owner) m_Owner->m_Abort = true;
}

PictureDetectFindAreaMiddlepointThread::PictureDetectFindAreaMiddlepointThread()
    : m_Image(nullptr), m_Tolerance(0), m_Point(nullptr) {}

PictureDetectFindAreaMiddlepointThread::~PictureDetectFindAreaMiddlepointThread() {
  // Proceed belongs to this class: stop the thread while it still exists.
  ExitAsyncProceedLoop(false, true);
}

// Does nothing while a thread is present or without an owner. The image, point and owner must
// outlive the run, as the thread uses the pointers.
void PictureDetectFindAreaMiddlepointThread::Run(RasterImage* image, duduvur::vector* point, double tolerance,
                                                 PictureDetect* owner) {
  if (m_hThread.load() || m_ThreadId.load()) return;
  m_Owner = owner;
  if (!owner) return;
  m_Tolerance = tolerance;
  m_Image = image;
  m_Point = point;
  // Counted before the start, because the new thread may count it off at once.
  ++owner->m_Busy;
  m_ProceedArg = false;
  m_PriorityMark = 0;
  if (!StartThreadEntry(this)) --owner->m_Busy;  // no thread: nothing will count it off
}

// The point is read as the seed and then overwritten with the result.
void PictureDetectFindAreaMiddlepointThread::Proceed() {
  if (!m_Owner || !m_Point) return;
  *m_Point = m_Owner->FindAreaMiddlepoint(m_Image, *m_Point, m_Tolerance);
}
