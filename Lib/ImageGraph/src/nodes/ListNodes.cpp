// File and list nodes: File Counter, Get File, Dir List, File List, Duplicate, Delete.
#include "ImageGraph/ListNodes.h"

#include <algorithm>
#include <cerrno>
#include <functional>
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

// The status of a search node whose folder exists but could not be read; the run's result is
// the image layer's "file not opened".
constexpr const wchar_t* kFolderNotRead = L"could not read folder";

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

// A folder as the searches see it: its entries ("." and ".." first, then sorted) and, for
// finding the names that start with a given text without regard to case, the lower-case names
// with their places, sorted.
struct Folder {
  enum class State { Listed, Missing, Unreadable };
  State state = State::Missing;
  std::vector<Entry> entries;
  std::vector<std::pair<std::wstring, uint32_t>> lowered;

  // The places of the entries whose lower-case name starts with `prefix` (lower case), in
  // the entries' order.
  std::vector<uint32_t> StartingWith(const std::wstring& prefix) const {
    std::vector<uint32_t> places;
    auto it = std::lower_bound(lowered.begin(), lowered.end(), prefix,
                               [](const std::pair<std::wstring, uint32_t>& e, const std::wstring& p) { return e.first < p; });
    for (; it != lowered.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) places.push_back(it->second);
    std::sort(places.begin(), places.end());
    return places;
  }
};

// Reads a folder once. A folder that does not exist (or is a file) is Missing, as an empty
// search result; one that exists but cannot be read is Unreadable, which the nodes report.
Folder ReadFolder(const std::wstring& folder) {
  Folder result;
  std::vector<platform::FolderEntry> found;
  if (!platform::ListFolder(folder.empty() ? std::wstring(L".") : folder, L"", found)) {
    result.state = errno == ENOENT || errno == ENOTDIR ? Folder::State::Missing : Folder::State::Unreadable;
    return result;
  }
  result.state = Folder::State::Listed;
  std::sort(found.begin(), found.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return NameBefore(a.name, b.name); });
  result.entries.reserve(found.size() + 2);
  result.entries.push_back({L".", true});
  result.entries.push_back({L"..", true});
  for (auto& f : found) result.entries.push_back({std::move(f.name), f.isFolder});
  result.lowered.reserve(result.entries.size());
  for (uint32_t i = 0; i < result.entries.size(); ++i)
    result.lowered.emplace_back(platform::ToLower(result.entries[i].name), i);
  std::sort(result.lowered.begin(), result.lowered.end());
  return result;
}

// The text a wildcard pattern starts with, up to its first wildcard, in lower case: a name
// that matches starts with it (MatchWildcard compares character by character in lower case).
std::wstring LiteralStart(const std::wstring& pattern) {
  return platform::ToLower(std::wstring_view(pattern).substr(0, std::min(pattern.find_first_of(L"*?"), pattern.size())));
}

// The entries of `folder` whose names match the wildcard pattern (without regard to case), in
// the folder's order.
std::vector<Entry> Search(const Folder& folder, const std::wstring& pattern) {
  std::vector<Entry> matches;
  if (pattern.empty()) return matches;
  for (uint32_t place : folder.StartingWith(LiteralStart(pattern))) {
    const Entry& e = folder.entries[place];
    if (platform::MatchWildcard(e.name, pattern, true)) matches.push_back(e);
  }
  return matches;
}

// --- Counter masks matched against folder listings ----------------------------------------
//
// The File List node tries the numbers of a counter one after the other, and each try may
// resolve further counters. Instead of trying every number a counter can have (10^digits, and
// that again for every number of each outer counter), the first run tries only the numbers that
// some name in the folders on the mask's way shows in the counter's place, in rising order:
// every other number finds nothing, so the results are the same.

// One element of a mask, as names are matched against it.
struct Token {
  enum class Kind { Char, AnyRun, AnyOne, Number };
  Kind kind = Kind::Char;
  wchar_t c = 0;          // Char (compared in lower case)
  uint32_t width = 0;     // Number: digits the counter writes at least
  bool chosen = false;    // Number: the counter whose numbers are sought
};
using Component = std::vector<Token>;

struct CounterTag {
  uint32_t position, length, digits;
};

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Whether `text` is how a counter of `width` digits writes a number: zero-padded to the width
// (at least one digit), or wider without a leading zero.
bool IsNumberText(std::wstring_view text, uint32_t width) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), IsDigit)) return false;
  const size_t least = std::max<uint32_t>(width, 1);
  return text.size() == least || (text.size() > least && text[0] != L'0');
}

// Positions in `name` (0 .. size) reached after matching `token` from each position in `from`.
std::vector<char> Forward(const Token& token, const std::wstring& name, const std::vector<char>& from) {
  const size_t n = name.size();
  std::vector<char> to(n + 1, 0);
  bool seen = false;
  for (size_t p = 0; p <= n; ++p) {
    switch (token.kind) {
      case Token::Kind::AnyRun:
        seen = seen || from[p];
        to[p] = seen;
        break;
      case Token::Kind::AnyOne:
        if (from[p] && p < n) to[p + 1] = 1;
        break;
      case Token::Kind::Char:
        if (from[p] && p < n && platform::ToLower(name[p]) == platform::ToLower(token.c)) to[p + 1] = 1;
        break;
      case Token::Kind::Number:
        if (!from[p]) break;
        for (size_t e = p + 1; e <= n && IsDigit(name[e - 1]); ++e)
          if (IsNumberText(std::wstring_view(name).substr(p, e - p), token.width)) to[e] = 1;
        break;
    }
  }
  return to;
}

// Positions from which `token` followed by a match ending at a position in `to` matches.
std::vector<char> Backward(const Token& token, const std::wstring& name, const std::vector<char>& to) {
  const size_t n = name.size();
  std::vector<char> from(n + 1, 0);
  bool seen = false;
  for (size_t p = n + 1; p-- > 0;) {
    switch (token.kind) {
      case Token::Kind::AnyRun:
        seen = seen || to[p];
        from[p] = seen;
        break;
      case Token::Kind::AnyOne:
        from[p] = p < n && to[p + 1];
        break;
      case Token::Kind::Char:
        from[p] = p < n && to[p + 1] && platform::ToLower(name[p]) == platform::ToLower(token.c);
        break;
      case Token::Kind::Number:
        for (size_t e = p + 1; e <= n && IsDigit(name[e - 1]) && !from[p]; ++e)
          from[p] = to[e] && IsNumberText(std::wstring_view(name).substr(p, e - p), token.width);
        break;
    }
  }
  return from;
}

// Matches `name` against the component (letters without regard to case, which covers what a
// case-blind folder would open too). Without a chosen counter: whether it matches. With one:
// adds every number the chosen counter can stand for in a match to `numbers`.
bool MatchComponent(const Component& component, const std::wstring& name, std::vector<uint64_t>* numbers) {
  const size_t chosen = static_cast<size_t>(
      std::find_if(component.begin(), component.end(), [](const Token& t) { return t.chosen; }) - component.begin());
  std::vector<char> before(name.size() + 1, 0);
  before[0] = 1;
  for (size_t i = 0; i < std::min(chosen, component.size()); ++i) before = Forward(component[i], name, before);
  if (chosen == component.size()) return before[name.size()] != 0;
  std::vector<char> behind(name.size() + 1, 0);
  behind[name.size()] = 1;
  for (size_t i = component.size(); i-- > chosen + 1;) behind = Backward(component[i], name, behind);
  bool any = false;
  for (size_t s = 0; s < name.size(); ++s) {
    if (!before[s]) continue;
    uint64_t value = 0;
    bool fits = true;
    for (size_t e = s + 1; e <= name.size() && IsDigit(name[e - 1]); ++e) {
      const uint64_t digit = static_cast<uint64_t>(name[e - 1] - L'0');
      fits = fits && value <= (UINT64_MAX - digit) / 10;
      value = value * 10 + digit;
      if (!behind[e] || !IsNumberText(std::wstring_view(name).substr(s, e - s), component[chosen].width)) continue;
      any = true;
      if (fits && numbers) numbers->push_back(value);
    }
  }
  return any;
}

// The literal start of a component, in lower case (for Folder::StartingWith).
std::wstring LiteralStart(const Component& component) {
  std::wstring start;
  for (const Token& t : component) {
    if (t.kind != Token::Kind::Char) break;
    start.push_back(platform::ToLower(t.c));
  }
  return start;
}

// How the folder listings the counter search needs are read: `list` gives a folder's listing
// (read once per run); `unreadable` is told of a folder that the searches of the mask would
// read and that cannot be read.
struct FolderSource {
  std::function<const Folder&(const std::wstring&)> list;
  std::function<void(const std::wstring&)> unreadable;
};

// The numbers, in rising order, that the counter tag at `chosen` may take in a name that
// exists (every other number matches nothing, whatever the other counters become). False when
// they cannot be told from listings: tags that overlap, or a folder on the way that cannot be
// read (its subfolders may still open).
bool PossibleNumbers(const std::wstring& text, std::vector<CounterTag> tags, uint32_t chosen, const FolderSource& source,
                     std::vector<uint64_t>& numbers) {
  numbers.clear();
  std::sort(tags.begin(), tags.end(), [](const CounterTag& a, const CounterTag& b) { return a.position < b.position; });
  for (size_t i = 1; i < tags.size(); ++i)
    if (tags[i].position < tags[i - 1].position + tags[i - 1].length) return false;
  // Components of the mask: separators outside counter tags end them; wildcards count only in
  // the last one (the folders on the way are opened by name).
  std::vector<Component> components(1);
  size_t chosenComponent = 0;
  size_t next = 0;
  for (size_t i = 0; i < text.size();) {
    if (next < tags.size() && i == tags[next].position) {
      Token t;
      t.kind = Token::Kind::Number;
      t.width = std::min(tags[next].digits, 64u);
      t.chosen = tags[next].position == chosen;
      if (t.chosen) chosenComponent = components.size() - 1;
      components.back().push_back(t);
      i += tags[next++].length;
      continue;
    }
    const wchar_t c = text[i++];
    if (c == L'/' || c == L'\\') {
      components.emplace_back();
      continue;
    }
    Token t;
    t.c = c;
    components.back().push_back(t);
  }
  for (Token& t : components.back()) {
    if (t.kind == Token::Kind::Char && t.c == L'*') t.kind = Token::Kind::AnyRun;
    if (t.kind == Token::Kind::Char && t.c == L'?') t.kind = Token::Kind::AnyOne;
  }
  const bool chosenInLast = chosenComponent + 1 == components.size();

  // The folders that exist on the way to the chosen counter's component.
  std::vector<std::wstring> folders{std::wstring()};
  for (size_t k = 0; k < chosenComponent && !folders.empty(); ++k) {
    const Component& component = components[k];
    const bool plain = std::all_of(component.begin(), component.end(),
                                   [](const Token& t) { return t.kind == Token::Kind::Char; });
    std::vector<std::wstring> deeper;
    for (const std::wstring& folder : folders) {
      if (plain) {
        std::wstring name;
        for (const Token& t : component) name.push_back(t.c);
        deeper.push_back(folder + name + L"/");
        continue;
      }
      const Folder& listed = source.list(folder);
      if (listed.state == Folder::State::Unreadable) return false;
      for (uint32_t place : listed.StartingWith(LiteralStart(component))) {
        const std::wstring& name = listed.entries[place].name;
        if (MatchComponent(component, name, nullptr)) deeper.push_back(folder + name + L"/");
      }
    }
    folders = std::move(deeper);
  }
  const Component& component = components[chosenComponent];
  for (const std::wstring& folder : folders) {
    const Folder& listed = source.list(folder);
    if (listed.state == Folder::State::Unreadable) {
      // The searches of every number would read this folder and fail: say so. A folder that
      // leads further may still be passed through, so its numbers are tried one by one.
      if (!chosenInLast) return false;
      source.unreadable(folder);
      continue;
    }
    for (uint32_t place : listed.StartingWith(LiteralStart(component)))
      MatchComponent(component, listed.entries[place].name, &numbers);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return true;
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
  const Folder listed = ReadFolder(folder);
  if (listed.state == Folder::State::Unreadable) {
    m_Status = kFolderNotRead;
    return RasterImageResult::FileNotOpened;
  }
  for (const std::wstring& e : ImageExtensions())
    m_FileCount.value += static_cast<uint32_t>(Search(listed, L"*." + e).size());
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
  const Folder listed = ReadFolder(folder);
  if (listed.state == Folder::State::Unreadable) {
    m_Status = kFolderNotRead;
    return RasterImageResult::FileNotOpened;
  }
  uint64_t counted = 0;
  for (const std::wstring& e : ImageExtensions()) {
    const std::vector<Entry> found = Search(listed, L"*." + e);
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
  const Folder listed = ReadFolder(base);
  if (listed.state == Folder::State::Unreadable) {
    m_Status = kFolderNotRead;
    m_Progress = 1000;
    return RasterImageResult::FileNotOpened;
  }
  for (const Entry& e : listed.entries) {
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
  std::map<std::wstring, Folder> folders;
  uint32_t depth = 0;        // counter levels under way
  std::wstring unreadable;   // the first folder that a search could not read

  const Folder& Get(const std::wstring& folder) {
    auto it = folders.find(folder);
    if (it == folders.end()) it = folders.emplace(folder, ReadFolder(folder)).first;
    return it->second;
  }
  void NotRead(const std::wstring& folder) {
    if (unreadable.empty()) unreadable = folder.empty() ? std::wstring(L".") : folder;
  }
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
  Listing uncached;  // a call outside a run reads the folder afresh
  Listing& listing = m_Listing ? *m_Listing : uncached;
  const Folder& listed = listing.Get(folder);
  if (listed.state == Folder::State::Unreadable) listing.NotRead(folder);
  const std::vector<Entry> found = Search(listed, pattern);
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
  std::vector<CounterTag> tags;
  while (FindCntTag(mask, counter, position, length, digits) >= 0) {
    tags.push_back({static_cast<uint32_t>(position), length, digits});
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

  // First run: the lowest number of at most bestDigits digits that finds something. Only the
  // numbers that names in the listings show in the tag's place can; the others are skipped
  // (all of them when the tag has no digit: even 0 is too wide).
  uint64_t m = 0;
  uint32_t found = 0;
  if (bestDigits == 0) return 0;
  Listing uncached;
  Listing& listing = m_Listing ? *m_Listing : uncached;
  const FolderSource source{[&listing](const std::wstring& folder) -> const Folder& { return listing.Get(folder); },
                            [&listing](const std::wstring& folder) { listing.NotRead(folder); }};
  std::vector<uint64_t> numbers;
  if (PossibleNumbers(text, tags, static_cast<uint32_t>(bestPosition), source, numbers)) {
    auto it = numbers.begin();
    for (;; ++it) {
      if (m_Abort || it == numbers.end() || width(*it) > bestDigits) return 0;
      m = *it;
      found = AddFilemask(candidate(m));
      if (found > 0) break;
    }
  } else {
    for (;; ++m) {
      if (m_Abort || width(m) > bestDigits) return 0;
      found = AddFilemask(candidate(m));
      if (found > 0) break;
    }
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
  const std::wstring unreadable = std::move(m_Listing->unreadable);
  m_Listing.reset();
  m_Progress = 1000;
  if (!unreadable.empty()) {
    // What the list holds may lack that folder's files: not a plain success, nor "nothing".
    m_Status = m_StatusBuffer.Set(std::wstring(kFolderNotRead) + L" " + unreadable);
    return RasterImageResult::FileNotOpened;
  }
  m_Status = total > 0 ? L"successful" : L"nothing found";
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
