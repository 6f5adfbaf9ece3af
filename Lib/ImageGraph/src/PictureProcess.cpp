// The node base: pins, parameters, dump, own thread and workers.
#include "ImageGraph/PictureProcess.h"

#include <mutex>
#include <new>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Bytes.h"
#include "ImageGraph/PictureProcessMaster.h"
#include "Platform/Event.h"
#include "Platform/Time.h"

// Runs a graph node: it keeps typed pins, saves and restores parameters, and drives the node's own
// thread and an array of workers. ProceedAsync starts the thread, and ProceedLoop calls Proceed
// between two time stamps. For parallel work the order is RunWorkers, WaitOnWorkers,
// DeleteWorkers; a worker runs its owner's Worker method once and ends as Done or Failed. The node
// and its workers share m_Abort as the stop flag. WorkerSync holds the event that wakes the
// waiting thread and the lock under which progress and state are polled.
struct PictureProcess::WorkerSync {
  platform::Event ended{false, false};
  std::mutex lock;  // m_Workers while it is made or deleted, and while others poll it
};

// --- PictureWorker -------------------------------------------------------------------------

PictureProcess::PictureWorker::PictureWorker()
    : m_State(Ready), m_Progress(0), m_Index(0), m_Count(0), m_Owner(nullptr) {}

PictureProcess::PictureWorker::~PictureWorker() {
  // The thread must be gone before the members are: it reads them until it returns.
  ExitAsyncProceedLoop(false, true);
  m_State = Ready;
  m_Progress = 0;
  m_Index = 0;
  m_Count = 0;
  m_Owner = nullptr;
}

// A state other than Ready ends the call at once, so a finished worker does not repeat its work
// unless its state is set back.
int64_t PictureProcess::PictureWorker::ProceedLoop(bool) {
  PictureProcess* owner = m_Owner;
  if (!owner || m_State.load() != Ready) return 0;
  m_State = Started;
  const uint64_t result = owner->Worker(this);
  const uint8_t state = m_State.load();
  // A result that Worker has set itself is kept; otherwise returning from it counts as Done.
  if (state != Failed && state != Done) m_State = Done;
  // Signalled after the state is final, so that a woken WaitOnWorkers sees it.
  owner->m_WorkerSync->ended.Set();
  return static_cast<int64_t>(result);
}

// --- Construction --------------------------------------------------------------------------

PictureProcess::PictureProcess()
    : m_Abort(false),
      m_Busy(0),
      m_Status(L"waiting"),
      m_HostValues{0, 0, 0, 0},
      m_WorkerCount(1),
      m_Master(nullptr),
      m_Workers(nullptr),
      m_WorkersAllocated(0),
      m_Inputs(nullptr),
      m_InputCount(0),
      m_ParameterCount(0),
      m_Outputs(nullptr),
      m_OutputCount(0),
      m_Progress(0),
      m_StartTime(0),
      m_FinishTime(0),
      m_Enabled(true),
      m_WorkerSync(std::make_unique<WorkerSync>()) {}

PictureProcess::PictureProcess(PictureProcessMaster* master) : PictureProcess() { m_Master = master; }

PictureProcess::~PictureProcess() {
  // No thread is terminated: the node's own thread and its workers are asked to stop and
  // joined (from here only the base hooks can be reached).
  ExitAsyncProceedLoop(false, true);
  KillWorkers(false);
  DeleteWorkers();
  m_Status = L"waiting";
  m_Progress = 0;
  m_Abort = false;
  // The pin arrays go after the threads have ended, since a run may still read them. The data
  // behind the pins is not freed here.
  delete[] m_Inputs;
  delete[] m_Outputs;
  m_Inputs = nullptr;
  m_Outputs = nullptr;
  m_WorkersAllocated = 0;
  m_Master = nullptr;
}

// --- Dump ----------------------------------------------------------------------------------

bool PictureProcess::CreateDump(MemBlockDesc* block) {
  if (!block) return false;
  // The layout is version 1 and a reserved 0, the input kinds and the output kinds each after
  // their count, the parameters as kind, size and content, and last the host values. ReadDump
  // relies on this order.
  bool ok = block->Add(uint32_t{1}) && block->Add(uint32_t{0});
  const uint32_t inputs = GetInputInterfaceCnt();
  ok = ok && block->Add(inputs);
  for (uint32_t i = 0; ok && i < inputs; ++i) ok = block->Add(GetInputInterface(i).kind);
  const uint32_t outputs = GetOutputInterfaceCnt();
  ok = ok && block->Add(outputs);
  for (uint32_t i = 0; ok && i < outputs; ++i) ok = block->Add(GetOutputInterface(i).kind);
  const uint32_t parameters = GetParameterCnt();
  ok = ok && block->Add(parameters);
  for (uint32_t k = 0; ok && k < parameters; ++k) {
    ok = block->Add(GetParameterType(k));
    // The size is unknown until the value is saved, so its place is remembered and filled in
    // later. With sizeAt = 28 and 10 bytes of content the block ends at 42, and 42 - 28 - 4 = 10
    // is stored.
    const int64_t sizeAt = block->m_Size;
    ok = ok && block->Add(uint32_t{0});
    // A parameter without value is written with size 0.
    if (IFData* value = GetParameter(k).data; ok && value) {
      value->Save(block);
      ok = block->Set(static_cast<uint32_t>(block->m_Size - sizeAt - 4), sizeAt);
    }
  }
  for (int32_t v : m_HostValues) ok = ok && block->Add(v);
  return ok;
}

// False means a null block, refused access or a list that does not fit the block; parameters set
// before the failure stay set. True also covers an ignored version, so it does not prove that
// values were loaded.
bool PictureProcess::ReadDump(MemBlockDesc* block) {
  if (!block) return false;
  using imagegraph::ReadValue;
  using imagegraph::Remaining;
  imagegraph::AccessBracket access(*block);
  if (!access.Ok()) return false;
  int64_t position = 0;
  uint32_t version = 0, reserved = 0;
  if (!ReadValue(*block, position, version) || !ReadValue(*block, position, reserved) || version != 1 ||
      reserved != 0)
    return true;  // another version: ignored
  for (int list = 0; list < 2; ++list) {
    uint32_t pins = 0;
    // The count is widened to 64 bits before the multiplication, so a huge one cannot wrap round
    // and pass the test.
    if (!ReadValue(*block, position, pins) || int64_t{pins} * 4 > Remaining(*block, position)) return false;
    position += int64_t{pins} * 4;  // the recorded pin kinds are not compared
  }
  uint32_t parameters = 0;
  // A parameter takes at least 8 bytes, its kind and its size.
  if (!ReadValue(*block, position, parameters) || int64_t{parameters} * 8 > Remaining(*block, position))
    return false;
  for (uint32_t k = 0; k < parameters; ++k) {
    uint32_t kind = 0, size = 0;
    if (!ReadValue(*block, position, kind) || !ReadValue(*block, position, size) ||
        size > Remaining(*block, position))
      return false;
    if (IFData* value = PictureProcessMaster::ConstructDataType(kind)) {
      // The view confines Read to the bytes of this one parameter.
      imagegraph::BlockView view(*block, position, size);
      value->Read(&view);
      SetParameter(k, kind, value);  // the node copies the value; a refusal is dropped
      delete value;
    }
    // Moves on by the recorded size, however much Read used, so a kind that cannot be constructed
    // is stepped over.
    position += size;
  }
  for (int32_t& v : m_HostValues) v = block->Read(position, int32_t{0});
  return true;
}

// --- Pins and parameters -------------------------------------------------------------------

uint32_t PictureProcess::GetInputInterfaceCnt() { return m_InputCount; }

// The pin is tested against both the reported and the stored count, which keeps the index within
// the smaller one.
uint32_t PictureProcess::GetInputInterfaceType(uint32_t pin) {
  if (pin >= GetInputInterfaceCnt() || pin >= m_InputCount || !m_Inputs) return DataType::None;
  return m_Inputs[pin].kind;
}

// Kind None disconnects the pin; another kind must equal the pin's own. Just the pointer is
// stored, so the data must live as long as the connection. The result of RouteInputs is passed on
// to the caller.
uint64_t PictureProcess::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (pin >= GetInputInterfaceCnt() || pin >= m_InputCount || !m_Inputs) return ProcessResultBadIndex;
  if (connection.kind != DataType::None) {
    if (connection.kind != GetInputInterfaceType(pin)) return ProcessResultBadType;
    m_Inputs[pin].data = connection.data;
  } else {
    m_Inputs[pin].data = nullptr;
  }
  return RouteInputs();
}

// Called after each accepted pin change, so that a node can pass its inputs on; the base has
// nothing to route.
uint64_t PictureProcess::RouteInputs() { return 0; }

IFStruct PictureProcess::GetInputInterface(uint32_t pin) {
  IFStruct result{GetInputInterfaceType(pin), nullptr, nullptr};
  if (pin < GetInputInterfaceCnt() && pin < m_InputCount && m_Inputs) {
    result.data = m_Inputs[pin].data;
    result.name = m_Inputs[pin].name;
  }
  return result;
}

uint32_t PictureProcess::GetParameterCnt() { return m_ParameterCount; }
uint32_t PictureProcess::GetParameterType(uint32_t) { return DataType::None; }
// The base has no parameters and refuses them. A node that accepts one must copy the value,
// because ReadDump deletes it after the call.
uint64_t PictureProcess::SetParameter(uint32_t, uint32_t, void*) { return ProcessResultBadIndex; }
IFStruct PictureProcess::GetParameter(uint32_t) { return IFStruct{DataType::None, nullptr, nullptr}; }

uint32_t PictureProcess::GetOutputInterfaceCnt() { return m_OutputCount; }

uint32_t PictureProcess::GetOutputInterfaceType(uint32_t pin) {
  if (pin >= GetOutputInterfaceCnt() || pin >= m_OutputCount || !m_Outputs) return DataType::None;
  return m_Outputs[pin].kind;
}

IFStruct PictureProcess::GetOutputInterface(uint32_t pin) {
  IFStruct result{GetOutputInterfaceType(pin), nullptr, nullptr};
  if (pin < GetOutputInterfaceCnt() && pin < m_OutputCount && m_Outputs) {
    result.data = m_Outputs[pin].data;
    result.name = m_Outputs[pin].name;
  }
  return result;
}

// A node without inputs is ready, and pins of kind None need no data. One other pin without data
// makes the node not ready.
bool PictureProcess::IsReady() {
  const uint32_t inputs = GetInputInterfaceCnt();
  if (inputs == 0) return true;
  if (!m_Inputs) return false;
  for (uint32_t i = 0; i < inputs; ++i)
    if (GetInputInterfaceType(i) != DataType::None && !GetInputInterface(i).data) return false;
  return true;
}

bool PictureProcess::IsEnabled() { return m_Enabled.load(); }

bool PictureProcess::Enable() {
  m_Enabled = true;
  return true;
}

// Like Enable, this returns the new state, so false is no failure. ProceedAsync does not look at
// the flag.
bool PictureProcess::Disable() {
  m_Enabled = false;
  return false;
}

// --- Running -------------------------------------------------------------------------------

uint64_t PictureProcess::Proceed() { return 0; }

// Returns 0 whether or not a thread was started, so the caller cannot tell from the result.
uint64_t PictureProcess::ProceedAsync() {
  if (!IsReady()) return 0;
  if (m_hThread.load() || m_ThreadId.load()) return 0;
  // Counted before the start, because ProceedLoop counts it off and could otherwise do so first.
  // If no thread starts, the count is taken back.
  ++m_Busy;
  m_ProceedArg = false;
  m_PriorityMark = 0;
  if (!StartThreadEntry(this)) --m_Busy;
  return 0;
}

int64_t PictureProcess::ProceedLoop(bool) {
  // Only the request of ProceedAsync counts: a run already going on is not repeated.
  if (m_Busy.load() <= 1) {
    // Clears a stop request left from an earlier run, which would end this one early.
    m_Abort = false;
    SetStartTime();
    Proceed();
    SetFinishTime();
  }
  // Comes after SetFinishTime: once m_Busy is 0, GetElapsedTime relies on the finish time.
  --m_Busy;
  return 0;
}

// Just sets the flag; running code has to poll it, as RunLineWorker does.
void PictureProcess::StopProceedLoop() { m_Abort = true; }

uint32_t PictureProcess::GetProgress() {
  {
    // Holding the lock keeps DeleteWorkers from taking the array away during the sum. The result
    // is the mean of the workers: 1000, 500 and 0 give 500.
    std::lock_guard<std::mutex> lock(m_WorkerSync->lock);
    if (m_Workers && m_WorkersAllocated > 0) {
      uint64_t sum = 0;
      for (uint32_t i = 0; i < m_WorkersAllocated; ++i) sum += m_Workers[i].m_Progress.load();
      return static_cast<uint32_t>(sum / m_WorkersAllocated);
    }
  }
  return m_Progress.load();
}

// Counts in tenths of a second: 2350 ms give 23. While a run is counted in m_Busy the time goes
// on; afterwards it stays at the finish. Before the first start it is 0.
uint32_t PictureProcess::GetElapsedTime() {
  const uint64_t start = m_StartTime.load();
  if (start == 0) return 0;
  const uint64_t end = m_Busy.load() != 0 ? platform::GetTickCount64() : m_FinishTime.load();
  return end > start ? static_cast<uint32_t>((end - start) / 100) : 0;
}

void PictureProcess::SetStartTime() {
  const uint64_t now = platform::GetTickCount64();
  // Both times get the same value, so the finish time of the previous run does not remain beside a
  // new start.
  m_StartTime = now;
  m_FinishTime = now;
}

void PictureProcess::SetFinishTime() { m_FinishTime = platform::GetTickCount64(); }

const wchar_t* PictureProcess::GetName() { return L"dummy device"; }
const wchar_t* PictureProcess::GetAuthor() { return L"VORLAK"; }
const wchar_t* PictureProcess::GetVersion() { return L""; }
const wchar_t* PictureProcess::GetCopyright() { return L"Copyright (c) VORLAK\nAll rights reserved."; }
uint32_t PictureProcess::GetID() { return 0; }
wchar_t* PictureProcess::GetType(uint32_t kind) { return PictureProcessMaster::GetDataTypeName(kind); }

// Pins, times and workers are left alone.
void PictureProcess::Reset() {
  m_Progress = 0;
  m_Status = L"waiting";
  m_Abort = false;
}

// A missing worker is reported as 0.
uint8_t PictureProcess::GetWorkerState(uint32_t index) {
  std::lock_guard<std::mutex> lock(m_WorkerSync->lock);
  if (!m_Workers || index >= m_WorkersAllocated) return 0;
  return m_Workers[index].m_State.load();
}

// --- Workers -------------------------------------------------------------------------------

uint64_t PictureProcess::Worker(PictureWorker* worker) {
  // Marks the worker as finished, so that WaitOnWorkers also ends for a node without work of its
  // own.
  if (worker) {
    worker->m_Progress = 1000;
    worker->m_State = PictureWorker::Done;
  }
  return 0;
}

// Reuses an existing array if it has at least count workers. The result is 0 even when nothing was
// started.
uint64_t PictureProcess::RunWorkers(uint32_t count) {
  if (!m_Workers) {
    PictureWorker* workers = new (std::nothrow) PictureWorker[count];
    if (!workers) return 0;
    // The array is built outside the lock; pointer and size are then set together, so pollers do
    // not see one without the other.
    std::lock_guard<std::mutex> lock(m_WorkerSync->lock);
    m_Workers = workers;
    m_WorkersAllocated = count;
  }
  if (m_WorkersAllocated < count) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    PictureWorker& w = m_Workers[i];
    // A worker that still has a thread is left as it is.
    if (w.m_hThread.load() || w.m_ThreadId.load()) continue;
    w.m_Index = i;
    w.m_Count = count;
    // Set before the start, because the thread reads its owner first.
    w.m_Owner = this;
    w.m_ProceedArg = false;
    w.m_PriorityMark = 0;
    if (!StartThreadEntry(&w) && w.m_State.load() == PictureWorker::Ready) {
      // A worker whose thread cannot start would be waited for forever.
      w.m_State = PictureWorker::Failed;
      m_WorkerSync->ended.Set();
    }
  }
  return 0;
}

// Stops the threads but keeps the array, which DeleteWorkers frees. m_Abort stays set until Reset
// or the next ProceedLoop clears it.
uint64_t PictureProcess::KillWorkers(bool) {
  if (!m_Workers) return 0;
  m_Abort = true;
  for (uint32_t i = 0; i < m_WorkersAllocated; ++i) {
    PictureWorker& w = m_Workers[i];
    // A worker that calls this leaves itself out, as it would otherwise wait for its own end.
    if (!w.m_hThread.load() || w.m_ThreadId.load() == platform::CurrentThreadId()) continue;
    // Halt twice, StopProceedLoop, RaiseEvent, then wait until the thread has returned.
    w.ExitAsyncProceedLoop(false, true);
  }
  return 0;
}

// Must not be called from a worker, which would wait for itself. The whole array is checked, so a
// worker left in Ready keeps the wait going.
uint64_t PictureProcess::WaitOnWorkers() {
  if (!m_Workers) return 0;
  for (;;) {
    bool done = true;
    for (uint32_t i = 0; i < m_WorkersAllocated && done; ++i) {
      const uint8_t state = m_Workers[i].m_State.load();
      done = state == PictureWorker::Failed || state == PictureWorker::Done;
    }
    if (done) return 0;
    // The workers share one event, so several signals may merge into one; the time limit makes the
    // loop check again even without a signal.
    m_WorkerSync->ended.Wait(100);
  }
}

// Detaches the array under the lock but deletes it outside: the destructors wait for their
// threads, and a thread that needs the lock for GetProgress could not finish otherwise. Pollers
// test the pointer first, so the old size may stay.
void PictureProcess::DeleteWorkers() {
  PictureWorker* workers = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_WorkerSync->lock);
    workers = m_Workers;
    m_Workers = nullptr;
  }
  delete[] workers;  // each worker waits for its thread
}
