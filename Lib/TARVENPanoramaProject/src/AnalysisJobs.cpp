// The pixel jobs of the stitcher's analysis operations: edge passes, smoothing, local gain
// control, grey conversion, shrinking and the 3 x 3 gradient, plus the grey rotation. Each
// streams the image row by row through a small ring of rows keyed by the row's own index (a
// row is read once, before the job writes it back, so reflected rows near the edges are the
// originals too) and writes finished rows into the same image under its write access.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Analysis.h"
#include "ImageInternal.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "RenderJobs.h"

namespace tarven_panorama {

namespace {

// The image of a job: pinned by its use count and held under its write access while the job
// reads and changes the pixels, so that render jobs, which read rasters under the read
// access, never see a half-written image. Both are given back on destruction.
class HeldImage {
 public:
  explicit HeldImage(TARVENPanoramaImage* image) : m_Image(image) {}
  ~HeldImage() {
    if (m_Write) m_Image->lock.LeaveWriteAccess();
    if (m_Pinned) m_Image->UnlockImage();
  }
  HeldImage(const HeldImage&) = delete;
  HeldImage& operator=(const HeldImage&) = delete;

  // The decoded raster with pixels, or null. The raster is taken again once the write access
  // is held: whatever happened while the read access was switched, it is the image's own.
  RasterImage* Open() {
    m_Image->LockImage();
    m_Pinned = true;
    RasterImage* raster = nullptr;
    uint32_t w = 0, h = 0;
    if (m_Image->GetRAWImage(&raster, &w, &h, true) != kPanoramaImageOk) return nullptr;
    if (!m_Image->lock.SwitchReadToWriteAccess()) return nullptr;  // the read access is left
    m_Write = true;
    raster = ImageAccess::Raster(*m_Image);
    return raster && raster->GetWidth() && raster->GetHeight() ? raster : nullptr;
  }

 private:
  TARVENPanoramaImage* m_Image;
  bool m_Pinned = false;
  bool m_Write = false;
};

void Step(const AnalysisJobRecord& rec, int64_t total) {
  if (rec.window) rec.window->Post(kRenderProgressMessage, 1, total);
}

uint8_t Byte(double v) {
  v = std::floor(v);
  return uint8_t(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
}

// Rows of an image kept by their own index in `slots` places (slot = row mod slots).
template <class T>
class RowRing {
 public:
  RowRing(uint32_t slots, size_t rowSize) : m_Slots(slots), m_RowSize(rowSize), m_Keys(slots, -1),
                                             m_Data(size_t(slots) * rowSize) {}
  T* Slot(int64_t row) { return &m_Data[size_t(row % m_Slots) * m_RowSize]; }
  bool Holds(int64_t row) const { return m_Keys[size_t(row % m_Slots)] == row; }
  T* Take(int64_t row) {
    m_Keys[size_t(row % m_Slots)] = row;
    return Slot(row);
  }

 private:
  uint32_t m_Slots;
  size_t m_RowSize;
  std::vector<int64_t> m_Keys;
  std::vector<T> m_Data;
};

// A row padded by `left` and `right` columns: right side reflected about the last column;
// left side column -j takes column j (even tap count) or j + 1 (odd), as the smoothing and
// shrinking filters pad.
void PadRow(const pixel_argb8* row, uint32_t w, uint32_t left, uint32_t right, bool odd, pixel_argb8* out) {
  std::memcpy(out + left, row, size_t(w) * sizeof(pixel_argb8));
  for (uint32_t j = 1; j <= left; ++j) out[left - j] = row[Reflect(int64_t(j) + (odd ? 1 : 0), w)];
  for (uint32_t k = 1; k <= right; ++k) out[left + w - 1 + k] = row[Reflect(int64_t(w) - 1 + k, w)];
}

// The taps -floor(n/2) .. n - floor(n/2) of the smoothing and shrinking filters with weights
// (1/256)^(4 t^2 / s^2), normalised; s 0 gives the single tap 1.
std::vector<double> Taps(uint32_t n, double s) {
  std::vector<double> w(n + 1);
  const int64_t first = -int64_t(n / 2);
  double sum = 0.0;
  for (uint32_t i = 0; i <= n; ++i) {
    const double t = double(first + i);
    sum += w[i] = s > 0.0 ? std::pow(1.0 / 256.0, 4.0 * t * t / (s * s)) : 1.0;
  }
  for (double& v : w) v /= sum;
  return w;
}

// Both sides large enough for a filter of `need` samples (need as a double, so that huge
// parameters never reach an integer conversion).
bool Fits(RasterImage* image, double need) { return double(image->GetWidth()) >= need && double(image->GetHeight()) >= need; }

// --- Edge -----------------------------------------------------------------------------------

int Edge(AnalysisJobRecord& rec, RasterImage* img) {
  const double s = rec.parameter;
  if (!(s > 0.0) || !std::isfinite(s) || s > 1e6) return -1;
  const int64_t lo = int64_t(std::ceil(-2.0 * s)), hi = int64_t(std::floor(2.0 * s));
  const int64_t N = hi - lo + 1;
  if (!Fits(img, double(N))) return -1;
  const uint32_t w = img->GetWidth(), h = img->GetHeight();

  // exp(-4 (u^2 + v^2) / (pi s^2)) is the product of its row and column factors, so each
  // gradient is a smoothing along one axis and a weighted difference along the other.
  std::vector<double> g(static_cast<size_t>(N));
  double sumG = 0.0, sumAbs = 0.0;
  for (int64_t u = lo; u <= hi; ++u) {
    const double v = std::exp(-4.0 * double(u * u) / (M_PI * s * s));
    g[size_t(u - lo)] = v;
    sumG += v;
    sumAbs += v * double(std::llabs(u));
  }
  const double den = sumAbs * sumG;
  if (!(den > 0.0)) return -1;

  const size_t padded = size_t(w) + size_t(N) - 1;
  std::vector<pixel_argb8> line(padded), out(w);
  // Per ring row: the original pixels and, per channel, the row smoothed (S) and
  // differentiated (D) along x.
  RowRing<pixel_argb8> pixels(uint32_t(N), w);
  RowRing<double> smooth(uint32_t(N), size_t(w) * 3), diff(uint32_t(N), size_t(w) * 3);
  const int64_t total = int64_t(rec.tile_count) * 5;

  for (int pass = 0; pass < 5; ++pass) {
    int64_t next = 0;  // the next actual row to read
    const auto load = [&](int64_t r) {
      img->GetHLine(line.data(), int32_t(lo), int32_t(int64_t(w) - 1 + hi), int32_t(r));
      std::memcpy(pixels.Take(r), line.data() - lo, size_t(w) * sizeof(pixel_argb8));
      double* S = smooth.Take(r);
      double* D = diff.Take(r);
      for (uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          double sv = 0.0, dv = 0.0;
          for (int64_t v = lo; v <= hi; ++v) {
            const pixel_argb8& p = line[size_t(int64_t(x) + v - lo)];
            const double value = c == 0 ? p.b : c == 1 ? p.g : p.r;
            sv += g[size_t(v - lo)] * value;
            dv += double(v) * g[size_t(v - lo)] * value;
          }
          S[size_t(x) * 3 + size_t(c)] = sv;
          D[size_t(x) * 3 + size_t(c)] = dv;
        }
    };
    for (int64_t y = 0; y < int64_t(h); ++y) {
      while (next <= std::min<int64_t>(int64_t(h) - 1, y + hi)) load(next++);
      const pixel_argb8* P = pixels.Slot(y);
      for (uint32_t x = 0; x < w; ++x) {
        double M[3];
        for (int c = 0; c < 3; ++c) {
          double gy = 0.0, gx = 0.0;
          for (int64_t u = lo; u <= hi; ++u) {
            const int64_t r = Reflect(y + u, h);
            const size_t at = size_t(x) * 3 + size_t(c);
            gy += double(u) * g[size_t(u - lo)] * smooth.Slot(r)[at];
            gx += g[size_t(u - lo)] * diff.Slot(r)[at];
          }
          gy /= den;
          gx /= den;
          M[c] = std::sqrt((gx * gx + gy * gy) / 2.0);
        }
        const double P0[3] = {double(P[x].b), double(P[x].g), double(P[x].r)};
        uint8_t ch[3];
        if (pass == 0) {
          for (int c = 0; c < 3; ++c) ch[c] = M[c] > 255.0 ? 255 : uint8_t(std::floor(M[c] + 0.5));
        } else if (pass < 4) {
          for (int c = 0; c < 3; ++c) ch[c] = P0[c] >= M[c] ? uint8_t(std::trunc(P0[c] - M[c])) : 0;
        } else {
          const bool above = P0[0] > M[0] && P0[1] > M[1] && P0[2] > M[2];
          ch[0] = ch[1] = ch[2] = above ? 255 : 0;
        }
        out[x] = pixel_argb8{ch[0], ch[1], ch[2], 255};
      }
      img->SetHLine(out.data(), 0, int32_t(w) - 1, int32_t(y));
    }
    Step(rec, total);
  }
  return 0;
}

// --- Smooth ---------------------------------------------------------------------------------

int Smooth(AnalysisJobRecord& rec, RasterImage* img) {
  const double sigma = rec.parameter;
  if (!(sigma >= 0.0) || !std::isfinite(sigma) || !Fits(img, std::trunc(sigma) + 1.0)) return -1;
  const uint32_t n = uint32_t(sigma), w = img->GetWidth(), h = img->GetHeight();
  const uint32_t left = n / 2, right = n - n / 2;
  const std::vector<double> taps = Taps(n, sigma);

  std::vector<pixel_argb8> row(w), padded(size_t(w) + n), out(w);
  RowRing<double> ring(n + 1, size_t(w) * 3);
  RowRing<uint8_t> alpha(n + 1, w);
  const auto load = [&](int64_t r) {
    img->GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(r));
    PadRow(row.data(), w, left, right, n % 2 == 1, padded.data());
    double* H = ring.Take(r);
    uint8_t* A = alpha.Take(r);
    for (uint32_t x = 0; x < w; ++x) {
      double b = 0.0, g = 0.0, red = 0.0;
      for (uint32_t i = 0; i <= n; ++i) {
        const pixel_argb8& p = padded[x + i];
        b += taps[i] * p.b;
        g += taps[i] * p.g;
        red += taps[i] * p.r;
      }
      H[size_t(x) * 3] = b;
      H[size_t(x) * 3 + 1] = g;
      H[size_t(x) * 3 + 2] = red;
      A[x] = row[x].a;
    }
  };
  const int64_t total = int64_t(rec.tile_count) * h;
  int64_t next = 0;
  for (int64_t y = 0; y < int64_t(h); ++y) {
    while (next <= std::min<int64_t>(int64_t(h) - 1, y + right)) load(next++);
    for (uint32_t x = 0; x < w; ++x) {
      double c[3] = {0.0, 0.0, 0.0};
      for (uint32_t i = 0; i <= n; ++i) {
        const double* H = ring.Slot(Reflect(y - int64_t(left) + i, h)) + size_t(x) * 3;
        for (int k = 0; k < 3; ++k) c[k] += taps[i] * H[k];
      }
      out[x] = pixel_argb8{Byte(c[0] + 0.5), Byte(c[1] + 0.5), Byte(c[2] + 0.5), alpha.Slot(y)[x]};
    }
    img->SetHLine(out.data(), 0, int32_t(w) - 1, int32_t(y));
    Step(rec, total);
  }
  return 0;
}

// --- LAGC -----------------------------------------------------------------------------------

// Minimum and maximum of a[s .. s + L - 1] for every s of 0 .. count - 1 (van Herk / Gil-Werman:
// prefix extremes within blocks of L and suffix extremes up to each block's end).
struct RunningExtremes {
  std::vector<uint8_t> preMin, preMax, sufMin, sufMax;

  void Run(const uint8_t* a, size_t count, size_t L, uint8_t* mins, uint8_t* maxs) {
    const size_t n = count + L - 1;
    preMin.resize(n);
    preMax.resize(n);
    sufMin.resize(n);
    sufMax.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const bool start = i % L == 0;
      preMin[i] = start ? a[i] : std::min(preMin[i - 1], a[i]);
      preMax[i] = start ? a[i] : std::max(preMax[i - 1], a[i]);
    }
    for (size_t i = n; i-- > 0;) {
      const bool end = i + 1 == n || (i + 1) % L == 0;
      sufMin[i] = end ? a[i] : std::min(sufMin[i + 1], a[i]);
      sufMax[i] = end ? a[i] : std::max(sufMax[i + 1], a[i]);
    }
    for (size_t s = 0; s < count; ++s) {
      mins[s] = std::min(sufMin[s], preMin[s + L - 1]);
      maxs[s] = std::max(sufMax[s], preMax[s + L - 1]);
    }
  }
};

int Lagc(AnalysisJobRecord& rec, RasterImage* img) {
  const double r = rec.parameter;
  if (!(r >= 0.0) || !std::isfinite(r) || !Fits(img, std::trunc(r) + 1.0)) return -1;
  const uint32_t w = img->GetWidth(), h = img->GetHeight();
  const int64_t n = int64_t(std::ceil(r));
  const int64_t side = 2 * n + 1;
  const int64_t total = int64_t(rec.tile_count) * 5;

  // The disc of radius r centred at (r, r) of the window: per window row i the columns
  // jlo .. jhi (a disc row is one run; empty rows have jlo > jhi).
  std::vector<int64_t> jlo(static_cast<size_t>(side)), jhi(static_cast<size_t>(side));
  for (int64_t i = 0; i < side; ++i) {
    jlo[size_t(i)] = side;
    jhi[size_t(i)] = -1;
    for (int64_t j = 0; j < side; ++j)
      if (r >= std::sqrt((i - r) * (i - r) + (j - r) * (j - r))) {
        jlo[size_t(i)] = std::min(jlo[size_t(i)], j);
        jhi[size_t(i)] = std::max(jhi[size_t(i)], j);
      }
  }

  std::unique_ptr<RasterImage, void (*)(RasterImage*)> lowImage(new_RasterImage(), delete_RasterImage);
  std::unique_ptr<RasterImage, void (*)(RasterImage*)> highImage(new_RasterImage(), delete_RasterImage);
  if (!lowImage || !highImage || lowImage->Create(w, h, 0x31) != 0 || highImage->Create(w, h, 0x31) != 0 ||
      lowImage->GetWidth() != w || highImage->GetWidth() != w)
    return -1;

  // Local extremes under the disc, rows through a ring of 2n + 1 padded grey rows.
  const size_t padded = size_t(w) + 2 * size_t(n);
  RowRing<uint8_t> ring(uint32_t(side), padded);
  std::vector<uint8_t> lows(w), highs(w), runMin(w), runMax(w);
  RunningExtremes extremes;
  int globalMin = 255, globalMax = 0;
  int64_t next = 0;
  for (int64_t y = 0; y < int64_t(h); ++y) {
    while (next <= std::min<int64_t>(int64_t(h) - 1, y + n)) {
      uint8_t* row = ring.Take(next);
      img->GetHLine(row, int32_t(-n), int32_t(int64_t(w) - 1 + n), int32_t(next));
      for (uint32_t x = 0; x < w; ++x) {
        globalMin = std::min<int>(globalMin, row[size_t(n) + x]);
        globalMax = std::max<int>(globalMax, row[size_t(n) + x]);
      }
      ++next;
    }
    std::fill(lows.begin(), lows.end(), uint8_t(255));
    std::fill(highs.begin(), highs.end(), uint8_t(0));
    for (int64_t i = 0; i < side; ++i) {
      if (jlo[size_t(i)] > jhi[size_t(i)]) continue;
      const uint8_t* row = ring.Slot(Reflect(y - n + i, h));
      // Window column j of pixel x is padded column x + j.
      extremes.Run(row + jlo[size_t(i)], w, size_t(jhi[size_t(i)] - jlo[size_t(i)] + 1), runMin.data(),
                   runMax.data());
      for (uint32_t x = 0; x < w; ++x) {
        lows[x] = std::min(lows[x], runMin[x]);
        highs[x] = std::max(highs[x], runMax[x]);
      }
    }
    lowImage->SetHLine(lows.data(), 0, int32_t(w) - 1, int32_t(y));
    highImage->SetHLine(highs.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  Step(rec, total);

  // Ranges narrower than 51 levels are widened to 51 around their middle.
  int lo = globalMin, hi = globalMax;
  if (globalMax - globalMin < 51) {
    lo = std::max((globalMax + globalMin - 51) / 2, 0);
    hi = std::min(lo + 51, 255);
  }
  for (uint32_t y = 0; y < h; ++y) {
    lowImage->GetHLine(lows.data(), 0, int32_t(w) - 1, int32_t(y));
    highImage->GetHLine(highs.data(), 0, int32_t(w) - 1, int32_t(y));
    for (uint32_t x = 0; x < w; ++x) {
      if (highs[x] - lows[x] >= 51) continue;
      const int H = std::min(hi, std::max((highs[x] + lows[x] - 51) / 2, lo) + 51);
      highs[x] = uint8_t(std::clamp(H, 0, 255));
      lows[x] = uint8_t(std::clamp(H - 51, 0, 255));
    }
    lowImage->SetHLine(lows.data(), 0, int32_t(w) - 1, int32_t(y));
    highImage->SetHLine(highs.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  Step(rec, total);
  lowImage->LowPass(r, r, 3, 0.0);
  Step(rec, total);
  highImage->LowPass(r, r, 3, 0.0);
  Step(rec, total);

  // Stretch between the smoothed bounds (a pixel whose bounds leave no range keeps its value).
  const auto stretch = [](int v, int low, int high) {
    if (high <= low) return uint8_t(v);
    return uint8_t(std::clamp((v - low) * 255 / (high - low), 0, 255));
  };
  if (img->IsColored()) {
    std::vector<pixel_argb8> row(w);
    for (uint32_t y = 0; y < h; ++y) {
      img->GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
      lowImage->GetHLine(lows.data(), 0, int32_t(w) - 1, int32_t(y));
      highImage->GetHLine(highs.data(), 0, int32_t(w) - 1, int32_t(y));
      for (uint32_t x = 0; x < w; ++x) {
        row[x].b = stretch(row[x].b, lows[x], highs[x]);
        row[x].g = stretch(row[x].g, lows[x], highs[x]);
        row[x].r = stretch(row[x].r, lows[x], highs[x]);
      }
      img->SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
    }
  } else {
    std::vector<uint8_t> row(w);
    for (uint32_t y = 0; y < h; ++y) {
      img->GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
      lowImage->GetHLine(lows.data(), 0, int32_t(w) - 1, int32_t(y));
      highImage->GetHLine(highs.data(), 0, int32_t(w) - 1, int32_t(y));
      for (uint32_t x = 0; x < w; ++x) row[x] = stretch(row[x], lows[x], highs[x]);
      img->SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
    }
  }
  Step(rec, total);
  return 0;
}

// --- Grey -----------------------------------------------------------------------------------

int Grey(RasterImage* img) {
  const uint32_t w = img->GetWidth(), h = img->GetHeight();
  RasterImage grey;
  if (grey.Create(w, h, 0x31) != 0 || grey.GetWidth() != w) return -1;
  std::vector<uint8_t> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    img->GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
    grey.SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  img->Empty();
  *img = grey;
  return 0;
}

// --- Shrink ---------------------------------------------------------------------------------

int Shrink(AnalysisJobRecord& rec, RasterImage* img) {
  const double f = rec.parameter;
  if (!(f >= 1.0) || !std::isfinite(f) || !Fits(img, std::trunc(f) + 1.0)) return -1;
  const uint32_t k = uint32_t(f), w = img->GetWidth(), h = img->GetHeight();
  const uint32_t W = w / k, H = h / k;
  const uint32_t left = k / 2, right = k - k / 2;
  const std::vector<double> taps = Taps(k, f);

  // The reduced picture keeps the image's own channel order, so the assignment below needs
  // no reordering.
  std::unique_ptr<RasterImage, void (*)(RasterImage*)> reduced(new_RasterImage(), delete_RasterImage);
  if (!reduced) return -1;
  reduced->m_OrderBGR = img->m_OrderBGR;
  if (reduced->Create(W, H, 0x61) != 0 || reduced->GetWidth() != W) return -1;

  std::vector<pixel_argb8> row(w), padded(size_t(w) + k), out(W);
  RowRing<double> ring(k + 1, size_t(W) * 3);
  RowRing<uint8_t> alpha(k + 1, W);
  const auto load = [&](int64_t r) {
    img->GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(r));
    PadRow(row.data(), w, left, right, k % 2 == 1, padded.data());
    double* Hrow = ring.Take(r);
    uint8_t* A = alpha.Take(r);
    for (uint32_t x = 0; x < W; ++x) {
      double b = 0.0, g = 0.0, red = 0.0;
      const size_t centre = size_t(x) * k;  // padded index of the window's first tap
      for (uint32_t i = 0; i <= k; ++i) {
        const pixel_argb8& p = padded[centre + i];
        b += taps[i] * p.b;
        g += taps[i] * p.g;
        red += taps[i] * p.r;
      }
      Hrow[size_t(x) * 3] = b;
      Hrow[size_t(x) * 3 + 1] = g;
      Hrow[size_t(x) * 3 + 2] = red;
      A[x] = row[size_t(x) * k].a;
    }
  };
  const int64_t total = int64_t(rec.tile_count) * h;
  int64_t next = 0;
  for (int64_t y = 0; y < int64_t(h); ++y) {
    while (next <= std::min<int64_t>(int64_t(h) - 1, y + right)) load(next++);
    if (y % k == 0 && y / k < int64_t(H)) {
      for (uint32_t x = 0; x < W; ++x) {
        double c[3] = {0.0, 0.0, 0.0};
        for (uint32_t i = 0; i <= k; ++i) {
          const double* Hrow = ring.Slot(Reflect(y - int64_t(left) + i, h)) + size_t(x) * 3;
          for (int q = 0; q < 3; ++q) c[q] += taps[i] * Hrow[q];
        }
        out[x] = pixel_argb8{Byte(c[0] + 0.5), Byte(c[1] + 0.5), Byte(c[2] + 0.5), alpha.Slot(y)[x]};
      }
      reduced->SetHLine(out.data(), 0, int32_t(W) - 1, int32_t(y / k));
    }
    Step(rec, total);
  }
  *img = *reduced;
  return 0;
}

// --- Gradient -------------------------------------------------------------------------------

int Gradient(AnalysisJobRecord& rec, RasterImage* img) {
  const uint32_t w = img->GetWidth(), h = img->GetHeight();
  if (w < 3 || h < 3) return -1;
  RowRing<pixel_argb8> ring(3, size_t(w) + 2);
  std::vector<pixel_argb8> out(w);
  const int64_t total = int64_t(rec.tile_count) * h;
  int64_t next = 0;
  for (int64_t y = 0; y < int64_t(h); ++y) {
    while (next <= std::min<int64_t>(int64_t(h) - 1, y + 1)) {
      img->GetHLine(ring.Take(next), -1, int32_t(w), int32_t(next));
      ++next;
    }
    const pixel_argb8* up = ring.Slot(Reflect(y - 1, h));
    const pixel_argb8* mid = ring.Slot(y);
    const pixel_argb8* down = ring.Slot(Reflect(y + 1, h));
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t ch[3];
      for (int c = 0; c < 3; ++c) {
        const auto v = [c](const pixel_argb8& p) { return int(c == 0 ? p.b : c == 1 ? p.g : p.r); };
        // Padded column x + 1 is pixel x.
        const int dx = (v(up[x + 2]) + v(mid[x + 2]) + v(down[x + 2]) - v(up[x]) - v(mid[x]) - v(down[x])) / 3;
        const int dy = (v(down[x]) + v(down[x + 1]) + v(down[x + 2]) - v(up[x]) - v(up[x + 1]) - v(up[x + 2])) / 3;
        ch[c] = uint8_t(std::min(255.0, std::floor(std::sqrt(double(dx * dx + dy * dy)) + 0.5)));
      }
      out[x] = pixel_argb8{ch[0], ch[1], ch[2], mid[x + 1].a};
    }
    img->SetHLine(out.data(), 0, int32_t(w) - 1, int32_t(y));
    Step(rec, total);
  }
  return 0;
}

// The frame of every pixel job: record and image checked, the image held under write access.
template <class Job>
int RunPixelJob(void* record, Job&& job) {
  auto* rec = static_cast<AnalysisJobRecord*>(record);
  if (!rec || !rec->image) return -1;
  try {
    HeldImage held(rec->image);
    RasterImage* img = held.Open();
    if (!img) return -1;
    return job(*rec, img);
  } catch (const std::bad_alloc&) {
    return -1;  // working rows could not be had: the image keeps what was written so far
  }
}

}  // namespace

int EdgeJob(void* record) { return RunPixelJob(record, Edge); }
int SmoothJob(void* record) { return RunPixelJob(record, Smooth); }
int LAGCJob(void* record) { return RunPixelJob(record, Lagc); }
int GreyJob(void* record) {
  return RunPixelJob(record, [](AnalysisJobRecord&, RasterImage* img) { return Grey(img); });
}
int ShrinkJob(void* record) { return RunPixelJob(record, Shrink); }
int GradientJob(void* record) { return RunPixelJob(record, Gradient); }

void FreeJobRecord(void* record) { delete static_cast<AnalysisJobRecord*>(record); }

bool RotateGrey8(const uint8_t* in, uint32_t w, uint32_t h, double angle, const uint8_t* mask, uint8_t* out,
                 uint8_t* outValid) {
  if (!in || !out || w == 0 || h == 0) return false;
  const double c = std::cos(angle), s = std::sin(angle);
  const double cx = w / 2.0, cy = h / 2.0;
  for (uint32_t i = 0; i < h; ++i)
    for (uint32_t j = 0; j < w; ++j) {
      const double sx = (j - cx) * c - (i - cy) * s + cx;
      const double sy = (j - cx) * s + (i - cy) * c + cy;
      double sum = 0.0, weight = 0.0;
      for (const double nx : {std::floor(sx), std::ceil(sx)})
        for (const double ny : {std::floor(sy), std::ceil(sy)}) {
          if (!(nx >= 0.0 && nx < w && ny >= 0.0 && ny < h)) continue;
          const size_t at = size_t(ny) * w + size_t(nx);
          if (mask && !mask[at]) continue;
          const double d2 = (nx - sx) * (nx - sx) + (ny - sy) * (ny - sy);
          const double wt = std::pow(0.0625, d2);
          sum += wt * in[at];
          weight += wt;
        }
      const size_t at = size_t(i) * w + j;
      if (weight > 0.0) {
        out[at] = uint8_t(std::min(255.0, std::floor(sum / weight + 0.5)));
        if (outValid) outValid[at] = 255;
      } else {
        out[at] = 0;
        if (outValid) outValid[at] = 0;
      }
    }
  return true;
}

}  // namespace tarven_panorama
