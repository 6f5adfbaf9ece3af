// The process-wide worker pool: a job queue with a list of the records whose run is
// executing, and a realtime queue, under one mutex; condition variables in place of the wake
// and done events, so no wake-up is lost. Waiting for a group covers its running jobs and
// the done functions of its dropped or cancelled ones, also after the pool ended: a caller
// that frees its jobs' data after the wait never frees it under a job still using it.
#include "TARVENPanoramaProject/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Thread.h"
#include "PoolInternal.h"

namespace {

using namespace std::chrono_literals;

enum class PoolState { NotStarted, Started, Ended };

struct Pool {
  std::mutex lifecycle;  // one Init or Deinit at a time
  std::mutex m;          // guards everything below
  std::condition_variable jobWake;
  std::condition_variable realtimeWake;
  std::condition_variable jobDone;
  std::deque<PoolJob> jobs;
  std::deque<PoolJob> realtime;
  std::vector<PoolJob> running;  // copies of the job-queue records whose run executes
  std::vector<PoolJob> finishing;  // dropped or cancelled job-queue records whose done runs
  PoolState state = PoolState::NotStarted;
  uint64_t generation = 0;       // workers of an older generation end
  std::vector<std::thread> threads;
};

// Never destroyed: images may cancel their jobs while static objects are destroyed.
Pool& P() {
  static Pool* pool = new Pool;
  return *pool;
}

std::atomic<int> g_ProcessorCount{-1};
std::atomic<int> g_AllowedStarts{-1};

bool HasGroup(const std::deque<PoolJob>& queue, uintptr_t group) {
  for (const PoolJob& job : queue)
    if (job.group == group) return true;
  return false;
}

bool HasGroup(const std::vector<PoolJob>& list, uintptr_t group) {
  for (const PoolJob& job : list)
    if (job.group == group) return true;
  return false;
}

// Removes one record equal to `job` (of two identical records only one).
void RemoveOne(std::vector<PoolJob>& list, const PoolJob& job) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == job) {
      list.erase(it);
      return;
    }
  }
}

// Calls the done functions of records taken off the job queue (dropped or cancelled), which
// stay in the finishing list until their done returned; realtime records are not waited for.
void FinishTaken(Pool& p, const std::vector<PoolJob>& taken, size_t realtimeCount) {
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].done) taken[i].done(taken[i].data);
    if (i < realtimeCount) continue;
    std::lock_guard<std::mutex> lk(p.m);
    RemoveOne(p.finishing, taken[i]);
  }
  if (taken.size() > realtimeCount) p.jobDone.notify_all();
}

void Worker(bool realtime, uint64_t generation) {
  Pool& p = P();
  if (!realtime) Thread::stPopPriority();  // below normal: bulk work yields to the caller
  std::deque<PoolJob>& queue = realtime ? p.realtime : p.jobs;
  std::condition_variable& wake = realtime ? p.realtimeWake : p.jobWake;
  const auto open = [&] { return p.state == PoolState::Started && p.generation == generation; };

  std::unique_lock<std::mutex> lk(p.m);
  while (open()) {
    if (queue.empty()) {
      wake.wait_for(lk, 1000ms);
      continue;
    }
    const PoolJob job = queue.front();
    queue.pop_front();
    if (!realtime) p.running.push_back(job);
    lk.unlock();
    const int result = job.run(job.data);
    lk.lock();
    if (result == 1 && open()) {
      queue.push_back(job);
      wake.notify_one();
    } else if (job.done) {
      // A job that asks to run again while the pool ends is finished instead.
      lk.unlock();
      job.done(job.data);
      lk.lock();
    }
    if (!realtime) {
      RemoveOne(p.running, job);
      p.jobDone.notify_all();
    }
  }
}

bool StartWorker(Pool& p, bool realtime, uint64_t generation) {
  const int allowed = g_AllowedStarts.load();
  if (allowed >= 0 && p.threads.size() >= size_t(allowed)) return false;
  try {
    p.threads.emplace_back(Worker, realtime, generation);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void JoinAll(Pool& p) {
  for (std::thread& t : p.threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // ended from inside a job: this worker leaves after its job
    else
      t.join();
  }
  p.threads.clear();
}

bool Invoke(bool realtime, int (*run)(void*), void* data, uintptr_t group, void (*done)(void*)) {
  if (!run) return false;
  Pool& p = P();
  {
    std::lock_guard<std::mutex> lk(p.m);
    if (p.state == PoolState::Ended) return false;
    (realtime ? p.realtime : p.jobs).push_back(PoolJob{run, data, done, group});
  }
  (realtime ? p.realtimeWake : p.jobWake).notify_one();
  return true;
}

}  // namespace

extern "C" {

void InitGlobalThreadPool() {
  Pool& p = P();
  std::lock_guard<std::mutex> life(p.lifecycle);
  PoolState before;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lk(p.m);
    if (p.state == PoolState::Started) return;
    before = p.state;
    p.state = PoolState::Started;
    generation = ++p.generation;
  }
  int count = g_ProcessorCount.load();
  if (count < 0) count = int(platform::ProcessorCount());
  if (count < 1) count = 1;

  unsigned jobWorkers = 0, realtimeWorkers = 0;
  for (int i = 0; i < count; ++i) {
    if (!StartWorker(p, false, generation)) break;
    ++jobWorkers;
    if (!StartWorker(p, true, generation)) break;
    ++realtimeWorkers;
  }
  if (jobWorkers > 0 && realtimeWorkers > 0) return;

  // Not even one worker of each kind: stop those that started and stay as before.
  {
    std::lock_guard<std::mutex> lk(p.m);
    p.state = before;
    ++p.generation;
  }
  p.jobWake.notify_all();
  p.realtimeWake.notify_all();
  JoinAll(p);
}

void DeinitGlobalThreadPool() {
  Pool& p = P();
  std::lock_guard<std::mutex> life(p.lifecycle);
  std::vector<PoolJob> dropped;
  size_t realtimeCount = 0;
  {
    std::lock_guard<std::mutex> lk(p.m);
    p.state = PoolState::Ended;
    ++p.generation;
    dropped.assign(p.realtime.begin(), p.realtime.end());
    realtimeCount = dropped.size();
    p.realtime.clear();
    for (const PoolJob& job : p.jobs) {
      dropped.push_back(job);
      p.finishing.push_back(job);
    }
    p.jobs.clear();
  }
  p.jobWake.notify_all();
  p.realtimeWake.notify_all();
  p.jobDone.notify_all();
  // Dropped jobs are finished as cancelled ones are, so their data is freed.
  FinishTaken(p, dropped, realtimeCount);
  JoinAll(p);
}

bool InvokeWorker(int (*run)(void*), void* data, uintptr_t group, void (*done)(void*)) {
  return Invoke(false, run, data, group, done);
}

bool InvokeRealtimeWorker(int (*run)(void*), void* data, uintptr_t group, void (*done)(void*)) {
  return Invoke(true, run, data, group, done);
}

bool WaitOnWorker(uintptr_t group) {
  Pool& p = P();
  std::unique_lock<std::mutex> lk(p.m);
  // An ended pool has no queued jobs, but jobs that were running when it ended run to their
  // end, and their data must outlive them.
  while (HasGroup(p.running, group) || HasGroup(p.finishing, group) ||
         (p.state != PoolState::Ended && HasGroup(p.jobs, group)))
    p.jobDone.wait_for(lk, 5000ms);
  return true;
}

void CancelJobs(uintptr_t group) {
  Pool& p = P();
  std::vector<PoolJob> cancelled;
  size_t realtimeCount = 0;
  {
    std::lock_guard<std::mutex> lk(p.m);
    if (p.state == PoolState::Ended) return;
    for (std::deque<PoolJob>* queue : {&p.realtime, &p.jobs}) {
      std::deque<PoolJob> kept;
      for (const PoolJob& job : *queue) {
        if (job.group != group) {
          kept.push_back(job);
          continue;
        }
        cancelled.push_back(job);
        if (queue == &p.jobs) p.finishing.push_back(job);
      }
      queue->swap(kept);
      if (queue == &p.realtime) realtimeCount = cancelled.size();
    }
  }
  if (cancelled.empty()) return;
  p.jobDone.notify_all();
  // The done functions run after the lock is given back, so they may use the pool.
  FinishTaken(p, cancelled, realtimeCount);
}

}  // extern "C"

namespace tarven_panorama::pool_test {

void SetProcessorCount(int count) { g_ProcessorCount = count; }
void SetAllowedThreadStarts(int allowed) { g_AllowedStarts = allowed; }
uint32_t OwnedThreads() {
  Pool& p = P();
  std::lock_guard<std::mutex> life(p.lifecycle);
  return uint32_t(p.threads.size());
}

}  // namespace tarven_panorama::pool_test
