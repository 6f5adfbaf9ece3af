#pragma once
// Internal to the platform library: the locks of the platform's own bookkeeping (thread
// handles, events, lock records, message registry) and the futex waits beside them.
//
// Thread::Suspend parks a worker in a signal handler. A worker parked while it holds one of
// these locks would stop every other thread that needs the lock, including the one that is
// about to resume or stop it. SectionMutex therefore marks its owner as inside a locked
// section for as long as it holds or waits for the lock: a suspend request that arrives then
// is deferred and honoured as soon as the thread leaves its outermost section. A wait that
// may block for long (Event waits) happens outside every section, on a futex.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::detail {

// Counting of the calling thread's locked sections (implemented with Thread; a no-op on
// threads that no Thread object runs, since nobody can suspend them).
void EnterLockedSection();
void LeaveLockedSection();

class SectionMutex {
 public:
  void lock() {
    EnterLockedSection();
    m_Mutex.lock();
  }
  bool try_lock() {
    EnterLockedSection();
    if (m_Mutex.try_lock()) return true;
    LeaveLockedSection();
    return false;
  }
  void unlock() {
    m_Mutex.unlock();
    LeaveLockedSection();
  }

 private:
  std::mutex m_Mutex;
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Blocks while `word` holds `expected`, at most `relative` (null: no limit). Returns early
// on a wake, a signal or a spurious wake-up: callers test their condition again.
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* relative) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, relative,
          nullptr, 0);
}

inline void FutexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

}  // namespace platform::detail
