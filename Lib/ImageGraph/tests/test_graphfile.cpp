// The graph file: byte-exact images (python3 struct), nested graphs, the CR LF file form
// checked with unix2dos and dos2unix, and hostile images that must leave the graph as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "GraphInternal.h"
#include "GraphSeeds.h"
#include "TestSupport.h"

namespace {

using namespace igtest;

class GraphFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }

  static std::vector<uint8_t> Image(PictureProcessMaster& g) {
    MemBlockDesc block;
    EXPECT_EQ(g.SaveToMem(&block), 0u);
    return Bytes(block);
  }
  static uint64_t Read(PictureProcessMaster& g, const std::vector<uint8_t>& bytes) {
    MemBlockDesc block;
    Fill(block, bytes);
    return g.ReadFromMem(&block);
  }
};

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The image of a graph whose only node is a graph, `depth` levels deep.
std::vector<uint8_t> NestedImage(int depth) {
  std::vector<uint8_t> image = Words({12, 0, 0});
  for (int level = 0; level < depth; ++level) {
    std::vector<uint8_t> dump = Words({2, 0, static_cast<uint32_t>(image.size())});
    Append(dump, image);
    Append(dump, Words({DataType::DWord, 4, 1, 0, 0, 0, 0}));
    std::vector<uint8_t> outer = Words({0, 1, 1, static_cast<uint32_t>(dump.size())});
    Append(outer, dump);
    Append(outer, Words({0}));
    const uint32_t size = static_cast<uint32_t>(outer.size());
    std::memcpy(outer.data(), &size, 4);
    image.swap(outer);
  }
  return image;
}

// Images put together entry by entry.
struct ImageBuilder {
  std::vector<uint8_t> nodes, records;
  uint32_t nodeCount = 0, recordCount = 0;
  void Node(uint32_t kind, const std::vector<uint8_t>& dump) {
    Append(nodes, Words({kind, static_cast<uint32_t>(dump.size())}));
    Append(nodes, dump);
    ++nodeCount;
  }
  void Record(uint32_t s, uint32_t sp, uint32_t d, uint32_t dp) {
    Append(records, Words({s, sp, d, dp}));
    ++recordCount;
  }
  std::vector<uint8_t> Image() const {
    std::vector<uint8_t> image = Words({0, nodeCount});
    Append(image, nodes);
    Append(image, Words({recordCount}));
    Append(image, records);
    const uint32_t size = static_cast<uint32_t>(image.size());
    std::memcpy(image.data(), &size, 4);
    return image;
  }
};

// A chain node's dump: no pin kinds, its output value as parameter 0.
std::vector<uint8_t> ChainDump(uint32_t out) { return Words({1, 0, 0, 0, 1, DataType::DWord, 4, out, 0, 0, 0, 0}); }

// A nested graph's dump holding `image`, loop count 1.
std::vector<uint8_t> GraphDump(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> dump = Words({2, 0, static_cast<uint32_t>(image.size())});
  Append(dump, image);
  Append(dump, Words({DataType::DWord, 4, 1, 0, 0, 0, 0}));
  return dump;
}

constexpr uint32_t kExt = PictureProcessMaster::kExternal;

// Records that keep the reader sweeping: a head and `links` chain nodes whose records come
// last link first (each link connects one sweep after the one before), then a nested graph
// with `inner` external outputs and external input 3 bound (inputs 0 to 2 are not), a sink.
// After the chain's records: `ballast` records from the nested graph's outputs to outputs of
// the graph, and `loose` records from inputs of the graph to a nested input that no inner
// record binds (they cannot be cleared, so they pile up on that input).
std::vector<uint8_t> SweepImage(uint32_t links, uint32_t ballast, uint32_t inner, uint32_t loose) {
  ImageBuilder nested;
  nested.Node(kChainNode, ChainDump(1));
  for (uint32_t k = 0; k < inner; ++k) nested.Record(0, 0, kExt, k);
  nested.Record(kExt, 3, 0, 0);
  ImageBuilder outer;
  outer.Node(kChainNode, ChainDump(1));
  for (uint32_t i = 1; i <= links; ++i) outer.Node(kChainNode, ChainDump(0));
  const uint32_t graph = links + 1, sink = links + 2;
  outer.Node(1, GraphDump(nested.Image()));
  outer.Node(kChainNode, ChainDump(0));
  for (uint32_t i = links; i >= 1; --i) {
    outer.Record(i - 1, 0, i, 0);
    outer.Record(i - 1, 0, i, 1);
  }
  for (uint32_t k = 0; k < ballast; ++k) outer.Record(graph, 1 + k % inner, kExt, k);
  for (uint32_t k = 0; k < loose; ++k) outer.Record(kExt, k, graph, 2);
  outer.Record(graph, 1, sink, 0);
  outer.Record(kExt, loose, graph, 4);
  return outer.Image();
}

// The reader as designed, through the graph's own editing operations: each node by kind with
// its dump, then sweeps of Connect over all records while a sweep gains. The image of the
// graph it makes.
std::vector<uint8_t> ReadThroughConnect(const std::vector<uint8_t>& image) {
  auto word = [&](size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, image.data() + at, 4);
    return w;
  };
  PictureProcessMaster g;
  size_t at = 4;
  const uint32_t nodes = word(at);
  at += 4;
  std::vector<uint32_t> placed;
  for (uint32_t i = 0; i < nodes; ++i) {
    const uint32_t kind = word(at), size = word(at + 4);
    at += 8;
    placed.push_back(PictureProcessMaster::kNone);
    if (g.AddProcess(kind)) {
      MemBlockDesc dump;
      dump.Create(image.data() + at, size);
      EXPECT_TRUE(g.GetProcess(g.GetProcessCnt() - 1)->ReadDump(&dump));
      placed.back() = g.GetProcessCnt() - 1;
    }
    at += size;
  }
  auto place = [&](uint32_t p) { return p == kExt ? p : p < nodes ? placed[p] : PictureProcessMaster::kNone; };
  const uint32_t count = word(at);
  at += 4;
  for (size_t before = 0;;) {
    size_t made = 0;
    for (uint32_t r = 0; r < count; ++r) {
      const size_t p = at + 16 * r;
      made += g.Connect(place(word(p)), word(p + 4), place(word(p + 8)), word(p + 12));
    }
    if (made <= before) break;
    before = made;
  }
  MemBlockDesc block;
  EXPECT_EQ(g.SaveToMem(&block), 0u);
  return Bytes(block);
}
TEST_F(GraphFile, EmptyGraphIs12Bytes) {
  PictureProcessMaster g;
  EXPECT_EQ(Image(g), Words({12, 0, 0}));
}

TEST_F(GraphFile, OneBareNodeIs56BytesAsStructReadsIt) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  g.GetProcess(0)->m_HostValues[2] = -7;
  TempDir dir;
  WriteFile(dir.File("g.bin"), Image(g));
  EXPECT_EQ(Unpack(dir.File("g.bin"), "<4I5I4iI"),
            "56 56,1," + std::to_string(kBareNode) + ",36,1,0,0,0,0,0,0,-7,0,0\n");
}

TEST_F(GraphFile, SavingBehindOtherDataCountsTheImageAlone) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  MemBlockDesc block;
  block.Add(uint32_t{0xDEADBEEF});
  ASSERT_EQ(g.SaveToMem(&block), 0u);
  std::vector<uint8_t> bytes = Bytes(block);
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + 4, 4);
  EXPECT_EQ(size, bytes.size() - 4);
  // ReadFromMem reads from position 0: the image is read through a view that starts at it.
  MemBlockDesc view;
  view.m_pData = block.m_pData + 4;
  view.m_Size = block.m_Size - 4;
  PictureProcessMaster back;
  EXPECT_EQ(back.ReadFromMem(&view), 0u);
  EXPECT_EQ(back.GetProcessCnt(), 1u);
  view.m_pData = nullptr;
  view.m_Size = 0;
  EXPECT_EQ(back.ReadFromMem(nullptr), 0u);
  EXPECT_EQ(back.SaveToMem(nullptr), 0u);
}

// A graph with a value node, a nested graph of two connected value nodes bound to external
// pins, the connections between them and a loop count whose bytes are 0x0A and 0x1A.
void BuildNested(PictureProcessMaster& g) {
  ASSERT_TRUE(g.AddProcess(kBareNode));
  ASSERT_TRUE(g.AddProcess(kValueNode));
  ASSERT_TRUE(g.AddProcess(1));
  auto* inner = static_cast<PictureProcessMaster*>(g.GetProcess(2));
  ASSERT_TRUE(inner->AddProcess(kValueNode));
  ASSERT_TRUE(inner->AddProcess(kValueNode));
  ASSERT_TRUE(inner->Connect(0, 1, 1, 1));
  ASSERT_TRUE(inner->SetExternalInput(0, 0));
  ASSERT_TRUE(inner->SetExternalOutput(1, 0));
  inner->m_LoopCount.value = 0x1A0A;
  inner->m_HostValues[1] = 0x0A0A0A0A;
  static_cast<TestNode*>(inner->GetProcess(1))->m_Parameter.value = 0x0B0A;
  static_cast<TestNode*>(g.GetProcess(1))->m_Parameter.value = 99;
  ASSERT_TRUE(g.Connect(1, 0, 2, 1));  // into the nested graph's external input
  ASSERT_TRUE(g.SetExternalOutput(2, 1));
}

void ExpectNested(PictureProcessMaster& g) {
  ASSERT_EQ(g.GetProcessCnt(), 3u);
  EXPECT_EQ(g.GetProcess(0)->GetID(), kBareNode);
  EXPECT_EQ(static_cast<TestNode*>(g.GetProcess(1))->m_Parameter.value, 99u);
  auto* inner = dynamic_cast<PictureProcessMaster*>(g.GetProcess(2));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->m_Master, &g);
  EXPECT_EQ(inner->m_LoopCount.value, 0x1A0Au);
  EXPECT_EQ(inner->m_HostValues[1], 0x0A0A0A0A);
  ASSERT_EQ(inner->GetProcessCnt(), 2u);
  EXPECT_EQ(static_cast<TestNode*>(inner->GetProcess(1))->m_Parameter.value, 0x0B0Au);
  EXPECT_EQ(inner->GetSourceProcess(1, 1), 0u);
  EXPECT_EQ(inner->GetInputInterfaceCnt(), 2u);
  EXPECT_EQ(inner->GetProcess(0)->GetInputInterface(0).data, g.GetProcess(1)->GetOutputInterface(0).data);
  EXPECT_EQ(g.GetOutputInterfaceCnt(), 2u);
  EXPECT_EQ(g.GetOutputInterface(1).data, inner->GetProcess(1)->GetOutputInterface(0).data);
}

TEST_F(GraphFile, NestedGraphRoundTripsThroughMemory) {
  PictureProcessMaster g;
  BuildNested(g);
  const std::vector<uint8_t> image = Image(g);
  // The nested graph's entry: kind 1, then its dump 2, 0 and the nested image's length.
  // Behind size and N (8), the bare node's entry (8 + 36) and the value node's (8 + 64).
  const size_t at = 8 + 44 + 72;
  uint32_t fields[4];
  std::memcpy(fields, image.data() + at, 16);
  EXPECT_EQ(fields[0], 1u);
  uint32_t dump[3];
  std::memcpy(dump, image.data() + at + 8, 12);
  EXPECT_EQ(dump[0], 2u);
  EXPECT_EQ(dump[1], 0u);
  PictureProcessMaster back;
  ASSERT_EQ(Read(back, image), 0u);
  ExpectNested(back);
  EXPECT_EQ(Image(back), image);
  // From a block that lives in a swap file.
  MemBlockDesc swapped;
  Fill(swapped, image);
  ASSERT_TRUE(swapped.Swap(0));
  ASSERT_EQ(swapped.m_pData, nullptr);
  PictureProcessMaster fromDisk;
  ASSERT_EQ(fromDisk.ReadFromMem(&swapped), 0u);
  ExpectNested(fromDisk);
}

TEST_F(GraphFile, FileIsTheImageWithCrLfAsTheOutsideToolsSeeIt) {
  PictureProcessMaster g;
  BuildNested(g);
  const std::vector<uint8_t> image = Image(g);
  TempDir dir;
  const std::string file = dir.File("graph.tgf");
  ASSERT_EQ(g.SaveToFile(Wide(file).c_str()), 0u);
  const std::vector<uint8_t> saved = ReadFile(file);
  size_t lineFeeds = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    lineFeeds += image[i] == 0x0A;
    // unix2dos keeps a CR LF pair as it is: the oracle holds for images without one.
    ASSERT_FALSE(image[i] == 0x0D && i + 1 < image.size() && image[i + 1] == 0x0A);
  }
  EXPECT_GT(lineFeeds, 3u);
  EXPECT_EQ(saved.size(), image.size() + lineFeeds);

  WriteFile(dir.File("image.bin"), image);
  bool ok = false;
  RunTool("unix2dos -q -f -n '" + dir.File("image.bin") + "' '" + dir.File("dos.bin") + "'", &ok);
  ASSERT_TRUE(ok) << "unix2dos (package dos2unix) is needed";
  EXPECT_EQ(ReadFile(dir.File("dos.bin")), saved);
  RunTool("dos2unix -q -f -n '" + file + "' '" + dir.File("unix.bin") + "'", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ReadFile(dir.File("unix.bin")), image);

  PictureProcessMaster back;
  ASSERT_EQ(back.ReadFromFile(Wide(file).c_str()), 0u);
  ExpectNested(back);
  // A file written elsewhere in CR LF form reads the same.
  PictureProcessMaster fromDos;
  ASSERT_EQ(fromDos.ReadFromFile(Wide(dir.File("dos.bin")).c_str()), 0u);
  EXPECT_EQ(Image(fromDos), image);
}

TEST_F(GraphFile, FilesThatCannotBeWrittenOrOpenedAreReported) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  TempDir dir;
  EXPECT_EQ(g.SaveToFile(Wide(dir.File("missing/folder/g.tgf")).c_str()), GraphResultFileNotOpened);
  EXPECT_EQ(g.SaveToFile(nullptr), GraphResultFileNotOpened);
  EXPECT_EQ(g.ReadFromFile(Wide(dir.File("absent.tgf")).c_str()), GraphResultFileNotOpened);
  EXPECT_EQ(g.GetProcessCnt(), 1u);
  // A file shorter than its size field, or too short for any image, is no graph.
  WriteFile(dir.File("short.tgf"), Words({100, 0, 0}));
  EXPECT_EQ(g.ReadFromFile(Wide(dir.File("short.tgf")).c_str()), GraphResultBadData);
  WriteFile(dir.File("tiny.tgf"), {4, 0});
  EXPECT_EQ(g.ReadFromFile(Wide(dir.File("tiny.tgf")).c_str()), GraphResultBadData);
  EXPECT_EQ(g.GetProcessCnt(), 1u);
  // Bytes behind the image are not read.
  std::vector<uint8_t> padded = Words({12, 0, 0, 0xFFFFFFFFu});
  WriteFile(dir.File("padded.tgf"), padded);
  EXPECT_EQ(g.ReadFromFile(Wide(dir.File("padded.tgf")).c_str()), 0u);
  EXPECT_EQ(g.GetProcessCnt(), 0u);
}

TEST_F(GraphFile, UnknownNodeKindsDropOnlyTheirOwnRecords) {
  // Entries: unknown kind, value node, value node; records 1 -> 2 and 0 -> 2.
  std::vector<uint8_t> dumpValue = Words({1, 0, 2, DataType::DWord, DataType::Image, 2, DataType::DWord, DataType::Image,
                                          1, DataType::DWord, 4, 5, 0, 0, 0, 0});
  std::vector<uint8_t> image = Words({0, 3, 0x7777u, 0});
  Append(image, Words({kValueNode, static_cast<uint32_t>(dumpValue.size())}));
  Append(image, dumpValue);
  Append(image, Words({kValueNode, static_cast<uint32_t>(dumpValue.size())}));
  Append(image, dumpValue);
  Append(image, Words({2, 1, 0, 2, 0, 0, 0, 2, 1}));
  const uint32_t size = static_cast<uint32_t>(image.size());
  std::memcpy(image.data(), &size, 4);
  PictureProcessMaster g;
  ASSERT_EQ(Read(g, image), 0u);
  ASSERT_EQ(g.GetProcessCnt(), 2u);
  EXPECT_EQ(static_cast<TestNode*>(g.GetProcess(0))->m_Parameter.value, 5u);
  // The record between the value nodes joins them; the one from the missing node is gone.
  EXPECT_EQ(g.GetSourceProcess(1, 0), 0u);
  EXPECT_EQ(g.GetSourceProcess(1, 1), PictureProcessMaster::kNone);
  EXPECT_EQ(g.m_Connections.GetItemCnt(), 1u);

  // An image whose only node is unknown reads as a graph without nodes.
  PictureProcessMaster lone;
  ASSERT_EQ(Read(lone, Words({36, 1, 0x7777u, 0, 1, 0, 0, 0, 0})), 0u);
  EXPECT_EQ(lone.GetProcessCnt(), 0u);
  EXPECT_EQ(lone.m_Connections.GetItemCnt(), 0u);
}

TEST_F(GraphFile, HostileImagesLeaveTheGraphAsItWas) {
  PictureProcessMaster source;
  BuildNested(source);
  const std::vector<uint8_t> valid = Image(source);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"node count beyond the bytes", Words({12, 0xFFFFFFFFu, 0})},
      {"dump size beyond the bytes", Words({24, 1, kBareNode, 0xFFFFFFF0u, 0, 0})},
      {"record count beyond the bytes", Words({12, 0, 0x10000000u})},
      {"no record count", Words({8, 0})},
      {"pin count beyond the bytes", Words({40, 1, kBareNode, 20, 1, 0, 0x40000000u, 0, 0, 0})},
      {"graph dump entries beyond the bytes", Words({32, 1, 1, 12, 0xFFFFFFFFu, 0, 0, 0})},
      {"nested image beyond its entry", Words({36, 1, 1, 16, 1, 0, 0xFFFFu, 0, 0})},
      {"nested image that is cut", Words({44, 1, 1, 24, 1, 0, 8, 99, 1, 0})},
      {"nesting beyond the limit", NestedImage(100)},
      {"empty", {}},
  };
  for (size_t cut = 0; cut < valid.size(); cut += 7) {
    std::vector<uint8_t> prefix(valid.begin(), valid.begin() + static_cast<long>(cut));
    cases.push_back({"cut at " + std::to_string(cut), prefix});
  }
  for (const Case& c : cases) {
    PictureProcessMaster g;
    ASSERT_TRUE(g.AddProcess(kBareNode));
    ASSERT_TRUE(g.AddProcess(kValueNode));
    ASSERT_TRUE(g.Connect(1, 0, 1, 0));
    PictureProcess* first = g.GetProcess(0);
    EXPECT_EQ(Read(g, c.bytes), GraphResultBadData) << c.name;
    EXPECT_EQ(g.GetProcessCnt(), 2u) << c.name;
    EXPECT_EQ(g.GetProcess(0), first) << c.name;
    EXPECT_EQ(g.m_Connections.GetItemCnt(), 1u) << c.name;
  }
  // Nesting within the limit reads.
  PictureProcessMaster deep;
  EXPECT_EQ(Read(deep, NestedImage(60)), 0u);
  EXPECT_EQ(deep.GetProcessCnt(), 1u);
}

TEST_F(GraphFile, GraphDumpReadsParametersAndHostValues) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  g.m_LoopCount.value = 3;
  g.m_HostValues[3] = 44;
  MemBlockDesc dump;
  ASSERT_TRUE(g.CreateDump(&dump));
  PictureProcessMaster back;
  ASSERT_TRUE(back.ReadDump(&dump));
  EXPECT_EQ(back.m_LoopCount.value, 3u);
  EXPECT_EQ(back.m_HostValues[3], 44);
  EXPECT_EQ(back.GetProcessCnt(), 1u);
  // An ordinary node's reader does not take a graph dump (its first word is 2).
  TestNode node(kBareNode, {}, {}, true);
  node.m_HostValues[0] = 8;
  EXPECT_TRUE(node.ReadDump(&dump));
  EXPECT_EQ(node.m_HostValues[0], 8);
  EXPECT_EQ(node.m_SetParameterCalls, 0);
}



// The reader's sweeps connect records through indexes: the graph it makes is the one that
// sweeps of Connect make, record for record, also with nested graphs, external pins and
// records that pile up on an input that cannot be cleared.
TEST_F(GraphFile, SweepsMakeWhatConnectMakes) {
  PictureProcessMaster nested;
  BuildNested(nested);
  std::vector<std::vector<uint8_t>> images = {SweepImage(12, 40, 9, 6), SweepImage(3, 0, 1, 0), Image(nested)};
  for (const char* seed : {"bare.bin", "empty.bin", "nested.bin", "params.bin", "records.bin"})
    images.push_back(ReadFile(std::string(IMAGEGRAPH_TEST_DATA) + "/graphs/" + seed));
  for (const std::vector<uint8_t>& image : images) {
    PictureProcessMaster g;
    ASSERT_EQ(Read(g, image), 0u);
    EXPECT_EQ(Image(g), ReadThroughConnect(image));
  }
  // The chain is whole: its last link connected in the twelfth sweep.
  PictureProcessMaster g;
  ASSERT_EQ(Read(g, SweepImage(12, 40, 9, 6)), 0u);
  EXPECT_EQ(static_cast<ChainNode*>(g.GetProcess(12))->Out().value, 1u);
  EXPECT_EQ(g.GetOutputInterfaceCnt(), 41u);
  EXPECT_EQ(g.GetSourceProcess(14, 0), 13u);
}

// --- The reader's sweeps against the designed ones -----------------------------------------

// What a graph's nodes read and hold: for every node (nested graphs included) its kind, each
// input's kind and what it reads (the output of which node, by position, or else a value's
// kind and content), each output's kind and content. Two reads of one image must agree on
// this as well as on the saved image: a consumer left on a value that its producer no longer
// shows would read something else when the graph runs.
class GraphState {
 public:
  explicit GraphState(PictureProcessMaster& g) {
    Collect(g, "");
    Describe(g, "");
  }
  const std::string& Text() const { return m_Text; }

 private:
  static constexpr uint32_t kPins = 64;  // a nested graph may claim far external pins

  static std::string Content(IFData* value) {
    if (!value) return "-";
    MemBlockDesc saved;
    value->Save(&saved);
    const std::vector<uint8_t> bytes = Bytes(saved);
    std::string text = std::to_string(value->kind) + "[";
    for (uint8_t b : bytes) text += std::to_string(b) + ",";
    return text + "]";
  }
  void Collect(PictureProcessMaster& g, const std::string& path) {
    for (uint32_t i = 0; i < g.GetProcessCnt(); ++i) {
      PictureProcess* node = g.GetProcess(i);
      const std::string name = path + "/" + std::to_string(i);
      for (uint32_t q = 0; q < std::min(node->GetOutputInterfaceCnt(), kPins); ++q)
        if (IFData* data = node->GetOutputInterface(q).data) m_Producers.emplace(data, name + ":" + std::to_string(q));
      if (auto* inner = dynamic_cast<PictureProcessMaster*>(node)) Collect(*inner, name);
    }
  }
  void Describe(PictureProcessMaster& g, const std::string& path) {
    for (uint32_t i = 0; i < g.GetProcessCnt(); ++i) {
      PictureProcess* node = g.GetProcess(i);
      const std::string name = path + "/" + std::to_string(i);
      m_Text += name + " " + std::to_string(node->GetID()) + " in";
      for (uint32_t p = 0; p < std::min(node->GetInputInterfaceCnt(), kPins); ++p) {
        const IFStruct pin = node->GetInputInterface(p);
        const auto producer = m_Producers.find(pin.data);
        m_Text += " " + std::to_string(node->GetInputInterfaceType(p)) + "=" +
                  (producer != m_Producers.end() ? producer->second : Content(pin.data));
      }
      m_Text += " out";
      for (uint32_t q = 0; q < std::min(node->GetOutputInterfaceCnt(), kPins); ++q)
        m_Text += " " + std::to_string(node->GetOutputInterfaceType(q)) + "=" + Content(node->GetOutputInterface(q).data);
      m_Text += "\n";
      if (auto* inner = dynamic_cast<PictureProcessMaster*>(node)) Describe(*inner, name);
    }
  }

  std::map<IFData*, std::string> m_Producers;
  std::string m_Text;
};

struct ReadOutcome {
  uint64_t result = 0;
  std::vector<uint8_t> image;
  std::string state;
};

// Reads an image with the sweeps as designed (every record in every sweep) or as the reader
// makes them (only records whose connection can have changed).
ReadOutcome ReadWithSweeps(const std::vector<uint8_t>& image, bool everyRecord) {
  imagegraph::SetEverySweepConnectsEveryRecord(everyRecord);
  PictureProcessMaster g;
  MemBlockDesc block;
  Fill(block, image);
  ReadOutcome outcome;
  outcome.result = g.ReadFromMem(&block);
  imagegraph::SetEverySweepConnectsEveryRecord(false);
  MemBlockDesc saved;
  g.SaveToMem(&saved);
  outcome.image = Bytes(saved);
  outcome.state = GraphState(g).Text();
  return outcome;
}

// A graph image with these nodes (made through the registry, each given its parameter) and
// these records.
std::vector<uint8_t> ImageOf(PictureProcessMaster& nodes, const std::vector<std::array<uint32_t, 4>>& records) {
  MemBlockDesc block;
  EXPECT_EQ(nodes.SaveToMem(&block), 0u);
  std::vector<uint8_t> image = Bytes(block);
  image.resize(image.size() - 4);  // the record count of a graph without records
  Append(image, Words({static_cast<uint32_t>(records.size())}));
  for (const auto& r : records) Append(image, Words({r[0], r[1], r[2], r[3]}));
  const uint32_t size = static_cast<uint32_t>(image.size());
  std::memcpy(image.data(), &size, 4);
  return image;
}

constexpr uint32_t kStringKind = 0x7FFF0006u;

// A head and `links` chain links appended to the nodes, with their records last link first
// (each link connects one sweep after the one before).
void AddLinks(PictureProcessMaster& nodes, std::vector<std::array<uint32_t, 4>>& records, uint32_t links) {
  const uint32_t head = nodes.GetProcessCnt();
  for (uint32_t i = 0; i <= links; ++i) {
    nodes.AddProcess(kChainNode);
    IFDWord value;
    value.value = i == 0 ? 1 : 0;
    nodes.GetProcess(head + i)->SetParameter(0, DataType::DWord, &value);
  }
  for (uint32_t i = head + links; i > head; --i) {
    records.push_back({i - 1, 0, i, 0});
    records.push_back({i - 1, 0, i, 1});
  }
}

void SetText(PictureProcess& node, uint32_t index, const std::wstring& text) {
  IFString value;
  value.Set(text.c_str(), 0);
  node.SetParameter(index, DataType::String, &value);
}

// A chain of String nodes whose records come last link first: node 0's format "{{str}}" makes
// the text "{str}"; link i takes link i - 1's text as its format (which makes its pin 1) and
// node 0's text on that pin, so each link connects one sweep after the one before.
std::vector<uint8_t> StringChainImage(uint32_t links) {
  PictureProcessMaster nodes;
  nodes.AddProcess(kStringKind);
  SetText(*nodes.GetProcess(0), 0, L"{{str}}");
  std::vector<std::array<uint32_t, 4>> records;
  for (uint32_t i = 1; i <= links; ++i) nodes.AddProcess(kStringKind);
  for (uint32_t i = links; i >= 1; --i) {
    records.push_back({i - 1, 0, i, 0});
    records.push_back({0, 0, i, 1});
  }
  return ImageOf(nodes, records);
}

// Random graphs of nodes whose connections make, retype or drop pins of other nodes (String
// formats fed from texts, chain links, arithmetic nodes that follow their inputs' kinds, list
// and counter nodes, nested graphs with external pins) and records among them, external ones,
// repeated ones and ones to pins that do not exist, in random order.
std::vector<uint8_t> RandomGraphImage(std::mt19937& random) {
  const uint32_t kinds[] = {kStringKind, kStringKind, kStringKind, kChainNode, kValueNode, 0x7FFF0003u,
                            0x7FFF0004u, 0x7FFF0001u, 0x7FFF0007u, 0x00010009u, 1};
  const wchar_t* formats[] = {L"{{str}}", L"{str}", L"{str}{str}", L"{{str}}{{int ??}}", L"a{int ??}", L"{flt}-{str}",
                              L"", L"{lut8}", L"{str}{{str}}"};
  auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  PictureProcessMaster nodes;
  const uint32_t count = 2 + pick(9);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t kind = kinds[pick(std::size(kinds))];
    if (!nodes.AddProcess(kind)) continue;
    PictureProcess& node = *nodes.GetProcess(nodes.GetProcessCnt() - 1);
    if (kind == kStringKind) SetText(node, 0, formats[pick(std::size(formats))]);
    if (kind == 0x00010009u) SetText(node, 0, pick(2) ? L"img/p{cnt0?}.tif" : L"x{cnt0??}_{cnt1?}.jpg");
    if (kind == kChainNode) {
      IFDWord value;
      value.value = pick(2);
      node.SetParameter(0, DataType::DWord, &value);
    }
    if (kind == 1) {
      auto& inner = static_cast<PictureProcessMaster&>(node);
      for (int k = 0; k < 2; ++k) {
        inner.AddProcess(pick(2) ? kStringKind : kChainNode);
        if (inner.GetProcess(k)->GetID() == kStringKind) SetText(*inner.GetProcess(k), 0, formats[pick(3)]);
      }
      inner.Connect(0, 0, 1, pick(2));
      inner.SetExternalInput(pick(2), pick(2));
      inner.SetExternalOutput(1, 0);
      if (pick(2)) inner.SetExternalOutput(0, 0);
    }
  }
  const uint32_t made = nodes.GetProcessCnt();
  std::vector<std::array<uint32_t, 4>> records;
  for (uint32_t r = pick(3 * made + 2); r > 0; --r) {
    const uint32_t src = pick(8) == 0 ? kExt : pick(made), dst = pick(8) == 0 ? kExt : pick(made);
    if (src == kExt && dst == kExt) continue;
    records.push_back({src, pick(4), dst, pick(4)});
    if (pick(6) == 0) records.push_back(records[pick(static_cast<uint32_t>(records.size()))]);
  }
  // Often a chain of links beside them, so that the sweeps go on for a while (they end when
  // one gains nothing) and late changes still travel.
  if (pick(2)) AddLinks(nodes, records, 2 + pick(5));
  return ImageOf(nodes, records);
}

// Texts that change behind a value object that stays: M's text "{str}" reaches N2's format
// through N0 and N1 one sweep at a time (N1's pin keeps pointing at N0's text while that text
// changes), and only then can N2's pin 1 be connected; a chain of links beside keeps the
// sweeps going.
std::vector<uint8_t> TextCascadeImage() {
  PictureProcessMaster nodes;
  const wchar_t* formats[] = {L"{{str}}", L"{str}", L"{str}", L""};  // M, N0, N1, N2
  for (const wchar_t* format : formats) {
    nodes.AddProcess(kStringKind);
    SetText(*nodes.GetProcess(nodes.GetProcessCnt() - 1), 0, format);
  }
  std::vector<std::array<uint32_t, 4>> records = {{2, 0, 3, 0}, {0, 0, 3, 1}, {1, 0, 2, 1}, {0, 0, 1, 1}};
  AddLinks(nodes, records, 5);
  return ImageOf(nodes, records);
}

// The reader tries a record again only when a connection can have changed it; it must make the
// graph that the designed sweeps make, record for record and in the same order, with every
// input reading the same value: on every graph of these tests, the fuzz target's seeds (files
// and images of the writer), what "make fuzz" has found (when its corpus is there), random
// graphs and chains; the small ones also with their records in other orders and with one
// record changed. A chain of 3,000 String nodes then reads whole.
TEST_F(GraphFile, ReadingTriesAgainOnlyWhatCanChangeAndMakesTheDesignedGraph) {
  RegisterKindsWithPlugins();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> corpus;
  auto add = [&corpus](const std::string& name, std::vector<uint8_t> image) { corpus.emplace_back(name, std::move(image)); };
  for (const auto& entry : std::filesystem::directory_iterator(std::string(IMAGEGRAPH_TEST_DATA) + "/graphs"))
    add(entry.path().filename(), ReadFile(entry.path()));
  std::vector<std::vector<uint8_t>> seeds;
  MakeGraphSeeds(seeds);
  for (size_t i = 0; i < seeds.size(); ++i) add("seed " + std::to_string(i), seeds[i]);
  size_t found = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(IMAGEGRAPH_FUZZ_CORPUS, error))
    if (entry.is_regular_file() && entry.file_size() <= 65536 && found++ < 5000)
      add(entry.path().filename(), ReadFile(entry.path()));
  PictureProcessMaster nested;
  BuildNested(nested);
  add("nested", Image(nested));
  for (int depth : {1, 4}) add("nested " + std::to_string(depth), NestedImage(depth));
  add("sweeps 12", SweepImage(12, 40, 9, 6));
  add("sweeps 3", SweepImage(3, 0, 1, 0));
  add("sweeps 40", SweepImage(40, 30, 5, 4));
  add("chain of links", SweepImage(200, 0, 1, 0));
  add("chain of String nodes", StringChainImage(200));
  add("texts changing behind their values", TextCascadeImage());
  // Each small one also with its records in other orders and with one record changed.
  std::mt19937 random(20261218);
  const size_t given = corpus.size();
  for (size_t c = 0; c < given; ++c) {
    const std::vector<uint8_t> image = corpus[c].second;  // a copy: the corpus grows below
    const std::string name = corpus[c].first;
    auto word = [&image](size_t at) {
      uint32_t w = 0;
      if (at + 4 <= image.size()) std::memcpy(&w, image.data() + at, 4);
      return w;
    };
    size_t at = 8;
    for (uint32_t n = word(4); n > 0 && at < image.size(); --n) at += 8 + size_t{word(at + 4)};
    const size_t records = at + 4 <= image.size() ? word(at) : 0;
    if (image.size() > 8000 || records < 2 || at + 4 + 16 * records != image.size()) continue;
    std::vector<std::array<uint8_t, 16>> list(records);
    std::memcpy(list.data(), image.data() + at + 4, 16 * records);
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<std::array<uint8_t, 16>> changed = list;
      if (variant == 0) std::reverse(changed.begin(), changed.end());
      if (variant == 1) std::rotate(changed.begin(), changed.begin() + 1, changed.end());
      if (variant == 2) ++changed[random() % records][4 + 4 * (random() % 2) * 2];  // a source or destination pin
      std::vector<uint8_t> other(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at + 4));
      for (const auto& r : changed) other.insert(other.end(), r.begin(), r.end());
      add(name + " variant " + std::to_string(variant), other);
    }
  }
  for (int i = 0; i < 300; ++i) add("random " + std::to_string(i), RandomGraphImage(random));

  size_t connected = 0;
  for (const auto& [name, image] : corpus) {
    const ReadOutcome designed = ReadWithSweeps(image, true), read = ReadWithSweeps(image, false);
    EXPECT_EQ(read.result, designed.result) << name;
    EXPECT_EQ(read.image, designed.image) << name;
    EXPECT_EQ(read.state, designed.state) << name;
    connected += designed.image.size() > 12 && designed.result == 0;
  }
  EXPECT_GT(connected, 300u);
  // The chains are whole: their last links connected in the last sweeps.
  PictureProcessMaster chain;
  ASSERT_EQ(Read(chain, StringChainImage(3000)), 0u);
  EXPECT_EQ(chain.m_Connections.GetItemCnt(), 6000u);
  auto* last = dynamic_cast<IFString*>(chain.GetProcess(3000)->GetOutputInterface(0).data);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::wstring(last->text, last->length), L"{str}");
}

// A file whose records each wait for the one before took time cubic in its records (every
// connection walked the record list, and every connection through a nested graph walked the
// nested list): 300 sweeps over 3,600 records and a nested graph of 2,000 records (107 KB)
// took many minutes. The work is now quadratic at worst: a few seconds even here.
TEST_F(GraphFile, SweepsOverManyRecordsStayQuadratic) {
  const std::vector<uint8_t> image = SweepImage(300, 3000, 2000, 0);
  TempDir dir;
  const std::string file = dir.File("sweeps.tgf");
  std::vector<uint8_t> stored;  // as written on disk: each LF as CR LF
  for (uint8_t b : image) {
    if (b == 0x0A) stored.push_back(0x0D);
    stored.push_back(b);
  }
  WriteFile(file, stored);
  PictureProcessMaster g;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(g.ReadFromFile(Wide(file).c_str()), 0u);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 60.0);
  EXPECT_EQ(static_cast<ChainNode*>(g.GetProcess(300))->Out().value, 1u);
  EXPECT_EQ(g.m_Connections.GetItemCnt(), 600u + 3000u + 2u);
}

// The file is read as far as its size word names, and only a regular file is read: a sparse
// 64 GiB file holding an empty graph at its start reads those 12 bytes; /dev/zero and a named
// pipe without a writer are refused at once; a size word that claims more than the file holds
// reads what is there and refuses it.
TEST_F(GraphFile, ReadsOnlyTheImageOfARegularFile) {
  TempDir dir;
  const std::string sparse = dir.File("huge.tgf");
  WriteFile(sparse, Words({12, 0, 0}));
  std::error_code error;
  std::filesystem::resize_file(sparse, uint64_t{64} << 30, error);
  if (error) GTEST_SKIP() << "no sparse 64 GiB file here: " << error.message();
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  EXPECT_EQ(g.ReadFromFile(Wide(sparse).c_str()), 0u);
  EXPECT_EQ(g.GetProcessCnt(), 0u);

  const std::string fifo = dir.File("pipe.tgf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(dir.File("claims.tgf"), Words({0xFFFFFFF0u, 0, 0, 0}));
  for (const std::string& path : {std::string("/dev/zero"), fifo, dir.File("claims.tgf"), dir.File("")}) {
    ASSERT_TRUE(g.AddProcess(kBareNode));
    EXPECT_NE(g.ReadFromFile(Wide(path).c_str()), 0u) << path;
    EXPECT_EQ(g.GetProcessCnt(), 1u) << path;
    ASSERT_TRUE(g.DeleteProcess(0));
  }
}

}  // namespace
