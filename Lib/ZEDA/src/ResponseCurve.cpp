// Camera response curves: chunks of samples redrawn at random, three solver threads per
// chunk (one per channel), the mean over chunks and channels, and the smoothing by local
// polynomial fits.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Duduvur/Polynomial.h"
#include "Platform/Thread.h"
#include "Support.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

namespace zeda {

namespace {

constexpr uint32_t kMaxChunks = 10;

// The weights of one smoothing width over the points xs. Terms of weight 0 are skipped: for
// ascending xs each point sums only over the window outside which every weight underflows
// to exactly 0 (0.5^y is 0 in double precision from y = 1076 on), and for integral xs the
// weights come from a table by distance, which holds exactly the values GaussWeight gives.
class WeightWindow {
 public:
  WeightWindow(const double* xs, uint32_t n, double c) : m_Xs(xs), m_N(n), m_C(c) {
    bool ascending = true, integral = true;
    for (uint32_t s = 0; s < n; ++s) {
      if (!std::isfinite(xs[s]) || (s > 0 && xs[s] < xs[s - 1])) ascending = false;
      if (!(std::fabs(xs[s]) <= 4503599627370496.0) || xs[s] != std::floor(xs[s])) integral = false;
    }
    if (c >= 0.0 && std::isfinite(c)) {
      m_Reach = std::sqrt(1100.0 * (c > 0.0 ? c : 1.0));
      m_Windowed = ascending;
      if (integral && m_Reach < 1e7) {
        m_Table.resize(static_cast<size_t>(m_Reach) + 2);
        for (size_t d = 0; d < m_Table.size(); ++d)
          m_Table[d] = GaussWeight(static_cast<double>(d), 0.0, c);
        m_Unit = ascending;
        for (uint32_t s = 1; s < n && m_Unit; ++s) m_Unit = xs[s] == xs[0] + s;
      }
    }
  }

  // xs are xs[0], xs[0] + 1, ...: the weight of a point depends on its index distance only.
  bool UnitSteps() const { return m_Unit; }
  // The largest distance of nonzero weight (UnitSteps only).
  int32_t Extent() const {
    int32_t D = static_cast<int32_t>(m_Table.size()) - 1;
    while (D > 0 && m_Table[size_t(D)] == 0.0) --D;
    return D;
  }
  double TableWeight(int32_t d) const { return m_Table[size_t(d < 0 ? -d : d)]; }

  // The first and one past the last point whose weight around xs[r] may be nonzero.
  void Range(uint32_t r, uint32_t& begin, uint32_t& end) const {
    if (!m_Windowed) {
      begin = 0;
      end = m_N;
      return;
    }
    const double lo = m_Xs[r] - m_Reach, hi = m_Xs[r] + m_Reach;
    begin = static_cast<uint32_t>(std::lower_bound(m_Xs, m_Xs + m_N, lo) - m_Xs);
    end = static_cast<uint32_t>(std::upper_bound(m_Xs, m_Xs + m_N, hi) - m_Xs);
  }

  double Weight(double a, double b) const {
    if (!m_Table.empty()) {
      const double d = std::fabs(a - b);
      return d < static_cast<double>(m_Table.size()) ? m_Table[static_cast<size_t>(d)] : 0.0;
    }
    return GaussWeight(a, b, m_C);
  }

 private:
  const double* m_Xs;
  uint32_t m_N;
  double m_C;
  double m_Reach = 0.0;
  bool m_Windowed = false;
  bool m_Unit = false;
  std::vector<double> m_Table;
};

// The weighted power sums of the fits around the points r of [from, to) for xs in unit
// steps: sums[r - from][k] = sum of w d^k and v[r - from][i] = sum of w d^i y over the points
// s at distance d = s - r, in ascending s, as the general loop adds them. The value sums run
// over a block of points at once, each still in its own order.
void UnitStepSums(const WeightWindow& weights, const double* ys, uint32_t n, uint32_t m,
                  uint32_t from, uint32_t to, std::vector<double>& sums, std::vector<double>& v) {
  const uint32_t powers = 2 * m - 1;
  const int32_t D = weights.Extent();
  const size_t span = 2 * size_t(D) + 1;
  // kernel[k * span + d + D] = w(d) d^k
  std::vector<double> kernel(powers * span), inner(powers, 0.0);
  for (int32_t d = -D; d <= D; ++d) {
    const double w = weights.TableWeight(d);
    double p = 1.0;
    for (uint32_t k = 0; k < powers; ++k, p *= d) kernel[k * span + size_t(d + D)] = w * p;
  }
  for (uint32_t k = 0; k < powers; ++k)
    for (size_t j = 0; j < span; ++j)
      if (weights.TableWeight(int32_t(j) - D) != 0.0) inner[k] += kernel[k * span + j];

  const uint32_t count = to - from;
  sums.assign(size_t(count) * powers, 0.0);
  v.assign(size_t(count) * m, 0.0);
  // Points whose window lies inside the table: [i0, i1).
  const auto i0 = static_cast<uint32_t>(std::clamp<int64_t>(D, from, to));
  const auto i1 = static_cast<uint32_t>(std::clamp<int64_t>(int64_t(n) - D, i0, to));
  std::vector<double> acc(i1 - i0);
  for (uint32_t i = 0; i < m; ++i) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int32_t d = -D; d <= D; ++d) {
      if (weights.TableWeight(d) == 0.0) continue;
      const double k = kernel[i * span + size_t(d + D)];
      const double* y = ys + int64_t(i0) + d;
      double* a = acc.data();
      for (uint32_t r = 0, e = i1 - i0; r < e; ++r) a[r] += k * y[r];
    }
    for (uint32_t r = i0; r < i1; ++r) v[size_t(r - from) * m + i] = acc[r - i0];
  }
  for (uint32_t r = i0; r < i1; ++r)
    std::copy(inner.begin(), inner.end(), sums.begin() + ptrdiff_t(size_t(r - from) * powers));
  // Points near the ends, whose window is cut by the table's end.
  for (uint32_t r = from; r < to; ++r) {
    if (r >= i0 && r < i1) continue;
    double* S = &sums[size_t(r - from) * powers];
    double* V = &v[size_t(r - from) * m];
    const int64_t first = std::max<int64_t>(0, int64_t(r) - D), last = std::min<int64_t>(n - 1, int64_t(r) + D);
    for (int64_t s = first; s <= last; ++s) {
      const int32_t d = int32_t(s - r);
      if (weights.TableWeight(d) == 0.0) continue;
      for (uint32_t k = 0; k < powers; ++k) S[k] += kernel[k * span + size_t(d + D)];
      for (uint32_t i = 0; i < m; ++i) V[i] += kernel[i * span + size_t(d + D)] * ys[s];
    }
  }
}

// Runs body(begin, end) over [0, n) split into one share per smoothing thread. The shares
// are independent, so the result does not depend on the split.
template <class Body>
void ParallelRanges(uint32_t n, const Body& body) {
  const uint32_t want = SmoothingThreads(n);
  ParallelBlocks(n, n / want + (n % want != 0), want, body);
}

// What one solver thread gets.
struct ResponseSolverTask {
  duduvur::mat<double> chunk;
  const double* exposures = nullptr;
  double smoothness = 1.0;
  std::vector<double> curve;
  bool ok = false;
  ZedaProgress* progress = nullptr;
  uint32_t total = 0;
  std::mutex* progressLock = nullptr;
};

void ResponseSolverThread(ResponseSolverTask* task, bool sixteen) {
  try {
    if (sixteen) {
      task->ok = SolveResponseCurveSparse(task->chunk, task->exposures, task->smoothness, 65536,
                                          32767, task->curve);
    } else {
      duduvur::mat<double> curve;
      task->ok = SolveResponseCurve(task->chunk, task->exposures, task->smoothness, curve) &&
                 curve.getHeight() == 256;
      if (task->ok) task->curve.assign(curve.getData(), curve.getData() + 256);
    }
  } catch (const std::exception&) {
    task->ok = false;
  }
  if (task->progress) {
    std::lock_guard<std::mutex> lock(*task->progressLock);
    task->progress->TaskDone(task->total);
  }
}

bool ResponseCurves(double* exposures, duduvur::mat<double>& red, duduvur::mat<double>& green,
                    duduvur::mat<double>& blue, double* const outRed, double* const outGreen,
                    double* const outBlue, uint32_t flags, ZedaProgress* progress,
                    ZedaRandom* random, bool sixteen) {
  if (red.getWidth() != green.getWidth() || red.getWidth() != blue.getWidth() ||
      red.getHeight() != green.getHeight() || red.getHeight() != blue.getHeight())
    return false;
  const uint32_t P = red.getWidth(), N = red.getHeight();
  if (!outRed || !outGreen || !outBlue) return false;
  if (P > 0 && (!exposures || !ExposuresUsable(exposures, P))) return false;
  const uint32_t L = sixteen ? 65536 : 256;
  uint32_t chunks, C;
  ChunkPlan(N, flags, sixteen, chunks, C);

  try {
    SendStatus(progress, L"Processing camera information");
    if (progress) progress->Start();
    Draws draws(random);
    std::mutex progressLock;
    duduvur::mat<double>* sources[3] = {&red, &green, &blue};
    std::vector<double> sum[3];
    for (auto& s : sum) s.assign(L, 0.0);
    for (uint32_t c = 0; c < chunks; ++c) {
      ResponseSolverTask tasks[3];
      for (int ch = 0; ch < 3; ++ch) {
        ResponseSolverTask& task = tasks[ch];
        if (!task.chunk.create(P, C)) return false;
        for (uint32_t i = 0; i < C; ++i) {
          uint32_t r;
          if (!draws.Next(r)) return false;
          auto row = static_cast<uint32_t>(N * static_cast<double>(r) / 4294967295.0 + 0.5);
          if (row >= N) row = N - 1;
          for (uint32_t j = 0; j < P; ++j) task.chunk.set(j, i, sources[ch]->get(j, row));
        }
        task.exposures = exposures;
        task.smoothness = 1.0;
        task.progress = progress;
        task.total = 3 * chunks;
        task.progressLock = &progressLock;
      }
      // The tasks live on this frame until every thread that reads them has been joined.
      std::vector<std::thread> threads;
      bool started = true;
      for (int ch = 0; ch < 3; ++ch) {
        try {
          threads.emplace_back(ResponseSolverThread, &tasks[ch], sixteen);
        } catch (const std::system_error&) {
          started = false;
          break;
        }
      }
      for (auto& t : threads) t.join();
      if (!started) return false;
      for (int ch = 0; ch < 3; ++ch) {
        if (!tasks[ch].ok || tasks[ch].curve.size() != L) return false;
        for (uint32_t z = 0; z < L; ++z) sum[ch][z] += tasks[ch].curve[z];
      }
    }

    const double share = 1.0 / chunks;
    std::vector<double> mean(L), xs(L);
    for (uint32_t z = 0; z < L; ++z) {
      xs[z] = z;
      mean[z] = share * ((sum[0][z] + sum[1][z] + sum[2][z]) / 3.0);
    }
    SendStatus(progress, L"Post-processing camera information");
    if (!sixteen) {
      SmoothResponseCurve(xs.data(), mean.data(), L, 2, 200.0, 1.0);
      std::copy(mean.begin(), mean.end(), outRed);
      std::copy(mean.begin(), mean.end(), outGreen);
      std::copy(mean.begin(), mean.end(), outBlue);
      return true;
    }
    std::vector<double> residual[3];
    for (int ch = 0; ch < 3; ++ch) {
      residual[ch].resize(L);
      for (uint32_t z = 0; z < L; ++z) residual[ch][z] = share * sum[ch][z] - mean[z];
      SmoothResponseCurve(xs.data(), residual[ch].data(), L, 3, 4096.0, 1.0);
    }
    SmoothResponseCurve(xs.data(), mean.data(), L, 3, 4096.0, 1.0);
    double* outs[3] = {outRed, outGreen, outBlue};
    for (int ch = 0; ch < 3; ++ch)
      for (uint32_t z = 0; z < L; ++z) outs[ch][z] = mean[z] + residual[ch][z];
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

uint32_t SmoothingThreads(uint32_t n) {
  // The processors the process may use, not those the machine has: 3 allowed cores of 8
  // get 3 threads.
  return n < 4096 ? 1 : std::min(8u, std::max(1u, platform::ProcessorCount()));
}

void ChunkPlan(uint32_t samples, uint32_t flags, bool sixteen, uint32_t& chunks, uint32_t& rows) {
  const bool small = (flags & CRF_SMALL_CHUNKS) != 0;
  const uint32_t base = sixteen ? (small ? 128 : 1024) : (small ? 64 : 256);
  chunks = 1;
  rows = samples;
  if (samples > base) {
    rows = base;
    chunks = std::min<uint32_t>((samples + base - 1) / base, kMaxChunks);
  }
}

double GaussWeight(double a, double b, double c) {
  const double d = a - b;
  double e = d * d;
  if (c != 0.0) e /= c;
  return std::pow(0.5, e);
}

void SmoothResponseCurve(const double* xs, double* ys, uint32_t n, uint32_t coefficients,
                         double width1, double width2) {
  if (n == 0 || coefficients == 0 || !xs || !ys) return;
  try {
    const uint32_t m = coefficients, powers = 2 * m - 1;
    // Fit p_r around every point r by the normal equations of the weighted least squares.
    // The polynomial is taken in the distance from x_r: the same fit as in powers of x, but
    // powers of levels up to 65535 would make the equations singular in double precision.
    const WeightWindow fitWeights(xs, n, width1);
    std::vector<duduvur::binom> fits(n);
    std::vector<char> solved(n, 0);
    ParallelRanges(n, [&](uint32_t from, uint32_t to) {
      std::vector<double> sums(powers), v(m), p(powers), blockSums, blockV;
      duduvur::sqmat<double> S;
      duduvur::mat<double> rhs;
      constexpr uint32_t kBlock = 2048;
      for (uint32_t r = from; r < to; ++r) {
        if (fitWeights.UnitSteps()) {
          if ((r - from) % kBlock == 0) UnitStepSums(fitWeights, ys, n, m, r, std::min(to, r + kBlock), blockSums, blockV);
          const size_t at = (r - from) % kBlock;
          std::copy_n(&blockSums[at * powers], powers, sums.begin());
          std::copy_n(&blockV[at * m], m, v.begin());
        } else {
          std::fill(sums.begin(), sums.end(), 0.0);
          std::fill(v.begin(), v.end(), 0.0);
          uint32_t begin, end;
          fitWeights.Range(r, begin, end);
          for (uint32_t s = begin; s < end; ++s) {
            const double w = fitWeights.Weight(xs[s], xs[r]);
            if (w == 0.0) continue;
            const double d = xs[s] - xs[r];
            p[0] = 1.0;
            for (uint32_t k = 1; k < powers; ++k) p[k] = p[k - 1] * d;
            for (uint32_t k = 0; k < powers; ++k) sums[k] += w * p[k];
            for (uint32_t i = 0; i < m; ++i) v[i] += w * p[i] * ys[s];
          }
        }
        if (!S.create(m) || !rhs.create(1, m)) return;
        for (uint32_t i = 0; i < m; ++i) {
          rhs.set(0, i, v[i]);
          for (uint32_t j = 0; j < m; ++j) S.set(j, i, sums[i + j]);
        }
        if (!S.solve(rhs)) return;
        duduvur::binom& fit = fits[r];
        if (!fit.create(m)) return;
        for (uint32_t i = 0; i < m; ++i) fit.set(i, rhs.get(0, i));
        solved[r] = 1;
      }
    });
    if (std::find(solved.begin(), solved.end(), 0) != solved.end()) return;

    // Blend the fits' values around every point; the fits use the input values only.
    const WeightWindow blendWeights(xs, n, width2);
    std::vector<double> out(n);
    ParallelRanges(n, [&](uint32_t from, uint32_t to) {
      for (uint32_t r = from; r < to; ++r) {
        double num = 0.0, den = 0.0;
        uint32_t begin, end;
        blendWeights.Range(r, begin, end);
        for (uint32_t s = begin; s < end; ++s) {
          const double w = blendWeights.Weight(xs[r], xs[s]);
          if (w == 0.0) continue;
          num += fits[s].func(xs[r] - xs[s]) * w;
          den += w;
        }
        out[r] = num / den;
      }
    });
    std::copy(out.begin(), out.end(), ys);
  } catch (const std::exception&) {
  }
}

}  // namespace zeda

bool CameraResponseFunction(double* exposures, duduvur::mat<double>& red,
                            duduvur::mat<double>& green, duduvur::mat<double>& blue,
                            double* const curveRed, double* const curveGreen,
                            double* const curveBlue, uint32_t flags, ZedaProgress* progress,
                            ZedaRandom* random) {
  return zeda::ResponseCurves(exposures, red, green, blue, curveRed, curveGreen, curveBlue, flags,
                              progress, random, false);
}

bool CameraResponseFunction12(double* exposures, duduvur::mat<double>& red,
                              duduvur::mat<double>& green, duduvur::mat<double>& blue,
                              double* const curveRed, double* const curveGreen,
                              double* const curveBlue, uint32_t flags, ZedaProgress* progress,
                              ZedaRandom* random) {
  return zeda::ResponseCurves(exposures, red, green, blue, curveRed, curveGreen, curveBlue, flags,
                              progress, random, true);
}
