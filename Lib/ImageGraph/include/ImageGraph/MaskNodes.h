#pragma once
// Mask nodes: Alpha Outmasking (fills the pixels a mask marks as not valid from their valid
// neighbours, in place, pass by pass from the valid area inward), Solid Fill (paints a colour
// through a tiled mask, in place) and Middle (the mean of a list of images into an image of
// the node's own).
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

class IMAGEGRAPH_EXPORT PictureProcessMaskOut : public PictureProcess {
 public:
  PictureProcessMaskOut();
  ~PictureProcessMaskOut() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;

 protected:
  // The pixel rule on three-row windows (above, current, below): 0 when the pixel is known
  // (mask 255), -1 when fewer than 3 of its 8 neighbours are known, else 1 after writing the
  // blend of the weighted neighbour mean and the pixel's own value into the current row.
  int ComputePixelGREY8(uint32_t x, uint32_t width, uint8_t** image_rows, uint8_t** mask_rows);
  // The same for one channel of 8-bit colour rows (16 alpha, 17 red, 18 green, 19 blue).
  int ComputePixelARGB8(uint32_t x, uint32_t width, pixel_argb8** image_rows, pixel_argb8** mask_rows,
                        uint8_t channel);
  // Fills the runs of not known pixels of one line: single pixels from their neighbours,
  // longer runs from a parabola fitted through the known pixels around them (weighted by their
  // mask values). False for a null line or mask or no pixels.
  bool InterpolateLineGrey8(uint8_t* line, uint8_t* mask, uint32_t count);
  // Fills the not known region around a seed from its known border, each pixel by the mean of
  // the border weighted by the inverse squared distance. True.
  bool InterpolatePixelGrey8(int32_t x, int32_t y, RasterImage* image, RasterImage* mask, RasterImage* visited);

  wchar_t m_PassText[32];  // "Pass: %d" of the run in progress
};

class IMAGEGRAPH_EXPORT PictureProcessSolidFill : public PictureProcess {
 public:
  PictureProcessSolidFill();
  ~PictureProcessSolidFill() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  // An image or mask that is missing or empty is "fatal error".
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
  IFDouble m_RedOut;
  IFDouble m_GreenOut;
  IFDouble m_BlueOut;
  IFDouble m_Red;    // parameter 0, 1.0
  IFDouble m_Green;  // parameter 1, 1.0
  IFDouble m_Blue;   // parameter 2, 1.0
};

class IMAGEGRAPH_EXPORT PictureProcessMiddle : public PictureProcess {
 public:
  PictureProcessMiddle();
  ~PictureProcessMiddle() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;  // points at m_Result
  RasterImage m_Result;
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessMaskOut();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSolidFill();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessMiddle();
