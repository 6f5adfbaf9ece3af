// Line filters, StretchBlt, LowPass and Crop, against the stated cases, numpy/scipy, and
// line-by-line recomputation of whole-image results.
#include <cmath>
#include <cstring>
#include <random>

#include "Kernels.h"
#include "TestSupport.h"

using rastertest::TestImage;

namespace {

// Tests the line filters resample, lowpass and mirror, and the whole-image operations built around
// the same kernels: StretchBlt, LowPass and Crop. This helper runs one 8-bit line through resample
// for the hand-written cases. Other tests compare against a Python script's output, or rebuild a
// StretchBlt result from single-line calls, which ties the image code to the line code.
// Comparisons with the script allow no difference at all, so a change in rounding anywhere along
// the way makes them fail.
std::vector<uint8_t> Resample(std::vector<uint8_t> src, uint32_t dst, uint8_t kernel, double param = 0) {
  TestImage im;
  std::vector<uint8_t> out(dst, 0xEE);
  EXPECT_TRUE(im.resample(out.data(), dst, src.data(), uint32_t(src.size()), 0x31, kernel, param));
  return out;
}

TEST(LineFilters, StatedResampleCases) {
  const std::vector<uint8_t> five{3, 80, 17, 255, 0};
  // A line resampled to its own length comes back unchanged. Kernel 7 is left out because it
  // refuses the parameter 0 that the helper passes by default.
  for (uint8_t k : {0, 1, 2, 3, 4, 5, 6, 9}) EXPECT_EQ(Resample(five, 5, k), five) << int(k);
  EXPECT_EQ(Resample({10, 20, 30, 40}, 2, 0), (std::vector<uint8_t>{10, 30}));
  EXPECT_EQ(Resample({10, 20, 30, 40}, 8, 0), (std::vector<uint8_t>{10, 10, 20, 20, 30, 30, 40, 40}));
  // Kernel 1 averages each pair: (0 + 100) / 2 = 50, and (200 + 255) / 2 = 227.5 rounds up to 228.
  EXPECT_EQ(Resample({0, 100, 200, 255}, 2, 1), (std::vector<uint8_t>{50, 228}));
  const std::vector<uint8_t> ramp{0, 40, 90, 10, 250, 30, 60, 200, 5};
  // These kernel numbers give the same result as kernel 3, both when shrinking to 4 samples and
  // when growing to 13.
  for (uint8_t k : {4, 8, 200}) {
    EXPECT_EQ(Resample(ramp, 4, k), Resample(ramp, 4, 3));
    EXPECT_EQ(Resample(ramp, 13, k), Resample(ramp, 13, 3));
  }
  TestImage im;
  uint8_t out[4];
  uint8_t in[3] = {1, 2, 3};
  // An empty destination counts as success with nothing to do, whereas an empty or null source and
  // the model 0x38 are failures.
  EXPECT_TRUE(im.resample(out, 0, in, 3, 0x31, 2, 0));
  EXPECT_FALSE(im.resample(out, 4, in, 0, 0x31, 2, 0));
  EXPECT_FALSE(im.resample(out, 4, nullptr, 3, 0x31, 2, 0));
  EXPECT_FALSE(im.resample(out, 4, in, 3, 0x38, 2, 0));
  // Kernel 7 takes its window size from the parameter, so zero, negative and NaN values are
  // refused.
  for (double bad : {0.0, -1.0, double(NAN)}) EXPECT_FALSE(im.resample(out, 4, in, 3, 0x31, 7, bad)) << bad;
  // A Lanczos window too narrow to hold a sample takes the nearest sample.
  EXPECT_EQ(Resample({10, 20, 30, 40}, 7, 7, 0.2).size(), 7u);
  for (uint8_t v : Resample({10, 20, 30, 40}, 7, 7, 0.2)) EXPECT_TRUE(v == 10 || v == 20 || v == 30 || v == 40);
  // 16-bit lines are chosen by the model, whichever form is called.
  uint16_t w[2] = {1000, 3000}, wo[1];
  // Lengths count samples, not bytes: two 16-bit values become one, (1000 + 3000) / 2 = 2000.
  EXPECT_TRUE(im.resample(reinterpret_cast<uint8_t*>(wo), 1, reinterpret_cast<uint8_t*>(w), 2, 0x32, 1, 0));
  EXPECT_EQ(wo[0], 2000);
}

TEST(LineFilters, StatedLowpassAndMirrorCases) {
  TestImage im;
  uint8_t in[6] = {0, 30, 60, 90, 3, 255}, out[6];
  // Past its ends the line is mirrored without repeating the edge sample, so the neighbour of
  // sample 0 on the left is sample 1 again.
  ASSERT_TRUE(im.lowpass(out, in, 6, 3.0, 0x31, 1, 0));
  EXPECT_EQ(out[0], 20);  // (30 + 0 + 30) / 3
  EXPECT_EQ(out[2], 60);
  EXPECT_EQ(out[5], 87);  // (3 + 255 + 3) / 3
  // A factor of 1 copies the line to the output unchanged.
  ASSERT_TRUE(im.lowpass(out, in, 6, 1.0, 0x31, 6, 0));
  EXPECT_EQ(0, std::memcmp(in, out, 6));
  std::memset(out, 7, 6);
  // Kernel 0 returns true but does not write the output, so the 7s stay. A caller cannot count on
  // the buffer being filled in this case.
  EXPECT_TRUE(im.lowpass(out, in, 6, 2.0, 0x31, 0, 0));
  EXPECT_EQ(out[0], 7);
  uint8_t one[1] = {99}, oneOut[1];
  EXPECT_TRUE(im.lowpass(oneOut, one, 1, 50.0, 0x31, 3, 0));
  EXPECT_EQ(oneOut[0], 99);
  // Factors far beyond the line fold onto the mirror period: bounded work, finite output.
  uint8_t wide[3] = {0, 255, 0}, wideOut[3];
  EXPECT_TRUE(im.lowpass(wideOut, wide, 3, 100000.0, 0x31, 3, 0));
  EXPECT_EQ(wideOut[0], wideOut[2]);
  // A factor too large to work with is refused rather than folded, and kernel 7 refuses a negative
  // parameter here too.
  EXPECT_FALSE(im.lowpass(out, in, 6, 1e30, 0x31, 3, 0));
  EXPECT_FALSE(im.lowpass(out, in, 6, 2.0, 0x31, 7, -2));

  uint8_t bits[2] = {0x80, 0xC5};
  // Reverses just the first 12 bits: 1000 0000 1100 becomes 0011 0000 0001. The last 4 bits of the
  // second byte, 0101, lie outside the line and stay, which gives 0x30 0x15.
  ASSERT_TRUE(im.mirror(bits, 12, 0x10));
  EXPECT_EQ(bits[0], 0x30);
  EXPECT_EQ(bits[1], 0x15);
  uint8_t rgb[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Whole pixels change places, while the three bytes inside each pixel keep their order.
  ASSERT_TRUE(im.mirror(rgb, 3, 0x51));
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 9), (std::vector<uint8_t>{7, 8, 9, 4, 5, 6, 1, 2, 3}));
  EXPECT_FALSE(im.mirror(rgb, 3, 0x81));
  EXPECT_FALSE(im.mirror(nullptr, 3, 0x31));
}

// The line filters against scipy / numpy, for every kernel on an 8-bit line.
TEST(LineFilters, KernelsMatchScipy) {
  std::mt19937 rng(7);
  std::vector<uint8_t> line(37);
  for (uint8_t& v : line) v = uint8_t(rng());
  // The meaning of arg depends on the mode: the filter factor for lowpass, the destination length
  // for resample. The parameter matters for kernel 7 and is 0 in the other jobs.
  struct Job { const char* mode; uint8_t kernel; double param, arg; };
  // The lowpass factors 40 and 70 exceed the 37 samples of the line, so the filter window wraps
  // over the mirrored line more than once. The resample lengths cover shrinking, as with 9, and
  // growing, as with 80.
  const Job jobs[] = {{"lowpass", 1, 0, 3}, {"lowpass", 2, 0, 2},  {"lowpass", 3, 0, 2},
                      {"lowpass", 3, 0, 1}, {"lowpass", 5, 0, 2.5}, {"lowpass", 6, 0, 2},
                      {"lowpass", 7, 4, 1.5}, {"lowpass", 3, 0, 40},  {"lowpass", 2, 0, 70},
                      {"resample", 1, 0, 12}, {"resample", 2, 0, 9},
                      {"resample", 3, 0, 16}, {"resample", 5, 0, 80}, {"resample", 6, 0, 11},
                      {"resample", 7, 2.5, 53}, {"resample", 2, 0, 74}};
  rastertest::TempDir dir;
  rastertest::WriteBytes(dir.File("line.bin"), line.data(), line.size());
  std::vector<std::string> args;
  // The jobs go to the script in a single run, separated by "--", and each result lands in a file
  // named after the job's index.
  for (size_t i = 0; i < std::size(jobs); ++i) {
    const Job& j = jobs[i];
    for (std::string a : {std::string(j.mode), dir.File("line.bin"), dir.File(std::to_string(i)),
                          std::to_string(j.kernel), std::to_string(j.param), std::to_string(j.arg), std::string("--")})
      args.push_back(a);
  }
  std::string out;
  RASTER_ORACLE("filter_oracle.py", args, &out);
  TestImage im;
  for (size_t i = 0; i < std::size(jobs); ++i) {
    const Job& j = jobs[i];
    const std::vector<uint8_t> expected = rastertest::ReadBytes(dir.File(std::to_string(i)));
    std::vector<uint8_t> got(expected.size());
    if (std::strcmp(j.mode, "lowpass") == 0)
      ASSERT_TRUE(im.lowpass(got.data(), line.data(), uint32_t(line.size()), j.arg, 0x31, j.kernel, j.param));
    else
      ASSERT_TRUE(im.resample(got.data(), uint32_t(got.size()), line.data(), uint32_t(line.size()), 0x31, j.kernel, j.param));
    // The output buffer takes its size from the script's file. Without this check an empty
    // resample result would pass, because a destination length of 0 succeeds and the loop below
    // would compare nothing.
    ASSERT_EQ(got.size(), size_t(j.arg > 5 && j.mode[0] == 'r' ? j.arg : line.size()));
    for (size_t p = 0; p < got.size(); ++p)
      EXPECT_LE(std::abs(int(got[p]) - int(expected[p])), 0) << j.mode << " kernel " << int(j.kernel) << " at " << p;
  }
}

// StretchBlt over the whole image equals resampling every row, then every column.
TEST(StretchBlt, WholeImageIsSeparableResampling) {
  std::mt19937 rng(3);
  TestImage src;
  src.Create(23, 17, Colormodel::GREY8);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) src.SetPixel(x, y, uint8_t(rng()));
  struct Size { uint32_t w, h; uint8_t kernel; double param; };
  // The sizes mix shrinking and growing per axis. The entry 23 x 5 keeps the width, so just the
  // columns are resampled there.
  for (const Size& s : {Size{9, 6, 2, 0}, Size{40, 31, 3, 0}, Size{11, 40, 6, 0}, Size{23, 5, 1, 0},
                        Size{7, 7, 7, 1.5}}) {
    TestImage dst;
    dst.Create(s.w, s.h, Colormodel::GREY8);
    // Both rectangles are given as left, right, top, bottom with inclusive ends, the destination
    // first and then the source.
    ASSERT_TRUE(src.StretchBlt(dst, 0, int(s.w) - 1, 0, int(s.h) - 1, 0, 22, 0, 16, s.kernel, s.param));
    // Holds the image after the horizontal pass: new width, old height of 17. It stores 8-bit
    // values, so the expected result is rounded once between the two passes, and StretchBlt has to
    // match that exactly.
    std::vector<uint8_t> rows(size_t(s.w) * 17), row(23), col(17), colOut(s.h);
    for (int y = 0; y < 17; ++y) {
      src.GetHLine(row.data(), 0, 22, y);
      // With an unchanged width the row is taken over as it is.
      if (s.w == 23) std::memcpy(&rows[size_t(y) * s.w], row.data(), 23);
      else src.resample(&rows[size_t(y) * s.w], s.w, row.data(), 23, 0x31, s.kernel, s.param);
    }
    for (uint32_t x = 0; x < s.w; ++x) {
      for (int y = 0; y < 17; ++y) col[size_t(y)] = rows[size_t(y) * s.w + x];
      src.resample(colOut.data(), s.h, col.data(), 17, 0x31, s.kernel, s.param);
      for (uint32_t y = 0; y < s.h; ++y)
        ASSERT_EQ(dst.GetPixelGREY8(int(x), int(y)), colOut[y]) << s.w << "x" << s.h << " at " << x << "," << y;
    }
    // A finished copy leaves the progress at 1000 and the busy count back at 0.
    EXPECT_EQ(src.m_Progress, 1000u);
    EXPECT_EQ(src.m_Busy, 0u);
  }
}

TEST(StretchBlt, MirroringSameSizeAndNearest) {
  TestImage src;
  src.Create(4, 3, Colormodel::RGB8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) src.SetPixel(x, y, uint8_t(255), uint8_t(10 * y + x), uint8_t(0), uint8_t(0));
  TestImage dst;
  dst.Create(4, 3, Colormodel::ARGB8);
  // Giving the source columns as 3 to 0 mirrors the copy horizontally, so destination column x
  // shows source column 3 - x. The source's own mirror flag must still be off afterwards.
  ASSERT_TRUE(src.StretchBlt(dst, 0, 3, 0, 2, 3, 0, 0, 2, 2, 0));
  EXPECT_FALSE(src.m_MirrorX);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.GetPixelARGB8(x, y).r, 10 * y + (3 - x));
  // Reversing the destination rows mirrors vertically: pixel (1, 0) comes from source (1, 2),
  // which holds 10 * 2 + 1 = 21.
  ASSERT_TRUE(src.StretchBlt(dst, 0, 3, 2, 0, 0, 3, 0, 2, 2, 0));  // vertical mirror
  EXPECT_EQ(dst.GetPixelARGB8(1, 0).r, 21);
  // The same mirrored copy under exchanged axes turns the public image correctly.
  src.m_SwapXY = true;
  TestImage turned;
  // The destination is 3 x 4 because the exchanged axes turn the 4 x 3 source into a public image
  // of that shape.
  turned.Create(3, 4, Colormodel::GREY8);
  ASSERT_TRUE(src.StretchBlt(turned, 0, 2, 0, 3, 2, 0, 0, 3, 0, 0));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(turned.GetPixelGREY8(x, y), src.GetPixelGREY8(2 - x, y)) << x << "," << y;
  // Nearest sample (kernel 0) halves by picking every other pixel.
  TestImage g, half;
  rastertest::FillGrey(g, 8, 6);
  half.Create(4, 3, 0x31);
  ASSERT_TRUE(g.StretchBlt(half, 0, 3, 0, 2, 0, 7, 0, 5, 0, 0));
  EXPECT_EQ(half.GetPixelGREY8(1, 1), g.GetPixelGREY8(2, 2));
  // The parameter 0 is refused for kernel 7 here, as it is in the line filters.
  EXPECT_FALSE(g.StretchBlt(half, 0, 3, 0, 2, 0, 7, 0, 5, 7, 0.0));
  // An abort request stops the copy; the call still ends in order.
  g.m_Abort = true;
  TestImage none;
  none.Create(4, 3, 0x31);
  // An aborted copy still returns true although the destination pixel is untouched, so the return
  // value alone does not tell a caller that the copy was completed.
  EXPECT_TRUE(g.StretchBlt(none, 0, 3, 0, 2, 0, 7, 0, 5, 2, 0));
  EXPECT_EQ(none.GetPixelGREY8(1, 1), 0);
  EXPECT_EQ(g.m_Busy, 0u);
}

// A Lanczos window narrower than the pixel spacing often holds no sample: such rows and
// columns take the nearest source sample instead of dividing by a zero weight.
TEST(StretchBlt, WindowsWithoutWeightTakeTheNearestSample) {
  TestImage src;
  src.Create(3, 4, Colormodel::GREY8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) src.SetPixel(x, y, uint8_t(40 * y + 10 * x + 5));
  TestImage dst;
  dst.Create(10, 13, Colormodel::GREY8);
  ASSERT_TRUE(src.StretchBlt(dst, 0, 9, 0, 12, 0, 2, 0, 3, 7, 0.2));
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 10; ++x) {
      // Decodes row and column and then rebuilds the value. 95 gives row 90 / 40 = 2 and column
      // (90 - 80) / 10 = 1, which rebuilds to 95. A blend such as 100 decodes to the same place
      // but rebuilds to 95, so it fails.
      const int v = dst.GetPixelGREY8(x, y), row = (v - 5) / 40, col = (v - 5 - 40 * row) / 10;
      ASSERT_EQ(v, 40 * row + 10 * col + 5) << x << "," << y << ": " << v;  // a source value
      // One row or column of slack is allowed, because y * 4 / 13 rounds down and may differ by
      // one from the nearest sample centre.
      EXPECT_LE(std::abs(row - y * 4 / 13), 1) << x << "," << y;
      EXPECT_LE(std::abs(col - x * 3 / 10), 1) << x << "," << y;
    }
}

TEST(LowPass, MatchesScipyWithFixedPointVertical) {
  std::mt19937 rng(11);
  const int W = 13, H = 9;
  std::vector<uint8_t> pixels(W * H);
  for (uint8_t& v : pixels) v = uint8_t(rng());
  struct Job { double fx, fy; uint8_t kernel; double param; };
  // The second job has a vertical factor of 1, which means no filtering along that axis, so it
  // tests the horizontal pass by itself.
  const Job jobs[] = {{2, 2, 3, 0}, {2, 1, 3, 0}, {3, 2.5, 1, 0}, {2, 3, 6, 0}, {1.5, 1.5, 2, 0}};
  rastertest::TempDir dir;
  rastertest::WriteBytes(dir.File("img.bin"), pixels.data(), pixels.size());
  std::vector<std::string> args;
  for (size_t i = 0; i < std::size(jobs); ++i)
    for (std::string a : {std::string("image"), dir.File("img.bin"), dir.File(std::to_string(i)), std::to_string(jobs[i].kernel),
                          std::to_string(jobs[i].param), std::to_string(jobs[i].fx), std::to_string(jobs[i].fy),
                          std::to_string(W), std::to_string(H), std::string("--")})
      args.push_back(a);
  std::string out;
  RASTER_ORACLE("filter_oracle.py", args, &out);
  for (size_t i = 0; i < std::size(jobs); ++i) {
    TestImage im;
    im.Create(W, H, Colormodel::GREY8);
    // Fills the pixel store directly, relying on GREY8 rows being packed at one byte per pixel
    // without padding. The same layout is used to read the result back.
    im.m_Pixels.Write(pixels.data(), 0, W * H);
    ASSERT_TRUE(im.LowPass(jobs[i].fx, jobs[i].fy, jobs[i].kernel, jobs[i].param));
    const std::vector<uint8_t> expected = rastertest::ReadBytes(dir.File(std::to_string(i)));
    ASSERT_EQ(expected.size(), pixels.size());
    std::vector<uint8_t> got(pixels.size());
    im.m_Pixels.Read(got.data(), 0, W * H);
    for (size_t p = 0; p < got.size(); ++p)
      EXPECT_LE(std::abs(int(got[p]) - int(expected[p])), 0) << "job " << i << " pixel " << p % W << "," << p / W;
  }
}

TEST(LowPass, FlagsAbortAndNoOp) {
  TestImage im;
  rastertest::FillGrey(im, 8, 8);
  std::vector<uint8_t> before(64), after(64);
  im.m_Pixels.Read(before.data(), 0, 64);
  // Factors of 1 or less and kernel 0 both succeed without changing a single stored byte.
  EXPECT_TRUE(im.LowPass(1.0, 0.5, 3, 0));
  EXPECT_TRUE(im.LowPass(4.0, 4.0, 0, 0));
  im.m_Pixels.Read(after.data(), 0, 64);
  EXPECT_EQ(before, after);
  // Exchanged axes exchange the factors; the flags stay as they were.
  TestImage a, b;
  rastertest::FillGrey(a, 8, 8);
  rastertest::FillGrey(b, 8, 8);
  a.m_SwapXY = true;
  a.m_MirrorX = true;
  // With exchanged axes the public factors (1, 3) act on the stored axes as (3, 1). Both images
  // therefore have to end up with the same stored bytes, whether or not the mirror flag is set.
  ASSERT_TRUE(a.LowPass(1.0, 3.0, 3, 0));
  ASSERT_TRUE(b.LowPass(3.0, 1.0, 3, 0));
  EXPECT_TRUE(a.m_SwapXY && a.m_MirrorX);
  a.m_Pixels.Read(before.data(), 0, 64);
  b.m_Pixels.Read(after.data(), 0, 64);
  EXPECT_EQ(before, after);
  im.m_Abort = true;
  // Starting from 2 shows that the aborted call restores the count it found instead of just
  // clearing it to 0.
  im.m_Busy = 2;
  EXPECT_FALSE(im.LowPass(2, 2, 3, 0));
  EXPECT_EQ(im.m_Busy, 2u);
  // Kernel 7 with parameter 0 and an oversized factor are refused for whole images too.
  EXPECT_FALSE(b.LowPass(2, 2, 7, 0));
  EXPECT_FALSE(b.LowPass(1e30, 2, 3, 0));
  // ARGB images are filtered as 8-bit records and keep their model.
  TestImage c;
  c.Create(6, 5, Colormodel::RGB16);
  c.SetPixel(2, 2, uint16_t(65535), uint16_t(65535), uint16_t(0), uint16_t(0));
  ASSERT_TRUE(c.LowPass(2, 2, 3, 0));
  // The single red pixel at (2, 2) has to spread to its left neighbour, which proves that the
  // filter really ran.
  EXPECT_GT(c.GetPixelARGB8(1, 2).r, 0);
  EXPECT_EQ(c.GetColormodel(), Colormodel::RGB16);
}

TEST(Crop, KeepsFullDepthUnderEveryOrientation) {
  TestImage im;
  im.Create(10, 10, Colormodel::ARGB16);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) im.WritePixel(x, y, uint16_t(1), uint16_t(x * 1000 + y + 1), uint16_t(7), uint16_t(9), true);
  // Crop works in place, so each crop is done on a copy and the source stays whole for the later
  // cases.
  TestImage plain(static_cast<RasterImage&>(im));
  // The rows are given in reverse, 9 and 5, yet the crop is not flipped: its first pixel is still
  // (2, 5) of the source, with red 2006.
  ASSERT_TRUE(plain.Crop(2, 4, 9, 5));
  EXPECT_EQ(plain.GetWidth(), 3u);
  EXPECT_EQ(plain.GetHeight(), 5u);
  EXPECT_EQ(plain.GetPixelARGB16(0, 0).r, 2 * 1000 + 5 + 1) << "16 bits kept";
  EXPECT_EQ(plain.GetPixelARGB16(2, 4).r, 4 * 1000 + 9 + 1);
  // The pixel store shrinks along with the image, to 3 x 5 pixels of 8 bytes each.
  EXPECT_EQ(plain.m_Pixels.m_Size, 3 * 5 * 8);
  EXPECT_EQ(plain.m_Progress, 1000u);
  // Through the flags: the public rectangle is what the caller sees.
  for (int f = 1; f < 8; ++f) {
    TestImage o(static_cast<RasterImage&>(im));
    o.m_SwapXY = f & 4;
    o.m_MirrorX = f & 2;
    o.m_MirrorY = f & 1;
    // The expected pixels are read through the orientation flags before the crop, because
    // afterwards the old coordinates no longer apply.
    std::vector<uint16_t> expect;
    for (int y = 5; y <= 9; ++y)
      for (int x = 2; x <= 4; ++x) expect.push_back(o.GetPixelARGB16(x, y).r);
    ASSERT_TRUE(o.Crop(2, 4, 5, 9));
    ASSERT_EQ(o.GetWidth() * o.GetHeight(), 15u);
    std::vector<uint16_t> got;
    for (int y = 0; y < int(o.GetHeight()); ++y)
      for (int x = 0; x < int(o.GetWidth()); ++x) got.push_back(o.GetPixelARGB16(x, y).r);
    // Sorting compares which pixels survive and leaves open how they are arranged, so a change of
    // layout under the flags would not be noticed here.
    std::sort(expect.begin(), expect.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expect) << f;
  }
  TestImage bits;
  bits.Create(9, 3, Colormodel::BILEVELBLACK);
  bits.SetPixel(5, 1, uint8_t(0));  // black: a set bit
  // Column 4 lies in the middle of a byte, so the bits have to be shifted. The black pixel (5, 1)
  // moves to (1, 0), and its left neighbour stays white.
  ASSERT_TRUE(bits.Crop(4, 6, 1, 2));
  EXPECT_EQ(bits.GetPixelGREY8(1, 0), 0);
  EXPECT_EQ(bits.GetPixelGREY8(0, 0), 255);
  TestImage empty;
  EXPECT_FALSE(empty.Crop(0, 1, 0, 1));
}

}  // namespace
