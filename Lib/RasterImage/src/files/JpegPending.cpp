// Placeholder until the JPEG adapter lands: readers refuse every file, writers fail, so callers
// get the ordinary failure codes.
#include <cstdio>

#include "ImageInternals.h"

bool RasterImage::ReadRectJPEG(FILE*, uint32_t, uint32_t, uint32_t, uint32_t) { return false; }
bool RasterImage::ReadJPEG(FILE*) { return false; }
bool RasterImage::PreReadJPEG(FILE*) { return false; }
bool RasterImage::WriteJPEG(FILE*) { return false; }
