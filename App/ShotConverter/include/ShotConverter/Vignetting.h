#pragma once
// The converter's vignetting model of HDR images in log2-exposure units: a fixed radial
// profile F, centred on the middle (2304, 1728) of a 4608 x 3456 frame whatever the image's
// size, whose strength is measured on an image or subtracted from it.
#include "RasterImage/RasterImage.h"

// F(x, y) = 0.00863992 r^2 - 0.244424 r with r = ((x - 2304)^2 + (y - 1728)^2) / 10^6, x the
// column and y the row.
double VignettingProfile(double x, double y);

// The strength k in percent (0..100) for which L - k/100 F fits the pixels' mean channel
// value L best (least squares, both taken about their means over the image); the smallest k
// on ties. 0 for an image without pixels.
int FindVignettingStrength(RasterImage& image);

// Subtracts strength x F(x, y) from b, g and r of every pixel, row by row.
void RemoveVignetting(RasterImage& image, double strength);
