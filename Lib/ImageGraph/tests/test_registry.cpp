// The registry of data kinds and node kinds. A program of its own: the first case looks at
// the registry before anything was registered in the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"

namespace {

using namespace igtest;

// The tables are static and keep their entries from case to case. This case therefore has to stay
// in front of those that call RegisterKinds, and it fails if the cases are shuffled.
TEST(Registry, IsEmptyBeforeRegistration) {
  // Searches by number answer 0xFFFFFFFF when nothing is found, and so does the listing by index.
  // Calls that would return an object or a name give null.
  EXPECT_EQ(PictureProcessMaster::SearchProcess(1), 0xFFFFFFFFu);
  EXPECT_EQ(PictureProcessMaster::SearchDataType(DataType::Byte), 0xFFFFFFFFu);
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(0), 0xFFFFFFFFu);
  EXPECT_EQ(PictureProcessMaster::ConstructProcess(1), nullptr);
  EXPECT_EQ(PictureProcessMaster::ConstructDataType(DataType::Byte), nullptr);
  EXPECT_EQ(PictureProcessMaster::GetDataTypeName(DataType::Byte), nullptr);
  // Without kinds, lists stay empty and node dumps lose their parameters.
  IFList list;
  list.New(DataType::DWord, 3);
  EXPECT_EQ(list.items[0], nullptr);
  TestNode node(kBareNode, {}, {}, true);
  MemBlockDesc dump;
  Fill(dump, Words({1, 0, 0, 0, 1, DataType::DWord, 4, 7, 0, 0, 0, 0}));
  // The dump is still read successfully; only the parameter is dropped, as the DWord object for it
  // cannot be made.
  EXPECT_TRUE(node.ReadDump(&dump));
  EXPECT_EQ(node.m_SetParameterCalls, 0);
}

// The two factories make nodes with different numbers, so a node shows which factory the registry
// has kept.
PictureProcess* First() { return new TestNode(0x7FFE0101u, {}, {}, false); }
PictureProcess* Second() { return new TestNode(0x7FFE0102u, {}, {}, false); }
PictureProcess* Nothing() { return nullptr; }

TEST(Registry, FirstRegistrationWinsInRegistrationOrder) {
  RegisterKinds();
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(0), 1u);  // the graph first
  EXPECT_EQ(PictureProcessMaster::SearchDataType(DataType::Byte), 0u);
  EXPECT_EQ(PictureProcessMaster::SearchDataType(DataType::Color8), 7u);  // registration order
  EXPECT_EQ(PictureProcessMaster::SearchDataType(DataType::Matrix), 22u);

  // The gate node is the last kind that RegisterKinds adds, so the next registration takes the
  // index behind it. The numbers used below must not be registered elsewhere in this program,
  // because entries stay for the whole process.
  const uint32_t known = PictureProcessMaster::SearchProcess(kGateNode) + 1;
  EXPECT_TRUE(PictureProcessMaster::RegisterProcess(0x7FFE0101u, First));
  EXPECT_FALSE(PictureProcessMaster::RegisterProcess(0x7FFE0101u, Second));
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(known), 0x7FFE0101u);
  // An index behind the last entry gives the same value as an unknown kind, so a caller can walk
  // the list until it appears.
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(known + 1), 0xFFFFFFFFu);
  // The caller owns the new node. It belongs to no graph yet and starts with one worker.
  std::unique_ptr<PictureProcess> made(PictureProcessMaster::ConstructProcess(0x7FFE0101u));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetID(), 0x7FFE0101u);
  EXPECT_EQ(made->m_Master, nullptr);
  EXPECT_EQ(made->m_WorkerCount, 1u);

  // A null factory is stored: the kind is known and makes nothing.
  EXPECT_TRUE(PictureProcessMaster::RegisterProcess(0x7FFE0103u, nullptr));
  EXPECT_NE(PictureProcessMaster::SearchProcess(0x7FFE0103u), 0xFFFFFFFFu);
  EXPECT_EQ(PictureProcessMaster::ConstructProcess(0x7FFE0103u), nullptr);
  EXPECT_TRUE(PictureProcessMaster::RegisterProcess(0x7FFE0104u, Nothing));
  EXPECT_EQ(PictureProcessMaster::ConstructProcess(0x7FFE0104u), nullptr);
  EXPECT_TRUE(PictureProcessMaster::RegisterDataType(0x7FFF0005u, nullptr));
  EXPECT_EQ(PictureProcessMaster::GetDataTypeName(0x7FFF0005u), nullptr);
}

TEST(Registry, NamesAndKindsOfBothTablesAreIndependent) {
  RegisterKinds();
  // One number may name a data kind and a node kind at once.
  EXPECT_TRUE(PictureProcessMaster::RegisterProcess(DataType::String, First));
  // The results are positions in two separate tables, so the same number is found at different
  // places.
  EXPECT_NE(PictureProcessMaster::SearchProcess(DataType::String), PictureProcessMaster::SearchDataType(DataType::String));
  std::unique_ptr<IFData> value(PictureProcessMaster::ConstructDataType(DataType::String));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->kind, DataType::String);
  std::unique_ptr<PictureProcess> node(PictureProcessMaster::ConstructProcess(DataType::String));
  ASSERT_TRUE(node);
  // The name is a copy that the caller has to release with std::free, not with delete.
  wchar_t* name = PictureProcessMaster::GetDataTypeName(DataType::String);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, L"String");
  std::free(name);
  std::unique_ptr<IFData> matrix(PictureProcessMaster::ConstructDataType(DataType::Matrix));
  EXPECT_NE(dynamic_cast<IFMatrix*>(matrix.get()), nullptr);
  // Numbers without a data kind give null instead of some default object.
  EXPECT_EQ(PictureProcessMaster::ConstructDataType(0), nullptr);
  EXPECT_EQ(PictureProcessMaster::ConstructDataType(0x00010007u), nullptr);
  // Registering again changes nothing.
  size_t n = 0;
  imagegraph::BuiltinDataKinds(n);
  // 23 kinds agree with the index 22 of Matrix in the case before, counted from 0.
  EXPECT_EQ(n, 23u);
  const int64_t data = PictureProcessMaster::m_DataTypeIDs.m_Size;
  const int64_t nodes = PictureProcessMaster::m_ProcessFactories.m_Size;
  // Repeated numbers are refused one by one, so both tables keep their size. This is what lets
  // each case call RegisterKinds without knowing what ran earlier.
  RegisterKinds();
  EXPECT_EQ(PictureProcessMaster::m_DataTypeIDs.m_Size, data);
  EXPECT_EQ(PictureProcessMaster::m_ProcessFactories.m_Size, nodes);
}

}  // namespace
