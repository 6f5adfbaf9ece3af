// The owning list of values.
#include "ImageGraph/IFList.h"

#include <cstdlib>
#include <cstring>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Bytes.h"
#include "ImageGraph/PictureProcessMaster.h"

namespace {

// Keeps an array of pointers to values of one kind and owns both the array and the values. Slots
// start as null, and a null slot is a legal item that the methods test for. New and resize
// allocate whole steps, while Copy and Read allocate exactly and leave capacity at 0, so the next
// resize to a different nonzero count reallocates. Save and Read share one layout: count, kind,
// then each item behind its size.
IFData** NewSlots(uint64_t n) {
  if (n == 0 || n > 0xFFFFFFFFu) return nullptr;
  return static_cast<IFData**>(std::calloc(static_cast<size_t>(n), sizeof(IFData*)));
}

// `count` rounded up to whole steps; 0 when that does not fit 32 bits.
uint64_t RoundUp(uint64_t count, uint32_t step) {
  // A step of 0 counts as 1. With step 4, 5 items give (5 + 3) / 4 * 4 = 8 slots; 64-bit
  // arithmetic keeps the sum from wrapping near the 32-bit limit.
  const uint64_t s = step ? step : 1;
  const uint64_t rounded = (count + s - 1) / s * s;
  return rounded > 0xFFFFFFFFu ? 0 : rounded;
}

}  // namespace

IFList::IFList()
    : IFData(DataType::List, L"List"), count(0), itemKind(0), items(nullptr), step(kStep), capacity(0) {}

IFList::~IFList() { cleanup(); }

void IFList::cleanup() {
  if (items) {
    // Null slots need no test, since deleting null does nothing.
    for (uint32_t i = 0; i < count; ++i) delete items[i];
    std::free(items);
  }
  items = nullptr;
  count = 0;
  itemKind = 0;
  capacity = 0;
}

void IFList::New(uint32_t kind, uint32_t n) {
  cleanup();
  // cleanup has just zeroed itemKind; kind is a by-value parameter, so resize can pass itemKind
  // itself.
  itemKind = kind;
  if (n == 0) return;
  const uint64_t slots = RoundUp(n, step);
  items = NewSlots(slots);
  if (!items) return;  // the list stays empty
  capacity = static_cast<uint32_t>(slots);
  count = n;
  // An item that cannot be constructed leaves a null slot that still counts.
  for (uint32_t i = 0; i < n; ++i) items[i] = PictureProcessMaster::ConstructDataType(itemKind);
}

bool IFList::Add(IFData* item) {
  if (count == 0xFFFFFFFFu) return false;
  IFData* value = PictureProcessMaster::ConstructDataType(itemKind);
  if (!value) return false;
  // Converting before growing means a refused item or a failed resize leaves the list as it was.
  if (!value->Copy(item) || !resize(count + 1)) {
    delete value;
    return false;
  }
  // resize has already put a default item in the new last slot; it is deleted to make room for the
  // converted one.
  delete items[count - 1];
  items[count - 1] = value;
  return true;
}

bool IFList::resize(uint32_t n) {
  if (n == count) return true;
  if (!items) {
    New(itemKind, n);
    return n == 0 || items != nullptr;
  }
  if (n == 0) {
    // cleanup forgets the kind, but a list resized to 0 must keep it so that Add still knows what
    // to construct.
    const uint32_t kind = itemKind;
    cleanup();
    itemKind = kind;
    return true;
  }
  const uint64_t needed = RoundUp(n, step);
  if (needed == 0) return false;
  // The array still fits: with step 4, going from 5 to 7 items stays within 8 slots, so only the
  // changed tail is built or deleted.
  if (needed == capacity) {
    for (uint32_t i = count; i < n; ++i) items[i] = PictureProcessMaster::ConstructDataType(itemKind);
    for (uint32_t i = n; i < count; ++i) {
      delete items[i];
      items[i] = nullptr;
    }
  } else {
    IFData** slots = NewSlots(needed);
    if (!slots) return false;
    const uint32_t kept = n < count ? n : count;
    // Only pointers move, so the kept items change arrays without being copied, and the old array
    // is freed without deleting them.
    std::memcpy(slots, items, size_t{kept} * sizeof(IFData*));
    for (uint32_t i = count; i < n; ++i) slots[i] = PictureProcessMaster::ConstructDataType(itemKind);
    for (uint32_t i = n; i < count; ++i) delete items[i];
    std::free(items);
    items = slots;
    capacity = static_cast<uint32_t>(needed);
  }
  count = n;
  return true;
}

bool IFList::Copy(IFData* source, uint32_t index) {
  if (index >= count || !items || !items[index]) return false;
  return items[index]->Copy(source);
}

bool IFList::Copy(IFData* source) {
  if (!source) {
    cleanup();
    return true;
  }
  auto* p = dynamic_cast<IFList*>(source);
  if (!p) return false;
  // Must come before cleanup, which would destroy the very items to be copied.
  if (p == this) return true;
  cleanup();
  if (!p->items || p->count == 0) return true;
  items = NewSlots(p->count);
  if (!items) return false;
  count = p->count;
  itemKind = p->itemKind;
  for (uint32_t i = 0; i < count; ++i) {
    items[i] = PictureProcessMaster::ConstructDataType(itemKind);
    // One item that fails to copy empties the whole list, so no partial copy remains.
    if (items[i] && p->items[i] && !items[i]->Copy(p->items[i])) {
      cleanup();
      return false;
    }
  }
  return true;
}

void IFList::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(count);
  block->Add(itemKind);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t sizeAt = block->m_Size;
    // Reserves the size field, filled in once the item is written. A null item keeps size 0, and a
    // byte item takes 4 + 1 bytes.
    block->Add(uint32_t{0});
    if (items && items[i]) {
      items[i]->Save(block);
      block->Set(static_cast<uint32_t>(block->m_Size - sizeAt - 4), sizeAt);
    }
  }
}

void IFList::Read(MemBlockDesc* block) {
  cleanup();
  if (!block) return;
  // Items can be lists themselves, whose Read comes back here; the guard ends such recursion,
  // leaving this list empty.
  imagegraph::NestingGuard nesting;
  if (!nesting.Ok()) return;
  int64_t position = 0;
  uint32_t n = 0, kind = 0;
  if (!imagegraph::ReadValue(*block, position, n)) return;
  if (!imagegraph::ReadValue(*block, position, kind)) return;
  itemKind = kind;
  // Every item takes at least its 4-byte size: a count the block cannot hold is refused.
  if (n == 0 || int64_t{n} * 4 > imagegraph::Remaining(*block, position)) return;
  items = NewSlots(n);
  if (!items) return;
  // Set while all slots are null, so each early return below leaves a consistent list whose unread
  // items are null.
  count = n;
  imagegraph::AccessBracket access(*block);
  if (!access.Ok()) return;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t size = 0;
    if (!imagegraph::ReadValue(*block, position, size)) return;
    if (size == 0) continue;
    if (size > imagegraph::Remaining(*block, position)) return;
    IFData* value = PictureProcessMaster::ConstructDataType(itemKind);
    if (value) {
      imagegraph::BlockView view(*block, position, size);
      value->Read(&view);
      items[i] = value;
    }
    // Advances by the stored size, however much the item read and even if it could not be
    // constructed, so the next item starts at the right place.
    position += size;
  }
}

void IFList::PrintOut() {
  imagegraph::Out("IFList Dump:\n");
  imagegraph::Out("Itemcount: %d\n", static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    imagegraph::Out("=== Item %d ===\n", static_cast<int>(i));
    if (items && items[i]) items[i]->PrintOut();
  }
}
