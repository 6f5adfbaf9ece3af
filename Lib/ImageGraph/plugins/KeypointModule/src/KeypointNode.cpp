// The keypoint node: pins, parameters, Proceed, key patches and the patch comparison.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "KeypointModule/PictureProcessFAST.h"
#include "PluginCommon/Drawing.h"
#include "PluginCommon/Entry.h"
#include "PluginCommon/Fit.h"
#include "RasterImage/RasterImage.h"

namespace {

// Runs the corner detector as a graph node and cuts and compares the patches of its features. The
// constructor binds the outputs to the node's own values and offers the two parameters to pins 2
// and 3, from which Proceed reads its numbers. Proceed empties the feature list, copies the inputs
// to the outputs, lets SearchCandidates fill a temporary list, has ExtractKeys cut the patches and
// then adds the valid features to the output. AutoCorrelate works on two finished keys, apart from
// that path.
constexpr uint32_t kParameters = 2;
constexpr uint32_t kDefault = 10;  // Arc and Sensitivity

RasterImage* ImageOf(IFData* data) {
  // An empty pin, a value of another type and an image value without an image all end as null, so
  // callers need one test.
  auto* value = dynamic_cast<IFImage*>(data);
  return value ? value->image : nullptr;
}

// The feature's key when it is a record of this node's layout.
PictureProcessFAST::_key* KeyOf(IFData* item) {
  auto* feature = dynamic_cast<IFFeature*>(item);
  // The size test comes before the cast, so a shorter key is never read as a _key. Longer keys
  // pass, and their extra bytes are ignored.
  if (!feature || feature->GetKeySize() < int32_t(sizeof(PictureProcessFAST::_key))) return nullptr;
  return static_cast<PictureProcessFAST::_key*>(feature->GetKey());
}

}  // namespace

PictureProcessFAST::PictureProcessFAST() {
  m_InputCount = 4;
  m_OutputCount = 5;
  m_ParameterCount = kParameters;
  m_Inputs = new_IFStruct(m_InputCount);
  m_Outputs = new_IFStruct(m_OutputCount);
  // NewKeypointNode catches this and returns null.
  if (!m_Inputs || !m_Outputs) throw std::bad_alloc();
  m_Inputs[0] = IFStruct{DataType::Image, nullptr, L"Detect (img)"};
  m_Inputs[1] = IFStruct{DataType::Image, nullptr, L"Keys (img)"};
  m_Inputs[2] = IFStruct{DataType::DWord, nullptr, L"Arc (dword)"};
  m_Inputs[3] = IFStruct{DataType::DWord, nullptr, L"Sensitivity (dword)"};
  // The outputs point at members, so their data lives exactly as long as the node.
  m_Outputs[0] = IFStruct{DataType::Image, &m_OutDetect, L"Detect (img)"};
  m_Outputs[1] = IFStruct{DataType::Image, &m_OutKeys, L"Keys (img)"};
  m_Outputs[2] = IFStruct{DataType::DWord, &m_OutArc, L"Arc (dword)"};
  m_Outputs[3] = IFStruct{DataType::DWord, &m_OutSensitivity, L"Sensitivity (dword)"};
  m_Outputs[4] = IFStruct{DataType::List, &m_Features, L"features (list)"};
  m_Features.New(DataType::Feature, 0);
  m_Arc.value = kDefault;
  m_Sensitivity.value = kDefault;
  // The value is already set; the call is made to hand the parameter to its pin, so that an
  // unconnected pin supplies the default.
  SetParameter(0, DataType::DWord, &m_Arc);
  SetParameter(1, DataType::DWord, &m_Sensitivity);
}

PictureProcessFAST::~PictureProcessFAST() {
  // The loop and workers are stopped here, before the members are destroyed, since a running
  // Proceed uses the feature list and the output values.
  ExitAsyncProceedLoop(false, true);
  KillWorkers(false);
}

uint64_t PictureProcessFAST::RouteInputs() {
  m_OutDetect.Copy(m_Inputs[0].data);
  m_OutKeys.Copy(m_Inputs[1].data);
  // After a pin is cleared, its output keeps the last number while Proceed searches with 10, so
  // the two can differ.
  if (m_Inputs[2].data) m_OutArc.Copy(m_Inputs[2].data);
  if (m_Inputs[3].data) m_OutSensitivity.Copy(m_Inputs[3].data);
  return 0;
}

uint32_t PictureProcessFAST::GetParameterType(uint32_t index) {
  return index < kParameters ? DataType::DWord : DataType::None;
}

uint64_t PictureProcessFAST::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= kParameters) return ProcessResultBadIndex;
  IFDWord& parameter = index == 0 ? m_Arc : m_Sensitivity;
  // Both refusals come before the pin is touched. Index 0 maps to input 2 and index 1 to input 3;
  // Proceed takes its numbers from those pins, not from the value stored here.
  if (!parameter.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  // Refused unless the caller's kind is DWord; the pin then keeps what it had.
  SetInputInterface(index + 2, IFStruct{kind, &parameter, nullptr});
  return 0;
}

IFStruct PictureProcessFAST::GetParameter(uint32_t index) {
  IFData* value = index == 0 ? &m_Arc : index == 1 ? &m_Sensitivity : nullptr;
  return IFStruct{GetParameterType(index), value, nullptr};
}

uint64_t PictureProcessFAST::Proceed() {
  ++m_Busy;
  // Emptying the list first means that a disabled node or a run without a usable image leaves no
  // features of an earlier run.
  m_Features.New(DataType::Feature, 0);
  RouteInputs();
  RasterImage* detect = ImageOf(m_Inputs[0].data);
  RasterImage* keys = ImageOf(m_Inputs[1].data);
  // One connected image serves for both tasks. After these two lines the pointers are either both
  // set or both null.
  if (!keys) keys = detect;
  if (!detect) detect = keys;
  auto number = [](IFData* data) {
    auto* value = dynamic_cast<IFDWord*>(data);
    return value ? value->value : kDefault;
  };
  // Writing the numbers back makes GetParameter report what this run used.
  m_Arc.value = number(m_Inputs[2].data);
  m_Sensitivity.value = number(m_Inputs[3].data);
  if (!IsEnabled()) {
    m_Status = L"disabled";
    m_Progress = 1000;
  } else if (detect && detect->GetWidth() >= 7 && detect->GetHeight() >= 7) {
    m_Status = L"calculating";
    m_Progress = 0;
    IFList found;
    found.New(DataType::Feature, 0);
    // The parameters are DWords; the search takes them as 32-bit signed numbers.
    SearchCandidates(detect, found, int32_t(m_Arc.value), int32_t(m_Sensitivity.value), 4);
    ExtractKeys(keys, found);
    for (uint32_t i = 0; i < found.count; ++i) {
      const _key* key = KeyOf(found.items[i]);
      // Corners whose patch does not fit a smaller keys image still pass, because SearchCandidates
      // has already marked them valid.
      if (key && key->valid) m_Features.Add(found.items[i]);
    }
    m_Status = L"successful";
  }
  --m_Busy;
  return 0;
}

const wchar_t* PictureProcessFAST::GetName() { return L"FAST"; }
const wchar_t* PictureProcessFAST::GetAuthor() { return PictureProcess::GetAuthor(); }
const wchar_t* PictureProcessFAST::GetVersion() { return igplugin::kVersionText; }
const wchar_t* PictureProcessFAST::GetCopyright() { return PictureProcess::GetCopyright(); }
uint32_t PictureProcessFAST::GetID() { return kID; }
void PictureProcessFAST::Reset() {}

bool PictureProcessFAST::ExtractKeys(RasterImage* keys, IFList& features) {
  if (!keys) return false;
  const int64_t W = keys->GetWidth(), H = keys->GetHeight();
  if (W < kSide || H < kSide) return false;
  // Features whose whole patch lies inside the image, by centre row (stable: list order).
  struct Cut {
    int64_t x, y;
    _key* key;
  };
  std::vector<Cut> cuts;
  for (uint32_t i = 0; i < features.count; ++i) {
    _key* key = KeyOf(features.items[i]);
    if (!key) continue;
    const auto* feature = static_cast<IFFeature*>(features.items[i]);
    const double fx = std::trunc(feature->x), fy = std::floor(feature->y + 0.5);
    // The patch reaches 20 pixels each way: with W = 100, x may run from 20 to 79, where the last
    // patch column is 99. Testing the doubles first keeps NaN and huge positions away from the
    // integer casts.
    if (!(fx >= 20 && fx <= double(W - 21) && fy >= 20 && fy <= double(H - 21))) continue;
    cuts.push_back(Cut{int64_t(fx), int64_t(fy), key});
  }
  std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.y < b.y; });
  // A ring of 41 rows, read once each, top to bottom.
  std::vector<uint8_t> ring(static_cast<size_t>(kSide) * static_cast<size_t>(W));
  // Any 41 successive rows fall into different slots, so a whole patch height is held at once.
  auto row = [&](int64_t y) { return ring.data() + static_cast<size_t>(y % kSide) * static_cast<size_t>(W); };
  int64_t next = 0;
  for (const Cut& c : cuts) {
    // next never moves back, which is why the cuts must be sorted by y. A centre at row 30 loads
    // rows 10 to 50; one at row 33 then adds 51 to 53. Rows in a gap between distant patches are
    // skipped.
    for (next = std::max(next, c.y - 20); next <= c.y + 20; ++next)
      keys->GetHLine(row(next), 0, int32_t(W - 1), int32_t(next));
    uint32_t sum = 0;
    for (int64_t l = 0; l < kSide; ++l) {
      uint8_t* out = c.key->patch + l * kSide;
      std::memcpy(out, row(c.y - 20 + l) + (c.x - 20), kSide);
      for (int32_t m = 0; m < kSide; ++m) sum += out[m];
    }
    c.key->side = kSide;
    // This also turns on keys that came in with valid 0, such as those of the band-pass search.
    c.key->valid = 1;
    // The sum is at most 255 * 1681 = 428655, and the mean is cut to a whole number.
    c.key->mean = uint8_t(sum / (kSide * kSide));
  }
  return true;
}

bool PictureProcessFAST::AutoCorrelate(_key* a, _key* b) {
  if (!a || !b) return false;
  // The clamp keeps a wrong side value from leading outside the patch. Below 7 the loops are
  // empty, and two different keys then do not match.
  const int32_t s = std::clamp(std::min(a->side, b->side), 0, kSide);
  double bestCorrelation = -10;
  int64_t bestDenominator = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      // Pairs of non-zero bytes over rows and columns 3 .. s - 4.
      double sa = 0, sb = 0;
      int64_t n = 0;
      // The margin of 3 keeps shifted positions inside b: at side 41, rows 3 to 37 become 2 to 38.
      for (int32_t r = 3; r <= s - 4; ++r)
        for (int32_t c = 3; c <= s - 4; ++c) {
          const int va = a->patch[r * kSide + c], vb = b->patch[(r + dy) * kSide + c + dx];
          // A zero byte in either patch drops the pair. The set of pairs thus changes with the
          // shift, so the means are taken anew for each one.
          if (va && vb) {
            sa += va;
            sb += vb;
            ++n;
          }
        }
      if (n == 0) continue;
      const double ma = sa / double(n), mb = sb / double(n);
      double C = 0, Va = 0, Vb = 0;
      for (int32_t r = 3; r <= s - 4; ++r)
        for (int32_t c = 3; c <= s - 4; ++c) {
          const int va = a->patch[r * kSide + c], vb = b->patch[(r + dy) * kSide + c + dx];
          if (!va || !vb) continue;
          C += (va - ma) * (vb - mb);
          Va += (va - ma) * (va - ma);
          Vb += (vb - mb) * (vb - mb);
        }
      const double D = std::sqrt(Va * Vb);
      const double correlation = C / D;
      // A patch without variation gives 0 / 0, and a comparison with NaN is false, so that shift
      // is passed over.
      if (correlation > bestCorrelation) {
        bestCorrelation = correlation;
        bestDenominator = int64_t(D);
      }
    }
  // At side 41 the limit is 168100. Two different patches need more joint contrast than this as
  // well as a correlation above 0.95, so faint patches do not match on noise.
  const int64_t limit = int64_t{100} * s * s;
  if (a == b) return bestDenominator <= limit;
  return bestDenominator > limit && bestCorrelation > 0.95;
}

bool PictureProcessFAST::ElPa_wLSI_App(int32_t x, int32_t y, RasterImage* image, double& dx, double& dy,
                                      double& theta, double& r1, double& r2) {
  // SearchBands drops an extremum when this returns false.
  return igplugin::FitPatch(x, y, image, dx, dy, theta, r1, r2);
}

uint64_t PictureProcessFAST::DrawLine(RasterImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                      uint8_t red, uint8_t green, uint8_t blue) {
  igplugin::DrawLine(image, x0, y0, x1, y1, red, green, blue);
  return 0;
}

uint64_t PictureProcessFAST::DrawCross(RasterImage* image, int32_t x, int32_t y, double theta, double len1,
                                       double len2, double strength) {
  igplugin::DrawCross(image, x, y, theta, len1, len2, strength);
  return 0;
}

PictureProcess* NewKeypointNode() {
  // Just a lack of memory becomes null; any other exception goes on to the caller.
  try {
    return new PictureProcessFAST;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
