// Corner matching: the chain of sphere points linked across tiles, its thinning and the
// measure of alignment, CornerRMS.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "Analysis.h"
#include "KeyRecord.h"
#include "Matching.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Thread.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"

using namespace tarven_panorama;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kLinks = 32;
constexpr int kGrid = 11;  // consistency field: nodes at 0, 0.1, .. 1 in x and y
constexpr double kNoDisplacement = 1e-9;  // image units

void FreePoint(SpherePoint* p) {
  delete[] p->key;
  delete p;
}

double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
bool IsZero(const double d[3]) { return d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0; }

// The tile and the image at image_index of its selected bracket; the tile comes item-locked
// (the caller unlocks it), null when it is missing.
TARVENPanoramaTile* LockedTile(TARVENPanoramaProject& project, uint32_t index, uint32_t imageIndex,
                               TARVENPanoramaImage** image) {
  auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(index, true));
  if (!tile) return nullptr;
  if (image) {
    *image = nullptr;
    if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(tile->variant, true))) {
      CMemoryItem_Unlock unlock(bracket);
      *image = bracket->GetImage(imageIndex);
    }
  }
  return tile;
}

// Step 2 of ConnectCorners: the sphere points of one tile's corners, pushed at the heads of
// their buckets.
void Gather(TARVENPanoramaTile& tile, uint32_t index, TARVENPanoramaImage& image,
            SpherePoint** buckets, std::vector<SpherePoint*>& points) {
  OpticModel* lens = tile.lens_model;
  AimLens(lens, tile.pos_x, tile.pos_y);
  FuncAccess read(&image.lock, true);  // the corner list stays as it is while it is walked
  if (!read.Holds()) return;
  for (const TARVENPanoramaImage::POI* c = image.GetCorners(); c; c = c->next) {
    if (!c->descriptor || !(c->descriptor_size >= key::kMinSize && c->descriptor_size < 2147483647.0)) continue;
    const int32_t size = int32_t(std::lround(c->descriptor_size));
    // Keys shorter than a whole patch of side 41 have nothing to correlate; keys outside the
    // bucket rule take part in nothing.
    if (!key::HasPatch(c->descriptor, std::min<double>(size, c->descriptor_size))) continue;
    const int64_t bucket = BucketOf(c->descriptor);
    if (bucket < 0) continue;
    double d[3];
    if (!lens->ImageToDirection(c->x, c->y, d[0], d[1], d[2])) continue;
    const double length = std::sqrt(Dot(d, d));
    if (!(length > 0.0) || !std::isfinite(length)) continue;
    auto* p = new (std::nothrow) SpherePoint{};
    if (!p) continue;
    p->key = new (std::nothrow) uint8_t[size_t(size)];
    if (!p->key) {
      delete p;
      continue;
    }
    std::memcpy(p->key, c->descriptor, size_t(std::min<double>(size, c->descriptor_size)));
    p->x = c->x;
    p->y = c->y;
    for (int k = 0; k < 3; ++k) p->direction[k] = d[k] / length;
    p->tile = index;
    p->key_size = size;
    p->mean_score = 1.0;
    p->next = buckets[size_t(bucket)];
    buckets[size_t(bucket)] = p;
    points.push_back(p);
  }
}

// What steps 5 and 6 know of one link: the half angle between its ends and, when the tile's
// lens model maps their mean direction, the displacement in the image.
struct LinkGeometry {
  double h;
  bool hasE;
  double ex, ey;
};

// The weights of the 121 grid nodes for a point at (x, y): (1/36)^(100 d^2).
void NodeWeights(double x, double y, double w[kGrid * kGrid]) {
  const double ln36 = std::log(36.0);
  for (int r = 0; r < kGrid; ++r)
    for (int c = 0; c < kGrid; ++c) {
      const double dx = c / 10.0 - x, dy = r / 10.0 - y;
      w[r * kGrid + c] = std::exp(-ln36 * 100.0 * (dx * dx + dy * dy));
    }
}

void ClearLinks(SpherePoint& p) {
  for (int i = 0; i < kLinks; ++i) {
    p.links[i] = nullptr;
    p.scores[i] = 0.0;
  }
}

bool LinksTo(const SpherePoint& s, const SpherePoint* r) {
  for (int i = 0; i < kLinks; ++i)
    if (s.links[i] == r) return true;
  return false;
}

// Clears every link whose partner does not link back.
void Symmetry(const std::vector<SpherePoint*>& points) {
  for (SpherePoint* r : points)
    for (int i = 0; i < kLinks; ++i)
      if (r->links[i] && !LinksTo(*r->links[i], r)) {
        r->links[i] = nullptr;
        r->scores[i] = 0.0;
      }
}

// Moves the remaining links with their scores to the front; the mean score is recomputed when
// asked. Returns the number of links.
int Compact(SpherePoint& p, bool meanScore) {
  int used = 0;
  double sum = 0.0;
  for (int i = 0; i < kLinks; ++i)
    if (p.links[i]) {
      p.links[used] = p.links[i];
      p.scores[used] = p.scores[i];
      sum += p.scores[i];
      ++used;
    }
  for (int i = used; i < kLinks; ++i) {
    p.links[i] = nullptr;
    p.scores[i] = 0.0;
  }
  if (meanScore) p.mean_score = used ? sum / used : 0.0;
  return used;
}

// The points that keep a link, as a chain (in the order given); the others are freed.
SpherePoint* Survivors(const std::vector<SpherePoint*>& points, uint32_t* count) {
  SpherePoint* head = nullptr;
  SpherePoint** tail = &head;
  uint32_t n = 0;
  for (SpherePoint* p : points) {
    if (p->links[0]) {
      *tail = p;
      tail = &p->next;
      ++n;
    } else {
      FreePoint(p);
    }
  }
  *tail = nullptr;
  if (count) *count = n;
  return head;
}

// Steps 5 to 9 of ConnectCorners on the linked points.
void FilterLinks(TARVENPanoramaProject& project, const std::vector<SpherePoint*>& points, double t,
                 bool directionCheck) {
  // 5: per link its half angle and displacement; per point its node weights.
  std::vector<std::array<LinkGeometry, kLinks>> geometry(points.size());
  std::vector<std::vector<size_t>> byTile(project.GetItemCnt());
  for (size_t i = 0; i < points.size(); ++i)
    if (points[i]->tile < byTile.size()) byTile[points[i]->tile].push_back(i);
  for (uint32_t k = 0; k < byTile.size(); ++k) {
    if (byTile[k].empty()) continue;
    TARVENPanoramaTile* tile = LockedTile(project, k, 0, nullptr);
    CMemoryItem_Unlock unlock(tile);
    OpticModel* lens = tile ? tile->lens_model : nullptr;
    if (lens) AimLens(lens, tile->pos_x, tile->pos_y);
    for (size_t i : byTile[k]) {
      const SpherePoint& r = *points[i];
      for (int l = 0; l < kLinks; ++l) {
        const SpherePoint* s = r.links[l];
        if (!s) continue;
        LinkGeometry& g = geometry[i][l];
        g.h = std::acos(std::clamp(Dot(s->direction, r.direction), -1.0, 1.0)) * 90.0 / kPi;
        g.hasE = false;
        double m[3] = {r.direction[0] + s->direction[0], r.direction[1] + s->direction[1],
                       r.direction[2] + s->direction[2]};
        const double length = std::sqrt(Dot(m, m));
        double u, v;
        if (lens && length > 0.0 && lens->DirectionToImage(m[0] / length, m[1] / length, m[2] / length, u, v)) {
          g.hasE = true;
          g.ex = u - r.x;
          g.ey = v - r.y;
        }
      }
    }
  }
  struct Node {
    double angle = 0, angleW = 0, ex = 0, ey = 0, dispW = 0;
  };
  std::array<Node, kGrid * kGrid> grid{};
  std::vector<double> weights(points.size() * kGrid * kGrid);
  for (size_t i = 0; i < points.size(); ++i) {
    double* w = &weights[i * kGrid * kGrid];
    NodeWeights(points[i]->x, points[i]->y, w);
    for (int l = 0; l < kLinks; ++l) {
      if (!points[i]->links[l]) continue;
      const LinkGeometry& g = geometry[i][l];
      for (int n = 0; n < kGrid * kGrid; ++n) {
        grid[n].angle += w[n] * g.h;
        grid[n].angleW += w[n];
        if (g.hasE) {
          grid[n].ex += w[n] * g.ex;
          grid[n].ey += w[n] * g.ey;
          grid[n].dispW += w[n];
        }
      }
    }
  }
  for (Node& n : grid) {
    if (n.angleW != 0.0) n.angle /= n.angleW;
    if (n.dispW != 0.0) {
      n.ex /= n.dispW;
      n.ey /= n.dispW;
    }
  }

  // 6: links that disagree with the field at their point are cleared.
  for (size_t i = 0; i < points.size(); ++i) {
    SpherePoint& r = *points[i];
    const double* w = &weights[i * kGrid * kGrid];
    double sumW = 0, H = 0, Ex = 0, Ey = 0;
    for (int n = 0; n < kGrid * kGrid; ++n) {
      sumW += w[n];
      H += w[n] * grid[n].angle;
      Ex += w[n] * grid[n].ex;
      Ey += w[n] * grid[n].ey;
    }
    if (sumW > 0.0) {
      H /= sumW;
      Ex /= sumW;
      Ey /= sumW;
    }
    const double lengthE = std::hypot(Ex, Ey);
    for (int l = 0; l < kLinks; ++l) {
      if (!r.links[l]) continue;
      const LinkGeometry& g = geometry[i][l];
      bool clear;
      if (g.hasE) {
        const double lengthe = std::hypot(g.ex, g.ey);
        // A displacement of (next to) nothing has no direction: rounding alone must not
        // clear a link whose ends agree.
        const bool directed = lengthe > kNoDisplacement && lengthE > kNoDisplacement;
        clear = (directionCheck && directed && lengthe * lengthE / 2.0 > g.ex * Ex + g.ey * Ey) ||
                std::fabs(lengthe - lengthE) > t;
      } else {
        clear = std::fabs(g.h - H) > t;
      }
      if (clear) {
        r.links[l] = nullptr;
        r.scores[l] = 0.0;
      }
    }
  }

  // 7: a point linked twice into one tile cannot tell which is right: it loses every link.
  for (SpherePoint* r : points)
    for (int a = 0; a < kLinks; ++a)
      for (int b = a + 1; r->links[a] && b < kLinks; ++b)
        if (r->links[b] && r->links[b]->tile == r->links[a]->tile) {
          ClearLinks(*r);
          break;
        }
  // 8, 9
  Symmetry(points);
  for (SpherePoint* r : points) Compact(*r, true);
}

}  // namespace

TARVENPanoramaStitcher::spherepoint* TARVENPanoramaStitcher::ConnectCorners(uint32_t image_index,
                                                                            TARVENPanoramaNotify* /*window*/,
                                                                            double a, double t, bool direction_check,
                                                                            uint32_t* count) {
  FuncAccess read(&access, true);
  if (!read.Holds() || !project) return nullptr;

  std::vector<SpherePoint*> points;
  // The bucket heads (2.9 MB), from calloc: fresh pages come zeroed without being written, and
  // only the pages of the buckets the points reach are touched.
  std::unique_ptr<SpherePoint*[], void (*)(void*)> buckets(
      static_cast<SpherePoint**>(std::calloc(kBucketCount, sizeof(SpherePoint*))), std::free);
  try {
    if (!buckets) throw std::bad_alloc();
    const uint32_t n = project->GetItemCnt();
    for (uint32_t k = 0; k < n; ++k) {
      TARVENPanoramaImage* image = nullptr;
      TARVENPanoramaTile* tile = LockedTile(*project, k, image_index, &image);
      CMemoryItem_Unlock unlock(tile);
      if (tile && image && tile->lens_model) Gather(*tile, k, *image, buckets.get(), points);
    }
  } catch (const std::bad_alloc&) {
    for (SpherePoint* p : points) FreePoint(p);
    if (count) *count = 0;
    return nullptr;
  }

  // The connect jobs, one per processor; a job the pool refuses runs here.
  const uint32_t P = std::max(1u, platform::ProcessorCount());
  std::vector<ConnectJob> jobs(P);
  const uintptr_t group = platform::CurrentThreadId();
  for (uint32_t k = 0; k < P; ++k) {
    jobs[k] = ConnectJob{buckets.get(), &points, a, 0.9, k, P};
    if (!InvokeWorker(ConnectCornersJob, &jobs[k], group, nullptr)) ConnectCornersJob(&jobs[k]);
  }
  WaitOnWorker(group);

  FilterLinks(*project, points, t, direction_check);
  return Survivors(points, count);
}

TARVENPanoramaStitcher::spherepoint* TARVENPanoramaStitcher::ReduceConnections(uint32_t L, spherepoint* chain,
                                                                               uint32_t* count) {
  if (!chain) {
    if (count) *count = 0;
    return nullptr;
  }
  std::vector<SpherePoint*> all;
  uint32_t highest = 0;
  for (SpherePoint* p = chain; p; p = p->next) {
    all.push_back(p);
    highest = std::max(highest, p->tile);
  }
  std::vector<std::vector<SpherePoint*>> byTile(size_t(highest) + 1);
  for (SpherePoint* p : all) byTile[p->tile].push_back(p);

  std::vector<SpherePoint*> kept;
  kept.reserve(all.size());
  const auto cellOf = [](double v) {
    if (v >= 1.0) return 4;
    if (!(v > 0.0)) return 0;
    return std::min(4, int(std::floor(5.0 * v)));
  };
  for (const std::vector<SpherePoint*>& tilePoints : byTile) {
    // 25 cells, each sorted by ascending mean score (a new point after equal ones).
    std::array<std::vector<SpherePoint*>, 25> cells;
    for (SpherePoint* p : tilePoints) {
      std::vector<SpherePoint*>& cell = cells[size_t(cellOf(p->y) * 5 + cellOf(p->x))];
      const auto at = std::upper_bound(cell.begin(), cell.end(), p->mean_score,
                                       [](double score, const SpherePoint* q) { return score < q->mean_score; });
      cell.insert(at, p);
    }
    if (L < tilePoints.size()) {
      size_t largest = 0;
      for (const auto& cell : cells) largest = std::max(largest, cell.size());
      size_t m = L / 25;
      for (size_t i = L / 25 + 1; i <= largest; ++i) {
        size_t sum = 0;
        for (const auto& cell : cells) sum += std::min(cell.size(), i);
        if (sum < L) m = i;
      }
      for (auto& cell : cells)
        for (size_t k = 0; cell.size() > m && k < cell.size() - m; ++k) ClearLinks(*cell[k]);
    }
    for (const auto& cell : cells) kept.insert(kept.end(), cell.begin(), cell.end());
  }
  Symmetry(kept);
  for (SpherePoint* p : kept) Compact(*p, false);
  return Survivors(kept, count);
}

double TARVENPanoramaStitcher::CornerRMS(uint32_t image_index, TARVENPanoramaNotify* window, spherepoint* chain) {
  FuncAccess read(&access, true);
  if (!read.Holds() || !project) return -1.0;
  std::unique_ptr<spherepoint, void (*)(spherepoint*)> own(nullptr, DeleteSpherePointChain);
  if (!chain) {
    own.reset(ConnectCorners(image_index, window, 1.0, 0.1, true, nullptr));
    chain = own.get();
    if (!chain) return -1.0;
  }

  // Every point's direction under its tile's current position and lens model.
  const uint32_t n = project->GetItemCnt();
  std::vector<std::vector<spherepoint*>> byTile(n);
  for (spherepoint* p = chain; p; p = p->next) {
    p->direction[0] = p->direction[1] = p->direction[2] = 0.0;
    if (p->tile < n) byTile[p->tile].push_back(p);
  }
  for (uint32_t k = 0; k < n; ++k) {
    if (byTile[k].empty()) continue;
    TARVENPanoramaTile* tile = LockedTile(*project, k, 0, nullptr);
    CMemoryItem_Unlock unlock(tile);
    if (!tile || !tile->lens_model) continue;
    AimLens(tile->lens_model, tile->pos_x, tile->pos_y);
    for (spherepoint* p : byTile[k]) {
      double d[3];
      if (tile->lens_model->ImageToDirection(p->x, p->y, d[0], d[1], d[2]))
        for (int c = 0; c < 3; ++c) p->direction[c] = d[c];
    }
  }

  double sum = 0.0, weight = 0.0;
  for (const spherepoint* p = chain; p; p = p->next)
    for (int l = 0; l < kLinks && p->links[l]; ++l) {
      const spherepoint* q = p->links[l];
      if (IsZero(p->direction) || IsZero(q->direction)) continue;
      sum += std::acos(std::clamp(Dot(p->direction, q->direction), -1.0, 1.0)) * p->mean_score;
      weight += p->mean_score;
    }
  return weight >= 1.0 ? sum * 180.0 / kPi / weight : -1.0;
}

double TARVENPanoramaStitcher::CornerRMS(OpticModel** models, spherepoint* chain) {
  if (!chain || !models) return -1.0;
  struct Direction {
    bool valid;
    double d[3];
  };
  std::unordered_map<const spherepoint*, Direction> directions;
  const auto directionOf = [&](const spherepoint* p) -> const Direction& {
    auto [it, added] = directions.try_emplace(p, Direction{false, {0, 0, 0}});
    if (added) {
      OpticModel* lens = models[p->tile];
      it->second.valid = lens && lens->ImageToDirection(p->x, p->y, it->second.d[0], it->second.d[1], it->second.d[2]);
    }
    return it->second;
  };
  double sum = 0.0, weight = 0.0;
  for (const spherepoint* p = chain; p; p = p->next) {
    const Direction& dp = directionOf(p);
    for (int l = 0; l < kLinks && p->links[l]; ++l) {
      const Direction& dq = directionOf(p->links[l]);
      if (!dp.valid || !dq.valid) continue;
      sum += std::acos(std::clamp(Dot(dp.d, dq.d), -1.0, 1.0)) * p->mean_score;
      weight += p->mean_score;
    }
  }
  return weight >= 1.0 ? sum * 180.0 / kPi / weight : -1.0;
}

void TARVENPanoramaStitcher::DeleteSpherePointChain(spherepoint* chain) {
  while (chain) {
    spherepoint* next = chain->next;
    FreePoint(chain);
    chain = next;
  }
}
