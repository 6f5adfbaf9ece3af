#include "ScanPrep/Panorama.h"

#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/RegularFile.h"
#include "Platform/Text.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Stitcher.h"
#include "TARVENPanoramaProject/Tiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t ReadChunk = 1048576;
constexpr uint64_t TiledAbove = 536870912;  // 2^29 pixels
constexpr uint32_t TileSide = 16384;

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};

// Every image of every bracket of every tile, each tile and bracket under its item lock:
// visit(image, index of the image in its bracket). Counts the brackets and the images.
template <class Visit>
void ForEachImage(TARVENPanoramaProject& project, Visit&& visit, uint32_t* brackets = nullptr,
                  uint32_t* images = nullptr)
{
    const uint32_t tileCount = project.GetItemCnt();
    for (uint32_t i = 0; i < tileCount; ++i) {
        auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i, true));
        if (!tile)
            continue;
        CMemoryItem_Unlock unlockTile(tile);
        const uint32_t bracketCount = tile->brackets.GetItemCnt();
        for (uint32_t b = 0; b < bracketCount; ++b) {
            auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(b, true));
            if (!bracket)
                continue;
            CMemoryItem_Unlock unlockBracket(bracket);
            if (brackets)
                ++*brackets;
            for (uint32_t j = 0; j < bracket->GetImageCnt(); ++j) {
                TARVENPanoramaImage* image = bracket->images ? bracket->images[j] : nullptr;
                if (!image)
                    continue;
                if (images)
                    ++*images;
                visit(image, j);
            }
        }
    }
}

// A folder for comparing: separators '/', no trailing separator (the root stays "/").
std::wstring FolderKey(const std::wstring& folder)
{
    std::wstring key = platform::NormalizeSeparators(folder);
    while (key.size() > 1 && key.back() == L'/')
        key.pop_back();
    return key;
}

bool SameFolder(const std::wstring& a, const std::wstring& b)
{
    return platform::CompareNoCase(FolderKey(a), FolderKey(b)) == 0;
}

std::wstring Thirds(int32_t value)
{
    const int64_t v = value;
    return platform::Utf8ToWide(std::to_string(v / 3) + " " + std::to_string((v < 0 ? -v : v) % 3) + "/3");
}

// Ends the rendering's images: only what one window needs stays decoded.
void UnloadAllImages(TARVENPanoramaProject& project)
{
    ForEachImage(project, [](TARVENPanoramaImage* image, uint32_t) { image->UnloadImage(); });
}

}  // namespace

void ForEachPanoramaImage(TARVENPanoramaProject& project,
                          const std::function<void(TARVENPanoramaImage* image, uint32_t index)>& visit)
{
    ForEachImage(project, visit);
}

std::wstring ProjectFolder(const std::wstring& projectFile)
{
    size_t cut = projectFile.size();
    while (cut > 0 && !platform::IsPathSeparator(projectFile[cut - 1]))
        --cut;
    std::wstring folder = cut == 0 ? L"." : projectFile.substr(0, cut);
    std::error_code error;
    std::filesystem::path absolute =
        std::filesystem::absolute(std::filesystem::path(platform::PathToUtf8(folder)), error);
    if (!error)
        folder = platform::PathFromUtf8(absolute.lexically_normal().string());
    return FolderKey(folder);
}

std::wstring RelocatedImageName(const std::wstring& name, const std::wstring& storedFolder,
                                const std::wstring& newFolder)
{
    if (name.empty())
        return {};
    size_t cut = name.size();
    while (cut > 0 && !platform::IsPathSeparator(name[cut - 1]))
        --cut;
    if (cut == 0)
        return FolderKey(newFolder) + L"/" + name;
    if (!SameFolder(name.substr(0, cut - 1), storedFolder))
        return {};
    return FolderKey(newFolder) + L"/" + name.substr(cut);
}

bool LoadPanoramaProject(const std::wstring& path, TARVENPanoramaProject& project)
{
    BeginSubSteps(4, 1);
    if (path.empty()) {
        PrintError("No panorama project source file.");
        return false;
    }
    PrintMessage(L"Reading (" + path + L")");
    // A regular file only, opened without blocking: a named pipe would wait for a writer.
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(platform::OpenRegularFile(path));
    if (!file) {
        PrintFileError("Can't open file for reading.", path, platform::DescribeOpenError(errno));
        return false;
    }
    MemBlockDesc block;
    {
        std::vector<uint8_t> chunk;
        try {
            chunk.resize(ReadChunk);
        } catch (const std::bad_alloc&) {
            PrintError("Insufficient Memory");
            return false;
        }
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
            if (!block.Add(chunk.data(), static_cast<uint32_t>(n))) {
                PrintError("Insufficient Memory");
                return false;
            }
        }
    }
    FinishSubStep();
    NextSubStep();

    if (!project.Load(&block)) {
        PrintError("Corrupted file");
        return false;
    }
    FinishSubStep();
    NextSubStep();

    const std::wstring folder = ProjectFolder(path);
    const wchar_t* stored = project.project_path.Get();
    const std::wstring storedFolder = stored ? stored : L"";
    const bool relocate = stored && *stored && !SameFolder(storedFolder, folder);
    if (relocate)
        PrintMessage(L"Path changed " + storedFolder + L" -> " + folder);
    FinishSubStep();
    NextSubStep();

    uint32_t brackets = 0, images = 0;
    ForEachImage(
        project,
        [&](TARVENPanoramaImage* image, uint32_t) {
            if (!relocate)
                return;
            const wchar_t* current = image->GetFilename();
            if (!current)
                return;
            const std::wstring name = current;
            const std::wstring moved = RelocatedImageName(name, storedFolder, folder);
            if (moved.empty())
                return;
            PrintMessage(name + L" -> " + moved);
            image->SetFilename(moved.c_str());
        },
        &brackets, &images);
    if (relocate)
        project.project_path.Set(folder.c_str());

    PrintMessageF("Captured at: %02d/%02d/%04d", project.capture_time.month, project.capture_time.day,
                  project.capture_time.year);
    PrintMessageF("Tiles: %d", static_cast<int>(brackets));
    PrintMessageF("Images: %d", static_cast<int>(images));
    if (!project.hdri.enabled) {
        PrintMessage("No HDR");
    } else {
        const int64_t n = project.hdri.count, stops = n * project.hdri.step;
        if (stops % 3 == 0)
            PrintMessageF("HDR (%d brackets, %d f-stops)", static_cast<int>(n), static_cast<int>(stops / 3));
        else
            PrintMessageF("HDR (%d brackets, %d %d/3 f-stops)", static_cast<int>(n), static_cast<int>(stops / 3),
                          static_cast<int>(stops % 3));
    }
    FinishSubStep();
    PrintMessage("Done");
    return true;
}

uint32_t SelectExposure(TARVENPanoramaProject& project, ExposureSelection request)
{
    struct Entry {
        int32_t value;
        uint32_t index;
    };
    std::vector<Entry> list;  // the last value found first
    ForEachImage(project, [&](TARVENPanoramaImage* image, uint32_t index) {
        const int32_t value = image->ev;
        bool listed = false;
        for (const Entry& e : list)
            listed = listed || e.value == value;
        if (!listed)
            list.insert(list.begin(), Entry{value, index});
        image->UnloadImage();
    });
    if (list.empty()) {
        PrintMessage("No image present.");
        return 0;
    }

    PrintMessage("Available EVs:");
    const bool markRequest = request == ExposureHDR || request == ExposureLDR;
    const auto numeric = [](int32_t v) { return v != ExposureHDR && v != ExposureLDR; };
    // How far an entry is from the request; a mark held as the choice counts as farthest.
    const auto distance = [&](int32_t v) -> int64_t {
        if (!numeric(v))
            return INT64_MAX;
        const int64_t d = markRequest ? int64_t(v) : int64_t(v) - int64_t(request);
        return d < 0 ? -d : d;
    };
    Entry choice = list.front();
    for (const Entry& e : list) {
        if (e.value == ExposureLDR) {
            PrintMessage("LDR");
            if (request == ExposureLDR) {
                choice = e;
                break;
            }
        } else if (e.value == ExposureHDR) {
            PrintMessage("HDR");
            if (request == ExposureHDR) {
                choice = e;
                break;
            }
        } else {
            PrintMessage(Thirds(e.value));
            if (distance(e.value) < distance(choice.value))
                choice = e;
        }
    }
    if (choice.value == ExposureLDR)
        PrintMessage("Using LDR");
    else if (choice.value == ExposureHDR)
        PrintMessage("Using HDR");
    else
        PrintMessage(L"Using: " + Thirds(choice.value));
    return choice.index;
}

std::vector<PanoramaTile> PlanPanoramaTiles(uint32_t width, uint32_t height, const std::wstring& target)
{
    std::vector<PanoramaTile> tiles;
    if (width == 0 || height == 0)
        return tiles;
    std::wstring extension = platform::ExtensionOf(target);
    std::wstring base = target.substr(0, target.size() - extension.size());
    extension = extension.empty() ? L"tif" : extension.substr(1);
    const bool tiled = uint64_t(width) * height > TiledAbove;
    const uint32_t tileWidth = tiled ? TileSide : width, tileHeight = tiled ? TileSide : height;
    const uint32_t across = (width + tileWidth - 1) / tileWidth, down = (height + tileHeight - 1) / tileHeight;
    for (uint32_t row = 0; row < down; ++row)
        for (uint32_t column = 0; column < across; ++column) {
            PanoramaTile t;
            t.x = column * tileWidth;
            t.y = row * tileHeight;
            t.width = std::min(tileWidth, width - t.x);
            t.height = std::min(tileHeight, height - t.y);
            t.column = column;
            t.row = row;
            t.format = extension;
            t.file = tiled ? base + L"_" + std::to_wstring(column) + L"x" + std::to_wstring(row) + L"." + extension
                           : base + L"." + extension;
            tiles.push_back(t);
        }
    return tiles;
}

bool RenderPanorama(const std::wstring& target, TARVENPanoramaProject& project, ExposureSelection request)
{
    uint32_t width = 0, height = 0;
    if (!project.GetDimension(width, height) || uint64_t(width) * height == 0) {
        PrintError("Panorama Project corrupted.");
        return false;
    }
    const std::vector<PanoramaTile> tiles = PlanPanoramaTiles(width, height, target);
    const uint32_t across = tiles.back().column + 1, down = tiles.back().row + 1;
    if (tiles.size() > 1)
        PrintMessageF("Panorama too large for single file. Tiling in %ux%u blocks.", across, down);
    BeginSubSteps(static_cast<uint32_t>(tiles.size()), 0);

    TARVENPanoramaStitcher stitcher;
    stitcher.project = &project;
    const uint32_t imageIndex = SelectExposure(project, request);
    bool ok = true;
    for (const PanoramaTile& t : tiles) {
        NextSubStep();
        PrintMessageF("Rendering Tile %ux%u/%ux%u...", t.column + 1, t.row + 1, across, down);
        UnloadAllImages(project);
        auto* image = static_cast<RasterImage*>(stitcher.RenderImage(
            width, height, TARVENPanoramaStitcher::kAreaSampling, imageIndex, t.x, t.y, t.width, t.height, nullptr,
            nullptr, nullptr, 0x51));
        if (!image) {
            PrintError("Unable to render the panorama.");
            ok = false;
            break;
        }
        const uint64_t written = image->Write(t.file.c_str(), t.format.c_str());
        delete_RasterImage(image);
        if (written != 0) {
            PrintError(L"Unable to write file " + t.file);
            ok = false;
            break;
        }
        FinishSubStep();
    }
    // The images of each tile's chosen bracket are left unloaded.
    const uint32_t tileCount = project.GetItemCnt();
    for (uint32_t i = 0; i < tileCount; ++i) {
        auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i, true));
        if (!tile)
            continue;
        CMemoryItem_Unlock unlockTile(tile);
        auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(tile->variant, true));
        if (!bracket)
            continue;
        CMemoryItem_Unlock unlockBracket(bracket);
        for (uint32_t j = 0; j < bracket->GetImageCnt(); ++j)
            if (bracket->images && bracket->images[j])
                bracket->images[j]->UnloadImage();
    }
    return ok;
}
