#pragma once
// Nodes that bring images into a graph from files and write them back, and turn single
// images into lists and lists into single images: Loader, Saver, Splitter, Image Selector,
// Preload and New Image.
//
// Paths: pathname and filename are joined with one '/'; either separator is read and '/' is
// written. Parameters are mirrored onto input pins: an input that nothing else is connected
// to reads the parameter.
//
// Ownership: Loader and New Image each hold one image for their whole life (their Image
// output always refers to it). Splitter and Preload own the images they made until their next
// run, Reset or destruction; their ImageList output holds its own copy of the pointer array,
// so a consumer that empties the list (the Delete node) never frees the node's array. Image
// Selector owns nothing.
//
// Status texts: "successful", "nothing to do", "fatal error", "empty input(s)", "out of
// range", "splitting", "preloading image(s)", "successful done", "could not read"; while a
// file is read or written, its name or path (kept by the node).
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/IFString.h"
#include "ImageGraph/NodeStatusText.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

// "Loader" (0x10001): reads pathname/filename into its own image. The result is that of
// RasterImage::Read.
class IMAGEGRAPH_EXPORT PictureProcessLoad : public PictureProcess {
 public:
  PictureProcessLoad();
  ~PictureProcessLoad() override;
  uint32_t GetParameterType(uint32_t index) override;  // String for 0 and 1
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  uint32_t GetProgress() override;  // the image's while a read runs
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;  // empties the image
  void StopProceedLoop() override;  // also stops a read under way

  IFString m_PathName;  // parameter 0, input 0
  IFString m_FileName;  // parameter 1, input 1
  IFImage m_ImageOut;   // output 0
  IFString m_PathOut;   // output 1
  IFString m_FileOut;   // output 2
  RasterImage m_Image;

 protected:
  NodeStatusText m_StatusBuffer;
};

// "Saver" (0x10002): writes the image of input 0 to pathname/filename with the extension of
// input 3 ("tif" by default), which also names the format. An existing file is never
// replaced: the name gets "_000000", "_000001", ... before its extension (after "_999999":
// "fatal error"). Output 1 is the path written. The result is that of RasterImage::Write.
class IMAGEGRAPH_EXPORT PictureProcessSave : public PictureProcess {
 public:
  PictureProcessSave();
  ~PictureProcessSave() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // String for 0, 1 and 2
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;
  uint32_t GetProgress() override;
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFString m_PathName;   // parameter 0, input 1
  IFString m_FileName;   // parameter 1, input 2
  IFString m_Extension;  // parameter 2, input 3
  IFString m_PathOut;    // output 0
  IFString m_FileOut;    // output 1

 protected:
  // True when anything exists at path (a file of any kind, a folder, a symbolic link, also
  // one that leads nowhere or a file we may not read).
  virtual bool FileExist(const wchar_t* path);

  NodeStatusText m_StatusBuffer;
};

// "Splitter" (0x10005): cuts the image into tiles of split width x split height, row by row
// (remainders at the right and bottom are dropped).
class IMAGEGRAPH_EXPORT PictureProcessSplit : public PictureProcess {
 public:
  PictureProcessSplit();
  ~PictureProcessSplit() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // DWord for 0 and 1
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;  // destroys the tiles

  IFDWord m_SplitWidth;     // parameter 0, input 1
  IFDWord m_SplitHeight;    // parameter 1, input 2
  IFImageList m_ListOut;    // output 0
  IFDWord m_CountX;         // output 1
  IFDWord m_CountY;         // output 2
  IFDWord m_WidthOut;       // output 3
  IFDWord m_HeightOut;      // output 4
  RasterImage** m_Tiles = nullptr;  // owned, with the images
  uint32_t m_TileCount = 0;

 protected:
  void DeleteTiles();
};

// "Image Selector" (0x10006): image `index` of an image list.
class IMAGEGRAPH_EXPORT PictureProcessSelectImage : public PictureProcess {
 public:
  PictureProcessSelectImage();
  ~PictureProcessSelectImage() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_ImageOut;  // output 0
};

// "Preload" (0x1000A): reads the headers of one file (a String input; Image output) or of a
// list of files (a List of String; ImageList output); the pixels are read when first used.
class IMAGEGRAPH_EXPORT PictureProcessPreload : public PictureProcess {
 public:
  PictureProcessPreload();
  ~PictureProcessPreload() override;
  // String, or a List whose items are String; other lists are silently not taken.
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  uint64_t RouteInputs() override;  // the output kind follows the input kind
  uint64_t Proceed() override;      // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;  // destroys the images

  IFImage m_ImageOut;     // output 0 for a String input
  IFImageList m_ListOut;  // output 0 for a List input
  RasterImage** m_Images = nullptr;  // owned, with the images
  uint32_t m_ImageCount = 0;

 protected:
  void DeleteImages();
};

// "New Image" (0x10009, the identifier the file list node is registered under; not
// registered itself): a new ARGB 8-bit image of width x height.
class IMAGEGRAPH_EXPORT PictureProcessNewImage : public PictureProcess {
 public:
  PictureProcessNewImage();
  ~PictureProcessNewImage() override;
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // DWord for 0 and 1
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;  // empties the image

  IFDWord m_Width;      // parameter 0, input 0
  IFDWord m_Height;     // parameter 1, input 1
  IFImage m_ImageOut;   // output 0
  IFDWord m_WidthOut;   // output 1
  IFDWord m_HeightOut;  // output 2
  RasterImage m_Image;
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessLoad();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSave();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSplit();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSelectImage();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessPreload();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessNewImage();
