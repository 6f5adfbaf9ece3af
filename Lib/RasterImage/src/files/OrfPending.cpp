// Placeholder until the ORF raw reader lands: readers refuse every file, writers fail, so callers
// get the ordinary failure codes.
#include <cstdio>

#include "ImageInternals.h"

bool RasterImage::ReadORF(FILE*) { return false; }
bool RasterImage::PreReadORF(FILE*) { return false; }
