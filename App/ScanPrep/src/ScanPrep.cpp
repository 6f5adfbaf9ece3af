#include "ScanPrep/ScanPrep.h"

#include "ScanPrep/Calibration.h"
#include "ScanPrep/Export.h"
#include "ScanPrep/Filters.h"
#include "ScanPrep/ImageTarget.h"
#include "ScanPrep/Panorama.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Remission.h"
#include "ScanPrep/ScanData.h"
#include "ScanPrep/WorkerPool.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/ThreadPool.h"

#include <cerrno>
#include <memory>
#include <vector>

namespace {

int Abort()
{
    PrintMessage("Aborting");
    PostTaskError();
    return 1;
}

// A filter that fails says why before the run aborts: a matrix too small for its window, or
// a matrix that could not be read or written.
int AbortFilter(const char* filter, uint32_t minimum, uint32_t columns, uint32_t rows)
{
    if (columns < minimum || rows < minimum)
        PrintErrorF("The point matrix of %u x %u points is too small for the %s (at least %u x %u).", columns,
                    rows, filter, minimum, minimum);
    else
        PrintErrorF("The %s could not read or write the point matrix.", filter);
    return Abort();
}

// The file a panorama step writes for its target (one tile): without an extension a TIFF file.
std::wstring PanoramaFile(const std::wstring& target)
{
    return PlanPanoramaTiles(1, 1, target).front().file;
}

// The scan worker pool runs from the start of the task to its end, on every path.
struct PoolRun {
    PoolRun() { ScanPool().Start(); }
    ~PoolRun() { ScanPool().Stop(); }
};

// The panorama library's pool runs around the steps that render, on every path.
struct PanoramaPoolRun {
    PanoramaPoolRun() { InitGlobalThreadPool(); }
    ~PanoramaPoolRun() { DeinitGlobalThreadPool(); }
};

struct RasterImageDeleter {
    void operator()(RasterImage* image) const { delete_RasterImage(image); }
};

// Whether the project's panorama can serve the colouring as well: it covers the whole sphere
// and stays within 2^26 pixels (the colouring's own is at most 7200 x 3600), so that keeping
// it does not hold more memory than rendering again would take.
bool Reusable(TARVENPanoramaProject& project)
{
    uint32_t width = 0, height = 0;
    const _FOV& fov = project.fov;
    return fov.begin_theta == 0.0 && fov.end_theta == 360.0 && fov.begin_phi == -90.0 && fov.end_phi == 90.0 &&
           project.GetDimension(width, height) && uint64_t(width) * height <= (uint64_t(1) << 26);
}

}  // namespace

int RunScanPrep(const ScanPrepCommandLine& commandLine)
{
    ParseNotifyWindow(commandLine);
    PoolRun pool;

    // A misspelt switch or key is said at once: the run goes on without it.
    for (const std::wstring& word : UnknownArguments(commandLine))
        PrintMessage(L"WARNING: Unknown argument ignored: " + word);

    if (HasSwitch(L"-singleimage", commandLine))
        return RunSingleImage(commandLine);

    std::wstring laser, gear, calib, tpp, pano, tpcout, exp, rem;
    FindArgument(L"laser", commandLine, laser);
    FindArgument(L"gear", commandLine, gear);
    FindArgument(L"calib", commandLine, calib);
    uint32_t steps = 1;
    const bool hasProject = FindArgument(L"tpp", commandLine, tpp);
    steps += hasProject;

    const bool saltAndPepper = HasSwitch(L"saltnpepper", commandLine);
    steps += saltAndPepper;
    bool mls = HasSwitch(L"mls", commandLine);
    if (HasSwitch(L"upscale", commandLine)) {
        ++steps;
        mls = false;
    } else {
        steps += mls;
    }
    (void)HasSwitch(L"aae", commandLine);
    const bool colorize = HasSwitch(L"colorize", commandLine);
    const ExposureSelection exposure = ParseExposureSelection(commandLine);

    const bool hasPano = FindArgument(L"pano", commandLine, pano);
    const bool hasTpcout = FindArgument(L"tpcout", commandLine, tpcout);
    const bool hasExp = FindArgument(L"exp", commandLine, exp);
    const bool hasRem = FindArgument(L"rem", commandLine, rem);
    steps += hasPano + hasTpcout + hasExp + hasRem;
    SetStepTotal(steps);
    Progress().step = 1;

    // What the run will not do is said before the work. "tpcout" counts as a step and writes
    // nothing: it is no output.
    if (hasTpcout)
        PrintMessage(L"WARNING: tpcout writes no file: " + (tpcout.empty() ? std::wstring(L"nothing") : tpcout) +
                     L" is not written (exp=<file>.tpc writes a native point cloud).");
    if (!hasPano && !hasExp && !hasRem)
        PrintMessage("WARNING: No output specified (exp, pano or rem): nothing will be written!");
    if (colorize && hasExp && !hasProject)
        PrintMessage("WARNING: Colorizing needs a panorama project (tpp). The point cloud is exported without colour!");

    // A target that cannot be written is found now, not after the recordings and the filters:
    // with the error that the writing step would give, naming the file and the reason. The
    // cloud's format must have a module, the images' extensions must name an image format.
    std::vector<std::wstring> problems;
    if (hasExp)
        problems.push_back(CloudTargetProblem(exp));
    if (hasPano && !pano.empty())
        problems.push_back(ImageTargetProblem(PanoramaFile(pano)));
    if (hasRem)
        problems.push_back(rem.empty() ? L"No target filename." : ImageTargetProblem(rem));
    for (const std::wstring& problem : problems) {
        if (!problem.empty()) {
            PrintError(problem);
            return Abort();
        }
    }
    std::vector<std::wstring> targets;
    if (hasPano && !pano.empty())
        targets.push_back(PanoramaFile(pano));
    for (const std::wstring* target : {&exp, &rem})
        if (!target->empty())
            targets.push_back(*target);
    for (const std::wstring& target : targets) {
        errno = 0;
        if (!platform::CanReplaceFile(target)) {
            const int error = errno;
            PrintFileError("Unable to write file.", target, DescribeWriteFailure(target, error));
            return Abort();
        }
    }

    // A calibration that cannot place the scanner is refused before the recordings are read.
    if (!CheckCalibration(calib))
        return Abort();

    auto matrix = std::make_unique<MemBlockDesc>();
    uint32_t columns = 0, rows = 0;
    double verticalResolution = 0.0, horizontalResolution = 0.0;
    uint64_t measured = 0;
    if (!LoadScanData(calib, laser, gear, *matrix, columns, rows, verticalResolution, horizontalResolution,
                      &measured))
        return Abort();
    // Without a point in range (the recordings step said so) no cloud and no remission image
    // can be made, and only a panorama can be a result: a run that asks for either, or would
    // write nothing, fails rather than pass empty files off as a success.
    if (measured == 0 && (hasExp || hasRem)) {
        PrintErrorF("No %s can be made: the laser recording holds no point in range.",
                    hasExp ? "point cloud" : "remission image");
        return Abort();
    }
    if (measured == 0 && !(hasPano && hasProject)) {
        PrintError("Nothing to write: the laser recording holds no point in range.");
        return Abort();
    }
    PostStepProgress();

    TARVENPanoramaProject project;
    bool projectLoaded = false;
    if (hasProject) {
        NextStep();
        projectLoaded = LoadPanoramaProject(tpp, project);  // one that did not load fails the panorama step
        PostStepProgress();
    }
    if (saltAndPepper) {
        NextStep();
        if (!SaltAndPepperFilter(*matrix, columns, rows, 2.0))
            return AbortFilter("SNP-Filter", 3, columns, rows);
        PostStepProgress();
    }
    if (mls) {
        NextStep();
        if (!MovingLeastSquaresFilter(*matrix, columns, rows))
            return AbortFilter("MLS-Filter", 5, columns, rows);
        PostStepProgress();
    }
    if (hasTpcout) {
        NextStep();
        PostStepProgress();
    }
    // The colouring takes the panorama of the rendering step when that covers the whole
    // sphere (as the colouring's does) rather than render it a second time.
    const bool colour = colorize && projectLoaded;
    std::unique_ptr<RasterImage, RasterImageDeleter> rendered;
    if (hasPano) {
        NextStep();
        PanoramaPoolRun panoramaPool;
        if (!hasProject) {
            PrintMessage("WARNING: No panorama project specified. No panorama Image to export!");
        } else if (!projectLoaded) {
            PrintError(L"No panorama to render: the panorama project " + tpp + L" could not be loaded.");
            return Abort();
        } else {
            KeepRenderedPanorama(colour && hasExp && Reusable(project));
            const bool rendering = RenderPanorama(pano, project, exposure);
            rendered.reset(TakeRenderedPanorama());
            KeepRenderedPanorama(false);
            if (!rendering)
                return Abort();
        }
        PostStepProgress();
    }
    if (hasExp) {
        NextStep();
        // The colouring renders the panorama on the panorama library's pool. Without a
        // project (said at the start) or with one that did not load, the cloud is exported
        // without colour.
        if (colorize && hasProject && !projectLoaded)
            PrintMessage(L"WARNING: Colorizing needs a panorama project: " + tpp +
                         L" could not be loaded. The point cloud is exported without colour!");
        std::unique_ptr<PanoramaPoolRun> panoramaPool;
        if (colour)
            panoramaPool = std::make_unique<PanoramaPoolRun>();
        if (!ExportPointCloud(exp, *matrix, columns, rows, colour ? &project : nullptr, exposure, rendered.get()))
            return Abort();
        rendered.reset();
        PostStepProgress();
    }
    if (hasRem) {
        NextStep();
        if (!WriteRemissionImage(rem, *matrix, columns, rows, horizontalResolution, verticalResolution))
            return Abort();
        PostStepProgress();
    }
    ReportTaskFinished();
    return 0;
}
