#include "ScanPrep/WorkerPool.h"

#include "Platform/Event.h"
#include "Platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

struct ScanWorkerPool::Impl {
    struct Worker {
        platform::Event start{true, false};
        platform::Event done{true, false};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Worker>> workers;
    platform::Event quit{true, false};
    // One parallel loop at a time; also guards Start and Stop.
    std::mutex loop;

    // The current job.
    ParallelCallback callback = nullptr;
    void* object = nullptr;
    uint32_t count = 0;
    std::atomic<uint64_t> next{0};

    void Run(uint32_t k)
    {
        Worker& self = *workers[k];
        self.done.Set();
        for (;;) {
            const int which = platform::WaitAny({&self.start, &quit});
            if (which != 0)
                break;
            // Taken with a 64-bit counter so that it never wraps past the count.
            for (uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
                callback(object, static_cast<uint32_t>(i), k);
            self.start.Reset();
            self.done.Set();
        }
        self.done.Set();
    }

    void Join()
    {
        for (auto& w : workers)
            w->done.Reset();
        quit.Set();
        for (auto& w : workers)
            if (w->thread.joinable())
                w->thread.join();
        workers.clear();
        quit.Reset();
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
    for (uint32_t k = 0; k < workers; ++k)
        m_Impl->workers.push_back(std::make_unique<Impl::Worker>());
    try {
        for (uint32_t k = 0; k < workers; ++k)
            m_Impl->workers[k]->thread = std::thread([impl = m_Impl.get(), k] { impl->Run(k); });
    } catch (const std::system_error&) {
        m_Impl->Join();
        return false;
    }
    std::vector<platform::Event*> done;
    for (auto& w : m_Impl->workers)
        done.push_back(&w->done);
    platform::WaitAll(done.data(), done.size());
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
    m_Impl->callback = callback;
    m_Impl->object = object;
    m_Impl->count = count;
    m_Impl->next = 0;
    std::vector<platform::Event*> done;
    for (auto& w : m_Impl->workers) {
        w->done.Reset();
        w->start.Set();
        done.push_back(&w->done);
    }
    platform::WaitAll(done.data(), done.size());
    return true;
}

ScanWorkerPool& ScanPool()
{
    static ScanWorkerPool pool;
    return pool;
}
