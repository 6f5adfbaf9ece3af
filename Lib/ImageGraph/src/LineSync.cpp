// The line buffer pool, the line table and the worker loop of line-parallel nodes.
#include "ImageGraph/LineSync.h"

#include <cstring>

#include "Platform/Thread.h"

namespace {

// Holds an object's recursive lock for a scope.
class Locked {
 public:
  explicit Locked(CriticalSection& lock) : m_Lock(lock) { m_Lock.Enter(); }
  ~Locked() { m_Lock.Leave(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CriticalSection& m_Lock;
};

// One entry of the line table.
struct LineEntry {
  // Progress of the line; the processing stage is added to LineProcessing or LineProcessed.
  uint8_t state;
  void* buffer;
};

}  // namespace

// --- CacheLines ----------------------------------------------------------------------------

CacheLines::CacheLines() : m_Free(0) {}
CacheLines::~CacheLines() { Delete(); }

// Cuts one allocation into count buffers and keeps their addresses as a stack in the object's own
// block. Buffers handed out before this call are gone afterwards. A count of 0 succeeds with an
// empty pool; if either allocation fails, both are dropped.
bool CacheLines::Init(uint32_t size, uint32_t count) {
  Locked lock(m_Lock);
  m_Free = 0;
  MemBlockDesc::Delete();
  m_Buffers.Delete();
  if (count == 0) return true;
  if (!m_Buffers.Create(int64_t{size} * count) || !MemBlockDesc::Create(int64_t{count} * sizeof(void*))) {
    m_Buffers.Delete();
    MemBlockDesc::Delete();
    return false;
  }
  auto** stack = reinterpret_cast<void**>(m_pData);
  for (uint32_t i = 0; i < count; ++i) stack[i] = m_Buffers.m_pData + int64_t{i} * size;
  m_Free = count;
  return true;
}

// Takes the top of the stack, so the buffer released last is reused first. With 3 free, entry 2 is
// returned and 2 remain. An empty pool gives null at once instead of waiting.
void* CacheLines::Request() {
  Locked lock(m_Lock);
  if (m_Free == 0) return nullptr;
  return reinterpret_cast<void**>(m_pData)[--m_Free];
}

// Null is accepted, so a worker can hand back the result of a failed Request without a test.
void CacheLines::Release(void* buffer) {
  if (!buffer) return;
  Locked lock(m_Lock);
  if (int64_t{m_Free} * static_cast<int64_t>(sizeof(void*)) >= m_Size) return;  // more than were taken
  reinterpret_cast<void**>(m_pData)[m_Free++] = buffer;
}

void CacheLines::Delete() {
  Locked lock(m_Lock);
  m_Free = 0;
  MemBlockDesc::Delete();
  m_Buffers.Delete();
}

// The capacity of the pool, taken from the size of the address table; buffers in use are counted
// too.
uint32_t CacheLines::GetCount() {
  Locked lock(m_Lock);
  return static_cast<uint32_t>(m_Size / static_cast<int64_t>(sizeof(void*)));
}

// --- SMPLineSync ---------------------------------------------------------------------------

SMPLineSync::SMPLineSync()
    : m_Lines(0), m_WriteNext(0), m_ProcessNext(0), m_AcquireNext(0), m_Window(0), m_IoBusy(false),
      m_Serial(false), m_Stages(1) {}

SMPLineSync::~SMPLineSync() = default;

// A window of 0 lifts the read-ahead limit; stages is the number of processing steps a line needs
// before Write takes it. m_Lines is set last, so after a failed Create no line is handed out and
// Finished is true.
bool SMPLineSync::Init(uint32_t lines, uint32_t window, bool serial, uint32_t stages) {
  Locked lock(m_Lock);
  m_WriteNext = m_ProcessNext = m_AcquireNext = 0;
  m_IoBusy = false;
  m_Window = window;
  m_Serial = serial;
  m_Stages = stages;
  m_Lines = 0;
  // Create zeroes the table: every line waiting, without buffer.
  if (!Create(int64_t{lines} * static_cast<int64_t>(sizeof(LineEntry)))) {
    Delete();
    return false;
  }
  m_Lines = lines;
  return true;
}

uint32_t SMPLineSync::Acquire() {
  Locked lock(m_Lock);
  if (m_AcquireNext >= m_Lines) return kNoLine;
  // In serial mode one flag covers reading and writing, so a single transfer runs at a time. It is
  // cleared by Acquired or Completed.
  if (m_Serial && m_IoBusy) return kNoLine;
  if (m_Window != 0 && m_AcquireNext - m_ProcessNext > m_Window / 2) return kNoLine;
  m_IoBusy = true;
  reinterpret_cast<LineEntry*>(m_pData)[m_AcquireNext] = LineEntry{LineReading, nullptr};
  return m_AcquireNext++;
}

void SMPLineSync::Acquired(uint32_t line, void* buffer) {
  Locked lock(m_Lock);
  if (line >= m_Lines) return;
  reinterpret_cast<LineEntry*>(m_pData)[line] = LineEntry{LineRead, buffer};
  m_IoBusy = false;
}

// Looks at the cursor line alone: a later line that was read sooner has to wait its turn. On null,
// line is left unchanged.
void* SMPLineSync::Process(uint32_t& line, uint32_t stage) {
  Locked lock(m_Lock);
  if (m_ProcessNext >= m_Lines) return nullptr;
  LineEntry& entry = reinterpret_cast<LineEntry*>(m_pData)[m_ProcessNext];
  const uint32_t wanted = stage == 0 ? LineRead : LineProcessed + stage - 1;
  if (entry.state != wanted) return nullptr;
  entry.state = static_cast<uint8_t>(LineProcessing + stage);
  line = m_ProcessNext++;
  return entry.buffer;
}

// Lines may finish processing in a different order from their start; Write restores the order. The
// buffer is stored anew, so a stage may pass on another one.
void SMPLineSync::Processed(uint32_t line, void* buffer, uint32_t stage) {
  Locked lock(m_Lock);
  if (line >= m_Lines) return;
  reinterpret_cast<LineEntry*>(m_pData)[line] = LineEntry{static_cast<uint8_t>(LineProcessed + stage), buffer};
}

void* SMPLineSync::Write(uint32_t& line) {
  Locked lock(m_Lock);
  if (m_Serial && m_IoBusy) return nullptr;
  if (m_WriteNext >= m_Lines) return nullptr;
  LineEntry& entry = reinterpret_cast<LineEntry*>(m_pData)[m_WriteNext];
  if (entry.state != static_cast<uint8_t>(LineProcessed + m_Stages - 1)) return nullptr;
  entry.state = LineWriting;
  line = m_WriteNext++;
  m_IoBusy = true;
  return entry.buffer;
}

// Write has already moved the cursor for a written line, so there just the transfer flag is
// cleared.
void SMPLineSync::Completed(uint32_t line) {
  Locked lock(m_Lock);
  if (line >= m_Lines) return;
  LineEntry& entry = reinterpret_cast<LineEntry*>(m_pData)[line];
  if (entry.state == LineDone) return;  // completed once already
  if (entry.state == LineWriting) {
    m_IoBusy = false;
  } else {
    ++m_WriteNext;  // finished without writing: the cursor counts completed lines
  }
  entry = LineEntry{LineDone, nullptr};
}

// With writing, this turns true once Write has handed out the last line, while its WriteLine may
// still be running.
bool SMPLineSync::Finished() {
  Locked lock(m_Lock);
  return m_WriteNext >= m_Lines;
}

uint8_t SMPLineSync::GetState(uint32_t line) {
  Locked lock(m_Lock);
  return line < m_Lines ? reinterpret_cast<LineEntry*>(m_pData)[line].state : LineDone;
}

// --- The worker loop -----------------------------------------------------------------------

LineWorkerJob::~LineWorkerJob() = default;
void LineWorkerJob::WriteLine(uint32_t, void*) {}

// Several workers can share one sync and pool. False means that the pool has no buffers; an
// aborted run also returns true, so the caller has to check m_Abort itself.
bool RunLineWorker(PictureProcess::PictureWorker& worker, SMPLineSync& sync, CacheLines& pool, LineWorkerJob& job,
                   bool writes, uint32_t readsPerTurn) {
  if (pool.GetCount() == 0) return false;
  PictureProcess* owner = worker.m_Owner;
  const uint64_t lines = sync.m_Lines;
  auto progress = [&](uint32_t line) {
    worker.m_Progress = static_cast<uint32_t>((uint64_t{line} + 1) * 1000 / (lines ? lines : 1));
  };
  auto aborted = [owner] { return owner && owner->m_Abort.load(); };
  while (!sync.Finished() && !aborted()) {
    // 1. Read as many lines as buffers allow.
    uint32_t reads = 0;
    // The buffer comes before the line, because an acquired line cannot be given back.
    void* buffer = pool.Request();
    while (buffer) {
      const uint32_t line = sync.Acquire();
      if (line == SMPLineSync::kNoLine) break;
      job.ReadLine(line, buffer);
      sync.Acquired(line, buffer);
      // The table owns the buffer now; without this, the Release below would free it while the
      // line still needs it.
      buffer = nullptr;
      if (aborted() || (readsPerTurn && ++reads >= readsPerTurn)) break;
      buffer = pool.Request();
    }
    pool.Release(buffer);
    // 2. Process the next line in order.
    uint32_t line = 0;
    // Stage 0 is the sole stage run here, so with writes the sync must be set up with one stage,
    // or Write would not find the state it waits for.
    if (void* work = sync.Process(line, 0)) {
      job.ProcessLine(line, work);
      if (writes) {
        sync.Processed(line, work, 0);
      } else {
        sync.Completed(line);
        pool.Release(work);
        progress(line);
      }
    } else {
      Thread::TakeNext();
    }
    // 3. Write the next line in order.
    if (!writes) continue;
    if (void* done = sync.Write(line)) {
      job.WriteLine(line, done);
      sync.Completed(line);
      pool.Release(done);
      progress(line);
    } else {
      Thread::TakeNext();
    }
  }
  return true;
}
