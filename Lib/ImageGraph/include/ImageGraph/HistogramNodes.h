#pragma once
// Histogram nodes: Histogram 8 (counts an image into colour, grey, saturation and hue
// histograms on the node's workers), Hist 8 => Image (draws a histogram as a bar chart into an
// image of the node's own) and Histogram Matching (a look-up table that maps one histogram's
// distribution onto another's).
#include <cstdint>
#include <memory>
#include <vector>

#include "ImageGraph/IFData.h"
#include "ImageGraph/LineSync.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

class IMAGEGRAPH_EXPORT PictureProcessHistogram8 : public PictureProcess {
 public:
  PictureProcessHistogram8();
  ~PictureProcessHistogram8() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;
  IFHistogram8 m_Color;
  IFHistogram8 m_Grey;
  IFHistogram8 m_Saturation;
  IFHistogram8 m_Hue;

 protected:
  uint64_t Worker(PictureWorker* worker) override;

  CacheLines m_Pool;
  SMPLineSync m_Sync;
  // Per worker, during a run: colour, grey, saturation and hue counts.
  std::vector<std::unique_ptr<IFHistogram8[]>> m_Scratch;
  uint8_t* m_Direct;       // the stored bytes when the workers count them directly, else null
  uint32_t m_PixelBytes;   // bytes per stored pixel on the direct path
};

class IMAGEGRAPH_EXPORT PictureProcessHist8toImg : public PictureProcess {
 public:
  PictureProcessHist8toImg();
  ~PictureProcessHist8toImg() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;  // points at m_Image
  IFWord m_HeightOut;
  IFByte m_ChannelsOut;
  IFWord m_Height;     // parameter 0, 1024
  IFByte m_Channels;   // parameter 1, 15: bit 3 A, bit 2 R, bit 1 G, bit 0 B
  RasterImage m_Image;
};

class IMAGEGRAPH_EXPORT PictureProcessHistogramMatching : public PictureProcess {
 public:
  PictureProcessHistogramMatching();
  ~PictureProcessHistogramMatching() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFLUT8 m_Lut;

 protected:
  // Cumulative share of each level; an empty histogram gives NaN everywhere.
  void CalcCDF(const uint64_t* counts, double* cdf);
  // Entry i: the smallest level whose reference share reaches the target share of i, found from
  // the top; 255 when a share is NaN.
  void CreateLUT(uint8_t* table, const uint64_t* target, const uint64_t* reference);
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessHistogram8();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessHist8toImg();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessHistogramMatching();
