// The flat interface of every point cloud format module (CloudFormat_<EXT>.so): the cloud
// handle and the 21 exported PointCloud_* functions (and the block functions at the end), as
// declarations (for the modules) and as function-pointer types (for binders that look them up
// by name).
//
// Contract for callers: a handle is made by PointCloud_Init of one module and used only with
// that module's functions until PointCloud_DeInit of the same module frees it. Every
// function that takes a handle returns its failure value (false, -1, 0 or null) for a null
// handle or a handle without document. No function throws. PointCloud_GetPoint and
// PointCloud_GetTriangle may run on several threads at once on one handle; every other
// function of a handle runs alone (PointCloud_GetPoints may run beside them, as
// PointCloud_GetPoint). Strings are wide (wchar_t); angles are degrees; distances
// millimetres.
#pragma once

#include <cstdint>

#include "PointCloud/PointCloudRecords.h"
#include "Platform/Messages.h"

class File;
class Octree;

// Progress message of the format modules: wParam the per mille done (0 to 1000), lParam 0.
inline constexpr uint32_t WM_CLOUD_PROGRESS = platform::WM_USER + 1;

// The interface version that every module reports, and the one binders accept.
inline constexpr uint32_t kPointCloudInterfaceMajor = 1;
inline constexpr uint32_t kPointCloudInterfaceMinor = 1;

// Made by PointCloud_Init, freed by PointCloud_DeInit of the same module. Callers treat it
// as opaque except for the first field.
struct CloudHandle {
    // An address inside the module that created the handle; a binder loads the same module
    // file again from it (platform::Module::LoadSameAs).
    const void* module;
    // Notify window for progress messages; 0 for none.
    platform::WindowHandle window;
    // The module's document; never null in a handle that PointCloud_Init returned.
    File* document;
    // The spatial index; null when none was built.
    Octree* octree;
};

// Names in the order binders look them up after PointCloud_InterfaceVersion.
inline constexpr const char* kPointCloudFunctionNames[20] = {
    "PointCloud_Init",          "PointCloud_DeInit",          "PointCloud_IsModified",
    "PointCloud_IsOctree",      "PointCloud_BuildOctree",     "PointCloud_Save",
    "PointCloud_ExportBitmap",  "PointCloud_GetPoint",        "PointCloud_SetPoint",
    "PointCloud_DeletePoint",   "PointCloud_GetDepth",        "PointCloud_GetClosest",
    "PointCloud_GetPointCoords", "PointCloud_GetPointPolCoords", "PointCloud_GetTriangle",
    "PointCloud_SetTriangle",   "PointCloud_DeleteTriangle",  "PointCloud_GetMeta",
    "PointCloud_SetMeta",       "PointCloud_FileFormat",
};

using PFN_PointCloud_InterfaceVersion = void (*)(uint32_t* major, uint32_t* minor);
using PFN_PointCloud_FileFormat = void (*)(wchar_t* description, uint32_t* descriptionLength,
                                           wchar_t* extension, uint32_t* extensionLength);
using PFN_PointCloud_Init = CloudHandle* (*)(const wchar_t* fileName, bool openExisting,
                                             bool withOctree, int32_t loadFlag,
                                             platform::WindowHandle window);
using PFN_PointCloud_DeInit = bool (*)(CloudHandle* handle);
using PFN_PointCloud_IsModified = bool (*)(CloudHandle* handle);
using PFN_PointCloud_IsOctree = bool (*)(CloudHandle* handle);
using PFN_PointCloud_BuildOctree = bool (*)(CloudHandle* handle, bool rebuild);
using PFN_PointCloud_Save = bool (*)(CloudHandle* handle, bool withOctree, int32_t saveFlag);
using PFN_PointCloud_ExportBitmap = bool (*)(CloudHandle* handle, const wchar_t* fileName,
                                             bool deriveColumns);
using PFN_PointCloud_GetPoint = bool (*)(CloudHandle* handle, int32_t index,
                                         _PointCloud_Point* out);
using PFN_PointCloud_SetPoint = int32_t (*)(CloudHandle* handle, int32_t index,
                                            _PointCloud_Point point);
using PFN_PointCloud_DeletePoint = bool (*)(CloudHandle* handle, int32_t index);
using PFN_PointCloud_GetPointCoords = bool (*)(const _PointCloud_Point* point, double* x,
                                               double* y, double* z);
using PFN_PointCloud_GetPointPolCoords = bool (*)(const _PointCloud_Point* point,
                                                  double* azimuth, double* elevation,
                                                  double* range);
using PFN_PointCloud_GetClosest = int32_t (*)(CloudHandle* handle, double azimuth,
                                              double elevation, double halfAngle);
using PFN_PointCloud_GetDepth = double (*)(CloudHandle* handle, double azimuth,
                                           double elevation);
using PFN_PointCloud_GetTriangle = bool (*)(CloudHandle* handle, int32_t index,
                                            TriangleRecord* out);
using PFN_PointCloud_SetTriangle = int32_t (*)(CloudHandle* handle, int32_t index,
                                               TriangleRecord triangle);
using PFN_PointCloud_DeleteTriangle = bool (*)(CloudHandle* handle, int32_t index);
using PFN_PointCloud_GetMeta = uint32_t (*)(CloudHandle* handle, uint32_t type, uint32_t size,
                                            void* out);
using PFN_PointCloud_SetMeta = bool (*)(CloudHandle* handle, uint32_t type, const void* data,
                                        uint32_t size);

// Block functions that every module of this build exports beside the 21 (binders look them
// up after binding and do without them when a module lacks them). Each does what a loop over
// the single-record functions would do, without a call per record:
// - PointCloud_GetPoints (handle, first, count, out): records first .. first + count - 1 as
//   PointCloud_GetPoint gives them; false when the range is not in the cloud or a record
//   cannot be read (out is then undefined).
// - PointCloud_SetPoints (handle, first, points, count): first >= 0 replaces records
//   first .. first + count - 1 as PointCloud_SetPoint (handle, first + i, points[i]) would,
//   one after the other, and returns the number replaced (a record that call would refuse,
//   such as a deleted one, stays as it is); first < 0 appends the records in order as
//   PointCloud_SetPoint (handle, -1, ...) would, up to the first one refused, and returns the
//   number appended (their indices follow the old point count). -1 for a null handle, a
//   negative count, null points with a count or a first index beyond the cloud.
// - PointCloud_CopyPoints (target, source, first, count): appends the records
//   first .. first + count - 1 of the source to the target as PointCloud_GetPoint (source)
//   and PointCloud_SetPoint (target, -1) would, record after record (records that cannot be
//   read or are refused are passed over); returns the number appended. The source must be a
//   handle of the same module: -1 (nothing appended) for a handle of another module, a null
//   handle or a negative first index or count. A source whose records are still the bytes of
//   the file it was read from lends them to the target instead of copying them.
inline constexpr const char* kPointCloudBlockFunctionNames[3] = {
    "PointCloud_GetPoints", "PointCloud_SetPoints", "PointCloud_CopyPoints"};

using PFN_PointCloud_GetPoints = bool (*)(CloudHandle* handle, int32_t first, int32_t count,
                                          _PointCloud_Point* out);
using PFN_PointCloud_SetPoints = int32_t (*)(CloudHandle* handle, int32_t first,
                                             const _PointCloud_Point* points, int32_t count);
using PFN_PointCloud_CopyPoints = int32_t (*)(CloudHandle* target, CloudHandle* source,
                                              int32_t first, int32_t count);
