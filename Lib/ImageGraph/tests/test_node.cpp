// The node base: pins and their result codes, readiness, times, the node dump (python3
// struct), hostile dumps, the node's own thread and its workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Time.h"
#include "TestSupport.h"

namespace {

using namespace igtest;

class Node : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }
};

TEST_F(Node, BaseIsADoNothingNode) {
  PictureProcess node;
  EXPECT_TRUE(node.IsReady());  // no inputs
  EXPECT_STREQ(node.GetName(), L"dummy device");
  EXPECT_STREQ(node.GetVersion(), L"");
  EXPECT_NE(node.GetAuthor(), nullptr);
  EXPECT_NE(node.GetCopyright(), nullptr);
  EXPECT_EQ(node.GetID(), 0u);
  EXPECT_EQ(node.Proceed(), 0u);
  EXPECT_EQ(node.m_WorkerCount, 1u);
  EXPECT_EQ(node.m_Master, nullptr);
  EXPECT_STREQ(node.m_Status.load(), L"waiting");
  EXPECT_EQ(node.SetParameter(0, DataType::DWord, nullptr), ProcessResultBadIndex);
  EXPECT_EQ(node.GetParameter(0).data, nullptr);
  EXPECT_FALSE(node.Disable());
  EXPECT_FALSE(node.IsEnabled());
  EXPECT_TRUE(node.Enable());
  EXPECT_TRUE(node.IsEnabled());
  wchar_t* name = node.GetType(DataType::ColorLD);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, L"ARGB double");
  std::free(name);
  EXPECT_EQ(node.GetType(0x7777u), nullptr);
}

TEST_F(Node, PinsAnswerWithTheirResultCodes) {
  TestNode node(kValueNode, {DataType::Image}, {DataType::DWord}, false);
  IFImage image;
  EXPECT_FALSE(node.IsReady());
  EXPECT_EQ(node.SetInputInterface(0, IFStruct{DataType::DWord, &image, nullptr}), ProcessResultBadType);
  EXPECT_EQ(node.GetInputInterface(0).data, nullptr);
  EXPECT_EQ(node.SetInputInterface(1, IFStruct{DataType::Image, &image, nullptr}), ProcessResultBadIndex);
  EXPECT_EQ(node.SetInputInterface(0, IFStruct{DataType::Image, &image, L"ignored"}), 0u);
  EXPECT_EQ(node.GetInputInterface(0).data, &image);
  EXPECT_STREQ(node.GetInputInterface(0).name, L"in");
  EXPECT_TRUE(node.IsReady());
  EXPECT_EQ(node.SetInputInterface(0, IFStruct{DataType::None, &image, nullptr}), 0u);  // disconnects
  EXPECT_EQ(node.GetInputInterface(0).data, nullptr);
  const IFStruct missing = node.GetInputInterface(5);
  EXPECT_EQ(missing.kind, 0u);
  EXPECT_EQ(missing.data, nullptr);
  EXPECT_EQ(missing.name, nullptr);
  EXPECT_EQ(node.GetOutputInterface(0).kind, DataType::DWord);
  EXPECT_NE(node.GetOutputInterface(0).data, nullptr);
  EXPECT_EQ(node.GetOutputInterfaceType(1), 0u);

  // An input count without an array: never ready, every pin refused.
  PictureProcess broken;
  broken.m_InputCount = 2;
  EXPECT_FALSE(broken.IsReady());
  EXPECT_EQ(broken.SetInputInterface(0, IFStruct{}), ProcessResultBadIndex);
}

TEST_F(Node, ElapsedTimeInTenthsAndProgressOfWorkers) {
  PictureProcess node;
  EXPECT_EQ(node.GetElapsedTime(), 0u);
  node.m_StartTime = 1000;
  node.m_FinishTime = 2250;
  EXPECT_EQ(node.GetElapsedTime(), 12u);
  node.m_Busy = 1;  // still running: measured up to now
  EXPECT_GT(node.GetElapsedTime(), 12u);
  node.m_Busy = 0;
  node.SetStartTime();
  EXPECT_EQ(node.m_FinishTime.load(), node.m_StartTime.load());
  EXPECT_EQ(node.GetElapsedTime(), 0u);

  node.m_Progress = 300;
  EXPECT_EQ(node.GetProgress(), 300u);
  node.m_Workers = new PictureProcess::PictureWorker[2];
  node.m_WorkersAllocated = 2;
  node.m_Workers[0].m_Progress = 500;
  node.m_Workers[1].m_Progress = 1000;
  node.m_Workers[1].m_State = 4;
  EXPECT_EQ(node.GetProgress(), 750u);
  EXPECT_EQ(node.GetWorkerState(1), 4);
  EXPECT_EQ(node.GetWorkerState(2), 0);
  node.m_Status = L"busy";
  node.m_Abort = true;
  node.Reset();
  EXPECT_EQ(node.m_Progress.load(), 0u);
  EXPECT_STREQ(node.m_Status.load(), L"waiting");
  EXPECT_FALSE(node.m_Abort.load());
}

TEST_F(Node, DumpOfTheWorkedExampleIs60Bytes) {
  std::unique_ptr<PictureProcess> node(NewDumpNode());
  static_cast<TestNode*>(node.get())->m_Parameter.value = 7;
  MemBlockDesc block;
  block.Add(uint8_t{0xEE});  // a dump is appended behind what the block holds
  ASSERT_TRUE(node->CreateDump(&block));
  std::vector<uint8_t> bytes = Bytes(block);
  bytes.erase(bytes.begin());
  TempDir dir;
  WriteFile(dir.File("dump.bin"), bytes);
  EXPECT_EQ(Unpack(dir.File("dump.bin"), "<11I4i"),
            "60 1,0,2,16908292,16908292,1,16908292,1,131076,4,7,0,0,0,0\n");

  std::unique_ptr<PictureProcess> other(NewDumpNode());
  MemBlockDesc dump;
  Fill(dump, bytes);
  ASSERT_TRUE(other->ReadDump(&dump));
  auto* t = static_cast<TestNode*>(other.get());
  EXPECT_EQ(t->m_SetParameterCalls, 1);
  EXPECT_EQ(t->m_LastParameterKind, DataType::DWord);
  EXPECT_EQ(t->m_Parameter.value, 7u);
}

TEST_F(Node, DumpOfABareNodeIs36BytesAndKeepsHostValues) {
  PictureProcess node;
  node.m_HostValues[0] = -1;
  node.m_HostValues[3] = 0x12345678;
  MemBlockDesc block;
  ASSERT_TRUE(node.CreateDump(&block));
  EXPECT_EQ(Bytes(block), Words({1, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0, 0x12345678}));
  PictureProcess back;
  ASSERT_TRUE(back.ReadDump(&block));
  EXPECT_EQ(back.m_HostValues[0], -1);
  EXPECT_EQ(back.m_HostValues[3], 0x12345678);
}

TEST_F(Node, NullParameterIsDumpedWithSizeZero) {
  class Holey : public TestNode {
   public:
    Holey() : TestNode(kBareNode, {}, {}, true) {}
    IFStruct GetParameter(uint32_t) override { return IFStruct{DataType::DWord, nullptr, nullptr}; }
  } node;
  MemBlockDesc block;
  ASSERT_TRUE(node.CreateDump(&block));
  EXPECT_EQ(Bytes(block), Words({1, 0, 0, 0, 1, DataType::DWord, 0, 0, 0, 0, 0}));
}

TEST_F(Node, ReadDumpIgnoresOtherVersionsAndRefusesHostileSizes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;            // ReadDump's answer
    int setParameter;   // SetParameter calls
    int32_t host0;      // first host value afterwards (5 before)
  };
  const Case cases[] = {
      {"version 2", Words({2, 0, 0, 0, 0, 9, 9, 9, 9}), true, 0, 5},
      {"reserved not 0", Words({1, 1, 0, 0, 0}), true, 0, 5},
      {"empty", {}, true, 0, 5},
      {"input count beyond the bytes", Words({1, 0, 0x40000000u, 0}), false, 0, 5},
      {"parameter count beyond the bytes", Words({1, 0, 0, 0, 0xFFFFFFFFu}), false, 0, 5},
      {"parameter size beyond the bytes", Words({1, 0, 0, 0, 1, DataType::DWord, 0xFFFFFFF0u, 7}), false, 0, 5},
      {"unknown parameter kind skipped", Words({1, 0, 0, 0, 1, 0x7777u, 4, 7, 3}), true, 0, 3},
      {"host values missing become 0", Words({1, 0, 0, 0, 0}), true, 0, 0},
      {"short parameter value keeps the fallback", Words({1, 0, 0, 0, 1, DataType::DWord, 0}), true, 1, 0},
  };
  for (const Case& c : cases) {
    TestNode node(kBareNode, {}, {}, true);
    node.m_Parameter.value = 42;
    node.m_HostValues[0] = 5;
    MemBlockDesc block;
    Fill(block, c.bytes);
    EXPECT_EQ(node.ReadDump(&block), c.ok) << c.name;
    EXPECT_EQ(node.m_SetParameterCalls, c.setParameter) << c.name;
    EXPECT_EQ(node.m_HostValues[0], c.host0) << c.name;
  }
}

TEST_F(Node, ProceedAsyncRunsOnceAtATimeAndRestoresTheBusyCount) {
  GateNode node;
  EXPECT_EQ(node.ProceedAsync(), 0u);
  WaitFor([&] { return node.m_Started.load(); });
  ASSERT_TRUE(node.m_Started.load());
  const uint32_t busy = node.m_Busy.load();
  EXPECT_EQ(busy, 2u);  // the request and the run
  EXPECT_EQ(node.ProceedAsync(), 0u);
  EXPECT_EQ(node.m_Busy.load(), busy);  // a second request while running changes nothing
  node.m_Release = true;
  WaitFor([&] { return node.m_hThread.load() == nullptr; });
  EXPECT_EQ(node.m_Busy.load(), 0u);
  EXPECT_EQ(node.m_GateRuns.load(), 1);
  EXPECT_GT(node.m_FinishTime.load(), 0u);
  EXPECT_EQ(node.ProceedAsync(), 0u);
  WaitFor([&] { return node.m_GateRuns.load() == 2; });
  EXPECT_EQ(node.m_GateRuns.load(), 2);

  // A node that is not ready is not started.
  TestNode waiting(kBareNode, {DataType::Image}, {}, false);
  EXPECT_EQ(waiting.ProceedAsync(), 0u);
  EXPECT_EQ(waiting.m_Busy.load(), 0u);
}

TEST_F(Node, StoppingTheNodeThreadEndsItsRun) {
  GateNode node;
  node.ProceedAsync();
  WaitFor([&] { return node.m_Started.load(); });
  // StopProceedLoop sets the abort flag; the run ends and the thread is joined (the result
  // tells whether it was still there when the stop was checked).
  const uint32_t result = node.ExitAsyncProceedLoop(false, true);
  EXPECT_TRUE(result == 0u || result == ThreadNoThreadLeft);
  EXPECT_EQ(node.m_hThread.load(), nullptr);
  EXPECT_TRUE(node.m_Abort.load());
  EXPECT_EQ(node.m_Busy.load(), 0u);
}

// A node whose workers count lines of a shared counter, or wait until killed.
class WorkerNode : public PictureProcess {
 public:
  // Workers read this node's members: they end before the members go.
  ~WorkerNode() override {
    KillWorkers(false);
    DeleteWorkers();
  }
  uint64_t Worker(PictureWorker* worker) override {
    worker->m_State = PictureWorker::Working;
    if (m_Block) {
      while (!m_Abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    m_Seen[worker->m_Index] = worker->m_Count;
    worker->m_Progress = 1000;
    if (worker->m_Index == m_FailIndex) worker->m_State = PictureWorker::Failed;
    return 0x77;
  }
  using PictureProcess::DeleteWorkers;
  using PictureProcess::KillWorkers;
  using PictureProcess::RunWorkers;
  using PictureProcess::WaitOnWorkers;
  bool m_Block = false;
  uint32_t m_FailIndex = 99;
  std::atomic<uint32_t> m_Seen[8] = {};
};

TEST_F(Node, WorkersRunOnceEachAndAreWaitedFor) {
  WorkerNode node;
  node.m_FailIndex = 1;
  EXPECT_EQ(node.WaitOnWorkers(), 0u);  // no workers: at once
  EXPECT_EQ(node.RunWorkers(3), 0u);
  EXPECT_EQ(node.WaitOnWorkers(), 0u);
  EXPECT_EQ(node.m_WorkersAllocated, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(node.m_Seen[i].load(), 3u);
  EXPECT_EQ(node.GetWorkerState(0), 5);
  EXPECT_EQ(node.GetWorkerState(1), 4);
  EXPECT_EQ(node.GetProgress(), 1000u);
  // With every worker done the wait returns without a pause.
  const auto start = std::chrono::steady_clock::now();
  node.WaitOnWorkers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // A finished worker started again returns at once and stays finished.
  node.m_Seen[0] = 0;
  node.RunWorkers(3);
  node.WaitOnWorkers();
  WaitFor([&] { return node.m_Workers[0].m_hThread.load() == nullptr; });
  EXPECT_EQ(node.m_Seen[0].load(), 0u);
  EXPECT_EQ(node.GetWorkerState(0), 5);
  node.DeleteWorkers();
  EXPECT_EQ(node.m_Workers, nullptr);
  EXPECT_EQ(node.m_WorkersAllocated, 3u);  // kept until the next run

  // An array with fewer workers than asked for starts nothing.
  node.m_Workers = new PictureProcess::PictureWorker[1];
  node.m_WorkersAllocated = 1;
  EXPECT_EQ(node.RunWorkers(2), 0u);
  EXPECT_EQ(node.m_Workers[0].m_hThread.load(), nullptr);
  EXPECT_EQ(node.GetWorkerState(0), 1);
  node.DeleteWorkers();
}

TEST_F(Node, KillWorkersStopsAndJoinsWithoutTermination) {
  WorkerNode node;
  node.m_Block = true;
  node.RunWorkers(2);
  WaitFor([&] { return node.GetWorkerState(0) == 3 && node.GetWorkerState(1) == 3; });
  EXPECT_EQ(node.KillWorkers(false), 0u);
  EXPECT_TRUE(node.m_Abort.load());
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(node.m_Workers[i].m_hThread.load(), nullptr);
    EXPECT_EQ(node.m_Workers[i].m_ThreadId.load(), 0u);
    EXPECT_EQ(node.GetWorkerState(i), 5);
  }
  node.DeleteWorkers();
}

TEST_F(Node, DestroyingANodeWithRunningWorkersJoinsThem) {
  auto* node = new WorkerNode;
  node->m_Block = true;
  node->RunWorkers(3);
  WaitFor([&] { return node->GetWorkerState(2) == 3; });
  delete node;  // sets the abort flag, joins, frees
  SUCCEED();
}

TEST_F(Node, BaseWorkerFinishesAtOnce) {
  class Plain : public PictureProcess {
   public:
    using PictureProcess::DeleteWorkers;
    using PictureProcess::RunWorkers;
    using PictureProcess::WaitOnWorkers;
  } node;
  node.RunWorkers(2);
  node.WaitOnWorkers();
  EXPECT_EQ(node.GetWorkerState(0), 5);
  EXPECT_EQ(node.GetProgress(), 1000u);
  node.DeleteWorkers();
}

}  // namespace
