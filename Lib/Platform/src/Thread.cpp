#include "Platform/Thread.h"

#include "Platform/Event.h"

#include "LockedSection.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace platform {

// One running worker of a Thread object, or the own record of any other thread (for the
// static priority operations). Worker records live from before the thread starts until the
// worker's last step, which frees them under HandleLock; every other user reads m_hThread
// and uses the record under HandleLock.
struct ThreadRecord {
  pthread_t handle{};
  std::atomic<uint32_t> tid{0};
  std::atomic<int> level{0};     // logical priority level
  std::atomic<int> baseNice{0};  // the thread's nice value at normal level
  std::atomic<uint32_t> request{0};  // ticket of the pending suspension, 0: none; futex word
  std::atomic<uint32_t> parked{0};   // the ticket the parked worker last saw, 0: running
  std::atomic<int> ending{0};     // the worker has left ProceedLoop: it no longer parks
  std::atomic<int> stopping{0};   // a forced stop runs: the worker no longer parks
  std::atomic<int> sections{0};   // platform locked sections the worker is in
  std::atomic<int> parkPending{0};  // a request arrived inside a section
  std::atomic<int> refs{1};       // the worker, plus each suspender waiting for an answer
  Thread* object = nullptr;
};

namespace {

using detail::SectionMutex;

SectionMutex& HandleLock() {
  static SectionMutex* lock = new SectionMutex;  // never destroyed: workers may outlive statics
  return *lock;
}

thread_local ThreadRecord* t_Worker = nullptr;  // the record when this thread is a worker
thread_local ThreadRecord t_Own;                // the record of any other thread

uint32_t Gettid() { return static_cast<uint32_t>(gettid()); }

ThreadRecord& Self() {
  if (t_Worker) return *t_Worker;
  if (t_Own.tid.load(std::memory_order_relaxed) == 0) {
    t_Own.tid = Gettid();
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(t_Own.tid.load()));
    t_Own.baseNice = errno ? 0 : nice;
  }
  return t_Own;
}

// Logical levels in step order and the nice offset of each.
constexpr int kLevels[] = {-15, -2, -1, 0, 1, 2, 15};
constexpr int kNiceOffset[] = {19, 10, 5, 0, -5, -10, -20};
constexpr int kLevelCount = 7;

int LevelIndex(int level) {
  for (int i = 0; i < kLevelCount; ++i)
    if (kLevels[i] == level) return i;
  return 3;
}

// Records the level and applies it as a nice value, best effort (raising needs privileges).
void ApplyLevel(ThreadRecord& rec, int level) {
  rec.level = level;
  int nice = rec.baseNice + kNiceOffset[LevelIndex(level)];
  nice = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
  const uint32_t tid = rec.tid.load();
  if (tid) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

int StepUp(int level) { return kLevels[LevelIndex(level) + 1 < kLevelCount ? LevelIndex(level) + 1 : kLevelCount - 1]; }
int StepDown(int level) { return kLevels[LevelIndex(level) > 0 ? LevelIndex(level) - 1 : 0]; }

// Suspension: a real-time signal carries the record; its handler parks the thread on a futex
// until the request is withdrawn. A worker inside one of the platform's locked sections
// (see LockedSection.h) does not park there: it parks when it leaves the outermost one.
int SuspendSignal() { return SIGRTMAX - 3; }

// A fresh nonzero ticket for a suspension request.
uint32_t NewTicket() {
  static std::atomic<uint32_t> counter{0};
  uint32_t t;
  do t = counter.fetch_add(1) + 1; while (t == 0);
  return t;
}

// Parks the calling worker while a suspension is requested, telling the requester through
// `parked` which request it has seen.
void Park(ThreadRecord* rec) {
  rec->parkPending.store(0);
  if (rec->ending.load() || rec->stopping.load()) return;
  if (rec->sections.load() > 0) {
    if (rec->request.load()) rec->parkPending.store(1);
    return;
  }
  for (uint32_t t; (t = rec->request.load()) != 0;) {
    rec->parked.store(t);
    detail::FutexWait(rec->request, t, nullptr);
  }
  rec->parked.store(0);
}

void OnSuspendSignal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (auto* rec = static_cast<ThreadRecord*>(info->si_value.sival_ptr)) Park(rec);
  errno = savedErrno;
}

std::atomic<bool> g_SignalsInstalled{false};

void InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnSuspendSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SuspendSignal(), &sa, nullptr);
    g_SignalsInstalled = true;
  });
}

// Called by a worker once nobody can send it a suspension any more (its object no longer
// names its record): takes suspend signals still on their way, so none reaches the handler
// after the record is freed.
void DiscardSuspendSignals() {
  if (!g_SignalsInstalled.load()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SuspendSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
}

void Release(ThreadRecord* rec) {
  if (rec->refs.fetch_sub(1) == 1) delete rec;
}

// Sends the suspend request to a worker (not the caller) and waits until it is parked. Called
// with HandleLock held: the signal goes out under the lock (the worker cannot end meanwhile);
// the wait for the answer happens outside it, holding a reference to the record. Returns with
// the lock held again; true when the worker parked and no forced stop has withdrawn the
// request since.
bool SuspendOther(ThreadRecord* rec, std::unique_lock<SectionMutex>& lock) {
  if (rec->stopping.load() || rec->ending.load()) return false;
  InstallSignalHandlers();
  const uint32_t ticket = NewTicket();
  rec->request = ticket;
  detail::FutexWakeAll(rec->request);  // a worker still parked by the last request sees this one
  sigval value{};
  value.sival_ptr = rec;
  if (pthread_sigqueue(rec->handle, SuspendSignal(), value) != 0) {
    rec->request = 0;
    detail::FutexWakeAll(rec->request);
    return false;
  }
  rec->refs.fetch_add(1);
  lock.unlock();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool parked = false;
  for (;;) {
    if (rec->parked.load() == ticket) {
      parked = true;
      break;
    }
    // Ended, stopped (which withdraws the request), or no answer in time.
    if (rec->ending.load() || rec->stopping.load() || rec->request.load() != ticket ||
        std::chrono::steady_clock::now() > deadline)
      break;
    sched_yield();
  }
  lock.lock();
  if (rec->stopping.load()) parked = false;  // the stop resumes it
  if (!parked && rec->request.load() == ticket) {
    rec->request = 0;
    detail::FutexWakeAll(rec->request);
  }
  Release(rec);
  return parked;
}

void ResumeOther(ThreadRecord& rec) {
  rec.request = 0;
  detail::FutexWakeAll(rec.request);
}

void* Trampoline(void* arg) {
  Thread::ThreadEntry(static_cast<Thread*>(arg));
  return nullptr;
}

// Waits until the worker has left the object (m_hThread cleared), yielding first and then
// sleeping briefly, so a long wait does not burn a processor.
void WaitUntilIdle(const Thread& t) {
  for (int spins = 0; t.m_hThread.load() != nullptr; ++spins) {
    if (spins < 200) {
      sched_yield();
    } else {
      timespec ts{0, 200000};
      nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace

namespace detail {

void EnterLockedSection() {
  if (ThreadRecord* rec = t_Worker) rec->sections.fetch_add(1);
}

void LeaveLockedSection() {
  ThreadRecord* rec = t_Worker;
  if (rec && rec->sections.fetch_sub(1) == 1 && rec->parkPending.load()) Park(rec);
}

}  // namespace detail

uint32_t CurrentThreadId() {
  static thread_local uint32_t id = 0;
  if (id == 0) id = Gettid();
  return id;
}

unsigned ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace platform

using platform::Event;
using platform::HandleLock;
using platform::ThreadRecord;
using platform::detail::SectionMutex;

Thread::Thread()
    : m_Result(0),
      m_hThread(nullptr),
      m_ThreadId(0),
      m_ProceedArg(false),
      m_hEvent(std::make_shared<Event>(false, false)),
      m_Suspended(false),
      m_PriorityMark(0) {}

Thread::~Thread() {
  // Virtual calls from here reach the base hooks only: the derived parts are gone.
  ExitAsyncProceedLoop(false, true);
  std::lock_guard<SectionMutex> lock(HandleLock());
  m_hEvent.reset();
  ReleaseWaiter();
  m_hThread = nullptr;
  m_ThreadId = 0;
  m_Result = 0;
  m_ProceedArg = false;
}

int64_t Thread::ProceedLoop(bool) { return 0; }
void Thread::StopProceedLoop() {}
void Thread::Halt() {}

// Clears the waiter before setting it: the released caller finds the object without one.
void Thread::ReleaseWaiter() {
  if (std::shared_ptr<Event> waiter = std::move(m_hWaiter)) waiter->Set();
}

void Thread::WaitForThread(uint32_t milliseconds) {
  std::shared_ptr<Event> waiter;
  {
    std::lock_guard<SectionMutex> lock(HandleLock());
    if (m_hWaiter || !m_hEvent) return;
    waiter = std::make_shared<Event>(true, false);
    m_hWaiter = waiter;
  }
  // Whoever sets the waiter (the worker's WaitForEvent, the destructor) also clears it, so
  // a released caller does not touch the object again.
  if (waiter->Wait(milliseconds)) return;
  std::lock_guard<SectionMutex> lock(HandleLock());
  if (m_hWaiter == waiter) m_hWaiter.reset();
}

void Thread::WaitForEvent(uint32_t milliseconds) {
  std::shared_ptr<Event> event;
  {
    std::lock_guard<SectionMutex> lock(HandleLock());
    event = m_hEvent;  // our own reference: RaiseEvent may drop the object's at any time
  }
  if (event) event->Wait(milliseconds);
  std::lock_guard<SectionMutex> lock(HandleLock());
  ReleaseWaiter();
}

void Thread::RaiseEvent() {
  std::shared_ptr<Event> event;
  {
    std::lock_guard<SectionMutex> lock(HandleLock());
    event.swap(m_hEvent);
  }
  if (event) event->Set();
}

bool Thread::StartThreadEntry(Thread* object) {
  if (!object) return false;
  auto* rec = new ThreadRecord;
  rec->object = object;
  std::lock_guard<SectionMutex> lock(HandleLock());
  ThreadRecord* expected = nullptr;
  // The record is in place before the thread exists, so the worker always finds it and
  // its end always follows the start.
  if (object->m_ThreadId.load() != 0 || !object->m_hThread.compare_exchange_strong(expected, rec)) {
    delete rec;
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&rec->handle, &attr, platform::Trampoline, object);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    object->m_hThread = nullptr;
    delete rec;
    return false;
  }
  return true;
}

void Thread::ThreadEntry(Thread* object) {
  sched_yield();
  ThreadRecord* rec = object->m_hThread.load();
  platform::t_Worker = rec;  // before the first locked section, which it counts
  const uint32_t tid = platform::Gettid();
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  rec->baseNice = errno ? 0 : nice;
  {
    // A level set between the start and now is applied once the thread id is known.
    std::lock_guard<SectionMutex> lock(HandleLock());
    rec->tid = tid;
    if (rec->level.load() != 0) platform::ApplyLevel(*rec, rec->level.load());
  }
  object->m_ThreadId = tid;

  const int64_t result = object->ProceedLoop(object->m_ProceedArg);

  object->m_Result = result;
  rec->ending = 1;  // a suspend request from now on is declined
  {
    std::lock_guard<SectionMutex> lock(HandleLock());
    object->m_Suspended = false;
    object->m_ThreadId = 0;
    object->m_hThread = nullptr;  // the last touch of the object
  }
  platform::t_Worker = nullptr;
  platform::DiscardSuspendSignals();
  platform::Release(rec);  // a suspender still waiting for its answer frees it later
}

uint32_t Thread::BeginAsyncProceedLoop(bool arg) {
  if (m_hThread.load() || m_ThreadId.load()) return ThreadRunsAlready;
  m_ProceedArg = arg;
  m_PriorityMark = 0;
  if (!StartThreadEntry(this)) return m_hThread.load() ? ThreadRunsAlready : ThreadControlFailed;
  return 0;
}

uint32_t Thread::ExitAsyncProceedLoop(bool skipHalt, bool terminate) {
  if (!m_hThread.load()) return 0;
  const bool wasSuspended = m_Suspended.load();
  const bool forced = terminate || wasSuspended;
  if (forced) {
    // No forced termination here: the worker is resumed before any hook runs (a hook may
    // need what it holds) and kept from parking again; then it is asked to end and waited for.
    std::lock_guard<SectionMutex> lock(HandleLock());
    if (ThreadRecord* rec = m_hThread.load()) {
      rec->stopping = 1;
      platform::ResumeOther(*rec);
    }
    m_Suspended = false;
  }
  if (!skipHalt) Halt();
  if (forced) Halt();
  StopProceedLoop();
  RaiseEvent();
  if (!forced) {
    platform::WaitUntilIdle(*this);
    return static_cast<uint32_t>(static_cast<uint64_t>(m_Result.load()) & 0xFFFFFFFFu);
  }
  const bool endedMeanwhile = !wasSuspended && !m_hThread.load();
  platform::WaitUntilIdle(*this);
  m_Suspended = false;
  return endedMeanwhile ? ThreadNoThreadLeft : 0;
}

uint32_t Thread::Suspend() {
  if (m_Suspended.load()) return 0;
  {
    std::unique_lock<SectionMutex> lock(HandleLock());
    ThreadRecord* rec = m_hThread.load();
    if (!rec) return ThreadControlFailed;
    if (rec != platform::t_Worker) {
      if (!platform::SuspendOther(rec, lock)) return ThreadControlFailed;
      m_Suspended = true;
      return 0;
    }
  }
  return stSuspend();  // the worker suspends itself
}

uint32_t Thread::Resume() {
  if (!m_Suspended.load()) return 0;
  // A parked worker holds none of the platform's locks, so taking HandleLock is safe; it
  // keeps the record alive against a stop that resumes the worker at the same time.
  std::lock_guard<SectionMutex> lock(HandleLock());
  ThreadRecord* rec = m_hThread.load();
  if (!rec) return ThreadControlFailed;
  platform::ResumeOther(*rec);
  m_Suspended = false;
  return 0;
}

namespace {

// Runs `change` on the running worker's record under HandleLock; ThreadControlFailed without one.
template <class F>
uint32_t OnWorker(const Thread& t, F&& change) {
  std::lock_guard<SectionMutex> lock(HandleLock());
  ThreadRecord* rec = t.m_hThread.load();
  if (!rec) return ThreadControlFailed;
  return change(*rec);
}

}  // namespace

uint32_t Thread::PushPriority() {
  return OnWorker(*this, [](ThreadRecord& rec) -> uint32_t {
    if (rec.level > 0) return ThreadControlFailed;
    platform::ApplyLevel(rec, platform::StepUp(rec.level));
    return 0;
  });
}

uint32_t Thread::PopPriority() {
  return OnWorker(*this, [](ThreadRecord& rec) -> uint32_t {
    if (rec.level < 0) return ThreadControlFailed;
    platform::ApplyLevel(rec, platform::StepDown(rec.level));
    return 0;
  });
}

uint32_t Thread::GoIdle() {
  return OnWorker(*this, [](ThreadRecord& rec) -> uint32_t {
    platform::ApplyLevel(rec, -15);
    return 0;
  });
}

uint32_t Thread::GoNormal() {
  if (m_PriorityMark.load() == 0) return 0;
  return OnWorker(*this, [this](ThreadRecord& rec) -> uint32_t {
    m_PriorityMark = 0;
    platform::ApplyLevel(rec, 0);
    return 0;
  });
}

uint32_t Thread::GoFast() {
  if (m_PriorityMark.load() == 1) return 0;
  return OnWorker(*this, [this](ThreadRecord& rec) -> uint32_t {
    m_PriorityMark = 1;
    platform::ApplyLevel(rec, 1);
    return 0;
  });
}

uint32_t Thread::TimeCritical() {
  if (m_PriorityMark.load() == 15) return 0;
  return OnWorker(*this, [this](ThreadRecord& rec) -> uint32_t {
    m_PriorityMark = 15;
    platform::ApplyLevel(rec, 15);
    return 0;
  });
}

int Thread::GetPriorityLevel() const {
  std::lock_guard<SectionMutex> lock(HandleLock());
  ThreadRecord* rec = m_hThread.load();
  return rec ? rec->level.load() : 0;
}

uint32_t Thread::stPushPriority() {
  ThreadRecord& rec = platform::Self();
  if (rec.level >= 2) return ThreadControlFailed;
  platform::ApplyLevel(rec, platform::StepUp(rec.level));
  return 0;
}

uint32_t Thread::stPopPriority() {
  ThreadRecord& rec = platform::Self();
  if (rec.level < -1) return ThreadControlFailed;
  platform::ApplyLevel(rec, platform::StepDown(rec.level));
  return 0;
}

uint32_t Thread::stGoIdle() {
  platform::ApplyLevel(platform::Self(), -15);
  return 0;
}

uint32_t Thread::stGoNormal() {
  platform::ApplyLevel(platform::Self(), 0);
  return 0;
}

uint32_t Thread::stTimeCritical() {
  platform::ApplyLevel(platform::Self(), 15);
  return 0;
}

int Thread::stGetPriorityLevel() { return platform::Self().level.load(); }

uint32_t Thread::stSuspend() {
  ThreadRecord* rec = platform::t_Worker;
  if (!rec || !rec->object || rec->stopping.load()) return ThreadControlFailed;
  rec->object->m_Suspended = true;
  rec->request = platform::NewTicket();
  platform::Park(rec);  // returns once resumed (or at once when a stop came first)
  return 0;
}

uint32_t Thread::stResume() { return 0; }

uint32_t Thread::TakeNext() {
  sched_yield();
  return 0;
}

uint32_t Thread::Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

uint32_t Thread::stGetThreadID() { return platform::CurrentThreadId(); }

const char* Thread::GetVersion() { return "1.00 prerelease"; }
