#pragma once
// The stitcher's render and analysis jobs and the geometry they share with RenderImage (not
// exported): the job record, the direction of a panorama pixel, the test whether a direction
// falls into a tile, the window map and the block plan.
#include <cstdint>
#include <vector>

class RasterImage;
class TARVENPanoramaImage;
class TARVENPanoramaNotify;
class TARVENPanoramaProject;
class TARVENPanoramaTile;

namespace tarven_panorama {

class TileIndex;

// The side of the footprint maps that tiles get (ComputeWarpedBoundingBox).
inline constexpr uint32_t kFootprintSide = 100;

// WM_USER + 16: progress of a render or analysis job (wParam its share, lParam the divisor).
inline constexpr uint32_t kRenderProgressMessage = 0x410;

// One job's measurement: the sum of squared colour deviations and how many values it holds.
struct ResultNode {
  double sum;
  uint32_t count;
  ResultNode* next;
};

// The record of one block: of an analysis job, owned by the job and freed by FreeRenderJob;
// of an image-mode call, held by its RenderPlan. The arrays, the overlap map and the project
// belong to RenderImage, which outlives its jobs.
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
};

// The blocks of one image-mode call, rendered as steps by any number of threads (Work).
// Each block is prescanned for the tiles that reach it (through the index of the tiles by
// footprint cell); then each band of the block's rows samples those tiles into the block's
// accumulation planes in tile order, each over the rows and columns of its footprint cells,
// so every pixel gets its sums added in the order one job per block adds them, and each band's
// last step writes its rows. Memory follows the blocks in flight, not the tiles of the call:
// at most `blocksInFlight` blocks hold accumulation planes (reused from block to block), and
// tile images are held for the call (pinned) within the budget. Steps on a held image that has
// been read go first, lowest tile first; an image is read (decoded, or read back from its swap
// file) as a step of its own, for the lowest tile any waiting band needs next, or else, read
// ahead, for the lowest tile the blocks in flight need later, so several threads read images
// while others sample, and the blocks in flight pass over the tiles together. When the budget
// is spent, the held image that the blocks in flight need last (or not at all) is let go
// (unloaded); reading ahead lets go only of an image that no block needs any more. The row
// caches and coordinate maps belong to the threads that work.
class RenderPlan {
 public:
  // `blocks` in the order they are to be started; `reaches` has one row of tile_count bytes
  // per block: 1 where the tile's footprint reaches the block (to choose which held image
  // to let go). The images of the records are pinned only while held: at most `openTiles`,
  // or more while the held images' pixels (of the size their files give, until read) take at
  // most `heldBytes`. `index`: the tiles of the records by footprint cell (side
  // kFootprintSide), which the plan makes itself when it is null. Each block's rows are cut
  // into `bandsPerBlock` bands that take the block's tiles on their own, so that several
  // threads can sample one block.
  RenderPlan(std::vector<RenderJob> blocks, std::vector<uint8_t> reaches, uint32_t blocksInFlight,
             uint32_t openTiles, bool fp64, const TileIndex* index = nullptr, uint64_t heldBytes = 0,
             uint32_t bandsPerBlock = 1);
  ~RenderPlan();  // lets go of the images still held
  RenderPlan(const RenderPlan&) = delete;
  RenderPlan& operator=(const RenderPlan&) = delete;

  // Runs steps until none is left; threads that find none runnable wait for the others.
  void Work();
  // Every block written.
  bool Finished();
  // Images asked for in the call, and those that could be read.
  uint32_t ImagesTried();
  uint32_t ImagesRead();

  struct State;

 private:
  State* m_State;
};

// The pool job of an image-mode call: RenderPlan::Work on `plan`; 0, or -1 for null.
int RunRenderPlan(void* plan);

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

// The jobs of one block: -1 for a null record, 0 when done. The image jobs render their block
// on the calling thread (as a RenderPlan of one block).
int RenderBlockARGB8(void* job);
int RenderBlockARGBFP64(void* job);
int MeasureBlock(void* job);
void FreeRenderJob(void* job);

namespace render_test {
// Makes the image jobs' working memory unavailable (as exhausted memory would), for tests.
void FailWorkingMemory(bool fail);
// What the last image-mode plan of the process did: the most images it held and blocks it had
// in flight at once, how often it took an image to hold, how often it looked a direction up in
// a tile, and how many image rows it read into its row caches.
struct PlanCounts {
  uint32_t heldPeak, inFlightPeak, holds;
  uint64_t lookups, rowReads;
};
PlanCounts LastPlanCounts();
}  // namespace render_test

}  // namespace tarven_panorama
