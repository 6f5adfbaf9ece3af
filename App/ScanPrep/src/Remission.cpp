/*
 * Turns the point matrix into a grey intensity image of the whole sphere and writes it to disk.
 * WriteRemissionImage settles the target and the image size first, fills an in-memory cloud from
 * the matrix and has the CloudTools library resample that cloud into a raster. EqualiseRemission
 * then spreads the raster's values over the grey scale by their histogram, working in bands of
 * rows on the scan workers. The cloud and the toolkit context must live until the raster has been
 * fetched, and are released by hand on success and failure alike.
 */
#include "ScanPrep/Remission.h"

#include "ScanPrep/CloudToolsBinder.h"
#include "ScanPrep/Export.h"
#include "ScanPrep/ImageTarget.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Event.h"
#include "PointCloudBinder/PointCloud.h"
#include "RasterImage/RasterImage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace {

constexpr uint32_t kBins = 10000;
constexpr uint32_t kWidestImage = 655360;

// The bin of a normalised value: v x 10000 rounded.
uint32_t BinOf(double v)
{
    // Negated so that NaN, which fails every comparison, lands in bin 0 with zero and the
    // negatives.
    if (!(v > 0.0))
        return 0;
    const double bin = std::trunc(v * kBins + 0.5);
    // Clamped before the cast, since converting a double beyond the range of uint32_t is
    // undefined. A value of 0.25 gives bin 2500; 1.0 gives 10000, one past the last bin, which
    // callers must handle.
    return bin >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(bin);
}

}  // namespace

bool RemissionImageSize(double horizontal, double vertical, uint32_t& width, uint32_t& height)
{
    if (!(horizontal > 0.0) || !(vertical > 0.0) || !std::isfinite(horizontal) || !std::isfinite(vertical))
        return false;
    // Rounded up so that the pixels cover the full circle and half circle: 0.25 x 0.25 degrees
    // gives 1440 x 720, and 0.7 degrees horizontally gives 515 columns.
    const double w = std::ceil(360.0 / horizontal), h = std::ceil(180.0 / vertical);
    // Tested while still doubles: a tiny resolution can give a quotient too large for uint32_t, or
    // infinity. On failure width and height keep their old values.
    if (w > kWidestImage || h > kWidestImage)
        return false;
    width = uint32_t(w);
    height = uint32_t(h);
    return true;
}

bool EqualiseRemission(RasterImage& grey, RasterImage& out)
{
    const uint32_t width = grey.GetWidth(), height = grey.GetHeight();
    if (width == 0 || height == 0 || out.Create(width, height, 0x51) != 0)
        return false;
    // Both passes take bands of rows on the scan workers: each band counts its own histogram
    // (the counts are then added, integers, so the sum does not depend on the order), and
    // every pixel's grey depends on its value alone.
    constexpr uint32_t kRows = 16;
    // Rounded up so that a short last band is kept: 720 rows make 45 bands, 721 make 46.
    const uint32_t bands = (height + kRows - 1) / kRows;
    std::vector<std::vector<uint32_t>> counts(bands);
    std::vector<uint64_t> countedIn(bands, 0);
    ScanForEach(bands, [&](uint32_t b) {
        std::vector<double> row(width);
        std::vector<uint32_t>& histogram = counts[b];
        histogram.assign(kBins, 0);
        for (uint32_t y = b * kRows; y < std::min(height, b * kRows + kRows); ++y) {
            grey.GetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
            for (double v : row) {
                const uint32_t bin = BinOf(v);
                // Values that round to bin 10000 or above stay out of the histogram; the second
                // pass puts them in the last bin.
                if (bin < kBins) {
                    ++histogram[bin];
                    // Bin 0 is left out of the total, so pixels without intensity do not weigh on
                    // the spread of the others.
                    countedIn[b] += bin >= 1;
                }
            }
        }
    });
    std::vector<uint32_t> histogram(kBins, 0);
    uint64_t counted = 0;
    for (uint32_t b = 0; b < bands; ++b) {
        for (uint32_t j = 0; j < kBins; ++j)
            histogram[j] += counts[b][j];
        counted += countedIn[b];
    }
    std::vector<uint32_t> mapping(kBins, 0);
    uint64_t cumulative = 0;
    // Starts at 1, so mapping[0] stays 0 and pixels without intensity stay black.
    for (uint32_t j = 1; j < kBins; ++j) {
        cumulative += histogram[j];
        // The share of counted pixels up to this bin, scaled to 0..kBins: 50 of 200 give 2500,
        // which becomes grey 64 below. With nothing counted, only values past the last bin can
        // still read a nonzero entry, and they turn white.
        mapping[j] = counted ? uint32_t(cumulative * kBins / counted) : kBins;
    }
    // Needs the finished mapping, which the bands only read; each band writes its own rows.
    ScanForEach(bands, [&](uint32_t b) {
        std::vector<double> row(width);
        std::vector<pixel_argb8> pixels(width);
        for (uint32_t y = b * kRows; y < std::min(height, b * kRows + kRows); ++y) {
            grey.GetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t bin = std::min(BinOf(row[x]), kBins - 1);
                const uint8_t g = uint8_t(std::floor(mapping[bin] * 255.0 / kBins + 0.5));
                pixels[x].b = pixels[x].g = pixels[x].r = g;
                pixels[x].a = 255;
            }
            out.SetHLine(pixels.data(), 0, int32_t(width - 1), int32_t(y));
        }
    });
    return true;
}

bool WriteRemissionImage(const std::wstring& target, const MemBlockDesc& matrix, uint32_t columns, uint32_t rows,
                         double horizontalResolution, double verticalResolution)
{
    PrintMessage("Creating Remission Image");
    if (target.empty()) {
        PrintError("No target filename.");
        return false;
    }
    // The extension of the file name names the format; one that names none is refused.
    const std::wstring problem = ImageTargetProblem(target);
    if (!problem.empty()) {
        PrintError(problem);
        return false;
    }
    BeginSubSteps(4, 1);
    uint32_t width = 0, height = 0;
    if (!RemissionImageSize(horizontalResolution, verticalResolution, width, height)) {
        PrintErrorF("A remission image cannot be made at an angular resolution of %g x %g degrees.",
                    horizontalResolution, verticalResolution);
        return false;
    }

    PointCloud tpc(L"CloudFormat_TPC.dll");
    if (!tpc.IsBound()) {
        PrintError("Unable to load CloudFormat_TPC.dll");
        return false;
    }
    // The name only names the cloud in memory; nothing is written to it.
    CloudHandle* cloud = tpc.PointCloud_Init(target.c_str(), false, false, 0, 0);
    if (!cloud) {
        PrintError("Unable to initialize pointcloud.");
        return false;
    }
    if (!FillCloudFromMatrix(cloud, tpc, matrix, columns, rows)) {
        // From here on, every early return has to release the cloud itself.
        tpc.PointCloud_DeInit(cloud);
        return false;
    }
    FinishSubStep();
    NextSubStep();

    CloudTools toolkit;
    if (!toolkit.IsBound()) {
        PrintError("CloudTools.dll is missing. PointCloud processing not available.");
        tpc.PointCloud_DeInit(cloud);
        return false;
    }
    CloudToolsContext* context = toolkit.CloudTools_Init(0);
    platform::Event done(true, false);
    // The request carries the address of the event, so the event must outlive the resampling.
    ResamplingParameters request = WholeSphereRequest(cloud, &done, width, height, LayerIntensity);
    // A request the toolkit refuses never sets its event: the step fails instead of waiting.
    if (!context || !toolkit.CloudTools_Resampling(context, request)) {
        PrintError("The point cloud could not be resampled for the remission image.");
        toolkit.CloudTools_DeInit(context);
        tpc.PointCloud_DeInit(cloud);
        return false;
    }
    // The layer may be fetched only after the event is set, as the resampling can still be running
    // when the call returns.
    done.Wait();
    FinishSubStep();
    NextSubStep();

    PrintMessage("Generating IR layer");
    RasterImage grey;
    // The result is kept in a flag so that context and cloud are released before it is judged,
    // context first because its request refers to the cloud.
    const bool layer = toolkit.CloudTools_GetRasterImage(context, LayerIntensity, &grey);
    toolkit.CloudTools_DeInit(context);
    tpc.PointCloud_DeInit(cloud);
    RasterImage image;
    if (!layer || !EqualiseRemission(grey, image)) {
        PrintStorageError("The intensity layer could not be made into an image.");
        return false;
    }
    grey.Empty();
    FinishSubStep();
    NextSubStep();

    PrintMessage(L"Writing out " + target + L" to Disk");
    const std::wstring format = ImageFormatKey(target);
    // Cleared so that an error left by an earlier call is not reported as the reason for this one.
    errno = 0;
    if (image.Write(target.c_str(), format.c_str()) != 0) {
        // Saved at once, before building the message can change errno.
        const int error = errno;
        PrintFileError("Unable to write file.", target, DescribeWriteFailure(target, error));
        return false;
    }
    PrintMessage("Done");
    FinishSubStep();
    return true;
}
