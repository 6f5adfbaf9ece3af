// The process-wide worker pool: a job queue with a list of the records whose run is
// executing, and a realtime queue, under one mutex; condition variables in place of the wake
// and done events, so no wake-up is lost.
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
      for (auto it = p.running.begin(); it != p.running.end(); ++it) {
        if (*it == job) {
          p.running.erase(it);
          break;
        }
      }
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
  std::deque<PoolJob> dropped;
  {
    std::lock_guard<std::mutex> lk(p.m);
    p.state = PoolState::Ended;
    ++p.generation;
    dropped.swap(p.realtime);
    for (const PoolJob& job : p.jobs) dropped.push_back(job);
    p.jobs.clear();
  }
  p.jobWake.notify_all();
  p.realtimeWake.notify_all();
  p.jobDone.notify_all();
  // Dropped jobs are finished as cancelled ones are, so their data is freed.
  for (const PoolJob& job : dropped)
    if (job.done) job.done(job.data);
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
  while (p.state != PoolState::Ended) {
    if (!HasGroup(p.jobs, group) && !HasGroup(p.running, group)) return true;
    p.jobDone.wait_for(lk, 5000ms);
  }
  return true;
}

void CancelJobs(uintptr_t group) {
  Pool& p = P();
  std::vector<PoolJob> cancelled;
  {
    std::lock_guard<std::mutex> lk(p.m);
    if (p.state == PoolState::Ended) return;
    for (std::deque<PoolJob>* queue : {&p.realtime, &p.jobs}) {
      std::deque<PoolJob> kept;
      for (const PoolJob& job : *queue) {
        if (job.group == group)
          cancelled.push_back(job);
        else
          kept.push_back(job);
      }
      queue->swap(kept);
    }
  }
  if (cancelled.empty()) return;
  p.jobDone.notify_all();
  // The done functions run after the lock is given back, so they may use the pool.
  for (const PoolJob& job : cancelled)
    if (job.done) job.done(job.data);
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
