// Resample nodes: the size rule and the copy through RasterImage::StretchBlt.
#include "ImageGraph/ResampleNodes.h"

#include <cmath>
#include <new>

#include "NodeSupport.h"

using namespace imagegraph::nodes;

namespace {

// The low 32 bits of a value truncated toward zero to a 64-bit integer; values that are not
// finite give 0 and values beyond the 64-bit range saturate first.
uint32_t Low32(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  // The bound lies just under 2^63 (about 9.223e18), so the cast to a signed 64-bit integer stays
  // defined.
  if (t >= 9.2e18) t = 9.2e18;
  if (t <= -9.2e18) t = -9.2e18;
  // Higher bits are dropped, not saturated: 4294967301.0 gives 5.
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

}  // namespace

PictureProcessResample::PictureProcessResample() : m_Kernel(1) {
  // The output value points at the node's own result image, so the pin shows each run's result
  // without being set again.
  m_ImageOut.image = &m_Result;
  SetPins(*this,
          {{DataType::Image, nullptr, L"image"}, {DataType::Double, nullptr, L"h-factor"},
           {DataType::Double, nullptr, L"v-factor"}, {DataType::DWord, nullptr, L"width"},
           {DataType::DWord, nullptr, L"height"}, {DataType::QWord, nullptr, L"max area"}},
          {{DataType::Image, &m_ImageOut, L"image"}, {DataType::Double, &m_HFactorOut, L"h-factor"},
           {DataType::Double, &m_VFactorOut, L"v-factor"}, {DataType::DWord, &m_WidthOut, L"width"},
           {DataType::DWord, &m_HeightOut, L"height"}, {DataType::QWord, &m_AreaOut, L"area"}});
  // Set before the loop below, since GetParameterType answers None for an index at or above the
  // count.
  m_ParameterCount = 5;
  m_HFactor.value = 1.0;
  m_VFactor.value = 1.0;
  m_Width.value = 0;
  m_Height.value = 0;
  m_MaxArea.value = 0;
  // Connects the node's own values to pins 1 to 5 as defaults; pin 0 is the image, hence the shift
  // by one.
  for (uint32_t i = 0; i < 5; ++i) {
    IFData* member = GetParameter(i).data;
    if (member->Copy(member)) SetInputInterface(i + 1, {GetParameterType(i), member, nullptr});
  }
}

// The asynchronous loop is ended here, while m_Result and the other members it may use still
// exist.
PictureProcessResample::~PictureProcessResample() { ExitAsyncProceedLoop(false, true); }

// Copies the inputs to the output values and fills in those that are 0, which means "not given". A
// factor that is already set wins over a size: with h-factor 1 and width 400 the factor stays 1,
// and Proceed scales by factors alone. To scale by width, the h-factor must be 0; a 200 wide image
// then gets 2.
uint64_t PictureProcessResample::RouteInputs() {
  m_HFactorOut.Copy(m_Inputs[1].data);
  m_VFactorOut.Copy(m_Inputs[2].data);
  m_WidthOut.Copy(m_Inputs[3].data);
  m_HeightOut.Copy(m_Inputs[4].data);
  m_AreaOut.Copy(m_Inputs[5].data);
  double& hf = m_HFactorOut.value;
  double& vf = m_VFactorOut.value;
  uint32_t& W = m_WidthOut.value;
  uint32_t& H = m_HeightOut.value;
  const uint64_t A = m_AreaOut.value;
  RasterImage* image = InputImage(*this, 0);
  // Without an image the sizes are 0, which switches off the steps that divide by them.
  const uint32_t w0 = image ? image->GetWidth() : 0, h0 = image ? image->GetHeight() : 0;
  // Each value changes at most once (from 0), so a few passes always settle.
  for (int pass = 0; pass < 16; ++pass) {
    bool changed = false;
    auto set = [&changed](auto& member, auto value) {
      if (member != value) {
        member = value;
        changed = true;
      }
    };
    if (hf == 0 && w0 > 0 && W > 0) set(hf, static_cast<double>(W) / w0);
    if (W == 0) {
      if (w0 > 0 && hf != 0) set(W, Low32(w0 * hf));
      // Area and one side give the other: area 10000 and height 50 give width 200. The next pass
      // can then derive the h-factor from it.
      if (W == 0 && A > 0 && H > 0) set(W, static_cast<uint32_t>(A / H));
    }
    if (vf == 0 && h0 > 0 && H > 0) set(vf, static_cast<double>(H) / h0);
    if (H == 0) {
      if (h0 > 0 && vf != 0) set(H, Low32(h0 * vf));
      if (H == 0 && A > 0 && W > 0) set(H, static_cast<uint32_t>(A / W));
    }
    if (!changed) break;
  }
  // A single known factor serves both directions, which keeps the aspect ratio.
  if (hf == 0 && vf != 0) hf = vf;
  if (vf == 0 && hf != 0) vf = hf;
  if (A > 0) {
    double m = 1.0;
    if (W > 0 && H > 0) {
      // With both sides known the area is only a ceiling. A size of 200 x 100 against an area of
      // 5000 gives m = sqrt(0.25) = 0.5, so both factors are halved.
      if (uint64_t{W} * H > A) m = std::sqrt(static_cast<double>(A) / W / H);
    } else if (w0 > 0 && h0 > 0) {
      // With no complete size the area becomes the target and may also enlarge: 200 x 100 with an
      // area of 80000 gives m = 2.
      m = std::sqrt(static_cast<double>(A) / h0 / w0);
    }
    hf = hf == 0 ? m : hf * m;
    vf = vf == 0 ? m : vf * m;
  }
  return 0;
}

uint32_t PictureProcessResample::GetParameterType(uint32_t index) {
  if (index >= GetParameterCnt()) return DataType::None;
  switch (index) {
    case 0:
    case 1: return DataType::Double;
    case 2:
    case 3: return DataType::DWord;
    case 4: return DataType::QWord;
    default: return DataType::None;
  }
}

IFStruct PictureProcessResample::GetParameter(uint32_t index) {
  IFData* members[5] = {&m_HFactor, &m_VFactor, &m_Width, &m_Height, &m_MaxArea};
  return {GetParameterType(index), index < 5 ? members[index] : nullptr, nullptr};
}

// Copies the value into the node's own member and points the matching pin at that member,
// replacing an earlier connection. If the copy is refused, the pin is left as it was.
uint64_t PictureProcessResample::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index >= 5) return ProcessResultBadIndex;
  IFData* member = GetParameter(index).data;
  if (!member->Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, {kind, member, nullptr});
  return 0;
}

// Only the image pin counts: a typed pin 0 without a value holds the node back, while the number
// pins may be empty.
bool PictureProcessResample::IsReady() {
  if (!m_Inputs) return false;
  return !(GetInputInterfaceType(0) != DataType::None && !m_Inputs[0].data);
}

// Hooks for kernels that take a parameter; Proceed asks KernelUsable before any size work and
// hands KernelParameter to StretchBlt.
double PictureProcessResample::KernelParameter() { return 0.0; }
bool PictureProcessResample::KernelUsable() { return true; }

// Runs one resampling. The return value is 0 on each path, so success or failure is told through
// m_Status.
uint64_t PictureProcessResample::Proceed() {
  ++m_Busy;
  RouteInputs();
  m_Progress = 0;
  // Emptied before the first exit, so an early return does not leave the previous picture on the
  // output.
  m_Result.Empty();
  RasterImage* image = InputImage(*this, 0);
  // Each return after the busy count is raised goes through this, or the node would stay busy. A
  // null status keeps the current text.
  auto end = [this](const wchar_t* status) {
    if (status) m_Status = status;
    --m_Busy;
    return uint64_t{0};
  };
  if (!image) {
    m_Progress = 0;
    return end(L"nothing to do");
  }
  // An unconnected factor pin means scale 1, whatever RouteInputs derived for that factor.
  double fx = HasInput(*this, 1) ? m_HFactorOut.value : 1.0;
  double fy = HasInput(*this, 2) ? m_VFactorOut.value : 1.0;
  if (!KernelUsable()) {
    m_Progress = 0;
    return end(L"nothing to do");
  }
  if (fx == 0 || fy == 0) return end(nullptr);
  if (!std::isfinite(fx) || !std::isfinite(fy)) return end(L"fatal error");
  const uint32_t h0 = image->GetHeight(), w0 = image->GetWidth();
  // The sign of a factor only mirrors, so the size uses its magnitude: 200 * -0.5 gives 100
  // pixels.
  const double tw = std::fabs(std::trunc(w0 * fx)), th = std::fabs(std::trunc(h0 * fy));
  // Sizes are 32-bit signed coordinates of the resampler.
  if (tw > 2147483647.0 || th > 2147483647.0) return end(L"fatal error");
  uint32_t nw = static_cast<uint32_t>(tw), nh = static_cast<uint32_t>(th);
  m_Status = L"busy";
  // A disabled node copies at the source size, and factors of 1 also drop any mirroring.
  if (!IsEnabled()) {
    m_Status = L"disabled";
    nw = w0;
    nh = h0;
    fx = fy = 1.0;
  }
  // Replaces the requested values from RouteInputs with the size really produced.
  m_AreaOut.value = uint64_t{nw} * nh;
  m_WidthOut.value = nw;
  m_HeightOut.value = nh;
  // A side truncated to 0 skips the copy; the result stays empty and the run still counts as
  // successful.
  if (nw > 0 && nh > 0 && w0 > 0 && h0 > 0) {
    if (m_Result.Create(nw, nh, image->GetColormodel()) != 0) return end(L"fatal error");
    // Mirroring is done by swapping the source ends: a width of 200 with a negative factor reads
    // from 199 to 0. Destination rows are passed bottom to top, so an unmirrored source runs from
    // h0 - 1 to 0 as well.
    const int32_t sx0 = fx < 0 ? static_cast<int32_t>(w0) - 1 : 0, sx1 = fx < 0 ? 0 : static_cast<int32_t>(w0) - 1;
    const int32_t sy0 = fy < 0 ? 0 : static_cast<int32_t>(h0) - 1, sy1 = fy < 0 ? static_cast<int32_t>(h0) - 1 : 0;
    if (!image->StretchBlt(m_Result, 0, static_cast<int32_t>(nw) - 1, static_cast<int32_t>(nh) - 1, 0, sx0, sx1,
                           sy0, sy1, m_Kernel, KernelParameter())) {
      // A partly written result is discarded.
      m_Result.Empty();
      return end(L"fatal error");
    }
  }
  m_Progress = 1000;
  return end(L"successful");
}

// Progress during a run comes from the source image, on which StretchBlt is called; an idle node
// reports 0.
uint32_t PictureProcessResample::GetProgress() {
  if (m_Busy.load() == 0) return 0;
  RasterImage* image = InputImage(*this, 0);
  return image ? image->m_Progress.load() : 0;
}

void PictureProcessResample::Reset() {
  m_Result.Empty();
  PictureProcess::Reset();
}

const wchar_t* PictureProcessResample::GetName() { return L"Resample"; }
uint32_t PictureProcessResample::GetID() { return 0x00030200u; }

// The variants differ from the base in kernel number, name and ID and share its Proceed.
PictureProcessResampleBox::PictureProcessResampleBox() { m_Kernel = 1; }
const wchar_t* PictureProcessResampleBox::GetName() { return L"Resample (Box)"; }
uint32_t PictureProcessResampleBox::GetID() { return 0x00030201u; }

PictureProcessResampleTent::PictureProcessResampleTent() { m_Kernel = 2; }
const wchar_t* PictureProcessResampleTent::GetName() { return L"Resample (Tent)"; }
uint32_t PictureProcessResampleTent::GetID() { return 0x00030202u; }

PictureProcessResampleGaussian::PictureProcessResampleGaussian() { m_Kernel = 3; }
const wchar_t* PictureProcessResampleGaussian::GetName() { return L"Resample (Gaussian)"; }
uint32_t PictureProcessResampleGaussian::GetID() { return 0x00030203u; }

// The base constructor has already connected its five parameters. Raising the count afterwards
// adds the order as a sixth parameter that has no input pin.
PictureProcessResampleLanczos::PictureProcessResampleLanczos() {
  m_Kernel = 7;
  m_ParameterCount = 6;
  m_Order.value = 2.0;
}

uint32_t PictureProcessResampleLanczos::GetParameterType(uint32_t index) {
  if (index == 5 && index < GetParameterCnt()) return DataType::Double;
  return PictureProcessResample::GetParameterType(index);
}

// The order is stored without touching a pin; the base method would refuse index 5.
uint64_t PictureProcessResampleLanczos::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index == 5 && index < GetParameterCnt())
    return m_Order.Copy(static_cast<IFData*>(value)) ? 0 : ProcessResultBadType;
  return PictureProcessResample::SetParameter(index, kind, value);
}

IFStruct PictureProcessResampleLanczos::GetParameter(uint32_t index) {
  if (index == 5) return {GetParameterType(5), &m_Order, nullptr};
  return PictureProcessResample::GetParameter(index);
}

double PictureProcessResampleLanczos::KernelParameter() { return m_Order.value; }
// An order of 0 makes Proceed stop with "nothing to do".
bool PictureProcessResampleLanczos::KernelUsable() { return m_Order.value != 0; }
const wchar_t* PictureProcessResampleLanczos::GetName() { return L"Resample (Lanczos)"; }
uint32_t PictureProcessResampleLanczos::GetID() { return 0x00030205u; }

// The factories return null when memory for the node cannot be allocated.
PictureProcess* new_PictureProcessResample() { return new (std::nothrow) PictureProcessResample; }
PictureProcess* new_PictureProcessResampleBox() { return new (std::nothrow) PictureProcessResampleBox; }
PictureProcess* new_PictureProcessResampleTent() { return new (std::nothrow) PictureProcessResampleTent; }
PictureProcess* new_PictureProcessResampleGaussian() { return new (std::nothrow) PictureProcessResampleGaussian; }
PictureProcess* new_PictureProcessResampleLanczos() { return new (std::nothrow) PictureProcessResampleLanczos; }
