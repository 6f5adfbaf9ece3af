#pragma once
// The stitcher's render and analysis jobs and the geometry they share with RenderImage (not
// exported): the job record, the direction of a panorama pixel, the test whether a direction
// falls into a tile, the window map and the block plan.
#include <atomic>
#include <cstdint>
#include <vector>

class RasterImage;
class TARVENPanoramaImage;
class TARVENPanoramaNotify;
class TARVENPanoramaProject;
class TARVENPanoramaTile;

namespace tarven_panorama {

// WM_USER + 16: progress of a render or analysis job (wParam its share, lParam the divisor).
inline constexpr uint32_t kRenderProgressMessage = 0x410;

// One job's measurement: the sum of squared colour deviations and how many values it holds.
struct ResultNode {
  double sum;
  uint32_t count;
  ResultNode* next;
};

// The record of one block job; owned by the job, freed by FreeRenderJob. The arrays, the
// overlap map and the project belong to RenderImage, which outlives its jobs.
struct RenderJob {
  uint32_t pano_width, pano_height;
  uint32_t window_y, window_x;
  uint32_t window_width, window_height;
  uint32_t block_y, block_x;
  uint32_t block_width, block_height;
  uint32_t tile_count;
  TARVENPanoramaProject* project;
  TARVENPanoramaImage** images;  // per tile the image that takes part, or null
  TARVENPanoramaTile** tiles;
  bool use_line_cache;
  const uint8_t* overlap_map;    // analysis jobs only
  uint32_t overlap_map_size;
  RasterImage* output;           // null for analysis jobs
  double sample_scale;           // 1.0 area sampling, 0.0 point sampling
  TARVENPanoramaNotify* notify_window;
  uint32_t progress_share;       // block area x 100000 / window area
  ResultNode* result;
  uint32_t* result_count;
  // Image mode: per tile the number of blocks of the call not yet done whose cells its
  // footprint reaches (RenderImage pins the tile's image until it drops to 0), and this
  // block's row of that table (1 for each tile it reaches). Null otherwise.
  std::atomic<uint32_t>* tile_blocks;
  const uint8_t* reaches;
};

// Counts this block done for every tile it reaches; the image of a tile that no pending block
// reaches any more is released and unloaded. Every image-mode block passes here once, also
// when it was never queued.
void ReleaseBlock(const RenderJob& job);

// The pan and tilt origin and spans of the project's field of view: T0 and S (positive, at
// most 360) for the pan, P0 and P1 (clamped to -90..90) for the tilt.
struct PanoramaFrame {
  double t0, span, p0, p1;
};
PanoramaFrame FrameOf(const TARVENPanoramaProject& project);
// The direction of panorama column X and row Y (degrees, no half-pixel offset).
inline double PanOf(const PanoramaFrame& f, double X, uint32_t panoWidth) { return f.t0 + f.span * X / panoWidth; }
inline double TiltOf(const PanoramaFrame& f, double Y, uint32_t panoHeight) {
  return f.p1 - (f.p1 - f.p0) * Y / panoHeight;
}

// The cell of a direction in a side x side coverage map (columns by pan 0..360, rows by tilt
// from -90 at row 0 up to +90). Pan wraps; a tilt of +90 stays in the top row.
int CellColumn(double pan, uint32_t side);
int CellRow(double tilt, uint32_t side);

// Whether the direction (pan, tilt) falls into the tile and where: u, v in -0.5..0.5 across
// the tile image (u to the right, v downwards). `planes` (one slot per tile, made on first
// use for tiles without lens model, freed by the caller with FreeTilePlanes) belongs to the
// calling job.
struct TilePlane;
bool TileLookup(TARVENPanoramaTile* tile, double pan, double tilt, double& u, double& v,
                std::vector<TilePlane*>& planes, uint32_t index);
void FreeTilePlanes(std::vector<TilePlane*>& planes);

// The window map of RenderImage: side x side cells, 1 where the window (x, y, width, height)
// of a pano_width x pano_height panorama reaches.
void MarkWindow(const PanoramaFrame& frame, uint32_t panoWidth, uint32_t panoHeight, uint32_t x, uint32_t y,
                uint32_t width, uint32_t height, uint32_t side, uint8_t* map);

// The blocks of a width x height window in queue order: image mode 1000 x 1000 blocks,
// measuring mode one strip per processor; rows of blocks in serpentine order.
struct Block {
  uint32_t x, y, width, height;
};
std::vector<Block> PlanBlocks(uint32_t width, uint32_t height, bool measuring, uint32_t processors);

// An 8-bit output channel of a pixel with the colour sum `sum` over the weight sum `weight`
// (not 0): the weighted mean rounded half up, clamped to 0..255.
uint8_t OutputChannel(double sum, double weight);

// The jobs: -1 for a null record, 0 when done.
int RenderBlockARGB8(void* job);
int RenderBlockARGBFP64(void* job);
int MeasureBlock(void* job);
void FreeRenderJob(void* job);

namespace render_test {
// Makes the image jobs' working memory unavailable (as exhausted memory would), for tests.
void FailWorkingMemory(bool fail);
}  // namespace render_test

}  // namespace tarven_panorama
