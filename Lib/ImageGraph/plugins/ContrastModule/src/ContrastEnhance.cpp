/*
 * Raises local contrast by stretching each pixel between a lower and an upper bound taken from its
 * neighbourhood, with a minimum distance between the two that limits the gain. Proceed reads the
 * input pins, stores the absolute radius and max amp, and hands the image to Enhance8 (through
 * LAGC_8_FAST) or to EnhanceDeep. Both find the bounds, widen narrow ranges, low-pass the two
 * bound images and only then write to the image, so the bounds come from unchanged pixels.
 * m_Progress runs from 0 to 1000 along the way, and the deep path also watches m_Abort.
 */
#include "ContrastModule/PictureProcessContrastEnhance.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "LocalBounds.h"
#include "PluginCommon/Entry.h"
#include "RasterImage/RasterImage.h"

namespace {

constexpr uint32_t kParameters = 2;

using contrast::Bounds;
using contrast::Window;

// How the stretched grey value of a pixel is written back.
enum class Mapping {
  Shift,      // colour channels move by the change of the grey value (LAGC_8_FAST)
  Stretch,    // colour channels stretched by the grey bounds (LAGC_8)
  Threshold,  // 0 or 255, colour pixels averaged to grey (LAGC_8_THRESHOLD)
};

// The clamp is needed because smoothed bounds need not enclose the pixel: with lo 79 and a range
// of 51, a grey value of 140 maps to 305 and is stored as 255.
uint8_t Clamp8(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// trunc(255 / (hi - lo) * (v - lo)) as an integer; the range is positive.
int64_t Stretch8(int32_t v, int32_t lo, int32_t range) {
  // The division is done in floating point first, so the gain keeps its fraction. With lo 79 and
  // range 51 the gain is 5, and v = 105 gives 130. A value below lo gives a negative result, which
  // callers clamp or compare with 128.
  return static_cast<int64_t>(std::trunc(255.0 / range * (v - lo)));
}

// A new grey-8 image of the given size holding the values; null without memory.
std::unique_ptr<RasterImage> BoundImage(int32_t w, int32_t h, const std::vector<uint8_t>& values) {
  std::unique_ptr<RasterImage> image(new (std::nothrow) RasterImage);
  // A failed Create also ends in null; the unique_ptr then frees the image object.
  if (!image || image->Create(uint32_t(w), uint32_t(h), 0x31) != 0) return nullptr;
  // The values lie row after row without padding, so row y starts at y * w. The column arguments
  // of SetHLine are inclusive, hence w - 1.
  for (int32_t y = 0; y < h; ++y)
    image->SetHLine(const_cast<uint8_t*>(values.data()) + static_cast<size_t>(y) * w, 0, w - 1, y);
  return image;
}

// The 8-bit enhancement shared by the three LAGC variants.
void Enhance8(PictureProcess& node, RasterImage* image, double radius, double maxAmp, Window window,
              Mapping mapping) {
  // Written as a negated comparison so that a radius that is not a number is turned away along
  // with negative ones.
  if (!image || !(radius >= 0)) return;
  // A max amp below 1 would ask for local ranges wider than 255 levels.
  if (!(maxAmp >= 1)) maxAmp = 1;
  const double reach = std::ceil(radius);
  const int64_t W = image->GetWidth(), H = image->GetHeight();
  // The test is made on doubles, before anything is cast, so a huge or infinite radius cannot
  // overflow an integer. A radius of 2.5 has reach 3 and needs an image of at least 4 by 4.
  if (double(W) < reach + 1 || double(H) < reach + 1) return;
  // The smallest local range in grey levels, rounded up: max amp 5 gives 51, the default 1e6 gives
  // 1. Since the stretch factor is 255 / range, a range of 51 holds the gain at 5.
  const int32_t r = static_cast<int32_t>(std::ceil(255.0 / maxAmp));  // 0 .. 255

  Bounds b = contrast::LocalBounds8(*image, radius, window);
  int32_t gmin = b.gmin, gmax = b.gmax;
  // The disc variant limits its ranges by the extremes of the whole image; the square windows keep
  // the gmin and gmax that LocalBounds8 returned for them.
  if (window == Window::Disc) {
    gmin = b.imageMin;
    gmax = b.imageMax;
  }
  // The global range must itself be able to hold a range of r, or the widening below would have no
  // room. With r = 51, 100..110 becomes 79..130, centred on the old middle and kept within 0..255.
  if (gmax - gmin < r) {
    gmin = std::max((gmin + gmax - r) / 2, 0);
    gmax = std::min(gmin + r, 255);
  }
  node.m_Progress = 200;
  for (size_t i = 0; i < b.lo.size(); ++i) {
    const int32_t lo = b.lo[i], hi = b.hi[i];
    // Ranges that are already wide enough stay untouched, so the minimum only acts where the
    // neighbourhood is nearly flat.
    if (hi - lo >= r) continue;
    // Centres a range of r on the old middle without starting below gmin: 100..110 with r = 51
    // gives m = 79 and h = 130.
    const int32_t m = std::max((hi + lo - r) / 2, gmin);
    const int32_t h = std::min(m + r, gmax);
    // The lower bound is taken from h rather than m, so the range stays r wide even where h was
    // cut off at gmax. With r = 51 and a global range of 227..255, 250..255 becomes 204..255.
    b.lo[i] = Clamp8(h - r);
    b.hi[i] = Clamp8(h);
  }
  node.m_Progress = 400;

  const int32_t w32 = static_cast<int32_t>(W), h32 = static_cast<int32_t>(H);
  std::unique_ptr<RasterImage> loImage = BoundImage(w32, h32, b.lo);
  std::unique_ptr<RasterImage> hiImage = BoundImage(w32, h32, b.hi);
  // Without memory for the bound images the method ends here, before any pixel has been written.
  if (!loImage || !hiImage) return;
  b.lo.clear();
  b.hi.clear();
  // Smoothing both bounds over the same radius lets the gain change gradually from pixel to pixel
  // instead of jumping where a bright or dark spot enters the window.
  loImage->LowPass(radius, radius, 3, 0.0);
  node.m_Progress = 600;
  hiImage->LowPass(radius, radius, 3, 0.0);
  node.m_Progress = 800;

  const bool coloured = image->IsColored();
  std::vector<uint8_t> grey(static_cast<size_t>(W)), los(static_cast<size_t>(W)), his(static_cast<size_t>(W));
  std::vector<pixel_argb8> pixels(coloured ? static_cast<size_t>(W) : 0);
  for (int32_t y = 0; y < h32; ++y) {
    loImage->GetHLine(los.data(), 0, w32 - 1, y);
    hiImage->GetHLine(his.data(), 0, w32 - 1, y);
    // The grey line is read for colour images too: the bounds are grey values, and Shift and
    // Threshold need the pixel's own grey value g as reference.
    image->GetHLine(grey.data(), 0, w32 - 1, y);
    if (coloured) image->GetHLine(pixels.data(), 0, w32 - 1, y);
    for (int32_t x = 0; x < w32; ++x) {
      const int32_t lo = los[static_cast<size_t>(x)], range = his[static_cast<size_t>(x)] - lo;
      // Smoothing may leave a pixel without a positive range: it keeps its value.
      if (range <= 0) continue;
      const int32_t g = grey[static_cast<size_t>(x)];
      const int64_t mapped = Stretch8(g, lo, range);
      if (!coloured) {
        grey[static_cast<size_t>(x)] = mapping == Mapping::Threshold ? (mapped < 128 ? 0 : 255) : Clamp8(mapped);
        continue;
      }
      pixel_argb8& p = pixels[static_cast<size_t>(x)];
      uint8_t* channels[3] = {&p.b, &p.g, &p.r};
      // Each channel is stretched on its own by the grey bounds, so differences between channels
      // grow with the gain: at lo 79 and range 51, channels 100 and 110 become 105 and 155.
      if (mapping == Mapping::Stretch) {
        for (uint8_t* c : channels) *c = Clamp8(Stretch8(*c, lo, range));
      } else if (mapping == Mapping::Shift) {
        // All three channels move by the same amount, which keeps their differences until the
        // clamp acts. A grey value of 105 mapped to 130 adds 25 to each.
        for (uint8_t* c : channels) *c = Clamp8(int64_t{*c} - g + mapped);
      } else {
        int32_t sum = 0;
        // Each shifted channel votes 0 or 255 and the mean of the votes becomes the grey value:
        // two channels at or above 128 give 510 / 3 = 170.
        for (uint8_t* c : channels) sum += (int64_t{*c} - g + mapped) < 128 ? 0 : 255;
        for (uint8_t* c : channels) *c = static_cast<uint8_t>(sum / 3);
      }
    }
    if (coloured) image->SetHLine(pixels.data(), 0, w32 - 1, y);
    else image->SetHLine(grey.data(), 0, w32 - 1, y);
  }
  node.m_Progress = 1000;
}

}  // namespace

PictureProcessContrastEnhance::PictureProcessContrastEnhance() {
  m_InputCount = 3;
  m_OutputCount = 3;
  m_ParameterCount = kParameters;
  m_Inputs = new_IFStruct(m_InputCount);
  m_Outputs = new_IFStruct(m_OutputCount);
  // NewContrastEnhanceNode catches this exception and turns it into a null result.
  if (!m_Inputs || !m_Outputs) throw std::bad_alloc();
  m_Inputs[0] = IFStruct{DataType::Image, nullptr, L"Image (img)"};
  m_Inputs[1] = IFStruct{DataType::Double, nullptr, L"radius (dbl)"};
  m_Inputs[2] = IFStruct{DataType::Double, nullptr, L"max amp (dbl)"};
  m_Outputs[0] = IFStruct{DataType::Image, &m_OutImage, L"Image (img)"};
  m_Outputs[1] = IFStruct{DataType::Double, &m_OutRadius, L"radius (dbl)"};
  m_Outputs[2] = IFStruct{DataType::Double, &m_OutMaxAmp, L"max amp (dbl)"};
  m_Radius.value = 0.0;
  m_MaxAmp.value = 1e6;
  // Copying each value onto itself changes nothing; the calls are there to connect input pins 1
  // and 2 to the parameters, so the node has numbers to work with before a caller supplies other
  // ones. The pin array must exist by now.
  SetParameter(0, DataType::Double, &m_Radius);
  SetParameter(1, DataType::Double, &m_MaxAmp);
}

PictureProcessContrastEnhance::~PictureProcessContrastEnhance() {
  // Proceed may still run on the node's own thread: stop it while the values exist.
  ExitAsyncProceedLoop(false, true);
  KillWorkers(false);
}

uint64_t PictureProcessContrastEnhance::RouteInputs() {
  // Copied without a check, unlike the two numbers below, so that an input without data also
  // empties output 0 instead of leaving an earlier image there.
  m_OutImage.Copy(m_Inputs[0].data);
  if (m_Inputs[1].data) m_OutRadius.Copy(m_Inputs[1].data);
  if (m_Inputs[2].data) m_OutMaxAmp.Copy(m_Inputs[2].data);
  return 0;
}

uint32_t PictureProcessContrastEnhance::GetParameterType(uint32_t index) {
  return index < kParameters ? DataType::Double : DataType::None;
}

uint64_t PictureProcessContrastEnhance::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= kParameters) return ProcessResultBadIndex;
  IFDouble& parameter = index == 0 ? m_Radius : m_MaxAmp;
  // The value is converted and stored before the pin is touched, so a kind other than Double still
  // changes the parameter although the pin is not relinked.
  if (!parameter.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  // Refused unless the caller's kind is Double; the pin then keeps what it had.
  SetInputInterface(index + 1, IFStruct{kind, &parameter, nullptr});
  return 0;
}

IFStruct PictureProcessContrastEnhance::GetParameter(uint32_t index) {
  // Hands out the address of the node's own member, not a copy, so it is valid only while the node
  // lives. An index past 1 gives a null value with type None.
  IFData* value = index == 0 ? &m_Radius : index == 1 ? &m_MaxAmp : nullptr;
  return IFStruct{GetParameterType(index), value, nullptr};
}

uint64_t PictureProcessContrastEnhance::Proceed() {
  ++m_Busy;
  RouteInputs();
  // The casts give null both for an empty pin and for data of another type, so the two cases are
  // treated alike from here on.
  auto* imageValue = dynamic_cast<IFImage*>(m_Inputs[0].data);
  auto* radiusValue = dynamic_cast<IFDouble*>(m_Inputs[1].data);
  auto* maxAmpValue = dynamic_cast<IFDouble*>(m_Inputs[2].data);
  RasterImage* image = imageValue ? imageValue->image : nullptr;
  double radius = 0, maxAmp = 0;
  // A cleared radius or max amp pin leaves nothing to work with, like a missing image.
  if (radiusValue && maxAmpValue) {
    radius = std::fabs(radiusValue->value);
    maxAmp = std::fabs(maxAmpValue->value);
    m_Radius.value = radius;
    m_MaxAmp.value = maxAmp;
    // Replaced only after the parameter was stored, which therefore still reads 0. The large
    // number makes 0 mean practically unlimited gain; passed on as it is, 0 would be raised to 1
    // by Enhance8, the weakest setting, and would be divided by in EnhanceDeep.
    if (maxAmp == 0) maxAmp = 1e11;
  } else {
    image = nullptr;
  }
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
  } else if (radiusValue && maxAmpValue && !(radius >= 1)) {
    m_Status = L"nothing to do";
    m_Progress = 1000;
  } else if (image) {
    m_Status = L"calculating";
    m_Progress = 0;
    if (image->IsColored() || image->GetColordepth() == 8) LAGC_8_FAST(image, radius, maxAmp);
    else EnhanceDeep(image, radius, maxAmp);
    m_Status = L"successful";
  }
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessContrastEnhance::GetName() { return L"ContrastEnhance"; }
const wchar_t* PictureProcessContrastEnhance::GetAuthor() { return PictureProcess::GetAuthor(); }
const wchar_t* PictureProcessContrastEnhance::GetVersion() { return igplugin::kVersionText; }
const wchar_t* PictureProcessContrastEnhance::GetCopyright() { return PictureProcess::GetCopyright(); }
uint32_t PictureProcessContrastEnhance::GetID() { return kID; }

uint64_t PictureProcessContrastEnhance::LAGC_8(RasterImage* image, double radius, double maxAmp) {
  Enhance8(*this, image, radius, maxAmp, Window::Disc, Mapping::Stretch);
  return 0;
}

uint64_t PictureProcessContrastEnhance::LAGC_8_FAST(RasterImage* image, double radius, double maxAmp) {
  Enhance8(*this, image, radius, maxAmp, Window::SquareCounting, Mapping::Shift);
  return 0;
}

uint64_t PictureProcessContrastEnhance::LAGC_8_THRESHOLD(RasterImage* image, double radius, double maxAmp) {
  Enhance8(*this, image, radius, maxAmp, Window::SquareAll, Mapping::Threshold);
  return 0;
}

uint64_t PictureProcessContrastEnhance::Seperate(RasterImage* image) {
  if (!image) return 0;
  const int32_t W = static_cast<int32_t>(image->GetWidth()), H = static_cast<int32_t>(image->GetHeight());
  if (W <= 0 || H <= 0) return 0;
  std::vector<pixel_argb8> row(static_cast<size_t>(W));
  for (int32_t y = 0; y < H; ++y) {
    image->GetHLine(row.data(), 0, W - 1, y);
    for (pixel_argb8& p : row) {
      const double m = (double(p.b) + p.g + p.r) / 3;
      // Only pixels whose red exceeds their mean give a positive result, and darker ones are
      // amplified more. Blue 120, green 130, red 140 has mean 130, so s = 10 * 5 = 50; a grey
      // pixel gives 0. Alpha is left as read.
      const double s = (p.r - m) * ((255 - m) / 25);
      const uint8_t v = s < 0 ? 0 : s > 255 ? 255 : static_cast<uint8_t>(s);
      p.b = p.g = p.r = v;
    }
    image->SetHLine(row.data(), 0, W - 1, y);
  }
  return 0;
}

void PictureProcessContrastEnhance::EnhanceDeep(RasterImage* image, double radius, double maxAmp) {
  const double reach = std::ceil(radius);
  const int64_t W = image->GetWidth(), H = image->GetHeight();
  // As on the 8-bit path, an image narrower or lower than the window reach stays as it is
  // (this also bounds the disc mask by the image).
  if (!(radius >= 0) || double(W) < reach + 1 || double(H) < reach + 1) return;
  const int32_t R = static_cast<int32_t>(reach), w32 = static_cast<int32_t>(W), h32 = static_cast<int32_t>(H);
  const std::vector<contrast::DiscRow> mask = contrast::DiscMask(radius);
  // The ring holds just the 2R + 1 rows under the disc, each with R extra columns on both sides,
  // so the window never needs an edge test.
  const size_t n = static_cast<size_t>(2 * R + 1), extent = static_cast<size_t>(W) + 2 * static_cast<size_t>(R);

  std::unique_ptr<RasterImage> loImage(new (std::nothrow) RasterImage);
  std::unique_ptr<RasterImage> hiImage(new (std::nothrow) RasterImage);
  if (!loImage || !hiImage || loImage->Create(uint32_t(W), uint32_t(H), 0x38) != 0 ||
      hiImage->Create(uint32_t(W), uint32_t(H), 0x38) != 0)
    return;

  // Step 1: local bounds under the disc and the image's extremes.
  std::vector<double> ring(n * extent), lo(static_cast<size_t>(W)), hi(static_cast<size_t>(W));
  // Maps a row number to its slot, also for negative rows: with R = 2 there are 5 slots, and row
  // -2 lands in slot 3. Row 3 later reuses that slot, at y = 1, when the window spans rows -1 to
  // 3.
  auto row = [&](int32_t y) { return ring.data() + static_cast<size_t>(((y % int32_t(n)) + int32_t(n)) % int32_t(n)) * extent; };
  double gmin = 0, gmax = 0;
  bool first = true;
  auto take = [&](int32_t y) {
    double* r = row(y);
    image->GetHLine(r, -R, w32 + R - 1, y);
    // Rows outside the image serve the window only and are left out of the global extremes.
    if (y < 0 || y >= h32) return;
    for (int32_t x = 0; x < w32; ++x) {
      const double v = r[R + x];
      if (first) {
        gmin = gmax = v;
        first = false;
      }
      gmin = std::min(gmin, v);
      gmax = std::max(gmax, v);
    }
  };
  // Loads all but the last row of the first window; the loop below then adds one row, y + R, per
  // step. Rows must arrive in this order, or the ring would hold stale ones.
  for (int32_t y = -R; y < R; ++y) take(y);
  // An abort during steps 1 or 2 leaves the image as it was while the flag stays set, since only
  // step 3 writes to it; an abort in step 3 keeps the rows already stretched.
  for (int32_t y = 0; y < h32 && !m_Abort; ++y) {
    take(y + R);
    std::fill(lo.begin(), lo.end(), HUGE_VAL);
    std::fill(hi.begin(), hi.end(), -HUGE_VAL);
    for (int32_t i = 0; i <= 2 * R && !m_Abort; ++i) {
      const contrast::DiscRow& m = mask[static_cast<size_t>(i)];
      const double* source = row(y - R + i);
      for (int32_t j = m.first; j <= m.last; ++j) {
        // Index 0 of a ring row is column -R, so j counts from the left edge of the window and j =
        // R is the column of the pixel itself.
        const double* in = source + j;
        for (int32_t x = 0; x < w32; ++x) {
          lo[static_cast<size_t>(x)] = std::min(lo[static_cast<size_t>(x)], in[x]);
          hi[static_cast<size_t>(x)] = std::max(hi[static_cast<size_t>(x)], in[x]);
        }
      }
    }
    loImage->SetHLine(lo.data(), 0, w32 - 1, y);
    hiImage->SetHLine(hi.data(), 0, w32 - 1, y);
    m_Progress = uint32_t((int64_t(y) + 1) * 200 / H);
  }
  ring.clear();
  ring.shrink_to_fit();

  // Step 2: every range at least w = 1 / max amp wide, within the widened global range.
  const double w = 1 / maxAmp;
  // Deep grey values are handled on a scale of 0 to 1, hence these limits. With max amp 10, w is
  // 0.1 and a global range of 0.5..0.54 becomes 0.47..0.57.
  if (gmax - gmin < w) {
    gmin = std::max((gmax + gmin - w) / 2, 0.0);
    gmax = std::min(gmin + w, 1.0);
  }
  for (int32_t y = 0; y < h32 && !m_Abort; ++y) {
    loImage->GetHLine(lo.data(), 0, w32 - 1, y);
    hiImage->GetHLine(hi.data(), 0, w32 - 1, y);
    for (int32_t x = 0; x < w32; ++x) {
      double& l = lo[static_cast<size_t>(x)];
      double& h = hi[static_cast<size_t>(x)];
      if (h - l < w) {
        // l is a reference into the row, so h on the next line starts from the moved bound; the
        // two assignments cannot be swapped.
        l = std::max((h + l - w) / 2, gmin);
        h = std::min(l + w, gmax);
      }
    }
    loImage->SetHLine(lo.data(), 0, w32 - 1, y);
    hiImage->SetHLine(hi.data(), 0, w32 - 1, y);
    m_Progress = uint32_t(200 + (int64_t(y) + 1) * 200 / H);
  }

  // Step 3: smooth the bounds, then stretch.
  loImage->LowPass(radius, radius, 3, 0.0);
  m_Progress = 600;
  hiImage->LowPass(radius, radius, 3, 0.0);
  m_Progress = 800;
  std::vector<double> values(static_cast<size_t>(W));
  for (int32_t y = 0; y < h32 && !m_Abort; ++y) {
    loImage->GetHLine(lo.data(), 0, w32 - 1, y);
    hiImage->GetHLine(hi.data(), 0, w32 - 1, y);
    image->GetHLine(values.data(), 0, w32 - 1, y);
    for (int32_t x = 0; x < w32; ++x) {
      const double range = hi[static_cast<size_t>(x)] - lo[static_cast<size_t>(x)];
      // A pixel without a positive range keeps its value.
      if (range > 0) values[static_cast<size_t>(x)] = (values[static_cast<size_t>(x)] - lo[static_cast<size_t>(x)]) / range;
    }
    image->SetHLine(values.data(), 0, w32 - 1, y);
    m_Progress = uint32_t(800 + (int64_t(y) + 1) * 200 / H);
  }
  m_Progress = 1000;
}

PictureProcess* NewContrastEnhanceNode() {
  try {
    return new PictureProcessContrastEnhance;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
