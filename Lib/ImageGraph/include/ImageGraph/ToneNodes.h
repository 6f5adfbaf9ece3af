#pragma once
// Tone nodes: Amplifier (gain in place), Automated Gain Control and Histogram Equalizer (look-up
// tables from a histogram), LookUp (applies a table in place on the node's workers),
// Saturation (in place), Tresholding 8 (a threshold table) and Normal Map (a normal map image
// of the node's own).
//
// Nodes with parameters mirror each parameter on an input pin of the same kind, so that a
// connection overrides the parameter. Images on inputs belong to their producer; LookUp,
// Amplifier and Saturation change them in place and pass the same image on.
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/LineSync.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

class IMAGEGRAPH_EXPORT PictureProcessAmplifier : public PictureProcess {
 public:
  PictureProcessAmplifier();
  ~PictureProcessAmplifier() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
  IFDouble m_GainOut;
  IFDouble m_Gain;  // parameter 0, 1.0
};

class IMAGEGRAPH_EXPORT PictureProcessAGC : public PictureProcess {
 public:
  PictureProcessAGC();
  ~PictureProcessAGC() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFLUT8 m_Lut;
  IFDouble m_SaturationOut;
  IFDouble m_Saturation;  // parameter 0, percent clipped at either end, 0.390625

 protected:
  // Stretches one channel so that `saturation` percent of its samples clip at either end; an
  // absent channel leaves the table as it is. The clip count is kept within 0 .. total.
  void CreateLUT(uint8_t* table, uint64_t* bins, double saturation);
};

class IMAGEGRAPH_EXPORT PictureProcessEqualizer : public PictureProcess {
 public:
  PictureProcessEqualizer();
  ~PictureProcessEqualizer() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFLUT8 m_Lut;

 protected:
  // Equalises one channel by the cumulative counts of levels 1 to 255 (black left out); with
  // no count there every entry is 0.
  void CreateLUT(uint8_t* table, uint64_t* bins);
};

class IMAGEGRAPH_EXPORT PictureProcessLookUp : public PictureProcess {
 public:
  PictureProcessLookUp();
  ~PictureProcessLookUp() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;

 protected:
  uint64_t Worker(PictureWorker* worker) override;

  CacheLines m_Pool;
  SMPLineSync m_Sync;
  uint8_t* m_Direct;       // the stored bytes when the workers map them directly, else null
  uint32_t m_PixelBytes;   // bytes per stored pixel on the direct path
};

class IMAGEGRAPH_EXPORT PictureProcessSaturation : public PictureProcess {
 public:
  PictureProcessSaturation();
  ~PictureProcessSaturation() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  const wchar_t* GetVersion() override;  // "2.00.00.00"
  uint32_t GetID() override;

  IFImage m_ImageOut;
  IFDouble m_Out[4];        // outputs 1 to 4: saturation, red, green, blue
  IFDouble m_Parameter[4];  // parameters 0 to 3, 1.0 each
};

class IMAGEGRAPH_EXPORT PictureProcessTreshold : public PictureProcess {
 public:
  PictureProcessTreshold();
  ~PictureProcessTreshold() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFLUT8 m_Lut;
  IFByte m_Low;   // parameter 0, 0
  IFByte m_High;  // parameter 1, 255

 protected:
  // 0 up to the lower threshold, the level itself between, 255 from the higher one.
  void CreateLUT(uint8_t* table, uint8_t low, uint8_t high);
};

class IMAGEGRAPH_EXPORT PictureProcessNormalMap : public PictureProcess {
 public:
  PictureProcessNormalMap();
  ~PictureProcessNormalMap() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;
  IFImage m_NormalOut;  // points at m_Normal
  RasterImage m_Normal;
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessAmplifier();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessAGC();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessEqualizer();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLookUp();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSaturation();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessTreshold();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessNormalMap();
