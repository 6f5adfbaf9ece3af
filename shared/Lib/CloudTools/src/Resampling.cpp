#include "Resampling.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Vector.h"
#include "Platform/Thread.h"
#include "PointCloudBinder/PointCloud.h"
#include "ThrottledPost.h"

namespace {

constexpr double kInitialMinimum = 1.7976931348623157e308;
constexpr double kInitialMaximum = 2.2250738585072014e-308;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr uint64_t kPrivateCacheBytes = 5242880;  // per layer and set of private rows
constexpr uint32_t kChunkPoints = 8192;            // walk positions a chunk
constexpr int64_t kInMemoryLayerBytes = int64_t(64) << 20;  // larger layer images go on disk
constexpr uint64_t kSharedCacheBytes = 52428800;  // per layer
constexpr uint32_t kProgressPoints = 10000;
constexpr uint32_t kDensitySamples = 100000;
// Kernels whose size squared would not fit 32 bits are refused.
constexpr uint32_t kLargestKernel = 65535;

// The next moment a resampler of this module may post progress (shared by all of them).
std::atomic<uint64_t> g_NextProgress{0};

// A coordinate: the float, or the ratio.
double CoordinateValue(const PointComponent& c)
{
    if (c.kind == ComponentRatio)
        return double(c.value.numerator) / double(c.denominator);
    return c.value.f;
}

// A colour or intensity value: 0 when absent, of another kind or not finite (a ratio over 0).
double LayerValue(const PointComponent& c)
{
    if (!c.present)
        return 0.0;
    double v = 0.0;
    if (c.kind == ComponentFloat)
        v = c.value.f;
    else if (c.kind == ComponentRatio)
        v = c.denominator == 255 ? c.value.numerator * 0.00392156862745098
                                 : double(c.value.numerator) / double(c.denominator);
    return std::isfinite(v) ? v : 0.0;
}

// Whether a cell position taken from a point can be converted to an integer at all; points
// farther out lie outside every image.
bool CellInReach(double v)
{
    return std::fabs(v) < 1e9;
}

}  // namespace

CResampling::CResampling(platform::WindowHandle window) : m_Window(window)
{
    for (int j = 0; j < kResamplingLayers; ++j) {
        m_Min[j] = kInitialMinimum;
        m_Max[j] = kInitialMaximum;
    }
}

CResampling::~CResampling()
{
    Abort();
    JoinThreads();
}

bool CResampling::PointDirection(const _PointCloud_Point& p, double& azimuth, double& elevation, double& range)
{
    if (p.deleted)
        return false;
    const PointComponent* c = p.component;
    if (!c[0].present || !c[1].present || !c[2].present)
        return false;
    if (p.system == CoordPolarDegrees || p.system == CoordPolarRadians) {
        azimuth = CoordinateValue(c[CompAzimuth]);
        elevation = CoordinateValue(c[CompElevation]);
        range = CoordinateValue(c[CompRange]);
        if (p.system == CoordPolarRadians) {
            azimuth *= kDegreesPerRadian;
            elevation *= kDegreesPerRadian;
        }
    } else if (p.system == CoordCartesian) {
        const duduvur::polarvector3d polar(
            duduvur::vector3d(CoordinateValue(c[CompX]), CoordinateValue(c[CompY]), CoordinateValue(c[CompZ])));
        azimuth = polar.azimuth * kDegreesPerRadian;
        elevation = polar.elevation * kDegreesPerRadian;
        range = polar.range;
    } else {
        return false;
    }
    if (!std::isfinite(azimuth) || !std::isfinite(elevation) || !std::isfinite(range))
        return false;
    if (elevation > 90.0) {
        elevation = 180.0 - elevation;
        azimuth += 180.0;
    } else if (elevation < -90.0) {
        elevation = -180.0 - elevation;
        azimuth += 180.0;
    }
    // Into [0, 360) as often as needed (the scan pre-processor's azimuths pass 360).
    azimuth = std::fmod(azimuth, 360.0);
    if (azimuth < 0.0)
        azimuth += 360.0;
    if (azimuth >= 360.0)
        azimuth -= 360.0;
    return true;
}

bool CResampling::Setup(const ResamplingParameters& parameters)
{
    if (!m_Idle.load() || !parameters.source || parameters.width == 0 || parameters.height == 0)
        return false;
    m_Source = parameters.source;
    m_GridCloud = parameters.gridCloud;
    m_Done = parameters.doneEvent;
    m_Width = parameters.width;
    m_Height = parameters.height;
    m_AzimuthBegin = parameters.azimuthBegin;
    m_AzimuthEnd = parameters.azimuthEnd;
    m_ElevationBegin = parameters.elevationBegin;
    m_ElevationEnd = parameters.elevationEnd;
    m_LayerMask = parameters.layerMask;
    m_SmallKernel = parameters.smallKernel;
    m_SetUp = 0;

    // An empty angular range would divide by zero in the cell mapping; a row wider than the
    // private cache could not be cached at all.
    for (double angle : {m_AzimuthBegin, m_AzimuthEnd, m_ElevationBegin, m_ElevationEnd})
        if (!std::isfinite(angle))
            return false;
    if (m_AzimuthBegin == m_AzimuthEnd || m_ElevationBegin == m_ElevationEnd)
        return false;
    if (kPrivateCacheBytes / (uint64_t(m_Width) * 8) == 0)
        return false;

    m_SourceBinder = std::make_unique<PointCloud>(m_Source);
    if (!m_SourceBinder->IsBound())
        return false;
    m_GridBinder.reset();
    if (m_GridCloud)
        m_GridBinder = std::make_unique<PointCloud>(m_GridCloud);

    CloudGrid grid{};
    if (m_SourceBinder->PointCloud_GetMeta(m_Source, MetaGrid, sizeof grid, &grid) == sizeof grid && grid.valid) {
        m_GridColumns = grid.columns;
        m_GridRows = grid.rows;
    } else {
        m_GridColumns = m_GridRows = 0;
    }
    m_LayerMask |= LayerCoverage;

    CloudCounts counts{};
    if (m_SourceBinder->PointCloud_GetMeta(m_Source, MetaCounts, sizeof counts, &counts) != sizeof counts ||
        counts.points == 0)
        return false;
    m_PointCount = counts.points;

    double rho = double(m_Width) * double(m_Height);
    if (const double span = std::fabs(m_AzimuthEnd - m_AzimuthBegin); span != 0.0)
        rho /= span;
    if (const double span = std::fabs(m_ElevationEnd - m_ElevationBegin); span != 0.0)
        rho /= span;
    rho = std::sqrt(rho) / std::sqrt(2.0);
    const double f = Density(m_Source) * rho;
    if (f < 1.01) {
        m_KernelSize = 3;
    } else {
        const double size = std::ceil(3.0 * f);
        m_KernelSize = size < double(kLargestKernel + 1) ? uint32_t(size) : kLargestKernel + 2;
    }
    if (m_KernelSize % 2 == 0)
        ++m_KernelSize;
    if (m_SmallKernel == 1)
        m_KernelSize = 3;

    const uint64_t sharedLimit = kSharedCacheBytes / (uint64_t(m_Width) * 8);
    // A chunk of a grid walk covers a few grid rows, each on one image row and the kernel's
    // rows around it: rows enough for those (a chunk that reaches more rows merges the rows
    // it has to give up in its turn), at most 5 MiB of them. The shared cache holds the rows
    // of two chunks, so that the rows of one chunk meet those the chunk before left there
    // (chunks are merged one after the other), and at least kernel plus processors rows.
    m_PartialRows = uint32_t(std::min<uint64_t>(2 * uint64_t(m_KernelSize) + 32, kPrivateCacheBytes / (uint64_t(m_Width) * 8)));
    m_SharedRows = uint32_t(std::min<uint64_t>(
        std::max<uint64_t>(uint64_t(m_KernelSize) + platform::ProcessorCount(), 2 * uint64_t(m_PartialRows)), sharedLimit));

    const int64_t imageBytes = int64_t(m_Height) * int64_t(m_Width) * 8;
    for (int j = 0; j < kResamplingLayers; ++j) {
        m_Shared[j].reset();
        if (!(m_LayerMask & (1u << j))) {
            m_Image[j].reset();
            continue;
        }
        if (m_Image[j])
            m_Image[j]->Delete();
        else
            m_Image[j] = std::make_unique<MemBlockDesc>();
        // A large image goes on disk before it grows, so the zeroed image never passes through
        // memory, and its rows pass through the shared cache. A small one stays in memory,
        // where the merges add into its rows directly: it needs no shared cache.
        m_InMemory[j] = imageBytes <= kInMemoryLayerBytes;
        if (!m_InMemory[j])
            (void)m_Image[j]->Swap(0);
        if (!m_Image[j]->ReSize(imageBytes))
            m_Image[j].reset();
        if (!m_InMemory[j]) {
            m_Shared[j] = std::make_unique<LineCacheResampling<double>>(m_SharedRows, m_Width);
            if (!m_Shared[j]->IsReady())
                m_Shared[j].reset();
        }
        m_Written[j].assign(m_Image[j] ? m_Height : 0, 0);
    }
    m_SetUp = 1;
    return true;
}

bool CResampling::BuildKernel(uint32_t size)
{
    if (size == 0 || size % 2 == 0 || size > kLargestKernel)
        return false;
    std::vector<double> kernel;
    try {
        kernel.resize(size_t(size) * size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const double sigma = size / 3.0;
    const int half = int(size / 2);
    size_t at = 0;
    for (int i = -half; i <= half; ++i)
        for (int k = -half; k <= half; ++k)
            kernel[at++] = std::exp(-double(i * i + k * k) / (2.0 * sigma * sigma));
    m_Kernel.swap(kernel);
    return true;
}

bool CResampling::Start()
{
    if (!m_SourceBinder || !m_SourceBinder->IsBound() || !m_SetUp || !m_Idle.load())
        return false;
    if (!BuildKernel(m_KernelSize))
        return false;
    const uint32_t processors = platform::ProcessorCount();
    const uint32_t count = m_ThreadOverride ? m_ThreadOverride : (processors > 1 ? 2 * processors : processors);
    if (count == 0)
        return false;
    JoinThreads();
    for (int j = 0; j < kResamplingLayers; ++j) {
        m_Min[j] = kInitialMinimum;
        m_Max[j] = kInitialMaximum;
    }
    m_Cursor = 0;
    m_NextChunk = 0;
    m_Turn = 0;
    m_Parked.clear();
    m_FreePartials.clear();
    m_Partials.clear();
    m_Processed = 0;
    m_Finished = 0;
    m_ThreadCount = count;
    m_Launched = false;
    m_Gate.Reset();
    m_Idle = 0;
    // Every thread waits at the gate until all exist; when one cannot be made, the others
    // leave without touching anything and the request fails.
    try {
        m_Threads.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            m_Threads.emplace_back([this] { Run(); });
    } catch (const std::exception&) {
        m_Gate.Set();
        JoinThreads();
        m_ThreadCount = 0;
        m_Idle = 1;
        return false;
    }
    m_Launched = true;
    m_Gate.Set();
    return true;
}

void CResampling::JoinThreads()
{
    for (std::thread& t : m_Threads)
        if (t.joinable())
            t.join();
    m_Threads.clear();
}

void CResampling::Abort()
{
    if (m_Threads.empty())
        return;
    m_Stop.Set();
    m_Stopping = true;
    {
        // A thread waiting for a set of rows sees the stop.
        std::lock_guard<std::mutex> lock(m_MergeLock);
    }
    m_PartialFree.notify_all();
    JoinThreads();
    m_Stop.Reset();
    m_Stopping = false;
    m_ThreadCount = 0;
    m_Idle = 1;
}

bool CResampling::NextPoint(_PointCloud_Point* record, uint32_t* index)
{
    const uint32_t k = m_Cursor.fetch_add(1);
    if (k >= m_PointCount || !record || !index)
        return false;
    if (m_GridColumns && m_GridRows)
        *index = k / m_GridColumns + m_GridRows * (k % m_GridColumns);
    else
        *index = k;
    if (*index > uint32_t(INT32_MAX))
        return false;
    return m_SourceBinder->PointCloud_GetPoint(m_Source, int32_t(*index), record);
}

bool CResampling::GetPointLocked(uint32_t index, _PointCloud_Point* record)
{
    if (!record || !m_SourceBinder || !m_SourceBinder->IsBound() || index > uint32_t(INT32_MAX))
        return false;
    CLT_FuncAccess lock(&m_PointLock);
    return m_SourceBinder->PointCloud_GetPoint(m_Source, int32_t(index), record);
}

bool CResampling::ReadRow(uint32_t layer, uint32_t row, double* buffer, uint32_t n)
{
    if (layer >= kResamplingLayers || row == kEmptyRow || !buffer || n == 0 || !m_Image[layer])
        return false;
    return m_Image[layer]->Read(buffer, int64_t(row) * m_Width * 8, n * 8);
}

bool CResampling::WriteRow(uint32_t layer, uint32_t row, const double* data, uint32_t n)
{
    if (layer >= kResamplingLayers || row == kEmptyRow || !data || n == 0 || !m_Image[layer])
        return false;
    if (!m_Image[layer]->Set(data, n * 8, int64_t(row) * m_Width * 8))
        return false;
    if (row < m_Written[layer].size())
        m_Written[layer][row] = 1;
    return true;
}

bool CResampling::MergeRow(uint32_t layer, uint32_t row, const double* data, uint32_t n)
{
    if (layer >= kResamplingLayers)
        return false;
    CLT_FuncAccess lock(&m_LayerLock[layer]);
    LineCacheResampling<double>* shared = m_Shared[layer].get();
    if (m_InMemory[layer] && m_Image[layer]) {
        // The image in memory: the values are added where the row lies, as the shared cache
        // would add them to the row it read from the image.
        MemBlockDesc& image = *m_Image[layer];
        if (!data || n != m_Width || row >= m_Height)
            return false;
        const bool held = image.EnterAccess() && image.m_pData;
        if (held) {
            double* cells = reinterpret_cast<double*>(image.m_pData) + size_t(row) * m_Width;
            for (uint32_t i = 0; i < n; ++i)
                cells[i] += data[i];
        }
        image.LeaveAccess();
        return held;
    }
    if (!shared || !m_Image[layer])
        return false;
    if (!shared->Contains(row)) {
        const uint32_t old = shared->TagOf(row);
        if (old != kEmptyRow && !WriteRow(layer, old, shared->GetRow(old, nullptr), m_Width))
            return false;
        shared->ClaimRow(row, 0);
        // A row that was never written back holds the zeros the claim gave it.
        if (row < m_Written[layer].size() && m_Written[layer][row] &&
            !ReadRow(layer, row, shared->GetRow(row, nullptr), m_Width)) {
            shared->Forget(row);
            return false;
        }
    }
    return shared->SetRow(row, data, n, 1);
}

bool CResampling::Accumulate(uint32_t layer, LineCacheResampling<double>* cache, uint32_t row, uint32_t column,
                             double value)
{
    if (layer >= kResamplingLayers || !cache || row == kEmptyRow)
        return false;
    if (!cache->Contains(row)) {
        const uint32_t old = cache->TagOf(row);
        if (old != kEmptyRow && !MergeRow(layer, old, cache->GetRow(old, nullptr), cache->GetWidth()))
            return false;
        cache->ClaimRow(row, 0);
    }
    return cache->AddValue(row, column, &value, 1);
}

bool CResampling::GetValue(uint32_t layer, uint32_t row, uint32_t column, double* value)
{
    if (layer >= kResamplingLayers || !value || column >= m_Width || row >= m_Height)
        return false;
    CLT_FuncAccess lock(&m_LayerLock[layer]);
    if (m_Shared[layer] && m_Shared[layer]->GetValue(row, column, value))
        return true;
    if (!m_Image[layer])
        return false;
    return m_Image[layer]->Read(value, (int64_t(row) * m_Width + column) * 8, 8);
}

bool CResampling::MergeLocalCache(uint32_t layer, LineCacheResampling<double>* cache)
{
    if (!cache)
        return false;
    bool ok = true;
    for (uint32_t slot = 0; slot < cache->GetCount(); ++slot) {
        const uint32_t row = cache->TagOf(slot);
        if (row != kEmptyRow && !MergeRow(layer, row, cache->GetRow(slot, nullptr), cache->GetWidth()))
            ok = false;
    }
    return ok;
}

bool CResampling::FlushSharedCache(uint32_t layer)
{
    if (layer >= kResamplingLayers)
        return false;
    CLT_FuncAccess lock(&m_LayerLock[layer]);
    LineCacheResampling<double>* shared = m_Shared[layer].get();
    if (m_InMemory[layer])
        return m_Image[layer] != nullptr;  // (nothing held apart from the image)
    if (!shared)
        return false;
    bool ok = true;
    for (uint32_t slot = 0; slot < shared->GetCount(); ++slot) {
        const uint32_t row = shared->TagOf(slot);
        if (row != kEmptyRow && !WriteRow(layer, row, shared->GetRow(slot, nullptr), m_Width))
            ok = false;
    }
    return ok;
}

void CResampling::PostProgress(uint32_t message, uint64_t wParam, int64_t lParam)
{
    cloudtools::PostThrottled(g_NextProgress, 500, m_Window, message, wParam, lParam);
}

// A chunk's private rows: one cache per selected layer, reused chunk after chunk.
struct CResampling::Partial {
    std::unique_ptr<LineCacheResampling<double>> cache[kResamplingLayers];
    uint32_t chunk = 0;
};

// The chunks are merged in their order, whichever thread finishes one first: a chunk whose
// turn has not come is parked with its rows, and the thread that merges the chunk before it
// merges it too. A thread takes a new set of rows for its next chunk meanwhile (there are at
// most two sets per thread; beyond that it waits for one to come free). So every cell of a
// layer sums the chunks' sums in the chunks' order, and each chunk's sum adds its points in
// their order: the same numbers with one thread as with many.
CResampling::Partial* CResampling::TakePartial()
{
    std::unique_lock<std::mutex> lock(m_MergeLock);
    m_PartialFree.wait(lock, [&] {
        return !m_FreePartials.empty() || m_Partials.size() < 2 * size_t(m_ThreadCount) ||
               m_Stopping.load(std::memory_order_relaxed);
    });
    if (!m_FreePartials.empty()) {
        Partial* partial = m_FreePartials.back();
        m_FreePartials.pop_back();
        return partial;
    }
    if (m_Stopping.load(std::memory_order_relaxed))
        return nullptr;
    auto partial = std::make_unique<Partial>();
    for (uint32_t j = 0; j < kResamplingLayers; ++j) {
        if (!(m_LayerMask & (1u << j)))
            continue;
        partial->cache[j] = std::make_unique<LineCacheResampling<double>>(m_PartialRows, m_Width);
        if (!partial->cache[j]->IsReady())
            partial->cache[j].reset();  // (its cells stay 0, as a private cache that could not be made)
    }
    m_Partials.push_back(std::move(partial));
    return m_Partials.back().get();
}

void CResampling::ReturnPartial(Partial* partial)
{
    {
        std::lock_guard<std::mutex> lock(m_MergeLock);
        m_FreePartials.push_back(partial);
    }
    m_PartialFree.notify_one();
}

// Merges a chunk's rows into the shared caches and empties the set (its rows are not cleared:
// a row is zeroed when it is claimed again). Run only by the thread whose turn it is.
bool CResampling::MergePartial(Partial& partial)
{
    bool ok = true;
    for (uint32_t j = 0; j < kResamplingLayers; ++j) {
        LineCacheResampling<double>* cache = partial.cache[j].get();
        if (!cache)
            continue;
        ok = MergeLocalCache(j, cache) && ok;
        for (uint32_t slot = 0; slot < cache->GetCount(); ++slot)
            cache->Forget(cache->TagOf(slot));
    }
    return ok;
}

// A row that must leave its chunk's set before the chunk ends (another row of the chunk needs
// its slot): merged in the chunk's turn, so the thread waits until the chunks before are
// merged; it keeps the turn until its chunk ends.
bool CResampling::MergeEarly(Partial& partial, uint32_t layer, uint32_t row)
{
    {
        std::unique_lock<std::mutex> lock(m_MergeLock);
        ++m_EarlyWaiters;
        m_TurnMoved.wait(lock, [&] { return m_Turn == partial.chunk; });
        --m_EarlyWaiters;
    }
    LineCacheResampling<double>* cache = partial.cache[layer].get();
    return MergeRow(layer, row, cache->GetRow(row, nullptr), m_Width);
}

void CResampling::CompleteChunk(Partial*& partial)
{
    std::unique_lock<std::mutex> lock(m_MergeLock);
    if (m_Turn != partial->chunk) {
        m_Parked.emplace(partial->chunk, partial);
        partial = nullptr;
        return;
    }
    // This chunk's turn: it and the parked chunks that follow it go in, one after the other
    // (outside the lock; no other thread merges meanwhile, since the turn is this thread's).
    Partial* next = partial;
    partial = nullptr;
    while (next) {
        lock.unlock();
        MergePartial(*next);
        lock.lock();
        m_FreePartials.push_back(next);
        m_PartialFree.notify_one();
        ++m_Turn;
        if (m_EarlyWaiters)
            m_TurnMoved.notify_all();
        next = nullptr;
        if (auto parked = m_Parked.find(m_Turn); parked != m_Parked.end()) {
            next = parked->second;
            m_Parked.erase(parked);
        }
    }
}

// One worker thread of a run.
struct CResampling::Worker {
    CResampling& r;
    uint32_t layers[kResamplingLayers];
    uint32_t layerCount = 0;
    Partial* partial = nullptr;
    std::vector<_PointCloud_Point> m_Run;  // the records of a chunk at one column

    explicit Worker(CResampling& owner) : r(owner)
    {
        for (uint32_t j = 0; j < kResamplingLayers; ++j)
            if (r.m_LayerMask & (1u << j))
                layers[layerCount++] = j;
    }

    // The chunk's row of a layer; a row that held its slot is merged first (MergeEarly).
    double* Row(uint32_t layer, uint32_t row)
    {
        LineCacheResampling<double>* c = partial->cache[layer].get();
        if (!c)
            return nullptr;
        if (!c->Contains(row)) {
            const uint32_t old = c->TagOf(row);
            if (old != kEmptyRow && !r.MergeEarly(*partial, layer, old))
                return nullptr;
            c->ClaimRow(row, 0);
        }
        return c->GetRow(row, nullptr);
    }

    void Loop()
    {
        const int64_t width = r.m_Width;
        const int64_t height = r.m_Height;
        const double cx = double(width) / (r.m_AzimuthEnd - r.m_AzimuthBegin);
        const double cy = double(height) / (r.m_ElevationEnd - r.m_ElevationBegin);
        const int64_t size = r.m_KernelSize;
        const int64_t half = size / 2;
        const double* kernel = r.m_Kernel.data();
        const uint32_t count = r.m_PointCount;
        const bool grid = r.m_GridColumns && r.m_GridRows;
        uint32_t counter = 0;
        double value[kResamplingLayers];
        bool failed = false;  // a point that could not be read ends the thread after its chunk
        std::vector<_PointCloud_Point> points(kChunkPoints);
        std::vector<uint8_t> read(kChunkPoints);
        while (!failed && !r.m_Stopping.load(std::memory_order_relaxed)) {
            if (!partial && !(partial = r.TakePartial()))
                break;
            const uint64_t first = uint64_t(r.m_NextChunk.fetch_add(1)) * kChunkPoints;
            if (first >= count)
                break;
            partial->chunk = uint32_t(first / kChunkPoints);
            const uint32_t end = uint32_t(std::min<uint64_t>(first + kChunkPoints, count));
            ReadChunk(uint32_t(first), end, grid, points.data(), read.data());
            for (uint32_t k = uint32_t(first); k < end; ++k) {
                if (r.m_Stopping.load(std::memory_order_relaxed))
                    break;
                ++counter;
                if (!read[k - first]) {
                    failed = true;
                    continue;
                }
                if (Splat(points[k - first], value, width, height, cx, cy, size, half, kernel) &&
                    counter % kProgressPoints == 0) {
                    uint64_t total;
                    {
                        CLT_FuncAccess lock(&r.m_ProgressLock);
                        r.m_Processed += counter;
                        total = r.m_Processed;
                    }
                    counter = 0;
                    r.PostProgress(WM_CLOUD_PROGRESS, total * 1000 / r.m_PointCount, 0);
                }
            }
            r.CompleteChunk(partial);
        }
        if (partial)
            r.ReturnPartial(partial);
    }

    // The points of walk positions first .. end - 1, in walk order, and whether each could be
    // read. A grid walk takes the records of one grid row after the other, so the records of
    // a chunk at one column lie side by side in the cloud: they are read together, column by
    // column (a block read where the module has one), rather than one record at a time.
    void ReadChunk(uint32_t first, uint32_t end, bool grid, _PointCloud_Point* points, uint8_t* read)
    {
        PointCloud& binder = *r.m_SourceBinder;
        auto single = [&](uint32_t k, uint32_t index) {
            read[k - first] = index <= uint32_t(INT32_MAX) &&
                              binder.PointCloud_GetPoint(r.m_Source, int32_t(index), &points[k - first]);
        };
        if (!grid) {
            if (binder.PointCloud_GetPoints && end - 1 <= uint32_t(INT32_MAX) &&
                binder.PointCloud_GetPoints(r.m_Source, int32_t(first), int32_t(end - first), points)) {
                std::fill(read, read + (end - first), uint8_t(1));
                return;
            }
            for (uint32_t k = first; k < end; ++k)
                single(k, k);
            return;
        }
        const uint32_t columns = r.m_GridColumns, rows = r.m_GridRows;
        const uint32_t firstRow = first / columns, lastRow = (end - 1) / columns;
        const uint32_t run = lastRow - firstRow + 1;
        m_Run.resize(run);
        for (uint32_t c = 0; c < std::min(columns, end - first); ++c) {
            // The chunk's rows at this column: from the first row (the second when the chunk
            // starts past this column in it) to the last (the one before when it ends before).
            const uint32_t column = (first + c) % columns;
            const uint32_t low = firstRow + (column < first % columns ? 1 : 0);
            const uint32_t high = lastRow - (column > (end - 1) % columns ? 1 : 0);
            if (low > high)
                continue;
            const uint64_t index = uint64_t(column) * rows + low;
            const uint32_t n = high - low + 1;
            const bool block = binder.PointCloud_GetPoints && index + n - 1 <= uint64_t(INT32_MAX) &&
                               binder.PointCloud_GetPoints(r.m_Source, int32_t(index), int32_t(n), m_Run.data());
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t k = (low + i) * columns + column;
                if (block) {
                    points[k - first] = m_Run[i];
                    read[k - first] = 1;
                } else {
                    single(k, uint32_t(std::min<uint64_t>(index + i, UINT32_MAX)));
                }
            }
        }
    }

    // Adds a point's kernel into the chunk's rows; false for a point without direction.
    bool Splat(const _PointCloud_Point& p, double* value, int64_t width, int64_t height, double cx, double cy,
               int64_t size, int64_t half, const double* kernel)
    {
        double azimuth, elevation, range;
        if (!PointDirection(p, azimuth, elevation, range))
            return false;
        value[0] = 1.0;
        value[1] = range;
        value[2] = LayerValue(p.component[CompIntensity]);
        value[3] = LayerValue(p.component[CompRed]);
        value[4] = LayerValue(p.component[CompGreen]);
        value[5] = LayerValue(p.component[CompBlue]);
        const double cellX = (azimuth - r.m_AzimuthBegin) * cx;
        const double cellY = (elevation - r.m_ElevationBegin) * cy;
        if (!CellInReach(cellX) || !CellInReach(cellY))
            return true;
        const int64_t column = int64_t(cellX);
        const int64_t ry = int64_t(cellY);
        const int64_t kFirst = std::max(-half, -column);
        const int64_t kLast = std::min(half, width - 1 - column);
        for (int64_t k = 0; k < size && kFirst <= kLast; ++k) {
            const int64_t row = height - ry - half + k;
            if (row < 0 || row >= height)
                continue;
            const double* weights = kernel + size * k + half;
            for (uint32_t l = 0; l < layerCount; ++l) {
                const uint32_t j = layers[l];
                double* cells = Row(j, uint32_t(row));
                if (!cells)
                    continue;
                const double v = value[j];
                for (int64_t c = kFirst; c <= kLast; ++c)
                    cells[column + c] += weights[c] * v;
            }
        }
        return true;
    }
};

void CResampling::Run()
{
    m_Gate.Wait();
    if (!m_Launched.load())
        return;
    {
        Worker worker(*this);
        worker.Loop();
    }
    CLT_FuncAccess lock(&m_FinishLock);
    if (++m_Finished == m_ThreadCount)
        FinishRun();
}

void CResampling::FinishRun()
{
    for (uint32_t j = 0; j < kResamplingLayers; ++j)
        if (m_LayerMask & (1u << j))
            FlushSharedCache(j);
    m_Finishing = true;
    if (m_GridCloud && m_GridBinder)
        WriteGridCloud();
    m_Finishing = false;
    // Idle only now: the outputs and a new set-up must not see the layers before the flush.
    const platform::WindowHandle window = m_Window;
    platform::Event* done = m_Done;
    m_Idle = 1;
    if (window)
        platform::PostMessage(window, WM_RESAMPLING_DONE, 0, 0);
    if (done)
        done->Set();
}

double CResampling::Density(CloudHandle* handle)
{
    if (!handle)
        return 0.0;
    PointCloud binder(handle);
    if (!binder.IsBound())
        return 0.0;
    CloudCounts counts{};
    if (binder.PointCloud_GetMeta(handle, MetaCounts, sizeof counts, &counts) != sizeof counts || counts.points == 0)
        return 0.0;
    CloudGrid grid{};
    CloudArea area{};
    const bool hasGrid = binder.PointCloud_GetMeta(handle, MetaGrid, sizeof grid, &grid) == sizeof grid &&
                         grid.valid && grid.columns && grid.rows;
    if (binder.PointCloud_GetMeta(handle, MetaArea, sizeof area, &area) != sizeof area || !area.valid)
        area = CloudArea{};
    double d = 0.0;
    if (hasGrid) {
        d = double(grid.columns) * double(grid.columns);
        if (const double span = std::fabs(area.lastAzimuth - area.firstAzimuth); span != 0.0)
            d /= span;
        if (const double span = std::fabs(area.lastElevation - area.firstElevation); span != 0.0)
            d /= span;
        d = std::sqrt(d);
    } else {
        // Uniform draws over all points; the densest 10 x 10 degree bin gives the spacing.
        std::vector<uint32_t> bins(36 * 18, 0);
        _PointCloud_Point p;
        for (uint32_t n = 0; n < kDensitySamples; ++n) {
            const uint32_t index = m_Random.Below(counts.points);
            if (index > uint32_t(INT32_MAX) || !binder.PointCloud_GetPoint(handle, int32_t(index), &p))
                return 0.0;
            double azimuth, elevation, range;
            if (!PointDirection(p, azimuth, elevation, range))
                continue;
            const int column = (int(azimuth) % 360) / 10;
            const int row = ((int(elevation) + 90) % 180) / 10;
            ++bins[size_t(row) * 36 + size_t(column)];
        }
        const uint32_t densest = *std::max_element(bins.begin(), bins.end());
        d = std::sqrt(densest * (double(counts.points) / kDensitySamples) / 100.0);
    }
    return d != 0.0 ? std::sqrt(2.0) / d : 0.0;
}
