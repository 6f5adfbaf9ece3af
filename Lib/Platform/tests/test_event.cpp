/*
 * Checks how events behave when set, reset, pulsed and waited on, singly or in groups, for both
 * the manual-reset and the auto-reset kind. Tests that need blocked threads build a Waiters group,
 * signal the event from the test thread, and join the group before reading its final count. Short
 * sleeps give other threads time to reach a wait before the signal comes.
 */
#include "Platform/Event.h"
#include "Platform/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts `n` threads that each wait once on `e` (up to `ms`) and count their releases.
struct Waiters {
  Waiters(Event& e, int n, uint32_t ms) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&e, ms, this] {
        // Counted before the wait, so started == n shows only that the threads run, not that they
        // block; the constructor's last sleep covers that gap, which matters for Pulse, since a
        // thread not yet waiting would miss it.
        ++started;
        if (e.Wait(ms)) ++released;
      });
    while (started < n) SleepMs(1);
    SleepMs(30);  // let them reach the wait
  }
  // The threads use this object and the event by reference, so they must end before either goes; a
  // second Join does nothing because joined threads are skipped.
  ~Waiters() { Join(); }
  void Join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::vector<std::thread> threads;
  std::atomic<int> started{0}, released{0};
};

TEST(Event, ManualResetReleasesAllAndStaysSet) {
  Event e(true, false);
  EXPECT_FALSE(e.Wait(0));
  Waiters w(e, 3, 5000);
  e.Set();
  w.Join();
  EXPECT_EQ(w.released, 3);
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetReleasesExactlyOnePerSet) {
  Event e(false, false);
  // 400 ms keeps the losing thread waiting past the check at about 80 ms, yet lets Join end soon.
  Waiters w(e, 2, 400);
  e.Set();
  SleepMs(50);
  EXPECT_EQ(w.released, 1);
  EXPECT_FALSE(e.IsSet());  // consumed by the one it released
  w.Join();
  EXPECT_EQ(w.released, 1);  // the other timed out
  e.Set();
  EXPECT_TRUE(e.IsSet());  // nobody waits: stays set for the next wait
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  Event initially(false, true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));
}

TEST(Event, TimedWaitLastsItsTime) {
  Event e;
  Stopwatch watch;
  EXPECT_FALSE(e.Wait(60));
  EXPECT_GE(watch.Milliseconds(), 59u);
  EXPECT_LT(watch.Milliseconds(), 2000u);
}

TEST(Event, PulseReleasesOnlyCurrentWaiters) {
  Event manual(true, false);
  manual.Pulse();  // nobody waits: lost
  EXPECT_FALSE(manual.IsSet());
  {
    Waiters w(manual, 3, 5000);
    manual.Pulse();
    w.Join();
    EXPECT_EQ(w.released, 3);
    EXPECT_FALSE(manual.IsSet());
  }
  Event automatic(false, false);
  Waiters w(automatic, 2, 400);
  automatic.Pulse();
  w.Join();
  EXPECT_EQ(w.released, 1);
  EXPECT_FALSE(automatic.IsSet());
}

TEST(Event, WaitAnyTakesTheFirstSignalledAndConsumesOne) {
  Event a(false, false), b(false, true), c(false, true);
  // b and c are both set: the lower index wins and only b is consumed, so the next call returns 2.
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(c.IsSet());
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 20), kWaitTimeout);
  std::thread setter([&] {
    SleepMs(30);
    a.Set();
  });
  EXPECT_EQ(WaitAny({&b, &a}, 5000), 1);
  setter.join();
  EXPECT_FALSE(a.IsSet());
  EXPECT_EQ(WaitAny({nullptr, &a}, 0), kWaitTimeout);
  EXPECT_EQ(WaitAny(static_cast<const Event* const*>(nullptr), 0, 10), kWaitTimeout);
}

TEST(Event, WaitAllConsumesTogetherOrNotAtAll) {
  Event a(false, true), b(false, false), m(true, true);
  EXPECT_EQ(WaitAll({&a, &b, &m}, 20), kWaitTimeout);
  EXPECT_TRUE(a.IsSet());  // nothing consumed by the failed wait
  std::thread setter([&] {
    SleepMs(30);
    b.Set();
  });
  EXPECT_EQ(WaitAll({&a, &b, &m}, 5000), 0);
  setter.join();
  EXPECT_FALSE(a.IsSet());
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(m.IsSet());  // manual-reset stays set
}

// Many threads hand an auto-reset event around: no signal is lost or doubled.
TEST(Event, AutoResetUnderContention) {
  Event token(false, true);
  std::atomic<int> inside{0}, maxInside{0}, rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(token.Wait(10000));
        // Counted while holding the token, so a doubled signal would push the count to 2; the loop
        // below raises maxInside to it, and a failed exchange reloads seen before retrying.
        const int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        ++rounds;
        --inside;
        token.Set();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(rounds, 1200);
}

}  // namespace
