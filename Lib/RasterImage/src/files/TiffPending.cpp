// Placeholder until the TIFF codec lands: readers refuse every file, writers fail, so callers
// get the ordinary failure codes.
#include <cstdio>

#include "ImageInternals.h"

bool RasterImage::ReadRectTIFF(FILE*, uint32_t, uint32_t, uint32_t, uint32_t) { return false; }
bool RasterImage::ReadTIFF(FILE*) { return false; }
bool RasterImage::PreReadTIFF(FILE*) { return false; }
bool RasterImage::WriteTIFF(FILE*) { return false; }
