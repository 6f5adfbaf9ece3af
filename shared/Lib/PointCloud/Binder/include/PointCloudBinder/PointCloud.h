// The binder of point cloud format modules: one object attaches one module
// ("CloudFormat_<EXT>.so" from the program's folder) for the length of an operation, checks
// its interface version, looks up its 21 PointCloud_* functions and releases the module when
// it goes. Used by the scan pre-processor when it writes clouds and by the toolkit.
//
// Contract: test IsBound() (the bound marker) before calling anything through the binder;
// an unbound binder has all entries null and Why() says what was wrong (module file missing,
// not loadable, wrong interface version, or the first function missing). The binder never
// calls PointCloud_DeInit itself: handles opened through it must be closed by their user
// before the binder is destroyed. Not copyable; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Messages.h"
#include "Platform/Module.h"
#include "PointCloud/PointCloudInterface.h"
#include "PointCloudBinder/PointCloudBinderExport.h"

class POINTCLOUDBINDER_EXPORT PointCloud {
public:
    // Loads the module of a plain name ("CloudFormat_PLY.dll" maps to CloudFormat_PLY.so) and
    // binds it.
    explicit PointCloud(const wchar_t* moduleName);
    // Loads the module of a name pattern filled with a part: ("CloudFormat_%s.dll", L"ply")
    // gives CloudFormat_PLY.so (the part is upper-cased and must be letters and digits).
    PointCloud(const wchar_t* pattern, const wchar_t* part);
    // Binds the module that created a handle (its first field), loading the same module file
    // again so that the binder and the handle share one module. A null handle or a handle
    // whose module field is null leaves the binder unbound.
    explicit PointCloud(const CloudHandle* handle);
    PointCloud(const PointCloud&) = delete;
    PointCloud& operator=(const PointCloud&) = delete;
    // Releases the module.
    virtual ~PointCloud();

    // Takes over a loaded module: clears the 21 entries, checks PointCloud_InterfaceVersion
    // (major 1, minor at least 1), then looks up the other twenty functions in table order,
    // stopping at the first one missing. True when all were found; only then is the bound
    // marker set and the block functions looked up. False for a module that is not loaded.
    bool BindModule(platform::Module module);

    bool IsBound() const { return m_Bound != nullptr; }
    // Why the binder is unbound ("" when bound).
    const std::string& Why() const { return m_Why; }
    // The file of the loaded module ("" when none).
    const std::wstring& ModulePath() const { return m_Module.Path(); }

    // The module's entry points, in lookup order; all null while unbound.
    PFN_PointCloud_Init PointCloud_Init = nullptr;
    PFN_PointCloud_DeInit PointCloud_DeInit = nullptr;
    PFN_PointCloud_IsModified PointCloud_IsModified = nullptr;
    PFN_PointCloud_IsOctree PointCloud_IsOctree = nullptr;
    PFN_PointCloud_BuildOctree PointCloud_BuildOctree = nullptr;
    PFN_PointCloud_Save PointCloud_Save = nullptr;
    PFN_PointCloud_ExportBitmap PointCloud_ExportBitmap = nullptr;
    PFN_PointCloud_GetPoint PointCloud_GetPoint = nullptr;
    PFN_PointCloud_SetPoint PointCloud_SetPoint = nullptr;
    PFN_PointCloud_DeletePoint PointCloud_DeletePoint = nullptr;
    PFN_PointCloud_GetDepth PointCloud_GetDepth = nullptr;
    PFN_PointCloud_GetClosest PointCloud_GetClosest = nullptr;
    PFN_PointCloud_GetPointCoords PointCloud_GetPointCoords = nullptr;
    PFN_PointCloud_GetPointPolCoords PointCloud_GetPointPolCoords = nullptr;
    PFN_PointCloud_GetTriangle PointCloud_GetTriangle = nullptr;
    PFN_PointCloud_SetTriangle PointCloud_SetTriangle = nullptr;
    PFN_PointCloud_DeleteTriangle PointCloud_DeleteTriangle = nullptr;
    PFN_PointCloud_GetMeta PointCloud_GetMeta = nullptr;
    PFN_PointCloud_SetMeta PointCloud_SetMeta = nullptr;
    PFN_PointCloud_FileFormat PointCloud_FileFormat = nullptr;
    PFN_PointCloud_InterfaceVersion PointCloud_InterfaceVersion = nullptr;
    // The block functions (kPointCloudBlockFunctionNames), looked up once the module is bound;
    // null when the module has none (the binder is bound all the same): callers then go record
    // by record through the functions above.
    PFN_PointCloud_GetPoints PointCloud_GetPoints = nullptr;
    PFN_PointCloud_SetPoints PointCloud_SetPoints = nullptr;
    PFN_PointCloud_CopyPoints PointCloud_CopyPoints = nullptr;

private:
    void Clear();

    platform::Module m_Module;
    // The bound marker: a copy of the PointCloud_Init entry, set only when binding succeeded.
    PFN_PointCloud_Init m_Bound = nullptr;
    std::string m_Why;
};

// Converts a point cloud file into another format through the format modules, by the file
// extensions "asc", "ply", "tpc" and "pts" (compared exactly, case-sensitive). Every
// readable, non-deleted point is carried over unchanged; no meta item is copied. textFlag
// nonzero asks for the text form of PLY (binary otherwise); the other formats ignore it.
// With a notify window, WM_CLOUD_PROGRESS goes out every 10000 points of the copy (per mille,
// not throttled). Prints its steps to standard output. True only when every step succeeded.
POINTCLOUDBINDER_EXPORT bool PointCloudConversion(const wchar_t* source, const wchar_t* target,
                                                  uint8_t textFlag,
                                                  platform::WindowHandle window);
