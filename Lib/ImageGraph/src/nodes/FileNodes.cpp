// File and image-list nodes: Loader, Saver, Splitter, Image Selector, Preload, New Image.
#include "ImageGraph/FileNodes.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "ImageGraph/IFList.h"
#include "NodeSupport.h"
#include "NodeUtil.h"
#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"

using imagegraph::BusyScope;
using imagegraph::SetText;
using imagegraph::TextOf;

namespace {

constexpr uint32_t kReadSwapThreshold = 0x20000000u;  // 512 MiB stay in memory
constexpr uint32_t kLastNumber = 999999;              // "_000000" .. "_999999"

template <class T>
PictureProcess* Make() {
  return new (std::nothrow) T();
}

// A DWord input's value; false when the pin has none.
bool DWordOf(IFData* value, uint32_t& out) {
  // Copy into a local IFDWord decides whether the value can be used. On false, out keeps what it
  // held, and PictureProcessNewImage::Proceed relies on that: its sizes start at 0 and a missing
  // value leaves them 0.
  IFDWord d;
  if (!value || !d.Copy(value)) return false;
  out = d.value;
  return true;
}

// Joins pathname and filename as Loader and Saver do, after putting both (with '/' only)
// on their outputs.
std::wstring ComposePath(IFData* pathName, IFData* fileName, IFString& pathOut, IFString& fileOut) {
  std::wstring folder = TextOf(pathName), name = TextOf(fileName);
  imagegraph::ToSlashes(folder);
  imagegraph::ToSlashes(name);
  SetText(pathOut, folder);
  SetText(fileOut, name);
  std::wstring path;
  // Folder "in" and name "/a.tif" give "in/a.tif"; an empty name gives "in/". Two empty texts give
  // an empty path, which Loader and Saver take as nothing to do.
  if (!folder.empty()) {
    path = folder;
    if (path.back() != L'/') path.push_back(L'/');
  }
  // A name's leading '/' is dropped only when it is joined to a folder: alone it makes the
  // path absolute.
  if (!name.empty()) path.append(name, !path.empty() && name[0] == L'/' ? 1 : 0, std::wstring::npos);
  return path;
}

// The last '.' of the file name, not of a folder name; npos when the name has none.
size_t LastDotOfName(const std::wstring& path) {
  const size_t dot = path.find_last_of(L'.');
  if (dot == std::wstring::npos) return dot;
  // For "a.b/c" the dot is at 1 and the separator at 3, so the name has no dot. For "a/b.tif" the
  // dot at 3 lies behind the separator at 1 and counts.
  const size_t separator = path.find_last_of(L"/\\");
  return separator != std::wstring::npos && separator > dot ? std::wstring::npos : dot;
}

// The list value gets its own copy of `count` pointers of `images`.
bool SetListCopy(IFImageList& list, RasterImage** images, uint32_t count) {
  // The old list goes first, so afterwards the list is either empty or complete. Only the pointer
  // array is copied: the images stay with the node, which must empty the list before deleting
  // them.
  list.Copy(nullptr);
  if (!images || count == 0) return true;
  auto* copy = static_cast<RasterImage**>(std::malloc(size_t{count} * sizeof(RasterImage*)));
  if (!copy) return false;
  std::memcpy(copy, images, size_t{count} * sizeof(RasterImage*));
  list.images = copy;
  list.count = count;
  return true;
}

// Both arguments are references and end as null and 0, so a second call finds nothing to delete.
// The array must come from new[], unlike the malloc copy in SetListCopy.
void DeleteImageArray(RasterImage**& images, uint32_t& count) {
  if (images)
    for (uint32_t i = 0; i < count; ++i) delete_RasterImage(images[i]);
  delete[] images;
  images = nullptr;
  count = 0;
}

}  // namespace

// --- Loader --------------------------------------------------------------------------------

PictureProcessLoad::PictureProcessLoad() {
  m_ParameterCount = 2;
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_OutputCount = 3;
  m_Outputs = new_IFStruct(3);
  // The inputs start out bound to the node's own parameter values, so the node can run without
  // connections.
  m_Inputs[0] = {DataType::String, &m_PathName, L"pathname"};
  m_Inputs[1] = {DataType::String, &m_FileName, L"filename"};
  // Set once here: runs refill the same member image rather than put another one on the output.
  m_ImageOut.image = &m_Image;
  m_Outputs[0] = {DataType::Image, &m_ImageOut, L"image"};
  m_Outputs[1] = {DataType::String, &m_PathOut, L"pathname"};
  m_Outputs[2] = {DataType::String, &m_FileOut, L"filename"};
}

// The call has to be made here, while the members and overrides of this class still exist; in the
// base destructor they are already gone.
PictureProcessLoad::~PictureProcessLoad() { ExitAsyncProceedLoop(false, true); }

uint32_t PictureProcessLoad::GetParameterType(uint32_t index) {
  return index < m_ParameterCount && index < 2 ? DataType::String : DataType::None;
}

// Hands out a pointer to the node's own value, not a copy. An index out of range gives kind None
// and a null pointer.
IFStruct PictureProcessLoad::GetParameter(uint32_t index) {
  IFString* value = index == 0 ? &m_PathName : index == 1 ? &m_FileName : nullptr;
  return IFStruct{GetParameterType(index), GetParameterType(index) ? value : nullptr, nullptr};
}

uint64_t PictureProcessLoad::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= m_ParameterCount || index >= 2) return ProcessResultBadIndex;
  if (kind != GetParameterType(index)) return ProcessResultBadType;
  IFString& parameter = index == 0 ? m_PathName : m_FileName;
  parameter.Copy(static_cast<IFData*>(value));  // a null value empties it
  // Parameter and pin share the index here, as both start with pathname. Saver and Splitter have
  // an image pin in front and add 1.
  SetInputInterface(index, GetParameter(index));
  return 0;
}

// Reset comes first and clears the stop flags, so a stop counts only from then on. An empty path
// or a stop returns 0 with a status text; otherwise the result of Read is passed on.
uint64_t PictureProcessLoad::Proceed() {
  BusyScope busy(m_Busy);
  Reset();
  RouteInputs();
  const std::wstring path = ComposePath(m_Inputs[0].data, m_Inputs[1].data, m_PathOut, m_FileOut);
  if (path.empty()) {
    m_Status = L"nothing to do";
    return 0;
  }
  m_Status = m_StatusBuffer.Set(TextOf(m_FileOut));
  m_Image.m_SwapThreshold = kReadSwapThreshold;
  if (m_Abort) {
    // A stop came between the start of the run and the read: nothing is read.
    m_Status = L"nothing to do";
    return 0;
  }
  const uint64_t result = m_Image.Read(path.c_str());
  m_Status = result == 0 ? L"successful" : L"fatal error";
  return result;
}

// Taken from the image and not from the node's own m_Progress, which a run only sets to 0. Outside
// a run the answer is 0, even after a successful one.
uint32_t PictureProcessLoad::GetProgress() { return m_Busy ? m_Image.m_Progress.load() : 0; }

void PictureProcessLoad::Reset() {
  m_Image.m_Abort = false;
  m_Image.Empty();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

// Two flags are needed: Proceed tests the node's own before the read, and the image's is the one
// within reach of Read while it runs.
void PictureProcessLoad::StopProceedLoop() {
  m_Abort = true;
  m_Image.m_Abort = true;
}

const wchar_t* PictureProcessLoad::GetName() { return L"Loader"; }
// Documents name a node kind by its number, and Register refuses a number already in use. It must
// therefore differ from that of the other kinds and stay as it is.
uint32_t PictureProcessLoad::GetID() { return 0x10001u; }

// --- Saver ---------------------------------------------------------------------------------

PictureProcessSave::PictureProcessSave() {
  m_ParameterCount = 3;
  m_InputCount = 4;
  m_Inputs = new_IFStruct(4);
  m_OutputCount = 2;
  m_Outputs = new_IFStruct(2);
  // With this default "scan.png" is written as "scan.tif"; an empty extension keeps the ending of
  // the name.
  m_Extension.Set(L"tif", 0);
  m_Inputs[0] = {DataType::Image, nullptr, L"image"};
  m_Inputs[1] = {DataType::String, &m_PathName, L"pathname"};
  m_Inputs[2] = {DataType::String, &m_FileName, L"filename"};
  m_Inputs[3] = {DataType::String, &m_Extension, L"extension"};
  m_Outputs[0] = {DataType::String, &m_PathOut, L"pathname"};
  m_Outputs[1] = {DataType::String, &m_FileOut, L"filename"};
}

PictureProcessSave::~PictureProcessSave() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessSave::RouteInputs() {
  m_PathOut.Copy(m_Inputs[1].data);
  m_FileOut.Copy(m_Inputs[2].data);
  return 0;
}

uint32_t PictureProcessSave::GetParameterType(uint32_t index) {
  return index < m_ParameterCount && index < 3 ? DataType::String : DataType::None;
}

IFStruct PictureProcessSave::GetParameter(uint32_t index) {
  IFString* value = index == 0 ? &m_PathName : index == 1 ? &m_FileName : index == 2 ? &m_Extension : nullptr;
  return IFStruct{GetParameterType(index), GetParameterType(index) ? value : nullptr, nullptr};
}

uint64_t PictureProcessSave::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= m_ParameterCount || index >= 3) return ProcessResultBadIndex;
  if (kind != GetParameterType(index)) return ProcessResultBadType;
  IFString& parameter = index == 0 ? m_PathName : index == 1 ? m_FileName : m_Extension;
  parameter.Copy(static_cast<IFData*>(value));
  // Pin 0 is the image, so parameter 2, the extension, goes to pin 3.
  SetInputInterface(index + 1, GetParameter(index));
  return 0;
}

bool PictureProcessSave::FileExist(const wchar_t* path) {
  return path && platform::PathExists(std::wstring_view(path));
}

// Builds the target name, looks for one not in use and writes the input image there. A missing
// image or a name without a dot is no error: it returns 0 with "nothing to do".
uint64_t PictureProcessSave::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  std::wstring path = ComposePath(m_Inputs[1].data, m_Inputs[2].data, m_PathOut, m_FileOut);
  if (path.empty()) {
    m_Status = L"nothing to do";
    return 0;
  }
  const std::wstring extension = TextOf(m_Inputs[3].data);
  if (!extension.empty()) {
    const size_t dot = LastDotOfName(path);
    if (dot != std::wstring::npos) path.resize(dot + 1);
    else path.push_back(L'.');
    path += extension;
  }
  RasterImage* image = imagegraph::nodes::InputImage(*this, 0);
  // The dot is looked up again because the extension may hold one itself: "a" with "ome.tif" gives
  // "a.ome.tif", so the suffix is ".tif" and the stem "a.ome".
  const size_t dot = LastDotOfName(path);
  if (!image || dot == std::wstring::npos) {
    m_Status = L"nothing to do";
    return 0;
  }
  const std::wstring suffix = path.substr(dot);
  const std::wstring stem = path.substr(0, dot);
  // Never over an existing name: numbered names until one is free.
  for (uint32_t n = 0; FileExist(path.c_str()); ++n) {
    // The plain name is tested at n = 0, "_000000" at n = 1 and "_999999" at n = 1000000; if that
    // one is taken too, the save fails.
    if (n > kLastNumber) {
      m_Status = L"fatal error";
      return RasterImageResult::FileNotOpened;
    }
    // stem + "_" + n in six digits + suffix, built in place (no allocation per name).
    path.resize(stem.size());
    path += L"_000000";
    // Digits are set from the right, before the suffix is added: n = 42 writes '2', then '4', then
    // four zeros, giving "_000042".
    for (uint32_t i = 0, v = n; i < 6; ++i, v /= 10) path[path.size() - 1 - i] = static_cast<wchar_t>(L'0' + v % 10);
    path += suffix;
  }
  m_Status = m_StatusBuffer.Set(path);
  // The + 1 skips the dot, so Write gets "tif" for ".tif".
  const uint64_t result = image->Write(path.c_str(), suffix.c_str() + 1);
  // From here the filename output holds the whole path given to Write, any number included, and
  // not just the name.
  SetText(m_FileOut, path);
  m_Status = result == 0 ? L"successful" : L"fatal error";
  return result;
}

uint32_t PictureProcessSave::GetProgress() {
  RasterImage* image = m_Busy ? imagegraph::nodes::InputImage(*this, 0) : nullptr;
  return image ? image->m_Progress.load() : 0;
}

const wchar_t* PictureProcessSave::GetName() { return L"Saver"; }
uint32_t PictureProcessSave::GetID() { return 0x10002u; }

// --- Splitter ------------------------------------------------------------------------------

PictureProcessSplit::PictureProcessSplit() {
  m_ParameterCount = 2;
  m_InputCount = 3;
  m_Inputs = new_IFStruct(3);
  m_OutputCount = 5;
  m_Outputs = new_IFStruct(5);
  m_Inputs[0] = {DataType::Image, nullptr, L"image"};
  m_Inputs[1] = {DataType::DWord, &m_SplitWidth, L"split width"};
  m_Inputs[2] = {DataType::DWord, &m_SplitHeight, L"split height"};
  m_Outputs[0] = {DataType::ImageList, &m_ListOut, L"images"};
  m_Outputs[1] = {DataType::DWord, &m_CountX, L"spl. cnt. horiz."};
  m_Outputs[2] = {DataType::DWord, &m_CountY, L"spl. cnt. vert."};
  m_Outputs[3] = {DataType::DWord, &m_WidthOut, L"split width"};
  m_Outputs[4] = {DataType::DWord, &m_HeightOut, L"split height"};
}

PictureProcessSplit::~PictureProcessSplit() {
  ExitAsyncProceedLoop(false, true);
  DeleteTiles();
}

// The list goes first, since it holds pointers to the very images deleted next.
void PictureProcessSplit::DeleteTiles() {
  m_ListOut.Copy(nullptr);
  DeleteImageArray(m_Tiles, m_TileCount);
}

uint64_t PictureProcessSplit::RouteInputs() {
  m_WidthOut.Copy(m_Inputs[1].data);
  m_HeightOut.Copy(m_Inputs[2].data);
  return 0;
}

uint32_t PictureProcessSplit::GetParameterType(uint32_t index) {
  return index < m_ParameterCount && index < 2 ? DataType::DWord : DataType::None;
}

IFStruct PictureProcessSplit::GetParameter(uint32_t index) {
  IFDWord* value = index == 0 ? &m_SplitWidth : index == 1 ? &m_SplitHeight : nullptr;
  return IFStruct{GetParameterType(index), GetParameterType(index) ? value : nullptr, nullptr};
}

uint64_t PictureProcessSplit::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= m_ParameterCount || index >= 2) return ProcessResultBadIndex;
  IFDWord& parameter = index == 0 ? m_SplitWidth : m_SplitHeight;
  if (!parameter.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index + 1, IFStruct{kind, &parameter, nullptr});
  return 0;
}

// Cuts the image into nx by ny tiles of w by h pixels, row by row, and then puts a copy of the
// pointers on the list output. Tiles of the last run are deleted first, so pointers to them must
// not be used after a new run starts.
uint64_t PictureProcessSplit::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  DeleteTiles();
  RasterImage* source = imagegraph::nodes::InputImage(*this, 0);
  uint32_t w = 0, h = 0;
  if (!source || !DWordOf(m_Inputs[1].data, w) || !DWordOf(m_Inputs[2].data, h) || w == 0 || h == 0) {
    m_Status = L"empty input";
    return 0;
  }
  m_Status = L"splitting";
  const uint32_t width = source->GetWidth(), height = source->GetHeight();
  // Only whole tiles count: a width of 1000 with w = 300 gives 3 columns, and the last 100 pixels
  // are left out. An image smaller than a tile gives n = 0 and an empty list.
  const uint32_t nx = width / w, ny = height / h;
  m_CountX.value = nx;
  m_CountY.value = ny;
  m_Progress = 0;
  const uint64_t n = uint64_t{nx} * ny;
  // Drops the tiles made so far. The failure shows in the status text only, as the return value is
  // 0.
  const auto fail = [this]() {
    DeleteTiles();
    m_Status = L"fatal error";
    return uint64_t{0};
  };
  // Rectangles are addressed with 32-bit signed coordinates.
  constexpr uint32_t kMaxCoordinate = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (n > std::numeric_limits<uint32_t>::max() || width > kMaxCoordinate || height > kMaxCoordinate) return fail();
  if (n > 0) {
    // The () sets the pointers to null, so after a failure halfway DeleteTiles finds no random
    // addresses in the unfilled slots.
    m_Tiles = new (std::nothrow) RasterImage*[n]();
    if (!m_Tiles) return fail();
    m_TileCount = static_cast<uint32_t>(n);
  }
  const uint8_t model = source->GetColormodel();
  // The casts hold wherever a tile is made: that needs w <= width and h <= height, and both of
  // those passed the check above.
  const auto W = static_cast<int32_t>(w), H = static_cast<int32_t>(h);
  for (uint32_t r = 0; r < ny && !m_Abort; ++r) {
    for (uint32_t c = 0; c < nx && !m_Abort; ++c) {
      RasterImage* tile = new_RasterImage();
      if (!tile) return fail();
      const uint64_t at = uint64_t{r} * nx + c;
      // Stored before Create, so that fail() deletes this tile too.
      m_Tiles[at] = tile;
      // Both ends of a range are included: with W = 100, column 2 starts at x0 = 200, ends at 299
      // and fills 0 to 99 of the tile.
      const int32_t x0 = static_cast<int32_t>(c) * W, y0 = static_cast<int32_t>(r) * H;
      if (tile->Create(w, h, model) != 0 ||
          !source->StretchBlt(*tile, 0, W - 1, 0, H - 1, x0, x0 + W - 1, y0, y0 + H - 1, 3, 0.0))
        return fail();
      m_Progress = static_cast<uint32_t>(at * 1000 / n);
    }
  }
  m_Progress = 1000;
  if (!SetListCopy(m_ListOut, m_Tiles, m_TileCount)) return fail();
  m_Status = L"successful";
  return 0;
}

void PictureProcessSplit::Reset() {
  DeleteTiles();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessSplit::GetName() { return L"Splitter"; }
uint32_t PictureProcessSplit::GetID() { return 0x10005u; }

// --- Image Selector ------------------------------------------------------------------------

PictureProcessSelectImage::PictureProcessSelectImage() {
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_OutputCount = 1;
  m_Outputs = new_IFStruct(1);
  m_Inputs[0] = {DataType::ImageList, nullptr, L"images"};
  m_Inputs[1] = {DataType::DWord, nullptr, L"index"};
  m_Outputs[0] = {DataType::Image, &m_ImageOut, L"selected image"};
}

PictureProcessSelectImage::~PictureProcessSelectImage() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessSelectImage::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  // Cleared before the checks, so that a run that ends early does not leave the last image on the
  // output.
  m_ImageOut.image = nullptr;
  auto* list = dynamic_cast<IFImageList*>(m_Inputs[0].data);
  uint32_t index = 0;
  if (!list || !DWordOf(m_Inputs[1].data, index)) {
    m_Status = L"empty inputs";
    return 0;
  }
  if (index < list->count) {
    // The output borrows the pointer: the image does not become this node's, which is why the
    // destructor deletes nothing.
    m_ImageOut.image = list->images ? list->images[index] : nullptr;
    m_Status = L"successful";
  } else {
    m_Status = L"out of range";
  }
  m_Progress = 1000;
  return 0;
}

void PictureProcessSelectImage::Reset() {
  m_ImageOut.image = nullptr;
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessSelectImage::GetName() { return L"Image Selector"; }
uint32_t PictureProcessSelectImage::GetID() { return 0x10006u; }

// --- Preload -------------------------------------------------------------------------------

PictureProcessPreload::PictureProcessPreload() {
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 1;
  m_Outputs = new_IFStruct(1);
  m_Inputs[0] = {DataType::String, nullptr, L"filename/-list"};
  m_Outputs[0] = {DataType::Image, &m_ImageOut, L"image/-list"};
}

PictureProcessPreload::~PictureProcessPreload() {
  ExitAsyncProceedLoop(false, true);
  DeleteImages();
}

// Both outputs are emptied before the images go, so that neither is left pointing at a deleted
// one.
void PictureProcessPreload::DeleteImages() {
  m_ImageOut.image = nullptr;
  m_ListOut.Copy(nullptr);
  DeleteImageArray(m_Images, m_ImageCount);
}

// Takes a string or a list of strings, and RouteInputs then makes the output fit. Disconnecting
// clears only the data: the kind stays, and with it the kind of the output.
uint64_t PictureProcessPreload::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (!m_Inputs || pin >= m_InputCount) return ProcessResultBadIndex;
  if (connection.kind == DataType::None) {
    m_Inputs[pin].data = nullptr;
  } else if (connection.kind == DataType::String) {
    m_Inputs[pin].kind = DataType::String;
    m_Inputs[pin].data = connection.data;
  } else if (connection.kind == DataType::List) {
    auto* list = dynamic_cast<IFList*>(connection.data);
    if (list && list->itemKind == DataType::String) {
      m_Inputs[pin].kind = DataType::List;
      m_Inputs[pin].data = connection.data;
    }
  } else {
    return ProcessResultBadType;
  }
  return RouteInputs();
}

uint64_t PictureProcessPreload::RouteInputs() {
  // A string input gives one Image, a list gives an ImageList, both on the same output pin; only
  // the pin's name is kept.
  if (m_Inputs[0].kind == DataType::String) m_Outputs[0] = {DataType::Image, &m_ImageOut, m_Outputs[0].name};
  else if (m_Inputs[0].kind == DataType::List) m_Outputs[0] = {DataType::ImageList, &m_ListOut, m_Outputs[0].name};
  return 0;
}

uint64_t PictureProcessPreload::Proceed() {
  BusyScope busy(m_Busy);
  Reset();
  RouteInputs();
  m_Progress = 0;
  m_Status = L"preloading image(s)";
  // Each call overwrites the status, so after a list it tells the outcome of the last name. A null
  // image, from a failed new_RasterImage, counts as not read.
  const auto preRead = [this](RasterImage* image, IFData* name) {
    std::wstring path = TextOf(name);
    imagegraph::ToSlashes(path);
    m_Status = image && image->PreRead(path.c_str()) == 0 ? L"successful done" : L"could not read";
  };
  IFData* input = m_Inputs[0].data;
  if (m_Inputs[0].kind == DataType::String) {
    if (input) {
      m_Images = new (std::nothrow) RasterImage*[1]();
      if (m_Images) {
        m_ImageCount = 1;
        m_Images[0] = new_RasterImage();
        m_ImageOut.image = m_Images[0];
      }
      preRead(m_ImageOut.image, input);
    }
  } else if (auto* list = dynamic_cast<IFList*>(input); list && list->itemKind == DataType::String) {
    const uint32_t count = list->count;
    if (count > 0) m_Images = new (std::nothrow) RasterImage*[count]();
    if (m_Images) {
      // The count may be set before the loop because the () above made the slots null until they
      // are filled.
      m_ImageCount = count;
      for (uint32_t i = 0; i < count; ++i) {
        m_Images[i] = new_RasterImage();
        preRead(m_Images[i], list->items ? list->items[i] : nullptr);
        // Name 3 of 4, counted from 0, gives 750; the full 1000 is set only at the end.
        m_Progress = static_cast<uint32_t>(uint64_t{i} * 1000 / count);
      }
    } else if (count > 0) {
      m_Status = L"fatal error";
    }
    if (!SetListCopy(m_ListOut, m_Images, m_ImageCount)) m_Status = L"fatal error";
  } else {
    m_Status = L"fatal error";
  }
  m_Progress = 1000;
  return 0;
}

void PictureProcessPreload::Reset() {
  DeleteImages();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessPreload::GetName() { return L"Preload"; }
uint32_t PictureProcessPreload::GetID() { return 0x1000Au; }

// --- New Image -----------------------------------------------------------------------------

PictureProcessNewImage::PictureProcessNewImage() {
  m_ParameterCount = 2;
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_OutputCount = 3;
  m_Outputs = new_IFStruct(3);
  m_Inputs[0] = {DataType::DWord, &m_Width, L"Width"};
  m_Inputs[1] = {DataType::DWord, &m_Height, L"Height"};
  m_ImageOut.image = &m_Image;
  m_Outputs[0] = {DataType::Image, &m_ImageOut, L"Image"};
  m_Outputs[1] = {DataType::DWord, &m_WidthOut, L"Width"};
  m_Outputs[2] = {DataType::DWord, &m_HeightOut, L"Height"};
}

PictureProcessNewImage::~PictureProcessNewImage() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessNewImage::RouteInputs() {
  m_WidthOut.Copy(m_Inputs[0].data);
  m_HeightOut.Copy(m_Inputs[1].data);
  return 0;
}

uint32_t PictureProcessNewImage::GetParameterType(uint32_t index) {
  return index < m_ParameterCount && index < 2 ? DataType::DWord : DataType::None;
}

IFStruct PictureProcessNewImage::GetParameter(uint32_t index) {
  IFDWord* value = index == 0 ? &m_Width : index == 1 ? &m_Height : nullptr;
  return IFStruct{GetParameterType(index), GetParameterType(index) ? value : nullptr, nullptr};
}

uint64_t PictureProcessNewImage::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= m_ParameterCount || index >= 2) return ProcessResultBadIndex;
  IFDWord& parameter = index == 0 ? m_Width : m_Height;
  if (!parameter.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  SetInputInterface(index, IFStruct{kind, &parameter, nullptr});
  return 0;
}

uint64_t PictureProcessNewImage::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Image.Empty();
  m_Status = L"waiting";
  uint32_t w = 0, h = 0;
  DWordOf(m_Inputs[0].data, w);
  DWordOf(m_Inputs[1].data, h);
  // A pin without a usable number lands here too, because DWordOf then leaves the 0 in place.
  if (w == 0 || h == 0) {
    m_Status = L"nothing to do";
    return 0;
  }
  if (m_Image.Create(w, h, 0x61) != 0) {
    // Failure is told by the status alone and 0 is returned, unlike in Loader and Saver, which
    // pass on the image's result.
    m_Status = L"fatal error";
    return 0;
  }
  m_Progress = 1000;
  m_Status = L"successful";
  return 0;
}

void PictureProcessNewImage::Reset() {
  m_Image.Empty();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessNewImage::GetName() { return L"New Image"; }
uint32_t PictureProcessNewImage::GetID() { return 0x10009u; }

// These functions have the shape RegisterProcess takes as a factory: no arguments, and a new node
// for the caller to own. Null comes back when there is no memory for the node object.
PictureProcess* new_PictureProcessLoad() { return Make<PictureProcessLoad>(); }
PictureProcess* new_PictureProcessSave() { return Make<PictureProcessSave>(); }
PictureProcess* new_PictureProcessSplit() { return Make<PictureProcessSplit>(); }
PictureProcess* new_PictureProcessSelectImage() { return Make<PictureProcessSelectImage>(); }
PictureProcess* new_PictureProcessPreload() { return Make<PictureProcessPreload>(); }
PictureProcess* new_PictureProcessNewImage() { return Make<PictureProcessNewImage>(); }
