#pragma once
// PictureProcess: the base class of every image graph node (built-in nodes, the graph itself,
// plug-in nodes). A node has typed input pins, output pins and parameters (IFStruct
// descriptors), a status text, a progress in per mille, start and finish times, an enabled
// flag, an abort flag, optional worker threads and a dump of its parameters (ProcessDump).
//
// The base is a complete do-nothing node. A node class allocates its pin arrays with
// new_IFStruct(count) in its constructor, sets the counts, kinds, names and output data, and
// overrides GetID, GetName, Proceed and its parameter operations (see README.md).
//
// Threads:
//  - A node's operations are called by the thread that owns the graph. ProceedAsync moves
//    Proceed onto the node's own thread (the Thread base); RunWorkers runs Worker on further
//    threads. Status, progress, abort, busy count, times and worker states are atomics, so any
//    thread may poll them.
//  - No thread is ever terminated: stopping sets the abort flag, raises the event and joins.
//    The base destructor stops the node's own thread and its workers with the base hooks; a
//    node class whose Proceed or Worker may still run when it is destroyed calls
//    ExitAsyncProceedLoop(false, true) and KillWorkers(false) at the start of its own
//    destructor, while its members still exist.
//
// Failures are result codes (0 success, ProcessResultBadIndex, ProcessResultBadType) or bool.
// The order of the virtual operations and of the data members is part of the interface.
#include <atomic>
#include <cstdint>
#include <memory>

#include "BlockStoreMT/MemoryBlock.h"
#include "ImageGraph/IFData.h"
#include "ImageGraph/ImageGraphExport.h"
#include "Platform/Thread.h"

namespace platform {
class Event;
}
class MemBlockDesc;
class PictureProcessMaster;

// Result codes of pin and parameter operations.
inline constexpr uint64_t ProcessResultBadType = 0x1000000003000003ull;   // kind mismatch,
                                                                          // failed conversion
inline constexpr uint64_t ProcessResultBadIndex = 0x1000000003000004ull;  // no such pin or index

class IMAGEGRAPH_EXPORT PictureProcess : public CMemoryItem, public Thread {
 public:
  // One worker thread of a node: runs its owner's Worker once.
  class IMAGEGRAPH_EXPORT PictureWorker : public Thread {
   public:
    // Worker states.
    static constexpr uint8_t Ready = 1;
    static constexpr uint8_t Started = 2;
    static constexpr uint8_t Working = 3;
    static constexpr uint8_t Failed = 4;
    static constexpr uint8_t Done = 5;

    PictureWorker();
    // Waits for a thread that still runs (it ends when its owner's abort flag is set), then
    // clears the members.
    ~PictureWorker() override;
    // Runs only from state 1 with an owner: state 2, the owner's Worker(this), then state 5
    // unless Worker left 4 or 5; Worker's result. Any other time 0 at once.
    int64_t ProceedLoop(bool arg) override;

    std::atomic<uint8_t> m_State;
    std::atomic<uint32_t> m_Progress;  // per mille
    uint32_t m_Index;                  // 0 .. m_Count - 1
    uint32_t m_Count;
    PictureProcess* m_Owner;
  };

  PictureProcess();
  explicit PictureProcess(PictureProcessMaster* master);
  PictureProcess(const PictureProcess&) = delete;
  PictureProcess& operator=(const PictureProcess&) = delete;

  // --- Virtual operations, in table order (the first five come from CMemoryItem) ----------
  ~PictureProcess() override;
  // Appends the ProcessDump: 1, 0, input count and kinds, output count and kinds, parameter
  // count and per parameter {kind, size, Save bytes}, four host values. False when the
  // block cannot grow.
  bool CreateDump(MemBlockDesc* block) override;
  // Restores parameters and host values from a ProcessDump at position 0. A dump of another
  // version changes nothing (true). False for a dump whose counts or sizes reach past the
  // block; the parameters read before the fault stay set.
  bool ReadDump(MemBlockDesc* block) override;
  virtual uint32_t GetInputInterfaceCnt();
  virtual uint32_t GetInputInterfaceType(uint32_t pin);
  // Connects (kind = the pin's kind), disconnects (kind 0) or refuses (ProcessResultBadType,
  // ProcessResultBadIndex); then returns RouteInputs().
  virtual uint64_t SetInputInterface(uint32_t pin, IFStruct connection);
  virtual uint64_t RouteInputs();
  virtual IFStruct GetInputInterface(uint32_t pin);
  virtual uint32_t GetParameterCnt();
  virtual uint32_t GetParameterType(uint32_t index);
  virtual uint64_t SetParameter(uint32_t index, uint32_t kind, void* value);
  virtual IFStruct GetParameter(uint32_t index);
  virtual uint32_t GetOutputInterfaceCnt();
  virtual uint32_t GetOutputInterfaceType(uint32_t pin);
  virtual IFStruct GetOutputInterface(uint32_t pin);
  virtual bool IsReady();
  virtual bool IsEnabled();
  virtual bool Enable();   // true
  virtual bool Disable();  // false
  virtual uint64_t Proceed();
  // Runs SetStartTime, Proceed and SetFinishTime on the node's own thread when the node is
  // ready and that thread does not run already; always 0.
  virtual uint64_t ProceedAsync();
  virtual uint32_t GetProgress();
  virtual uint32_t GetElapsedTime();  // tenths of a second
  virtual void SetStartTime();
  virtual void SetFinishTime();
  virtual const wchar_t* GetName();
  virtual const wchar_t* GetAuthor();
  virtual const wchar_t* GetVersion();
  virtual const wchar_t* GetCopyright();
  virtual uint32_t GetID();
  // A malloc'd copy of the registered display name of the data kind; null when unknown.
  virtual wchar_t* GetType(uint32_t kind);
  virtual void Reset();
  virtual uint8_t GetWorkerState(uint32_t index);

 protected:
  virtual uint64_t Worker(PictureWorker* worker);
  // Makes `count` workers when there are none and starts every one that has no thread.
  virtual uint64_t RunWorkers(uint32_t count);
  // Sets the abort flag and stops and joins every worker thread; the flag stays set.
  virtual uint64_t KillWorkers(bool unused);
  // Returns once every worker is in state 4 or 5, checking at least every 100 ms.
  virtual uint64_t WaitOnWorkers();

  // Ends a run with workers: waits for their threads and deletes the array (m_Workers null),
  // so that GetProgress and GetWorkerState, polled from other threads meanwhile, never see
  // a deleted array. Use it instead of delete[] m_Workers.
  void DeleteWorkers();

 public:
  // --- Thread side ------------------------------------------------------------------------
  int64_t ProceedLoop(bool arg) override;
  void StopProceedLoop() override;  // sets m_Abort

  // --- Data members, in the shared order --------------------------------------------------
  std::atomic<bool> m_Abort;
  std::atomic<uint32_t> m_Busy;
  std::atomic<const wchar_t*> m_Status;  // constant text, never owned
  int32_t m_HostValues[4];
  uint32_t m_WorkerCount;
  PictureProcessMaster* m_Master;
  PictureWorker* m_Workers;  // new[] array, or null
  uint32_t m_WorkersAllocated;
  IFStruct* m_Inputs;        // new_IFStruct(count) array, or null
  uint32_t m_InputCount;
  uint32_t m_ParameterCount;
  IFStruct* m_Outputs;
  uint32_t m_OutputCount;
  std::atomic<uint32_t> m_Progress;
  std::atomic<uint64_t> m_StartTime;   // process clock, milliseconds; 0 before the first run
  std::atomic<uint64_t> m_FinishTime;
  std::atomic<bool> m_Enabled;

 private:
  // The event each worker raises as it ends (so WaitOnWorkers wakes at once) and the lock
  // under which the worker array is made, deleted and polled.
  struct WorkerSync;
  std::unique_ptr<WorkerSync> m_WorkerSync;
};
