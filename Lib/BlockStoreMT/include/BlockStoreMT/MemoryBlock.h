#pragma once
// CMemoryItem and CMemoryBlock: an intrusive, ordered list that owns its items, with item
// locks and a "changing" bracket for walks and series of changes.
//
// Ownership. A block owns the items in it: DeleteItem, DeleteAllItems and the block's
// destructor destroy them (through the virtual destructor); ExcludeItem hands an item back
// to the caller without destroying it. An item is in at most one block. Destroying an item
// that is still in a block takes it out of the block first.
//
// Locks, all re-entrant for the thread that holds them:
//  - `CMemoryBlock::m_Lock`, the critical section guarding the list structure. Every list
//    operation takes it for its own duration. Callers may hold it to make several calls
//    atomic; they must not wait for other threads while holding it.
//  - Item locks. GetItem(index, true) (and CMemoryBlock_Lock::GetItem) return the item locked
//    for the calling thread, waiting while another thread holds it; each lock is released by
//    one Unlock of the item (CMemoryItem_Unlock does it in its destructor). Unlock by a thread
//    that does not hold the item changes nothing.
//  - The changing state (GoChanging ... LeaveChanging, balanced and nestable): one thread at a
//    time. While a thread is in it, or while a CMemoryBlock_Lock made by another thread exists,
//    structural changes (AddItem, DeleteItem, ExcludeItem, DeleteAllItems) by other threads
//    wait; the holder itself may change the list. So a walk inside the changing state sees a
//    list that only the walker changes.
//
// The lock flag of AddItem, DeleteItem, ExcludeItem and DeleteAllItems means "respect item
// locks": with true, an item to be removed is first locked by the caller (waiting until no
// other thread holds it), and an added or excluded item is handed back locked (the caller
// unlocks it). With false (what the system's callers pass) the item is removed at once.
//
// Indices are unsigned 32-bit; 0xFFFFFFFF (kNoItem) means "none". Failures are values.
#include "BlockStoreMT/BlockStoreMTExport.h"
#include "Platform/Locks.h"

#include <cstdint>

class MemBlockDesc;
class CMemoryBlock;

class BLOCKSTOREMT_EXPORT CMemoryItem {
 public:
  CMemoryItem();
  // A copy is in no block and unlocked; nothing of the list state is copied.
  CMemoryItem(const CMemoryItem& other);
  // Keeps this item's links and lock.
  CMemoryItem& operator=(const CMemoryItem& other);
  virtual ~CMemoryItem();

  // Neighbours in the block (null at the ends or outside a block). The links belong to the
  // block: set them only on items that are in no block.
  virtual CMemoryItem* GetNextItem();
  virtual CMemoryItem* GetPrevItem();
  virtual void SetNextItem(CMemoryItem* item);
  virtual void SetPrevItem(CMemoryItem* item);
  // Appends the item's persistent form to `block` / restores it from the start of `block`.
  // The base writes and reads nothing and returns true.
  virtual bool CreateDump(MemBlockDesc* block);
  virtual bool ReadDump(MemBlockDesc* block);
  // Releases one level of the item lock held by the calling thread.
  virtual void Unlock();

 private:
  friend class CMemoryBlock;
  friend struct MemoryBlockImpl;
  CMemoryItem* m_pNextItem;
  CMemoryItem* m_pPrevItem;
  CMemoryBlock* m_pOwner;      // the block that holds the item, null when none
  const void* m_pLockHolder;   // thread holding the item lock, null when free
  uint32_t m_LockDepth;
};

class BLOCKSTOREMT_EXPORT CMemoryBlock {
 public:
  static constexpr uint32_t kNoItem = 0xFFFFFFFFu;

  CMemoryBlock();
  // Blocks are not copied as a whole: a derived class copies its items itself.
  CMemoryBlock(const CMemoryBlock&) = delete;
  CMemoryBlock& operator=(const CMemoryBlock&) = delete;
  // Destroys every item still in the block.
  virtual ~CMemoryBlock();

  // Inserts `item` before the item at `position`; a position at or beyond the count appends.
  // False (the caller keeps the item) for a null item or one that is in a block already.
  virtual bool AddItem(CMemoryItem* item, uint32_t position, bool lock = false);
  // Take the item out and destroy it. False when it is not in this block.
  virtual bool DeleteItem(CMemoryItem* item, bool lock = false);
  virtual bool DeleteItem(uint32_t index, bool lock = false);
  // Take the item out without destroying it; the caller owns it afterwards.
  virtual bool ExcludeItem(CMemoryItem* item, bool lock = false);
  virtual CMemoryItem* ExcludeItem(uint32_t index, bool lock = false);
  virtual void DeleteAllItems(bool lock = false);
  // The item at `index`, or null. With lock true it comes locked for the calling thread.
  virtual CMemoryItem* GetItem(uint32_t index, bool lock = false);
  // Index of `item` in this block, kNoItem when it is not in it.
  virtual uint32_t GetItemNr(CMemoryItem* item);
  // Appends the list: u32 item count, then per item a u32 byte count and the item's dump.
  virtual bool CreateDump(MemBlockDesc* block);
  // Replaces every item by the items of a dump made by CreateDump, each made by CreateItem
  // and filled by its ReadDump. False for a null block, a malformed dump (sizes beyond the
  // block) or a failed item; the items read so far stay.
  virtual bool ReadDump(MemBlockDesc* block);
  // Makes a new, empty item of the block's item kind (the base makes a CMemoryItem).
  virtual CMemoryItem* CreateItem();
  // Walking: the item before / after `item`; for null the last / the first item. Null at the
  // end or when `item` is not in this block. Walk inside the changing state.
  virtual CMemoryItem* GoBackward(CMemoryItem* item);
  virtual CMemoryItem* GoForward(CMemoryItem* item);
  // Enter / leave the changing state (see above); WaitChanging waits until no other thread is
  // in it, without entering.
  virtual void GoChanging();
  virtual void WaitChanging();
  virtual void LeaveChanging();

  uint32_t GetItemCnt();

  // The critical section guarding the list (see above).
  CriticalSection m_Lock;

 private:
  friend class CMemoryItem;
  friend class CMemoryBlock_Lock;
  friend struct MemoryBlockImpl;
  CMemoryItem* Find(uint32_t index) const;
  void Unlink(CMemoryItem* item);
  void BeginChange();
  void EndChange();
  CMemoryItem* FindForChange(CMemoryItem* wanted, uint32_t index, bool lock);

  CMemoryItem* m_pFirst;
  CMemoryItem* m_pLast;
  uint32_t m_Count;
  struct State;
  State* m_pState;
};

// Guard over a locked item: its destructor calls the item's Unlock (nothing for null).
class BLOCKSTOREMT_EXPORT CMemoryItem_Unlock {
 public:
  explicit CMemoryItem_Unlock(CMemoryItem* item);
  virtual ~CMemoryItem_Unlock();
  CMemoryItem_Unlock(const CMemoryItem_Unlock&) = delete;
  CMemoryItem_Unlock& operator=(const CMemoryItem_Unlock&) = delete;

  CMemoryItem* m_pItem;
};

// Lock over a whole block while it exists: no other thread adds or removes items meanwhile,
// and every item taken through GetItem stays locked for the thread that made the lock until
// the lock object is destroyed. Two such locks of different threads may exist together (they
// wait only for each other's item locks). Destroy the lock before the block.
class BLOCKSTOREMT_EXPORT CMemoryBlock_Lock {
 public:
  explicit CMemoryBlock_Lock(CMemoryBlock* block);
  virtual ~CMemoryBlock_Lock();
  CMemoryBlock_Lock(const CMemoryBlock_Lock&) = delete;
  CMemoryBlock_Lock& operator=(const CMemoryBlock_Lock&) = delete;

  // The item at `index`, locked until this object is destroyed; null when there is none.
  // Call it on the thread that made the lock.
  CMemoryItem* GetItem(uint32_t index);

 private:
  friend class CMemoryBlock;
  friend struct MemoryBlockImpl;
  CMemoryBlock* m_pBlock;
  const void* m_pThread;  // thread that made the lock
  struct Held;
  Held* m_pHeld;          // the items taken, one entry per lock level
  CMemoryBlock_Lock* m_pNextLock;  // the block's list of live locks
};
