// Fuzz target for the picture readers of the platform layer: PNG, JPEG and TIFF (libtiff)
// frames and sizes, EXIF thumbnails of JPEG files and the JPEG pictures embedded in
// TIFF-structured files.
#include "Platform/ImageCodec.h"

#include "ImageFixtures.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  using namespace platform_test;
  std::vector<uint8_t> png;
  platform::EncodeImage(Pattern(9, 5, 32), "image/png", png);
  seeds.push_back(png);
  const std::vector<uint8_t> main = Jpeg(Pattern(24, 16, 24, 1)), thumb = Jpeg(Pattern(8, 8, 24, 2));
  seeds.push_back(main);
  seeds.push_back(JpegWithExifThumbnail(main, thumb, false));
  seeds.push_back(JpegWithExifThumbnail(main, thumb, true));
  seeds.push_back(RawLikeFile(main, thumb, thumb, false));
  seeds.push_back(RawLikeFile(main, thumb, thumb, true));
}

// The most a decoder may allocate at once for an input: a small file that claims a huge
// picture must fail before the picture is made (the decoders take a picture's memory as its
// rows decode). In sanitizer builds an allocation beyond it ends the run as a finding.
constexpr size_t kMallocLimit = size_t{256} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform_test::AllocationWatch::SetLimit(kMallocLimit);
  // The limit real files get: a header's claim must be checked against the data it comes with
  // (a small file that claims a huge picture must fail quickly, before the picture is made).
  constexpr uint64_t kLimit = platform::kMaxDecodedPixels;
  uint32_t w = 0, h = 0;
  const bool sized = platform::ReadImageSize(data, size, w, h);
  for (platform::ImagePart part :
       {platform::ImagePart::Frame, platform::ImagePart::Thumbnail, platform::ImagePart::Preview}) {
    platform::Bitmap out;
    std::string error;
    const bool ok = platform::DecodeImage(data, size, out, part, &error, kLimit);
    if (ok != out.IsValid() || (!ok && error.empty())) abort();
    if (ok && uint64_t{out.Width()} * out.Height() > kLimit) abort();
    // A decoded frame has the size that the size reader gives.
    if (ok && part == platform::ImagePart::Frame && (!sized || w != out.Width() || h != out.Height())) abort();
  }
  return 0;
}
