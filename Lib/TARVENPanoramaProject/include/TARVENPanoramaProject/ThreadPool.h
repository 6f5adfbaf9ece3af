#pragma once
// The library's process-wide worker pool: two first-in first-out queues of small job records.
// The job queue is served by one below-normal worker per logical processor, the realtime
// queue by one normal-priority worker per processor. Loading the library starts no threads:
// the host calls InitGlobalThreadPool before it uses the rendering or image functions and
// DeinitGlobalThreadPool before it unloads the library.
//
// Lifecycle: not started (jobs may be queued; they wait) -> started -> ended. Ending joins
// every worker (a running job runs to its end); while ended, queueing returns false, waiting
// returns as soon as the group's jobs that were running when the pool ended are done, and
// cancelling does nothing. InitGlobalThreadPool starts an ended pool
// again, so a program may start and end it more than once.
//
// The job contract: run(data) returns 1 to be queued again at the tail of its queue, any
// other value when it is finished; done(data) (may be null) is called exactly once, after the
// final run, or instead of run when the job is cancelled or dropped because the pool ends.
// run and done are called without any pool lock held, on the pool's threads (done also on
// the thread that cancels or ends the pool). A job must not wait on its own group.
//
// Groups are pointer-sized numbers chosen by the caller: a thread id, or the address of the
// object whose jobs they are. All functions are thread-safe.
#include <cstdint>

#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

// The record the queues hold; two records are equal when all four members are.
struct PoolJob {
  int (*run)(void*);
  void* data;
  void (*done)(void*);
  uintptr_t group;

  bool operator==(const PoolJob& other) const = default;
};

extern "C" {

// Starts the pool (2 x processors threads); nothing when it runs already. When the system
// cannot start at least one worker of each kind, the workers that did start are stopped and
// the pool stays as it was (queued jobs keep waiting).
TARVENPANORAMAPROJECT_EXPORT void InitGlobalThreadPool();
// Ends the pool: every later queueing fails, queued jobs are dropped (their done is called),
// the workers are joined after their running jobs end.
TARVENPANORAMAPROJECT_EXPORT void DeinitGlobalThreadPool();

// Queue a job; false for a null run or an ended pool.
TARVENPANORAMAPROJECT_EXPORT bool InvokeWorker(int (*run)(void*), void* data, uintptr_t group,
                                               void (*done)(void*));
TARVENPANORAMAPROJECT_EXPORT bool InvokeRealtimeWorker(int (*run)(void*), void* data,
                                                       uintptr_t group, void (*done)(void*));

// Blocks until no job of `group` is queued on the job queue or running from it, and the done
// functions of its dropped or cancelled job-queue records have returned (realtime jobs are
// not waited for). Always true. On an ended pool (also one ended while this waits) it still
// waits for the group's running jobs, so the caller may free their data afterwards.
TARVENPANORAMAPROJECT_EXPORT bool WaitOnWorker(uintptr_t group);

// Removes the queued jobs of `group` from both queues, calling their done functions (in
// queue order, realtime queue first) instead of run; the other jobs keep their order. Running
// jobs are not touched.
TARVENPANORAMAPROJECT_EXPORT void CancelJobs(uintptr_t group);

}  // extern "C"
