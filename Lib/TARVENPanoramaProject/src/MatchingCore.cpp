// Corner matching's inner parts: the buckets of key headers, the patch correlation and the
// connect job.
#include <algorithm>
#include <cmath>

#include "KeyRecord.h"
#include "Matching.h"

namespace tarven_panorama {

namespace {

constexpr uint32_t kOtherKeys = 228939;  // first bucket of keys of family 0
constexpr double kPi = 3.14159265358979323846;

const std::vector<uint8_t>& Mask41() {
  static const std::vector<uint8_t> mask = PatchMask(key::kSide);
  return mask;
}

}  // namespace

int64_t BucketOf(uint8_t b0, uint8_t b1, int8_t b2, uint8_t b3, uint8_t b4) {
  if (b0) {
    if (b2 < -1) return -1;
    return (((int64_t(b1 % 67) * 67 + b4 % 67) * 17 + b3 % 17) * 3) + (b2 + 1) % 3;
  }
  if (b2 < -3) return -1;
  return kOtherKeys + (((int64_t(b1 % 67) * 17 + b4 % 17) * 17 + b3 % 17) * 7) + (b2 + 3) % 7;
}

int64_t BucketOf(const uint8_t* key) {
  return BucketOf(key[key::kFamily], key[key::kMean], int8_t(key[key::kSign]), key[key::kDirection],
                  key[key::kArc]);
}

std::vector<uint8_t> PatchMask(int32_t side) {
  std::vector<uint8_t> mask(side > 0 ? size_t(side) * size_t(side) : 0);
  const double c = (side - 1) / 2.0;
  for (int32_t r = 0; r < side; ++r)
    for (int32_t q = 0; q < side; ++q)
      mask[size_t(r) * side + q] = 2.0 * std::hypot(r - c, q - c) < side - 1 ? 1 : 0;
  return mask;
}

double PatchCorrelation(const uint8_t* T, int32_t nT, const uint8_t* mask, const uint8_t* D, int32_t nD) {
  const int32_t w = std::min(nT, nD) - 4;
  if (w <= 0) return 0.0;
  const int32_t t0 = (nT - w) / 2, d0 = (nD - w) / 2;
  double best = -10.0, second = -10.0;
  for (int32_t i = -2; i <= 2; i += 2)
    for (int32_t j = -2; j <= 2; j += 2) {
      double n = 0, sT = 0, sD = 0, sTT = 0, sDD = 0, sTD = 0;
      for (int32_t r = 0; r < w; ++r) {
        const size_t tRow = size_t(t0 + r) * nT, dRow = size_t(d0 + r + i) * nD;
        for (int32_t c = 0; c < w; ++c) {
          const size_t ti = tRow + size_t(t0 + c);
          const double t = T[ti], d = D[dRow + size_t(d0 + c + j)];
          if (!mask[ti] || t == 0 || d == 0) continue;
          ++n;
          sT += t;
          sD += d;
          sTT += t * t;
          sDD += d * d;
          sTD += t * d;
        }
      }
      if (n < 10) return 0.0;
      const double varT = sTT - sT * sT / n, varD = sDD - sD * sD / n;
      const double den = std::sqrt(varT * varD);
      if (!(den > 0.0)) continue;  // a flat patch at this shift has no correlation
      const double r = (sTD - sT * sD / n) / den;
      if (r > best) {
        second = best;
        best = r;
      } else if (r > second) {
        second = r;
      }
    }
  return best - second >= 0.002 ? best : 0.0;
}

int ConnectCornersJob(void* record) {
  auto* job = static_cast<ConnectJob*>(record);
  if (!job || !job->buckets || !job->points || job->stride == 0) return -1;
  SpherePoint* const* buckets = job->buckets;
  const std::vector<SpherePoint*>& points = *job->points;
  const double limit = 1.0 - std::cos(job->angle_limit * kPi / 90.0);
  const uint8_t* mask = Mask41().data();
  // Each point's links depend on nothing another point's search changes, so the points may be
  // taken in any order.
  for (size_t i = job->first; i < points.size(); i += job->stride) {
    SpherePoint* q = points[i];
    const uint8_t* k = q->key;
    const uint8_t b0 = k[key::kFamily], b1 = k[key::kMean], b4 = k[key::kArc];
    const int8_t b2 = int8_t(k[key::kSign]);
    const int lo4 = b0 ? std::max(b4 - 10, 0) : std::max(b4 - 2, 0);
    const int hi4 = b0 ? std::min(b4 + 10, 255) : std::min(b4 + 2, 15);
    // Each bucket once: the buckets of one point differ in b3 (0..15, taken modulo 17), a4
    // (at most 21 neighbours, modulo 67 or 17) and a1 modulo 67, so of the up to 129 values
    // of a1 only the first 67 reach buckets of their own; a candidate met twice would be
    // linked twice and make the point ambiguous.
    const int lo1 = std::max(b1 - 64, 0), hi1 = std::min({b1 + 64, 255, lo1 + 66});
    int links = 0;
    for (int b3 = 0; b3 <= 15 && links < 32; ++b3)
      for (int a4 = lo4; a4 <= hi4 && links < 32; ++a4)
        for (int a1 = lo1; a1 <= hi1 && links < 32; ++a1) {
          const int64_t bucket = BucketOf(b0, uint8_t(a1), b2, uint8_t(b3), uint8_t(a4));
          if (bucket < 0) continue;
          for (SpherePoint* s = buckets[size_t(bucket)]; s && links < 32; s = s->next) {
            if (s->tile == q->tile) continue;
            const double dot = s->direction[0] * q->direction[0] + s->direction[1] * q->direction[1] +
                               s->direction[2] * q->direction[2];
            if (!(limit >= 1.0 - dot)) continue;  // more than 2a degrees apart
            const double score = std::max(0.0, PatchCorrelation(q->key + key::kPatch, key::kSide, mask,
                                                                s->key + key::kPatch, key::kSide));
            if (!(score > job->threshold)) continue;
            q->links[links] = s;
            q->scores[links] = score;
            ++links;
          }
        }
  }
  return 0;
}

}  // namespace tarven_panorama
