// TIFF kinds as other programs write them: photometric interpretation x bits x compression x
// extra samples x layout (made by tiff_kinds.py with numpy, ImageMagick and tiffcp). Each is
// read through the front end, as the programs read it, and must give the pixels the file
// holds in the colour model that keeps them (16-bit compressed files stay 16-bit, alpha and
// the colours under transparent pixels stay, floating point stays floating point), or be
// refused. The platform's decoder, which the programs fall back to and the panorama's tiles
// go through, must give the same pixels at 8 bits.
#include <cmath>
#include <sstream>

#include "FileTestSupport.h"
#include "Platform/Bitmap.h"
#include "Platform/ImageCodec.h"
#include "Platform/Paths.h"

using namespace filetest;

namespace {

struct Kind {
  std::string name;
  uint8_t model = 0;
  uint32_t width = 0, height = 0;
  double tolerance = 0;
};

// The samples of a pixel block as doubles, by the model's sample type.
std::vector<double> Samples(const std::vector<uint8_t>& bytes, uint8_t model) {
  std::vector<double> out;
  const uint32_t size = model & 0x0F;  // bytes per sample
  for (size_t i = 0; i + size <= bytes.size(); i += size) {
    if (size == 1) out.push_back(bytes[i]);
    else if (size == 2) out.push_back(bytes[i] | bytes[i + 1] << 8);
    else if (size == 4) {
      float f;
      std::memcpy(&f, &bytes[i], 4);
      out.push_back(f);
    } else {
      double d;
      std::memcpy(&d, &bytes[i], 8);
      out.push_back(d);
    }
  }
  return out;
}

std::vector<uint8_t> PixelBytes(RasterImage& im) {
  std::vector<uint8_t> b(size_t(im.m_Pixels.m_Size));
  if (!b.empty()) im.m_Pixels.Read(b.data(), 0, uint32_t(b.size()));
  return b;
}

// The expected pixels of a kind as 8-bit r, g, b, a (alpha 255 where the model has none), as
// the platform's decoder gives them: 16 bits rounded (v / 257), floating point 0..1 clamped.
std::vector<int> As8Bit(const std::vector<double>& samples, uint8_t model) {
  const bool floating = (model & 0x0F) >= 4;
  const uint32_t channels = model == 0x31 || model == 0x32 || model == 0x34 || model == 0x38 ? 1
                            : model == 0x51 || model == 0x52                                 ? 3
                                                                                             : 4;
  const auto to8 = [&](double v) {
    if (floating) return !(v > 0) ? 0 : v >= 1 ? 255 : int(std::lround(v * 255));
    return (model & 0x0F) == 2 ? int((uint32_t(v) + 128) / 257) : int(v);
  };
  std::vector<int> out;
  for (size_t i = 0; i + channels <= samples.size(); i += channels) {
    int r, g, b, a = 255;
    if (channels == 1) r = g = b = to8(samples[i]);
    else if (floating) {  // a, r, g, b
      a = to8(samples[i]);
      r = to8(samples[i + 1]);
      g = to8(samples[i + 2]);
      b = to8(samples[i + 3]);
    } else {
      r = to8(samples[i]);
      g = to8(samples[i + 1]);
      b = to8(samples[i + 2]);
      if (channels == 4) a = to8(samples[i + 3]);
    }
    out.insert(out.end(), {r, g, b, a});
  }
  return out;
}

class TiffKinds : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_Dir = new TempDir;
    const std::string python = Tool("python3");
    if (python.empty() || Tool("convert").empty() || Tool("tiffcp").empty()) return;
    std::string err;
    if (RunTool({python, std::string(TARVEN_TEST_DATA_DIR) + "/tiff_kinds.py", s_Dir->path}, nullptr, &err) != 0) {
      ADD_FAILURE() << err;
      return;
    }
    const std::vector<uint8_t> text = ReadBytes(s_Dir->File("manifest.txt"));
    std::istringstream manifest(std::string(text.begin(), text.end()));
    int model = 0;
    Kind k;
    while (manifest >> k.name >> model >> k.width >> k.height >> k.tolerance) {
      k.model = uint8_t(model);
      s_Kinds->push_back(k);
    }
  }
  static void TearDownTestSuite() {
    delete s_Dir;
    s_Dir = nullptr;
  }
  void SetUp() override {
    if (s_Kinds->empty()) GTEST_SKIP() << "python3 with numpy, ImageMagick or tiffcp is missing";
  }
  static std::string File(const Kind& k, const char* ext) { return s_Dir->File(k.name + ext); }

  static TempDir* s_Dir;
  static std::vector<Kind>* s_Kinds;
};

TempDir* TiffKinds::s_Dir = nullptr;
std::vector<Kind>* TiffKinds::s_Kinds = new std::vector<Kind>;

}  // namespace

// Through the image library: the colour model, the size and every sample; a pre-read gives
// the same model; a rectangle is the same part of the whole.
TEST_F(TiffKinds, TheImageLibraryReadsThePixelsTheFileHolds) {
  size_t refused = 0;
  for (const Kind& k : *s_Kinds) {
    SCOPED_TRACE(k.name);
    const std::string path = File(k, ".tif");
    RasterImage im;
    const uint64_t result = im.Read(path.c_str());
    if (k.model == 0) {
      EXPECT_EQ(result, RasterImageResult::NoFormat);
      EXPECT_EQ(im.m_Pixels.m_Size, 0);
      ++refused;
      continue;
    }
    ASSERT_EQ(result, RasterImageResult::Ok);
    EXPECT_EQ(int(im.GetColormodel()), int(k.model));
    EXPECT_EQ(im.GetWidth(), k.width);
    EXPECT_EQ(im.GetHeight(), k.height);
    const std::vector<double> got = Samples(PixelBytes(im), k.model);
    const std::vector<double> want = Samples(ReadBytes(File(k, ".expected")), k.model);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const double d = std::isnan(want[i]) && std::isnan(got[i]) ? 0 : std::fabs(got[i] - want[i]);
      if (!(d <= worst)) {
        worst = d;
        at = i;
      }
    }
    EXPECT_LE(worst, k.tolerance) << "sample " << at << ": " << got[at] << " against " << want[at];

    RasterImage pre;
    ASSERT_EQ(pre.PreRead(path.c_str()), RasterImageResult::Ok);
    EXPECT_EQ(int(pre.GetColormodel()), int(k.model));
    EXPECT_EQ(pre.GetWidth(), k.width);

    RasterImage part;
    ASSERT_EQ(part.Read(path.c_str(), 2, 1, 9, 6), RasterImageResult::Ok);
    EXPECT_EQ(int(part.GetColormodel()), int(k.model));
    ASSERT_EQ(part.GetWidth(), 7u);
    ASSERT_EQ(part.GetHeight(), 5u);
    const uint32_t pixel = uint32_t(PixelBytes(im).size() / (k.width * k.height));
    const std::vector<uint8_t> whole = PixelBytes(im), rect = PixelBytes(part);
    for (uint32_t y = 0; y < 5; ++y)
      ASSERT_TRUE(std::equal(rect.begin() + long(y * 7 * pixel), rect.begin() + long((y + 1) * 7 * pixel),
                             whole.begin() + long(((y + 1) * k.width + 2) * pixel)))
          << "row " << y;
  }
  EXPECT_EQ(refused, 2u);
  EXPECT_GE(s_Kinds->size(), 60u);
}

// Through the platform's decoder, at 8 bits: alpha kept with straight colours, 16 bits
// rounded, floating point clamped to 0..1. Refused kinds fail with a reason.
TEST_F(TiffKinds, ThePlatformDecoderGivesTheSamePixelsAtEightBits) {
  for (const Kind& k : *s_Kinds) {
    SCOPED_TRACE(k.name);
    platform::Bitmap out;
    std::string error;
    const bool ok = platform::DecodeImageFile(platform::PathFromUtf8(File(k, ".tif")), out, platform::ImagePart::Frame,
                                              &error);
    if (k.model == 0) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("integer samples"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    const std::vector<int> want = As8Bit(Samples(ReadBytes(File(k, ".expected")), k.model), k.model);
    const bool alpha = k.model == 0x71 || k.model == 0x72 || ((k.model & 0xF0) == 0x60 && k.name.find("rgba") != std::string::npos);
    ASSERT_EQ(out.BitsPerPixel(), alpha ? 32u : 24u);
    ASSERT_EQ(out.Width(), k.width);
    ASSERT_EQ(out.Height(), k.height);
    // 16-bit tolerances shrink by 257 at 8 bits; one more for the rounding of both sides.
    const int tolerance = int(std::ceil((k.model & 0x0F) == 2 ? k.tolerance / 257 : k.tolerance)) +
                          (k.tolerance > 0 ? 1 : 0);
    int worst = 0;
    for (uint32_t y = 0; y < k.height; ++y)
      for (uint32_t x = 0; x < k.width; ++x) {
        const uint32_t p = out.GetPixel(x, y);
        const int* w = &want[(size_t(y) * k.width + x) * 4];
        const int got[4] = {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF), int(p >> 24)};
        for (int c = 0; c < (alpha ? 4 : 3); ++c) worst = std::max(worst, std::abs(got[c] - w[c]));
      }
    EXPECT_LE(worst, tolerance);
  }
}
