// The in-memory point cloud document that every format module holds behind a CloudHandle:
// point and triangle records in two swappable memory blocks, their counts, the cached
// bounding box, the meta items and the open file stream. Each format derives one class and
// overrides the destructor, Load, Save and ExportBitmap.
//
// Thread safety: no lock. GetPoint and GetTriangle change nothing and may run on several
// threads at once; every writing operation runs alone. Failures are result values.
//
// Output streams (modes 5 and 6) go to a private temporary file in the target's folder:
// Close renames it over the target, DiscardOutput removes it, so a failed save never leaves
// a half-written file in place of the user's data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Matrix.h"
#include "Platform/Files.h"
#include "Platform/Messages.h"
#include "PointCloud/PointCloudRecords.h"

class Octree;

// The records of a document as fixed-size packed entries in a block of their own (a swap
// file in the temporary folder, like the store), kept in place of the store's 76-byte
// records: records appended one by one that all have the same layout go there as their
// values alone. A reader may instead leave the entries where they are (binary PLY: the file's
// own record bytes, read from the file). Every read decodes the records; a change that the
// packed form cannot take first writes them all into the store (File::UnpackPoints). All
// records of one packed form share one layout: they are all valid or all invalid, and none is
// deleted. Reads may run on several threads at once; a thread that reads record after record
// gets them from a stretch it copied out of the block (no lock and no page of the block's
// mapping per record).
class PackedRecords {
public:
    explicit PackedRecords(size_t entrySize);
    virtual ~PackedRecords();
    PackedRecords(const PackedRecords&) = delete;
    PackedRecords& operator=(const PackedRecords&) = delete;

    size_t EntrySize() const { return m_EntrySize; }
    // The entries that can be read (0 .. Held() - 1).
    uint32_t Held() const { return m_Filled; }
    // Room for `count` entries (the block grows to it); false when it cannot be had.
    bool Reserve(uint32_t count);
    // Stores the bytes of `count` entries from entry `first` on (within the room).
    bool Put(uint32_t first, const uint8_t* entries, uint32_t count);
    // Records first .. first + count - 1 (the caller checks the range); false when their
    // bytes cannot be read.
    bool Decode(uint32_t first, uint32_t count, _PointCloud_Point* out) const;
    // Whether an appended record can go into the packed form (read-only forms: never).
    virtual bool Takes(const _PointCloud_Point& record) const;
    // Stores appended records first .. first + count - 1 that it takes; false, with nothing
    // stored, when one is not taken or the bytes cannot be written.
    virtual bool Append(uint32_t first, const _PointCloud_Point* records, uint32_t count);
    // Whether several documents may hold these records at once: forms that never change
    // (entries that a reader left in their file). A document changes its records only after
    // unpacking them into its own store, which leaves the others' untouched.
    virtual bool Shareable() const;

protected:
    // `held` entries that lie outside the block (ReadEntries reads them); Reserve, Put and
    // Append do not apply.
    PackedRecords(size_t entrySize, uint32_t held);
    // The bytes of entries first .. first + count - 1 (within Held()); the base reads the block.
    virtual bool ReadEntries(uint32_t first, uint32_t count, uint8_t* out) const;
    virtual void DecodeEntry(const uint8_t* entry, _PointCloud_Point& out) const = 0;

private:
    size_t m_EntrySize;
    uint64_t m_Id;  // tells this object's stretches from others' in the readers' caches
    MemBlockDesc m_Bytes;
    // Entries written so far (the room beyond them holds zeros until appends fill it): a
    // reader's stretch never reaches past them, so what it holds does not change later.
    uint32_t m_Filled = 0;
};

// Result codes of the document operations.
enum CloudError : uint32_t {
    CloudOk = 0,
    CloudErrOpen = 1,         // unknown mode or the file cannot be opened
    CloudErrClose = 2,        // closing failed
    CloudErrLoad = 3,         // no open file, malformed content or a failed read while loading
    CloudErrWrite = 4,        // the output file cannot be opened or written
    CloudErrRead = 5,         // a record is outside its store
    CloudErrUnsupported = 6,  // the format cannot do it, or preconditions are missing
};

// Open modes of File::Open.
enum CloudOpenMode : uint32_t {
    OpenReadBinary = 1,    // "rb"
    OpenReadText = 2,      // "rt"
    OpenAppendBinary = 3,  // "ab"
    OpenAppendText = 4,    // "at"
    OpenWriteBinary = 5,   // "wb"
    OpenWriteText = 6,     // "wt"
};

inline constexpr uint32_t kPointRecordSize = sizeof(_PointCloud_Point);
inline constexpr uint32_t kTriangleRecordSize = sizeof(TriangleRecord);

class File {
public:
    // fileName may be null (no name); window 0 posts nothing.
    File(const wchar_t* fileName, platform::WindowHandle window);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Closes the stream (an output stream is committed), frees the name, empties both stores.
    virtual ~File();
    virtual CloudError Open(uint32_t mode);
    // 0, or 2 when the close (or the commit of an output file) fails; 0 when nothing is open.
    virtual CloudError Close();
    // Base: 3 without a stream; else rewinds, resets line counter and counts, empties the
    // stores and clears the modified flags. Every format calls it first.
    virtual CloudError Load(Octree* octree, int32_t loadFlag);
    // Base: opens mode 6 unless open in mode 6, then clears the modified flags.
    virtual CloudError Save(Octree* octree, int32_t saveFlag);
    virtual CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) = 0;
    virtual bool GetPoint(int32_t index, _PointCloud_Point& out) const;
    virtual int32_t SetPoint(int32_t index, const _PointCloud_Point& point);
    virtual bool DeletePoint(int32_t index);
    virtual bool GetTriangle(int32_t index, TriangleRecord& out) const;
    virtual int32_t SetTriangle(int32_t index, const TriangleRecord& triangle);
    virtual bool DeleteTriangle(int32_t index);
    virtual void GetCounts(uint32_t& points, uint32_t& triangles) const;
    virtual void GetBoundingBox(float box[6]);
    virtual bool IsModified() const;
    virtual void GetStorageFlag(uint8_t& flag) const;
    virtual void SetStorageFlag(uint8_t flag);
    virtual void GetTemplatePoint(CloudPointTemplate& out) const;
    virtual void SetTemplatePoint(const _PointCloud_Point& point);
    virtual void GetCreator(CloudCreator& out) const;
    virtual void SetCreator(const CloudCreator& creator);
    virtual void GetGrid(CloudGrid& out) const;
    virtual void SetGrid(const CloudGrid& grid);
    virtual void GetArea(CloudArea& out) const;
    virtual void SetArea(const CloudArea& area);
    virtual void GetResolution(double& column, double& row) const;
    virtual void SetTransform(const double matrix[16]);
    virtual void GetTransform(double matrix[16]) const;
    // Raw record access for the format readers and writers: nothing is counted or marked.
    virtual CloudError ReadPointRecord(uint32_t index, _PointCloud_Point& out) const;
    virtual CloudError ReadPointRecords(uint32_t first, uint32_t count,
                                        _PointCloud_Point* out) const;
    virtual void WritePointRecord(uint32_t index, const _PointCloud_Point& point);
    virtual void WritePointRecords(uint32_t first, const _PointCloud_Point* points,
                                   uint32_t count);
    // The records first .. first + count - 1 where they are stored, without a copy: `visit`
    // gets them (records, n) in one or more calls of consecutive records, while the store is
    // held for it (it may hand them to threads of its own meanwhile); packed records are
    // decoded a stretch at a time. False when the store does not hold them all (nothing
    // visited) or a stretch could not be decoded.
    using RecordVisitor = std::function<void(const _PointCloud_Point* records, uint32_t n)>;
    bool VisitPointRecords(uint32_t first, uint32_t count, const RecordVisitor& visit) const;
    virtual CloudError ReadTriangleRecord(uint32_t index, TriangleRecord& out) const;
    virtual CloudError ReadTriangleRecords(uint32_t first, uint32_t count,
                                           TriangleRecord* out) const;
    virtual void WriteTriangleRecord(uint32_t index, const TriangleRecord& triangle);
    virtual void WriteTriangleRecords(uint32_t first, const TriangleRecord* triangles,
                                      uint32_t count);
    // Stores a new copy of text in out when both are given.
    virtual void DuplicateString(const wchar_t* text, std::wstring* out) const;
    virtual bool IsInvalidPoint(const _PointCloud_Point& point) const;
    // Posts to the notify window at most once per 500 ms per module.
    virtual void PostProgress(uint32_t message, uint64_t wParam, int64_t lParam);

    // What a change of the point records affects besides the records: their count, the
    // invalid count, the template and the modified flag. The exports take it before a change
    // that they may have to take back (a point the octree could not take).
    struct PointState {
        uint32_t count;
        int32_t invalid;
        uint8_t modified;
        uint8_t templateValid;
        _PointCloud_Point templatePoint;
    };
    PointState SavePointState() const;
    // Returns to a saved state: records appended since are dropped; records replaced since
    // are the caller's to write back (WritePointRecord).
    void RestorePointState(const PointState& state);

    // Writes the appended records that still wait in their batch into the store (see
    // m_Pending); false, with them still waiting, when the store refuses them. The operations
    // that take the records from the store whole (saves, bitmaps, the octree build) call it
    // first; every other change of the records does so itself.
    bool FlushPoints();

    // Block forms of GetPoint and SetPoint (the exports PointCloud_GetPoints and
    // PointCloud_SetPoints without an octree):
    // - GetPoints: records first .. first + count - 1 as GetPoint gives them; false (out
    //   undefined) when the range is not in the cloud or a record cannot be read.
    // - ReplacePoints: record first + i becomes points[i], as SetPoint(first + i, points[i])
    //   does it, one after the other; a record SetPoint would refuse (deleted, or beyond the
    //   cloud) stays as it is. Returns the records replaced; they are written a block at a
    //   time (when a block cannot be written, the records before it stay replaced and the
    //   count ends there).
    // - AppendPoints: appends the records in order as SetPoint(-1, ...) does, up to the first
    //   it refuses; returns the records appended.
    // - AppendPointsOf: appends the records first .. first + count - 1 of another document,
    //   as GetPoint of the source and SetPoint(-1, ...) of this one would, record after record
    //   (a record that cannot be read, or that SetPoint refuses, is passed over); returns the
    //   records appended. Records the source holds in a form that never changes (a file's
    //   own bytes) are shared rather than copied when this document is empty or holds only
    //   the records of that form before `first`: nothing is read or written then.
    bool GetPoints(uint32_t first, uint32_t count, _PointCloud_Point* out) const;
    uint32_t ReplacePoints(uint32_t first, uint32_t count, const _PointCloud_Point* points);
    uint32_t AppendPoints(const _PointCloud_Point* points, uint32_t count);
    uint32_t AppendPointsOf(const File& source, uint32_t first, uint32_t count);

    // Takes packed records in place of the store, which must be empty (a reader's Load):
    // `count` records, read through them until a change they cannot take.
    void UsePackedRecords(std::shared_ptr<PackedRecords> packed, uint32_t count);
    bool HasPackedRecords() const { return m_Packed != nullptr; }
    // Writes packed records into the store and drops them; true when there were none or all
    // went in. Every change of the records other than an append they take calls it first.
    bool UnpackPoints();

    // Removes an output file that is still being written (the target stays untouched).
    void DiscardOutput();
    // The count of deleted points (files hold only the others).
    int32_t DeletedPointCount() const { return m_DeletedPoints; }
    int32_t InvalidPointCount() const { return m_InvalidPoints; }
    const std::wstring& FileName() const { return m_FileName; }
    platform::WindowHandle NotifyWindow() const { return m_NotifyWindow; }

protected:
    // The packed records when they hold every record of the document (no appended record
    // waits in a batch), else null: a writer may take their entries as they are.
    const PackedRecords* PackedStore() const { return m_Pending.empty() ? m_Packed.get() : nullptr; }

    platform::WindowHandle m_NotifyWindow;
    std::wstring m_FileName;
    FILE* m_Stream = nullptr;
    uint32_t m_OpenMode = 0;
    int32_t m_LineCounter = 0;
    std::unique_ptr<MemBlockDesc> m_Points;
    std::unique_ptr<MemBlockDesc> m_Triangles;
    uint8_t m_PointsModified = 0;
    uint8_t m_TrianglesModified = 0;
    uint8_t m_StorageFlag = 0;
    _PointCloud_Point m_Template{};
    uint8_t m_TemplateValid = 0;
    uint32_t m_PointCount = 0;
    uint32_t m_TriangleCount = 0;
    int32_t m_DeletedPoints = 0;
    int32_t m_DeletedTriangles = 0;
    int32_t m_InvalidPoints = 0;
    float m_BoundingBox[6] = {0, 0, 0, 0, 0, 0};
    uint32_t m_GridColumns = 0;
    uint32_t m_GridRows = 0;
    uint8_t m_GridOrientation = 0;
    uint8_t m_GridValid = 0;
    double m_Area[4] = {0, 0, 0, 0};
    uint8_t m_AreaValid = 0;
    duduvur::sqmat<double> m_Transform;

private:
    // Appends the record to the batch; false when no room can be had for a new batch.
    bool AppendToBatch(const _PointCloud_Point& point);

    // The temporary output file behind m_Stream in modes 5 and 6.
    platform::AtomicFileWriter m_Output;
    // Records appended one by one wait here (up to kAppendBatch) and go into the store in one
    // write: a store in a swap file then takes them without a page fault per page or a lock
    // per record. The store's room for the whole batch is taken when the batch begins, so
    // writing it out cannot fail for lack of room and an append reports only what is stored.
    // Until then the readers find the records here; with no batch waiting, the store holds
    // exactly the m_PointCount records.
    static constexpr uint32_t kAppendBatch = 4096;
    std::vector<_PointCloud_Point> m_Pending;
    uint32_t m_PendingFirst = 0;  // the index of m_Pending[0]
    // Packed records in place of the store: a reader's (UsePackedRecords), the appended
    // records of one layout (see FlushPoints), or another document's records of a form that
    // never changes (AppendPointsOf). The store then holds nothing of them, only the room to
    // take them all when they are unpacked.
    std::shared_ptr<PackedRecords> m_Packed;
    // Reads the records first .. first + count - 1 that are not in the waiting batch.
    bool ReadStored(uint32_t first, uint32_t count, _PointCloud_Point* out) const;
    // The packed form of appended records whose layout is that of `first` (null when such
    // records are not packed).
    static std::unique_ptr<PackedRecords> MakeShapedRecords(const _PointCloud_Point& first);
};

// Line ends of the text formats: files store CR LF.
inline constexpr const char* kCrLf = "\r\n";
