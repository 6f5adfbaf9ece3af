// The stitcher object and RenderImage: the window is clipped, the tiles and their images are
// collected under the tile-list lock, tiles whose footprint misses the window are left out,
// and the window is cut into blocks: measured by one job each, rendered as the steps of a
// RenderPlan that one job per processor works through on the worker pool (RenderJobs.cpp).
#include "TARVENPanoramaProject/Stitcher.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Caches.h"
#include "Factory.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Bitmap.h"
#include "Platform/Thread.h"
#include "RasterImage/RasterImage.h"
#include "RenderJobs.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"
#include "TileIndex.h"

using namespace tarven_panorama;

namespace {

constexpr uint32_t kOutputSwapThreshold = 0x1000000;  // 16 MiB
// Blocks in flight beyond one per worker, and images held beyond one per worker: enough for a
// worker that finishes a step to find another on an image already held.
constexpr uint32_t kSpareBlocks = 1;
constexpr uint32_t kSpareImages = 2;
// Besides that count, images are held while their pixels take at most this much per image of
// the count: many small tiles are then held (and read) once, large ones count as before.
constexpr uint64_t kHeldBytesPerImage = uint64_t(32) << 20;
// Units of work (bands of block rows) per worker that a call aims at, and the fewest rows of a
// band: a window of few blocks (a panorama of a few thousand pixels across) is cut into bands
// so that every worker has work until the end, however unevenly the tiles fall on the blocks.
constexpr uint32_t kBandsPerWorker = 4;
constexpr uint32_t kLeastBandRows = 64;

// The bands of each block: kBandsPerWorker units for each worker over the blocks, at most as
// many as the tallest block has kLeastBandRows; 1 when there are blocks enough.
uint32_t BandsPerBlock(uint32_t workers, const std::vector<Block>& blocks) {
  if (blocks.empty()) return 1;
  uint32_t tallest = 0;
  for (const Block& b : blocks) tallest = std::max(tallest, b.height);
  const size_t wanted = (size_t(kBandsPerWorker) * workers + blocks.size() - 1) / blocks.size();
  return uint32_t(std::clamp<size_t>(wanted, 1, std::max<uint32_t>(1, tallest / kLeastBandRows)));
}

// The pool job that builds the render jobs' tables.
int BuildTables(void*) {
  BuildBlendWeights();
  BuildSineTable();
  return 0;
}

// The footprints of the tiles that have none, computed by the pool's threads and the calling
// one (each tile writes only its own).
void ComputeFootprints(const std::vector<TARVENPanoramaTile*>& missing, uint32_t processors, uintptr_t group) {
  struct Shared {
    const std::vector<TARVENPanoramaTile*>* tiles;
    std::atomic<size_t> next{0};
  } shared{&missing};
  const auto run = [](void* data) -> int {
    auto* s = static_cast<Shared*>(data);
    for (size_t i; (i = s->next.fetch_add(1)) < s->tiles->size();) (*s->tiles)[i]->ComputeWarpedBoundingBox();
    return 0;
  };
  // A footprint takes about a tenth of a millisecond: helpers only for a few of them each.
  const size_t helpers = std::min<size_t>(processors, missing.size() / 4);
  size_t started = 0;
  while (started < helpers && InvokeWorker(run, &shared, group, nullptr)) ++started;
  run(&shared);
  if (started) WaitOnWorker(group);
}

// Whether the image at `index` of any tile's selected bracket has a file that reads (its
// size, from the header).
bool AnyImageReadable(TARVENPanoramaTile** tiles, uint32_t n, uint32_t index) {
  for (uint32_t k = 0; k < n; ++k) {
    if (!tiles[k]) continue;
    auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tiles[k]->brackets.GetItem(tiles[k]->variant, true));
    if (!bracket) continue;
    CMemoryItem_Unlock unlock(bracket);
    TARVENPanoramaImage* image = bracket->GetImage(index);
    const wchar_t* name = image ? image->GetFilename() : nullptr;
    uint32_t w = 0, h = 0;
    if (name && *name && (image->LoadParamsNative(name, w, h) || image->LoadParamsWIC(name, w, h))) return true;
  }
  return false;
}

// The result nodes of one call, freed with it.
struct ResultList {
  ResultNode* head = nullptr;
  ~ResultList() {
    while (head) {
      ResultNode* next = head->next;
      delete head;
      head = next;
    }
  }
};

}  // namespace

TARVENPanoramaStitcher::TARVENPanoramaStitcher() : project(nullptr), progress(0.0), display_bitmap(nullptr) {}

TARVENPanoramaStitcher::~TARVENPanoramaStitcher() {
  access.PreDestruct();
  delete display_bitmap;
  display_bitmap = nullptr;
  access.LeaveWriteAccess();
}

void* TARVENPanoramaStitcher::RenderImage(uint32_t pano_width, uint32_t pano_height, uint32_t flags,
                                          uint32_t image_index, uint32_t x, uint32_t y, uint32_t width,
                                          uint32_t height, void* output, double* mean_deviation,
                                          TARVENPanoramaNotify* notify_window, uint8_t colour_model) {
  progress = 0.0;
  FuncAccess read(&access, true);
  if (!read.Holds() || !project) return nullptr;
  const bool measuring = output == kMeasure;
  RasterImage* image = measuring ? nullptr : static_cast<RasterImage*>(output);

  if (x >= pano_width || y >= pano_height) return nullptr;
  if (width == 0 || width > pano_width - x) width = pano_width - x;
  if (height == 0 || height > pano_height - y) height = pano_height - y;

  // The jobs' tables (built once per process, the sine table in 10 to 30 ms) are made by a
  // worker while this thread prepares the call; a job's first use of a table waits for it.
  const uintptr_t group = platform::CurrentThreadId();
  if (!InvokeWorker(BuildTables, nullptr, group, nullptr)) BuildTables(nullptr);

  // A new output image belongs to the caller once returned; until then to this call.
  std::unique_ptr<RasterImage, void (*)(RasterImage*)> created(nullptr, delete_RasterImage);
  if (!measuring) {
    if (!image) {
      created.reset(new_RasterImage());
      if (!created) return nullptr;
      created->m_SwapThreshold = kOutputSwapThreshold;
      // An unknown colour model makes an image without pixels: no output either.
      if (created->Create(width, height, colour_model) != RasterImageResult::Ok ||
          created->m_Pixels.m_Size <= 0 || created->GetWidth() != width || created->GetHeight() != height)
        return nullptr;
      image = created.get();
    } else if (image->GetWidth() != width || image->GetHeight() != height) {
      return nullptr;
    }
  }

  // Tiles and their images, under the tile-list lock for the whole call.
  CMemoryBlock_Lock tileLock(project);
  const uint32_t n = project->GetItemCnt();
  std::vector<TARVENPanoramaTile*> tiles;
  std::vector<TARVENPanoramaImage*> images;
  std::vector<uint8_t> windowMap;
  try {
    tiles.assign(n, nullptr);
    images.assign(n, nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
  const uint32_t processors = platform::ProcessorCount();
  std::vector<TARVENPanoramaTile*> missing;
  for (uint32_t k = 0; k < n; ++k) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(tileLock.GetItem(k));
    tiles[k] = tile;
    if (!tile) continue;
    if (tile->lens_model) {
      tile->lens_model->SetPan(tile->pos_x);
      tile->lens_model->SetTilt(tile->pos_y);
      tile->lens_model->PrepareProjection();
    }
    if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(tile->variant, true))) {
      CMemoryItem_Unlock unlock(bracket);
      images[k] = bracket->GetImage(image_index);
    }
    if (!tile->footprint.GetMapSize()) {
      try {
        missing.push_back(tile);
      } catch (const std::exception&) {
        tile->ComputeWarpedBoundingBox();
      }
    }
  }
  ComputeFootprints(missing, processors, group);
  uint32_t A = 0;  // the side of the last tile's footprint
  for (uint32_t k = n; k-- > 0;)
    if (tiles[k]) {
      A = tiles[k]->footprint.GetMapSize();
      break;
    }
  if (A == 0) {  // nothing to render
    if (measuring) return nullptr;
    created.release();
    return image;
  }

  // The window's cells, then the tiles whose footprint shares none of them are left out.
  try {
    windowMap.assign(size_t(A) * A, 0);
  } catch (const std::exception&) {
    return nullptr;
  }
  const PanoramaFrame frame = FrameOf(*project);
  MarkWindow(frame, pano_width, pano_height, x, y, width, height, A, windowMap.data());
  for (uint32_t k = 0; k < n; ++k) {
    if (!tiles[k] || !images[k]) continue;
    const uint8_t* footprint = tiles[k]->footprint.GetMap();
    if (tiles[k]->footprint.GetMapSize() != A || !footprint) continue;  // cannot be compared: keep
    bool shares = false;
    for (size_t c = 0; c < windowMap.size() && !shares; ++c) shares = footprint[c] && windowMap[c];
    if (!shares) images[k] = nullptr;
  }

  // The overlap map of the analysis jobs: per cell the number of taking-part tiles that cover
  // it, less one (image mode has no use for it).
  if (measuring) {
    std::fill(windowMap.begin(), windowMap.end(), 0);
    for (uint32_t k = 0; k < n; ++k) {
      if (!tiles[k] || !images[k] || tiles[k]->footprint.GetMapSize() != A) continue;
      const uint8_t* footprint = tiles[k]->footprint.GetMap();
      for (size_t c = 0; c < windowMap.size(); ++c)
        if (footprint[c] && windowMap[c] < 255) ++windowMap[c];
    }
    for (uint8_t& c : windowMap)
      if (c) --c;
  }

  const std::vector<Block> blocks = PlanBlocks(width, height, measuring, processors);

  // The record of a block, as every job of the call sees it.
  const auto record = [&](const Block& b) {
    RenderJob job{};
    job.pano_width = pano_width;
    job.pano_height = pano_height;
    job.window_y = y;
    job.window_x = x;
    job.window_width = width;
    job.window_height = height;
    job.block_y = b.y;
    job.block_x = b.x;
    job.block_width = b.width;
    job.block_height = b.height;
    job.tile_count = n;
    job.project = project;
    job.images = images.data();
    job.tiles = tiles.data();
    job.use_line_cache = true;
    job.overlap_map = measuring ? windowMap.data() : nullptr;
    job.overlap_map_size = measuring ? A : 0;
    job.output = image;
    job.sample_scale = !measuring && (flags & kAreaSampling) ? 1.0 : 0.0;
    job.notify_window = notify_window;
    job.progress_share = uint32_t(uint64_t(b.width) * b.height * 100000 / (uint64_t(width) * height));
    return job;
  };

  if (measuring) {
    ResultList results;
    for (const Block& b : blocks) {
      // Measuring mode always has result nodes, whether or not the caller wants the mean.
      auto* node = new (std::nothrow) ResultNode{0.0, 0, results.head};
      if (!node) continue;  // the block is not measured
      results.head = node;
      auto* job = new (std::nothrow) RenderJob(record(b));
      if (!job) continue;
      job->result = node;
      job->result_count = &node->count;
      if (!InvokeWorker(MeasureBlock, job, group, FreeRenderJob)) FreeRenderJob(job);  // pool ended
    }
    WaitOnWorker(group);
    if (mean_deviation) {
      double sum = 0.0;
      uint64_t count = 0;
      for (ResultNode* node = results.head; node; node = node->next) {
        sum += node->sum;
        count += node->count;
      }
      *mean_deviation = sum / double(count);
    }
    return nullptr;
  }

  // Image mode. The blocks start in the order of the first tile whose footprint cells they
  // share (the serpentine order among equals): the steps take the tiles in tile order, so
  // blocks that start together pass over the same images. A block's order changes nothing
  // in its pixels. The tiles of a block's cells come from the index of the tiles by footprint
  // cell, which the steps use as well.
  const uint32_t workers = uint32_t(std::min<size_t>(std::max<uint32_t>(processors, 1), blocks.size()));
  const uint32_t bands = BandsPerBlock(workers, blocks);
  std::unique_ptr<TileIndex> index;
  std::unique_ptr<RenderPlan> plan;
  try {
    index = std::make_unique<TileIndex>(tiles.data(), images.data(), n, kFootprintSide);
    const size_t side = index->Side();
    std::vector<uint8_t> reaches(blocks.size() * n, 0), cells(side * side);
    std::vector<uint32_t> firstTile(blocks.size(), UINT32_MAX);
    for (size_t b = 0; b < blocks.size(); ++b) {
      std::fill(cells.begin(), cells.end(), 0);
      MarkWindow(frame, pano_width, pano_height, x + blocks[b].x, y + blocks[b].y, blocks[b].width,
                 blocks[b].height, uint32_t(side), cells.data());
      uint8_t* reach = &reaches[b * n];
      for (size_t c = 0; c < cells.size(); ++c)
        if (cells[c])
          for (uint32_t k : index->Cell(c)) reach[k] = 1;
      for (uint32_t k : index->Unplaced()) reach[k] = 1;
      for (uint32_t k = 0; k < n; ++k)
        if (reach[k]) {
          firstTile[b] = k;
          break;
        }
      if (firstTile[b] == UINT32_MAX) firstTile[b] = 0;
    }
    std::vector<size_t> order(blocks.size());
    for (size_t b = 0; b < order.size(); ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return firstTile[a] < firstTile[b]; });
    std::vector<RenderJob> jobs;
    std::vector<uint8_t> ordered(reaches.size());
    jobs.reserve(blocks.size());
    for (size_t i = 0; i < order.size(); ++i) {
      jobs.push_back(record(blocks[order[i]]));
      std::copy_n(&reaches[order[i] * n], n, &ordered[i * n]);
    }
    // Bands share a block's planes: the workers need fewer blocks in flight.
    const uint32_t inFlight = (workers + bands - 1) / bands + kSpareBlocks;
    plan = std::make_unique<RenderPlan>(std::move(jobs), std::move(ordered), inFlight,
                                        workers + kSpareImages, colour_model != 0x51, index.get(),
                                        (workers + kSpareImages) * kHeldBytesPerImage, bands);
  } catch (const std::exception&) {
    return nullptr;
  }
  for (uint32_t i = 0; i < workers; ++i) InvokeWorker(RunRenderPlan, plan.get(), group, nullptr);
  WaitOnWorker(group);  // also when the pool ended meanwhile: the steps running then are done

  const double none = 0.0;
  if (mean_deviation) *mean_deviation = none / none;  // image output measures nothing: 0 / 0
  bool rendered = plan->Finished();
  // No image of the call could be read: the render fails unless some image of the project
  // can be read (a window that no readable tile reaches stays black).
  if (rendered && plan->ImagesRead() == 0) rendered = AnyImageReadable(tiles.data(), n, image_index);
  plan.reset();
  for (uint32_t k = 0; k < n; ++k)
    if (images[k]) images[k]->UnloadImage();
  if (!rendered) return nullptr;  // blocks left unrendered (the pool ended) or nothing to read
  created.release();
  return image;
}

extern "C" TARVENPanoramaStitcher* new_TARVENPanoramaStitcher(uint32_t count) {
  return MakeObjects<TARVENPanoramaStitcher>(count);
}
