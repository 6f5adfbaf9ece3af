/*
 * Turns a gridded point cloud into a triangle mesh by walking its cells on a worker thread and
 * joining the valid corners of each cell. Meshing borrows the caller's cloud, waits for the thread
 * and returns the block of triangles; MeshingFromFile opens the cloud itself, returns once the
 * thread runs, and the block travels with WM_MESHING_DONE. Both go through Prepare, which checks
 * the grid and resets the shared state before the thread starts. Triangles collect in a linked
 * list that PackResult copies into one block. The thread must be joined before the handle, row
 * cache or list is replaced.
 */
#include "Meshing.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "PointCloudBinder/PointCloud.h"
#include "ThrottledPost.h"

namespace {

constexpr uint32_t kProgressCells = 10000;

// The next moment a mesher of this module may post progress (shared by all of them).
std::atomic<uint64_t> g_NextProgress{0};

}  // namespace

CMeshing::CMeshing(platform::WindowHandle window) : m_Window(window) {}

CMeshing::~CMeshing()
{
    // Must come first: it joins the thread, which still uses the handle, the binder and the list
    // released below.
    Abort();
    CloseOwnedHandle();
    FreeTriangles();
    delete m_Result;
}

void CMeshing::CloseOwnedHandle()
{
    // A borrowed handle is only forgotten; one opened here is closed through its binder, which
    // therefore has to outlive the call.
    if (m_OwnsHandle && m_Handle && m_Binder && m_Binder->IsBound())
        m_Binder->PointCloud_DeInit(m_Handle);
    m_Handle = nullptr;
    m_OwnsHandle = 0;
    m_Binder.reset();
}

MemBlockDesc* CMeshing::Meshing(CloudHandle* handle, uint8_t wrap)
{
    if (!handle || !m_Idle.load())
        return nullptr;
    // Run sets m_Idle before it packs the triangles, so an idle mesher can still have a working
    // thread. Assigning to a joinable std::thread would also end the program.
    if (m_Thread.joinable())
        m_Thread.join();
    CloseOwnedHandle();
    m_Handle = handle;
    m_Binder = std::make_unique<PointCloud>(handle);
    if (!m_Binder->IsBound()) {
        m_Handle = nullptr;
        m_Binder.reset();
        return nullptr;
    }
    m_OwnsHandle = 0;
    if (!Prepare(wrap, false))
        return nullptr;
    // Run sets this event as its last step, so m_Result is final once the wait ends.
    m_Finished.Wait();
    if (m_Thread.joinable())
        m_Thread.join();
    // Ownership passes to the caller; clearing the member keeps the next run or the destructor
    // from deleting the block.
    MemBlockDesc* result = m_Result;
    m_Result = nullptr;
    return result;
}

bool CMeshing::MeshingFromFile(const wchar_t* fileName, uint8_t wrap)
{
    if (!fileName || !m_Idle.load())
        return false;
    const std::wstring name(fileName);
    // The text after the last dot must match exactly: "scan.tpc" passes, "scan.TPC" does not.
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || name.substr(dot + 1) != L"tpc")
        return false;
    if (m_Thread.joinable())
        m_Thread.join();
    CloseOwnedHandle();
    m_Binder = std::make_unique<PointCloud>(L"CloudFormat_TPC.dll");
    if (!m_Binder->IsBound()) {
        m_Binder.reset();
        return false;
    }
    m_Handle = m_Binder->PointCloud_Init(name.c_str(), true, false, 0, 0);
    if (!m_Handle) {
        m_Binder.reset();
        return false;
    }
    // Set before Prepare, so that CloseOwnedHandle really closes the cloud if Prepare fails. After
    // a successful run it stays open until the next run or the destructor.
    m_OwnsHandle = 1;
    if (!Prepare(wrap, true)) {
        CloseOwnedHandle();
        return false;
    }
    return true;
}

bool CMeshing::Prepare(uint8_t wrap, bool postMessages)
{
    CloudCounts counts{};
    if (m_Binder->PointCloud_GetMeta(m_Handle, MetaCounts, sizeof counts, &counts) != sizeof counts ||
        counts.points == 0)
        return false;
    m_PointCount = counts.points;
    if (m_Binder->PointCloud_GetMeta(m_Handle, MetaGrid, sizeof m_Grid, &m_Grid) != sizeof m_Grid || !m_Grid.valid)
        return false;
    // A row holds one point of every column: more columns than points can never load, and
    // would only ask for a row cache the cloud cannot fill.
    if (m_Grid.columns == 0 || m_Grid.rows == 0 || m_Grid.columns > m_PointCount)
        return false;
    m_RowCache = std::make_unique<LineCache<_PointCloud_Point>>(2, m_Grid.columns);
    // Loading rows 0 and 1 fills both slots and proves the cloud readable. It also turns away a
    // grid with a single row, which has no cells to mesh.
    if (!m_RowCache->IsReady() || !LoadRow(0) || !LoadRow(1)) {
        m_RowCache.reset();
        return false;
    }
    FreeTriangles();
    m_Wrap = wrap;
    m_PostMessages = postMessages ? 1 : 0;
    delete m_Result;
    m_Result = nullptr;
    m_ColumnCursor = m_RowCursor = m_Processed = 0;
    // From here on new requests are refused. The events have to be reset before the thread starts;
    // otherwise a quick thread's m_Finished could be wiped out and Meshing would wait forever.
    m_Idle = 0;
    m_Stop.Reset();
    m_Finished.Reset();
    return StartThread();
}

bool CMeshing::StartThread()
{
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        // Nobody may wait for a thread that does not exist.
        m_Idle = 1;
        return false;
    }
    return true;
}

void CMeshing::Abort()
{
    // A thread that has finished but was not joined still counts as joinable and is collected
    // below.
    if (!m_Thread.joinable())
        return;
    m_Stop.Set();
    // This is the flag that Run polls. The thread still packs and reports the triangles made so
    // far, so a stopped file run also posts its done message.
    m_Stopping = true;
    m_Thread.join();
    m_Stop.Reset();
    m_Stopping = false;
    FreeTriangles();
    m_Idle = 1;
}

bool CMeshing::LoadRow(uint32_t row)
{
    if (row >= m_Grid.rows || !m_RowCache || !m_Binder || !m_Handle)
        return false;
    if (m_RowCache->Contains(row))
        return true;
    std::vector<_PointCloud_Point> points(m_Grid.columns);
    for (uint32_t c = 0; c < m_Grid.columns; ++c) {
        // Points are stored column by column: with 4 rows, column 2, row 1 is point 2 * 4 + 1 = 9.
        // The index has to fit the signed 32-bit parameter.
        const uint64_t index = uint64_t(c) * m_Grid.rows + row;
        if (index > uint64_t(INT32_MAX) || !m_Binder->PointCloud_GetPoint(m_Handle, int32_t(index), &points[c]))
            return false;
    }
    // The cache is touched only once the whole row has been read, so a failed load leaves the
    // slot's old row intact.
    return m_RowCache->SetRow(row, points.data(), m_Grid.columns, 0);
}

bool CMeshing::GetCellPoint(uint32_t column, uint32_t row, _PointCloud_Point* record, uint32_t* index)
{
    if (!record || !index || m_Grid.columns == 0 || m_Grid.rows == 0)
        return false;
    // Wrapping closes the grid in both directions: with 5 columns, column 5 becomes column 0, and
    // the row after the last becomes row 0.
    if (m_Wrap) {
        column %= m_Grid.columns;
        row %= m_Grid.rows;
    }
    if (column >= m_Grid.columns || row >= m_Grid.rows)
        return false;
    // Rows r and r + 1 fall into different slots of the two-row cache, so moving along a row of
    // cells needs no reloading.
    if (!m_RowCache || (!m_RowCache->Contains(row) && !LoadRow(row)))
        return false;
    *index = uint32_t(uint64_t(column) * m_Grid.rows + row);
    return m_RowCache->GetValue(row, column, record);
}

// Hands out the cell at the cursor, then advances with the column running fastest, which suits the
// row cache.
bool CMeshing::NextCell(uint32_t* column, uint32_t* row)
{
    if (m_RowCursor >= m_Grid.rows || !column || !row)
        return false;
    *column = m_ColumnCursor;
    *row = m_RowCursor;
    if (++m_ColumnCursor >= m_Grid.columns) {
        m_ColumnCursor = 0;
        ++m_RowCursor;
    }
    return true;
}

bool CMeshing::IsValid(_PointCloud_Point record)
{
    // A corner is usable only if all three coordinates are present and the coordinate system is in
    // the accepted range.
    return record.system <= CoordPolarRadians && record.component[0].present && record.component[1].present &&
           record.component[2].present;
}

void CMeshing::AddTriangle(uint32_t i0, uint32_t i1, uint32_t i2)
{
    ChainTriangle* node = new ChainTriangle;
    node->m_Index[0] = i0;
    node->m_Index[1] = i1;
    node->m_Index[2] = i2;
    // Added at the front, which needs no walk to the tail; the packed mesh thus lists the newest
    // triangle first.
    node->m_Next = m_Triangles;
    m_Triangles = node;
}

uint32_t CMeshing::PackResult()
{
    if (!m_Triangles)
        return 0;
    const uint64_t count = m_Triangles->Count();
    // The block's size in bytes must fit in 32 bits; a larger mesh is dropped and reported as 0
    // triangles.
    if (count > 0xFFFFFFFFull / sizeof(MeshTriangle)) {
        FreeTriangles();
        return 0;
    }
    auto block = std::make_unique<MemBlockDesc>();
    if (!block->Create(int64_t(count * sizeof(MeshTriangle)))) {
        FreeTriangles();
        return 0;
    }
    block->EnterAccess();
    auto* out = reinterpret_cast<MeshTriangle*>(block->m_pData);
    // Leads to about a thousand progress calls: 2,500,000 triangles give a step of 2500. The
    // minimum of 1 avoids a remainder by zero for small meshes.
    const uint64_t step = std::max<uint64_t>(1, count / 1000);
    uint64_t i = 0;
    for (ChainTriangle* node = m_Triangles; node;) {
        std::memcpy(out[i].index, node->m_Index, sizeof out[i].index);
        ChainTriangle* next = static_cast<ChainTriangle*>(node->m_Next);
        // The link is cut before the delete so that the node's destructor cannot reach the rest of
        // the list.
        node->m_Next = nullptr;
        delete node;
        node = next;
        if (m_PostMessages && i % step == 0)
            PostProgress(WM_CLOUD_PROGRESS, i * 1000 / count, 0);
        ++i;
    }
    block->LeaveAccess();
    // All nodes are gone by now, so the head must not be left for FreeTriangles to delete again.
    m_Triangles = nullptr;
    m_Result = block.release();
    return uint32_t(count);
}

void CMeshing::FreeTriangles()
{
    for (Chain* node = m_Triangles; node;) {
        Chain* next = node->m_Next;
        node->m_Next = nullptr;
        delete node;
        node = next;
    }
    m_Triangles = nullptr;
}

void CMeshing::PostProgress(uint32_t message, uint64_t wParam, int64_t lParam)
{
    cloudtools::PostThrottled(g_NextProgress, 1000, m_Window, message, wParam, lParam);
}

void CMeshing::Run()
{
    const uint64_t cells = uint64_t(m_Grid.columns) * m_Grid.rows;
    uint32_t x = 0, y = 0;
    // The point count bounds the walk even if the grid claims more cells. Relaxed order is enough,
    // as the flag only says stop and the join does the synchronising.
    while (m_Processed < m_PointCount && !m_Stopping.load(std::memory_order_relaxed)) {
        if (!NextCell(&x, &y))
            break;
        _PointCloud_Point corner[4];
        uint32_t index[4];
        // Corner order is A at (x, y), B in the next column, C in the next row and D diagonally
        // opposite A.
        const uint32_t cx[4] = {x, x + 1, x, x + 1};
        const uint32_t cy[4] = {y, y, y + 1, y + 1};
        bool fetched = true;
        // Without wrapping, cells in the last column or row lack a neighbour and yield nothing: 4
        // columns by 3 rows leave 3 * 2 = 6 cells, at most 12 triangles.
        for (int k = 0; k < 4 && fetched; ++k)
            fetched = GetCellPoint(cx[k], cy[k], &corner[k], &index[k]);
        if (fetched) {
            const bool a = IsValid(corner[0]), b = IsValid(corner[1]);
            const bool c = IsValid(corner[2]), d = IsValid(corner[3]);
            const uint32_t A = index[0], B = index[1], C = index[2], D = index[3];
            // With all four corners valid the cell is split along A-D into two triangles; with
            // three, one is made. The index orders in all branches give the same winding, so
            // neighbouring triangles face the same way.
            if (a && d) {
                if (c)
                    AddTriangle(A, C, D);
                if (b)
                    AddTriangle(A, D, B);
            } else if (b && c && d) {
                AddTriangle(B, C, D);
            } else if (a && b && c) {
                AddTriangle(A, C, B);
            }
        }
        ++m_Processed;
        if (m_PostMessages && m_Processed % kProgressCells == 0)
            PostProgress(WM_CLOUD_PROGRESS, uint64_t(m_Processed) * 1000 / cells, 0);
    }
    m_Idle = 1;
    // An empty mesh gives 0 and a null block, and the done message is still posted for a file run.
    const uint32_t count = PackResult();
    if (m_PostMessages) {
        // The block goes to the receiver; with nobody to receive it, it is freed here.
        MemBlockDesc* block = m_Result;
        m_Result = nullptr;
        if (!m_Window || !platform::PostMessage(m_Window, WM_MESHING_DONE, count, reinterpret_cast<int64_t>(block)))
            delete block;
    }
    // Has to stay last: it releases Meshing, which takes m_Result straight away.
    m_Finished.Set();
}
