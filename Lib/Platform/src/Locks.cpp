#include "Platform/Locks.h"

#include "Platform/Event.h"
#include "Platform/Thread.h"

#include "LockedSection.h"

#include <mutex>
#include <new>
#include <sched.h>

using platform::CurrentThreadId;
using platform::Event;

// ---------------------------------------------------------------------------------------------
// AccessControl

struct AccessControl::Node {
  uint32_t id;
  Node* next;
};

namespace {

// What m_pLock points to: the lock itself and the number of threads inside an entry wait,
// so the destructor can let them leave before it frees the lock.
struct LockState {
  platform::detail::SectionMutex mutex;
  int waiting = 0;
};

LockState& State(void* p) { return *static_cast<LockState*>(p); }

bool InList(const AccessControl::Node* list, uint32_t id) {
  for (; list; list = list->next)
    if (list->id == id) return true;
  return false;
}

void PushFront(AccessControl::Node*& list, uint32_t id) { list = new AccessControl::Node{id, list}; }

// Removes the first node of `id`; false when there is none.
bool RemoveFirst(AccessControl::Node*& list, uint32_t id) {
  for (AccessControl::Node** p = &list; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      AccessControl::Node* dead = *p;
      *p = dead->next;
      delete dead;
      return true;
    }
  }
  return false;
}

void FreeList(AccessControl::Node*& list) {
  while (list) {
    AccessControl::Node* next = list->next;
    delete list;
    list = next;
  }
}

constexpr uint32_t kSliceMs = 100;

}  // namespace

AccessControl::AccessControl()
    : m_pLock(new (std::nothrow) LockState),
      m_pEvent(new (std::nothrow) Event(false, false)),
      m_Readers(0),
      m_Writers(0),
      m_Closing(0),
      m_ReaderList(nullptr),
      m_WriterList(nullptr) {}

// One wait slice outside the lock: false when the abort event ended it.
bool AccessControl::WaitSlice(Event* abort) {
  if (abort) {
    const Event* events[2] = {abort, m_pEvent};
    return platform::WaitAny(events, 2, kSliceMs) != 0;
  }
  if (m_pEvent) m_pEvent->Wait(kSliceMs);
  return true;
}

bool AccessControl::MayWrite(uint32_t self) const {
  if (m_Writers == 0 && m_Readers == 0) return true;
  if (InList(m_WriterList, self)) return true;
  if (m_Writers != 0 || !m_ReaderList) return false;
  for (const Node* n = m_ReaderList; n; n = n->next)
    if (n->id != self) return false;
  return true;
}

// The entry loop shared by both kinds of access: tests `grant` under the lock and runs it
// when it says yes; otherwise waits one slice outside the lock and tests again, until the
// lock closes or the abort event is signalled. Waiting threads are counted, so the
// destructor can let them leave before it frees the lock.
template <class Grant>
bool AccessControl::EnterLoop(Event* abort, Grant&& grant) {
  if (m_Closing || !m_pLock) return false;
  LockState& st = State(m_pLock);
  std::unique_lock<platform::detail::SectionMutex> lock(st.mutex);
  bool waited = false, granted = false;
  for (;;) {
    if (m_Closing) break;
    if (grant()) {
      granted = true;
      break;
    }
    if (!waited) {
      waited = true;
      ++st.waiting;
    }
    lock.unlock();
    const bool goOn = WaitSlice(abort);
    lock.lock();
    if (!goOn) break;
  }
  if (waited) --st.waiting;
  return granted;
}

bool AccessControl::EnterReadAccess(Event* abort) {
  const uint32_t self = CurrentThreadId();
  return EnterLoop(abort, [&] {
    if (m_Writers != 0 && !InList(m_WriterList, self)) return false;
    ++m_Readers;
    PushFront(m_ReaderList, self);
    if (m_pEvent) m_pEvent->Pulse();
    return true;
  });
}

bool AccessControl::EnterWriteAccess(Event* abort) {
  const uint32_t self = CurrentThreadId();
  return EnterLoop(abort, [&] {
    if (!MayWrite(self)) return false;
    ++m_Writers;  // a write grant does not pulse: nobody else can enter now
    PushFront(m_WriterList, self);
    return true;
  });
}

void AccessControl::LeaveReadAccess() {
  if (!m_pLock) return;
  std::lock_guard<platform::detail::SectionMutex> lock(State(m_pLock).mutex);
  // Only a read entry of the calling thread can be left.
  if (!RemoveFirst(m_ReaderList, CurrentThreadId())) return;
  --m_Readers;
  if (m_pEvent) m_pEvent->Pulse();
}

void AccessControl::LeaveWriteAccess() {
  if (!m_pLock) return;
  std::lock_guard<platform::detail::SectionMutex> lock(State(m_pLock).mutex);
  if (!RemoveFirst(m_WriterList, CurrentThreadId())) return;
  if (m_Writers > 0) --m_Writers;
  if (m_pEvent) m_pEvent->Pulse();
}

bool AccessControl::SwitchReadToWriteAccess(Event* abort) {
  LeaveReadAccess();
  return EnterWriteAccess(abort);
}

bool AccessControl::SwitchWriteToReadAccess(Event* abort) {
  if (!EnterReadAccess(abort)) return false;
  LeaveWriteAccess();
  return true;
}

void AccessControl::PreDestruct() {
  m_Closing = 1;
  if (!m_pLock) return;
  const uint32_t self = CurrentThreadId();
  LockState& st = State(m_pLock);
  std::unique_lock<platform::detail::SectionMutex> lock(st.mutex);
  while ((m_Writers != 0 || m_Readers != 0) && !MayWrite(self)) {
    lock.unlock();
    if (m_pEvent) m_pEvent->Wait(kSliceMs);
    lock.lock();
  }
  ++m_Writers;
  PushFront(m_WriterList, self);
  if (m_pEvent) m_pEvent->Pulse();
}

AccessControl::~AccessControl() {
  EnterWriteAccess(nullptr);
  m_Closing = 1;
  if (m_pEvent) m_pEvent->Pulse();
  if (m_pLock) {
    // Threads still waiting for an entry see the closed lock within one slice and leave;
    // freeing the lock under them would crash them.
    LockState& st = State(m_pLock);
    std::unique_lock<platform::detail::SectionMutex> lock(st.mutex);
    while (st.waiting > 0) {
      lock.unlock();
      if (m_pEvent) m_pEvent->Pulse();
      sched_yield();
      lock.lock();
    }
    FreeList(m_ReaderList);
    FreeList(m_WriterList);
  }
  delete static_cast<LockState*>(m_pLock);
  delete m_pEvent;
  m_pLock = nullptr;
  m_pEvent = nullptr;
}

// ---------------------------------------------------------------------------------------------
// FuncAccess

FuncAccess::FuncAccess(AccessControl* control, bool read) : m_pControl(nullptr), m_Read(read) {
  if (!control) return;
  if (read ? control->EnterReadAccess(nullptr) : control->EnterWriteAccess(nullptr)) m_pControl = control;
}

FuncAccess::~FuncAccess() {
  if (!m_pControl) return;
  if (m_Read)
    m_pControl->LeaveReadAccess();
  else
    m_pControl->LeaveWriteAccess();
}

bool FuncAccess::SwitchReadToWrite() {
  if (!m_pControl || !m_Read) return true;
  m_pControl->LeaveReadAccess();
  if (!m_pControl->EnterWriteAccess(nullptr)) {
    m_pControl = nullptr;
    return false;
  }
  m_Read = false;
  return true;
}

bool FuncAccess::SwitchWriteToRead() {
  if (!m_pControl || m_Read) return true;
  if (!m_pControl->EnterReadAccess(nullptr)) return false;
  m_pControl->LeaveWriteAccess();
  m_Read = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// CriticalSection

struct CriticalSection::SharedLock {
  std::mutex Section;
  int32_t RefCount = 1;
  std::atomic<uint32_t> Owner{0};
  int32_t Recursion = 0;
};

namespace {

// Guards every RefCount and every change of m_pShared; never destroyed.
platform::detail::SectionMutex& RecordLock() {
  static auto* lock = new platform::detail::SectionMutex;
  return *lock;
}

// Drops one reference under RecordLock; the last one frees the record.
void DropRecord(CriticalSection::SharedLock* record) {
  if (record && --record->RefCount == 0) delete record;
}

}  // namespace

CriticalSection::CriticalSection() : m_pShared(nullptr) {
  auto* record = new (std::nothrow) SharedLock;
  std::lock_guard<platform::detail::SectionMutex> lock(RecordLock());
  m_pShared = record;
}

CriticalSection::~CriticalSection() {
  std::lock_guard<platform::detail::SectionMutex> lock(RecordLock());
  SharedLock* record = m_pShared;
  m_pShared = nullptr;
  DropRecord(record);
}

void CriticalSection::Enter() {
  SharedLock* record = m_pShared;
  if (!record) return;
  const uint32_t self = CurrentThreadId();
  if (record->Owner.load(std::memory_order_relaxed) == self) {
    ++record->Recursion;
    return;
  }
  record->Section.lock();
  record->Owner.store(self, std::memory_order_relaxed);
  record->Recursion = 0;
}

void CriticalSection::Leave() {
  SharedLock* record = m_pShared;
  if (!record || record->Owner.load(std::memory_order_relaxed) != CurrentThreadId()) return;
  if (record->Recursion > 0) {
    --record->Recursion;
    return;
  }
  record->Owner.store(0, std::memory_order_relaxed);
  record->Section.unlock();
}

void CriticalSection::Clone(CriticalSection& other) {
  std::lock_guard<platform::detail::SectionMutex> lock(RecordLock());
  SharedLock* shared = other.m_pShared;
  if (!shared || shared == m_pShared) return;
  ++shared->RefCount;
  SharedLock* former = m_pShared;
  m_pShared = shared;
  DropRecord(former);
}

void CriticalSection::Reconstruct() {
  auto* record = new (std::nothrow) SharedLock;
  if (!record) return;
  std::lock_guard<platform::detail::SectionMutex> lock(RecordLock());
  SharedLock* former = m_pShared;
  m_pShared = record;
  DropRecord(former);
}
