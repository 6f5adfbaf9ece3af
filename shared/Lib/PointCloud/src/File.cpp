#include "File.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "Platform/RegularFile.h"
#include "Platform/Text.h"
#include "Platform/Time.h"
#include "PointPosition.h"

namespace {

// Next tick at which a progress message may go out; shared by all documents of a module
// (each module links its own copy of the core).
uint64_t g_NextProgressTick = 0;

constexpr uint64_t kProgressInterval = 500;

const char* ModeString(uint32_t mode)
{
    switch (mode) {
    case OpenReadBinary: return "rb";
    case OpenReadText: return "rt";
    case OpenAppendBinary: return "ab";
    case OpenAppendText: return "at";
    case OpenWriteBinary: return "wb";
    case OpenWriteText: return "wt";
    default: return nullptr;
    }
}

bool IsWriteMode(uint32_t mode)
{
    return mode == OpenWriteBinary || mode == OpenWriteText;
}

void ResetStore(MemBlockDesc& store)
{
    store.Delete();
    store.Swap(0);
}

// Tells the packed records of one object from those of another in the readers' caches.
std::atomic<uint64_t> g_PackedIds{0};

// A reading thread's stretch of packed entries (see PackedRecords::Decode).
struct Stretch {
    uint64_t owner = 0;
    uint32_t first = 0, count = 0;
    uint32_t next = UINT32_MAX;  // the entry that would continue the thread's last read
    std::vector<uint8_t> bytes;
};
thread_local Stretch t_Stretch;

constexpr uint32_t kStretchEntries = 1024;

// Room for `count` records (a block of a block operation); false when memory runs out.
bool MakeRoom(std::vector<_PointCloud_Point>& records, size_t count)
{
    try {
        records.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

PackedRecords::PackedRecords(size_t entrySize) : m_EntrySize(entrySize), m_Id(++g_PackedIds)
{
    m_Bytes.Swap(0);
}

PackedRecords::PackedRecords(size_t entrySize, uint32_t held)
    : m_EntrySize(entrySize), m_Id(++g_PackedIds), m_Filled(held)
{
}

PackedRecords::~PackedRecords() = default;

bool PackedRecords::Reserve(uint32_t count)
{
    const int64_t bytes = int64_t(count) * int64_t(m_EntrySize);
    return m_Bytes.m_Size >= bytes || m_Bytes.ReSize(bytes);
}

bool PackedRecords::Put(uint32_t first, const uint8_t* entries, uint32_t count)
{
    const uint64_t bytes = uint64_t(count) * m_EntrySize;
    if (bytes > UINT32_MAX ||
        !m_Bytes.Write(entries, int64_t(first) * int64_t(m_EntrySize), static_cast<uint32_t>(bytes)))
        return false;
    m_Filled = std::max(m_Filled, first + count);
    return true;
}

bool PackedRecords::Takes(const _PointCloud_Point&) const
{
    return false;
}

bool PackedRecords::Append(uint32_t, const _PointCloud_Point*, uint32_t)
{
    return false;
}

bool PackedRecords::Shareable() const
{
    return false;
}

bool PackedRecords::ReadEntries(uint32_t first, uint32_t count, uint8_t* out) const
{
    const uint64_t bytes = uint64_t(count) * m_EntrySize;
    return bytes <= UINT32_MAX &&
           m_Bytes.Read(out, int64_t(first) * int64_t(m_EntrySize), static_cast<uint32_t>(bytes));
}

bool PackedRecords::Decode(uint32_t first, uint32_t count, _PointCloud_Point* out) const
{
    const size_t size = m_EntrySize;
    const uint64_t held = m_Filled;
    if (uint64_t(first) + count > held)
        return false;
    if (count == 1) {
        // Record after record, a thread reads stretches of entries out of the block's file
        // and decodes from them; a record on its own is read alone.
        Stretch& s = t_Stretch;
        if (s.owner != m_Id || first < s.first || first >= s.first + s.count) {
            // A read that goes on where the last one ended takes a stretch twice as long as
            // the last (from 16 entries up to kStretchEntries), so that short runs (the
            // octree's leaves) read little and long ones few times.
            const bool onward = s.owner == m_Id && first == s.next;
            const uint64_t want = onward ? std::clamp<uint64_t>(2 * uint64_t(s.count), 16, kStretchEntries) : 1;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(want, held - first));
            try {
                if (s.bytes.size() < n * size)
                    s.bytes.resize(kStretchEntries * size);
            } catch (const std::bad_alloc&) {
                return false;
            }
            s.count = 0;
            s.owner = 0;
            if (!ReadEntries(first, n, s.bytes.data()))
                return false;
            s.owner = m_Id;
            s.first = first;
            s.count = n;
        }
        s.next = first + 1;
        DecodeEntry(s.bytes.data() + size_t(first - s.first) * size, *out);
        return true;
    }
    std::vector<uint8_t> raw;
    try {
        raw.resize(size * std::min(count, kStretchEntries));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t done = 0; done < count; done += kStretchEntries) {
        const uint32_t n = std::min(kStretchEntries, count - done);
        if (!ReadEntries(first + done, n, raw.data()))
            return false;
        for (uint32_t k = 0; k < n; ++k)
            DecodeEntry(raw.data() + k * size, out[done + k]);
    }
    return true;
}

File::File(const wchar_t* fileName, platform::WindowHandle window)
    : m_NotifyWindow(window),
      m_Points(new_MemBlockDesc(0)),
      m_Triangles(new_MemBlockDesc(0))
{
    DuplicateString(fileName, &m_FileName);
    m_Points->Swap(0);
    m_Triangles->Swap(0);
    std::memset(&m_Template, 0, sizeof m_Template);
    m_Transform.create(4);
    for (uint32_t i = 0; i < 4; ++i)
        m_Transform.set(i, i, 1.0);
}

File::~File()
{
    Close();
    m_FileName.clear();
    m_Points->Delete();
    m_Triangles->Delete();
}

CloudError File::Open(uint32_t mode)
{
    const char* modeString = ModeString(mode);
    if (!modeString)
        return CloudErrOpen;
    if (m_Stream && m_OpenMode != mode) {
        if (Close() != CloudOk)
            return CloudErrClose;
    }
    if (m_Stream)
        return CloudOk;
    if (IsWriteMode(mode))
        m_Stream = m_Output.Open(std::wstring_view(m_FileName));
    else if (mode == OpenReadBinary || mode == OpenReadText)
        m_Stream = platform::OpenRegularFile(std::wstring_view(m_FileName));  // a pipe would block
    else
        m_Stream = platform::OpenFile(std::wstring_view(m_FileName), modeString);
    if (!m_Stream)
        return CloudErrOpen;
    m_OpenMode = mode;
    return CloudOk;
}

CloudError File::Close()
{
    if (!m_Stream)
        return CloudOk;
    bool ok;
    if (m_Output.Stream() == m_Stream)
        ok = m_Output.Commit();
    else
        ok = std::fclose(m_Stream) == 0;
    m_Stream = nullptr;
    return ok ? CloudOk : CloudErrClose;
}

void File::DiscardOutput()
{
    if (m_Stream && m_Output.Stream() == m_Stream) {
        m_Output.Discard();
        m_Stream = nullptr;
    }
}

CloudError File::Load(Octree*, int32_t)
{
    if (!m_Stream)
        return CloudErrLoad;
    std::rewind(m_Stream);
    m_LineCounter = 0;
    m_PointCount = 0;
    m_TriangleCount = 0;
    m_DeletedPoints = 0;
    m_DeletedTriangles = 0;
    m_InvalidPoints = 0;
    m_Pending.clear();
    m_Packed.reset();
    ResetStore(*m_Points);
    ResetStore(*m_Triangles);
    m_PointsModified = 0;
    m_TrianglesModified = 0;
    return CloudOk;
}

CloudError File::Save(Octree*, int32_t)
{
    if (!(m_Stream && m_OpenMode == OpenWriteText)) {
        const CloudError e = Open(OpenWriteText);
        if (e != CloudOk)
            return e;
    }
    m_PointsModified = 0;
    m_TrianglesModified = 0;
    return CloudOk;
}

bool File::GetPoint(int32_t index, _PointCloud_Point& out) const
{
    if (index < 0 || static_cast<uint32_t>(index) >= m_PointCount)
        return false;
    if (!m_Pending.empty() && static_cast<uint32_t>(index) >= m_PendingFirst) {
        out = m_Pending[static_cast<uint32_t>(index) - m_PendingFirst];
        return true;
    }
    if (m_Packed)
        return m_Packed->Decode(static_cast<uint32_t>(index), 1, &out);
    return m_Points->Read(&out, int64_t(index) * kPointRecordSize, kPointRecordSize);
}

bool File::ReadStored(uint32_t first, uint32_t count, _PointCloud_Point* out) const
{
    if (m_Packed)
        return m_Packed->Decode(first, count, out);
    return m_Points->Read(out, int64_t(first) * kPointRecordSize, count * kPointRecordSize);
}

void File::UsePackedRecords(std::shared_ptr<PackedRecords> packed, uint32_t count)
{
    m_Pending.clear();
    m_Packed = std::move(packed);
    m_PointCount = m_Packed ? count : 0;
}

bool File::UnpackPoints()
{
    if (!m_Packed)
        return true;
    // The packed records: all of them, or those before a waiting batch.
    const uint32_t count = m_Pending.empty() ? m_PointCount : m_PendingFirst;
    constexpr uint32_t kBatch = 13797;  // about 1 MiB of records a write
    std::vector<_PointCloud_Point> batch;
    try {
        batch.resize(std::min(count, kBatch));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Room for them, and for a waiting batch whole (its records were promised a place).
    const int64_t room =
        (m_Pending.empty() ? int64_t(count) : int64_t(m_PendingFirst) + kAppendBatch) * kPointRecordSize;
    const int64_t size = m_Points->m_Size;
    bool ok = size >= room || m_Points->ReSize(room);
    for (uint32_t first = 0; ok && first < count; first += kBatch) {
        const uint32_t n = std::min(kBatch, count - first);
        ok = m_Packed->Decode(first, n, batch.data()) &&
             m_Points->Write(batch.data(), int64_t(first) * kPointRecordSize, n * kPointRecordSize);
    }
    if (!ok) {
        // The packed records stay; the store goes back to its room.
        m_Points->ReSize(size);
        return false;
    }
    m_Packed.reset();
    return true;
}

bool File::AppendToBatch(const _PointCloud_Point& point)
{
    // Records of one layout go into packed form: the first record of an empty document
    // starts it, a record of another layout ends it (the records so far go into the store
    // first; when it has no room for them, this record is refused and they stay packed).
    if (m_Packed && !m_Packed->Takes(point)) {
        if (!UnpackPoints())
            return false;
    } else if (!m_Packed && m_PointCount == 0) {
        m_Packed = MakeShapedRecords(point);
    }
    if (m_Pending.size() >= kAppendBatch && !FlushPoints())
        return false;
    if (m_Pending.empty()) {
        // A new batch: its room first (the store or the packed records then hold zeros
        // there), so that writing it out cannot fail for lack of room.
        try {
            m_Pending.reserve(kAppendBatch);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (m_Packed && !m_Packed->Reserve(m_PointCount + kAppendBatch) && !UnpackPoints())
            return false;
        if (!m_Packed && !m_Points->ReSize((int64_t(m_PointCount) + kAppendBatch) * kPointRecordSize))
            return false;
        m_PendingFirst = m_PointCount;
    }
    m_Pending.push_back(point);
    if (m_Pending.size() == kAppendBatch)
        FlushPoints();  // should the store refuse, the records wait and stay readable
    return true;
}

namespace {

// Appended records that share one layout (size word, system, the kind, denominator and
// present byte of every component, the values of the absent ones, deleted 0) are held as the
// 4-byte values of their present components: a cloud converted from another format, whose
// records all come from one template, takes 28 bytes a point instead of 76.
class ShapedRecords : public PackedRecords {
public:
    // Null when the record's layout is not one to pack (deleted, or no component present).
    static std::unique_ptr<PackedRecords> For(const _PointCloud_Point& first)
    {
        int present[CompCount];
        int n = 0;
        for (int k = 0; k < CompCount; ++k)
            if (first.component[k].present)
                present[n++] = k;
        if (first.deleted || n == 0)
            return nullptr;
        return std::unique_ptr<PackedRecords>(new ShapedRecords(first, present, n));
    }

    bool Takes(const _PointCloud_Point& record) const override
    {
        _PointCloud_Point masked = record;
        for (int j = 0; j < m_Count; ++j)
            std::memset(&masked.component[m_Present[j]].value, 0, 4);
        return std::memcmp(&masked, &m_Shape, sizeof masked) == 0;
    }

    bool Append(uint32_t first, const _PointCloud_Point* records, uint32_t count) override
    {
        const size_t size = EntrySize();
        try {
            m_Entries.resize(size * count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (!Takes(records[i]))
                return false;
            uint8_t* entry = m_Entries.data() + i * size;
            for (int j = 0; j < m_Count; ++j)
                std::memcpy(entry + 4 * j, &records[i].component[m_Present[j]].value, 4);
        }
        return Reserve(first + count) && Put(first, m_Entries.data(), count);
    }

protected:
    void DecodeEntry(const uint8_t* entry, _PointCloud_Point& out) const override
    {
        out = m_Shape;
        for (int j = 0; j < m_Count; ++j)
            std::memcpy(&out.component[m_Present[j]].value, entry + 4 * j, 4);
    }

private:
    ShapedRecords(const _PointCloud_Point& first, const int* present, int count)
        : PackedRecords(4 * size_t(count)), m_Shape(first), m_Count(count)
    {
        for (int j = 0; j < count; ++j) {
            m_Present[j] = present[j];
            std::memset(&m_Shape.component[present[j]].value, 0, 4);
        }
    }

    _PointCloud_Point m_Shape;  // the layout, with the values of the present components 0
    int m_Present[CompCount] = {};
    int m_Count;
    std::vector<uint8_t> m_Entries;  // (an append's scratch; appends run alone)
};

}  // namespace

std::unique_ptr<PackedRecords> File::MakeShapedRecords(const _PointCloud_Point& first)
{
    return ShapedRecords::For(first);
}

bool File::FlushPoints()
{
    if (m_Pending.empty())
        return true;
    const uint32_t n = static_cast<uint32_t>(m_Pending.size());
    // Into the packed records when they took the batch's records (AppendToBatch), else into
    // the store.
    if (m_Packed ? !m_Packed->Append(m_PendingFirst, m_Pending.data(), n)
                 : !m_Points->Write(m_Pending.data(), int64_t(m_PendingFirst) * kPointRecordSize,
                                    n * kPointRecordSize))
        return false;
    m_Pending.clear();
    // The room the batch did not use is given back.
    const int64_t end = (int64_t(m_PendingFirst) + n) * kPointRecordSize;
    if (m_Points->m_Size > end)
        m_Points->ReSize(end);
    return true;
}

int32_t File::SetPoint(int32_t index, const _PointCloud_Point& point)
{
    const bool invalid = IsInvalidPoint(point);
    if (index < 0) {
        if (point.deleted)
            return -1;
        if (m_PointCount >= uint32_t(INT32_MAX))
            return -1;
        if (!m_TemplateValid && !invalid) {
            m_Template = point;
            m_TemplateValid = 1;
        }
        // Batched; when no room can be had for a batch, the record alone goes in, as far as
        // the store still takes it (and then the batch's failure is no failure of the append).
        const MemBlockFailure before = MemBlockLastFailure();
        if (!AppendToBatch(point)) {
            if (!FlushPoints())
                return -1;
            if (m_Packed && m_Packed->Takes(point)) {
                if (!m_Packed->Append(m_PointCount, &point, 1))
                    return -1;
            } else if (!UnpackPoints() ||
                       !m_Points->Set(&point, kPointRecordSize, int64_t(m_PointCount) * kPointRecordSize)) {
                return -1;
            }
            if (before == MemBlockFailure::None)
                MemBlockClearFailure();
        }
        m_PointsModified = 1;
        if (invalid)
            ++m_InvalidPoints;
        return static_cast<int32_t>(m_PointCount++);
    }
    if (!FlushPoints() || !UnpackPoints())
        return -1;
    _PointCloud_Point old;
    if (!GetPoint(index, old) || old.deleted)
        return -1;
    const bool wasInvalid = IsInvalidPoint(old);
    if (!m_Points->Set(&point, kPointRecordSize, int64_t(index) * kPointRecordSize))
        return -1;
    if (invalid != wasInvalid)
        m_InvalidPoints += invalid ? 1 : -1;
    m_PointsModified = 1;
    return index;
}

bool File::GetPoints(uint32_t first, uint32_t count, _PointCloud_Point* out) const
{
    if (uint64_t(first) + count > m_PointCount || (count > 0 && !out))
        return false;
    constexpr uint32_t kBlock = 13797;  // about 1 MiB of records a read
    for (uint32_t done = 0; done < count; done += kBlock)
        if (ReadPointRecords(first + done, std::min(kBlock, count - done), out + done) != CloudOk)
            return false;
    return true;
}

uint32_t File::ReplacePoints(uint32_t first, uint32_t count, const _PointCloud_Point* points)
{
    if (count == 0 || !points || first >= m_PointCount || !FlushPoints() || !UnpackPoints())
        return 0;
    count = std::min(count, m_PointCount - first);
    constexpr uint32_t kBlock = 4096;
    std::vector<_PointCloud_Point> block;
    if (!MakeRoom(block, std::min(count, kBlock)))
        return 0;
    uint32_t replaced = 0;
    for (uint32_t done = 0; done < count; done += kBlock) {
        const uint32_t n = std::min(kBlock, count - done);
        // The old records: a deleted one is written back as it is.
        if (!m_Points->Read(block.data(), int64_t(first + done) * kPointRecordSize, n * kPointRecordSize))
            return replaced;
        int32_t invalid = 0;
        uint32_t taken = 0;
        for (uint32_t k = 0; k < n; ++k) {
            _PointCloud_Point& old = block[k];
            if (old.deleted)
                continue;
            const bool wasInvalid = IsInvalidPoint(old);
            old = points[done + k];
            const bool isInvalid = IsInvalidPoint(old);
            if (isInvalid != wasInvalid)
                invalid += isInvalid ? 1 : -1;
            ++taken;
        }
        if (!m_Points->Set(block.data(), n * kPointRecordSize, int64_t(first + done) * kPointRecordSize))
            return replaced;
        m_InvalidPoints += invalid;
        if (taken > 0)
            m_PointsModified = 1;
        replaced += taken;
    }
    return replaced;
}

uint32_t File::AppendPoints(const _PointCloud_Point* points, uint32_t count)
{
    uint32_t appended = 0;
    while (appended < count && points && SetPoint(-1, points[appended]) >= 0)
        ++appended;
    return appended;
}

uint32_t File::AppendPointsOf(const File& source, uint32_t first, uint32_t count)
{
    if (uint64_t(first) + count > source.m_PointCount)
        count = first < source.m_PointCount ? source.m_PointCount - first : 0;
    if (count == 0)
        return 0;
    // Records of a form that never changes, held by the source whole: shared, when this
    // document holds nothing else (nothing, or only the same records before `first`).
    const std::shared_ptr<PackedRecords>& packed = source.m_Packed;
    const bool sourceWhole = packed && packed->Shareable() && source.m_Pending.empty() &&
                             source.m_PointCount <= packed->Held();
    const bool empty = m_PointCount == 0 && !m_Packed && m_Pending.empty() && first == 0;
    const bool continues = m_Packed == packed && m_Pending.empty() && m_PointCount == first;
    if (sourceWhole && (empty || continues) && this != &source) {
        _PointCloud_Point record;
        if (packed->Decode(first, 1, &record)) {
            // All records of a packed form share one layout: all valid or all invalid.
            const bool invalid = IsInvalidPoint(record);
            if (!m_TemplateValid && !invalid) {
                m_Template = record;
                m_TemplateValid = 1;
            }
            m_Packed = packed;
            m_PointCount = first + count;
            if (invalid)
                m_InvalidPoints += static_cast<int32_t>(count);
            m_PointsModified = 1;
            return count;
        }
    }
    // Otherwise record after record, read a block at a time (should a block not read whole,
    // its records are read one by one and those that cannot be read are passed over).
    constexpr uint32_t kBlock = 4096;
    std::vector<_PointCloud_Point> block;
    if (!MakeRoom(block, std::min(count, kBlock)))
        return 0;
    uint32_t appended = 0;
    for (uint32_t done = 0; done < count; done += kBlock) {
        const uint32_t n = std::min(kBlock, count - done);
        const bool whole = source.ReadPointRecords(first + done, n, block.data()) == CloudOk;
        for (uint32_t k = 0; k < n; ++k) {
            if (!whole && !source.GetPoint(static_cast<int32_t>(first + done + k), block[k]))
                continue;
            if (SetPoint(-1, block[k]) >= 0)
                ++appended;
        }
    }
    return appended;
}

File::PointState File::SavePointState() const
{
    return PointState{m_PointCount, m_InvalidPoints, m_PointsModified, m_TemplateValid, m_Template};
}

void File::RestorePointState(const PointState& state)
{
    if (state.count < m_PointCount) {
        if (!m_Pending.empty() && state.count > m_PendingFirst) {
            m_Pending.resize(state.count - m_PendingFirst);  // the batch's room stays taken
        } else {
            // Packed records that are taken back go into the store first (the rest of them
            // stay packed otherwise).
            if (m_Packed && state.count < (m_Pending.empty() ? m_PointCount : m_PendingFirst))
                UnpackPoints();
            m_Pending.clear();
            if (!m_Packed)
                m_Points->ReSize(int64_t(state.count) * kPointRecordSize);
        }
    }
    m_PointCount = state.count;
    m_InvalidPoints = state.invalid;
    m_PointsModified = state.modified;
    m_TemplateValid = state.templateValid;
    m_Template = state.templatePoint;
}

bool File::DeletePoint(int32_t index)
{
    _PointCloud_Point p;
    if (!GetPoint(index, p) || p.deleted)
        return false;
    p.deleted = 1;
    if (SetPoint(index, p) == -1)
        return false;
    ++m_DeletedPoints;
    if (IsInvalidPoint(p))
        --m_InvalidPoints;
    return true;
}

bool File::GetTriangle(int32_t index, TriangleRecord& out) const
{
    if (index < 0 || static_cast<uint32_t>(index) >= m_TriangleCount)
        return false;
    return m_Triangles->Read(&out, int64_t(index) * kTriangleRecordSize, kTriangleRecordSize);
}

int32_t File::SetTriangle(int32_t index, const TriangleRecord& triangle)
{
    if (index < 0) {
        if (m_TriangleCount >= uint32_t(INT32_MAX))
            return -1;
        if (!m_Triangles->Set(&triangle, kTriangleRecordSize,
                              int64_t(m_TriangleCount) * kTriangleRecordSize))
            return -1;
        m_TrianglesModified = 1;
        return static_cast<int32_t>(m_TriangleCount++);
    }
    TriangleRecord old;
    if (!GetTriangle(index, old) || old.deleted)
        return -1;
    if (!m_Triangles->Set(&triangle, kTriangleRecordSize, int64_t(index) * kTriangleRecordSize))
        return -1;
    m_TrianglesModified = 1;
    return index;
}

bool File::DeleteTriangle(int32_t index)
{
    TriangleRecord t;
    if (!GetTriangle(index, t) || t.deleted)
        return false;
    t.deleted = 1;
    if (SetTriangle(index, t) == -1)
        return false;
    ++m_DeletedTriangles;
    return true;
}

void File::GetCounts(uint32_t& points, uint32_t& triangles) const
{
    points = m_PointCount;
    triangles = m_TriangleCount;
}

void File::GetBoundingBox(float box[6])
{
    bool cached = false;
    for (int i = 0; i < 6; ++i)
        cached = cached || m_BoundingBox[i] != 0.0f;
    if (!cached) {
        double lo[3] = {0, 0, 0};
        double hi[3] = {0, 0, 0};
        bool any = false;
        _PointCloud_Point p;
        for (uint32_t i = 0; i < m_PointCount; i += 100) {
            if (!GetPoint(static_cast<int32_t>(i), p))
                break;
            double a[3];
            double b[3];
            if (p.system == CoordCartesian) {
                if (!p.component[0].present || !p.component[1].present ||
                    !p.component[2].present)
                    continue;
                for (int k = 0; k < 3; ++k)
                    a[k] = b[k] = PointComponentValue(p.component[k]);
            } else if (p.system == CoordPolarDegrees || p.system == CoordPolarRadians) {
                if (!p.component[2].present)
                    continue;
                const double r = PointComponentValue(p.component[2]);
                for (int k = 0; k < 3; ++k) {
                    a[k] = -r;
                    b[k] = r;
                }
            } else {
                continue;
            }
            // Non-finite coordinates give no position: such a point does not widen the box.
            if (!std::isfinite(a[0] + a[1] + a[2] + b[0] + b[1] + b[2]))
                continue;
            for (int k = 0; k < 3; ++k) {
                if (!any || a[k] < lo[k])
                    lo[k] = a[k];
                if (!any || b[k] > hi[k])
                    hi[k] = b[k];
            }
            any = true;
        }
        if (any) {
            for (int k = 0; k < 3; ++k) {
                m_BoundingBox[k] = static_cast<float>(lo[k] * 2.0);
                m_BoundingBox[k + 3] = static_cast<float>(hi[k] * 2.0);
            }
        }
    }
    std::memcpy(box, m_BoundingBox, sizeof m_BoundingBox);
}

bool File::IsModified() const
{
    return m_PointsModified || m_TrianglesModified;
}

void File::GetStorageFlag(uint8_t& flag) const
{
    flag = m_StorageFlag;
}

void File::SetStorageFlag(uint8_t flag)
{
    m_StorageFlag = flag;
}

void File::GetTemplatePoint(CloudPointTemplate& out) const
{
    out.point = m_Template;
    out.valid = m_TemplateValid;
}

void File::SetTemplatePoint(const _PointCloud_Point& point)
{
    m_Template = point;
    m_TemplateValid = 1;
}

void File::GetCreator(CloudCreator& out) const
{
    static const char16_t kCreator[] = u"VORLAK";
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.text, kCreator, sizeof kCreator);
    out.valid = 1;
}

void File::SetCreator(const CloudCreator&)
{
}

void File::GetGrid(CloudGrid& out) const
{
    out.columns = m_GridColumns;
    out.rows = m_GridRows;
    out.valid = m_GridValid;
    out.orientation = m_GridOrientation;
}

void File::SetGrid(const CloudGrid& grid)
{
    m_GridColumns = grid.columns;
    m_GridRows = grid.rows;
    m_GridOrientation = grid.orientation;
    m_GridValid = 1;
}

void File::GetArea(CloudArea& out) const
{
    out.firstAzimuth = m_Area[0];
    out.lastAzimuth = m_Area[1];
    out.firstElevation = m_Area[2];
    out.lastElevation = m_Area[3];
    out.valid = m_AreaValid;
}

void File::SetArea(const CloudArea& area)
{
    m_Area[0] = area.firstAzimuth;
    m_Area[1] = area.lastAzimuth;
    m_Area[2] = area.firstElevation;
    m_Area[3] = area.lastElevation;
    m_AreaValid = 1;
}

void File::GetResolution(double& column, double& row) const
{
    if (m_GridValid && m_AreaValid && m_GridColumns != 0 && m_GridRows != 0) {
        column = (m_Area[1] - m_Area[0]) / m_GridColumns;
        row = (m_Area[3] - m_Area[2]) / m_GridRows;
    } else {
        column = 0.0;
        row = 0.0;
    }
}

void File::SetTransform(const double matrix[16])
{
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t r = 0; r < 4; ++r)
            m_Transform.set(r, c, matrix[4 * c + r]);
}

void File::GetTransform(double matrix[16]) const
{
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t r = 0; r < 4; ++r)
            matrix[4 * c + r] = m_Transform.get(r, c);
}

CloudError File::ReadPointRecord(uint32_t index, _PointCloud_Point& out) const
{
    return ReadPointRecords(index, 1, &out);
}

CloudError File::ReadPointRecords(uint32_t first, uint32_t count, _PointCloud_Point* out) const
{
    if (count == 0)
        return CloudOk;
    const uint64_t bytes = uint64_t(count) * kPointRecordSize;
    if (bytes > UINT32_MAX)
        return CloudErrRead;
    if (m_Pending.empty() && !m_Packed)
        return m_Points->Read(out, int64_t(first) * kPointRecordSize,
                              static_cast<uint32_t>(bytes))
                   ? CloudOk
                   : CloudErrRead;
    // Records of the waiting batch come from it, the others from the store or the packed
    // records.
    if (uint64_t(first) + count > m_PointCount)
        return CloudErrRead;
    const uint32_t storedEnd = m_Pending.empty() ? m_PointCount : m_PendingFirst;
    const uint32_t stored = first < storedEnd ? std::min(count, storedEnd - first) : 0;
    if (stored > 0 && !ReadStored(first, stored, out))
        return CloudErrRead;
    if (count > stored)
        std::memcpy(static_cast<void*>(out + stored), &m_Pending[first + stored - m_PendingFirst],
                    size_t(count - stored) * kPointRecordSize);
    return CloudOk;
}

bool File::VisitPointRecords(uint32_t first, uint32_t count, const RecordVisitor& visit) const
{
    if (m_Packed) {
        // Decoded a stretch at a time (not the records of a waiting batch, see below).
        if (uint64_t(first) + count > m_PointCount ||
            (!m_Pending.empty() && uint64_t(first) + count > m_PendingFirst))
            return false;
        constexpr uint32_t kStretch = 65536;
        std::vector<_PointCloud_Point> records;
        try {
            records.resize(std::min(count, kStretch));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (uint32_t done = 0; done < count; done += kStretch) {
            const uint32_t n = std::min(kStretch, count - done);
            if (!m_Packed->Decode(first + done, n, records.data()))
                return false;
            visit(records.data(), n);
        }
        return true;
    }
    // Records of a batch that still waits are not in the store yet (FlushPoints).
    if (uint64_t(first) + count > uint64_t(m_Points->m_Size) / kPointRecordSize ||
        (!m_Pending.empty() && uint64_t(first) + count > m_PendingFirst))
        return false;
    // The store is held for the visit: its bytes stay in place and no other thread uses it.
    const bool held = m_Points->EnterAccess() && (m_Points->m_pData || count == 0);
    if (held && count > 0)
        visit(reinterpret_cast<const _PointCloud_Point*>(m_Points->m_pData) + first, count);
    m_Points->LeaveAccess();
    return held;
}

void File::WritePointRecord(uint32_t index, const _PointCloud_Point& point)
{
    WritePointRecords(index, &point, 1);
}

void File::WritePointRecords(uint32_t first, const _PointCloud_Point* points, uint32_t count)
{
    const uint64_t bytes = uint64_t(count) * kPointRecordSize;
    if (count == 0 || bytes > UINT32_MAX || !UnpackPoints() || !FlushPoints())
        return;
    m_Points->Set(points, static_cast<uint32_t>(bytes), int64_t(first) * kPointRecordSize);
}

CloudError File::ReadTriangleRecord(uint32_t index, TriangleRecord& out) const
{
    return ReadTriangleRecords(index, 1, &out);
}

CloudError File::ReadTriangleRecords(uint32_t first, uint32_t count, TriangleRecord* out) const
{
    if (count == 0)
        return CloudOk;
    const uint64_t bytes = uint64_t(count) * kTriangleRecordSize;
    if (bytes > UINT32_MAX)
        return CloudErrRead;
    return m_Triangles->Read(out, int64_t(first) * kTriangleRecordSize,
                             static_cast<uint32_t>(bytes))
               ? CloudOk
               : CloudErrRead;
}

void File::WriteTriangleRecord(uint32_t index, const TriangleRecord& triangle)
{
    WriteTriangleRecords(index, &triangle, 1);
}

void File::WriteTriangleRecords(uint32_t first, const TriangleRecord* triangles, uint32_t count)
{
    const uint64_t bytes = uint64_t(count) * kTriangleRecordSize;
    if (count == 0 || bytes > UINT32_MAX)
        return;
    m_Triangles->Set(triangles, static_cast<uint32_t>(bytes),
                     int64_t(first) * kTriangleRecordSize);
}

void File::DuplicateString(const wchar_t* text, std::wstring* out) const
{
    if (text && out)
        *out = text;
}

bool File::IsInvalidPoint(const _PointCloud_Point& point) const
{
    return IsInvalidPointRecord(point);
}

void File::PostProgress(uint32_t message, uint64_t wParam, int64_t lParam)
{
    if (!m_NotifyWindow)
        return;
    const uint64_t now = platform::GetTickCount64();
    if (now > g_NextProgressTick) {
        platform::PostMessage(m_NotifyWindow, message, wParam, lParam);
        g_NextProgressTick = now + kProgressInterval;
    }
}
