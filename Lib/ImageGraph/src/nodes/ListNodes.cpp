// File and list nodes: File Counter, Get File, Dir List, File List, Duplicate, Delete.
#include "ImageGraph/ListNodes.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Convert.h"
#include "NodeUtil.h"
#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

using imagegraph::BusyScope;
using imagegraph::SetText;
using imagegraph::TextOf;

namespace {

// Counter tags resolved inside one another at most this deep; a mask with more can match
// nothing (each level is one more nested loop over the numbers of a tag).
constexpr uint32_t kMaxCounterDepth = 64;

template <class T>
PictureProcess* Make() {
  return new (std::nothrow) T();
}

// Names in the order of the file system the nodes were designed on: compared letter by
// letter in upper case, then exactly.
bool NameBefore(const std::wstring& a, const std::wstring& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = platform::ToUpper(a[i]), y = platform::ToUpper(b[i]);
    if (x != y) return x < y;
  }
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct Entry {
  std::wstring name;
  bool isFolder;
};

// Every entry of a folder ("." and ".." first), sorted; empty when it cannot be read.
std::vector<Entry> ReadFolder(const std::wstring& folder) {
  std::vector<platform::FolderEntry> found;
  std::vector<Entry> entries;
  if (!platform::ListFolder(folder.empty() ? std::wstring(L".") : folder, L"", found)) return entries;
  std::sort(found.begin(), found.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return NameBefore(a.name, b.name); });
  entries.push_back({L".", true});
  entries.push_back({L"..", true});
  for (auto& f : found) entries.push_back({std::move(f.name), f.isFolder});
  return entries;
}

// The entries of `folder` whose names match the wildcard pattern (without regard to case).
std::vector<Entry> Search(const std::vector<Entry>& folder, const std::wstring& pattern) {
  std::vector<Entry> matches;
  if (pattern.empty()) return matches;
  for (const Entry& e : folder)
    if (platform::MatchWildcard(e.name, pattern, true)) matches.push_back(e);
  return matches;
}

// The image file extensions, in the image library's order ("tif", "jpg", ...).
std::vector<std::wstring> ImageExtensions() {
  std::vector<std::wstring> extensions;
  for (const wchar_t* e = RasterImage::GetFileFormats(); e && *e; e += std::wcslen(e) + 1) extensions.emplace_back(e);
  return extensions;
}

void AddText(IFList& list, const std::wstring& text) {
  IFString item;
  SetText(item, text);
  list.Add(&item);
}

}  // namespace

// --- Search nodes: the String parameter ----------------------------------------------------

PictureProcessSearchBase::~PictureProcessSearchBase() = default;

uint32_t PictureProcessSearchBase::GetParameterType(uint32_t index) {
  return index == 0 ? DataType::String : DataType::None;
}

IFStruct PictureProcessSearchBase::GetParameter(uint32_t index) {
  return IFStruct{GetParameterType(index), index == 0 ? &m_ParameterText : nullptr, nullptr};
}

uint64_t PictureProcessSearchBase::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt()) return ProcessResultBadIndex;
  if (kind != GetParameterType(index)) return ProcessResultBadType;
  if (index != 0) return ProcessResultBadIndex;
  m_ParameterText.Copy(static_cast<IFData*>(value));
  SetInputInterface(0, GetParameter(0));
  return 0;
}

// --- File Counter --------------------------------------------------------------------------

PictureProcessGetFileCount::PictureProcessGetFileCount() : PictureProcessSearchBase(m_Path) {
  m_ParameterCount = 1;
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 2;
  m_Outputs = new_IFStruct(2);
  m_Inputs[0] = {DataType::String, nullptr, L"pathname"};
  m_Outputs[0] = {DataType::String, &m_PathOut, L"pathname"};
  m_Outputs[1] = {DataType::DWord, &m_FileCount, L"filecount"};
}

PictureProcessGetFileCount::~PictureProcessGetFileCount() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessGetFileCount::RouteInputs() {
  m_PathOut.Copy(m_Inputs[0].data);
  return 0;
}

uint64_t PictureProcessGetFileCount::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  m_FileCount.value = 0;
  std::wstring folder = TextOf(m_Inputs[0].data);
  if (folder.empty()) return 0;
  imagegraph::ToSlashes(folder);
  m_Status = L"searching files";
  const std::vector<Entry> entries = ReadFolder(folder);
  for (const std::wstring& e : ImageExtensions())
    m_FileCount.value += static_cast<uint32_t>(Search(entries, L"*." + e).size());
  m_Status = L"successful";
  return 0;
}

void PictureProcessGetFileCount::Reset() {
  m_FileCount.value = 0;
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessGetFileCount::GetName() { return L"File Counter (Win32)"; }
uint32_t PictureProcessGetFileCount::GetID() { return 0x00010003u; }

// --- Get File ------------------------------------------------------------------------------

PictureProcessGetFile::PictureProcessGetFile() : PictureProcessSearchBase(m_Path) {
  m_ParameterCount = 1;
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_OutputCount = 2;
  m_Outputs = new_IFStruct(2);
  m_Inputs[0] = {DataType::String, nullptr, L"pathname"};
  m_Inputs[1] = {DataType::DWord, nullptr, L"index"};
  m_Outputs[0] = {DataType::String, &m_PathOut, L"pathname"};
  m_Outputs[1] = {DataType::String, &m_FileName, L"filename"};
}

PictureProcessGetFile::~PictureProcessGetFile() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessGetFile::RouteInputs() {
  m_PathOut.Copy(m_Inputs[0].data);
  return 0;
}

uint64_t PictureProcessGetFile::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  std::wstring folder = TextOf(m_Inputs[0].data);
  IFDWord index;
  if (folder.empty() || !m_Inputs[1].data || !index.Copy(m_Inputs[1].data)) return 0;
  m_FileName.Set(nullptr, 0);
  if (index.value == 0) return 0;
  imagegraph::ToSlashes(folder);
  m_Status = L"searching file";
  const std::vector<Entry> entries = ReadFolder(folder);
  uint64_t counted = 0;
  for (const std::wstring& e : ImageExtensions()) {
    const std::vector<Entry> found = Search(entries, L"*." + e);
    if (index.value - counted <= found.size()) {
      SetText(m_FileName, found[index.value - counted - 1].name);
      break;
    }
    counted += found.size();
  }
  m_Status = L"successful";
  return 0;
}

void PictureProcessGetFile::Reset() {
  m_FileName.Set(nullptr, 0);
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessGetFile::GetName() { return L"Get File (Win32)"; }
uint32_t PictureProcessGetFile::GetID() { return 0x00010004u; }

// --- Dir List ------------------------------------------------------------------------------

PictureProcessGetDirList::PictureProcessGetDirList() : PictureProcessSearchBase(m_BaseDir) {
  m_ParameterCount = 1;
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 3;
  m_Outputs = new_IFStruct(3);
  m_DirList.New(DataType::String, 0);
  m_Inputs[0] = {DataType::String, &m_BaseDir, L"basedir"};
  m_Outputs[0] = {DataType::String, &m_BaseDirOut, L"basedir"};
  m_Outputs[1] = {DataType::List, &m_DirList, L"dirlist"};
  m_Outputs[2] = {DataType::DWord, &m_DirCount, L"dircount"};
}

PictureProcessGetDirList::~PictureProcessGetDirList() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessGetDirList::RouteInputs() {
  m_BaseDirOut.Copy(m_Inputs[0].data);
  return 0;
}

uint64_t PictureProcessGetDirList::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  m_DirCount.value = 0;
  m_DirList.New(DataType::String, 0);
  std::wstring base = TextOf(m_Inputs[0].data);
  if (base.empty()) return 0;
  SetText(m_BaseDir, base);
  m_Status = L"searching directories";
  imagegraph::ToSlashes(base);
  if (base.back() != L'/') base.push_back(L'/');
  for (const Entry& e : ReadFolder(base)) {
    if (m_Abort) break;
    if (e.isFolder && e.name != L"." && e.name != L"..") {
      AddText(m_DirList, base + e.name);
      ++m_DirCount.value;
    }
    m_Progress = m_Progress ? 0 : 1000;
  }
  m_Status = m_DirCount.value > 0 ? L"successful" : L"nothing found";
  m_Progress = 1000;
  return 0;
}

void PictureProcessGetDirList::Reset() {
  m_DirList.New(DataType::String, 0);
  m_DirCount.value = 0;
  RouteInputs();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessGetDirList::GetName() { return L"Dir List (Win32)"; }
uint32_t PictureProcessGetDirList::GetID() { return 0x0001000Du; }

// --- File List -----------------------------------------------------------------------------

// Folder listings read during one run, by folder: a mask with counters searches the same
// folder for every number it tries.
struct PictureProcessGetFileList::Listing {
  std::map<std::wstring, std::vector<Entry>> folders;
  uint32_t depth = 0;  // counter levels under way
};

PictureProcessGetFileList::PictureProcessGetFileList() : PictureProcessSearchBase(m_Mask) {
  m_ParameterCount = 1;
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 3;
  m_Outputs = new_IFStruct(3);
  m_FileList.New(DataType::String, 0);
  m_CounterMin.New(DataType::DWord, 0);
  m_CounterMax.New(DataType::DWord, 0);
  m_Inputs[0] = {DataType::String, nullptr, L"filemask"};
  m_Outputs[0] = {DataType::String, &m_MaskOut, L"filemask"};
  m_Outputs[1] = {DataType::List, &m_FileList, L"filelist"};
  m_Outputs[2] = {DataType::DWord, &m_FileCount, L"filecount"};
}

PictureProcessGetFileList::~PictureProcessGetFileList() { ExitAsyncProceedLoop(false, true); }

void PictureProcessGetFileList::ResizeCounters(IFList& list, std::vector<std::unique_ptr<IFData>>& kept,
                                               uint32_t n) {
  const uint32_t old = list.count;
  if (n < old) {
    for (uint32_t i = n; i < old; ++i) {
      kept.emplace_back(list.items[i]);
      list.items[i] = nullptr;
    }
    list.resize(n);
    return;
  }
  if (n == old || !list.resize(n)) return;
  for (uint32_t i = old; i < n && !kept.empty(); ++i) {
    auto* back = dynamic_cast<IFDWord*>(kept.back().get());
    if (back) back->value = 0;
    delete list.items[i];
    list.items[i] = kept.back().release();
    kept.pop_back();
  }
}

uint64_t PictureProcessGetFileList::RouteInputs() {
  const uint32_t n = GetMaxParam();
  ResizeCounters(m_CounterMin, m_KeptMin, n);
  ResizeCounters(m_CounterMax, m_KeptMax, n);
  const uint32_t counters = std::min(m_CounterMin.count, m_CounterMax.count);
  if (m_OutputCount != 3 + 2 * counters) {
    if (IFStruct* pins = new_IFStruct(3 + 2 * counters)) {
      for (uint32_t i = 0; i < 3; ++i) pins[i] = m_Outputs[i];
      for (uint32_t k = 0; k < counters; ++k) {
        pins[3 + 2 * k] = {DataType::DWord, m_CounterMin.items[k], L"counter min"};
        pins[4 + 2 * k] = {DataType::DWord, m_CounterMax.items[k], L"counter max"};
      }
      delete[] m_Outputs;
      m_Outputs = pins;
      m_OutputCount = 3 + 2 * counters;
    }
  }
  m_MaskOut.Copy(m_Inputs[0].data);
  return 0;
}

int32_t PictureProcessGetFileList::FindCntTag(IFString& mask, int32_t& counter, int32_t& position,
                                              uint32_t& tagLength, uint32_t& digits) {
  IFString tag;
  counter = 0;
  digits = 0;
  for (int32_t p = mask.FindTag(tag, position); p >= 0; p = mask.FindTag(tag, p + static_cast<int32_t>(tag.length))) {
    position = p;
    tagLength = tag.length;
    if (tag.length <= 3) continue;
    const int32_t at = tag.FindLeft(L"cnt", 0);
    if (at < 0) continue;
    const int64_t number = imagegraph::ParseDecimal(tag.text + at + 3, INT32_MIN, INT32_MAX);
    if (number < 0 || number > kMaxCounter) continue;
    counter = static_cast<int32_t>(number);
    digits = static_cast<uint32_t>(std::count(tag.text, tag.text + tag.length, L'?'));
    return position;
  }
  position = -1;
  return -1;
}

uint32_t PictureProcessGetFileList::GetMaxParam() {
  IFString mask;
  mask.Copy(dynamic_cast<IFString*>(m_Inputs[0].data));
  if (mask.length == 0) return 0;
  int32_t highest = -1, counter = 0, position = 0;
  uint32_t length = 0, digits = 0;
  while (FindCntTag(mask, counter, position, length, digits) >= 0) {
    highest = std::max(highest, counter);
    ++position;
  }
  return static_cast<uint32_t>(highest + 1);
}

uint32_t PictureProcessGetFileList::AddFilename(IFString mask) {
  std::wstring text = TextOf(mask);
  imagegraph::ToSlashes(text);
  const size_t slash = text.rfind(L'/');
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : text.substr(0, slash + 1);
  const std::wstring pattern = slash == std::wstring::npos ? text : text.substr(slash + 1);
  std::vector<Entry>* entries = nullptr;
  std::vector<Entry> uncached;
  if (m_Listing) {
    auto it = m_Listing->folders.find(folder);
    if (it == m_Listing->folders.end()) it = m_Listing->folders.emplace(folder, ReadFolder(folder)).first;
    entries = &it->second;
  } else {
    uncached = ReadFolder(folder);
    entries = &uncached;
  }
  const std::vector<Entry> found = Search(*entries, pattern);
  for (const Entry& e : found) {
    AddText(m_FileList, folder + e.name);
    m_Progress = m_Progress ? 0 : 1000;
  }
  m_FileCount.value += static_cast<uint32_t>(found.size());
  m_Status = m_StatusBuffer.Set(platform::FormatWide(L"%u files found", m_FileCount.value));
  return static_cast<uint32_t>(found.size());
}

uint32_t PictureProcessGetFileList::AddFilemask(IFString mask) {
  m_Progress = m_Progress ? 0 : 1000;
  int32_t best = -1, bestPosition = -1, counter = 0, position = 0;
  uint32_t bestLength = 0, bestDigits = 0, length = 0, digits = 0;
  while (FindCntTag(mask, counter, position, length, digits) >= 0) {
    if (best < 0 || counter < best) {
      best = counter;
      bestPosition = position;
      bestLength = length;
      bestDigits = digits;
    }
    ++position;
  }
  if (best < 0) return AddFilename(mask);

  struct Depth {
    explicit Depth(Listing* l) : listing(l) {
      if (listing) ++listing->depth;
    }
    ~Depth() {
      if (listing) --listing->depth;
    }
    Listing* listing;
  } depth(m_Listing.get());
  if (m_Listing && m_Listing->depth > kMaxCounterDepth) return 0;

  const std::wstring text = TextOf(mask);
  const std::wstring before = text.substr(0, static_cast<size_t>(bestPosition));
  const std::wstring behind = text.substr(static_cast<size_t>(bestPosition) + bestLength);
  const auto candidate = [&](uint64_t m) {
    IFString c;
    SetText(c, before + platform::FormatWide(L"%0*llu", static_cast<int>(std::min(bestDigits, 64u)),
                                             static_cast<unsigned long long>(m)) + behind);
    return c;
  };
  const auto width = [](uint64_t m) {
    uint32_t w = 1;
    while (m >= 10) {
      m /= 10;
      ++w;
    }
    return w;
  };
  const auto setCounter = [best](IFList& list, uint64_t m) {
    if (static_cast<uint32_t>(best) >= list.count) return;
    if (auto* d = dynamic_cast<IFDWord*>(list.items[best])) d->value = static_cast<uint32_t>(m);
  };

  uint64_t m = 0;
  uint32_t found = 0;
  for (;; ++m) {
    if (m_Abort || width(m) > bestDigits) return 0;
    found = AddFilemask(candidate(m));
    if (found > 0) break;
  }
  setCounter(m_CounterMin, m);
  uint32_t total = found;
  uint64_t next = m + 1;
  for (;; ++next) {
    if (m_Abort) return 0;
    found = AddFilemask(candidate(next));
    total += found;
    if (found == 0) break;
  }
  setCounter(m_CounterMax, next);
  return total;
}

uint64_t PictureProcessGetFileList::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  m_FileCount.value = 0;
  m_FileList.New(DataType::String, 0);
  IFString mask;
  mask.Copy(dynamic_cast<IFString*>(m_Inputs[0].data));
  if (mask.length == 0) return 0;
  m_Status = m_StatusBuffer.Set(L"searching files");
  m_Listing = std::make_unique<Listing>();
  const uint32_t total = AddFilemask(mask);
  m_Listing.reset();
  m_Status = total > 0 ? L"successful" : L"nothing found";
  m_Progress = 1000;
  return 0;
}

void PictureProcessGetFileList::Reset() {
  m_FileList.New(DataType::String, 0);
  m_FileCount.value = 0;
  RouteInputs();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
}

const wchar_t* PictureProcessGetFileList::GetName() { return L"File List (Win32)"; }
uint32_t PictureProcessGetFileList::GetID() { return 0x00010009u; }

// --- Duplicate -----------------------------------------------------------------------------

PictureProcessDuplicate::PictureProcessDuplicate() {
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 2;
  m_Outputs = new_IFStruct(2);
  m_DuplicateOut.image = &m_Copy;
  m_Inputs[0] = {DataType::Image, nullptr, L"src image"};
  m_Outputs[0] = {DataType::Image, &m_SourceOut, L"src image"};
  m_Outputs[1] = {DataType::Image, &m_DuplicateOut, L"duplicate"};
}

PictureProcessDuplicate::~PictureProcessDuplicate() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessDuplicate::RouteInputs() {
  m_SourceOut.Copy(m_Inputs[0].data);
  return 0;
}

uint64_t PictureProcessDuplicate::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  if (RasterImage* source = m_SourceOut.image; source && source != &m_Copy) {
    m_Copy.Empty();
    m_Copy = source;
  }
  return 0;
}

void PictureProcessDuplicate::Reset() {
  m_Copy.Empty();
  PictureProcess::Reset();
}

const wchar_t* PictureProcessDuplicate::GetName() { return L"Duplicate"; }
uint32_t PictureProcessDuplicate::GetID() { return 0x00010008u; }

// --- Delete --------------------------------------------------------------------------------

PictureProcessDelete::PictureProcessDelete() {
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_Inputs[0] = {DataType::Image, nullptr, L"image/-list"};
}

PictureProcessDelete::~PictureProcessDelete() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessDelete::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (!m_Inputs || pin >= m_InputCount) return ProcessResultBadIndex;
  if (connection.kind == DataType::None) {
    m_Inputs[pin].data = nullptr;
  } else if (connection.kind == DataType::Image || connection.kind == DataType::ImageList) {
    m_Inputs[pin].kind = connection.kind;
    m_Inputs[pin].data = connection.data;
  } else {
    return ProcessResultBadType;
  }
  return RouteInputs();
}

uint64_t PictureProcessDelete::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  if (m_Inputs[0].kind == DataType::Image) {
    auto* value = dynamic_cast<IFImage*>(m_Inputs[0].data);
    if (value && value->image) value->image->Empty();
  } else if (auto* list = dynamic_cast<IFImageList*>(m_Inputs[0].data)) {
    for (uint32_t i = 0; list->images && i < list->count; ++i)
      if (list->images[i]) list->images[i]->Empty();
    list->Copy(nullptr);
  }
  return 0;
}

const wchar_t* PictureProcessDelete::GetName() { return L"Delete"; }
uint32_t PictureProcessDelete::GetID() { return 0x0001FFFFu; }

PictureProcess* new_PictureProcessGetFileCount() { return Make<PictureProcessGetFileCount>(); }
PictureProcess* new_PictureProcessGetFile() { return Make<PictureProcessGetFile>(); }
PictureProcess* new_PictureProcessDuplicate() { return Make<PictureProcessDuplicate>(); }
PictureProcess* new_PictureProcessGetFileList() { return Make<PictureProcessGetFileList>(); }
PictureProcess* new_PictureProcessGetDirList() { return Make<PictureProcessGetDirList>(); }
PictureProcess* new_PictureProcessDelete() { return Make<PictureProcessDelete>(); }
