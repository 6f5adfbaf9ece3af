// Test helper: binds a point cloud format module the way the programs do. Loads
// "CloudFormat_<EXT>.so" by the module naming rule from the program folder, accepts it only
// for interface version major 1 with a nonzero minor, and resolves all 21 PointCloud_*
// functions. On refusal Why() says what was wrong (file, version or the missing name).
#pragma once

#include <string>

#include "Platform/Module.h"
#include "PointCloud/PointCloudInterface.h"

struct CloudFunctions {
    PFN_PointCloud_InterfaceVersion InterfaceVersion = nullptr;
    PFN_PointCloud_Init Init = nullptr;
    PFN_PointCloud_DeInit DeInit = nullptr;
    PFN_PointCloud_IsModified IsModified = nullptr;
    PFN_PointCloud_IsOctree IsOctree = nullptr;
    PFN_PointCloud_BuildOctree BuildOctree = nullptr;
    PFN_PointCloud_Save Save = nullptr;
    PFN_PointCloud_ExportBitmap ExportBitmap = nullptr;
    PFN_PointCloud_GetPoint GetPoint = nullptr;
    PFN_PointCloud_SetPoint SetPoint = nullptr;
    PFN_PointCloud_DeletePoint DeletePoint = nullptr;
    PFN_PointCloud_GetDepth GetDepth = nullptr;
    PFN_PointCloud_GetClosest GetClosest = nullptr;
    PFN_PointCloud_GetPointCoords GetPointCoords = nullptr;
    PFN_PointCloud_GetPointPolCoords GetPointPolCoords = nullptr;
    PFN_PointCloud_GetTriangle GetTriangle = nullptr;
    PFN_PointCloud_SetTriangle SetTriangle = nullptr;
    PFN_PointCloud_DeleteTriangle DeleteTriangle = nullptr;
    PFN_PointCloud_GetMeta GetMeta = nullptr;
    PFN_PointCloud_SetMeta SetMeta = nullptr;
    PFN_PointCloud_FileFormat FileFormat = nullptr;
};

class CloudModuleProbe {
public:
    // extension: the file extension, e.g. L"tpc" (upper-cased by the naming rule).
    bool Load(const std::wstring& extension);
    // Binds the module that created a handle (its first field), as the toolkit does.
    bool LoadFromHandle(const CloudHandle* handle);
    const CloudFunctions& Functions() const { return m_Functions; }
    const std::string& Why() const { return m_Why; }
    platform::Module& Module() { return m_Module; }

private:
    bool Bind();

    platform::Module m_Module;
    CloudFunctions m_Functions;
    std::string m_Why;
};
