// Histogram nodes: Histogram 8, Hist 8 => Image and Histogram Matching.
#include "ImageGraph/HistogramNodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "NodeSupport.h"

using namespace imagegraph::nodes;

namespace {

// Counts the pixel values of an image into 8-bit histograms, draws a histogram as a bar chart, and
// derives lookup tables that map one histogram onto another. Each node's Proceed fetches its
// inputs and fills members that the output pins point at. The counting node gives each worker its
// own scratch histograms, lets Worker run a CountJob over the image lines, and adds the scratch
// counts together once the workers are gone, so the counters need no lock. Channel numbers mean A,
// R, G, B in that order throughout. Each Proceed raises m_Busy on entry and must lower it on every
// return.
uint64_t* Bins(IFHistogram8& histogram, int channel) {
  switch (channel) {
    case 0: return histogram.binsA;
    case 1: return histogram.binsR;
    case 2: return histogram.binsG;
    default: return histogram.binsB;
  }
}

// Saturation bins by (r - b + 255) * 511 + (g - floor((r + b) / 2) + 255): the rounded length
// of (r - b) sin(pi/3) and g - floor((r + b) / 2), halves away from zero, at most 255.
const uint8_t* SaturationBins() {
  // Built once, by whichever thread asks first; the language makes other threads wait until a
  // function-local static is initialised. Example: pure red (255, 0, 0) has r - b = 255 and g -
  // 127 = -127, so it reads entry 510 * 511 + 128 = 260738, which holds round(254.75) = 255. A
  // grey pixel has both differences 0 and reads 0.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(511 * 511);
    const double s = std::sin(1.0471975511965976);
    const double k = s * s;
    for (int d1 = -255; d1 <= 255; ++d1)
      for (int d2 = -255; d2 <= 255; ++d2) {
        const double v = std::round(std::sqrt(double(d1) * d1 * k + double(d2) * d2));
        // The table is a full square, but its corners belong to no pixel: r - b = 255 forces r =
        // 255 and b = 0, which keeps the second difference within -127 to 128. A corner such as
        // (255, 255) would give 337, so it is clamped to fit a byte.
        t[(d1 + 255) * 511 + (d2 + 255)] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    return t;
  }();
  return table.data();
}

// One worker's counting: its own image object over the input's pixels and its own counts;
// or, when the stored bytes can be read directly (8-bit channels, no orientation flag), lines
// copied as they are stored. Grey values go into four interleaved count arrays, so that runs
// of equal values do not wait on one counter.
class CountJob : public LineWorkerJob {
 public:
  // `counts` points at a worker's set of histograms: 0 takes the colour channels, 1 the grey
  // values, 2 the saturation. Their bins must already be created, because Count and the destructor
  // write to them without a check.
  CountJob(RasterImage& image, IFHistogram8* counts, bool grey, uint8_t* direct, uint32_t pixelBytes)
      : m_Image(image), m_Counts(counts), m_Grey(grey), m_Width(image.GetWidth()),
        m_Saturation(SaturationBins()), m_Direct(direct), m_PixelBytes(pixelBytes) {
    if (m_Direct) ByteChannels(image, m_Channels);
  }
  // The grey counts reach the caller's histogram only here, when the four partial arrays are added
  // up. Code that reads counts[1] must therefore run after the job is destroyed.
  ~CountJob() override {
    for (int k = 0; k < 256; ++k) m_Counts[1].binsA[k] += m_Grey4[0][k] + m_Grey4[1][k] + m_Grey4[2][k] + m_Grey4[3][k];
  }
  void ReadLine(uint32_t line, void* buffer) override {
    const int32_t last = static_cast<int32_t>(m_Width) - 1;
    // Stored rows are taken to follow one another without padding. The product starts as size_t so
    // that the offset of a late line in a large image does not wrap at 32 bits. The order of these
    // branches must agree with the line size computed in Proceed, which sizes the buffer.
    if (m_Direct) std::memcpy(buffer, m_Direct + size_t{m_Width} * m_PixelBytes * line, size_t{m_Width} * m_PixelBytes);
    else if (m_Grey) m_Image.GetHLine(static_cast<uint8_t*>(buffer), 0, last, static_cast<int32_t>(line));
    else m_Image.GetHLine(static_cast<pixel_argb8*>(buffer), 0, last, static_cast<int32_t>(line));
  }
  void ProcessLine(uint32_t, void* buffer) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (m_Grey) {
      uint32_t x = 0;
      // Width 10 makes two rounds of four, and the loop below puts the remaining two pixels into
      // the first array. Which array a pixel lands in does not matter, since the destructor sums
      // them.
      for (; x + 4 <= m_Width; x += 4) {
        ++m_Grey4[0][p[x]];
        ++m_Grey4[1][p[x + 1]];
        ++m_Grey4[2][p[x + 2]];
        ++m_Grey4[3][p[x + 3]];
      }
      for (; x < m_Width; ++x) ++m_Grey4[0][p[x]];
      return;
    }
    if (!m_Direct) {
      const auto* q = static_cast<const pixel_argb8*>(buffer);
      for (uint32_t x = 0; x < m_Width; ++x) Count(q[x].a, q[x].r, q[x].g, q[x].b);
      return;
    }
    // Slots are A, R, G, B, and m_Channels tells which slot each stored byte belongs to. A slot
    // that no byte fills keeps its starting value, so pixels stored without alpha count as opaque,
    // 255.
    int v[4] = {255, 0, 0, 0};
    for (uint32_t x = 0; x < m_Width; ++x, p += m_PixelBytes) {
      for (uint32_t b = 0; b < m_PixelBytes; ++b) v[m_Channels[b]] = p[b];
      Count(v[0], v[1], v[2], v[3]);
    }
  }

 private:
  void Count(int a, int r, int g, int b) {
    IFHistogram8& colour = m_Counts[0];
    ++colour.binsA[a];
    ++colour.binsR[r];
    ++colour.binsG[g];
    ++colour.binsB[b];
    const int s = r + g + b;
    // The index is the mean of r, g and b rounded to nearest: a sum of 4 gives 1, a sum of 5 gives
    // 2, and the largest sum, 765, gives 255. The low two bits of the sum pick the partial array,
    // so neighbouring sums use different counters.
    ++m_Grey4[s & 3][s / 3 + (s % 3 == 2 ? 1 : 0)];
    // r + b is never negative, so the integer division rounds down, exactly as the table's index
    // expects.
    ++m_Counts[2].binsA[m_Saturation[(r - b + 255) * 511 + (g - (r + b) / 2 + 255)]];
  }

  RasterImage& m_Image;
  IFHistogram8* m_Counts;
  bool m_Grey;
  uint32_t m_Width;
  const uint8_t* m_Saturation;
  uint8_t* m_Direct;
  uint32_t m_PixelBytes;
  int m_Channels[4] = {1, 2, 3, 0};
  uint64_t m_Grey4[4][256] = {};
};

}  // namespace

// --- Histogram 8 -------------------------------------------------------------------------

PictureProcessHistogram8::PictureProcessHistogram8() : m_Direct(nullptr), m_PixelBytes(0) {
  SetPins(*this, {{DataType::Image, nullptr, L"image"}},
          {{DataType::Image, &m_ImageOut, L"image"},
           {DataType::Histogram8, &m_Color, L"color hist."},
           {DataType::Histogram8, &m_Grey, L"grey hist."},
           {DataType::Histogram8, &m_Saturation, L"sat hist."},
           {DataType::Histogram8, &m_Hue, L"hue hist."}});
}

PictureProcessHistogram8::~PictureProcessHistogram8() {
  // Workers use the scratch, pool and sync members, so they must be gone before those members are
  // destroyed; a base class destructor would run too late for that. The loop that can start a new
  // run is ended first.
  ExitAsyncProceedLoop(false, true);
  KillWorkers(false);
  DeleteWorkers();
}

uint64_t PictureProcessHistogram8::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

void PictureProcessHistogram8::Reset() {
  m_Color.Delete();
  m_Grey.Delete();
  m_Saturation.Delete();
  m_Hue.Delete();
  PictureProcess::Reset();
}

uint64_t PictureProcessHistogram8::Proceed() {
  ++m_Busy;
  m_Status = L"busy";
  RouteInputs();
  if (!HasInput(*this, 0)) {
    --m_Busy;
    return 0;
  }
  RasterImage* image = InputImage(*this, 0);
  // The outputs are created before the enabled test, so a disabled node still offers histograms.
  // The merge further down adds to their bins rather than assigning.
  if (!image || !image->GetWidth() || !image->GetHeight() || !m_Color.Create() || !m_Grey.Create() ||
      !m_Saturation.Create() || !m_Hue.Create()) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  if (!IsEnabled()) {
    m_Status = L"disabled";
    --m_Busy;
    return 0;
  }
  const uint32_t workers = Workers(*this);
  bool ready = true;
  m_Scratch.clear();
  for (uint32_t i = 0; i < workers && ready; ++i) {
    // Only the histogram objects are allocated here; each worker creates the bins of its own set.
    // The vector must not change while workers run, because they index it without a lock.
    m_Scratch.emplace_back(new (std::nothrow) IFHistogram8[4]);
    ready = m_Scratch.back() != nullptr;
  }
  // Counting does not depend on the orientation, but reading the stored bytes needs them
  // in memory and of 8-bit channels.
  m_Direct = DirectPixels(*image, m_PixelBytes);
  // Bytes per line as ReadLine will deliver them: the stored pixel size, one byte for grey, or
  // four for ARGB. The value is kept in 64 bits so that the condition below can reject a line too
  // long for the 32-bit sizes of the pool.
  const uint64_t lineSize =
      (m_Direct ? m_PixelBytes : image->GetColormodel() == Colormodel::GREY8 ? 1ull : 4ull) * uint64_t{image->GetWidth()};
  const uint32_t buffers = PoolBuffers(static_cast<uint32_t>(lineSize), workers, image->GetHeight());
  if (ready && lineSize <= 0xFFFFFFFFull && m_Pool.Init(static_cast<uint32_t>(lineSize), buffers) &&
      m_Sync.Init(image->GetHeight(), buffers, image->m_Pixels.IsSwapped(), 1)) {
    RunWorkers(workers);
    WaitOnWorkers();
    // The scratch counts are final only from here on, after the workers have finished and been
    // deleted.
    DeleteWorkers();
    for (auto& scratch : m_Scratch) {
      for (int c = 0; c < 4; ++c) {
        const uint64_t* counts = Bins(scratch[0], c);
        // A worker that failed before creating its bins leaves none to add, hence this test and
        // the one in the loop below.
        if (counts)
          for (int k = 0; k < 256; ++k) Bins(m_Color, c)[k] += counts[k];
      }
      for (int h = 1; h < 4; ++h) {
        IFHistogram8& target = h == 1 ? m_Grey : h == 2 ? m_Saturation : m_Hue;
        if (scratch[h].binsA)
          for (int k = 0; k < 256; ++k) target.binsA[k] += scratch[h].binsA[k];
      }
    }
    // Nothing counted without an abort means every worker failed.
    m_Status = m_Sync.Finished() || m_Abort ? L"successful" : L"fatal error";
  } else {
    m_Status = L"fatal error";
  }
  m_Sync.MemBlockDesc::Delete();
  m_Pool.Delete();
  m_Scratch.clear();
  // These histograms have one value per pixel, counted in the A bins alone. Copying them to R, G
  // and B lets a reader use whichever channel it likes.
  for (IFHistogram8* h : {&m_Grey, &m_Saturation, &m_Hue}) {
    std::memcpy(h->binsR, h->binsA, 256 * sizeof(uint64_t));
    std::memcpy(h->binsG, h->binsA, 256 * sizeof(uint64_t));
    std::memcpy(h->binsB, h->binsA, 256 * sizeof(uint64_t));
  }
  --m_Busy;
  return 0;
}

uint64_t PictureProcessHistogram8::Worker(PictureWorker* worker) {
  worker->m_State = PictureWorker::Working;
  RasterImage* source = InputImage(*this, 0);
  RasterImage* own = new_RasterImage();
  // The tests run left to right, so the source is used only once both pointers are known to be
  // set. The index test covers a worker for which no scratch set was allocated.
  if (!own || !source || source->PointerDuplicate(own) != 0 || worker->m_Index >= m_Scratch.size()) {
    delete_RasterImage(own);
    worker->m_State = PictureWorker::Failed;
    return 0;
  }
  IFHistogram8* counts = m_Scratch[worker->m_Index].get();
  for (int h = 0; h < 4; ++h)
    if (!counts[h].Create()) {
      delete_RasterImage(own);
      worker->m_State = PictureWorker::Failed;
      return 0;
    }
  const bool grey = own->GetColormodel() == Colormodel::GREY8;
  bool ok;
  {
    CountJob job(*own, counts, grey, m_Direct, m_PixelBytes);
    ok = RunLineWorker(*worker, m_Sync, m_Pool, job, false, grey ? 0 : 1);
  }
  // The grey path leaves the colour histogram untouched, so the grey counts are copied into its
  // four channels, alpha included.
  if (grey)
    for (int c = 0; c < 4; ++c) std::memcpy(Bins(counts[0], c), counts[1].binsA, 256 * sizeof(uint64_t));
  delete_RasterImage(own);
  worker->m_State = ok ? PictureWorker::Done : PictureWorker::Failed;
  return 0;
}

const wchar_t* PictureProcessHistogram8::GetName() { return L"Histogram 8"; }
uint32_t PictureProcessHistogram8::GetID() { return 0x00020101u; }

// --- Hist 8 => Image ---------------------------------------------------------------------

PictureProcessHist8toImg::PictureProcessHist8toImg() {
  m_ImageOut.image = &m_Image;
  SetPins(*this,
          {{DataType::Histogram8, nullptr, L"histogram"}, {DataType::Word, nullptr, L"height"},
           {DataType::Byte, nullptr, L"channels"}},
          {{DataType::Image, &m_ImageOut, L"image"}, {DataType::Word, &m_HeightOut, L"height"},
           {DataType::Byte, &m_ChannelsOut, L"channels"}});
  m_ParameterCount = 2;
  m_Height.value = 1024;
  m_Channels.value = 15;
  // Input pins 1 and 2 start out on the node's own members, so the parameters act as inputs until
  // something else is connected. Parameter i belongs to pin i + 1.
  SetInputInterface(1, {DataType::Word, &m_Height, nullptr});
  SetInputInterface(2, {DataType::Byte, &m_Channels, nullptr});
}

PictureProcessHist8toImg::~PictureProcessHist8toImg() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessHist8toImg::RouteInputs() {
  m_HeightOut.Copy(m_Inputs[1].data);
  m_ChannelsOut.Copy(m_Inputs[2].data);
  return 0;
}

uint32_t PictureProcessHist8toImg::GetParameterType(uint32_t index) {
  if (index >= GetParameterCnt()) return DataType::None;
  return index == 0 ? DataType::Word : index == 1 ? DataType::Byte : DataType::None;
}

uint64_t PictureProcessHist8toImg::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 2) return ProcessResultBadIndex;
  IFData* member = index == 0 ? static_cast<IFData*>(&m_Height) : &m_Channels;
  // A value that cannot be copied is refused before the pin is touched, so the earlier connection
  // stays.
  if (!member->Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, {kind, member, nullptr});
  return 0;
}

IFStruct PictureProcessHist8toImg::GetParameter(uint32_t index) {
  IFData* member = index == 0 ? static_cast<IFData*>(&m_Height) : index == 1 ? &m_Channels : nullptr;
  return {GetParameterType(index), member, nullptr};
}

void PictureProcessHist8toImg::Reset() {
  m_Image.Empty();
  PictureProcess::Reset();
}

uint64_t PictureProcessHist8toImg::Proceed() {
  ++m_Busy;
  RouteInputs();
  IFWord* heightIn = InputValue<IFWord>(*this, 1);
  IFByte* flagsIn = InputValue<IFByte>(*this, 2);
  const uint32_t H = heightIn ? heightIn->value : m_Height.value;
  const uint8_t flags = flagsIn ? flagsIn->value : m_Channels.value;
  // The values in effect are written back, so GetParameter reports what the run used even when
  // they came from a connected pin.
  m_Height.value = static_cast<uint16_t>(H);
  m_Channels.value = flags;
  IFHistogram8* histogram = InputValue<IFHistogram8>(*this, 0);
  if (!histogram) {
    --m_Busy;
    return 0;
  }
  int n = 0;
  // Each selected channel gets a panel 256 pixels wide, one column per bin; 15 selects all four
  // and makes the image 1024 wide. Higher bits are ignored.
  for (int bit = 0; bit < 4; ++bit) n += (flags >> bit) & 1;
  // Without height or channels there is nothing to draw on.
  if (H == 0 || n == 0 || m_Image.Create(n * 256u, H, Colormodel::RGB8) != 0) {
    m_Image.Empty();
    m_Progress = 0;
    --m_Busy;
    return 0;
  }
  // Channels in the order A, R, G, B; bit 3 selects A.
  static const uint8_t kColours[4][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  double v[4][256] = {};
  double largest[4] = {0, 0, 0, 0};
  for (int k = 0; k < 256; ++k) {
    for (int c = 0; c < 4; ++c) {
      const uint64_t* counts = Bins(*histogram, c);
      if (!((flags >> (3 - c)) & 1) || !counts) continue;
      // The logarithm keeps small bins visible beside huge ones. Adding 1 sets a single count
      // (1.0) apart from an empty bin (0.0), and the test avoids the logarithm of zero. A count of
      // 1000 gives about 7.9.
      v[c][k] = counts[k] >= 1 ? std::log(static_cast<double>(counts[k])) + 1.0 : 0.0;
      if (v[c][k] > largest[c]) largest[c] = v[c][k];
    }
    m_Progress = static_cast<uint32_t>(k * 500 / 256);
  }
  for (int k = 0; k < 256; ++k) {
    int32_t offset = 0;
    for (int c = 0; c < 4; ++c) {
      if (!((flags >> (3 - c)) & 1)) continue;
      // `s` is the value one pixel row stands for, scaled per channel. With H = 256 and a largest
      // value of 8 it is 0.03125, so a bin of value 4 is 128 rows high and its line starts at row
      // 127. A channel without counts has s = 0 and is not drawn, which also avoids dividing by
      // zero.
      const double s = largest[c] / H;
      if (Bins(*histogram, c) && s != 0) {
        const double top = std::trunc((static_cast<double>(H) - 1.0) - v[c][k] / s);
        m_Image.DrawLine(offset + k, static_cast<int32_t>(top), offset + k, static_cast<int32_t>(H) - 1, 255,
                         kColours[c][0], kColours[c][1], kColours[c][2]);
      }
      // The offset advances even if nothing was drawn, so a selected but empty channel keeps its
      // panel. Unselected channels take no room: flags 5 puts R at 0 and B at 256.
      offset += 256;
    }
    m_Progress = static_cast<uint32_t>(500 + k * 500 / 256);
  }
  m_Progress = 0;
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessHist8toImg::GetName() { return L"Hist 8 => Image"; }
uint32_t PictureProcessHist8toImg::GetID() { return 0x00020102u; }

// --- Histogram Matching ------------------------------------------------------------------

PictureProcessHistogramMatching::PictureProcessHistogramMatching() {
  SetPins(*this,
          {{DataType::Histogram8, nullptr, L"Histogram (Target)"},
           {DataType::Histogram8, nullptr, L"Histogram (Reference)"}},
          {{DataType::LUT8, &m_Lut, L"LUT"}});
}

PictureProcessHistogramMatching::~PictureProcessHistogramMatching() { ExitAsyncProceedLoop(false, true); }

// Turns counts into the share of pixels at or below each level, rising to 1 at level 255. With no
// counts at all, 0 / 0 makes every entry NaN, and since comparisons with NaN are false, CreateLUT
// then yields 255 throughout.
void PictureProcessHistogramMatching::CalcCDF(const uint64_t* counts, double* cdf) {
  uint64_t total = 0;
  for (int k = 0; k < 256; ++k) total += counts[k];
  uint64_t sum = 0;
  for (int k = 0; k < 256; ++k) {
    sum += counts[k];
    cdf[k] = static_cast<double>(sum) / static_cast<double>(total);
  }
}

void PictureProcessHistogramMatching::CreateLUT(uint8_t* table, const uint64_t* target, const uint64_t* reference) {
  if (!table || !target || !reference) return;
  double T[256], R[256];
  CalcCDF(target, T);
  CalcCDF(reference, R);
  // Finds the lowest reference level whose share reaches that of target level i. Shares never fall
  // as the level rises, so the downward walk can stop at the first one that is too small. With
  // T[i] = 0.5, R[99] = 0.4 and R[100] = 0.6 the result is 100. Level 255 needs no test because
  // its share is 1.
  for (int i = 0; i < 256; ++i) {
    table[i] = 255;
    for (int j = 254; j >= 0 && R[j] >= T[i]; --j) table[i] = static_cast<uint8_t>(j);
  }
}

uint64_t PictureProcessHistogramMatching::Proceed() {
  ++m_Busy;
  RouteInputs();
  IFHistogram8* target = InputValue<IFHistogram8>(*this, 0);
  IFHistogram8* reference = InputValue<IFHistogram8>(*this, 1);
  if (!target || !reference) {
    m_Status = L"nothing to do";
    --m_Busy;
    return 0;
  }
  m_Status = L"busy";
  // CreateLUT skips a channel that lacks bins on either side, so the reset decides what such a
  // channel's table holds. It also comes before the table pointers are taken.
  m_Lut.Reset();
  m_Progress = 0;
  // The order must match the channel numbers of Bins, or a table would be built from another
  // channel's counts.
  uint8_t* tables[4] = {m_Lut.tableA, m_Lut.tableR, m_Lut.tableG, m_Lut.tableB};
  for (int c = 0; c < 4; ++c) CreateLUT(tables[c], Bins(*target, c), Bins(*reference, c));
  m_Status = L"successful";
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessHistogramMatching::GetName() { return L"Histogram Matching"; }
uint32_t PictureProcessHistogramMatching::GetID() { return 0x00020103u; }

// These return null when memory runs out instead of throwing; the caller owns the new node.
PictureProcess* new_PictureProcessHistogram8() { return new (std::nothrow) PictureProcessHistogram8; }
PictureProcess* new_PictureProcessHist8toImg() { return new (std::nothrow) PictureProcessHist8toImg; }
PictureProcess* new_PictureProcessHistogramMatching() { return new (std::nothrow) PictureProcessHistogramMatching; }
