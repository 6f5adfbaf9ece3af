// The render and analysis jobs of the stitcher: every output pixel is traced back into the
// tile images (through a tile's lens model, or as a plain rectilinear view), sampled with the
// blending kernel or over an area, and the tiles that see it are blended with weights that
// fall off from each tile's centre; RenderPlan schedules an image-mode call's blocks and tiles
// over the pool's threads. The analysis job measures how much overlapping tiles disagree.
#include "RenderJobs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Caches.h"
#include "OpticModel/OpticModel.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Tiles.h"
#include "TileIndex.h"

namespace tarven_panorama {

namespace {

constexpr double kRadPerDeg = 0.017453292519943295;
constexpr double kHalfPi = 1.5707963267948966;
const double kLn64 = std::log(64.0);
std::atomic<bool> g_FailWorkingMemory{false};
std::mutex g_CountsLock;
render_test::PlanCounts g_LastCounts{0, 0, 0, 0, 0};

double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The vector at (pan a, tilt b) degrees with length L.
void AtAngles(double a, double b, double length, double out[3]) {
  out[0] = length * std::cos(b * kRadPerDeg) * std::cos(a * kRadPerDeg);
  out[1] = length * std::cos(b * kRadPerDeg) * std::sin(a * kRadPerDeg);
  out[2] = length * std::sin(b * kRadPerDeg);
}

double Cos(double radians) { return FastSin(radians + kHalfPi); }

}  // namespace

// The projection plane of a tile without lens model: centre C (unit), horizontal axis U and
// vertical axis V, both perpendicular to C, with the reciprocals of their squared lengths.
struct TilePlane {
  double c[3], u[3], v[3];
  double uScale, vScale;
};

namespace {

TilePlane* MakePlane(const TARVENPanoramaTile& tile) {
  auto* p = new TilePlane;
  const double hx = (tile.fov_x == 0.0 ? 30.0 : tile.fov_x) / 2.0;
  const double hy = (tile.fov_y == 0.0 ? 40.0 : tile.fov_y) / 2.0;
  AtAngles(tile.pos_x, tile.pos_y, 1.0, p->c);
  AtAngles(tile.pos_x + 90.0, 0.0, 2.0 * std::tan(hx * kRadPerDeg), p->u);
  AtAngles(tile.pos_x, tile.pos_y - 90.0, 2.0 * std::tan(hy * kRadPerDeg), p->v);
  const double uu = Dot(p->u, p->u), vv = Dot(p->v, p->v);
  p->uScale = uu > 0 ? 1.0 / uu : 0.0;
  p->vScale = vv > 0 ? 1.0 / vv : 0.0;
  return p;
}

// The direction of a pixel, with its footprint cell; the sines and cosines come from the
// sine table.
struct Direction {
  double pan, tilt;
  double d[3];
  int cellColumn, cellRow;  // in a 100 x 100 map
};

constexpr uint32_t kMapSide = kFootprintSide;

// Steps 1 to 3 of the lookup for one direction.
bool Lookup(TARVENPanoramaTile* tile, const Direction& dir, double& u, double& v,
            std::vector<TilePlane*>& planes, uint32_t index) {
  const uint32_t side = tile->footprint.GetMapSize();
  if (side) {
    const int c = side == kMapSide ? dir.cellColumn : CellColumn(dir.pan, side);
    const int r = side == kMapSide ? dir.cellRow : CellRow(dir.tilt, side);
    if (!tile->footprint.GetMap()[size_t(r) * side + size_t(c)]) return false;
  }
  if (tile->lens_model) {
    double x = 0.0, y = 0.0;
    const bool inside = tile->lens_model->AnglesToImage(dir.pan, dir.tilt, x, y);
    u = x - 0.5;
    v = y - 0.5;
    return inside;
  }
  TilePlane*& plane = planes[index];
  if (!plane) plane = MakePlane(*tile);
  const double dc = Dot(dir.d, plane->c);
  if (!(dc > 0.0)) return false;  // away from the plane (or not a number)
  u = Dot(dir.d, plane->u) / dc * plane->uScale;
  v = Dot(dir.d, plane->v) / dc * plane->vScale;
  return u >= -0.5 && u <= 0.5 && v >= -0.5 && v <= 0.5;
}

// A run of a block's columns (or rows) that lie in one footprint cell column (or row).
struct CellRun {
  int cell;
  uint32_t begin, end;
};

std::vector<CellRun> RunsOf(const std::vector<int>& cells) {
  std::vector<CellRun> runs;
  for (uint32_t i = 0; i < cells.size(); ++i) {
    if (runs.empty() || runs.back().cell != cells[i]) runs.push_back(CellRun{cells[i], i, i});
    runs.back().end = i + 1;
  }
  return runs;
}

// The directions of a block's columns (pan) and rows (tilt), with the runs of columns and rows
// that share a footprint cell.
struct BlockGeometry {
  std::vector<double> pan, cosPan, sinPan, tilt, cosTilt, sinTilt;
  std::vector<int> cellColumn, cellRow;
  std::vector<CellRun> columnRuns, rowRuns;

  explicit BlockGeometry(const RenderJob& job) {
    const PanoramaFrame frame = FrameOf(*job.project);
    pan.resize(job.block_width);
    cosPan.resize(job.block_width);
    sinPan.resize(job.block_width);
    cellColumn.resize(job.block_width);
    for (uint32_t i = 0; i < job.block_width; ++i) {
      const double p = PanOf(frame, double(job.window_x) + job.block_x + i, job.pano_width);
      pan[i] = p;
      cosPan[i] = Cos(p * kRadPerDeg);
      sinPan[i] = FastSin(p * kRadPerDeg);
      cellColumn[i] = CellColumn(p, kMapSide);
    }
    tilt.resize(job.block_height);
    cosTilt.resize(job.block_height);
    sinTilt.resize(job.block_height);
    cellRow.resize(job.block_height);
    for (uint32_t j = 0; j < job.block_height; ++j) {
      const double t = TiltOf(frame, double(job.window_y) + job.block_y + j, job.pano_height);
      tilt[j] = t;
      cosTilt[j] = Cos(t * kRadPerDeg);
      sinTilt[j] = FastSin(t * kRadPerDeg);
      cellRow[j] = CellRow(t, kMapSide);
    }
    columnRuns = RunsOf(cellColumn);
    rowRuns = RunsOf(cellRow);
  }

  Direction At(uint32_t i, uint32_t j) const {
    Direction dir;
    dir.pan = pan[i];
    dir.tilt = tilt[j];
    dir.d[0] = cosTilt[j] * cosPan[i];
    dir.d[1] = cosTilt[j] * sinPan[i];
    dir.d[2] = sinTilt[j];
    dir.cellColumn = cellColumn[i];
    dir.cellRow = cellRow[j];
    return dir;
  }
};

// The block columns [lo[j], hi[j]) of each block row j in which a tile's lookup can succeed:
// the columns whose footprint cell in the row's cell row the tile's footprint marks (every
// column for a tile without a footprint of the side the block's cells are counted in). The
// pixels outside fail the lookup at its first step, so leaving them out changes nothing.
struct Spans {
  std::vector<uint32_t> lo, hi;
  uint32_t first = 0, end = 0;  // the rows from the first to the last with columns

  // The spans of the block rows from r0 to r1 (exclusive); the other rows get none.
  void Of(TARVENPanoramaTile& tile, const BlockGeometry& geo, uint32_t bw, uint32_t bh, uint32_t r0, uint32_t r1) {
    const uint8_t* map = tile.footprint.GetMap();
    const bool whole = !map || tile.footprint.GetMapSize() != kMapSide;
    lo.assign(bh, 0);
    hi.assign(bh, 0);
    first = r1;
    end = r0;
    for (const CellRun& rows : geo.rowRuns) {
      const uint32_t j0 = std::max(rows.begin, r0), j1 = std::min(rows.end, r1);
      if (j0 >= j1) continue;
      uint32_t a = whole ? 0 : bw, b = whole ? bw : 0;
      if (!whole) {
        const uint8_t* cells = map + size_t(rows.cell) * kMapSide;
        for (const CellRun& columns : geo.columnRuns)
          if (cells[columns.cell]) {
            a = std::min(a, columns.begin);
            b = std::max(b, columns.end);
          }
      }
      if (a >= b) continue;
      for (uint32_t j = j0; j < j1; ++j) {
        lo[j] = a;
        hi[j] = b;
      }
      first = std::min(first, j0);
      end = std::max(end, j1);
    }
  }
};

struct PlaneOwner {
  std::vector<TilePlane*> planes;
  explicit PlaneOwner(uint32_t n) : planes(n, nullptr) {}
  ~PlaneOwner() { FreeTilePlanes(planes); }
};

void Post(const RenderJob& job, int64_t divisor) {
  if (job.notify_window) job.notify_window->Post(kRenderProgressMessage, job.progress_share, divisor);
}

// The pixel kinds of the two image jobs and of the analysis job.
template <class P>
struct PixelKind;
template <>
struct PixelKind<pixel_argb8> {
  static double R(const pixel_argb8& p) { return p.r; }
  static double G(const pixel_argb8& p) { return p.g; }
  static double B(const pixel_argb8& p) { return p.b; }
};
template <>
struct PixelKind<pixel_argbfp64> {
  static double R(const pixel_argbfp64& p) { return p.r; }
  static double G(const pixel_argbfp64& p) { return p.g; }
  static double B(const pixel_argbfp64& p) { return p.b; }
};

// Rows of one source image through a row cache, counting the rows read.
template <class P, class Cache>
class RowReader {
 public:
  RowReader(Cache& rows, RasterImage* image, uint32_t width) : m_Rows(rows), m_Image(image), m_Width(width) {}
  const P* Row(uint32_t y) {
    if (P* row = m_Rows.Find(y)) return row;
    P* row = m_Rows.Get(y, m_Width);
    if (!row) throw std::bad_alloc();
    m_Image->GetHLine(row, 0, int32_t(m_Width) - 1, int32_t(y));
    ++reads;
    return row;
  }
  using Pixel = P;
  uint64_t reads = 0;

 private:
  Cache& m_Rows;
  RasterImage* m_Image;
  uint32_t m_Width;
};

// The point-sampled colour at a usable source position (0 < sx < w - 1, 0 < sy < h - 1).
template <class P, class Reader>
void PointSample(Reader& rows, const BlendWeightTable& weights, double sx, double sy, double rgb[3]) {
  using K = PixelKind<P>;
  const double fx = std::floor(sx), fy = std::floor(sy);
  const uint32_t x0 = uint32_t(fx), y0 = uint32_t(fy);
  const uint32_t x1 = uint32_t(std::ceil(sx)), y1 = uint32_t(std::ceil(sy));
  const int i = int(100.0 * (sx - fx)), j = int(100.0 * (sy - fy));
  const double* w = weights[i][j];
  const P* top = rows.Row(y0);
  const P* low = rows.Row(y1);
  const P& a = top[x0];
  const P& b = top[x1];
  const P& c = low[x0];
  const P& d = low[x1];
  rgb[0] = w[0] * K::R(a) + w[1] * K::R(b) + w[2] * K::R(c) + w[3] * K::R(d);
  rgb[1] = w[0] * K::G(a) + w[1] * K::G(b) + w[2] * K::G(c) + w[3] * K::G(d);
  rgb[2] = w[0] * K::B(a) + w[1] * K::B(b) + w[2] * K::B(c) + w[3] * K::B(d);
}

bool Usable(double sx, double sy, uint32_t w, uint32_t h) {
  return sx > 0.0 && sx < double(w) - 1.0 && sy > 0.0 && sy < double(h) - 1.0;
}

// The per-pixel sums of one block: red, green, blue and weight. Reused from block to block:
// Reset clears what the next block uses and grows the planes only when they are too small (to
// `least` pixels at once, the largest block of the call, so that they never grow twice). New
// planes come zeroed from a memory block (large ones on huge pages), so a block's first use
// pays a few page faults instead of one per 4 KiB of planes.
struct Accumulator {
  MemBlockDesc store;
  double* sums = nullptr;
  size_t capacity = 0;
  uint32_t width = 0;
  void Reset(uint32_t w, uint32_t h, size_t least = 0) {
    if (g_FailWorkingMemory) throw std::bad_alloc();
    const size_t n = size_t(w) * h * 4;
    if (capacity < n) {
      sums = nullptr;
      capacity = 0;
      const size_t size = std::max(n, least * 4);
      if (!store.Create(int64_t(size * sizeof(double))) || !store.m_pData) throw std::bad_alloc();
      sums = reinterpret_cast<double*>(store.m_pData);
      capacity = size;
    } else {
      std::memset(sums, 0, n * sizeof(double));
    }
    width = w;
  }
  void Add(uint32_t i, uint32_t j, const double rgb[3], double t) {
    double* s = &sums[(size_t(j) * width + i) * 4];
    s[0] += t * rgb[0];
    s[1] += t * rgb[1];
    s[2] += t * rgb[2];
    s[3] += t;
  }
};

// Area sampling of one tile image over the block rows r0 to r1 (exclusive), row by row, within
// the tile's spans (which cover the rows next to them as well). A pixel's radius comes from
// the source positions of its left, right, upper and lower neighbours in the block, so the
// positions of three block rows (slot = row mod 3, each with its row and span) are all that is
// kept; a pixel outside a row's span has no position, as its lookup would fail. Returns the
// number of lookups.
template <class P, class Reader>
uint64_t SampleArea(const RenderJob& job, const BlockGeometry& geo, TARVENPanoramaTile* tile, uint32_t k,
                    std::vector<TilePlane*>& planes, Reader& rows, uint32_t w, uint32_t h, const Spans& spans,
                    uint32_t r0, uint32_t r1, std::vector<double>& coords, Accumulator& acc) {
  using K = PixelKind<P>;
  const uint32_t bw = job.block_width, bh = job.block_height;
  coords.resize(size_t(bw) * 2 * 3);
  int64_t slotRow[3] = {-1, -1, -1};
  uint32_t slotLo[3] = {0, 0, 0}, slotHi[3] = {0, 0, 0};
  uint64_t lookups = 0;
  // The usable source position of every pixel of block row j within its span, or (-1, -1).
  const auto locate = [&](uint32_t j) {
    const uint32_t slot = j % 3;
    slotRow[slot] = j;
    slotLo[slot] = spans.lo[j];
    slotHi[slot] = spans.hi[j];
    double* c = &coords[size_t(slot) * bw * 2];
    lookups += spans.hi[j] > spans.lo[j] ? spans.hi[j] - spans.lo[j] : 0;
    for (uint32_t i = spans.lo[j]; i < spans.hi[j]; ++i) {
      double u, v, sx = -1.0, sy = -1.0;
      if (Lookup(tile, geo.At(i, j), u, v, planes, k)) {
        const double px = (w - 1.0) * (u + 0.5), py = (h - 1.0) * (v + 0.5);
        if (Usable(px, py, w, h)) {
          sx = px;
          sy = py;
        }
      }
      c[2 * i] = sx;
      c[2 * i + 1] = sy;
    }
  };
  const auto stored = [&](int64_t i, int64_t j) -> const double* {
    if (i < 0 || i >= int64_t(bw) || j < 0 || j >= int64_t(bh)) return nullptr;
    const uint32_t slot = uint32_t(j % 3);
    if (slotRow[slot] != j || i < int64_t(slotLo[slot]) || i >= int64_t(slotHi[slot])) return nullptr;
    const double* c = &coords[(size_t(slot) * bw + size_t(i)) * 2];
    return c[0] < 0.0 ? nullptr : c;
  };
  // Row j located unless it is already (or has no span: then its slot must not show another).
  const auto ensure = [&](int64_t j) {
    if (j >= int64_t(spans.first) && j < int64_t(spans.end) && slotRow[j % 3] != j) locate(uint32_t(j));
  };
  const uint32_t jBegin = std::max(spans.first, r0), jEnd = std::min(spans.end, r1);

  std::vector<double> gx;
  for (int64_t j = jBegin; j < int64_t(jEnd); ++j) {
    ensure(j - 1);
    ensure(j);
    ensure(j + 1);
    for (int64_t i = spans.lo[j]; i < int64_t(spans.hi[j]); ++i) {
      const double* c = stored(i, j);
      if (!c) continue;
      const double sx = c[0], sy = c[1];
      double f = 0.0;
      int n = 0;
      for (const auto& [di, dj] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
        if (const double* o = stored(i + di, j + dj)) {
          f += (o[0] - sx) * (o[0] - sx) + (o[1] - sy) * (o[1] - sy);
          ++n;
        }
      }
      const double r = std::max(1.0, job.sample_scale * (n ? std::sqrt(f / n) : 1.0));
      const int64_t x0 = std::max<int64_t>(0, int64_t(std::ceil(sx - r)));
      const int64_t x1 = std::min<int64_t>(w - 1, int64_t(std::floor(sx + r)));
      const int64_t y0 = std::max<int64_t>(0, int64_t(std::ceil(sy - r)));
      const int64_t y1 = std::min<int64_t>(h - 1, int64_t(std::floor(sy + r)));
      if (x1 < x0 || y1 < y0) continue;
      // (1/64)^(d^2 / r^2) is the product of its horizontal and vertical factors.
      const double k2 = kLn64 / (r * r);
      gx.resize(size_t(x1 - x0 + 1));
      double sumX = 0.0;
      for (int64_t x = x0; x <= x1; ++x) sumX += gx[size_t(x - x0)] = std::exp(-k2 * (x - sx) * (x - sx));
      double sumY = 0.0, rgb[3] = {0.0, 0.0, 0.0};
      for (int64_t y = y0; y <= y1; ++y) {
        const double wy = std::exp(-k2 * (y - sy) * (y - sy));
        sumY += wy;
        const P* row = rows.Row(uint32_t(y));
        double lr = 0.0, lg = 0.0, lb = 0.0;
        for (int64_t x = x0; x <= x1; ++x) {
          const double wx = gx[size_t(x - x0)];
          const P& p = row[x];
          lr += wx * K::R(p);
          lg += wx * K::G(p);
          lb += wx * K::B(p);
        }
        rgb[0] += wy * lr;
        rgb[1] += wy * lg;
        rgb[2] += wy * lb;
      }
      const double g = sumX * sumY;
      if (!(g > 0.0)) continue;
      for (double& value : rgb) value /= g;
      const double u = sx / (w - 1.0) - 0.5, v = sy / (h - 1.0) - 0.5;
      acc.Add(uint32_t(i), uint32_t(j), rgb, std::exp2(-36.0 * (u * u + v * v)));
    }
  }
  return lookups;
}

// Point sampling of one tile image over the block, within the tile's spans. Returns the
// number of lookups.
template <class Reader>
uint64_t SamplePoints(const BlockGeometry& geo, TARVENPanoramaTile* tile, uint32_t k, std::vector<TilePlane*>& planes,
                      Reader& rows, uint32_t w, uint32_t h, const Spans& spans, const BlendWeightTable& weights,
                      Accumulator& acc) {
  uint64_t lookups = 0;
  for (uint32_t j = spans.first; j < spans.end; ++j)
    for (uint32_t i = spans.lo[j]; i < spans.hi[j]; ++i) {
      ++lookups;
      double u, v;
      if (!Lookup(tile, geo.At(i, j), u, v, planes, k)) continue;
      const double sx = (w - 1.0) * (u + 0.5), sy = (h - 1.0) * (v + 0.5);
      if (!Usable(sx, sy, w, h)) continue;
      double rgb[3];
      PointSample<typename Reader::Pixel>(rows, weights, sx, sy, rgb);
      acc.Add(i, j, rgb, std::exp2(-36.0 * (u * u + v * v)));
    }
  return lookups;
}

void WriteRow(RasterImage* out, pixel_argb8* row, const RenderJob& job, uint32_t j) {
  out->SetHLine(row, int32_t(job.block_x), int32_t(job.block_x + job.block_width - 1), int32_t(job.block_y + j));
}
void WriteRow(RasterImage* out, pixel_argbfp64* row, const RenderJob& job, uint32_t j) {
  out->SetHLine(row, int32_t(job.block_x), int32_t(job.block_x + job.block_width - 1), int32_t(job.block_y + j));
}

pixel_argb8 OutputPixel(const double* s, pixel_argb8*) {
  if (s[3] == 0.0) return pixel_argb8{0, 0, 0, 255};
  return pixel_argb8{OutputChannel(s[2], s[3]), OutputChannel(s[1], s[3]), OutputChannel(s[0], s[3]), 255};
}
pixel_argbfp64 OutputPixel(const double* s, pixel_argbfp64*) {
  if (s[3] == 0.0) return pixel_argbfp64{0.0, 0.0, 0.0, 0.0};
  return pixel_argbfp64{s[2] / s[3], s[1] / s[3], s[0] / s[3], 1.0};
}

// Block rows r0 to r1 (exclusive) whose working memory could not be had are written black
// (uncovered), row by row from a small buffer.
template <class P>
void WriteBlackRows(const RenderJob& job, uint32_t r0, uint32_t r1) {
  if (!job.output) return;
  double none[4] = {0.0, 0.0, 0.0, 0.0};
  P pixels[64];
  for (P& p : pixels) p = OutputPixel(none, static_cast<P*>(nullptr));
  for (uint32_t j = r0; j < r1; ++j)
    for (uint32_t i = 0; i < job.block_width; i += 64) {
      const uint32_t n = std::min<uint32_t>(64, job.block_width - i);
      job.output->SetHLine(pixels, int32_t(job.block_x + i), int32_t(job.block_x + i + n - 1),
                           int32_t(job.block_y + j));
    }
}
template <class P>
void WriteBlackBlock(const RenderJob& job) {
  WriteBlackRows<P>(job, 0, job.block_height);
}

// The working memory of one thread of an image-mode call, kept from step to step: the source
// positions of area sampling and the row cache.
template <class P>
struct Scratch {
  std::vector<double> coords;
  RowCache<P> rows;
  Spans spans;
};

// Rows a thread's row cache may hold beyond the 256 it always has: a slot for every row of
// images whose rows take at most this many bytes.
constexpr size_t kRowCacheBytes = size_t(8) << 20;

// The tiles with an image that a block reaches: those inside at every 10th row and column of
// the block (from its first), in tile order. At each position only the tiles that the index
// holds for its footprint cell (and those it cannot place) are looked up. Adds the lookups to
// `lookups`.
std::vector<uint32_t> Prescan(const RenderJob& job, const BlockGeometry& geo, std::vector<TilePlane*>& planes,
                              const TileIndex& index, uint64_t& lookups) {
  const uint32_t n = job.tile_count;
  std::vector<uint8_t> used(n, 0);
  const auto consider = [&](uint32_t k, const Direction& dir) {
    if (k >= n || used[k] || !job.images[k] || !job.tiles[k]) return;
    double u, v;
    ++lookups;
    if (Lookup(job.tiles[k], dir, u, v, planes, k)) used[k] = 1;
  };
  const bool cells = index.Side() == kMapSide;
  for (uint32_t j = 0; j < job.block_height; j += 10)
    for (uint32_t i = 0; i < job.block_width; i += 10) {
      const Direction dir = geo.At(i, j);
      if (cells)
        for (uint32_t k : index.Cell(size_t(dir.cellRow) * kMapSide + size_t(dir.cellColumn))) consider(k, dir);
      for (uint32_t k : index.Unplaced()) consider(k, dir);
    }
  std::vector<uint32_t> list;
  for (uint32_t k = 0; k < n; ++k)
    if (used[k]) list.push_back(k);
  return list;
}

// Samples tile k's raster (w x h) over the block rows r0 to r1 (exclusive) into the block's
// planes; adds the lookups and the rows read to the counts.
template <class P>
void SampleTile(const RenderJob& job, const BlockGeometry& geo, uint32_t k, std::vector<TilePlane*>& planes,
                RasterImage* raster, uint32_t w, uint32_t h, uint32_t r0, uint32_t r1, Scratch<P>& scratch,
                Accumulator& acc, uint64_t& lookups, uint64_t& rowReads) {
  scratch.rows.Fit(h, w, kRowCacheBytes, 256);
  RowReader<P, RowCache<P>> reader(scratch.rows, raster, w);
  if (job.sample_scale >= 1.0) {
    // The rows next to the band give its first and last rows their radius.
    scratch.spans.Of(*job.tiles[k], geo, job.block_width, job.block_height, r0 ? r0 - 1 : 0,
                     std::min(r1 + 1, job.block_height));
    lookups += SampleArea<P>(job, geo, job.tiles[k], k, planes, reader, w, h, scratch.spans, r0, r1, scratch.coords,
                             acc);
  } else {
    scratch.spans.Of(*job.tiles[k], geo, job.block_width, job.block_height, r0, r1);
    lookups += SamplePoints(geo, job.tiles[k], k, planes, reader, w, h, scratch.spans, BuildBlendWeights(), acc);
  }
  rowReads += reader.reads;
}

// Writes the block rows r0 to r1 (exclusive) from its planes, row by row.
template <class P>
void WriteRows(const RenderJob& job, const Accumulator& acc, uint32_t r0, uint32_t r1) {
  std::vector<P> line(job.block_width);
  for (uint32_t j = r0; j < r1; ++j) {
    for (uint32_t i = 0; i < job.block_width; ++i)
      line[i] = OutputPixel(&acc.sums[(size_t(j) * job.block_width + i) * 4], static_cast<P*>(nullptr));
    WriteRow(job.output, line.data(), job, j);
  }
}

constexpr size_t kNone = SIZE_MAX;

// One step of an image-mode call: a block's prescan, the reading of a tile's image, or the
// sampling of one tile into a band of a block's rows.
struct Step {
  enum Kind { Finished, Wait, Scan, Sample, Load } kind = Finished;
  size_t block = kNone;
  uint32_t tile = 0;
  bool unreadable = false;  // the tile's image was found unreadable before
  size_t band = 0;
  bool black = false;       // the block lost its working memory: the band is written black
};
void Measure(RenderJob& job) {
  const uint32_t n = job.tile_count;
  const BlockGeometry geo(job);
  PlaneOwner owner(n);
  std::vector<TilePlane*>& planes = owner.planes;
  const BlendWeightTable& weights = BuildBlendWeights();

  const double root = std::sqrt(double(job.pano_width) * double(job.pano_height)) * 0.001;
  const uint32_t s = root >= 2.0 ? uint32_t(root) : 1;
  const uint32_t gw = job.block_width / s + 1, gh = job.block_height / s + 1;
  struct Cell {
    double rgb[3];
    uint32_t count;
  };
  std::vector<Cell> grid(size_t(gw) * gh, Cell{{0.0, 0.0, 0.0}, 0});
  RowCache<pixel_argb8> rows;
  Spans spans;
  const uint32_t side = job.overlap_map_size;
  const auto onGrid = [s](uint32_t x) { return (x + s - 1) / s * s; };  // the first sample from x on

  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t k = 0; k < n; ++k) {
      TARVENPanoramaImage* image = job.images[k];
      TARVENPanoramaTile* tile = job.tiles[k];
      RasterImage* raster = nullptr;
      uint32_t w = 0, h = 0;
      // Only the samples in the rows and columns of the tile's footprint cells can see it: a
      // tile with none in the strip is not read.
      if (tile) spans.Of(*tile, geo, job.block_width, job.block_height, 0, job.block_height);
      if (image && tile && spans.first < spans.end &&
          image->GetRAWImage(&raster, &w, &h, true) == kPanoramaImageOk) {
        struct Leave {
          TARVENPanoramaImage* image;
          ~Leave() { image->lock.LeaveReadAccess(); }
        } leave{image};
        if (raster && w && h) {
          raster->EnableCache(job.use_line_cache);
          rows.Fit(h, w, kRowCacheBytes, 256);
          RowReader<pixel_argb8, RowCache<pixel_argb8>> reader(rows, raster, w);
          for (uint32_t j = onGrid(spans.first); j < spans.end; j += s)
            for (uint32_t i = onGrid(spans.lo[j]); i < spans.hi[j]; i += s) {
              const Direction dir = geo.At(i, j);
              if (side && job.overlap_map) {
                const int c = CellColumn(dir.pan, side), r = CellRow(dir.tilt, side);
                if (!job.overlap_map[size_t(r) * side + size_t(c)]) continue;
              }
              double u, v;
              if (!Lookup(tile, dir, u, v, planes, k)) continue;
              const double sx = (w - 1.0) * (u + 0.5), sy = (h - 1.0) * (v + 0.5);
              if (!Usable(sx, sy, w, h)) continue;
              double rgb[3];
              PointSample<pixel_argb8>(reader, weights, sx, sy, rgb);
              Cell& cell = grid[size_t(j / s) * gw + i / s];
              if (pass == 0) {
                for (int c = 0; c < 3; ++c) cell.rgb[c] += rgb[c];
                ++cell.count;
              } else if (cell.count >= 2) {
                double sum = 0.0;
                for (int c = 0; c < 3; ++c) {
                  const double dev = rgb[c] - cell.rgb[c] / cell.count;
                  sum += dev * dev;
                }
                job.result->sum += sum;
                job.result->count += cell.count;
              }
            }
        }
      }
      rows.Invalidate();
      Post(job, int64_t(job.tile_count) * 2000);
    }
}

}  // namespace

uint8_t OutputChannel(double sum, double weight) {
  const double c = std::floor(sum / weight + 0.5);
  return uint8_t(c > 0.0 ? (c < 255.0 ? c : 255.0) : 0.0);  // not a number gives 0
}

// --- Geometry --------------------------------------------------------------------------------

PanoramaFrame FrameOf(const TARVENPanoramaProject& project) {
  const _FOV& f = project.fov;
  PanoramaFrame frame;
  frame.t0 = f.begin_theta;
  frame.span = f.end_theta - f.begin_theta;
  if (frame.span < 0) {
    frame.span = -frame.span;
    frame.t0 = f.end_theta;
  }
  if (frame.span > 360.0) frame.span = 360.0;
  frame.p0 = f.begin_phi < -90.0 ? -90.0 : f.begin_phi;
  frame.p1 = f.end_phi > 90.0 ? 90.0 : f.end_phi;
  return frame;
}

int CellColumn(double pan, uint32_t side) {
  if (side == 0) return 0;
  // Floor, not truncation: a pan just left of 0 lies in the last column.
  double c = std::floor(pan * side / 360.0);
  if (!std::isfinite(c)) return 0;
  c = std::fmod(c, double(side));
  if (c < 0) c += side;
  return int(c) >= int(side) ? 0 : int(c);
}

int CellRow(double tilt, uint32_t side) {
  if (side == 0) return 0;
  const double r = std::floor((side * tilt + 90.0 * side) / 180.0);
  if (!(r > 0.0)) return 0;  // also not a number
  return r >= side - 1.0 ? int(side - 1) : int(r);
}

bool TileLookup(TARVENPanoramaTile* tile, double pan, double tilt, double& u, double& v,
                std::vector<TilePlane*>& planes, uint32_t index) {
  if (!tile || index >= planes.size()) return false;
  Direction dir;
  dir.pan = pan;
  dir.tilt = tilt;
  const double cp = Cos(pan * kRadPerDeg), sp = FastSin(pan * kRadPerDeg);
  const double ct = Cos(tilt * kRadPerDeg), st = FastSin(tilt * kRadPerDeg);
  dir.d[0] = ct * cp;
  dir.d[1] = ct * sp;
  dir.d[2] = st;
  dir.cellColumn = CellColumn(pan, kMapSide);
  dir.cellRow = CellRow(tilt, kMapSide);
  return Lookup(tile, dir, u, v, planes, index);
}

void FreeTilePlanes(std::vector<TilePlane*>& planes) {
  for (TilePlane*& p : planes) {
    delete p;
    p = nullptr;
  }
}

void MarkWindow(const PanoramaFrame& frame, uint32_t panoWidth, uint32_t panoHeight, uint32_t x, uint32_t y,
                uint32_t width, uint32_t height, uint32_t side, uint8_t* map) {
  if (!side || !map || !panoWidth || !panoHeight) return;
  const double panStart = PanOf(frame, x, panoWidth);
  const double panEnd = panStart + frame.span * width / panoWidth;
  const double tiltTop = TiltOf(frame, y, panoHeight);
  const double tiltBottom = tiltTop - (frame.p1 - frame.p0) * height / panoHeight;
  const double c0 = std::floor(side * panStart / 360.0), c1 = std::floor(side * panEnd / 360.0);
  int r0 = CellRow(tiltBottom, side), r1 = CellRow(tiltTop, side);
  if (r1 < r0) std::swap(r0, r1);
  // A window spanning the whole circle (or a field of view that is not a number) marks every
  // column; otherwise the columns from c0 on, wrapping past 360 degrees.
  const bool all = !(c1 - c0 < side - 1.0) || !std::isfinite(c0);
  const uint32_t columns = all ? side : uint32_t(c1 - c0) + 1;
  const int first = all ? 0 : CellColumn(panStart, side);
  for (int r = r0; r <= r1; ++r)
    for (uint32_t k = 0; k < columns; ++k) map[size_t(r) * side + (first + k) % side] = 1;
}

std::vector<Block> PlanBlocks(uint32_t width, uint32_t height, bool measuring, uint32_t processors) {
  std::vector<Block> blocks;
  if (!width || !height) return blocks;
  if (!processors) processors = 1;
  uint32_t U = 1000, V = 1000;
  if (measuring) {
    U = (width + processors - 1) / processors;
    V = height;
  }
  if (U > width)
    while (V > height && U > width) {
      U >>= 1;
      V >>= 1;
    }
  if (!U) U = 1;
  if (!V) V = 1;
  bool leftToRight = true;
  for (uint64_t by = 0; by < height; by += V) {
    const uint32_t bh = uint32_t(std::min<uint64_t>(V, height - by));
    const uint64_t last = (uint64_t(width) - 1) / U * U;
    for (uint64_t step = 0; step <= last; step += U) {
      const uint64_t bx = leftToRight ? step : last - step;
      blocks.push_back(Block{uint32_t(bx), uint32_t(by), uint32_t(std::min<uint64_t>(U, width - bx)), bh});
    }
    leftToRight = !leftToRight;
  }
  return blocks;
}

// --- The steps of an image-mode call ---------------------------------------------------------

struct RenderPlan::State {
  // Rows r0 to r1 (exclusive) of a block, which take the block's tiles in tile order on their
  // own: the bands of a block share its prescan and its planes and may be sampled by several
  // threads at once (each pixel still gets its sums added in tile order).
  struct Band {
    uint32_t r0 = 0, r1 = 0;
    size_t next = 0;    // the next of the block's tiles to sample
    bool busy = false;  // a thread works on it
  };
  struct Block {
    enum class Phase : uint8_t { Waiting, Admitted, Scanning, Active, Done };
    RenderJob job;
    std::unique_ptr<BlockGeometry> geo;
    std::vector<uint32_t> tiles;  // the tiles that reach it, in tile order
    std::vector<Band> bands;
    std::vector<uint16_t> passed;  // per tile of `tiles`, the bands that have sampled it
    size_t bandsLeft = 0;          // bands not through all tiles
    Phase phase = Phase::Waiting;
    bool busy = false;             // a thread scans it
    bool failed = false;           // a band lost its working memory: the others end black
    size_t slot = kNone;           // its accumulation planes
  };
  struct Tile {
    bool held = false;     // pinned for the call
    bool loading = false;  // a thread reads its image (decodes it or reads it back)
    bool loaded = false;   // read since it was held: steps on it will not wait for the reading
    uint32_t users = 0;    // steps sampling it now
    bool tried = false;
    bool read = false;
    bool unreadable = false;
    uint64_t size = 0;     // bytes of its pixels: of the file's picture size until read
  };

  std::mutex m;
  std::condition_variable changed;
  std::vector<Block> blocks;
  std::vector<Tile> tiles;
  std::vector<uint8_t> reaches;
  TARVENPanoramaImage** images = nullptr;
  std::vector<TilePlane*> planes;  // made up front: the threads only read them
  std::unique_ptr<TileIndex> ownIndex;
  const TileIndex* index = nullptr;
  std::vector<std::unique_ptr<Accumulator>> slots;
  std::vector<uint8_t> slotUsed;
  size_t admitted = 0;  // blocks before this one have been admitted
  size_t first = 0;     // blocks before this one are done
  size_t done = 0;
  uint32_t inFlight = 0, held = 0;
  uint32_t maxHeld = 1;
  uint64_t heldBytes = 0, byteBudget = 0;
  std::vector<uint32_t> heldList;  // the held tiles, ascending
  uint32_t bandsPerBlock = 1;
  size_t largestBlock = 0;  // pixels
  render_test::PlanCounts counts{0, 0, 0, 0, 0};  // for the tests
  bool fp64 = false;
  uint32_t tried = 0, read = 0;

  ~State() { FreeTilePlanes(planes); }

  // Lets go of a held image (outside the lock: unloading may write it to its swap file).
  static void Release(TARVENPanoramaImage* image) {
    image->UnlockImage();
    image->UnloadImage();
  }

  // How soon the blocks in flight need tile k again: steps ahead of the nearest; beyond that,
  // by the first waiting block whose footprint cells it reaches; largest when none does.
  uint64_t NextNeed(uint32_t k) const {
    uint64_t best = UINT64_MAX;
    for (size_t i = first; i < admitted; ++i) {
      const Block& b = blocks[i];
      if (b.phase != Block::Phase::Active && b.phase != Block::Phase::Scanning && b.phase != Block::Phase::Admitted)
        continue;
      if (b.phase != Block::Phase::Active) {  // not prescanned yet: by its footprint cells
        if (reaches[i * tiles.size() + k]) best = std::min<uint64_t>(best, uint64_t(1) << 32);
        continue;
      }
      for (const Band& band : b.bands) {
        const auto at = std::lower_bound(b.tiles.begin() + ptrdiff_t(band.next), b.tiles.end(), k);
        if (at != b.tiles.end() && *at == k)
          best = std::min<uint64_t>(best, uint64_t(at - b.tiles.begin()) - band.next);
      }
    }
    if (best != UINT64_MAX) return best;
    for (size_t i = admitted; i < blocks.size(); ++i)
      if (reaches[i * tiles.size() + k]) return (uint64_t(2) << 32) + i;
    return UINT64_MAX;
  }

  // The held image to let go for a new one: of those no step samples now, the one needed last.
  size_t Victim() const {
    size_t victim = kNone;
    uint64_t latest = 0;
    for (uint32_t k : heldList) {
      if (tiles[k].users || tiles[k].loading) continue;
      const uint64_t need = NextNeed(k);
      if (victim == kNone || need >= latest) {
        victim = k;
        latest = need;
      }
    }
    return victim;
  }

  // Whether tile k may be held besides the held ones: within the count, or within the bytes.
  bool Room(uint32_t k) const {
    return held < maxHeld || (byteBudget && heldBytes + tiles[k].size <= byteBudget);
  }
  void Hold(uint32_t k) {
    tiles[k].held = true;
    ++held;
    heldBytes += tiles[k].size;
    heldList.insert(std::lower_bound(heldList.begin(), heldList.end(), k), k);
  }
  // Tile k is no longer held; its image goes into `release`.
  void LetGo(uint32_t k, std::vector<TARVENPanoramaImage*>& release) {
    tiles[k].held = false;
    tiles[k].loaded = false;
    --held;
    heldBytes -= tiles[k].size;
    heldList.erase(std::lower_bound(heldList.begin(), heldList.end(), k));
    release.push_back(images[k]);
  }

  void Admit() {
    while (admitted < blocks.size() && inFlight < slots.size()) {
      Block& b = blocks[admitted++];
      b.phase = Block::Phase::Admitted;
      ++inFlight;
      counts.inFlightPeak = std::max(counts.inFlightPeak, inFlight);
      for (size_t i = 0; i < slots.size(); ++i)
        if (!slotUsed[i]) {
          slotUsed[i] = 1;
          b.slot = i;
          break;
        }
    }
  }

  // The next step for a thread, under the lock; images to let go are added to `release`.
  Step Pick(std::vector<TARVENPanoramaImage*>& release) {
    Admit();
    for (size_t i = first; i < admitted; ++i)
      if (blocks[i].phase == Block::Phase::Admitted) {
        blocks[i].phase = Block::Phase::Scanning;
        blocks[i].busy = true;
        return Step{Step::Scan, i, 0};
      }
    // A step on a held image that has been read (or on one that cannot be read) goes first,
    // lowest tile first. Else an image is held and read as a step of its own: the lowest tile
    // a waiting block needs next, or else the lowest tile the blocks in flight need later
    // while the budget has room, so that the images are read by several threads at once
    // rather than by one while the blocks that need it wait.
    size_t ready = kNone, readyBand = 0, opener = kNone;
    uint32_t readyTile = 0, openTile = 0;
    for (size_t i = first; i < admitted; ++i) {
      Block& b = blocks[i];
      if (b.phase != Block::Phase::Active) continue;
      for (size_t n = 0; n < b.bands.size(); ++n) {
        const Band& band = b.bands[n];
        if (band.busy || band.next >= b.tiles.size()) continue;
        if (b.failed) {  // ends black at once
          b.bands[n].busy = true;
          return Step{Step::Sample, i, b.tiles[band.next], true, n, true};
        }
        const uint32_t k = b.tiles[band.next];
        if ((tiles[k].held && tiles[k].loaded) || tiles[k].unreadable) {
          if (ready == kNone || k < readyTile) ready = i, readyBand = n, readyTile = k;
        } else if (!tiles[k].held && (opener == kNone || k < openTile)) {
          opener = i, openTile = k;
        }
      }
    }
    if (ready != kNone) {
      blocks[ready].bands[readyBand].busy = true;
      if (!tiles[readyTile].unreadable) ++tiles[readyTile].users;
      return Step{Step::Sample, ready, readyTile, tiles[readyTile].unreadable, readyBand};
    }
    bool ahead = false;
    if (opener == kNone) {  // read ahead: a tile a block in flight needs after its next one
      for (size_t i = first; i < admitted; ++i) {
        const Block& b = blocks[i];
        if (b.phase != Block::Phase::Active) continue;
        for (const Band& band : b.bands)
          for (size_t j = band.next; j < b.tiles.size(); ++j) {
            const uint32_t k = b.tiles[j];
            if (tiles[k].held || tiles[k].unreadable) continue;
            if (!ahead || k < openTile) openTile = k, ahead = true;
            break;
          }
      }
    }
    if (opener != kNone || ahead) {
      while (!Room(openTile)) {
        const size_t victim = Victim();
        // Reading ahead never lets go of an image that a block in flight still needs.
        if (victim == kNone || (ahead && NextNeed(uint32_t(victim)) != UINT64_MAX))
          return done == blocks.size() ? Step{Step::Finished} : Step{Step::Wait};
        LetGo(uint32_t(victim), release);
      }
      Hold(openTile);
      tiles[openTile].loading = true;
      ++counts.holds;
      counts.heldPeak = std::max(counts.heldPeak, held);
      images[openTile]->LockImage();
      return Step{Step::Load, kNone, openTile};
    }
    return done == blocks.size() ? Step{Step::Finished} : Step{Step::Wait};
  }

  void Finish(Block& b) {
    b.phase = Block::Phase::Done;
    b.geo.reset();
    b.tiles = {};
    b.bands = {};
    b.passed = {};
    if (b.slot != kNone) slotUsed[b.slot] = 0;
    b.slot = kNone;
    --inFlight;
    ++done;
    while (first < blocks.size() && blocks[first].phase == Block::Phase::Done) ++first;
  }

  // Reads the image of held tile k (decodes it, or reads it back from its swap file), without
  // the lock; an image that cannot be read is marked and let go.
  void LoadTile(uint32_t k, std::vector<TARVENPanoramaImage*>& release) {
    TARVENPanoramaImage* image = images[k];
    RasterImage* raster = nullptr;
    uint32_t w = 0, h = 0;
    const bool locked = image->GetRAWImage(&raster, &w, &h, true) == kPanoramaImageOk;
    const bool readable = locked && raster && w && h;
    const uint64_t bytes = readable ? uint64_t(std::max<int64_t>(0, raster->m_Pixels.m_Size)) : 0;
    if (locked) image->lock.LeaveReadAccess();
    std::lock_guard<std::mutex> lk(m);
    Tile& tile = tiles[k];
    tile.loading = false;
    if (!tile.tried) ++tried;
    if (readable && !tile.read) ++read;
    tile.tried = true;
    tile.read = tile.read || readable;
    if (readable) {
      tile.loaded = true;
      heldBytes += bytes;  // what it takes now instead of what its file's size told
      heldBytes -= tile.size;
      tile.size = bytes;
      return;
    }
    tile.unreadable = true;
    if (tile.users == 0) LetGo(k, release);  // nothing to hold
  }

  template <class P>
  void Work();
};

namespace {

// Runs a block's prescan; false when the block is finished with it (no tile reaches it, or
// its working memory could not be had: written black either way).
template <class P>
bool ScanBlock(RenderPlan::State::Block& b, std::vector<TilePlane*>& planes, const TileIndex& index,
               Accumulator* acc, size_t largest, uint64_t& lookups) {
  const RenderJob& job = b.job;
  try {
    b.geo = std::make_unique<BlockGeometry>(job);
    b.tiles = Prescan(job, *b.geo, planes, index, lookups);
    if (b.tiles.empty()) {
      // A block that no tile reaches still reports its share, so that the quotients of a
      // call add up to one.
      WriteBlackBlock<P>(job);
      Post(job, 100000);
      return false;
    }
    if (!acc) throw std::bad_alloc();
    acc->Reset(job.block_width, job.block_height, largest);
    return true;
  } catch (const std::exception&) {  // working memory could not be had
    WriteBlackBlock<P>(job);
    return false;
  }
}

}  // namespace

template <class P>
void RenderPlan::State::Work() {
  Scratch<P> scratch;
  std::vector<TARVENPanoramaImage*> release;
  std::unique_lock<std::mutex> lk(m);
  for (;;) {
    const Step step = Pick(release);
    const bool unlocked = !release.empty();
    if (unlocked) {
      lk.unlock();
      for (TARVENPanoramaImage* image : release) Release(image);
      release.clear();
      lk.lock();
    }
    if (step.kind == Step::Finished) break;
    if (step.kind == Step::Wait) {
      // With the lock let go meanwhile, the other workers may have finished what this one
      // would wait for (and notified): pick again instead of waiting for a change that passed.
      if (!unlocked) changed.wait(lk);
      continue;
    }
    if (step.kind == Step::Load) {
      lk.unlock();
      LoadTile(step.tile, release);
      lk.lock();
      changed.notify_all();
      continue;
    }
    Block& b = blocks[step.block];
    Accumulator* acc = b.slot != kNone ? slots[b.slot].get() : nullptr;
    lk.unlock();

    if (step.kind == Step::Scan) {
      uint64_t lookups = 0;
      const bool more = ScanBlock<P>(b, planes, *index, acc, largestBlock, lookups);
      lk.lock();
      counts.lookups += lookups;
      b.busy = false;
      if (more) {
        b.phase = Block::Phase::Active;
        const uint32_t bh = b.job.block_height;
        const uint32_t n = std::max<uint32_t>(1, std::min(bandsPerBlock, bh));
        b.bands.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
          b.bands[i].r0 = uint32_t(uint64_t(bh) * i / n);
          b.bands[i].r1 = uint32_t(uint64_t(bh) * (i + 1) / n);
        }
        b.passed.assign(b.tiles.size(), 0);
        b.bandsLeft = n;
      } else {
        Finish(b);
      }
      changed.notify_all();
      continue;
    }

    // Sample one tile into a band of the block; the image's read lock stays held until the
    // tile's use is counted down (the line cache goes when no step reads the image any more).
    const uint32_t k = step.tile;
    const RenderJob& job = b.job;
    Band& band = b.bands[step.band];
    TARVENPanoramaImage* image = images[k];
    RasterImage* raster = nullptr;
    uint32_t w = 0, h = 0;
    bool locked = false, readable = false, failed = step.black;
    uint64_t lookups = 0, rowReads = 0;
    if (!step.unreadable) {
      locked = image->GetRAWImage(&raster, &w, &h, true) == kPanoramaImageOk;
      readable = locked && raster && w && h;
    }
    if (readable) {
      try {
        // The image's own line cache serves rasters in their swap file, whose rows it would
        // otherwise read back for every block; a raster in memory is read directly.
        if (raster->m_Pixels.IsSwapped()) raster->EnableCache(job.use_line_cache);
        SampleTile<P>(job, *b.geo, k, planes, raster, w, h, band.r0, band.r1, scratch, *acc, lookups, rowReads);
      } catch (const std::exception&) {  // working memory could not be had
        failed = true;
      }
    }
    scratch.rows.Invalidate();
    if (failed) WriteBlackRows<P>(job, band.r0, band.r1);
    const bool last = !failed && band.next + 1 == b.tiles.size();
    if (last) WriteRows<P>(job, *acc, band.r0, band.r1);

    lk.lock();
    counts.lookups += lookups;
    counts.rowReads += rowReads;
    Tile& tile = tiles[k];
    if (!step.unreadable) {
      --tile.users;
      if (!tile.tried) ++tried;
      if (readable && !tile.read) ++read;
      tile.tried = true;
      tile.read = tile.read || readable;
      if (!readable) tile.unreadable = true;
      if (readable && tile.users == 0) raster->EnableCache(false);
      if (!readable && tile.held && tile.users == 0) LetGo(k, release);  // nothing to hold
    }
    if (locked) image->lock.LeaveReadAccess();
    // The last band through the tile reports it, once per tile and block.
    bool report = false;
    const int64_t divisor = int64_t(b.tiles.size()) * 100000;
    if (failed) {
      b.failed = true;
      band.next = b.tiles.size();
    } else {
      report = ++b.passed[band.next++] == b.bands.size();
    }
    band.busy = false;
    if (band.next == b.tiles.size() && --b.bandsLeft == 0) Finish(b);
    // An image that no block will need again is let go at once rather than when the budget
    // is spent: memory follows the blocks in flight also when all images would fit it.
    if (tile.held && !tile.users && !tile.loading && NextNeed(k) == UINT64_MAX) LetGo(k, release);
    changed.notify_all();
    if (report) {
      lk.unlock();
      Post(job, divisor);
      lk.lock();
    }
  }
  changed.notify_all();
}

RenderPlan::RenderPlan(std::vector<RenderJob> blocks, std::vector<uint8_t> reaches, uint32_t blocksInFlight,
                       uint32_t openTiles, bool fp64, const TileIndex* index, uint64_t heldBytes,
                       uint32_t bandsPerBlock)
    : m_State(new State) {
  State& s = *m_State;
  const uint32_t n = blocks.empty() ? 0 : blocks.front().tile_count;
  s.blocks.resize(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) s.blocks[i].job = blocks[i];
  s.tiles.resize(n);
  s.reaches = std::move(reaches);
  if (s.reaches.size() != blocks.size() * n) s.reaches.assign(blocks.size() * n, 1);
  s.images = blocks.empty() ? nullptr : blocks.front().images;
  s.planes.assign(n, nullptr);
  for (uint32_t k = 0; k < n; ++k) {
    TARVENPanoramaTile* tile = blocks.front().tiles[k];
    if (tile && !tile->lens_model) s.planes[k] = MakePlane(*tile);
    // Until an image is read, its pixels are counted at four bytes each.
    if (tile && s.images[k]) s.tiles[k].size = uint64_t(s.images[k]->GetWidth()) * s.images[k]->GetHeight() * 4;
  }
  if (!index || index->Side() != kMapSide) {
    s.ownIndex = std::make_unique<TileIndex>(n ? blocks.front().tiles : nullptr, s.images, n, kMapSide);
    index = s.ownIndex.get();
  }
  s.index = index;
  s.slots.resize(std::max<uint32_t>(1, blocksInFlight));
  for (auto& slot : s.slots) slot = std::make_unique<Accumulator>();
  s.slotUsed.assign(s.slots.size(), 0);
  s.maxHeld = std::max<uint32_t>(1, openTiles);
  s.byteBudget = heldBytes;
  s.bandsPerBlock = std::max<uint32_t>(1, bandsPerBlock);
  for (const RenderJob& job : blocks) s.largestBlock = std::max(s.largestBlock, size_t(job.block_width) * job.block_height);
  s.fp64 = fp64;
}

RenderPlan::~RenderPlan() {
  {
    std::lock_guard<std::mutex> lk(g_CountsLock);
    g_LastCounts = m_State->counts;
  }
  for (uint32_t k = 0; k < m_State->tiles.size(); ++k)
    if (m_State->tiles[k].held) State::Release(m_State->images[k]);
  delete m_State;
}

void RenderPlan::Work() {
  if (m_State->fp64) m_State->Work<pixel_argbfp64>();
  else m_State->Work<pixel_argb8>();
}

bool RenderPlan::Finished() {
  std::lock_guard<std::mutex> lk(m_State->m);
  return m_State->done == m_State->blocks.size();
}

uint32_t RenderPlan::ImagesTried() {
  std::lock_guard<std::mutex> lk(m_State->m);
  return m_State->tried;
}

uint32_t RenderPlan::ImagesRead() {
  std::lock_guard<std::mutex> lk(m_State->m);
  return m_State->read;
}

int RunRenderPlan(void* plan) {
  if (!plan) return -1;
  static_cast<RenderPlan*>(plan)->Work();
  return 0;
}

// --- Jobs ------------------------------------------------------------------------------------

namespace {

template <class P>
int RunImageJob(void* record) {
  if (!record) return -1;
  const RenderJob& job = *static_cast<RenderJob*>(record);
  if (job.output && job.project) {
    RenderPlan plan({job}, std::vector<uint8_t>(job.tile_count, 1), 1, 1, std::is_same_v<P, pixel_argbfp64>);
    plan.Work();
  }
  return 0;
}

}  // namespace

int RenderBlockARGB8(void* job) { return RunImageJob<pixel_argb8>(job); }

int RenderBlockARGBFP64(void* job) { return RunImageJob<pixel_argbfp64>(job); }

int MeasureBlock(void* record) {
  if (!record) return -1;
  RenderJob& job = *static_cast<RenderJob*>(record);
  if (!job.result || !job.project) return 0;
  job.result->sum = 0.0;
  job.result->count = 0;
  try {
    Measure(job);
  } catch (const std::exception&) {
    // Without its working memory the block measures nothing.
    job.result->sum = 0.0;
    job.result->count = 0;
  }
  return 0;
}

void FreeRenderJob(void* job) { delete static_cast<RenderJob*>(job); }

void render_test::FailWorkingMemory(bool fail) { g_FailWorkingMemory = fail; }

render_test::PlanCounts render_test::LastPlanCounts() {
  std::lock_guard<std::mutex> lk(g_CountsLock);
  return g_LastCounts;
}

}  // namespace tarven_panorama
