// "-rectdistort": a camera image turned into a distortion-free (rectilinear) image through
// the lens model of a calibration file, written as TIFF.
#include "ShotConverter/RectDistort.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Duduvur/Vector.h"
#include "OpticModel/OpticModel.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"
#include "TARVENcalib/TarvenCalib.h"

namespace {

struct BorderRatio {
  bool ok;
  double horizontal, vertical;
};

BorderRatio RatioAt(OpticModel& lens, double u, double v) {
  double dx = 0, dy = 0, dz = 0;
  lens.ImageToDirection(u, v, dx, dy, dz);
  if (!(dx > 0)) return {false, 0, 0};
  const BorderRatio r{true, dy / dx, dz / dx};
  return {std::isfinite(r.horizontal) && std::isfinite(r.vertical), r.horizontal, r.vertical};
}

}  // namespace

bool MeasureLensExtent(OpticModel& lens, PlaneExtent& extent) {
  const BorderRatio l[3] = {RatioAt(lens, 0, 0), RatioAt(lens, 0, 0.5), RatioAt(lens, 0, 1)};
  const BorderRatio r[3] = {RatioAt(lens, 1, 0), RatioAt(lens, 1, 0.5), RatioAt(lens, 1, 1)};
  const BorderRatio t[3] = {RatioAt(lens, 0, 0), RatioAt(lens, 0.5, 0), RatioAt(lens, 1, 0)};
  const BorderRatio b[3] = {RatioAt(lens, 0, 1), RatioAt(lens, 0.5, 1), RatioAt(lens, 1, 1)};
  for (int i = 0; i < 3; ++i)
    if (!l[i].ok || !r[i].ok || !t[i].ok || !b[i].ok) return false;
  extent.L = std::min({l[0].horizontal, l[1].horizontal, l[2].horizontal});
  extent.R = std::max({r[0].horizontal, r[1].horizontal, r[2].horizontal});
  extent.T = std::max({t[0].vertical, t[1].vertical, t[2].vertical});
  extent.B = std::min({b[0].vertical, b[1].vertical, b[2].vertical});
  if (std::fabs(extent.B) > std::fabs(extent.T))
    extent.T = -extent.B;
  else
    extent.B = -extent.T;
  if (std::fabs(extent.R) > std::fabs(extent.L))
    extent.L = -extent.R;
  else
    extent.R = -extent.L;
  return true;
}

bool RectOutputSize(const PlaneExtent& extent, uint32_t width, uint32_t height, double scale,
                    double& step, uint32_t& outWidth, uint32_t& outHeight) {
  if (!(scale > 0) || !std::isfinite(scale) || width == 0 || height == 0) return false;
  const double sv = std::fabs(extent.B - extent.T), sh = std::fabs(extent.R - extent.L);
  step = std::min(sv / height, sh / width) / scale;
  if (!(step > 0) || !std::isfinite(step)) return false;
  const double w = sh / step + 1.5, h = sv / step + 1.5;
  if (!(w < 2147483648.0) || !(h < 2147483648.0)) return false;
  outWidth = uint32_t(w);
  outHeight = uint32_t(h);
  return outWidth > 0 && outHeight > 0;
}

bool CmdRectDistort(wchar_t** arguments, int count) {
  wchar_t* input = GetOptionValue(L"-i", arguments, count);
  wchar_t* output = GetOptionValue(L"-o", arguments, count);
  wchar_t* calibration = GetOptionValue(L"-tmc", arguments, count);
  const int orientation = ParseOrientation(arguments, count);
  const double scale = GetNumericOption(L"scale", arguments, count, 1);
  if (!calibration) {
    Say("No calibration file.\n");
    return false;
  }
  if (!input || !output) return false;
  if (!(scale > 0) || !std::isfinite(scale)) {
    Say("Invalid scale %lf.\n", scale);
    return false;
  }
  StripQuotes(input);
  StripQuotes(output);
  StripQuotes(calibration);
  Say("Input  File: %s\n", Utf8(input).c_str());
  Say("Target File: %s\n", Utf8(output).c_str());
  Say("Calib File: %s\n", Utf8(calibration).c_str());
  Say("Loading TMC... ");
  CTarvenCalib document;
  if (!document.Load(calibration)) {
    Say("FAILED\n");
    return false;
  }
  Say("OK\n");
  auto* section = dynamic_cast<CSectionOpticModel*>(document.GetSectionByName(L"OPTIC_MODEL", 1));
  OpticModel* lens = section ? section->GetOpticModel() : nullptr;
  if (!lens) {
    Say("NO LENS CALIBRATION FOUND\n");
    return false;
  }

  ImagePtr source(LoadFullChain(input));
  if (!source) return false;
  ApplyOrientation(source, orientation);
  const uint32_t W = source->GetWidth(), H = source->GetHeight();
  Say("Loaded Image Size %dx%d\n", int(W), int(H));

  PlaneExtent extent;
  if (!MeasureLensExtent(*lens, extent)) {
    Say("The lens sees 180 degrees or more. A plane cannot show it.\n");
    return false;
  }
  double step = 0;
  uint32_t outW = 0, outH = 0;
  if (!RectOutputSize(extent, W, H, scale, step, outW, outH)) {
    Say("Output image too large.\n");
    return false;
  }

  Say("Generating...");
  ImagePtr target(new_RasterImage());
  if (!target) return false;
  target->EnableCache(true);
  source->m_Pixels.UnSwap();
  source->EnableCache(true);
  if (target->Create(outW, outH, Colormodel::RGB8) != RasterImageResult::Ok) {
    Say("FAILED\n");
    ReportWriteFailure(output);
    return false;
  }
  const double SV = extent.B - extent.T, SH = extent.R - extent.L;
  std::vector<pixel_argb8> row(outW);
  for (uint32_t l = 0; l < outH; ++l) {
    const double z = extent.T + l * SV / outH;
    for (uint32_t m = 0; m < outW; ++m) {
      const double y = extent.L + m * SH / outW;
      const duduvur::vector3d d = duduvur::vector3d(1.0, y, z).resize(1.0);
      double u = 0, v = 0;
      if (lens->DirectionToImage(d.x, d.y, d.z, u, v))
        row[m] = source->GetPixelARGB8(u * W, (1 - v) * H);
      else
        row[m] = pixel_argb8{0, 0, 0, 0};
    }
    target->SetHLine(row.data(), 0, int32_t(outW) - 1, int32_t(l));
  }
  source.reset();
  Say("OK\n");
  Say("Writing output to %s...", Utf8(output).c_str());
  if (target->Write(output, L"tif") != RasterImageResult::Ok) {
    Say("FAILED\n");
    ReportWriteFailure(output);
    return false;
  }
  Say("done\n");
  return true;
}
