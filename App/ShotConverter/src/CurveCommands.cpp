// The response-curve commands: "-sample" (sample sets of an exposure series), "-createcrc"
// (solved curves), "-sampletocrc" (accepted, does nothing) and "-unifycrc" (the median of the
// curves of several calibration files).
#include <cmath>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "Duduvur/Matrix.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/CurveTools.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"
#include "TARVENcalib/TarvenCalib.h"
#include "ZEDA/ZEDA.h"

namespace {

// An exposure series as the two commands load it.
struct Series {
  const wchar_t* calibration = nullptr;
  std::vector<wchar_t*> names;
  std::vector<double> times;  // milliseconds, one per image
  std::vector<ImagePtr> images;

  std::vector<RasterImage*> Pointers() {
    std::vector<RasterImage*> out;
    for (ImagePtr& image : images) out.push_back(image.get());
    return out;
  }
};

// The series chain: native reader (three tries), then the frame; the pixels go to disk at
// once, as a series of many photos would not fit in memory otherwise.
RasterImage* LoadSeriesImage(const wchar_t* name) {
  Say("Loading %s...\n", Utf8(name).c_str());
  Say("Native load attempt...");
  const bool readable = InputReadable(name);
  RasterImage* image = readable ? LoadImageWithRetry(name) : nullptr;
  Say(image ? "OK\n" : "FAILED\n");
  bool tooSmall = image != nullptr;
  KeepIfUsable(image);
  if (!image) {
    Say("WIC load attempt... ");
    image = readable ? LoadWicFrame(name) : nullptr;
    Say(image ? "OK\n" : "FAILED\n");
    tooSmall = tooSmall || image != nullptr;
    if (!image || !KeepIfUsable(image)) {
      Say("Image could not be loaded. Operation Abort\n");
      ReportError("Could not read the photo %s: %s.", Utf8(name).c_str(), DescribeUnreadable(name, tooSmall).c_str());
      return nullptr;
    }
  }
  image->m_SwapThreshold = 0;
  image->m_Pixels.Swap(0);
  return image;
}

// Common start of "-sample" and "-createcrc": options, counts, the images. False when the
// command ends here.
bool StartSeries(wchar_t** arguments, int count, bool createCrc, Series& series) {
  series.calibration = GetOptionValue(L"-tmc", arguments, count);
  if (!series.calibration) {
    Say("No output file specified.\n");
    ReportError("No output file specified: name the calibration file with -tmc.");
    return false;
  }
  series.names = GetOptionValues(L"-i", arguments, count);
  std::vector<double> given = GetExposureTimes(arguments, count);
  const size_t n = series.names.size(), m = given.size();
  // "-createcrc" may leave the times to the photos themselves.
  if (!CheckSeriesCounts(n, m, !createCrc || m > 0, arguments, count)) return false;
  if (n == 2) Say("WARNING: Only two images specified. Results may be inaccurate.\n");
  // An existing file that does not load would be replaced by the new section alone.
  if (!CalibrationDestinationUsable(series.calibration)) return false;

  series.times.assign(n, 0.0);
  for (size_t i = 0; i < m && i < n; ++i) series.times[i] = given[i];
  Say("Input files:\n");
  for (size_t i = 0; i < n; ++i) Say("%s (%.02lf ms)\n", Utf8(series.names[i]).c_str(), series.times[i]);

  for (size_t i = 0; i < n; ++i) {
    ImagePtr image(LoadSeriesImage(series.names[i]));
    if (!image) return false;
    if (createCrc && series.times[i] == 0 && image->m_RawInfo.ExposureTimeDen != 0)
      series.times[i] = image->m_RawInfo.ExposureTimeNum * 1000.0 / image->m_RawInfo.ExposureTimeDen;
    series.images.push_back(std::move(image));
  }
  if (createCrc) {
    // Solving needs a time per image: a curve made without one would be all NaN.
    for (size_t i = 0; i < n; ++i) {
      if (!(series.times[i] > 0) || !std::isfinite(series.times[i])) {
        Say("No exposure time for %s.\n", Utf8(series.names[i]).c_str());
        ReportError("No exposure time for %s: the file holds none; give the times with -t.",
                    Utf8(series.names[i]).c_str());
        return false;
      }
    }
  }
  return true;
}

bool SameSize(Series& series) {
  const uint32_t w = series.images[0]->GetWidth(), h = series.images[0]->GetHeight();
  for (ImagePtr& image : series.images)
    if (image->GetWidth() != w || image->GetHeight() != h) {
      Say("Images differ in size.\n");
      ReportError("The photos differ in size (%u x %u and %u x %u).", unsigned(w), unsigned(h),
                  unsigned(image->GetWidth()), unsigned(image->GetHeight()));
      return false;
    }
  return true;
}

// "-win" left top width height: the first "-win" with four elements after it.
bool ReadWindow(wchar_t** arguments, int count, int window[4]) {
  window[0] = window[1] = window[2] = window[3] = 0;
  for (int i = 0; i + 4 < count; ++i) {
    if (std::wcscmp(arguments[i], L"-win") != 0) continue;
    for (int k = 0; k < 4; ++k) window[k] = ReadInteger(arguments[i + 1 + k]);
    Say("Window defined: %d %d %d %d\n", window[0], window[1], window[2], window[3]);
    return true;
  }
  return false;
}

// A window must meet the picture: its corner inside it and no negative side (0 reaches to the
// picture's edge); one that reaches beyond the picture is cut at its edge by the sampling.
bool WindowMeetsPicture(const int window[4], uint32_t width, uint32_t height) {
  const int left = window[0], top = window[1], w = window[2], h = window[3];
  return left >= 0 && top >= 0 && w >= 0 && h >= 0 && uint32_t(left) < width && uint32_t(top) < height;
}

void ReportSamplingFailure() {
  Say("Error sampling values\n");
  ReportError("Error sampling values: the photos hold too few usable samples (too dark, too bright, or the "
              "brightness does not rise with the exposure time).");
}

}  // namespace

bool CmdSample(wchar_t** arguments, int count) {
  Series series;
  if (!StartSeries(arguments, count, false, series) || !SameSize(series)) return false;
  const uint32_t n = uint32_t(series.images.size());
  std::vector<RasterImage*> images = series.Pointers();
  std::vector<double> times = series.times;
  duduvur::mat<double> red, green, blue;
  if (!SampleValues(images.data(), times.data(), n, 64, red, green, blue, nullptr)) {
    ReportSamplingFailure();
    return false;
  }
  CTarvenCalib document;
  CSectionCameraResponseCurve* section = OpenCurveSection(document, series.calibration);
  if (!section) return false;
  const duduvur::mat<double>* channels[3] = {&red, &green, &blue};
  for (uint32_t k = 0; k < 64; ++k) {
    for (int c = 0; c < 3; ++c) {
      CChainHDRSamplesDll* set = section->AddSAMPLEPoint(kChannelCodes[c]);
      if (!set) continue;
      for (uint32_t j = 0; j < n; ++j) set->AddEntry({times[j], channels[c]->get(j, k)});
    }
  }
  return SaveCalibration(document, series.calibration);
}

bool CmdCreateCrc(wchar_t** arguments, int count) {
  Series series;
  int window[4] = {0, 0, 0, 0};
  if (!StartSeries(arguments, count, true, series)) return false;
  const bool windowGiven = ReadWindow(arguments, count, window);
  if (!SameSize(series)) return false;

  const uint32_t n = uint32_t(series.images.size());
  const uint16_t depth = series.images[0]->GetColordepth();
  const bool sixteen = depth == 16 || depth == 48 || depth == 64;
  const uint32_t W = series.images[0]->GetWidth(), H = series.images[0]->GetHeight();
  // A 16-bit series is sampled in the window: one beside the picture would sample reflected
  // coordinates and save a curve of what the user did not ask for.
  if (sixteen && windowGiven && !WindowMeetsPicture(window, W, H)) {
    Say("Window outside the picture.\n");
    ReportError("The window %d %d %d %d (left top width height) does not meet the %u x %u photos.", window[0],
                window[1], window[2], window[3], unsigned(W), unsigned(H));
    return false;
  }
  std::vector<RasterImage*> images = series.Pointers();
  std::vector<double> times = series.times;
  duduvur::mat<double> red, green, blue;
  const uint32_t levels = sixteen ? 65536 : 256;
  std::vector<double> curves[3];
  for (auto& curve : curves) curve.assign(levels, 0.0);

  bool sampled = sixteen ? SampleValues12(images.data(), times.data(), n, 2048, red, green, blue,
                                          nullptr, window[0], window[1], window[2], window[3])
                         : SampleValues(images.data(), times.data(), n, 256, red, green, blue, nullptr);
  if (!sampled) {
    ReportSamplingFailure();
    return false;
  }
  const bool solved =
      sixteen ? CameraResponseFunction12(times.data(), red, green, blue, curves[0].data(),
                                         curves[1].data(), curves[2].data(), 0, nullptr)
              : CameraResponseFunction(times.data(), red, green, blue, curves[0].data(),
                                       curves[1].data(), curves[2].data(), 0, nullptr);
  if (!solved) {
    Say("Computation Error.\n");
    ReportError("Computation Error: the response curves could not be solved.");
    return false;
  }

  CTarvenCalib document;
  CSectionCameraResponseCurve* section = OpenCurveSection(document, series.calibration);
  if (!section) return false;
  for (int c = 0; c < 3; ++c) {
    if (!WriteCurve(*section, kChannelCodes[c], curves[c].data(), levels)) {
      Say("Fatal Error. Aborting.\n");
      ReportError("Out of memory while adding the curve to %s; it is not saved.", Utf8(series.calibration).c_str());
      return false;
    }
  }
  return SaveCalibration(document, series.calibration);
}

bool CmdSampleToCrc(wchar_t**, int) { return true; }

bool CmdUnifyCrc(wchar_t** arguments, int count) {
  const wchar_t* destination = GetOptionValue(L"-tmc", arguments, count);
  if (!destination) {
    Say("No output file specified.\n");
    ReportError("No output file specified: name the destination calibration file with -tmc.");
    return false;
  }
  if (!CalibrationDestinationUsable(destination)) return false;
  std::vector<wchar_t*> sources = GetOptionValues(L"-i", arguments, count);
  std::vector<std::unique_ptr<CTarvenCalib>> documents;
  for (wchar_t* source : sources) {
    Say("Loading source file %s\n", Utf8(source).c_str());
    auto document = std::make_unique<CTarvenCalib>();
    if (!document->Load(source)) {
      // It contributes nothing, as designed; the user learns which file that was.
      document->Clear();
      const std::string reason = WhyCalibrationDidNotLoad(source);
      ReportError("Could not read the source %s: %s. It contributes no curve.", Utf8(source).c_str(), reason.c_str());
    }
    documents.push_back(std::move(document));
  }

  std::vector<CTarvenCalib*> pointers;
  for (auto& document : documents) pointers.push_back(document.get());
  std::vector<double> merged[3];
  for (int c = 0; c < 3; ++c) {
    if (!MedianCurve(pointers, kChannelCodes[c], merged[c]))
      Say("No %s curve in the source files. Skipping the channel.\n", kChannelNames[c]);
  }
  if (merged[0].empty() && merged[1].empty() && merged[2].empty()) {
    Say("No curve to write.\n");
    ReportError("No curve to write: no source holds a response curve; %s is left as it is.", Utf8(destination).c_str());
    return false;
  }

  CTarvenCalib document;
  CSectionCameraResponseCurve* section = OpenCurveSection(document, destination);
  if (!section) return false;
  for (int c = 0; c < 3; ++c) {
    if (merged[c].empty()) continue;
    if (!WriteCurve(*section, kChannelCodes[c], merged[c].data(), 256)) {
      Say("Fatal Error. Aborting.\n");
      ReportError("Out of memory while adding the curve to %s; it is not saved.", Utf8(destination).c_str());
      return false;
    }
  }
  return SaveCalibration(document, destination);
}
