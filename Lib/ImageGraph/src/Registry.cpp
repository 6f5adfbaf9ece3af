// The process-wide registry of data kinds and node kinds.
#include <cstdlib>
#include <cwchar>

#include "ImageGraph/PictureProcessMaster.h"

// Constructed empty when the library loads, in this order; destroyed when it unloads.
MemBlockDesc PictureProcessMaster::m_DataTypeIDs;
// Entry i of this table, 8 bytes wide, is the factory for entry i of the kind table, 4 bytes wide,
// so both must keep the same order.
MemBlockDesc PictureProcessMaster::m_DataTypeFactories;
MemBlockDesc PictureProcessMaster::m_ProcessIDs;
MemBlockDesc PictureProcessMaster::m_ProcessFactories;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Index of the first entry equal to `kind`, kNone when absent.
uint32_t Search(const MemBlockDesc& ids, uint32_t kind) {
  uint32_t index = 0;
  for (int64_t position = 0; position + 4 <= ids.m_Size; position += 4, ++index) {
    uint32_t entry = 0;
    if (!ids.Read(&entry, position, 4)) break;
    if (entry == kind) return index;
  }
  return kNone;
}

// Index 3 is read at byte 24. A null result makes the Construct methods return null.
void* FactoryAt(const MemBlockDesc& factories, uint32_t index) {
  int64_t position = int64_t{index} * 8;
  return factories.Read(position, static_cast<void*>(nullptr));
}

bool Register(MemBlockDesc& ids, MemBlockDesc& factories, uint32_t kind, void* factory) {
  // The first registration of a kind stays; a second one is refused without touching either table.
  if (Search(ids, kind) != kNone) return false;
  // Both tables grow together, or neither does.
  if (!factories.Add(static_cast<const void*>(factory))) return false;
  // The factory goes in first because Search looks only at the kinds. If the kind cannot be added,
  // dropping the last 8 bytes brings the tables back in step.
  if (!ids.Add(kind)) {
    factories.ReSize(factories.m_Size - 8);
    return false;
  }
  return true;
}

}  // namespace

bool PictureProcessMaster::RegisterDataType(uint32_t kind, DataTypeFactory factory) {
  return Register(m_DataTypeIDs, m_DataTypeFactories, kind, reinterpret_cast<void*>(factory));
}

bool PictureProcessMaster::RegisterProcess(uint32_t kind, ProcessFactory factory) {
  return Register(m_ProcessIDs, m_ProcessFactories, kind, reinterpret_cast<void*>(factory));
}

uint32_t PictureProcessMaster::SearchDataType(uint32_t kind) { return Search(m_DataTypeIDs, kind); }
uint32_t PictureProcessMaster::SearchProcess(uint32_t kind) { return Search(m_ProcessIDs, kind); }

// Lets a caller walk the kinds in order of registration until kNone comes back. Index 2 needs a
// table of at least 12 bytes and reads bytes 8 to 11.
uint32_t PictureProcessMaster::GetKnownProcess(uint32_t index) {
  uint32_t kind = 0;
  if (int64_t{index} * 4 + 4 > m_ProcessIDs.m_Size || !m_ProcessIDs.Read(&kind, int64_t{index} * 4, 4))
    return kNone;
  return kind;
}

IFData* PictureProcessMaster::ConstructDataType(uint32_t kind) {
  const uint32_t index = SearchDataType(kind);
  if (index == kNone) return nullptr;
  auto factory = reinterpret_cast<DataTypeFactory>(FactoryAt(m_DataTypeFactories, index));
  return factory ? factory() : nullptr;
}

PictureProcess* PictureProcessMaster::ConstructProcess(uint32_t kind) {
  const uint32_t index = SearchProcess(kind);
  if (index == kNone) return nullptr;
  auto factory = reinterpret_cast<ProcessFactory>(FactoryAt(m_ProcessFactories, index));
  return factory ? factory() : nullptr;
}

// Builds a value of the kind just to read its name, then deletes it. The text is copied first,
// since it is reached through that value, and the copy is released with free. Null means an
// unknown kind, no name or no memory.
wchar_t* PictureProcessMaster::GetDataTypeName(uint32_t kind) {
  IFData* value = ConstructDataType(kind);
  if (!value) return nullptr;
  wchar_t* copy = nullptr;
  if (value->name) {
    const size_t n = std::wcslen(value->name) + 1;
    copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    if (copy) std::wmemcpy(copy, value->name, n);
  }
  delete value;
  return copy;
}
