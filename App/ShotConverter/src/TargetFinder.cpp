// "-target" and its search: FindTarget, GrowRegions, RefineCircleCentre.
#include "ShotConverter/TargetFinder.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "BlockStoreMT/DynamicQueue.h"
#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"

namespace {

// Labels of the region map.
enum : uint8_t { kFree = 0, kGrowing = 1, kEdge = 2, kDone = 3, kTouching = 4 };

// The pattern search makes at most this many moves in all. From a region's centroid a round
// edge needs a few dozen; an edge that fits no circle (a straight one) would pull the centre
// away for ever.
constexpr int kMaxRefineMoves = 10000;

struct Candidate {
  double cx = 0, cy = 0;  // coordinate sums while growing, the centroid after
  uint32_t count = 0;
  double mean = 0;        // grey sum while growing, the mean after
  double variance = 0;
  double ratio = 0;
  double minE2 = -1, maxE2 = -1;  // squared edge distances, -1 while none measured
};

// The eight neighbours in the order of the search: left column, middle column, right column.
constexpr int kDx[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr bool kDiagonal[8] = {true, false, true, false, false, true, false, true};

// A first-in first-out queue of points, each as two 4-byte values, x then y.
class PointQueue {
 public:
  bool Push(uint32_t x, uint32_t y) {
    const uint32_t p[2] = {x, y};
    if (!m_Queue.Push(p, sizeof p)) m_Failed = true;
    return !m_Failed;
  }
  bool Pop(uint32_t& x, uint32_t& y) {
    uint32_t p[2];
    if (!m_Queue.Pop(p, sizeof p)) return false;
    x = p[0];
    y = p[1];
    return true;
  }
  int64_t Count() const { return m_Queue.GetLength() / 8; }
  bool Failed() const { return m_Failed; }

 private:
  DynamicQueue m_Queue;
  bool m_Failed = false;
};

struct Range {
  int lo, hi;  // C, D
  double c, cd;
};

Range GreyRange(const unsigned char* grey, size_t pixels) {
  int lo = 255, hi = 0;
  for (size_t i = 0; i < pixels; ++i) {
    if (grey[i] < lo) lo = grey[i];
    if (grey[i] > hi) hi = grey[i];
  }
  const double c = (hi - lo) / 5.0;
  return {lo, hi, c, 1.4142 * c};
}

// A threshold below a running mean: 0 when negative, else truncated.
int Threshold(double value) { return value < 0 ? 0 : int(value); }

// Grows the region of the pixel at the head of `queue` (already labelled kGrowing): its
// pixels are labelled kGrowing, darker neighbours `edge`, finished regions it touches
// kTouching (when touching is not 0). Sums go into the candidate; edge points into edges.
bool Grow(const unsigned char* grey, uint32_t W, uint32_t H, std::vector<uint8_t>& labels,
          const Range& range, PointQueue& queue, Candidate& cand, PointQueue* edges, bool markTouching) {
  uint32_t x, y;
  while (queue.Pop(x, y)) {
    const size_t at = size_t(y) * W + x;
    cand.cx += x;
    cand.cy += y;
    cand.mean += grey[at];
    ++cand.count;
    const double mean = cand.mean / cand.count;
    const int t = Threshold(mean - range.c), td = Threshold(mean - range.cd);
    for (int k = 0; k < 8; ++k) {
      const int64_t nx = int64_t(x) + kDx[k], ny = int64_t(y) + kDy[k];
      if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
      const size_t n = size_t(ny) * W + size_t(nx);
      uint8_t& label = labels[n];
      if (label == kFree) {
        if (grey[n] < (kDiagonal[k] ? td : t)) {
          label = kEdge;
          if (edges && !edges->Push(uint32_t(nx), uint32_t(ny))) return false;
        } else {
          label = kGrowing;
          if (!queue.Push(uint32_t(nx), uint32_t(ny))) return false;
        }
      } else if (label == kDone && markTouching) {
        label = kTouching;
      }
    }
  }
  return !queue.Failed();
}

// The second pass over a grown region: its grey variance and its smallest and largest edge
// distances; edge pixels become free again, touched ones finished again.
bool Measure(const unsigned char* grey, uint32_t W, uint32_t H, std::vector<uint8_t>& labels,
             uint32_t sx, uint32_t sy, Candidate& cand) {
  PointQueue queue;
  labels[size_t(sy) * W + sx] = kDone;
  if (!queue.Push(sx, sy)) return false;
  double sum = 0;
  uint32_t x, y;
  while (queue.Pop(x, y)) {
    const double d = grey[size_t(y) * W + x] - cand.mean;
    sum += d * d;
    for (int k = 0; k < 8; ++k) {
      const int64_t nx = int64_t(x) + kDx[k], ny = int64_t(y) + kDy[k];
      if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
      uint8_t& label = labels[size_t(ny) * W + size_t(nx)];
      if (label == kGrowing) {
        label = kDone;
        if (!queue.Push(uint32_t(nx), uint32_t(ny))) return false;
      } else if (label == kEdge || label == kTouching) {
        const double ex = nx - cand.cx, ey = ny - cand.cy;
        const double e2 = ex * ex + ey * ey;
        if (cand.minE2 < 0 || e2 < cand.minE2) cand.minE2 = e2;
        if (cand.maxE2 < 0 || e2 > cand.maxE2) cand.maxE2 = e2;
        label = label == kEdge ? kFree : kDone;
      }
    }
  }
  // One pixel has no spread and a region without edge no ratio: neither qualifies.
  cand.variance = cand.count > 1 ? sum / (cand.count - 1) : NAN;
  cand.ratio = cand.minE2 > 0 ? std::sqrt(cand.maxE2) / std::sqrt(cand.minE2)
                              : (cand.minE2 == 0 ? INFINITY : NAN);
  return true;
}

}  // namespace

bool RefineCircleCentre(const int* xs, const int* ys, uint32_t count, double* x, double* y,
                        double step) {
  if (!xs || !ys || count == 0 || !x || !y) return false;
  double spread[3][3];
  std::vector<double> d(count);
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) {
      const double cx = *x + j * step, cy = *y + i * step;
      double mean = 0;
      for (uint32_t k = 0; k < count; ++k) {
        const double dx = xs[k] - cx, dy = ys[k] - cy;
        d[k] = std::sqrt(dx * dx + dy * dy);
        mean += d[k];
      }
      mean /= count;
      double s = 0;
      for (uint32_t k = 0; k < count; ++k) s += (d[k] - mean) * (d[k] - mean);
      spread[i + 1][j + 1] = s;
    }
  int bi = 0, bj = 0;
  double best = spread[1][1];
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      if (spread[i + 1][j + 1] < best) {
        best = spread[i + 1][j + 1];
        bi = i;
        bj = j;
      }
  if (bi == 0 && bj == 0) return false;
  *x += bj * step;
  *y += bi * step;
  return true;
}

bool GrowRegions(const unsigned char* grey, uint32_t width, uint32_t height, double* x, double* y) {
  if (!grey || !x || !y || width == 0 || height == 0) return false;
  const size_t pixels = size_t(width) * height;
  const double fx = std::floor(*x + 0.5), fy = std::floor(*y + 0.5);
  if (!(fx >= 0 && fy >= 0 && fx < width && fy < height)) return false;
  const uint32_t sx = uint32_t(fx), sy = uint32_t(fy);
  std::vector<int> xs, ys;
  try {
    std::vector<uint8_t> labels(pixels, kFree);
    const Range range = GreyRange(grey, pixels);
    PointQueue queue, edges;
    labels[size_t(sy) * width + sx] = kGrowing;
    if (!queue.Push(sx, sy)) return false;
    Candidate cand;
    if (!Grow(grey, width, height, labels, range, queue, cand, &edges, false)) return false;
    const int64_t n = edges.Count();
    if (n == 0) return false;
    xs.resize(size_t(n));
    ys.resize(size_t(n));
    uint32_t ex, ey;
    for (int64_t k = 0; k < n && edges.Pop(ex, ey); ++k) {
      xs[size_t(k)] = int(ex);
      ys[size_t(k)] = int(ey);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  int moves = 0;
  for (double step = 4; step >= 0.01 && moves < kMaxRefineMoves; step /= 2)
    while (moves < kMaxRefineMoves && RefineCircleCentre(xs.data(), ys.data(), uint32_t(xs.size()), x, y, step))
      ++moves;
  return true;
}

bool FindTarget(const unsigned char* grey, uint32_t width, uint32_t height, double* x, double* y) {
  *x = *y = -1;
  if (!grey || width == 0 || height == 0) {
    SayAlways("%d Objects found\n", 0);
    return false;
  }
  const size_t pixels = size_t(width) * height;
  std::vector<Candidate> candidates;
  try {
    if (pixels > UINT32_MAX) throw std::bad_alloc();  // pixel indices are 32-bit
    const Range range = GreyRange(grey, pixels);
    std::vector<uint8_t> labels(pixels, kFree);
    // The pixels of every grey level in scan order (rows, then columns), so each level is
    // visited as a scan of the whole image would, without scanning it once per level.
    std::vector<uint32_t> first(257, 0);
    for (size_t i = 0; i < pixels; ++i) ++first[grey[i] + 1];
    for (int g = 0; g < 256; ++g) first[g + 1] += first[g];
    std::vector<uint32_t> byLevel(pixels);
    {
      std::vector<uint32_t> next(first.begin(), first.end() - 1);
      for (size_t i = 0; i < pixels; ++i) byLevel[next[grey[i]]++] = uint32_t(i);
    }
    uint64_t assigned = 0;
    for (int g = range.hi; g >= range.lo; --g) {
      for (uint32_t k = first[g]; k < first[g + 1]; ++k) {
        const uint32_t at = byLevel[k];
        if (labels[at] != kFree) continue;
        const uint32_t sx = at % width, sy = at / width;
        Candidate cand;
        PointQueue queue;
        labels[at] = kGrowing;
        if (!queue.Push(sx, sy) || !Grow(grey, width, height, labels, range, queue, cand, nullptr, true))
          throw std::bad_alloc();
        cand.cx /= cand.count;
        cand.cy /= cand.count;
        cand.mean /= cand.count;
        if (!Measure(grey, width, height, labels, sx, sy, cand)) throw std::bad_alloc();
        assigned += cand.count;
        candidates.push_back(cand);
      }
      if (assigned == pixels) break;
    }
  } catch (const std::bad_alloc&) {
    ReportError("Out of memory while searching the target in %u x %u pixels.", unsigned(width), unsigned(height));
    return false;
  }
  SayAlways("%d Objects found\n", int(candidates.size()));

  bool found = false;
  const Candidate* chosen = nullptr;
  double best = 1000000;
  const Range range = GreyRange(grey, pixels);
  const uint64_t largest = uint64_t(pixels) / 100;
  const int brightest = range.lo + (range.hi - range.lo) / 2;
  for (const Candidate& cand : candidates) {
    if (cand.count > 10 && cand.count < largest && cand.mean > brightest && cand.ratio < 1.7 &&
        cand.variance < best) {
      *x = cand.cx;
      *y = cand.cy;
      GrowRegions(grey, width, height, x, y);
      best = cand.variance;
      chosen = &cand;
      found = true;
    }
  }
  if (found)
    SayAlways("x%lf, y%lf, a%lf, n%lf, c%lf\n", *x, *y, chosen->mean, chosen->variance, chosen->ratio);
  return found;
}

bool CmdTarget(wchar_t** arguments, int count) {
  wchar_t* input = GetOptionValue(L"-i", arguments, count);
  wchar_t* results = GetOptionValue(L"-o", arguments, count);
  const int orientation = ParseOrientation(arguments, count);
  ApplyPositionalPaths(L"-target", arguments, count, input, nullptr);
  if (!input) {
    ReportError("-target needs a picture: -target -i <picture> [-o <results file>].");
    return false;
  }
  StripQuotes(input);
  if (results) StripQuotes(results);
  Say("Input  File: %s\n", Utf8(input).c_str());
  Say("Output  File: %s\n", Utf8(results).c_str());
  // The results are appended: never to the picture itself.
  if (OutputIsAnInput(results, {input})) return false;
  std::string why;
  ImagePtr source(LoadPreviewChain(input, &why));
  if (!source) {
    ReportError("Could not read %s: %s.", Utf8(input).c_str(), why.c_str());
    return false;
  }

  const uint32_t W = source->GetWidth(), H = source->GetHeight();
  ImagePtr grey(new_RasterImage());
  if (!grey || grey->Create(W, H, Colormodel::GREY8) != RasterImageResult::Ok ||
      !source->StretchBlt(*grey, 0, int32_t(W) - 1, int32_t(H) - 1, 0, 0, int32_t(W) - 1,
                          int32_t(H) - 1, 0, 0, 0.0) ||
      !grey->m_Pixels.UnSwap()) {
    ReportError("Out of memory: no grey copy of %u x %u pixels of %s.", unsigned(W), unsigned(H), Utf8(input).c_str());
    return false;
  }
  double x = -1, y = -1;
  bool found = false;
  if (grey->m_Pixels.EnterAccess()) {
    found = FindTarget(grey->m_Pixels.m_pData, W, H, &x, &y);
    grey->m_Pixels.LeaveAccess();
  }
  source->Empty();
  source.reset();

  const double xn = x / (W - 1), yn = y / (H - 1);
  double X = xn, Y = yn;
  if (orientation == 1) {
    X = yn;
    Y = 1 - xn;
  } else if (orientation == 2) {
    X = 1 - xn;
    Y = 1 - yn;
  } else if (orientation == 3) {
    X = 1 - yn;
    Y = xn;
  }
  SayAlways("x %lf, y %lf\n", X, Y);
  if (results) {
    FILE* file = platform::OpenFile(std::wstring_view(results), "a+");
    bool written = false;
    if (file) {
      const std::string text = found ? platform::Format("%.20lf\n%.20lf\n", X, Y) : std::string("-1\n-1\n");
      written = std::fputs(text.c_str(), file) >= 0;
      written = std::fclose(file) == 0 && written;
    }
    if (!written) ReportWriteFailure(results);
  }
  return true;
}
