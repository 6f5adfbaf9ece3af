#include "ScanPrep/Panorama.h"

#include "ScanPrep/ImageTarget.h"
#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"
#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Numbers.h"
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
constexpr uint64_t JpegSide = 65500;  // the JPEG library's longest side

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

// What was wrong with a project file that did not load, for its "Corrupted file" line.
std::string LoadFailure(const TARVENPanoramaProject::LoadReport& report)
{
    if (report.entities)
        return "it declares XML entities, which a panorama project may not";
    if (report.truncated)
        return "it ends before its document does, at line " + std::to_string(report.line);
    if (!report.error.empty())
        return "line " + std::to_string(report.line) + ": " + report.error;
    if (report.no_root)
        return "it holds no TARVEN_PANORAMA_PROJECT element";
    return "";
}

// A tile's position and field of view: finite, the pan within two turns either way, the tilt
// within -90..90, the fields of view from 0 (the lookup's default) to below 180 degrees.
// "" when they are, else what is wrong with the first that is not.
std::string TileOutOfRange(const TARVENPanoramaTile& tile)
{
    const struct {
        const char* name;
        double value, low, high;
        bool highIncluded;
        const char* range;
    } checks[] = {
        {"pos_x", tile.pos_x, -720.0, 720.0, true, "-720 to 720 degrees"},
        {"pos_y", tile.pos_y, -90.0, 90.0, true, "-90 to 90 degrees"},
        {"fov_x", tile.fov_x, 0.0, 180.0, false, "0 to below 180 degrees"},
        {"fov_y", tile.fov_y, 0.0, 180.0, false, "0 to below 180 degrees"},
    };
    for (const auto& c : checks) {
        const bool inside = c.value >= c.low && (c.highIncluded ? c.value <= c.high : c.value < c.high);
        if (!inside)
            return std::string(c.name) + " is " + platform::Format("%g", c.value) + ", outside " + c.range;
    }
    return "";
}

// Refuses a project with a tile whose position or field of view is out of range (a tile that
// renders nothing, or a panorama of nothing): an "ERROR: " line names the first such tile.
bool TilesInRange(const std::wstring& path, TARVENPanoramaProject& project)
{
    std::string first;
    uint32_t bad = 0;
    const uint32_t tileCount = project.GetItemCnt();
    for (uint32_t i = 0; i < tileCount; ++i) {
        auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i, true));
        if (!tile)
            continue;
        CMemoryItem_Unlock unlock(tile);
        const std::string problem = TileOutOfRange(*tile);
        if (problem.empty())
            continue;
        if (bad++ == 0)
            first = "tile " + std::to_string(i + 1) + ": " + problem;
    }
    if (bad == 0)
        return true;
    if (bad > 1)
        first += "; " + std::to_string(bad - 1) + (bad == 2 ? " more tile is" : " more tiles are") + " out of range too";
    PrintFileError("Corrupted file", path, first);
    return false;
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

    TARVENPanoramaProject::LoadReport report;
    if (!project.Load(&block, &report)) {
        const std::string why = LoadFailure(report);
        if (why.empty())
            PrintError("Corrupted file");
        else
            PrintFileError("Corrupted file", path, why);
        return false;
    }
    // What was read before a fault of the document is kept; the operator learns where loading
    // stopped (the counts below tell what it kept).
    if (report.truncated)
        PrintMessage(L"WARNING: The panorama project ends before its document does, at line " +
                     std::to_wstring(report.line) + L": " + path + L". Loading stopped there.");
    else if (!report.error.empty())
        PrintMessage(L"WARNING: The panorama project is not well-formed at line " + std::to_wstring(report.line) +
                     L" (" + platform::Utf8ToWide(report.error) + L"): " + path + L". Loading stopped there.");
    if (!TilesInRange(path, project))
        return false;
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

namespace {

// The files of a panorama: tiles of 16384 x 16384 above 2^29 pixels, else one file. 64 bits
// throughout: a width near 2^32 must not wrap the tile count to 0.
struct TileGrid {
    uint64_t width, height;
    bool tiled;
    uint64_t tileWidth, tileHeight, across, down;
    TileGrid(uint32_t w, uint32_t h)
        : width(w), height(h), tiled(width * height > TiledAbove), tileWidth(tiled ? TileSide : width),
          tileHeight(tiled ? TileSide : height), across(w && h ? (width + tileWidth - 1) / tileWidth : 0),
          down(w && h ? (height + tileHeight - 1) / tileHeight : 0)
    {
    }

    PanoramaTile At(uint64_t column, uint64_t row, const std::wstring& target) const
    {
        std::wstring extension = platform::ExtensionOf(target);
        const std::wstring base = target.substr(0, target.size() - extension.size());
        extension = extension.empty() ? L"tif" : extension.substr(1);
        PanoramaTile t;
        const uint64_t x = column * tileWidth, y = row * tileHeight;
        t.x = uint32_t(x);
        t.y = uint32_t(y);
        t.width = uint32_t(std::min(tileWidth, width - x));
        t.height = uint32_t(std::min(tileHeight, height - y));
        t.column = uint32_t(column);
        t.row = uint32_t(row);
        // The writer's key of a known extension in any case ("JPG", "tiff"); as typed otherwise.
        const std::wstring key = ImageFormatKey(target);
        t.format = key.empty() ? extension : key;
        t.file = tiled ? base + L"_" + std::to_wstring(column) + L"x" + std::to_wstring(row) + L"." + extension
                         : base + L"." + extension;
        return t;
    }
};

}  // namespace

std::vector<PanoramaTile> PlanPanoramaTiles(uint32_t width, uint32_t height, const std::wstring& target)
{
    const TileGrid grid(width, height);
    std::vector<PanoramaTile> tiles;
    tiles.reserve(size_t(grid.across * grid.down));
    for (uint64_t row = 0; row < grid.down; ++row)
        for (uint64_t column = 0; column < grid.across; ++column)
            tiles.push_back(grid.At(column, row, target));
    return tiles;
}

std::wstring PanoramaSizeProblem(uint32_t width, uint32_t height, const std::wstring& target, uint64_t freeBytes)
{
    const auto size = [](uint64_t w, uint64_t h) { return std::to_wstring(w) + L" x " + std::to_wstring(h); };
    if (width == UINT32_MAX || height == UINT32_MAX)
        return L"Panorama too large to be written: more than 4294967295 pixels across or down.";
    const TileGrid grid(width, height);
    if (!grid.across || !grid.down)
        return {};
    // The files by kind: full tiles, the last column, the last row, the corner. A file holds at
    // most 2^29 pixels, so only JPEG's sides can be too long (a TIFF file stays below 4 GiB,
    // an OpenEXR side below 2^31).
    const uint64_t lastW = grid.width - (grid.across - 1) * grid.tileWidth;
    const uint64_t lastH = grid.height - (grid.down - 1) * grid.tileHeight;
    const struct {
        uint64_t w, h;
        double count;
    } files[4] = {{grid.tileWidth, grid.tileHeight, double(grid.across - 1) * double(grid.down - 1)},
                  {lastW, grid.tileHeight, double(grid.down - 1)},
                  {grid.tileWidth, lastH, double(grid.across - 1)},
                  {lastW, lastH, 1.0}};
    // The writer picks its codec by the key's first three characters; any other key is TIFF.
    const std::wstring format = grid.At(0, 0, target).format;
    const bool jpeg = format.compare(0, 3, L"jpg") == 0, exr = format.compare(0, 3, L"exr") == 0;
    double least = 0.0;  // bytes the files need at the least
    for (const auto& f : files) {
        if (f.count == 0.0)
            continue;
        if (jpeg && (f.w > JpegSide || f.h > JpegSide))
            return L"Panorama too large to be written as JPEG: a file of " + size(f.w, f.h) +
                   L" pixels (the format holds at most 65500 a side).";
        const double bytes = jpeg ? double((f.w + 7) / 8) * double((f.h + 7) / 8) / 8.0
                             : exr ? double((f.h + 31) / 32) * 16.0
                                   : double(f.w) * double(f.h) * 3.0;
        least += bytes * f.count;
    }
    if (least > double(freeBytes))
        return L"Panorama too large to be written: the files of " + size(width, height) +
               platform::Utf8ToWide(" pixels need at least " + ByteSize(least) + "; " + ByteSize(double(freeBytes)) +
                                    " are free there.");
    return {};
}

namespace {

// Calls fn(tile index, bracket) for the chosen bracket of every tile of the project, both
// held locked meanwhile.
template <class Fn>
void ForEachChosenBracket(TARVENPanoramaProject& project, Fn fn)
{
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
        fn(i, *bracket);
    }
}

// What the run has said and found of the images of the chosen exposure, per tile.
struct TileImages {
    std::vector<uint8_t> named;    // a warning names the tile's image already
    std::vector<uint8_t> decoded;  // its pixels were decoded in one of the windows
    bool tried = false;            // a window asked for the pixels of an image
    explicit TileImages(uint32_t tiles) : named(tiles, 0), decoded(tiles, 0) {}
    // Images were asked for and not one of them decoded: the panorama is black.
    bool NoneDecoded() const { return tried && std::find(decoded.begin(), decoded.end(), 1) == decoded.end(); }
};

void NameImage(TileImages& seen, uint32_t tile, const char* what, const wchar_t* name)
{
    if (tile < seen.named.size())
        seen.named[tile] = 1;
    PrintMessage(L"WARNING: Image of tile " + std::to_wstring(tile + 1) + platform::Utf8ToWide(what) +
                 std::wstring(name ? name : L""));
}

// Names every image of the chosen exposure whose file cannot be read (its part of the
// panorama stays black); false after an error line when not one of them can be read.
bool ReportUnreadableImages(TARVENPanoramaProject& project, uint32_t imageIndex, TileImages& seen)
{
    uint32_t readable = 0;
    ForEachChosenBracket(project, [&](uint32_t i, TARVENPanoramaBracketing& bracket) {
        TARVENPanoramaImage* image = bracket.GetImage(imageIndex);
        if (!image)
            return;
        const wchar_t* name = image->GetFilename();
        uint32_t w = 0, h = 0;
        if (name && *name && (image->LoadParamsNative(name, w, h) || image->LoadParamsWIC(name, w, h))) {
            ++readable;
            return;
        }
        NameImage(seen, i, " cannot be read: ", name);
    });
    if (readable == 0)
        PrintError("No image of the panorama project can be read.");
    return readable > 0;
}

// After a window was rendered: names every image of the chosen exposure whose file reads but
// whose pixels could not be decoded (its part stays black), once, and notes the decoded ones.
void ReportUndecodedImages(TARVENPanoramaProject& project, uint32_t imageIndex, TileImages& seen)
{
    ForEachChosenBracket(project, [&](uint32_t i, TARVENPanoramaBracketing& bracket) {
        if (i >= seen.named.size() || bracket.GetImageCnt() <= imageIndex || !bracket.images)
            return;
        TARVENPanoramaImage* image = bracket.images[imageIndex];
        if (!image)
            return;
        const TARVENPanoramaImage::raster_state state = image->GetRasterState();
        seen.tried = seen.tried || state != TARVENPanoramaImage::raster_untried;
        if (state == TARVENPanoramaImage::raster_decoded)
            seen.decoded[i] = 1;
        else if (state == TARVENPanoramaImage::raster_failed && !seen.named[i])
            NameImage(seen, i, " cannot be decoded: ", image->GetFilename());
    });
}

}  // namespace

bool RenderPanorama(const std::wstring& target, TARVENPanoramaProject& project, ExposureSelection request)
{
    uint32_t width = 0, height = 0;
    if (!project.GetDimension(width, height) || uint64_t(width) * height == 0) {
        PrintError("Panorama Project corrupted.");
        return false;
    }
    uint64_t freeBytes = 0;
    const std::wstring folder = platform::FolderOf(target);
    if (!platform::FreeDiskSpace(folder.empty() ? L"." : folder, freeBytes))
        freeBytes = UINT64_MAX;  // unknown: the writes will tell
    const std::wstring problem = PanoramaSizeProblem(width, height, target, freeBytes);
    if (!problem.empty()) {
        PrintError(problem);
        return false;
    }
    const TileGrid grid(width, height);
    const uint32_t across = uint32_t(grid.across), down = uint32_t(grid.down);
    if (grid.tiled)
        PrintMessageF("Panorama too large for single file. Tiling in %ux%u blocks.", across, down);
    BeginSubSteps(across * down, 0);

    TARVENPanoramaStitcher stitcher;
    stitcher.project = &project;
    const uint32_t imageIndex = SelectExposure(project, request);
    TileImages seen(project.GetItemCnt());
    if (!ReportUnreadableImages(project, imageIndex, seen))
        return false;
    bool ok = true;
    const uint64_t files = grid.across * grid.down;
    for (uint64_t i = 0; i < files; ++i) {
        const PanoramaTile t = grid.At(i % grid.across, i / grid.across, target);
        NextSubStep();
        PrintMessageF("Rendering Tile %ux%u/%ux%u...", t.column + 1, t.row + 1, across, down);
        UnloadAllImages(project);
        auto* image = static_cast<RasterImage*>(stitcher.RenderImage(
            width, height, TARVENPanoramaStitcher::kAreaSampling, imageIndex, t.x, t.y, t.width, t.height, nullptr,
            nullptr, nullptr, 0x51));
        ReportUndecodedImages(project, imageIndex, seen);
        // A panorama without one decoded image is black: the run fails before its last file
        // (its only one, unless it is tiled) is written.
        if (image && i + 1 == files && seen.NoneDecoded()) {
            delete_RasterImage(image);
            PrintError("No image of the panorama project can be decoded.");
            ok = false;
            break;
        }
        if (!image) {
            PrintError("Unable to render the panorama.");
            ok = false;
            break;
        }
        errno = 0;
        const uint64_t written = image->Write(t.file.c_str(), t.format.c_str());
        const int error = errno;
        if (across * down != 1 || !OfferRenderedPanorama(image))
            delete_RasterImage(image);
        if (written != 0) {
            PrintFileError("Unable to write file.", t.file, DescribeWriteFailure(t.file, error));
            ok = false;
            break;
        }
        FinishSubStep();
    }
    // The images of each tile's chosen bracket are left unloaded.
    ForEachChosenBracket(project, [](uint32_t, TARVENPanoramaBracketing& bracket) {
        for (uint32_t j = 0; j < bracket.GetImageCnt(); ++j)
            if (bracket.images && bracket.images[j])
                bracket.images[j]->UnloadImage();
    });
    return ok;
}

namespace {

struct KeptPanorama {
    bool keep = false;
    RasterImage* image = nullptr;
    ~KeptPanorama() { delete_RasterImage(image); }
};

KeptPanorama& Kept()
{
    static KeptPanorama kept;
    return kept;
}

}  // namespace

void KeepRenderedPanorama(bool keep)
{
    KeptPanorama& kept = Kept();
    kept.keep = keep;
    if (!keep) {
        delete_RasterImage(kept.image);
        kept.image = nullptr;
    }
}

bool OfferRenderedPanorama(RasterImage* image)
{
    KeptPanorama& kept = Kept();
    if (!kept.keep || !image)
        return false;
    delete_RasterImage(kept.image);
    kept.image = image;
    return true;
}

RasterImage* TakeRenderedPanorama()
{
    RasterImage* image = Kept().image;
    Kept().image = nullptr;
    return image;
}
