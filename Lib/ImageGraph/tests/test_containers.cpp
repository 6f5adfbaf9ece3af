// Lists and matrices: growth, deep copies, layouts (python3 struct) and hostile blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"

namespace {

using namespace igtest;

class Containers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }
};

TEST_F(Containers, ListAddNeedsAKindAndGrowsInSteps) {
  IFList list;
  IFFeature feature;
  EXPECT_FALSE(list.Add(&feature));  // item kind 0
  list.New(DataType::Feature, 0);
  EXPECT_EQ(list.items, nullptr);
  feature.x = 2;
  ASSERT_TRUE(list.Add(&feature));
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(static_cast<IFFeature*>(list.items[0])->x, 2.0);
  EXPECT_NE(list.items[0], &feature);  // a copy, never the caller's object
  IFDWord number;
  EXPECT_FALSE(list.Add(&number));  // the copy fails
  EXPECT_EQ(list.count, 1u);

  IFList big;
  big.New(DataType::DWord, 0);
  ASSERT_TRUE(big.resize(1025));
  EXPECT_EQ(big.capacity, 2048u);
  EXPECT_EQ(big.count, 1025u);
  EXPECT_NE(big.items[1024], nullptr);
  ASSERT_TRUE(big.resize(1024));  // fits 1024 slots: a new array of that size
  EXPECT_EQ(big.capacity, 1024u);
  ASSERT_TRUE(big.resize(3));
  EXPECT_EQ(big.capacity, 1024u);  // same step: the slots are kept
  EXPECT_TRUE(big.Copy(&number, 2));
  EXPECT_FALSE(big.Copy(&number, 3));
  ASSERT_TRUE(big.resize(0));
  EXPECT_EQ(big.itemKind, DataType::DWord);  // resize(0) keeps the kind
  big.New(0x7777u, 2);  // an unknown kind gives empty slots
  EXPECT_EQ(big.count, 2u);
  EXPECT_EQ(big.items[0], nullptr);
}

TEST_F(Containers, ListCopyIsDeep) {
  IFList a;
  a.New(DataType::DWord, 2);
  static_cast<IFDWord*>(a.items[1])->value = 9;
  IFList b;
  ASSERT_TRUE(b.Copy(&a));
  ASSERT_EQ(b.count, 2u);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_NE(b.items[1], a.items[1]);
  EXPECT_EQ(static_cast<IFDWord*>(b.items[1])->value, 9u);
  IFDWord other;
  EXPECT_FALSE(b.Copy(&other));
  EXPECT_EQ(b.count, 2u);
  EXPECT_TRUE(b.Copy(nullptr));
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(b.itemKind, 0u);
}

TEST_F(Containers, ListOfTwoDWordsIs24BytesAndReadsBack) {
  IFList list;
  list.New(DataType::DWord, 2);
  static_cast<IFDWord*>(list.items[0])->value = 5;
  static_cast<IFDWord*>(list.items[1])->value = 0xFFFFFFFFu;
  MemBlockDesc block;
  list.Save(&block);
  TempDir dir;
  WriteFile(dir.File("list.bin"), Bytes(block));
  EXPECT_EQ(Unpack(dir.File("list.bin"), "<6I"), "24 2,131076,4,5,4,4294967295\n");
  IFList back;
  back.Read(&block);
  ASSERT_EQ(back.count, 2u);
  EXPECT_EQ(back.itemKind, DataType::DWord);
  EXPECT_EQ(static_cast<IFDWord*>(back.items[1])->value, 0xFFFFFFFFu);

  // An empty slot is written with size 0 and read back empty.
  delete list.items[0];
  list.items[0] = nullptr;
  MemBlockDesc holes;
  list.Save(&holes);
  EXPECT_EQ(holes.m_Size, 20);
  back.Read(&holes);
  ASSERT_EQ(back.count, 2u);
  EXPECT_EQ(back.items[0], nullptr);
  EXPECT_EQ(static_cast<IFDWord*>(back.items[1])->value, 0xFFFFFFFFu);
}

TEST_F(Containers, HostileListBlocksAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t count;  // the list's count afterwards
  };
  const Case cases[] = {
      {"count beyond the bytes", Words({0xFFFFFFFFu, DataType::DWord}), 0},
      {"item size beyond the bytes", Words({1, DataType::DWord, 0x7FFFFFFFu, 1}), 1},
      {"truncated header", {2, 0, 0}, 0},
      {"unknown item kind", Words({1, 0x7777u, 4, 1}), 1},
  };
  for (const Case& c : cases) {
    MemBlockDesc block;
    Fill(block, c.bytes);
    IFList list;
    list.Read(&block);
    EXPECT_EQ(list.count, c.count) << c.name;
    for (uint32_t i = 0; i < list.count; ++i) EXPECT_EQ(list.items[i], nullptr) << c.name;
  }
}

TEST_F(Containers, DeeplyNestedListsStopAtTheLimit) {
  // 200 lists inside one another: the reader stops at the nesting limit instead of the stack.
  std::vector<uint8_t> bytes = Words({0, DataType::List});
  for (int depth = 0; depth < 200; ++depth) {
    std::vector<uint8_t> outer = Words({1, DataType::List, static_cast<uint32_t>(bytes.size())});
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes.swap(outer);
  }
  MemBlockDesc block;
  Fill(block, bytes);
  IFList list;
  list.Read(&block);
  int depth = 0;
  for (IFList* level = &list; level && level->count == 1; level = static_cast<IFList*>(level->items[0])) ++depth;
  EXPECT_GT(depth, 10);
  EXPECT_LE(depth, static_cast<int>(PictureProcessMaster::kMaxNesting));
}

TEST_F(Containers, MatrixGrowsAndTrims) {
  IFMatrix m;
  EXPECT_EQ(m.Get(0, 0), 1.0);  // without values: 1 at the origin
  m.Set(3, 4, 2.0);
  m.Set(5, 4, 1.0);
  EXPECT_EQ(m.xmin, 3);
  EXPECT_EQ(m.width, 3);
  EXPECT_EQ(m.ymin, 4);
  EXPECT_EQ(m.height, 1);
  EXPECT_EQ(m.GetSum(), 3.0);
  EXPECT_EQ(m.GetXMax(), 5);
  m.Set(5, 4, 0.0);
  EXPECT_EQ(m.width, 1);
  EXPECT_EQ(m.xmin, 3);
  m.Set(100, 100, 0.0);  // a zero outside changes nothing
  EXPECT_EQ(m.width, 1);
  m.Set(3, 4, 0.0);
  EXPECT_EQ(m.values, nullptr);
  EXPECT_EQ(m.Get(0, 0), 1.0);
  m.Set(0, 0, std::numeric_limits<double>::quiet_NaN());  // a NaN is no zero
  EXPECT_NE(m.values, nullptr);
  EXPECT_TRUE(m.Reset());

  // Coordinates at both ends of the range make a block wider than 2^31 - 1: refused.
  m.Set(std::numeric_limits<int32_t>::min(), 0, 1.0);
  m.Set(std::numeric_limits<int32_t>::max(), 0, 1.0);
  EXPECT_EQ(m.width, 1);
  EXPECT_EQ(m.xmin, std::numeric_limits<int32_t>::min());
  m.Set(std::numeric_limits<int32_t>::min(), 2, 5.0);
  EXPECT_EQ(m.height, 3);
  EXPECT_EQ(m.Get(std::numeric_limits<int32_t>::min(), 1), 0.0);
}

TEST_F(Containers, MatrixLayoutAndReadBack) {
  IFMatrix m;
  m.Set(-2, 1, 1.5);
  m.Set(-1, 2, -3.0);
  MemBlockDesc block;
  m.Save(&block);
  TempDir dir;
  WriteFile(dir.File("m.bin"), Bytes(block));
  EXPECT_EQ(Unpack(dir.File("m.bin"), "<4i4d"), "48 -2,2,1,2,1.5,0.0,0.0,-3.0\n");
  IFMatrix back;
  back.Read(&block);
  EXPECT_EQ(back.xmin, -2);
  EXPECT_EQ(back.ymin, 1);
  EXPECT_EQ(back.Get(-1, 2), -3.0);

  // Zeros around the values are dropped when read: the bounds end as the nonzero block.
  MemBlockDesc padded;
  Fill(padded, Words({10, 3, 20, 1}));
  padded.Add(0.0), padded.Add(7.0), padded.Add(0.0);
  back.Read(&padded);
  EXPECT_EQ(back.xmin, 11);
  EXPECT_EQ(back.width, 1);
  // All zeros: no values, the bounds read are kept.
  MemBlockDesc zeros;
  Fill(zeros, Words({4, 1, 5, 1}));
  zeros.Add(0.0);
  back.Read(&zeros);
  EXPECT_EQ(back.values, nullptr);
  EXPECT_EQ(back.xmin, 4);
  EXPECT_EQ(back.Get(4, 5), 1.0);

  // A matrix without values writes 1.0 first.
  IFMatrix empty;
  MemBlockDesc emptyBytes;
  empty.Save(&emptyBytes);
  EXPECT_EQ(emptyBytes.m_Size, 16);
}

TEST_F(Containers, HostileMatrixBlocksAreRefused) {
  const std::vector<uint8_t> cases[] = {
      Words({0, 0xFFFFFFFFu, 0, 1}),          // negative width
      Words({0, 65536, 0, 65536}),            // 2^32 values in a few bytes
      Words({0x7FFFFFFFu, 2, 0, 1, 0, 0, 0, 0}),  // columns beyond the coordinate range
      Words({0, 3, 0, 1, 0, 0}),              // fewer values than the bounds ask for
  };
  for (const auto& bytes : cases) {
    MemBlockDesc block;
    Fill(block, bytes);
    IFMatrix m;
    m.Set(1, 1, 1.0);
    m.Read(&block);
    EXPECT_EQ(m.values, nullptr);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.height, 0);
  }
}

TEST_F(Containers, MatrixCopies) {
  IFDouble d;
  d.value = 2.5;
  IFMatrix m;
  ASSERT_TRUE(m.Copy(&d));
  EXPECT_EQ(m.width, 1);
  EXPECT_EQ(m.Get(0, 0), 2.5);
  IFByte b;
  ASSERT_TRUE(b.Copy(&m));
  EXPECT_EQ(b.value, 2);
  IFMatrix copy;
  m.Set(4, 4, 1.0);
  ASSERT_TRUE(copy.Copy(&m));
  EXPECT_EQ(copy.width, 5);
  EXPECT_NE(copy.values, m.values);
  EXPECT_EQ(copy.GetSum(), 3.5);
  EXPECT_FALSE(copy.Copy(nullptr));
  EXPECT_EQ(copy.GetSum(), 3.5);
}

TEST_F(Containers, ListListing) {
  IFList list;
  list.New(DataType::Byte, 2);
  ::testing::internal::CaptureStdout();
  list.PrintOut();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "IFList Dump:\nItemcount: 2\n=== Item 0 ===\nIFByte Dump: 00\n=== Item 1 ===\nIFByte Dump: 00\n");
}

}  // namespace
