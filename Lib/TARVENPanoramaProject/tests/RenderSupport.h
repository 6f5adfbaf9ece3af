// Helpers of the rendering tests: tile images, projects of plain tiles, pixel access and the
// geometry of an ideal rectilinear camera, written independently of the renderer.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace rendertest {

constexpr double kRad = 0.017453292519943295;

struct Rgb {
  double r, g, b;
};

// Writes a w x h RGB 8-bit TIFF whose pixels come from `pixel` (values rounded, clamped).
inline bool WriteTile(const std::string& path, uint32_t w, uint32_t h,
                      const std::function<Rgb(uint32_t, uint32_t)>& pixel) {
  RasterImage image;
  if (image.Create(w, h, 0x51) != 0) return false;
  std::vector<pixel_argb8> row(w);
  const auto byte = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::floor(v + 0.5)); };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = pixel(x, y);
      row[x] = pixel_argb8{byte(c.b), byte(c.g), byte(c.r), 255};
    }
    image.SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  return image.Write(path.c_str(), "tif") == 0;
}

// Appends a tile at (pan, tilt) with one image of `file`.
inline TARVENPanoramaTile* AddTile(TARVENPanoramaProject& project, double pan, double tilt, double fovX,
                                   double fovY, const std::string& file) {
  auto* tile = new TARVENPanoramaTile();
  tile->pos_x = pan;
  tile->pos_y = tilt;
  tile->fov_x = fovX;
  tile->fov_y = fovY;
  auto* bracket = new TARVENPanoramaBracketing();
  bracket->SetImageCnt(1);
  if (!file.empty()) {
    const std::wstring name(file.begin(), file.end());
    bracket->GetImage(0)->SetFilename(name.c_str());
  }
  tile->brackets.AddItem(bracket, 0, false);
  project.AddItem(tile, project.GetItemCnt(), false);
  return tile;
}

inline pixel_argb8 At(RasterImage& image, uint32_t x, uint32_t y) {
  pixel_argb8 p{};
  image.GetHLine(&p, int32_t(x), int32_t(x), int32_t(y));
  return p;
}

// Where an ideal rectilinear camera aimed at (pan P, tilt T) with fields of view fx by fy
// sees the direction (pan, tilt): u, v across the image (-0.5..0.5, u right, v down). The
// direction is turned into the camera's frame (pan first, then tilt); false behind it.
inline bool CameraUV(double P, double T, double fx, double fy, double pan, double tilt, double& u, double& v) {
  const double phi = (pan - P) * kRad, t = tilt * kRad, T0 = T * kRad;
  const double ax = std::cos(t) * std::cos(phi), ay = std::cos(t) * std::sin(phi), az = std::sin(t);
  const double forward = ax * std::cos(T0) + az * std::sin(T0);
  const double right = ay;
  const double up = -ax * std::sin(T0) + az * std::cos(T0);
  if (!(forward > 0)) return false;
  u = right / forward / (2 * std::tan(fx / 2 * kRad));
  v = -up / forward / (2 * std::tan(fy / 2 * kRad));
  return true;
}

// The colour the blending kernel gives at a source position of a picture.
inline Rgb Interpolate(const std::function<Rgb(uint32_t, uint32_t)>& pixel, double sx, double sy) {
  const double fx = sx - std::floor(sx), fy = sy - std::floor(sy);
  const double i = std::floor(100 * fx) / 100, j = std::floor(100 * fy) / 100;
  const double d[4] = {i * i + j * j, (1 - i) * (1 - i) + j * j, i * i + (1 - j) * (1 - j),
                       (1 - i) * (1 - i) + (1 - j) * (1 - j)};
  double w[4], sum = 0;
  for (int k = 0; k < 4; ++k) sum += w[k] = std::exp2(-6 * d[k]);
  const uint32_t x0 = uint32_t(std::floor(sx)), y0 = uint32_t(std::floor(sy));
  const uint32_t x1 = uint32_t(std::ceil(sx)), y1 = uint32_t(std::ceil(sy));
  const Rgb p[4] = {pixel(x0, y0), pixel(x1, y0), pixel(x0, y1), pixel(x1, y1)};
  Rgb out{0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    out.r += w[k] / sum * std::floor(p[k].r + 0.5);
    out.g += w[k] / sum * std::floor(p[k].g + 0.5);
    out.b += w[k] / sum * std::floor(p[k].b + 0.5);
  }
  return out;
}

}  // namespace rendertest
