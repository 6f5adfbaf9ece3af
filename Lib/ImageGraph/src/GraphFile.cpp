// The graph file: the binary image of a graph in a block or a file, and the graph's dump.
//
// Image: u32 size (of the image), u32 N, N x {u32 kind, u32 S, S dump bytes}, u32 C,
// C x {u32 srcProcess, srcPin, dstProcess, dstPin}. A file stores each LF byte as CR LF.
#include <cstring>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "GraphInternal.h"
#include "Platform/Files.h"

using imagegraph::ReadValue;
using imagegraph::Remaining;

namespace {

bool PatchSize(MemBlockDesc& block, int64_t sizeAt) {
  const int64_t size = block.m_Size - sizeAt - 4;
  return size >= 0 && size <= 0xFFFFFFFFll && block.Set(static_cast<uint32_t>(size), sizeAt);
}

struct Record {
  uint32_t srcProcess, srcPin, dstProcess, dstPin;
};

}  // namespace

// --- Writing -------------------------------------------------------------------------------

uint64_t PictureProcessMaster::SaveToMem(MemBlockDesc* block) {
  if (!block) return 0;
  const int64_t start = block->m_Size;
  bool ok = block->Add(uint32_t{0});
  ok = ok && block->Add(GetProcessCnt());
  for (CMemoryItem* it = m_Processes.GoForward(nullptr); ok && it; it = m_Processes.GoForward(it)) {
    auto* node = static_cast<PictureProcess*>(it);
    ok = block->Add(node->GetID());
    const int64_t sizeAt = block->m_Size;
    ok = ok && block->Add(uint32_t{0}) && node->CreateDump(block) && PatchSize(*block, sizeAt);
  }
  const std::vector<ConnectionReference*> records = Impl::All(*this);
  ok = ok && block->Add(static_cast<uint32_t>(records.size()));
  for (ConnectionReference* r : records)
    ok = ok && block->Add(r->srcProcess) && block->Add(r->srcPin) && block->Add(r->dstProcess) &&
         block->Add(r->dstPin);
  const int64_t size = block->m_Size - start;
  ok = ok && size <= 0xFFFFFFFFll && block->Set(static_cast<uint32_t>(size), start);
  return ok ? 0 : GraphResultBadData;
}

uint64_t PictureProcessMaster::SaveToFile(const wchar_t* path) {
  if (!path) return GraphResultFileNotOpened;
  MemBlockDesc image;
  if (SaveToMem(&image) != 0) return GraphResultBadData;
  std::vector<uint8_t> file;
  {
    imagegraph::AccessBracket access(image);
    if (!access.Ok()) return GraphResultBadData;
    file.reserve(static_cast<size_t>(image.m_Size + image.m_Size / 16));
    for (int64_t i = 0; i < image.m_Size; ++i) {
      // The line-end translation of a file written in text mode on Windows.
      if (image.m_pData[i] == 0x0A) file.push_back(0x0D);
      file.push_back(image.m_pData[i]);
    }
  }
  if (!platform::ReplaceFile(std::wstring_view(path), file.data(), file.size())) return GraphResultFileNotOpened;
  return 0;
}

bool PictureProcessMaster::CreateDump(MemBlockDesc* block) {
  if (!block) return false;
  const uint32_t parameters = GetParameterCnt();
  bool ok = block->Add(parameters + 1) && block->Add(uint32_t{0});
  const int64_t imageAt = block->m_Size;
  ok = ok && block->Add(uint32_t{0}) && SaveToMem(block) == 0 && PatchSize(*block, imageAt);
  for (uint32_t i = 0; ok && i < parameters; ++i) {
    ok = block->Add(GetParameterType(i));
    const int64_t sizeAt = block->m_Size;
    ok = ok && block->Add(uint32_t{0});
    if (IFData* value = GetParameter(i).data; ok && value) {
      value->Save(block);
      ok = PatchSize(*block, sizeAt);
    }
  }
  for (int32_t v : m_HostValues) ok = ok && block->Add(v);
  return ok;
}

// --- Reading -------------------------------------------------------------------------------

bool PictureProcessMaster::Impl::ReadImage(PictureProcessMaster& g, MemBlockDesc& block) {
  imagegraph::AccessBracket access(block);
  if (!access.Ok()) return false;
  int64_t position = 0;
  uint32_t size = 0, nodes = 0;
  if (!ReadValue(block, position, size) || !ReadValue(block, position, nodes)) return false;
  // Every entry takes at least its kind and size.
  if (int64_t{nodes} * 8 > Remaining(block, position)) return false;
  // Where the node of each entry landed in the list. An entry of an unknown kind makes no
  // node; records that name it are left out, and later nodes keep their own records.
  std::vector<uint32_t> placed(nodes, kNone);
  for (uint32_t i = 0; i < nodes; ++i) {
    uint32_t kind = 0, dumpSize = 0;
    if (!ReadValue(block, position, kind) || !ReadValue(block, position, dumpSize) ||
        dumpSize > Remaining(block, position))
      return false;
    if (g.AddProcess(kind)) {
      const uint32_t index = g.GetProcessCnt() - 1;
      imagegraph::BlockView view(block, position, dumpSize);
      if (!g.GetProcess(index)->ReadDump(&view)) return false;
      placed[i] = index;
    }
    position += dumpSize;
  }
  uint32_t count = 0;
  if (!ReadValue(block, position, count) || int64_t{count} * 16 > Remaining(block, position)) return false;
  std::vector<Record> records(count);
  auto place = [&](uint32_t process) {
    if (process == kExternal) return process;
    return process < nodes ? placed[process] : kNone;
  };
  for (Record& r : records) {
    ReadValue(block, position, r.srcProcess);
    ReadValue(block, position, r.srcPin);
    ReadValue(block, position, r.dstProcess);
    ReadValue(block, position, r.dstPin);
    r.srcProcess = place(r.srcProcess);
    r.dstProcess = place(r.dstProcess);
  }
  // Connecting can make pins that later records need: sweep while a sweep gains.
  for (size_t before = 0;;) {
    size_t made = 0;
    for (const Record& r : records)
      if (g.Connect(r.srcProcess, r.srcPin, r.dstProcess, r.dstPin)) ++made;
    if (made <= before) break;
    before = made;
  }
  return true;
}

void PictureProcessMaster::Impl::TakeOver(PictureProcessMaster& to, PictureProcessMaster& from) {
  to.m_Processes.DeleteAllItems();
  to.m_Connections.DeleteAllItems();
  while (CMemoryItem* item = from.m_Processes.ExcludeItem(0u)) {
    auto* node = static_cast<PictureProcess*>(item);
    node->m_Master = &to;
    if (!to.m_Processes.AddItem(node, CMemoryBlock::kNoItem)) delete node;
  }
  while (CMemoryItem* item = from.m_Connections.ExcludeItem(0u))
    if (!to.m_Connections.AddItem(item, CMemoryBlock::kNoItem)) delete item;
}

uint64_t PictureProcessMaster::ReadFromMem(MemBlockDesc* block) {
  if (!block) return 0;
  imagegraph::NestingGuard nesting;
  if (!nesting.Ok()) return GraphResultBadData;
  // Read into a graph of its own first, so that a faulty image leaves this one as it was.
  PictureProcessMaster staging;
  staging.m_WorkerCount = m_WorkerCount;
  if (!Impl::ReadImage(staging, *block)) return GraphResultBadData;
  Impl::TakeOver(*this, staging);
  return 0;
}

uint64_t PictureProcessMaster::ReadFromFile(const wchar_t* path) {
  if (!path) return GraphResultFileNotOpened;
  std::vector<uint8_t> bytes;
  if (!platform::ReadWholeFile(std::wstring_view(path), bytes)) return GraphResultFileNotOpened;
  // Undo the text-mode line ends: CR LF becomes LF; other bytes (0x1A included) stay.
  size_t n = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0x0D && i + 1 < bytes.size() && bytes[i + 1] == 0x0A) continue;
    bytes[n++] = bytes[i];
  }
  if (n < 4) return GraphResultBadData;
  uint32_t size = 0;
  std::memcpy(&size, bytes.data(), 4);
  // Size, node count and record count at least; never more than the file holds.
  if (size < 12 || size > n) return GraphResultBadData;
  MemBlockDesc image;
  if (!image.Create(bytes.data(), size)) return GraphResultBadData;
  return ReadFromMem(&image);
}

bool PictureProcessMaster::ReadDump(MemBlockDesc* block) {
  if (!block) return false;
  imagegraph::AccessBracket access(*block);
  if (!access.Ok()) return false;
  int64_t position = 0;
  uint32_t entries = 0;
  ReadValue(*block, position, entries);  // an empty dump holds no entry
  if (int64_t{entries} * 8 > Remaining(*block, position)) return false;
  uint32_t nested = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t kind = 0, size = 0;
    if (!ReadValue(*block, position, kind) || !ReadValue(*block, position, size) ||
        size > Remaining(*block, position))
      return false;
    imagegraph::BlockView view(*block, position, size);
    if (kind == DataType::None) {
      if (ReadFromMem(&view) != 0) return false;
      ++nested;
    } else if (IFData* value = ConstructDataType(kind)) {
      value->Read(&view);
      SetParameter(i - nested, kind, value);
      delete value;
    }
    position += size;
  }
  for (int32_t& v : m_HostValues) v = block->Read(position, int32_t{0});
  return true;
}
