#include "ScanPrep/Export.h"

#include "ScanPrep/Colorize.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Module.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "PointCloudBinder/PointCloud.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

std::wstring Lower(const std::wstring& text)
{
    std::wstring lower;
    for (wchar_t c : text)
        lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
}

// The module file an extension loads: the platform's name rule ("CloudFormat_PLY.so"), or the
// extension as typed where the rule refuses it (a separator, a blank, nothing).
std::wstring ModuleFileOf(const std::wstring& extension)
{
    const std::wstring name = platform::ModuleFileName(L"CloudFormat_%s.dll", extension);
    return name.empty() ? L"CloudFormat_" + extension + L".so" : name;
}

// " (formats: asc, ply, ...)" of the modules beside the program.
std::wstring FormatList()
{
    std::wstring list;
    for (const std::wstring& format : CloudFormats())
        list += (list.empty() ? L"" : L", ") + format;
    return L" (formats: " + (list.empty() ? std::wstring(L"none") : list) + L").";
}

}  // namespace

std::vector<std::wstring> CloudFormats()
{
    std::vector<std::wstring> formats;
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(platform::ProgramFolder(), L"CloudFormat_*.so", entries))
        return formats;
    const size_t prefix = std::wcslen(L"CloudFormat_"), suffix = std::wcslen(L".so");
    for (const platform::FolderEntry& e : entries) {
        if (e.isFolder || e.name.size() <= prefix + suffix)
            continue;
        const std::wstring extension = Lower(e.name.substr(prefix, e.name.size() - prefix - suffix));
        // Only names the module rule gives (letters and digits, upper-cased), and only modules
        // that bind: a format that cannot be written is none.
        if (platform::ModuleFileName(L"CloudFormat_%s.dll", extension) != e.name)
            continue;
        if (PointCloud(L"CloudFormat_%s.dll", extension.c_str()).IsBound())
            formats.push_back(extension);
    }
    std::sort(formats.begin(), formats.end());
    formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
    return formats;
}

std::wstring CloudTargetProblem(const std::wstring& target)
{
    if (target.empty())
        return L"No target filename.";
    // Only a dot of the file name starts the extension, never one of a folder.
    const std::wstring dotted = platform::ExtensionOf(target);
    if (dotted.empty())
        return L"File extension not recognized: " + target + L" has no extension" + FormatList();
    const std::wstring extension = dotted.substr(1);
    const std::wstring module = platform::ModuleFileName(L"CloudFormat_%s.dll", extension);
    if (!module.empty()) {
        const PointCloud binder(L"CloudFormat_%s.dll", extension.c_str());
        if (binder.IsBound())
            return {};
        // There, but not a module this program can use (another version, a damaged file).
        if (platform::FileExists(platform::JoinPath(platform::ProgramFolder(), module)))
            return L"Unable to load " + module + L": " + platform::Utf8ToWide(binder.Why()) + FormatList();
    }
    return L"Unable to load " + ModuleFileOf(extension) + L": there is no point cloud format \"" + extension +
           L"\" beside the program" + FormatList();
}

namespace {

// Appends a column of the matrix; its deleted records are appended and then deleted.
bool AppendColumn(CloudHandle* handle, PointCloud& binder, std::vector<_PointCloud_Point>& column)
{
    CloudCounts counts{};
    if (binder.PointCloud_SetPoints &&
        binder.PointCloud_GetMeta(handle, MetaCounts, sizeof counts, &counts) == sizeof counts) {
        std::vector<uint32_t> deleted;
        for (uint32_t k = 0; k < column.size(); ++k) {
            if (column[k].deleted)
                deleted.push_back(k);
            column[k].deleted = 0;
        }
        if (binder.PointCloud_SetPoints(handle, -1, column.data(), int32_t(column.size())) != int32_t(column.size()))
            return false;
        for (uint32_t k : deleted)
            if (!binder.PointCloud_DeletePoint(handle, int32_t(counts.points + k)))
                return false;
        return true;
    }
    for (_PointCloud_Point& p : column) {
        const bool deleted = p.deleted != 0;
        p.deleted = 0;
        const int32_t index = binder.PointCloud_SetPoint(handle, -1, p);
        if (index < 0 || (deleted && !binder.PointCloud_DeletePoint(handle, index)))
            return false;
    }
    return true;
}

}  // namespace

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
        // A module refuses to append a deleted record: it is appended and then deleted, so
        // that every later point keeps its place in the grid. The column goes in as one block
        // where the module has the block functions.
        if (!AppendColumn(handle, binder, column)) {
            PrintStorageError("Unexpected structural error in PointCloud.");
            return false;
        }
        PostSubStepProgress(static_cast<double>(c) / columns);
    }
    return true;
}

bool ExportPointCloud(const std::wstring& target, const MemBlockDesc& matrix, uint32_t columns, uint32_t rows,
                      TARVENPanoramaProject* project, ExposureSelection exposure, RasterImage* rendered)
{
    PrintMessage("Exporting Pointcloud");
    BeginSubSteps(project ? 14 : 2, 1);
    const std::wstring problem = CloudTargetProblem(target);
    if (!problem.empty()) {
        PrintError(problem);
        return false;
    }
    const std::wstring extension = platform::ExtensionOf(target).substr(1);
    PointCloud binder(L"CloudFormat_%s.dll", extension.c_str());
    if (!binder.IsBound()) {
        PrintError(L"Unable to load " + ModuleFileOf(extension) + L" (" + platform::Utf8ToWide(binder.Why()) + L").");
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
        ColorizeCloud(handle, *project, binder, exposure, rendered);
    NextSubStep();
    PrintMessage(L"Writing out " + target + L" to Disk");
    errno = 0;
    if (!binder.PointCloud_Save(handle, true, 0)) {
        const int error = errno;
        PrintFileError("Unable to write file.", target, DescribeWriteFailure(target, error));
        binder.PointCloud_DeInit(handle);
        return false;
    }
    PrintMessage("Done");
    FinishSubStep();
    binder.PointCloud_DeInit(handle);
    return true;
}
