// The worker pool, built into this program from its source (with its test seams): the job
// contract, waiting, cancelling, starting and ending, also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../src/PoolInternal.h"
#include "TARVENPanoramaProject/ThreadPool.h"

namespace {

using namespace std::chrono_literals;
namespace seams = tarven_panorama::pool_test;

// A job's record: counts its runs and done calls; run returns the next planned result and
// may wait for a gate first.
struct Probe {
  std::vector<int> results{0};
  std::atomic<int> runs{0};
  std::atomic<int> dones{0};
  std::atomic<bool> gated{false};
  std::mutex m;
  std::condition_variable cv;
  int passes = 0;  // runs the gate lets through
  std::vector<int>* order = nullptr;  // run order, shared by several probes
  std::mutex* orderLock = nullptr;
  int id = 0;

  void Open(int count = 1 << 20) {
    std::lock_guard<std::mutex> lk(m);
    passes = count;
    cv.notify_all();
  }
};

int RunProbe(void* data) {
  auto* p = static_cast<Probe*>(data);
  if (p->order) {
    std::lock_guard<std::mutex> lk(*p->orderLock);
    p->order->push_back(p->id);
  }
  const int n = p->runs++;
  if (p->gated) {
    std::unique_lock<std::mutex> lk(p->m);
    p->cv.wait(lk, [p] { return p->passes > 0; });
    --p->passes;
  }
  return p->results[std::min<size_t>(size_t(n), p->results.size() - 1)];
}

void DoneProbe(void* data) { ++static_cast<Probe*>(data)->dones; }

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test starts a pool of `workers` workers of each kind and ends it again.
class PanoPool : public ::testing::Test {
 protected:
  void Start(int workers) {
    seams::SetAllowedThreadStarts(-1);
    seams::SetProcessorCount(workers);
    InitGlobalThreadPool();
  }
  void TearDown() override {
    DeinitGlobalThreadPool();
    seams::SetProcessorCount(-1);
    seams::SetAllowedThreadStarts(-1);
  }
};

TEST_F(PanoPool, NullRunIsRefused) {
  Start(1);
  EXPECT_FALSE(InvokeWorker(nullptr, nullptr, 1, DoneProbe));
  EXPECT_FALSE(InvokeRealtimeWorker(nullptr, nullptr, 1, DoneProbe));
}

TEST_F(PanoPool, JobAskingToRunAgainRunsUntilFinishedThenDoneOnce) {
  Start(2);
  Probe p;
  p.results = {1, 1, 0};
  ASSERT_TRUE(InvokeWorker(RunProbe, &p, 7, DoneProbe));
  EXPECT_TRUE(WaitOnWorker(7));
  EXPECT_EQ(p.runs, 3);
  EXPECT_EQ(p.dones, 1);
}

TEST_F(PanoPool, WaitingForAGroupIgnoresOtherGroupsAndRealtimeJobs) {
  Start(2);
  Probe rt, other;
  rt.gated = other.gated = true;
  ASSERT_TRUE(InvokeRealtimeWorker(RunProbe, &rt, 5, DoneProbe));
  ASSERT_TRUE(InvokeWorker(RunProbe, &other, 6, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return rt.runs == 1 && other.runs == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitOnWorker(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  rt.Open();
  other.Open();
  EXPECT_TRUE(WaitOnWorker(6));
  EXPECT_TRUE(WaitFor([&] { return rt.dones == 1; }));
}

TEST_F(PanoPool, CancelFinishesQueuedJobsOfTheGroupAndKeepsTheOrderOfTheRest) {
  Start(1);
  std::vector<int> order;
  std::mutex orderLock;
  Probe blocker;  // keeps the one job worker busy while the others queue
  blocker.gated = true;
  ASSERT_TRUE(InvokeWorker(RunProbe, &blocker, 1, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return blocker.runs == 1; }));

  Probe queued[6];
  const uintptr_t groups[6] = {1, 2, 1, 2, 3, 2};
  for (int i = 0; i < 6; ++i) {
    queued[i].id = i;
    queued[i].order = &order;
    queued[i].orderLock = &orderLock;
    ASSERT_TRUE(InvokeWorker(RunProbe, &queued[i], groups[i], DoneProbe));
  }
  Probe realtimeQueued;  // cancelled from the realtime queue as well
  Probe realtimeBlocker;
  realtimeBlocker.gated = true;
  ASSERT_TRUE(InvokeRealtimeWorker(RunProbe, &realtimeBlocker, 9, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return realtimeBlocker.runs == 1; }));
  ASSERT_TRUE(InvokeRealtimeWorker(RunProbe, &realtimeQueued, 1, DoneProbe));

  CancelJobs(1);
  // The queued jobs of group 1 are finished without running; the running one is untouched.
  for (int i : {0, 2}) {
    EXPECT_EQ(queued[i].runs, 0);
    EXPECT_EQ(queued[i].dones, 1);
  }
  EXPECT_EQ(realtimeQueued.runs, 0);
  EXPECT_EQ(realtimeQueued.dones, 1);
  EXPECT_EQ(blocker.dones, 0);

  blocker.Open();
  realtimeBlocker.Open();
  for (uintptr_t g : {1u, 2u, 3u}) EXPECT_TRUE(WaitOnWorker(g));
  EXPECT_TRUE(WaitFor([&] { return realtimeBlocker.dones == 1; }));  // not waited for by group
  EXPECT_EQ(blocker.dones, 1);  // the running job still gets its done from the worker
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 5}));
  for (int i : {1, 3, 4, 5}) EXPECT_EQ(queued[i].dones, 1);
}

TEST_F(PanoPool, OfTwoIdenticalRecordsOnlyOneLeavesTheRunningListWhenItEnds) {
  Start(2);
  Probe shared;
  shared.gated = true;
  ASSERT_TRUE(InvokeWorker(RunProbe, &shared, 4, DoneProbe));
  ASSERT_TRUE(InvokeWorker(RunProbe, &shared, 4, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return shared.runs == 2; }));
  // Let exactly one of the two runs return, then block the gate again.
  shared.Open(1);
  ASSERT_TRUE(WaitFor([&] { return shared.dones >= 1; }));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    WaitOnWorker(4);
    waited = true;
  });
  std::this_thread::sleep_for(200ms);
  const bool returnedEarly = waited;
  const int donesWhileWaiting = shared.dones;
  shared.Open();
  waiter.join();
  EXPECT_EQ(donesWhileWaiting, 1);
  EXPECT_FALSE(returnedEarly) << "the second copy still runs";
  EXPECT_EQ(shared.dones, 2);
}

TEST_F(PanoPool, SecondStartChangesNothing) {
  Start(3);
  EXPECT_EQ(seams::OwnedThreads(), 6u);
  InitGlobalThreadPool();
  EXPECT_EQ(seams::OwnedThreads(), 6u);
  Probe p;
  ASSERT_TRUE(InvokeWorker(RunProbe, &p, 1, DoneProbe));
  EXPECT_TRUE(WaitOnWorker(1));
  EXPECT_EQ(p.runs, 1);
}

TEST_F(PanoPool, NoProcessorsStillGivesOneWorkerOfEachKind) {
  Start(0);
  EXPECT_EQ(seams::OwnedThreads(), 2u);
  Probe a, b;
  ASSERT_TRUE(InvokeWorker(RunProbe, &a, 1, DoneProbe));
  ASSERT_TRUE(InvokeRealtimeWorker(RunProbe, &b, 1, DoneProbe));
  EXPECT_TRUE(WaitOnWorker(1));
  EXPECT_TRUE(WaitFor([&] { return b.dones == 1; }));
}

TEST_F(PanoPool, EndingRefusesJobsFinishesQueuedOnesAndJoinsTheWorkers) {
  Start(1);
  Probe running, waiting, again;
  running.gated = true;
  running.results = {1};  // asks to run again; the ending pool finishes it instead
  ASSERT_TRUE(InvokeWorker(RunProbe, &running, 2, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return running.runs == 1; }));
  ASSERT_TRUE(InvokeWorker(RunProbe, &waiting, 2, DoneProbe));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    running.Open();
  });
  DeinitGlobalThreadPool();  // returns after the running job ended
  opener.join();
  EXPECT_EQ(seams::OwnedThreads(), 0u);
  EXPECT_EQ(running.runs, 1);
  EXPECT_EQ(running.dones, 1);
  EXPECT_EQ(waiting.runs, 0);
  EXPECT_EQ(waiting.dones, 1);

  EXPECT_FALSE(InvokeWorker(RunProbe, &again, 2, DoneProbe));
  EXPECT_FALSE(InvokeRealtimeWorker(RunProbe, &again, 2, DoneProbe));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitOnWorker(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  CancelJobs(2);
  EXPECT_EQ(again.dones, 0);
}

// A caller waiting for its group while another thread ends the pool: the wait covers the
// group's running job and the done functions of its dropped jobs, so the caller may free what
// they use once it returns.
TEST_F(PanoPool, WaitingCoversRunningAndDroppedJobsOfAPoolEndedMeanwhile) {
  Start(1);
  Probe running, dropped;
  running.gated = true;
  ASSERT_TRUE(InvokeWorker(RunProbe, &running, 3, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return running.runs == 1; }));
  // The dropped job's done function waits for a gate of its own.
  struct SlowDone {
    static void Done(void* data) {
      auto* p = static_cast<Probe*>(data);
      std::unique_lock<std::mutex> lk(p->m);
      p->cv.wait(lk, [p] { return p->passes > 0; });
      ++p->dones;
    }
  };
  ASSERT_TRUE(InvokeWorker(RunProbe, &dropped, 3, SlowDone::Done));

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    WaitOnWorker(3);
    waited = true;
  });
  std::thread ender([] { DeinitGlobalThreadPool(); });
  static Probe never;  // queued behind the blocked worker until the pool ends: never runs
  ASSERT_TRUE(WaitFor([] { return !InvokeWorker(RunProbe, &never, 99, nullptr); }));  // ended
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited) << "returned while the group's job still ran";
  running.Open();
  ASSERT_TRUE(WaitFor([&] { return running.dones == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited) << "returned while a dropped job's done function still ran";
  dropped.Open();
  waiter.join();
  ender.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(running.runs, 1);
  EXPECT_EQ(dropped.runs, 0);
  EXPECT_EQ(dropped.dones, 1);
}

TEST_F(PanoPool, StartsAgainAfterEnding) {
  for (int round = 0; round < 3; ++round) {
    Start(2);
    Probe p;
    p.results = {1, 0};
    ASSERT_TRUE(InvokeWorker(RunProbe, &p, 3, DoneProbe)) << round;
    EXPECT_TRUE(WaitOnWorker(3));
    EXPECT_EQ(p.runs, 2) << round;
    EXPECT_EQ(p.dones, 1) << round;
    DeinitGlobalThreadPool();
    EXPECT_EQ(seams::OwnedThreads(), 0u);
  }
}

TEST_F(PanoPool, AJobMayEndThePool) {
  Start(1);
  struct Ender {
    static int RunIt(void*) {
      DeinitGlobalThreadPool();
      return 0;
    }
  };
  Probe done;
  ASSERT_TRUE(InvokeWorker(Ender::RunIt, &done, 8, DoneProbe));
  ASSERT_TRUE(WaitFor([&] { return done.dones == 1; }));
  EXPECT_FALSE(InvokeWorker(RunProbe, &done, 8, DoneProbe));
  Start(1);  // and it starts again
  Probe p;
  ASSERT_TRUE(InvokeWorker(RunProbe, &p, 8, DoneProbe));
  EXPECT_TRUE(WaitOnWorker(8));
  EXPECT_EQ(p.runs, 1);
}

TEST_F(PanoPool, RefusedThreadsAreDetected) {
  DeinitGlobalThreadPool();  // ended: a start that fails leaves it ended
  seams::SetProcessorCount(4);
  for (int allowed : {0, 1}) {  // not one worker of each kind
    seams::SetAllowedThreadStarts(allowed);
    InitGlobalThreadPool();
    EXPECT_EQ(seams::OwnedThreads(), 0u) << allowed;
    Probe p;
    EXPECT_FALSE(InvokeWorker(RunProbe, &p, 1, DoneProbe)) << allowed;
  }
  seams::SetAllowedThreadStarts(2);  // one of each: the pool runs with them
  InitGlobalThreadPool();
  EXPECT_EQ(seams::OwnedThreads(), 2u);
  Probe p;
  ASSERT_TRUE(InvokeWorker(RunProbe, &p, 1, DoneProbe));
  EXPECT_TRUE(WaitOnWorker(1));
  EXPECT_EQ(p.dones, 1);
}

}  // namespace
