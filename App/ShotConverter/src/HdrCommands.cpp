// "-createhdr" (an exposure series merged through the calibration file's response curves,
// with the vignetting measured or removed, written as OpenEXR and tone-mapped TIFF) and
// "-vignette" (the vignetting of one HDR image removed, with the same outputs).
//
// Work that does not depend on other work runs side by side: the photos are read on several
// threads at once, and the TIFF images are mapped while the OpenEXR file is written. Messages
// are printed on the main thread, in the order of the steps.
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/ParallelBlocks.h"
#include "Platform/Text.h"
#include "Platform/Thread.h"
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

// The native reads of one photo of the HDR series: five passes of three reads. The passes go
// on only while the file is still being written: a photo that failed on its content, or is
// missing, reads no better a second later. Prints nothing, so that photos can be read side by
// side.
RasterImage* ReadHdrImage(const wchar_t* path, bool readable) {
  RasterImage* image = nullptr;
  for (int pass = 0; readable && pass < 5 && !image; ++pass) {
    bool changing = false;
    image = LoadImageWithRetry(path, &changing);
    if (!image && !changing) break;
    if (!image) Pause(1000);
  }
  return image;
}

// One image of the HDR series from the result of its native reads (ReadHdrImage), then the
// frame.
RasterImage* LoadHdrImage(const wchar_t* path, bool readable, RasterImage* image) {
  Say("Native load attempt %s ... ", Utf8(path).c_str());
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

// The photos of the series, read side by side (one photo per processor at a time) and then
// taken in order with their messages; null after the first photo that cannot be loaded.
bool LoadHdrImages(const std::vector<wchar_t*>& paths, std::vector<ImagePtr>& images) {
  const uint32_t n = uint32_t(paths.size());
  std::vector<ImagePtr> read(n);
  std::vector<char> readable(n, 0);
  platform::ParallelBlocks(n, 1, platform::ProcessorCount(), [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      readable[i] = InputReadable(paths[i]);
      read[i].reset(ReadHdrImage(paths[i], readable[i] != 0));
    }
  });
  for (uint32_t i = 0; i < n; ++i) {
    ImagePtr image(LoadHdrImage(paths[i], readable[i] != 0, read[i].release()));
    if (!image) return false;
    if (image->GetWidth() < image->GetHeight()) {
      Say("Rotating 90deg CW...");
      image->m_SwapXY = true;
      image->m_MirrorY = true;
      Say(BakeOrientation(image) ? "OK\n" : "FAILED\n");
    }
    images.push_back(std::move(image));
  }
  return true;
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

// ZEDA's status texts of a mapping made on another thread, printed later at the mapping's
// turn as ZEDA prints them without a progress object.
class StatusRecorder : public ZedaProgress {
 public:
  void Status(const wchar_t* text) override { m_Lines.push_back(platform::WideToUtf8(text)); }
  void Print() const {
    for (const std::string& line : m_Lines) std::printf("%s\n", line.c_str());
  }

 private:
  std::vector<std::string> m_Lines;
};

// One TIFF output of either command.
struct LdrOutput {
  LdrOutput(wchar_t* p, uint32_t f, const char* a) : path(p), flags(f), announcement(a) {}
  wchar_t* path;
  uint32_t flags;
  const char* announcement;
  bool ahead = false;  // mapped and written beside the OpenEXR write
  bool mapped = false;
  bool written = false;
  std::string failure;  // why the write failed
  ImagePtr image;
  StatusRecorder statuses;
};

// True when the given output paths (null ones left out) cannot name one file: their file names
// differ and no two are one existing file. Writes to them may then run side by side; otherwise
// they keep their order, so that the last one wins as always.
bool Apart(std::initializer_list<const wchar_t*> paths) {
  std::vector<const wchar_t*> given;
  for (const wchar_t* p : paths)
    if (p) given.push_back(p);
  for (size_t i = 0; i < given.size(); ++i)
    for (size_t j = i + 1; j < given.size(); ++j) {
      const std::wstring_view a(given[i]), b(given[j]);
      if (platform::FileNameOf(a) == platform::FileNameOf(b) || platform::SameFile(a, b)) return false;
    }
  return true;
}

// Writes the outputs of both commands in their order: OpenEXR, 16-bit TIFF, 8-bit TIFF, each
// when its path is given. While the OpenEXR file is written, the TIFF images are mapped (from
// the HDR image as it stands: ComputeLDRKeepingHDR leaves it unchanged) and written on another
// thread, their messages printed afterwards in their turn; a mapping with local range
// compression prints its own lines, so it runs at its turn. Every TIFF maps the HDR image as it stands: a mapping that another output follows
// leaves it unchanged, the last one may rewrite it ("-createhdr" calls the reference form of
// ComputeLDR, "-vignette" the pointer form; they differ in the swap threshold of the image
// made).
bool WriteOutputs(RasterImage& hdr, wchar_t* exr, wchar_t* tiff16, wchar_t* tiff, double minE, double maxE,
                  double midE, uint32_t tiffFlags, bool createHdr) {
  const uint32_t swapThreshold = createHdr ? 0x4000000 : 0x8000000;
  LdrOutput outputs[2] = {{tiff16, kTiff16Flags, "Writing TIFF16 to disk..."},
                          {tiff, tiffFlags, "Writing TIFF to disk..."}};
  for (wchar_t* path : {exr, tiff16, tiff})
    if (path) StripQuotes(path);
  const bool apart = Apart({exr, tiff16, tiff});
  bool anyAhead = false;
  for (LdrOutput& o : outputs) {
    o.ahead = o.path && exr && apart && !(o.flags & LDR_LAGC);
    anyAhead = anyAhead || o.ahead;
  }
  std::thread helper;
  if (anyAhead) {
    try {
      helper = std::thread([&] {
        for (LdrOutput& o : outputs) {
          if (!o.ahead) continue;
          try {
            o.image.reset(new_RasterImage());
            o.mapped = o.image && ComputeLDRKeepingHDR(hdr, minE, maxE, midE, o.flags, *o.image, swapThreshold, &o.statuses);
          } catch (const std::exception&) {
            o.mapped = false;
          }
        }
        for (LdrOutput& o : outputs) {
          if (!o.ahead || !o.mapped) continue;
          try {
            o.written = WriteImageQuietly(*o.image, o.path, L"tif", o.failure);
          } catch (const std::exception&) {
            o.written = false;
            o.failure = "the writer failed (out of memory)";
          }
          o.image.reset();
        }
      });
    } catch (const std::system_error&) {
      for (LdrOutput& o : outputs) o.ahead = false;
    }
  }

  bool ok = true;
  if (exr) {
    Say("Writing EXR output...");
    ok = WriteOutput(hdr, exr, L"exr");
  }
  if (helper.joinable()) helper.join();

  for (LdrOutput& o : outputs) {
    if (!o.path) continue;
    if (createHdr)
      Say("Computing LDR...\n");
    else if (&o == &outputs[0])
      Say("Computing LDR... %lf -> %lf -> %lf 8Bit\n", minE, midE, maxE);
    else
      SayAlways("Computing LDR... %lf -> %lf -> %lf 8Bit\n", minE, midE, maxE);
    if (o.ahead) {
      o.statuses.Print();
    } else {
      o.image.reset(new_RasterImage());
      const bool later = &o == &outputs[0] && outputs[1].path;
      if (o.image && later)
        o.mapped = ComputeLDRKeepingHDR(hdr, minE, maxE, midE, o.flags, *o.image, swapThreshold, nullptr);
      else if (o.image)
        o.mapped = createHdr ? ComputeLDR(hdr, minE, maxE, midE, o.flags, *o.image, nullptr)
                             : ComputeLDR(&hdr, minE, maxE, midE, o.flags, o.image.get(), nullptr);
    }
    if (!o.mapped) {
      ReportError("Could not tone-map the HDR image for %s (out of memory).", Utf8(o.path).c_str());
      ok = false;
      continue;
    }
    Say("%s", o.announcement);
    if (!o.ahead) {
      ok = WriteOutput(*o.image, o.path, L"tif") && ok;
      o.image.reset();
    } else if (o.written) {
      Say("OK\n");
    } else {
      ReportWriteFailure(o.path, o.failure);
      Say("FAILED\n");
      ok = false;
    }
  }
  return ok;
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
  if (!LoadHdrImages(paths, images)) return false;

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

  const uint32_t tiffFlags = LDR_TRANSFER_ALT | (vig ? LDR_LAGC : 0);
  ok = WriteOutputs(hdr, GetOptionValue(L"-exr", arguments, count), GetOptionValue(L"-tiff16", arguments, count),
                    GetOptionValue(L"-tiff", arguments, count), minE, maxE, midE, tiffFlags, true) &&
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

  const double minE = GetNumericOption(L"minE", arguments, count, -10);
  const double maxE = GetNumericOption(L"maxE", arguments, count, 10);
  const double midE = GetNumericOption(L"midE", arguments, count, 0);
  const bool ok = WriteOutputs(*image, GetOptionValue(L"-exr", arguments, count), GetOptionValue(L"-tiff16", arguments, count),
                               GetOptionValue(L"-tiff", arguments, count), minE, maxE, midE, LDR_TRANSFER_ALT, false);
  Say("done\n");
  return ok;
}
