// The band-pass detector of the keypoint node: the built-in kernel table, the bank of ten
// band-pass kernels, the filters and the extremum search.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "KeypointModule/PictureProcessFAST.h"
#include "PluginCommon/Filters.h"
#include "PluginCommon/Fit.h"
#include "PluginCommon/Kernels.h"
#include "RasterImage/RasterImage.h"

namespace {

#include "BandpassKernels.inc"

// Finds blob-like extrema across neighbouring band-pass images and appends them as type-1
// features. SearchDoGVorlak drives the work: it halves the image once per octave, filters each
// half with successive kernels of the bank and hands every three neighbouring bands to the
// extremum search. SearchBands does that search for both the double and the 8-bit form, which
// differ in their sample type and in the test they pass in. Positions are fitted in the middle
// band and scaled back to source pixels. The images made on the way belong to SearchDoGVorlak,
// which deletes them.
struct BankEntry {
  int32_t side;
  const double* taps;
};
const BankEntry kBank[10] = {{13, kBandpass0}, {13, kBandpass1}, {13, kBandpass2}, {13, kBandpass3},
                             {15, kBandpass4}, {15, kBandpass5}, {15, kBandpass6}, {15, kBandpass7},
                             {17, kBandpass8}, {17, kBandpass9}};

// Kernel of a level, or radius -1 for a level outside 0 .. 9.
igplugin::SquareKernel BankKernel(int32_t level) {
  igplugin::SquareKernel kernel;
  kernel.radius = -1;
  if (level < 0 || level > 9) return kernel;
  const BankEntry& e = kBank[level];
  // The radius leaves out the centre tap: side 13 gives radius 6 and 169 taps.
  kernel.radius = (e.side - 1) / 2;
  kernel.taps.assign(e.taps, e.taps + static_cast<size_t>(e.side) * e.side);
  return kernel;
}

constexpr double kTableStep = 1e-5;
constexpr double kTableRange = 10;

// The module's filters run on the calling thread: the node may run inside a caller's own
// pool of workers.
constexpr unsigned kThreads = 1;

// The caller owns the image and must delete it. Null comes back when new_RasterImage gives none,
// so callers test before use.
RasterImage* NewImage(uint32_t w, uint32_t h, uint8_t model) {
  RasterImage* image = new_RasterImage();
  if (!image) return nullptr;
  image->Create(w, h, model);
  image->EnableCache(true);
  return image;
}

// Converting a double outside the int32 range is undefined, so the limits are tested first. The
// negated comparison also lets NaN into the first branch, where it becomes 0. Values in range are
// cut toward zero: -2.7 gives -2, while 3e9 gives INT32_MAX.
int32_t Saturate32(double v) {
  if (!(v > -2147483648.0)) return std::isnan(v) ? 0 : INT32_MIN;
  if (!(v < 2147483648.0)) return INT32_MAX;
  return int32_t(v);
}

// Extremum search shared by the double and the 8-bit forms; Sample reads a row of an image.
template <class Sample, class Test>
bool SearchBands(PictureProcessFAST& node, RasterImage* lower, RasterImage* middle, RasterImage* upper,
                 IFList& features, double scale, double step, Test test) {
  if (!lower || !middle || !upper) return false;
  // The middle band sets the range read from all three images, so the three are expected to have
  // the same size. Below 3 x 3 no pixel has a full neighbourhood, which counts as success with
  // nothing found.
  const int32_t W = int32_t(middle->GetWidth()), H = int32_t(middle->GetHeight());
  if (W < 3 || H < 3) return true;
  RasterImage* images[3] = {lower, middle, upper};
  // Three rows (y - 1, y, y + 1) of each image.
  std::vector<Sample> rows(9 * static_cast<size_t>(W));
  // Row y lives in slot y % 3 of its image, so reading row y + 1 overwrites row y - 2, which is no
  // longer needed. At y = 2, row 3 replaces row 0.
  auto row = [&](int image, int32_t y) {
    return rows.data() + (static_cast<size_t>(image) * 3 + static_cast<size_t>(((y % 3) + 3) % 3)) * W;
  };
  // Rows 0 and 1 must be loaded beforehand, because the loop reads just row y + 1 for each y from
  // 1 on.
  for (int i = 0; i < 3; ++i)
    for (int32_t y = 0; y < 2; ++y) images[i]->GetHLine(row(i, y), 0, W - 1, y);
  std::unique_ptr<PictureProcessFAST::_key> key(new PictureProcessFAST::_key);
  IFFeature feature;
  for (int32_t y = 1; y <= H - 2; ++y) {
    for (int i = 0; i < 3; ++i) images[i]->GetHLine(row(i, y + 1), 0, W - 1, y + 1);
    for (int32_t x = 1; x <= W - 2; ++x) {
      const Sample c = row(1, y)[x];
      Sample lo = c, hi = c;
      // The first neighbour replaces the starting value c, so lo and hi span the 26 neighbours
      // without the centre. With the centre included, the strict tests could never succeed.
      bool first = true;
      for (int i = 0; i < 3; ++i)
        for (int32_t yy = y - 1; yy <= y + 1; ++yy) {
          const Sample* r = row(i, yy);
          for (int32_t xx = x - 1; xx <= x + 1; ++xx) {
            if (i == 1 && yy == y && xx == x) continue;
            const Sample v = r[xx];
            lo = first || v < lo ? v : lo;
            hi = first || v > hi ? v : hi;
            first = false;
          }
        }
      int8_t sign = 0;
      if (!test(c, lo, hi, sign)) continue;
      // One record and one feature are refilled for each extremum, so clearing keeps old bytes out
      // of the next key and leaves its patch zero. The reuse relies on SetKey and Add keeping
      // copies.
      std::memset(key.get(), 0, sizeof(PictureProcessFAST::_key));
      key->type = 1;
      key->sign = sign;
      key->score = Saturate32(scale * 100);
      key->valid = 0;
      double dx, dy, theta, r1, r2;
      if (!node.ElPa_wLSI_App(x, y, middle, dx, dy, theta, r1, r2)) continue;
      // A fitted centre more than one pixel away from the extremum is dropped. Written this way
      // round, the test also drops NaN.
      if (!(dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1)) continue;
      key->mean = 0;
      // For this key type, arc holds 20 steps per doubling of scale, cut to a byte. Scale 3 gives
      // 20 * 1.585 = 31.7, stored as 31, beside a score of 300.
      key->arc = uint8_t(Saturate32(20 * std::log(scale) / std::log(2.0)) & 0xFF);
      // A full turn has 16 steps of pi / 8, cut toward zero: theta = 1 gives 2.55, so 2. The
      // remainder below brings a full turn back to 0.
      int32_t direction = Saturate32(theta * 8 / igplugin::kPi);
      if (direction >= 16) direction %= 16;
      key->direction = uint8_t(direction);
      key->side = PictureProcessFAST::kSide;
      // The offset maps the centre of a reduced pixel onto the source pixels it covers. With step
      // 2, x = 10 and dx = 0 give 20.5, midway between source pixels 20 and 21.
      feature.x = (x + dx) * step + step / 2 - 0.5;
      feature.y = (y + dy) * step + step / 2 - 0.5;
      feature.SetKey(key.get(), int32_t(sizeof(PictureProcessFAST::_key)));
      features.Add(&feature);
    }
  }
  return true;
}

}  // namespace

double KeypointTableValue(double a, double c) {
  const double u = std::fabs(a * c);
  // The negated form sends NaN this way too, so the table is never asked for a position it lacks.
  // Inside the range, u = 0.123456 falls between entries 12345 and 12346.
  if (!(u <= kTableRange)) return a;
  return igplugin::InterpolateTable(
      u, kTableStep, [](size_t i) { return igplugin::RoundedRadialLowpass(double(i) * kTableStep); });
}

void PictureProcessFAST::HalfResInterpol(RasterImage* dst, RasterImage* src) {
  // The kernel is built at the first call and then shared by all nodes; the language makes this
  // initialisation happen once even when threads meet here.
  static const std::vector<double> kernel = igplugin::HalfResKernel(KeypointTableValue);
  igplugin::HalveImage(dst, src, kernel, kThreads);
}

void PictureProcessFAST::VorlakLowpass(RasterImage* dst, RasterImage* src, double scale) {
  if (!dst || !src) return;
  igplugin::ConvolveImage(dst, src, igplugin::LowpassKernel(scale, KeypointTableValue), 1, 0, kThreads);
}

void PictureProcessFAST::VorlakBandpass_fast(RasterImage* dst, RasterImage* src, int32_t level) {
  if (!dst || !src) return;
  // The level is not checked here: one outside 0 .. 9 reaches ConvolveImage as a kernel of radius
  // -1.
  igplugin::ConvolveImage(dst, src, BankKernel(level), 1, 0, kThreads);
}

void PictureProcessFAST::VorlakBandpass8_fast(RasterImage* dst, RasterImage* src, int32_t level) {
  if (!dst || !src) return;
  const igplugin::SquareKernel kernel = BankKernel(level);
  if (kernel.radius < 0) return;
  const int32_t W = int32_t(std::min(src->GetWidth(), dst->GetWidth()));
  const int32_t H = int32_t(std::min(src->GetHeight(), dst->GetHeight()));
  const int32_t R = kernel.radius;
  // The source row is wider by R on both sides, so the kernel has samples for the first and last
  // columns. Both callbacks share these buffers by reference; raising kThreads means checking how
  // ConvolveSquare calls them.
  std::vector<uint8_t> bytes(static_cast<size_t>(W) + 2 * static_cast<size_t>(R)), out(static_cast<size_t>(W));
  igplugin::ConvolveSquare(
      W, H, kernel, kThreads,
      [&](int32_t y, double* buffer) {
        src->GetHLine(bytes.data(), -R, W + R - 1, y);
        for (size_t i = 0; i < bytes.size(); ++i) buffer[i] = bytes[i];
      },
      [&](int32_t y, const double* sums) {
        for (int32_t x = 0; x < W; ++x) {
          const double d = sums[x] * 10000 + 127;
          // The limits come before the cast because converting an out-of-range double to a byte is
          // undefined. A sum of 0.005 is stored as 177, and sums from 0.01275 up as 255.
          out[static_cast<size_t>(x)] = d < 0.5 ? 0 : d >= 254.5 ? 255 : uint8_t(d + 0.5);
        }
        dst->SetHLine(out.data(), 0, W - 1, y);
      });
}

bool PictureProcessFAST::SearchSIFTCandidates(RasterImage* lower, RasterImage* middle, RasterImage* upper,
                                              IFList& features, double scale, double step) {
  return SearchBands<double>(*this, lower, middle, upper, features, scale, step,
                             [](double c, double lo, double hi, int8_t& sign) {
                               if (std::fabs((c - 0.5) * 2) < 1e-5) return false;  // no response
                               // The centre must beat every neighbour by more than 1e-5, so flat
                               // areas and ties give no feature.
                               if (c > hi + 1e-5) sign = 1;
                               else if (c < lo - 1e-5) sign = -1;
                               else return false;
                               return true;
                             });
}

bool PictureProcessFAST::SearchSIFTCandidates8(RasterImage* lower, RasterImage* middle, RasterImage* upper,
                                               IFList& features, double scale, double step) {
  return SearchBands<uint8_t>(*this, lower, middle, upper, features, scale, step,
                              [](uint8_t c, uint8_t lo, uint8_t hi, int8_t& sign) {
                                if (!(c > hi || c < lo)) return false;
                                // The sign tells the side of 127, not whether c is a maximum: 120
                                // above neighbours of at most 118 gets -1.
                                sign = c < 127 ? -1 : 1;
                                return true;
                              });
}

bool PictureProcessFAST::SearchDoGVorlak(RasterImage* image, IFList& features, int32_t octaves, int32_t levels) {
  // The result is true on every path, also without an image or memory, so it does not tell whether
  // the search ran.
  if (!image) return true;
  std::printf("Pre-Filter 0-Band...\n");
  std::printf("Pre-Filter 1-Band...\n");
  RasterImage* current = NewImage(image->GetWidth() / 2, image->GetHeight() / 2, 0x31);
  if (!current) return true;
  HalfResInterpol(current, image);
  // Octave o works on the image halved o times; the full-size image is not searched, and octaves
  // of 1 or less search nothing.
  for (int32_t o = 1; o < octaves; ++o) {
    // Halving has run out of pixels: the remaining octaves would find nothing.
    if (current->GetWidth() == 0 || current->GetHeight() == 0) break;
    const uint32_t w = current->GetWidth(), h = current->GetHeight();
    const uint8_t model = current->GetColormodel();
    std::vector<RasterImage*> bands;
    auto band = [&](int32_t level) {
      RasterImage* b = NewImage(w, h, model);
      if (b) VorlakBandpass8_fast(b, current, level);
      return b;
    };
    bands.push_back(band(0));
    bands.push_back(band(1));
    // Each new band completes the triple i - 2, i - 1, i. With levels = 3, bands 0 to 4 give three
    // searches; levels = 8 uses the whole bank, bands 0 to 9.
    for (int32_t i = 2; levels >= 1 && i <= levels + 1; ++i) {
      bands.push_back(band(i));
      RasterImage* lower = bands[static_cast<size_t>(i - 2)];
      SearchSIFTCandidates(lower, bands[static_cast<size_t>(i - 1)], bands[static_cast<size_t>(i)], features,
                           std::pow(2.0, double(i - 1) / levels + o), std::pow(2.0, double(o)));
      // The lowest band has no further use, so at most three bands exist at once. Its slot is
      // cleared so that the clean-up loop does not delete it again.
      delete lower;
      bands[static_cast<size_t>(i - 2)] = nullptr;
    }
    for (RasterImage* b : bands) delete b;
    if (o < octaves - 1) {
      std::printf("Pre-Filter %d-Band...\n", o + 1);
      RasterImage* next = NewImage(w / 2, h / 2, model);
      // Leaving the loop here keeps current set, so the delete after the loop still frees it.
      if (!next) break;
      HalfResInterpol(next, current);
      delete current;
      current = next;
    }
  }
  delete current;
  return true;
}
