// Colouring the exported cloud from the panorama of the same station ("colorize"). The cloud
// is resampled into an equiangular intensity (or range) image through the toolkit, the
// panorama is rendered at the same size, both are reduced to detail images, and the
// horizontal and then the vertical shift that correlate them best give the angular offset
// between cloud and panorama. Every point then takes the colour of the panorama pixel in its
// direction, corrected by that offset, and the project's tiles are moved by it.
//
// All of it runs on the main thread; the filter, the searches and the colouring of the points
// spread their work over the scan worker pool.
#pragma once

#include "ScanPrep/CommandLine.h"

#include "CloudTools/CloudToolsInterface.h"
#include "PointCloud/PointCloudRecords.h"
#include "RasterImage/PixelTypes.h"

#include <cstdint>
#include <functional>
#include <vector>

class PointCloud;
class RasterImage;
class TARVENPanoramaProject;
struct CloudHandle;

// Colours the cloud of `handle` (bound through `binder`) from the project's panorama with the
// chosen exposure; the panorama library's worker pool must run. Moves the project's loose
// tiles and its field of view by the offset found, and unloads its images. False after one
// "ERROR: " line; the points are changed only when it succeeds. `rendered`, when given, is
// the project's panorama of the whole sphere with the same exposure that the run rendered
// already: when it is at least as large as the colour image it is reduced to that size
// instead of the panorama being rendered again.
bool ColorizeCloud(CloudHandle* handle, TARVENPanoramaProject& project, PointCloud& binder,
                   ExposureSelection exposure, RasterImage* rendered = nullptr);

// The panorama of the whole sphere at width x height, reduced from a larger one of the whole
// sphere: each pixel the area-weighted mean of the larger one's pixels it covers (pixel
// centres on the renderer's grid, wrapping at the seam), channels rounded. Null when the
// larger one is smaller in either direction or memory runs out.
RasterImage* ReducedPanorama(RasterImage& large, uint32_t width, uint32_t height);

// The position of a point in the rendered panorama, the offsets in radians: x the column and
// y the row (from the top) as the renderer places them, column X at pan 360 X / W and row Y at
// tilt 90 - 180 Y / H (pixel centres at whole numbers); x wraps into [0, W), y does not. False
// when the point has no direction (a coordinate missing, not finite, or of another kind or
// system).
bool PanoramaPosition(const _PointCloud_Point& point, uint32_t width, uint32_t height, double azimuthOffset,
                      double elevationOffset, double& x, double& y);

// The rendered panorama's pixels held in memory for the colour lookup.
class PanoramaColours {
public:
    explicit PanoramaColours(RasterImage& panorama);
    // The colour at a position of PanoramaPosition: bilinear between the pixels around it,
    // weighed and truncated as RasterImage's real-coordinate read does, wrapping from the last
    // column to the first; above the first row and below the last that row alone.
    pixel_argb8 At(double x, double y) const;

private:
    uint32_t m_Width, m_Height;
    std::vector<pixel_argb8> m_Pixels;
};

// Colours every point of a cloud in place: `colour` gives a point its colour (false: it has
// none and stays as it is). Points are read, coloured and written back a block at a time
// through the module's block functions, the colouring spread over the scan worker pool, and
// point by point where the module has no block functions or a block cannot be read. Posts
// the sub-step's progress at every 100,000th point. `colour` must be safe to call on several
// threads at once, each point on its own.
using ColourPoint = std::function<bool(_PointCloud_Point& point)>;
void ColourPoints(CloudHandle* handle, PointCloud& binder, uint32_t count, const ColourPoint& colour);

// The toolkit request of the colouring's coverage and information layers, W x H over the
// whole sphere, its cells centred on the renderer's pixels (the span moved by half a cell).
ResamplingParameters ColouringRequest(CloudHandle* source, platform::Event* done, uint32_t width, uint32_t height,
                                      uint8_t layerMask);

// Moves a tile's pan by the azimuth offset into (0, 360] as designed ("while above 360
// subtract 360, while below 0 add 360").
double MovedPan(double pan, double azimuthOffset);

// The image size of a colouring for the cloud's angular point spacing s (degrees): W =
// trunc(360 / s), H = trunc(180 / s), with s below 0.001 taken as 0.1 (`unusual` set) and s
// raised to at least 0.05. False when the spacing gives no image (not finite, or above 180
// degrees, where H would be 0).
bool ColourImageSize(double spacing, uint32_t& width, uint32_t& height, bool& unusual);

// Replaces a grey image of doubles by its local detail: |I - T / S| with S the sum of the
// weights 0.5^((0.3 u)^2 + (0.3 v)^2) over the 21 x 21 window and T the weighted sum of the
// image there, both over the pixels where the mask is above 0 (all without a mask), and 0
// where the mask is not above 0 (T where S is 0). Rows and columns outside the image are
// mirrored about the edge pixel, as often as needed for images smaller than the window. Every
// result uses the image as it was before. False, nothing changed, when the mask's size
// differs from the image's (or an image is empty or not grey doubles).
bool DetailFilter(RasterImage* mask, RasterImage& image);

// The shift between the information image of a cloud and the detail image of a panorama:
// the horizontal shift dx (0 .. W - 1, wrapping around) over at most 100 sample rows, then
// the vertical shift dy (-100 .. 99 within -(H - 1) .. H - 1, not wrapping) over at most 100
// sample columns taken at column + dx in the panorama; each the first one with the largest
// correlation above 0 over the samples whose coverage is not 0 (0 when none is above 0). A
// vertical shift scores only when at least half of the covered samples of the sample columns
// overlap, and the panorama's first row (the zenith) takes no part in it. All three images
// are grey doubles of one size; false otherwise.
bool FindImageShift(RasterImage& coverage, RasterImage& information, RasterImage& panorama, int32_t& dx,
                    int32_t& dy);

// The horizontal search's correlations: for every shift dx (0 .. width - 1) the correlation
// of the information a with the panorama b at (x + dx) mod width over the samples whose
// coverage is not 0, from rows of coverage, information and panorama, `rows` rows of `width`
// samples each. The sums of each shift take the samples row after row and column after
// column, on the scan worker pool.
std::vector<double> ShiftCorrelations(const double* coverage, const double* information, const double* panorama,
                                      uint32_t rows, uint32_t width);
