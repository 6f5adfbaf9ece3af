// The panorama steps of ScanPrep: the camera head's project shot from the scanner's place
// ("tpp"), the choice of exposure, the equirectangular panorama image ("pano"), and the
// "-singleimage" mode.
//
// The project's image names are moved to the folder where the project file now lies when the
// project was saved elsewhere (names in the project's old folder, with either separator,
// folders compared without regard to case). The panorama is rendered by the panorama
// library's stitcher on its worker pool, which the caller starts and ends around the
// rendering step.
#pragma once

#include "ScanPrep/CommandLine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RasterImage;
class TARVENPanoramaImage;
class TARVENPanoramaProject;

// Visits every image of every bracket of every tile, each tile and bracket under its item
// lock, with the image's index in its bracket.
void ForEachPanoramaImage(TARVENPanoramaProject& project,
                          const std::function<void(TARVENPanoramaImage* image, uint32_t index)>& visit);

// The project step: prints what it reads and what the project holds; false after one
// "ERROR: " line (the run goes on without the project's images). Sub-steps 1 to 4. A file
// that does not parse is named with the reason (entities, the first XML error and its line,
// data that end early); one that had begun its root keeps what was read and gets a
// "WARNING: " line instead. A tile whose position or field of view is not a number in its
// range refuses the project.
bool LoadPanoramaProject(const std::wstring& path, TARVENPanoramaProject& project);

// The folder of a project file as the relocation compares it: made absolute, separators '/',
// no trailing separator ("." for a bare file name).
std::wstring ProjectFolder(const std::wstring& projectFile);
// The name an image of the project gets when the project moved from storedFolder to
// newFolder, or "" when it stays: a name in the stored folder, or one without a folder, is
// moved to the new folder.
std::wstring RelocatedImageName(const std::wstring& name, const std::wstring& storedFolder,
                                const std::wstring& newFolder);

// Lists the exposure values of the project's images and picks the one nearest the request;
// returns the index of that exposure's image inside its bracket (0 without images).
uint32_t SelectExposure(TARVENPanoramaProject& project, ExposureSelection request);

// One output file of the panorama: its window of the panorama and its name.
struct PanoramaTile {
    uint32_t x, y, width, height;
    uint32_t column, row;
    std::wstring file;    // the name written
    std::wstring format;  // the writer's key: the extension without its dot
};
// Panoramas above 2^29 pixels are cut into tiles of 16,384 x 16,384 pixels, named
// "<base>_<column>x<row>.<extension>"; a single file keeps the target's name. A target
// without an extension (a dot in a folder name does not count) is written as TIFF with
// ".tif" appended.
std::vector<PanoramaTile> PlanPanoramaTiles(uint32_t width, uint32_t height, const std::wstring& target);

// Why a panorama of width x height pixels cannot be written to `target` with `freeBytes` free
// on its drive, or "" when it can: a size held at the 32-bit limit (GetDimension's outputs
// cannot tell the real one), a file beyond its format's own limit (JPEG: 65,500 pixels a side),
// or files that need more bytes than the drive has free (the least each format stores: TIFF
// its uncompressed pixels, JPEG one bit per 8 x 8 block, OpenEXR an offset and a chunk header
// per 32 rows). Sizes are 64-bit.
std::wstring PanoramaSizeProblem(uint32_t width, uint32_t height, const std::wstring& target, uint64_t freeBytes);

// The rendering step: renders the project's panorama at its own resolution with the chosen
// exposure into the target file(s). Each image of that exposure whose file cannot be read, or
// whose pixels the rendering could not decode, is named in a "WARNING: " line (its part of the
// panorama stays black). False after one "ERROR: " line: an empty project, a panorama too
// large to be written, no readable image, images needed and none decoded, a tile that could
// not be rendered or written.
bool RenderPanorama(const std::wstring& target, TARVENPanoramaProject& project, ExposureSelection request);

// The "-singleimage" mode: loads the "source" image through the panorama library and prints
// its size. Returns its exit code (0, or 1 after "Aborting").
int RunSingleImage(const ScanPrepCommandLine& commandLine);

// Keeping the panorama for a later step that needs the same one (the colouring renders it
// again otherwise). After KeepRenderedPanorama(true) the rendering step hands a panorama it
// wrote as one file to OfferRenderedPanorama, which keeps it (true) instead of it being
// deleted; TakeRenderedPanorama gives it to the caller (who deletes it with
// delete_RasterImage; null when none was kept). KeepRenderedPanorama(false) deletes what is
// kept and keeps no more.
void KeepRenderedPanorama(bool keep);
bool OfferRenderedPanorama(RasterImage* image);
RasterImage* TakeRenderedPanorama();
