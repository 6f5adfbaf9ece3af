// Segment-test corners: the circle and ring tests over 21 thresholds, the score and the
// suppression of weaker neighbours.
#include "SegmentTest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "KeypointModule/PictureProcessFAST.h"
#include "RasterImage/RasterImage.h"

namespace keypoint {

Arc RingArc(const int8_t* c, int32_t N, int32_t shortest) {
  Arc arc;
  bool bright = false, dark = false;
  for (int32_t i = 0; i < N; ++i) {
    bright |= c[i] > 0;
    dark |= c[i] < 0;
  }
  if (bright && dark) {
    // The longest arc is the widest pair of equal ends with no opposite class between them;
    // the search from N - 1 down finds it first.
    int32_t longest = 0;
    for (int32_t s = 0; s < N; ++s) {
      if (c[s] == 0) continue;
      for (int32_t k = 1; k < N - 1; ++k) {
        const int8_t v = c[(s + k) % N];
        if (v == -c[s]) break;
        if (v == c[s]) longest = std::max(longest, k + 1);
      }
    }
    if (longest < shortest) return arc;
    auto isArc = [&](int32_t s, int8_t sign) {
      if (c[s] != sign || c[(s + longest - 1) % N] != sign) return false;
      for (int32_t k = 1; k < longest - 1; ++k)
        if (c[(s + k) % N] == -sign) return false;
      return true;
    };
    for (int32_t s = 0; s < N; ++s)
      for (int8_t sign : {int8_t(-1), int8_t(1)})
        if (isArc(s, sign)) {
          arc.length = longest;
          arc.sign = sign;
          arc.direction = (s + longest / 2) % N;
          return arc;
        }
    return arc;
  }
  // One class of +1 and -1 (or neither): the longest run of equal classes.
  int8_t runClass = c[0], bestClass = c[0];
  int32_t runStart = 0, bestLength = 1, bestStart = 0;
  for (int32_t k = 1; k < 2 * N; ++k) {
    const int8_t v = c[k % N];
    if (v != runClass) {
      if (k - runStart > bestLength) {
        bestLength = k - runStart;
        bestClass = runClass;
        bestStart = runStart;
      }
      runClass = v;
      runStart = k;
    }
    if (k - runStart == N) {
      bestLength = N;
      bestClass = runClass;
      bestStart = runStart;
      break;
    }
  }
  if (bestClass == 0) return arc;
  arc.length = bestLength;
  arc.sign = bestClass;
  arc.direction = (bestStart + bestLength / 2) % N;
  return arc;
}

}  // namespace keypoint

namespace {

using keypoint::Arc;
using keypoint::RingArc;

constexpr int kCircle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},   {1, 3},
                                {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};
constexpr int kRing[12][2] = {{0, -2}, {1, -2}, {2, -1}, {2, 0},  {2, 1},   {1, 2},
                              {0, 2},  {-1, 2}, {-2, 1}, {-2, 0}, {-2, -1}, {-1, -2}};

// Classes of samples against centre p at threshold T (64-bit: thresholds may be anything).
void Classify(const int32_t* v, int32_t n, int32_t p, int64_t T, int8_t* out) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = int64_t{v[i]} >= p + T ? 1 : int64_t{v[i]} <= p - T ? -1 : 0;
}

// One accepted corner while the search runs (the key is made when the list is filled).
struct Corner {
  int32_t x, y;
  uint8_t mean, direction, arc;
  int8_t sign;
  int32_t score;
  bool valid;
};

int32_t Saturate32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The hot loops of the search, in bytes so that they run on wide vectors (built also for
// processors with AVX2; ThreadSanitizer cannot run the run-time choice while the module
// loads, so that build has one version).
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define KEYPOINT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KEYPOINT_VECTOR_CLONES
#endif

// bright[i] += 1 where ring[i] - centre[i] > limit, dark[i] += 1 where centre[i] - ring[i] > limit.
KEYPOINT_VECTOR_CLONES
void CountOff(const uint8_t* __restrict ring, const uint8_t* __restrict centre, uint8_t limit,
              uint8_t* __restrict bright, uint8_t* __restrict dark, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t a = ring[i], c = centre[i];
    const uint8_t up = uint8_t(a > c ? a - c : 0), down = uint8_t(c > a ? c - a : 0);
    bright[i] = uint8_t(bright[i] + (up > limit ? 1 : 0));
    dark[i] = uint8_t(dark[i] + (down > limit ? 1 : 0));
  }
}

// hit[i] = 1 where the counts of one threshold allow a circle arc of at least `arc` (>= 1):
// with both classes an arc (9 or longer) needs two ends of one class; with one class a run of
// `arc` positions of it.
KEYPOINT_VECTOR_CLONES
void MayHaveArc(const uint8_t* __restrict bright, const uint8_t* __restrict dark, uint8_t arc,
                uint8_t* __restrict hit, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bright[i], d = dark[i];
    const bool mixed = (b != 0) & (d != 0) & ((b > 1) | (d > 1));
    const bool single = ((d == 0) & (b >= arc)) | ((b == 0) & (d >= arc));
    hit[i] = uint8_t(mixed | single);
  }
}

}  // namespace

bool PictureProcessFAST::SearchCandidates(RasterImage* image, IFList& features, int32_t arcLength,
                                          int32_t sensitivity, int32_t radius) {
  if (!image) return false;
  const int32_t W = int32_t(image->GetWidth()), H = int32_t(image->GetHeight());
  if (W < kSide || H < kSide) return false;
  const int64_t t = sensitivity, A = arcLength;
  const int64_t ringShortest = (3 * A) / 4;  // truncated toward zero
  const int64_t d = std::min<int64_t>(std::llabs(int64_t{radius}), H);

  // Seven rows around the current one (every candidate row has them inside the image).
  std::vector<uint8_t> rows(7 * static_cast<size_t>(W));
  auto row = [&](int32_t y) { return rows.data() + static_cast<size_t>(((y % 7) + 7) % 7) * W; };
  const int32_t first = 20, lastRow = H - 21, lastColumn = W - 21;
  for (int32_t y = first - 3; y < first + 3; ++y) image->GetHLine(row(y), 0, W - 1, y);

  // The pass at the largest threshold, t + 20, must already give an arc of at least A; the
  // counts of brighter and darker positions at that threshold rule most pixels out at once.
  const int64_t tMax = t + 20;
  const bool screen = A >= 1 && tMax >= 1;
  const auto arcNeed = uint8_t(std::min<int64_t>(A, 17));
  const size_t span = static_cast<size_t>(lastColumn - first + 1);
  std::vector<uint8_t> bright(span), dark(span), hit(span);
  std::vector<int32_t> columns;
  columns.reserve(span);
  std::vector<Corner> corners;
  std::vector<size_t> rowStart(static_cast<size_t>(H) + 1, 0);
  int32_t circle[16], ring[12];
  int8_t classes[16];
  for (int32_t y = first; y <= lastRow; ++y) {
    image->GetHLine(row(y + 3), 0, W - 1, y + 3);
    rowStart[static_cast<size_t>(y)] = corners.size();
    const uint8_t* centre = row(y);
    columns.clear();
    if (!screen) {
      for (int32_t x = first; x <= lastColumn; ++x) columns.push_back(x);
    } else if (tMax <= 255) {
      std::fill(bright.begin(), bright.end(), uint8_t{0});
      std::fill(dark.begin(), dark.end(), uint8_t{0});
      for (const auto& o : kCircle)
        CountOff(row(y + o[1]) + o[0] + first, centre + first, uint8_t(tMax - 1), bright.data(), dark.data(), span);
      MayHaveArc(bright.data(), dark.data(), arcNeed, hit.data(), span);
      // Eight columns at a time past the many that cannot hold a corner.
      size_t i = 0;
      for (; i + 8 <= span; i += 8) {
        uint64_t word;
        std::memcpy(&word, hit.data() + i, 8);
        if (word == 0) continue;
        for (size_t k = i; k < i + 8; ++k)
          if (hit[k]) columns.push_back(first + int32_t(k));
      }
      for (; i < span; ++i)
        if (hit[i]) columns.push_back(first + int32_t(i));
    }
    for (const int32_t x : columns) {
      const int32_t p = centre[x];
      for (int32_t k = 0; k < 16; ++k) circle[k] = row(y + kCircle[k][1])[x + kCircle[k][0]];
      for (int32_t k = 0; k < 12; ++k) ring[k] = row(y + kRing[k][1])[x + kRing[k][0]];
      // Every threshold t .. t + 20 must give a circle arc in [A, 15) and a ring arc in
      // [3A/4, 12); the strictest and the loosest thresholds are tried first.
      bool pass = true;
      Arc last;
      for (int32_t step = 0; step < 21 && pass; ++step) {
        const int64_t T = t + (step == 0 ? 20 : step == 1 ? 0 : step - 1);
        Classify(circle, 16, p, T, classes);
        const Arc a = RingArc(classes, 16, 9);
        if (a.length < A || a.length >= 15) pass = false;
        if (step == 0) last = a;
      }
      for (int32_t step = 0; step < 21 && pass; ++step) {
        const int64_t T = t + (step == 0 ? 20 : step == 1 ? 0 : step - 1);
        Classify(ring, 12, p, T, classes);
        const Arc a = RingArc(classes, 12, 7);
        if (a.length < ringShortest || a.length >= 12) pass = false;
      }
      if (!pass) continue;
      // Score from the classes of the last pass (t + 20), measured beyond t.
      Classify(circle, 16, p, tMax, classes);
      int64_t brighter = 0, darker = 0;
      for (int32_t k = 0; k < 16; ++k) {
        if (classes[k] > 0) brighter += circle[k] - p - t;
        if (classes[k] < 0) darker += p - circle[k] - t;
      }
      const int32_t score = Saturate32(std::max<int64_t>({0, brighter, darker}));
      // Suppression: valid corners within d, oldest first (rows y - d .. y, each by x).
      bool rejected = false;
      for (int64_t yy = std::max<int64_t>(first, y - d); yy <= y && !rejected; ++yy) {
        const size_t begin = rowStart[static_cast<size_t>(yy)];
        const size_t end = yy == y ? corners.size() : rowStart[static_cast<size_t>(yy + 1)];
        auto it = std::lower_bound(corners.begin() + std::ptrdiff_t(begin), corners.begin() + std::ptrdiff_t(end),
                                   int64_t{x} - d, [](const Corner& c, int64_t v) { return c.x < v; });
        for (; it != corners.begin() + std::ptrdiff_t(end) && it->x <= int64_t{x} + d; ++it) {
          if (!it->valid) continue;
          const int64_t dx = int64_t{it->x} - x, dy = int64_t{it->y} - y;
          if (dx * dx + dy * dy > d * d) continue;
          if (it->score > score) {
            rejected = true;
            break;
          }
          it->valid = false;
        }
      }
      if (rejected) continue;
      corners.push_back(Corner{x, y, uint8_t(p), uint8_t(last.direction), uint8_t(last.length), int8_t(last.sign),
                               score, true});
    }
  }

  std::unique_ptr<_key> key(new _key);
  IFFeature feature;
  for (const Corner& c : corners) {
    if (!c.valid) continue;
    std::memset(key.get(), 0, sizeof(_key));
    key->type = 0;
    key->mean = c.mean;
    key->sign = c.sign;
    key->direction = c.direction;
    key->arc = c.arc;
    key->score = c.score;
    key->valid = 1;
    key->side = kSide;
    feature.x = c.x;
    feature.y = c.y;
    feature.SetKey(key.get(), int32_t(sizeof(_key)));
    features.Add(&feature);
  }
  return true;
}
