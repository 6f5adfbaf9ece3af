#pragma once
// Resample nodes: scale the connected image into an image of the node's own, by factors, by a
// target width and height, or to a largest pixel count ("max area"), with the image's own
// resampler and a kernel fixed by the class. A negative factor mirrors that axis. The input
// image is never changed.
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

class IMAGEGRAPH_EXPORT PictureProcessResample : public PictureProcess {
 public:
  PictureProcessResample();
  ~PictureProcessResample() override;
  // Copies inputs 1 to 5 into outputs 1 to 5 and completes factors and sizes from each other.
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  bool IsReady() override;  // an image is connected
  // Runs the copy; factors that are not finite and sizes beyond 32 bits are "fatal error".
  uint64_t Proceed() override;
  uint32_t GetProgress() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;  // points at m_Result
  IFDouble m_HFactorOut;
  IFDouble m_VFactorOut;
  IFDWord m_WidthOut;
  IFDWord m_HeightOut;
  IFQWord m_AreaOut;
  IFDouble m_HFactor;  // parameter 0, 1.0
  IFDouble m_VFactor;  // parameter 1, 1.0
  IFDWord m_Width;     // parameter 2, 0
  IFDWord m_Height;    // parameter 3, 0
  IFQWord m_MaxArea;   // parameter 4, 0
  RasterImage m_Result;
  uint8_t m_Kernel;    // kernel code of RasterImage::StretchBlt

 protected:
  virtual double KernelParameter();
  virtual bool KernelUsable();
};

class IMAGEGRAPH_EXPORT PictureProcessResampleBox : public PictureProcessResample {
 public:
  PictureProcessResampleBox();
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

class IMAGEGRAPH_EXPORT PictureProcessResampleTent : public PictureProcessResample {
 public:
  PictureProcessResampleTent();
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

class IMAGEGRAPH_EXPORT PictureProcessResampleGaussian : public PictureProcessResample {
 public:
  PictureProcessResampleGaussian();
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

class IMAGEGRAPH_EXPORT PictureProcessResampleLanczos : public PictureProcessResample {
 public:
  PictureProcessResampleLanczos();
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFDouble m_Order;  // parameter 5, 2.0; no pin

 protected:
  double KernelParameter() override;
  bool KernelUsable() override;  // order not 0
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessResample();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessResampleBox();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessResampleTent();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessResampleGaussian();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessResampleLanczos();
