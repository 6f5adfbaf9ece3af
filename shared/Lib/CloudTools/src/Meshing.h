// CMeshing: a triangle mesh over a scan matrix, a cloud whose points form a grid of columns
// and rows stored column by column (point c x rows + r). Each cell of four neighbouring
// points gives up to two triangles, chosen by which corners carry coordinates. The loop runs
// on a thread of its own: Meshing waits for it and returns the result; MeshingFromFile
// returns at once and the result arrives as WM_MESHING_DONE (triangle count, MemBlockDesc*
// of MeshTriangle records) at the notify window. A result block belongs to its receiver,
// who deletes it. Driven by one owner thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "CloudTools/CloudToolsInterface.h"
#include "LineCache.h"
#include "OctreeNode.h"
#include "Platform/Event.h"

class MemBlockDesc;
class PointCloud;

// One triangle of the mesher's list.
class ChainTriangle final : public Chain {
public:
    Chain* NewNode() override { return new ChainTriangle; }
    uint32_t m_Index[3] = {0, 0, 0};
};

class CMeshing {
public:
    explicit CMeshing(platform::WindowHandle window);
    CMeshing(const CMeshing&) = delete;
    CMeshing& operator=(const CMeshing&) = delete;

    // Stops a running thread, closes a cloud the mesher opened itself.
    virtual ~CMeshing();
    // A native cloud file ("tpc", exact) meshed on the thread; true when it was started.
    virtual bool MeshingFromFile(const wchar_t* fileName, uint8_t wrap);
    // The cloud of a handle (which stays the caller's) meshed synchronously; the result block
    // (count x 12 bytes), or null when refused, empty or out of memory. Posts nothing.
    virtual MemBlockDesc* Meshing(CloudHandle* handle, uint8_t wrap);
    // Stops the thread and waits for it; an asynchronous run still posts what it has.
    virtual void Abort();

    // Steps, public for the tests.
    virtual bool LoadRow(uint32_t row);
    virtual bool GetCellPoint(uint32_t column, uint32_t row, _PointCloud_Point* record, uint32_t* index);
    virtual bool NextCell(uint32_t* column, uint32_t* row);
    virtual bool IsValid(_PointCloud_Point record);
    virtual void AddTriangle(uint32_t i0, uint32_t i1, uint32_t i2);
    virtual uint32_t PackResult();
    virtual void FreeTriangles();
    virtual void PostProgress(uint32_t message, uint64_t wParam, int64_t lParam);

    bool IsIdle() const { return m_Idle.load() != 0; }

private:
    // Common preparation after the handle is taken; false leaves the mesher idle.
    bool Prepare(uint8_t wrap, bool postMessages);
    bool StartThread();
    void Run();
    void CloseOwnedHandle();

    platform::WindowHandle m_Window;
    CloudHandle* m_Handle = nullptr;
    std::unique_ptr<PointCloud> m_Binder;
    uint8_t m_OwnsHandle = 0;
    uint32_t m_PointCount = 0;
    CloudGrid m_Grid{};
    std::unique_ptr<LineCache<_PointCloud_Point>> m_RowCache;
    ChainTriangle* m_Triangles = nullptr;
    MemBlockDesc* m_Result = nullptr;
    std::thread m_Thread;
    platform::Event m_Stop{true, false};
    platform::Event m_Finished{true, false};
    std::atomic<uint8_t> m_Idle{1};
    uint8_t m_PostMessages = 1;
    uint8_t m_Wrap = 0;
    uint32_t m_ColumnCursor = 0;
    uint32_t m_RowCursor = 0;
    uint32_t m_Processed = 0;
    std::atomic<bool> m_Stopping{false};  // mirrors the stop event for the per-cell test
};
