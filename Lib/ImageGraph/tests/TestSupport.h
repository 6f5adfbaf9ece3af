#pragma once
// Shared by the image graph tests: registration of the built-in value kinds and of small test
// nodes, byte helpers, a private temporary folder and the outside tools.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "BuiltinKinds.h"
#include "ImageGraph/ImageGraph.h"
#include "Platform/Text.h"

namespace igtest {

// Node kinds of the test nodes.
inline constexpr uint32_t kBareNode = 0x7FFE000Au;  // no pins, no parameters
inline constexpr uint32_t kDumpNode = 0x7FFE0001u;  // inputs Image, Image; output Image; DWord parameter
inline constexpr uint32_t kValueNode = 0x7FFE0002u; // inputs DWord, Image; outputs DWord, Image; DWord parameter
inline constexpr uint32_t kGateNode = 0x7FFE0003u;  // no pins; its run waits for a release
inline constexpr uint32_t kChainNode = 0x7FFE0004u; // a link of a chain that connects one link at a time

// Every node run, in order (the graph tests look at the order).
inline std::vector<PictureProcess*>& RunLog() {
  static std::vector<PictureProcess*> log;
  return log;
}

// A node with the given pin kinds and at most one DWord parameter; its outputs are values of
// its own, made through the registry.
class TestNode : public PictureProcess {
 public:
  TestNode(uint32_t id, std::initializer_list<uint32_t> inputs, std::initializer_list<uint32_t> outputs,
           bool parameter)
      : m_Id(id) {
    m_InputCount = static_cast<uint32_t>(inputs.size());
    m_OutputCount = static_cast<uint32_t>(outputs.size());
    m_Inputs = m_InputCount ? new_IFStruct(m_InputCount) : nullptr;
    m_Outputs = m_OutputCount ? new_IFStruct(m_OutputCount) : nullptr;
    uint32_t i = 0;
    for (uint32_t kind : inputs) m_Inputs[i++] = IFStruct{kind, nullptr, L"in"};
    i = 0;
    for (uint32_t kind : outputs) {
      m_Values.emplace_back(PictureProcessMaster::ConstructDataType(kind));
      m_Outputs[i++] = IFStruct{kind, m_Values.back().get(), L"out"};
    }
    m_ParameterCount = parameter ? 1 : 0;
  }
  ~TestNode() override { ExitAsyncProceedLoop(false, true); }

  uint32_t GetID() override { return m_Id; }
  const wchar_t* GetName() override { return L"test node"; }
  uint32_t GetParameterType(uint32_t index) override {
    return index < m_ParameterCount ? DataType::DWord : DataType::None;
  }
  IFStruct GetParameter(uint32_t index) override {
    return index < m_ParameterCount ? IFStruct{DataType::DWord, &m_Parameter, L"value"}
                                    : IFStruct{DataType::None, nullptr, nullptr};
  }
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override {
    ++m_SetParameterCalls;
    if (index >= m_ParameterCount) return ProcessResultBadIndex;
    if (!m_Parameter.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
    m_LastParameterKind = kind;
    return 0;
  }
  uint64_t Proceed() override {
    ++m_Busy;
    RunLog().push_back(this);
    if (m_Master) m_SeenProgress.push_back(m_Master->m_Progress.load());
    ++m_Runs;
    m_Status = L"successful";
    --m_Busy;
    return 0;
  }

  uint32_t m_Id;
  IFDWord m_Parameter;
  uint32_t m_LastParameterKind = 0;
  int m_SetParameterCalls = 0;
  int m_Runs = 0;
  std::vector<uint32_t> m_SeenProgress;  // the graph's progress at each run
  std::vector<std::unique_ptr<IFData>> m_Values;
};

// A node whose run waits until the test lets it go (or the node is stopped).
class GateNode : public TestNode {
 public:
  GateNode() : TestNode(kGateNode, {}, {}, false) {}
  ~GateNode() override { ExitAsyncProceedLoop(false, true); }
  uint64_t Proceed() override {
    ++m_Busy;
    m_Started = true;
    while (!m_Release.load() && !m_Abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++m_GateRuns;
    --m_Busy;
    return 0;
  }
  std::atomic<bool> m_Started{false};
  std::atomic<bool> m_Release{false};
  std::atomic<int> m_GateRuns{0};
};

inline PictureProcess* NewGateNode() { return new GateNode; }

// A link of a chain: input 0 "arm" (DWord) and output 0 (a DWord, 0 at first; parameter 0
// sets it). Input 1 "link" (DWord) exists only while input 0 holds a DWord 1 (as connected);
// connecting it sets the output to 1. So in a chain whose records come last link first, each
// link connects one sweep of the graph file reader after the one before.
class ChainNode : public TestNode {
 public:
  ChainNode() : TestNode(kChainNode, {DataType::DWord, DataType::DWord}, {DataType::DWord}, true) {}
  ~ChainNode() override { ExitAsyncProceedLoop(false, true); }
  uint32_t GetInputInterfaceCnt() override { return m_Armed ? 2 : 1; }
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override {
    if (pin >= GetInputInterfaceCnt()) return ProcessResultBadIndex;
    if (connection.kind != DataType::None && connection.kind != DataType::DWord) return ProcessResultBadType;
    m_Inputs[pin].data = connection.data;
    if (pin == 0) {
      auto* arm = dynamic_cast<IFDWord*>(connection.data);
      m_Armed = arm && arm->value == 1;
    } else if (connection.data) {
      Out().value = 1;
    }
    return 0;
  }
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override {
    const uint64_t result = TestNode::SetParameter(index, kind, value);
    if (result == 0) Out().value = m_Parameter.value;
    return result;
  }
  IFDWord& Out() { return *static_cast<IFDWord*>(m_Values[0].get()); }
  bool m_Armed = false;
};

inline PictureProcess* NewChainNode() { return new ChainNode; }

// Polls a condition for up to five seconds.
inline void WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline PictureProcess* NewBareNode() { return new TestNode(kBareNode, {}, {}, false); }
inline PictureProcess* NewDumpNode() {
  return new TestNode(kDumpNode, {DataType::Image, DataType::Image}, {DataType::Image}, true);
}
class GateNode;
inline PictureProcess* NewGateNode();
inline PictureProcess* NewValueNode() {
  return new TestNode(kValueNode, {DataType::DWord, DataType::Image}, {DataType::DWord, DataType::Image}, true);
}

// The 23 built-in value kinds, the graph and the test nodes (once per process).
inline void RegisterKinds() {
  size_t n = 0;
  const imagegraph::BuiltinDataKind* data = imagegraph::BuiltinDataKinds(n);
  for (size_t i = 0; i < n; ++i) PictureProcessMaster::RegisterDataType(data[i].kind, data[i].factory);
  const imagegraph::BuiltinProcessKind* nodes = imagegraph::BuiltinProcessKinds(n);
  for (size_t i = 0; i < n; ++i) PictureProcessMaster::RegisterProcess(nodes[i].kind, nodes[i].factory);
  PictureProcessMaster::RegisterProcess(kBareNode, NewBareNode);
  PictureProcessMaster::RegisterProcess(kDumpNode, NewDumpNode);
  PictureProcessMaster::RegisterProcess(kValueNode, NewValueNode);
  PictureProcessMaster::RegisterProcess(kChainNode, NewChainNode);
  PictureProcessMaster::RegisterProcess(kGateNode, NewGateNode);  // the last (the registry test)
}

inline std::vector<uint8_t> Bytes(MemBlockDesc& block) {
  std::vector<uint8_t> out(static_cast<size_t>(block.m_Size));
  if (!out.empty()) block.Read(out.data(), 0, static_cast<uint32_t>(out.size()));
  return out;
}

inline void Fill(MemBlockDesc& block, const std::vector<uint8_t>& bytes) {
  block.Create(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Little-endian words into bytes.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "imagegraph-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_Path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

inline std::wstring Wide(const std::string& path) { return platform::Utf8ToWide(path); }

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Output of a command (an outside tool); `ok` false when it fails.
inline std::string RunTool(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  const int rc = p ? pclose(p) : -1;
  if (ok) *ok = rc == 0;
  return out;
}

// Decodes a file of bytes with python3's struct module: prints struct.unpack(format, data)
// as a comma-separated list, after the byte count.
inline std::string Unpack(const std::string& path, const std::string& format) {
  return RunTool("/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
             "print(len(d), ','.join(str(v) for v in struct.unpack(sys.argv[2], d)))\" '" +
             path + "' '" + format + "'");
}

}  // namespace igtest
