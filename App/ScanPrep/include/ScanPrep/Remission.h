// The "rem" step: the laser intensities of the point matrix as an equirectangular remission
// image. The matrix goes into a temporary cloud of the native format module (never saved),
// the toolkit resamples its intensity layer, a histogram equalisation over the non-zero
// values stretches it to 8-bit grey, and the image is written in the format of the target's
// extension (JPEG for "jpg", OpenEXR for "exr", TIFF otherwise).
#pragma once

#include <cstdint>
#include <string>

class MemBlockDesc;
class RasterImage;

// Prints "Creating Remission Image" and what it does; false after one "ERROR: " line.
bool WriteRemissionImage(const std::wstring& target, const MemBlockDesc& matrix, uint32_t columns, uint32_t rows,
                         double horizontalResolution, double verticalResolution);

// The image size for the matrix's angular resolutions (degrees): ceil(360 / horizontal) x
// ceil(180 / vertical). False for resolutions that give no image the toolkit can make (not
// positive, not finite, or wider than 655,360 columns).
bool RemissionImageSize(double horizontalResolution, double verticalResolution, uint32_t& width, uint32_t& height);

// The equalisation: a grey image of doubles in 0..1 (model 0x38) becomes an RGB image
// (0x51) of its size. Values round to 10,000 bins; the non-zero bins below 10,000 are counted
// and mapped by their cumulative share to 0..255, zero stays black and 1.0 white.
bool EqualiseRemission(RasterImage& grey, RasterImage& out);
