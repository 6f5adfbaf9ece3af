// Filter, resample, geometry and mask nodes. Oracles: scipy.ndimage.median_filter, numpy
// separable convolution, ImageMagick (-flop, -flip, -crop, difference, -evaluate-sequence).
#include <cmath>

#include "ImageTestSupport.h"

namespace {

using namespace igtest;

std::string Size(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// ImageMagick on raw 8-bit files: `arguments` between the input and the output.
std::vector<uint8_t> Magick(const TempDir& dir, const std::string& format, uint32_t w, uint32_t h,
                            const std::vector<std::vector<uint8_t>>& inputs, const std::string& arguments) {
  // Raw files carry no header, so size, depth and format must be stated before each input. The
  // files in0.raw, in1.raw and out.raw are overwritten by each call with the same folder.
  std::string command = "convert";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = dir.File("in" + std::to_string(i) + ".raw");
    WriteFile(path, inputs[i]);
    command += " -size " + Size(w, h) + " -depth 8 " + format + ":'" + path + "'";
  }
  // The arguments follow the inputs because ImageMagick applies operators to the images already
  // read. Error output is merged in so that a failure can be shown with its command.
  command += " " + arguments + " -depth 8 " + format + ":'" + dir.File("out.raw") + "' 2>&1";
  bool ok = false;
  const std::string out = RunTool(command, &ok);
  EXPECT_TRUE(ok) << command << "\n" << out;
  // A failed command is reported but does not stop here, so the bytes returned after a failure may
  // be those of an earlier call.
  return ReadFile(dir.File("out.raw"));
}

// --- Median ------------------------------------------------------------------------------

struct MedianRun {
  // The values sit beside the node as members because its inputs point to them and tests look at
  // the node after the run. The constructor does the whole run, and the filter works in place, so
  // the caller's image is changed once the object exists.
  PictureProcessLowPassMedian node;
  IFImage in;
  IFDWord h, v;
  MedianRun(RasterImage& image, uint32_t H, uint32_t V, uint32_t workers) {
    node.m_WorkerCount = workers;
    in.image = &image;
    h.value = H;
    v.value = V;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    EXPECT_EQ(node.SetParameter(0, DataType::DWord, &h), 0u);
    EXPECT_EQ(node.SetParameter(1, DataType::DWord, &v), 0u);
    node.Proceed();
  }
};

TEST(Median, IdentitySpeckEdgeAndSizes) {
  auto image = RandomImage(9, 7, Colormodel::GREY8, 3);
  const auto before = Raw(*image);
  // Radii of 0 make a window of 1 x 1, whose median is the pixel itself. The temporary may vanish
  // at once because the run is over when the constructor returns.
  MedianRun(*image, 0, 0, 2);
  EXPECT_EQ(Raw(*image), before);

  auto speck = MakeImage(9, 9, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
    return uint8_t(x == 4 && y == 4 ? 250 : 20);
  });
  // Radius 1 means a 3 x 3 window. Around the speck it holds one 250 and eight values of 20, so
  // the middle one is 20.
  MedianRun s(*speck, 1, 1, 1);
  EXPECT_EQ(Status(s.node), L"successful");
  EXPECT_EQ(Grey(*speck, 4, 4), 20);
  auto edge = MakeImage(9, 6, Colormodel::GREY8, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x < 4 ? 0 : 200); });
  const auto edgeBefore = Raw(*edge);
  // A straight edge survives: at x = 3 the window covers columns 2 to 4, with six values of 0 and
  // three of 200, so the pixel keeps its own side's value.
  MedianRun(*edge, 1, 1, 3);
  EXPECT_EQ(Raw(*edge), edgeBefore);

  auto narrow = RandomImage(5, 8, Colormodel::GREY8, 4);
  // A radius of 3 needs 2 * 3 + 1 = 7 columns and the image has 5, so the run is refused, with the
  // progress still ending at 1000. Radius 2 needs exactly 5 and is the largest that fits.
  MedianRun tooWide(*narrow, 3, 0, 1);
  EXPECT_EQ(Status(tooWide.node), L"fatal error");
  EXPECT_EQ(tooWide.node.m_Progress.load(), 1000u);
  MedianRun wide(*narrow, 2, 0, 1);
  EXPECT_EQ(Status(wide.node), L"successful");
  // Windows of 2^31 and more do not wrap into small ones.
  MedianRun huge(*narrow, 0x80000000u, 0x80000000u, 1);
  EXPECT_EQ(Status(huge.node), L"fatal error");

  auto rgb = RandomImage(6, 6, Colormodel::RGB8, 5);
  const auto rgbBefore = Raw(*rgb);
  // Colour images pass through: the status is "successful" but the pixels stay as they were, so
  // the status alone does not prove that anything was filtered.
  MedianRun colour(*rgb, 1, 1, 2);
  EXPECT_EQ(Status(colour.node), L"successful");
  EXPECT_EQ(Raw(*rgb), rgbBefore);

  PictureProcessLowPassMedian none;
  none.Proceed();
  EXPECT_EQ(Status(none), L"nothing to do");
}

TEST(Median, SelectsTheMiddleSample) {
  // Sorted, the samples are 0, 3, 3, 9, 17, 17, 64, 200, 255, with 17 in the middle. For an even
  // count the upper of the two middle values is taken: 9 and 200 give 200. Null or an empty range
  // gives 0.
  const uint8_t bytes[] = {9, 200, 3, 3, 17, 255, 0, 64, 17};
  EXPECT_EQ(PictureProcessLowPassMedian::MedianOfBytes(bytes, 9), 17);
  EXPECT_EQ(PictureProcessLowPassMedian::MedianOfBytes(bytes, 2), 200);
  EXPECT_EQ(PictureProcessLowPassMedian::MedianOfBytes(nullptr, 3), 0);
  EXPECT_EQ(PictureProcessLowPassMedian::MedianOfBytes(bytes, 0), 0);
}

TEST(Median, MatchesScipyAndIsTheSameForAnyWorkerCount) {
  TempDir dir;
  struct Case {
    // H and V are radii. The last case is the tightest: V = 4 needs 9 rows and the image has
    // exactly 9.
    uint32_t w, h, H, V;
  } cases[] = {{61, 37, 2, 2}, {40, 23, 1, 3}, {17, 9, 3, 4}};
  for (const Case& c : cases) {
    auto source = RandomImage(c.w, c.h, Colormodel::GREY8, c.w);
    WriteFile(dir.File("in.raw"), Raw(*source));
    // The reflection is without edge repeat at the top and left, with it at the bottom and right.
    bool ok = false;
    // The padding is done by hand in two steps because the two sides differ, and scipy is given
    // the padded image. Its own border handling only touches the padding, which the final slice
    // cuts away. The size is written rows first, so V comes before H.
    const std::string out = Python(
        dir,
        "import numpy as np\nfrom scipy import ndimage\nd='" + dir.File("") + "'\nH,V=" + std::to_string(c.H) + "," +
            std::to_string(c.V) + "\ni=np.fromfile(d+'in.raw',dtype=np.uint8).reshape(" + std::to_string(c.h) + "," +
            std::to_string(c.w) +
            ")\np=np.pad(i,((V,0),(H,0)),mode='reflect')\np=np.pad(p,((0,V),(0,H)),mode='symmetric')\n"
            "m=ndimage.median_filter(p,size=(2*V+1,2*H+1))\nm[V:V+i.shape[0],H:H+i.shape[1]].tofile(d+'want.raw')\n",
        &ok);
    ASSERT_TRUE(ok) << out;
    const auto want = ReadFile(dir.File("want.raw"));
    for (uint32_t workers : {1u, 2u, 4u, 8u}) {
      // The filter overwrites its input, so each worker count needs a fresh image; the same seed,
      // c.w, gives the same pixels as the reference input.
      auto image = RandomImage(c.w, c.h, Colormodel::GREY8, c.w);
      MedianRun run(*image, c.H, c.V, workers);
      EXPECT_EQ(Status(run.node), L"successful");
      // Each worker count is held against the same reference, so a seam where two workers' parts
      // meet would show as a difference.
      EXPECT_EQ(Raw(*image), want) << Size(c.w, c.h) << " H " << c.H << " V " << c.V << ", " << workers << " workers";
    }
  }
}

// --- Kernel low-pass ---------------------------------------------------------------------

TEST(LowPass, ParametersPinsAndStatus) {
  PictureProcessLowPassGaussian node;
  node.Proceed();
  EXPECT_EQ(Status(node), L"nothing to do");
  EXPECT_EQ(node.m_Progress.load(), 0u);
  auto image = RandomImage(12, 9, Colormodel::GREY8, 7);
  const auto before = Raw(*image);
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  node.Proceed();  // factors 1: nothing to filter
  EXPECT_EQ(Status(node), L"successful");
  EXPECT_EQ(Raw(*image), before);
  IFDWord three;
  three.value = 3;
  IFDouble outside;
  outside.value = 5;
  Connect(node, 1, outside);
  // A DWord is converted to the Double field, and setting the parameter leaves the connection on
  // input 1 in place.
  EXPECT_EQ(node.SetParameter(0, DataType::DWord, &three), 0u);
  EXPECT_EQ(node.m_HFactor.value, 3.0);
  EXPECT_EQ(node.GetInputInterface(1).data, &outside);
  EXPECT_EQ(node.SetParameter(2, DataType::Double, &outside), ProcessResultBadIndex);
  // The factor is 3 by now, so an enabled run would have something to filter; unchanged pixels
  // therefore come from the disabling.
  node.Disable();
  node.Proceed();
  EXPECT_EQ(Status(node), L"disabled");
  EXPECT_EQ(Raw(*image), before);

  PictureProcessLowPassLanczos lanczos;
  // The type says Double but the value is a DWord, and 3.0 still arrives. The conversion goes by
  // the value itself; reading its bits as a double would give something else.
  EXPECT_EQ(lanczos.SetParameter(2, DataType::Double, &three), 0u);
  EXPECT_EQ(lanczos.m_Order.value, 3.0);
  EXPECT_EQ(lanczos.SetParameter(3, DataType::Double, &three), ProcessResultBadIndex);
  IFDouble one;
  one.value = 1.0;
  // With an order of 1 the Lanczos node has nothing to do even with an image connected.
  lanczos.SetParameter(2, DataType::Double, &one);
  Connect(lanczos, 0, in);
  lanczos.Proceed();
  EXPECT_EQ(Status(lanczos), L"nothing to do");
}

TEST(LowPass, GaussianMatchesNumpySeparableConvolution) {
  TempDir dir;
  auto image = RandomImage(47, 33, Colormodel::GREY8, 12);
  WriteFile(dir.File("in.raw"), Raw(*image));
  PictureProcessLowPassGaussian node;
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  IFDouble f;
  f.value = 1.1;
  node.SetParameter(0, DataType::Double, &f);
  node.SetParameter(1, DataType::Double, &f);
  node.Proceed();
  EXPECT_EQ(Status(node), L"successful");
  bool ok = false;
  // The kernel has five weights, exp(-4 * (x / 1.1)^2 / pi) for x from -2 to 2, divided by their
  // sum: about 0.009, 0.202, 0.579, 0.202, 0.009. Rows are filtered and rounded to whole numbers
  // first, then the columns by transposing, so rounding happens twice, as floor(v + 0.5).
  const std::string out = Python(dir,
                                 "import numpy as np\nd='" + dir.File("") +
                                     "'\ni=np.fromfile(d+'in.raw',dtype=np.uint8).reshape(33,47).astype(np.float64)\n"
                                     "k=np.exp(-4*(np.arange(-2,3)/1.1)**2/np.pi)\nk/=k.sum()\n"
                                     "def f(a):\n p=np.pad(a,((0,0),(2,2)),mode='reflect')\n"
                                     " return np.floor(sum(k[j]*p[:,j:j+a.shape[1]] for j in range(5))+0.5)\n"
                                     "o=f(f(i).T).T\no.astype(np.uint8).tofile(d+'want.raw')\n",
                                 &ok);
  ASSERT_TRUE(ok) << out;
  const auto want = ReadFile(dir.File("want.raw"));
  const auto ours = Raw(*image);
  ASSERT_EQ(ours.size(), want.size());
  // A difference of 1 is allowed because values close to a half may round either way in the two
  // calculations.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_LE(std::abs(int(ours[i]) - int(want[i])), 1) << i;
}

// --- Resample ----------------------------------------------------------------------------

struct SizeCase {
  // The name becomes part of the test's name in the instantiation below, so it must be unique and
  // consist of letters and digits.
  const char* name;
  // A factor of 0 means that it is not given and has to follow from the width, the height or the
  // area.
  double hf, vf;
  uint32_t W, H;
  uint64_t A;
  uint32_t outW, outH;  // the result of a run (0: not run, too large for a test)
  // The factors the node should report, which can differ from those set when a width or an area
  // takes part.
  double wantHf, wantVf;
};

class ResampleSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ResampleSize, FollowsTheSizeRule) {
  // Twelve million pixels are built once and shared by the cases. That works only because the node
  // writes to its own m_Result and leaves the input alone.
  static auto image = MakeImage(4000, 3000, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
    return uint8_t(x ^ y);
  });
  const SizeCase& c = GetParam();
  PictureProcessResampleBox node;
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  IFDouble hf, vf;
  hf.value = c.hf;
  vf.value = c.vf;
  IFDWord W, H;
  W.value = c.W;
  H.value = c.H;
  IFQWord A;
  A.value = c.A;
  node.SetParameter(0, DataType::Double, &hf);
  node.SetParameter(1, DataType::Double, &vf);
  node.SetParameter(2, DataType::DWord, &W);
  node.SetParameter(3, DataType::DWord, &H);
  node.SetParameter(4, DataType::QWord, &A);
  // The factors are checked before any run, so they must be kept up to date by SetParameter, not
  // only by Proceed.
  EXPECT_NEAR(node.m_HFactorOut.value, c.wantHf, 1e-9);
  EXPECT_NEAR(node.m_VFactorOut.value, c.wantVf, 1e-9);
  if (!c.outW) return;
  node.Proceed();
  EXPECT_EQ(Status(node), L"successful");
  EXPECT_EQ(node.m_Result.GetWidth(), c.outW);
  EXPECT_EQ(node.m_Result.GetHeight(), c.outH);
  // One side is widened to 64 bits first, so the product cannot overflow 32 bits.
  EXPECT_EQ(node.m_AreaOut.value, uint64_t{c.outW} * c.outH);
  EXPECT_EQ(node.m_WidthOut.value, c.outW);
}

// An area of 100 pixels from 4000 x 3000 gives a factor of sqrt(100 / 12000000), about 0.002887.
// The sides become 11.55 and 8.66 and are cut to 11 x 8, which stays within the area.
const double kTiny = std::sqrt(100.0 / 3000 / 4000);
// A width counts only while its factor is 0: 1000 / 4000 gives 0.25, and with no vertical factor
// the height follows to 750. With factors set, an area is an upper limit: 3 million of 12 million
// pixels gives sqrt(0.25) = 0.5, while 20 million changes nothing. With both factors 0 it is a
// target and may enlarge, as 48 million gives 2. In the last row the area overrides the vertical
// factor of 1.
INSTANTIATE_TEST_SUITE_P(
    Rule, ResampleSize,
    ::testing::Values(SizeCase{"Defaults", 1, 1, 0, 0, 0, 4000, 3000, 1, 1},
                      SizeCase{"WidthIgnoredWhileFactorSet", 1, 1, 1000, 0, 0, 4000, 3000, 1, 1},
                      SizeCase{"WidthKeepsProportions", 0, 0, 1000, 0, 0, 1000, 750, 0.25, 0.25},
                      SizeCase{"WidthAndVerticalFactor", 0, 1, 1000, 0, 0, 1000, 3000, 0.25, 1},
                      SizeCase{"AreaCapsFactors", 1, 1, 0, 0, 3000000, 2000, 1500, 0.5, 0.5},
                      SizeCase{"AreaAboveLeaves", 1, 1, 0, 0, 20000000, 0, 0, 1, 1},
                      SizeCase{"AreaOnly", 0, 0, 0, 0, 3000000, 2000, 1500, 0.5, 0.5},
                      SizeCase{"AreaEnlarges", 0, 0, 0, 0, 48000000, 0, 0, 2, 2},
                      SizeCase{"AreaWithVerticalFactor", 0, 1, 0, 0, 100, 11, 8, kTiny, kTiny}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resample, NegativeFactorsMirrorLikeImageMagick) {
  TempDir dir;
  auto image = RandomImage(13, 7, Colormodel::RGB8, 8);
  const auto raw = Raw(*image);
  // The sign of a factor mirrors and its size scales, so -1 flips the image without resampling it.
  // That is why the result can be compared byte for byte and at the input's own 13 x 7.
  for (auto [hf, vf, args] : {std::tuple{-1.0, 1.0, "-flop"}, std::tuple{1.0, -1.0, "-flip"},
                              std::tuple{-1.0, -1.0, "-flip -flop"}}) {
    PictureProcessResampleTent node;
    IFImage in;
    in.image = image.get();
    Connect(node, 0, in);
    IFDouble h, v;
    h.value = hf;
    v.value = vf;
    node.SetParameter(0, DataType::Double, &h);
    node.SetParameter(1, DataType::Double, &v);
    node.Proceed();
    EXPECT_EQ(Status(node), L"successful");
    EXPECT_EQ(Raw(node.m_Result), Magick(dir, "rgb", 13, 7, {raw}, args)) << args;
  }
  EXPECT_EQ(Raw(*image), raw);  // the input stays as it was
}

TEST(Resample, RefusesWhatItCannotMake) {
  auto image = RandomImage(40, 30, Colormodel::GREY8, 9);
  struct Case {
    // NaN, infinity and a width of 40 * 1e9, which exceeds 32 bits, must be refused. A factor of
    // 1e-6 leaves less than one pixel, which ends as success with an empty result. The factor -0.5
    // gives 20 columns, since the sign does not affect the size.
    double hf;
    const wchar_t* status;
    uint32_t w;
  } cases[] = {{std::nan(""), L"fatal error", 0}, {HUGE_VAL, L"fatal error", 0}, {1e9, L"fatal error", 0},
               {1e-6, L"successful", 0}, {-0.5, L"successful", 20}};
  for (const Case& c : cases) {
    PictureProcessResampleGaussian node;
    IFImage in;
    in.image = image.get();
    Connect(node, 0, in);
    IFDouble h;
    h.value = c.hf;
    node.SetParameter(0, DataType::Double, &h);
    // A text of our own is put in first, so a run that sets no status cannot pass by chance.
    node.m_Status = L"before";
    node.Proceed();
    EXPECT_EQ(Status(node), c.status) << c.hf;
    EXPECT_EQ(node.m_Result.GetWidth(), c.w) << c.hf;
    // The busy mark has to be cleared on the failing paths too.
    EXPECT_EQ(node.m_Busy.load(), 0u);
  }
  PictureProcessResampleLanczos lanczos;
  EXPECT_TRUE(!lanczos.IsReady());
  IFImage in;
  in.image = image.get();
  Connect(lanczos, 0, in);
  EXPECT_TRUE(lanczos.IsReady());
  IFDouble zero;
  zero.value = 0;
  // Lanczos has one parameter more, after the five for the size. A value of 0 there leaves nothing
  // to do, although an image is connected and the node is ready.
  EXPECT_EQ(lanczos.SetParameter(5, DataType::Double, &zero), 0u);
  EXPECT_EQ(lanczos.SetParameter(6, DataType::Double, &zero), ProcessResultBadIndex);
  lanczos.Proceed();
  EXPECT_EQ(Status(lanczos), L"nothing to do");
  // Both factors 0 and nothing to size from: the run ends silently.
  PictureProcessResampleBox box;
  Connect(box, 0, in);
  box.SetParameter(0, DataType::Double, &zero);
  box.SetParameter(1, DataType::Double, &zero);
  box.m_Status = L"before";
  box.Proceed();
  EXPECT_EQ(Status(box), L"before");
  IFDouble one;
  one.value = 1.0;
  box.SetParameter(0, DataType::Double, &one);
  box.SetParameter(1, DataType::Double, &one);
  // A disabled resampler still delivers the image and reports "successful", unlike the low-pass
  // and difference nodes, which report "disabled".
  box.Disable();
  box.Proceed();
  EXPECT_EQ(Status(box), L"successful");
  EXPECT_EQ(Raw(box.m_Result), Raw(*image));
}

// --- Difference, Crop, Derivate, Despeckle -----------------------------------------------

TEST(AbsDifference, SizesValuesAndImageMagick) {
  auto a = RandomImage(100, 50, Colormodel::RGB8, 1);
  auto b = RandomImage(80, 60, Colormodel::GREY8, 2);
  PictureProcessAbsDifference node;
  // Without inputs this node fails; most nodes in these tests report "nothing to do" instead.
  node.Proceed();
  EXPECT_EQ(Status(node), L"fatal error");
  IFImage first, second;
  first.image = a.get();
  second.image = b.get();
  Connect(node, 0, first);
  Connect(node, 1, second);
  // The result covers the area common to both inputs, min(100, 80) x min(50, 60) = 80 x 50, and
  // takes the colour model of the first.
  node.Proceed();
  EXPECT_EQ(node.m_OwnImage.GetWidth(), 80u);
  EXPECT_EQ(node.m_OwnImage.GetHeight(), 50u);
  EXPECT_EQ(node.m_OwnImage.GetColormodel(), Colormodel::RGB8);

  auto g1 = MakeImage(3, 3, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(10); });
  auto g2 = MakeImage(3, 3, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(250); });
  first.image = g1.get();
  second.image = g2.get();
  node.SetInputInterface(0, {DataType::Image, &first, nullptr});
  node.Proceed();
  // |10 - 250| is 240; a plain subtraction in eight bits would wrap to 16.
  EXPECT_EQ(Grey(node.m_OwnImage, 1, 1), 240);

  TempDir dir;
  auto c = RandomImage(31, 19, Colormodel::RGB8, 3);
  auto d = RandomImage(31, 19, Colormodel::RGB8, 4);
  first.image = c.get();
  second.image = d.get();
  node.SetInputInterface(0, {DataType::Image, &first, nullptr});
  node.Proceed();
  EXPECT_EQ(Status(node), L"successful");
  EXPECT_EQ(Raw(node.m_OwnImage), Magick(dir, "rgb", 31, 19, {Raw(*c), Raw(*d)}, "-compose difference -composite"));
  // Disabled, the node passes on the first input unchanged, so what follows it still gets an
  // image. Reset then empties that image.
  node.Disable();
  node.Proceed();
  EXPECT_EQ(Status(node), L"disabled");
  EXPECT_EQ(Raw(node.m_OwnImage), Raw(*c));
  node.Reset();
  EXPECT_EQ(node.m_OwnImage.GetWidth(), 0u);
}

TEST(Crop, KeepsTheRectangleLikeImageMagick) {
  TempDir dir;
  // Left and right may come in either order: 2, 4 and 4, 2 must cut the same rectangle.
  for (auto [left, right] : {std::pair{2u, 4u}, std::pair{4u, 2u}}) {
    auto image = RandomImage(10, 10, Colormodel::RGB8, 6);
    // The crop changes the image in place, so its bytes are kept beforehand as ImageMagick's
    // input.
    const auto raw = Raw(*image);
    PictureProcessCrop node;
    IFImage in;
    in.image = image.get();
    Connect(node, 0, in);
    uint32_t values[4] = {left, right, 5, 9};
    for (uint32_t i = 0; i < 4; ++i) {
      IFDWord v;
      v.value = values[i];
      EXPECT_EQ(node.SetParameter(i, DataType::Double, &v), 0u);  // the kind is not looked at
    }
    node.Proceed();
    EXPECT_EQ(Status(node), L"successful");
    // Both edges belong to the rectangle: columns 2 to 4 make a width of 3 and rows 5 to 9 a
    // height of 5.
    EXPECT_EQ(image->GetWidth(), 3u);
    EXPECT_EQ(image->GetHeight(), 5u);
    EXPECT_EQ(Raw(*image), Magick(dir, "rgb", 10, 10, {raw}, "-crop 3x5+2+5 +repage"));
  }
  auto image = RandomImage(6, 6, Colormodel::GREY8, 2);
  const uint8_t corner = Grey(*image, 0, 0);
  PictureProcessCrop node;
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  // With no edge set, the rectangle runs from 0 to 0 in both directions. As the edges are
  // inclusive, that leaves one pixel, the top left one, and not an empty image.
  node.Proceed();
  EXPECT_EQ(image->GetWidth(), 1u);
  EXPECT_EQ(Grey(*image, 0, 0), corner);
  EXPECT_EQ(node.SetParameter(4, DataType::DWord, &in), ProcessResultBadIndex);
  PictureProcessCrop none;
  none.Proceed();
  EXPECT_EQ(Status(none), L"nothing to do");
}

TEST(Derivate, ConstantStepAndNarrow) {
  auto run = [](RasterImage& image) {
    PictureProcessDerivate node;
    IFImage in;
    in.image = &image;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    node.Proceed();
    EXPECT_EQ(std::wstring(node.m_Status.load()), L"successful");
  };
  auto flat = MakeImage(5, 4, Colormodel::ARGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(77); });
  run(*flat);
  for (uint8_t v : Raw(*flat)) ASSERT_EQ(v, 0);
  // The derivative compares the neighbours on both sides: at x = 4 that is columns 3 and 5, at x =
  // 5 columns 4 and 6. The step between columns 4 and 5 therefore shows as 100 in two columns.
  auto step = MakeImage(10, 6, Colormodel::GREY8, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x <= 4 ? 0 : 100); });
  run(*step);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(Grey(*step, x, y), (x == 4 || x == 5) ? 100 : 0) << x << "," << y;
  auto narrow = MakeImage(1, 5, Colormodel::GREY8, [](uint32_t, uint32_t y, uint32_t) { return uint8_t(y * 10); });
  run(*narrow);
  EXPECT_EQ(Grey(*narrow, 0, 2), 20);  // |30 - 10|, no horizontal part
  // At the border the pixel itself stands in for the missing neighbour: |10 - 0| is 10. Mirroring
  // row 1 instead would give 0.
  EXPECT_EQ(Grey(*narrow, 0, 0), 10);
}

TEST(Despeckle, SpeckBordersAndSmallImages) {
  auto run = [](RasterImage& image) {
    PictureProcessDespeckle node;
    IFImage in;
    in.image = &image;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    // This node does not touch the status, so the text set here must survive the run. Only the
    // progress, which the helper returns, tells whether the image was worked on.
    node.m_Status = L"before";
    node.Proceed();
    EXPECT_EQ(std::wstring(node.m_Status.load()), L"before");
    return node.m_Progress.load();
  };
  auto speck = MakeImage(20, 20, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
    return uint8_t(x == 10 && y == 10 ? 255 : 0);
  });
  EXPECT_EQ(run(*speck), 1000u);
  for (uint8_t v : Raw(*speck)) ASSERT_EQ(v, 0);
  auto five = RandomImage(5, 5, Colormodel::GREY8, 3);
  auto before = Raw(*five);
  run(*five);
  auto after = Raw(*five);
  // In a 5 x 5 image only index 12, which is row 2, column 2, may change. The two outer pixels on
  // each side stay as they are.
  for (size_t i = 0; i < before.size(); ++i)
    if (i != 12) {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  auto small = RandomImage(4, 10, Colormodel::GREY8, 4);
  before = Raw(*small);
  // A width of 4 leaves no pixel with two neighbours on both sides, so the image is skipped and
  // the progress stays at 0.
  EXPECT_EQ(run(*small), 0u);
  EXPECT_EQ(Raw(*small), before);
  // A colour speck in one channel only.
  auto colour = MakeImage(9, 9, Colormodel::RGB8, [](uint32_t x, uint32_t y, uint32_t b) {
    return uint8_t(x == 4 && y == 4 && b == 1 ? 200 : 30);
  });
  // Channels are filtered one by one: the speck of 200 sits in channel 1 only, and the result must
  // be 30 in each channel.
  run(*colour);
  for (uint8_t v : Raw(*colour)) ASSERT_EQ(v, 30);
}

TEST(AutoCrop, ChangesNothing) {
  auto image = RandomImage(6, 5, Colormodel::GREY8, 5);
  const auto before = Raw(*image);
  PictureProcessAutoCrop node;
  node.Proceed();
  EXPECT_EQ(Status(node), L"nothing to do");
  IFImage in;
  in.image = image.get();
  Connect(node, 0, in);
  node.m_Status = L"before";
  // With an image connected the run leaves status, pixels and progress alone, and the four border
  // outputs stay 0.
  node.Proceed();
  EXPECT_EQ(Status(node), L"before");
  EXPECT_EQ(Raw(*image), before);
  EXPECT_EQ(node.m_LeftOut.value + node.m_RightOut.value + node.m_TopOut.value + node.m_BottomOut.value, 0u);
  EXPECT_EQ(node.GetProgress(), 0u);
}

// --- Alpha Outmasking --------------------------------------------------------------------

class MaskOutProbe : public PictureProcessMaskOut {
 public:
  using PictureProcessMaskOut::InterpolateLineGrey8;
  using PictureProcessMaskOut::InterpolatePixelGrey8;
};

// The mask says per sample what is known: 255 keeps the image's value, 0 marks a hole to be filled
// from its surroundings. Both images are changed in place, since a filled hole is also set to 255
// in the mask. The constructor does the whole run.
struct MaskRun {
  PictureProcessMaskOut node;
  IFImage in, mask;
  MaskRun(RasterImage& image, RasterImage& m) {
    in.image = &image;
    mask.image = &m;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    EXPECT_EQ(node.SetInputInterface(1, {DataType::Image, &mask, nullptr}), 0u);
    node.Proceed();
  }
};

TEST(MaskOut, HolesCloseFromTheirBorders) {
  auto uniform = [] { return MakeImage(9, 9, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(100); }); };
  auto holeAt = [](uint32_t hx, uint32_t hy, uint8_t value) {
    return MakeImage(9, 9, Colormodel::GREY8,
                     [=](uint32_t x, uint32_t y, uint32_t) { return uint8_t(x == hx && y == hy ? value : 255); });
  };
  {
    auto image = uniform();
    // Coordinates run from 0 to 8, so a hole at 9, 9 lies outside and the mask is 255 throughout.
    auto mask = holeAt(9, 9, 0);  // no hole
    MaskRun run(*image, *mask);
    EXPECT_EQ(Status(run.node), L"successful");
    EXPECT_EQ(Raw(*image), Raw(*uniform()));
  }
  // One hole in the middle, one at the left edge and one at the top: at the edges some neighbours
  // are missing and must not count as 0, or the fill would fall below 100.
  for (const auto& hole : {std::pair{4u, 4u}, std::pair{0u, 4u}, std::pair{4u, 0u}}) {
    const uint32_t hx = hole.first, hy = hole.second;  // plain variables: lambdas capture them
    auto image = MakeImage(9, 9, Colormodel::GREY8, [=](uint32_t x, uint32_t y, uint32_t) {
      return uint8_t(x == hx && y == hy ? 0 : 100);
    });
    auto mask = holeAt(hx, hy, 0);
    MaskRun run(*image, *mask);
    EXPECT_EQ(Grey(*image, hx, hy), 100);
    EXPECT_EQ(Grey(*mask, hx, hy), 255);
  }
  {
    auto image = MakeImage(9, 9, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
      return uint8_t(x == 4 && y == 4 ? 0 : 100);
    });
    // A value between 0 and 255 blends the old pixel with the fill: 0 * 128 / 255 + 100 * 127 /
    // 255 is 49.8, which rounds to 50.
    auto mask = holeAt(4, 4, 128);
    MaskRun run(*image, *mask);
    EXPECT_EQ(Grey(*image, 4, 4), 50);
  }
  {
    // A 5 x 5 hole takes three passes to fill and one to find nothing more.
    auto image = MakeImage(11, 11, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
      return uint8_t(x >= 3 && x <= 7 && y >= 3 && y <= 7 ? 0 : 100);
    });
    auto mask = MakeImage(11, 11, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
      return uint8_t(x >= 3 && x <= 7 && y >= 3 && y <= 7 ? 0 : 255);
    });
    // Pixels are filled only from known ones, so each pass closes the outer ring of what is left:
    // 5 x 5, then 3 x 3, then the single centre pixel.
    MaskRun run(*image, *mask);
    EXPECT_EQ(Status(run.node), L"successful");
    for (uint8_t v : Raw(*mask)) ASSERT_EQ(v, 255);
    for (uint8_t v : Raw(*image)) ASSERT_EQ(v, 100);
  }
}

TEST(MaskOut, ColourChannelsAndFailures) {
  // Red rises by 10 per column while the other two channels are a constant 70. The mask has its
  // hole in the red sample only, so channels must be looked up separately in a colour mask.
  auto image = MakeImage(5, 5, Colormodel::RGB8, [](uint32_t x, uint32_t, uint32_t b) { return uint8_t(b == 0 ? 10 * x : 70); });
  auto mask = MakeImage(5, 5, Colormodel::RGB8, [](uint32_t x, uint32_t y, uint32_t b) {
    return uint8_t(x == 2 && y == 2 && b == 0 ? 0 : 255);
  });
  MaskRun run(*image, *mask);
  const pixel_argb8 p = image->GetPixelARGB8(2, 2);
  EXPECT_EQ(p.r, 20);  // the weighted mean of 10, 20, 30 columns around it
  EXPECT_EQ(p.g, 70);
  EXPECT_EQ(mask->GetPixelARGB8(2, 2).r, 255);

  auto a = RandomImage(100, 100, Colormodel::GREY8, 1);
  auto b = RandomImage(100, 99, Colormodel::GREY8, 2);
  // The mask must have the image's size; a single missing row is enough to refuse the run.
  MaskRun mismatch(*a, *b);
  EXPECT_EQ(Status(mismatch.node), L"fatal error");
  auto c = RandomImage(10, 10, Colormodel::GREY8, 3);
  auto d = MakeImage(10, 10, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0); });
  const auto before = Raw(*c);
  // The loop has to end when a pass fills nothing. Waiting until the mask is complete would never
  // finish here.
  MaskRun hopeless(*c, *d);  // no known pixel: nothing can be filled
  EXPECT_EQ(Status(hopeless.node), L"successful");
  EXPECT_EQ(Raw(*c), before);
}

TEST(MaskOut, LineAndRegionInterpolators) {
  MaskOutProbe probe;
  // The known values follow 10 * (i + 1). The gap at index 2 lies between 20 and 40 and gets 30;
  // index 6 is the middle of a gap of three between 50 and 90 and gets 70.
  uint8_t line[] = {10, 20, 0, 40, 50, 0, 0, 0, 90, 100};
  uint8_t mask[] = {255, 255, 0, 255, 255, 0, 0, 0, 255, 255};
  EXPECT_TRUE(probe.InterpolateLineGrey8(line, mask, 10));
  EXPECT_EQ(line[2], 30);
  EXPECT_NEAR(line[6], 70, 1);  // a straight line fits the points exactly
  EXPECT_FALSE(probe.InterpolateLineGrey8(nullptr, mask, 10));
  EXPECT_FALSE(probe.InterpolateLineGrey8(line, mask, 0));

  auto image = MakeImage(7, 7, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(80); });
  auto m = MakeImage(7, 7, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) {
    return uint8_t(x >= 2 && x <= 4 && y >= 2 && y <= 4 ? 0 : 255);
  });
  auto visited = MakeImage(7, 7, Colormodel::GREY8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0); });
  // The start pixel is set to 0 so that reading 80 afterwards proves it was calculated.
  image->SetPixel(3, 3, uint8_t{0});
  EXPECT_TRUE(probe.InterpolatePixelGrey8(3, 3, image.get(), m.get(), visited.get()));
  EXPECT_EQ(Grey(*image, 3, 3), 80);
  // One call from the centre closes the whole connected 3 x 3 hole in the mask. The visited image
  // is only working space and is back at 0 at the end, so it can be used for the next region.
  for (uint8_t v : Raw(*m)) ASSERT_EQ(v, 255);
  for (uint8_t v : Raw(*visited)) ASSERT_EQ(v, 0);
}

// --- Solid Fill and Middle ---------------------------------------------------------------

struct FillRun {
  // The mask works the other way round from what one may expect: 0 takes the fill colour fully and
  // 255 keeps the image. The colour parts are fractions from 0 to 1, set as parameters 0 to 2, and
  // the image is painted in place by the constructor.
  PictureProcessSolidFill node;
  IFImage in, mask;
  FillRun(RasterImage& image, RasterImage& m, double r, double g, double b) {
    in.image = &image;
    mask.image = &m;
    EXPECT_EQ(node.SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
    EXPECT_EQ(node.SetInputInterface(1, {DataType::Image, &mask, nullptr}), 0u);
    double values[3] = {r, g, b};
    for (uint32_t i = 0; i < 3; ++i) {
      IFDouble v;
      v.value = values[i];
      EXPECT_EQ(node.SetParameter(i, DataType::Double, &v), 0u);
    }
    node.Proceed();
  }
};

TEST(SolidFill, BlendsThroughTheTiledMask) {
  auto constant = [](uint32_t w, uint32_t h, uint8_t model, uint8_t v) {
    return MakeImage(w, h, model, [=](uint32_t, uint32_t, uint32_t) { return v; });
  };
  auto image = constant(4, 4, Colormodel::GREY8, 100);
  auto zero = constant(2, 2, Colormodel::GREY8, 0);
  // The mask is only 2 x 2 and is repeated across the 4 x 4 image, so each pixel must come out
  // painted.
  FillRun white(*image, *zero, 1, 1, 1);
  EXPECT_EQ(Status(white.node), L"successful");
  for (uint8_t v : Raw(*image)) ASSERT_EQ(v, 255);
  FillRun black(*image, *zero, 0, 0, 0);
  for (uint8_t v : Raw(*image)) ASSERT_EQ(v, 0);
  auto grey = constant(3, 3, Colormodel::GREY8, 100);
  auto half = constant(3, 3, Colormodel::GREY8, 128);
  // The fill is 0.2 * 255 = 51, and the mask of 128 keeps 128 / 255 of the old value: 100 * 128 /
  // 255 + 51 * 127 / 255 is 75.6, rounded to 76.
  FillRun blend(*grey, *half, 0.2, 0.2, 0.2);
  EXPECT_EQ(Grey(*grey, 1, 1), 76);

  auto argb = constant(4, 4, Colormodel::ARGB8, 40);
  auto checker = MakeImage(2, 2, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t((x + y) % 2 ? 255 : 0); });
  // Where x + y is odd the mask is 255 and the pixel stays at 40. Elsewhere it takes the colour,
  // with 0.5 * 255 = 127.5 rounded up to 128. Alpha keeps its 40 in both cases.
  FillRun painted(*argb, *checker, 1.0, 0.0, 0.5);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const pixel_argb8 p = argb->GetPixelARGB8(int32_t(x), int32_t(y));
      EXPECT_EQ(p.a, 40);
      if ((x + y) % 2) EXPECT_EQ(p.r, 40);
      else EXPECT_EQ((std::vector<int>{p.r, p.g, p.b}), (std::vector<int>{255, 0, 128}));
    }
  auto rgb16 = MakeImage(2, 1, Colormodel::RGB16, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0); });
  // The colour is scaled to the depth of the image, not of the mask: 0.5 * 65535 = 32767.5 gives
  // 32768, even though the mask has 8 bits.
  FillRun deep(*rgb16, *zero, 0.5, 0, 1);
  EXPECT_EQ(rgb16->GetPixelARGB16(1, 0).r, 32768);
  EXPECT_EQ(rgb16->GetPixelARGB16(1, 0).b, 65535);

  RasterImage empty;
  // A mask without pixels cannot be repeated across the image, so it is refused.
  FillRun refused(*image, empty, 1, 1, 1);
  EXPECT_EQ(Status(refused.node), L"fatal error");
  FillRun cleared(*image, *zero, 1, 1, 1);
  // The first run succeeded with the same values, so the failure of the second comes from input 3
  // being disconnected.
  cleared.node.SetInputInterface(3, {DataType::None, nullptr, nullptr});
  cleared.node.Proceed();
  EXPECT_EQ(Status(cleared.node), L"fatal error");
}

TEST(Middle, CoverageRoundingAndImageMagick) {
  auto a = MakeImage(3, 2, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(10 + x + 10 * y); });
  auto b = MakeImage(2, 3, Colormodel::GREY8, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(50 + x + 10 * y); });
  IFImageList list;
  // The empty entry must be skipped: it adds nothing to the size or to the mean.
  RasterImage* entries[3] = {nullptr, a.get(), b.get()};
  list.images = entries;
  list.count = 3;
  PictureProcessMiddle node;
  Connect(node, 0, list);
  node.Proceed();
  EXPECT_EQ(Status(node), L"successful");
  // The result takes the largest width and the largest height of the list, 3 x 3 here, though
  // neither image is that big. The reference stays usable for the later runs because it names the
  // node's own member.
  RasterImage& r = node.m_Result;
  ASSERT_EQ(r.GetWidth(), 3u);
  ASSERT_EQ(r.GetHeight(), 3u);
  // Each pixel is averaged over the images that cover it. Neither reaches (2, 2), so it is 0; (2,
  // 0) is covered by the first only and keeps 12; (1, 2) is covered by the second only, 50 + 1 + 2
  // * 10 = 71.
  EXPECT_EQ(Grey(r, 2, 2), 0);
  EXPECT_EQ(Grey(r, 2, 0), 12);
  EXPECT_EQ(Grey(r, 2, 1), 22);
  EXPECT_EQ(Grey(r, 1, 2), 71);
  EXPECT_EQ(Grey(r, 1, 1), 41);  // (21 + 61) / 2
  auto c = MakeImage(2, 2, Colormodel::RGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(10); });
  auto d = MakeImage(2, 2, Colormodel::RGB8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(21); });
  RasterImage* pair[2] = {c.get(), d.get()};
  list.images = pair;
  list.count = 2;
  node.Proceed();
  // (10 + 21) / 2 = 15.5 rounds up to 16.
  for (uint8_t v : Raw(r)) ASSERT_EQ(v, 16);

  TempDir dir;
  std::vector<ImagePtr> three;
  RasterImage* ptrs[3];
  std::vector<std::vector<uint8_t>> raws;
  for (uint32_t i = 0; i < 3; ++i) {
    // The vector owns the images while the list only borrows their plain pointers, so it has to
    // outlive the run.
    three.push_back(RandomImage(23, 11, Colormodel::RGB8, 40 + i));
    ptrs[i] = three.back().get();
    raws.push_back(Raw(*ptrs[i]));
  }
  list.images = ptrs;
  list.count = 3;
  node.Proceed();
  // ImageMagick's mean at 16 bits, rounded to 8 (a mean of three is never a half).
  std::string command = "convert";
  for (uint32_t i = 0; i < 3; ++i) {
    WriteFile(dir.File("m" + std::to_string(i)), raws[i]);
    command += " -size 23x11 -depth 8 rgb:'" + dir.File("m" + std::to_string(i)) + "'";
  }
  bool ok = false;
  // Sixteen bits keep the fraction of the mean, which an 8-bit output would already have rounded
  // in ImageMagick's way. The byte order is fixed because the bytes are put together by hand
  // below.
  RunTool(command + " -evaluate-sequence mean -depth 16 -endian LSB rgb:'" + dir.File("mean") + "'", &ok);
  ASSERT_TRUE(ok);
  const auto mean = ReadFile(dir.File("mean"));
  const auto ours = Raw(r);
  ASSERT_EQ(mean.size(), 2 * ours.size());
  // Each sample is two bytes, low byte first. Dividing by 257 brings 65535 back to 255, and only
  // then is it rounded.
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_EQ(ours[i], std::lround((mean[2 * i] | mean[2 * i + 1] << 8) / 257.0)) << i;

  RasterImage* nothing[2] = {nullptr, nullptr};
  list.images = nothing;
  list.count = 2;
  node.m_Status = L"before";
  // A list with nothing but empty entries ends the run without touching the status.
  node.Proceed();
  EXPECT_EQ(Status(node), L"before");
  // The list still points to an array on the stack, so it is emptied before its destructor runs.
  list.images = nullptr;
  list.count = 0;
}

}  // namespace
