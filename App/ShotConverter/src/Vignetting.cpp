#include "ShotConverter/Vignetting.h"

#include <vector>

double VignettingProfile(double x, double y) {
  const double dx = x - 2304.0, dy = y - 1728.0;
  const double r = (dx * dx + dy * dy) / 1000000.0;
  return 0.00863992 * r * r - 0.244424 * r;
}

int FindVignettingStrength(RasterImage& image) {
  const uint32_t W = image.GetWidth(), H = image.GetHeight();
  if (W == 0 || H == 0) return 0;
  std::vector<pixel_argbfp64> row(W);

  // First pass: the means of F and of L over the image.
  double sumF = 0, sumL = 0;
  for (uint32_t y = 0; y < H; ++y) {
    image.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    for (uint32_t x = 0; x < W; ++x) {
      sumF += VignettingProfile(x, y);
      sumL += (row[x].b + row[x].g + row[x].r) / 3.0;
    }
  }
  const double pixels = double(W) * double(H);
  const double meanF = sumF / pixels, meanL = sumL / pixels;

  // Second pass: the error sum of strength a = k / 100 is sum (l - a f)^2
  // = sum l^2 - 2 a sum l f + a^2 sum f^2, so three sums serve all 101 candidates at once.
  double sll = 0, slf = 0, sff = 0;
  for (uint32_t y = 0; y < H; ++y) {
    image.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    for (uint32_t x = 0; x < W; ++x) {
      const double f = VignettingProfile(x, y) - meanF;
      const double l = (row[x].b + row[x].g + row[x].r) / 3.0 - meanL;
      sll += l * l;
      slf += l * f;
      sff += f * f;
    }
  }
  int best = 0;
  double bestError = 0;
  for (int k = 0; k <= 100; ++k) {
    const double a = k * 0.01;
    const double error = sll - 2 * a * slf + a * a * sff;
    if (k == 0 || error < bestError) {
      best = k;
      bestError = error;
    }
  }
  return best;
}

void RemoveVignetting(RasterImage& image, double strength) {
  const uint32_t W = image.GetWidth(), H = image.GetHeight();
  std::vector<pixel_argbfp64> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    image.GetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
    for (uint32_t x = 0; x < W; ++x) {
      const double c = strength * VignettingProfile(x, y);
      row[x].b -= c;
      row[x].g -= c;
      row[x].r -= c;
    }
    image.SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
  }
}
