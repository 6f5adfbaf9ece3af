// The scale-space node: pins, parameter and the run.
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "PluginCommon/Entry.h"
#include "RasterImage/RasterImage.h"
#include "ScaleSpaceModule/PictureProcessScaleSpace.h"

namespace {

constexpr uint32_t kDefaultDivisions = 3;
constexpr double kThreshold = 0.005;  // smallest band value of a kept extremum

// Returns null for an index past the end, an item of another kind or an item without an image, so
// the caller needs a single test.
RasterImage* ImageAt(IFList& list, uint32_t index) {
  if (index >= list.count) return nullptr;
  auto* item = dynamic_cast<IFImage*>(list.items[index]);
  return item ? item->image : nullptr;
}

// One line of "samples.txt": seven fields, each followed by a tab, decimal commas, CR LF.
std::string SampleLine(const IFFeature& f, const double* key) {
  std::string line = platform::Format("%04d\t%04d\t", int32_t(f.x), int32_t(f.y));
  // The columns are not in key order: both half-axes, the rating Proceed stores in key[4], then
  // key[0] and the band value key[8].
  for (int k : {2, 3, 4, 0, 8}) line += platform::Format("%.06lf\t", key[k]);
  for (char& c : line)
    if (c == '.') c = ',';
  return line + "\r\n";
}

}  // namespace

PictureProcessScaleSpace::PictureProcessScaleSpace() {
  m_ScaleSpace.New(DataType::Image, 0);
  m_DoG.New(DataType::Image, 0);
  m_InputCount = 2;
  m_OutputCount = 3;
  m_ParameterCount = 1;
  m_Inputs = new_IFStruct(m_InputCount);
  m_Outputs = new_IFStruct(m_OutputCount);
  // Throwing here lets NewScaleSpaceNode turn a failed pin allocation into a null node.
  if (!m_Inputs || !m_Outputs) throw std::bad_alloc();
  m_Inputs[0] = IFStruct{DataType::Image, nullptr, L"Image (img)"};
  m_Inputs[1] = IFStruct{DataType::DWord, nullptr, L"Octave Divisions (dword)"};
  m_Outputs[0] = IFStruct{DataType::List, &m_ScaleSpace, L"ScaleSpace (lst{img})"};
  m_Outputs[1] = IFStruct{DataType::List, &m_DoG, L"DoG (lst{img})"};
  // Declared DWord, held as a double (readers convert with Copy).
  m_Outputs[2] = IFStruct{DataType::DWord, &m_Divisions, L"Octave Divisions (dword)"};
  m_Parameter.value = kDefaultDivisions;
  // The value is copied onto itself; what matters is that SetParameter hands m_Parameter to input
  // 1. The pins must be allocated by then.
  SetParameter(0, DataType::DWord, &m_Parameter);
}

PictureProcessScaleSpace::~PictureProcessScaleSpace() {
  // The loop and the workers are ended before the band images are deleted, since a run in progress
  // would still use them.
  ExitAsyncProceedLoop(false, true);
  KillWorkers(false);
  // Band images left by a generator that ran outside Proceed are the node's own.
  for (IFList* list : {&m_DoG, &m_ScaleSpace})
    for (uint32_t i = 0; i < list->count; ++i)
      if (auto* item = dynamic_cast<IFImage*>(list->items[i])) {
        delete item->image;
        item->image = nullptr;
      }
}

uint64_t PictureProcessScaleSpace::RouteInputs() {
  // Keeps the divisions output in step with the input. With nothing connected it keeps its last
  // value.
  if (m_Inputs[1].data) m_Divisions.Copy(m_Inputs[1].data);
  return 0;
}

uint32_t PictureProcessScaleSpace::GetParameterType(uint32_t index) {
  return index == 0 ? DataType::DWord : DataType::None;
}

// value must really point to an IFData, as the cast from void can't check it. If Copy refuses the
// kind, input 1 is left as it was.
uint64_t PictureProcessScaleSpace::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index != 0) return ProcessResultBadIndex;
  if (!m_Parameter.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(1, IFStruct{kind, &m_Parameter, nullptr});
  return 0;
}

IFStruct PictureProcessScaleSpace::GetParameter(uint32_t index) {
  return IFStruct{GetParameterType(index), index == 0 ? &m_Parameter : nullptr, nullptr};
}

uint64_t PictureProcessScaleSpace::Proceed() {
  // Paired with the decrement at the end. A return added in between would leave the count raised.
  ++m_Busy;
  RouteInputs();
  auto* imageValue = dynamic_cast<IFImage*>(m_Inputs[0].data);
  RasterImage* image = imageValue ? imageValue->image : nullptr;
  auto* divisionsValue = dynamic_cast<IFDWord*>(m_Inputs[1].data);
  const uint32_t d = divisionsValue ? divisionsValue->value : 0;
  // The parameter takes over the value in effect, which is 0 when input 1 holds no dword.
  m_Parameter.value = d;
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
  } else if (d == 0) {
    m_Status = L"nothing to do";
    m_Progress = 1000;
  } else if (image && image->GetWidth() > 0 && image->GetHeight() > 0) {
    m_Status = L"calculating";
    m_Progress = 0;
    const int32_t divisions = int32_t(d);
    GenerateVorlak(image, kOctaves, divisions);

    IFList maxima, minima;
    maxima.New(DataType::Feature, 0);
    minima.New(DataType::Feature, 0);
    for (int32_t o = 0; o < kOctaves; ++o) {
      std::printf("Searching Octave %d (%d)\n", o, divisions);
      for (int32_t i = 1; i <= divisions; ++i) {
        // An octave holds divisions + 2 bands, and the search skips its first and last because
        // each needs two neighbours. With 3 divisions, octave 1 and i = 1 give k = 6, compared
        // with 5 and 7. The 64-bit arithmetic keeps divisions + 2 from overflowing.
        const uint32_t k = uint32_t(int64_t{o} * (int64_t{divisions} + 2) + i);
        RasterImage* prev = ImageAt(m_DoG, k - 1);
        RasterImage* cur = ImageAt(m_DoG, k);
        RasterImage* next = ImageAt(m_DoG, k + 1);
        if (!prev || !cur || !next) continue;  // the stack ended early (no memory)
        // For 3 divisions, octave 1 and i = 2 the two numbers are 2^(5/3) = 3.17 and 2.
        SearchCandidates(prev, cur, next, maxima, minima, std::pow(2.0, double(i) / divisions + o),
                         std::pow(2.0, double(o)));
      }
    }

    platform::AtomicFileWriter samples;
    FILE* file = samples.Open(std::string_view("samples.txt"));
    int32_t keptMaxima = 0, keptMinima = 0;
    auto keep = [&](IFList& list, bool maximum, int32_t& count) {
      for (uint32_t n = 0; n < list.count; ++n) {
        auto* f = static_cast<IFFeature*>(list.items[n]);
        // The code below reads up to key[8], so a shorter key is skipped. The negated threshold
        // tests that follow also drop NaN.
        if (f->GetKeySize() < int32_t(9 * sizeof(double))) continue;
        auto* key = static_cast<double*>(f->GetKey());
        // Only the kept extrema are rated: the rating of the others goes nowhere.
        if (maximum ? !(key[8] >= kThreshold) : !(key[8] <= -kThreshold)) continue;
        // Rated before this feature's own cross is drawn into the same image, and before
        // SampleLine prints key[4].
        key[4] = Information(image, f->x, f->y, key[1], key[2], key[3]);
        if (file) {
          const std::string line = SampleLine(*f, key);
          std::fwrite(line.data(), 1, line.size(), file);
        }
        ++count;
        // The strength starts at 0 on the threshold and rises by 100 for each 0.001 of band value:
        // 0.006 gives 100.
        DrawCross(image, int32_t(f->x), int32_t(f->y), key[1], key[2], key[3],
                  (std::fabs(key[8]) - kThreshold) / 1e-5);
      }
    };
    keep(maxima, true, keptMaxima);
    keep(minima, false, keptMinima);
    if (file) samples.Commit();
    std::printf("\nGefundene Punkte:\nmin: %d\nmax: %d\n", keptMinima, keptMaxima);

    for (uint32_t i = 0; i < m_DoG.count; ++i)
      if (auto* item = dynamic_cast<IFImage*>(m_DoG.items[i])) {
        delete item->image;
        item->image = nullptr;
      }
    // The DoG output points at this list, so it is empty once the run has finished. The images
    // were deleted first, while the list still led to them.
    m_DoG.New(DataType::Image, 0);
    m_Status = L"successful";
  }
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessScaleSpace::GetName() { return L"ScaleSpace (SIFT)"; }
const wchar_t* PictureProcessScaleSpace::GetAuthor() { return PictureProcess::GetAuthor(); }
const wchar_t* PictureProcessScaleSpace::GetVersion() { return igplugin::kVersionText; }
const wchar_t* PictureProcessScaleSpace::GetCopyright() { return PictureProcess::GetCopyright(); }
uint32_t PictureProcessScaleSpace::GetID() { return kID; }

void PictureProcessScaleSpace::Reset() {
  m_DoG.resize(0);
  m_ScaleSpace.resize(0);
}

// Only std::bad_alloc becomes null; another exception would pass through to the caller.
PictureProcess* NewScaleSpaceNode() {
  try {
    return new PictureProcessScaleSpace;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
