#pragma once
// What the layout planner, the head-script readers and the exports share: limits, the
// exposure table of brackets, the image extents of the capture settings, brackets of new
// images, and the tile building from head positions.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

class OpticModel;
class TARVENPanoramaProject;
class TARVENPanoramaBracketing;
class TARVENPanoramaTile;
class TARVENPanoramaImage;

namespace tarven_panorama {

// Head positions and planned tiles are outside input or follow from it: a script that shoots
// more often, or a plan with more tiles, is refused.
inline constexpr uint32_t kMaxShots = 100000;
// Images per bracket, the same limit as the project file's brackets.
inline constexpr uint32_t kMaxBracketImages = 1024;

// Big-endian numbers of the camera head's binary scripts.
inline uint16_t ReadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The exposure index of slot k of a bracket of n images in the given order: order 2 runs
// from bright to dark, 3 and 4 start with the middle exposure, others run from dark to
// bright; an even count leaves out index 0.
int32_t ExposureIndex(uint32_t n, uint8_t order, uint32_t k);

// A bracket of n slots, each a copy of `prototype` (a new image with the orientation and size
// flag wanted) with the ev index x step (index by ExposureIndex with `order`; step 0 makes
// every ev 0); the prototype's ev is left at the last slot's. Null when memory fails. One
// prototype serves a whole plan: an image makes its own storage descriptor, and making and
// dropping one per tile between the tiles' allocations fragmented the heap (half of an
// import's time went into malloc).
TARVENPanoramaBracketing* MakeBracket(uint32_t n, uint8_t order, int64_t step, TARVENPanoramaImage& prototype);

// The image extents of the project's capture settings in units of the focal length, a across
// and b along the image's vertical: from the lens model's sensor and focal length (whose
// roll is then set to 0) or, without one, from the sensor description turned by the
// camera's orientation (1 landscape). False without a lens model when the focal length or a
// sensor side is not above 0.
bool ImageExtents(TARVENPanoramaProject& project, double& a, double& b);

// Sets the lens model's direction and prepares it for mapping.
void Aim(OpticModel* model, double pan, double tilt);
// Sets the lens model's pan and tilt (the roll stays) and prepares it for mapping.
void AimPanTilt(OpticModel* model, double pan, double tilt);

// The pan brought into 0 <= pan < 360.
double WrapPan(double pan);

// Adds to a tile the brackets of other tiles that it lacks, as the tile's operator+= does
// (a bracket counts as present when an equal one is), keeping an index of the brackets it
// holds: merging n tiles into one takes time linear in their brackets, where comparing each
// new bracket with every one held took n^2 comparisons. The tile is not locked here.
class BracketMerger {
 public:
  explicit BracketMerger(TARVENPanoramaTile& into);
  BracketMerger(const BracketMerger&) = delete;
  BracketMerger& operator=(const BracketMerger&) = delete;
  // The brackets of `from` (each under its item lock) that the tile lacks, as copies.
  void Add(TARVENPanoramaTile& from);

 private:
  TARVENPanoramaTile& m_Into;
  std::unordered_set<std::wstring> m_Known;  // the equality keys of the brackets held
};

struct HeadPosition {
  double pan;
  double tilt;
};

// Replaces tiles and path by one tile per head position (in order, each also a path node),
// then merges tiles of equal position. imagesPerTile > 0 gives brackets of that many images;
// 0 takes the project's bracketing when it is on and its shutter is not 1; one image
// otherwise. wrap brings pans into 0..360 and limits the pan range of the project's field of
// view to it; centre shifts the pans so that their range is centred on 180. Tiles with a lens
// model have it aimed at their position; footprints are left to whoever uses them. False (the
// project left empty) without a usable lens or sensor description, or for more images per
// tile than a bracket holds.
bool BuildTilesFromPositions(TARVENPanoramaProject& project, const std::vector<HeadPosition>& positions,
                             int32_t imagesPerTile, bool wrap, bool centre);

}  // namespace tarven_panorama
