#pragma once
// TARVENPanoramaStitcher: the working object on one panorama project. RenderImage renders any
// rectangular window of the project's equirectangular panorama into an image, or measures
// how well overlapping tiles agree, by cutting the window into blocks that run as jobs on the
// library's worker pool.
//
// Geometry: the panorama spans the project's field of view (`fov`): pixel column X of a
// panorama pano_width wide looks at pan T0 + S X / pano_width, row Y at tilt
// P1 - (P1 - P0) Y / pano_height (degrees, no half-pixel offset; row 0 is the top, pan grows
// to the right), with T0 the lower pan bound, S the pan span (at most 360) and P0, P1 the tilt
// bounds clamped to -90..90. Every tile contributes the image at position image_index of its
// selected bracket (`variant`); overlapping tiles are blended with weights that fall off from
// each tile image's centre, and pixels no tile sees are black.
//
// Ownership: the project is not owned and must outlive every call. A new output image belongs
// to the caller (delete_RasterImage). Stitchers are not copied.
//
// Threads: RenderImage holds `access` for reading, so several renderings may run on one
// stitcher at once, from different threads. The pool must run (InitGlobalThreadPool) while
// RenderImage works, and RenderImage must not be called from a job of the pool.
#include <cstdint>

#include "Platform/Locks.h"
#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

class OpticModel;
class RasterImage;
class TARVENPanoramaImage;
class TARVENPanoramaNotify;
class TARVENPanoramaProject;
class TARVENPanoramaTile;
namespace platform {
class Bitmap;
}

class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaStitcher {
 public:
  // The output argument of RenderImage that asks for measuring mode.
  static inline void* const kMeasure = reinterpret_cast<void*>(~uintptr_t(0));
  // Flag of RenderImage: area sampling, for panoramas smaller than their source images.
  static constexpr uint32_t kAreaSampling = 2;

  TARVENPanoramaStitcher();
  TARVENPanoramaStitcher(const TARVENPanoramaStitcher&) = delete;
  TARVENPanoramaStitcher& operator=(const TARVENPanoramaStitcher&) = delete;
  // Closes `access` (waiting users give up) and deletes the display bitmap.
  virtual ~TARVENPanoramaStitcher();

  // Renders the window (x, y, width, height) of a pano_width x pano_height panorama; a width
  // or height of 0 reaches to the right or bottom edge, a window reaching past an edge is
  // clipped there.
  //  - output: an image of exactly the window's size to write into (returned), null for a new
  //    image of colour_model (its pixels may go to a swap file from 16 MiB on), or kMeasure.
  //  - colour_model 0x51 (RGB 8-bit) renders 8-bit pixels (black where no tile sees, alpha
  //    255); any other model renders double pixels (alpha 0 where no tile sees) that the
  //    output image converts.
  //  - mean_deviation (measuring mode): the mean squared colour deviation of overlapping
  //    tiles (not a number when no tiles overlap); 0/0 with image output.
  //  - notify_window: receives WM_USER + 16 progress messages from the jobs (wParam a block's
  //    share, lParam the divisor; the quotients add up over the call).
  // Null for: a stitcher being destroyed, no project, a window start outside the panorama, a
  // given output of another size, a new output that cannot be created, and in measuring mode.
  // A project without tiles returns the output untouched.
  void* RenderImage(uint32_t pano_width, uint32_t pano_height, uint32_t flags, uint32_t image_index, uint32_t x,
                    uint32_t y, uint32_t width, uint32_t height, void* output, double* mean_deviation,
                    TARVENPanoramaNotify* notify_window, uint8_t colour_model);

  // --- Display preview (Preview.cpp) -------------------------------------------------
  // Flags of GetImage and of the WarpImage that fills an image's warped picture.
  static constexpr uint32_t kWarpRecompute = 1;   // even when an up-to-date result exists
  static constexpr uint32_t kWarpBackground = 4;  // WarpImage: on the realtime queue
  static constexpr uint32_t kWarpFromPreview = 8; // WarpImage: from the preview picture
  static constexpr uint32_t kBlendTiles = 0x100;  // GetImage: distance-weighted blending

  // The display panorama of W x H pixels spans the project's field of view (T0 = begin_theta,
  // S = end_theta - T0, P0 = begin_phi, P1 = end_phi, as they are): column x shows pan
  // T0 + S x / Wd (Wd = W for S = 360, else W - 1), row y tilt P0 + (P1 - P0)(H - 1 - y) /
  // (H - 1); a single column shows T0, a single row P1.
  //
  // The pixel rectangle of the tile's footprint (computed first when it has no coverage map).
  // False for a null project or tile, an empty panorama (W or H 0), a pan span of 0, equal
  // tilt bounds and a rectangle that is not finite or does not fit 32 bits.
  static bool GetDrawingRect(TARVENPanoramaProject* project, TARVENPanoramaTile* tile, uint32_t W, uint32_t H,
                             int32_t& x, int32_t& y, uint32_t& width, uint32_t& height);
  // Makes or refreshes the image's warped picture (32-bit ARGB of the drawing rectangle, alpha
  // 255 where the tile covers it) and its distance map (u16 per pixel, 50000 x the distance
  // from the image centre in normalised image units, 0xFFFF uncovered), from a thumbnail of
  // twice the rectangle or (kWarpFromPreview) the preview. 256 on success, when nothing had to
  // be done and when a background warp was queued (the result arrives later; the image's
  // notify message announces it); 0x2FFFFF00 for a null argument, an unavailable lock, a
  // failed GetDrawingRect or a picture that cannot be stored; otherwise the image's GetImage
  // result when it has no display source yet. Background warps end before the image is
  // destroyed; the tile and project must outlive the image's jobs (they do when the image
  // belongs to the tile).
  static uint32_t WarpImage(TARVENPanoramaProject* project, TARVENPanoramaTile* tile, TARVENPanoramaImage* image,
                            uint32_t W, uint32_t H, uint32_t flags);
  // Warps the image's full-resolution pixels as grey values into `output` (made anew with the
  // rectangle's size in its own colour model); from a private half-size copy when the
  // project's full panorama is at least twice the display size. The image's own raster is
  // not changed. 256, or 0x2FFFFF00 for a null argument, no raster, a failed GetDrawingRect
  // or an output without pixels (no colour model, no memory).
  static uint32_t WarpImage(TARVENPanoramaProject* project, TARVENPanoramaTile* tile, TARVENPanoramaImage* image,
                            RasterImage* output, uint32_t W, uint32_t H);
  // Composes the display panorama of W x H from the image at image_index of each tile's
  // selected bracket, in the window (x, y, width, height; 0 = to the edge): the warped
  // pictures drawn over one another, or blended with distance weights (kBlendTiles; pixels no
  // tile covers are opaque black). Returns the display bitmap, owned by the stitcher and kept
  // until the next composition of another size or with kWarpRecompute; with an up-to-date
  // bitmap of this size and no kWarpRecompute nothing is warped. Null without read access or
  // project (the display bitmap is then dropped). keep_lock: a returned bitmap comes with the
  // stitcher's read access held; the caller releases it with access.LeaveReadAccess().
  // `progress` runs from 0 to 1 while blending.
  void* GetImage(uint32_t W, uint32_t H, uint32_t flags, uint32_t image_index, uint32_t x, uint32_t y,
                 uint32_t width, uint32_t height, bool keep_lock);

  // --- Image analysis (Analysis.cpp) ---------------------------------------------------
  // Each runs one job per tile on the worker pool on the image at image_index of the tile's
  // selected bracket and returns when all are done; tiles without that image are skipped, and
  // an image that cannot be read or is too small for the job is left unchanged. The jobs
  // post WM_USER + 16 to the window (wParam 1, lParam the call's total of steps). They hold
  // the image's write access while they change its pixels. Nothing happens without read
  // access or project. Not to be called from a job of the pool.
  void Edge(uint32_t image_index, TARVENPanoramaNotify* window);                 // 5 passes
  // Separable smoothing with (1/256)^(4 t^2 / sigma^2) over trunc(sigma) + 1 taps; sigma below
  // 1 leaves the pixels as they are, a negative or non-finite sigma leaves the tile unchanged.
  void Smooth(uint32_t image_index, double sigma, TARVENPanoramaNotify* window);
  // Local gain control: every pixel stretched between the low-passed local minimum and
  // maximum under a disc of the radius, each range at least 51 levels. A negative or
  // non-finite radius leaves the tile unchanged.
  void LAGC(uint32_t image_index, double radius, TARVENPanoramaNotify* window);
  void Grey(uint32_t image_index, TARVENPanoramaNotify* window);  // the image becomes grey 8-bit
  // Reduces the image by trunc(factor) (ARGB 8-bit, width/k x height/k); a factor below 1 or
  // not finite leaves the tile unchanged.
  void Shrink(uint32_t image_index, double factor, TARVENPanoramaNotify* window);

  // --- Corner detection (Corners.cpp) --------------------------------------------------
  // Replaces each image's corner list by the keypoints of its contrast-enhanced quarter-size
  // grey copy; with a lens model every key's 41 x 41 patch is resampled on the plane tangent
  // to the sphere at the corner, one project resolution angle per patch pixel. The nodes
  // 0x80000001 and 0xFFFFF001 must be registered in the process (LoadPictureProcessPlugin);
  // without them the lists stay empty. The images' decoded pixels are unloaded afterwards.
  void FindCorners(uint32_t image_index, uint32_t sensitivity, TARVENPanoramaNotify* window);

  // --- Corner matching (Matching.cpp) --------------------------------------------------
  // A corner on the unit sphere, linked to the corners of other tiles that show the same
  // detail. Chains are singly linked through next and owned by the caller.
  struct spherepoint {
    double x, y;            // position in its image, 0..1
    double direction[3];    // unit direction under the tile's lens model (CornerRMS rewrites it)
    uint32_t tile;          // index of the tile in the project
    int32_t key_size;       // bytes of key
    uint8_t* key;           // owned copy of the corner's key record
    spherepoint* links[32]; // used links first, the rest null
    double scores[32];      // correlation score of each link
    double mean_score;      // weight of the point in CornerRMS
    spherepoint* next;
  };
  // Links the corners of the tiles' images (made by FindCorners) whose patches correlate
  // above 0.9 and whose directions lie at most 2 a degrees apart; links that disagree with
  // the local consistency field by more than the tolerance t (image units, degrees for the
  // angle test) or, with direction_check, in direction, ambiguous links and one-sided links
  // are cleared. Returns the points that keep a link (null when none) and their number in
  // *count (may be null; untouched when the call is refused: no read access or project).
  // Uses the worker pool; not to be called from a job of the pool.
  spherepoint* ConnectCorners(uint32_t image_index, TARVENPanoramaNotify* window, double a, double t,
                              bool direction_check, uint32_t* count);
  // Keeps the links of at most about L points per tile, spread over a 5 x 5 grid of the image
  // (the highest mean scores of each cell); consumes the chain and returns its survivors.
  spherepoint* ReduceConnections(uint32_t L, spherepoint* chain, uint32_t* count);
  // The weighted mean angle in degrees between linked points under the tiles' current
  // positions and lens models (rewriting the points' directions), or -1 (no access, no
  // project, no chain, total weight below 1). A null chain is made for the call and freed.
  double CornerRMS(uint32_t image_index, TARVENPanoramaNotify* window, spherepoint* chain);
  // The same with models[i] the lens model of tile i (null allowed; the array has an entry
  // for every tile index of the chain, each model aimed already); takes no lock and changes
  // nothing, so several calls may share one chain. -1 for a null chain.
  double CornerRMS(OpticModel** models, spherepoint* chain);
  // Frees every point of the chain with its key.
  static void DeleteSpherePointChain(spherepoint* chain);

  // --- Alignment tuning (Alignment.cpp) ------------------------------------------------
  // Step-halving searches that minimise CornerRMS over `chain` (null: a chain per
  // measurement) by one offset added to the base value of every selected tile (tile -1: all,
  // else that index) and leave the tiles at the best offset. Start step down to the minimum
  // step; with range > 0 offsets are bounded by the range (zoom: range + step) and a final
  // offset beyond the range sets the base value back. A measure of -1 (nothing linked) ranks
  // behind every other. Result: the best measure; 0 when refused (minimum step not above 0 or
  // above the start step, a single fixed tile, no read access, no project); -1 when the
  // project has no panorama size. WM_USER + 1 (0, 0) at the start; per-mille progress at
  // each halving when a single tile is tuned. Tiles without lens model are left out.
  double TuneRoll(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window, double range,
                  double start_step, spherepoint* chain);
  double TuneInnerPan(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window,
                      double range, double start_step, spherepoint* chain);
  double TuneInnerTilt(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window,
                       double range, double start_step, spherepoint* chain);
  double TuneXShear(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window,
                    double range, double start_step, spherepoint* chain);
  double TuneYShear(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window,
                    double range, double start_step, spherepoint* chain);
  double TuneZoom(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window, double range,
                  double start_step, spherepoint* chain);
  // Moves tile positions: a single tile in pan (tune_pan) and tilt (tune_tilt), all tiles in
  // tilt only, by the same offset. Footprints are recomputed. No range check on the final
  // values.
  double TunePos(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window, bool tune_pan,
                 bool tune_tilt, double pan_range, double tilt_range, double start_step, spherepoint* chain);
  // Moves the 25 correction mesh points of the selected tiles' lens models (x and y, one
  // value per trial), measuring up to 100 trials at once on copies of the models on the
  // worker pool; the fixed flag is not consulted; a null chain measures -1 throughout.
  double TuneMesh(double min_step, uint32_t image_index, int32_t tile, TARVENPanoramaNotify* window, double range,
                  double start_step, spherepoint* chain);

  // --- Members in declared order -------------------------------------------------------
  TARVENPanoramaProject* project;  // not owned; null until the caller sets it
  double progress;                 // of the last long operation, 0..1
  AccessControl access;
  platform::Bitmap* display_bitmap;  // owned; null when none
};

// Factory: see new_TARVENPanoramaProject.
extern "C" TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaStitcher* new_TARVENPanoramaStitcher(uint32_t count);
