#pragma once
// "Fuse Images" (0x00010007): joins a list of images that form a grid of tiles (entry
// c + r x columns is the tile in column c, row r) into one image and scales it on the way.
// The tiles are not copied into a large intermediate image: the node reads them through a
// tiled image that serves each line from the tiles of its grid row, loading the tiles of one
// row at a time (only tiles that were not in memory when the run began are loaded and
// dropped again), and stretches it into the node's own image.
//
// A grid column is as wide as its widest tile, a grid row as high as its highest; a smaller
// tile's cell repeats the tile mirrored at its border; cells without a tile read as zeros.
// Not registered among the built-in kinds: made with new_PictureProcessFuse or directly.
//
// Status: "creating image (WxH)...", "loading e/n", "reading y/h", "unloading e/n" while it
// runs; then "successful", "nothing to do" (no tiles, no columns or rows, no first tile, a
// stretch that leaves no pixel, including negative and not-a-number factors), "fatal error"
// (the result cannot be made, the resampling fails, or the run was stopped: the image is
// then empty) or "disabled" (the node's image is emptied).
#include "ImageGraph/IFData.h"
#include "ImageGraph/NodeStatusText.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

class IMAGEGRAPH_EXPORT PictureProcessFuse : public PictureProcess {
 public:
  PictureProcessFuse();
  ~PictureProcessFuse() override;
  // DWord for 0 and 1 (split width and height: grid columns and rows), Double for 2 and 3
  // (horizontal and vertical stretch), Byte for 4 (resampling kernel, default 3).
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;  // empties the node's image

  IFImage m_ImageOut;  // output 0, points at m_OwnImage
  IFDWord m_SplitWidth;
  IFDWord m_SplitHeight;
  IFDouble m_HStretch;
  IFDouble m_VStretch;
  IFByte m_Kernel;
  RasterImage m_OwnImage;

 protected:
  NodeStatusText m_StatusBuffer;
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessFuse();
