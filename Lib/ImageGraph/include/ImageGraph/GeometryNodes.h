/*
 * Declares five graph nodes that hand their result on as an IFImage, a pointer that does not own
 * its image. Four of them override RouteInputs and work on the image their input points at, so a
 * run changes the producer's pixels too. The difference node instead owns its result and overrides
 * Reset.
 */
#pragma once
// Geometry and filter nodes: Difference (abs) into an image of the node's own; Crop,
// Derivate (gradient magnitude) and Despeckle (5 x 5 speck filter) in place on the connected
// image; automatic Crop (pins only, not registered).
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

class IMAGEGRAPH_EXPORT PictureProcessDespeckle : public PictureProcess {
 public:
  PictureProcessDespeckle();
  ~PictureProcessDespeckle() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
};

class IMAGEGRAPH_EXPORT PictureProcessAbsDifference : public PictureProcess {
 public:
  PictureProcessAbsDifference();
  ~PictureProcessAbsDifference() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;  // points at m_OwnImage
  // Readers of m_ImageOut hold a pointer into this member, so it must not be used after the node
  // is destroyed. IFImage never deletes its image, so the pixels have this one owner.
  RasterImage m_OwnImage;
};

class IMAGEGRAPH_EXPORT PictureProcessCrop : public PictureProcess {
 public:
  PictureProcessCrop();
  ~PictureProcessCrop() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint32_t GetProgress() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
  // Coordinates of the kept rectangle (inclusive), each 0 by default.
  IFDWord m_Left;
  // Both ends belong to the rectangle, so its width is right - left + 1: left 10 and right 19 keep
  // 10 columns.
  IFDWord m_Right;
  IFDWord m_Top;
  IFDWord m_Bottom;
};

class IMAGEGRAPH_EXPORT PictureProcessAutoCrop : public PictureProcess {
 public:
  PictureProcessAutoCrop();
  ~PictureProcessAutoCrop() override;
  uint64_t RouteInputs() override;
  uint32_t GetProgress() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  // Unsigned 32-bit bounds, the same kind as the Crop node's m_Left to m_Bottom.
  IFDWord m_LeftOut;
  IFDWord m_RightOut;
  IFDWord m_TopOut;
  IFDWord m_BottomOut;
  IFImage m_ImageOut;
};

class IMAGEGRAPH_EXPORT PictureProcessDerivate : public PictureProcess {
 public:
  PictureProcessDerivate();
  ~PictureProcessDerivate() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFImage m_ImageOut;
};

// Each result is handled through the base pointer; the node destructors are overrides, so deleting
// through it runs the right one.
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessDespeckle();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessAbsDifference();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessCrop();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessAutoCrop();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessDerivate();
