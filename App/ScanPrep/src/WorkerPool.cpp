#include "ScanPrep/WorkerPool.h"

#include "Platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// A loop is done when its last index is done: it does not wait for every worker to wake up
// and find nothing left. On a machine busier than its processors a worker may wait many
// milliseconds for its turn; a loop that waited for all of them would wait for the slowest to
// be scheduled, loop after loop. Indices are handed out by compare-and-swap on one counter
// that carries the loop's number in its upper half, so a worker that wakes up late for a loop
// that has ended takes nothing of the next.
struct ScanWorkerPool::Impl {
    std::vector<std::thread> workers;
    // One parallel loop at a time; also guards Start and Stop.
    std::mutex loop;

    // Guarded by `state`: the current loop and the quit request.
    std::mutex state;
    std::condition_variable wake, finished;
    bool quit = false;
    uint32_t started = 0;
    uint32_t generation = 0;
    ParallelCallback callback = nullptr;
    void* object = nullptr;
    uint32_t count = 0;

    // (loop number << 32) | next index
    std::atomic<uint64_t> next{0};
    std::atomic<uint32_t> done{0};

    void Run(uint32_t k)
    {
        std::unique_lock<std::mutex> lock(state);
        ++started;
        finished.notify_all();
        uint32_t seen = generation;
        for (;;) {
            wake.wait(lock, [&] { return quit || generation != seen; });
            if (quit)
                return;
            seen = generation;
            const ParallelCallback work = callback;
            void* const on = object;
            const uint32_t n = count;
            lock.unlock();
            for (;;) {
                uint64_t v = next.load(std::memory_order_acquire);
                bool taken = false;
                while (static_cast<uint32_t>(v >> 32) == seen && static_cast<uint32_t>(v) < n)
                    if (next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
                        taken = true;
                        break;
                    }
                if (!taken)
                    break;
                work(on, static_cast<uint32_t>(v), k);
                if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
                    std::lock_guard<std::mutex> guard(state);
                    finished.notify_all();
                }
            }
            lock.lock();
        }
    }

    void Join()
    {
        {
            std::lock_guard<std::mutex> guard(state);
            quit = true;
        }
        wake.notify_all();
        for (auto& w : workers)
            if (w.joinable())
                w.join();
        workers.clear();
        std::lock_guard<std::mutex> guard(state);
        quit = false;
        started = 0;
    }
};

uint32_t ScanWorkerPool::DefaultWorkerCount()
{
    return std::min<uint32_t>(platform::ProcessorCount() + 1, 64);
}

ScanWorkerPool::ScanWorkerPool() : m_Impl(std::make_unique<Impl>()) {}

ScanWorkerPool::~ScanWorkerPool()
{
    Stop();
}

bool ScanWorkerPool::Start(uint32_t workers)
{
    std::lock_guard<std::mutex> lock(m_Impl->loop);
    if (!m_Impl->workers.empty())
        return false;
    if (workers == 0)
        workers = DefaultWorkerCount();
    workers = std::min<uint32_t>(workers, 64);
    try {
        for (uint32_t k = 0; k < workers; ++k)
            m_Impl->workers.emplace_back([impl = m_Impl.get(), k] { impl->Run(k); });
    } catch (const std::system_error&) {
        m_Impl->Join();
        return false;
    }
    std::unique_lock<std::mutex> state(m_Impl->state);
    m_Impl->finished.wait(state, [&] { return m_Impl->started == workers; });
    return true;
}

void ScanWorkerPool::Stop()
{
    std::lock_guard<std::mutex> lock(m_Impl->loop);
    m_Impl->Join();
}

bool ScanWorkerPool::IsRunning() const
{
    return !m_Impl->workers.empty();
}

uint32_t ScanWorkerPool::WorkerCount() const
{
    return std::max<uint32_t>(1, static_cast<uint32_t>(m_Impl->workers.size()));
}

bool ScanWorkerPool::ParallelFor(ParallelCallback callback, void* object, uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_Impl->loop);
    if (m_Impl->workers.empty()) {
        for (uint32_t i = 0; i < count; ++i)
            callback(object, i, 0);
        return true;
    }
    if (count == 0)
        return true;
    Impl& p = *m_Impl;
    {
        std::lock_guard<std::mutex> guard(p.state);
        ++p.generation;
        p.callback = callback;
        p.object = object;
        p.count = count;
        // No worker holds an index of the last loop any more: all of them were done.
        p.done.store(0, std::memory_order_relaxed);
        p.next.store(static_cast<uint64_t>(p.generation) << 32, std::memory_order_release);
    }
    p.wake.notify_all();
    std::unique_lock<std::mutex> state(p.state);
    p.finished.wait(state, [&] { return p.done.load(std::memory_order_acquire) == count; });
    return true;
}

ScanWorkerPool& ScanPool()
{
    static ScanWorkerPool pool;
    return pool;
}
