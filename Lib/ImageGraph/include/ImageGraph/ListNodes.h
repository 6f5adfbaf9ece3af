#pragma once
// Nodes on files, folders and image lists: "File Counter (Win32)", "Get File (Win32)", "Dir
// List (Win32)", "File List (Win32)" (the names are identifiers that graph hosts show and keep),
// "Duplicate" and "Delete".
//
// Folder searches match names without regard to case (as the file search of the system they
// were designed on did) and take the entries of one folder sorted by name, compared without
// regard to case. Paths are read with '\' or '/' and written with '/'. A search node's String
// parameter is the text of its input 0 (a folder or a file mask) when nothing is connected.
//
// File masks of the File List node: a path whose last part may hold the wildcards * and ?, and
// anywhere counter tags "{cntK??}": K (0 .. 255) numbers the counter, each "?" is one digit of
// the number put in its place. The node lists every file the mask matches, counter by counter
// from the lowest number that matches to the first one after it that matches nothing, and has
// two outputs per counter, "counter min" and "counter max" (one past the last number found).
// Those pins come and go with the counters of the mask; their values live as long as the node.
#include <memory>
#include <string>
#include <vector>

#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/IFString.h"
#include "ImageGraph/NodeStatusText.h"
#include "ImageGraph/PictureProcess.h"
#include "RasterImage/RasterImage.h"

// Shared by the four search nodes: parameter 0 is a String mirrored on input 0.
class IMAGEGRAPH_EXPORT PictureProcessSearchBase : public PictureProcess {
 public:
  ~PictureProcessSearchBase() override;
  uint32_t GetParameterType(uint32_t index) override;  // String for 0
  // ProcessResultBadIndex / ProcessResultBadType; then input 0 points at the parameter.
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;

 protected:
  explicit PictureProcessSearchBase(IFString& parameter) : m_ParameterText(parameter) {}
  IFString& m_ParameterText;
};

// "File Counter (Win32)" (0x00010003): the number of image files in a folder (by the image
// file extensions, one search each).
class IMAGEGRAPH_EXPORT PictureProcessGetFileCount : public PictureProcessSearchBase {
 public:
  PictureProcessGetFileCount();
  ~PictureProcessGetFileCount() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFDWord m_FileCount;  // output 1
  IFString m_PathOut;   // output 0
  IFString m_Path;      // parameter 0
};

// "Get File (Win32)" (0x00010004): the name of the n-th image file of a folder (from 1; all
// files of the first extension before those of the next).
class IMAGEGRAPH_EXPORT PictureProcessGetFile : public PictureProcessSearchBase {
 public:
  PictureProcessGetFile();
  ~PictureProcessGetFile() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFString m_FileName;  // output 1
  IFString m_PathOut;   // output 0
  IFString m_Path;      // parameter 0
};

// "Dir List (Win32)" (0x0001000D): the subfolders of a folder.
class IMAGEGRAPH_EXPORT PictureProcessGetDirList : public PictureProcessSearchBase {
 public:
  PictureProcessGetDirList();
  ~PictureProcessGetDirList() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFList m_DirList;        // output 1
  IFDWord m_DirCount;      // output 2
  IFString m_BaseDirOut;   // output 0
  IFString m_BaseDir;      // parameter 0
};

// "File List (Win32)" (0x00010009): every file that a mask with counter tags matches.
class IMAGEGRAPH_EXPORT PictureProcessGetFileList : public PictureProcessSearchBase {
 public:
  static constexpr int32_t kMaxCounter = 255;  // highest counter index of a counter tag

  PictureProcessGetFileList();
  ~PictureProcessGetFileList() override;
  // Rebuilds the counter pins for the mask on input 0.
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFList m_FileList;    // output 1
  IFDWord m_FileCount;  // output 2
  IFString m_MaskOut;   // output 0
  IFString m_Mask;      // parameter 0
  IFList m_CounterMin;  // DWord per counter, behind outputs 3 + 2k
  IFList m_CounterMax;  // DWord per counter, behind outputs 4 + 2k

 protected:
  // The number of counters of the mask on input 0.
  virtual uint32_t GetMaxParam();
  // Lists the files of a mask, resolving its counter tags; the number of files added.
  virtual uint32_t AddFilemask(IFString mask);
  // Lists the files of a mask without counter tags; the number of files added.
  virtual uint32_t AddFilename(IFString mask);
  // Finds the first counter tag at or after `position`; its position (also in `position`),
  // or -1 (and `position` -1) when there is none.
  virtual int32_t FindCntTag(IFString& mask, int32_t& counter, int32_t& position, uint32_t& tagLength,
                             uint32_t& digits);

  // Resizes a counter list to n items; items dropped are kept (pins may still point at
  // them) and come back when the list grows again.
  void ResizeCounters(IFList& list, std::vector<std::unique_ptr<IFData>>& kept, uint32_t n);

  NodeStatusText m_StatusBuffer;
  std::vector<std::unique_ptr<IFData>> m_KeptMin;
  std::vector<std::unique_ptr<IFData>> m_KeptMax;
  struct Listing;
  std::unique_ptr<Listing> m_Listing;  // folder listings of the run under way
};

// "Duplicate" (0x00010008): a deep copy of the input image into the node's own image.
class IMAGEGRAPH_EXPORT PictureProcessDuplicate : public PictureProcess {
 public:
  PictureProcessDuplicate();
  ~PictureProcessDuplicate() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  IFImage m_SourceOut;     // output 0
  IFImage m_DuplicateOut;  // output 1, points at m_Copy
  RasterImage m_Copy;
};

// "Delete" (0x0001FFFF): frees the pixels of an image, or of every image of an image list
// (and empties the list); the image objects stay with their owners.
class IMAGEGRAPH_EXPORT PictureProcessDelete : public PictureProcess {
 public:
  PictureProcessDelete();
  ~PictureProcessDelete() override;
  // Image and ImageList; the pin takes the kind connected.
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessGetFileCount();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessGetFile();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessDuplicate();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessGetFileList();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessGetDirList();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessDelete();
