/*
 * Checks a re-entrant read/write lock, its scoped guard and a re-entrant critical section by
 * making real threads compete for them. Access belongs to the thread that entered, so whether a
 * lock is free can only be probed from a second thread, and each successful entry is left on the
 * thread that made it. Events fix the order where one thread must already hold access, while short
 * sleeps merely give a thread time to reach its blocking call. Several tests also read the entry
 * counters directly, to tell a correct count from a lucky outcome.
 */
#include "Platform/Event.h"
#include "Platform/Locks.h"
#include "Platform/Thread.h"
#include "Platform/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using platform::Event;
using platform::Stopwatch;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Tries an entry on another thread, giving up after `ms` through the abort event.
bool EntryFromOtherThread(AccessControl& lock, bool read, int ms = 200) {
  // The caller may hold the lock itself and would simply re-enter, so the attempt needs its own
  // thread. Waiting on the future keeps the captured references valid.
  return std::async(std::launch::async, [&] {
           Event abort(true, false);
           std::thread timer([&] {
             SleepMs(ms);
             abort.Set();
           });
           const bool got = read ? lock.EnterReadAccess(&abort) : lock.EnterWriteAccess(&abort);
           // The timer uses the local abort event, so it must end before that event goes out of
           // scope. A successful entry is therefore also held until `ms` has passed.
           timer.join();
           if (got) {
             if (read) lock.LeaveReadAccess();
             else lock.LeaveWriteAccess();
           }
           return got;
         })
      .get();
}

TEST(AccessControl, WriterMayReEnterAndEachEntryNeedsItsLeave) {
  AccessControl lock;
  ASSERT_TRUE(lock.EnterWriteAccess());
  ASSERT_TRUE(lock.EnterReadAccess());
  ASSERT_TRUE(lock.EnterWriteAccess());
  EXPECT_EQ(lock.m_Writers, 2);
  EXPECT_EQ(lock.m_Readers, 1);
  lock.LeaveWriteAccess();
  // One write and one read entry remain here, and the remaining write entry alone must keep other
  // readers out.
  EXPECT_FALSE(EntryFromOtherThread(lock, true, 50));
  lock.LeaveReadAccess();
  EXPECT_FALSE(EntryFromOtherThread(lock, true, 50));
  lock.LeaveWriteAccess();
  EXPECT_TRUE(EntryFromOtherThread(lock, true));
  EXPECT_TRUE(EntryFromOtherThread(lock, false));
}

TEST(AccessControl, SoleReaderMayWriteSecondReaderBlocksIt) {
  AccessControl lock;
  ASSERT_TRUE(lock.EnterReadAccess());
  ASSERT_TRUE(lock.EnterReadAccess());
  ASSERT_TRUE(lock.EnterWriteAccess());  // all read entries are ours
  lock.LeaveWriteAccess();
  // A second reader on another thread: our write entry must wait.
  Event release(true, false), entered(true, false);
  std::thread reader([&] {
    ASSERT_TRUE(lock.EnterReadAccess());
    entered.Set();
    release.Wait();
    lock.LeaveReadAccess();
  });
  // Without this wait the write attempt below could run while this thread is still the sole
  // reader, and would succeed.
  ASSERT_TRUE(entered.Wait(5000));
  Event abort(true, false);
  std::thread timer([&] {
    SleepMs(100);
    abort.Set();
  });
  EXPECT_FALSE(lock.EnterWriteAccess(&abort));
  timer.join();
  release.Set();
  reader.join();
  // With the other reader gone, the two remaining read entries both belong to this thread, so
  // writing is possible again.
  EXPECT_TRUE(lock.EnterWriteAccess());
  lock.LeaveWriteAccess();
  lock.LeaveReadAccess();
  lock.LeaveReadAccess();
  EXPECT_EQ(lock.m_Readers, 0);
  EXPECT_EQ(lock.m_Writers, 0);
}

TEST(AccessControl, AbortEndsAWriteWaitWithinASlice) {
  AccessControl lock;
  ASSERT_TRUE(lock.EnterWriteAccess());
  Event abort(true, false);
  auto waiter = std::async(std::launch::async, [&] {
    const bool got = lock.EnterWriteAccess(&abort);
    return got;
  });
  SleepMs(150);
  // Started after the sleep, so the limit covers only the time from the abort to the waiter's
  // return.
  Stopwatch watch;
  abort.Set();
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(watch.Milliseconds(), 300u);
  lock.LeaveWriteAccess();
}

TEST(AccessControl, WaitersWakeWhenTheWriterLeaves) {
  AccessControl lock;
  ASSERT_TRUE(lock.EnterWriteAccess());
  std::atomic<int> got{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      if (lock.EnterReadAccess()) {
        ++got;
        lock.LeaveReadAccess();
      }
    });
  SleepMs(50);
  // Readers that have arrived by now must be waiting; the single leave below has to let all four
  // through.
  EXPECT_EQ(got, 0);
  lock.LeaveWriteAccess();
  for (auto& t : readers) t.join();
  EXPECT_EQ(got, 4);
}

TEST(AccessControl, AfterPreDestructEveryEntryFailsAtOnce) {
  auto* lock = new AccessControl;
  lock->PreDestruct();
  // Closing takes a write entry and keeps it, yet even the closing thread cannot re-enter
  // afterwards.
  EXPECT_EQ(lock->m_Writers, 1);
  Stopwatch watch;
  EXPECT_FALSE(lock->EnterReadAccess());
  EXPECT_FALSE(lock->EnterWriteAccess());
  // No abort event is passed, so an entry that waited instead of failing would hang the test here.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return lock->EnterReadAccess(); }).get());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return lock->EnterWriteAccess(); }).get());
  EXPECT_LT(watch.Milliseconds(), 100u);
  delete lock;
}

TEST(AccessControl, PreDestructWaitsForOtherHolders) {
  AccessControl lock;
  std::atomic<bool> left{false};
  Event entered(true, false);
  std::thread reader([&] {
    ASSERT_TRUE(lock.EnterReadAccess());
    entered.Set();
    SleepMs(100);
    // Set before leaving: if closing returned while the reader was still inside, the flag could
    // still be false.
    left = true;
    lock.LeaveReadAccess();
  });
  ASSERT_TRUE(entered.Wait(5000));
  lock.PreDestruct();
  EXPECT_TRUE(left);
  reader.join();
}

// Mended: leaving access that the calling thread does not hold changes nothing.
TEST(AccessControl, LeavingAnotherThreadsAccessChangesNothing) {
  AccessControl lock;
  Event release(true, false), entered(true, false);
  std::thread holder([&] {
    ASSERT_TRUE(lock.EnterReadAccess());
    entered.Set();
    release.Wait();
    lock.LeaveReadAccess();
  });
  ASSERT_TRUE(entered.Wait(5000));
  lock.LeaveReadAccess();
  lock.LeaveWriteAccess();
  EXPECT_EQ(lock.m_Readers, 1);
  EXPECT_FALSE(EntryFromOtherThread(lock, false, 50));  // the reader still blocks writers
  release.Set();
  holder.join();
  EXPECT_EQ(lock.m_Readers, 0);

  // The reverse case: this thread holds write access and a thread without any tries to leave it.
  ASSERT_TRUE(lock.EnterWriteAccess());
  std::thread([&] {
    lock.LeaveWriteAccess();
    lock.LeaveReadAccess();
  }).join();
  EXPECT_EQ(lock.m_Writers, 1);
  EXPECT_FALSE(EntryFromOtherThread(lock, true, 50));
  lock.LeaveWriteAccess();
  EXPECT_EQ(lock.m_Writers, 0);
}

TEST(AccessControl, SwitchesBetweenReadAndWrite) {
  AccessControl lock;
  ASSERT_TRUE(lock.EnterReadAccess());
  ASSERT_TRUE(lock.SwitchReadToWriteAccess());
  // A switch converts the entry instead of adding one: readers go from 1 to 0 and writers from 0
  // to 1.
  EXPECT_EQ(lock.m_Readers, 0);
  EXPECT_EQ(lock.m_Writers, 1);
  ASSERT_TRUE(lock.SwitchWriteToReadAccess());
  EXPECT_EQ(lock.m_Readers, 1);
  EXPECT_EQ(lock.m_Writers, 0);
  lock.LeaveReadAccess();
  ASSERT_TRUE(lock.EnterWriteAccess());
  lock.PreDestruct();
  EXPECT_FALSE(lock.SwitchWriteToReadAccess());  // closed: write access still held
  // One entry is this thread's own and one was added by closing; the refused switch gave up
  // neither.
  EXPECT_EQ(lock.m_Writers, 2);
}

// Mended: a lock destroyed while another thread waits for it lets the waiter leave first.
TEST(AccessControl, DestructionWaitsForWaitersToLeave) {
  auto* lock = new AccessControl;
  ASSERT_TRUE(lock->EnterWriteAccess());
  // Starts at -1 so that 0 can only come from the waiter's refused entry.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = lock->EnterReadAccess() ? 1 : 0; });
  SleepMs(50);
  delete lock;  // re-enters write access, closes, waits for the waiter, frees
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(FuncAccess, GuardsAndSwitches) {
  AccessControl lock;
  {
    FuncAccess guard(&lock, true);
    EXPECT_TRUE(guard.Holds());
    EXPECT_EQ(lock.m_Readers, 1);
    EXPECT_TRUE(guard.SwitchWriteToRead());  // holds read already
    EXPECT_TRUE(guard.SwitchReadToWrite());
    EXPECT_FALSE(guard.m_Read);
    EXPECT_EQ(lock.m_Writers, 1);
    // Asking for the kind already held succeeds and leaves the guard as it was.
    EXPECT_TRUE(guard.SwitchReadToWrite());
    EXPECT_TRUE(guard.SwitchWriteToRead());
    EXPECT_TRUE(guard.m_Read);
  }
  // The guard was created for reading, went to writing and back, and on destruction released the
  // kind it held last.
  EXPECT_EQ(lock.m_Readers, 0);
  EXPECT_EQ(lock.m_Writers, 0);
  {
    FuncAccess nothing(nullptr, false);
    EXPECT_FALSE(nothing.Holds());
    // With no lock to switch, the call still reports success, so a true result does not prove that
    // access is held.
    EXPECT_TRUE(nothing.SwitchReadToWrite());
  }
  lock.PreDestruct();
  FuncAccess refused(&lock, true);
  EXPECT_FALSE(refused.Holds());
  EXPECT_EQ(lock.m_Readers, 0);
}

// Many readers and writers on a shared value: writers exclude everyone (ThreadSanitizer
// sees the plain accesses).
TEST(AccessControl, ReadersAndWritersUnderContention) {
  AccessControl lock;
  long value = 0;
  std::atomic<int> writersInside{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((t + i) % 3 == 0) {
          FuncAccess guard(&lock, false);
          if (++writersInside != 1) ++bad;
          ++value;
          // Must come before the guard releases the lock at the end of this branch, or the next
          // thread in could still see a writer counted.
          --writersInside;
        } else {
          FuncAccess guard(&lock, true);
          if (writersInside != 0) ++bad;
          // The volatile target keeps the compiler from dropping the otherwise unused read of the
          // shared value.
          volatile long seen = value;
          (void)seen;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  // Each thread writes on every third of its 300 passes, so 6 threads make 6 * 100 = 600
  // increments; overlapping writers could lose some.
  EXPECT_EQ(value, 600);
}

TEST(CriticalSection, ReentrantForItsOwner) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  cs.Enter();
  std::atomic<bool> got{false};
  std::thread other([&] {
    // If this counted, the two leaves below could bring three entries down to zero and let this
    // thread in too early.
    cs.Leave();  // not the owner: ignored
    cs.Enter();
    got = true;
    cs.Leave();
  });
  cs.Leave();
  cs.Leave();
  SleepMs(50);
  EXPECT_FALSE(got);
  cs.Leave();
  other.join();
  EXPECT_TRUE(got);
}

TEST(CriticalSection, CloneSharesTheRecord) {
  auto* a = new CriticalSection;
  auto* b = new CriticalSection;
  a->Clone(*b);
  EXPECT_EQ(a->m_pShared, b->m_pShared);
  a->Enter();
  std::atomic<bool> got{false};
  std::thread other([&] {
    // Entered through the other object, yet it must block, because ownership is kept in the record
    // both point to.
    b->Enter();
    got = true;
    b->Leave();
  });
  SleepMs(50);
  EXPECT_FALSE(got);
  a->Leave();
  other.join();
  EXPECT_TRUE(got);
  delete b;  // the record lives on for a
  a->Enter();
  a->Leave();
  CriticalSection c;
  c.Clone(*a);
  c.Reconstruct();  // c leaves the shared record; a keeps it
  EXPECT_NE(c.m_pShared, a->m_pShared);
  a->Enter();
  // Needs another thread: this one would re-enter even if the record were still shared. In that
  // case the join would hang.
  std::thread([&] {
    c.Enter();
    c.Leave();
  }).join();  // not blocked by a
  a->Leave();
  delete a;
}

TEST(CriticalSection, CountsUnderContention) {
  CriticalSection cs;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        cs.Enter();
        cs.Enter();
        // A plain variable, so the total depends on exclusion: 4 threads * 2000 passes = 8000.
        ++counter;
        // This leave only undoes the nested entry; the section stays owned until the second one.
        cs.Leave();
        cs.Leave();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
