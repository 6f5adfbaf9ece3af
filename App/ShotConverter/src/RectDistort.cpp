// "-rectdistort": a camera image turned into a distortion-free (rectilinear) image through
// the lens model of a calibration file, written as TIFF.
#include "ShotConverter/RectDistort.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <string>
#include <vector>

#include "Duduvur/Vector.h"
#include "OpticModel/OpticModel.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/CurveTools.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"
#include "TARVENcalib/TarvenCalib.h"

namespace {

// One border point on the plane. A point the lens does not map (outside its field, as the
// corners of a fisheye's image may be) takes no part; a point at 90 degrees or more from the
// axis cannot lie on the plane.
struct BorderRatio {
  enum { Unmapped, Behind, Ok } state;
  // Both are tangents relative to the x axis and hold a usable value only with Ok; the other two
  // states leave them at 0.
  double horizontal, vertical;
};

BorderRatio RatioAt(OpticModel& lens, double u, double v) {
  double dx = 0, dy = 0, dz = 0;
  if (!lens.ImageToDirection(u, v, dx, dy, dz)) return {BorderRatio::Unmapped, 0, 0};
  // Written as a negated test so that a NaN also counts as Behind; it also keeps the divisions
  // below away from zero.
  if (!(dx > 0)) return {BorderRatio::Behind, 0, 0};
  // Projects the direction onto the plane x = 1: (0.5, 0.25, 0.1) gives horizontal 0.5 and
  // vertical 0.2.
  const double h = dy / dx, w = dz / dx;
  // A tiny positive dx can still overflow the quotient, so a point practically at 90 degrees is
  // treated like one behind the plane.
  if (!std::isfinite(h) || !std::isfinite(w)) return {BorderRatio::Behind, 0, 0};
  return {BorderRatio::Ok, h, w};
}

// The extreme ratio of one side over its mapped points; false when a point lies behind the
// plane or none maps.
bool SideExtent(OpticModel& lens, const double (&points)[3][2], bool horizontal, bool largest,
                double& value) {
  bool any = false;
  for (const auto& point : points) {
    const BorderRatio r = RatioAt(lens, point[0], point[1]);
    if (r.state == BorderRatio::Behind) return false;
    if (r.state == BorderRatio::Unmapped) continue;
    const double v = horizontal ? r.horizontal : r.vertical;
    // The first mapped point is taken unconditionally, so value needs no start value. After a
    // false result it may already hold a number from an earlier point and must not be used.
    if (!any || (largest ? v > value : v < value)) value = v;
    any = true;
  }
  return any;
}

}  // namespace

// Samples the two corners and the middle of each side in normalised image coordinates, so no
// picture size is needed. One side without a usable point fails the whole measurement. The work is
// done on a local copy, which leaves the caller's extent untouched on failure.
bool MeasureLensExtent(OpticModel& lens, PlaneExtent& extent) {
  static const double kLeft[3][2] = {{0, 0}, {0, 0.5}, {0, 1}};
  static const double kRight[3][2] = {{1, 0}, {1, 0.5}, {1, 1}};
  static const double kTop[3][2] = {{0, 0}, {0.5, 0}, {1, 0}};
  static const double kBottom[3][2] = {{0, 1}, {0.5, 1}, {1, 1}};
  PlaneExtent e;
  if (!SideExtent(lens, kLeft, true, false, e.L) || !SideExtent(lens, kRight, true, true, e.R) ||
      !SideExtent(lens, kTop, false, true, e.T) || !SideExtent(lens, kBottom, false, false, e.B))
    return false;
  // Makes the extent symmetric about the axis by widening the shorter half to the longer one, so
  // no measured border point is cut off: T = 0.4 and B = -0.3 become 0.4 and -0.4.
  if (std::fabs(e.B) > std::fabs(e.T))
    e.T = -e.B;
  else
    e.B = -e.T;
  if (std::fabs(e.R) > std::fabs(e.L))
    e.L = -e.R;
  else
    e.R = -e.L;
  extent = e;
  return true;
}

bool RectOutputSize(const PlaneExtent& extent, uint32_t width, uint32_t height, double scale,
                    double& step, uint32_t& outWidth, uint32_t& outHeight, double* wanted) {
  if (wanted) *wanted = 0;
  if (!(scale > 0) || !std::isfinite(scale) || width == 0 || height == 0) return false;
  const double sv = std::fabs(extent.B - extent.T), sh = std::fabs(extent.R - extent.L);
  // The finer of the two sampling distances serves both directions, which keeps the plane's
  // proportions. With sh = 2, sv = 1.2, a 400 x 200 source and scale 1, the distances are 0.005
  // and 0.006, so step is 0.005.
  step = std::min(sv / height, sh / width) / scale;
  if (!(step > 0) || !std::isfinite(step)) return false;
  // Rounds the number of steps and adds one: 2 / 0.005 gives 401 columns and 1.2 / 0.005 gives 241
  // rows.
  const double w = std::trunc(sh / step + 1.5), h = std::trunc(sv / step + 1.5);
  // Stored before the limit test, so the caller can name the refused pixel count. The product is
  // formed in double, where it cannot wrap as a 32-bit one would.
  if (wanted) *wanted = w * h;
  if (!(w >= 1) || !(h >= 1) || !(w * h <= double(kMaxRectPixels))) return false;
  outWidth = uint32_t(w);
  outHeight = uint32_t(h);
  return true;
}

bool CmdRectDistort(wchar_t** arguments, int count) {
  wchar_t* input = GetOptionValue(L"-i", arguments, count);
  wchar_t* output = GetOptionValue(L"-o", arguments, count);
  wchar_t* calibration = GetOptionValue(L"-tmc", arguments, count);
  const int orientation = ParseOrientation(arguments, count);
  const double scale = GetNumericOption(L"scale", arguments, count, 1);
  if (!calibration) {
    Say("No calibration file.\n");
    ReportError("-rectdistort needs the calibration file with the lens model: -tmc <file>.");
    return false;
  }
  if (!input || !output) {
    ReportError("-rectdistort needs a source and a target: -rectdistort -tmc <file> -i <source> -o <target>.");
    return false;
  }
  if (!(scale > 0) || !std::isfinite(scale)) {
    Say("Invalid scale %lf.\n", scale);
    ReportError("Invalid scale %lf: -scale takes a positive number.", scale);
    return false;
  }
  StripQuotes(input);
  StripQuotes(output);
  StripQuotes(calibration);
  // The calibration file is compared as well, so the output cannot replace either file that is
  // read. The quotes have to be gone by now for the paths to compare equal.
  if (OutputIsAnInput(output, {input, calibration})) return false;
  Say("Input  File: %s\n", Utf8(input).c_str());
  Say("Target File: %s\n", Utf8(output).c_str());
  Say("Calib File: %s\n", Utf8(calibration).c_str());
  Say("Loading TMC... ");
  CTarvenCalib document;
  if (!document.Load(calibration)) {
    Say("FAILED\n");
    const std::string reason = WhyCalibrationDidNotLoad(calibration);
    ReportError("Could not read the calibration file %s: %s.", Utf8(calibration).c_str(), reason.c_str());
    return false;
  }
  Say("OK\n");
  // A missing section and one of another type both end as null here, and share the error below.
  // The lens is used through a plain pointer and not freed here, so document has to stay in scope
  // until the last pixel is mapped.
  auto* section = dynamic_cast<CSectionOpticModel*>(document.GetSectionByName(L"OPTIC_MODEL", 1));
  OpticModel* lens = section ? section->GetOpticModel() : nullptr;
  if (!lens) {
    Say("NO LENS CALIBRATION FOUND\n");
    ReportError("%s holds no lens model (OPTIC_MODEL).", Utf8(calibration).c_str());
    return false;
  }

  std::string why;
  ImagePtr source(LoadFullChain(input, &why));
  if (!source) {
    ReportError("Could not read %s: %s.", Utf8(input).c_str(), why.c_str());
    return false;
  }
  ApplyOrientation(source, orientation);
  // Read after the orientation is applied, because a quarter turn exchanges width and height.
  const uint32_t W = source->GetWidth(), H = source->GetHeight();
  Say("Loaded Image Size %dx%d\n", int(W), int(H));

  PlaneExtent extent;
  if (!MeasureLensExtent(*lens, extent)) {
    Say("The lens border cannot be shown on a plane (180 degrees or more).\n");
    ReportError("The lens border cannot be shown on a plane (180 degrees or more): nothing written to %s.",
                Utf8(output).c_str());
    return false;
  }
  double step = 0, wanted = 0;
  uint32_t outW = 0, outH = 0;
  if (!RectOutputSize(extent, W, H, scale, step, outW, outH, &wanted)) {
    Say("Output image too large.\n");
    ReportError("Output image too large: %.0f pixels at -scale %g, at most %llu are made (a smaller -scale "
                "makes a smaller image); nothing written to %s.",
                wanted, scale, static_cast<unsigned long long>(kMaxRectPixels), Utf8(output).c_str());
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
    ReportError("Could not make the output picture of %u x %u pixels for %s (out of memory).", unsigned(outW),
                unsigned(outH), Utf8(output).c_str());
    return false;
  }
  const double SV = extent.B - extent.T, SH = extent.R - extent.L;
  // The source's pixels cover u from -0.5 / W to 1 + 0.5 / W (v alike).
  const double marginU = 0.5 / W, marginV = 0.5 / H;
  // One row buffer serves the whole picture; each pass sets every element, so nothing remains from
  // the row before.
  std::vector<pixel_argb8> row(outW);
  for (uint32_t l = 0; l < outH; ++l) {
    // SV is negative when T lies above B, so z falls from T as l grows: T = 0.6, B = -0.6 and 241
    // rows run from 0.6 to about -0.595.
    const double z = extent.T + l * SV / outH;
    for (uint32_t m = 0; m < outW; ++m) {
      const double y = extent.L + m * SH / outW;
      // The inverse of RatioAt: the point (1, y, z) has exactly the ratios y and z.
      const duduvur::vector3d d = duduvur::vector3d(1.0, y, z).resize(1.0);
      double u = 0, v = 0;
      // Outside the source stays black also for lens kinds that map every direction.
      if (lens->DirectionToImage(d.x, d.y, d.z, u, v) && u >= -marginU && u <= 1 + marginU &&
          v >= -marginV && v <= 1 + marginV)
        row[m] = source->GetPixelARGB8(u * W, (1 - v) * H);
      else
        row[m] = pixel_argb8{0, 0, 0, 0};
    }
    target->SetHLine(row.data(), 0, int32_t(outW) - 1, int32_t(l));
  }
  // The source is finished with, so its memory is released before the writer runs.
  source.reset();
  Say("OK\n");
  Say("Writing output to %s...", Utf8(output).c_str());
  if (!WriteImageReported(*target, output, L"tif")) {
    Say("FAILED\n");
    return false;
  }
  Say("done\n");
  return true;
}
