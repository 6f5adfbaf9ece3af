// Pixel format conversion: the stated cases, and every pair against an independent oracle.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ConvertPixels.h"
#include "TestSupport.h"

using rasterimage::ConvertPixels;

namespace {

// Tests ConvertPixels in two ways. The first is a table of hand-written cases, each compared byte
// for byte over its whole destination buffer. The second is a sweep that fills one input per
// format, hands the joined inputs to a Python script and compares each of the 14 x 14 format pairs
// under four order settings with the script's output file. Results in that file carry no header,
// so they are matched purely by position, and the script has to use the same formats, pixel count
// and loop nesting as the test.
struct Case {
  const char* name;
  uint8_t from, to;
  std::vector<uint8_t> src;
  bool so, dor;
  uint32_t count;
  std::vector<uint8_t> dstBefore, expected;
};

// Copies the values as they lie in memory, so multi-byte sources and expectations follow the byte
// order of the machine running the test, just as the converter's own buffers do.
template <class T>
std::vector<uint8_t> Bytes(std::initializer_list<T> v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

TEST(ConvertPixels, StatedCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
  // The largest float under 0.5. In the fp32 bilevel case 0.5 becomes white and this value black,
  // which gives 0x80 and pins the threshold at exactly 0.5.
  const float below = std::nextafter(0.5f, 0.0f);
  // The expected values pin the rounding rules. Doubles round half up: 0.5 * 255 = 127.5 gives
  // 128, while infinities clamp and NaN gives 0. As a float, 0.49999999 is already 0.5, hence 128
  // there and 127 for the double. Integer colours are weighted 3/8, 1/2 and 1/8 and cut off, so
  // pure red is 95.6, stored as 95, yet the same red from doubles rounds to 96. Grey16 to grey8
  // keeps the high byte, so 255 gives 0 and 256 gives 1.
  const std::vector<Case> cases = {
      {"grey8 to grey16", 0x31, 0x32, {0, 1, 128, 255}, 0, 0, 4, Bytes<uint16_t>({0, 0, 0, 0}),
       Bytes<uint16_t>({0, 257, 32896, 65535})},
      {"grey16 to grey8", 0x32, 0x31, Bytes<uint16_t>({255, 256, 257, 32768, 65535}), 0, 0, 5,
       {9, 9, 9, 9, 9}, {0, 1, 1, 128, 255}},
      {"grey8 to fp32", 0x31, 0x34, {255, 128}, 0, 0, 2, Bytes<float>({0, 0}),
       Bytes<float>({1.0f, 0.501960813999176f})},
      {"grey8 to fp64", 0x31, 0x38, {128}, 0, 0, 1, Bytes<double>({0}), Bytes<double>({0.5019607843137255})},
      {"fp64 to grey8", 0x38, 0x31,
       Bytes<double>({0.5, 0.49999999, 0.5 / 255, 0.49 / 255, 254.5 / 255, 1.5, inf, -0.25, -inf, nan}),
       0, 0, 10, std::vector<uint8_t>(10, 7), {128, 127, 1, 0, 255, 255, 255, 0, 0, 0}},
      {"fp32 to grey8", 0x34, 0x31, Bytes<float>({float(254.5 / 255), 0.49999999f}), 0, 0, 2, {7, 7},
       {254, 128}},
      {"rgb8 to grey16", 0x51, 0x32, {255, 255, 255, 128, 128, 128, 255, 0, 0, 0, 255, 0, 0, 0, 255},
       0, 0, 5, Bytes<uint16_t>({0, 0, 0, 0, 0}), Bytes<uint16_t>({65535, 32896, 24575, 32767, 8191})},
      {"rgb8 to grey8", 0x51, 0x31, {255, 255, 255, 128, 128, 128, 255, 0, 0, 0, 255, 0, 0, 0, 255},
       0, 0, 5, {0, 0, 0, 0, 0}, {255, 128, 95, 127, 31}},
      {"rgb8 to fp64", 0x51, 0x38, {255, 0, 0, 0, 255, 0, 0, 0, 255}, 0, 0, 3, Bytes<double>({0, 0, 0}),
       Bytes<double>({0.375, 0.5, 0.125})},
      {"rgb16 white and red", 0x52, 0x32, Bytes<uint16_t>({65535, 65535, 65535, 65535, 0, 0}), 0, 0, 2,
       Bytes<uint16_t>({0, 0}), Bytes<uint16_t>({65535, 24575})},
      {"rgb16 white to grey8", 0x52, 0x31, Bytes<uint16_t>({65535, 65535, 65535}), 0, 0, 1, {0}, {255}},
      {"rgb16 white to fp64", 0x52, 0x38, Bytes<uint16_t>({65535, 65535, 65535}), 0, 0, 1,
       Bytes<double>({0}), Bytes<double>({1.0})},
      {"argbfp64 grey half", 0x68, 0x31, Bytes<double>({0.5, 0.5, 0.5, 1, 0, 0, 1.0, 1}), true, 0, 2,
       {0, 0}, {128, 96}},
      {"argbfp64 to grey16", 0x68, 0x32, Bytes<double>({0.5, 0.5, 0.5, 1, 0, 0, 1.0, 1}), true, 0, 2,
       Bytes<uint16_t>({0, 0}), Bytes<uint16_t>({32768, 24576})},
      {"argbfp64 half is white", 0x68, 0x10, Bytes<double>({0.5, 0.5, 0.5, 1}), true, 0, 1, {0}, {0x80}},
      {"grey8 bilevel threshold", 0x31, 0x10, {127, 128}, 0, 0, 2, {0}, {0x40}},
      {"fp32 bilevel threshold", 0x34, 0x10, Bytes<float>({0.5f, below}), 0, 0, 2, {0}, {0x80}},
      {"white to argb8", 0x10, 0x61, {0x80}, 0, true, 1, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"black to argb8 set", 0x10, 0x61, {0x00}, 0, true, 1, {1, 1, 1, 1}, {0, 0, 0, 0xFF}},
      {"black to argb8 clear", 0x10, 0x61, {0x00}, 0, false, 1, {1, 1, 1, 1}, {0xFF, 0, 0, 0}},
      {"black to rgba8 set", 0x10, 0x71, {0x00}, 0, true, 1, {1, 1, 1, 1}, {0xFF, 0, 0, 0}},
      {"black to rgba8 clear", 0x10, 0x71, {0x00}, 0, false, 1, {1, 1, 1, 1}, {0, 0, 0, 0xFF}},
      {"bilevel black to grey8", 0x20, 0x31, {0x80}, 0, 0, 2, {7, 7}, {0, 255}},
      {"rgb8 other order", 0x51, 0x51, {1, 2, 3}, true, false, 1, {0, 0, 0}, {3, 2, 1}},
      {"rgb8 same order", 0x51, 0x51, {1, 2, 3}, true, true, 1, {0, 0, 0}, {1, 2, 3}},
      {"argb8 other order", 0x61, 0x61, {1, 2, 3, 4}, true, false, 1, {0, 0, 0, 0}, {4, 3, 2, 1}},
      {"argb8 set to rgba8 clear", 0x61, 0x71, {1, 2, 3, 4}, true, false, 1, {0, 0, 0, 0}, {3, 2, 1, 4}},
      {"argb8 to rgb8 single", 0x61, 0x51, {1, 2, 3, 4}, true, true, 0, {9, 9, 9, 9}, {1, 2, 3, 9}},
      {"argb8 to rgb8 run", 0x61, 0x51, {1, 2, 3, 4, 5, 6, 7, 8}, true, true, 2, {9, 9, 9, 9, 9, 9, 9},
       {1, 2, 3, 5, 6, 7, 9}},
      {"grey8 to argb16 set", 0x31, 0x62, {0x12}, 0, true, 1, std::vector<uint8_t>(8, 0),
       {0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0xFF, 0xFF}},
      {"grey8 to argb16 clear", 0x31, 0x62, {0x12}, 0, false, 1, std::vector<uint8_t>(8, 0),
       {0xFF, 0xFF, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12}},
      {"argb8 widened with other order", 0x61, 0x62, {1, 2, 3, 4}, true, false, 1,
       std::vector<uint8_t>(8, 0), Bytes<uint16_t>({4 * 257, 3 * 257, 2 * 257, 1 * 257})},
      {"bilevel run copy", 0x10, 0x10, {0xAB, 0xCD}, 0, 0, 11, {0, 0}, {0xAB, 0xCD}},
      {"bilevel run inverted", 0x10, 0x20, {0xAB, 0xCD}, 0, 0, 11, {0, 0}, {0x54, 0x32}},
      {"bilevel single copy", 0x10, 0x10, {0x80}, 0, 0, 0, {0x3C}, {0xBC}},
      {"bilevel single inverted", 0x10, 0x20, {0x80}, 0, 0, 0, {0xBC}, {0x3C}},
      {"grey8 run into bilevel", 0x31, 0x10, {200, 10, 128, 127, 255, 0, 0, 0, 255, 255}, 0, 0, 10,
       {0, 0, 0}, {0xA8, 0xC0, 0x00}},
      {"no conversion from 0x41", 0x41, 0x31, {5}, 0, 0, 1, {9}, {9}},
      {"no conversion into 0x42", 0x31, 0x42, {5}, 0, 0, 1, {9, 9}, {9, 9}},
      {"no conversion for 0x81", 0x81, 0x61, {1, 2, 3, 4, 5, 6}, 0, 0, 1, {9, 9, 9, 9}, {9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    // The destination starts from known bytes and is compared in full, so writes past the end of
    // the run show up. A count of 0 still converts one pixel: argb8 to rgb8 turns 9 9 9 9 into 1 2
    // 3 9, and a single bilevel pixel changes just the top bit, 0x3C to 0xBC. Format codes without
    // a conversion must leave the 9s alone.
    std::vector<uint8_t> dst = c.dstBefore;
    ConvertPixels(c.from, c.to, dst.data(), c.src.data(), c.so, c.dor, c.count);
    EXPECT_EQ(dst, c.expected) << c.name;
  }
}

TEST(ConvertPixels, RgbIntoArgb16HasFullAlphaForAllOrders) {
  // Bit 0 of o is the source order and bit 1 the destination order. With bit 1 set alpha is the
  // last of the four values, otherwise the first.
  for (int o = 0; o < 4; ++o) {
    const uint8_t src[3] = {1, 2, 3};
    uint16_t dst[4] = {};
    ConvertPixels(0x51, 0x62, dst, src, o & 1, o & 2, 1);
    EXPECT_EQ((o & 2) ? dst[3] : dst[0], 65535) << o;
  }
}

// Every pair and order combination against convert_oracle.py over random and special values.
TEST(ConvertPixels, AllPairsMatchOracle) {
  struct F { uint8_t code; int bytes; int kind; };  // kind 0 int, 1 f32, 2 f64, 3 bilevel
  // Bilevel formats have 0 bytes per pixel because eight pixels share a byte; their sizes are
  // worked out from the kind instead.
  const F formats[14] = {{0x10, 0, 3}, {0x20, 0, 3}, {0x31, 1, 0}, {0x32, 2, 0}, {0x34, 4, 1},
                         {0x38, 8, 2}, {0x51, 3, 0}, {0x52, 6, 0}, {0x61, 4, 0}, {0x62, 8, 0},
                         {0x64, 16, 1}, {0x68, 32, 2}, {0x71, 4, 0}, {0x72, 8, 0}};
  // Not a multiple of 8, so bilevel lines take (53 + 7) / 8 = 7 bytes and end in a byte with just
  // 5 pixels in use.
  const uint32_t n = 53;
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const double specials[] = {0.0, 1.0, 0.5, std::nextafter(0.5, 0.0), 0.00196078431372549,
                             0.9980392156862745, 254.5 / 255, 65534.5 / 65535, -0.25, 1.25,
                             INFINITY, -INFINITY, NAN};
  // The same bytes are kept twice: one buffer per format for ConvertPixels, and one joined buffer
  // that becomes the script's input file.
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint8_t> all;
  for (const F& f : formats) {
    std::vector<uint8_t> in;
    if (f.kind == 3 || f.kind == 0) {
      const size_t size = f.kind == 3 ? (n + 7) / 8 : size_t(n) * f.bytes;
      for (size_t i = 0; i < size; ++i) in.push_back(uint8_t(rng()));
    } else {
      std::uniform_real_distribution<double> u(-0.3, 1.3);
      // Counts components, not pixels: 0x64 has 53 * 16 / 4 = 212 floats. The smallest count is
      // 53, so the 13 special values fit into each floating-point format, and the random rest runs
      // past 0 and 1 on both sides to exercise clamping.
      const size_t values = size_t(n) * f.bytes / (f.kind == 1 ? 4 : 8);
      for (size_t i = 0; i < values; ++i) {
        const double v = i < std::size(specials) ? specials[i] : u(rng);
        if (f.kind == 1) {
          const float x = float(v);
          in.insert(in.end(), reinterpret_cast<const uint8_t*>(&x), reinterpret_cast<const uint8_t*>(&x) + 4);
        } else {
          in.insert(in.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 8);
        }
      }
    }
    all.insert(all.end(), in.begin(), in.end());
    inputs.push_back(in);
  }
  rastertest::TempDir dir;
  rastertest::WriteBytes(dir.File("in.bin"), all.data(), all.size());
  std::string out;
  RASTER_ORACLE("convert_oracle.py", (std::vector<std::string>{dir.File("in.bin"), dir.File("out.bin"), std::to_string(n)}), &out);
  const std::vector<uint8_t> expected = rastertest::ReadBytes(dir.File("out.bin"));
  size_t off = 0;
  int failures = 0;
  for (int s = 0; s < 14; ++s)
    for (int d = 0; d < 14; ++d)
      for (int so = 0; so < 2; ++so)
        for (int dor = 0; dor < 2; ++dor) {
          const size_t size = formats[d].kind == 3 ? (n + 7) / 8 : size_t(n) * formats[d].bytes;
          // The filler makes bytes that the conversion fails to write differ from the script's
          // result, unless that happens to be 0x5A too.
          std::vector<uint8_t> dst(size, 0x5A);
          ConvertPixels(formats[s].code, formats[d].code, dst.data(), inputs[s].data(), so, dor, n);
          // Stops the test before memcmp could read past the end of a script output that is too
          // short.
          ASSERT_LE(off + size, expected.size());
          // The counter goes up on a mismatch only, since && skips the increment otherwise. The
          // first ten mismatches are described in detail, and later ones are still counted for the
          // final check. The search for the first differing byte ends inside the buffer because
          // memcmp has just found a difference.
          if (std::memcmp(dst.data(), expected.data() + off, size) != 0 && failures++ < 10) {
            size_t i = 0;
            while (dst[i] == expected[off + i]) ++i;
            ADD_FAILURE() << std::hex << "from 0x" << int(formats[s].code) << " to 0x" << int(formats[d].code)
                          << " orders " << so << dor << ": first difference at byte " << std::dec << i;
          }
          off += size;
        }
  // Leftover script output would mean that the two sides disagree on sizes or on the number of
  // combinations.
  EXPECT_EQ(off, expected.size());
  EXPECT_EQ(failures, 0);
}

}  // namespace
