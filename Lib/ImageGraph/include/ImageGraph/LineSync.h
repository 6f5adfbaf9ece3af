#pragma once
// Line-parallel processing for nodes that spread an image over their workers:
//  - CacheLines: a pool of equal line buffers (one allocation per run, a stack of free ones);
//  - SMPLineSync: one state per image line; hands lines out for reading, processing and
//    writing, so any number of workers share one image, lines are written back strictly in
//    order, read-ahead stays within a window, and (serial mode) a swapped-out image never sees
//    a read and a write at the same time;
//  - RunLineWorker: the loop one worker runs over both.
//
// Each operation of CacheLines and SMPLineSync takes the object's own recursive lock
// (MemBlockDesc::m_Lock) for its duration, so they are atomic towards each other; no
// operation holds both objects' locks or waits while holding one. A refused request answers
// 0xFFFFFFFF or null and the worker tries again later.
#include <cstdint>

#include "BlockStoreMT/MemBlockDesc.h"
#include "ImageGraph/ImageGraphExport.h"
#include "ImageGraph/PictureProcess.h"

class IMAGEGRAPH_EXPORT CacheLines : public MemBlockDesc {
 public:
  CacheLines();
  ~CacheLines() override;
  CacheLines(const CacheLines&) = delete;
  CacheLines& operator=(const CacheLines&) = delete;

  // Empties the pool, then makes `count` buffers of `size` bytes (all free). False, with an
  // empty pool, when the buffers cannot be had.
  bool Init(uint32_t size, uint32_t count);
  // A free buffer (the highest-numbered first), or null when none is free.
  void* Request();
  // Gives a requested buffer back (each once); null does nothing.
  void Release(void* buffer);
  // Frees everything; no buffer is free afterwards.
  void Delete();
  // Buffers the pool holds in all (free or not).
  uint32_t GetCount();

  MemBlockDesc m_Buffers;  // all buffers back to back
  uint32_t m_Free;         // free buffers, the top of the pointer stack
};

class IMAGEGRAPH_EXPORT SMPLineSync : public MemBlockDesc {
 public:
  static constexpr uint32_t kNoLine = 0xFFFFFFFFu;
  // Line states.
  static constexpr uint8_t LineWaiting = 0x00;
  static constexpr uint8_t LineReading = 0x10;
  static constexpr uint8_t LineRead = 0x20;
  static constexpr uint8_t LineProcessing = 0x30;  // + stage
  static constexpr uint8_t LineProcessed = 0x40;   // + stage
  static constexpr uint8_t LineWriting = 0xE0;
  static constexpr uint8_t LineDone = 0xFF;

  SMPLineSync();
  ~SMPLineSync() override;
  SMPLineSync(const SMPLineSync&) = delete;
  SMPLineSync& operator=(const SMPLineSync&) = delete;

  // A table of `lines` waiting lines; window 0 = no read-ahead limit. False (empty table)
  // when the table cannot be had.
  bool Init(uint32_t lines, uint32_t window, bool serial, uint32_t stages);
  // The next line to read, or kNoLine: all handed out, a transfer under way in serial mode,
  // or more than window / 2 lines read ahead of processing.
  uint32_t Acquire();
  void Acquired(uint32_t line, void* buffer);
  // The buffer of the next line in processing order when it is ready for `stage`, storing its
  // number in `line`; null otherwise.
  void* Process(uint32_t& line, uint32_t stage);
  void Processed(uint32_t line, void* buffer, uint32_t stage);
  // The buffer of the next line in writing order when its last stage is done, storing its
  // number in `line`; null otherwise (or while a transfer runs in serial mode).
  void* Write(uint32_t& line);
  // The line is done: written (after Write), or finished without writing.
  void Completed(uint32_t line);
  bool Finished();  // every line completed
  uint8_t GetState(uint32_t line);  // for tests and diagnostics; LineDone past the end

  uint32_t m_Lines;
  uint32_t m_WriteNext;
  uint32_t m_ProcessNext;
  uint32_t m_AcquireNext;
  uint32_t m_Window;
  bool m_IoBusy;
  bool m_Serial;
  uint32_t m_Stages;
};

// The per-line work of a line-parallel node.
class IMAGEGRAPH_EXPORT LineWorkerJob {
 public:
  virtual ~LineWorkerJob();
  // Fills `buffer` with image line `line`.
  virtual void ReadLine(uint32_t line, void* buffer) = 0;
  // Works on the line in `buffer`.
  virtual void ProcessLine(uint32_t line, void* buffer) = 0;
  // Stores the line back into the image (writing jobs only).
  virtual void WriteLine(uint32_t line, void* buffer);
};

// The worker loop of one worker (single stage), run from a node's Worker until every line is
// completed or the owner's abort flag is set:
//  1. read: while a buffer and a line are had (at most readsPerTurn lines, 0 = no limit),
//     read the line into the buffer;
//  2. process the next line in order when it is read; a reading-only job (writes false)
//     completes it at once, a writing one hands it on;
//  3. writing jobs: write the next line in order when it is processed and complete it;
// yielding when a step finds nothing to do, and keeping the worker's progress as
// (line + 1) x 1000 / lines of the lines it completes. The worker's state is the node's
// business. False at once when the pool holds no buffer at all (the loop could never
// progress), else true.
IMAGEGRAPH_EXPORT bool RunLineWorker(PictureProcess::PictureWorker& worker, SMPLineSync& sync,
                                     CacheLines& pool, LineWorkerJob& job, bool writes,
                                     uint32_t readsPerTurn);
