// Tone nodes: Amplifier, Automated Gain Control, Histogram Equalizer, LookUp, Saturation,
// Tresholding 8 and Normal Map.
#include "ImageGraph/ToneNodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "NodeSupport.h"

using namespace imagegraph::nodes;

namespace {

// Channel numbers run 0 = A, 1 = R, 2 = G, and anything else falls to B. Bins uses the same
// numbering, and the loops that build one table per histogram channel rely on the two agreeing: a
// change in one switch alone would shape a channel by another channel's samples.
uint8_t* Table(IFLUT8& lut, int channel) {
  switch (channel) {
    case 0: return lut.tableA;
    case 1: return lut.tableR;
    case 2: return lut.tableG;
    default: return lut.tableB;
  }
}

// Must keep the channel order of Table, since callers pass the same index to both.
uint64_t* Bins(IFHistogram8& histogram, int channel) {
  switch (channel) {
    case 0: return histogram.binsA;
    case 1: return histogram.binsR;
    case 2: return histogram.binsG;
    default: return histogram.binsB;
  }
}

}  // namespace

// --- Amplifier ---------------------------------------------------------------------------

PictureProcessAmplifier::PictureProcessAmplifier() {
  // The pins have to exist before SetInputInterface below can connect the node's own gain to pin
  // 1.
  SetPins(*this, {{DataType::Image, nullptr, L"image"}, {DataType::Double, nullptr, L"gain (par 0)"}},
          {{DataType::Image, &m_ImageOut, L"image"}, {DataType::Double, &m_GainOut, L"gain (par 0)"}});
  m_ParameterCount = 1;
  // A gain of 1.0 is the value for which Proceed leaves the pixels alone, so an unconfigured node
  // changes nothing.
  m_Gain.value = 1.0;
  SetInputInterface(1, {DataType::Double, &m_Gain, nullptr});
}

// The call belongs in this destructor and not in a base one: once the derived part is destroyed,
// virtual calls no longer reach this class's Proceed.
PictureProcessAmplifier::~PictureProcessAmplifier() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessAmplifier::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  m_GainOut.Copy(m_Inputs[1].data);
  return 0;
}

// The parameter must pass both tests, so lowering the parameter count hides it even at index 0.
uint32_t PictureProcessAmplifier::GetParameterType(uint32_t index) {
  return index == 0 && index < GetParameterCnt() ? DataType::Double : DataType::None;
}

// Stores the value first and then points pin 1 at the member, so the parameter and the gain input
// share one object. A value that Copy refuses leaves the pin connection as it was.
uint64_t PictureProcessAmplifier::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index != 0) return ProcessResultBadIndex;
  if (!m_Gain.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(1, {kind, &m_Gain, nullptr});
  return 0;
}

IFStruct PictureProcessAmplifier::GetParameter(uint32_t index) {
  return {GetParameterType(index), index == 0 ? &m_Gain : nullptr, nullptr};
}

// Scales the pixels in place: rows are read from and written back to the same image object.
// Running it twice on one image therefore applies the gain twice, for example 2 and then another 2
// for a factor of 4, as far as the pixel format can hold the result.
uint64_t PictureProcessAmplifier::Proceed() {
  ++m_Busy;
  RouteInputs();
  const double gain = InputDouble(*this, 1, m_Gain.value);
  // Keeps the gain that was really used, so GetParameter reports the value of the latest run even
  // when it came in through the pin.
  m_Gain.value = gain;
  RasterImage* image = InputImage(*this, 0);
  // The order of the tests decides the status: disabled comes before a neutral gain, and both come
  // before the image test. With another gain and no image, none of the branches runs and the
  // earlier status and progress stay.
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
  } else if (gain == 1.0) {
    m_Status = L"nothing to do";
    m_Progress = 1000;
  } else if (image) {
    m_Status = L"calculating";
    m_Progress = 0;
    const uint32_t width = image->GetWidth(), height = image->GetHeight();
    // Line access takes an inclusive last column, so a width of 640 gives 639. A width of 0 would
    // give -1, which the size test below keeps out of the loops.
    const int32_t last = static_cast<int32_t>(width) - 1;
    if (width && height) {
      if (image->IsColored()) {
        // Rows are held as floating point so that the multiplication itself neither rounds nor
        // wraps at a byte boundary. Alpha is scaled together with the colours.
        std::vector<pixel_argbfp64> row(width);
        // Abort is looked at between rows, so a stopped run leaves the upper rows scaled and the
        // lower ones unchanged.
        for (uint32_t y = 0; y < height && !m_Abort; ++y) {
          image->GetHLine(row.data(), 0, last, static_cast<int32_t>(y));
          for (pixel_argbfp64& p : row) {
            p.a *= gain;
            p.r *= gain;
            p.g *= gain;
            p.b *= gain;
          }
          image->SetHLine(row.data(), 0, last, static_cast<int32_t>(y));
          // Progress counts in thousandths: after the first of 4 rows it is 250. The 64-bit factor
          // keeps the product from overflowing on very tall images.
          m_Progress = static_cast<uint32_t>((y + 1) * 1000ull / height);
        }
      } else {
        std::vector<double> row(width);
        for (uint32_t y = 0; y < height && !m_Abort; ++y) {
          image->GetHLine(row.data(), 0, last, static_cast<int32_t>(y));
          for (double& v : row) v *= gain;
          image->SetHLine(row.data(), 0, last, static_cast<int32_t>(y));
          m_Progress = static_cast<uint32_t>((y + 1) * 1000ull / height);
        }
      }
    }
    m_Status = L"successful";
    m_Progress = 1000;
  }
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessAmplifier::GetName() { return L"Amplifier"; }
uint32_t PictureProcessAmplifier::GetID() { return 0x00020001u; }

// --- Automated Gain Control --------------------------------------------------------------

PictureProcessAGC::PictureProcessAGC() {
  SetPins(*this, {{DataType::Histogram8, nullptr, L"histogram"}, {DataType::Double, nullptr, L"saturation"}},
          {{DataType::LUT8, &m_Lut, L"optimized LUT"}, {DataType::Double, &m_SaturationOut, L"saturation"}});
  m_ParameterCount = 1;
  // This is a percentage. 0.390625 % is exactly 1/256, so a channel with 25600 samples may lose
  // 100 at either end.
  m_Saturation.value = 0.390625;
  SetInputInterface(1, {DataType::Double, &m_Saturation, nullptr});
}

PictureProcessAGC::~PictureProcessAGC() { ExitAsyncProceedLoop(false, true); }

// Passes on the saturation value alone. The table output needs no routing, as its pin refers to
// m_Lut from the constructor on.
uint64_t PictureProcessAGC::RouteInputs() {
  m_SaturationOut.Copy(m_Inputs[1].data);
  return 0;
}

uint32_t PictureProcessAGC::GetParameterType(uint32_t index) {
  return index == 0 && index < GetParameterCnt() ? DataType::Double : DataType::None;
}

uint64_t PictureProcessAGC::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index != 0) return ProcessResultBadIndex;
  if (!m_Saturation.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(1, {kind, &m_Saturation, nullptr});
  return 0;
}

IFStruct PictureProcessAGC::GetParameter(uint32_t index) {
  return {GetParameterType(index), index == 0 ? &m_Saturation : nullptr, nullptr};
}

uint64_t PictureProcessAGC::Proceed() {
  ++m_Busy;
  RouteInputs();
  m_Status = L"busy";
  m_Progress = 0;
  // Resetting before the enabled test means that a disabled node, or one without a histogram,
  // presents the reset table and not the result of an earlier run.
  m_Lut.Reset();
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  const double saturation = InputDouble(*this, 1, m_Saturation.value);
  m_Saturation.value = saturation;
  IFHistogram8* histogram = InputValue<IFHistogram8>(*this, 0);
  if (!histogram) {
    m_Status = L"nothing to do";
  } else {
    // The four channels are stretched independently, so their end points can differ and the colour
    // balance may shift.
    for (int c = 0; c < 4; ++c) CreateLUT(Table(m_Lut, c), Bins(*histogram, c), saturation);
    m_Progress = 1000;
    m_Status = L"successful";
  }
  --m_Busy;
  return 0;
}

// Finds a dark end i and a bright end j by adding up bins from both sides until the clip count is
// reached, then maps the ends to 0 and 255 with a ramp between them. An empty histogram gives a
// clip count of 0, so i stays 0 and j stays 255.
void PictureProcessAGC::CreateLUT(uint8_t* table, uint64_t* bins, double saturation) {
  if (!table || !bins) return;
  uint64_t total = 0;
  for (int k = 0; k < 256; ++k) total += bins[k];
  // The clip count, kept within 0 .. total (a negative, NaN or huge percentage has no count).
  const double wanted = saturation / 100.0 * static_cast<double>(total);
  // Starting from 0 covers NaN and negative percentages, because both comparisons below fail for
  // them. The upper limit is tested first so that an oversized value is not cast to an integer,
  // which would be undefined.
  uint64_t clip = 0;
  if (wanted >= static_cast<double>(total)) clip = total;
  else if (wanted > 0) clip = static_cast<uint64_t>(wanted);
  // i becomes the first level at which the running sum reaches the clip count. With bins[0] = 40,
  // bins[1] = 70 and a clip of 100, the sum goes from 40 to 110 and i ends at 1.
  int i = 0;
  uint64_t sum = bins[0];
  while (sum < clip && i < 255) sum += bins[++i];
  // The same search from the bright side, with its own sum, so the clip count applies to both ends
  // separately.
  int j = 255;
  sum = bins[255];
  while (sum < clip && j > 0) sum += bins[--j];
  // The ends meet or cross when one level holds nearly all samples or the percentage is large. The
  // table then keeps its reset content, and the division by j - i below is not reached with zero.
  if (i >= j) return;
  for (int k = 0; k <= i; ++k) table[k] = 0;
  for (int k = j; k < 256; ++k) table[k] = 255;
  for (int k = i + 1; k < j; ++k) table[k] = static_cast<uint8_t>(255 * (k - i - 1) / (j - i));
}

const wchar_t* PictureProcessAGC::GetName() { return L"Automated Gain Control"; }
uint32_t PictureProcessAGC::GetID() { return 0x00020002u; }

// --- Histogram Equalizer -----------------------------------------------------------------

PictureProcessEqualizer::PictureProcessEqualizer() {
  SetPins(*this, {{DataType::Histogram8, nullptr, L"histogram"}}, {{DataType::LUT8, &m_Lut, L"equalized LUT"}});
}

PictureProcessEqualizer::~PictureProcessEqualizer() { ExitAsyncProceedLoop(false, true); }

// Rebuilds the table when a histogram is present. Without one, m_Lut is not reset, so the table
// from an earlier run remains at the output.
uint64_t PictureProcessEqualizer::Proceed() {
  ++m_Busy;
  RouteInputs();
  IFHistogram8* histogram = InputValue<IFHistogram8>(*this, 0);
  if (histogram) {
    m_Status = L"busy";
    m_Lut.Reset();
    m_Progress = 0;
    for (int c = 0; c < 4; ++c) CreateLUT(Table(m_Lut, c), Bins(*histogram, c));
    m_Status = L"successful";
  } else {
    m_Status = L"nothing to do";
  }
  --m_Busy;
  return 0;
}

// Maps each level to its share of the cumulative sample count. Level 0 is left out of the count
// and fixed at 0, so a large black background does not lift the other levels. With one sample at
// level 1 and three at level 2, table[1] is 63 (63.75 cut off) and table[2] and everything above
// is 255.
void PictureProcessEqualizer::CreateLUT(uint8_t* table, uint64_t* bins) {
  if (!table || !bins) return;
  uint64_t total = 0;
  for (int k = 1; k < 256; ++k) total += bins[k];
  table[0] = 0;
  if (total == 0) {
    // No sample above black: every entry 0 (the ratio below would be 0 / 0).
    for (int k = 1; k < 256; ++k) table[k] = 0;
    return;
  }
  uint64_t cumulative = 0;
  for (int k = 1; k < 256; ++k) {
    cumulative += bins[k];
    const double v = static_cast<double>(cumulative) / static_cast<double>(total) * 255.0;
    // The cast cuts off the fraction. The minimum keeps the value inside the byte range before the
    // cast.
    table[k] = static_cast<uint8_t>(std::min(255.0, v));
  }
}

const wchar_t* PictureProcessEqualizer::GetName() { return L"Histogram Equalizer"; }
uint32_t PictureProcessEqualizer::GetID() { return 0x00020006u; }

// --- LookUp ------------------------------------------------------------------------------

namespace {

// One worker's view of a LookUp run: its own image object over the input's pixels, or the
// stored bytes themselves when they can be mapped directly (8-bit channels, no orientation
// flag): then a line is copied as it is stored and each byte goes through its channel's table.
class LookUpJob : public LineWorkerJob {
 public:
  // Image and table are held by reference, so both must outlive the job.
  LookUpJob(RasterImage& image, const IFLUT8& lut, bool grey, uint8_t* direct, uint32_t pixelBytes)
      : m_Image(image), m_Lut(lut), m_Grey(grey), m_Last(static_cast<int32_t>(image.GetWidth()) - 1),
        m_Direct(direct), m_PixelBytes(pixelBytes) {
    // A grey pixel has one byte but the table has three colour channels, so their results are
    // blended once in advance. The weights add up to 1: entries 80, 200 and 40 for R, G and B give
    // 30 + 100 + 5 = 135. Three equal tables give back the same curve.
    for (int i = 0; i < 256; ++i)
      m_GreyTable[i] = Clamp8(0.375 * lut.tableR[i] + 0.5 * lut.tableG[i] + 0.125 * lut.tableB[i]);
    if (m_Direct) {
      int channels[4];
      ByteChannels(image, channels);
      // Same A, R, G, B order as in Table. channels[b] selects the table for the byte stored at
      // position b of a pixel, which lets Map work without knowing the channel layout.
      const uint8_t* tables[4] = {lut.tableA, lut.tableR, lut.tableG, lut.tableB};
      for (uint32_t b = 0; b < pixelBytes; ++b) m_Tables[b] = pixelBytes == 1 ? m_GreyTable : tables[channels[b]];
    }
  }
  // The buffer's format depends on the mode: stored bytes, one grey byte per pixel, or
  // pixel_argb8. ProcessLine and WriteLine must take the same branch, and Proceed must size the
  // pool's buffers to match.
  void ReadLine(uint32_t line, void* buffer) override {
    if (m_Direct) std::memcpy(buffer, Row(line), RowBytes());
    else if (m_Grey) m_Image.GetHLine(static_cast<uint8_t*>(buffer), 0, m_Last, static_cast<int32_t>(line));
    else m_Image.GetHLine(static_cast<pixel_argb8*>(buffer), 0, m_Last, static_cast<int32_t>(line));
  }
  // Works on the buffer alone and ignores the line number, so it touches no pixels of the shared
  // image.
  void ProcessLine(uint32_t, void* buffer) override {
    const uint32_t n = static_cast<uint32_t>(m_Last + 1);
    if (m_Direct) {
      auto* p = static_cast<uint8_t*>(buffer);
      // The byte count is turned into a template argument here, giving the inner loop a fixed
      // length. Sizes other than 1 and 3 are handled as 4.
      switch (m_PixelBytes) {
        case 1: Map<1>(p, n); break;
        case 3: Map<3>(p, n); break;
        default: Map<4>(p, n); break;
      }
      return;
    }
    if (m_Grey) {
      auto* p = static_cast<uint8_t*>(buffer);
      for (uint32_t x = 0; x < n; ++x) p[x] = m_GreyTable[p[x]];
      return;
    }
    auto* p = static_cast<pixel_argb8*>(buffer);
    for (uint32_t x = 0; x < n; ++x) {
      p[x].a = m_Lut.tableA[p[x].a];
      p[x].r = m_Lut.tableR[p[x].r];
      p[x].g = m_Lut.tableG[p[x].g];
      p[x].b = m_Lut.tableB[p[x].b];
    }
  }
  void WriteLine(uint32_t line, void* buffer) override {
    if (m_Direct) std::memcpy(Row(line), buffer, RowBytes());
    else if (m_Grey) m_Image.SetHLine(static_cast<uint8_t*>(buffer), 0, m_Last, static_cast<int32_t>(line));
    else m_Image.SetHLine(static_cast<pixel_argb8*>(buffer), 0, m_Last, static_cast<int32_t>(line));
  }

 private:
  // Widened to size_t before multiplying, so that the offsets computed in Row do not overflow 32
  // bits on large images.
  size_t RowBytes() const { return size_t(m_Last + 1) * m_PixelBytes; }
  // Assumes that lines follow each other without padding, starting at m_Direct.
  uint8_t* Row(uint32_t line) const { return m_Direct + RowBytes() * line; }
  template <uint32_t B>
  void Map(uint8_t* p, uint32_t n) const {
    for (uint32_t x = 0; x < n; ++x, p += B)
      for (uint32_t b = 0; b < B; ++b) p[b] = m_Tables[b][p[b]];
  }

  RasterImage& m_Image;
  const IFLUT8& m_Lut;
  bool m_Grey;
  int32_t m_Last;
  // Null selects the path through GetHLine and SetHLine.
  uint8_t* m_Direct;
  uint32_t m_PixelBytes;
  // For one-byte pixels the entry points into this object's own m_GreyTable. A copied job would
  // still point into the original, so the job must not be copied.
  const uint8_t* m_Tables[4] = {};
  uint8_t m_GreyTable[256];
};

}  // namespace

PictureProcessLookUp::PictureProcessLookUp() : m_Direct(nullptr), m_PixelBytes(0) {
  SetPins(*this, {{DataType::Image, nullptr, L"image"}, {DataType::LUT8, nullptr, L"LUT 8"}},
          {{DataType::Image, &m_ImageOut, L"image"}});
}

// The asynchronous loop is ended first, since a Proceed still running could start workers while
// they are being removed here.
PictureProcessLookUp::~PictureProcessLookUp() {
  ExitAsyncProceedLoop(false, true);
  KillWorkers(false);
  DeleteWorkers();
}

uint64_t PictureProcessLookUp::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

// Prepares the shared state (direct pixel pointer, buffer pool, line synchronisation), lets the
// workers run the image through it, and frees it again. The state is set up before RunWorkers
// because Worker reads it without further checks.
uint64_t PictureProcessLookUp::Proceed() {
  ++m_Busy;
  m_Status = L"busy";
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  IFLUT8* lut = InputValue<IFLUT8>(*this, 1);
  if (!image || !image->GetWidth() || !image->GetHeight() || !lut) {
    m_Status = L"fatal error";
  } else if (!IsEnabled()) {
    m_Status = L"disabled";
  } else {
    // Set once per run and shared by the workers, which hand both values to their jobs. A null
    // result means that lines are converted by the image object.
    m_Direct = DirectPixels(*image, m_PixelBytes);
    // Bytes one buffer must hold, matching the modes of LookUpJob. At 1000 pixels wide that is
    // 3000 for direct three-byte pixels, 1000 for 8-bit grey and 4000 for converted colour.
    const uint64_t lineSize =
        (m_Direct ? m_PixelBytes : image->GetColordepth() == 8 ? 1ull : 4ull) * uint64_t{image->GetWidth()};
    const uint32_t workers = Workers(*this);
    const uint32_t buffers = PoolBuffers(static_cast<uint32_t>(lineSize), workers, image->GetHeight());
    // The size test stands first so that a line length beyond 32 bits is rejected before the
    // narrowed value reaches the pool.
    if (lineSize > 0xFFFFFFFFull || !m_Pool.Init(static_cast<uint32_t>(lineSize), buffers) ||
        !m_Sync.Init(image->GetHeight(), buffers, image->m_Pixels.IsSwapped(), 1)) {
      m_Status = L"fatal error";
    } else {
      RunWorkers(workers);
      // The pool and the line synchronisation are in use until the workers have ended, so waiting
      // has to come before the cleanup below.
      WaitOnWorkers();
      DeleteWorkers();
      // Nothing done without an abort means every worker failed.
      m_Status = m_Sync.Finished() || m_Abort ? L"successful" : L"fatal error";
    }
    // Reached after a failed Init as well, so a pool that was set up before m_Sync failed is
    // released too.
    m_Sync.MemBlockDesc::Delete();
    m_Pool.Delete();
  }
  --m_Busy;
  return 0;
}

// Runs once per worker. Each one makes its own image object through PointerDuplicate, so line
// access does not go through an object shared with the others, while the results land in the
// common pixels.
uint64_t PictureProcessLookUp::Worker(PictureWorker* worker) {
  worker->m_State = PictureWorker::Working;
  RasterImage* source = InputImage(*this, 0);
  IFLUT8* lut = InputValue<IFLUT8>(*this, 1);
  RasterImage* own = new_RasterImage();
  if (!own || !source || !lut || source->PointerDuplicate(own) != 0) {
    delete_RasterImage(own);
    worker->m_State = PictureWorker::Failed;
    return 0;
  }
  bool ok;
  {
    // The extra block ends the job's life before own is deleted, as the job keeps a reference to
    // it. The grey flag uses the same depth test as the line size in Proceed.
    LookUpJob job(*own, *lut, own->GetColordepth() == 8, m_Direct, m_PixelBytes);
    ok = RunLineWorker(*worker, m_Sync, m_Pool, job, true, 0);
  }
  delete_RasterImage(own);
  worker->m_State = ok ? PictureWorker::Done : PictureWorker::Failed;
  return 0;
}

const wchar_t* PictureProcessLookUp::GetName() { return L"LookUp"; }
uint32_t PictureProcessLookUp::GetID() { return 0x00020003u; }

// --- Saturation --------------------------------------------------------------------------

PictureProcessSaturation::PictureProcessSaturation() {
  SetPins(*this,
          {{DataType::Image, nullptr, L"image"},
           {DataType::Double, nullptr, L"saturation"},
           {DataType::Double, nullptr, L"sat. red"},
           {DataType::Double, nullptr, L"sat. green"},
           {DataType::Double, nullptr, L"sat. blue"}},
          {{DataType::Image, &m_ImageOut, L"image"},
           {DataType::Double, &m_Out[0], L"saturation"},
           {DataType::Double, &m_Out[1], L"sat. red"},
           {DataType::Double, &m_Out[2], L"sat. green"},
           {DataType::Double, &m_Out[3], L"sat. blue"}});
  m_ParameterCount = 4;
  // Parameter i sits on pin i + 1, because pin 0 is the image. RouteInputs, SetParameter and
  // Proceed use the same offset.
  for (uint32_t i = 0; i < 4; ++i) {
    m_Parameter[i].value = 1.0;
    SetInputInterface(i + 1, {DataType::Double, &m_Parameter[i], nullptr});
  }
}

PictureProcessSaturation::~PictureProcessSaturation() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessSaturation::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  for (uint32_t i = 0; i < 4; ++i) m_Out[i].Copy(m_Inputs[i + 1].data);
  return 0;
}

uint32_t PictureProcessSaturation::GetParameterType(uint32_t index) {
  return index < 4 && index < GetParameterCnt() ? DataType::Double : DataType::None;
}

uint64_t PictureProcessSaturation::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 4) return ProcessResultBadIndex;
  if (!m_Parameter[index].Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, {kind, &m_Parameter[index], nullptr});
  return 0;
}

IFStruct PictureProcessSaturation::GetParameter(uint32_t index) {
  return {GetParameterType(index), index < 4 ? &m_Parameter[index] : nullptr, nullptr};
}

// Has several early returns, and each must lower m_Busy again, otherwise the node would keep
// counting as busy.
uint64_t PictureProcessSaturation::Proceed() {
  ++m_Busy;
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  double f[4];
  for (uint32_t i = 0; i < 4; ++i) f[i] = InputDouble(*this, i + 1, 1.0);
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  if (!image) {
    m_Status = L"nothing to do";
    --m_Busy;
    return 0;
  }
  // Placed after the early returns, so the stored parameters follow the inputs when the node is
  // enabled and has an image.
  for (uint32_t i = 0; i < 4; ++i) m_Parameter[i].value = f[i];
  // The overall factor multiplies the channel factors: an overall 0.5 with red 2 gives kr = 1,
  // which leaves red's distance from grey as it is.
  const double s = f[0], kr = s * f[1], kg = s * f[2], kb = s * f[3];
  if (s == 1.0 && kr == 1.0 && kg == 1.0 && kb == 1.0) {
    m_Status = L"nothing to do";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  // Grey pixels have no distance from their own grey value, so there is nothing to scale.
  if (!image->IsColored()) {
    m_Progress = 1000;
  } else {
    m_Status = L"calculating";
    const uint32_t width = image->GetWidth(), height = image->GetHeight();
    const int32_t last = static_cast<int32_t>(width) - 1;
    std::vector<pixel_argbfp64> row(width);
    std::vector<double> grey(width);
    for (uint32_t y = 0; y < height && !m_Abort; ++y) {
      image->GetHLine(row.data(), 0, last, static_cast<int32_t>(y));
      // The same line is read a second time as grey values, before SetHLine changes it. Both
      // buffers thus describe the original pixels.
      image->GetHLine(grey.data(), 0, last, static_cast<int32_t>(y));
      for (uint32_t x = 0; x < width; ++x) {
        pixel_argbfp64& p = row[x];
        const double Y = grey[x];
        // Moves each channel along the line from the grey value Y through its old value. With Y =
        // 60 and red 100, a factor of 2 gives 140, 1 gives 100 and 0 gives 60.
        const double r = Y + kr * (p.r - Y), g = Y + kg * (p.g - Y), b = Y + kb * (p.b - Y);
        // A black pixel keeps its brightness (the ratio would be 0 / 0).
        const double k = Y != 0.0 ? (0.375 * r + 0.5 * g + 0.125 * b) / Y : 1.0;
        p.r = r * k;
        p.g = g * k;
        p.b = b * k;
      }
      image->SetHLine(row.data(), 0, last, static_cast<int32_t>(y));
      m_Progress = static_cast<uint32_t>((y + 1) * 1000ull / height);
    }
  }
  m_Status = L"successful";
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessSaturation::GetName() { return L"Saturation"; }
const wchar_t* PictureProcessSaturation::GetVersion() { return L"2.00.00.00"; }
uint32_t PictureProcessSaturation::GetID() { return 0x00020004u; }

// --- Tresholding 8 -----------------------------------------------------------------------

PictureProcessTreshold::PictureProcessTreshold() {
  SetPins(*this, {{DataType::Byte, nullptr, L"low treshold"}, {DataType::Byte, nullptr, L"high treshold"}},
          {{DataType::LUT8, &m_Lut, L"generated LUT"}});
  m_ParameterCount = 2;
  // Together with a high value of 255 this yields an identity table, so the node has no effect
  // until a limit is set.
  m_Low.value = 0;
  m_High.value = 255;
  SetInputInterface(0, {DataType::Byte, &m_Low, nullptr});
  SetInputInterface(1, {DataType::Byte, &m_High, nullptr});
}

PictureProcessTreshold::~PictureProcessTreshold() { ExitAsyncProceedLoop(false, true); }

uint32_t PictureProcessTreshold::GetParameterType(uint32_t index) {
  return index < 2 && index < GetParameterCnt() ? DataType::Byte : DataType::None;
}

uint64_t PictureProcessTreshold::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 2) return ProcessResultBadIndex;
  IFByte& member = index == 0 ? m_Low : m_High;
  if (!member.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index, {kind, &member, nullptr});
  return 0;
}

IFStruct PictureProcessTreshold::GetParameter(uint32_t index) {
  // An index above 1 gives a null member, paired with the type None.
  IFData* member = index == 0 ? &m_Low : index == 1 ? &m_High : nullptr;
  return {GetParameterType(index), member, nullptr};
}

// Sorts the limits first, so their order does not matter. Levels up to the lower one become 0,
// levels from the upper one on become 255, and those between keep their value: with 50 and 200, 50
// gives 0, 51 stays 51 and 200 gives 255. When both are 100, the first test wins at 100 and 101 is
// already 255.
void PictureProcessTreshold::CreateLUT(uint8_t* table, uint8_t low, uint8_t high) {
  const int lo = std::min(low, high), hi = std::max(low, high);
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i <= lo ? 0 : i >= hi ? 255 : i);
}

uint64_t PictureProcessTreshold::Proceed() {
  ++m_Busy;
  RouteInputs();
  IFByte* low = InputValue<IFByte>(*this, 0);
  IFByte* high = InputValue<IFByte>(*this, 1);
  // A missing limit ends the run with the table and status untouched.
  if (!low || !high) {
    --m_Busy;
    return 0;
  }
  const uint8_t lo = low->value, hi = high->value;
  m_Low.value = lo;
  m_Lut.Reset();
  m_Progress = 0;
  // The three colour channels share one curve. Alpha is not written and keeps what Reset put
  // there.
  CreateLUT(m_Lut.tableR, lo, hi);
  CreateLUT(m_Lut.tableG, lo, hi);
  CreateLUT(m_Lut.tableB, lo, hi);
  m_Status = L"successful";
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessTreshold::GetName() { return L"Tresholding 8"; }
uint32_t PictureProcessTreshold::GetID() { return 0x00020005u; }

// --- Normal Map --------------------------------------------------------------------------

PictureProcessNormalMap::PictureProcessNormalMap() {
  // The output refers to the member image, so its pixels belong to the node and are valid no
  // longer than the node itself.
  m_NormalOut.image = &m_Normal;
  SetPins(*this, {{DataType::Image, nullptr, L"Image"}},
          {{DataType::Image, &m_ImageOut, L"Image"}, {DataType::Image, &m_NormalOut, L"Normal Map"}});
}

PictureProcessNormalMap::~PictureProcessNormalMap() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessNormalMap::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  return 0;
}

void PictureProcessNormalMap::Reset() {
  m_Normal.Empty();
  PictureProcess::Reset();
}

// Works in two passes, because the scale depends on the largest gradient in the whole image: the
// first pass finds it, the second computes the gradients again and writes the normals. Recomputing
// costs time but needs buffers for a few rows instead of the full image. The input image is read
// and not changed.
uint64_t PictureProcessNormalMap::Proceed() {
  ++m_Busy;
  m_Status = L"busy";
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  if (!image) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  if (!IsEnabled()) {
    m_Status = L"disabled";
    --m_Busy;
    return 0;
  }
  const uint32_t width = image->GetWidth(), height = image->GetHeight();
  // Created again on every enabled run, so the map follows a change in the input's size.
  if (m_Normal.Create(width, height, Colormodel::RGB8) != 0) {
    m_Status = L"fatal error";
    --m_Busy;
    return 0;
  }
  if (width && height) {
    // c is 1 / sqrt(2), the weight of the diagonal neighbours, and w is 1 / (1 + 2c). The weights
    // thus add up to 1: a step from 0 to 255 across all three rows gives a gradient of 255.
    constexpr double c = 0.7071067811865476, w = 0.41421356237309503;
    const int32_t last = static_cast<int32_t>(width) - 1;
    std::vector<uint8_t> rows[3] = {std::vector<uint8_t>(width), std::vector<uint8_t>(width),
                                    std::vector<uint8_t>(width)};
    std::vector<double> D(width), E(width);
    std::vector<pixel_argb8> out(width);
    // The gradients of row y from rows y - 1, y and y + 1 (clamped to the image).
    auto gradients = [&](uint32_t y) {
      const auto read = [&](std::vector<uint8_t>& row, int64_t r) {
        // Needs a height of at least 1, which the size test above ensures. The signed 64-bit row
        // lets y - 1 be -1 for the first row, which is clamped to 0.
        r = std::clamp<int64_t>(r, 0, height - 1);
        image->GetHLine(row.data(), 0, last, static_cast<int32_t>(r));
      };
      read(rows[0], int64_t{y} - 1);
      read(rows[1], y);
      read(rows[2], int64_t{y} + 1);
      const uint8_t *U = rows[0].data(), *C = rows[1].data(), *L = rows[2].data();
      for (uint32_t x = 0; x < width; ++x) {
        // At the borders the missing neighbour is replaced by the pixel itself. In an image one
        // pixel wide, l and r are both 0 and D is 0.
        const uint32_t l = x ? x - 1 : 0, r = x + 1 < width ? x + 1 : width - 1;
        // Right column minus left column, lower row minus upper row (differences first, so
        // that equal steps give equal gradients).
        D[x] = w * ((C[r] - C[l]) + c * (U[r] - U[l]) + c * (L[r] - L[l]));
        E[x] = w * ((L[x] - U[x]) + c * (L[r] - U[r]) + c * (L[l] - U[l]));
      }
    };
    // One maximum serves both directions, so the ratio of D to E, and with it the direction of the
    // slope, is kept.
    double g = 0;
    for (uint32_t y = 0; y < height && !m_Abort; ++y) {
      gradients(y);
      for (uint32_t x = 0; x < width; ++x) g = std::max({g, std::fabs(D[x]), std::fabs(E[x])});
      // The first pass fills progress up to 500 and the second continues from there to 1000.
      m_Progress = static_cast<uint32_t>((y + 1) * 500ull / height);
    }
    for (uint32_t y = 0; y < height && !m_Abort; ++y) {
      gradients(y);
      for (uint32_t x = 0; x < width; ++x) {
        // A flat image has no gradient: every normal points straight out.
        const double dx = g > 0 ? 127.0 * (D[x] / g) : 0.0, dy = g > 0 ? 127.0 * (E[x] / g) : 0.0;
        // Dividing by g limits dx and dy to -127 .. 127, so the stored bytes lie in 0 .. 254 and a
        // zero gradient is stored as 127. The byte casts therefore cannot wrap.
        out[x] = pixel_argb8{255, static_cast<uint8_t>(127 + std::lround(dy)),
                             static_cast<uint8_t>(127 + std::lround(dx)), 255};
      }
      m_Normal.SetHLine(out.data(), 0, last, static_cast<int32_t>(y));
      m_Progress = static_cast<uint32_t>(500 + (y + 1) * 500ull / height);
    }
  }
  m_Status = L"successful";
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessNormalMap::GetName() { return L"Normal Map"; }
uint32_t PictureProcessNormalMap::GetID() { return 0x0002000Au; }

// --- Factories ---------------------------------------------------------------------------

PictureProcess* new_PictureProcessAmplifier() { return new (std::nothrow) PictureProcessAmplifier; }
// The nothrow form returns null when the node's own memory cannot be allocated. An exception
// thrown inside the constructor would still reach the caller, who owns the returned node.
PictureProcess* new_PictureProcessAGC() { return new (std::nothrow) PictureProcessAGC; }
PictureProcess* new_PictureProcessEqualizer() { return new (std::nothrow) PictureProcessEqualizer; }
PictureProcess* new_PictureProcessLookUp() { return new (std::nothrow) PictureProcessLookUp; }
PictureProcess* new_PictureProcessSaturation() { return new (std::nothrow) PictureProcessSaturation; }
PictureProcess* new_PictureProcessTreshold() { return new (std::nothrow) PictureProcessTreshold; }
PictureProcess* new_PictureProcessNormalMap() { return new (std::nothrow) PictureProcessNormalMap; }
