// ScanPrep's worker pool: a fixed set of worker threads that run one parallel loop at a time
// over an index range.
//
// The pool of the process is started by the entry before anything else and stopped at its
// end. ParallelFor may be called from any thread; calls are serialised (one loop at a time).
// A pool that is not running executes the loop on the calling thread, so the filters also
// work without it.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

// One call of the loop body: the caller's object, the index and the worker number
// (0 .. WorkerCount() - 1).
using ParallelCallback = void (*)(void* object, uint32_t index, uint32_t worker);

class ScanWorkerPool {
public:
    // Workers: the number of processors + 1, at most 64.
    static uint32_t DefaultWorkerCount();

    ScanWorkerPool();
    ~ScanWorkerPool();
    ScanWorkerPool(const ScanWorkerPool&) = delete;
    ScanWorkerPool& operator=(const ScanWorkerPool&) = delete;

    // Starts `workers` threads (0: the default count) and waits until each has reported
    // ready. False when the pool runs already or a thread cannot be started (then none runs).
    bool Start(uint32_t workers = 0);
    // Asks the workers to quit and joins them. Harmless when not running.
    void Stop();
    bool IsRunning() const;
    uint32_t WorkerCount() const;

    // Runs callback(object, i, worker) for every i in 0 .. count - 1, each exactly once, and
    // returns when all are done: as soon as the last index is done, without waiting for
    // workers that found nothing left (on a busy machine they may wake much later). Workers
    // take indices one by one; callers give them coarse items. Always true.
    bool ParallelFor(ParallelCallback callback, void* object, uint32_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

// The pool of the process.
ScanWorkerPool& ScanPool();

// Runs f(index) for index 0 .. count - 1 on the pool of the process (ParallelFor with a
// callable).
template <class F>
void ScanForEach(uint32_t count, F&& f)
{
    ScanPool().ParallelFor([](void* object, uint32_t index, uint32_t) { (*static_cast<std::remove_reference_t<F>*>(object))(index); },
                           &f, count);
}
