// The 21 PointCloud_* functions that every format module exports, and the block functions
// beside them. The module's own document class and texts come from ThisCloudFormat().
#include <cstring>
#include <cwchar>
#include <new>
#include <algorithm>
#include <vector>

#include "CloudFormat.h"
#include "CloudQueries.h"
#include "Octree.h"
#include "PointCloud/PointCloudInterface.h"
#include "PointPosition.h"

// The exports leave the module under their plain names (the module's version script keeps
// everything else local). The core is a static library, whose generated export macro is
// empty, so the visibility is given here.
#define CLOUD_API extern "C" __attribute__((visibility("default")))

namespace {

// A handle without a document counts as no handle. The octree may still be null here, so functions
// that need one check for it themselves.
bool Usable(const CloudHandle* h)
{
    return h && h->document;
}

// Frees what the handle owns, then the handle. Deleting a null octree does nothing, so this also
// serves the failure paths of PointCloud_Init, where no octree may have been made yet.
void DestroyHandle(CloudHandle* h)
{
    delete h->octree;
    delete h->document;
    delete h;
}

// Copies text with its terminator when the buffer is big enough; a null buffer asks for the
// length in characters, terminator included.
void ReportText(const wchar_t* text, wchar_t* buffer, uint32_t* length)
{
    if (!length)
        return;
    // The length counts characters, not bytes: "abc" needs 4. With a buffer and a length of 3
    // nothing is copied and the length stays 3, so a caller asks with a null buffer first.
    const uint32_t needed = static_cast<uint32_t>(std::wcslen(text)) + 1;
    if (!buffer)
        *length = needed;
    else if (*length >= needed)
        std::memcpy(buffer, text, needed * sizeof(wchar_t));
}

}  // namespace

CLOUD_API void PointCloud_InterfaceVersion(uint32_t* major, uint32_t* minor)
{
    // Either pointer may be null when only the other number is wanted.
    if (major)
        *major = kPointCloudInterfaceMajor;
    if (minor)
        *minor = kPointCloudInterfaceMinor;
}

CLOUD_API void PointCloud_FileFormat(wchar_t* description, uint32_t* descriptionLength,
                                     wchar_t* extension, uint32_t* extensionLength)
{
    const CloudFormatInfo& format = ThisCloudFormat();
    // Both texts are needed: if one is missing, both lengths become 0 and the buffers stay
    // untouched.
    if (!format.description || !format.extension) {
        if (descriptionLength)
            *descriptionLength = 0;
        if (extensionLength)
            *extensionLength = 0;
        return;
    }
    ReportText(format.description, description, descriptionLength);
    ReportText(format.extension, extension, extensionLength);
}

// Declared ahead because PointCloud_Init calls it before its definition.
CLOUD_API bool PointCloud_BuildOctree(CloudHandle* handle, bool rebuild);

// Makes the document through the module's format, then either returns it unopened (openExisting
// false) or opens and loads it and sees to the octree. Each step that fails after the handle is
// made frees what exists so far and returns null, so a caller never gets a half-loaded handle.
CLOUD_API CloudHandle* PointCloud_Init(const wchar_t* fileName, bool openExisting,
                                       bool withOctree, int32_t loadFlag,
                                       platform::WindowHandle window)
{
    if (!fileName)
        return nullptr;
    const CloudFormatInfo& format = ThisCloudFormat();
    CloudHandle* h = new (std::nothrow) CloudHandle{};
    if (!h)
        return nullptr;
    // The address of this module's own export serves as the module's identity;
    // PointCloud_CopyPoints compares it to refuse a pair of handles from different modules.
    h->module = reinterpret_cast<const void*>(&PointCloud_Init);
    h->window = window;
    h->document = format.create(fileName, window);
    if (!h->document) {
        delete h;
        return nullptr;
    }
    // Without openExisting the file is neither opened nor loaded here. The octree starts from its
    // default constructor, as there are no points yet to take a bounding box from.
    if (!openExisting) {
        if (withOctree)
            h->octree = new Octree();
        return h;
    }
    if (h->document->Open(OpenReadText) != CloudOk) {
        DestroyHandle(h);
        return nullptr;
    }
    // A loader that fills the octree itself needs it before Load, which receives the pointer. For
    // other formats Load gets null and the octree is built afterwards from the loaded records.
    if (format.loaderBuildsOctree && withOctree)
        h->octree = new Octree();
    if (h->document->Load(h->octree, loadFlag) != CloudOk) {
        DestroyHandle(h);
        return nullptr;
    }
    // The build also returns false for a cloud without points, so with such a format an empty
    // cloud opens only when withOctree is false.
    if (withOctree && !format.loaderBuildsOctree && !PointCloud_BuildOctree(h, false)) {
        DestroyHandle(h);
        return nullptr;
    }
    return h;
}

CLOUD_API bool PointCloud_DeInit(CloudHandle* handle)
{
    if (!Usable(handle))
        return false;
    DestroyHandle(handle);
    return true;
}

CLOUD_API bool PointCloud_IsModified(CloudHandle* handle)
{
    if (!Usable(handle))
        return false;
    // A change to either part counts, since the octree keeps its own modified state beside the
    // document's.
    return handle->document->IsModified() || (handle->octree && handle->octree->IsModified());
}

CLOUD_API bool PointCloud_IsOctree(CloudHandle* handle)
{
    return Usable(handle) && handle->octree != nullptr;
}

CLOUD_API bool PointCloud_BuildOctree(CloudHandle* handle, bool rebuild)
{
    // The build takes the records from the store whole: appended ones that wait go in first.
    if (!Usable(handle) || !handle->document->FlushPoints())
        return false;
    // An existing octree is replaced only on request. The old one is deleted before the new one is
    // tried, so a rebuild that fails, or finds no points, leaves the handle without an octree.
    if (handle->octree) {
        if (!rebuild)
            return false;
        delete handle->octree;
        handle->octree = nullptr;
    }
    uint32_t points = 0;
    uint32_t triangles = 0;
    handle->document->GetCounts(points, triangles);
    if (points == 0)
        return false;
    float box[6];
    handle->document->GetBoundingBox(box);
    Octree* octree = new Octree(duduvur::vector3d(0, 0, 0), Octree::BoxToCube(box));
    // The handle owns the octree from here on. Each failure path below must delete it and also
    // null the pointer, or DestroyHandle would delete it a second time.
    handle->octree = octree;
    // All at once where that gives the octree of adding the points one by one.
    const int all = octree->BuildAll(*handle->document, points, [&] {
        // Posts the whole series of progress steps in one go, in thousandths: 5000 points give 0,
        // 200, 400, 600 and 800.
        if (handle->window)
            for (uint32_t i = 0; i < points; i += 1000)
                platform::PostMessage(handle->window, WM_CLOUD_PROGRESS,
                                      uint64_t(i) * 1000 / points, 0);
    });
    if (all == Octree::kBuildDone)
        return true;
    // A result that is neither done nor failed falls through to the loop below, which fills the
    // same octree record by record.
    if (all == Octree::kBuildFailed) {
        delete octree;
        handle->octree = nullptr;
        return false;
    }
    // Records are read in blocks; each index goes in as Octree::AddPoint would add it.
    constexpr uint32_t kBlock = 4096;
    std::vector<_PointCloud_Point> block(std::min(points, kBlock));
    for (uint32_t first = 0; first < points; first += kBlock) {
        // The last block may be shorter: 10000 points are read as 4096, 4096 and 1808.
        const uint32_t n = std::min(kBlock, points - first);
        // A block that cannot be read does not end the build: its indices go through AddPoint one
        // at a time, which is given the document instead of a ready record.
        const bool read = handle->document->ReadPointRecords(first, n, block.data()) == CloudOk;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t i = first + k;
            const int r = read ? octree->AddRecord(*handle->document, static_cast<int32_t>(i), block[k])
                               : octree->AddPoint(*handle->document, static_cast<int32_t>(i));
            // Results 0 and 2 let the build go on. Anything else gives up the whole octree, so
            // that no partly filled one stays on the handle.
            if (r != 0 && r != 2) {
                delete octree;
                handle->octree = nullptr;
                return false;
            }
            // Progress is in thousandths: point 3000 of 12000 posts 250. The product is taken in
            // 64 bits because i * 1000 no longer fits 32 bits once i passes 4294967.
            if (handle->window && i % 1000 == 0)
                platform::PostMessage(handle->window, WM_CLOUD_PROGRESS,
                                      uint64_t(i) * 1000 / points, 0);
        }
    }
    return true;
}

CLOUD_API bool PointCloud_Save(CloudHandle* handle, bool withOctree, int32_t saveFlag)
{
    // Appended records that still wait must be flushed first; if that fails, nothing is saved.
    if (!Usable(handle) || !handle->document->FlushPoints())
        return false;
    // Asking for the octree when the handle has none passes null, the same as saving without it.
    return handle->document->Save(withOctree ? handle->octree : nullptr, saveFlag) == CloudOk;
}

CLOUD_API bool PointCloud_ExportBitmap(CloudHandle* handle, const wchar_t* fileName,
                                       bool deriveColumns)
{
    if (!Usable(handle) || !fileName || !handle->document->FlushPoints())
        return false;
    const std::wstring name(fileName);
    return handle->document->ExportBitmap(name.c_str(), deriveColumns) == CloudOk;
}

CLOUD_API bool PointCloud_GetPoint(CloudHandle* handle, int32_t index, _PointCloud_Point* out)
{
    if (!Usable(handle) || !out)
        return false;
    return handle->document->GetPoint(index, *out);
}

// With an octree, a point is stored only when the octree takes it as well: should the octree
// fail, the document is put back as it was and nothing is stored (a retry then cannot
// duplicate the record). A record without position has no place in the octree, which is no
// failure: it is stored and its index returned, as the octree build passes over it.
CLOUD_API int32_t PointCloud_SetPoint(CloudHandle* handle, int32_t index,
                                      _PointCloud_Point point)
{
    if (!Usable(handle))
        return -1;
    File& doc = *handle->document;
    Octree* octree = handle->octree;
    if (!octree)
        return doc.SetPoint(index, point);
    // Taken before the first write, because both the append and the replace path go back to this
    // state when the octree fails.
    const File::PointState before = doc.SavePointState();
    // A negative index appends. Only result 1 of AddPoint counts as failure here; with any other
    // result the record stays and its new index is returned.
    if (index < 0) {
        const int32_t added = doc.SetPoint(-1, point);
        if (added < 0)
            return -1;
        if (octree->AddPoint(doc, added) != 1)
            return added;
        // The failed insert may have placed the index before it failed.
        octree->RemovePoint(point, added);
        doc.RestorePointState(before);
        return -1;
    }
    // The old record must be read before it is overwritten: the octree needs it to take the index
    // out of its old place, and takeBack needs it to write it back.
    _PointCloud_Point old;
    if (!doc.GetPoint(index, old))
        return -1;
    if (doc.SetPoint(index, point) != index)
        return -1;
    // When the octree already holds this index for the new record, it needs no change, and
    // removing and adding the index again is skipped.
    if (octree->ContainsPoint(index, point))
        return index;
    // Writes the old record first and restores the state last, so the snapshot has the final word
    // over anything the write changed. It returns -1 so that a failing path can return its result
    // directly.
    auto takeBack = [&] {
        doc.WritePointRecord(static_cast<uint32_t>(index), old);
        doc.RestorePointState(before);
        return -1;
    };
    // A record without position was never placed in the octree: there is nothing to take out.
    duduvur::vector3d where;
    const bool placed = PointPosition(old, where);
    // If the old index cannot be taken out, the new one has not been added yet, so only the
    // document has to be put back.
    if (placed && octree->RemovePoint(old, index) != 0)
        return takeBack();
    if (octree->AddPoint(doc, index) != 1)
        return index;
    // The order matters: first anything the failed insert left under the new record goes out, then
    // the document gets the old record back, and only then can AddPoint, which is given just the
    // index, find the old record there.
    octree->RemovePoint(point, index);
    takeBack();
    if (placed)
        octree->AddPoint(doc, index);  // the old record, written back, goes in again
    return -1;
}

CLOUD_API bool PointCloud_GetPoints(CloudHandle* handle, int32_t first, int32_t count,
                                    _PointCloud_Point* out)
{
    // Negative values are refused before the casts below, which would turn -1 into 4294967295.
    if (!Usable(handle) || first < 0 || count < 0)
        return false;
    return handle->document->GetPoints(static_cast<uint32_t>(first), static_cast<uint32_t>(count), out);
}

// Without an octree the document takes the records as a block; with one, record by record as
// PointCloud_SetPoint does it (the octree follows every record).
CLOUD_API int32_t PointCloud_SetPoints(CloudHandle* handle, int32_t first,
                                       const _PointCloud_Point* points, int32_t count)
{
    // A null array is accepted only together with a count of 0.
    if (!Usable(handle) || count < 0 || (count > 0 && !points))
        return -1;
    File& doc = *handle->document;
    uint32_t size = 0;
    uint32_t triangles = 0;
    doc.GetCounts(size, triangles);
    // The first index may lie right behind the last record but not further: with 100 records, 100
    // passes and 101 gives -1. A negative first means append and skips this test.
    if (first >= 0 && static_cast<uint32_t>(first) > size)
        return -1;
    const uint32_t n = static_cast<uint32_t>(count);
    if (!handle->octree) {
        const uint32_t done = first < 0 ? doc.AppendPoints(points, n)
                                        : doc.ReplacePoints(static_cast<uint32_t>(first), n, points);
        return static_cast<int32_t>(done);
    }
    int32_t done = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Appending stops at the first record that fails, so the stored records are an unbroken
        // run from the start of the array. Replacing goes on past a failure, so there the count
        // alone does not tell which records were taken.
        if (first < 0) {
            if (PointCloud_SetPoint(handle, -1, points[i]) < 0)
                break;
            ++done;
        } else if (uint64_t(first) + i <= uint64_t(INT32_MAX) &&
                   PointCloud_SetPoint(handle, first + static_cast<int32_t>(i), points[i]) >= 0) {
            ++done;
        }
    }
    return done;
}

CLOUD_API int32_t PointCloud_CopyPoints(CloudHandle* target, CloudHandle* source, int32_t first,
                                        int32_t count)
{
    // Both handles must carry the same module address, because the target's document may be given
    // the source's document directly.
    if (!Usable(target) || !Usable(source) || first < 0 || count < 0 ||
        source->module != target->module)
        return -1;
    // Without an octree the target document takes the range itself; with one, each record has to
    // go through PointCloud_SetPoint so that the octree follows.
    if (!target->octree)
        return static_cast<int32_t>(target->document->AppendPointsOf(
            *source->document, static_cast<uint32_t>(first), static_cast<uint32_t>(count)));
    int32_t done = 0;
    _PointCloud_Point point;
    // Counts in 64 bits because first + count can exceed the 32-bit range. Records that cannot be
    // read or stored are left out of the count and do not stop the copy.
    for (int64_t i = first; i < int64_t(first) + count; ++i)
        if (source->document->GetPoint(static_cast<int32_t>(i), point) &&
            PointCloud_SetPoint(target, -1, point) >= 0)
            ++done;
    return done;
}

CLOUD_API bool PointCloud_DeletePoint(CloudHandle* handle, int32_t index)
{
    if (!Usable(handle))
        return false;
    // Read before the deletion, because the octree needs the record's position to take its index
    // out.
    _PointCloud_Point old;
    if (!handle->document->GetPoint(index, old))
        return false;
    if (!handle->document->DeletePoint(index))
        return false;
    // A record without position was never placed in the octree: there is nothing to take out.
    duduvur::vector3d where;
    if (handle->octree && PointPosition(old, where) && handle->octree->RemovePoint(old, index) != 0)
        return false;
    return true;
}

CLOUD_API bool PointCloud_GetPointCoords(const _PointCloud_Point* point, double* x, double* y,
                                         double* z)
{
    // Works on the record alone, without a handle. When it returns false the outputs are left as
    // they were, and each output may be null if it is not wanted.
    if (!point || point->deleted)
        return false;
    duduvur::vector3d p;
    if (!PointPosition(*point, p))
        return false;
    if (x)
        *x = p.x;
    if (y)
        *y = p.y;
    if (z)
        *z = p.z;
    return true;
}

CLOUD_API bool PointCloud_GetPointPolCoords(const _PointCloud_Point* point, double* azimuth,
                                            double* elevation, double* range)
{
    if (!point || point->deleted)
        return false;
    // The values go to locals first, so the caller's variables change only on success and null
    // outputs can be passed over.
    double a;
    double e;
    double r;
    if (!PointPolarPosition(*point, a, e, r))
        return false;
    if (azimuth)
        *azimuth = a;
    if (elevation)
        *elevation = e;
    if (range)
        *range = r;
    return true;
}

CLOUD_API int32_t PointCloud_GetClosest(CloudHandle* handle, double azimuth, double elevation,
                                        double halfAngle)
{
    // The search needs the octree; without one the answer is -1, which is no valid index.
    if (!Usable(handle) || !handle->octree)
        return -1;
    return CloudGetClosest(*handle->document, *handle->octree, azimuth, elevation, halfAngle);
}

CLOUD_API double PointCloud_GetDepth(CloudHandle* handle, double azimuth, double elevation)
{
    // A handle without an octree gives a depth of 0.0 rather than a scan over the points.
    if (!Usable(handle) || !handle->octree)
        return 0.0;
    return CloudGetDepth(*handle->document, *handle->octree, azimuth, elevation);
}

CLOUD_API bool PointCloud_GetTriangle(CloudHandle* handle, int32_t index, TriangleRecord* out)
{
    if (!Usable(handle) || !out)
        return false;
    return handle->document->GetTriangle(index, *out);
}

CLOUD_API int32_t PointCloud_SetTriangle(CloudHandle* handle, int32_t index,
                                         TriangleRecord triangle)
{
    if (!Usable(handle))
        return -1;
    // A negative index appends and returns the document's answer unchanged.
    if (index < 0)
        return handle->document->SetTriangle(-1, triangle);
    // Read only to make sure that the index names an existing triangle; the content is not used.
    TriangleRecord old;
    if (!handle->document->GetTriangle(index, old))
        return -1;
    return handle->document->SetTriangle(index, triangle) == index ? index : -1;
}

CLOUD_API bool PointCloud_DeleteTriangle(CloudHandle* handle, int32_t index)
{
    if (!Usable(handle))
        return false;
    TriangleRecord old;
    if (!handle->document->GetTriangle(index, old))
        return false;
    return handle->document->DeleteTriangle(index);
}

// Returns the item's size in bytes whether or not anything is copied. A caller asks with a null
// buffer or size 0, then calls again with exactly that size; success shows in the returned size
// being equal to the one passed.
CLOUD_API uint32_t PointCloud_GetMeta(CloudHandle* handle, uint32_t type, uint32_t size,
                                      void* out)
{
    if (!Usable(handle))
        return 0;
    uint32_t itemSize = CloudMetaSize(type);
    // The factor lives in the octree, so without one it is reported like a type that has no data.
    if (type == MetaQueryFactor && !handle->octree)
        itemSize = 0;
    // Size 0 has to return here: it would otherwise equal an item size of 0 and reach the query
    // factor case with a null octree.
    if (!out || size == 0 || size != itemSize)
        return itemSize;
    File& doc = *handle->document;
    // Each case fills a local and copies its bytes, so the caller's buffer needs no particular
    // alignment. The size copied must agree with what CloudMetaSize gives for the type.
    switch (type) {
    case MetaCounts: {
        CloudCounts c;
        doc.GetCounts(c.points, c.triangles);
        std::memcpy(out, &c, sizeof c);
        break;
    }
    case MetaBoundingBox: {
        float box[6];
        doc.GetBoundingBox(box);
        std::memcpy(out, box, sizeof box);
        break;
    }
    case MetaCreator: {
        CloudCreator c;
        doc.GetCreator(c);
        std::memcpy(out, &c, sizeof c);
        break;
    }
    case MetaStorage: {
        uint8_t flag = 0;
        doc.GetStorageFlag(flag);
        std::memcpy(out, &flag, 1);
        break;
    }
    case MetaPointTemplate: {
        CloudPointTemplate t;
        doc.GetTemplatePoint(t);
        std::memcpy(out, &t, sizeof t);
        break;
    }
    case MetaResolution: {
        CloudResolution r;
        doc.GetResolution(r.column, r.row);
        std::memcpy(out, &r, sizeof r);
        break;
    }
    case MetaGrid: {
        CloudGrid g;
        doc.GetGrid(g);
        std::memcpy(out, &g, sizeof g);
        break;
    }
    case MetaArea: {
        CloudArea a;
        doc.GetArea(a);
        std::memcpy(out, &a, sizeof a);
        break;
    }
    case MetaQueryFactor: {
        const double f = handle->octree->QueryFactor();
        std::memcpy(out, &f, sizeof f);
        break;
    }
    case MetaTransform: {
        double m[16];
        doc.GetTransform(m);
        std::memcpy(out, m, sizeof m);
        break;
    }
    default:
        break;
    }
    return itemSize;
}

CLOUD_API bool PointCloud_SetMeta(CloudHandle* handle, uint32_t type, const void* data,
                                  uint32_t size)
{
    if (!Usable(handle) || !data)
        return false;
    const uint32_t itemSize = CloudMetaSize(type);
    // The size must match exactly, so no item is set from a part of its bytes. An item size of 0
    // means that the type holds nothing to set.
    if (itemSize == 0 || size != itemSize)
        return false;
    File& doc = *handle->document;
    switch (type) {
    case MetaCreator: {
        CloudCreator c;
        std::memcpy(&c, data, sizeof c);
        doc.SetCreator(c);
        return true;
    }
    case MetaStorage: {
        uint8_t flag;
        std::memcpy(&flag, data, 1);
        doc.SetStorageFlag(flag);
        return true;
    }
    case MetaPointTemplate: {
        _PointCloud_Point p;
        std::memcpy(&p, data, sizeof p);
        doc.SetTemplatePoint(p);
        return true;
    }
    case MetaGrid: {
        CloudGrid g;
        std::memcpy(&g, data, sizeof g);
        doc.SetGrid(g);
        return true;
    }
    case MetaArea: {
        CloudArea a;
        std::memcpy(&a, data, sizeof a);
        doc.SetArea(a);
        return true;
    }
    case MetaQueryFactor: {
        // Unlike the other items, this one belongs to the octree and cannot be set without it.
        if (!handle->octree)
            return false;
        double f;
        std::memcpy(&f, data, sizeof f);
        // A factor of zero, a negative one or NaN fails this test: the present factor stays, and
        // the call still returns true.
        if (f > 0)
            handle->octree->SetQueryFactor(f);
        return true;
    }
    case MetaTransform: {
        double m[16];
        std::memcpy(m, data, sizeof m);
        doc.SetTransform(m);
        return true;
    }
    default:  // counts, bounding box and resolution are read only
        return false;
    }
}
