// Placeholder until the OpenEXR adapter lands: readers refuse every file, writers fail, so callers
// get the ordinary failure codes.
#include <cstdio>

#include "ImageInternals.h"

bool RasterImage::ReadEXR(FILE*) { return false; }
bool RasterImage::PreReadEXR(FILE*) { return false; }
bool RasterImage::WriteEXR(FILE*) { return false; }
