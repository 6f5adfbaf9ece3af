// The flat interface of the point cloud toolkit module CloudTools.so: its parameter blocks,
// result records, window messages and the 16 exported CloudTools_* functions (declarations
// for the module, function-pointer types and names for binders that look them up by name).
//
// Contract for callers: a context made by CloudTools_Init is driven by one thread and ended by
// CloudTools_DeInit. Every function that takes a context (or a handle or name it needs)
// returns false, 0 or nothing for a null one. No function throws. Strings are wide (wchar_t);
// angles are degrees. Clouds stay in the format modules: the toolkit reaches them through
// their CloudHandle and binds the module that made the handle. Progress and completion go
// as window messages to the context's notify window (0: none).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Messages.h"
#include "PointCloud/PointCloudInterface.h"

class MemBlockDesc;
class RasterImage;
namespace platform {
class Event;
}

// Opaque to callers.
struct CloudToolsContext;

inline constexpr uint32_t kCloudToolsInterfaceMajor = 1;
inline constexpr uint32_t kCloudToolsInterfaceMinor = 1;
// CloudTools_InterfaceCharset: strings are wide characters.
inline constexpr uint32_t kCloudToolsWideCharset = 1;

// Completion messages (WM_CLOUD_PROGRESS, per mille, comes from PointCloudInterface.h).
inline constexpr uint32_t WM_RESAMPLING_DONE = platform::WM_APP + 300;  // 0, 0
inline constexpr uint32_t WM_MESHING_DONE = platform::WM_APP + 301;     // triangle count, MemBlockDesc*
inline constexpr uint32_t WM_REBUILDING_DONE = platform::WM_APP + 302;  // success flag, RebuildingFailure

// Why a rebuilding failed: the lParam of WM_REBUILDING_DONE whose success flag is 0 (0 with
// success).
enum RebuildingFailure : int32_t {
    RebuildingSucceeded = 0,
    RebuildingStopped = 1,           // aborted before its end
    RebuildingSourceUnreadable = 2,  // a recording does not open or is no raw recording (record size 0, a
                                     // record beyond the limit or the file, fewer than 2 gear records)
    RebuildingNoHeadMotion = 3,      // the gear positions describe no steady head turn
    RebuildingNoProfile = 4,         // no laser profile could be used (none parses, none lies within the
                                     // gear data)
    RebuildingNoPointInRange = 5,    // profiles, but not one point with a distance and an echo in range
    RebuildingProfilesDiffer = 6,    // a later source's profiles hold more points than the grid's rows
    RebuildingNotWritten = 7,        // the target refused a point or its meta data, or was not saved
    RebuildingTimesStepBack = 8,     // most laser profiles start before the end of the one before
};

// The cause in words, for a caller's message.
inline const char* RebuildingFailureText(int64_t cause)
{
    switch (cause) {
    case RebuildingSucceeded: return "no failure";
    case RebuildingStopped: return "the rebuilding was stopped";
    case RebuildingSourceUnreadable: return "a recording cannot be opened or is no raw recording";
    case RebuildingNoHeadMotion: return "the gear recording describes no steady head turn";
    case RebuildingNoProfile: return "no laser profile of the recordings could be used";
    case RebuildingNoPointInRange: return "the laser recordings hold no point in range";
    case RebuildingProfilesDiffer: return "the recordings' profiles hold more points than the first recording's";
    case RebuildingNotWritten: return "the point cloud could not be written";
    case RebuildingTimesStepBack: return "most laser profiles start before the end of the profile before";
    default: return "unknown failure";
    }
}

// Layer bits of a resampling (bit j selects layer j; the coverage layer is always made).
enum ResamplingLayer : uint8_t {
    LayerCoverage = 0x01,   // sum of the kernel weights
    LayerRange = 0x02,
    LayerIntensity = 0x04,
    LayerRed = 0x08,
    LayerGreen = 0x10,
    LayerBlue = 0x20,
};
inline constexpr int kResamplingLayers = 6;

#pragma pack(push, 1)

// One resampling request, passed by value. Pointers take their native width.
struct ResamplingParameters {
    CloudHandle* source;         // the cloud to resample (required)
    CloudHandle* gridCloud;      // an empty cloud that receives one point per cell; null for none
    platform::Event* doneEvent;  // set when the run ends; null for none
    uint32_t width;              // columns of the layer images
    uint32_t height;             // rows
    double azimuthBegin;         // column 0
    double azimuthEnd;
    double elevationBegin;       // one row below the bottom row
    double elevationEnd;         // row 0
    uint8_t layerMask;           // ResamplingLayer bits; bit 0 is always added
    uint8_t smallKernel;         // 1 forces the kernel size 3
};

// One triangle of a mesh: three point indices (column x rows + row).
struct MeshTriangle {
    uint32_t index[3];
};

// A rebuilding request, passed by value.
struct RebuildingParameters {
    uint8_t targetKind;  // 1: target.fileName, 2: target.handle
    union {
        const wchar_t* fileName;  // "asc", "ply" or "tpc" file
        CloudHandle* handle;
    } target;
    uint8_t openMode;    // 1: create a new file, 2: open an existing one
    uint8_t sourceKind;  // 1: file names of raw recordings, 2: memory blocks of records
    union {
        const wchar_t* const* fileNames;
        MemBlockDesc* const* blocks;
    } laser, gear;       // sourceCount entries each (gear not read without gear data)
    uint32_t sourceCount;
    uint32_t laserRecordSize;  // source kind 2
    uint32_t gearRecordSize;   // source kind 2; 0 without gear data
    uint16_t echoLow;          // echo mapped to intensity 0; 0 means 70
    uint16_t echoHigh;         // echo mapped to intensity 1; 0 means 700
    double position[3];        // scanner position in the head, mm
    double zeroView[3];
    double zeroUp[3];
    uint8_t noGear;            // nonzero: rebuild without gear data
    uint16_t profilesPerTurn;  // without gear data
    double angleLimit;         // degrees, without gear data; above 360 counts as 360
    uint8_t unused[2];
};

#pragma pack(pop)

static_assert(sizeof(ResamplingParameters) == 66);
static_assert(offsetof(ResamplingParameters, width) == 24);
static_assert(offsetof(ResamplingParameters, azimuthBegin) == 32);
static_assert(offsetof(ResamplingParameters, layerMask) == 64);
static_assert(sizeof(MeshTriangle) == 12);
static_assert(sizeof(RebuildingParameters) == 128);
static_assert(offsetof(RebuildingParameters, echoLow) == 39);
static_assert(offsetof(RebuildingParameters, noGear) == 115);
static_assert(offsetof(RebuildingParameters, angleLimit) == 118);

// Sizes of the two result blocks of CloudTools_GetRebuildingParameters: the grid (a CloudGrid
// in the first 10 bytes, the rest zero) and the area (a CloudArea).
inline constexpr size_t kRebuildGridBlockSize = 16;
inline constexpr size_t kRebuildAreaBlockSize = sizeof(CloudArea);

using PFN_CloudTools_Init = CloudToolsContext* (*)(platform::WindowHandle window);
using PFN_CloudTools_DeInit = bool (*)(CloudToolsContext* context);
using PFN_CloudTools_InterfaceVersion = void (*)(uint32_t* major, uint32_t* minor);
using PFN_CloudTools_InterfaceCharset = uint32_t (*)();
using PFN_CloudTools_Resampling = bool (*)(CloudToolsContext* context, ResamplingParameters parameters);
using PFN_CloudTools_AbortResampling = void (*)(CloudToolsContext* context);
using PFN_CloudTools_Density = double (*)(CloudToolsContext* context, CloudHandle* handle);
using PFN_CloudTools_SaveResampledImage = bool (*)(CloudToolsContext* context, uint8_t request,
                                                   const wchar_t* fileName);
using PFN_CloudTools_GetRasterImage = bool (*)(CloudToolsContext* context, uint8_t request, RasterImage* image);
using PFN_CloudTools_PointCloudConversion = bool (*)(CloudToolsContext* context, const wchar_t* source,
                                                     const wchar_t* target, uint8_t textFlag);
// The result belongs to the caller, who deletes it (MemBlockDesc has a virtual destructor).
using PFN_CloudTools_Meshing = MemBlockDesc* (*)(CloudToolsContext* context, CloudHandle* handle, uint8_t wrap);
using PFN_CloudTools_MeshingFromFile = bool (*)(CloudToolsContext* context, const wchar_t* fileName, uint8_t wrap);
using PFN_CloudTools_AbortMeshing = void (*)(CloudToolsContext* context);
using PFN_CloudTools_Rebuilding = bool (*)(CloudToolsContext* context, RebuildingParameters parameters);
using PFN_CloudTools_AbortRebuilding = void (*)(CloudToolsContext* context);
using PFN_CloudTools_GetRebuildingParameters = void (*)(CloudToolsContext* context, void* grid16, void* area33);

// The names, in the order a binder looks them up after the version and the character set.
inline constexpr const char* kCloudToolsFunctionNames[14] = {
    "CloudTools_Init",          "CloudTools_DeInit",
    "CloudTools_Resampling",    "CloudTools_AbortResampling",
    "CloudTools_Density",       "CloudTools_SaveResampledImage",
    "CloudTools_GetRasterImage", "CloudTools_PointCloudConversion",
    "CloudTools_Meshing",       "CloudTools_MeshingFromFile",
    "CloudTools_AbortMeshing",  "CloudTools_Rebuilding",
    "CloudTools_AbortRebuilding", "CloudTools_GetRebuildingParameters",
};

#define CLOUDTOOLS_API extern "C" __attribute__((visibility("default")))

CLOUDTOOLS_API CloudToolsContext* CloudTools_Init(platform::WindowHandle window);
CLOUDTOOLS_API bool CloudTools_DeInit(CloudToolsContext* context);
CLOUDTOOLS_API void CloudTools_InterfaceVersion(uint32_t* major, uint32_t* minor);
CLOUDTOOLS_API uint32_t CloudTools_InterfaceCharset();
CLOUDTOOLS_API bool CloudTools_Resampling(CloudToolsContext* context, ResamplingParameters parameters);
CLOUDTOOLS_API void CloudTools_AbortResampling(CloudToolsContext* context);
CLOUDTOOLS_API double CloudTools_Density(CloudToolsContext* context, CloudHandle* handle);
CLOUDTOOLS_API bool CloudTools_SaveResampledImage(CloudToolsContext* context, uint8_t request,
                                                  const wchar_t* fileName);
CLOUDTOOLS_API bool CloudTools_GetRasterImage(CloudToolsContext* context, uint8_t request, RasterImage* image);
CLOUDTOOLS_API bool CloudTools_PointCloudConversion(CloudToolsContext* context, const wchar_t* source,
                                                    const wchar_t* target, uint8_t textFlag);
CLOUDTOOLS_API MemBlockDesc* CloudTools_Meshing(CloudToolsContext* context, CloudHandle* handle, uint8_t wrap);
CLOUDTOOLS_API bool CloudTools_MeshingFromFile(CloudToolsContext* context, const wchar_t* fileName, uint8_t wrap);
CLOUDTOOLS_API void CloudTools_AbortMeshing(CloudToolsContext* context);
CLOUDTOOLS_API bool CloudTools_Rebuilding(CloudToolsContext* context, RebuildingParameters parameters);
CLOUDTOOLS_API void CloudTools_AbortRebuilding(CloudToolsContext* context);
CLOUDTOOLS_API void CloudTools_GetRebuildingParameters(CloudToolsContext* context, void* grid16, void* area33);
