// The graph: runs and loop counts, connections and their records, renumbering, external pins
// and graphs inside graphs.
#include <gtest/gtest.h>

#include <array>

#include "TestSupport.h"

namespace {

using namespace igtest;
using Record = std::array<uint32_t, 4>;
// In the process slot of a record, X stands for the enclosing graph itself: as a source it means
// an external input, as a destination an external output. The pin next to it counts external pins
// alone, so external input 0 is the graph's input pin 1, behind the loop count.
constexpr uint32_t X = PictureProcessMaster::kExternal;

// Base of the plain graph tests and of the parameterized suites Loops, Connection and Shift, which
// inherit its setup and helpers.
class Graph : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the derived suites inherit it, so RegisterKinds must
  // bear being called repeatedly in one process.
  static void SetUpTestSuite() { RegisterKinds(); }
  // The run log is shared by the tests and by all graphs in them, nested ones too, so entries of
  // an earlier test would break the comparisons.
  void SetUp() override { RunLog().clear(); }

  // A graph of n value nodes (inputs DWord, Image; outputs DWord, Image).
  static void AddValueNodes(PictureProcessMaster& g, int n) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on with
    // fewer nodes.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(g.AddProcess(kValueNode));
  }
  // The cast is unchecked: the index must name a node that really is a TestNode.
  static TestNode* At(PictureProcessMaster& g, uint32_t i) { return static_cast<TestNode*>(g.GetProcess(i)); }
  // Lists the connection records as source node, source pin, destination node, destination pin.
  // They come in list order, so comparing the result also checks where a new record was placed.
  static std::vector<Record> Records(PictureProcessMaster& g) {
    std::vector<Record> out;
    for (CMemoryItem* it = g.m_Connections.GoForward(nullptr); it; it = g.m_Connections.GoForward(it)) {
      auto* r = static_cast<ConnectionReference*>(it);
      out.push_back({r->srcProcess, r->srcPin, r->dstProcess, r->dstPin});
    }
    return out;
  }
};

// A graph without nodes already has pins of its own: the loop count as input 0 and the loop number
// as output 0. The loop count doubles as parameter 0, with the same value object behind both.
TEST_F(Graph, IsANodeOfItsOwn) {
  PictureProcessMaster g;
  EXPECT_EQ(g.GetID(), 1u);
  EXPECT_STREQ(g.GetName(), L"Master");
  EXPECT_TRUE(g.IsReady());
  EXPECT_EQ(g.GetInputInterfaceCnt(), 1u);
  EXPECT_EQ(g.GetOutputInterfaceCnt(), 1u);
  EXPECT_EQ(g.GetParameterCnt(), 1u);
  EXPECT_STREQ(g.GetInputInterface(0).name, L"loop count");
  EXPECT_EQ(g.GetInputInterface(0).data, &g.m_LoopCount);
  EXPECT_STREQ(g.GetOutputInterface(0).name, L"loop nr");
  EXPECT_EQ(g.GetParameter(0).data, &g.m_LoopCount);
  EXPECT_EQ(g.GetParameterType(1), 0u);
  EXPECT_TRUE(g.ReSort());
  EXPECT_TRUE(g.CreateExternalInputs());
  // An unknown kind must leave no empty slot behind: the bare node added next is found at index 0.
  EXPECT_FALSE(g.AddProcess(0x7777u));
  ASSERT_TRUE(g.AddProcess(kBareNode));
  EXPECT_EQ(g.GetProcess(0)->m_Master, &g);
  EXPECT_EQ(g.GetProcess(1), nullptr);
}

struct LoopCase {
  uint32_t loops;
  std::vector<uint32_t> seenProgress;  // the graph's progress as the first node sees it per pass
};

class Loops : public Graph, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(Loops, RunsEveryReadyNodeInListOrderPerPass) {
  PictureProcessMaster g;
  AddValueNodes(g, 2);
  ASSERT_TRUE(g.AddProcess(kBareNode));
  // Node 1 waits for inputs that nothing feeds: it is skipped.
  IFImage image;
  // Values are put straight on both pins, without connection records. Node 0 reads its own
  // parameter as its DWord input, which is enough to make it ready.
  At(g, 0)->SetInputInterface(0, IFStruct{DataType::DWord, &At(g, 0)->m_Parameter, nullptr});
  At(g, 0)->SetInputInterface(1, IFStruct{DataType::Image, &image, nullptr});
  g.m_LoopCount.value = GetParam().loops;
  EXPECT_EQ(g.Proceed(), 0u);
  // With 3 loops the log must read node 0, node 2, three times over, six entries in all; with 0
  // loops it stays empty.
  std::vector<PictureProcess*> expected;
  for (uint32_t i = 0; i < GetParam().loops; ++i) {
    expected.push_back(g.GetProcess(0));
    expected.push_back(g.GetProcess(2));
  }
  EXPECT_EQ(RunLog(), expected);
  EXPECT_EQ(At(g, 0)->m_SeenProgress, GetParam().seenProgress);
  EXPECT_EQ(g.m_LoopNr.value, GetParam().loops);
  // Progress counts in thousandths and ends full even when no pass was run.
  EXPECT_EQ(g.m_Progress.load(), 1000u);
  EXPECT_STREQ(g.m_Status.load(), L"finished");
  EXPECT_EQ(g.m_Busy.load(), 0u);
}

// The progress seen in a pass is 1000 * passes done / loops, rounded down: for 3 loops 0, then
// 1000 / 3 = 333, then 2000 / 3 = 666.
INSTANTIATE_TEST_SUITE_P(Counts, Loops,
                         ::testing::Values(LoopCase{0, {}}, LoopCase{1, {0}}, LoopCase{3, {0, 333, 666}}));

TEST_F(Graph, LoopCountComesFromParameterOrConnection) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  IFDWord five;
  five.value = 5;
  IFDouble wrong;
  // A wrong kind and a wrong index give different error codes; the kind is checked against the
  // loop count's DWord.
  EXPECT_EQ(g.SetParameter(0, DataType::Double, &wrong), ProcessResultBadType);
  EXPECT_EQ(g.SetParameter(1, DataType::DWord, &five), ProcessResultBadIndex);
  EXPECT_EQ(g.SetParameter(0, DataType::DWord, &five), 0u);
  EXPECT_EQ(g.m_LoopCount.value, 5u);
  g.Proceed();
  EXPECT_EQ(RunLog().size(), 5u);

  // An enclosing graph connects the loop count pin.
  IFDWord two;
  two.value = 2;
  EXPECT_EQ(g.SetInputInterface(0, IFStruct{DataType::DWord, &two, nullptr}), 0u);
  // The log grows across runs, so it is emptied before each new count.
  RunLog().clear();
  g.Proceed();
  EXPECT_EQ(RunLog().size(), 2u);

  // A cleared loop count runs no pass.
  EXPECT_EQ(g.SetInputInterface(0, IFStruct{DataType::None, nullptr, nullptr}), 0u);
  RunLog().clear();
  // A leftover value, so that the 0 expected below proves that Proceed resets the loop number even
  // when it runs no pass.
  g.m_LoopNr.value = 9;
  g.Proceed();
  EXPECT_TRUE(RunLog().empty());
  EXPECT_EQ(g.m_LoopNr.value, 0u);
  EXPECT_EQ(g.m_Progress.load(), 1000u);
  EXPECT_STREQ(g.m_Status.load(), L"finished");
}

// Disabling stops the nodes but not the loop: all 4 passes are counted and the status still ends
// as finished.
TEST_F(Graph, DisabledGraphCountsPassesWithoutRunningNodes) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kBareNode));
  g.m_LoopCount.value = 4;
  g.Disable();
  g.Proceed();
  EXPECT_TRUE(RunLog().empty());
  EXPECT_EQ(g.m_LoopNr.value, 4u);
  EXPECT_STREQ(g.m_Status.load(), L"finished");
}

struct ConnectCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<Record> before;  // connections made first
  Record connect;
  bool ok;
  // The whole list in order. A new record goes to the end, and a refused connection leaves the
  // list as before, even if the input it aimed at was occupied.
  std::vector<Record> after;
};

// Nodes 0 to 2 are value nodes (inputs DWord, Image; outputs DWord, Image), node 3 has no pins.
const ConnectCase kConnects[] = {
    {"ImageIntoDWordRefused", {}, {0, 1, 1, 0}, false, {}},
    {"MissingSourceNode", {}, {9, 0, 1, 0}, false, {}},
    {"MissingDestinationNode", {}, {0, 0, 9, 0}, false, {}},
    {"MissingSourcePin", {{0, 0, 1, 0}}, {2, 7, 1, 0}, false, {{0, 0, 1, 0}}},
    {"MissingDestinationPin", {}, {0, 0, 1, 5}, false, {}},
    {"OccupiedInputIsTakenOver", {{0, 0, 1, 0}}, {2, 0, 1, 0}, true, {{2, 0, 1, 0}}},
    {"OutputFeedsSeveralInputs", {{0, 0, 1, 0}}, {0, 0, 2, 0}, true, {{0, 0, 1, 0}, {0, 0, 2, 0}}},
    {"ExternalInput", {}, {X, 0, 1, 1}, true, {{X, 0, 1, 1}}},
    {"ExternalInputMovesToAnotherInput", {{X, 0, 1, 1}}, {X, 0, 2, 1}, true, {{X, 0, 2, 1}}},
    {"ExternalInputTakesAnOccupiedInput", {{0, 1, 2, 1}}, {X, 3, 2, 1}, true, {{X, 3, 2, 1}}},
    {"ExternalInputToMissingPin", {}, {X, 0, 1, 9}, false, {}},
    {"ExternalOutput", {}, {1, 0, X, 0}, true, {{1, 0, X, 0}}},
    {"ExternalOutputIsReplaced", {{1, 0, X, 0}}, {2, 1, X, 0}, true, {{2, 1, X, 0}}},
    {"ExternalOutputFromMissingPin", {}, {3, 0, X, 0}, false, {}},
    {"ExternalToExternal", {}, {X, 0, X, 0}, false, {}},
};

class Connection : public Graph, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(Connection, FollowsTheDestinationsRules) {
  PictureProcessMaster g;
  AddValueNodes(g, 3);
  // Node 3 has no pins, which the case ExternalOutputFromMissingPin needs as its source.
  ASSERT_TRUE(g.AddProcess(kBareNode));
  for (const Record& r : GetParam().before) ASSERT_TRUE(g.Connect(r[0], r[1], r[2], r[3]));
  const Record& c = GetParam().connect;
  EXPECT_EQ(g.Connect(c[0], c[1], c[2], c[3]), GetParam().ok);
  EXPECT_EQ(Records(g), GetParam().after);
  // Every node input holds exactly what a record feeds it (nothing else is left behind).
  for (uint32_t n = 0; n < 3; ++n) {
    for (uint32_t pin = 0; pin < 2; ++pin) {
      // Stays null for an input without a record and for one bound to an external input, since
      // nothing is connected to the graph's own pins here. After OccupiedInputIsTakenOver, for
      // example, node 1 pin 0 must hold node 2's output 0 and the other five inputs null.
      IFData* fed = nullptr;
      for (const Record& r : Records(g))
        if (r[2] == n && r[3] == pin && r[0] != X) fed = g.GetProcess(r[0])->GetOutputInterface(r[1]).data;
      EXPECT_EQ(At(g, n)->GetInputInterface(pin).data, fed) << "node " << n << " pin " << pin;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Connection, ::testing::ValuesIn(kConnects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Graph, LookupsFollowRecordsAndDropStaleOnes) {
  PictureProcessMaster g;
  AddValueNodes(g, 3);
  ASSERT_TRUE(g.Connect(2, 0, 1, 0));
  EXPECT_EQ(g.GetSourceProcess(1, 0), 2u);
  EXPECT_EQ(g.GetSourcePin(1, 0), 0u);
  EXPECT_EQ(g.GetDestinationProcess(2, 0), 1u);
  EXPECT_EQ(g.GetDestinationPin(2, 0), 0u);
  EXPECT_EQ(g.GetSourceProcess(0, 0), PictureProcessMaster::kNone);
  // A record whose destination no longer reads the source's value is stale and dropped.
  IFDWord elsewhere;
  // Setting the pin directly goes around Connect, so the record from node 2 stays in the list
  // although node 1 now reads another value.
  At(g, 1)->SetInputInterface(0, IFStruct{DataType::DWord, &elsewhere, nullptr});
  // The lookup itself removes the stale record, so a call that looks like a plain read can change
  // the connection list.
  EXPECT_EQ(g.GetDestinationPin(2, 0), PictureProcessMaster::kNone);
  EXPECT_TRUE(Records(g).empty());
}

TEST_F(Graph, FanOutIsUndoneByDisconnectOutputAndDelete) {
  PictureProcessMaster g;
  AddValueNodes(g, 4);
  for (uint32_t d = 1; d <= 3; ++d) ASSERT_TRUE(g.Connect(0, 0, d, 0));
  EXPECT_EQ(Records(g).size(), 3u);
  EXPECT_TRUE(g.DisconnectOutput(0, 0));
  EXPECT_TRUE(Records(g).empty());
  for (uint32_t d = 1; d <= 3; ++d) EXPECT_EQ(At(g, d)->GetInputInterface(0).data, nullptr);

  for (uint32_t d = 1; d <= 3; ++d) ASSERT_TRUE(g.Connect(0, 0, d, 0));
  ASSERT_TRUE(g.Connect(2, 1, 3, 1));
  // Kept as a pointer because deleting node 0 moves this node from index 1 to index 0.
  TestNode* second = At(g, 1);
  EXPECT_TRUE(g.DeleteProcess(0));
  EXPECT_EQ(g.GetProcessCnt(), 3u);
  EXPECT_EQ(g.GetProcess(0), second);
  // The three records from node 0 went with it; the remaining {2, 1, 3, 1} had both node indexes
  // lowered by one, while its pins stay.
  EXPECT_EQ(Records(g), (std::vector<Record>{{1, 1, 2, 1}}));  // renumbered
  EXPECT_EQ(At(g, 2)->GetInputInterface(0).data, nullptr);
  EXPECT_FALSE(g.DeleteProcess(3));
  // The arguments name the destination end of the record: node 2, input pin 1.
  EXPECT_TRUE(g.Disconnect(2, 1));
  EXPECT_TRUE(Records(g).empty());
  EXPECT_FALSE(g.DisconnectInput(7, 0));
}

struct ShiftCase {
  uint32_t from, to;
  bool ok;
  std::vector<Record> records;
  std::array<uint32_t, 3> order;  // old index of the node now at 0, 1, 2
};

class Shift : public Graph, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(Shift, RenumbersEveryRecord) {
  PictureProcessMaster g;
  AddValueNodes(g, 3);
  ASSERT_TRUE(g.Connect(0, 0, 1, 0));
  ASSERT_TRUE(g.Connect(1, 1, 2, 1));
  ASSERT_TRUE(g.Connect(2, 0, 0, 0));
  ASSERT_TRUE(g.SetExternalInput(1, 1));
  ASSERT_TRUE(g.SetExternalOutput(0, 1));
  // The three nodes form a ring, so each index occurs as a source and as a destination, and both
  // external directions are present. A renumbering missed at either end therefore shows.
  ASSERT_EQ(Records(g), (std::vector<Record>{{0, 0, 1, 0}, {1, 1, 2, 1}, {2, 0, 0, 0}, {X, 0, 1, 1}, {0, 1, X, 0}}));
  // Taken before the shift, so that the nodes can be recognized at their new places.
  PictureProcess* nodes[3] = {g.GetProcess(0), g.GetProcess(1), g.GetProcess(2)};
  EXPECT_EQ(g.ShiftProcess(GetParam().from, GetParam().to), GetParam().ok);
  EXPECT_EQ(Records(g), GetParam().records);
  // Shifting 0 to 2 gives the order 1, 2, 0: old node 0 is now 2, old 1 is 0 and old 2 is 1. The
  // record {0, 0, 1, 0} thus becomes {2, 0, 0, 0}, at the same place in the list.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g.GetProcess(i), nodes[GetParam().order[i]]);
}

// Must equal the list the Shift test builds. It is the expected result for refused shifts and for
// the shift of a node onto itself, which succeeds.
const std::vector<Record> kUnshifted = {{0, 0, 1, 0}, {1, 1, 2, 1}, {2, 0, 0, 0}, {X, 0, 1, 1}, {0, 1, X, 0}};

INSTANTIATE_TEST_SUITE_P(
    Table, Shift,
    ::testing::Values(
        ShiftCase{0, 2, true, {{2, 0, 0, 0}, {0, 1, 1, 1}, {1, 0, 2, 0}, {X, 0, 0, 1}, {2, 1, X, 0}}, {1, 2, 0}},
        ShiftCase{2, 0, true, {{1, 0, 2, 0}, {2, 1, 0, 1}, {0, 0, 1, 0}, {X, 0, 2, 1}, {1, 1, X, 0}}, {2, 0, 1}},
        ShiftCase{0, 1, true, {{1, 0, 0, 0}, {0, 1, 2, 1}, {2, 0, 1, 0}, {X, 0, 0, 1}, {1, 1, X, 0}}, {1, 0, 2}},
        ShiftCase{1, 1, true, kUnshifted, {0, 1, 2}},
        ShiftCase{3, 0, false, kUnshifted, {0, 1, 2}},  // a bad `from` changes nothing
        ShiftCase{0, 3, false, kUnshifted, {0, 1, 2}}));

TEST_F(Graph, ExternalPinsAppearBehindTheOwnPins) {
  PictureProcessMaster g;
  AddValueNodes(g, 2);
  EXPECT_FALSE(g.SetExternalInput(5, 0));  // no such node
  EXPECT_FALSE(g.SetExternalInput(0, 2));  // no such pin
  EXPECT_TRUE(Records(g).empty());
  ASSERT_TRUE(g.SetExternalInput(0, 1));
  ASSERT_TRUE(g.SetExternalInput(1, 0));
  EXPECT_EQ(Records(g), (std::vector<Record>{{X, 0, 0, 1}, {X, 1, 1, 0}}));
  EXPECT_EQ(g.GetInputInterfaceCnt(), 3u);
  // An external pin takes its kind from the node input it is bound to: pin 1 from node 0's Image
  // input, pin 2 from node 1's DWord input.
  EXPECT_EQ(g.GetInputInterfaceType(1), DataType::Image);
  EXPECT_EQ(g.GetInputInterfaceType(2), DataType::DWord);
  IFDWord value;
  // Graph pin 2 is external input 1, so the value is handed on to node 1's input 0 and is read
  // back through either of them.
  EXPECT_EQ(g.SetInputInterface(2, IFStruct{DataType::DWord, &value, nullptr}), 0u);
  EXPECT_EQ(At(g, 1)->GetInputInterface(0).data, &value);
  EXPECT_EQ(g.GetInputInterface(2).data, &value);
  EXPECT_EQ(g.SetInputInterface(2, IFStruct{DataType::Image, &value, nullptr}), ProcessResultBadType);
  EXPECT_EQ(g.SetInputInterface(3, IFStruct{DataType::DWord, &value, nullptr}), ProcessResultBadIndex);
  EXPECT_EQ(g.GetInputInterfaceType(3), 0u);

  ASSERT_TRUE(g.SetExternalOutput(1, 0));
  EXPECT_EQ(g.GetOutputInterfaceCnt(), 2u);
  EXPECT_EQ(g.GetOutputInterface(1).data, At(g, 1)->GetOutputInterface(0).data);
  EXPECT_FALSE(g.SetExternalOutput(1, 2));
  // Rebinding external input 0 lets the old node input go.
  ASSERT_TRUE(g.Connect(X, 0, 1, 1));
  // The new record goes to the end, so external input 0 now stands behind external input 1. The
  // pin number in the record identifies an external pin, not its place in the list.
  EXPECT_EQ(Records(g), (std::vector<Record>{{X, 1, 1, 0}, {1, 0, X, 0}, {X, 0, 1, 1}}));
  // An external output fed by a pin that does not exist is refused.
  EXPECT_FALSE(g.Connect(0, 2, X, 1));
  EXPECT_FALSE(g.Connect(X, 0, 9, 0));
}

TEST_F(Graph, GraphInsideAGraphRunsItsNodes) {
  PictureProcessMaster outer;
  ASSERT_TRUE(outer.AddProcess(kValueNode));
  // Kind 1 is the graph itself, the ID that GetID reports for it.
  ASSERT_TRUE(outer.AddProcess(1));
  auto* inner = static_cast<PictureProcessMaster*>(outer.GetProcess(1));
  EXPECT_EQ(inner->m_Master, &outer);
  ASSERT_TRUE(inner->AddProcess(kBareNode));
  ASSERT_TRUE(inner->AddProcess(kValueNode));
  ASSERT_TRUE(inner->SetExternalInput(1, 0));
  EXPECT_FALSE(inner->IsReady());  // its value node waits for the Image input as well
  IFImage image;
  inner->GetProcess(1)->SetInputInterface(1, IFStruct{DataType::Image, &image, nullptr});
  // Destination pin 1 is the nested graph's external input 0, because its pin 0 is the loop count.
  ASSERT_TRUE(outer.Connect(0, 0, 1, 1));
  // The value is not relayed by the nested graph: its inner node points directly at the outer
  // node's output.
  EXPECT_EQ(inner->GetProcess(1)->GetInputInterface(0).data, At(outer, 0)->GetOutputInterface(0).data);
  EXPECT_TRUE(inner->IsReady());
  At(outer, 0)->SetInputInterface(0, IFStruct{DataType::DWord, &At(outer, 0)->m_Parameter, nullptr});
  At(outer, 0)->SetInputInterface(1, IFStruct{DataType::Image, &image, nullptr});
  inner->m_LoopCount.value = 2;
  outer.Proceed();
  // The nested graph runs both its passes within the single pass of the outer one, giving 1 + 2 *
  // 2 = 5 entries. The nested graph adds no entry for itself.
  EXPECT_EQ(RunLog(), (std::vector<PictureProcess*>{outer.GetProcess(0), inner->GetProcess(0), inner->GetProcess(1),
                                                    inner->GetProcess(0), inner->GetProcess(1)}));
  EXPECT_STREQ(inner->m_Status.load(), L"finished");
  // Deleting the nested graph lets the outer records to it go.
  EXPECT_TRUE(outer.DeleteProcess(1));
  EXPECT_TRUE(Records(outer).empty());
}

TEST_F(Graph, StopEndsARunOnTheGraphsOwnThread) {
  PictureProcessMaster g;
  ASSERT_TRUE(g.AddProcess(kGateNode));
  ASSERT_TRUE(g.AddProcess(kBareNode));
  // Enough passes that the run is still far from its end when the stop arrives.
  g.m_LoopCount.value = 1000;
  auto* gate = static_cast<GateNode*>(g.GetProcess(0));
  EXPECT_EQ(g.ProceedAsync(), 0u);
  // Without this wait the stop could come before the worker thread has entered the gate node.
  WaitFor([&] { return gate->m_Started.load(); });
  ASSERT_TRUE(gate->m_Started.load());
  EXPECT_STREQ(g.m_Status.load(), L"test node");
  g.StopProceedLoop();
  // The thread handle turns null when the run has ended; the checks of the final state below
  // depend on that.
  WaitFor([&] { return g.m_hThread.load() == nullptr; });
  EXPECT_EQ(g.m_hThread.load(), nullptr);
  EXPECT_TRUE(gate->m_Abort.load());
  EXPECT_STREQ(g.m_Status.load(), L"finished");
  // The status reads finished after a stop as well, so the loop number is what shows that the run
  // was cut short.
  EXPECT_LT(g.m_LoopNr.value, 1000u);

  // Stopping leaves the abort flag set on the gate node; Reset clears it on the graph and on its
  // node and puts both back to waiting.
  g.Reset();
  EXPECT_FALSE(g.m_Abort.load());
  EXPECT_FALSE(gate->m_Abort.load());
  EXPECT_STREQ(gate->m_Status.load(), L"waiting");
  EXPECT_STREQ(g.m_Status.load(), L"waiting");
}

}  // namespace
