// TIFF codec: the written layout checked byte by byte and by tiffdump / tiffinfo, pixels of
// every writable model as libtiff decodes them, files made by tiffcp (big-endian, many strips,
// 16-bit) read back and compared with tiffcmp, and hostile files.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "TiffCodec.h"
#include "TiffFixture.h"
#include "TiffTestSupport.h"

using namespace tifftest;
using namespace tifffixture;

namespace {


// How a model stores its channels (order flag clear), and what a file of it holds.
struct ModelCase {
  // The low hex digit is the sample size in bytes in this table, so it agrees with channelBytes:
  // 0x32 is grey of 2 bytes, 0x71 has channels of 1 byte.
  uint8_t model;
  const char* stored;  // channel names in memory order: y, rgb, rgba or argb
  uint32_t channelBytes;
  uint16_t photometric;
  // The model a read of the file reports. It differs from model for the two argb cases, because
  // the file keeps alpha after the colours: 0x61 comes back as 0x71 and 0x62 as 0x72.
  uint8_t readBack;
  friend void PrintTo(const ModelCase& m, std::ostream* os) { *os << "model " << int(m.model); }
};

// Tests below pick rows by position: 0 is 8-bit grey, 2 is 8-bit RGB and 3 is 16-bit RGB. New rows
// belong at the end, or those tests silently switch to another model and their byte sizes no
// longer fit.
const ModelCase kModels[] = {
    {0x31, "y", 1, 1, 0x31},    {0x32, "y", 2, 1, 0x32},    {0x51, "rgb", 1, 2, 0x51},
    {0x52, "rgb", 2, 2, 0x52},  {0x61, "argb", 1, 2, 0x71}, {0x62, "argb", 2, 2, 0x72},
    {0x71, "rgba", 1, 2, 0x71}, {0x72, "rgba", 2, 2, 0x72},
};

// A value that depends on position and channel, so swapped channels or shifted rows show up as
// differences. For x = 1, y = 0, 'r' the base is 29 + 71 + 3 = 103. At 2 bytes this gives 103 *
// 257 + 5 = 26476 (0x676C), whose two bytes differ, so a wrong byte order shows as well.
uint32_t SampleValue(uint32_t x, uint32_t y, char channel, uint32_t bytes) {
  const uint32_t c = channel == 'r' ? 1 : channel == 'g' ? 2 : channel == 'b' ? 3 : channel == 'a' ? 4 : 0;
  const uint32_t base = x * 29 + y * 53 + c * 71 + 3;
  return bytes == 1 ? base & 0xFF : (base * 257 + c * 5) & 0xFFFF;
}

// Writes the low byte first on any machine; a size other than 2 gives a single byte.
void PutSample(std::vector<uint8_t>& out, uint32_t v, uint32_t bytes) {
  out.push_back(uint8_t(v));
  if (bytes == 2) out.push_back(uint8_t(v >> 8));
}

// Stored bytes of a w x h image of the case, with or without the order flag.
std::vector<uint8_t> StoredPixels(const ModelCase& m, uint32_t w, uint32_t h, bool bgr) {
  std::string order = m.stored;
  // The order flag reverses the whole pixel, alpha included: argb is stored as b, g, r, a and rgba
  // as a, b, g, r. Grey has one channel and stays the same. Values are computed from the channel
  // letter, so they move with their channel.
  if (bgr) order.assign(order.rbegin(), order.rend());
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (char c : order) PutSample(out, SampleValue(x, y, c, m.channelBytes), m.channelBytes);
  return out;
}

// What the file must hold: r, g, b, then alpha, each sample little-endian.
std::vector<uint8_t> FilePixels(const ModelCase& m, uint32_t w, uint32_t h) {
  std::string order = m.stored;
  // Alpha moves behind the colours. The order flag has no part here, since the file must come out
  // the same with and without it.
  if (order == "argb") order = "rgba";
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (char c : order) PutSample(out, SampleValue(x, y, c, m.channelBytes), m.channelBytes);
  return out;
}

void MakeImage(FileImage& im, const ModelCase& m, uint32_t w, uint32_t h, bool bgr) {
  // A failed ASSERT leaves this helper but not the calling test, which then goes on with an image
  // that has no pixels from here.
  ASSERT_EQ(im.Create(w, h, m.model), 0u);
  im.m_OrderBGR = bgr;
  im.SetBytes(StoredPixels(m, w, h, bgr));
}

bool WriteFile(FileImage& im, const std::string& path) {
  return WithFile(path, "wb", [&](FILE* f) { return im.WriteTIFF(f); });
}

// Our file of a w x h image of the case (order flag clear), in the folder.
std::string OurFile(const TempDir& dir, const std::string& name, const ModelCase& m, uint32_t w, uint32_t h) {
  FileImage im;
  MakeImage(im, m, w, h, false);
  const std::string path = dir.File(name);
  // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
  // write the path is still returned and the caller's own read fails next.
  EXPECT_TRUE(WriteFile(im, path));
  return path;
}

bool ReadFile(FileImage& im, const std::string& path) {
  return WithFile(path, "rb", [&](FILE* f) { return im.ReadTIFF(f); });
}

// The bytes that `tiffinfo -d` prints for the strips (libtiff's decoding, machine order).
std::vector<uint8_t> TiffInfoData(const std::string& out) {
  // Works as a small state machine: a line beginning with "Strip " switches collecting on,
  // indented lines after it are read as hex bytes, and a blank line switches collecting off until
  // the next strip.
  std::vector<uint8_t> bytes;
  std::istringstream in(out);
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (line.rfind("Strip ", 0) == 0) { data = true; continue; }
    // A line that is neither blank nor indented is passed over without changing the state.
    // Indented lines before the first strip, such as the tag listing, are dropped here, or their
    // words would reach stoul and throw.
    if (!data || line.empty() || line[0] != ' ') { data = data && !line.empty(); continue; }
    std::istringstream words(line);
    std::string hex;
    while (words >> hex) bytes.push_back(uint8_t(std::stoul(hex, nullptr, 16)));
  }
  return bytes;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text with each run of blanks made one blank.
std::string Squeezed(const std::string& text) {
  // A blank is dropped when the last character kept is a blank too, so the first of a run
  // survives. Tabs and line ends pass unchanged, which lets the tests search for tool output
  // without counting its alignment spaces.
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}


}  // namespace

TEST(TiffWrite, GreyThreeByTwoHasTheDocumentedLayout) {
  TempDir dir;
  FileImage im;
  ASSERT_EQ(im.Create(3, 2, 0x31), 0u);
  im.SetBytes({1, 2, 3, 4, 5, 6});
  const std::string path = dir.File("grey.tif");
  ASSERT_TRUE(WriteFile(im, path));
  // A finished operation leaves the progress at 1000 and the busy counter back at zero. The
  // failure tests check the counter as well, since an early return must release it too.
  EXPECT_EQ(im.m_Progress.load(), 1000u);
  EXPECT_EQ(im.m_Busy.load(), 0u);

  // The offsets follow from the sizes: 8 bytes of header, 2 for the entry count, 13 entries of 12
  // bytes and 4 for the next-directory link make 170 (0xAA), where the first resolution lies. Two
  // rationals of 8 bytes lead to 186 (0xBA), the start of the pixels. Each resolution is 150000 /
  // 1000 = 150.
  const std::vector<uint8_t> expected = {
      0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x0D, 0x00,
      0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
      0x01, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x02, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
      0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xBA, 0x00, 0x00, 0x00,
      0x15, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x16, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x17, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
      0x1A, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0x00, 0x00, 0x00,
      0x1B, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0xB2, 0x00, 0x00, 0x00,
      0x1C, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x28, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0xF0, 0x49, 0x02, 0x00, 0xE8, 0x03, 0x00, 0x00,
      0xF0, 0x49, 0x02, 0x00, 0xE8, 0x03, 0x00, 0x00,
      1, 2, 3, 4, 5, 6};
  // Checks the table itself, 186 + 6 bytes, so that a slip in editing it is told apart from a
  // fault of the writer.
  ASSERT_EQ(expected.size(), 192u);
  EXPECT_EQ(ReadBytes(path), expected);

  // The byte comparison stands ahead of the external tools, so it is made even where they are not
  // installed.
  REQUIRE_TOOL(kTiffDump, "tiffdump");
  std::string dump;
  ASSERT_EQ(RunTool({kTiffDump, path}, &dump), 0);
  for (const char* line : {"Magic: 0x4949 <little-endian> Version: 0x2a",
                           "Directory 0: offset 8 (0x8) next 0 (0)",
                           "ImageWidth (256) LONG (4) 1<3>\n",
                           "ImageLength (257) LONG (4) 1<2>\n",
                           "BitsPerSample (258) SHORT (3) 1<8>\n",
                           "Compression (259) SHORT (3) 1<1>\n",
                           "Photometric (262) SHORT (3) 1<1>\n",
                           "StripOffsets (273) LONG (4) 1<186>\n",
                           "SamplesPerPixel (277) SHORT (3) 1<1>\n",
                           "RowsPerStrip (278) SHORT (3) 1<2>\n",
                           "StripByteCounts (279) LONG (4) 1<6>\n",
                           "XResolution (282) RATIONAL (5) 1<150>\n",
                           "YResolution (283) RATIONAL (5) 1<150>\n",
                           "PlanarConfig (284) SHORT (3) 1<1>\n",
                           "ResolutionUnit (296) SHORT (3) 1<2>\n"})
    EXPECT_TRUE(Contains(dump, line)) << line << " missing in:\n" << dump;

  REQUIRE_TOOL(kTiffInfo, "tiffinfo");
  std::string info, err;
  ASSERT_EQ(RunTool({kTiffInfo, "-D", "-s", "-d", path}, &info, &err), 0) << err;
  // libtiff reports doubtful tags on the error stream while still returning success, so the exit
  // code alone would let a warning pass.
  EXPECT_TRUE(err.empty()) << err;
  for (const char* line : {"Image Width: 3 Image Length: 2", "Resolution: 150, 150 pixels/inch",
                           "Bits/Sample: 8", "Compression Scheme: None",
                           "Photometric Interpretation: min-is-black", "Samples/Pixel: 1",
                           "Rows/Strip: 2", "Planar Configuration: single image plane",
                           "0: [ 186, 6]"})
    EXPECT_TRUE(Contains(Squeezed(info), line)) << line << " missing in:\n" << info;
  EXPECT_EQ(TiffInfoData(info), std::vector<uint8_t>({1, 2, 3, 4, 5, 6}));
}

// The parameters are a row of the model table and the order flag, 8 x 2 = 16 tests.
class TiffModels : public ::testing::TestWithParam<std::tuple<ModelCase, bool>> {};

// Follows one image through the writer, the raw file bytes, our reader and libtiff's decoder. The
// three views are compared with the same expected bytes, so an error that writer and reader share
// cannot cancel out.
TEST_P(TiffModels, WritesChannelsInFileOrderAndReadsThemBack) {
  const ModelCase m = std::get<0>(GetParam());
  const bool bgr = std::get<1>(GetParam());
  const uint32_t w = 5, h = 3;
  TempDir dir;
  FileImage im;
  MakeImage(im, m, w, h, bgr);
  // Taken before the write, because channels must be rearranged in a separate buffer and not in
  // the image.
  const std::vector<uint8_t> before = im.Bytes();
  const std::string path = dir.File("m.tif");
  ASSERT_TRUE(WriteFile(im, path));
  EXPECT_EQ(im.Bytes(), before) << "the image itself stays as it was";

  const std::vector<uint8_t> file = ReadBytes(path);
  const std::vector<uint8_t> expected = FilePixels(m, w, h);
  // The pixels begin at 186 for every model of the table, however many channels it has. For 16-bit
  // RGB the 5 x 3 image gives 186 + 5 * 3 * 6 = 276 bytes.
  ASSERT_EQ(file.size(), 186 + expected.size());
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 186, file.end()), expected);

  FileImage back;
  ASSERT_TRUE(ReadFile(back, path));
  EXPECT_EQ(back.GetColormodel(), m.readBack);
  EXPECT_EQ(back.GetWidth(), w);
  EXPECT_EQ(back.GetHeight(), h);
  // The image holds samples in machine order while the expected bytes are little-endian, so for 16
  // bits this comparison relies on a little-endian machine.
  EXPECT_EQ(back.Bytes(), expected);

  // libtiff's view of the same file.
  REQUIRE_TOOL(kTiffInfo, "tiffinfo");
  std::string info;
  ASSERT_EQ(RunTool({kTiffInfo, "-d", path}, &info), 0);
  // The channel names have one letter per channel, so their length is the sample count: "y" gives
  // 1 and "argb" gives 4.
  const uint32_t samples = uint32_t(std::strlen(m.stored));
  EXPECT_TRUE(Contains(info, "Bits/Sample: " + std::to_string(8 * m.channelBytes))) << info;
  EXPECT_TRUE(Contains(info, "Samples/Pixel: " + std::to_string(samples))) << info;
  EXPECT_TRUE(Contains(info, m.photometric == 1 ? "min-is-black" : "RGB color")) << info;
  EXPECT_EQ(TiffInfoData(info), expected);
}

// Googletest needs unique test names made of letters, digits and underscores. Model 0x61 with the
// order flag set becomes model61_bgr.
INSTANTIATE_TEST_SUITE_P(AllWritable, TiffModels,
                         ::testing::Combine(::testing::ValuesIn(kModels), ::testing::Bool()),
                         [](const auto& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "model%02X%s", std::get<0>(info.param).model,
                                         std::get<1>(info.param) ? "_bgr" : "");
                           return std::string(name);
                         });

TEST(TiffWrite, RefusesWhatTiffCannotHold) {
  TempDir dir;
  // Models outside the table write nothing.
  for (uint8_t model : {uint8_t(0x68), uint8_t(0x38), uint8_t(0x10), uint8_t(0x34), uint8_t(0x81)}) {
    FileImage im;
    // The image class accepts these models, so the refusal tested here comes from the TIFF writer
    // and not from Create.
    ASSERT_EQ(im.Create(4, 4, model), 0u);
    const std::string path = dir.File("refused.tif");
    EXPECT_FALSE(WriteFile(im, path)) << int(model);
    EXPECT_TRUE(ReadBytes(path).empty());
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
  // An empty image, and an image of 4 GiB or more (32-bit offsets), write nothing.
  FileImage empty;
  EXPECT_FALSE(WriteFile(empty, dir.File("empty.tif")));
  // Uses the header writer directly, so that no pixels need to be allotted. 70000 x 70000 at one
  // byte is 4,900,000,000 bytes, more than the 4,294,967,296 that a 32-bit offset can span.
  CTiff huge;
  huge.m_Width = 70000;
  huge.m_Height = 70000;
  huge.m_BitsPerPixel = 8;
  const std::string path = dir.File("huge.tif");
  EXPECT_FALSE(WithFile(path, "wb", [&](FILE* f) { return huge.WriteHeader(f, true); }));
  EXPECT_TRUE(ReadBytes(path).empty());
  // The abort flag stops a write before it starts.
  FileImage aborted;
  aborted.Create(2, 2, 0x31);
  aborted.m_Abort = true;
  EXPECT_FALSE(WriteFile(aborted, dir.File("aborted.tif")));
  EXPECT_EQ(aborted.m_Busy.load(), 0u);
}

TEST(TiffWrite, FullDiskReportsFailure) {
  // This device opens normally and fails when data reaches it. With stdio buffering the error may
  // appear only at a flush, and the writer must still report it.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full missing";
  FileImage im;
  im.Create(64, 64, 0x51);
  EXPECT_FALSE(WriteFile(im, "/dev/full"));
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(TiffWrite, RowsWiderThanAnyBufferAreWritten) {
  // A row is never allotted whole: a row that the allocator could not give (here 12 MiB)
  // goes out through a bounded buffer, and nothing can throw out of the writer.
  TempDir dir;
  FileImage im;
  // 4,194,304 pixels of 3 bytes make a single row of 12,582,912 bytes, far above the 1 MiB limit
  // checked at the end.
  const uint32_t width = 4u << 20;
  ASSERT_EQ(im.Create(width, 1, 0x51), 0u);
  std::vector<uint8_t> pixels(size_t(width) * 3);
  // i * 7 alone repeats after 256 bytes, so a chunk written twice or out of place could look
  // right. The second term shifts the pattern by one every 4099 bytes and breaks that period.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / 4099);
  im.SetBytes(pixels);
  im.m_OrderBGR = true;  // every pixel is rearranged on the way out
  const std::string path = dir.File("wide.tif");
  bool written = false;
  const size_t largest = filetest::LargestAllocation([&] { written = WriteFile(im, path); });
  ASSERT_TRUE(written);
  const std::vector<uint8_t> file = ReadBytes(path);
  ASSERT_EQ(file.size(), 186 + pixels.size());
  // Stored order is b, g, r and the file holds r, g, b, so the first and third byte of each pixel
  // change places.
  for (size_t i = 0; i < pixels.size(); i += 3)
    ASSERT_TRUE(file[186 + i] == pixels[i + 2] && file[186 + i + 2] == pixels[i]) << i;
  // A largest allocation of 0 means that nothing was measured. The skip comes after the pixel
  // checks, so those count in any build and just the memory limit is left out.
  if (largest == 0) GTEST_SKIP() << "allocations are seen only under the sanitizers";
  EXPECT_LT(largest, size_t(1) << 20);
}

TEST(TiffWrite, TallImagesGetALongRowsPerStrip) {
  TempDir dir;
  FileImage im;
  // More than 65535 rows do not fit a SHORT: cut to 16 bits, 70000 would become 4464. The writer
  // has to change RowsPerStrip to LONG here, while the 3 x 2 image above has it as SHORT.
  const uint32_t h = 70000;
  ASSERT_EQ(im.Create(1, h, 0x31), 0u);
  std::vector<uint8_t> px(h);
  for (uint32_t y = 0; y < h; ++y) px[y] = uint8_t(y * 7);
  im.SetBytes(px);
  const std::string path = dir.File("tall.tif");
  ASSERT_TRUE(WriteFile(im, path));
  FileImage back;
  ASSERT_TRUE(ReadFile(back, path));
  EXPECT_EQ(back.Bytes(), px);

  REQUIRE_TOOL(kTiffDump, "tiffdump");
  std::string dump;
  ASSERT_EQ(RunTool({kTiffDump, path}, &dump), 0);
  EXPECT_TRUE(Contains(dump, "RowsPerStrip (278) LONG (4) 1<70000>")) << dump;
  EXPECT_TRUE(Contains(dump, "StripByteCounts (279) LONG (4) 1<70000>")) << dump;
  REQUIRE_TOOL(kTiffInfo, "tiffinfo");
  std::string info, err;
  EXPECT_EQ(RunTool({kTiffInfo, "-D", path}, &info, &err), 0);
  EXPECT_TRUE(Contains(info, "Rows/Strip: 70000")) << info;
  EXPECT_TRUE(err.empty()) << err;
}

TEST(TiffWrite, BigEndianHeaderIsReadByLibtiff) {
  REQUIRE_TOOL(kTiffInfo, "tiffinfo");
  TempDir dir;
  CTiff t;
  t.m_Width = 2;
  t.m_Height = 2;
  t.m_BitsPerPixel = 48;
  const std::string path = dir.File("be.tif");
  const uint16_t px[12] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C,
                           0x0D0E, 0x0F10, 0x1112, 0x1314, 0x1516, 0x1718};
  uint8_t be[24];
  // The samples are put high byte first by hand, because WriteData is handed the bytes in the
  // file's order and the header announces big-endian.
  for (int i = 0; i < 12; ++i) { be[2 * i] = uint8_t(px[i] >> 8); be[2 * i + 1] = uint8_t(px[i]); }
  ASSERT_TRUE(WithFile(path, "wb", [&](FILE* f) { return t.WriteHeader(f, false) && t.WriteData(f, be, 0, 24); }));
  std::string info;
  ASSERT_EQ(RunTool({kTiffInfo, "-d", path}, &info), 0);
  // The same samples as they lie in memory, which is the machine order that both tiffinfo and our
  // reader must arrive at.
  std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(px), reinterpret_cast<const uint8_t*>(px) + 24);
  EXPECT_EQ(TiffInfoData(info), expected);
  // And ours reads the 16-bit samples into the machine's order.
  FileImage back;
  ASSERT_TRUE(ReadFile(back, path));
  EXPECT_EQ(back.GetColormodel(), 0x52);
  EXPECT_EQ(back.Bytes(), expected);
}

// Files made by tiffcp from one of ours: both byte orders, one strip per row, strips of
// several rows, 16-bit samples. Each must read to the same pixels, and writing what we read
// gives a file that tiffcmp finds equal to tiffcp's.
struct CpCase {
  const char* name;
  uint8_t model;
  uint32_t w, h;
  // Extra tiffcp arguments: -B and -L choose big-endian or little-endian output, -r the rows per
  // strip.
  std::vector<std::string> options;
  friend void PrintTo(const CpCase& c, std::ostream* os) { *os << c.name; }
};

class TiffFromTiffcp : public ::testing::TestWithParam<CpCase> {};

// Our file goes through tiffcp to get another layout, is read back, written again and passed
// through tiffcp a second time. The first half tests the reader on foreign layouts, the second
// shows that nothing is lost on the way back.
TEST_P(TiffFromTiffcp, ReadsToTheSamePixels) {
  REQUIRE_TOOL(kTiffCp, "tiffcp");
  REQUIRE_TOOL(kTiffCmp, "tiffcmp");
  REQUIRE_TOOL(kTiffDump, "tiffdump");
  const CpCase& c = GetParam();
  const ModelCase* m = nullptr;
  // Finds the row that describes the model, as it supplies both the channel order and the model
  // expected after reading. The ASSERT below guards the pointer against a case whose model is not
  // in the table.
  for (const ModelCase& k : kModels)
    if (k.model == c.model) m = &k;
  ASSERT_NE(m, nullptr);
  TempDir dir;
  FileImage im;
  MakeImage(im, *m, c.w, c.h, false);
  const std::string ours = dir.File("ours.tif"), theirs = dir.File("theirs.tif"), again = dir.File("again.tif"),
                    againCp = dir.File("again_cp.tif");
  ASSERT_TRUE(WriteFile(im, ours));
  // Compression is named explicitly so that the copies stay uncompressed. The options of the case
  // follow, and the two paths must come last, as the second run cuts them off again.
  std::vector<std::string> argv = {kTiffCp, "-c", "none"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(ours);
  argv.push_back(theirs);
  std::string err;
  ASSERT_EQ(RunTool(argv, nullptr, &err), 0) << err;

  FileImage back;
  ASSERT_TRUE(ReadFile(back, theirs));
  EXPECT_EQ(back.GetColormodel(), m->readBack);
  EXPECT_EQ(back.GetWidth(), c.w);
  EXPECT_EQ(back.GetHeight(), c.h);
  EXPECT_EQ(back.Bytes(), FilePixels(*m, c.w, c.h));
  EXPECT_EQ(back.m_Progress.load(), 1000u);

  // The header reader finds the strips where tiffdump shows them.
  CTiff t;
  ASSERT_TRUE(WithFile(theirs, "rb", [&](FILE* f) { return t.ReadHeader(f); }));
  std::string dump;
  ASSERT_EQ(RunTool({kTiffDump, theirs}, &dump), 0);
  std::string offsets = "StripOffsets (273) LONG (4) " + std::to_string(t.m_StripCount) + "<";
  for (uint32_t i = 0; i < t.m_StripCount; ++i) offsets += (i ? " " : "") + std::to_string(t.m_StripOffsets[i]);
  // tiffdump shortens long lists, so the complete list can be searched for only when there are few
  // strips. 200 rows in strips of 3 give 67 strips and are left out.
  if (t.m_StripCount <= 16) {
    EXPECT_TRUE(Contains(dump, offsets + ">")) << offsets << "\n" << dump;
  }

  // tiffcmp compares pixels only of files with the same tags: what we wrote of what we read
  // goes through tiffcp with the same options, and must equal tiffcp's first file.
  ASSERT_TRUE(WriteFile(back, again));
  // Drops the two paths and keeps the program and its options, so that both copies are made in the
  // same way.
  std::vector<std::string> argv2(argv.begin(), argv.end() - 2);
  argv2.push_back(again);
  argv2.push_back(againCp);
  ASSERT_EQ(RunTool(argv2, nullptr, &err), 0) << err;
  std::string out;
  EXPECT_EQ(RunTool({kTiffCmp, theirs, againCp}, &out, &err), 0) << out << err;
  EXPECT_EQ(out, "");
}

// The strip heights cover even and uneven divisions: 200 rows by 20 give ten equal strips, 4 rows
// by 3 leave a last strip of one row, and 200 by 3 leave one of two rows.
INSTANTIATE_TEST_SUITE_P(
    Variants, TiffFromTiffcp,
    ::testing::Values(CpCase{"grey8_big_endian", 0x31, 7, 5, {"-B"}},
                      CpCase{"grey8_strip_per_row", 0x31, 7, 5, {"-L", "-r", "1"}},
                      CpCase{"grey16_big_endian_strips", 0x32, 9, 6, {"-B", "-r", "2"}},
                      CpCase{"rgb16_big_endian", 0x52, 5, 7, {"-B"}},
                      CpCase{"rgb16_big_endian_strip_per_row", 0x52, 5, 7, {"-B", "-r", "1"}},
                      CpCase{"rgba16_little_endian_strips", 0x72, 6, 4, {"-L", "-r", "3"}},
                      CpCase{"rgb8_ten_strips", 0x51, 100, 200, {"-L", "-r", "20"}},
                      CpCase{"rgb8_big_endian_many_strips", 0x51, 100, 200, {"-B", "-r", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TiffRead, DirectoryVariantsOfTheTable) {
  // 2 samples of 8 bits (grey and alpha) read as RGBA8 with the grey in all three colours
  // (they used to read as 16-bit grey); BitsPerSample 8, 8, 8 at an offset with 3 samples as
  // RGB8; SHORT strip arrays (as libtiff writes them); byte counts made up from RowsPerStrip
  // when a file has none.
  std::vector<uint8_t> px(4 * 3 * 3);
  // 36 bytes that serve two shapes: 4 x 3 pixels of three samples and 6 x 3 pixels of two samples.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 5 + 1);
  struct Case { const char* name; std::vector<uint8_t> file; uint8_t model; uint32_t w, h; std::vector<uint8_t> pixels; };
  std::vector<Case> cases;
  std::vector<uint8_t> greyAlpha;
  // Each pair of grey and alpha becomes four bytes. The first pair, 1 and 6, is expected as 1, 1,
  // 1, 6.
  for (size_t i = 0; i + 1 < px.size(); i += 2) greyAlpha.insert(greyAlpha.end(), {px[i], px[i], px[i], px[i + 1]});
  cases.push_back({"two samples", SimpleTiff(6, 3, 2, 8, px, 3), 0x71, 6, 3, greyAlpha});
  // One row per strip gives three strips. The pixels member stays empty, which the loop below
  // takes to mean that the samples come back just as they are in px.
  cases.push_back({"rgb8 per-sample bits", SimpleTiff(4, 3, 3, 8, px, 1), 0x51, 4, 3});
  {
    Builder b;  // three strips of one row at 8, 20 and 32
    for (int i = 0; i < 3; ++i) b.AddBlob({px.begin() + 12 * i, px.begin() + 12 * (i + 1)});
    // The offsets are written out by hand from the layout of the builder: blobs start at 8 and
    // have 12 bytes each, hence 8, 20 and 32. Three SHORT values take 6 bytes, so these arrays lie
    // outside their entries.
    b.AddIfd({Long(256, {4}), Long(257, {3}), Short(258, {8, 8, 8}), Short(259, {1}),
              Short(273, {8, 20, 32}), Short(277, {3}), Short(278, {1}), Short(279, {12, 12, 12}),
              Short(284, {1})});
    cases.push_back({"short strip arrays", b.Build(), 0x51, 4, 3});
  }
  {
    Builder b;
    b.AddBlob({px.begin(), px.begin() + 12});
    b.AddBlob({px.begin() + 12, px.begin() + 24});
    b.AddBlob({px.begin() + 24, px.begin() + 36});
    // Without tag 279 the size of a strip has to be derived: 1 row of 4 pixels with 3 samples of 8
    // bits is 12 bytes.
    b.AddIfd({Long(256, {4}), Long(257, {3}), Short(258, {8, 8, 8}), Short(259, {1}),
              Long(273, {8, 20, 32}), Short(277, {3}), Short(278, {1}), Short(284, {1})});
    cases.push_back({"no byte counts", b.Build(), 0x51, 4, 3});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("v.tif");
    WriteBytes(path, c.file);
    FileImage im;
    ASSERT_TRUE(ReadFile(im, path));
    EXPECT_EQ(im.GetColormodel(), c.model);
    EXPECT_EQ(im.GetWidth(), c.w);
    EXPECT_EQ(im.GetHeight(), c.h);
    EXPECT_EQ(im.Bytes(), c.pixels.empty() ? std::vector<uint8_t>(px.begin(), px.begin() + long(im.Bytes().size()))
                                           : c.pixels);
    FileImage pre;
    ASSERT_TRUE(WithFile(path, "rb", [&](FILE* f) { return pre.PreReadTIFF(f); }));
    EXPECT_EQ(pre.GetColormodel(), c.model);
    EXPECT_EQ(pre.m_Pixels.m_Size, 0);
  }
}

// Files that every reading operation must refuse without pixels and without reading
// outside what the file holds.
TEST(TiffRead, RefusesHostileAndUnsupportedFiles) {
  const std::vector<uint8_t> px(64, 7);
  // Builds a sound 4 x 4 grey file and then applies the wanted damage: tags in drop are removed,
  // and entries in extra replace those of the same tag or are added. The image needs 16 of the 64
  // blob bytes.
  auto base = [&](std::vector<Entry> extra, std::vector<uint16_t> drop = {}) {
    Builder b;
    b.AddBlob(px);
    std::vector<Entry> d = {Long(256, {4}), Long(257, {4}), Short(258, {8}), Short(259, {1}),
                            BlobRef(273, 0), Short(277, {1}), Long(279, {16}), Short(284, {1})};
    for (uint16_t t : drop) d.erase(std::remove_if(d.begin(), d.end(), [&](const Entry& e) { return e.tag == t; }), d.end());
    for (const Entry& e : extra) {
      bool replaced = false;
      for (Entry& x : d) if (x.tag == e.tag) { x = e; replaced = true; }
      if (!replaced) d.push_back(e);
    }
    // TIFF wants its entries in ascending order of tag. Sorting keeps that rule, so a refusal is
    // due to the damage of the case and not to the order.
    std::sort(d.begin(), d.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    b.AddIfd(d);
    return b.Build();
  };
  struct Case { const char* name; std::vector<uint8_t> file; };
  // Several numbers sit at arithmetic limits. Offset 0x7FFFFFF0 plus 16 bytes passes the largest
  // signed 32-bit value, and the huge size at 8 bytes per pixel exceeds 64 bits. In "one strip
  // many times" the 64 strips of 64 bytes add up to exactly the 4096 bytes of the image, so just a
  // comparison with the file's real size reveals it.
  std::vector<Case> cases = {
      {"twelve bits", base({Short(258, {12})})},
      {"no bits per sample", base({}, {258})},
      {"no samples per pixel", base({}, {277})},
      {"three samples of sixteen bits and more", base({Short(277, {5}), Short(258, {16, 16, 16, 16, 16})})},
      {"no strips", base({}, {273, 279})},
      {"byte counts without offsets", base({}, {273})},
      {"zero width", base({Long(256, {0})})},
      {"zero height", base({Long(257, {0})})},
      {"strips short of the image", base({Long(279, {15})})},
      {"strip beyond the end", base({Long(279, {0xFFFFFF00})})},
      {"strip offset beyond the end", base({Long(273, {0x7FFFFFF0})})},
      {"strip arrays of different lengths", base({Long(273, {8, 12}), Long(279, {8, 8, 8})})},
      {"byte strip array", [&] { Entry e; e.tag = 273; e.type = 1; e.nums = {8, 9, 10, 11, 12}; return base({e}); }()},
      {"huge size", base({Long(256, {0xFFFFFFFF}), Long(257, {0xFFFFFFFF}), Short(258, {16, 16, 16, 16}), Short(277, {4})})},
      {"count beyond the file", [&] { Entry e = Long(273, {8}); e.count = 0x40000000; e.field = 8; return base({e}); }()},
      {"value offset beyond the file", [&] { Entry e = Long(279, {16, 16}); e.field = 0x7FFFFFF0; return base({Long(273, {8, 8}), e}); }()},
      {"one strip many times", [&] {
         // Strips that all point at the same bytes claim more than the file holds.
         return base({Long(256, {64}), Long(257, {64}), Long(273, std::vector<uint32_t>(64, 8)),
                       Long(279, std::vector<uint32_t>(64, 64))}); }()},
  };
  {
    Builder b;  // directory offset beyond the file
    b.AddBlob(px);
    b.AddIfd({Long(256, {4})});
    b.firstIfd = 0x10000000;
    cases.push_back({"directory beyond the file", b.Build()});
  }
  {
    std::vector<uint8_t> f = base({});
    f[2] = 43;  // not 42
    cases.push_back({"wrong magic", f});
    std::vector<uint8_t> g = base({});
    g[0] = 'X';
    cases.push_back({"wrong byte order mark", g});
    std::vector<uint8_t> h = base({});
    // The low two bytes of the directory offset are enough, since the blob of 64 bytes after the
    // 8-byte header puts the directory at 72.
    const uint32_t ifd = h[4] | h[5] << 8;
    h[ifd] = 0xFF;  // 65535 entries in a file that has a few, and no end marker after them
    h[ifd + 1] = 0xFF;
    h.erase(h.end() - 4, h.end());
    cases.push_back({"entry count beyond the file", h});
  }
  {
    // Its directory is well formed and differs in the magic number, so the TIFF functions must
    // turn it away by that and not by a parsing failure.
    std::vector<uint16_t> s(40 * 30, 100);
    cases.push_back({"orf raw file", BuildOrf(s, 40, 30)});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("bad.tif");
    WriteBytes(path, c.file);
    FileImage im;
    EXPECT_FALSE(ReadFile(im, path));
    EXPECT_EQ(im.m_Pixels.m_Size, 0);
    EXPECT_EQ(im.GetColormodel(), 0);
    // The same object is used again on purpose: a refused read must leave it in a state where the
    // header-only and rectangle reads fail just as cleanly.
    EXPECT_FALSE(WithFile(path, "rb", [&](FILE* f) { return im.PreReadTIFF(f); }));
    EXPECT_FALSE(WithFile(path, "rb", [&](FILE* f) { return im.ReadRectTIFF(f, 0, 0, 2, 2); }));
    EXPECT_EQ(im.m_Pixels.m_Size, 0);
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }

  // Kinds our codec leaves to libtiff (these used to be refused): separate planes of a single
  // sample, and BitsPerSample given twice for one sample, read as the grey they hold; a strip
  // that claims LZW but holds no LZW data pre-reads (its header is sound) and does not read.
  struct Other { const char* name; std::vector<uint8_t> file; bool reads; };
  for (const Other& c : {Other{"planar", base({Short(284, {2})}), true},
                         Other{"mixed bits", base({Short(258, {8, 16})}), true},
                         Other{"lzw", base({Short(259, {5})}), false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("other.tif");
    WriteBytes(path, c.file);
    CTiff ours;
    EXPECT_FALSE(WithFile(path, "rb", [&](FILE* f) { return ours.ReadHeader(f); }));
    // ReadHeader returns false for these files as for broken ones; this flag is what tells a sound
    // file of another kind from a damaged one.
    EXPECT_TRUE(ours.m_OtherKind);
    FileImage im;
    EXPECT_EQ(ReadFile(im, path), c.reads);
    EXPECT_EQ(im.GetColormodel(), c.reads ? 0x31 : 0);
    EXPECT_EQ(im.Bytes(), c.reads ? std::vector<uint8_t>(16, 7) : std::vector<uint8_t>());
    // Runs on the object whose full read may just have failed. For the LZW case the model was 0
    // after that read, and the header alone must set it to 0x31.
    EXPECT_TRUE(WithFile(path, "rb", [&](FILE* f) { return im.PreReadTIFF(f); }));
    EXPECT_EQ(im.GetColormodel(), 0x31);
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

TEST(TiffRead, TruncatedFilesFailWithoutPixels) {
  TempDir dir;
  const std::string full = OurFile(dir, "full.tif", kModels[3], 9, 7);
  const std::vector<uint8_t> bytes = ReadBytes(full);
  const std::string cut = dir.File("cut.tif");
  // Tries every length from 0 to one byte short of the whole. The file has 186 + 9 * 7 * 6 = 564
  // bytes, so the cuts fall in the header, the directory, the resolutions and the pixels.
  for (size_t n = 0; n < bytes.size(); ++n) {
    WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)));
    FileImage back;
    ASSERT_FALSE(ReadFile(back, cut)) << n;
    ASSERT_EQ(back.m_Pixels.m_Size, 0) << n;
  }
}

TEST(TiffRead, ChunkBeyondTheFileReadsAsZero) {
  // The data reader cuts requests at the image's end and zero-fills what the file cannot
  // deliver, so no earlier chunk can show through.
  TempDir dir;
  const std::string path = OurFile(dir, "z.tif", kModels[0], 4, 4);
  CTiff t;
  ASSERT_TRUE(WithFile(path, "rb", [&](FILE* f) {
    if (!t.ReadHeader(f)) return false;
    std::vector<uint8_t> buf(32, 0xEE);
    // The image has 16 bytes, so a request for 32 from position 10 is cut to 6 and still succeeds.
    EXPECT_TRUE(t.ReadData(f, buf.data(), 10, 32));  // cut to the 6 bytes left
    // The first byte behind the shortened request must keep its filler: the reader may not touch
    // the buffer beyond what it delivers.
    EXPECT_EQ(buf[6], 0xEE);
    t.m_StripByteCounts[0] = 1000;  // as if the file had shrunk under us
    // Strip size and height are both raised so that the request passes the limits taken from the
    // header and fails on the file itself, which has 16 bytes of pixels. The whole buffer must
    // then be zero, including the part that could have been read.
    t.m_Height = 100;
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_FALSE(t.ReadData(f, buf.data(), 0, 32));
    EXPECT_EQ(buf, std::vector<uint8_t>(32, 0));
    // With a width of 4 and the height now 100 the image ends at byte 400, so this request starts
    // exactly at the end.
    EXPECT_FALSE(t.ReadData(f, buf.data(), 400, 4));  // beyond the image
    return true;
  }));
}

TEST(TiffRead, RectanglesAreClampedToTheImage) {
  TempDir dir;
  const ModelCase& m = kModels[3];  // RGB16
  const std::string path = OurFile(dir, "r.tif", m, 9, 7);
  // Without tiffcp this stays the path of our own file, and the loop below reads that one twice
  // instead of skipping the test.
  std::string be = path;
  const std::string kTiffCp = filetest::Tool("tiffcp");
  if (!kTiffCp.empty()) {
    be = dir.File("rbe.tif");
    ASSERT_EQ(RunTool({kTiffCp, "-c", "none", "-B", "-r", "2", path, be}), 0);
  }
  const std::vector<uint8_t> all = FilePixels(m, 9, 7);
  // Cuts the expected part out of the full pixels, with 9 pixels of 6 bytes in a row. The
  // rectangle from (2, 1) starts at byte (9 + 2) * 6 = 66. Right and bottom edges are exclusive.
  auto sub = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    std::vector<uint8_t> out;
    for (uint32_t y = y0; y < y1; ++y)
      out.insert(out.end(), all.begin() + long((y * 9 + x0) * 6), all.begin() + long((y * 9 + x1) * 6));
    return out;
  };
  // ex1 and ey1 are the edges after clamping: a request from (6, 3) to (100, 100) ends at (9, 7)
  // and gives 3 x 4 pixels.
  struct Rect { uint32_t x0, y0, x1, y1, ex1, ey1; };
  for (const Rect r : {Rect{2, 1, 5, 4, 5, 4}, Rect{0, 0, 9, 7, 9, 7}, Rect{6, 3, 100, 100, 9, 7},
                       Rect{8, 6, 9, 7, 9, 7}}) {
    for (const std::string& file : {path, be}) {
      FileImage part;
      ASSERT_TRUE(WithFile(file, "rb", [&](FILE* f) { return part.ReadRectTIFF(f, r.x0, r.y0, r.x1, r.y1); }));
      EXPECT_EQ(part.GetWidth(), r.ex1 - r.x0);
      EXPECT_EQ(part.GetHeight(), r.ey1 - r.y0);
      EXPECT_EQ(part.Bytes(), sub(r.x0, r.y0, r.ex1, r.ey1));
      EXPECT_EQ(part.m_Progress.load(), 1000u);
    }
  }
  // Rectangles with nothing in them: no width, no height, a start on the right edge of the image,
  // and a right edge left of the start. They are refused and not clamped to something readable.
  for (const Rect r : {Rect{3, 1, 3, 4, 0, 0}, Rect{1, 5, 4, 5, 0, 0}, Rect{9, 0, 12, 3, 0, 0},
                       Rect{5, 2, 4, 4, 0, 0}}) {
    FileImage part;
    EXPECT_FALSE(WithFile(path, "rb", [&](FILE* f) { return part.ReadRectTIFF(f, r.x0, r.y0, r.x1, r.y1); }));
    EXPECT_EQ(part.m_Busy.load(), 0u);
    EXPECT_EQ(part.m_Pixels.m_Size, 0);
  }
}

TEST(TiffRead, AbortStopsBeforeAndDuringReading) {
  TempDir dir;
  const std::string path = OurFile(dir, "a.tif", kModels[2], 200, 100);
  FileImage a;
  a.m_Abort = true;
  EXPECT_FALSE(ReadFile(a, path));
  EXPECT_FALSE(WithFile(path, "rb", [&](FILE* f) { return a.ReadRectTIFF(f, 0, 0, 2, 2); }));
  EXPECT_EQ(a.m_Busy.load(), 0u);
  // Header-only reads do not look at the flag.
  EXPECT_TRUE(WithFile(path, "rb", [&](FILE* f) { return a.PreReadTIFF(f); }));
  EXPECT_EQ(a.GetWidth(), 200u);

  // Raised after some 100 KB of 360 KB: the read stops after that chunk, keeps what it has
  // and reports success.
  const std::vector<uint8_t> bytes = ReadBytes(OurFile(dir, "big.tif", kModels[2], 400, 300));
  // A stream that runs a callback once a given position is reached, which raises the abort flag at
  // a fixed point of the read without a second thread.
  filetest::CueFile cue(bytes);
  FileImage b;
  cue.cueAt = 100000;
  cue.cue = [&] { b.m_Abort = true; };
  FILE* f = cue.Open("rb");
  ASSERT_NE(f, nullptr);
  // An abort during the read counts as success, unlike one raised before it. A caller that needs
  // the complete picture therefore has to look at the flag or the progress and not at the result
  // alone.
  EXPECT_TRUE(b.ReadTIFF(f));
  EXPECT_LT(b.m_Progress.load(), 1000u);
  EXPECT_GT(b.m_Progress.load(), 0u);
  const std::vector<uint8_t> got = b.Bytes(), expected = FilePixels(kModels[2], 400, 300);
  // The first 64 KiB lie before the point of the abort and must be right; the next line shows that
  // the remainder was not read.
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 65536, expected.begin()));
  EXPECT_FALSE(std::equal(got.begin(), got.end(), expected.begin()));
  EXPECT_EQ(b.m_Busy.load(), 0u);
}

TEST(TiffWrite, AFailingStreamReportsFailure) {
  FileImage im;
  MakeImage(im, kModels[2], 200, 100, false);
  // The points fall at the first byte, inside the directory, at the first pixel byte and in the
  // middle of the 60000 bytes of pixels. One image serves for all four, so a failed write must not
  // spoil the next.
  for (size_t failAt : {size_t(0), size_t(100), size_t(186), size_t(30000)}) {
    filetest::CueFile cue;
    cue.failAt = failAt;
    FILE* f = cue.Open("wb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(im.WriteTIFF(f)) << failAt;
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
}

TEST(TiffRead, SwappedPixelBlocksReadAndWrite) {
  TempDir dir;
  FileImage im;
  // Set before the image is made, because the threshold has to be known when the pixel block is
  // allotted.
  im.m_SwapThreshold = 0;  // every block lives in a swap file
  MakeImage(im, kModels[2], 300, 120, false);
  ASSERT_TRUE(im.m_Pixels.IsSwapped());
  const std::string path = dir.File("s.tif");
  ASSERT_TRUE(WriteFile(im, path));
  FileImage back;
  // The 300 x 120 RGB pixels take 108000 bytes, well above this threshold, so the reader has to
  // fill a swapped block too.
  back.m_SwapThreshold = 1000;
  ASSERT_TRUE(ReadFile(back, path));
  EXPECT_TRUE(back.m_Pixels.IsSwapped());
  EXPECT_EQ(back.Bytes(), FilePixels(kModels[2], 300, 120));
}

TEST(TiffFrontEnd, WriteReadAndPreReadByPath) {
  TempDir dir;
  FileImage im;
  MakeImage(im, kModels[2], 11, 5, false);
  const std::string path = dir.File("front.tif");
  ASSERT_EQ(im.Write(path.c_str(), "tif"), 0u);
  RasterImage back;
  ASSERT_EQ(back.Read(path.c_str()), 0u);
  EXPECT_EQ(back.GetColormodel(), 0x51);
  EXPECT_EQ(back.GetWidth(), 11u);
  pixel_argb8 p = back.GetPixelARGB8(int32_t(3), int32_t(2));
  // The expected value is computed and not read from a table: for (3, 2) red is 87 + 106 + 71 + 3
  // = 267, which is 11 in 8 bits.
  EXPECT_EQ(p.r, SampleValue(3, 2, 'r', 1));
  EXPECT_EQ(p.g, SampleValue(3, 2, 'g', 1));
  EXPECT_EQ(p.b, SampleValue(3, 2, 'b', 1));
  RasterImage pre;
  ASSERT_EQ(pre.PreRead(path.c_str()), 0u);
  EXPECT_EQ(pre.GetWidth(), 11u);
  EXPECT_EQ(pre.GetHeight(), 5u);
  EXPECT_EQ(pre.GetColormodel(), 0x51);
  EXPECT_EQ(pre.m_Pixels.m_Size, 0);
  RasterImage rect;
  ASSERT_EQ(rect.Read(path.c_str(), 9, 3, 11, 5), 0u);
  EXPECT_EQ(rect.GetWidth(), 2u);
  // The rectangle starts at (9, 3), so its pixel (1, 1) is (10, 4) of the whole image, the last
  // one in the corner.
  EXPECT_EQ(rect.GetPixelARGB8(int32_t(1), int32_t(1)).g, SampleValue(10, 4, 'g', 1));
}
