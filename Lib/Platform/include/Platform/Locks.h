#pragma once
// AccessControl, FuncAccess and CriticalSection: the locks every multi-threaded part of the
// system shares. Defined once here.
#include "Platform/PlatformExport.h"

#include <atomic>
#include <cstdint>

namespace platform {
class Event;
}

// Re-entrant many-readers/one-writer lock whose waits an outside abort event can end, with
// read-to-write switching and an orderly shutdown.
//  - Read access is granted while no thread writes, or to the writing thread itself.
//  - Write access is granted when nobody holds access, to the writer again (re-entry), or to
//    a thread that alone holds read access. Each entry needs its own leave.
//  - Waits sleep in slices of at most 100 ms, woken early by the lock's pulsed event.
//  - Entries fail (false, holding nothing) once the lock is closing, or when `abort` is
//    signalled while waiting; otherwise there is no time limit.
//  - A thread that leaves access it does not hold changes nothing.
//  - Two threads that each hold read access must not both call EnterWriteAccess without an
//    abort event: each would wait for the other. SwitchReadToWriteAccess gives up the read
//    access first.
class PLATFORM_EXPORT AccessControl {
 public:
  AccessControl();
  // Waits until every other holder has left, then closes and frees the lock.
  virtual ~AccessControl();

  bool EnterReadAccess(platform::Event* abort = nullptr);
  bool EnterWriteAccess(platform::Event* abort = nullptr);
  void LeaveReadAccess();
  void LeaveWriteAccess();
  // Leaves read access, then enters write access (another writer may be served in between).
  bool SwitchReadToWriteAccess(platform::Event* abort = nullptr);
  // Enters read access (granted at once to the writer), then leaves write access; false with
  // the write access still held when the entry fails.
  bool SwitchWriteToReadAccess(platform::Event* abort = nullptr);
  // Closes the lock (every later entry of any thread fails), waits until no other thread
  // holds access and returns holding write access; the owner then destroys the object.
  void PreDestruct();

  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  struct Node;  // one held entry: the id of its thread

  // Data members, in the shared order. m_pLock guards the counts and lists.
  void* m_pLock;
  platform::Event* m_pEvent;
  int32_t m_Readers;
  int32_t m_Writers;
  std::atomic<int32_t> m_Closing;
  Node* m_ReaderList;
  Node* m_WriterList;

 private:
  template <class Grant>
  bool EnterLoop(platform::Event* abort, Grant&& grant);
  bool WaitSlice(platform::Event* abort);
  bool MayWrite(uint32_t self) const;
};

// Scope guard holding read or write access to an AccessControl.
class PLATFORM_EXPORT FuncAccess {
 public:
  // Enters `control` for reading (read true) or writing, without abort event; keeps
  // `control` only when the entry succeeded.
  FuncAccess(AccessControl* control, bool read);
  virtual ~FuncAccess();

  // Read -> write: true without change when nothing is held or write is held already; on
  // failure the guard holds nothing and returns false.
  bool SwitchReadToWrite();
  // Write -> read: true without change when nothing is held or read is held already; false
  // with the write access still held when the read entry fails.
  bool SwitchWriteToRead();
  bool Holds() const { return m_pControl != nullptr; }

  FuncAccess(const FuncAccess&) = delete;
  FuncAccess& operator=(const FuncAccess&) = delete;

  AccessControl* m_pControl;
  bool m_Read;
};

// A handle to a lock record that several handles can share (Clone), re-entrant for its owner
// thread. Leave by a thread that does not own the lock changes nothing. When the record could
// not be allocated every operation does nothing.
class PLATFORM_EXPORT CriticalSection {
 public:
  struct SharedLock;

  CriticalSection();
  virtual ~CriticalSection();

  void Enter();
  void Leave();
  // Shares `other`'s record (when it has one), dropping this object's former record.
  void Clone(CriticalSection& other);
  // Takes a new record of its own; other sharers keep the former one.
  void Reconstruct();

  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  SharedLock* m_pShared;
};
