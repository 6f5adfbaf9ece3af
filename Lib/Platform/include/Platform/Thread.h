#pragma once
// Thread: base class of an object that runs its work (ProceedLoop) on one worker thread of
// its own at a time, with stop, halt, event, priority and suspend control. Shared by every
// library (image helper threads, image graph nodes and their workers, area detection).
//
// Linux mapping:
//  - The worker is a detached POSIX thread. m_hThread points to its record from before the
//    thread starts (so a ProceedLoop that returns at once cannot clear it before the starter
//    stored it) until the worker's last touch of the object.
//  - There is no forced termination. A "terminate" stop (or the stop of a suspended thread)
//    first resumes the thread when suspended (and keeps it from being suspended again), then
//    calls Halt, StopProceedLoop and RaiseEvent like any stop and waits until ProceedLoop has
//    returned; it then reports 0 as a successful termination did, or ThreadNoThreadLeft when
//    a running (not suspended) thread had ended by the time the hooks returned. The code
//    ThreadTerminateFailed is kept for callers and never returned. A ProceedLoop must
//    therefore return after StopProceedLoop or RaiseEvent; a derived class stops its thread
//    in its own destructor (the base destructor can only call the base hooks).
//  - Suspend parks the worker in a signal handler until Resume. A worker inside one of the
//    platform's own locked sections (thread handles, events, lock records) parks as soon as
//    it leaves it, so a suspended worker never blocks other threads' use of the platform.
//  - Priorities are logical levels (-15 idle, -2 .. +2, 15 time-critical) that the class
//    tracks and applies as nice values best effort; a level the system refuses (raising
//    needs privileges) is still recorded.
//  - Thread ids are the kernel's thread ids (gettid).
#include "Platform/PlatformExport.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {
class Event;
struct ThreadRecord;  // one running worker; owned by the Thread machinery

// Kernel id of the calling thread (gettid); never 0. The ids the locks record.
PLATFORM_EXPORT uint32_t CurrentThreadId();
// Number of logical processors available to the process (at least 1), as GetSystemInfo.
PLATFORM_EXPORT unsigned ProcessorCount();
}  // namespace platform

// Result codes of Thread operations.
inline constexpr uint32_t ThreadRunsAlready = 0xF0000001u;       // BeginAsyncProceedLoop
inline constexpr uint32_t ThreadNoThreadLeft = 0xF0000002u;      // ExitAsyncProceedLoop, forced
inline constexpr uint32_t ThreadTerminateFailed = 0xF0000003u;   // kept; never returned here
inline constexpr uint32_t ThreadControlFailed = 0xF0000004u;     // priority, suspend, resume

class PLATFORM_EXPORT Thread {
 public:
  Thread();
  // Stops a thread that still runs (base hooks only, see above) and waits for it; releases a
  // caller blocked in WaitForThread.
  virtual ~Thread();

  // The work; runs on the worker thread; its result becomes m_Result. Default: 0 at once.
  virtual int64_t ProceedLoop(bool arg);
  // Asks a running ProceedLoop to return soon; called on the stopping thread. Default: nothing.
  virtual void StopProceedLoop();
  // Hook before a stop. Default: nothing.
  virtual void Halt();
  // Blocks at most `milliseconds` or until the worker's next WaitForEvent ends (or the
  // object has no event, or RaiseEvent was called, or the object is destroyed).
  virtual void WaitForThread(uint32_t milliseconds);
  // A pause of at most `milliseconds` that RaiseEvent cuts short (consumes a pending signal).
  // Without event it does not wait. Then releases a caller blocked in WaitForThread.
  virtual void WaitForEvent(uint32_t milliseconds);
  // Signals and drops the event: a worker in WaitForEvent wakes; later WaitForEvent and
  // WaitForThread calls do not wait, until the object is destroyed.
  virtual void RaiseEvent();

  // Starts ProceedLoop(arg) on a new thread: 0, or ThreadRunsAlready (nothing changes), or
  // ThreadControlFailed when the system cannot start a thread (no thread recorded).
  uint32_t BeginAsyncProceedLoop(bool arg);
  // Stops the running thread: Halt (unless skipHalt; once more when `terminate` or
  // suspended), StopProceedLoop, RaiseEvent, then waits for ProceedLoop to return. Returns 0
  // when idle, the low 32 bits of m_Result for a plain stop, 0 / ThreadNoThreadLeft for a
  // "terminate" stop. Never call it without terminate on the object's own worker thread.
  uint32_t ExitAsyncProceedLoop(bool skipHalt, bool terminate);

  // Suspend / resume the running worker: 0, or ThreadControlFailed without a running thread
  // or when the system refuses. Suspend with m_Suspended set, and Resume with it clear,
  // return 0 and do nothing.
  uint32_t Suspend();
  uint32_t Resume();

  // Priority of the running worker (ThreadControlFailed without one, or by the step rules).
  uint32_t PushPriority();   // one step up while at most normal: highest result +1
  uint32_t PopPriority();    // one step down while at least normal: lowest result -1
  uint32_t GoIdle();         // -15; the mark does not change
  uint32_t GoNormal();       // mark 0: nothing; else mark 0 and normal
  uint32_t GoFast();         // mark 1: nothing; else mark 1 and +1
  uint32_t TimeCritical();   // mark 15: nothing; else mark 15 and 15

  // Operations on the calling thread.
  static uint32_t stPushPriority();   // one step up while below highest (+2)
  static uint32_t stPopPriority();    // one step down while at least below normal: lowest -2
  static uint32_t stGoIdle();
  static uint32_t stGoNormal();
  static uint32_t stTimeCritical();
  // Suspends the calling worker of a Thread object (sets its m_Suspended) until its object's
  // Resume; ThreadControlFailed on a thread that no Thread object runs (none could resume it).
  static uint32_t stSuspend();
  static uint32_t stResume();         // the calling thread runs: nothing to do, 0
  static uint32_t TakeNext();         // yields the time slice; 0
  static uint32_t Sleep(uint32_t milliseconds);  // 0
  static uint32_t stGetThreadID();    // kernel thread id of the caller
  static const char* GetVersion();    // "1.00 prerelease"

  // The logical priority level of the calling thread (for tests and diagnostics).
  static int stGetPriorityLevel();
  // The logical priority level of the running worker, or 0 without one.
  int GetPriorityLevel() const;

  // The thread procedure. A subclass that starts its thread itself sets m_ProceedArg and
  // m_PriorityMark and calls StartThreadEntry (it fails when a thread runs or the system
  // cannot start one; m_hThread is set before the thread starts).
  static void ThreadEntry(Thread* object);
  static bool StartThreadEntry(Thread* object);
  void ReleaseWaiter();  // under the handle lock

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Data members, in the shared order.
  std::atomic<int64_t> m_Result;
  std::atomic<platform::ThreadRecord*> m_hThread;
  std::atomic<uint32_t> m_ThreadId;
  bool m_ProceedArg;
  std::shared_ptr<platform::Event> m_hEvent;   // auto-reset; guarded inside the class
  std::shared_ptr<platform::Event> m_hWaiter;  // manual-reset; guarded inside the class
  std::atomic<bool> m_Suspended;
  std::atomic<int32_t> m_PriorityMark;
};
