#pragma once
// Low-pass filter nodes. The kernel nodes (Box, Tent, Gaussian, Lanczos and their base
// "LowPass") smooth the connected image in place with the image's own separable low-pass
// filter; the median node replaces every pixel of an 8-bit grey or bilevel image, in place, by
// the median of a (2H + 1) x (2V + 1) window, on worker threads of its own.
//
// Parameters 0 and 1 (the two factors; for the median the half-width H and half-height V) are
// mirrored on inputs 1 and 2, so that a connection overrides them.
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"

class IMAGEGRAPH_EXPORT PictureProcessLowPass : public PictureProcess {
 public:
  PictureProcessLowPass();
  ~PictureProcessLowPass() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  uint32_t GetProgress() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
  IFDouble m_HFactorOut;
  IFDouble m_VFactorOut;
  IFDouble m_HFactor;  // parameter 0, 1.0
  IFDouble m_VFactor;  // parameter 1, 1.0
  uint8_t m_Kernel;    // kernel code of RasterImage::LowPass

 protected:
  // The kernel parameter handed to LowPass (the Lanczos order), and whether the node can run
  // with it.
  virtual double KernelParameter();
  virtual bool KernelUsable();
};

class IMAGEGRAPH_EXPORT PictureProcessLowPassBox : public PictureProcessLowPass {
 public:
  PictureProcessLowPassBox();
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

class IMAGEGRAPH_EXPORT PictureProcessLowPassTent : public PictureProcessLowPass {
 public:
  PictureProcessLowPassTent();
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

class IMAGEGRAPH_EXPORT PictureProcessLowPassGaussian : public PictureProcessLowPass {
 public:
  PictureProcessLowPassGaussian();
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

class IMAGEGRAPH_EXPORT PictureProcessLowPassLanczos : public PictureProcessLowPass {
 public:
  PictureProcessLowPassLanczos();
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFDouble m_Order;  // parameter 2, 2.0; no pin

 protected:
  double KernelParameter() override;
  bool KernelUsable() override;  // order above 1
};

class IMAGEGRAPH_EXPORT PictureProcessLowPassMedian : public PictureProcess {
 public:
  PictureProcessLowPassMedian();
  ~PictureProcessLowPassMedian() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
  IFDWord m_HFactorOut;
  IFDWord m_VFactorOut;
  IFDWord m_HFactor;  // parameter 0: half-width H, 0
  IFDWord m_VFactor;  // parameter 1: half-height V, 0

  // The sample of rank floor(n / 2) in ascending order (0 for none), by a coarse and a fine
  // count of the values.
  static uint8_t MedianOfBytes(const uint8_t* bytes, uint32_t n);

 protected:
  // Sorts the values ascending in place and returns the one at count / 2; the first value
  // for fewer than 2, 0 for null.
  int32_t median(int32_t* values, uint32_t count);
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLowPass();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLowPassBox();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLowPassTent();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLowPassGaussian();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLowPassLanczos();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLowPassMedian();
