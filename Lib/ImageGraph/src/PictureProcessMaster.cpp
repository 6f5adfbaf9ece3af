// The graph: node list, connection records, external pins and the run.
#include "ImageGraph/PictureProcessMaster.h"

#include <algorithm>
#include <new>
#include <vector>

#include "GraphInternal.h"

using Records = PictureProcessMaster::Impl;

// --- Records -------------------------------------------------------------------------------

ConnectionReference::ConnectionReference(uint32_t s, uint32_t sp, uint32_t d, uint32_t dp)
    : srcProcess(s), srcPin(sp), dstProcess(d), dstPin(dp) {}
ConnectionReference::~ConnectionReference() = default;

// The copy of the pointers lets a caller delete records while it loops over them. An entry can be
// left dangling by a deletion in the loop body, so a caller whose loop body may delete other
// records asks Contains before it reads the next one.
std::vector<ConnectionReference*> PictureProcessMaster::Impl::All(PictureProcessMaster& g) {
  std::vector<ConnectionReference*> all;
  for (CMemoryItem* it = g.m_Connections.GoForward(nullptr); it; it = g.m_Connections.GoForward(it))
    all.push_back(static_cast<ConnectionReference*>(it));
  return all;
}

namespace {
// Points at the snapshots of the innermost FreezeNested on this thread, or is null when there is
// none. Because it is thread-local, another thread keeps reading the live lists unless it makes a
// FreezeNested of its own.
thread_local const std::unordered_map<const PictureProcessMaster*, PictureProcessMaster::Impl::Frozen>* tFrozen =
    nullptr;
}  // namespace

// Takes a snapshot of the graphs among `nodes` and of the graphs nested in them to any depth, with
// a work list instead of recursion. The maps hold plain pointers and are not updated later, so
// these graphs must keep their nodes and connections unchanged while the object lives.
PictureProcessMaster::Impl::FreezeNested::FreezeNested(const std::vector<PictureProcess*>& nodes)
    : m_Previous(tFrozen) {
  std::vector<PictureProcess*> pending(nodes.begin(), nodes.end());
  while (!pending.empty()) {
    auto* graph = dynamic_cast<PictureProcessMaster*>(pending.back());
    pending.pop_back();
    // Plain nodes drop out here. A graph met a second time is skipped too, so its node vector is
    // not filled twice.
    if (!graph || m_Graphs.count(graph)) continue;
    Frozen& f = m_Graphs[graph];
    for (CMemoryItem* it = graph->m_Processes.GoForward(nullptr); it; it = graph->m_Processes.GoForward(it)) {
      f.nodes.push_back(static_cast<PictureProcess*>(it));
      pending.push_back(f.nodes.back());
    }
    // The counts and the first binding of each pin, as the walks of the live graph find them.
    uint64_t inputs = kOwnPins, outputs = kOwnPins;
    for (CMemoryItem* it = graph->m_Connections.GoForward(nullptr); it; it = graph->m_Connections.GoForward(it)) {
      auto* r = static_cast<ConnectionReference*>(it);
      if (r->srcProcess == kExternal) {
        inputs = std::max<uint64_t>(inputs, uint64_t{kOwnPins} + r->srcPin + 1);
        // emplace leaves an existing entry alone, so the record nearest the front of the list is
        // kept for a pin, the same one that FirstFrom finds by walking.
        f.fromExternal.emplace(r->srcPin, r);
      }
      if (r->dstProcess == kExternal) {
        outputs = std::max<uint64_t>(outputs, uint64_t{kOwnPins} + r->dstPin + 1);
        f.toExternal.emplace(r->dstPin, r);
      }
    }
    // The sums are kept in 64 bits because a pin number near the 32-bit limit would wrap when the
    // graph's own pins are added; the result is then capped at kNone.
    f.inputCount = static_cast<uint32_t>(std::min<uint64_t>(inputs, kNone));
    f.outputCount = static_cast<uint32_t>(std::min<uint64_t>(outputs, kNone));
  }
  // Published last: if building the maps throws, the snapshot that was in force before stays in
  // force.
  tFrozen = &m_Graphs;
}

// Puts back the previous snapshot, so several of these objects on one thread have to be destroyed
// in the reverse order of their construction, as scoped locals are.
PictureProcessMaster::Impl::FreezeNested::~FreezeNested() { tFrozen = m_Previous; }

// A null result tells the caller to read the live list. The search covers the innermost snapshot
// alone; a graph that only an outer FreezeNested recorded counts as not frozen.
const PictureProcessMaster::Impl::Frozen* PictureProcessMaster::Impl::FrozenOf(const PictureProcessMaster& g) {
  if (!tFrozen) return nullptr;
  const auto found = tFrozen->find(&g);
  return found == tFrozen->end() ? nullptr : &found->second;
}

ConnectionReference* PictureProcessMaster::Impl::FirstFrom(PictureProcessMaster& g, uint32_t process,
                                                           uint32_t pin) {
  // The snapshot indexes external pins only. A lookup by node index walks the live list even while
  // a snapshot is in force.
  if (const Frozen* f = process == kExternal ? FrozenOf(g) : nullptr) {
    const auto found = f->fromExternal.find(pin);
    return found == f->fromExternal.end() ? nullptr : found->second;
  }
  for (CMemoryItem* it = g.m_Connections.GoForward(nullptr); it; it = g.m_Connections.GoForward(it)) {
    auto* r = static_cast<ConnectionReference*>(it);
    if (r->srcProcess == process && r->srcPin == pin) return r;
  }
  return nullptr;
}

// Connect removes the older records of a destination before it adds one, so a pin normally has a
// single record here; should there be several, the first in the list counts.
ConnectionReference* PictureProcessMaster::Impl::FirstTo(PictureProcessMaster& g, uint32_t process,
                                                         uint32_t pin) {
  if (const Frozen* f = process == kExternal ? FrozenOf(g) : nullptr) {
    const auto found = f->toExternal.find(pin);
    return found == f->toExternal.end() ? nullptr : found->second;
  }
  for (CMemoryItem* it = g.m_Connections.GoForward(nullptr); it; it = g.m_Connections.GoForward(it)) {
    auto* r = static_cast<ConnectionReference*>(it);
    if (r->dstProcess == process && r->dstPin == pin) return r;
  }
  return nullptr;
}

// Compares addresses only: `record` may have been deleted meanwhile.
bool PictureProcessMaster::Impl::Contains(PictureProcessMaster& g, ConnectionReference* record) {
  for (CMemoryItem* it = g.m_Connections.GoForward(nullptr); it; it = g.m_Connections.GoForward(it))
    if (it == record) return true;
  return false;
}

bool PictureProcessMaster::Impl::Append(PictureProcessMaster& g, uint32_t s, uint32_t sp, uint32_t d,
                                        uint32_t dp) {
  auto* record = new (std::nothrow) ConnectionReference(s, sp, d, dp);
  if (!record) return false;
  // Once AddItem accepts the record the list owns it. A refused record still belongs to this
  // method and is freed here, so a false result leaves no trace.
  if (!g.m_Connections.AddItem(record, CMemoryBlock::kNoItem)) {
    delete record;
    return false;
  }
  return true;
}

// Removes every record that ends at (process, pin); true when one of them started at an
// external input.
bool PictureProcessMaster::Impl::RemoveTo(PictureProcessMaster& g, uint32_t process, uint32_t pin) {
  bool external = false;
  for (ConnectionReference* r : All(g)) {
    if (r->dstProcess != process || r->dstPin != pin) continue;
    // Read before DeleteItem, because the record is gone afterwards. The loop goes on after a
    // match so that duplicates for the same pin are removed as well.
    external = external || r->srcProcess == kExternal;
    g.m_Connections.DeleteItem(r);
  }
  return external;
}

// The first record starting (input side) or ending (output side) at external pin k, checked
// as GetDestinationProcess / GetSourceProcess check it.
ConnectionReference* PictureProcessMaster::Impl::Binding(PictureProcessMaster& g, bool input, uint32_t k) {
  // k counts external pins from 0; the callers have already subtracted kOwnPins from the pin
  // number seen from outside.
  ConnectionReference* r = input ? FirstFrom(g, kExternal, k) : FirstTo(g, kExternal, k);
  if (r && !g.CheckConnection(r->srcProcess, r->srcPin, r->dstProcess, r->dstPin)) {
    g.m_Connections.DeleteItem(r);
    return nullptr;
  }
  return r;
}

// Pins of a node to disconnect before it goes, highest first: every pin, or for a node that
// reports very many (a graph with a far external pin number) its own pins and those that a
// record names.
std::vector<uint32_t> PictureProcessMaster::Impl::PinsToClear(PictureProcessMaster& g, PictureProcess& node,
                                                              uint32_t index, bool input) {
  constexpr uint32_t kAllPinsUpTo = 4096;
  const uint32_t count = input ? node.GetInputInterfaceCnt() : node.GetOutputInterfaceCnt();
  std::vector<uint32_t> pins;
  if (count <= kAllPinsUpTo) {
    // The test comes before the decrement, so an unsigned p ends at 0 without wrapping: a count of
    // 3 gives 2, 1, 0, and a count of 0 gives an empty list.
    for (uint32_t p = count; p-- > 0;) pins.push_back(p);
    return pins;
  }
  // For example, a node that reports 1,000,000 inputs, has 2 of its own and is named by records at
  // pins 7 and 999,999 yields 999999, 7, 1, 0 instead of a million disconnect calls.
  const uint32_t own = std::max(input ? node.m_InputCount : node.m_OutputCount, kOwnPins);
  for (uint32_t p = 0; p < own && p < count; ++p) pins.push_back(p);
  for (ConnectionReference* r : All(g)) {
    if (input && r->dstProcess == index && r->dstPin < count) pins.push_back(r->dstPin);
    if (!input && r->srcProcess == index && r->srcPin < count) pins.push_back(r->srcPin);
  }
  std::sort(pins.begin(), pins.end(), std::greater<uint32_t>());
  // unique removes neighbouring duplicates only, so it relies on the sort before it. Duplicates
  // arise when an output feeds several inputs or when a record names one of the node's own pins.
  pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
  return pins;
}

// --- Construction --------------------------------------------------------------------------

PictureProcessMaster::PictureProcessMaster() : PictureProcess() {
  m_LoopNr.value = 0;
  m_LoopCount.value = 1;
  m_Inputs = new_IFStruct(kOwnPins);
  m_Outputs = new_IFStruct(kOwnPins);
  if (m_Inputs) {
    // Input pin 0 starts out pointing at the graph's own m_LoopCount, so a graph with nothing
    // connected there makes the single pass set above. Proceed reads the count through this
    // pointer, which lets another source take its place.
    m_Inputs[0] = IFStruct{DataType::DWord, &m_LoopCount, L"loop count"};
    m_InputCount = kOwnPins;
  }
  if (m_Outputs) {
    m_Outputs[0] = IFStruct{DataType::DWord, &m_LoopNr, L"loop nr"};
    m_OutputCount = kOwnPins;
  }
  m_ParameterCount = kOwnPins;
}

PictureProcessMaster::~PictureProcessMaster() {
  // The graph's own thread walks the lists: stop it while the graph is whole.
  ExitAsyncProceedLoop(false, true);
  // The lists own their items. Records name nodes by index and hold no pointer to them, so the
  // nodes can go first.
  m_Processes.DeleteAllItems();
  m_Connections.DeleteAllItems();
}

PictureProcess* new_PictureProcessMaster() { return new (std::nothrow) PictureProcessMaster(); }

// --- Node list -----------------------------------------------------------------------------

bool PictureProcessMaster::AddProcess(uint32_t kind) {
  PictureProcess* node = ConstructProcess(kind);
  if (!node) return false;
  // The back pointer lets a nested graph report changed external pins through InterfacesChanged.
  // The worker count is copied once, at this moment; a later change of the graph's own value is
  // not passed on here.
  node->m_Master = this;
  node->m_WorkerCount = m_WorkerCount;
  if (!m_Processes.AddItem(node, CMemoryBlock::kNoItem)) {
    delete node;
    return false;
  }
  return true;
}

bool PictureProcessMaster::CreateExternalInputs() { return true; }
bool PictureProcessMaster::ReSort() { return true; }

bool PictureProcessMaster::DeleteProcess(uint32_t index) {
  PictureProcess* node = GetProcess(index);
  if (!node) return false;
  // Disconnecting has to come before the deletion: the inputs of other nodes point straight at
  // this node's output data and would be left pointing at freed memory. The pin lists are built
  // beforehand because the calls change the records they are drawn from.
  for (uint32_t pin : Records::PinsToClear(*this, *node, index, true)) DisconnectInput(index, pin);
  for (uint32_t pin : Records::PinsToClear(*this, *node, index, false)) DisconnectOutput(index, pin);
  // Records to pins the node does not have would otherwise name its successor afterwards.
  for (ConnectionReference* r : Records::All(*this))
    if (r->srcProcess == index || r->dstProcess == index) m_Connections.DeleteItem(r);
  m_Processes.DeleteItem(node);
  // Nodes behind the deleted one move up by one place, and the records have to follow. After
  // deleting node 2, a record naming 5 names 4, one naming 1 is untouched, and kExternal is a
  // marker, not an index, so it is left alone.
  for (ConnectionReference* r : Records::All(*this)) {
    if (r->srcProcess != kExternal && r->srcProcess > index) --r->srcProcess;
    if (r->dstProcess != kExternal && r->dstProcess > index) --r->dstProcess;
  }
  return true;
}

bool PictureProcessMaster::ShiftProcess(uint32_t from, uint32_t to) {
  const uint32_t count = GetProcessCnt();
  // A bad `from` would renumber every record and then move nothing.
  if (to >= count || from >= count) return false;
  // Computes the index a node has after the move, first closing the gap at `from` and then opening
  // one at `to`. Moving 1 to 3 turns 1 into 3, 2 into 1 and 3 into 2, while 4 drops to 3 and is
  // lifted back to 4.
  auto renumber = [from, to](uint32_t& process) {
    if (process == kExternal) return;
    if (process == from) {
      process = to;
      return;
    }
    if (process > from) --process;
    if (process >= to) ++process;
  };
  for (ConnectionReference* r : Records::All(*this)) {
    renumber(r->dstProcess);
    renumber(r->srcProcess);
  }
  // ExcludeItem takes the node out of the list without deleting it. The object keeps its address,
  // so the data pointers between nodes still hold and only the indices in the records needed work.
  // `to` is a position in the list as it is after the removal.
  CMemoryItem* node = m_Processes.ExcludeItem(from);
  if (node && !m_Processes.AddItem(node, to)) delete node;
  return true;
}

uint32_t PictureProcessMaster::GetProcessCnt() { return m_Processes.GetItemCnt(); }

PictureProcess* PictureProcessMaster::GetProcess(uint32_t index) {
  // Both markers can turn up where a node index is expected, as the result of GetSourceProcess for
  // instance, and neither names a node.
  if (index == kExternal || index == kNone) return nullptr;
  // With a snapshot in force the node comes straight from a vector by index instead of from the
  // list.
  if (const Impl::Frozen* f = Impl::FrozenOf(*this)) return index < f->nodes.size() ? f->nodes[index] : nullptr;
  return static_cast<PictureProcess*>(m_Processes.GetItem(index));
}

// --- Connections ---------------------------------------------------------------------------

bool PictureProcessMaster::Connect(uint32_t srcProcess, uint32_t srcPin, uint32_t dstProcess, uint32_t dstPin) {
  // A graph input has no data of its own to hand over here. The record merely says which node
  // input it stands for, and SetInputInterface later passes the outer binding on to that node.
  if (srcProcess == kExternal) {
    PictureProcess* dst = GetProcess(dstProcess);
    if (!dst || dstPin >= dst->GetInputInterfaceCnt()) return false;
    // External input srcPin feeds one node input: the one it fed so far lets go.
    for (ConnectionReference* r : Records::All(*this)) {
      // Contains has to be asked first: the Disconnect of an earlier round may have deleted this
      // record, and reading its fields would then touch freed memory.
      if (!Records::Contains(*this, r) || r->srcProcess != kExternal || r->srcPin != srcPin) continue;
      // Copied out because Disconnect normally deletes the record they come from.
      const uint32_t p = r->dstProcess, q = r->dstPin;
      Disconnect(p, q);
      // Disconnect gives up early when the node is missing or refuses the empty binding, and then
      // the record is still in the list.
      if (Records::Contains(*this, r)) m_Connections.DeleteItem(r);
    }
    Disconnect(dstProcess, dstPin);
    return Records::Append(*this, kExternal, srcPin, dstProcess, dstPin);
  }
  if (dstProcess == kExternal) {
    PictureProcess* src = GetProcess(srcProcess);
    if (!src || srcPin >= src->GetOutputInterfaceCnt()) return false;
    // An external output shows one source, so the record that ended at this pin before is dropped.
    // One node output may still serve several external pins.
    Records::RemoveTo(*this, kExternal, dstPin);
    return Records::Append(*this, srcProcess, srcPin, kExternal, dstPin);
  }
  PictureProcess* src = GetProcess(srcProcess);
  PictureProcess* dst = GetProcess(dstProcess);
  // A source pin that does not exist would clear the destination and be recorded.
  if (!src || !dst || srcPin >= src->GetOutputInterfaceCnt()) return false;
  // The node is asked before a record is touched. If it refuses the source, its old binding and
  // the record of it both stay as they were.
  if (dst->SetInputInterface(dstPin, src->GetOutputInterface(srcPin)) != 0) return false;
  // The call above has already replaced the old binding, so only the record of the former source
  // has to go. Records of other inputs fed by the same output are kept.
  Records::RemoveTo(*this, dstProcess, dstPin);
  return Records::Append(*this, srcProcess, srcPin, dstProcess, dstPin);
}

bool PictureProcessMaster::Disconnect(uint32_t process, uint32_t pin) { return DisconnectInput(process, pin); }

bool PictureProcessMaster::DisconnectInput(uint32_t process, uint32_t pin) {
  // With kExternal the pin is an external output of this graph. No node input holds a pointer for
  // it, so removing the records is enough.
  if (process != kExternal) {
    PictureProcess* node = GetProcess(process);
    if (!node) return false;
    if (node->SetInputInterface(pin, IFStruct{DataType::None, nullptr, nullptr}) != 0) return false;
  }
  // RemoveTo stands on the left so that the records go even when there is no master. The master is
  // told only if an external input ended here, because then the pins it sees on this graph have
  // changed.
  if (Records::RemoveTo(*this, process, pin) && m_Master) m_Master->InterfacesChanged(this);
  return true;
}

// An output can feed many inputs, so this goes through a snapshot of the records and clears each
// destination by DisconnectInput, which also removes the record. The result is true even when
// nothing was connected.
bool PictureProcessMaster::DisconnectOutput(uint32_t process, uint32_t pin) {
  for (ConnectionReference* r : Records::All(*this)) {
    if (!Records::Contains(*this, r) || r->srcProcess != process || r->srcPin != pin) continue;
    const uint32_t p = r->dstProcess, q = r->dstPin;
    DisconnectInput(p, q);
    if (Records::Contains(*this, r)) m_Connections.DeleteItem(r);
    if (m_Master) m_Master->InterfacesChanged(this);
  }
  return true;
}

bool PictureProcessMaster::SetExternalInput(uint32_t process, uint32_t pin) {
  PictureProcess* node = GetProcess(process);
  // A record to a missing node or pin would leave its external pin looking free.
  if (!node || pin >= node->GetInputInterfaceCnt()) return false;
  // Comes before the search, so the external pin this input was bound to counts as free again and
  // can be reused.
  DisconnectInput(process, pin);
  // Looks for the lowest external pin that reports no type. With 0 and 1 taken, k becomes 2, which
  // is pin kOwnPins + 2 from outside. The bound on k keeps that sum below kExternal.
  uint32_t k = 0;
  while (k < kExternal - kOwnPins && GetInputInterface(kOwnPins + k).kind != DataType::None) ++k;
  return Records::Append(*this, kExternal, k, process, pin);
}

bool PictureProcessMaster::SetExternalOutput(uint32_t process, uint32_t pin) {
  PictureProcess* node = GetProcess(process);
  if (!node || pin >= node->GetOutputInterfaceCnt()) return false;
  // This drops every consumer of the output, connections to nodes inside the graph included. Such
  // a node has to be connected again after the output is made external.
  DisconnectOutput(process, pin);
  uint32_t k = 0;
  while (k < kExternal - kOwnPins && GetOutputInterface(kOwnPins + k).kind != DataType::None) ++k;
  return Records::Append(*this, process, pin, kExternal, k);
}

// Gives kExternal when the pin is fed by a graph input and kNone when nothing feeds it. The query
// can change the graph: a record that no longer matches the nodes is deleted on the way.
uint32_t PictureProcessMaster::GetSourceProcess(uint32_t dstProcess, uint32_t dstPin) {
  ConnectionReference* r = Records::FirstTo(*this, dstProcess, dstPin);
  if (!r) return kNone;
  if (!CheckConnection(r->srcProcess, r->srcPin, r->dstProcess, r->dstPin)) {
    m_Connections.DeleteItem(r);
    return kNone;
  }
  return r->srcProcess;
}

uint32_t PictureProcessMaster::GetSourcePin(uint32_t dstProcess, uint32_t dstPin) {
  ConnectionReference* r = Records::FirstTo(*this, dstProcess, dstPin);
  if (!r) return kNone;
  if (!CheckConnection(r->srcProcess, r->srcPin, r->dstProcess, r->dstPin)) {
    m_Connections.DeleteItem(r);
    return kNone;
  }
  return r->srcPin;
}

// An output may feed several inputs; this and GetDestinationPin report the first record in list
// order, so the two answers belong together as long as the records do not change in between.
uint32_t PictureProcessMaster::GetDestinationProcess(uint32_t srcProcess, uint32_t srcPin) {
  ConnectionReference* r = Records::FirstFrom(*this, srcProcess, srcPin);
  if (!r) return kNone;
  if (!CheckConnection(r->srcProcess, r->srcPin, r->dstProcess, r->dstPin)) {
    m_Connections.DeleteItem(r);
    return kNone;
  }
  return r->dstProcess;
}

uint32_t PictureProcessMaster::GetDestinationPin(uint32_t srcProcess, uint32_t srcPin) {
  ConnectionReference* r = Records::FirstFrom(*this, srcProcess, srcPin);
  if (!r) return kNone;
  if (!CheckConnection(r->srcProcess, r->srcPin, r->dstProcess, r->dstPin)) {
    m_Connections.DeleteItem(r);
    return kNone;
  }
  return r->dstPin;
}

// A connection between nodes holds while the input points at the very data object of the output.
// This notices an input that was bound elsewhere without going through Connect. Records with an
// external end have no such pair of pointers to compare and pass.
bool PictureProcessMaster::CheckConnection(uint32_t srcProcess, uint32_t srcPin, uint32_t dstProcess,
                                           uint32_t dstPin) {
  if (srcProcess == kExternal || dstProcess == kExternal) return true;
  PictureProcess* src = GetProcess(srcProcess);
  PictureProcess* dst = GetProcess(dstProcess);
  if (!src || !dst) return false;
  IFData* in = dst->GetInputInterface(dstPin).data;
  // Without this test an empty input would have to be told apart from a match with an output that
  // has no data either.
  if (!in) return false;
  IFData* out = src->GetOutputInterface(srcPin).data;
  return out && in == out;
}

void PictureProcessMaster::InterfacesChanged(PictureProcess*) {}

// --- The graph as a node -------------------------------------------------------------------

uint32_t PictureProcessMaster::GetInputInterfaceCnt() {
  // The count follows the highest external pin number, not the number of records. With external
  // inputs 0 and 5 it is kOwnPins + 6, and the pins between them exist but report no type.
  if (const Impl::Frozen* f = Impl::FrozenOf(*this)) return f->inputCount;
  uint64_t count = kOwnPins;
  for (ConnectionReference* r : Records::All(*this))
    if (r->srcProcess == kExternal) count = std::max<uint64_t>(count, uint64_t{kOwnPins} + r->srcPin + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(count, kNone));
}

uint32_t PictureProcessMaster::GetOutputInterfaceCnt() {
  if (const Impl::Frozen* f = Impl::FrozenOf(*this)) return f->outputCount;
  uint64_t count = kOwnPins;
  for (ConnectionReference* r : Records::All(*this))
    if (r->dstProcess == kExternal) count = std::max<uint64_t>(count, uint64_t{kOwnPins} + r->dstPin + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(count, kNone));
}

uint32_t PictureProcessMaster::GetInputInterfaceType(uint32_t pin) {
  if (pin < kOwnPins) return PictureProcess::GetInputInterfaceType(pin);
  ConnectionReference* r = Records::Binding(*this, true, pin - kOwnPins);
  PictureProcess* node = r ? GetProcess(r->dstProcess) : nullptr;
  return node ? node->GetInputInterfaceType(r->dstPin) : DataType::None;
}

// Asks the node behind the pin, so a graph nested in a graph resolves its pin in turn until a
// plain node answers.
IFStruct PictureProcessMaster::GetInputInterface(uint32_t pin) {
  if (pin < kOwnPins) return PictureProcess::GetInputInterface(pin);
  ConnectionReference* r = Records::Binding(*this, true, pin - kOwnPins);
  PictureProcess* node = r ? GetProcess(r->dstProcess) : nullptr;
  return node ? node->GetInputInterface(r->dstPin) : IFStruct{DataType::None, nullptr, nullptr};
}

uint64_t PictureProcessMaster::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (pin < kOwnPins) return PictureProcess::SetInputInterface(pin, connection);
  if (pin >= GetInputInterfaceCnt()) return ProcessResultBadIndex;
  // The binding is handed to the inner node and not stored in the graph. A pin number inside the
  // count can still lack a record, when it lies in a gap, and is refused as a bad index.
  ConnectionReference* r = Records::Binding(*this, true, pin - kOwnPins);
  if (!r) return ProcessResultBadIndex;
  PictureProcess* node = GetProcess(r->dstProcess);
  return node ? node->SetInputInterface(r->dstPin, connection) : 0;
}

uint32_t PictureProcessMaster::GetOutputInterfaceType(uint32_t pin) {
  if (pin < kOwnPins) return PictureProcess::GetOutputInterfaceType(pin);
  // On the output side the node sought is the source of the record, since the external pin is its
  // end.
  ConnectionReference* r = Records::Binding(*this, false, pin - kOwnPins);
  PictureProcess* node = r ? GetProcess(r->srcProcess) : nullptr;
  return node ? node->GetOutputInterfaceType(r->srcPin) : DataType::None;
}

IFStruct PictureProcessMaster::GetOutputInterface(uint32_t pin) {
  if (pin < kOwnPins) return PictureProcess::GetOutputInterface(pin);
  ConnectionReference* r = Records::Binding(*this, false, pin - kOwnPins);
  PictureProcess* node = r ? GetProcess(r->srcProcess) : nullptr;
  return node ? node->GetOutputInterface(r->srcPin) : IFStruct{DataType::None, nullptr, nullptr};
}

uint32_t PictureProcessMaster::GetParameterType(uint32_t index) {
  return index == 0 ? DataType::DWord : DataType::None;
}

IFStruct PictureProcessMaster::GetParameter(uint32_t index) {
  return IFStruct{GetParameterType(index), index == 0 ? &m_LoopCount : nullptr, nullptr};
}

uint64_t PictureProcessMaster::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= GetParameterCnt()) return ProcessResultBadIndex;
  // The kind is checked before `value` is cast, because the cast itself cannot detect a wrong
  // type.
  if (kind != GetParameterType(index)) return ProcessResultBadType;
  m_LoopCount.Copy(static_cast<IFData*>(value));
  // Points input pin 0 back at the graph's own count. Otherwise a source bound there earlier would
  // go on deciding the number of passes and the new value would have no effect.
  SetInputInterface(0, GetParameter(0));
  return 0;
}

// A graph without nodes is ready. Proceed does not depend on this answer: it asks the nodes one by
// one and skips those that are not ready.
bool PictureProcessMaster::IsReady() {
  bool ready = true;
  for (CMemoryItem* it = m_Processes.GoForward(nullptr); it; it = m_Processes.GoForward(it))
    ready = static_cast<PictureProcess*>(it)->IsReady() && ready;  // every node is asked
  return ready;
}

const wchar_t* PictureProcessMaster::GetName() { return L"Master"; }
uint32_t PictureProcessMaster::GetID() { return 1; }

// --- Run -----------------------------------------------------------------------------------

uint64_t PictureProcessMaster::Proceed() {
  ++m_Busy;
  m_Progress = 0;
  m_LoopNr.value = 0;
  // The loop count is the DWord that input pin 0 points at; a cleared pin runs no pass.
  auto loopCount = [this]() -> uint32_t {
    // Looked up afresh on each call, so a node that changes the count during a run lengthens or
    // shortens that run.
    IFData* data = m_Inputs && m_InputCount > 0 ? m_Inputs[0].data : nullptr;
    auto* dword = dynamic_cast<IFDWord*>(data);
    return dword ? dword->value : 0;
  };
  if (loopCount() != 0) {
    do {
      if (!m_Abort.load()) {
        // Nodes run in list order, so a source has to stand before the nodes it feeds if they are
        // to see its result in the same pass.
        for (uint32_t i = 0; i < GetProcessCnt(); ++i) {
          // Leaves the rest of this pass. An abort also ends the run at the loop condition, while
          // a disabled graph goes on counting passes without running nodes.
          if (m_Abort.load() || !IsEnabled()) break;
          PictureProcess* node = GetProcess(i);
          if (!node || !node->IsReady()) continue;
          m_Status = node->GetName();
          node->SetStartTime();
          node->Proceed();
          node->SetFinishTime();
        }
      }
      const uint32_t n = loopCount();
      // Progress in thousandths: after the second of 4 passes m_LoopNr is still 1, giving (1 + 1)
      // * 1000 / 4 = 500. A count that has dropped to 0 during the pass is caught before the
      // division.
      m_Progress = n ? static_cast<uint32_t>((uint64_t{m_LoopNr.value} + 1) * 1000 / n) : 1000;
      // Raised after the pass, so nodes wired to the "loop nr" output see 0 during the first one.
      ++m_LoopNr.value;
    } while (m_LoopNr.value < loopCount() && !m_Abort.load());
  }
  // Also set after an abort, so it means that the run is over and not that every pass was made.
  m_Progress = 1000;
  m_Status = L"finished";
  --m_Busy;
  return 0;
}

void PictureProcessMaster::Reset() {
  for (CMemoryItem* it = m_Processes.GoForward(nullptr); it; it = m_Processes.GoForward(it))
    static_cast<PictureProcess*>(it)->Reset();
  m_Progress = 0;
  m_Status = L"waiting";
  // Proceed does not lower this flag itself. After StopProceedLoop the graph runs no node until
  // the flag is cleared, as here.
  m_Abort = false;
}

void PictureProcessMaster::StopProceedLoop() {
  // Raised before the nodes are told, so that the run does not start the next node once the
  // current one returns. The method does not wait for the run to end.
  m_Abort = true;
  for (CMemoryItem* it = m_Processes.GoForward(nullptr); it; it = m_Processes.GoForward(it))
    static_cast<PictureProcess*>(it)->StopProceedLoop();
}
