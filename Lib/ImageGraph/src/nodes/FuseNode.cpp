// The Fuse node.
#include "ImageGraph/FuseNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "NodeUtil.h"
#include "Platform/Numbers.h"
#include "RasterImageFuse.h"

using imagegraph::BusyScope;

namespace {

// Largest width or height Proceed accepts; it is checked before the sizes are cast to int32_t.
constexpr uint64_t kMaxExtent = RasterImageFuse::kMaxExtent;
constexpr uint32_t kSwapThreshold = 0x20000000u;  // larger results go to a swap file

}  // namespace

// --- PictureProcessFuse --------------------------------------------------------------------

PictureProcessFuse::PictureProcessFuse() {
  m_ParameterCount = 5;
  m_InputCount = 5;
  m_Inputs = new_IFStruct(5);
  m_OutputCount = 1;
  m_Outputs = new_IFStruct(1);
  m_HStretch.value = 1.0;
  m_VStretch.value = 1.0;
  m_Kernel.value = 3;
  // The output pin leads to the node's own image for good; each run refills it.
  m_ImageOut.image = &m_OwnImage;
  m_Inputs[0] = {DataType::ImageList, nullptr, L"Images"};
  m_Inputs[1] = {DataType::DWord, &m_SplitWidth, L"Split Width"};
  m_Inputs[2] = {DataType::DWord, &m_SplitHeight, L"Split Height"};
  m_Inputs[3] = {DataType::Double, &m_HStretch, L"H-Stretch"};
  m_Inputs[4] = {DataType::Double, &m_VStretch, L"V-Stretch"};
  m_Outputs[0] = {DataType::Image, &m_ImageOut, L"Image"};
}

PictureProcessFuse::~PictureProcessFuse() { ExitAsyncProceedLoop(false, true); }

uint32_t PictureProcessFuse::GetParameterType(uint32_t index) {
  if (index >= GetParameterCnt()) return DataType::None;
  switch (index) {
    case 0: case 1: return DataType::DWord;
    case 2: case 3: return DataType::Double;
    case 4: return DataType::Byte;
    default: return DataType::None;
  }
}

// Reads the table only if the type is not None, which keeps an index above 4 from reaching past
// its end.
IFStruct PictureProcessFuse::GetParameter(uint32_t index) {
  IFData* members[] = {&m_SplitWidth, &m_SplitHeight, &m_HStretch, &m_VStretch, &m_Kernel};
  const uint32_t kind = GetParameterType(index);
  return IFStruct{kind, kind ? members[index] : nullptr, nullptr};
}

// The first four parameters feed pins 1 to 4, after the image list on pin 0. The kernel, index 4,
// has no pin and is read directly by Proceed.
uint64_t PictureProcessFuse::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt() || index > 4) return ProcessResultBadIndex;
  IFData* member = GetParameter(index).data;
  if (!member->Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  if (index < 4) SetInputInterface(index + 1, IFStruct{kind, member, nullptr});
  return 0;
}

// Joins the tiles into one picture and stretches it into m_OwnImage. BusyScope covers the whole
// run, so the early returns need no clean-up of the busy count.
uint64_t PictureProcessFuse::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  if (!IsEnabled()) {
    m_OwnImage.Empty();
    m_Status = L"disabled";
    m_Progress = 1000;
    return 0;
  }
  auto* tiles = dynamic_cast<IFImageList*>(m_Inputs[0].data);
  // Works on local copies of the pin values; one that does not convert ends the run here.
  IFDWord columns, rows;
  IFDouble hStretch, vStretch;
  if (!tiles || !tiles->images || !columns.Copy(m_Inputs[1].data) || !rows.Copy(m_Inputs[2].data) ||
      !hStretch.Copy(m_Inputs[3].data) || !vStretch.Copy(m_Inputs[4].data))
    return 0;
  // The negated comparisons turn away NaN as well as zero and negative stretches.
  if (tiles->count == 0 || !tiles->images[0] || columns.value == 0 || rows.value == 0 ||
      !(hStretch.value > 0.0) || !(vStretch.value > 0.0)) {
    m_Status = L"nothing to do";
    return 0;
  }
  RasterImageFuse fused;
  if (!fused.SetTiles(tiles, columns.value, rows.value)) {
    m_OwnImage.Empty();
    m_Status = L"fatal error";
    return 0;
  }
  // The size is rounded down and kept as double until the limits are checked, because casting a
  // value outside the int32_t range is undefined. A width of 301 at stretch 0.5 gives 150.
  const double w = std::trunc(double(fused.GetWidth()) * hStretch.value);
  const double h = std::trunc(double(fused.GetHeight()) * vStretch.value);
  if (!(w >= 1.0) || !(h >= 1.0)) {
    m_Status = L"nothing to do";
    return 0;
  }
  if (w > double(kMaxExtent) || h > double(kMaxExtent)) {
    m_OwnImage.Empty();
    m_Status = L"fatal error";
    return 0;
  }
  const auto W = static_cast<int32_t>(w), H = static_cast<int32_t>(h);
  m_Status = m_StatusBuffer.Set(platform::FormatWide(L"creating image (%dx%d)...", W, H));
  // The stretch runs on fused, so it gets the node's status text, progress and abort flag to work
  // with.
  fused.m_StatusText = &m_StatusBuffer;
  fused.m_ProgressTarget = &m_Progress;
  fused.m_AbortSource = &m_Abort;

  // Set ahead of Create, which allocates the picture.
  m_OwnImage.m_SwapThreshold = kSwapThreshold;
  const uint64_t created = m_OwnImage.Create(static_cast<uint32_t>(W), static_cast<uint32_t>(H),
                                             tiles->images[0]->GetColormodel());
  m_Progress = 0;
  bool ok = created == 0 && m_OwnImage.GetReady();
  // Inclusive ends as given: the source's row and column past its last are read as well
  // (zeros below, the mirrored last column at the right).
  ok = ok && fused.StretchBlt(m_OwnImage, 0, W, H, 0, 0, static_cast<int32_t>(fused.GetWidth()),
                              static_cast<int32_t>(fused.GetHeight()), 0, m_Kernel.value, 0.0);
  // Detaches the tile list on success and failure alike, before the result is judged.
  fused.SetTiles(nullptr, 0, 0);
  // A half-filled picture is not kept: failure and abort both empty the result.
  if (!ok || m_Abort) {
    m_OwnImage.Empty();
    m_Status = L"fatal error";
    return 0;
  }
  m_Progress = 1000;
  m_Status = L"successful";
  return 0;
}

// Drops the result picture before the base class resets the rest.
void PictureProcessFuse::Reset() {
  m_OwnImage.Empty();
  PictureProcess::Reset();
}

const wchar_t* PictureProcessFuse::GetName() { return L"Fuse Images"; }
uint32_t PictureProcessFuse::GetID() { return 0x00010007u; }

PictureProcess* new_PictureProcessFuse() { return new (std::nothrow) PictureProcessFuse(); }
