// The stitcher's analysis operations and their common driver: one job per tile image on the
// worker pool, grouped under the calling thread, waited for before the call returns.
#include <new>

#include "Analysis.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Thread.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Stitcher.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"

namespace tarven_panorama {

// Sets the direction and prepares the projection again only when the tilt differs; a change of pan
// alone is taken without it. The old tilt must be read before SetTilt overwrites it. A null model
// is accepted, so callers need not check for a lens.
void AimLens(OpticModel* model, double pan, double tilt) {
  if (!model) return;
  const bool turned = model->GetTilt() != tilt;
  model->SetPan(pan);
  model->SetTilt(tilt);
  if (turned) model->PrepareProjection();
}

void RunAnalysis(TARVENPanoramaStitcher& stitcher, uint32_t imageIndex, TARVENPanoramaNotify* window,
                 double parameter, int (*job)(void*), bool withResolution) {
  // Without read access or a project the call returns silently and no job starts.
  FuncAccess read(&stitcher.access, true);
  if (!read.Holds() || !stitcher.project) return;
  TARVENPanoramaProject* project = stitcher.project;
  // Every tile stays item-locked for this thread until the jobs are done: the project cannot
  // change meanwhile.
  CMemoryBlock_Lock tiles(project);
  const uint32_t n = project->GetItemCnt();
  for (uint32_t k = 0; k < n; ++k) tiles.GetItem(k);
  // Fetched once and handed to every job; operations that do not ask for it get 0.
  const double resolution = withResolution ? project->GetResolution() : 0.0;

  const uintptr_t group = platform::CurrentThreadId();
  for (uint32_t k = 0; k < n; ++k) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(tiles.GetItem(k));
    if (!tile) continue;
    TARVENPanoramaImage* image = nullptr;
    if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(tile->variant, true))) {
      CMemoryItem_Unlock unlock(bracket);
      // An empty slot receives a new empty image here, so null means that the index lies outside
      // the bracket's slots.
      image = bracket->GetImage(imageIndex);
    }
    if (!image) continue;
    // A failed allocation skips this image and the remaining tiles go on.
    auto* record = new (std::nothrow) AnalysisJobRecord{project, tile, image, window, parameter, n, resolution};
    if (!record) continue;
    // The pool gets FreeJobRecord along with the record; if it refuses the job, the record is
    // still ours and is freed here.
    if (!InvokeWorker(job, record, group, FreeJobRecord)) FreeJobRecord(record);  // pool ended
  }
  // The records point at tiles whose locks end with this function, so it must not return before
  // the jobs do.
  WaitOnWorker(group);
}

}  // namespace tarven_panorama

using namespace tarven_panorama;

void TARVENPanoramaStitcher::Edge(uint32_t image_index, TARVENPanoramaNotify* window) {
  // The parameter is a constant here, whereas Smooth, LAGC and Shrink pass on the caller's value.
  RunAnalysis(*this, image_index, window, 2.0, EdgeJob, false);
}

void TARVENPanoramaStitcher::Smooth(uint32_t image_index, double sigma, TARVENPanoramaNotify* window) {
  RunAnalysis(*this, image_index, window, sigma, SmoothJob, false);
}

void TARVENPanoramaStitcher::LAGC(uint32_t image_index, double radius, TARVENPanoramaNotify* window) {
  RunAnalysis(*this, image_index, window, radius, LAGCJob, false);
}

void TARVENPanoramaStitcher::Grey(uint32_t image_index, TARVENPanoramaNotify* window) {
  RunAnalysis(*this, image_index, window, 0.0, GreyJob, false);
}

void TARVENPanoramaStitcher::Shrink(uint32_t image_index, double factor, TARVENPanoramaNotify* window) {
  RunAnalysis(*this, image_index, window, factor, ShrinkJob, false);
}

void TARVENPanoramaStitcher::FindCorners(uint32_t image_index, uint32_t sensitivity, TARVENPanoramaNotify* window) {
  // The only operation that asks for the project's resolution. The sensitivity travels as a
  // double, which holds every 32-bit value exactly.
  RunAnalysis(*this, image_index, window, double(sensitivity), FindCornersJob, true);
}
