#include <algorithm>
#include <cstdio>
#include <string>

#include "PointCloudBinder/PointCloud.h"

namespace {

constexpr uint32_t kProgressPoints = 10000;  // the copy posts its progress every so many points

// The format module of a file name's extension (the text after its last "."), compared
// exactly; null for a name without "." or an unknown extension. PTX and PTB are not offered.
const wchar_t* ModuleOf(const std::wstring& name)
{
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return nullptr;
    const std::wstring extension = name.substr(dot + 1);
    if (extension == L"asc")
        return L"CloudFormat_ASC.dll";
    if (extension == L"ply")
        return L"CloudFormat_PLY.dll";
    if (extension == L"tpc")
        return L"CloudFormat_TPC.dll";
    if (extension == L"pts")
        return L"CloudFormat_PTS.dll";
    return nullptr;
}

void Print(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

bool PointCloudConversion(const wchar_t* source, const wchar_t* target, uint8_t textFlag,
                          platform::WindowHandle window)
{
    if (!source || !target)
        return false;
    const std::wstring sourceName(source);
    const std::wstring targetName(target);
    const wchar_t* sourceModule = ModuleOf(sourceName);
    const wchar_t* targetModule = ModuleOf(targetName);
    if (!sourceModule || !targetModule)
        return false;

    PointCloud in(sourceModule);
    PointCloud out(targetModule);
    if (!in.IsBound() || !out.IsBound())
        return false;

    Print("Read point cloud from input file...\n");
    CloudHandle* from = in.PointCloud_Init(sourceName.c_str(), true, false, 0, window);
    Print("\rFinished reading point cloud from input file\n");
    CloudHandle* to = out.PointCloud_Init(targetName.c_str(), false, false, 0, window);
    if (!from || !to) {
        if (to)
            out.PointCloud_DeInit(to);
        if (from)
            in.PointCloud_DeInit(from);
        return false;
    }

    CloudCounts counts{};
    bool ok = in.PointCloud_GetMeta(from, MetaCounts, sizeof counts, &counts) == sizeof counts;
    Print("Copy points from input file to output file...\n");
    // Both sides in the same module copy a stretch of points at a time (a binary PLY to a
    // binary PLY: without a call or a decoding per point); otherwise point after point.
    const bool sameModule = in.ModulePath() == out.ModulePath() && out.PointCloud_CopyPoints;
    const uint32_t count = std::min<uint32_t>(counts.points, uint32_t(INT32_MAX) + 1u);
    _PointCloud_Point point;
    for (uint32_t i = 0; ok && i < count;) {
        if (window && i % kProgressPoints == 0)
            platform::PostMessage(window, WM_CLOUD_PROGRESS, uint64_t(i) * 1000 / counts.points, 0);
        const uint32_t stretch = std::min(kProgressPoints - i % kProgressPoints, count - i);
        if (sameModule && out.PointCloud_CopyPoints(to, from, int32_t(i), int32_t(stretch)) >= 0) {
            i += stretch;
            continue;
        }
        // Unreadable points are skipped; the target refuses deleted ones.
        for (const uint32_t end = i + stretch; i < end; ++i)
            if (in.PointCloud_GetPoint(from, static_cast<int32_t>(i), &point))
                out.PointCloud_SetPoint(to, -1, point);
    }
    Print("\rFinished copying points from input file to output file\n");

    if (ok && std::wstring(targetModule) == L"CloudFormat_PLY.dll") {
        // The text flag asks for the text form of PLY.
        const uint8_t storage = textFlag ? 0 : 1;
        ok = out.PointCloud_SetMeta(to, MetaStorage, &storage, 1);
    }
    if (ok) {
        Print("Write points to output file...\n");
        ok = out.PointCloud_Save(to, true, 0);
        Print("\rFinished writing points to output file\n");
    }
    // Both handles are closed before their binders release the modules.
    if (!out.PointCloud_DeInit(to))
        ok = false;
    if (!in.PointCloud_DeInit(from))
        ok = false;
    return ok;
}
