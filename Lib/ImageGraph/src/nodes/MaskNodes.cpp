// Mask nodes: Alpha Outmasking, Solid Fill and Middle.
#include "ImageGraph/MaskNodes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <new>
#include <type_traits>
#include <vector>

#include "BlockStoreMT/DynamicQueue.h"
#include "Duduvur/Polynomial.h"
#include "NodeSupport.h"

using namespace imagegraph::nodes;

namespace {

// Three image nodes that rework rasters row by row: one fills masked holes from their
// surroundings, one blends a colour in through a tiled mask, one averages a list of images. Each
// Proceed raises m_Busy, routes its inputs, checks them, then reads rows with GetHLine, computes
// in buffers and writes back with SetHLine. The row loops poll m_Abort and report m_Progress in
// thousandths, and each return path lowers m_Busy again. In both mask nodes a full mask sample
// keeps the image value, zero replaces it, and values between mix the two. The first two nodes
// write into their input image, while the third builds a raster of its own.
constexpr double kDiagonal = 0.7071067811865476;

// Byte of a pixel_argb8 record for the channel codes 16 (alpha) to 19 (blue).
inline uint32_t ChannelByte(uint8_t channel) { return 3u - (channel - 16u); }

// The pixel rule on one sample of three rows; `at(row, x)` gives the value, `known(row, x)`
// whether it is known.
template <class Value, class Known>
int PixelRule(uint32_t x, uint32_t width, uint8_t maskValue, uint8_t& own, Value value, Known known) {
  // A full mask value means the sample is already known, so 0 tells the caller there is nothing to
  // fill and nothing left open.
  if (maskValue == 255) return 0;
  double sum = 0, weights = 0;
  int count = 0;
  for (int row = 0; row < 3; ++row)
    for (int dx = -1; dx <= 1; ++dx) {
      // Skips the sample itself and the columns beyond the left and right edges. The test on x ==
      // 0 must come before x + dx is formed, since that sum is unsigned and would wrap. Rows get
      // no such test, so `known` has to answer for rows above and below the image too.
      if ((row == 1 && dx == 0) || (dx < 0 && x == 0) || (dx > 0 && x + 1 >= width)) continue;
      const uint32_t c = x + dx;
      if (!known(row, c)) continue;
      const double w = (row == 1 || dx == 0) ? 1.0 : kDiagonal;
      sum += w * value(row, c);
      weights += w;
      ++count;
    }
  // Fewer than three known neighbours is too little to go on, and -1 keeps the sample open for a
  // later pass. A straight hole edge offers exactly three, so holes close from the rim inwards.
  if (count < 3) return -1;
  const double average = sum / weights;
  // Partly masked samples keep a share of their own value. With neighbours 100 (diagonal), 100
  // (straight) and 200 (diagonal) the average is 312.1 / 2.414 = 129.3; mask value 51 and own
  // value 200 then give (129.3 * 204 + 51 * 200) / 255 = 143.4 before clamping.
  own = Clamp8((average * (255 - maskValue) + maskValue * static_cast<double>(own)) / 255.0);
  return 1;
}

}  // namespace

// --- Alpha Outmasking --------------------------------------------------------------------

PictureProcessMaskOut::PictureProcessMaskOut() : m_PassText{} {
  SetPins(*this, {{DataType::Image, nullptr, L"Image"}, {DataType::Image, nullptr, L"Mask"}},
          {{DataType::Image, &m_ImageOut, L"Image"}});
}

// The call belongs in this destructor because the members of this class still exist here; they are
// gone by the time a base destructor runs.
PictureProcessMaskOut::~PictureProcessMaskOut() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessMaskOut::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

// Changes image_rows[1][x] in place but leaves the mask rows alone. The caller marks the sample as
// known in a separate row when the result is 1.
int PictureProcessMaskOut::ComputePixelGREY8(uint32_t x, uint32_t width, uint8_t** image_rows, uint8_t** mask_rows) {
  return PixelRule(
      x, width, mask_rows[1][x], image_rows[1][x], [&](int row, uint32_t c) { return image_rows[row][c]; },
      [&](int row, uint32_t c) { return mask_rows[row][c] == 255; });
}

// Runs the same rule on one byte of the four-byte record, with the matching byte of the mask
// record as its mask. Each channel can therefore have a hole of its own shape.
int PictureProcessMaskOut::ComputePixelARGB8(uint32_t x, uint32_t width, pixel_argb8** image_rows,
                                             pixel_argb8** mask_rows, uint8_t channel) {
  const uint32_t b = ChannelByte(channel);
  auto byte = [b](pixel_argb8* row, uint32_t c) -> uint8_t& { return reinterpret_cast<uint8_t*>(row + c)[b]; };
  return PixelRule(
      x, width, byte(mask_rows[1], x), byte(image_rows[1], x),
      [&](int row, uint32_t c) { return byte(image_rows[row], c); },
      [&](int row, uint32_t c) { return byte(mask_rows[row], c) == 255; });
}

// Fills the holes in repeated passes, each closing the samples that have three known neighbours.
// Both rasters are modified: filled values go into the image, and their mask samples become 255,
// which is how the next pass sees them as known.
uint64_t PictureProcessMaskOut::Proceed() {
  ++m_Busy;
  RouteInputs();
  m_Progress = 0;
  RasterImage* image = InputImage(*this, 0);
  RasterImage* mask = InputImage(*this, 1);
  // Image and mask are walked with the same coordinates, so their sizes must match exactly; there
  // is no tiling here as in Solid Fill.
  if (!image || !mask || image->GetWidth() != mask->GetWidth() || image->GetHeight() != mask->GetHeight()) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  int pass = 0;
  std::swprintf(m_PassText, 32, L"Pass: %d", pass);
  m_Status = m_PassText;
  const uint16_t depth = image->GetColordepth();
  const uint32_t W = image->GetWidth(), H = image->GetHeight();
  const bool grey = depth == 8, colour = depth == 24 || depth == 32;
  // The size test also protects H - 1 and W - 1 below, which would wrap to huge values for an
  // empty image.
  if ((grey || colour) && W && H) {
    const uint32_t unit = grey ? 1 : 4;
    // One block holds seven rows: three of the image, three of the mask and one for the new mask.
    // Colour rows take four bytes per pixel for depth 24 as well as 32, because both are read as
    // pixel_argb8.
    std::vector<uint8_t> bytes(size_t{W} * unit * 7);
    uint8_t* buffers[7];
    for (int i = 0; i < 7; ++i) buffers[i] = bytes.data() + size_t{W} * unit * i;
    uint8_t* img[3] = {buffers[0], buffers[1], buffers[2]};
    uint8_t* msk[3] = {buffers[3], buffers[4], buffers[5]};
    uint8_t* outMask = buffers[6];
    auto read = [&](RasterImage& from, uint8_t* row, int64_t y) {
      if (grey) from.GetHLine(row, 0, static_cast<int32_t>(W) - 1, static_cast<int32_t>(y));
      else from.GetHLine(reinterpret_cast<pixel_argb8*>(row), 0, static_cast<int32_t>(W) - 1, static_cast<int32_t>(y));
    };
    auto write = [&](RasterImage& to, uint8_t* row, uint32_t y, uint32_t c0, uint32_t c1) {
      if (grey) to.SetHLine(row + c0, static_cast<int32_t>(c0), static_cast<int32_t>(c1), static_cast<int32_t>(y));
      else
        to.SetHLine(reinterpret_cast<pixel_argb8*>(row) + c0, static_cast<int32_t>(c0), static_cast<int32_t>(c1),
                    static_cast<int32_t>(y));
    };
    // Rectangle still to be worked on, with inclusive bounds. It starts as the whole image and
    // shrinks to the open samples after each pass.
    uint32_t r0 = 0, r1 = H - 1, c0 = 0, c1 = W - 1;
    while (!m_Abort) {
      ++pass;
      std::swprintf(m_PassText, 32, L"Pass: %d", pass);
      m_Status = m_PassText;
      bool filled = false;
      int64_t nr0 = INT64_MAX, nr1 = -1, nc0 = INT64_MAX, nc1 = -1;
      for (int i = 0; i < 3; ++i) {
        // Loads the rows around r0, so index 1 is the current row. For r0 = 0 the first request is
        // row -1, which is why the row number is signed.
        read(*image, img[i], int64_t{r0} - 1 + i);
        read(*mask, msk[i], int64_t{r0} - 1 + i);
      }
      for (uint32_t g = r0; g <= r1 && !m_Abort; ++g) {
        // New marks go into a copy, so msk stays as it was when the pass began. Without that, a
        // value filled a moment ago would count as known for its right-hand neighbour, and the
        // result would depend on the scan direction.
        std::copy_n(msk[1], size_t{W} * unit, outMask);
        auto note = [&](int result, uint32_t x, uint32_t byte) {
          if (result == 1) {
            outMask[x * unit + byte] = 255;
            filled = true;
          } else if (result == -1) {
            // Grows the bounds for the next pass around each sample left open. The channels share
            // one rectangle, so it covers the open samples of all four.
            nr0 = std::min<int64_t>(nr0, g);
            nr1 = std::max<int64_t>(nr1, g);
            nc0 = std::min<int64_t>(nc0, x);
            nc1 = std::max<int64_t>(nc1, x);
          }
        };
        if (grey) {
          for (uint32_t x = c0; x <= c1; ++x) note(ComputePixelGREY8(x, W, img, msk), x, 0);
        } else {
          pixel_argb8* pi[3] = {reinterpret_cast<pixel_argb8*>(img[0]), reinterpret_cast<pixel_argb8*>(img[1]),
                                reinterpret_cast<pixel_argb8*>(img[2])};
          pixel_argb8* pm[3] = {reinterpret_cast<pixel_argb8*>(msk[0]), reinterpret_cast<pixel_argb8*>(msk[1]),
                                reinterpret_cast<pixel_argb8*>(msk[2])};
          for (uint8_t channel = 16; channel <= 19; ++channel)
            for (uint32_t x = c0; x <= c1; ++x) note(ComputePixelARGB8(x, W, pi, pm, channel), x, ChannelByte(channel));
        }
        // Writing back during the pass does not disturb it, because the rows still to be read lie
        // at g + 2 and below.
        write(*image, img[1], g, c0, c1);
        write(*mask, outMask, g, c0, c1);
        if (g != r1) {
          // Moves the window down one row by rotating pointers, with no pixels copied. The old top
          // row lands at index 2 and is used as the buffer for the next read.
          std::rotate(img, img + 1, img + 3);
          std::rotate(msk, msk + 1, msk + 3);
          read(*image, img[2], int64_t{g} + 2);
          read(*mask, msk[2], int64_t{g} + 2);
        }
        // Counted from the top of the image within each pass, so the value can drop when a new
        // pass starts.
        m_Progress = static_cast<uint32_t>((g + 1) * 1000ull / H);
      }
      // Ends when nothing is open any more or when a pass filled nothing. The second case covers
      // holes that can't be closed, such as a mask with no 255 in it, and guarantees an end, since
      // each further pass needs at least one newly filled sample.
      if (!filled || nr1 < 0) break;
      r0 = static_cast<uint32_t>(nr0);
      r1 = static_cast<uint32_t>(nr1);
      c0 = static_cast<uint32_t>(nc0);
      c1 = static_cast<uint32_t>(nc1);
    }
  }
  m_Status = L"successful";
  m_Progress = 1000;
  --m_Busy;
  return 0;
}

// Fills the gaps of a single row in place, using a neighbour mean for one-sample gaps and a
// polynomial for longer ones. The mask is only read, so the caller must mark the samples as known
// if that is needed.
bool PictureProcessMaskOut::InterpolateLineGrey8(uint8_t* line, uint8_t* mask, uint32_t count) {
  if (!line || !mask || count == 0) return false;
  auto blend = [&](uint32_t i, double v) {
    line[i] = Clamp8((v * (255 - mask[i]) + static_cast<double>(line[i]) * mask[i]) / 255.0);
  };
  uint32_t i = 0;
  while (i < count) {
    if (mask[i] == 255) {
      ++i;
      continue;
    }
    const uint32_t s = i;
    // A longer gap ends only at two known samples in a row; a lone known sample inside is taken
    // in. With mask 255 255 0 0 255 0 255 255 the gap starts at s = 2, passes the 255 at index 4
    // and stops at e = 6.
    uint32_t e = s + 1;
    while (e < count && !(mask[e] == 255 && (e == s + 1 || (e + 1 < count && mask[e + 1] == 255)))) ++e;
    if (e == s + 1 || s + 1 == count) {
      if (count > 1) {
        // At either end of the row only one neighbour exists and its value is taken as it is. A
        // row of one sample has no neighbour and stays unchanged.
        const double v = s == 0 ? line[1] : s + 1 == count ? line[s - 1] : (line[s - 1] + line[s + 1]) / 2.0;
        blend(s, v);
      }
      i = s + 1;
      continue;
    }
    // Widens the range by up to two samples on each side, so the curve is tied to known values
    // beyond the gap. In the example above it runs from 0 to 7.
    const uint32_t from = s >= 2 ? s - 2 : 0, to = std::min(e + 1, count - 1);
    std::vector<duduvur::vector> points;
    for (uint32_t k = from; k <= to; ++k)
      for (int n = 0; n < mask[k]; ++n) points.emplace_back(double(k), double(line[k]));
    duduvur::binom fit;
    // If no sample has any weight, or the fit fails, the gap is left as it was. Blending over the
    // whole range is harmless to known samples, since mask 255 gives the fitted value a share of
    // zero.
    if (!points.empty() && fit.create(points.data(), static_cast<uint32_t>(points.size()), 3))
      for (uint32_t k = from; k <= to; ++k) blend(k, fit.func(k));
    i = e;
  }
  return true;
}

// Fills the whole connected hole around (x, y), not just that pixel. A flood search first collects
// the hole and its known rim; then each hole pixel gets the mean of the rim weighted by inverse
// squared distance. `visited` must be 0 wherever the search should go, and the pixels marked here
// are set back to 0 at the end. A seed on a known pixel changes nothing.
bool PictureProcessMaskOut::InterpolatePixelGrey8(int32_t x, int32_t y, RasterImage* image, RasterImage* mask,
                                                  RasterImage* visited) {
  if (!image || !mask || !visited) return true;
  const int64_t W = image->GetWidth(), H = image->GetHeight();
  struct Point {
    int32_t x, y;
  };
  std::vector<Point> region, border;
  DynamicQueue queue;
  Point seed{x, y};
  queue.Push(&seed, sizeof seed);
  Point p;
  while (queue.Pop(&p, sizeof p)) {
    // Bounds and repeats are sorted out here on removal, so neighbours can be queued unchecked. A
    // pixel may be queued several times but is handled once.
    if (p.x < 0 || p.y < 0 || p.x >= W || p.y >= H || visited->GetPixelGREY8(p.x, p.y) != 0) continue;
    visited->SetPixel(p.x, p.y, uint8_t{255});
    // Known pixels form the rim and are not expanded, which keeps the search inside this hole.
    if (mask->GetPixelGREY8(p.x, p.y) == 255) {
      border.push_back(p);
      continue;
    }
    region.push_back(p);
    const int32_t dx[8] = {-1, 0, 1, 1, 1, 0, -1, -1}, dy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    for (int k = 0; k < 8; ++k) {
      Point q{p.x + dx[k], p.y + dy[k]};
      queue.Push(&q, sizeof q);
    }
  }
  // Starts only after the search is complete, because setting the mask to 255 earlier would turn
  // hole pixels into rim. Values come from the rim alone, so the order of the region does not
  // matter.
  for (const Point& r : region) {
    // Used when the search met no known pixel at all: the hole then turns white, apart from any
    // share kept through the mask.
    double v = 255.0;
    if (!border.empty()) {
      double sum = 0, weights = 0;
      for (const Point& q : border) {
        // Never zero, since a pixel is either in the region or in the border. Rim values 100 at
        // distance 1 and 200 at distance 2 give (100 + 50) / 1.25 = 120.
        const double d2 = double(r.x - q.x) * (r.x - q.x) + double(r.y - q.y) * (r.y - q.y);
        sum += image->GetPixelGREY8(q.x, q.y) / d2;
        weights += 1.0 / d2;
      }
      v = sum / weights;
    }
    const uint8_t m = mask->GetPixelGREY8(r.x, r.y);
    if (m != 0) v = (m * static_cast<double>(image->GetPixelGREY8(r.x, r.y)) + (255 - m) * v) / 255.0;
    image->SetPixel(r.x, r.y, Clamp8(v));
    mask->SetPixel(r.x, r.y, uint8_t{255});
    visited->SetPixel(r.x, r.y, uint8_t{0});
  }
  for (const Point& q : border) visited->SetPixel(q.x, q.y, uint8_t{0});
  return true;
}

const wchar_t* PictureProcessMaskOut::GetName() { return L"Alpha Outmasking"; }
uint32_t PictureProcessMaskOut::GetID() { return 0x00030009u; }

// --- Solid Fill --------------------------------------------------------------------------

PictureProcessSolidFill::PictureProcessSolidFill() {
  SetPins(*this,
          {{DataType::Image, nullptr, L"Image"}, {DataType::Image, nullptr, L"Mask"},
           {DataType::Double, nullptr, L"Red (0.0-1.0)"}, {DataType::Double, nullptr, L"Green (0.0-1.0)"},
           {DataType::Double, nullptr, L"Blue (0.0-1.0)"}},
          {{DataType::Image, &m_ImageOut, L"Image"}, {DataType::Double, &m_RedOut, L"Red (0.0-1.0)"},
           {DataType::Double, &m_GreenOut, L"Green (0.0-1.0)"}, {DataType::Double, &m_BlueOut, L"Blue (0.0-1.0)"}});
  m_ParameterCount = 3;
  // The three members start at 1.0, which is white, and serve as the data of input pins 2 to 4.
  // Parameter index i therefore belongs to pin i + 2, a shift that SetParameter repeats.
  IFDouble* members[3] = {&m_Red, &m_Green, &m_Blue};
  for (uint32_t i = 0; i < 3; ++i) {
    members[i]->value = 1.0;
    if (members[i]->Copy(members[i])) SetInputInterface(i + 2, {DataType::Double, members[i], nullptr});
  }
}

PictureProcessSolidFill::~PictureProcessSolidFill() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessSolidFill::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  m_RedOut.Copy(m_Inputs[2].data);
  m_GreenOut.Copy(m_Inputs[3].data);
  m_BlueOut.Copy(m_Inputs[4].data);
  return 0;
}

uint32_t PictureProcessSolidFill::GetParameterType(uint32_t index) {
  return index < 3 && index < GetParameterCnt() ? DataType::Double : DataType::None;
}

// Copies the value into the node's own member and binds that member to the pin, so the input does
// not refer to the caller's object. The index test must come first, because GetParameter gives
// null data for an index of 3 or more. If the copy fails, the pin keeps its old binding.
uint64_t PictureProcessSolidFill::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 3) return ProcessResultBadIndex;
  IFData* member = GetParameter(index).data;
  if (!member->Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 2, {kind, member, nullptr});
  return 0;
}

IFStruct PictureProcessSolidFill::GetParameter(uint32_t index) {
  IFDouble* members[3] = {&m_Red, &m_Green, &m_Blue};
  return {GetParameterType(index), index < 3 ? members[index] : nullptr, nullptr};
}

namespace {

// One channel of the fill: the converted fill value, and the blend with mask value m of max.
template <class Clamp>
struct FillChannel {
  double fill;   // unrounded
  double rounded;
  double max;
  Clamp clamp;
  // Mask 0 gives the fill and mask max keeps v, both without arithmetic on the pixel. Between them
  // the unrounded fill is used, so rounding happens once: v = 255, m = 51 and fill = 127.5 give
  // (13005 + 26010) / 255 = 153.
  double Apply(double v, double m) const {
    if (m == 0) return rounded;
    if (m == max) return v;
    return clamp((v * m + fill * (max - m)) / max);
  }
};

// Blends the fill into the image in place, one row at a time. On abort the rows already written
// keep the fill. The mask must not be empty, as its size is used as a divisor.
template <class T, class Clamp>
void FillRows(RasterImage& image, RasterImage& mask, const double fills[3], double max, Clamp clamp,
              std::atomic<bool>& abort, std::atomic<uint32_t>& progress) {
  const uint32_t W = image.GetWidth(), H = image.GetHeight(), mw = mask.GetWidth(), mh = mask.GetHeight();
  std::vector<T> row(W), maskRow(mw);
  FillChannel<Clamp> ch[3];
  for (int c = 0; c < 3; ++c) ch[c] = {fills[c], double(clamp(fills[c])), max, clamp};
  for (uint32_t y = 0; y < H && !abort; ++y) {
    image.GetHLine(row.data(), 0, static_cast<int32_t>(W) - 1, static_cast<int32_t>(y));
    // Repeats the mask down and across the image: with a mask 64 wide, column 70 uses mask column
    // 6.
    mask.GetHLine(maskRow.data(), 0, static_cast<int32_t>(mw) - 1, static_cast<int32_t>(y % mh));
    for (uint32_t x = 0; x < W; ++x) {
      const T& m = maskRow[x % mw];
      T& p = row[x];
      if constexpr (std::is_same_v<T, uint8_t>) {
        // Grey rows need only the first channel, for which the caller supplies the luminance.
        p = static_cast<T>(ch[0].Apply(p, m));
      } else {
        // Each colour is controlled by the same colour of the mask. Alpha is not touched and goes
        // back as it was read.
        p.r = static_cast<decltype(p.r)>(ch[0].Apply(p.r, m.r));
        p.g = static_cast<decltype(p.g)>(ch[1].Apply(p.g, m.g));
        p.b = static_cast<decltype(p.b)>(ch[2].Apply(p.b, m.b));
      }
    }
    image.SetHLine(row.data(), 0, static_cast<int32_t>(W) - 1, static_cast<int32_t>(y));
    progress = static_cast<uint32_t>((y + 1) * 1000ull / H);
  }
}

}  // namespace

uint64_t PictureProcessSolidFill::Proceed() {
  ++m_Busy;
  RouteInputs();
  m_Progress = 0;
  auto fail = [this] {
    m_Status = L"fatal error";
    --m_Busy;
    return uint64_t{0};
  };
  for (uint32_t i = 0; i < 5; ++i)
    if (!HasInput(*this, i)) return fail();
  const double R = InputDouble(*this, 2, m_Red.value), G = InputDouble(*this, 3, m_Green.value),
               B = InputDouble(*this, 4, m_Blue.value);
  // Stores the values in use, so GetParameter reports them even when they came from a connected
  // input. This happens before the enabled test and so applies to a disabled node too.
  m_Red.value = R;
  m_Green.value = G;
  m_Blue.value = B;
  RasterImage* image = InputImage(*this, 0);
  RasterImage* mask = InputImage(*this, 1);
  // An empty mask cannot be tiled over the image.
  if (!image || !mask || mask->GetWidth() == 0 || mask->GetHeight() == 0) return fail();
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  m_Status = L"calculating";
  m_Progress = 0;
  if (image->GetWidth() && image->GetHeight()) {
    switch (image->GetColordepth()) {
      case 1:
      case 8: {
        // The weights add up to 1, so white stays at 255; pure red gives 0.375 * 255 = 95.625,
        // left unrounded for the blend.
        const double Y = (0.375 * R + 0.5 * G + 0.125 * B) * 255.0;
        const double fills[3] = {Y, Y, Y};
        FillRows<uint8_t>(*image, *mask, fills, 255.0, Clamp8, m_Abort, m_Progress);
        break;
      }
      case 16:
      case 48:
      case 64: {
        const double fills[3] = {65535.0 * R, 65535.0 * G, 65535.0 * B};
        FillRows<pixel_argb16>(*image, *mask, fills, 65535.0, Clamp16, m_Abort, m_Progress);
        break;
      }
      // Takes the remaining depths, 24 and 32 among them, as eight-bit colour.
      default: {
        const double fills[3] = {255.0 * R, 255.0 * G, 255.0 * B};
        FillRows<pixel_argb8>(*image, *mask, fills, 255.0, Clamp8, m_Abort, m_Progress);
        break;
      }
    }
  }
  m_Status = L"successful";
  m_Progress = 1000;
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessSolidFill::GetName() { return L"Solid Fill"; }
uint32_t PictureProcessSolidFill::GetID() { return 0x0003000Au; }

// --- Middle ------------------------------------------------------------------------------

PictureProcessMiddle::PictureProcessMiddle() {
  // The output refers to the node's own raster for its whole life, so Proceed and Reset change the
  // content but never need to set the pointer again.
  m_ImageOut.image = &m_Result;
  SetPins(*this, {{DataType::ImageList, nullptr, L"images"}}, {{DataType::Image, &m_ImageOut, L"image"}});
}

PictureProcessMiddle::~PictureProcessMiddle() { ExitAsyncProceedLoop(false, true); }

void PictureProcessMiddle::Reset() {
  m_Result.Empty();
  PictureProcess::Reset();
}

namespace {

// Averages the images row by row, all aligned at the top left corner. Each pixel is divided by the
// number of images that reach it, so smaller images do not darken the rest: with 100 four pixels
// wide and 200 two wide, column 1 becomes 150 and column 3 stays 100.
template <class T, class Clamp>
void MeanRows(std::vector<RasterImage*>& images, RasterImage& result, Clamp clamp, std::atomic<bool>& abort,
              std::atomic<uint32_t>& progress) {
  const uint32_t W = result.GetWidth(), H = result.GetHeight();
  std::vector<T> row(W), out(W);
  // Four sums per pixel, in the order alpha, red, green, blue; grey uses only the first. Doubles
  // hold these integer sums exactly, so rounding is left to the clamp.
  std::vector<double> sums(size_t{W} * 4);
  std::vector<uint32_t> counts(W);
  for (uint32_t y = 0; y < H && !abort; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0u);
    for (RasterImage* image : images) {
      if (y >= image->GetHeight()) continue;
      const uint32_t w = std::min(W, image->GetWidth());
      if (!w) continue;
      image->GetHLine(row.data(), 0, static_cast<int32_t>(w) - 1, static_cast<int32_t>(y));
      for (uint32_t x = 0; x < w; ++x) {
        ++counts[x];
        if constexpr (std::is_same_v<T, uint8_t>) {
          sums[4 * x] += row[x];
        } else {
          sums[4 * x] += row[x].a;
          sums[4 * x + 1] += row[x].r;
          sums[4 * x + 2] += row[x].g;
          sums[4 * x + 3] += row[x].b;
        }
      }
    }
    for (uint32_t x = 0; x < W; ++x) {
      const double n = counts[x];
      // Happens when no single image covers the full size: 4x2 and 2x4 give a 4x4 result whose
      // lower right corner belongs to neither. The test also prevents a division by zero.
      if (counts[x] == 0) {
        out[x] = T{};  // not covered: stays as created
        continue;
      }
      if constexpr (std::is_same_v<T, uint8_t>) {
        out[x] = clamp(sums[4 * x] / n);
      } else {
        out[x].a = clamp(sums[4 * x] / n);
        out[x].r = clamp(sums[4 * x + 1] / n);
        out[x].g = clamp(sums[4 * x + 2] / n);
        out[x].b = clamp(sums[4 * x + 3] / n);
      }
    }
    result.SetHLine(out.data(), 0, static_cast<int32_t>(W) - 1, static_cast<int32_t>(y));
    progress = static_cast<uint32_t>(uint64_t{y} * 1000 / H);
  }
}

}  // namespace

uint64_t PictureProcessMiddle::Proceed() {
  ++m_Busy;
  RouteInputs();
  IFImageList* list = InputValue<IFImageList>(*this, 0);
  std::vector<RasterImage*> images;
  // Null entries are left out here, so the code below can use each pointer unchecked. If nothing
  // remains, the node returns with the previous result and status in place.
  if (list && list->images)
    for (uint32_t i = 0; i < list->count; ++i)
      if (list->images[i]) images.push_back(list->images[i]);
  if (images.empty()) {
    --m_Busy;
    return 0;
  }
  // The result takes the largest width and the largest height, which may come from different
  // images.
  uint32_t W = 0, H = 0;
  for (RasterImage* image : images) {
    W = std::max(W, image->GetWidth());
    H = std::max(H, image->GetHeight());
  }
  // The first usable image decides the colour model of the result, and with it the row type
  // through which all images are read. The order of the list therefore matters.
  const uint8_t model = images.front()->GetColormodel();
  if (m_Result.Create(W, H, model) != 0) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  m_Status = L"fusing";
  m_Progress = 0;
  if (W && H) {
    if (model == Colormodel::GREY8) MeanRows<uint8_t>(images, m_Result, Clamp8, m_Abort, m_Progress);
    else if (model == Colormodel::RGB8 || model == Colormodel::ARGB8)
      MeanRows<pixel_argb8>(images, m_Result, Clamp8, m_Abort, m_Progress);
    else MeanRows<pixel_argb16>(images, m_Result, Clamp16, m_Abort, m_Progress);
  }
  m_Status = L"successful";
  m_Progress = 1000;
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessMiddle::GetName() { return L"Middle"; }
uint32_t PictureProcessMiddle::GetID() { return 0x00030002u; }

// Returns null if the memory can't be obtained, so callers must test the pointer. An exception
// from the constructor itself would still get through.
PictureProcess* new_PictureProcessMaskOut() { return new (std::nothrow) PictureProcessMaskOut; }
PictureProcess* new_PictureProcessSolidFill() { return new (std::nothrow) PictureProcessSolidFill; }
PictureProcess* new_PictureProcessMiddle() { return new (std::nothrow) PictureProcessMiddle; }
