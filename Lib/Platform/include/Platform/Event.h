#pragma once
// Event: the kernel event of the original design. Manual-reset events stay signalled until
// Reset; auto-reset events release exactly one waiter per Set and reset themselves when a
// wait is satisfied. All operations are thread-safe. An Event must outlive every wait on it;
// share it with std::shared_ptr where lifetimes are unclear (Thread does).
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // a wait without time limit
inline constexpr int kWaitTimeout = -1;             // WaitAny / WaitAll result on time-out

class PLATFORM_EXPORT Event {
 public:
  explicit Event(bool manualReset = false, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals. Auto-reset: the longest waiting thread whose wait this satisfies is released and
  // the event is reset again; when nobody waits it stays set until one wait consumes it.
  void Set();
  void Reset();
  // PulseEvent: releases the threads waiting right now (manual-reset: all of them,
  // auto-reset: one) and leaves the event reset; a pulse nobody waits for is lost.
  void Pulse();

  // Waits until signalled or `milliseconds` pass (kInfinite: no limit; 0: test only).
  // True when signalled (and, auto-reset, consumed).
  bool Wait(uint32_t milliseconds = kInfinite);

  bool IsManualReset() const { return m_Manual; }
  // Snapshot of the state (for tests and diagnostics).
  bool IsSet() const;

 private:
  friend struct EventAccess;
  bool m_Manual;
  bool m_Signaled;
  std::vector<void*> m_Waiters;  // waits registered on this event, oldest first
};

// WaitForMultipleObjects, bWaitAll FALSE: index of the first signalled event in the list (an
// auto-reset one is consumed), or kWaitTimeout. At most one event is consumed. Null entries
// never signal.
PLATFORM_EXPORT int WaitAny(const Event* const* events, size_t count, uint32_t milliseconds = kInfinite);
PLATFORM_EXPORT int WaitAny(std::initializer_list<Event*> events, uint32_t milliseconds = kInfinite);

// WaitForMultipleObjects, bWaitAll TRUE: waits until all are signalled at the same moment,
// then consumes the auto-reset ones together; 0 on success or kWaitTimeout.
PLATFORM_EXPORT int WaitAll(const Event* const* events, size_t count, uint32_t milliseconds = kInfinite);
PLATFORM_EXPORT int WaitAll(std::initializer_list<Event*> events, uint32_t milliseconds = kInfinite);

}  // namespace platform
