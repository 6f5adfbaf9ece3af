// Alignment tuning: step-halving pattern searches that minimise CornerRMS over a fixed chain
// of linked corners by moving one quantity of the selected tiles (a lens model parameter, the
// tile positions or the correction mesh) by a common offset from each tile's base value.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <vector>

#include "Analysis.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Thread.h"
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Stitcher.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"

using namespace tarven_panorama;

namespace {

using Chain = TARVENPanoramaStitcher::spherepoint;

// A measured value as the searches rank it: "nothing linked" (-1) behind every real measure.
double Rank(double measure) { return measure == -1.0 ? std::numeric_limits<double>::infinity() : measure; }

// A trial: offsets (one, two or fifty), its measure once taken.
template <size_t N>
struct Trial {
  // Added to each selected tile's own base value, so one trial moves tiles with different bases by
  // the same amount.
  std::array<double, N> offset;
  bool measured;
  // Has no meaning until measured is true; -1 is also a real outcome, which Rank turns into
  // infinity.
  double measure;
};

// The trials of one call, newest first, and the best so far.
template <size_t N>
class Trials {
 public:
  // The start offset is at once the best, though still unmeasured, so best is never null;
  // ChooseBest lets the first measured trial it meets displace an unmeasured best.
  explicit Trials(const std::array<double, N>& start) {
    list.push_front(Trial<N>{start, false, -1.0});
    best = &list.front();
  }
  // Compares exactly, which suits offsets built by adding halved steps: with steps 1 and 0.5, both
  // 0 + 0.5 and 1 - 0.5 give the same 0.5. If rounding makes two nearly equal offsets differ, the
  // cost is one more measurement.
  bool Has(const std::array<double, N>& offset) const {
    for (const Trial<N>& t : list)
      if (t.offset == offset) return true;
    return false;
  }
  // Adds the offset unless a trial has it already; true when added.
  bool Add(const std::array<double, N>& offset) {
    // A refused duplicate matters to Search: when every neighbour is known already, nothing is
    // added and the step is halved.
    if (Has(offset)) return false;
    list.push_front(Trial<N>{offset, false, -1.0});
    return true;
  }
  // Walking from the newest, a trial replaces the best only when it ranks strictly lower.
  void ChooseBest() {
    // On a tie the current best stays, so the search does not wander between equal trials. Between
    // two new equal trials the newer one wins, because it is met first. If nothing is linked
    // anywhere, all ranks are infinite and the start offset remains the best.
    for (Trial<N>& t : list)
      if (t.measured && (!best->measured || Rank(t.measure) < Rank(best->measure))) best = &t;
  }
  // The best pointer has to survive each push_front, and in TuneMesh the worker jobs also hold
  // pointers to trials.
  std::list<Trial<N>> list;  // std::list keeps the addresses of its trials
  Trial<N>* best;
};

// The start message (WM_USER + 1, 0, 0) and the per-mille message of a halving.
void PostStart(TARVENPanoramaNotify* window) {
  if (window) window->Post(kTuneProgressMessage, 0, 0);
}
// Maps the step to 0..1000 on a logarithmic scale, so each halving advances the value equally.
// With minStep 0.0125 and step 0.05 it is log(2) / log(16) = 0.25, posted as 250. Nothing is
// posted when all tiles are tuned together (-1).
void PostHalving(TARVENPanoramaNotify* window, int32_t tile, double step, double minStep) {
  if (!window || tile == -1) return;
  // The tolerance keeps exact ratios (0.25 of the way) from rounding down to the value below.
  const double perMille = std::floor(1000.0 * std::log(0.1 / step) / std::log(0.2 / minStep) + 1e-9);
  // For a minimum below 0.2, steps above 0.1 give a negative value, which the clamp reports as 0.
  window->Post(kTuneProgressMessage, uint64_t(std::clamp(perMille, 0.0, 1000.0)), 0);
}

// The halving loop shared by every search: measure the unmeasured trials, choose the best,
// add the candidates around it; when none is new, halve the step until it reaches the
// minimum.
template <size_t N, class Measure, class Candidates>
void Search(Trials<N>& trials, double startStep, double minStep, TARVENPanoramaNotify* window, int32_t tile,
            Measure&& measure, Candidates&& candidates) {
  // With start 1 and minimum 0.25 the rounds use steps 1 and 0.5; the next halving gives 0.25,
  // which is not above the minimum, so the loop ends. A start equal to the minimum still gets its
  // rounds at that step.
  double step = startStep;
  for (;;) {
    measure(trials);
    trials.ChooseBest();
    // The step stays the same while new neighbours appear, so the best can walk several steps in
    // one direction before the search gets finer. The loop is left only after a round that added
    // nothing, hence no trial is unmeasured at the end.
    if (candidates(trials, step)) continue;
    step /= 2.0;
    PostHalving(window, tile, step, minStep);
    if (!(step > minStep)) break;
  }
}

// The common frame of every tuning call: the refusals, read access, the project's size.
// Returns false with *result set when the call does not run.
class TuneFrame {
 public:
  // The constructor makes all the checks and sets runs last. A refusal leaves result at 0, except
  // for a project without a dimension, which gives -1. Callers must test runs before they use
  // project.
  TuneFrame(TARVENPanoramaStitcher& stitcher, double minStep, double startStep, int32_t tile, bool consultFixed)
      : m_Read(&stitcher.access, true) {
    // A minimum step of 0 or less (or not a number) would halve for ever.
    if (!(minStep > 0.0) || !(minStep <= startStep) || !m_Read.Holds() || !stitcher.project) return;
    project = stitcher.project;
    // The fixed flag is consulted for a single chosen tile; with -1 fixed tiles take part like the
    // others.
    if (consultFixed && tile != -1) {
      auto* t = dynamic_cast<TARVENPanoramaTile*>(project->GetItem(uint32_t(tile), true));
      CMemoryItem_Unlock unlock(t);
      if (t && t->fixed) {
        project = nullptr;
        return;
      }
    }
    uint32_t w = 0, h = 0;
    if (!project->GetDimension(w, h)) {
      project = nullptr;
      result = -1.0;
      return;
    }
    runs = true;
  }
  bool runs = false;
  double result = 0.0;
  TARVENPanoramaProject* project = nullptr;

 private:
  // Held as long as the frame lives, so each tuning function keeps its frame as a local until it
  // returns.
  FuncAccess m_Read;
};

// -1 selects every tile. It has to be tested first, as the cast would turn it into the largest
// index.
bool Selected(int32_t tile, uint32_t k) { return tile == -1 || uint32_t(tile) == k; }

// Calls f(tile, index) for every tile of the project, item-locked meanwhile.
template <class F>
void ForTiles(TARVENPanoramaProject& project, F&& f) {
  // The count is taken once, and the item lock is released at the end of each pass, after f has
  // returned. Callbacks therefore check k against the size of their own base arrays where they
  // write.
  const uint32_t n = project.GetItemCnt();
  for (uint32_t k = 0; k < n; ++k) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(k, true));
    CMemoryItem_Unlock unlock(tile);
    if (tile) f(*tile, k);
  }
}

// The one-parameter searches.
double TuneParameter(TARVENPanoramaStitcher& stitcher, double minStep, uint32_t imageIndex, int32_t tile,
                     TARVENPanoramaNotify* window, double range, double startStep, Chain* chain,
                     double (OpticModel::*get)(), void (OpticModel::*set)(double), double baseWithoutLens,
                     bool boundWithStep) {
  // The trials are measured one after another, because each is written into the project's own lens
  // models before CornerRMS runs. Tiles without a lens model are passed over when setting.
  TuneFrame frame(stitcher, minStep, startStep, tile, true);
  if (!frame.runs) return frame.result;
  TARVENPanoramaProject& project = *frame.project;

  // Base values are recorded before the first trial and each offset is added to them, so trials do
  // not accumulate.
  std::vector<double> base(project.GetItemCnt(), baseWithoutLens);
  ForTiles(project, [&](TARVENPanoramaTile& t, uint32_t k) {
    if (t.lens_model) base[k] = (t.lens_model->*get)();
  });
  const auto apply = [&](double offset, bool final) {
    ForTiles(project, [&](TARVENPanoramaTile& t, uint32_t k) {
      if (!Selected(tile, k) || !t.lens_model || k >= base.size()) return;
      // Matters when the bound was widened by the step: with range 0.05 and step 0.04, an offset
      // of 0.08 passes the limit of 0.09 as a trial, but if it ends up best the tiles get their
      // base value back.
      const bool back = final && range > 0.0 && std::fabs(offset) > range;
      (t.lens_model->*set)(back ? base[k] : base[k] + offset);
    });
  };

  // Offset 0 is measured first, so the chosen trial never ranks worse than the state the tiles
  // came in with.
  Trials<1> trials({0.0});
  PostStart(window);
  Search(
      trials, startStep, minStep, window, tile,
      [&](Trials<1>& all) {
        for (Trial<1>& t : all.list) {
          if (t.measured) continue;
          apply(t.offset[0], false);
          t.measure = stitcher.CornerRMS(imageIndex, nullptr, chain);
          t.measured = true;
        }
      },
      [&](Trials<1>& all, double step) {
        // A range of 0 or less switches the bound off altogether. Otherwise the widened bound
        // shrinks towards range as the step is halved.
        const double bound = boundWithStep ? range + step : range;
        bool added = false;
        for (const double candidate : {all.best->offset[0] - step, all.best->offset[0] + step}) {
          if (range > 0.0 && std::fabs(candidate) > bound) continue;
          // Add stands before the || so that it runs for both candidates; the other way round, a
          // first success would skip the second.
          added = all.Add({candidate}) || added;
        }
        return added;
      });
  // After the search the models hold the trial measured last, which need not be the best, so the
  // best is written once more.
  apply(trials.best->offset[0], true);
  return trials.best->measure;
}

}  // namespace

double TARVENPanoramaStitcher::TuneRoll(double min_step, uint32_t image_index, int32_t tile,
                                        TARVENPanoramaNotify* window, double range, double start_step,
                                        spherepoint* chain) {
  // The final false keeps candidates strictly within range, so the return to the base value does
  // not come into play here.
  return TuneParameter(*this, min_step, image_index, tile, window, range, start_step, chain, &OpticModel::GetRoll,
                       &OpticModel::SetRoll, 0.0, false);
}

double TARVENPanoramaStitcher::TuneInnerPan(double min_step, uint32_t image_index, int32_t tile,
                                            TARVENPanoramaNotify* window, double range, double start_step,
                                            spherepoint* chain) {
  return TuneParameter(*this, min_step, image_index, tile, window, range, start_step, chain,
                       &OpticModel::GetInnerPan, &OpticModel::SetInnerPan, 0.0, false);
}

double TARVENPanoramaStitcher::TuneInnerTilt(double min_step, uint32_t image_index, int32_t tile,
                                             TARVENPanoramaNotify* window, double range, double start_step,
                                             spherepoint* chain) {
  return TuneParameter(*this, min_step, image_index, tile, window, range, start_step, chain,
                       &OpticModel::GetInnerTilt, &OpticModel::SetInnerTilt, 0.0, false);
}

double TARVENPanoramaStitcher::TuneXShear(double min_step, uint32_t image_index, int32_t tile,
                                          TARVENPanoramaNotify* window, double range, double start_step,
                                          spherepoint* chain) {
  return TuneParameter(*this, min_step, image_index, tile, window, range, start_step, chain,
                       &OpticModel::GetShearX, &OpticModel::SetShearX, 0.0, false);
}

double TARVENPanoramaStitcher::TuneYShear(double min_step, uint32_t image_index, int32_t tile,
                                          TARVENPanoramaNotify* window, double range, double start_step,
                                          spherepoint* chain) {
  return TuneParameter(*this, min_step, image_index, tile, window, range, start_step, chain,
                       &OpticModel::GetShearY, &OpticModel::SetShearY, 0.0, false);
}

double TARVENPanoramaStitcher::TuneZoom(double min_step, uint32_t image_index, int32_t tile,
                                        TARVENPanoramaNotify* window, double range, double start_step,
                                        spherepoint* chain) {
  // Zoom differs from the other one-parameter searches in its neutral value of 1 and in allowing
  // trials up to one step beyond the range.
  return TuneParameter(*this, min_step, image_index, tile, window, range, start_step, chain, &OpticModel::GetZoom,
                       &OpticModel::SetZoom, 1.0, true);
}

// Searches pan and tilt together as a pair of offsets. For a single tile both can move; with -1
// only tilt does, since an equal pan shift merely turns the whole panorama about the vertical
// axis. With neither direction enabled, the unchanged positions are measured and that measure is
// returned.
double TARVENPanoramaStitcher::TunePos(double min_step, uint32_t image_index, int32_t tile,
                                       TARVENPanoramaNotify* window, bool tune_pan, bool tune_tilt, double pan_range,
                                       double tilt_range, double start_step, spherepoint* chain) {
  TuneFrame frame(*this, min_step, start_step, tile, true);
  if (!frame.runs) return frame.result;
  TARVENPanoramaProject& project = *frame.project;

  const uint32_t n = project.GetItemCnt();
  std::vector<double> basePan(n, 0.0), baseTilt(n, 0.0);
  ForTiles(project, [&](TARVENPanoramaTile& t, uint32_t k) {
    basePan[k] = t.pos_x;
    baseTilt[k] = t.pos_y;
  });
  // Moves the selected tiles (all tiles: tilt only) and recomputes their footprints.
  const auto apply = [&](double pan, double tilt, bool final) {
    ForTiles(project, [&](TARVENPanoramaTile& t, uint32_t k) {
      if (!Selected(tile, k) || k >= n) return;
      // With all tiles selected the pan offset is 0 in every trial, so leaving pos_x alone at the
      // end keeps the original pan.
      if (!final || tile != -1) t.pos_x = basePan[k] + pan;
      t.pos_y = baseTilt[k] + tilt;
      // The lens has to be aimed before the footprint is computed, because a tile with a lens
      // model takes its coverage from the direction the model has.
      AimLens(t.lens_model, t.pos_x, t.pos_y);
      t.ComputeWarpedBoundingBox();
    });
  };

  Trials<2> trials({0.0, 0.0});
  PostStart(window);
  Search(
      trials, start_step, min_step, window, tile,
      [&](Trials<2>& all) {
        for (Trial<2>& t : all.list) {
          if (t.measured) continue;
          apply(t.offset[0], t.offset[1], false);
          t.measure = CornerRMS(image_index, nullptr, chain);
          t.measured = true;
        }
      },
      [&](Trials<2>& all, double step) {
        // The candidates form a cross around the best pair, without diagonals. A diagonal move
        // takes two rounds: with step 1, from (0, 0) to (1, 0) and then to (1, 1).
        const double bp = all.best->offset[0], bt = all.best->offset[1];
        bool added = false;
        if (tile != -1 && tune_pan)
          for (const double pan : {bp - step, bp + step})
            if (!(pan_range > 0.0 && std::fabs(pan) > pan_range)) added = all.Add({pan, bt}) || added;
        if (tune_tilt)
          for (const double tilt : {bt - step, bt + step})
            if (!(tilt_range > 0.0 && std::fabs(tilt) > tilt_range)) added = all.Add({bp, tilt}) || added;
        return added;
      });
  // Puts the tiles, their lenses and footprints at the best pair, as the last trial measured left
  // them elsewhere.
  apply(trials.best->offset[0], trials.best->offset[1], true);
  return trials.best->measure;
}

namespace {

// One slot of TuneMesh: per tile a copy of its lens model (aimed at the tile), the trial it
// measures and the chain.
struct MeshSlot {
  // Indexed by tile number; an entry stays null for a tile without a lens model or when the copy
  // failed. The slot owns the copies.
  std::vector<OpticModel*> models;
  TARVENPanoramaStitcher* stitcher = nullptr;
  Chain* chain = nullptr;
  Trial<50>* trial = nullptr;

  MeshSlot() = default;
  MeshSlot(const MeshSlot&) = delete;
  MeshSlot& operator=(const MeshSlot&) = delete;
  ~MeshSlot() {
    for (OpticModel* m : models) delete m;
  }
};

// Runs on a pool thread, or on the caller's when the pool refuses the job. It writes only to its
// own slot's trial, and the list of trials does not change while jobs are running, so the results
// need no lock.
int TuneMeshJob(void* data) {
  auto* slot = static_cast<MeshSlot*>(data);
  if (!slot || !slot->trial) return -1;
  // This overload takes the lens models as an argument, which lets many trials be measured at once
  // without touching the tiles.
  slot->trial->measure = slot->stitcher->CornerRMS(slot->models.data(), slot->chain);
  slot->trial->measured = true;
  return 0;
}

// One round proposes at most 50 mesh values x 2 directions = 100 candidates, so it fits into a
// single batch.
constexpr size_t kMeshSlots = 100;

}  // namespace

// Unlike the other searches, this one measures in parallel: each slot has a private copy of every
// lens model, and the project's own models are written once, after the search. The fixed flag is
// not consulted.
double TARVENPanoramaStitcher::TuneMesh(double min_step, uint32_t /*image_index*/, int32_t tile,
                                        TARVENPanoramaNotify* window, double range, double start_step,
                                        spherepoint* chain) {
  TuneFrame frame(*this, min_step, start_step, tile, false);
  if (!frame.runs) return frame.result;
  TARVENPanoramaProject& project = *frame.project;

  const uint32_t n = project.GetItemCnt();
  std::vector<std::array<double, 50>> base(n);
  std::vector<std::unique_ptr<MeshSlot>> slots;
  for (size_t s = 0; s < kMeshSlots; ++s) {
    slots.push_back(std::make_unique<MeshSlot>());
    slots.back()->models.assign(n, nullptr);
    slots.back()->stitcher = this;
    slots.back()->chain = chain;
  }
  ForTiles(project, [&](TARVENPanoramaTile& t, uint32_t k) {
    if (!t.lens_model) return;
    // The first 25 entries and the last 25 are the two halves of the mesh, in the same layout as
    // the trial offsets.
    t.lens_model->GetMesh(base[k].data(), base[k].data() + 25);
    for (auto& slot : slots) {
      OpticModel* copy = DuplicateTransform(t.lens_model);
      if (!copy) continue;
      // The copy gets the tile's current position and is prepared once; later trials change just
      // its mesh.
      copy->SetPan(t.pos_x);
      copy->SetTilt(t.pos_y);
      copy->PrepareProjection();
      slot->models[k] = copy;
    }
  });
  const auto meshOf = [&](uint32_t k, const std::array<double, 50>& offset, double out[50]) {
    for (size_t v = 0; v < 50; ++v) out[v] = base[k][v] + offset[v];
  };

  std::array<double, 50> zero{};
  Trials<50> trials(zero);
  const uintptr_t group = platform::CurrentThreadId();
  PostStart(window);
  Search(
      trials, start_step, min_step, window, tile,
      [&](Trials<50>& all) {
        // Unmeasured trials in list order, up to one batch of slots at a time.
        std::vector<Trial<50>*> waiting;
        for (Trial<50>& t : all.list)
          if (!t.measured) waiting.push_back(&t);
        for (size_t first = 0; first < waiting.size(); first += kMeshSlots) {
          const size_t count = std::min(kMeshSlots, waiting.size() - first);
          for (size_t s = 0; s < count; ++s) {
            MeshSlot& slot = *slots[s];
            slot.trial = waiting[first + s];
            for (uint32_t k = 0; k < n; ++k) {
              // Unselected tiles keep the mesh they were copied with, yet their models still take
              // part in the measurement.
              if (!Selected(tile, k) || !slot.models[k]) continue;
              double mesh[50];
              // Built from the base each time, so what the slot's previous trial left in the model
              // does not matter.
              meshOf(k, slot.trial->offset, mesh);
              slot.models[k]->SetMesh(mesh, mesh + 25);
            }
            if (!InvokeWorker(TuneMeshJob, &slot, group, nullptr)) TuneMeshJob(&slot);
          }
          // Slots are reused by the next batch and ChooseBest reads the measures, so all jobs of
          // this group must be finished first.
          WaitOnWorker(group);
        }
      },
      [&](Trials<50>& all, double step) {
        bool added = false;
        const std::array<double, 50> best = all.best->offset;
        // Changes one mesh value at a time, in both directions, starting from the best offset;
        // moves of several values build up over successive rounds.
        for (size_t v = 0; v < 25; ++v)
          for (const size_t at : {v, v + 25})
            for (const double delta : {-step, step}) {
              std::array<double, 50> candidate = best;
              candidate[at] += delta;
              // Only the changed value is tested. With range 0.5 and step 0.25, offsets up to 0.75
              // may be tried.
              if (range > 0.0 && std::fabs(candidate[at]) > range + step) continue;
              added = all.Add(candidate) || added;
            }
        return added;
      });
  // Frees all the lens model copies; no job uses them any more, since each batch was waited for.
  slots.clear();
  ForTiles(project, [&](TARVENPanoramaTile& t, uint32_t k) {
    if (!Selected(tile, k) || !t.lens_model) return;
    double mesh[50];
    meshOf(k, trials.best->offset, mesh);
    t.lens_model->SetMesh(mesh, mesh + 25);
  });
  return trials.best->measure;
}
