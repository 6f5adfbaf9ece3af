// Response curves: the least-squares solve against numpy, the sparse solve against the dense
// one, the smoothing against numpy and against plain full sums, the chunking and the task
// protocol, the refusals, and curves recovered from synthetic series of known response.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include <cmath>
#include <random>

#include "Duduvur/Polynomial.h"
#include "TestSupport.h"
#include "ZEDA/ZEDA.h"
#include "ZEDA/ZedaDetail.h"

using duduvur::mat;
using zedatest::CountingRandom;
using zedatest::Recorder;

namespace {

// N samples of P images with random levels 0..levels-1 (rows of samples, as the solver reads).
mat<double> RandomSamples(uint32_t P, uint32_t N, uint32_t levels, uint32_t seed) {
  // Width is the image and height the sample, so set(j, i, ...) puts image j's level into row i.
  // Rows are filled in order from a seeded generator, so a seed with the same sizes gives the same
  // matrix.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> level(0, levels - 1);
  mat<double> m;
  m.create(P, N);
  for (uint32_t i = 0; i < N; ++i)
    for (uint32_t j = 0; j < P; ++j) m.set(j, i, level(rng));
  return m;
}

// Samples of scene points seen through z = (levels - 1) (E t)^(1 / 2.2) (clipped), with
// irradiances spread log-uniformly.
mat<double> ResponseSamples(const std::vector<double>& t, uint32_t N, uint32_t levels, uint32_t seed) {
  std::mt19937 rng(seed);
  // Reads the longest time from the back and the shortest from the front, so t must be in
  // ascending order. With t = {0.5, 2}, E runs from 0.25 to 4: the dimmest point reaches E t = 0.5
  // (level 186 of 255) in the longest photo, and the brightest reaches 2 in the shortest, which
  // clips to 255.
  std::uniform_real_distribution<double> logE(std::log(0.5 / t.back()), std::log(2.0 / t.front()));
  mat<double> m;
  m.create(uint32_t(t.size()), N);
  for (uint32_t i = 0; i < N; ++i) {
    const double E = std::exp(logE(rng));
    for (uint32_t j = 0; j < t.size(); ++j)
      m.set(j, i, std::floor((levels - 1) * std::pow(std::min(1.0, E * t[j]), 1 / 2.2)));
  }
  return m;
}

// log2 of the exposure that gives level z (taken at the middle of its step) relative to the
// anchor level.
double TrueCurve(double z, double anchor, double levels) {
  // Inverts z = (levels - 1) (E t)^(1 / 2.2). The samples are rounded down, so level z stands for
  // the step from z to z + 1, hence the 0.5. The result is 0 at the anchor, and (levels - 1)
  // cancels in the difference: for z = 255 and anchor 127 it is 2.2 log2(255.5 / 127.5), about
  // 2.206.
  return 2.2 * std::log2((z + 0.5) / (levels - 1)) - 2.2 * std::log2((anchor + 0.5) / (levels - 1));
}

// Writes one sample after the other, P values per sample. The numpy script gets P and N as
// separate arguments, so this order has to stay in step with it.
std::vector<double> Flatten(const mat<double>& m) {
  std::vector<double> out;
  for (uint32_t i = 0; i < m.getHeight(); ++i)
    for (uint32_t j = 0; j < m.getWidth(); ++j) out.push_back(m.get(j, i));
  return out;
}

std::vector<double> DenseCurve(const mat<double>& samples, const std::vector<double>& t) {
  // The helper returns a value, so it has to use EXPECT: the fatal ASSERT macros compile only in
  // functions returning void.
  mat<double> curve;
  EXPECT_TRUE(zeda::SolveResponseCurve(samples, t.data(), 1.0, curve));
  EXPECT_EQ(curve.getHeight(), 256u);
  std::vector<double> out(256);
  for (uint32_t z = 0; z < 256; ++z) out[z] = curve.get(0, z);
  return out;
}

}  // namespace

// P is the number of images and N the number of samples. The name serves for messages and may hold
// spaces, which a generated test name may not.
struct SolveCase {
  const char* name;
  uint32_t P, N;
  uint32_t seed;
  bool ends;  // every level 0 or 255
};

// GoogleTest finds this by argument lookup and prints the name when a case fails; without it the
// report would show the raw bytes of the struct.
void PrintTo(const SolveCase& c, std::ostream* os) { *os << c.name; }

class ResponseSolve : public testing::TestWithParam<SolveCase> {};

// The dense solve, the sparse solve of the same system and numpy's lstsq agree.
TEST_P(ResponseSolve, DenseSparseAndNumpyAgree) {
  const SolveCase& c = GetParam();
  mat<double> samples = RandomSamples(c.P, c.N, 256, c.seed);
  // Overwrites the random levels with a checkerboard, so neighbouring images alternate between 0
  // and 255 in a sample. The seed then has no effect, and the curve is expected to be zero
  // throughout, whatever the exposure times are.
  if (c.ends)
    for (uint32_t i = 0; i < c.N; ++i)
      for (uint32_t j = 0; j < c.P; ++j) samples.set(j, i, (i + j) % 2 ? 255 : 0);
  std::vector<double> t;
  // For four images the times are 0.37, 0.851, 1.957 and 4.502, so the steps between them are not
  // whole numbers in log2.
  for (uint32_t j = 0; j < c.P; ++j) t.push_back(0.37 * std::pow(2.3, j));
  const std::vector<double> dense = DenseCurve(samples, t);
  // The dense solve may miss zero at level 127 by rounding, while the sparse solve, which is told
  // the anchor, must return exactly 0 there.
  EXPECT_NEAR(dense[127], 0.0, 1e-9);
  std::vector<double> sparse;
  ASSERT_TRUE(zeda::SolveResponseCurveSparse(samples, t.data(), 1.0, 256, 127, sparse));
  ASSERT_EQ(sparse.size(), 256u);
  EXPECT_EQ(sparse[127], 0.0);
  for (uint32_t z = 0; z < 256; ++z) ASSERT_NEAR(sparse[z], dense[z], 1e-9) << c.name << " z " << z;
  if (c.ends) {
    for (uint32_t z = 0; z < 256; ++z) ASSERT_NEAR(dense[z], 0.0, 1e-12);
  }

  zedatest::TempDir dir;
  zedatest::WriteDoubles(dir.File("s"), Flatten(samples));
  zedatest::WriteDoubles(dir.File("t"), t);
  std::vector<double> numpy;
  ZEDA_ORACLE("response_lstsq.py",
              (std::vector<std::string>{dir.File("s"), dir.File("t"), std::to_string(c.P),
                                        std::to_string(c.N), "256", "127", "1.0"}),
              numpy);
  ASSERT_EQ(numpy.size(), 256u);
  for (uint32_t z = 0; z < 256; ++z) ASSERT_NEAR(dense[z], numpy[z], 1e-8) << c.name << " z " << z;
}

// The first system has 4 x 40 = 160 readings for 256 levels, so at least 96 levels occur in no
// sample and their values must come from the rest of the system. The solvers have to agree there
// too.
INSTANTIATE_TEST_SUITE_P(Systems, ResponseSolve,
                         testing::Values(SolveCase{"four images", 4, 40, 1, false},
                                         // One image leaves the slope free: minimum norm.
                                         SolveCase{"one image", 1, 30, 2, false},
                                         SolveCase{"levels at the ends", 3, 20, 3, true}),
                         [](const testing::TestParamInfo<SolveCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

TEST(ResponseSolveSparse, MoreLevelsAgainstNumpy) {
  // 500 readings cover at most 500 of the 1024 levels. The anchor 511 is L / 2 - 1, the same
  // position as 127 of 256 and 32767 of 65536.
  const uint32_t P = 5, N = 100, L = 1024;
  const mat<double> samples = RandomSamples(P, N, L, 17);
  const std::vector<double> t{0.1, 0.25, 0.6, 1.5, 3.9};
  std::vector<double> sparse;
  ASSERT_TRUE(zeda::SolveResponseCurveSparse(samples, t.data(), 1.0, L, 511, sparse));
  zedatest::TempDir dir;
  zedatest::WriteDoubles(dir.File("s"), Flatten(samples));
  zedatest::WriteDoubles(dir.File("t"), t);
  std::vector<double> numpy;
  // The strings repeat P, N, L, the anchor and the factor 1.0 of the call above, so a change there
  // has to be made here as well.
  ZEDA_ORACLE("response_lstsq.py",
              (std::vector<std::string>{dir.File("s"), dir.File("t"), "5", "100", "1024", "511", "1.0"}),
              numpy);
  ASSERT_EQ(numpy.size(), L);
  double worst = 0;
  for (uint32_t z = 0; z < L; ++z) worst = std::max(worst, std::fabs(sparse[z] - numpy[z]));
  EXPECT_LT(worst, 1e-7);
}

TEST(ResponseSolveSparse, SixteenBitLevelsFollowTheResponse) {
  const std::vector<double> t{1 / 64.0, 1 / 27.0, 1 / 11.0, 1 / 5.0, 1 / 2.1, 1.0};
  const mat<double> samples = ResponseSamples(t, 1024, 65536, 23);
  std::vector<double> curve;
  ASSERT_TRUE(zeda::SolveResponseCurveSparse(samples, t.data(), 1.0, 65536, 32767, curve));
  EXPECT_EQ(curve[32767], 0.0);
  for (uint32_t z = 8000; z <= 65000; z += 1000)
    EXPECT_NEAR(curve[z], TrueCurve(z, 32767, 65536), 2e-3) << z;
}

// The smoothing from its description, summed over all points (the fits in powers of the
// distance from their point).
static void SmoothByFullSums(const std::vector<double>& xs, std::vector<double>& ys, uint32_t m,
                             double c1, double c2) {
  const size_t n = xs.size();
  // The first pass makes one local polynomial per point, and the second blends them, so all fits
  // must exist before any output value is formed.
  std::vector<duduvur::binom> fits(n);
  for (size_t r = 0; r < n; ++r) {
    std::vector<double> sums(2 * m - 1, 0.0), v(m, 0.0);
    for (size_t k = 0; k < n; ++k) {
      const double w = zeda::GaussWeight(xs[k], xs[r], c1), d = xs[k] - xs[r];
      double p = 1.0;
      // p holds d^e and grows by one factor of d per round. Entry (i, j) of the normal equations
      // is the sum of w d^(i + j), so 2m - 1 sums fill the whole matrix: for m = 3, the powers 0
      // to 4.
      for (uint32_t e = 0; e < 2 * m - 1; ++e, p *= d) {
        sums[e] += w * p;
        if (e < m) v[e] += w * p * ys[k];
      }
    }
    duduvur::sqmat<double> S;
    duduvur::mat<double> rhs;
    S.create(m);
    rhs.create(1, m);
    for (uint32_t i = 0; i < m; ++i) {
      rhs.set(0, i, v[i]);
      for (uint32_t j = 0; j < m; ++j) S.set(j, i, sums[i + j]);
    }
    // A failed solve leaves this helper only, with ys unchanged; the calling test goes on but is
    // marked as failed. On success rhs holds the coefficients, lowest power first.
    ASSERT_TRUE(S.solve(rhs));
    fits[r].create(m);
    for (uint32_t i = 0; i < m; ++i) fits[r].set(i, rhs.get(0, i));
  }
  std::vector<double> out(n);
  // The value at r is the weighted mean of what the fits of all points s predict at xs[r]. A fit
  // is written in distances from its own point, so it is evaluated at xs[r] - xs[s].
  for (size_t r = 0; r < n; ++r) {
    double num = 0, den = 0;
    for (size_t s = 0; s < n; ++s) {
      const double w = zeda::GaussWeight(xs[r], xs[s], c2);
      num += fits[s].func(xs[r] - xs[s]) * w;
      den += w;
    }
    out[r] = num / den;
  }
  ys = out;
}

TEST(SmoothResponseCurve, WindowedSumsEqualFullSums) {
  struct Case {
    uint32_t n, m;
    double step, c1;
    bool shuffled;
  } cases[] = {{1200, 3, 1.0, 100.0, false},  // unit steps: block sums inside, ends apart
               {300, 2, 1.0, 4096.0, false},  // unit steps, every window cut by an end
               {700, 3, 0.5, 200.0, false},   // other steps: weights computed
               {60, 3, 1.0, 50.0, true}};     // unordered xs: full sums
  for (const Case& c : cases) {
    std::vector<double> xs(c.n), ys(c.n);
    std::mt19937 rng(c.n + c.m);
    std::normal_distribution<double> noise(0, 0.05);
    for (uint32_t k = 0; k < c.n; ++k) {
      xs[k] = k * c.step;
      ys[k] = std::log(1 + xs[k]) + noise(rng);
    }
    // Only xs is shuffled, after ys was computed, so the pairs no longer follow the logarithm.
    // That does no harm, since both ways of smoothing get the same input.
    if (c.shuffled) std::shuffle(xs.begin(), xs.end(), rng);
    std::vector<double> expected = ys, got = ys;
    SmoothByFullSums(xs, expected, c.m, c.c1, 1.0);
    zeda::SmoothResponseCurve(xs.data(), got.data(), c.n, c.m, c.c1, 1.0);
    // The comparison is exact, without a tolerance. A window may therefore drop only terms too
    // small to change the rounded sums, and merely reordering the additions on either side can
    // break the test.
    for (uint32_t k = 0; k < c.n; ++k) ASSERT_EQ(got[k], expected[k]) << c.n << " " << k;
  }
}

TEST(SmoothResponseCurve, AgainstNumpyLocalFits) {
  // The second case starts at 30000, where x^4 is about 8e17, beyond the 2^53 up to which a double
  // holds every integer. Fits in powers of x itself would lose digits there; powers of the
  // distance to a nearby point stay small.
  struct Case {
    double x0;
    uint32_t n, m;
    double c1;
  } cases[] = {{0, 256, 2, 200.0}, {30000, 1500, 3, 4096.0}};
  for (const Case& c : cases) {
    std::vector<double> xs(c.n), ys(c.n);
    std::mt19937 rng(8);
    std::normal_distribution<double> noise(0, 0.1);
    for (uint32_t k = 0; k < c.n; ++k) {
      xs[k] = c.x0 + k;
      ys[k] = 2.2 * std::log2((xs[k] + 1) / 65536.0) + noise(rng);
    }
    zedatest::TempDir dir;
    zedatest::WriteDoubles(dir.File("x"), xs);
    zedatest::WriteDoubles(dir.File("y"), ys);
    // Smooths ys in place, so the input has to be on disk for numpy before this call.
    zeda::SmoothResponseCurve(xs.data(), ys.data(), c.n, c.m, c.c1, 1.0);
    std::vector<double> numpy;
    ZEDA_ORACLE("smooth.py",
                (std::vector<std::string>{dir.File("x"), dir.File("y"), std::to_string(c.m),
                                          std::to_string(c.c1), "1"}),
                numpy);
    ASSERT_EQ(numpy.size(), c.n);
    for (uint32_t k = 0; k < c.n; ++k) ASSERT_NEAR(ys[k], numpy[k], 1e-9) << c.n << " " << k;
  }
}

// --- CameraResponseFunction --------------------------------------------------------------

TEST(CameraResponseFunction, ChunkTable) {
  // The rows fit min(N, size), where size is 256, or 64 with small chunks, and for 16-bit data
  // 1024 or 128. The chunks fit N / size rounded up and held between 1 and 10: 300 / 128 gives 3,
  // 99999 / 256 is cut to 10, and N = 0 still gives one chunk of 0 rows.
  struct Case {
    uint32_t N, flags;
    bool sixteen;
    uint32_t chunks, rows;
  } cases[] = {{256, 0, false, 1, 256},  {256, CRF_SMALL_CHUNKS, false, 4, 64},
               {100, 0, false, 1, 100},  {2560, 0, false, 10, 256},
               {99999, 0, false, 10, 256}, {257, 0, false, 2, 256},
               {0, 0, false, 1, 0},      {2048, 0, true, 2, 1024},
               {1024, 0, true, 1, 1024}, {300, CRF_SMALL_CHUNKS, true, 3, 128},
               {5000, CRF_SMALL_CHUNKS, true, 10, 128}};
  for (const Case& c : cases) {
    uint32_t chunks = 0, rows = 0;
    zeda::ChunkPlan(c.N, c.flags, c.sixteen, chunks, rows);
    EXPECT_EQ(chunks, c.chunks) << c.N;
    EXPECT_EQ(rows, c.rows) << c.N;
  }
}

// The smoothing threads follow the processors the process may run on (its CPU affinity), not
// the processors the machine has: on one allowed core there is one thread.
TEST(CameraResponseFunction, SmoothingThreadsFollowTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int allowed = CPU_COUNT(&saved);
  EXPECT_EQ(zeda::SmoothingThreads(65536), uint32_t(std::min(allowed, 8)));
  EXPECT_EQ(zeda::SmoothingThreads(4095), 1u);
  // Core 0 may be outside the allowed set, so the lowest allowed core is looked up; pinning to a
  // forbidden one would fail.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The count is taken while pinned, but checked after the old mask is back, so a wrong count does
  // not leave later tests on one core.
  const uint32_t threads = zeda::SmoothingThreads(65536);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(threads, 1u);
}

// The chunk draws (with replacement, per channel), the start and task messages from the
// solver threads, and one curve in all three outputs.
TEST(CameraResponseFunction, ChunksAndTaskProtocol) {
  const std::vector<double> t{0.5, 2.0};
  // 65 samples with small chunks make two chunks of 64 rows. Three channels then need 3 x 2 x 64 =
  // 384 draws and 3 x 2 = 6 tasks.
  mat<double> r = ResponseSamples(t, 65, 256, 1), g = ResponseSamples(t, 65, 256, 2),
              b = ResponseSamples(t, 65, 256, 3);
  std::vector<double> cr(256), cg(256), cb(256);
  Recorder rec;
  CountingRandom random(5);
  ASSERT_TRUE(CameraResponseFunction(const_cast<double*>(t.data()), r, g, b, cr.data(), cg.data(),
                                     cb.data(), CRF_SMALL_CHUNKS, &rec, &random));
  EXPECT_EQ(random.draws, 3u * 2 * 64);
  EXPECT_EQ(rec.tasks.load(), 6);
  EXPECT_EQ(rec.tasksOnCaller.load(), 0);
  std::vector<std::string> expected{"status:Processing camera information", "start"};
  // The six task messages are identical, as they carry the total and not an index, so the expected
  // list holds in whatever order the threads finish.
  for (int k = 0; k < 6; ++k) expected.push_back("task:6");
  expected.push_back("status:Post-processing camera information");
  EXPECT_EQ(rec.events, expected);
  EXPECT_EQ(cr, cg);
  EXPECT_EQ(cr, cb);
}

TEST(CameraResponseFunction, RefusalsLeaveTheOutputsUntouched) {
  std::vector<double> t{0.5, 2.0, 8.0, 30.0, 100.0};
  mat<double> r = RandomSamples(5, 64, 256, 1), g = RandomSamples(5, 64, 256, 2),
              b = RandomSamples(5, 64, 256, 3), narrow = RandomSamples(4, 64, 256, 4);
  std::vector<double> out(256, 7.0);
  Recorder rec;
  // Matrices of different sizes: no status, no thread.
  EXPECT_FALSE(CameraResponseFunction(t.data(), r, g, narrow, out.data(), out.data(), out.data(), 0, &rec));
  EXPECT_TRUE(rec.events.empty());
  // Exposure times that have no logarithm.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    // Spoils a copy, since the failing random source below needs valid times to get as far as the
    // draw.
    std::vector<double> tb = t;
    tb[3] = bad;
    EXPECT_FALSE(CameraResponseFunction(tb.data(), r, g, b, out.data(), out.data(), out.data(), 0, &rec));
    EXPECT_FALSE(CameraResponseFunction12(tb.data(), r, g, b, out.data(), out.data(), out.data(), 0, &rec));
  }
  // A random source that fails during the chunk draw.
  CountingRandom failing(1, 100);
  // 64 samples without flags make one chunk of 64 rows, so the three channels would need 192
  // draws; the source gives out before that.
  EXPECT_FALSE(CameraResponseFunction(t.data(), r, g, b, out.data(), out.data(), out.data(), 0, &rec, &failing));
  for (double v : out) ASSERT_EQ(v, 7.0);
}

TEST(CameraResponseFunction, LevelsOnlyAtTheEndsGiveAFlatCurve) {
  mat<double> m;
  m.create(3, 50);
  for (uint32_t i = 0; i < 50; ++i)
    for (uint32_t j = 0; j < 3; ++j) m.set(j, i, (i * 3 + j) % 2 ? 255 : 0);
  mat<double> r = m, g = m, b = m;
  // The curves start at 1, so the zeros checked below must have been written by the call.
  std::vector<double> t{1, 2, 4}, cr(256, 1), cg(256, 1), cb(256, 1);
  CountingRandom random(3);
  // With a null progress object the status texts go to standard output, one per line.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CameraResponseFunction(t.data(), r, g, b, cr.data(), cg.data(), cb.data(), 0, nullptr, &random));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Processing camera information\nPost-processing camera information\n");
  for (int z = 0; z < 256; ++z) ASSERT_NEAR(cr[z], 0.0, 1e-12) << z;
}

// Photos of a scene through the response z = 255 (E t)^(1 / 2.2): sampled, solved and
// smoothed, the curve relative to level 127 follows log2 of the inverse response.
TEST(CameraResponseFunction, RecoversAKnownResponse) {
  // The times span the scene: the darkest point, 0.05, gives E t = 0.25 and green level 135 in the
  // longest photo, while the brightest, near 80, gives about 1.6 and clips even in the shortest.
  const std::vector<double> t{1 / 50.0, 1 / 20.0, 1 / 8.0, 1 / 3.0, 0.8, 2.0, 5.0};
  const uint32_t W = 64, H = 48;
  std::vector<RasterImage> photos(t.size());
  for (size_t j = 0; j < t.size(); ++j) {
    zedatest::Fill8(photos[j], W, H, [&](uint32_t x, uint32_t y) {
      // Irradiance from 0.05 to 80 over the frame, a little different per channel.
      const double e = 0.05 * std::pow(1600.0, (x + W * double(y)) / (W * H));
      auto level = [&](double k) {
        return uint8_t(std::floor(255 * std::pow(std::min(1.0, k * e * t[j]), 1 / 2.2)));
      };
      // The members are in the order blue, green, red, alpha, so blue is the dimmest channel and
      // red the brightest.
      return pixel_argb8{level(0.9), level(1.0), level(1.1), 255};
    });
  }
  std::vector<RasterImage*> list;
  for (auto& p : photos) list.push_back(&p);
  // SampleValues compacts the list and the times in place, so it gets a copy and the solver is
  // then given that same copy.
  std::vector<double> times = t;
  mat<double> r, g, b;
  // One source serves the sampling and then the chunk draw, so the curves depend on the order of
  // these two calls.
  CountingRandom random(2024);
  Recorder rec;
  ASSERT_TRUE(SampleValues(list.data(), times.data(), uint32_t(t.size()), 128, r, g, b, &rec, &random));
  std::vector<double> cr(256), cg(256), cb(256);
  ASSERT_TRUE(CameraResponseFunction(times.data(), r, g, b, cr.data(), cg.data(), cb.data(),
                                     CRF_SMALL_CHUNKS, &rec, &random));
  EXPECT_EQ(cr, cg);
  EXPECT_EQ(cr, cb);
  // The darkest levels stand for exposures up to a whole step apart.
  for (int z = 48; z <= 248; z += 4) EXPECT_NEAR(cr[z] - cr[127], TrueCurve(z, 127, 256), 0.1) << z;
}

TEST(CameraResponseFunction12, ThreeCurvesFromSixteenBitSamples) {
  const std::vector<double> t{1 / 40.0, 1 / 9.0, 1 / 2.5, 1.3};
  mat<double> r = ResponseSamples(t, 128, 65536, 1), g = ResponseSamples(t, 128, 65536, 2),
              b = ResponseSamples(t, 128, 65536, 3);
  std::vector<double> cr(65536), cg(65536), cb(65536);
  Recorder rec;
  CountingRandom random(12);
  ASSERT_TRUE(CameraResponseFunction12(const_cast<double*>(t.data()), r, g, b, cr.data(), cg.data(),
                                       cb.data(), CRF_SMALL_CHUNKS, &rec, &random));
  // 128 samples with small chunks are a single 16-bit chunk of 128 rows, so there is one task per
  // channel.
  EXPECT_EQ(random.draws, 3u * 128);
  EXPECT_EQ(rec.tasks.load(), 3);
  EXPECT_NE(cr, cg);  // each channel keeps its own residual
  // 4 x 128 = 512 readings per channel stand against 65536 levels, so the tolerance is far wider
  // than in the direct sparse test. Differences from level 32767 are compared, so the smoothed
  // curves need not be zero there.
  for (uint32_t z = 6000; z <= 60000; z += 6000) {
    EXPECT_NEAR(cr[z] - cr[32767], TrueCurve(z, 32767, 65536), 0.2) << z;
    EXPECT_NEAR((cr[z] + cg[z] + cb[z]) / 3 - (cr[32767] + cg[32767] + cb[32767]) / 3,
                TrueCurve(z, 32767, 65536), 0.2)
        << z;
  }
}
