// The graph file: the binary image of a graph in a block or a file, and the graph's dump.
//
// Image: u32 size (of the image), u32 N, N x {u32 kind, u32 S, S dump bytes}, u32 C,
// C x {u32 srcProcess, srcPin, dstProcess, dstPin}. A file stores each LF byte as CR LF.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Bytes.h"
#include "GraphInternal.h"
#include "Platform/Files.h"
#include "Platform/RegularFile.h"

using imagegraph::ReadValue;
using imagegraph::Remaining;

namespace {

bool PatchSize(MemBlockDesc& block, int64_t sizeAt) {
  const int64_t size = block.m_Size - sizeAt - 4;
  return size >= 0 && size <= 0xFFFFFFFFll && block.Set(static_cast<uint32_t>(size), sizeAt);
}

struct Record {
  uint32_t srcProcess, srcPin, dstProcess, dstPin;
};

// A graph file holds the image with each LF stored as CR LF. Reads the image's size word and
// then the rest of the image, never more than the size word names (an image is at most
// 4 GiB): bytes behind it are not read, and a file that claims more than it holds grows the
// block only as far as it holds. CR LF becomes LF; every other byte (0x1A included) is taken
// as it is. GraphResultBadData for a file shorter than its image or an image too small to
// hold the three counts, GraphResultFileNotOpened for a read error.
uint64_t ReadImageBytes(FILE* file, MemBlockDesc& image) {
  uint8_t chunk[65536];
  size_t filled = 0;
  uint64_t wanted = 4;  // the size word first
  bool sized = false;
  for (;;) {
    while (image.m_Size + static_cast<int64_t>(filled) < static_cast<int64_t>(wanted) && filled < sizeof chunk) {
      int c = std::getc(file);
      if (c == EOF) break;
      if (c == 0x0D) {
        const int next = std::getc(file);
        if (next == 0x0A)
          c = 0x0A;
        else if (next != EOF)
          std::ungetc(next, file);
      }
      chunk[filled++] = static_cast<uint8_t>(c);
    }
    if (filled > 0 && !image.Add(chunk, static_cast<uint32_t>(filled))) return GraphResultBadData;
    filled = 0;
    if (image.m_Size < static_cast<int64_t>(wanted)) {
      if (std::ferror(file)) return GraphResultFileNotOpened;
      if (std::feof(file)) return GraphResultBadData;
      continue;  // the chunk was full
    }
    if (sized) return 0;
    uint32_t size = 0;
    if (!image.Read(&size, 0, 4)) return GraphResultBadData;
    // Size, node count and record count at least.
    if (size < 12) return GraphResultBadData;
    wanted = size;
    sized = true;
  }
}

// Connects the records of a graph being read, one call each with the effect of
// PictureProcessMaster::Connect, but finding nodes by index and records by their destination
// and by their external input instead of walking the lists: a connection costs about the same
// whatever the number of records. The graph has no records at the start, and only this object
// changes its records while it lives. Each record made remembers the position of its record
// in the file; each connection tells which nodes it set an input of (Touched) and which
// records of other positions it removed (Evicted).
class RecordConnector {
 public:
  explicit RecordConnector(PictureProcessMaster& g) : m_Graph(g) {
    for (CMemoryItem* it = g.m_Processes.GoForward(nullptr); it; it = g.m_Processes.GoForward(it))
      m_Nodes.push_back(static_cast<PictureProcess*>(it));
  }

  const std::vector<PictureProcess*>& Nodes() const { return m_Nodes; }
  const std::vector<uint32_t>& Touched() const { return m_Touched; }
  const std::vector<uint32_t>& Evicted() const { return m_Evicted; }

  // Connects record `position` of the file.
  bool Connect(const Record& r, uint32_t position) {
    m_Position = position;
    m_Touched.clear();
    m_Evicted.clear();
    constexpr uint32_t kExternal = PictureProcessMaster::kExternal;
    if (r.srcProcess == kExternal) {
      PictureProcess* dst = Node(r.dstProcess);
      if (!dst || r.dstPin >= dst->GetInputInterfaceCnt()) return false;
      // The node input that this external input fed so far lets go (its record goes also
      // when that input cannot be cleared).
      for (std::vector<Indexed*>& fed = m_ByExternalInput[r.srcPin]; !fed.empty();) {
        Indexed* record = fed.back();
        if (!Disconnect(record->dstProcess, record->dstPin)) Remove(record);
      }
      Disconnect(r.dstProcess, r.dstPin);
      return Append(r);
    }
    if (r.dstProcess == kExternal) {
      PictureProcess* src = Node(r.srcProcess);
      if (!src || r.srcPin >= src->GetOutputInterfaceCnt()) return false;
      RemoveTo(kExternal, r.dstPin);
      return Append(r);
    }
    PictureProcess* src = Node(r.srcProcess);
    PictureProcess* dst = Node(r.dstProcess);
    if (!src || !dst || r.srcPin >= src->GetOutputInterfaceCnt()) return false;
    m_Touched.push_back(r.dstProcess);
    if (dst->SetInputInterface(r.dstPin, src->GetOutputInterface(r.srcPin)) != 0) return false;
    RemoveTo(r.dstProcess, r.dstPin);
    return Append(r);
  }

  // The position in the file of a record of the graph (one this object made).
  static uint32_t PositionOf(CMemoryItem* record) { return static_cast<Indexed*>(record)->position; }

 private:
  // A record that knows its places in the two indexes, so that it leaves them at once, and
  // the position of its record in the file.
  struct Indexed : ConnectionReference {
    Indexed(const Record& r, uint32_t at)
        : ConnectionReference(r.srcProcess, r.srcPin, r.dstProcess, r.dstPin), position(at) {}
    size_t destinationSlot = 0;
    size_t externalSlot = 0;
    uint32_t position;
  };
  using Bucket = std::vector<Indexed*>;

  static uint64_t Key(uint32_t process, uint32_t pin) { return uint64_t{process} << 32 | pin; }

  PictureProcess* Node(uint32_t index) const { return index < m_Nodes.size() ? m_Nodes[index] : nullptr; }

  static void Take(Bucket& bucket, size_t slot, size_t Indexed::*place) {
    bucket[slot] = bucket.back();
    bucket[slot]->*place = slot;
    bucket.pop_back();
  }

  void Remove(Indexed* r) {
    if (r->position != m_Position) m_Evicted.push_back(r->position);
    Take(m_ByDestination[Key(r->dstProcess, r->dstPin)], r->destinationSlot, &Indexed::destinationSlot);
    if (r->srcProcess == PictureProcessMaster::kExternal)
      Take(m_ByExternalInput[r->srcPin], r->externalSlot, &Indexed::externalSlot);
    m_Graph.m_Connections.DeleteItem(r);
  }

  bool Append(const Record& r) {
    auto* record = new (std::nothrow) Indexed(r, m_Position);
    if (!record) return false;
    if (!m_Graph.m_Connections.AddItem(record, CMemoryBlock::kNoItem)) {
      delete record;
      return false;
    }
    Bucket& to = m_ByDestination[Key(r.dstProcess, r.dstPin)];
    record->destinationSlot = to.size();
    to.push_back(record);
    if (r.srcProcess == PictureProcessMaster::kExternal) {
      Bucket& from = m_ByExternalInput[r.srcPin];
      record->externalSlot = from.size();
      from.push_back(record);
    }
    return true;
  }

  // Every record that ends at (process, pin) goes; true when one of them started at an
  // external input.
  bool RemoveTo(uint32_t process, uint32_t pin) {
    bool external = false;
    const auto found = m_ByDestination.find(Key(process, pin));
    if (found == m_ByDestination.end()) return false;
    while (!found->second.empty()) {
      Indexed* r = found->second.back();
      external = external || r->srcProcess == PictureProcessMaster::kExternal;
      Remove(r);
    }
    return external;
  }

  // PictureProcessMaster::DisconnectInput.
  bool Disconnect(uint32_t process, uint32_t pin) {
    if (process != PictureProcessMaster::kExternal) {
      PictureProcess* node = Node(process);
      if (!node) return false;
      m_Touched.push_back(process);
      if (node->SetInputInterface(pin, IFStruct{DataType::None, nullptr, nullptr}) != 0) return false;
    }
    if (RemoveTo(process, pin) && m_Graph.m_Master) m_Graph.m_Master->InterfacesChanged(&m_Graph);
    return true;
  }

  PictureProcessMaster& m_Graph;
  std::vector<PictureProcess*> m_Nodes;
  std::unordered_map<uint64_t, Bucket> m_ByDestination;  // by destination process and pin
  std::unordered_map<uint32_t, Bucket> m_ByExternalInput; // records from an external input
  uint32_t m_Position = 0;
  std::vector<uint32_t> m_Touched, m_Evicted;
};

thread_local bool tEverySweepConnectsEveryRecord = false;

// The designed sweeps: every record connected again in each sweep, while a sweep gains. A
// file whose records each wait for the one before takes as many sweeps as it has records, so
// the work is quadratic in the records.
void SweepEveryRecord(RecordConnector& connector, const std::vector<Record>& records) {
  for (size_t before = 0;;) {
    size_t made = 0;
    for (uint32_t i = 0; i < records.size(); ++i)
      if (connector.Connect(records[i], i)) ++made;
    if (made <= before) break;
    before = made;
  }
}

// What a connection can see of a node and what it can change there, as bytes: the input and
// output pin counts, each pin's kind, value object and name, and the content of each output
// value (its saved bytes: a String node's text decides the pins of the nodes it feeds). A
// nested graph shows its own pins and its bound external pins (the others stay empty while
// the file is read: the nested graphs do not change meanwhile).
class NodeSignature {
 public:
  std::string Of(PictureProcess& node) {
    m_Bytes.clear();
    auto* graph = dynamic_cast<PictureProcessMaster*>(&node);
    const PictureProcessMaster::Impl::Frozen* frozen = graph ? PictureProcessMaster::Impl::FrozenOf(*graph) : nullptr;
    m_Pins.clear();
    const uint32_t inputs = node.GetInputInterfaceCnt();
    Add(inputs);
    Pins(inputs, frozen ? &frozen->fromExternal : nullptr);
    for (uint32_t pin : m_Pins) {
      Add(pin);
      Add(node.GetInputInterfaceType(pin));
      Add(node.GetInputInterface(pin), false);
    }
    const uint32_t outputs = node.GetOutputInterfaceCnt();
    Add(outputs);
    Pins(outputs, frozen ? &frozen->toExternal : nullptr);
    for (uint32_t pin : m_Pins) {
      Add(pin);
      Add(node.GetOutputInterfaceType(pin));
      Add(node.GetOutputInterface(pin), true);
    }
    return m_Bytes;
  }

 private:
  template <class T>
  void Add(const T& value) {
    m_Bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void Add(const IFStruct& pin, bool content) {
    Add(pin.kind);
    Add(pin.data);
    Add(pin.name);
    if (!content || !pin.data) return;
    MemBlockDesc saved;
    pin.data->Save(&saved);
    const std::vector<uint8_t> bytes = Bytes(saved);
    Add(bytes.size());
    m_Bytes.append(bytes.begin(), bytes.end());
  }
  static std::vector<uint8_t> Bytes(MemBlockDesc& block) {
    std::vector<uint8_t> out(block.m_Size > 0 ? static_cast<size_t>(block.m_Size) : 0);
    if (!out.empty() && !block.Read(out.data(), 0, static_cast<uint32_t>(out.size()))) out.assign(1, 0xFF);
    return out;
  }
  // The pins to look at: all of them, or of a nested graph its own and its bound ones.
  void Pins(uint32_t count, const std::unordered_map<uint32_t, ConnectionReference*>* bound) {
    m_Pins.clear();
    if (!bound) {
      for (uint32_t pin = 0; pin < count; ++pin) m_Pins.push_back(pin);
      return;
    }
    for (uint32_t pin = 0; pin < PictureProcessMaster::kOwnPins && pin < count; ++pin) m_Pins.push_back(pin);
    for (const auto& [k, record] : *bound)
      if (uint64_t{PictureProcessMaster::kOwnPins} + k < count) m_Pins.push_back(PictureProcessMaster::kOwnPins + k);
    std::sort(m_Pins.begin() + std::min<size_t>(m_Pins.size(), PictureProcessMaster::kOwnPins), m_Pins.end());
  }

  std::string m_Bytes;
  std::vector<uint32_t> m_Pins;
};

// The same graph as SweepEveryRecord makes, record for record and in the same order, without
// connecting again the records whose connection cannot change. A connection's outcome and
// effect depend on its source and its destination as NodeSignature shows them (and on the
// records to the same destination): a record is tried again only after a connection changed
// the signature of its source or its destination, or removed its record. Tried in the sweep
// that is under way when its position is still to come, else in the next one. Every other
// record would do in each sweep what it did before: succeed (its record moved to the end of
// the list) or fail (nothing). So the count of each sweep is the designed one (the sweeps end
// where they ended), and at the end the list is put in the order that the last sweep leaves:
// the records of that sweep's successes in file order, behind those that survive from earlier
// sweeps in the order they were last made.
void SweepChangedRecords(RecordConnector& connector, const std::vector<Record>& records,
                         PictureProcessMaster& g) {
  const std::vector<PictureProcess*>& nodes = connector.Nodes();
  const auto count = static_cast<uint32_t>(records.size());
  std::vector<std::vector<uint32_t>> recordsOf(nodes.size());
  for (uint32_t i = 0; i < count; ++i) {
    const Record& r = records[i];
    if (r.srcProcess < nodes.size()) recordsOf[r.srcProcess].push_back(i);
    if (r.dstProcess < nodes.size() && r.dstProcess != r.srcProcess) recordsOf[r.dstProcess].push_back(i);
  }
  NodeSignature signature;
  std::vector<std::string> seen(nodes.size());
  for (size_t n = 0; n < nodes.size(); ++n) seen[n] = signature.Of(*nodes[n]);

  std::vector<char> succeeding(count, 0);
  std::vector<uint32_t> lastSweep(count, 0);  // of a record that fails now: its last success
  size_t successes = 0;
  std::set<uint32_t> now, later;
  for (uint32_t i = 0; i < count; ++i) now.insert(now.end(), i);
  uint32_t at = 0;
  auto tryAgain = [&](uint32_t i) { (i > at ? now : later).insert(i); };

  uint32_t sweep = 0;
  for (size_t before = 0;;) {
    ++sweep;
    while (!now.empty()) {
      at = *now.begin();
      now.erase(now.begin());
      const bool made = connector.Connect(records[at], at);
      if (made && !succeeding[at]) ++successes;
      if (!made && succeeding[at]) {
        --successes;
        lastSweep[at] = sweep - 1;
      }
      if (made) lastSweep[at] = sweep;
      succeeding[at] = made;
      for (uint32_t n : connector.Touched()) {
        std::string current = signature.Of(*nodes[n]);
        if (current == seen[n]) continue;
        seen[n].swap(current);
        for (uint32_t i : recordsOf[n]) tryAgain(i);
      }
      for (uint32_t i : connector.Evicted()) tryAgain(i);
    }
    if (successes <= before) break;
    before = successes;
    now.swap(later);
    later.clear();
    at = 0;
  }
  // The list as the last sweep leaves it.
  std::vector<std::pair<uint64_t, CMemoryItem*>> order;
  for (CMemoryItem* it = g.m_Connections.GoForward(nullptr); it; it = g.m_Connections.GoForward(it)) {
    const uint32_t i = RecordConnector::PositionOf(it);
    order.emplace_back(uint64_t{succeeding[i] ? sweep : lastSweep[i]} << 32 | i, it);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [key, item] : order) {
    g.m_Connections.ExcludeItem(item);
    if (!g.m_Connections.AddItem(item, CMemoryBlock::kNoItem)) delete item;
  }
}

}  // namespace

namespace imagegraph {

void SetEverySweepConnectsEveryRecord(bool every) { tEverySweepConnectsEveryRecord = every; }

}  // namespace imagegraph

// --- Writing -------------------------------------------------------------------------------

uint64_t PictureProcessMaster::SaveToMem(MemBlockDesc* block) {
  if (!block) return 0;
  const int64_t start = block->m_Size;
  bool ok = block->Add(uint32_t{0});
  ok = ok && block->Add(GetProcessCnt());
  for (CMemoryItem* it = m_Processes.GoForward(nullptr); ok && it; it = m_Processes.GoForward(it)) {
    auto* node = static_cast<PictureProcess*>(it);
    ok = block->Add(node->GetID());
    const int64_t sizeAt = block->m_Size;
    ok = ok && block->Add(uint32_t{0}) && node->CreateDump(block) && PatchSize(*block, sizeAt);
  }
  const std::vector<ConnectionReference*> records = Impl::All(*this);
  ok = ok && block->Add(static_cast<uint32_t>(records.size()));
  for (ConnectionReference* r : records)
    ok = ok && block->Add(r->srcProcess) && block->Add(r->srcPin) && block->Add(r->dstProcess) &&
         block->Add(r->dstPin);
  const int64_t size = block->m_Size - start;
  ok = ok && size <= 0xFFFFFFFFll && block->Set(static_cast<uint32_t>(size), start);
  return ok ? 0 : GraphResultBadData;
}

uint64_t PictureProcessMaster::SaveToFile(const wchar_t* path) {
  if (!path) return GraphResultFileNotOpened;
  MemBlockDesc image;
  if (SaveToMem(&image) != 0) return GraphResultBadData;
  std::vector<uint8_t> file;
  {
    imagegraph::AccessBracket access(image);
    if (!access.Ok()) return GraphResultBadData;
    file.reserve(static_cast<size_t>(image.m_Size + image.m_Size / 16));
    for (int64_t i = 0; i < image.m_Size; ++i) {
      // The line-end translation of a file written in text mode on Windows.
      if (image.m_pData[i] == 0x0A) file.push_back(0x0D);
      file.push_back(image.m_pData[i]);
    }
  }
  if (!platform::ReplaceFile(std::wstring_view(path), file.data(), file.size())) return GraphResultFileNotOpened;
  return 0;
}

bool PictureProcessMaster::CreateDump(MemBlockDesc* block) {
  if (!block) return false;
  const uint32_t parameters = GetParameterCnt();
  bool ok = block->Add(parameters + 1) && block->Add(uint32_t{0});
  const int64_t imageAt = block->m_Size;
  ok = ok && block->Add(uint32_t{0}) && SaveToMem(block) == 0 && PatchSize(*block, imageAt);
  for (uint32_t i = 0; ok && i < parameters; ++i) {
    ok = block->Add(GetParameterType(i));
    const int64_t sizeAt = block->m_Size;
    ok = ok && block->Add(uint32_t{0});
    if (IFData* value = GetParameter(i).data; ok && value) {
      value->Save(block);
      ok = PatchSize(*block, sizeAt);
    }
  }
  for (int32_t v : m_HostValues) ok = ok && block->Add(v);
  return ok;
}

// --- Reading -------------------------------------------------------------------------------

bool PictureProcessMaster::Impl::ReadImage(PictureProcessMaster& g, MemBlockDesc& block) {
  imagegraph::AccessBracket access(block);
  if (!access.Ok()) return false;
  int64_t position = 0;
  uint32_t size = 0, nodes = 0;
  if (!ReadValue(block, position, size) || !ReadValue(block, position, nodes)) return false;
  // Every entry takes at least its kind and size.
  if (int64_t{nodes} * 8 > Remaining(block, position)) return false;
  // Where the node of each entry landed in the list. An entry of an unknown kind makes no
  // node; records that name it are left out, and later nodes keep their own records.
  std::vector<uint32_t> placed(nodes, kNone);
  for (uint32_t i = 0; i < nodes; ++i) {
    uint32_t kind = 0, dumpSize = 0;
    if (!ReadValue(block, position, kind) || !ReadValue(block, position, dumpSize) ||
        dumpSize > Remaining(block, position))
      return false;
    if (g.AddProcess(kind)) {
      // The node just appended (the list's last item; looking it up by index would walk the list).
      const uint32_t index = g.GetProcessCnt() - 1;
      imagegraph::BlockView view(block, position, dumpSize);
      if (!static_cast<PictureProcess*>(g.m_Processes.GoBackward(nullptr))->ReadDump(&view)) return false;
      placed[i] = index;
    }
    position += dumpSize;
  }
  uint32_t count = 0;
  if (!ReadValue(block, position, count) || int64_t{count} * 16 > Remaining(block, position)) return false;
  std::vector<Record> records(count);
  auto place = [&](uint32_t process) {
    if (process == kExternal) return process;
    return process < nodes ? placed[process] : kNone;
  };
  for (Record& r : records) {
    ReadValue(block, position, r.srcProcess);
    ReadValue(block, position, r.srcPin);
    ReadValue(block, position, r.dstProcess);
    ReadValue(block, position, r.dstPin);
    r.srcProcess = place(r.srcProcess);
    r.dstProcess = place(r.dstProcess);
  }
  // Connecting can make pins that later records need: sweep while a sweep gains.
  RecordConnector connector(g);
  Impl::FreezeNested nested(connector.Nodes());
  if (tEverySweepConnectsEveryRecord)
    SweepEveryRecord(connector, records);
  else
    SweepChangedRecords(connector, records, g);
  return true;
}

void PictureProcessMaster::Impl::TakeOver(PictureProcessMaster& to, PictureProcessMaster& from) {
  to.m_Processes.DeleteAllItems();
  to.m_Connections.DeleteAllItems();
  while (CMemoryItem* item = from.m_Processes.ExcludeItem(0u)) {
    auto* node = static_cast<PictureProcess*>(item);
    node->m_Master = &to;
    if (!to.m_Processes.AddItem(node, CMemoryBlock::kNoItem)) delete node;
  }
  while (CMemoryItem* item = from.m_Connections.ExcludeItem(0u))
    if (!to.m_Connections.AddItem(item, CMemoryBlock::kNoItem)) delete item;
}

uint64_t PictureProcessMaster::ReadFromMem(MemBlockDesc* block) {
  if (!block) return 0;
  imagegraph::NestingGuard nesting;
  if (!nesting.Ok()) return GraphResultBadData;
  // Read into a graph of its own first, so that a faulty image leaves this one as it was.
  PictureProcessMaster staging;
  staging.m_WorkerCount = m_WorkerCount;
  if (!Impl::ReadImage(staging, *block)) return GraphResultBadData;
  Impl::TakeOver(*this, staging);
  return 0;
}

uint64_t PictureProcessMaster::ReadFromFile(const wchar_t* path) {
  if (!path) return GraphResultFileNotOpened;
  // A regular file only: a pipe or a device named as a graph (/dev/zero, a FIFO) is refused
  // before anything is read from it, and opening never waits for a writer.
  FILE* file = platform::OpenRegularFile(std::wstring_view(path));
  if (!file) return GraphResultFileNotOpened;
  MemBlockDesc image;
  const uint64_t result = ReadImageBytes(file, image);
  std::fclose(file);
  return result != 0 ? result : ReadFromMem(&image);
}

bool PictureProcessMaster::ReadDump(MemBlockDesc* block) {
  if (!block) return false;
  imagegraph::AccessBracket access(*block);
  if (!access.Ok()) return false;
  int64_t position = 0;
  uint32_t entries = 0;
  ReadValue(*block, position, entries);  // an empty dump holds no entry
  if (int64_t{entries} * 8 > Remaining(*block, position)) return false;
  uint32_t nested = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t kind = 0, size = 0;
    if (!ReadValue(*block, position, kind) || !ReadValue(*block, position, size) ||
        size > Remaining(*block, position))
      return false;
    imagegraph::BlockView view(*block, position, size);
    if (kind == DataType::None) {
      if (ReadFromMem(&view) != 0) return false;
      ++nested;
    } else if (IFData* value = ConstructDataType(kind)) {
      value->Read(&view);
      SetParameter(i - nested, kind, value);
      delete value;
    }
    position += size;
  }
  for (int32_t& v : m_HostValues) v = block->Read(position, int32_t{0});
  return true;
}
