// The "-singleimage" mode: one camera image loaded through the panorama library.
#include "ScanPrep/Panorama.h"

#include "ScanPrep/Progress.h"

#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/PanoramaImage.h"

#include <memory>

namespace {

// Loads the image as the panorama library does for rendering and prints its size. Every
// failure says so (also when the library hands back no picture at all).
bool LoadSourceImage(const std::wstring& path)
{
    PrintMessage(L"Loading " + path);
    std::unique_ptr<TARVENPanoramaImage> image(new_TARVENPanoramaImage(1));
    if (image) {
        image->SetFilename(path.c_str());
        image->LoadImageW(false);
        RasterImage* raster = nullptr;
        uint32_t width = 0, height = 0;
        if (image->GetRAWImage(&raster, &width, &height, false) == kPanoramaImageOk && raster) {
            PrintMessageF("Image size: %dx%d", static_cast<int>(width), static_cast<int>(height));
            PrintMessage("Done");
            return true;
        }
    }
    PrintMessage("Error loading source image file.");
    return false;
}

}  // namespace

int RunSingleImage(const ScanPrepCommandLine& commandLine)
{
    PrintMessage("Single Image Calibration Process");
    std::wstring source, unused;
    // A failure ends as one of the scan road does: its reason, "Aborting", exit code 1 (the
    // designed -1 left the program as 255).
    if (!FindArgument(L"source", commandLine, source)) {
        PrintMessage("No source file specified.");
        PrintMessage("Aborting");
        PostTaskError();
        return 1;
    }
    FindArgument(L"calib", commandLine, unused);
    SetStepTotal(1 + FindArgument(L"eq", commandLine, unused) + FindArgument(L"rect", commandLine, unused));
    Progress().step = 1;
    if (LoadSourceImage(source)) {
        PostStepProgress();
        return 0;
    }
    PrintMessage("Aborting");
    PostTaskError();
    return 1;
}
