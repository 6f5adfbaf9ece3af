#include "ScanPrep/Export.h"

#include "ScanPrep/Colorize.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Module.h"
#include "PointCloudBinder/PointCloud.h"

#include <cwctype>
#include <vector>

namespace {

// The formats that have a module.
bool KnownFormat(const std::wstring& extension)
{
    std::wstring lower;
    for (wchar_t c : extension)
        lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    for (const wchar_t* known : {L"asc", L"ply", L"pts", L"ptx", L"ptb", L"tpc"})
        if (lower == known)
            return true;
    return false;
}

}  // namespace

std::wstring CloudModuleName(const std::wstring& target)
{
    const size_t dot = target.rfind(L'.');
    if (dot == std::wstring::npos)
        return {};
    return L"CloudFormat_" + target.substr(dot + 1) + L".dll";
}

bool FillCloudFromMatrix(CloudHandle* handle, PointCloud& binder, const MemBlockDesc& matrix, uint32_t columns,
                         uint32_t rows)
{
    CloudPointTemplate layout{};
    layout.point = AbsentMatrixRecord();
    for (int k : {CompAzimuth, CompElevation, CompRange, CompIntensity})
        SetPointComponentFloat(layout.point.component[k], 0.0f);
    layout.valid = 1;
    if (!binder.PointCloud_SetMeta(handle, MetaPointTemplate, &layout, sizeof layout)) {
        PrintError("Unable to set point properties");
        return false;
    }
    const CloudGrid grid{columns, rows, 1, 0};
    if (!binder.PointCloud_SetMeta(handle, MetaGrid, &grid, sizeof grid)) {
        PrintError("Unable to set grid size");
        return false;
    }
    const CloudArea area{360.0, 0.0, -90.0, 90.0, 1};
    if (!binder.PointCloud_SetMeta(handle, MetaArea, &area, sizeof area)) {
        PrintError("Unable to set scan area");
        return false;
    }
    const uint8_t binary = 1;
    if (!binder.PointCloud_SetMeta(handle, MetaStorage, &binary, 1)) {
        PrintError("Unable to set scan area");
        return false;
    }
    std::vector<_PointCloud_Point> column(rows);
    // The module's point store may be swapped to the temporary folder: a failed append says
    // so when that is why.
    MemBlockClearFailure();
    for (uint32_t c = 0; c < columns; ++c) {
        if (!matrix.Read(column.data(), static_cast<int64_t>(c) * rows * PointRecordSize, rows * PointRecordSize)) {
            PrintError("Unexpected structural error in PointCloud.");
            return false;
        }
        for (_PointCloud_Point& p : column) {
            // A module refuses to append a deleted record: it is appended and then deleted,
            // so that every later point keeps its place in the grid.
            const bool deleted = p.deleted != 0;
            p.deleted = 0;
            const int32_t index = binder.PointCloud_SetPoint(handle, -1, p);
            if (index < 0 || (deleted && !binder.PointCloud_DeletePoint(handle, index))) {
                PrintStorageError("Unexpected structural error in PointCloud.");
                return false;
            }
        }
        PostSubStepProgress(static_cast<double>(c) / columns);
    }
    return true;
}

bool ExportPointCloud(const std::wstring& target, const MemBlockDesc& matrix, uint32_t columns, uint32_t rows,
                      TARVENPanoramaProject* project, ExposureSelection exposure)
{
    PrintMessage("Exporting Pointcloud");
    BeginSubSteps(project ? 14 : 2, 1);
    if (target.empty()) {
        PrintError("No target filename.");
        return false;
    }
    const std::wstring moduleName = CloudModuleName(target);
    if (moduleName.empty()) {
        PrintError("File extension not recognized.");
        return false;
    }
    const std::wstring extension = target.substr(target.rfind(L'.') + 1);
    if (!KnownFormat(extension)) {
        PrintError(L"Unable to load " + moduleName);
        return false;
    }
    PointCloud binder(L"CloudFormat_%s.dll", extension.c_str());
    if (!binder.IsBound()) {
        PrintError(L"Unable to load " + moduleName);
        return false;
    }
    CloudHandle* handle = binder.PointCloud_Init(target.c_str(), false, false, 0, 0);
    if (!handle) {
        PrintError("Unable to create target file.");
        return false;
    }
    // The handle is closed on every path before the binder lets the module go.
    if (!FillCloudFromMatrix(handle, binder, matrix, columns, rows)) {
        binder.PointCloud_DeInit(handle);
        return false;
    }
    FinishSubStep();
    // A cloud that was not coloured is saved without colour.
    if (project)
        ColorizeCloud(handle, *project, binder, exposure);
    NextSubStep();
    PrintMessage(L"Writing out " + target + L" to Disk");
    if (!binder.PointCloud_Save(handle, true, 0)) {
        PrintError("Unable to write file.");
        binder.PointCloud_DeInit(handle);
        return false;
    }
    PrintMessage("Done");
    FinishSubStep();
    binder.PointCloud_DeInit(handle);
    return true;
}
