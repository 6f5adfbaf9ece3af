#include "BlockStoreMT/MemoryBlock.h"

#include "BlockStoreMT/MemBlockDesc.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

// Lock order inside this file: a block's m_Lock, then either the block's state mutex or the
// item-lock mutex, never both at once. Waits release m_Lock (our level of it) first.

namespace {

const void* ThisThread() {
  static thread_local char token;
  return &token;
}

}  // namespace

// Process-wide item-lock state: every item lock, the held lists of the CMemoryBlock_Lock
// objects and the registry of live ones are guarded by one mutex; waiters for any item sleep
// on one condition and look again after every release. Item locks are few and short, so one
// mutex costs nothing worth measuring, and an item keeps working after it left its block.
struct MemoryBlockImpl {
  static std::mutex& ItemMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: items may die in static teardown
    return *mutex;
  }
  static std::condition_variable& ItemReleased() {
    static auto* condition = new std::condition_variable;
    return *condition;
  }
  static CMemoryBlock_Lock*& LiveLocks() {
    static CMemoryBlock_Lock* head = nullptr;
    return head;
  }

  // Takes one level of the item's lock for `thread` when it is free or already its own.
  // Caller holds ItemMutex.
  static bool TryLock(CMemoryItem* item, const void* thread) {
    if (item->m_pLockHolder && item->m_pLockHolder != thread) return false;
    item->m_pLockHolder = thread;
    ++item->m_LockDepth;
    return true;
  }
  // Releases one level held by `thread`. Caller holds ItemMutex.
  static void Release(CMemoryItem* item, const void* thread) {
    if (item->m_pLockHolder != thread || item->m_LockDepth == 0) return;
    if (--item->m_LockDepth == 0) {
      item->m_pLockHolder = nullptr;
      ItemReleased().notify_all();
    }
  }
  // Waits until `item` (in no block, or not findable by others) can be locked, then locks it.
  static void LockLoose(CMemoryItem* item, const void* thread) {
    std::unique_lock<std::mutex> lock(ItemMutex());
    ItemReleased().wait(lock, [&] { return TryLock(item, thread); });
  }
  // Wakes the threads waiting for an item lock so they look at the list again. Taking the
  // mutex first makes sure a waiter between its test and its wait is not missed.
  static void WakeItemWaiters() {
    { std::lock_guard<std::mutex> lock(ItemMutex()); }
    ItemReleased().notify_all();
  }
  // Drops every reference that whole-block locks hold to a dying item. Caller holds
  // ItemMutex.
  static void ForgetItem(CMemoryItem* item);
  // Whether `thread` may add or remove items of the block now. Caller holds the state mutex.
  static bool MayChange(const CMemoryBlock::State& state, const void* thread);
};

struct CMemoryBlock::State {
  std::mutex mutex;
  std::condition_variable changed;  // changing state left or a whole-block lock ended
  const void* changingHolder = nullptr;
  uint32_t changingDepth = 0;
  std::vector<CMemoryBlock_Lock*> locks;  // live whole-block locks
  // The item Find returned last and its index (none when cursor is null), guarded by m_Lock:
  // a walk by index (i, i + 1, ...) then costs one step per item instead of i.
  CMemoryItem* cursor = nullptr;
  uint32_t cursorIndex = 0;
};

struct CMemoryBlock_Lock::Held {
  std::vector<CMemoryItem*> items;  // one entry per lock level taken through GetItem
};

void MemoryBlockImpl::ForgetItem(CMemoryItem* item) {
  for (CMemoryBlock_Lock* l = LiveLocks(); l; l = l->m_pNextLock) {
    auto& items = l->m_pHeld->items;
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
  }
}

bool MemoryBlockImpl::MayChange(const CMemoryBlock::State& state, const void* thread) {
  if (state.changingHolder && state.changingHolder != thread) return false;
  for (const CMemoryBlock_Lock* lock : state.locks)
    if (lock->m_pThread != thread) return false;
  return true;
}

// ---- CMemoryItem -----------------------------------------------------------------------

CMemoryItem::CMemoryItem()
    : m_pNextItem(nullptr),
      m_pPrevItem(nullptr),
      m_pOwner(nullptr),
      m_pLockHolder(nullptr),
      m_LockDepth(0) {}

CMemoryItem::CMemoryItem(const CMemoryItem&) : CMemoryItem() {}

CMemoryItem& CMemoryItem::operator=(const CMemoryItem&) { return *this; }

CMemoryItem::~CMemoryItem() {
  // An item destroyed while still in a block leaves it first, so the block keeps no
  // dangling link.
  if (CMemoryBlock* owner = m_pOwner) {
    owner->m_Lock.Enter();
    if (m_pOwner == owner) owner->Unlink(this);
    owner->m_Lock.Leave();
  }
  std::lock_guard<std::mutex> lock(MemoryBlockImpl::ItemMutex());
  if (m_LockDepth > 0) {
    MemoryBlockImpl::ForgetItem(this);
    m_LockDepth = 0;
    m_pLockHolder = nullptr;
  }
  // Threads waiting for this item look again (and find it gone).
  MemoryBlockImpl::ItemReleased().notify_all();
}

CMemoryItem* CMemoryItem::GetNextItem() { return m_pNextItem; }
CMemoryItem* CMemoryItem::GetPrevItem() { return m_pPrevItem; }
void CMemoryItem::SetNextItem(CMemoryItem* item) { m_pNextItem = item; }
void CMemoryItem::SetPrevItem(CMemoryItem* item) { m_pPrevItem = item; }
bool CMemoryItem::CreateDump(MemBlockDesc*) { return true; }
bool CMemoryItem::ReadDump(MemBlockDesc*) { return true; }

void CMemoryItem::Unlock() {
  std::lock_guard<std::mutex> lock(MemoryBlockImpl::ItemMutex());
  MemoryBlockImpl::Release(this, ThisThread());
}

// ---- CMemoryBlock: structure -----------------------------------------------------------

CMemoryBlock::CMemoryBlock() : m_pFirst(nullptr), m_pLast(nullptr), m_Count(0), m_pState(new State) {}

CMemoryBlock::~CMemoryBlock() {
  m_Lock.Enter();
  CMemoryItem* item = m_pFirst;
  m_pFirst = m_pLast = nullptr;
  m_Count = 0;
  m_pState->cursor = nullptr;
  for (CMemoryItem* i = item; i; i = i->m_pNextItem) i->m_pOwner = nullptr;
  m_Lock.Leave();
  while (item) {
    CMemoryItem* next = item->m_pNextItem;
    item->m_pNextItem = item->m_pPrevItem = nullptr;
    delete item;
    item = next;
  }
  {
    // Whole-block locks that outlive the block forget it.
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    for (CMemoryBlock_Lock* l : m_pState->locks) l->m_pBlock = nullptr;
  }
  delete m_pState;
}

CMemoryItem* CMemoryBlock::Find(uint32_t index) const {
  if (index >= m_Count) return nullptr;
  // From the nearest of the first item, the last item and the cursor.
  State& state = *m_pState;
  const uint32_t fromLast = m_Count - 1 - index;
  CMemoryItem* item = index <= fromLast ? m_pFirst : m_pLast;
  uint32_t at = index <= fromLast ? 0 : m_Count - 1;
  if (state.cursor) {
    const uint32_t fromCursor = index > state.cursorIndex ? index - state.cursorIndex : state.cursorIndex - index;
    if (fromCursor < std::min(index, fromLast)) {
      item = state.cursor;
      at = state.cursorIndex;
    }
  }
  for (; at < index; ++at) item = item->m_pNextItem;
  for (; at > index; --at) item = item->m_pPrevItem;
  state.cursor = item;
  state.cursorIndex = index;
  return item;
}

void CMemoryBlock::Unlink(CMemoryItem* item) {
  // The cursor keeps its place where the item's side of it is known without a walk.
  State& state = *m_pState;
  if (state.cursor == item) {
    if (item->m_pPrevItem) {
      state.cursor = item->m_pPrevItem;
      --state.cursorIndex;
    } else {
      state.cursor = item->m_pNextItem;  // index 0 still
    }
  } else if (state.cursor && state.cursor->m_pPrevItem == item) {
    --state.cursorIndex;
  } else if (!state.cursor || state.cursor->m_pNextItem != item) {
    state.cursor = nullptr;
  }
  if (item->m_pPrevItem)
    item->m_pPrevItem->m_pNextItem = item->m_pNextItem;
  else
    m_pFirst = item->m_pNextItem;
  if (item->m_pNextItem)
    item->m_pNextItem->m_pPrevItem = item->m_pPrevItem;
  else
    m_pLast = item->m_pPrevItem;
  item->m_pNextItem = item->m_pPrevItem = nullptr;
  item->m_pOwner = nullptr;
  --m_Count;
}

void CMemoryBlock::BeginChange() {
  const void* self = ThisThread();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_pState->mutex);
      m_pState->changed.wait(lock, [&] { return MemoryBlockImpl::MayChange(*m_pState, self); });
    }
    m_Lock.Enter();
    {
      std::lock_guard<std::mutex> lock(m_pState->mutex);
      if (MemoryBlockImpl::MayChange(*m_pState, self)) return;  // holding m_Lock
    }
    m_Lock.Leave();
  }
}

void CMemoryBlock::EndChange() { m_Lock.Leave(); }

// Finds the item (by index, or checks that `wanted` is in this block) while holding the
// change right; with `lock` also takes the item's lock, waiting outside the list lock.
// Returns null (and holds nothing) when there is no such item; otherwise returns holding
// the change right (m_Lock).
CMemoryItem* CMemoryBlock::FindForChange(CMemoryItem* wanted, uint32_t index, bool lock) {
  const void* self = ThisThread();
  for (;;) {
    BeginChange();
    CMemoryItem* item = wanted ? (wanted->m_pOwner == this ? wanted : nullptr) : Find(index);
    if (!item) {
      EndChange();
      return nullptr;
    }
    if (!lock) return item;
    std::unique_lock<std::mutex> itemLock(MemoryBlockImpl::ItemMutex());
    if (MemoryBlockImpl::TryLock(item, self)) return item;
    EndChange();
    MemoryBlockImpl::ItemReleased().wait(itemLock);
  }
}

bool CMemoryBlock::AddItem(CMemoryItem* item, uint32_t position, bool lock) {
  if (!item || item->m_pOwner) return false;
  if (lock) MemoryBlockImpl::LockLoose(item, ThisThread());
  BeginChange();
  if (item->m_pOwner) {
    EndChange();
    if (lock) item->Unlock();
    return false;
  }
  CMemoryItem* before = position < m_Count ? Find(position) : nullptr;
  // Items from the insertion point on move one place up, the cursor's among them.
  if (m_pState->cursor && before && position <= m_pState->cursorIndex) ++m_pState->cursorIndex;
  item->m_pOwner = this;
  item->m_pNextItem = before;
  item->m_pPrevItem = before ? before->m_pPrevItem : m_pLast;
  if (item->m_pPrevItem)
    item->m_pPrevItem->m_pNextItem = item;
  else
    m_pFirst = item;
  if (before)
    before->m_pPrevItem = item;
  else
    m_pLast = item;
  ++m_Count;
  EndChange();
  return true;
}

bool CMemoryBlock::DeleteItem(CMemoryItem* item, bool lock) {
  if (!item) return false;
  if (!FindForChange(item, 0, lock)) return false;
  Unlink(item);
  EndChange();
  delete item;
  return true;
}

bool CMemoryBlock::DeleteItem(uint32_t index, bool lock) {
  CMemoryItem* item = FindForChange(nullptr, index, lock);
  if (!item) return false;
  Unlink(item);
  EndChange();
  delete item;
  return true;
}

bool CMemoryBlock::ExcludeItem(CMemoryItem* item, bool lock) {
  if (!item) return false;
  if (!FindForChange(item, 0, lock)) return false;
  Unlink(item);
  EndChange();
  MemoryBlockImpl::WakeItemWaiters();  // waiters by index look again
  return true;
}

CMemoryItem* CMemoryBlock::ExcludeItem(uint32_t index, bool lock) {
  CMemoryItem* item = FindForChange(nullptr, index, lock);
  if (!item) return nullptr;
  Unlink(item);
  EndChange();
  MemoryBlockImpl::WakeItemWaiters();
  return item;
}

void CMemoryBlock::DeleteAllItems(bool lock) {
  if (lock) {
    // Each item waits for its own lock; items added meanwhile go as well.
    while (DeleteItem(0u, true)) {
    }
    return;
  }
  BeginChange();
  CMemoryItem* item = m_pFirst;
  for (CMemoryItem* i = item; i; i = i->m_pNextItem) i->m_pOwner = nullptr;
  m_pFirst = m_pLast = nullptr;
  m_Count = 0;
  m_pState->cursor = nullptr;
  EndChange();
  while (item) {
    CMemoryItem* next = item->m_pNextItem;
    item->m_pNextItem = item->m_pPrevItem = nullptr;
    delete item;
    item = next;
  }
}

CMemoryItem* CMemoryBlock::GetItem(uint32_t index, bool lock) {
  const void* self = ThisThread();
  for (;;) {
    m_Lock.Enter();
    CMemoryItem* item = Find(index);
    if (!item || !lock) {
      m_Lock.Leave();
      return item;
    }
    std::unique_lock<std::mutex> itemLock(MemoryBlockImpl::ItemMutex());
    if (MemoryBlockImpl::TryLock(item, self)) {
      itemLock.unlock();
      m_Lock.Leave();
      return item;
    }
    m_Lock.Leave();
    MemoryBlockImpl::ItemReleased().wait(itemLock);
  }
}

uint32_t CMemoryBlock::GetItemNr(CMemoryItem* item) {
  if (!item) return kNoItem;
  m_Lock.Enter();
  uint32_t result = kNoItem;
  if (item->m_pOwner == this) {
    uint32_t index = 0;
    for (CMemoryItem* i = m_pFirst; i; i = i->m_pNextItem, ++index) {
      if (i == item) {
        result = index;
        break;
      }
    }
  }
  m_Lock.Leave();
  return result;
}

uint32_t CMemoryBlock::GetItemCnt() {
  m_Lock.Enter();
  uint32_t count = m_Count;
  m_Lock.Leave();
  return count;
}

// ---- CMemoryBlock: dumps and items -------------------------------------------------------

bool CMemoryBlock::CreateDump(MemBlockDesc* block) {
  if (!block) return false;
  m_Lock.Enter();
  bool ok = block->Add(m_Count);
  for (CMemoryItem* item = m_pFirst; ok && item; item = item->m_pNextItem) {
    const int64_t sizeAt = block->m_Size;
    ok = block->Add(uint32_t{0});
    if (!ok) break;
    ok = item->CreateDump(block);
    const int64_t size = block->m_Size - sizeAt - 4;
    if (ok) ok = size >= 0 && size <= 0xFFFFFFFFll && block->Set(static_cast<uint32_t>(size), sizeAt);
  }
  m_Lock.Leave();
  return ok;
}

bool CMemoryBlock::ReadDump(MemBlockDesc* block) {
  if (!block) return false;
  DeleteAllItems(false);
  int64_t position = 0;
  const int64_t start = position;
  uint32_t count = block->Read(position, uint32_t{0});
  if (position == start) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t sizeAt = position;
    const uint32_t size = block->Read(position, uint32_t{0});
    if (position == sizeAt) return false;
    if (size > block->m_Size - position) return false;  // a size beyond the block's bytes
    MemBlockDesc itemBytes;
    if (!block->Read(itemBytes, position, size)) return false;
    CMemoryItem* item = CreateItem();
    if (!item) return false;
    if (!item->ReadDump(&itemBytes) || !AddItem(item, kNoItem, false)) {
      delete item;
      return false;
    }
    position += size;
  }
  return true;
}

CMemoryItem* CMemoryBlock::CreateItem() { return new (std::nothrow) CMemoryItem; }

CMemoryItem* CMemoryBlock::GoBackward(CMemoryItem* item) {
  m_Lock.Enter();
  CMemoryItem* result = !item ? m_pLast : (item->m_pOwner == this ? item->m_pPrevItem : nullptr);
  m_Lock.Leave();
  return result;
}

CMemoryItem* CMemoryBlock::GoForward(CMemoryItem* item) {
  m_Lock.Enter();
  CMemoryItem* result = !item ? m_pFirst : (item->m_pOwner == this ? item->m_pNextItem : nullptr);
  m_Lock.Leave();
  return result;
}

// ---- CMemoryBlock: changing state ------------------------------------------------------

void CMemoryBlock::GoChanging() {
  const void* self = ThisThread();
  std::unique_lock<std::mutex> lock(m_pState->mutex);
  m_pState->changed.wait(lock, [&] {
    return !m_pState->changingHolder || m_pState->changingHolder == self;
  });
  m_pState->changingHolder = self;
  ++m_pState->changingDepth;
}

void CMemoryBlock::WaitChanging() {
  const void* self = ThisThread();
  std::unique_lock<std::mutex> lock(m_pState->mutex);
  m_pState->changed.wait(lock, [&] {
    return !m_pState->changingHolder || m_pState->changingHolder == self;
  });
}

void CMemoryBlock::LeaveChanging() {
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  if (m_pState->changingHolder != ThisThread() || m_pState->changingDepth == 0) return;
  if (--m_pState->changingDepth == 0) {
    m_pState->changingHolder = nullptr;
    m_pState->changed.notify_all();
  }
}

// ---- guards ----------------------------------------------------------------------------

CMemoryItem_Unlock::CMemoryItem_Unlock(CMemoryItem* item) : m_pItem(item) {}

CMemoryItem_Unlock::~CMemoryItem_Unlock() {
  if (m_pItem) m_pItem->Unlock();
}

CMemoryBlock_Lock::CMemoryBlock_Lock(CMemoryBlock* block)
    : m_pBlock(block), m_pThread(ThisThread()), m_pHeld(new Held), m_pNextLock(nullptr) {
  {
    std::lock_guard<std::mutex> lock(MemoryBlockImpl::ItemMutex());
    m_pNextLock = MemoryBlockImpl::LiveLocks();
    MemoryBlockImpl::LiveLocks() = this;
  }
  if (m_pBlock) {
    std::lock_guard<std::mutex> lock(m_pBlock->m_pState->mutex);
    m_pBlock->m_pState->locks.push_back(this);
  }
}

CMemoryBlock_Lock::~CMemoryBlock_Lock() {
  {
    std::lock_guard<std::mutex> lock(MemoryBlockImpl::ItemMutex());
    for (CMemoryItem* item : m_pHeld->items) MemoryBlockImpl::Release(item, m_pThread);
    m_pHeld->items.clear();
    for (CMemoryBlock_Lock** link = &MemoryBlockImpl::LiveLocks(); *link; link = &(*link)->m_pNextLock) {
      if (*link == this) {
        *link = m_pNextLock;
        break;
      }
    }
    MemoryBlockImpl::ItemReleased().notify_all();
  }
  if (m_pBlock) {
    CMemoryBlock::State* state = m_pBlock->m_pState;
    std::lock_guard<std::mutex> lock(state->mutex);
    auto& locks = state->locks;
    locks.erase(std::remove(locks.begin(), locks.end(), this), locks.end());
    state->changed.notify_all();
  }
  delete m_pHeld;
}

CMemoryItem* CMemoryBlock_Lock::GetItem(uint32_t index) {
  if (!m_pBlock) return nullptr;
  CMemoryItem* item = m_pBlock->GetItem(index, true);
  if (!item) return nullptr;
  std::lock_guard<std::mutex> lock(MemoryBlockImpl::ItemMutex());
  m_pHeld->items.push_back(item);
  return item;
}
