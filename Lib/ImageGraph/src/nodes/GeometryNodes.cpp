// Geometry and filter nodes: Despeckle, Difference (abs), Crop, automatic Crop, Derivate.
#include "ImageGraph/GeometryNodes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include "NodeSupport.h"

using namespace imagegraph::nodes;

namespace {

// Rows of an image as bytes: one grey byte per pixel for 8-bit images, otherwise the four
// bytes of a pixel_argb8 record (b, g, r, a), each channel treated alone.
struct ByteRows {
  // Held by reference, so the image must outlive this object.
  RasterImage& image;
  // Bytes per pixel; any depth other than 8 is handled as four.
  uint32_t channels;
  // Last column, as the line calls take inclusive ends.
  int32_t last;
  explicit ByteRows(RasterImage& i)
      : image(i), channels(i.GetColordepth() == 8 ? 1 : 4), last(static_cast<int32_t>(i.GetWidth()) - 1) {}
  // The buffer must hold width times channels bytes. The pointer type selects the overload and
  // with it the pixel format.
  void Read(uint8_t* row, uint32_t y) {
    if (channels == 1) image.GetHLine(row, 0, last, static_cast<int32_t>(y));
    else image.GetHLine(reinterpret_cast<pixel_argb8*>(row), 0, last, static_cast<int32_t>(y));
  }
  // Expects the start of the full row, not of the part to write; the offset x0 is added here,
  // counted in pixels for either format. Both ends are inclusive.
  void Write(uint8_t* row, uint32_t y, int32_t x0, int32_t x1) {
    if (channels == 1) image.SetHLine(row + x0, x0, x1, static_cast<int32_t>(y));
    else image.SetHLine(reinterpret_cast<pixel_argb8*>(row) + x0, x0, x1, static_cast<int32_t>(y));
  }
};

}  // namespace

// --- Despeckle ---------------------------------------------------------------------------

PictureProcessDespeckle::PictureProcessDespeckle() {
  SetPins(*this, {{DataType::Image, nullptr, L"image"}}, {{DataType::Image, &m_ImageOut, L"image"}});
}

PictureProcessDespeckle::~PictureProcessDespeckle() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessDespeckle::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

// Replaces a pixel by the mean of its 8 neighbours when it stands out from its surroundings. It
// works in place, yet every mean is built from unfiltered values, because the window is read ahead
// of the writes.
uint64_t PictureProcessDespeckle::Proceed() {
  ++m_Busy;
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  // A full 5 x 5 window needs at least 5 rows and columns; smaller pictures pass unchanged. The
  // check also keeps H - 4 and W - 3 below from wrapping.
  if (!image || image->GetWidth() <= 4 || image->GetHeight() <= 4) {
    --m_Busy;
    return 0;
  }
  const uint32_t W = image->GetWidth(), H = image->GetHeight();
  ByteRows rows(*image);
  const uint32_t C = rows.channels;
  const size_t rowBytes = size_t{W} * C;
  // The five rows of the window as read (unfiltered), slot = row mod 5, and the results of
  // the last three centre rows, slot = row mod 3, each written two centre rows later.
  std::vector<uint8_t> window(5 * rowBytes), results(3 * rowBytes);
  auto slot = [&](uint32_t r) { return window.data() + (r % 5) * rowBytes; };
  auto result = [&](uint32_t r) { return results.data() + (r % 3) * rowBytes; };
  for (uint32_t r = 0; r < 5; ++r) rows.Read(slot(r), r);
  uint32_t y = 2;
  // Centre rows run from 2 to H - 3, so the two outermost rows and columns on each side keep their
  // pixels.
  for (; y <= H - 3 && !m_Abort; ++y) {
    const uint8_t* w[5] = {slot(y - 2), slot(y - 1), slot(y), slot(y + 1), slot(y + 2)};
    uint8_t* out = result(y);
    std::copy_n(w[2], rowBytes, out);
    for (uint32_t x = 2; x + 2 < W; ++x)
      for (uint32_t ch = 0; ch < C; ++ch) {
        auto at = [&](int dy, int dx) { return int{w[2 + dy][(x + dx) * C + ch]}; };
        const int c = at(0, 0);
        int inner = 0, outer = 0;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            if (dx == 0 && dy == 0) continue;
            // Splits the 24 neighbours into an inner ring of 8 and an outer ring of 16.
            if (std::abs(dx) == 2 || std::abs(dy) == 2) outer += at(dy, dx);
            else inner += at(dy, dx);
          }
        // A pixel is replaced only if the inner mean lies nearer to the outer mean than to the
        // pixel. With c = 200 and both means 40, m is 120 and c becomes 40. With an inner mean of
        // 180, the pixel belongs to a larger bright spot and stays 200.
        const int I = inner / 8, O = outer / 16, m = (O + c) / 2;
        out[x * C + ch] = static_cast<uint8_t>(((c < O && I > m) || (c > O && I < m)) ? I : c);
      }
    // Starts at y = 4, when centre row 2 is ready to go. The slot of row y - 2 is next reused by
    // row y + 1, so nothing unwritten is lost.
    if (y >= 4) rows.Write(result(y - 2), y - 2, 2, static_cast<int32_t>(W) - 3);
    // There are H - 4 centre rows, so y = 2 counts as the first and y = H - 3 reaches 1000.
    m_Progress = static_cast<uint32_t>(uint64_t{y - 1} * 1000 / (H - 4));
    // Row y + 3 takes the slot of row y - 2, which the next window no longer needs.
    if (y + 3 < H) rows.Read(slot(y + 3), y + 3);
  }
  // True only if the loop ran to its end; after an abort the held rows stay unwritten.
  if (y > H - 3) {
    // The last two centre rows are still held.
    if (H - 4 >= 2) rows.Write(result(H - 4), H - 4, 2, static_cast<int32_t>(W) - 3);
    rows.Write(result(H - 3), H - 3, 2, static_cast<int32_t>(W) - 3);
  }
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessDespeckle::GetName() { return L"Despeckle"; }
uint32_t PictureProcessDespeckle::GetID() { return 0x00030001u; }

// --- Difference (abs) --------------------------------------------------------------------

PictureProcessAbsDifference::PictureProcessAbsDifference() {
  // The result goes into the node's own picture, so both inputs stay unchanged.
  m_ImageOut.image = &m_OwnImage;
  SetPins(*this, {{DataType::Image, nullptr, L"image 1"}, {DataType::Image, nullptr, L"image 2"}},
          {{DataType::Image, &m_ImageOut, L"diff image"}});
}

PictureProcessAbsDifference::~PictureProcessAbsDifference() { ExitAsyncProceedLoop(false, true); }

void PictureProcessAbsDifference::Reset() {
  m_OwnImage.Empty();
  PictureProcess::Reset();
}

namespace {

// Works line by line, reusing the first buffer for the result. All three images must be at least w
// by h, and w must not be 0. T is uint8_t or a pixel struct with channels b, g, r, a.
template <class T>
void DifferenceRows(RasterImage& a, RasterImage& b, RasterImage& out, uint32_t w, uint32_t h,
                    std::atomic<bool>& abort, std::atomic<uint32_t>& progress) {
  std::vector<T> first(w), second(w);
  const int32_t last = static_cast<int32_t>(w) - 1;
  for (uint32_t y = 0; y < h && !abort; ++y) {
    a.GetHLine(first.data(), 0, last, static_cast<int32_t>(y));
    b.GetHLine(second.data(), 0, last, static_cast<int32_t>(y));
    for (uint32_t x = 0; x < w; ++x) {
      if constexpr (std::is_same_v<T, uint8_t>) {
        // Widening to int lets the difference go negative before abs: 10 and 200 give 190.
        first[x] = static_cast<uint8_t>(std::abs(int{first[x]} - int{second[x]}));
      } else {
        using S = decltype(first[x].r);
        // Subtracting the smaller from the larger avoids wrapping in unsigned channels. Alpha is
        // treated like the colours.
        auto d = [](S p, S q) { return static_cast<S>(p > q ? p - q : q - p); };
        first[x] = T{d(first[x].b, second[x].b), d(first[x].g, second[x].g), d(first[x].r, second[x].r),
                     d(first[x].a, second[x].a)};
      }
    }
    out.SetHLine(first.data(), 0, last, static_cast<int32_t>(y));
    progress = static_cast<uint32_t>((y + 1) * 1000ull / h);
  }
}

}  // namespace

// Every path that returns early has to lower m_Busy itself.
uint64_t PictureProcessAbsDifference::Proceed() {
  ++m_Busy;
  RouteInputs();
  m_Progress = 0;
  RasterImage* a = InputImage(*this, 0);
  RasterImage* b = InputImage(*this, 1);
  if (!a || !b) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  // The output pin shows m_OwnImage, so a disabled node has to copy image 1 into it rather than
  // pass the input through.
  if (!IsEnabled()) {
    m_Status = L"busy";
    const uint32_t w = a->GetWidth(), h = a->GetHeight();
    if (m_OwnImage.Create(w, h, a->GetColormodel()) != 0) {
      m_Status = L"fatal error";
      --m_Busy;
      return 0;
    }
    // Ends are inclusive, so a size of 0 would turn into -1.
    if (w && h)
      a->StretchBlt(m_OwnImage, 0, static_cast<int32_t>(w) - 1, static_cast<int32_t>(h) - 1, 0, 0,
                    static_cast<int32_t>(w) - 1, static_cast<int32_t>(h) - 1, 0, 3, 0.0);
    m_Status = L"disabled";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  // Only the common area is compared: 640 x 480 and 800 x 400 give 640 x 400. The colour model
  // comes from the first image.
  const uint32_t w = std::min(a->GetWidth(), b->GetWidth()), h = std::min(a->GetHeight(), b->GetHeight());
  if (m_OwnImage.Create(w, h, a->GetColormodel()) != 0) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  m_Status = L"calculating";
  if (w && h) {
    // The depth of the result picks the pixel type, and both inputs are read in that type whatever
    // their own depth.
    switch (m_OwnImage.GetColordepth()) {
      case 1:
      case 8: DifferenceRows<uint8_t>(*a, *b, m_OwnImage, w, h, m_Abort, m_Progress); break;
      case 16:
      case 48:
      case 64: DifferenceRows<pixel_argb16>(*a, *b, m_OwnImage, w, h, m_Abort, m_Progress); break;
      default: DifferenceRows<pixel_argb8>(*a, *b, m_OwnImage, w, h, m_Abort, m_Progress); break;
    }
  }
  m_Status = L"successful";
  m_Progress = 1000;
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessAbsDifference::GetName() { return L"Difference (abs)"; }
uint32_t PictureProcessAbsDifference::GetID() { return 0x00030004u; }

// --- Crop --------------------------------------------------------------------------------

PictureProcessCrop::PictureProcessCrop() {
  SetPins(*this,
          {{DataType::Image, nullptr, L"image"}, {DataType::DWord, nullptr, L"left border"},
           {DataType::DWord, nullptr, L"right border"}, {DataType::DWord, nullptr, L"top border"},
           {DataType::DWord, nullptr, L"bottom border"}},
          {{DataType::Image, &m_ImageOut, L"image"}});
  m_ParameterCount = 4;
  // This order is the order of pins 1 to 4 and of the parameter indexes; GetParameter repeats it
  // and has to stay in step.
  IFDWord* members[4] = {&m_Left, &m_Right, &m_Top, &m_Bottom};
  for (uint32_t i = 0; i < 4; ++i) {
    members[i]->value = 0;
    SetInputInterface(i + 1, {DataType::DWord, members[i], nullptr});
  }
}

PictureProcessCrop::~PictureProcessCrop() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessCrop::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

uint32_t PictureProcessCrop::GetParameterType(uint32_t index) {
  return index < 4 && index < GetParameterCnt() ? DataType::DWord : DataType::None;
}

// The type argument is ignored and the pin is always declared as DWord. The index check must come
// first, because GetParameter returns null data from index 4 on.
uint64_t PictureProcessCrop::SetParameter(uint32_t index, uint32_t, void* value) {
  if (index >= GetParameterCnt() || index >= 4) return ProcessResultBadIndex;
  IFDWord* member = static_cast<IFDWord*>(GetParameter(index).data);
  if (!member->Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, {DataType::DWord, member, nullptr});
  return 0;
}

IFStruct PictureProcessCrop::GetParameter(uint32_t index) {
  IFDWord* members[4] = {&m_Left, &m_Right, &m_Top, &m_Bottom};
  return {GetParameterType(index), index < 4 ? members[index] : nullptr, nullptr};
}

// While busy, reports the counter of the image, since RasterImage::Crop does the work; otherwise
// 0.
uint32_t PictureProcessCrop::GetProgress() {
  if (m_Busy.load() == 0) return 0;
  RasterImage* image = InputImage(*this, 0);
  return image ? image->m_Progress.load() : 0;
}

// Crops the input picture itself, with borders taken from the pins; a missing one counts as 0.
uint64_t PictureProcessCrop::Proceed() {
  ++m_Busy;
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  if (!image) {
    m_Status = L"nothing to do";
  } else {
    m_Status = L"cutting...";
    int32_t border[4];
    for (uint32_t i = 0; i < 4; ++i) {
      IFDWord* value = InputValue<IFDWord>(*this, i + 1);
      // Capped before the cast so that a huge border cannot turn negative: 0xFFFFFFFF becomes
      // 0x7FFFFFFF, not -1.
      border[i] = static_cast<int32_t>(std::min<uint32_t>(value ? value->value : 0, 0x7FFFFFFFu));
    }
    // The array is in pin order (left, right, top, bottom), but the call passes bottom before top.
    image->Crop(border[0], border[1], border[3], border[2]);
    m_Progress = 1000;
    m_Status = L"successful";
  }
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessCrop::GetName() { return L"Crop"; }
uint32_t PictureProcessCrop::GetID() { return 0x00030005u; }

// --- automatic Crop ----------------------------------------------------------------------

PictureProcessAutoCrop::PictureProcessAutoCrop() {
  SetPins(*this, {{DataType::Image, nullptr, L"image"}},
          {{DataType::Image, &m_ImageOut, L"image"}, {DataType::DWord, &m_LeftOut, L"left border"},
           {DataType::DWord, &m_RightOut, L"right border"}, {DataType::DWord, &m_TopOut, L"top border"},
           {DataType::DWord, &m_BottomOut, L"bottom border"}});
}

PictureProcessAutoCrop::~PictureProcessAutoCrop() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessAutoCrop::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

uint32_t PictureProcessAutoCrop::GetProgress() {
  if (m_Busy.load() == 0 || !InputImage(*this, 0)) return 0;
  return m_Progress.load();
}

uint64_t PictureProcessAutoCrop::Proceed() {
  ++m_Busy;
  m_Progress = 0;
  RouteInputs();
  if (!InputImage(*this, 0)) m_Status = L"nothing to do";
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessAutoCrop::GetName() { return L"automatic Crop"; }
uint32_t PictureProcessAutoCrop::GetID() { return 0x00030006u; }

// --- Derivate ----------------------------------------------------------------------------

PictureProcessDerivate::PictureProcessDerivate() {
  SetPins(*this, {{DataType::Image, nullptr, L"image"}}, {{DataType::Image, &m_ImageOut, L"image"}});
}

PictureProcessDerivate::~PictureProcessDerivate() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessDerivate::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

// Replaces each channel by the strength of its local gradient, in place. Three unfiltered rows are
// buffered, so the written results never feed into later rows.
uint64_t PictureProcessDerivate::Proceed() {
  ++m_Busy;
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  if (!image) {
    m_Status = L"nothing to do";
    --m_Busy;
    return 0;
  }
  m_Status = L"calculating...";
  // Table of rounded lengths for every pair of differences from 0 to 255, which spares a square
  // root per channel.
  std::vector<uint8_t> magnitude(256 * 256);
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const double v = std::sqrt(double(a) * a + double(b) * b);
      // Rounds to nearest and caps at 255: 3 and 4 give 5, while 255 and 255 give about 360.6 and
      // so 255.
      magnitude[a * 256 + b] = v < 0.5 ? 0 : v >= 254.5 ? 255 : static_cast<uint8_t>(v + 0.5);
    }
  const uint32_t W = image->GetWidth(), H = image->GetHeight();
  ByteRows rows(*image);
  const uint32_t C = rows.channels;
  const size_t rowBytes = size_t{W} * C;
  // Unfiltered rows above, at and below y; the results of row y wait until row y + 1 is done.
  std::vector<uint8_t> above(rowBytes), at(rowBytes), below(rowBytes), held(rowBytes), out(rowBytes);
  // Skips empty pictures, which have no row 0 to read.
  if (W && H) {
    rows.Read(at.data(), 0);
    if (H > 1) rows.Read(below.data(), 1);
    uint32_t y = 0;
    for (; y < H && !m_Abort; ++y) {
      // At the top and bottom edge the row itself stands in for the missing neighbour, so the
      // difference there spans one row instead of two.
      const uint8_t* up = y > 0 ? above.data() : at.data();
      const uint8_t* down = y + 1 < H ? below.data() : at.data();
      for (uint32_t x = 0; x < W; ++x)
        for (uint32_t ch = 0; ch < C; ++ch) {
          const size_t i = size_t{x} * C + ch;
          // The left and right edges do the same with the pixel itself. Stepping by C keeps to the
          // same channel.
          const int left = x > 0 ? at[i - C] : at[i], right = x + 1 < W ? at[i + C] : at[i];
          // Left 10, right 13, up 20 and down 24 give gx = 3 and gy = 4, and the table returns 5.
          const int gx = std::abs(right - left), gy = std::abs(int{down[i]} - int{up[i]});
          out[i] = magnitude[gx * 256 + gy];
        }
      if (y > 0) rows.Write(held.data(), y - 1, 0, static_cast<int32_t>(W) - 1);
      // Keeps the results of row y for the next pass; the old held buffer, already written,
      // becomes the new output.
      held.swap(out);
      m_Progress = static_cast<uint32_t>((y + 1) * 1000ull / H);
      // The two swaps move the window down one row: above gets row y, at gets row y + 1, and below
      // is left with a spent buffer that the next read fills. On the last row it is not refilled,
      // and down uses at instead.
      above.swap(at);
      at.swap(below);
      if (y + 2 < H) rows.Read(below.data(), y + 2);
    }
    // The last row has no later pass to write it. After an abort y is below H and the held row is
    // dropped.
    if (y == H) rows.Write(held.data(), H - 1, 0, static_cast<int32_t>(W) - 1);
  }
  m_Status = L"successful";
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessDerivate::GetName() { return L"Derivate"; }
uint32_t PictureProcessDerivate::GetID() { return 0x00030007u; }

PictureProcess* new_PictureProcessDespeckle() { return new (std::nothrow) PictureProcessDespeckle; }
PictureProcess* new_PictureProcessAbsDifference() { return new (std::nothrow) PictureProcessAbsDifference; }
PictureProcess* new_PictureProcessCrop() { return new (std::nothrow) PictureProcessCrop; }
PictureProcess* new_PictureProcessAutoCrop() { return new (std::nothrow) PictureProcessAutoCrop; }
PictureProcess* new_PictureProcessDerivate() { return new (std::nothrow) PictureProcessDerivate; }
