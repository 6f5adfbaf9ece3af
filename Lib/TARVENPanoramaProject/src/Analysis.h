#pragma once
// The stitcher's image analysis jobs, corner detection and what the alignment operations
// share (not exported): the job record, the common driver, the jobs, the lens aiming rule and
// the progress messages.
#include <cstdint>

class OpticModel;
class TARVENPanoramaImage;
class TARVENPanoramaNotify;
class TARVENPanoramaProject;
class TARVENPanoramaStitcher;
class TARVENPanoramaTile;

namespace tarven_panorama {

// WM_USER + 1: progress of the tuning searches (wParam per mille).
inline constexpr uint32_t kTuneProgressMessage = 0x401;

// One tile's job of an analysis operation; made by the driver, freed by FreeJobRecord after
// the job ran (or instead of it when the pool drops it).
struct AnalysisJobRecord {
  TARVENPanoramaProject* project;
  TARVENPanoramaTile* tile;
  TARVENPanoramaImage* image;
  TARVENPanoramaNotify* window;
  double parameter;     // the operation's parameter (sigma, radius, factor, sensitivity)
  uint32_t tile_count;  // tiles of the project when the record was made
  // FindCorners: the project's degrees per panorama pixel, read by the driver (which holds
  // every tile's item lock while the jobs run, so a job cannot ask the project itself).
  double resolution;
};

// The common driver: under the stitcher's read access and the tile-list lock, one job per
// tile whose selected bracket has an image at image_index, all on the pool under the calling
// thread's id; returns when they are done. with_resolution fills the records' resolution.
void RunAnalysis(TARVENPanoramaStitcher& stitcher, uint32_t imageIndex, TARVENPanoramaNotify* window,
                 double parameter, int (*job)(void*), bool withResolution);
void FreeJobRecord(void* record);

// The jobs: 0 done, -1 for a missing record or image, an image that cannot be read and an
// image too small for the job (or a parameter that makes no filter); the image is then left
// unchanged. The pixel jobs hold the image's write access while they work.
int EdgeJob(void* record);
int SmoothJob(void* record);
int LAGCJob(void* record);
int GreyJob(void* record);
int ShrinkJob(void* record);
// 3 x 3 gradient magnitude per colour channel (no stitcher operation runs it).
int GradientJob(void* record);
int FindCornersJob(void* record);

// Rotates the w x h grey picture `in` (row-major) by `angle` radians about its centre into
// `out`, sampling the valid ones of the four neighbours of each source position (mask null:
// all valid) with weights 0.0625^(d^2); `outValid` (may be null) gets 255 where a neighbour
// counted, else 0 (and out 0). False for null pictures or a size of 0.
bool RotateGrey8(const uint8_t* in, uint32_t w, uint32_t h, double angle, const uint8_t* mask, uint8_t* out,
                 uint8_t* outValid);

// Aims a lens model at (pan, tilt): sets both and prepares the projection when the tilt
// changed, so forward mappings follow the new direction.
void AimLens(OpticModel* model, double pan, double tilt);

// Index i of a line of n samples reflected about the end samples (-k reads k, n - 1 + k reads
// n - 1 - k, period 2n - 2); 0 for n of 1.
inline int64_t Reflect(int64_t i, int64_t n) {
  if (n <= 1) return 0;
  const int64_t period = 2 * n - 2;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace tarven_panorama
