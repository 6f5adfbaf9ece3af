// InitPictureProcess in a process of its own: the registry is empty before it, and after it
// holds the built-in kinds in their fixed order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "ImageTestSupport.h"

namespace {

using namespace igtest;

// One row of the expected registry; the position of a row in the table below is the index it must
// have in GetKnownProcess.
struct Kind {
  uint32_t id;
  const wchar_t* name;
};

// Every built-in node kind in registration order.
const Kind kOrder[] = {
    {0x00000001, L"Master"}, {0x00010001, L"Loader"}, {0x00010002, L"Saver"},
    {0x00010003, L"File Counter (Win32)"}, {0x00010004, L"Get File (Win32)"}, {0x00010005, L"Splitter"},
    {0x00010006, L"Image Selector"}, {0x00010008, L"Duplicate"}, {0x0001FFFF, L"Delete"},
    {0x00010009, L"File List (Win32)"}, {0x0001000A, L"Preload"}, {0x0001000D, L"Dir List (Win32)"},
    {0x00020001, L"Amplifier"}, {0x00020002, L"Automated Gain Control"}, {0x00020006, L"Histogram Equalizer"},
    {0x00020003, L"LookUp"}, {0x00020004, L"Saturation"}, {0x00020005, L"Tresholding 8"},
    {0x00020101, L"Histogram 8"}, {0x00020102, L"Hist 8 => Image"}, {0x00020103, L"Histogram Matching"},
    {0x00030001, L"Despeckle"}, {0x00030002, L"Middle"}, {0x00030004, L"Difference (abs)"},
    {0x00030005, L"Crop"}, {0x00030007, L"Derivate"}, {0x00030009, L"Alpha Outmasking"},
    {0x0003000A, L"Solid Fill"}, {0x0002000A, L"Normal Map"}, {0x00030101, L"LowPass (Box)"},
    {0x00030102, L"LowPass (Tent)"}, {0x00030103, L"LowPass (Gaussian)"}, {0x00030105, L"LowPass (Lanczos)"},
    {0x00030107, L"LowPass (Median)"}, {0x00030201, L"Resample (Box)"}, {0x00030202, L"Resample (Tent)"},
    {0x00030203, L"Resample (Gaussian)"}, {0x00030205, L"Resample (Lanczos)"}, {0x7FFF0001, L"TypeCast"},
    {0x7FFF0003, L"Multiplier"}, {0x7FFF0004, L"Subtractor"}, {0x7FFF0006, L"String"},
    {0x7FFF0007, L"SelectItem"}, {0x7FFF0008, L"String Saver"}, {0x7FFF0009, L"Execute Shell Command"},
};

// Probes indices from 0 upwards until GetKnownProcess answers 0xFFFFFFFF, the mark for an index
// past the end. That value can therefore not serve as the identifier of a kind, or the count would
// stop short.
uint32_t Registered() {
  uint32_t n = 0;
  while (PictureProcessMaster::GetKnownProcess(n) != 0xFFFFFFFFu) ++n;
  return n;
}

// Has to run before the other tests here, since they fill the registry too and the first two
// expectations need it empty.
TEST(InitPictureProcess, FillsTheRegistryOnceInOrder) {
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(0), 0xFFFFFFFFu);
  EXPECT_EQ(PictureProcessMaster::ConstructDataType(DataType::Matrix), nullptr);
  EXPECT_TRUE(InitPictureProcess());

  const uint32_t data[] = {0x00000001, 0x00010002, 0x00020004, 0x00030008, 0x00040004, 0x00050008,
                           0x00060004, 0x01000004, 0x01010008, 0x01030020, 0x00070010, 0x00080010,
                           0x00090020, 0x000A0018, 0x000B0018, 0x01080010, 0x01020004, 0x02000010,
                           0x02010010, 0x02030010, 0x02020008, 0x02040008, 0x02050010};
  // A data type is found at its registration position: 0x00010002 stands second in the array, so
  // its search gives 1. The bound 23 is the length of the array and has to change with it.
  for (uint32_t i = 0; i < 23; ++i) EXPECT_EQ(PictureProcessMaster::SearchDataType(data[i]), i);
  // The caller owns the constructed value. The cast checks its concrete type and fails for a null
  // result as well, so no separate null check is needed.
  std::unique_ptr<IFData> matrix(PictureProcessMaster::ConstructDataType(0x02050010));
  EXPECT_NE(dynamic_cast<IFMatrix*>(matrix.get()), nullptr);
  EXPECT_EQ(PictureProcessMaster::ConstructDataType(0), nullptr);
  EXPECT_EQ(PictureProcessMaster::ConstructProcess(0x00010007), nullptr);  // Fuse: not registered
  // The name comes back as a buffer the caller releases with std::free, not with delete.
  wchar_t* name = PictureProcessMaster::GetDataTypeName(0x01030020);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, L"ARGB double");
  std::free(name);

  // The registered node kinds follow the order of the table; each makes its own node.
  const uint32_t count = Registered();
  // Only moves forward, so an identifier that is not in the table, or stands before the previous
  // match, runs to the end of the table and fails. Skipped rows, or the same kind registered twice
  // in a row, pass this loop; the comparison of the counts further down catches them.
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = PictureProcessMaster::GetKnownProcess(i);
    while (at < std::size(kOrder) && kOrder[at].id != id) ++at;
    // Has to stop the test here, because the name check below reads kOrder[at].
    ASSERT_LT(at, std::size(kOrder)) << std::hex << id << " out of order";
    std::unique_ptr<PictureProcess> node(PictureProcessMaster::ConstructProcess(id));
    ASSERT_TRUE(node) << std::hex << id;
    EXPECT_EQ(node->GetID(), id);
    EXPECT_STREQ(node->GetName(), kOrder[at].name);
    // A node constructed outside a graph belongs to no master.
    EXPECT_EQ(node->m_Master, nullptr);
  }
  EXPECT_EQ(count, std::size(kOrder));
  // Bounded by both sizes because the count check above does not stop the test; a registry longer
  // than the table must not read past the table.
  for (uint32_t i = 0; i < count && i < std::size(kOrder); ++i)
    EXPECT_EQ(PictureProcessMaster::GetKnownProcess(i), kOrder[i].id) << i;
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(0), 1u);
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(8), 0x0001FFFFu);
  // The table has 45 rows, so index 44 is the last kind and 45 already gives the end mark.
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(44), 0x7FFF0009u);
  EXPECT_EQ(PictureProcessMaster::GetKnownProcess(45), 0xFFFFFFFFu);

  // A second call changes nothing.
  const int64_t types = PictureProcessMaster::m_DataTypeIDs.m_Size;
  // Repeating the call succeeds and adds no entries, which is what lets the tests below call it
  // without knowing whether it has already run.
  EXPECT_TRUE(InitPictureProcess());
  EXPECT_EQ(PictureProcessMaster::m_DataTypeIDs.m_Size, types);
  EXPECT_EQ(Registered(), count);
}

TEST(InitPictureProcess, GaussianNodeBuiltByIdentifier) {
  // Called here as well so that the test also works when it is run alone.
  InitPictureProcess();
  auto image = RandomImage(16, 12, Colormodel::RGB8, 3);
  // A copy of the pixel data, compared after the node is gone: connecting, reading back and
  // deleting must leave the image as it was.
  const auto before = Raw(*image);
  PictureProcess* node = PictureProcessMaster::ConstructProcess(0x00030103);
  ASSERT_NE(node, nullptr);
  IFDouble factor;
  factor.value = 1.1;
  EXPECT_EQ(node->SetParameter(0, DataType::Double, &factor), 0u);
  EXPECT_EQ(node->SetParameter(1, DataType::Double, &factor), 0u);
  IFImage in;
  in.image = image.get();
  EXPECT_EQ(node->SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
  EXPECT_EQ(static_cast<IFDouble*>(node->GetParameter(0).data)->value, 1.1);
  EXPECT_EQ(static_cast<IFDouble*>(node->GetParameter(1).data)->value, 1.1);
  // Proceed has not run, yet output 0 already hands on the connected image itself, not a new one.
  EXPECT_EQ(static_cast<IFImage*>(node->GetOutputInterface(0).data)->image, image.get());
  // The node goes while the image and the local values it was given are still alive; the image
  // stays with the test, which reads it in the next line.
  delete node;
  EXPECT_EQ(Raw(*image), before);
}

TEST(InitPictureProcess, GraphOfHistogramEqualizerAndLookUp) {
  InitPictureProcess();
  // Half the pixels at 60, half at 180: the equalised table sends them to 127 and 255.
  auto image = MakeImage(64, 48, Colormodel::GREY8, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x < 32 ? 60 : 180); });
  PictureProcessMaster graph;
  // Set before the nodes are added; node 2 is checked for the same count further down.
  graph.m_WorkerCount = 4;
  ASSERT_TRUE(graph.AddProcess(0x00020101));  // Histogram 8
  ASSERT_TRUE(graph.AddProcess(0x00020006));  // Histogram Equalizer
  ASSERT_TRUE(graph.AddProcess(0x00020003));  // LookUp
  // Arguments are source node, its output, target node, its input. Nodes are numbered in the order
  // they were added, so 0 is the histogram, 1 the equalizer and 2 the LookUp.
  ASSERT_TRUE(graph.Connect(0, 1, 1, 0));     // colour histogram -> equalizer
  ASSERT_TRUE(graph.Connect(0, 0, 2, 0));     // image -> LookUp
  ASSERT_TRUE(graph.Connect(1, 0, 2, 1));     // table -> LookUp
  IFImage in;
  in.image = image.get();
  // The graph gets its image through the unconnected input of node 0. Both the wrapper and the
  // image have to outlive Proceed.
  ASSERT_EQ(graph.GetProcess(0)->SetInputInterface(0, {DataType::Image, &in, nullptr}), 0u);
  EXPECT_EQ(graph.GetProcess(2)->m_WorkerCount, 4u);
  graph.Proceed();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(graph.GetProcess(i)->m_Status.load(), L"successful") << i;
  // The result is read from the source image, because the LookUp writes in place. Column 0 lies in
  // the dark half and column 63 in the bright one.
  EXPECT_EQ(Grey(*image, 0, 0), 127);
  EXPECT_EQ(Grey(*image, 63, 47), 255);
}

}  // namespace
