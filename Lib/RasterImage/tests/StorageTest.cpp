// Storage layer: reflection, row and column runs, direct and converted paths, bilevel
// packing and the row cache.
#include <cstring>
#include <functional>
#include <sstream>

#include "Kernels.h"
#include "TestSupport.h"

using rastertest::TestImage;

namespace {

// A one-row GREY8 image 0..n-1 (times 10) read through ReadHLine from first to last.
std::vector<int> ReadRow(uint32_t n, int32_t first, int32_t last) {
  TestImage im;
  im.Create(n, 1, Colormodel::GREY8);
  // Multiplying by 10 keeps the values in a byte only up to n = 26, and the division below turns
  // them back into source indices.
  for (uint32_t x = 0; x < n; ++x) im.SetPixel(int32_t(x), 0, uint8_t(x * 10));
  // The length is computed in 64 bits, since the difference of two int32_t can overflow. An entry
  // left at 0xEE would come out as index 23, which no row used here has.
  std::vector<uint8_t> row(size_t(std::abs(int64_t(last) - first) + 1), 0xEE);
  EXPECT_TRUE(im.ReadHLine(row.data(), first, last, 0));
  std::vector<int> idx;
  for (uint8_t v : row) idx.push_back(v / 10);
  return idx;
}

TEST(Storage, MirroredCoordinatesMatchNumpyReflect) {
  struct Span { uint32_t n; int32_t first, last; };
  // The spans run past one or both ends, cover several reflection periods or lie wholly outside
  // the row.
  const Span spans[] = {{5, -2, 6}, {5, -13, 17}, {2, -7, 9}, {7, -30, -20}, {6, 40, 55}, {3, -1, 1}};
  std::vector<std::string> args;
  for (const Span& s : spans)
    for (int64_t v : {int64_t(s.n), int64_t(s.first), int64_t(s.last)}) args.push_back(std::to_string(v));
  std::string out;
  RASTER_ORACLE("mirror_oracle.py", args, &out);
  std::istringstream lines(out);
  for (const Span& s : spans) {
    std::string line;
    std::getline(lines, line);
    std::istringstream in(line);
    std::vector<int> expected;
    for (int v; in >> v;) expected.push_back(v);
    EXPECT_EQ(ReadRow(s.n, s.first, s.last), expected) << s.n << " " << s.first << ".." << s.last;
  }
}

TEST(Storage, MirrorCoordCases) {
  // Reflection does not repeat the edge pixel, so five pixels have a period of 2 * 5 - 2 = 8: 5
  // maps to 3, 8 to 0 and 9 to 1.
  const int64_t in[] = {-1, -2, 5, 6, 7, 8, 9};
  const int64_t out[] = {1, 2, 3, 2, 1, 0, 1};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(rasterimage::MirrorCoord(in[i], 5), out[i]);
  // One pixel: every coordinate reads it; far coordinates need no loop.
  EXPECT_EQ(rasterimage::MirrorCoord(-7, 1), 0);
  // For one pixel the period 2n - 2 is 0, so this size cannot be handled by a remainder.
  EXPECT_EQ(rasterimage::MirrorCoord(INT32_MIN, 1), 0);
  // The sign is changed after widening to 64 bits, because -INT32_MIN does not fit in 32.
  EXPECT_EQ(rasterimage::MirrorCoord(INT32_MIN, 5), rasterimage::MirrorCoord(-int64_t(INT32_MIN), 5));
}

TEST(Storage, RowRunsAndOnePixelAxis) {
  EXPECT_EQ(ReadRow(5, -2, 6), (std::vector<int>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
  EXPECT_EQ(ReadRow(5, 4, 0), (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(ReadRow(1, -3, 2), (std::vector<int>(6, 0)));
  EXPECT_EQ(ReadRow(4, INT32_MIN, INT32_MIN + 3).size(), 4u);
  TestImage im;
  im.Create(1, 1, Colormodel::GREY8);
  // Single pixel writes reflect on both axes, so on a 1 x 1 image any coordinate lands on the one
  // pixel.
  im.SetPixel(-5, 1000, uint8_t(77));
  EXPECT_EQ(im.GetPixelGREY8(0, 0), 77);
}

TEST(Storage, BilevelDescendingRowAndSinglePixelWrite) {
  TestImage im;
  im.Create(5, 2, Colormodel::BILEVELWHITE);
  const uint8_t row[5] = {255, 0, 255, 255, 0};
  // Row 1 starts at bit 5 of the first byte and runs into the second, so this write crosses a byte
  // boundary.
  ASSERT_TRUE(im.WriteHLine(const_cast<uint8_t*>(row), 0, 4, 1));
  uint8_t back[5];
  ASSERT_TRUE(im.ReadHLine(back, 4, 0, 1));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), (std::vector<uint8_t>{0, 255, 255, 0, 255}));
  // Pixel i = y * 5 + x; only its bit changes.
  uint8_t before[2];
  im.m_Pixels.Read(before, 0, 2);
  im.WritePixel(uint8_t(255), 2, 0);
  uint8_t after[2];
  im.m_Pixels.Read(after, 0, 2);
  // Pixel 0 is the highest bit, so pixel 2 is 0x80 >> 2 = 0x20. The same byte also holds the first
  // three pixels of row 1, which must survive the write.
  EXPECT_EQ(after[0], before[0] | 0x20);
  EXPECT_EQ(after[1], before[1]);
}

TEST(Storage, ColumnsAndWrites) {
  TestImage im;
  im.Create(1, 5, Colormodel::GREY8);
  for (int y = 0; y < 5; ++y) im.SetPixel(0, y, uint8_t(y));
  uint8_t col[5];
  ASSERT_TRUE(im.ReadVLine(col, -2, 2, 0));
  EXPECT_EQ(std::vector<uint8_t>(col, col + 5), (std::vector<uint8_t>{2, 1, 0, 1, 2}));

  TestImage w;
  w.Create(5, 1, Colormodel::GREY8);
  auto row = [&] {
    uint8_t r[5];
    w.ReadHLine(r, 0, 4, 0);
    return std::vector<uint8_t>(r, r + 5);
  };
  uint8_t rec[5] = {10, 11, 12, 13, 14};
  // Runs are clipped when written, though they are reflected when read. From -2 to 2 the first two
  // records are dropped and 12, 13, 14 land on pixels 0 to 2.
  ASSERT_TRUE(w.WriteHLine(rec, -2, 2, 0));
  EXPECT_EQ(row(), (std::vector<uint8_t>{12, 13, 14, 0, 0}));
  // Descending, record 0 goes to pixel 2 and record 2 to pixel 0, and the last two are dropped.
  // The reversal must not happen in the caller's buffer, which is compared afterwards.
  ASSERT_TRUE(w.WriteHLine(rec, 2, -2, 0));
  EXPECT_EQ(row(), (std::vector<uint8_t>{12, 11, 10, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + 5), (std::vector<uint8_t>{10, 11, 12, 13, 14}));
  // A run wholly outside the row succeeds and writes nothing, whereas a fixed row or column
  // outside the image is refused with false.
  ASSERT_TRUE(w.WriteHLine(rec, -5, -3, 0));
  EXPECT_EQ(row(), (std::vector<uint8_t>{12, 11, 10, 0, 0}));
  EXPECT_FALSE(w.WriteHLine(rec, 0, 4, -1));
  EXPECT_FALSE(w.WriteHLine(rec, 0, 4, 1));
  EXPECT_FALSE(w.WriteVLine(rec, 0, 0, 5));
  // Unlike a run, a single pixel is reflected, so -1 writes pixel 1.
  w.WritePixel(uint8_t(99), -1, 0);
  EXPECT_EQ(row()[1], 99);
}

TEST(Storage, OrderFlagDirectAndReversed) {
  TestImage im;
  im.Create(2, 1, Colormodel::ARGB8);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  im.m_Pixels.Write(bytes, 0, 8);
  pixel_argb8 p[2];
  im.ReadHLine(p, 0, 1, 0, false);  // image order clear = records asked clear: copied
  EXPECT_EQ(0, std::memcmp(p, bytes, 8));
  // Asking for the other order reverses all four bytes of each record, so alpha moves as well.
  im.ReadHLine(p, 0, 1, 0, true);
  const uint8_t rev[8] = {4, 3, 2, 1, 8, 7, 6, 5};
  EXPECT_EQ(0, std::memcmp(p, rev, 8));
  pixel_rggb12 r[2];
  std::memset(r, 0x33, sizeof r);
  // There is no conversion to this record type, yet the call returns true and leaves the buffer as
  // it was. The 0x33 fill makes that visible.
  EXPECT_TRUE(im.ReadHLine(r, 0, 1, 0, true));
  EXPECT_EQ(r[0].bytes[0], 0x33);
}

TEST(Storage, Rggb12MovesOnlyThroughDirectRuns) {
  TestImage im;
  im.Create(3, 1, Colormodel::RGGB12);
  pixel_rggb12 in[3] = {{{1, 2, 3, 4, 5, 6}}, {{7, 8, 9, 10, 11, 12}}, {{13, 14, 15, 16, 17, 18}}};
  // The order argument equals the flag of a new image, which keeps the run on the direct path.
  ASSERT_TRUE(im.WriteHLine(in, 0, 2, 0, false));
  pixel_rggb12 out[3];
  ASSERT_TRUE(im.ReadHLine(out, 2, 0, 0, false));
  EXPECT_EQ(0, std::memcmp(&out[0], &in[2], 6));  // descending runs come back reversed
  EXPECT_EQ(0, std::memcmp(&out[2], &in[0], 6));
}

TEST(Storage, EmptyImageRefusesAndNoConversionLeavesData) {
  TestImage im;
  uint8_t v = 7;
  EXPECT_FALSE(im.ReadHLine(&v, 0, 0, 0));
  EXPECT_FALSE(im.ReadPixel(v, 0, 0));
  EXPECT_EQ(v, 7);
  im.Create(2, 2, Colormodel::COLOR8);
  pixel_argb8 p{1, 2, 3, 4};
  // With no conversion for this model the read reports success and p keeps its old values, so true
  // is no proof that data arrived. The write below likewise leaves the zeros from Create.
  EXPECT_TRUE(im.ReadPixel(p, 0, 0, true));
  EXPECT_EQ(p.b, 1);
  EXPECT_TRUE(im.WritePixel(pixel_argb8{9, 9, 9, 9}, 0, 0, true));
  uint8_t raw = 1;
  im.m_Pixels.Read(&raw, 0, 1);
  EXPECT_EQ(raw, 0);
}

// The row cache: hits are seen by changing the pixel block behind the cache's back.
TEST(Storage, LineCacheHitsAndMisses) {
  TestImage im;
  // The height has to exceed 1003, as rows 3 and 1003 are used below to compete for one cache
  // slot.
  im.Create(4, 1100, Colormodel::GREY8);
  im.EnableCache(true);
  // Writes the first byte of row y straight into the block, at y * 4 for the width of 4. The cache
  // is not told, so a read that returns the old value must have come from it.
  auto poke = [&](uint32_t y, uint8_t v) { im.m_Pixels.Write(&v, int64_t(y) * 4, 1); };
  uint8_t row[4];
  auto read0 = [&](int32_t y, int32_t x0 = 0, int32_t x1 = 3) {
    im.ReadHLine(row, x0, x1, y);
    // A descending run delivers pixel 0 last, in row[3].
    return row[x0 <= x1 ? 0 : 3];
  };
  poke(3, 1);
  EXPECT_EQ(read0(3), 1);  // fills the slot
  poke(3, 2);
  EXPECT_EQ(read0(3), 1) << "same row, range and type: hit";
  EXPECT_EQ(read0(3, 3, 0), 2) << "other range: miss";
  double d[4];
  // Double records are scaled to 0..1, so the poked 2 reads as 2/255.
  im.ReadHLine(d, 0, 3, 3);
  EXPECT_NEAR(d[0], 2 / 255.0, 1e-12) << "other record type: miss";
  pixel_argb8 p[4];
  im.ReadHLine(p, 0, 3, 3, true);
  // The second read leaves the slot filled with the clear order, so the set order asked for after
  // the poke must not be served from it.
  im.ReadHLine(p, 0, 3, 3, false);
  poke(3, 5);
  im.ReadHLine(p, 0, 3, 3, true);
  EXPECT_EQ(p[0].r, 5) << "other order: miss";
  im.WritePixel(uint8_t(6), 1, 3);
  poke(3, 7);
  EXPECT_EQ(read0(3), 7) << "a write invalidates the row";
  poke(1003, 8);
  // Reading row 1003 takes over the slot of row 3, which is why the value poked into row 3 next is
  // seen at once.
  EXPECT_EQ(read0(1003), 8);
  poke(3, 9);
  EXPECT_EQ(read0(3), 9) << "rows 1000 apart share a slot";
  poke(1003, 10);
  EXPECT_EQ(read0(1003), 10);
  im.EnableCache(false);
  EXPECT_FALSE(im.HasCache());
}

}  // namespace

namespace {

// Columns of an image whose pixels lie in a swap file read what single pixels read, in
// both directions and past both ends, directly and converted.
TEST(Storage, ColumnsOfASwappedImage) {
  for (uint8_t model : {Colormodel::GREY8, Colormodel::RGB8}) {
    TestImage im;
    // With a threshold of 0 any image that has pixels goes to the swap file, even one of 150
    // bytes.
    im.m_SwapThreshold = 0;
    im.Create(3, 50, model);
    ASSERT_TRUE(im.m_Pixels.IsSwapped());
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 3; ++x) im.WritePixel(x, y, uint8_t(255), uint8_t(5 * y + x), uint8_t(y), uint8_t(x), true);
    // The second span runs downwards and past both ends: 52 reflects to 98 - 52 = 46 and -4 to 4.
    for (auto [y0, y1] : {std::pair{0, 49}, std::pair{52, -4}}) {
      const size_t n = size_t(std::abs(y1 - y0) + 1);
      std::vector<uint8_t> grey(n);
      std::vector<pixel_argb8> rec(n);
      ASSERT_TRUE(im.ReadVLine(grey.data(), y0, y1, 2));
      ASSERT_TRUE(im.ReadVLine(rec.data(), y0, y1, 2, true));
      for (size_t k = 0; k < n; ++k) {
        // y is passed on unreflected, so ReadPixel has to fold it in the same way as the column
        // read does.
        const int y = y0 <= y1 ? y0 + int(k) : y0 - int(k);
        uint8_t g = 0;
        pixel_argb8 p{};
        im.ReadPixel(g, 2, y);
        im.ReadPixel(p, 2, y, true);
        ASSERT_EQ(grey[k], g) << int(model) << " " << y;
        ASSERT_EQ(0, std::memcmp(&rec[k], &p, 4)) << int(model) << " " << y;
      }
    }
  }
}

// Rows longer than one conversion chunk: descending writes, reflected reads.
TEST(Storage, RowsLongerThanAChunk) {
  // More than 65536 pixels are needed for the third byte of the record number to be used, which
  // makes each record distinct.
  const int32_t W = 70001;
  TestImage im;
  im.Create(uint32_t(W), 2, Colormodel::RGB8);
  std::vector<pixel_argb8> rec(static_cast<size_t>(W));
  for (int32_t k = 0; k < W; ++k) rec[size_t(k)] = pixel_argb8{uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), 255};
  ASSERT_TRUE(im.WriteHLine(rec.data(), W - 1, 0, 1, true));  // record k lands on pixel W - 1 - k
  std::vector<pixel_argb8> back(size_t(W) + 10);
  ASSERT_TRUE(im.ReadHLine(back.data(), -5, W + 4, 1, true));
  for (int32_t p = -5; p < W + 5; ++p) {
    // Works back from the position to the record written there: p = -5 reflects to x = 5, which
    // holds record 70000 - 5 = 69995.
    const int32_t x = int32_t(rasterimage::MirrorCoord(p, W)), k = W - 1 - x;
    const pixel_argb8& v = back[size_t(p + 5)];
    ASSERT_TRUE(v.b == uint8_t(k) && v.g == uint8_t(k >> 8) && v.r == uint8_t(k >> 16)) << p;
  }
  std::vector<uint8_t> grey(static_cast<size_t>(W));
  // Only row 1 was written, so row 0 must still read as 0; a long write that spilled over the row
  // start would show up here.
  ASSERT_TRUE(im.ReadHLine(grey.data(), W - 1, 0, 0));
  EXPECT_EQ(grey[0], 0);
}

}  // namespace
