#include "BlockStoreMT/MemBlockDesc.h"
#include "TestFaults/TestFaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every test runs with its own temporary folder as TMPDIR, so swap files land there and the
// test can see that none stays behind.
class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "blockstore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_Folder = pattern;
    const char* old = getenv("TMPDIR");
    m_OldTmp = old ? old : "";
    m_HadTmp = old != nullptr;
    setenv("TMPDIR", m_Folder.c_str(), 1);
  }
  void TearDown() override {
    if (m_HadTmp)
      setenv("TMPDIR", m_OldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(m_Folder);
  }
  size_t FilesInFolder() const {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(m_Folder)) {
      (void)entry;
      ++n;
    }
    return n;
  }
  std::filesystem::path m_Folder;
  std::string m_OldTmp;
  bool m_HadTmp = false;
};

std::vector<uint8_t> Bytes(const MemBlockDesc& block) {
  std::vector<uint8_t> out(static_cast<size_t>(block.m_Size));
  EXPECT_TRUE(block.Read(out.data(), 0, static_cast<uint32_t>(out.size())));
  return out;
}

// ---- stream form: table of every width, in memory and swapped ---------------------------

class StreamTest : public BlockTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BlockTest::SetUp();
    if (GetParam()) {
      ASSERT_TRUE(m_Block.Swap(0));
    }
  }
  MemBlockDesc m_Block;
};

TEST_P(StreamTest, EveryWidthRoundTripsLittleEndianAndPacked) {
  int dummy = 0;
  ASSERT_TRUE(m_Block.Add(uint8_t{0xA1}));
  ASSERT_TRUE(m_Block.Add(uint16_t{0xB2C3}));
  ASSERT_TRUE(m_Block.Add(int32_t{-2}));
  ASSERT_TRUE(m_Block.Add(uint32_t{0x01020304}));
  ASSERT_TRUE(m_Block.Add(uint64_t{0x1122334455667788ull}));
  ASSERT_TRUE(m_Block.Add(int64_t{-3}));
  ASSERT_TRUE(m_Block.Add(1.5f));
  ASSERT_TRUE(m_Block.Add(-0.1));
  ASSERT_TRUE(m_Block.Add(static_cast<long double>(2.25)));
  ASSERT_TRUE(m_Block.Add(static_cast<const void*>(&dummy)));
  EXPECT_EQ(m_Block.IsSwapped(), GetParam());
  EXPECT_EQ(m_Block.m_Size, 1 + 2 + 4 + 4 + 8 + 8 + 4 + 8 + 8 + 8);

  // The bytes as another program would read them: little-endian, no tags, no padding.
  std::vector<uint8_t> b = Bytes(m_Block);
  const std::vector<uint8_t> head = {0xA1, 0xC3, 0xB2, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03,
                                     0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + head.size()), head);
  double stored;
  std::memcpy(&stored, b.data() + 31, 8);
  EXPECT_EQ(stored, -0.1);
  std::memcpy(&stored, b.data() + 39, 8);
  EXPECT_EQ(stored, 2.25);  // long double as an 8-byte double

  int64_t pos = 0;
  EXPECT_EQ(m_Block.Read(pos, uint8_t{0}), 0xA1);
  EXPECT_EQ(m_Block.Read(pos, uint16_t{0}), 0xB2C3);
  EXPECT_EQ(m_Block.Read(pos, int32_t{0}), -2);
  EXPECT_EQ(m_Block.Read(pos, uint32_t{0}), 0x01020304u);
  EXPECT_EQ(m_Block.Read(pos, uint64_t{0}), 0x1122334455667788ull);
  EXPECT_EQ(m_Block.Read(pos, int64_t{0}), -3);
  EXPECT_EQ(m_Block.Read(pos, 0.0f), 1.5f);
  EXPECT_EQ(m_Block.Read(pos, 0.0), -0.1);
  EXPECT_EQ(m_Block.Read(pos, static_cast<long double>(0)), 2.25L);
  EXPECT_EQ(m_Block.Read(pos, static_cast<void*>(nullptr)), &dummy);
  EXPECT_EQ(pos, m_Block.m_Size);
}

TEST_P(StreamTest, DefaultAtTheEndLeavesPositionAlone) {
  // Three bytes: too few for every width above one byte.
  ASSERT_TRUE(m_Block.Add(uint8_t{1}));
  ASSERT_TRUE(m_Block.Add(uint16_t{2}));
  for (int64_t start : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{-1}, int64_t{1} << 40}) {
    SCOPED_TRACE(start);
    int64_t pos = start;
    EXPECT_EQ(m_Block.Read(pos, int32_t{-7}), -7);
    EXPECT_EQ(m_Block.Read(pos, uint32_t{0xFFFFFFFF}), 0xFFFFFFFFu);
    EXPECT_EQ(m_Block.Read(pos, uint64_t{9}), 9u);
    EXPECT_EQ(m_Block.Read(pos, int64_t{-9}), -9);
    EXPECT_EQ(m_Block.Read(pos, 2.5f), 2.5f);
    EXPECT_EQ(m_Block.Read(pos, 3.5), 3.5);
    EXPECT_EQ(m_Block.Read(pos, static_cast<long double>(4.5)), 4.5L);
    EXPECT_EQ(m_Block.Read(pos, reinterpret_cast<void*>(0x10)), reinterpret_cast<void*>(0x10));
    EXPECT_EQ(pos, start);
  }
  int64_t pos = 1;
  EXPECT_EQ(m_Block.Read(pos, uint16_t{0}), 2);
  EXPECT_EQ(m_Block.Read(pos, uint8_t{0x80}), 0x80);  // the byte default at the very end
  EXPECT_EQ(m_Block.Read(pos, uint16_t{0x1234}), 0x1234);
  EXPECT_EQ(pos, 3);
}

TEST_P(StreamTest, WideStringsAreCountedUtf16LE) {
  const wchar_t text[] = L"A\u00e9\U0001F600";  // one unit, one unit, a surrogate pair
  ASSERT_TRUE(m_Block.Add(text));
  ASSERT_TRUE(m_Block.Add(static_cast<const wchar_t*>(nullptr)));
  ASSERT_TRUE(m_Block.Add(uint8_t{0x5A}));
  const std::vector<uint8_t> expected = {4,    0,    0,    0,    0x41, 0x00, 0xE9, 0x00, 0x3D,
                                         0xD8, 0x00, 0xDE, 0,    0,    0,    0,    0x5A};
  EXPECT_EQ(Bytes(m_Block), expected);

  wchar_t buffer[16];
  int64_t pos = 0;
  ASSERT_TRUE(m_Block.Read(pos, buffer, 16));
  EXPECT_EQ(std::wstring(buffer), std::wstring(text));
  EXPECT_EQ(pos, 12);
  ASSERT_TRUE(m_Block.Read(pos, buffer, 16));
  EXPECT_EQ(std::wstring(buffer), L"");
  EXPECT_EQ(m_Block.Read(pos, uint8_t{0}), 0x5A);

  // A limit cuts the text but the position passes the whole string.
  pos = 0;
  ASSERT_TRUE(m_Block.Read(pos, buffer, 3));
  EXPECT_EQ(std::wstring(buffer), L"A\u00e9");
  EXPECT_EQ(pos, 12);
}

TEST_P(StreamTest, WideStringWithACountBeyondTheBlockFailsCleanly) {
  for (uint32_t count : {3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    m_Block.Delete();
    if (GetParam()) {
      ASSERT_TRUE(m_Block.Swap(0));
    }
    ASSERT_TRUE(m_Block.Add(count));
    ASSERT_TRUE(m_Block.Add(uint32_t{0x00420041}));  // two units only
    wchar_t buffer[8] = L"old";
    int64_t pos = 0;
    EXPECT_FALSE(m_Block.Read(pos, buffer, 8));
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(buffer[0], L'\0');
  }
}

TEST_P(StreamTest, SetGrowsWithZeroGapAndOverwrites) {
  int marker = 0;
  ASSERT_TRUE(m_Block.Set(uint32_t{0xDEADBEEF}, 8));
  EXPECT_EQ(m_Block.m_Size, 12);
  ASSERT_TRUE(m_Block.Set(2.0, 12));
  ASSERT_TRUE(m_Block.Set(int32_t{-1}, 0));
  ASSERT_TRUE(m_Block.Set(static_cast<const void*>(&marker), 20));
  const uint8_t run[3] = {7, 8, 9};
  ASSERT_TRUE(m_Block.Set(run, 3, 5));
  EXPECT_FALSE(m_Block.Set(uint32_t{1}, -1));
  EXPECT_EQ(m_Block.m_Size, 28);

  int64_t pos = 0;
  EXPECT_EQ(m_Block.Read(pos, int32_t{0}), -1);
  EXPECT_EQ(m_Block.Read(pos, uint8_t{1}), 0);  // gap byte
  EXPECT_EQ(m_Block.Read(pos, uint8_t{0}), 7);
  EXPECT_EQ(m_Block.Read(pos, uint16_t{0}), 0x0908);
  EXPECT_EQ(m_Block.Read(pos, uint32_t{0}), 0xDEADBEEFu);
  EXPECT_EQ(m_Block.Read(pos, 0.0), 2.0);
  EXPECT_EQ(m_Block.Read(pos, static_cast<void*>(nullptr)), &marker);
}

TEST_P(StreamTest, ReadWriteByOffsetStayInsideTheBlock) {
  ASSERT_TRUE(m_Block.Create(16, true));
  const uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  EXPECT_TRUE(m_Block.Write(in, 12, 4));
  EXPECT_TRUE(m_Block.Read(out, 12, 4));
  EXPECT_EQ(std::memcmp(in, out, 4), 0);
  EXPECT_FALSE(m_Block.Write(in, 13, 4));  // Write never grows
  EXPECT_FALSE(m_Block.Read(out, 13, 4));
  EXPECT_FALSE(m_Block.Read(out, -1, 1));
  EXPECT_FALSE(m_Block.Read(out, std::numeric_limits<int64_t>::max(), 1));
  EXPECT_TRUE(m_Block.Read(out, 16, 0));
  EXPECT_EQ(m_Block.m_Size, 16);
}

TEST_P(StreamTest, AddPartAndReadIntoBlock) {
  MemBlockDesc other;
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(other.Add(i));
  ASSERT_TRUE(m_Block.AddPart(other));
  ASSERT_TRUE(m_Block.AddPart(other, 8, 2));
  EXPECT_FALSE(m_Block.AddPart(other, 9, 2));
  ASSERT_TRUE(m_Block.AddPart(m_Block, 0, 3));  // a part of itself
  EXPECT_EQ(Bytes(m_Block), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 9, 0, 1, 2}));

  MemBlockDesc target;
  ASSERT_TRUE(target.Create(100, true));
  ASSERT_TRUE(m_Block.Read(target, 10, 4));
  EXPECT_EQ(Bytes(target), (std::vector<uint8_t>{8, 9, 0, 1}));
  EXPECT_FALSE(m_Block.Read(target, 12, 4));
  EXPECT_EQ(target.m_Size, 4);  // unchanged by the failed copy
  EXPECT_FALSE(m_Block.Read(&m_Block, 0, 1));
  EXPECT_FALSE(m_Block.Read(static_cast<MemBlockDesc*>(nullptr), 0, 1));
}

INSTANTIATE_TEST_SUITE_P(Storage, StreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Swapped" : "Memory"; });

// Python decodes what Add wrote: a u32 count, then that many UTF-16LE units.
TEST_F(BlockTest, WideStringBytesDecodeWithPython) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const wchar_t* texts[] = {L"", L"plain", L"Gr\u00fc\u00dfe \u20ac", L"\U0001F600\U00010348x"};
  MemBlockDesc block;
  for (const wchar_t* t : texts) ASSERT_TRUE(block.Add(t));
  const std::string path = (m_Folder / "strings.bin").string();
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(block.m_pData, 1, static_cast<size_t>(block.m_Size), f),
            static_cast<size_t>(block.m_Size));
  fclose(f);
  const std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read();p=0;out=[]\n"
      "while p<len(b):\n"
      " n=struct.unpack_from('<I',b,p)[0];p+=4\n"
      " out.append(b[p:p+2*n].decode('utf-16-le'));p+=2*n\n"
      "sys.stdout.buffer.write('|'.join(out).encode('utf-8'))\n";
  const std::string scriptPath = (m_Folder / "decode.py").string();
  f = fopen(scriptPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  const std::string command = std::string(python) + " " + scriptPath + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) decoded.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(decoded, "|plain|Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac|\xf0\x9f\x98\x80\xf0\x90\x8d\x88x");
}

// ---- sizes ------------------------------------------------------------------------------

TEST_F(BlockTest, CreateZeroFillsAndReSizeKeepsLeadingBytes) {
  MemBlockDesc block;
  ASSERT_TRUE(block.Create(1000, true));
  EXPECT_EQ(Bytes(block), std::vector<uint8_t>(1000, 0));
  std::memset(block.m_pData, 0xAB, 1000);
  ASSERT_TRUE(block.ReSize(10));
  ASSERT_TRUE(block.ReSize(20));
  std::vector<uint8_t> expected(20, 0);
  std::fill(expected.begin(), expected.begin() + 10, 0xAB);
  EXPECT_EQ(Bytes(block), expected);
  ASSERT_TRUE(block.Create(50, false));  // new bytes are zero either way
  EXPECT_EQ(Bytes(block), std::vector<uint8_t>(50, 0));

  block.Delete();
  EXPECT_EQ(block.m_Size, 0);
  EXPECT_EQ(block.m_pData, nullptr);
  ASSERT_TRUE(block.ReSize(8));
  EXPECT_EQ(Bytes(block), std::vector<uint8_t>(8, 0));

  const char text[] = "copy";
  ASSERT_TRUE(block.Create(text, 4));
  EXPECT_EQ(std::memcmp(block.m_pData, text, 4), 0);
}

// A block in memory through a sequence of sizes, small ones on the heap and large ones in a
// mapping of their own, across the border both ways, growing and shrinking by every way there
// is. After each step the kept bytes are there and every other byte is zero (also bytes that
// were content once and came back), then the whole content is overwritten for the next step.
TEST_F(BlockTest, EveryGrowthKeepsTheBytesAndNewBytesAreZero) {
  // A caller may shorten the public size of its block by hand (Cut...): the bytes it dropped
  // are no content any more and must not come back when the block grows to its former size
  // again, by an append or by ReSize.
  enum class How { ReSize, Create, Add, Set, CutThenAdd, CutThenReSize };
  struct Step {
    How how;
    int64_t size;  // for a cut: the size set by hand
  };
  constexpr int64_t MiB = int64_t{1} << 20;
  const Step steps[] = {
      {How::Add, 100},           {How::ReSize, 5000},         {How::Set, 700000},
      {How::ReSize, MiB - 1},    {How::ReSize, MiB + 5},      {How::Add, 3 * MiB + 17},
      {How::ReSize, 9 * MiB},    {How::ReSize, 5 * MiB},      {How::ReSize, 8 * MiB + 3},
      {How::ReSize, MiB / 2},    {How::ReSize, 6 * MiB},      {How::CutThenAdd, 2 * MiB},
      {How::CutThenReSize, 3},   {How::ReSize, 300},          {How::CutThenAdd, 20},
      {How::Create, 4 * MiB},    {How::Create, 2 * MiB},      {How::Set, 12 * MiB},
      {How::ReSize, 10},         {How::Create, 20},           {How::ReSize, 2 * MiB},
  };
  MemBlockDesc block;
  std::vector<uint8_t> expected;
  uint8_t fill = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    const int64_t old = block.m_Size;
    int64_t size = step.size;
    switch (step.how) {
      case How::ReSize:
        ASSERT_TRUE(block.ReSize(size));
        break;
      case How::Create:
        ASSERT_TRUE(block.Create(size, true));
        std::fill(expected.begin(), expected.end(), 0);
        break;
      case How::Add:
        ASSERT_TRUE(block.Add(nullptr, static_cast<uint32_t>(size - old)));
        break;
      case How::Set:
        ASSERT_TRUE(block.Set(&fill, 1, size - 1));
        expected.resize(static_cast<size_t>(size), 0);
        expected.back() = fill;
        break;
      case How::CutThenAdd:
      case How::CutThenReSize:
        block.m_Size = step.size;
        if (step.how == How::CutThenAdd) {
          ASSERT_TRUE(block.Add(nullptr, static_cast<uint32_t>(old - step.size)));
        } else {
          ASSERT_TRUE(block.ReSize(old));
        }
        std::fill(expected.begin() + step.size, expected.end(), 0);
        size = old;
        break;
    }
    ASSERT_EQ(block.m_Size, size);
    expected.resize(static_cast<size_t>(size), 0);
    ASSERT_EQ(std::memcmp(block.m_pData, expected.data(), expected.size()), 0);
    ++fill;
    std::memset(block.m_pData, fill, static_cast<size_t>(size));
    std::fill(expected.begin(), expected.end(), fill);
  }
}

// Growing a large block moves no bytes and writes none: its pages are remapped, not copied into
// new ones, and the new bytes stay untouched zero pages until someone fills them. Seen in the
// process's resident memory: its peak during the growth, and what it holds afterwards.
TEST_F(BlockTest, GrowingALargeBlockNeitherCopiesNorTouchesIt) {
  auto statusKiB = [](const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return int64_t{std::stoll(line.substr(std::strlen(key)))};
    return int64_t{-1};
  };
  // Writing 5 there resets the peak to what the process holds now (Linux 4.0 on).
  auto resetPeak = [] {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
  };
  constexpr int64_t MiB = int64_t{1} << 20;
  constexpr int64_t kSize = 48 * MiB;
  MemBlockDesc block;
  ASSERT_TRUE(block.Create(kSize, true));
  std::memset(block.m_pData, 0x5A, static_cast<size_t>(kSize));
  if (!resetPeak() || statusKiB("VmHWM:") < 0) GTEST_SKIP() << "no resettable peak memory here";
  const int64_t before = statusKiB("VmRSS:");
  for (int64_t size : {kSize + 1, 2 * kSize, 3 * kSize}) ASSERT_TRUE(block.ReSize(size));
  const int64_t peak = statusKiB("VmHWM:"), after = statusKiB("VmRSS:");
  // A copy would need the 48 MiB twice at once; writing the new bytes would hold 96 MiB more.
  EXPECT_LT(peak - before, 8 * 1024) << "peak KiB " << peak << ", before " << before;
  EXPECT_LT(after - before, 8 * 1024) << "after KiB " << after << ", before " << before;
  EXPECT_EQ(block.m_pData[0], 0x5A);
  EXPECT_EQ(block.m_pData[kSize - 1], 0x5A);
  EXPECT_EQ(block.m_pData[kSize], 0);
  EXPECT_EQ(block.m_pData[3 * kSize - 1], 0);
}

TEST_F(BlockTest, NegativeAndAbsurdSizesFailWithoutChange) {
  struct Case {
    bool swapped;
    int64_t size;
  };
  const Case cases[] = {
      {false, -1}, {false, std::numeric_limits<int64_t>::min()},
      {false, std::numeric_limits<int64_t>::max()}, {false, int64_t{1} << 50},
      {true, -5}, {true, std::numeric_limits<int64_t>::max()}, {true, int64_t{1} << 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MemBlockDesc block;
    if (c.swapped) {
      ASSERT_TRUE(block.Swap(0));
    }
    ASSERT_TRUE(block.Add(uint32_t{77}));
    EXPECT_FALSE(block.ReSize(c.size));
    EXPECT_FALSE(block.Create(c.size, true));
    EXPECT_FALSE(block.Set(uint32_t{1}, c.size));
    EXPECT_EQ(block.m_Size, 4);  // the content is unchanged
    int64_t pos = 0;
    EXPECT_EQ(block.Read(pos, uint32_t{0}), 77u);
  }
}

// ---- swapping ---------------------------------------------------------------------------

TEST_F(BlockTest, SwapFileIsPrivateAndLeavesNothingBehind) {
  {
    MemBlockDesc block;
    ASSERT_TRUE(block.Swap(0));
    ASSERT_TRUE(block.Create(4096, true));
    EXPECT_TRUE(block.IsSwapped());
    EXPECT_EQ(block.m_pData, nullptr);  // not in memory
    EXPECT_EQ(FilesInFolder(), 0u);     // unlinked at once
  }
  EXPECT_EQ(FilesInFolder(), 0u);
}

TEST_F(BlockTest, ThresholdMovesTheBlockWhenItGrows) {
  MemBlockDesc block;
  ASSERT_TRUE(block.Swap(100));
  ASSERT_TRUE(block.Create(99, true));
  EXPECT_FALSE(block.IsSwapped());
  ASSERT_TRUE(block.Add(uint8_t{5}));
  EXPECT_TRUE(block.IsSwapped());
  EXPECT_EQ(block.m_pData, nullptr);
  ASSERT_TRUE(block.ReSize(10));  // once on disk it stays there
  EXPECT_TRUE(block.IsSwapped());
  int64_t pos = 0;
  EXPECT_EQ(block.Read(pos, uint8_t{1}), 0);

  // A block already above the threshold moves at once; new_MemBlockDesc(0) stays in memory.
  MemBlockDesc big;
  ASSERT_TRUE(big.Create(500, true));
  ASSERT_TRUE(big.Swap(200));
  EXPECT_TRUE(big.IsSwapped());
  MemBlockDesc* plain = new_MemBlockDesc(0);
  ASSERT_TRUE(plain->Create(1 << 20, true));
  EXPECT_FALSE(plain->IsSwapped());
  delete plain;
}

// A failed request for storage tells why: no memory, a full temporary folder, or one where no
// swap file can be made. The cause is the calling thread's; successes leave it alone.
TEST_F(BlockTest, AFailedRequestForStorageTellsWhy) {
  MemBlockClearFailure();
  MemBlockDesc memory;
  EXPECT_FALSE(memory.Create(int64_t{1} << 50, true));
  EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::Memory);
  ASSERT_TRUE(memory.Add(uint32_t{5}));
  EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::Memory);
  MemBlockClearFailure();
  EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::None);

  const std::vector<uint8_t> chunk(100000, 0x5A);
  {
    // A swap file that cannot grow, and one that cannot be made while the bytes move out of
    // memory: the block keeps what it had.
    MemBlockDesc swapped, growing;
    ASSERT_TRUE(swapped.Swap(0));
    ASSERT_TRUE(swapped.Add(uint32_t{7}));
    ASSERT_TRUE(growing.Swap(1000));
    ASSERT_TRUE(growing.Add(uint32_t{8}));
    testfaults::DriveFull full;
    EXPECT_FALSE(swapped.Add(chunk.data(), static_cast<uint32_t>(chunk.size())));
    EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::TempFolderFull);
    EXPECT_EQ(swapped.m_Size, 4);
    MemBlockClearFailure();
    EXPECT_FALSE(growing.Add(chunk.data(), static_cast<uint32_t>(chunk.size())));
    EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::TempFolderFull);
    EXPECT_EQ(Bytes(growing), (std::vector<uint8_t>{8, 0, 0, 0}));
    EXPECT_FALSE(growing.IsSwapped());
    // Another thread sees its own failures only.
    std::thread([] { EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::None); }).join();
  }
  MemBlockClearFailure();
  setenv("TMPDIR", (m_Folder / "missing").c_str(), 1);
  MemBlockDesc nowhere;
  EXPECT_FALSE(nowhere.Swap(0));
  EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::TempFolderUnusable);
  EXPECT_FALSE(nowhere.IsSwapped());
  ASSERT_TRUE(nowhere.Add(uint32_t{9}));  // in memory
}

// On a really full drive (a small tmpfs, where the test may mount one): the block fills the
// room left, also when the growth in advance no longer fits, and then says the folder is full.
TEST_F(BlockTest, ASmallTemporaryDriveFillsUpAndSaysSo) {
  const std::filesystem::path small = m_Folder / "small";
  std::filesystem::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=320k") != 0) GTEST_SKIP() << "no tmpfs mount permitted";
  struct Unmount {
    const std::filesystem::path& at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  setenv("TMPDIR", small.c_str(), 1);
  {
    MemBlockDesc block;
    ASSERT_TRUE(block.Swap(0));
    const std::vector<uint8_t> record(1000, 1);
    MemBlockClearFailure();
    while (block.Add(record.data(), static_cast<uint32_t>(record.size()))) {
    }
    EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::TempFolderFull);
    EXPECT_GT(block.m_Size, 300 * 1024);
    EXPECT_EQ(block.m_Size % 1000, 0);
  }
}

TEST_F(BlockTest, SwapAndUnSwapKeepTheBytes) {
  MemBlockDesc block;
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  ASSERT_TRUE(block.Create(data.data(), static_cast<int64_t>(data.size())));
  ASSERT_TRUE(block.Swap(0));
  EXPECT_TRUE(block.IsSwapped());
  EXPECT_EQ(Bytes(block), data);
  ASSERT_TRUE(block.ReSize(400000));
  ASSERT_TRUE(block.UnSwap());
  EXPECT_FALSE(block.IsSwapped());
  ASSERT_NE(block.m_pData, nullptr);
  EXPECT_EQ(std::memcmp(block.m_pData, data.data(), data.size()), 0);
  EXPECT_EQ(block.m_pData[350000], 0);
  ASSERT_TRUE(block.Flush());

  // Delete ends swapping: the next Create stays in memory.
  ASSERT_TRUE(block.Swap(0));
  block.Delete();
  ASSERT_TRUE(block.Create(10, true));
  EXPECT_FALSE(block.IsSwapped());
}

TEST_F(BlockTest, SwappedBytesPastTheSizeReadAsZeroAfterShrinking) {
  // Both ways of clearing: small ranges by writing, large ones by cutting the file.
  for (int64_t size : {int64_t{4096}, int64_t{3} << 20}) {
    SCOPED_TRACE(size);
    MemBlockDesc block;
    ASSERT_TRUE(block.Swap(0));
    ASSERT_TRUE(block.Create(size, true));
    ASSERT_TRUE(block.EnterAccess());
    std::memset(block.m_pData, 0xFF, static_cast<size_t>(size));
    block.LeaveAccess();
    ASSERT_TRUE(block.ReSize(10));
    ASSERT_TRUE(block.ReSize(size));
    std::vector<uint8_t> expected(static_cast<size_t>(size), 0);
    std::fill(expected.begin(), expected.begin() + 10, 0xFF);
    EXPECT_EQ(Bytes(block), expected);
    ASSERT_TRUE(block.Create(size, true));
    EXPECT_EQ(Bytes(block), std::vector<uint8_t>(static_cast<size_t>(size), 0));
    // Flush writes the pages out and lets them go; the bytes stay.
    ASSERT_TRUE(block.Set(uint32_t{0xCAFE}, size - 4));
    ASSERT_TRUE(block.Flush());
    int64_t pos = size - 4;
    EXPECT_EQ(block.Read(pos, uint32_t{0}), 0xCAFEu);
    // Release lets the pages go without writing them first; the bytes stay as well.
    ASSERT_TRUE(block.Set(uint32_t{0xBEEF}, 0));
    block.Release();
    pos = 0;
    EXPECT_EQ(block.Read(pos, uint32_t{0}), 0xBEEFu);
    pos = size - 4;
    EXPECT_EQ(block.Read(pos, uint32_t{0}), 0xCAFEu);
  }
}

TEST_F(BlockTest, AccessBracketMakesSwappedBytesAddressable) {
  MemBlockDesc block;
  ASSERT_TRUE(block.Swap(0));
  ASSERT_TRUE(block.Create(64, true));
  ASSERT_TRUE(block.EnterAccess());
  ASSERT_NE(block.m_pData, nullptr);
  block.m_pData[3] = 42;
  ASSERT_TRUE(block.EnterAccess());  // nests
  uint8_t seen = 0;
  EXPECT_TRUE(block.Read(&seen, 3, 1));  // the holder still uses the block
  EXPECT_EQ(seen, 42);
  ASSERT_TRUE(block.Add(uint8_t{9}));  // growth inside the bracket keeps it valid
  ASSERT_NE(block.m_pData, nullptr);
  EXPECT_EQ(block.m_pData[64], 9);
  block.LeaveAccess();
  EXPECT_NE(block.m_pData, nullptr);
  block.LeaveAccess();
  EXPECT_EQ(block.m_pData, nullptr);  // back on disk only
  EXPECT_TRUE(block.IsSwapped());
  EXPECT_TRUE(block.Read(&seen, 3, 1));
  EXPECT_EQ(seen, 42);
  block.LeaveAccess();  // unbalanced leave changes nothing
}

TEST_F(BlockTest, AccessExcludesOtherThreads) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    MemBlockDesc block;
    if (swapped) {
      ASSERT_TRUE(block.Swap(0));
    }
    ASSERT_TRUE(block.Create(16, true));
    ASSERT_TRUE(block.EnterAccess());
    std::atomic<bool> readDone{false};
    uint8_t seen = 0;
    std::thread reader([&] {
      block.Read(&seen, 0, 1);
      readDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(readDone.load());  // waits for the bracket to close
    block.m_pData[0] = 5;
    block.LeaveAccess();
    reader.join();
    EXPECT_TRUE(readDone.load());
    EXPECT_EQ(seen, 5);
  }
}

TEST_F(BlockTest, ConcurrentReadsAndWritesOfASwappedBlock) {
  constexpr int kThreads = 6;
  constexpr int kRecords = 400;
  constexpr uint32_t kRecord = 76;
  constexpr int64_t kHeader = 4096;  // read by every thread, written by none
  MemBlockDesc block;
  ASSERT_TRUE(block.Swap(0));
  ASSERT_TRUE(block.Create(kHeader + int64_t{kThreads} * kRecords * kRecord, true));
  for (int64_t i = 0; i < kHeader; i += 8) ASSERT_TRUE(block.Set(static_cast<double>(i), i));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint8_t record[kRecord];
      uint8_t back[kRecord];
      for (int r = 0; r < kRecords; ++r) {
        // Interleaved records: the neighbours belong to other threads.
        const int64_t offset = kHeader + (int64_t{r} * kThreads + t) * kRecord;
        std::memset(record, (t * 31 + r) & 0xFF, kRecord);
        if (!block.Write(record, offset, kRecord)) ++failures;
        if (!block.Read(back, offset, kRecord) || std::memcmp(record, back, kRecord) != 0)
          ++failures;
        int64_t pos = (r * 8) % kHeader;
        if (block.Read(pos, -1.0) != static_cast<double>((r * 8) % kHeader)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRecords; r += 37) {
      int64_t pos = kHeader + (int64_t{r} * kThreads + t) * kRecord;
      EXPECT_EQ(block.Read(pos, uint8_t{0}), (t * 31 + r) & 0xFF);
    }
  }
}

TEST_F(BlockTest, ConcurrentAppendsAndReads) {
  MemBlockDesc block;
  ASSERT_TRUE(block.Swap(4096));  // starts in memory, moves to disk while in use
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      uint32_t v = 0;
      int64_t pos = 0;
      block.Read(&v, 0, 4);
      block.Read(pos, uint32_t{0});
    }
  });
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(block.Add(i));
  done = true;
  reader.join();
  EXPECT_TRUE(block.IsSwapped());
  int64_t pos = 0;
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(block.Read(pos, uint32_t{0xFFFFFFFF}), i);
}

// Large copies of a swapped block go through its file, small ones through its mapping: every
// path sees the bytes of every other (mapping, access bracket, duplicates, appends of itself).
TEST_F(BlockTest, LargeAndSmallCopiesOfASwappedBlockAgree) {
  constexpr uint32_t kLarge = 300000;  // above the size copied through the file
  std::vector<uint8_t> pattern(3 * kLarge);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
  MemBlockDesc block;
  ASSERT_TRUE(block.Swap(0));
  ASSERT_TRUE(block.Add(pattern.data(), kLarge));                // large append
  ASSERT_TRUE(block.Add(pattern.data() + kLarge, 100));          // small append
  ASSERT_TRUE(block.Add(pattern.data() + kLarge + 100, kLarge - 100));
  ASSERT_TRUE(block.Set(pattern.data() + 2 * kLarge, kLarge, 2 * kLarge));  // grows by Set
  ASSERT_EQ(block.m_Size, 3 * kLarge);
  EXPECT_EQ(Bytes(block), pattern);  // one large read
  uint8_t small[64];
  ASSERT_TRUE(block.Read(small, kLarge - 32, 64));
  EXPECT_EQ(std::memcmp(small, pattern.data() + kLarge - 32, 64), 0);
  // A large write seen through the access bracket, a write through the bracket seen by a large
  // read.
  std::vector<uint8_t> other(kLarge, 0x5A);
  ASSERT_TRUE(block.Write(other.data(), 12345, kLarge));
  std::memcpy(pattern.data() + 12345, other.data(), kLarge);
  ASSERT_TRUE(block.EnterAccess());
  EXPECT_EQ(std::memcmp(block.m_pData, pattern.data(), pattern.size()), 0);
  std::memset(block.m_pData + 2 * kLarge, 0xC3, 1000);
  std::memset(pattern.data() + 2 * kLarge, 0xC3, 1000);
  block.LeaveAccess();
  EXPECT_EQ(Bytes(block), pattern);
  // A duplicate shares the file; a large part of the block appended to itself.
  MemBlockDesc twin;
  ASSERT_TRUE(block.PointerDuplicate(&twin));
  EXPECT_EQ(Bytes(twin), pattern);
  ASSERT_TRUE(block.AddPart(block, 1000, kLarge));
  pattern.insert(pattern.end(), pattern.begin() + 1000, pattern.begin() + 1000 + kLarge);
  EXPECT_EQ(Bytes(block), pattern);
  MemBlockDesc target;
  ASSERT_TRUE(target.Swap(0));
  ASSERT_TRUE(block.Read(target, 5, 2 * kLarge));
  EXPECT_EQ(Bytes(target), std::vector<uint8_t>(pattern.begin() + 5, pattern.begin() + 5 + 2 * kLarge));
  // Shrinking keeps the zero tail that later growth shows.
  ASSERT_TRUE(block.ReSize(kLarge));
  ASSERT_TRUE(block.ReSize(2 * kLarge));
  const auto grown = Bytes(block);
  EXPECT_EQ(std::memcmp(grown.data(), pattern.data(), kLarge), 0);
  EXPECT_EQ(std::count(grown.begin() + kLarge, grown.end(), 0), kLarge);
}

TEST_F(BlockTest, ConcurrentLargeWritesAndReadsOfASwappedBlock) {
  constexpr int kThreads = 4;
  constexpr uint32_t kColumn = 219000;  // a column of a full-size point matrix
  MemBlockDesc block;
  ASSERT_TRUE(block.Swap(0));
  ASSERT_TRUE(block.Create(int64_t{kThreads} * 8 * kColumn, true));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> column(kColumn), back(kColumn);
      for (int k = 0; k < 8; ++k) {
        const int64_t offset = (int64_t{k} * kThreads + t) * kColumn;
        std::fill(column.begin(), column.end(), static_cast<uint8_t>(t * 16 + k));
        if (!block.Write(column.data(), offset, kColumn) || !block.Read(back.data(), offset, kColumn) ||
            back != column)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto all = Bytes(block);
  for (int k = 0; k < 8; ++k)
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(all[((int64_t{k} * kThreads + t) * kColumn) + kColumn / 2], t * 16 + k);
}

// ---- views, duplicates, copies ------------------------------------------------------------

TEST_F(BlockTest, ViewDestructionKeepsTheBytes) {
  MemBlockDesc block;
  for (uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(block.Add(i));
  {
    MemBlockDesc view;
    view.m_pData = block.m_pData + 8;
    view.m_Size = 4;
    int64_t pos = 0;
    EXPECT_EQ(view.Read(pos, uint32_t{0}), 0x0B0A0908u);
    ASSERT_TRUE(view.Set(uint32_t{0xEEEEEEEE}, 0));
    // Growing copies the viewed bytes into storage of the view's own.
    ASSERT_TRUE(view.Add(uint8_t{1}));
    EXPECT_NE(view.m_pData, block.m_pData + 8);
    EXPECT_EQ(view.m_Size, 5);
  }
  EXPECT_EQ(block.m_Size, 32);
  EXPECT_EQ(block.m_pData[8], 0xEE);  // written through the view
  EXPECT_EQ(block.m_pData[12], 12);   // the view's growth did not touch the block

  // A descriptor that owned bytes and is then pointed elsewhere frees its own bytes.
  MemBlockDesc reused;
  ASSERT_TRUE(reused.Create(1000, true));
  reused.m_pData = block.m_pData;
  reused.m_Size = 2;
  uint8_t two[2];
  EXPECT_TRUE(reused.Read(two, 0, 2));
  EXPECT_EQ(two[1], 1);
}

TEST_F(BlockTest, PointerDuplicateSharesAndLeavesTheBytes) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    MemBlockDesc source;
    if (swapped) {
      ASSERT_TRUE(source.Swap(0));
    }
    ASSERT_TRUE(source.Create(256, true));
    auto* target = new MemBlockDesc;
    ASSERT_TRUE(target->Create(1000, true));
    ASSERT_TRUE(source.PointerDuplicate(target));
    EXPECT_EQ(target->m_Size, 256);
    EXPECT_EQ(target->IsSwapped(), swapped);
    const uint32_t value = 0x12345678;
    ASSERT_TRUE(target->Write(&value, 100, 4));
    uint32_t back = 0;
    ASSERT_TRUE(source.Read(&back, 100, 4));
    EXPECT_EQ(back, value);  // written through the target, read through the source
    delete target;           // frees nothing of the source
    ASSERT_TRUE(source.Read(&back, 100, 4));
    EXPECT_EQ(back, value);

    MemBlockDesc emptied;
    ASSERT_TRUE(source.PointerDuplicate(&emptied));
    emptied.Delete();
    ASSERT_TRUE(source.Read(&back, 100, 4));
    EXPECT_EQ(back, value);
    EXPECT_FALSE(source.PointerDuplicate(nullptr));
    EXPECT_FALSE(source.PointerDuplicate(&source));
  }
}

TEST_F(BlockTest, CopiesAreDeep) {
  MemBlockDesc source;
  ASSERT_TRUE(source.Add(uint32_t{1}));
  MemBlockDesc copy(source);
  MemBlockDesc assigned;
  ASSERT_TRUE(assigned.Create(99, true));
  assigned = source;
  ASSERT_TRUE(source.Set(uint32_t{2}, 0));
  int64_t pos = 0;
  EXPECT_EQ(copy.Read(pos, uint32_t{0}), 1u);
  pos = 0;
  EXPECT_EQ(assigned.Read(pos, uint32_t{0}), 1u);
  EXPECT_EQ(assigned.m_Size, 4);

  // A swapped block copies into a swapped block; a block moved from is empty.
  ASSERT_TRUE(source.Swap(0));
  MemBlockDesc swappedCopy(source);
  EXPECT_TRUE(swappedCopy.IsSwapped());
  pos = 0;
  EXPECT_EQ(swappedCopy.Read(pos, uint32_t{0}), 2u);
  MemBlockDesc moved(std::move(swappedCopy));
  EXPECT_TRUE(moved.IsSwapped());
  EXPECT_EQ(swappedCopy.m_Size, 0);
  pos = 0;
  EXPECT_EQ(moved.Read(pos, uint32_t{0}), 2u);
}

}  // namespace
