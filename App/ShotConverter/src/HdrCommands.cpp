// "-createhdr" (an exposure series merged through the calibration file's response curves,
// with the vignetting measured or removed, written as OpenEXR and tone-mapped TIFF) and
// "-vignette" (the vignetting of one HDR image removed, with the same outputs).
#include <algorithm>
#include <cwchar>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/CurveTools.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"
#include "ShotConverter/Vignetting.h"
#include "TARVENcalib/TarvenCalib.h"
#include "ZEDA/ZEDA.h"

namespace {

constexpr uint32_t kTiff16Flags = LDR_16BIT | 0x4;

// Writes an output image with its verbose lines; a failure is reported in any case.
bool WriteOutput(RasterImage& image, const wchar_t* path, const wchar_t* format) {
  if (!WriteImageReported(image, path, format)) {
    Say("FAILED\n");
    return false;
  }
  Say("OK\n");
  return true;
}

// One image of the HDR series: five passes of three native reads, then the frame. The
// passes go on only while the file is still being written: a photo that failed on its
// content, or is missing, reads no better a second later.
RasterImage* LoadHdrImage(const wchar_t* path) {
  Say("Native load attempt %s ... ", Utf8(path).c_str());
  const bool readable = InputReadable(path);
  RasterImage* image = nullptr;
  for (int pass = 0; readable && pass < 5 && !image; ++pass) {
    bool changing = false;
    image = LoadImageWithRetry(path, &changing);
    if (!image && !changing) break;
    if (!image) Pause(1000);
  }
  Say(image ? "OK\n" : "FAILED\n");
  bool tooSmall = image != nullptr;
  if (KeepIfUsable(image)) return image;
  Say("WIC load attempt... ");
  image = readable ? LoadWicFrame(path) : nullptr;
  Say(image ? "OK\n" : "FAILED\n");
  tooSmall = tooSmall || image != nullptr;
  if (KeepIfUsable(image)) return image;
  Say("Image could not be loaded.\n");
  ReportError("Could not read the photo %s: %s.", Utf8(path).c_str(), DescribeUnreadable(path, tooSmall).c_str());
  return nullptr;
}

// The response curves of the calibration file as three 256-entry tables; false (after its
// message) when the file, the section or a channel's points are missing.
bool LoadCurveTables(const wchar_t* path, double tables[3][256]) {
  Say("Calib File: %s\n", Utf8(path).c_str());
  Say("Loading TMC... ");
  CTarvenCalib document;
  const FileStamp before = StampOf(path);
  if (!document.Load(path)) {
    // A second attempt only for a file still being written.
    const bool again = StillBeingWritten(path, before);
    if (again) Pause(1000);
    document.Clear();
    if (!again || !document.Load(path)) {
      Say("FAILED\n");
      const std::string reason = WhyCalibrationDidNotLoad(path);
      ReportError("Could not read the calibration file %s: %s.", Utf8(path).c_str(), reason.c_str());
      return false;
    }
  }
  Say("OK\n");
  auto* section = dynamic_cast<CSectionCameraResponseCurve*>(
      document.GetSectionByName(CSectionCameraResponseCurve::GetStaticNameW(), 1));
  if (!section) {
    Say("NO RESPONSE CURVE FOUND\n");
    ReportError("%s holds no response curve (CAMERA_RESPONSE_CURVE): make one with -createcrc.", Utf8(path).c_str());
    return false;
  }
  for (int c = 0; c < 3; ++c) {
    const uint32_t count = section->CountLUTPoints(kChannelCodes[c]);
    if (count == 0) {
      Say("NO ENTRIES!\n");
      ReportError("The response curve of %s has no %s points.", Utf8(path).c_str(), kChannelNames[c]);
      return false;
    }
    Say("%s Channel %d entries\n", kChannelNames[c], int(count));
    const uint32_t top = CurveTable(*section, kChannelCodes[c], tables[c]);
    if (top > 255) Say("Levels 0..%u, read at the 256 levels of the merge.\n", unsigned(top));
  }
  return true;
}

// Tone-maps `hdr` (rewritten in place) into a new image and writes it as TIFF.
// "-createhdr" calls the reference form of ComputeLDR, "-vignette" the pointer form (they
// differ in the swap threshold of the new image).
bool WriteLdr(RasterImage& hdr, double minE, double maxE, double midE, uint32_t flags,
              const wchar_t* path, const char* announcement, bool createHdr) {
  ImagePtr ldr(new_RasterImage());
  const bool mapped = ldr && (createHdr ? ComputeLDR(hdr, minE, maxE, midE, flags, *ldr, nullptr)
                                        : ComputeLDR(&hdr, minE, maxE, midE, flags, ldr.get(), nullptr));
  if (!mapped) {
    ReportError("Could not tone-map the HDR image for %s (out of memory).", Utf8(path).c_str());
    return false;
  }
  Say("%s", announcement);
  return WriteOutput(*ldr, path, L"tif");
}

// The 8-bit and 16-bit TIFF outputs of both commands. Both map the image as it stands: the
// 16-bit one works on a copy when the 8-bit one follows.
bool WriteLdrOutputs(RasterImage& hdr, double minE, double maxE, double midE, wchar_t* tiff16,
                     wchar_t* tiff, uint32_t tiffFlags, bool createHdr) {
  bool ok = true;
  if (tiff16) {
    StripQuotes(tiff16);
    if (createHdr)
      Say("Computing LDR...\n");
    else
      Say("Computing LDR... %lf -> %lf -> %lf 8Bit\n", minE, midE, maxE);
    if (tiff) {
      RasterImage copy(hdr);
      if (copy.GetWidth() != hdr.GetWidth() || copy.GetHeight() != hdr.GetHeight()) {
        ReportError("Could not copy the HDR image of %u x %u pixels for %s (out of memory).",
                    unsigned(hdr.GetWidth()), unsigned(hdr.GetHeight()), Utf8(tiff16).c_str());
        ok = false;
      } else {
        ok = WriteLdr(copy, minE, maxE, midE, kTiff16Flags, tiff16, "Writing TIFF16 to disk...", createHdr) && ok;
      }
    } else {
      ok = WriteLdr(hdr, minE, maxE, midE, kTiff16Flags, tiff16, "Writing TIFF16 to disk...", createHdr) && ok;
    }
  }
  if (tiff) {
    StripQuotes(tiff);
    if (createHdr)
      Say("Computing LDR...\n");
    else
      SayAlways("Computing LDR... %lf -> %lf -> %lf 8Bit\n", minE, midE, maxE);
    ok = WriteLdr(hdr, minE, maxE, midE, tiffFlags, tiff, "Writing TIFF to disk...", createHdr) && ok;
  }
  return ok;
}

bool WriteExr(RasterImage& hdr, wchar_t* path) {
  if (!path) return true;
  StripQuotes(path);
  Say("Writing EXR output...");
  return WriteOutput(hdr, path, L"exr");
}

// "-vigout": the strength and the exposure range as four lines.
bool WriteVignettingFile(const wchar_t* path, int strength, double minE, double maxE, double midE) {
  Say("Writing vignetting %d%% to file %s", strength, Utf8(path).c_str());
  const std::string text = platform::Format("%d\n%lf\n%lf\n%lf\n", strength, minE, maxE, midE);
  if (!platform::ReplaceFile(std::wstring_view(path), text.data(), text.size())) {
    Say("FAILED\n");
    ReportWriteFailure(path);
    return false;
  }
  Say("DONE\n");
  return true;
}

}  // namespace

bool CmdCreateHdr(wchar_t** arguments, int count) {
  std::vector<wchar_t*> paths = GetOptionValues(L"-i", arguments, count);
  std::vector<double> times = GetExposureTimes(arguments, count);
  const size_t n = paths.size(), m = times.size();
  if (!CheckSeriesCounts(n, m, true, arguments, count)) return false;  // nothing to merge
  if (n == 2) Say("WARNING: Only two images specified. Results may be inaccurate.\n");
  Say("Input files:\n");
  for (size_t i = 0; i < n; ++i) Say("%s (%.02lf ms)\n", Utf8(paths[i]).c_str(), times[i]);
  for (double& t : times) t /= 1000.0;

  wchar_t* calibration = GetOptionValue(L"-tmc", arguments, count);
  if (!calibration) {
    Say("No calibration file.\n");
    ReportError("-createhdr needs the calibration file with the response curves: -tmc <file>.");
    return false;
  }
  StripQuotes(calibration);
  // No output may be a file this run reads (a photo or the calibration file).
  {
    std::vector<const wchar_t*> inputs(paths.begin(), paths.end());
    inputs.push_back(calibration);
    for (const wchar_t* option : {L"-exr", L"-tiff16", L"-tiff", L"-vigout"}) {
      wchar_t* output = GetOptionValue(option, arguments, count);
      if (!output) continue;
      std::wstring stripped(output);
      StripQuotes(stripped.data());
      if (OutputIsAnInput(stripped.c_str(), inputs)) return false;
    }
  }
  // A run that writes nothing is told so before the work, not left to merge in silence.
  const bool vigout = HasElement(L"-vig", arguments, count) && GetOptionValue(L"-vigout", arguments, count);
  if (!GetOptionValue(L"-exr", arguments, count) && !GetOptionValue(L"-tiff16", arguments, count) &&
      !GetOptionValue(L"-tiff", arguments, count) && !vigout) {
    Say("WARNING: No output specified (-exr, -tiff16, -tiff, or -vig with -vigout): nothing will be written!\n");
    ReportError("No output specified (-exr, -tiff16, -tiff, or -vig with -vigout): nothing will be written.");
  }
  double tables[3][256];
  if (!LoadCurveTables(calibration, tables)) return false;

  std::vector<ImagePtr> images;
  for (wchar_t* path : paths) {
    ImagePtr image(LoadHdrImage(path));
    if (!image) return false;
    if (image->GetWidth() < image->GetHeight()) {
      Say("Rotating 90deg CW...");
      image->m_SwapXY = true;
      image->m_MirrorY = true;
      Say(BakeOrientation(image) ? "OK\n" : "FAILED\n");
    }
    images.push_back(std::move(image));
  }

  Say("Computing HDR...\n");
  double minE = 1000, maxE = -1000, midE = 0;
  RasterImage hdr;
  {
    std::vector<RasterImage*> pointers;
    for (ImagePtr& image : images) pointers.push_back(image.get());
    std::vector<double> seconds = times;
    if (!ComputeHDR(pointers.data(), seconds.data(), uint32_t(n), tables[0], tables[1], tables[2], 0,
                    hdr, minE, maxE, midE, nullptr)) {
      Say("HDR merge failed.\n");
      ReportError("The HDR merge failed (out of memory, or photos of different sizes).");
      return false;
    }
  }
  images.clear();  // the photos are not needed any more

  if (IsVerbose()) {
    Say("minE: %f | maxE: %f | midE: %f\n", minE, maxE, midE);
    for (int i = 0; i < count; ++i) Say("%s ", Utf8(arguments[i]).c_str());
    Say("\n");
  }

  const bool vig = HasElement(L"-vig", arguments, count);
  bool ok = true;
  if (vig) {
    Say("Analyzing vignetting...");
    const int strength = FindVignettingStrength(hdr);
    Say("DONE\n");
    if (wchar_t* vigout = GetOptionValue(L"-vigout", arguments, count)) {
      ok = WriteVignettingFile(vigout, strength, minE, maxE, midE) && ok;
    } else {
      Say("Removing vignetting...");
      RemoveVignetting(hdr, strength / 100.0);
      Say("DONE\n");
    }
  }

  // The exposure range of the series in the curve's unit (log2 of the exposure), as the merge
  // computes its values.
  const double tMin = *std::min_element(times.begin(), times.end());
  const double tMax = *std::max_element(times.begin(), times.end());
  minE = std::min({tables[0][0], tables[1][0], tables[2][0]}) - std::log2(tMax);
  maxE = std::min({tables[0][255], tables[1][255], tables[2][255]}) - std::log2(tMin);
  Say("minE: %f | maxE: %f | midE: %f\n", minE, maxE, midE);

  ok = WriteExr(hdr, GetOptionValue(L"-exr", arguments, count)) && ok;
  const uint32_t tiffFlags = LDR_TRANSFER_ALT | (vig ? LDR_LAGC : 0);
  ok = WriteLdrOutputs(hdr, minE, maxE, midE, GetOptionValue(L"-tiff16", arguments, count),
                       GetOptionValue(L"-tiff", arguments, count), tiffFlags, true) &&
       ok;
  return ok;
}

bool CmdVignette(wchar_t** arguments, int count) {
  wchar_t* input = GetOptionValue(L"-i", arguments, count);
  ApplyPositionalPaths(L"-vignette", arguments, count, input, nullptr);
  if (!input) {
    ReportError("-vignette needs an HDR image: -vignette -i <image>.");
    return false;
  }
  StripQuotes(input);
  Say("Input  File: %s\n", Utf8(input).c_str());
  for (const wchar_t* option : {L"-exr", L"-tiff16", L"-tiff"}) {
    wchar_t* output = GetOptionValue(option, arguments, count);
    if (!output) continue;
    std::wstring stripped(output);
    StripQuotes(stripped.data());
    if (OutputIsAnInput(stripped.c_str(), {input})) return false;
  }
  std::string why;
  ImagePtr image(LoadPreviewChain(input, &why));
  if (!image) {
    ReportError("Could not read %s: %s.", Utf8(input).c_str(), why.c_str());
    return false;
  }

  const double strength = GetNumericOption(L"vig", arguments, count, 100) / 100;
  SayAlways("Removing vignetting... %lf\n", strength);
  RemoveVignetting(*image, strength);
  Say("DONE\n");

  bool ok = WriteExr(*image, GetOptionValue(L"-exr", arguments, count));
  const double minE = GetNumericOption(L"minE", arguments, count, -10);
  const double maxE = GetNumericOption(L"maxE", arguments, count, 10);
  const double midE = GetNumericOption(L"midE", arguments, count, 0);
  ok = WriteLdrOutputs(*image, minE, maxE, midE, GetOptionValue(L"-tiff16", arguments, count),
                       GetOptionValue(L"-tiff", arguments, count), LDR_TRANSFER_ALT, false) &&
       ok;
  Say("done\n");
  return ok;
}
