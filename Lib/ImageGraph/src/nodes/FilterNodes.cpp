// Low-pass filter nodes: the kernel family (Box, Tent, Gaussian, Lanczos) and the median.
#include "ImageGraph/FilterNodes.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "NodeSupport.h"
#include "Platform/Event.h"

using namespace imagegraph::nodes;

// --- Kernel nodes ------------------------------------------------------------------------

PictureProcessLowPass::PictureProcessLowPass() : m_Kernel(3) {
  SetPins(*this,
          {{DataType::Image, nullptr, L"image"}, {DataType::Double, nullptr, L"h-factor"},
           {DataType::Double, nullptr, L"v-factor"}},
          {{DataType::Image, &m_ImageOut, L"image"}, {DataType::Double, &m_HFactorOut, L"h-factor"},
           {DataType::Double, &m_VFactorOut, L"v-factor"}});
  m_ParameterCount = 2;
  m_HFactor.value = 1.0;
  m_VFactor.value = 1.0;
  // Pins 1 and 2 start out on the node's own factors, so Proceed finds 1.0 there until another
  // source is set.
  if (m_HFactor.Copy(&m_HFactor)) SetInputInterface(1, {DataType::Double, &m_HFactor, nullptr});
  if (m_VFactor.Copy(&m_VFactor)) SetInputInterface(2, {DataType::Double, &m_VFactor, nullptr});
}

PictureProcessLowPass::~PictureProcessLowPass() { ExitAsyncProceedLoop(false, true); }

// Runs before Proceed checks anything, so the outputs are filled even on a run that ends as
// disabled or with nothing to do.
uint64_t PictureProcessLowPass::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  m_HFactorOut.Copy(m_Inputs[1].data);
  m_VFactorOut.Copy(m_Inputs[2].data);
  return 0;
}

// The fixed limit of 2 matters in the Lanczos node, whose count is 3: index 2 gets None here, and
// the override there answers for it.
uint32_t PictureProcessLowPass::GetParameterType(uint32_t index) {
  return index < 2 && index < GetParameterCnt() ? DataType::Double : DataType::None;
}

// Parameter i belongs to input pin i + 1, because pin 0 is the image: index 1 fills m_VFactor and
// sets pin 2. When the copy fails, the pin is left as it was.
uint64_t PictureProcessLowPass::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 2) return ProcessResultBadIndex;
  IFDouble& member = index == 0 ? m_HFactor : m_VFactor;
  if (!member.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, {kind, &member, nullptr});
  return 0;
}

IFStruct PictureProcessLowPass::GetParameter(uint32_t index) {
  IFData* member = index == 0 ? &m_HFactor : index == 1 ? &m_VFactor : nullptr;
  return {GetParameterType(index), member, nullptr};
}

// Proceed asks these two hooks for the kernel's extra argument and whether it can run at all; a
// kernel without such an argument keeps these defaults.
double PictureProcessLowPass::KernelParameter() { return 0.0; }
bool PictureProcessLowPass::KernelUsable() { return true; }

// Filters the picture on input 0 in place. m_Busy is raised at entry and has to be lowered on
// every return path, since GetProgress takes any count above zero as a running filter.
uint64_t PictureProcessLowPass::Proceed() {
  ++m_Busy;
  RouteInputs();
  m_Progress = 0;
  RasterImage* image = InputImage(*this, 0);
  if (!image) {
    m_Status = L"nothing to do";
    m_Progress = 0;
    --m_Busy;
    return 0;
  }
  double fx = InputDouble(*this, 1, 1.0), fy = InputDouble(*this, 2, 1.0);
  // The negated test also catches NaN, for which every comparison is false: 0.5 and NaN both
  // become 1.0.
  if (!(fx >= 1.0)) fx = 1.0;
  if (!(fy >= 1.0)) fy = 1.0;
  m_Status = L"busy";
  // A disabled node leaves the pixels alone; the outputs were already routed above.
  if (!IsEnabled()) {
    m_Status = L"disabled";
    --m_Busy;
    return 0;
  }
  if (!KernelUsable()) {
    m_Status = L"nothing to do";
    m_Progress = 0;
    --m_Busy;
    return 0;
  }
  image->LowPass(fx, fy, m_Kernel, KernelParameter());
  m_Status = L"successful";
  m_Progress = 1000;
  --m_Busy;
  return 0;
}

// Reports the image's own counter, as the work happens inside RasterImage::LowPass; m_Progress is
// not consulted. An idle node reports 0.
uint32_t PictureProcessLowPass::GetProgress() {
  if (m_Busy.load() == 0) return 0;
  RasterImage* image = InputImage(*this, 0);
  return image ? image->m_Progress.load() : 0;
}

const wchar_t* PictureProcessLowPass::GetName() { return L"LowPass"; }
uint32_t PictureProcessLowPass::GetID() { return 0x00030100u; }

// The base constructor has already run and set kernel 3, so this assignment has the last word. The
// sibling nodes below work the same way.
PictureProcessLowPassBox::PictureProcessLowPassBox() { m_Kernel = 1; }
const wchar_t* PictureProcessLowPassBox::GetName() { return L"LowPass (Box)"; }
uint32_t PictureProcessLowPassBox::GetID() { return 0x00030101u; }

PictureProcessLowPassTent::PictureProcessLowPassTent() { m_Kernel = 2; }
const wchar_t* PictureProcessLowPassTent::GetName() { return L"LowPass (Tent)"; }
uint32_t PictureProcessLowPassTent::GetID() { return 0x00030102u; }

PictureProcessLowPassGaussian::PictureProcessLowPassGaussian() { m_Kernel = 3; }
const wchar_t* PictureProcessLowPassGaussian::GetName() { return L"LowPass (Gaussian)"; }
uint32_t PictureProcessLowPassGaussian::GetID() { return 0x00030103u; }

// The count of 3 opens index 2 for the order in the overrides below. The default of 2.0 passes the
// test in KernelUsable.
PictureProcessLowPassLanczos::PictureProcessLowPassLanczos() {
  m_Kernel = 7;
  m_ParameterCount = 3;
  m_Order.value = 2.0;
}

uint32_t PictureProcessLowPassLanczos::GetParameterType(uint32_t index) {
  return index < 3 && index < GetParameterCnt() ? DataType::Double : DataType::None;
}

// The order has no input pin, so it is only stored; Proceed fetches it through KernelParameter.
// Should the count be below 3, index 2 falls through to the base, which rejects it.
uint64_t PictureProcessLowPassLanczos::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index == 2 && index < GetParameterCnt())
    return m_Order.Copy(static_cast<IFData*>(value)) ? 0 : ProcessResultBadType;
  return PictureProcessLowPass::SetParameter(index, kind, value);
}

IFStruct PictureProcessLowPassLanczos::GetParameter(uint32_t index) {
  if (index == 2) return {GetParameterType(2), &m_Order, nullptr};
  return PictureProcessLowPass::GetParameter(index);
}

double PictureProcessLowPassLanczos::KernelParameter() { return m_Order.value; }
// Strictly above 1: an order of 1.0 or NaN makes Proceed stop with "nothing to do" before the
// picture is touched.
bool PictureProcessLowPassLanczos::KernelUsable() { return m_Order.value > 1.0; }
const wchar_t* PictureProcessLowPassLanczos::GetName() { return L"LowPass (Lanczos)"; }
uint32_t PictureProcessLowPassLanczos::GetID() { return 0x00030105u; }

// --- Median ------------------------------------------------------------------------------

namespace {

// One median worker: the rows of its window, its output line and its hand-over events.
struct MedianJob {
  // Both events are reset by hand: the worker resets start, and Proceed resets done when it
  // collects the line.
  platform::Event start{true, false};
  platform::Event done{true, false};
  // Shared by all jobs and owned by Proceed, which joins the threads before it goes out of scope.
  platform::Event* quit = nullptr;
  uint8_t** window = nullptr;  // 2V + 1 row pointers, top row first
  uint32_t width = 0;
  std::vector<uint8_t> output;
  uint32_t h = 0;
  uint32_t v = 0;
  // Image row that output belongs to; it tells Proceed where to write the result.
  uint32_t line = 0;
  bool pending = false;  // a line handed out and not yet written back
  std::vector<uint8_t*> rows;  // the job's own copy of its window (the ring turns meanwhile)

  // Needs v to be set and the job to be idle. Only the row pointers are copied, not the pixels, so
  // the ring must not refill these rows while the worker reads them. The address is taken after
  // assign, which may move the storage.
  void SetWindow(uint8_t* const* first) {
    rows.assign(first, first + 2 * v + 1);
    window = rows.data();
  }
};

// The two edges mirror differently: column 0 is not repeated, the last column is. With width 10,
// -1 gives 1 and -2 gives 2, while 10 gives 9 and 11 gives 8.
inline uint32_t MirrorColumn(int64_t c, uint32_t width) {
  if (c < 0) c = -c;
  if (c >= width) c = 2 * int64_t{width} - 1 - c;
  return static_cast<uint32_t>(std::clamp<int64_t>(c, 0, width - 1));
}

// Median of every pixel of one line: a histogram of the window (256 fine and 16 coarse
// counts) slides along the line, one column out and one in per pixel; the result is the
// sample of rank floor(n / 2), as the sorted window gives it.
void MedianLine(MedianJob& job) {
  const uint32_t rows = 2 * job.v + 1;
  // Zero-based rank: h = 1 and v = 1 give 9 samples and rank 4, the fifth smallest.
  const uint32_t rank = (2 * job.h + 1) * rows / 2;
  uint32_t fine[256] = {};
  uint32_t coarse[16] = {};
  // Adds or removes one column of the window. A step of -1 wraps in unsigned arithmetic and so
  // lowers the count by one. Both tables must change together, because the search below relies on
  // each coarse count being the sum of its 16 fine ones.
  auto column = [&](uint32_t c, int step) {
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t s = job.window[r][c];
      fine[s] += step;
      coarse[s >> 4] += step;
    }
  };
  // Fills the window for x = 0; with h = 2 the columns taken are 2, 1, 0, 1, 2.
  for (int64_t dx = -int64_t{job.h}; dx <= int64_t{job.h}; ++dx) column(MirrorColumn(dx, job.width), 1);
  for (uint32_t x = 0; x < job.width; ++x) {
    if (x > 0) {
      // The column leaving is mirrored just as it was when it came in, so no count drops below
      // zero. With h = 2 and x = 1, column -2 (read as 2) goes and column 3 comes.
      column(MirrorColumn(int64_t{x} - 1 - job.h, job.width), -1);
      column(MirrorColumn(int64_t{x} + job.h, job.width), 1);
    }
    // Skips whole groups of 16 values until the next one would pass the rank. For 10 10 10 20 30
    // 40 50 60 70 (rank 4) group 0 holds 3 samples and group 1 holds 2, so the search stops at i =
    // 1 with sum 3.
    uint32_t sum = 0, i = 0;
    while (sum + coarse[i] <= rank) sum += coarse[i++];
    // Goes on inside that group with the sum kept: in the example 20 raises it to 4, and 30 would
    // pass the rank, so the result is 30. The loop ends because the window holds more samples than
    // the rank.
    uint32_t j = i * 16;
    while (sum + fine[j] <= rank) sum += fine[j++];
    job.output[x] = static_cast<uint8_t>(j);
  }
}

// Computes one line per start signal and leaves when the wait ends with anything other than start,
// which is how quit stops it.
void MedianLineWorker(MedianJob* job) {
  for (;;) {
    if (platform::WaitAny({&job->start, job->quit}) != 0) break;
    // Must come before done is set: Proceed may signal the next start as soon as it sees done, and
    // a later reset would wipe that signal out.
    job->start.Reset();
    MedianLine(*job);
    job->done.Set();
  }
  job->done.Set();
}

}  // namespace

// One-shot form of the search in MedianLine. An even count gives the upper of the two middle
// values: 1 2 3 4 has rank 2 and returns 3. Null or no bytes return 0.
uint8_t PictureProcessLowPassMedian::MedianOfBytes(const uint8_t* bytes, uint32_t n) {
  if (!bytes || n == 0) return 0;
  uint32_t fine[256] = {};
  uint32_t coarse[16] = {};
  for (uint32_t i = 0; i < n; ++i) {
    ++fine[bytes[i]];
    ++coarse[bytes[i] >> 4];
  }
  const uint32_t rank = n / 2;
  uint32_t sum = 0, i = 0;
  while (sum + coarse[i] <= rank) sum += coarse[i++];
  uint32_t j = i * 16;
  while (sum + fine[j] <= rank) sum += fine[j++];
  return static_cast<uint8_t>(j);
}

// Sorts the caller's array in place and returns the upper middle value: 4 1 3 2 becomes 1 2 3 4
// and gives 3.
int32_t PictureProcessLowPassMedian::median(int32_t* values, uint32_t count) {
  if (!values) return 0;
  if (count < 2) return values[0];
  // Bottom-up merge sort.
  std::vector<int32_t> scratch(count);
  int32_t* from = values;
  int32_t* to = scratch.data();
  // Merges runs of 1, 2, 4 and so on, swapping the two buffers after each pass. The 64-bit width
  // keeps the doubling from overflowing with large counts.
  for (uint64_t width = 1; width < count; width *= 2) {
    for (uint64_t lo = 0; lo < count; lo += 2 * width) {
      // Clamping handles a last run without a partner: with 5 values and width 1, the run at 4
      // gets mid = hi = 5 and is simply copied.
      const uint64_t mid = std::min<uint64_t>(lo + width, count), hi = std::min<uint64_t>(lo + 2 * width, count);
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo);
    }
    std::swap(from, to);
  }
  // After an odd number of passes the sorted data sits in scratch: 5 values take three passes and
  // need this copy, 4 take two and do not.
  if (from != values) std::copy(from, from + count, values);
  return values[count / 2];
}

PictureProcessLowPassMedian::PictureProcessLowPassMedian() {
  SetPins(*this,
          {{DataType::Image, nullptr, L"image"}, {DataType::DWord, nullptr, L"h-factor"},
           {DataType::DWord, nullptr, L"v-factor"}},
          {{DataType::Image, &m_ImageOut, L"image"}, {DataType::DWord, &m_HFactorOut, L"h-factor"},
           {DataType::DWord, &m_VFactorOut, L"v-factor"}});
  m_ParameterCount = 2;
  // Factors of 0 mean a window of one pixel, whose median is the pixel itself.
  m_HFactor.value = 0;
  m_VFactor.value = 0;
  if (m_HFactor.Copy(&m_HFactor)) SetInputInterface(1, {DataType::DWord, &m_HFactor, nullptr});
  if (m_VFactor.Copy(&m_VFactor)) SetInputInterface(2, {DataType::DWord, &m_VFactor, nullptr});
}

// The call comes while the node's members still exist, since they are destroyed only after this
// body.
PictureProcessLowPassMedian::~PictureProcessLowPassMedian() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessLowPassMedian::RouteInputs() {
  m_ImageOut.Copy(m_Inputs[0].data);
  m_HFactorOut.Copy(m_Inputs[1].data);
  m_VFactorOut.Copy(m_Inputs[2].data);
  return 0;
}

uint32_t PictureProcessLowPassMedian::GetParameterType(uint32_t index) {
  return index < 2 && index < GetParameterCnt() ? DataType::DWord : DataType::None;
}

uint64_t PictureProcessLowPassMedian::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 2) return ProcessResultBadIndex;
  IFDWord& member = index == 0 ? m_HFactor : m_VFactor;
  if (!member.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, {kind, &member, nullptr});
  return 0;
}

IFStruct PictureProcessLowPassMedian::GetParameter(uint32_t index) {
  IFData* member = index == 0 ? &m_HFactor : index == 1 ? &m_VFactor : nullptr;
  return {GetParameterType(index), member, nullptr};
}

// Filters the input picture in place with several workers. This thread alone reads and writes the
// image; the workers see only row buffers and their own output line. Results are written back in
// line order.
uint64_t PictureProcessLowPassMedian::Proceed() {
  ++m_Busy;
  RouteInputs();
  RasterImage* image = InputImage(*this, 0);
  if (!image) {
    m_Status = L"nothing to do";
    --m_Busy;
    return 0;
  }
  IFDWord* hIn = InputValue<IFDWord>(*this, 1);
  IFDWord* vIn = InputValue<IFDWord>(*this, 2);
  const uint32_t H = hIn ? hIn->value : 0, V = vIn ? vIn->value : 0;
  const uint32_t W = image->GetWidth(), Ht = image->GetHeight();
  // Compared in 64 bits: a window of 2^31 or more must not wrap into a small one.
  if (uint64_t{Ht} <= 2ull * V || uint64_t{W} <= 2ull * H) {
    m_Status = L"fatal error";
    m_Progress = 1000;
    --m_Busy;
    return 0;
  }
  m_Progress = 0;
  m_Status = L"busy";
  const uint16_t depth = image->GetColordepth();
  if (depth == 1 || depth == 8) {
    // More workers than lines would have nothing to do.
    const uint32_t N = std::min(Workers(*this), Ht);
    const int32_t last = static_cast<int32_t>(W) - 1;
    // N windows of 2V + 1 rows, each one row further down, span 2V + N rows: V = 2 and N = 4 need
    // 8.
    const uint32_t ringSize = 2 * V + N;
    std::vector<uint8_t> ringBytes(uint64_t{ringSize} * W);
    std::vector<uint8_t*> ring(ringSize);
    for (uint32_t j = 0; j < ringSize; ++j) ring[j] = ringBytes.data() + uint64_t{j} * W;
    // The bottom V rows as they were: rows below the image mirror them, and they may be
    // written back before the mirror is read; so every worker count sees the same rows.
    std::vector<uint8_t> bottom(uint64_t{V} * W);
    for (uint32_t i = 0; i < V; ++i) image->GetHLine(bottom.data() + uint64_t{i} * W, 0, last, static_cast<int32_t>(Ht - V + i));
    // Rows mirror the way columns do: with 10 rows and V = 2, row -1 reads row 1, row 10 reads row
    // 9 and row 11 reads row 8, the last two from the saved copy.
    auto readRow = [&](int64_t r, uint8_t* buffer) {
      if (r < 0) r = -r;
      if (r >= Ht) {
        const int64_t m = std::clamp<int64_t>(2 * int64_t{Ht} - 1 - r, Ht - V, Ht - 1);
        std::copy_n(bottom.data() + (m - (Ht - V)) * W, W, buffer);
        return;
      }
      image->GetHLine(buffer, 0, last, static_cast<int32_t>(r));
    };
    // Slot j gets row j - V. This has to happen before any write-back, as the mirrored top rows
    // are read from the image itself.
    for (uint32_t j = 0; j < ringSize; ++j) readRow(int64_t{j} - V, ring[j]);

    platform::Event quit(true, false);
    std::vector<std::unique_ptr<MedianJob>> jobs;
    std::vector<std::thread> threads;
    bool started = true;
    for (uint32_t k = 0; k < N && started; ++k) {
      auto job = std::make_unique<MedianJob>();
      job->quit = &quit;
      job->width = W;
      job->h = H;
      job->v = V;
      job->output.assign(W, 0);
      try {
        // The job is stored only once its thread runs, so jobs and threads stay the same length.
        // After a failure the workers already running are still told to quit and joined below.
        threads.emplace_back(MedianLineWorker, job.get());
        jobs.push_back(std::move(job));
      } catch (const std::system_error&) {
        started = false;
      }
    }
    if (started) {
      for (uint32_t k = 0; k < N; ++k) {
        jobs[k]->line = k;
        // Slot k holds row k - V, so the window is centred on line k. Line and window must be in
        // place before start is set, because the worker reads them at once.
        jobs[k]->SetWindow(&ring[k]);
        jobs[k]->pending = true;
        jobs[k]->start.Set();
      }
      auto writeBack = [&](MedianJob& job) {
        job.done.Wait();
        job.done.Reset();
        image->SetHLine(job.output.data(), 0, last, static_cast<int32_t>(job.line));
        job.pending = false;
      };
      // An abort only stops new lines from being handed out; those in progress are still collected
      // after the loop.
      for (uint32_t line = N; line < Ht && !m_Abort; ++line) {
        m_Progress = static_cast<uint32_t>(uint64_t{line} * 1000 / Ht);
        // This job holds line - N, the oldest one out, so write-backs run from top to bottom.
        MedianJob& job = *jobs[line % N];
        writeBack(job);
        std::rotate(ring.begin(), ring.begin() + 1, ring.end());
        readRow(int64_t{line} + V, ring[ringSize - 1]);
        job.SetWindow(&ring[N - 1]);
        job.line = line;
        job.pending = true;
        job.start.Set();
      }
      std::vector<MedianJob*> rest;
      for (auto& job : jobs)
        if (job->pending) rest.push_back(job.get());
      std::sort(rest.begin(), rest.end(), [](MedianJob* a, MedianJob* b) { return a->line < b->line; });
      for (MedianJob* job : rest) writeBack(*job);
    }
    for (auto& job : jobs) job->done.Reset();
    // Has to precede the joins, since idle workers wait for start or quit. Destroying a thread
    // that was not joined would end the program.
    quit.Set();
    for (std::thread& t : threads) t.join();
    if (!started) {
      // A worker that cannot start would leave its lines undone.
      m_Status = L"fatal error";
      m_Progress = 1000;
      --m_Busy;
      return 0;
    }
  }
  m_Status = L"successful";
  m_Progress = 1000;
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessLowPassMedian::GetName() { return L"LowPass (Median)"; }
uint32_t PictureProcessLowPassMedian::GetID() { return 0x00030107u; }

// These factories return null when memory runs out; otherwise the caller receives a new object.
PictureProcess* new_PictureProcessLowPass() { return new (std::nothrow) PictureProcessLowPass; }
PictureProcess* new_PictureProcessLowPassBox() { return new (std::nothrow) PictureProcessLowPassBox; }
PictureProcess* new_PictureProcessLowPassTent() { return new (std::nothrow) PictureProcessLowPassTent; }
PictureProcess* new_PictureProcessLowPassGaussian() { return new (std::nothrow) PictureProcessLowPassGaussian; }
PictureProcess* new_PictureProcessLowPassLanczos() { return new (std::nothrow) PictureProcessLowPassLanczos; }
PictureProcess* new_PictureProcessLowPassMedian() { return new (std::nothrow) PictureProcessLowPassMedian; }
