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

class RasterImage;
class TARVENPanoramaNotify;
class TARVENPanoramaProject;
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

  // --- Members in declared order -------------------------------------------------------
  TARVENPanoramaProject* project;  // not owned; null until the caller sets it
  double progress;                 // of the last long operation, 0..1
  AccessControl access;
  platform::Bitmap* display_bitmap;  // owned; null when none
};

// Factory: see new_TARVENPanoramaProject.
extern "C" TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaStitcher* new_TARVENPanoramaStitcher(uint32_t count);
