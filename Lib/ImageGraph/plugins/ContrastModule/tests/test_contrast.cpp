// The contrast enhancement node: parameters, the Proceed cases, the local bounds against
// scipy's minimum and maximum filters, the unsmoothed 8-bit and deep paths against numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <type_traits>

#include "ContrastModule/PictureProcessContrastEnhance.h"
#include "ImageGraph/IFString.h"
#include "LocalBounds.h"
#include "PluginTest.h"

using namespace plugintest;

// Exercises the contrast node through its pins and parameters, and LocalBounds8 directly. A test
// sets the parameters first, then RunNode connects the image, calls Proceed and disconnects it;
// the node rewrites the image in place, so results are read back from the same object. Expected
// values come from hand-traced flat images, from FlatResult where smoothing may shift a level, or
// from Python scripts that read the pixels from a raw file and print their numbers. The last test
// calls the processing methods without going through Proceed.
static_assert(!std::is_copy_constructible_v<PictureProcessContrastEnhance>);
// Pins hold addresses of the node's own fields, such as &m_Radius, so a memberwise copy would have
// pins that point into the node it was copied from.
static_assert(!std::is_copy_assignable_v<PictureProcessContrastEnhance>);

namespace {

// The seed makes a run repeatable, but the distribution may give other values with another
// standard library. That does no harm, because the expected results are computed from these same
// pixels. The distribution draws int because uint8_t is not a permitted type for it.
std::vector<uint8_t> Random8(size_t n, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = uint8_t(d(rng));
  return v;
}

// Connects the image and runs the node.
void RunNode(PictureProcessContrastEnhance& node, RasterImage* image) {
  IFImage value;
  value.image = image;
  node.SetInputInterface(0, IFStruct{DataType::Image, &value, nullptr});
  node.Proceed();
  // The pin was given the address of a local, so it is cleared before that local goes out of
  // scope. Callers read status and progress after this, and expect them still to be those of
  // Proceed.
  node.SetInputInterface(0, IFStruct{DataType::None, nullptr, nullptr});
}

// A flat image of `level`: every window gives lo = hi = level, widened to the range r around
// it (74 .. 125 for 100 and r = 51), then smoothed by the image class's low-pass, whose
// fixed-point vertical pass may take a flat level down by one at large radii; the result is
// 255 / (hi - lo) (level - lo) with the smoothed bounds (130 where the smoothing is exact).
uint8_t FlatResult(int level, double radius, int r) {
  // Integer division drops the half: (200 - 51) / 2 = 74 for level 100, and hi is taken from lo so
  // that the width stays exactly 51. Nothing is clamped here, so the helper fits only levels whose
  // widened range lies within 0 .. 255.
  const int lo = (2 * level - r) / 2, hi = lo + r;
  auto smoothed = [&](int v) {
    // The size matches the default of flat() in ProceedCases, and the pixel read lies well inside.
    // One pixel can stand for the whole image only while smoothing leaves a flat image flat.
    auto image = Grey8(64, 48, std::vector<uint8_t>(64 * 48, uint8_t(v)));
    image->LowPass(radius, radius, 3, 0.0);
    return int(image->GetPixelGREY8(30, 20));
  };
  const int l = smoothed(lo), h = smoothed(hi);
  // Exact smoothing gives 255 / 51 * (100 - 74) = 130. If both bounds came out one lower, 73 and
  // 124, the result would be 5 * 27 = 135, which is why the caller cannot hard-code 130 for large
  // radii.
  return uint8_t(std::clamp(int(std::trunc(255.0 / (h - l) * (level - l))), 0, 255));
}

// The value is a local, so the node has to take over the number rather than the address; the tests
// confirm this by reading m_Radius and m_MaxAmp afterwards. The return code is dropped, so use
// this with valid indices.
void SetNumber(PictureProcessContrastEnhance& node, uint32_t index, double v) {
  IFDouble value;
  value.value = v;
  node.SetParameter(index, DataType::Double, &value);
}

}  // namespace

TEST(ContrastNode, DescriptionPinsAndDefaults) {
  PictureProcessContrastEnhance node;
  EXPECT_EQ(node.GetID(), 0x80000001u);
  EXPECT_STREQ(node.GetName(), L"ContrastEnhance");
  EXPECT_STREQ(node.GetVersion(), L"1.00.00.00");
  PictureProcess base;
  EXPECT_STREQ(node.GetAuthor(), base.GetAuthor());
  EXPECT_STREQ(node.GetCopyright(), base.GetCopyright());
  ASSERT_EQ(node.GetInputInterfaceCnt(), 3u);
  ASSERT_EQ(node.GetOutputInterfaceCnt(), 3u);
  ASSERT_EQ(node.GetParameterCnt(), 2u);
  const wchar_t* names[] = {L"Image (img)", L"radius (dbl)", L"max amp (dbl)"};
  const uint32_t kinds[] = {DataType::Image, DataType::Double, DataType::Double};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(node.GetInputInterface(i).name, names[i]);
    EXPECT_STREQ(node.GetOutputInterface(i).name, names[i]);
    EXPECT_EQ(node.GetInputInterfaceType(i), kinds[i]);
    EXPECT_EQ(node.GetOutputInterfaceType(i), kinds[i]);
  }
  // Only the image pin starts empty. The parameter pins are already bound to the node's own
  // fields, so the missing image alone keeps IsReady false below.
  EXPECT_EQ(node.GetInputInterface(0).data, nullptr);
  EXPECT_EQ(node.GetInputInterface(1).data, &node.m_Radius);
  EXPECT_EQ(node.GetInputInterface(2).data, &node.m_MaxAmp);
  EXPECT_EQ(node.m_Radius.value, 0.0);
  EXPECT_EQ(node.m_MaxAmp.value, 1e6);
  EXPECT_EQ(node.m_OutMaxAmp.value, 1e6);  // routed from the mirrored parameter
  EXPECT_FALSE(node.IsReady());
}

TEST(ContrastNode, Parameters) {
  PictureProcessContrastEnhance node;
  IFDWord fifteen, five;
  fifteen.value = 15;
  five.value = 5;
  // The panorama library's calls: DWord values are converted; the mirror is refused, so the
  // pins keep pointing at the parameters.
  EXPECT_EQ(node.SetParameter(0, DataType::DWord, &fifteen), 0u);
  EXPECT_EQ(node.SetParameter(1, DataType::DWord, &five), 0u);
  EXPECT_EQ(node.m_Radius.value, 15.0);
  EXPECT_EQ(node.m_MaxAmp.value, 5.0);
  EXPECT_EQ(node.GetInputInterface(1).data, &node.m_Radius);
  EXPECT_EQ(node.GetInputInterface(2).data, &node.m_MaxAmp);

  // Text is converted to a number as well, so the radius becomes 7.5 without the caller passing a
  // Double.
  IFString text;
  text.Set(L"7.5", 0);
  EXPECT_EQ(node.SetParameter(0, DataType::String, &text), 0u);
  EXPECT_EQ(node.m_Radius.value, 7.5);

  // Refused calls must leave the old value alone: an unsuitable kind and a null pointer both
  // report a bad type, and the radius is still 7.5 afterwards. Valid indices are 0 and 1, so 2 is
  // the first one out of range.
  IFImage image;
  EXPECT_EQ(node.SetParameter(0, DataType::Image, &image), ProcessResultBadType);
  EXPECT_EQ(node.SetParameter(1, DataType::Double, nullptr), ProcessResultBadType);
  EXPECT_EQ(node.m_Radius.value, 7.5);
  EXPECT_EQ(node.SetParameter(2, DataType::Double, &fifteen), ProcessResultBadIndex);

  const IFStruct p0 = node.GetParameter(0), p1 = node.GetParameter(1), p2 = node.GetParameter(2);
  EXPECT_EQ(p0.kind, DataType::Double);
  EXPECT_EQ(p0.data, &node.m_Radius);
  EXPECT_EQ(p1.data, &node.m_MaxAmp);
  // Asking for a parameter past the end yields an empty entry, kind 0 with null data, instead of
  // an error code.
  EXPECT_EQ(p2.kind, 0u);
  EXPECT_EQ(p2.data, nullptr);
  EXPECT_EQ(node.GetParameterType(1), DataType::Double);
  EXPECT_EQ(node.GetParameterType(2), 0u);

  // A parameter given as Double is mirrored: the pin points at it (as it already did).
  IFDouble upstream;
  upstream.value = 3;
  // A value of 3 is wired to the radius pin first, then the parameter is set to 4. The later
  // parameter wins: the pin is at m_Radius and the output carries 4.
  node.SetInputInterface(1, IFStruct{DataType::Double, &upstream, nullptr});
  SetNumber(node, 0, 4);
  EXPECT_EQ(node.GetInputInterface(1).data, &node.m_Radius);
  EXPECT_EQ(node.m_OutRadius.value, 4.0);
}

// One row of the table below. The setup runs on a fresh node before the image is built, image may
// return null for the case without one, and check receives the pixels as they were before the run.
struct ProceedCase {
  const char* name;
  std::function<void(PictureProcessContrastEnhance&)> setup;
  std::function<std::unique_ptr<RasterImage>()> image;
  const wchar_t* status;
  uint32_t progress;
  std::function<void(PictureProcessContrastEnhance&, RasterImage*, const std::vector<uint8_t>& before)> check;
};

TEST(ContrastNode, ProceedCases) {
  // Returns a factory instead of an image, so each case builds its own and no run sees pixels
  // changed by another. The captures are by value because the factory outlives the call that made
  // it.
  auto flat = [](uint8_t v, int w = 64, int h = 48) {
    return [=] { return Grey8(w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, v)); };
  };
  // The null test is needed by the case without an image, which shares this check.
  auto unchanged = [](PictureProcessContrastEnhance&, RasterImage* image, const std::vector<uint8_t>& before) {
    if (image) {
      EXPECT_EQ(Pixels8(*image), before);
    }
  };
  auto all = [](uint8_t v) {
    return [v](PictureProcessContrastEnhance&, RasterImage* image, const std::vector<uint8_t>&) {
      for (uint8_t p : Pixels8(*image)) ASSERT_EQ(p, v);
    };
  };
  auto radiusAmp = [](double radius, double amp) {
    return [=](PictureProcessContrastEnhance& node) {
      SetNumber(node, 0, radius);
      SetNumber(node, 1, amp);
    };
  };
  // Radii below 1 and NaN end as "nothing to do" with full progress, while an unconnected pin ends
  // as "waiting" with progress 0. The undersized image is 15 pixels wide against R = 15, one short
  // of the R + 1 = 16 that the bounds need, so its pixels and progress stay put although the
  // status reads "successful".
  const ProceedCase cases[] = {
      {"default radius", [](PictureProcessContrastEnhance&) {}, flat(100), L"nothing to do", 1000, unchanged},
      {"radius 0.5", radiusAmp(0.5, 5), flat(100), L"nothing to do", 1000, unchanged},
      {"radius NaN", radiusAmp(NAN, 5), flat(100), L"nothing to do", 1000, unchanged},
      {"flat 100 to 130", radiusAmp(5, 5), flat(100), L"successful", 1000, all(130)},
      {"flat 100, radius 15", radiusAmp(15, 5), flat(100), L"successful", 1000, all(FlatResult(100, 15, 51))},
      {"negative radius", radiusAmp(-15, 5), flat(100), L"successful", 1000,
       [&](PictureProcessContrastEnhance& node, RasterImage* image, const std::vector<uint8_t>& b) {
         // A radius of -15 has to act exactly like 15, and the node also stores the positive value
         // back in its parameter.
         all(FlatResult(100, 15, 51))(node, image, b);
         EXPECT_EQ(node.GetParameter(0).data, &node.m_Radius);
         EXPECT_EQ(node.m_Radius.value, 15.0);
       }},
      {"max amp 0: one level", radiusAmp(15, 0), flat(100), L"successful", 1000,
       [&](PictureProcessContrastEnhance& node, RasterImage* image, const std::vector<uint8_t>& b) {
         // The range shrinks to r = 1: lo = (200 - 1) / 2 = 99 and hi = 100, so the pixel maps to
         // 255 / 1 * (100 - 99) = 255. The stored parameter keeps its 0.
         all(255)(node, image, b);  // bounds 99 .. 100
         EXPECT_EQ(node.m_MaxAmp.value, 0.0);
       }},
      {"max amp below 1 acts as 1", radiusAmp(15, 0.25), flat(100), L"successful", 1000,
       all(100)},  // r = 255: bounds 0 .. 255
      {"only 0 and 255", radiusAmp(15, 5),
       [] {
         std::vector<uint8_t> v(64 * 48);
         // Runs of seven equal pixels, all of them 0 or 255, leave every window without a counting
         // value. Such windows get the bounds 0 and 255, and stretching by 255 / 255 gives each
         // pixel back unchanged.
         for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 7) % 2 ? 255 : 0;
         return Grey8(64, 48, v);
       },
       L"successful", 1000, unchanged},
      {"disabled", [&](PictureProcessContrastEnhance& node) { radiusAmp(15, 5)(node), node.Disable(); },
       flat(100), L"disabled", 1000, unchanged},
      {"smaller than the window", radiusAmp(15, 5), flat(100, 15, 40), L"successful", 0, unchanged},
      {"no image", radiusAmp(15, 5), [] { return std::unique_ptr<RasterImage>(); }, L"waiting", 0, unchanged},
      {"cleared radius pin",
       [&](PictureProcessContrastEnhance& node) {
         // The radius is set before the pin is cleared, because setting a parameter as a Double
         // points its pin at the field again and would undo the clearing.
         radiusAmp(15, 5)(node);
         node.SetInputInterface(1, IFStruct{DataType::None, nullptr, nullptr});
       },
       flat(100), L"waiting", 0, unchanged},
  };
  for (const ProceedCase& c : cases) {
    SCOPED_TRACE(c.name);
    PictureProcessContrastEnhance node;
    c.setup(node);
    std::unique_ptr<RasterImage> image = c.image();
    const std::vector<uint8_t> before = image ? Pixels8(*image) : std::vector<uint8_t>{};
    RunNode(node, image.get());
    EXPECT_STREQ(node.m_Status.load(), c.status);
    EXPECT_EQ(node.m_Progress.load(), c.progress);
    // Busy has to be back at 0 on every way out of Proceed, including the disabled, waiting and
    // nothing-to-do cases.
    EXPECT_EQ(node.m_Busy.load(), 0u);
    c.check(node, image.get(), before);
  }
}

TEST(ContrastNode, OutputPassesTheImageOn) {
  PictureProcessContrastEnhance node;
  auto image = Grey8(32, 32, std::vector<uint8_t>(32 * 32, 100));
  IFImage value;
  value.image = image.get();
  node.SetInputInterface(0, IFStruct{DataType::Image, &value, nullptr});
  // Connecting the pin is enough: the node is ready and the output already carries the same image
  // pointer before Proceed has run.
  EXPECT_TRUE(node.IsReady());
  EXPECT_EQ(node.m_OutImage.image, image.get());
  node.SetInputInterface(0, IFStruct{DataType::None, nullptr, nullptr});
  node.Proceed();
  EXPECT_EQ(node.m_OutImage.image, nullptr);  // a cleared pin empties the output
}

TEST(ContrastNode, ColourChannelsMoveTogether) {
  const int w = 40, h = 30;
  RasterImage image;
  image.Create(w, h, 0x61);
  std::mt19937 rng(7);
  // Levels 30 .. 220 keep 0 and 255 out of the input, so a channel found at either end afterwards
  // was driven there by the node.
  std::uniform_int_distribution<int> d(30, 220);
  std::vector<pixel_argb8> before(static_cast<size_t>(w) * h);
  for (auto& p : before) p = pixel_argb8{uint8_t(d(rng)), uint8_t(d(rng)), uint8_t(d(rng)), uint8_t(d(rng))};
  for (int y = 0; y < h; ++y) image.SetHLine(before.data() + static_cast<size_t>(y) * w, 0, w - 1, y);
  PictureProcessContrastEnhance node;
  SetNumber(node, 0, 3);
  SetNumber(node, 1, 5);
  RunNode(node, &image);
  EXPECT_STREQ(node.m_Status.load(), L"successful");
  std::vector<pixel_argb8> after(before.size());
  for (int y = 0; y < h; ++y) image.GetHLine(after.data() + static_cast<size_t>(y) * w, 0, w - 1, y);
  int moved = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    const pixel_argb8 a = before[i], b = after[i];
    // Alpha is random too, so a node that shifted it or reset it to a constant would be noticed.
    EXPECT_EQ(a.a, b.a);
    const int db = b.b - a.b, dg = b.g - a.g, dr = b.r - a.r;
    // Equal shifts unless a channel hit 0 or 255.
    auto clamped = [](uint8_t v) { return v == 0 || v == 255; };
    if (!clamped(b.b) && !clamped(b.g)) {
      EXPECT_EQ(db, dg) << i;
    }
    if (!clamped(b.g) && !clamped(b.r)) {
      EXPECT_EQ(dg, dr) << i;
    }
    // Equal shifts alone would also hold for a node that did nothing. Counting the pixels whose
    // green changed, and asking for more than half, rules that out.
    moved += dg != 0;
  }
  EXPECT_GT(moved, int(before.size()) / 2);
}

// The local bounds of the three windows against scipy.ndimage (mode 'mirror' reflects without
// repeating the edge, as the image does).
TEST(ContrastBounds, AgainstScipyFilters) {
  TempDir dir;
  const int w = 37, h = 23;
  std::vector<uint8_t> pixels = Random8(static_cast<size_t>(w) * h, 11, 0, 255);
  // Stepping by 5 alternates odd and even indices, so pixel 0 becomes 0, pixel 5 becomes 255,
  // pixel 10 becomes 0 and so on.
  for (size_t i = 0; i < pixels.size(); i += 5) pixels[i] = i % 2 ? 255 : 0;  // plenty of 0 and 255
  for (int x = 0; x < 9; ++x) pixels[static_cast<size_t>(5 * w + 20 + x)] = 0;              // a window without values
  WriteRaw(dir.File("image.raw"), pixels);
  auto image = Grey8(w, h, pixels);
  // Uncounted values become 255 for the minimum and 0 for the maximum, so they cannot win, and a
  // window with none left shows up as the pair 255, 0. That test also runs for kind 'all', where
  // it never matches because the minimum cannot exceed the maximum. The output is all of lo
  // followed by all of hi, row by row.
  const char* script = R"(
import sys, numpy as np
from scipy import ndimage
w, h, radius, kind = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
a = np.fromfile(sys.argv[1], np.uint8).reshape(h, w).astype(np.int32)
R = int(np.ceil(radius)); n = 2 * R + 1
if kind == 'disc':
    i, j = np.mgrid[0:n, 0:n]
    fp = np.sqrt((j - radius) ** 2 + (i - radius) ** 2) <= radius
    lo = ndimage.minimum_filter(a, footprint=fp, mode='mirror')
    hi = ndimage.maximum_filter(a, footprint=fp, mode='mirror')
else:
    skip = (a == 0) | (a == 255) if kind == 'counting' else np.zeros_like(a, bool)
    lo = ndimage.minimum_filter(np.where(skip, 255, a), size=n, mode='mirror')
    hi = ndimage.maximum_filter(np.where(skip, 0, a), size=n, mode='mirror')
    none = (lo == 255) & (hi == 0)
    lo[none] = 0; hi[none] = 255
print(' '.join(map(str, lo.ravel())), ' '.join(map(str, hi.ravel())))
)";
  // Fractional radii test the rounding up: 3.2 gives R = 4 and a square of side 9. For the disc,
  // 2.5 gives a mask of side 7 centred on 2.5 rather than on cell 3, so its inside cells are rows
  // and columns 1 .. 4, and rows 0, 5 and 6 have none. Six decimals from to_string carry these
  // radii to the script intact.
  const struct {
    contrast::Window window;
    const char* kind;
    double radius;
  } cases[] = {
      {contrast::Window::SquareCounting, "counting", 4},
      {contrast::Window::SquareCounting, "counting", 1},
      {contrast::Window::SquareAll, "all", 3.2},
      {contrast::Window::Disc, "disc", 4},
      {contrast::Window::Disc, "disc", 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.radius));
    bool ok = false;
    const std::vector<double> expected =
        Numbers(Python(dir, script,
                       {dir.File("image.raw"), std::to_string(w), std::to_string(h), std::to_string(c.radius), c.kind},
                       &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(expected.size(), static_cast<size_t>(2 * w * h));
    const contrast::Bounds b = contrast::LocalBounds8(*image, c.radius, c.window);
    int bad = 0;
    for (size_t i = 0; i < static_cast<size_t>(w * h); ++i) {
      // Mismatches are counted instead of asserted one by one, so a failure prints a single number
      // and not up to 1702 messages. The expected upper bounds start at offset w * h.
      bad += b.lo[i] != expected[i];
      bad += b.hi[i] != expected[static_cast<size_t>(w * h) + i];
    }
    EXPECT_EQ(bad, 0);
  }
}

// Radius 1: the image's low-pass leaves factors of 1 alone, so the whole 8-bit path can be
// recomputed in numpy from the unsmoothed bounds.
TEST(ContrastNode, UnsmoothedPathAgainstNumpy) {
  TempDir dir;
  const int w = 29, h = 17;
  std::vector<uint8_t> pixels = Random8(static_cast<size_t>(w) * h, 3, 60, 140);
  // These sit side by side in row 1, columns 11 and 12. With all other levels in 60 .. 140, they
  // are the only values to leave out; counting them would stretch the bounds of the windows around
  // them to 0 or 255.
  pixels[40] = 0;
  pixels[41] = 255;
  WriteRaw(dir.File("image.raw"), pixels);
  // A window narrower than r is widened about its middle and kept inside the global bounds. When
  // the upper end is cut at gmax, the lower end is moved to t - r, so the width stays r. The
  // uncounted pixels are still mapped, and the clamp keeps them at 0 and 255.
  const char* script = R"(
import sys, numpy as np
from scipy import ndimage
w, h, amp = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
a = np.fromfile(sys.argv[1], np.uint8).reshape(h, w).astype(np.int64)
skip = (a == 0) | (a == 255)
lo = ndimage.minimum_filter(np.where(skip, 255, a), size=3, mode='mirror')
hi = ndimage.maximum_filter(np.where(skip, 0, a), size=3, mode='mirror')
none = (lo == 255) & (hi == 0)
gmin, gmax = lo[~none].min(), hi[~none].max()
lo[none] = 0; hi[none] = 255
r = int(np.ceil(255 / amp))
q = lambda a, b: int(np.trunc(a / b))
if gmax - gmin < r:
    gmin = max(q(gmin + gmax - r, 2), 0); gmax = min(gmin + r, 255)
out = a.copy()
for y in range(h):
    for x in range(w):
        l, u = int(lo[y, x]), int(hi[y, x])
        if u - l < r:
            m = max(q(u + l - r, 2), gmin); t = min(m + r, gmax); l, u = t - r, t
        if u - l > 0:
            out[y, x] = min(max(int(np.trunc(255.0 / (u - l) * (a[y, x] - l))), 0), 255)
print(' '.join(map(str, out.ravel())))
)";
  // The factors give r = 51, 170 and 4. Levels span at most 80, so 170 also widens the global
  // bounds: extremes of 60 and 140 would become (200 - 170) / 2 = 15 and 185. With 4, only nearly
  // flat windows are widened.
  for (double amp : {5.0, 1.5, 80.0}) {
    SCOPED_TRACE(amp);
    bool ok = false;
    const std::vector<double> expected =
        Numbers(Python(dir, script, {dir.File("image.raw"), std::to_string(w), std::to_string(h), std::to_string(amp)}, &ok));
    ASSERT_TRUE(ok);
    // The image is built anew for each factor because the node overwrites it; reusing it would
    // feed one result into the next run.
    auto image = Grey8(w, h, pixels);
    PictureProcessContrastEnhance node;
    SetNumber(node, 0, 1);
    SetNumber(node, 1, amp);
    RunNode(node, image.get());
    const std::vector<uint8_t> got = Pixels8(*image);
    ASSERT_EQ(expected.size(), got.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) bad += got[i] != expected[i];
    EXPECT_EQ(bad, 0);
  }
}

// The deep grey path on a 16-bit image with radius 1 (a plus-shaped disc, no smoothing).
TEST(ContrastNode, DeepPathAgainstNumpy) {
  TempDir dir;
  const int w = 23, h = 19;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> d(0.3, 0.6);
  std::vector<double> values(static_cast<size_t>(w) * h);
  // Rounding to multiples of 1 / 65535 puts the input on 16-bit steps, and the script reads these
  // same rounded numbers from the file.
  for (double& v : values) v = std::round(d(rng) * 65535) / 65535;
  WriteRaw(dir.File("image.raw"), values);
  // Unlike the 8-bit rule, cutting the upper end at gmax does not move the lower end, so a window
  // may end up narrower than wd. The output needs no clamp: the window includes the pixel itself
  // and widening only moves bounds outwards. Twelve printed digits are enough for the 1e-9
  // tolerance used below.
  const char* script = R"(
import sys, numpy as np
from scipy import ndimage
w, h, amp = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
a = np.fromfile(sys.argv[1], np.float64).reshape(h, w)
fp = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], bool)
lo = ndimage.minimum_filter(a, footprint=fp, mode='mirror')
hi = ndimage.maximum_filter(a, footprint=fp, mode='mirror')
gmin, gmax = a.min(), a.max(); wd = 1 / amp
if gmax - gmin < wd:
    gmin = max((gmax + gmin - wd) / 2, 0); gmax = min(gmin + wd, 1)
narrow = hi - lo < wd
nlo = np.maximum((hi + lo - wd) / 2, gmin); nhi = np.minimum(nlo + wd, gmax)
lo = np.where(narrow, nlo, lo); hi = np.where(narrow, nhi, hi)
out = (a - lo) / (hi - lo)
print(' '.join('%.12g' % v for v in out.ravel()))
)";
  // A factor of 2 asks for a width of 0.5, more than the 0.3 the values can span, so the global
  // bounds widen, to about 0.2 .. 0.7. A factor of 20 asks for 0.05, which concerns only narrow
  // windows.
  for (double amp : {2.0, 20.0}) {
    SCOPED_TRACE(amp);
    bool ok = false;
    const std::vector<double> expected =
        Numbers(Python(dir, script, {dir.File("image.raw"), std::to_string(w), std::to_string(h), std::to_string(amp)}, &ok));
    ASSERT_TRUE(ok);
    auto image = GreyDouble(w, h, values);
    PictureProcessContrastEnhance node;
    SetNumber(node, 0, 1);
    SetNumber(node, 1, amp);
    RunNode(node, image.get());
    EXPECT_STREQ(node.m_Status.load(), L"successful");
    EXPECT_EQ(node.m_Progress.load(), 1000u);
    const std::vector<double> got = PixelsDouble(*image);
    ASSERT_EQ(expected.size(), got.size());
    // The tolerance is far finer than one 16-bit step, so an output rounded to 16-bit levels would
    // not pass.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-9) << i;
  }
  // A flat 16-bit image lands in the middle of its widened range.
  RasterImage flat;
  flat.Create(40, 40, 0x32);
  std::vector<double> row(40, 0.4);
  for (int y = 0; y < 40; ++y) flat.SetHLine(row.data(), 0, 39, y);
  PictureProcessContrastEnhance node;
  SetNumber(node, 0, 5);
  // A factor of 5 widens the flat 0.4 to 0.3 .. 0.5. Exact bounds would give 0.5, but 76.5 and
  // 127.5 become the levels 77 and 128, which moves the result to about 0.490.
  SetNumber(node, 1, 5);
  RunNode(node, &flat);
  // The bounds 0.3 and 0.5 pass the low-pass as 8-bit levels (77 and 128).
  for (double v : PixelsDouble(flat)) ASSERT_NEAR(v, (0.4 - 77 / 255.0) / (51 / 255.0), 1.0 / 65535);
}

TEST(ContrastNode, OtherOperations) {
  PictureProcessContrastEnhance node;
  // Thresholded: flat 100 maps to 130 (white), flat 20 to 100 (black).
  for (auto [level, expected] : {std::pair<uint8_t, uint8_t>{100, 255}, {20, 0}}) {
    auto image = Grey8(48, 40, std::vector<uint8_t>(48 * 40, level));
    // For level 20 the lower bound (40 - 51) / 2 = -5 is raised to 0, so the bounds are 0 .. 51
    // and the stretched value is 5 * 20 = 100. The two levels thus land on either side of the
    // threshold.
    node.LAGC_8_THRESHOLD(image.get(), 5, 5);
    for (uint8_t p : Pixels8(*image)) ASSERT_EQ(p, expected);
  }
  // The disc variant on grey equals the fast one on a flat image.
  auto grey = Grey8(48, 40, std::vector<uint8_t>(48 * 40, 100));
  node.LAGC_8(grey.get(), 5, 5);
  for (uint8_t p : Pixels8(*grey)) ASSERT_EQ(p, 130);
  // The disc variant stretches every colour channel by the grey bounds.
  RasterImage colour;
  colour.Create(48, 40, 0x61);
  std::vector<pixel_argb8> row(48, pixel_argb8{80, 100, 120, 7});
  for (int y = 0; y < 40; ++y) colour.SetHLine(row.data(), 0, 47, y);
  // The grey level comes from the image's own conversion, so the expectation does not depend on
  // how the channels are weighted.
  const int g = colour.GetPixelGREY8(0, 0);
  const int lo = (2 * g - 51) / 2, range = 51;
  node.LAGC_8(&colour, 5, 5);
  const pixel_argb8 p = colour.GetPixelARGB8(10, 10);
  // All channels share the same lower bound and factor, so unclamped differences between them grow
  // by 255 / 51 = 5. This differs from the node run in ColourChannelsMoveTogether, where the
  // channels shift by equal amounts.
  auto stretch = [&](int c) { return std::clamp(int(std::trunc(255.0 / range * (c - lo))), 0, 255); };
  EXPECT_EQ(p.b, stretch(80));
  EXPECT_EQ(p.g, stretch(100));
  EXPECT_EQ(p.r, stretch(120));
  EXPECT_EQ(p.a, 7);
  // Seperate: red against the mean, scaled.
  RasterImage sep;
  sep.Create(3, 1, 0x61);
  // Channels are listed blue, green, red, alpha. The means are 100, 100 and 50, so red exceeds
  // them by 100, 10 and 0, for which 255, 62 and 0 are expected. The result goes to all three
  // colour channels and alpha stays 9.
  pixel_argb8 px[3] = {{0, 100, 200, 9}, {90, 100, 110, 9}, {50, 50, 50, 9}};
  sep.SetHLine(px, 0, 2, 0);
  node.Seperate(&sep);
  sep.GetHLine(px, 0, 2, 0);
  const uint8_t expect[3] = {255, 62, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(px[i].r, expect[i]);
    EXPECT_EQ(px[i].g, expect[i]);
    EXPECT_EQ(px[i].b, expect[i]);
    EXPECT_EQ(px[i].a, 9);
  }
  // Null images do nothing.
  EXPECT_EQ(node.LAGC_8(nullptr, 5, 5), 0u);
  EXPECT_EQ(node.LAGC_8_FAST(nullptr, 5, 5), 0u);
  EXPECT_EQ(node.LAGC_8_THRESHOLD(nullptr, 5, 5), 0u);
  EXPECT_EQ(node.Seperate(nullptr), 0u);
}
