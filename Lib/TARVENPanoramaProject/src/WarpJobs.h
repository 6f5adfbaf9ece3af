#pragma once
// Background warps of the display preview (not exported): the realtime job and its record,
// and the count of each image's warps that are queued or running, so that an image waits
// for them before it goes (the pool waits only for jobs of the job queue).
#include <cstdint>

class TARVENPanoramaImage;
class TARVENPanoramaProject;
class TARVENPanoramaTile;

namespace tarven_panorama {

// Owned by the job; freed by FreeWarpJob, which also counts the warp finished.
struct WarpJob {
  TARVENPanoramaProject* project;
  TARVENPanoramaTile* tile;
  TARVENPanoramaImage* image;
  uint32_t W, H;
  uint32_t flags;  // always 0
};
// -1 for null, else warps into the image's warped picture and returns 0.
int WarpImageJob(void* job);
void FreeWarpJob(void* job);

// Blocks until no warp of `image` is queued or running. The image's destructor calls it
// after cancelling the image's queued jobs.
void WaitForWarps(const TARVENPanoramaImage* image);

}  // namespace tarven_panorama
