#include "Platform/Event.h"
#include "Platform/Locks.h"
#include "Platform/Thread.h"
#include "Platform/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

using platform::Stopwatch;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A worker that loops until stopped, pausing with WaitForEvent, and counts its hooks.
class Worker : public Thread {
 public:
  ~Worker() override { ExitAsyncProceedLoop(true, false); }
  int64_t ProceedLoop(bool arg) override {
    argSeen = arg;
    started = true;
    while (!stop) {
      ++loops;
      WaitForEvent(pause);
    }
    if (lingerMs) SleepMs(lingerMs);  // keeps running a while after the stop request
    return result;
  }
  void StopProceedLoop() override {
    ++stops;
    stop = true;
  }
  void Halt() override { ++halts; }
  void RaiseEvent() override {
    ++raises;
    Thread::RaiseEvent();
  }
  void WaitStarted() {
    while (!started) SleepMs(1);
  }

  std::atomic<bool> stop{false}, started{false}, argSeen{false};
  std::atomic<int> halts{0}, stops{0}, raises{0}, lingerMs{0};
  std::atomic<long> loops{0};
  uint32_t pause = 5;
  int64_t result = 0;
};

TEST(Thread, BeginTwiceRefusesWhileRunning) {
  Worker w;
  EXPECT_EQ(w.BeginAsyncProceedLoop(true), 0u);
  EXPECT_EQ(w.BeginAsyncProceedLoop(false), ThreadRunsAlready);
  w.WaitStarted();
  EXPECT_TRUE(w.argSeen);
  EXPECT_NE(w.m_ThreadId.load(), 0u);
  EXPECT_NE(w.m_ThreadId.load(), Thread::stGetThreadID());
  EXPECT_EQ(w.ExitAsyncProceedLoop(false, false), 0u);
}

TEST(Thread, PlainStopCallsEachHookOnceAndReturnsLow32Bits) {
  Worker w;
  w.result = 0x123456789ll;
  ASSERT_EQ(w.BeginAsyncProceedLoop(false), 0u);
  w.WaitStarted();
  EXPECT_EQ(w.ExitAsyncProceedLoop(false, false), 0x23456789u);
  EXPECT_EQ(w.halts, 1);
  EXPECT_EQ(w.stops, 1);
  EXPECT_EQ(w.raises, 1);
  EXPECT_EQ(w.m_hThread.load(), nullptr);
  EXPECT_EQ(w.m_ThreadId.load(), 0u);
  EXPECT_EQ(w.m_Result.load(), 0x123456789ll);
  EXPECT_EQ(w.ExitAsyncProceedLoop(false, false), 0u);  // idle: nothing to do
}

// No forced termination: a "terminate" stop calls Halt twice, asks the loop to stop and waits
// for it; the result is that of a successful termination.
TEST(Thread, TerminateStopJoinsAndReportsZero) {
  Worker w;
  w.result = 77;
  w.lingerMs = 60;
  ASSERT_EQ(w.BeginAsyncProceedLoop(false), 0u);
  w.WaitStarted();
  EXPECT_EQ(w.ExitAsyncProceedLoop(false, true), 0u);
  EXPECT_EQ(w.halts, 2);
  EXPECT_EQ(w.stops, 1);
  EXPECT_EQ(w.m_hThread.load(), nullptr);
  EXPECT_EQ(w.m_Result.load(), 77);  // the loop really ended by itself
}

TEST(Thread, TerminateOfAThreadThatEndedMeanwhileSaysNoThreadLeft) {
  Worker w;
  ASSERT_EQ(w.BeginAsyncProceedLoop(false), 0u);
  w.WaitStarted();
  // With skipHalt the stop goes straight on; the loop ends at once after the request.
  const uint32_t r = w.ExitAsyncProceedLoop(true, true);
  EXPECT_TRUE(r == 0u || r == ThreadNoThreadLeft) << std::hex << r;
  EXPECT_EQ(w.halts, 1);
  EXPECT_EQ(w.m_hThread.load(), nullptr);
}

TEST(Thread, AfterRaiseEventWaitsReturnAtOnce) {
  Thread t;
  t.RaiseEvent();
  EXPECT_EQ(t.m_hEvent, nullptr);
  Stopwatch watch;
  t.WaitForEvent(5000);
  t.WaitForThread(5000);
  EXPECT_LT(watch.Milliseconds(), 1000u);
}

TEST(Thread, WaitForEventPausesUntilRaised) {
  Thread t;
  std::thread raiser([&] {
    SleepMs(50);
    t.RaiseEvent();
  });
  Stopwatch watch;
  t.WaitForEvent(5000);
  EXPECT_GE(watch.Milliseconds(), 40u);
  EXPECT_LT(watch.Milliseconds(), 4000u);
  raiser.join();
}

TEST(Thread, WaitForThreadEndsWithTheWorkersNextPause) {
  Worker w;
  w.pause = 20;
  ASSERT_EQ(w.BeginAsyncProceedLoop(false), 0u);
  w.WaitStarted();
  Stopwatch watch;
  w.WaitForThread(1000);
  EXPECT_LT(watch.Milliseconds(), 500u);
  EXPECT_EQ(w.m_hWaiter, nullptr);
  w.ExitAsyncProceedLoop(false, false);
}

TEST(Thread, WaitForThreadTimesOutWithoutWorker) {
  Thread t;
  Stopwatch watch;
  t.WaitForThread(50);
  EXPECT_GE(watch.Milliseconds(), 45u);
  EXPECT_EQ(t.m_hWaiter, nullptr);
}

TEST(Thread, DestructionReleasesAWaitingCaller) {
  auto* t = new Thread;
  std::thread waiter([&] { t->WaitForThread(10000); });
  SleepMs(100);  // let the caller reach its wait
  Stopwatch watch;
  delete t;
  waiter.join();
  EXPECT_LT(watch.Milliseconds(), 5000u);
}

TEST(Thread, PriorityMarksAndLevels) {
  Worker w;
  EXPECT_EQ(w.GoFast(), ThreadControlFailed);  // idle object
  EXPECT_EQ(w.m_PriorityMark.load(), 0);
  EXPECT_EQ(w.Suspend(), ThreadControlFailed);
  EXPECT_EQ(w.PushPriority(), ThreadControlFailed);
  ASSERT_EQ(w.BeginAsyncProceedLoop(false), 0u);
  w.WaitStarted();
  EXPECT_EQ(w.GoFast(), 0u);
  EXPECT_EQ(w.GoFast(), 0u);
  EXPECT_EQ(w.m_PriorityMark.load(), 1);
  EXPECT_EQ(w.GetPriorityLevel(), 1);
  EXPECT_EQ(w.PushPriority(), ThreadControlFailed);  // above normal: refused
  EXPECT_EQ(w.PopPriority(), 0u);
  EXPECT_EQ(w.GetPriorityLevel(), 0);
  EXPECT_EQ(w.PopPriority(), 0u);
  EXPECT_EQ(w.GetPriorityLevel(), -1);
  EXPECT_EQ(w.PopPriority(), ThreadControlFailed);
  EXPECT_EQ(w.GoNormal(), 0u);
  EXPECT_EQ(w.m_PriorityMark.load(), 0);
  EXPECT_EQ(w.GoIdle(), 0u);
  EXPECT_EQ(w.GoNormal(), 0u);  // mark 0: nothing changes
  EXPECT_EQ(w.GetPriorityLevel(), -15);
  EXPECT_EQ(w.TimeCritical(), 0u);
  EXPECT_EQ(w.m_PriorityMark.load(), 15);
  EXPECT_EQ(w.GetPriorityLevel(), 15);
  w.ExitAsyncProceedLoop(false, false);
  EXPECT_EQ(w.GoNormal(), ThreadControlFailed);
  EXPECT_EQ(w.m_PriorityMark.load(), 15);  // without a thread the mark stays
}

TEST(Thread, StaticPriorityStepsOnTheCallingThread) {
  std::thread([] {
    EXPECT_EQ(Thread::stPushPriority(), 0u);
    EXPECT_EQ(Thread::stGetPriorityLevel(), 1);
    EXPECT_EQ(Thread::stPushPriority(), 0u);  // above normal -> highest
    EXPECT_EQ(Thread::stGetPriorityLevel(), 2);
    EXPECT_EQ(Thread::stPushPriority(), ThreadControlFailed);
    EXPECT_EQ(Thread::stGoNormal(), 0u);
    EXPECT_EQ(Thread::stPopPriority(), 0u);
    EXPECT_EQ(Thread::stPopPriority(), 0u);
    EXPECT_EQ(Thread::stGetPriorityLevel(), -2);
    EXPECT_EQ(Thread::stPopPriority(), ThreadControlFailed);
    EXPECT_EQ(Thread::stGoIdle(), 0u);
    EXPECT_EQ(Thread::stGetPriorityLevel(), -15);
    EXPECT_EQ(Thread::stTimeCritical(), 0u);
    EXPECT_EQ(Thread::stGetPriorityLevel(), 15);
    EXPECT_EQ(Thread::stSuspend(), ThreadControlFailed);  // no Thread object could resume it
    EXPECT_EQ(Thread::stResume(), 0u);
  }).join();
  EXPECT_EQ(Thread::TakeNext(), 0u);
  EXPECT_EQ(Thread::Sleep(1), 0u);
  EXPECT_STREQ(Thread::GetVersion(), "1.00 prerelease");
  EXPECT_EQ(Thread::stGetThreadID(), platform::CurrentThreadId());
  EXPECT_GE(platform::ProcessorCount(), 1u);
}

TEST(Thread, SuspendStopsTheWorkerAndResumeContinues) {
  Worker w;
  w.pause = 1;
  ASSERT_EQ(w.BeginAsyncProceedLoop(false), 0u);
  w.WaitStarted();
  ASSERT_EQ(w.Suspend(), 0u);
  EXPECT_TRUE(w.m_Suspended.load());
  EXPECT_EQ(w.Suspend(), 0u);  // already suspended
  const long before = w.loops;
  SleepMs(60);
  EXPECT_LE(w.loops - before, 1);
  ASSERT_EQ(w.Resume(), 0u);
  EXPECT_FALSE(w.m_Suspended.load());
  EXPECT_EQ(w.Resume(), 0u);  // not suspended: nothing to do
  SleepMs(60);
  EXPECT_GT(w.loops - before, 3);
  // A suspended worker is resumed and joined by a stop (no forced termination).
  ASSERT_EQ(w.Suspend(), 0u);
  EXPECT_EQ(w.ExitAsyncProceedLoop(false, false), 0u);
  EXPECT_EQ(w.halts, 2);  // the stop of a suspended thread counts as forced
  EXPECT_FALSE(w.m_Suspended.load());
  EXPECT_EQ(w.m_hThread.load(), nullptr);
}

// The worker suspends itself; its object's Resume lets it go on.
class SelfSuspender : public Thread {
 public:
  ~SelfSuspender() override { ExitAsyncProceedLoop(true, false); }
  int64_t ProceedLoop(bool) override {
    suspendResult = stSuspend();
    resumed = true;
    return 5;
  }
  std::atomic<uint32_t> suspendResult{99};
  std::atomic<bool> resumed{false};
};

TEST(Thread, WorkerSuspendsItself) {
  SelfSuspender s;
  ASSERT_EQ(s.BeginAsyncProceedLoop(false), 0u);
  while (!s.m_Suspended.load()) SleepMs(1);
  SleepMs(30);
  EXPECT_FALSE(s.resumed);
  EXPECT_EQ(s.Resume(), 0u);
  const uint32_t r = s.ExitAsyncProceedLoop(true, false);  // 0 when it ended already
  EXPECT_TRUE(r == 5u || r == 0u) << r;
  EXPECT_EQ(s.m_Result.load(), 5);
  EXPECT_TRUE(s.resumed);
  EXPECT_EQ(s.suspendResult, 0u);
}

// A worker that keeps passing through the platform's own locked sections (its event, other
// events, a read lock, its thread record), so a suspension lands at a random point of them.
class Busy : public Thread {
 public:
  Busy(platform::Event& shared, AccessControl& control, bool stopInDestructor)
      : m_Shared(shared), m_Control(control), m_StopInDestructor(stopInDestructor) {}
  ~Busy() override {
    if (m_StopInDestructor) ExitAsyncProceedLoop(false, true);
    else ExitAsyncProceedLoop(true, false);
  }
  int64_t ProceedLoop(bool) override {
    platform::Event own(false, false);
    for (unsigned i = 0; !stop; ++i) {
      switch (i % 6) {
        case 0: WaitForEvent(i % 12 == 0 ? 1 : 0); break;
        case 1: own.Set(); own.Wait(0); break;
        case 2: m_Shared.Wait(0); m_Shared.IsSet(); break;
        case 3:
          if (m_Control.EnterReadAccess()) m_Control.LeaveReadAccess();
          break;
        case 4: GetPriorityLevel(); break;
        default: platform::WaitAny({&own, &m_Shared}, i % 24 == 5 ? 1 : 0); break;
      }
      ++loops;
    }
    return 3;
  }
  void StopProceedLoop() override { stop = true; }

  std::atomic<bool> stop{false};
  std::atomic<long> loops{0};

 private:
  platform::Event& m_Shared;
  AccessControl& m_Control;
  bool m_StopInDestructor;
};

// Ends the process with a message when a round hangs, so a deadlock fails the test.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : m_Thread([this, seconds] {
          std::unique_lock<std::mutex> lock(m_Lock);
          if (!m_Done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_Finished; })) {
            std::fprintf(stderr, "hang in round %d\n", round.load());
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Finished = true;
    }
    m_Done.notify_one();
    m_Thread.join();
  }
  std::atomic<int> round{0};

 private:
  std::mutex m_Lock;
  std::condition_variable m_Done;
  bool m_Finished = false;
  std::thread m_Thread;
};

// Suspending at random points and then stopping (terminate, plain, or from the destructor)
// never deadlocks, and while the worker is parked the platform stays usable for others.
TEST(Thread, SuspendThenStopAtRandomPointsNeverHangs) {
  platform::Event shared(true, false);
  AccessControl control;
  std::mt19937 rng(20240611u);
  Watchdog watchdog(120);
  for (int round = 0; round < 100; ++round) {
    watchdog.round = round;
    const int mode = static_cast<int>(rng() % 4);
    auto* w = new Busy(shared, control, mode == 1);
    ASSERT_EQ(w->BeginAsyncProceedLoop(false), 0u);
    // A few suspensions at random points; each time the parked worker holds none of the
    // platform's locks. The last one stays for the stop.
    const int suspensions = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < suspensions; ++k) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      ASSERT_EQ(w->Suspend(), 0u) << "round " << round;
      shared.Set();
      shared.Reset();
      EXPECT_EQ(platform::WaitAny({&shared}, 0), platform::kWaitTimeout);
      w->GetPriorityLevel();
      if (control.EnterReadAccess()) control.LeaveReadAccess();
      if (k + 1 < suspensions) {
        ASSERT_EQ(w->Resume(), 0u);
      }
    }
    if (mode == 3) {
      ASSERT_EQ(w->Resume(), 0u);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    switch (mode) {
      case 0: EXPECT_EQ(w->ExitAsyncProceedLoop(false, true), 0u) << "round " << round; break;
      case 1: break;  // the destructor stops it
      case 2: EXPECT_EQ(w->ExitAsyncProceedLoop(false, false), 0u) << "round " << round; break;
      default: {
        const uint32_t r = w->ExitAsyncProceedLoop(false, true);
        EXPECT_TRUE(r == 0u || r == ThreadNoThreadLeft) << "round " << round;
      }
    }
    if (mode != 1) {
      EXPECT_EQ(w->m_hThread.load(), nullptr);
      EXPECT_FALSE(w->m_Suspended.load());
    }
    delete w;
  }
}

// The start race is closed: a loop that returns at once never leaves a stale handle, and
// the object can run again at once.
class Quick : public Thread {
 public:
  ~Quick() override { ExitAsyncProceedLoop(true, false); }
  int64_t ProceedLoop(bool arg) override { return arg ? ++runs : -(++runs); }
  std::atomic<int> runs{0};
};

TEST(Thread, QuickLoopsRunOneAfterAnother) {
  Quick q;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(q.BeginAsyncProceedLoop(i % 2 == 0), 0u);
    while (q.m_hThread.load() != nullptr) Thread::TakeNext();
    EXPECT_EQ(q.m_ThreadId.load(), 0u);
    EXPECT_EQ(q.m_Result.load(), i % 2 == 0 ? i + 1 : -(i + 1));
  }
  EXPECT_EQ(q.runs, 300);
}

TEST(Thread, ConcurrentStartsStartOneThread) {
  Worker w;
  std::atomic<int> ok{0}, refused{0};
  std::thread a([&] { (w.BeginAsyncProceedLoop(false) == 0 ? ok : refused)++; });
  std::thread b([&] { (w.BeginAsyncProceedLoop(false) == 0 ? ok : refused)++; });
  a.join();
  b.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
  w.ExitAsyncProceedLoop(false, false);
}

// A subclass that starts its thread itself, as the image helper threads do.
class SelfStarter : public Thread {
 public:
  ~SelfStarter() override { ExitAsyncProceedLoop(true, false); }
  bool Start() {
    if (m_hThread.load() || m_ThreadId.load()) return false;
    m_ProceedArg = true;
    m_PriorityMark = 0;
    return StartThreadEntry(this);
  }
  int64_t ProceedLoop(bool arg) override { return arg ? 11 : 12; }
};

TEST(Thread, SubclassStartsThreadEntryItself) {
  SelfStarter s;
  ASSERT_TRUE(s.Start());
  while (s.m_hThread.load() != nullptr) Thread::TakeNext();
  EXPECT_EQ(s.m_Result.load(), 11);
  EXPECT_FALSE(Thread::StartThreadEntry(nullptr));
}

TEST(Thread, DefaultLoopAndBaseDestructorWithARunningThread) {
  auto* t = new Thread;
  ASSERT_EQ(t->BeginAsyncProceedLoop(false), 0u);
  delete t;  // the default loop returns at once; the destructor waits for it
}

}  // namespace
