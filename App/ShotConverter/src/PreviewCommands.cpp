// "-small" (a JPEG preview of at most 1024 pixels a side, turned upright) and "-convert"
// (the image as an uncompressed TIFF).
#include "ShotConverter/Console.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"

namespace {

// Writes the image by format key with the verbose "Writing output" line; a failure is
// reported in any case.
bool WriteImage(RasterImage& image, const wchar_t* path, const wchar_t* format) {
  Say("Writing output to %s...", Utf8(path).c_str());
  if (!WriteImageReported(image, path, format)) {
    Say("FAILED\n");
    return false;
  }
  Say("done\n");
  return true;
}

// The JPEG writer takes 8-bit grey and RGB pictures; anything else (16-bit, floating point,
// alpha) is copied into RGB8 first, so the preview exists for every source.
bool MakeJpegReady(ImagePtr& image) {
  const uint8_t model = image->GetColormodel();
  if (model == Colormodel::RGB8 || model == Colormodel::GREY8) return true;
  ImagePtr copy(new_RasterImage());
  if (!copy) return false;
  copy->EnableCache(false);
  const uint32_t w = image->GetWidth(), h = image->GetHeight();
  if (copy->Create(w, h, Colormodel::RGB8) != RasterImageResult::Ok) return false;
  if (!image->StretchBlt(*copy, 0, int32_t(w) - 1, int32_t(h) - 1, 0, 0, int32_t(w) - 1,
                         int32_t(h) - 1, 0, 0, 0.0))
    return false;
  image = std::move(copy);
  return true;
}

// Source and target of "-small" and "-convert", quotes stripped; false (with an error line)
// when one is missing or when the target is the source itself.
bool FindPaths(const wchar_t* command, wchar_t** arguments, int count, wchar_t*& input,
               wchar_t*& output) {
  input = GetOptionValue(L"-i", arguments, count);
  output = GetOptionValue(L"-o", arguments, count);
  ApplyPositionalPaths(command, arguments, count, input, &output);
  if (!input || !output) {
    ReportError("%s needs a source and a target: %s -i <source> -o <target>.", Utf8(command).c_str(),
                Utf8(command).c_str());
    return false;
  }
  StripQuotes(input);
  StripQuotes(output);
  Say("Input  File: %s\n", Utf8(input).c_str());
  Say("Target File: %s\n", Utf8(output).c_str());
  return !OutputIsAnInput(output, {input});
}

// A picture that the command needed could not be made: says which, and for which output.
void ReportNotMade(const char* what, uint32_t width, uint32_t height, const wchar_t* output) {
  ReportError("Could not make the %s of %u x %u pixels for %s (out of memory).", what, unsigned(width),
              unsigned(height), Utf8(output).c_str());
}

}  // namespace

unsigned PreviewDivisor(unsigned width, unsigned height) {
  unsigned d = 1;
  while (width / d > 1024 || height / d > 1024) ++d;
  return d;
}

bool CmdSmall(wchar_t** arguments, int count) {
  wchar_t *input = nullptr, *output = nullptr;
  const int orientation = ParseOrientation(arguments, count);
  if (!FindPaths(L"-small", arguments, count, input, output)) return false;

  std::string why;
  ImagePtr image(LoadPreviewChain(input, &why));
  if (!image) {
    // The panorama library waits for a file and exit code 0: a black placeholder stands in.
    Say("Image could not be loaded. Creating black 4x4 square.\n");
    ReportError("Could not read %s: %s. The preview %s is a black 4 x 4 picture.", Utf8(input).c_str(),
                why.c_str(), Utf8(output).c_str());
    ImagePtr black(new_RasterImage());
    if (!black || black->Create(4, 4, Colormodel::RGB8) != RasterImageResult::Ok) {
      ReportNotMade("black placeholder", 4, 4, output);
      return false;
    }
    WriteImage(*black, output, L"jpg");
    return false;
  }

  const uint32_t w = image->GetWidth(), h = image->GetHeight();
  Say("Loaded Image Size %dx%d\n", int(w), int(h));
  if (w > 1000 || h > 1000) {
    Say("Downsampling...");
    const unsigned d = PreviewDivisor(w, h);
    const uint32_t width = w / d, height = h / d;
    ImagePtr small(new_RasterImage());
    bool ok = false;
    if (small) {
      small->EnableCache(false);
      ok = small->Create(width, height, Colormodel::RGB8) == RasterImageResult::Ok &&
           image->StretchBlt(*small, 0, int32_t(width) - 1, int32_t(height) - 1, 0, 0,
                             int32_t(w) - 1, int32_t(h) - 1, 0, 1, 0.0);
    }
    if (!ok) {
      Say("FAILED\n");
      ReportNotMade("reduced picture", width, height, output);
      return false;
    }
    image = std::move(small);
    Say("OK\n");
  }
  ApplyOrientation(image, orientation);
  if (!MakeJpegReady(image)) {
    ReportNotMade("8-bit RGB copy", image->GetWidth(), image->GetHeight(), output);
    return false;
  }
  return WriteImage(*image, output, L"jpg");
}

bool CmdConvert(wchar_t** arguments, int count) {
  wchar_t *input = nullptr, *output = nullptr;
  if (!FindPaths(L"-convert", arguments, count, input, output)) return false;
  std::string why;
  ImagePtr image(LoadPreviewChain(input, &why));
  if (!image) {
    ReportError("Could not read %s: %s.", Utf8(input).c_str(), why.c_str());
    return false;
  }
  return WriteImage(*image, output, L"tif");
}
