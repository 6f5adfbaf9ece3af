#pragma once
// PictureProcessMaster: the graph of the image graph library, and the process-wide registry of
// data kinds and node kinds.
//
// Registry. Four static tables, filled by InitPictureProcess and by hosts that register
// plug-in nodes, map identifiers to factories in registration order; the first registration
// of an identifier wins. Registration must be finished before other threads use the
// registry; afterwards any number of threads may look up and construct at once.
//
// Graph. An ordered list of nodes (owned; run in list order), a list of connection records
// from output pins to input pins, and a run of N passes. The graph is itself a node (kind 1,
// "Master") with input pin 0 / parameter 0 "loop count" and output pin 0 "loop nr"; pins of
// its inner nodes can be bound to further pins of the graph ("external" pins, 1 + k), so a
// graph can sit inside another graph. Node and record indexes are u32; 0xFFFFFFFF means none
// and 0xFFFFFFFE names the graph's own external pin.
//
// Graph file. SaveToMem / SaveToFile write the graph's binary image (size, nodes by kind with
// their dumps, records); ReadFromMem / ReadFromFile rebuild it through the registry. Files
// store every LF byte as CR LF, as written on Windows. A graph file is outside input: the
// reader bounds every count and size by the bytes left, caps nesting at kMaxNesting, and on
// any fault leaves the graph as it was and answers an error code.
//
// Threads: editing, reading and Proceed run on one thread at a time; StopProceedLoop may
// come from any thread.
#include <cstdint>

#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"
#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"

typedef IFData* (*DataTypeFactory)();
typedef PictureProcess* (*ProcessFactory)();

// One connection: output srcPin of node srcProcess feeds input dstPin of node dstProcess.
class IMAGEGRAPH_EXPORT ConnectionReference : public CMemoryItem {
 public:
  ConnectionReference(uint32_t srcProcess, uint32_t srcPin, uint32_t dstProcess, uint32_t dstPin);
  ~ConnectionReference() override;
  uint32_t srcProcess;
  uint32_t srcPin;
  uint32_t dstProcess;
  uint32_t dstPin;
};

// Result codes of the graph file operations (0 is success).
inline constexpr uint64_t GraphResultFileNotOpened = 0x1000000001000002ull;  // cannot create /
                                                                             // open / write
inline constexpr uint64_t GraphResultBadData = 0x1000000001000004ull;  // not a readable image

class IMAGEGRAPH_EXPORT PictureProcessMaster : public PictureProcess {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint32_t kExternal = 0xFFFFFFFEu;
  static constexpr uint32_t kOwnPins = 1;      // own input, output and parameter count
  static constexpr uint32_t kMaxNesting = 64;  // graphs and lists inside one another

  PictureProcessMaster();
  ~PictureProcessMaster() override;

  // --- Registry (static) ------------------------------------------------------------------
  static bool RegisterDataType(uint32_t kind, DataTypeFactory factory);
  static bool RegisterProcess(uint32_t kind, ProcessFactory factory);
  static uint32_t SearchDataType(uint32_t kind);   // registry index or 0xFFFFFFFF
  static uint32_t SearchProcess(uint32_t kind);
  static uint32_t GetKnownProcess(uint32_t index); // the kind at index, 0xFFFFFFFF past the end
  static wchar_t* GetDataTypeName(uint32_t kind);  // malloc'd copy (free it); null if unknown
  static IFData* ConstructDataType(uint32_t kind);
  static PictureProcess* ConstructProcess(uint32_t kind);

  // --- PictureProcess operations the graph replaces ----------------------------------------
  bool CreateDump(MemBlockDesc* block) override;
  bool ReadDump(MemBlockDesc* block) override;
  uint32_t GetInputInterfaceCnt() override;
  uint32_t GetInputInterfaceType(uint32_t pin) override;
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  IFStruct GetInputInterface(uint32_t pin) override;
  uint32_t GetParameterType(uint32_t index) override;
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint32_t GetOutputInterfaceCnt() override;
  uint32_t GetOutputInterfaceType(uint32_t pin) override;
  IFStruct GetOutputInterface(uint32_t pin) override;
  bool IsReady() override;
  // Runs the ready nodes in list order for as many passes as the loop count input holds
  // (none when the input is cleared); ends with progress 1000 and status "finished"; 0.
  uint64_t Proceed() override;
  const wchar_t* GetName() override;  // "Master"
  uint32_t GetID() override;          // 1
  void Reset() override;
  void StopProceedLoop() override;

  // --- Graph operations, in table order ---------------------------------------------------
  virtual bool AddProcess(uint32_t kind);
  virtual bool CreateExternalInputs();  // true, changes nothing
  virtual bool DeleteProcess(uint32_t index);
  virtual bool ShiftProcess(uint32_t from, uint32_t to);
  virtual uint32_t GetProcessCnt();
  virtual PictureProcess* GetProcess(uint32_t index);
  virtual bool Connect(uint32_t srcProcess, uint32_t srcPin, uint32_t dstProcess, uint32_t dstPin);
  virtual bool Disconnect(uint32_t process, uint32_t pin);
  virtual bool DisconnectInput(uint32_t process, uint32_t pin);
  virtual bool DisconnectOutput(uint32_t process, uint32_t pin);
  virtual bool SetExternalInput(uint32_t process, uint32_t pin);
  virtual bool SetExternalOutput(uint32_t process, uint32_t pin);
  virtual uint32_t GetSourceProcess(uint32_t dstProcess, uint32_t dstPin);
  virtual uint32_t GetDestinationProcess(uint32_t srcProcess, uint32_t srcPin);
  virtual uint32_t GetSourcePin(uint32_t dstProcess, uint32_t dstPin);
  virtual uint32_t GetDestinationPin(uint32_t srcProcess, uint32_t srcPin);
  virtual bool ReSort();  // true, changes nothing
  // GraphResultFileNotOpened when the file cannot be written; else 0.
  virtual uint64_t SaveToFile(const wchar_t* path);
  // Appends the graph's image to the block; 0 (also for null), GraphResultBadData when the
  // block cannot grow.
  virtual uint64_t SaveToMem(MemBlockDesc* block);
  // GraphResultFileNotOpened when the file cannot be opened, GraphResultBadData when it holds
  // no readable image; the graph is then unchanged. Else 0.
  virtual uint64_t ReadFromFile(const wchar_t* path);
  // Replaces the graph by the image at position 0 of the block; 0 (also for null), or
  // GraphResultBadData with the graph unchanged.
  virtual uint64_t ReadFromMem(MemBlockDesc* block);
  // A nested graph tells its owner that its external pins changed; nothing here.
  virtual void InterfacesChanged(PictureProcess* changed);

 protected:
  virtual bool CheckConnection(uint32_t srcProcess, uint32_t srcPin, uint32_t dstProcess,
                               uint32_t dstPin);

 public:
  // --- Data members, in declared order -----------------------------------------------------
  IFDWord m_LoopNr;      // output pin 0 "loop nr"
  IFDWord m_LoopCount;   // parameter 0, default data of input pin 0 "loop count"
  CMemoryBlock m_Processes;
  CMemoryBlock m_Connections;

  // Registry tables: identifiers (4 bytes each) and factories (one pointer each).
  static MemBlockDesc m_DataTypeIDs;
  static MemBlockDesc m_DataTypeFactories;
  static MemBlockDesc m_ProcessIDs;
  static MemBlockDesc m_ProcessFactories;

  // Internal helpers of the library (defined in its sources).
  struct Impl;
};

// The factory of the graph (node kind 1); null when memory runs out.
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessMaster();
