// CResampling: a point cloud splatted into an equiangular image of up to six layers
// (coverage, range, intensity, red, green, blue), each cell holding the sum of kernel weight
// times value; the angular point spacing of a cloud (Density); and the outputs of a finished
// run (LayerOutput.cpp: bitmap, RasterImage, grid cloud).
//
// Calling order: Setup, Start, then wait for the done event or WM_RESAMPLING_DONE (or Abort),
// then read the layers. Setup, Start, Abort, the outputs and Density run on the owner's
// thread; the run itself on 2 x processors worker threads (one on a single processor). The
// outputs and a new Setup are refused while a run is in progress. The source cloud's module
// must allow concurrent PointCloud_GetPoint on one handle.
//
// The points are handed out in chunks of consecutive walk positions; a chunk's sums gather
// in a private set of rows, which joins the shared cache of each layer (under the layer's
// lock) in the order of the chunks, whichever thread finishes first, and from there the layer
// image (a MemBlockDesc kept in a swap file). Every cell thus sums the same terms in the same
// order whatever the number of threads: the layers do not depend on it. Memory stays bounded:
// a private set holds at most 5 MiB of rows per layer, there are at most two sets per thread,
// and at most 50 MiB of shared rows per layer. Clouds with a grid are walked row by row
// (points c x rows + r for one r after the other), which keeps the points of a chunk on a few
// neighbouring image rows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CloudTools/CloudToolsInterface.h"
#include "LineCache.h"
#include "Platform/Event.h"
#include "Platform/Locks.h"
#include "Platform/Random.h"

class MemBlockDesc;
class PointCloud;

// Scope guard over a CriticalSection that can leave before its end.
class CLT_FuncAccess {
public:
    explicit CLT_FuncAccess(CriticalSection* lock) : m_Lock(lock)
    {
        if (m_Lock)
            m_Lock->Enter();
    }
    virtual ~CLT_FuncAccess() { Leave(); }
    virtual void Leave()
    {
        if (m_Lock)
            m_Lock->Leave();
        m_Lock = nullptr;
    }
    CLT_FuncAccess(const CLT_FuncAccess&) = delete;
    CLT_FuncAccess& operator=(const CLT_FuncAccess&) = delete;

private:
    CriticalSection* m_Lock;
};

class CResampling {
public:
    explicit CResampling(platform::WindowHandle window);
    CResampling(const CResampling&) = delete;
    CResampling& operator=(const CResampling&) = delete;

    // Stops a run (which still completes, see Abort) and frees everything.
    virtual ~CResampling();
    // Starts the worker threads. False unless set up, idle and bound, for a kernel that
    // cannot be built, or when a thread cannot be created (then nothing runs and the done
    // event is not set).
    virtual bool Start();
    // Angular point spacing in degrees from the cloud's grid and area, else from a sample of
    // 100,000 points; 0 when it cannot be had.
    virtual double Density(CloudHandle* handle);
    // Takes a request. False while running, for a null source, zero width or height, equal
    // begin and end angles, a width too large for one cached row, an unbindable source or an
    // empty cloud; the set-up flag then stays clear and Start refuses.
    virtual bool Setup(const ResamplingParameters& parameters);
    // Outputs of a finished run (LayerOutput.cpp).
    virtual bool SaveResampledImage(uint8_t request, const wchar_t* fileName);
    virtual bool GetRasterImage(uint8_t request, RasterImage* image);
    // Sets the stop event and joins every thread; the run still merges, flushes, writes the
    // grid cloud, posts WM_RESAMPLING_DONE and sets the done event with what it has.
    virtual void Abort();

    // Steps of a run, public for the tests.
    virtual bool NextPoint(_PointCloud_Point* record, uint32_t* index);
    virtual bool GetPointLocked(uint32_t index, _PointCloud_Point* record);
    virtual bool BuildKernel(uint32_t size);
    virtual bool MergeRow(uint32_t layer, uint32_t row, const double* data, uint32_t n);
    virtual bool Accumulate(uint32_t layer, LineCacheResampling<double>* cache, uint32_t row, uint32_t column,
                            double value);
    virtual bool GetValue(uint32_t layer, uint32_t row, uint32_t column, double* value);
    virtual bool ReadRow(uint32_t layer, uint32_t row, double* buffer, uint32_t n);
    virtual bool WriteRow(uint32_t layer, uint32_t row, const double* data, uint32_t n);
    virtual bool MergeLocalCache(uint32_t layer, LineCacheResampling<double>* cache);
    virtual bool FlushSharedCache(uint32_t layer);
    virtual void ComputeMinMax(uint32_t layer);
    virtual void PostProgress(uint32_t message, uint64_t wParam, int64_t lParam);
    // Run by the last worker at the end of a run; public for the tests.
    virtual bool WriteGridCloud();

    // What the last Setup chose, and the state, for callers and tests.
    uint32_t KernelSize() const { return m_KernelSize; }
    uint32_t SharedCacheRows() const { return m_SharedRows; }
    uint8_t LayerMask() const { return m_LayerMask; }
    bool IsIdle() const { return m_Idle.load() != 0; }
    uint32_t Width() const { return m_Width; }
    uint32_t Height() const { return m_Height; }
    double Minimum(uint32_t layer) const { return m_Min[layer]; }
    double Maximum(uint32_t layer) const { return m_Max[layer]; }
    // Threads of the next Start (0: 2 x processors, as designed); for tests and benchmarks.
    void SetThreadCount(uint32_t count) { m_ThreadOverride = count; }
    // A fixed seed for the sampling of Density (tests); seeded from the system otherwise.
    void SeedDensity(uint32_t seed) { m_Random.Seed(seed); }

    // Coordinates of a record as the workers read them: azimuth and elevation in degrees,
    // folded into elevation [-90, 90] and azimuth [0, 360), and the range. False for records
    // that are deleted, lack a coordinate, have another system or non-finite values.
    static bool PointDirection(const _PointCloud_Point& p, double& azimuth, double& elevation, double& range);

private:
    struct Worker;
    struct Partial;
    // The chunk-ordered merge of a run (see Resampling.cpp): a free set of private rows (null
    // once the run stops), its return, the end of a chunk (merged in order, or parked until
    // the chunks before it are merged) and a row that must leave a chunk's rows early (merged
    // once the chunks before it are merged).
    Partial* TakePartial();
    void ReturnPartial(Partial* partial);
    void CompleteChunk(Partial*& partial);
    bool MergeEarly(Partial& partial, uint32_t layer, uint32_t row);
    bool MergePartial(Partial& partial);
    void Run();
    void FinishRun();
    void JoinThreads();
    // The layer and its normalisation for an output request; false for a bad request.
    bool ChooseLayer(uint8_t request, uint32_t& layer) const;
    bool ReadLayerRow(uint32_t layer, uint32_t row, double* values, std::vector<double>& coverage);

    // Fields in the designed order.
    platform::WindowHandle m_Window;
    CloudHandle* m_Source = nullptr;
    CloudHandle* m_GridCloud = nullptr;
    std::unique_ptr<PointCloud> m_SourceBinder;
    std::unique_ptr<PointCloud> m_GridBinder;
    uint32_t m_PointCount = 0;
    uint8_t m_LayerMask = 0;
    double m_Min[kResamplingLayers];
    double m_Max[kResamplingLayers];
    uint32_t m_GridColumns = 0;
    uint32_t m_GridRows = 0;
    uint32_t m_Width = 0;
    uint32_t m_Height = 0;
    double m_AzimuthBegin = 0.0;
    double m_AzimuthEnd = 0.0;
    double m_ElevationBegin = 0.0;
    double m_ElevationEnd = 0.0;
    std::unique_ptr<LineCacheResampling<double>> m_Shared[kResamplingLayers];
    std::unique_ptr<MemBlockDesc> m_Image[kResamplingLayers];
    platform::Event m_Stop{true, false};
    platform::Event* m_Done = nullptr;
    std::vector<std::thread> m_Threads;
    uint32_t m_ThreadCount = 0;
    CriticalSection m_PointLock;
    CriticalSection m_LayerLock[kResamplingLayers];
    CriticalSection m_FinishLock;
    CriticalSection m_ProgressLock;
    std::atomic<uint32_t> m_Cursor{0};
    uint32_t m_Processed = 0;
    uint32_t m_Finished = 0;
    std::atomic<uint8_t> m_Idle{1};
    uint8_t m_SetUp = 0;
    std::vector<double> m_Kernel;
    uint32_t m_KernelSize = 0;
    uint8_t m_SmallKernel = 0;

    // Of this build.
    uint32_t m_SharedRows = 0;
    uint32_t m_ThreadOverride = 0;
    std::atomic<bool> m_Launched{false};
    std::atomic<bool> m_Stopping{false};  // mirrors the stop event for the per-point test
    bool m_Finishing = false;             // the last worker is ending the run
    platform::Event m_Gate{true, false};
    platform::Random m_Random;
    // The chunk-ordered merge: chunks handed out, the next chunk to merge, chunks done before
    // their turn, and the sets of private rows (made as needed, reused chunk after chunk).
    std::atomic<uint32_t> m_NextChunk{0};
    std::mutex m_MergeLock;
    std::condition_variable m_PartialFree;  // a set of rows came free (or the run stops)
    std::condition_variable m_TurnMoved;    // the turn moved on (for threads in MergeEarly)
    uint32_t m_EarlyWaiters = 0;
    uint32_t m_Turn = 0;
    std::map<uint32_t, Partial*> m_Parked;
    std::vector<std::unique_ptr<Partial>> m_Partials;
    std::vector<Partial*> m_FreePartials;
    uint32_t m_PartialRows = 0;
    // Per layer the rows written into its image at least once (the others hold zeros there).
    std::vector<uint8_t> m_Written[kResamplingLayers];
    // Per layer whether its image is kept in memory (then merged into directly, without a
    // shared cache).
    bool m_InMemory[kResamplingLayers] = {};
};
