#pragma once
// The keypoint node's key record as the alignment reads it: 20 header bytes (family, patch
// mean, arc sign, arc direction, arc length, score at 8, valid at 12, patch side at 16), then
// the side x side grey patch row after row. Little-endian; a patch byte 0 holds no data.
#include <cstdint>
#include <cstring>

namespace tarven_panorama::key {

inline constexpr int32_t kFamily = 0, kMean = 1, kSign = 2, kDirection = 3, kArc = 4;
inline constexpr int32_t kValid = 12, kSideAt = 16, kPatch = 20;
inline constexpr int32_t kSide = 41;
inline constexpr int32_t kMinSize = kPatch + kSide * kSide;  // 1701

// Whether the key holds a whole patch of side 41.
inline bool HasPatch(const uint8_t* key, int64_t size) {
  if (!key || size < kMinSize) return false;
  int32_t side;
  std::memcpy(&side, key + kSideAt, sizeof side);
  return side == kSide;
}

}  // namespace tarven_panorama::key
