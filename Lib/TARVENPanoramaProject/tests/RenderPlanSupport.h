// Helpers of the tests that run the steps of an image-mode call (RenderPlan) directly: the
// blocks of a call as RenderImage makes them, and a comparison of two images' pixels.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "RasterImage/RasterImage.h"
#include "RenderJobs.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace rendertest {

// The blocks of a call as RenderImage makes them, over small blocks so that there are many.
struct PlanFixture {
  std::vector<TARVENPanoramaTile*> tiles;
  std::vector<TARVENPanoramaImage*> images;
  std::vector<tarven_panorama::RenderJob> Blocks(TARVENPanoramaProject& p, RasterImage& output, uint32_t W, uint32_t H,
                                    uint32_t side, double sampleScale) {
    const uint32_t n = p.GetItemCnt();
    tiles.assign(n, nullptr);
    images.assign(n, nullptr);
    for (uint32_t k = 0; k < n; ++k) {
      tiles[k] = dynamic_cast<TARVENPanoramaTile*>(p.GetItem(k));
      tiles[k]->ComputeWarpedBoundingBox();
      images[k] = dynamic_cast<TARVENPanoramaBracketing*>(tiles[k]->brackets.GetItem(0))->GetImage(0);
    }
    std::vector<tarven_panorama::RenderJob> jobs;
    for (uint32_t y = 0; y < H; y += side)
      for (uint32_t x = 0; x < W; x += side) {
        tarven_panorama::RenderJob job{};
        job.pano_width = W;
        job.pano_height = H;
        job.window_width = W;
        job.window_height = H;
        job.block_x = x;
        job.block_y = y;
        job.block_width = std::min(side, W - x);
        job.block_height = std::min(side, H - y);
        job.tile_count = n;
        job.project = &p;
        job.images = images.data();
        job.tiles = tiles.data();
        job.use_line_cache = true;
        job.output = &output;
        job.sample_scale = sampleScale;
        jobs.push_back(job);
      }
    return jobs;
  }
};

inline bool SamePixels(RasterImage& a, RasterImage& b) {
  std::vector<pixel_argb8> ra(a.GetWidth()), rb(b.GetWidth());
  for (uint32_t y = 0; y < a.GetHeight(); ++y) {
    a.GetHLine(ra.data(), 0, int32_t(a.GetWidth()) - 1, int32_t(y));
    b.GetHLine(rb.data(), 0, int32_t(b.GetWidth()) - 1, int32_t(y));
    if (std::memcmp(ra.data(), rb.data(), ra.size() * sizeof(pixel_argb8)) != 0) return false;
  }
  return true;
}

}  // namespace rendertest
