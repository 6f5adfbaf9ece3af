#include "Platform/Event.h"

#include "LockedSection.h"

#include <chrono>
#include <mutex>

namespace platform {

// One process-wide mutex guards the state of every event and every registered wait. A wait
// that cannot be satisfied at once registers itself on each of its events; Set and Pulse hand
// the signal directly to registered waits in arrival order, so an auto-reset event releases
// exactly one thread and WaitAll consumes its events in one step. A registered wait blocks on
// a futex of its own outside the mutex, so a thread suspended while it waits holds no lock.
struct EventAccess {
  struct Waiter {
    Waiter(const Event* const* e, size_t n, bool a) : events(e), count(n), all(a) {}
    const Event* const* events;
    size_t count;
    bool all;
    std::atomic<uint32_t> done{0};  // set, and woken, under Lock(); the futex word
    int result = kWaitTimeout;
  };

  static detail::SectionMutex& Lock() {
    static detail::SectionMutex lock;
    return lock;
  }

  static bool Signaled(const Event* e, const Event* pulsed) {
    return e && (e->m_Signaled || e == pulsed);
  }

  static void Consume(const Event* e) {
    if (!e->m_Manual) const_cast<Event*>(e)->m_Signaled = false;
  }

  // Completes `w` when its condition holds (an event equal to `pulsed` counts as signalled).
  static bool TrySatisfy(Waiter& w, const Event* pulsed) {
    if (w.all) {
      if (w.count == 0) return false;
      for (size_t i = 0; i < w.count; ++i)
        if (!Signaled(w.events[i], pulsed)) return false;
      for (size_t i = 0; i < w.count; ++i) Consume(w.events[i]);
      w.result = 0;
    } else {
      size_t i = 0;
      while (i < w.count && !Signaled(w.events[i], pulsed)) ++i;
      if (i == w.count) return false;
      Consume(w.events[i]);
      w.result = static_cast<int>(i);
    }
    w.done.store(1);
    return true;
  }

  // Offers the event's signal (or pulse) to its waiters, oldest first.
  static void Offer(Event& e, bool pulse) {
    const Event* pulsed = pulse ? &e : nullptr;
    // Waiters that complete unregister themselves later; iterate a snapshot.
    const std::vector<void*> waiters = e.m_Waiters;
    for (void* p : waiters) {
      auto& w = *static_cast<Waiter*>(p);
      if (w.done) continue;
      const bool satisfied = TrySatisfy(w, pulsed);
      // Woken under the lock: the waiter takes it before it unregisters and leaves.
      if (satisfied) detail::FutexWakeAll(w.done);
      if (!pulse && !e.m_Signaled) break;            // consumed by an auto-reset wait
      if (pulse && satisfied && !e.m_Manual) break;  // an auto-reset pulse frees one
    }
  }

  static int Wait(const Event* const* events, size_t count, bool all, uint32_t ms) {
    std::unique_lock<detail::SectionMutex> lock(Lock());
    Waiter w(events, count, all);
    if (TrySatisfy(w, nullptr)) return w.result;
    // Nothing to wait for, or only a test: an empty list never signals.
    if (ms == 0 || count == 0) return kWaitTimeout;
    for (size_t i = 0; i < count; ++i)
      if (events[i]) const_cast<Event*>(events[i])->m_Waiters.push_back(&w);
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!w.done.load()) {
      if (ms == kInfinite) {
        detail::FutexWait(w.done, 0, nullptr);
        continue;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec relative{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      detail::FutexWait(w.done, 0, &relative);
    }
    lock.lock();  // a signal given meanwhile still counts
    for (size_t i = 0; i < count; ++i) {
      if (!events[i]) continue;
      auto& list = const_cast<Event*>(events[i])->m_Waiters;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == &w) {
          list.erase(it);
          break;
        }
      }
    }
    return w.done.load() ? w.result : kWaitTimeout;
  }
};

Event::Event(bool manualReset, bool initiallySet) : m_Manual(manualReset), m_Signaled(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<detail::SectionMutex> lock(EventAccess::Lock());
  m_Signaled = true;
  EventAccess::Offer(*this, false);
}

void Event::Reset() {
  std::lock_guard<detail::SectionMutex> lock(EventAccess::Lock());
  m_Signaled = false;
}

void Event::Pulse() {
  std::lock_guard<detail::SectionMutex> lock(EventAccess::Lock());
  EventAccess::Offer(*this, true);
  m_Signaled = false;
}

bool Event::Wait(uint32_t milliseconds) {
  const Event* self = this;
  return EventAccess::Wait(&self, 1, false, milliseconds) == 0;
}

bool Event::IsSet() const {
  std::lock_guard<detail::SectionMutex> lock(EventAccess::Lock());
  return m_Signaled;
}

int WaitAny(const Event* const* events, size_t count, uint32_t milliseconds) {
  return EventAccess::Wait(events, count, false, milliseconds);
}

int WaitAny(std::initializer_list<Event*> events, uint32_t milliseconds) {
  return EventAccess::Wait(events.begin(), events.size(), false, milliseconds);
}

int WaitAll(const Event* const* events, size_t count, uint32_t milliseconds) {
  return EventAccess::Wait(events, count, true, milliseconds);
}

int WaitAll(std::initializer_list<Event*> events, uint32_t milliseconds) {
  return EventAccess::Wait(events.begin(), events.size(), true, milliseconds);
}

}  // namespace platform
